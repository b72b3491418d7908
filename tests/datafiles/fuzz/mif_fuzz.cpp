// libFuzzer harness of the MapInfo reader (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "mif_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_mif_reader(data, size);
  return 0;
}
