// Drives the Instat reader with fuzzed bytes (the whole input is the file),
// once with the missing codes of the file and once with two replaced by /m.
#pragma once

#include "datafiles/formats/instat.h"
#include "readers_drive.h"

namespace kavrel::datafiles::fuzz {

inline void drive_instat_reader(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
  for (const std::int64_t codes : {0, 2}) {
    drive_reader("Instat", "fuzz.wor", [&](LoadContext& ctx) {
      ctx.library.zks_instat_nmv = codes;
      return read_instat_into_sheet(file, "fuzz.wor", ctx);
    });
  }
}

}  // namespace kavrel::datafiles::fuzz
