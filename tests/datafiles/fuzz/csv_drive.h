// Drives the delimited-text reader with fuzzed bytes, for the fuzzing
// harness and for the test that replays its seeds and the inputs it found.
//
// The first byte chooses the names switches (bit 0: the first line holds
// names, bit 1: no names line; both may be set); the rest is the file,
// read under each of the three name endings (.csv, .tab, .txt).  Every run
// must end in a sheet or a failure naming the file; anything else throws
// std::logic_error, which the harness lets escape so the fuzzer reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "datafiles/core/loadcontext.h"
#include "datafiles/core/messages.h"
#include "datafiles/core/textread.h"

namespace kavrel::datafiles::fuzz {

inline void drive_csv_reader(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::uint8_t switches = data[0];
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  MessageSink previous = set_message_sink([](std::string_view) {});
  for (const char* name : {"fuzz.csv", "fuzz.tab", "fuzz.txt"}) {
    LibraryState state;
    LoadContext ctx(state);
    ctx.messages = [](std::string_view) {};
    ctx.warnings = [](std::string_view) {};
    ctx.zks_use_column_names = (switches & 1) ? 1 : 0;
    ctx.zks_no_column_names = (switches & 2) ? 1 : 0;
    const ReadResult r = guarded_read(name, ctx, [&] { return read_csv_into_sheet(file, name, ctx); });
    const bool named_failure = r.status == ReadStatus::failed && r.message.rfind(name, 0) == 0;
    const bool sheet = r.status == ReadStatus::sheet_read && r.sheet && r.sheet->nrows >= 1;
    if (!named_failure && !sheet) {
      set_message_sink(std::move(previous));
      throw std::logic_error(std::string("csv reader: neither a sheet nor a failure naming ") + name);
    }
  }
  set_message_sink(std::move(previous));
}

}  // namespace kavrel::datafiles::fuzz
