// Drives the Lotus reader with fuzzed bytes (the whole input is the file),
// once with blanks of texts reduced and the loosest reading of numbers, once with neither.
#pragma once

#include "datafiles/formats/lotus.h"
#include "readers_drive.h"

namespace kavrel::datafiles::fuzz {

inline void drive_wk1_reader(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
  for (const std::int16_t strip : {1, 0}) {
    drive_reader("Lotus", "fuzz.wk1", [&](LoadContext& ctx) {
      ctx.defaults.strip_cell_blanks = strip;
      ctx.zks_txt_to_num_mode = strip ? 3 : 0;
      return read_wk1_into_sheet(file, "fuzz.wk1", ctx);
    });
  }
}

}  // namespace kavrel::datafiles::fuzz
