// libFuzzer harness of the .dmw book reader and page lister (built only
// with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "dmw_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_dmw_reader(data, size);
  return 0;
}
