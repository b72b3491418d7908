// Drives the .dms sheet-file reader with fuzzed bytes, for the fuzzing
// harness and for the test that replays its seeds and the inputs it found.
//
// The first byte chooses the switches (bit 0: option /o, cell notes that
// make cells missing; bit 1: a column limit of 3 instead of 250); the rest
// is the file.  Every run must end in a sheet or a failure naming the file;
// anything else throws std::logic_error, which the harness lets escape so
// the fuzzer reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "datafiles/core/loadcontext.h"
#include "datafiles/core/messages.h"
#include "datafiles/formats/dmsread.h"

namespace kavrel::datafiles::fuzz {

inline void drive_dms_reader(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::uint8_t switches = data[0];
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  MessageSink previous = set_message_sink([](std::string_view) {});
  LibraryState state;
  LoadContext ctx(state);
  ctx.messages = [](std::string_view) {};
  ctx.warnings = [](std::string_view) {};
  ctx.zks_dms_read_tmissing = (switches & 1) ? 1 : 0;
  if (switches & 2) ctx.ZKSMAXCOLUMNS = 3;
  const std::string name = "fuzz.dms";
  const ReadResult r = guarded_read(name, ctx, [&] { return read_file_into_sheet(file, name, ctx); });
  set_message_sink(std::move(previous));
  const bool named_failure = r.status == ReadStatus::failed && r.message.rfind(name, 0) == 0;
  const bool sheet = r.status == ReadStatus::sheet_read && r.sheet && r.sheet->nrows >= 1;
  if (!named_failure && !sheet) throw std::logic_error("dms reader: neither a sheet nor a failure naming the file");
}

}  // namespace kavrel::datafiles::fuzz
