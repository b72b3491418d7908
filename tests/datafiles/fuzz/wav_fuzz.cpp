// libFuzzer harness of the WAVE reader (built only with KAVREL_FUZZ=ON).
#include <cstddef>
#include <cstdint>

#include "wav_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::datafiles::fuzz::drive_wav_reader(data, size);
  return 0;
}
