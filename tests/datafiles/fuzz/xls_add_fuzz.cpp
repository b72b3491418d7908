// libFuzzer harness of the Excel writer's add mode (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "xls_add_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_xls_add(data, size);
  return 0;
}
