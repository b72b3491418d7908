// libFuzzer harness of the .dms sheet-file reader (built only with
// KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "dms_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_dms_reader(data, size);
  return 0;
}
