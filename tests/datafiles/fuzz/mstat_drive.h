// Drives the MSTAT reader with fuzzed bytes: the header file, then the data
// file (split as readers_drive.h says).
#pragma once

#include "datafiles/formats/mstat.h"
#include "readers_drive.h"

namespace kavrel::datafiles::fuzz {

inline void drive_mstat_reader(const std::uint8_t* data, std::size_t size) {
  const split_input in = split_in_two(data, size);
  drive_reader("MSTAT", "fuzz.hdr", [&](LoadContext& ctx) {
    return read_mstat_into_sheet(in.first, "fuzz.hdr", only_file("fuzz.dat", in.second), ctx);
  });
}

}  // namespace kavrel::datafiles::fuzz
