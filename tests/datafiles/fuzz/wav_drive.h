// Drives the WAVE reader with fuzzed bytes (the whole input is the file),
// once with a column per channel and once with their mean.
#pragma once

#include "datafiles/formats/wave.h"
#include "readers_drive.h"

namespace kavrel::datafiles::fuzz {

inline void drive_wav_reader(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
  for (const std::int16_t separate : {1, 0}) {
    drive_reader("WAVE", "fuzz.wav", [&](LoadContext& ctx) {
      ctx.zks_separate_bmpwav = separate;
      return read_wave_into_sheet(file, "fuzz.wav", ctx);
    });
  }
}

}  // namespace kavrel::datafiles::fuzz
