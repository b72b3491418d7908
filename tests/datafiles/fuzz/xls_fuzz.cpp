// libFuzzer harness of the Excel reader (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "xls_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_xls(data, size);
  return 0;
}
