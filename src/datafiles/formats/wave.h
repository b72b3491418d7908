// WAVE sound files (uncompressed PCM in a RIFF container) read into a
// sheet of sample frames: one variate per channel ("Sound1", "Sound2", ...)
// when the load's zks_separate_bmpwav switch is set and there is more than
// one channel, else one variate "Sound" holding each frame's channel mean.
// Samples of 8 bits are unsigned (0-255), wider ones signed; frames of 1,
// 2 or 4 channels of 1 to 4 bytes each.  Every size the file gives is
// checked against the bytes that follow it.
#pragma once

#include <span>
#include <string_view>

#include "datafiles/core/reader.h"

namespace kavrel::datafiles {

struct LoadContext;

ReadResult read_wave_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx);

}  // namespace kavrel::datafiles
