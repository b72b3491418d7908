// Drives the Paradox reader with fuzzed bytes (the whole input is the
// table), once with blanks of texts reduced and once with them kept.
#pragma once

#include "datafiles/formats/paradox.h"
#include "readers_drive.h"

namespace kavrel::datafiles::fuzz {

inline void drive_paradox_reader(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
  for (const std::int16_t strip : {1, 0}) {
    drive_reader("Paradox", "fuzz.db", [&](LoadContext& ctx) {
      ctx.defaults.strip_cell_blanks = strip;
      ctx.defaults.gregorian = strip;
      return read_pdx_into_sheet(file, "fuzz.db", ctx);
    });
  }
}

}  // namespace kavrel::datafiles::fuzz
