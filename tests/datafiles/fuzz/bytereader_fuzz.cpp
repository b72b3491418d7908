// libFuzzer harness of ByteReader (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "bytereader_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_byte_reader(data, size);
  return 0;
}
