// libFuzzer harness of the delimited-text reader (built only with
// KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "csv_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_csv_reader(data, size);
  return 0;
}
