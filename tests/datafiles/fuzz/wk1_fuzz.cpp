// libFuzzer harness of the Lotus reader (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "wk1_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_wk1_reader(data, size);
  return 0;
}
