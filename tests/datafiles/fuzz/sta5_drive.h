// Drives the reader of the older Statistica layout with fuzzed bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datafiles/formats/statistica5.h"
#include "reader_drive.h"

namespace kavrel::datafiles::fuzz {

inline void drive_sta5(const std::uint8_t* data, std::size_t size) {
  drive_reader(as_bytes(data, size), "fuzz.sta", read_statistica5_into_sheet);
}

}  // namespace kavrel::datafiles::fuzz
