// libFuzzer harness of file-type detection (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "filetype_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_file_type(data, size);
  return 0;
}
