// libFuzzer harness of the Minitab reader (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "mtw_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_mtw(data, size);
  return 0;
}
