// libFuzzer harness of the compound-document reader (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "cfb_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_cfb(data, size);
  return 0;
}
