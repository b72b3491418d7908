// libFuzzer harness of the Systat reader (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "systat_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_systat_reader(data, size);
  return 0;
}
