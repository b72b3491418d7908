// libFuzzer harness of the Stata reader (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "dta_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_dta_reader(data, size);
  return 0;
}
