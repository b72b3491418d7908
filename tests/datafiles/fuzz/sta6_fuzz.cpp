// libFuzzer harness of the newer Statistica reader (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "sta6_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_sta6(data, size);
  return 0;
}
