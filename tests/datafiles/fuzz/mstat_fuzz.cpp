// libFuzzer harness of the MSTAT reader (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "mstat_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_mstat_reader(data, size);
  return 0;
}
