// libFuzzer harness of the Instat reader (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "instat_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_instat_reader(data, size);
  return 0;
}
