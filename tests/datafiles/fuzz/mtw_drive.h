// Drives the Minitab reader with fuzzed bytes: an odd first byte reads the
// rest as a release-12 "Worksheet" stream, an even one as a worksheet file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datafiles/formats/minitab.h"
#include "reader_drive.h"

namespace kavrel::datafiles::fuzz {

inline void drive_mtw(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const auto rest = as_bytes(data + 1, size - 1);
  if (data[0] & 1) drive_reader(rest, "fuzz.mtw", read_mtw_worksheet_stream);
  else drive_reader(rest, "fuzz.mtw", read_mtw_into_sheet);
}

}  // namespace kavrel::datafiles::fuzz
