// Runs one of the data-file library's readers on fuzzed bytes and checks
// how it ended, for the harnesses of the MapInfo, MSTAT, Systat and Paradox
// readers and for the test that replays their seeds and findings.
//
// Two-file formats take their input split in two: the first two bytes
// (little-endian) give the length of the first file, the rest after it is
// the second.  Every run must end in a sheet with rows, no data, or a
// failure naming the file; anything else throws std::logic_error, which a
// harness lets escape so the fuzzer reports it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "datafiles/core/loadcontext.h"
#include "datafiles/core/messages.h"
#include "datafiles/core/reader.h"

namespace kavrel::datafiles::fuzz {

struct split_input {
  std::span<const std::byte> first, second;
};

inline split_input split_in_two(const std::uint8_t* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  if (size < 2) return {};
  const std::size_t n = std::min<std::size_t>(data[0] | (std::size_t{data[1]} << 8), size - 2);
  return {{bytes + 2, n}, {bytes + 2 + n, size - 2 - n}};
}

// Runs `read` in a quiet load and checks its end.
inline void drive_reader(const char* what, const std::string& name,
                         const std::function<ReadResult(LoadContext&)>& read) {
  MessageSink previous = set_message_sink([](std::string_view) {});
  LibraryState state;
  LoadContext ctx(state);
  ctx.messages = [](std::string_view) {};
  ctx.warnings = [](std::string_view) {};
  const ReadResult r = guarded_read(name, ctx, [&] { return read(ctx); });
  set_message_sink(std::move(previous));
  const bool named_failure = r.status == ReadStatus::failed && r.message.rfind(name, 0) == 0;
  const bool sheet = r.status == ReadStatus::sheet_read && r.sheet && r.sheet->nrows >= 1 &&
                     r.sheet->rows.size() == static_cast<std::size_t>(r.sheet->nrows);
  if (!named_failure && !sheet && r.status != ReadStatus::no_data)
    throw std::logic_error(std::string(what) + " reader: neither a sheet, no data, nor a failure naming " + name);
  if (sheet) {
    for (const auto& c : r.sheet->columns)
      if (c->nvalues() != r.sheet->nrows)
        throw std::logic_error(std::string(what) + " reader: a column's cells differ from the sheet's rows");
  }
}

// An opener handing out `bytes` under `name` only.
inline std::function<std::optional<std::vector<std::byte>>(const std::string&)> only_file(
    std::string name, std::span<const std::byte> bytes) {
  return [name, bytes](const std::string& path) -> std::optional<std::vector<std::byte>> {
    if (path != name) return std::nullopt;
    return std::vector<std::byte>(bytes.begin(), bytes.end());
  };
}

}  // namespace kavrel::datafiles::fuzz
