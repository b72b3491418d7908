// Drives the Stata reader with fuzzed bytes (the whole input is the file),
// once with blanks of strings reduced and once with them kept.
#pragma once

#include "datafiles/formats/stata.h"
#include "readers_drive.h"

namespace kavrel::datafiles::fuzz {

inline void drive_dta_reader(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
  for (const std::int16_t strip : {1, 0}) {
    drive_reader("Stata", "fuzz.dta", [&](LoadContext& ctx) {
      ctx.defaults.strip_cell_blanks = strip;
      return read_stata_into_sheet(file, "fuzz.dta", ctx);
    });
  }
}

}  // namespace kavrel::datafiles::fuzz
