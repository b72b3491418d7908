// libFuzzer harness of the Paradox reader (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "paradox_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_paradox_reader(data, size);
  return 0;
}
