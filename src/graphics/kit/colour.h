// The colour of a palette entry given by hue, lightness and saturation.
#pragma once

#include <cstdint>

namespace kv::kit::render {

// The colour of palette entry index as bytes.
void hls_to_rgb(int32_t hue, int32_t lightness, int32_t saturation, uint8_t& r, uint8_t& g, uint8_t& b);

}  // namespace kv::kit::render
