// Runs one reader of the data-file library on fuzzed bytes, for the
// harnesses of the binary readers and the test that replays their inputs.
// Every run must end in a sheet with rows or a failure whose message names
// the file; anything else throws std::logic_error, which the harness lets
// escape so the fuzzer reports it.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>

#include "datafiles/core/loadcontext.h"
#include "datafiles/core/messages.h"
#include "datafiles/core/reader.h"

namespace kavrel::datafiles::fuzz {

inline void drive_reader(std::span<const std::byte> file, const char* name, Reader reader) {
  MessageSink previous = set_message_sink([](std::string_view) {});
  LibraryState state;
  LoadContext ctx(state);
  ctx.messages = [](std::string_view) {};
  ctx.warnings = [](std::string_view) {};
  const ReadResult r = guarded_read(name, ctx, [&] { return reader(file, name, ctx); });
  set_message_sink(std::move(previous));
  const bool named_failure = r.status == ReadStatus::failed && r.message.rfind(name, 0) == 0;
  const bool sheet = r.status == ReadStatus::sheet_read && r.sheet && r.sheet->nrows >= 1;
  if (!named_failure && !sheet)
    throw std::logic_error(std::string("reader: neither a sheet nor a failure naming ") + name + ": " + r.message);
}

inline std::span<const std::byte> as_bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const std::byte*>(data), size};
}

}  // namespace kavrel::datafiles::fuzz
