// The colours of the palette's entries (see colour.h).
#include "graphics/kit/colour.h"

#include <algorithm>
#include <cmath>

namespace kv::kit::render {

// Turns hue, lightness and saturation into three bytes: the hue picks one of six sectors, c and x
// fill two of the channels, and m lifts all three to the wanted lightness.
void hls_to_rgb(int32_t hue, int32_t lightness, int32_t saturation, uint8_t& r, uint8_t& g, uint8_t& b) {
  // The inner fmod keeps the sign, so 360 is added and reduced again: -30 becomes 330, h is 5.5
  // and the default sector applies.
  const double h = std::fmod(std::fmod(hue, 360.0) + 360.0, 360.0) / 60.0;
  const double l = std::clamp(lightness, 0, 100) / 100.0;
  const double s = std::clamp(saturation, 0, 100) / 100.0;
  const double c = (1.0 - std::fabs(2.0 * l - 1.0)) * s;
  const double x = c * (1.0 - std::fabs(std::fmod(h, 2.0) - 1.0));
  const double m = l - c / 2.0;
  double rgb[3] = {0, 0, 0};
  switch (static_cast<int>(h)) {
    case 0: rgb[0] = c; rgb[1] = x; break;
    case 1: rgb[0] = x; rgb[1] = c; break;
    case 2: rgb[1] = c; rgb[2] = x; break;
    case 3: rgb[1] = x; rgb[2] = c; break;
    case 4: rgb[0] = x; rgb[2] = c; break;
    default: rgb[0] = c; rgb[2] = x; break;
  }
  auto byte = [&](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v + m, 0.0, 1.0) * 255.0)); };
  r = byte(rgb[0]);
  g = byte(rgb[1]);
  b = byte(rgb[2]);
}

}  // namespace kv::kit::render
