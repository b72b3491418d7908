// Drives the MapInfo reader with fuzzed bytes: the .MIF text, then the
// .MID text (split as readers_drive.h says).
#pragma once

#include "datafiles/formats/mapinfo.h"
#include "readers_drive.h"

namespace kavrel::datafiles::fuzz {

inline void drive_mif_reader(const std::uint8_t* data, std::size_t size) {
  const split_input in = split_in_two(data, size);
  drive_reader("MapInfo", "fuzz.mif", [&](LoadContext& ctx) {
    return read_mapinfo_file(in.first, "fuzz.mif", only_file("fuzz.MID", in.second), ctx);
  });
}

}  // namespace kavrel::datafiles::fuzz
