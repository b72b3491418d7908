// libFuzzer harness of the load call's option parser (built only with
// KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "loadoptions_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_load_options(data, size);
  return 0;
}
