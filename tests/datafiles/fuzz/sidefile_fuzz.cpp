// libFuzzer harness of the column side file (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "sidefile_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_side_file(data, size);
  return 0;
}
