// libFuzzer harness of the older Statistica reader (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "sta5_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_sta5(data, size);
  return 0;
}
