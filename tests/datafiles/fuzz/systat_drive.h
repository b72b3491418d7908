// Drives the Systat reader with fuzzed bytes (the whole input is the file).
#pragma once

#include "datafiles/formats/systat.h"
#include "readers_drive.h"

namespace kavrel::datafiles::fuzz {

inline void drive_systat_reader(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
  drive_reader("Systat", "fuzz.syd", [&](LoadContext& ctx) { return read_systat_into_sheet(file, "fuzz.syd", ctx); });
}

}  // namespace kavrel::datafiles::fuzz
