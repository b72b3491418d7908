// The hardcopy sinks: a finished page written to a file by format.
// PostScript, EPS, PNG and BMP come from Cairo, on the screen side
// (screen/cairo_sinks.cpp); HP-GL, HP-GL/2 and PCL5 (the HP-GL/2 stream in
// its PCL wrapper) are written here from the display list.  Every file is
// written to a temporary name and renamed when complete.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "graphics/kit/kit.h"
#include "graphics/kit/screen_calls.h"

namespace kv::kit {
namespace {

long plu_x(double x) { return std::lround(x * kHpglWidth); }
long plu_y(double y) { return std::lround(y * kHpglHeight); }

// HP-GL: pens by colour (pen 1 black, 2 to 8 the others in turn), lines as
// PU/PD with absolute coordinates, circles by CI, labels by LB ended by ETX.
std::string hpgl_stream(const Page& page, bool two) {
  std::string o = "IN;SP1;";
  if (two) o += "PW0.35;";
  int pen = 1, lt = 0;
  std::vector<uint32_t> colours{0};
  char buf[160];
  for (const Prim& p : page) {
    const uint32_t rgb = (uint32_t{p.red} << 16) | (uint32_t{p.green} << 8) | p.blue;
    int want = 0;
    for (size_t k = 0; k < colours.size(); ++k)
      if (colours[k] == rgb) want = static_cast<int>(k) + 1;
    if (want == 0) {
      colours.push_back(rgb);
      want = static_cast<int>((colours.size() - 1) % 8) + 1;
    }
    if (want != pen) {
      pen = want;
      o += "SP" + std::to_string(pen) + ";";
    }
    if (p.kind != PrimKind::text && p.ltype != lt) {
      lt = p.ltype;
      o += lt == 0 ? std::string("LT;") : "LT" + std::to_string(lt) + ";";
    }
    switch (p.kind) {
      case PrimKind::line:
        std::snprintf(buf, sizeof buf, "PU;PA%ld,%ld;PD;PA%ld,%ld;", plu_x(p.x1), plu_y(p.y1), plu_x(p.x2),
                      plu_y(p.y2));
        o += buf;
        break;
      case PrimKind::circle:
        std::snprintf(buf, sizeof buf, "PU;PA%ld,%ld;CI%ld;", plu_x(p.x1), plu_y(p.y1),
                      std::lround(p.r * kHpglWidth));
        o += buf;
        break;
      case PrimKind::text: {
        const int origin = p.justify == 'C' ? 4 : (p.justify == 'R' ? 7 : 1);
        std::snprintf(buf, sizeof buf, "PU;PA%ld,%ld;LO%d;DI%d,%d;LB", plu_x(p.x1), plu_y(p.y1), origin,
                      p.vertical ? 0 : 1, p.vertical ? 1 : 0);
        o += buf;
        for (char c : p.text) o += (c == '\x03' || c == ';') ? ' ' : c;
        o += "\x03;";
        break;
      }
    }
  }
  o += "PU;SP0;";
  return o;
}

bool write_text_file(const std::string& text, const std::string& path) {
  std::ofstream f(path, std::ios::binary);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(f);
}

}  // namespace

bool write_page(const Page& page, Sink sink, const std::string& path) {
  const std::string tmp = path + ".tmp";
  bool ok = false;
  switch (sink) {
    case Sink::eps:
    case Sink::ps:
    case Sink::png:
    case Sink::bmp: {
      const ScreenCalls* c = screen_link::side();
      ok = c != nullptr && c->write_cairo(page, sink, tmp);
      break;
    }
    case Sink::hpgl2: ok = write_text_file(hpgl_stream(page, true), tmp); break;
    case Sink::hpgl: ok = write_text_file(hpgl_stream(page, false), tmp); break;
    case Sink::pcl5:
      // Reset, enter HP-GL/2 with the PCL cursor as origin, the stream, back to PCL, reset.
      ok = write_text_file("\x1b" "E\x1b%0B" + hpgl_stream(page, true) + "\x1b%0A\x1b" "E", tmp);
      break;
  }
  std::error_code ec;
  if (ok) {
    std::filesystem::rename(tmp, path, ec);
    if (!ec) return true;
  }
  std::filesystem::remove(tmp, ec);
  return false;
}

}  // namespace kv::kit
