// The hardcopy sinks: a finished page written to a file by format.
// PostScript, EPS and PNG come from Cairo; BMP is written here from the same
// pixels as the PNG; HP-GL, HP-GL/2 and PCL5 (the HP-GL/2 stream in its PCL
// wrapper) are written here from the display list.  Every file is written
// to a temporary name and renamed when complete.
#include <cairo-ps.h>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "graphics/kit/kit.h"
#include "graphics/kit/render.h"

namespace kv::kit {
namespace {

// Hardcopy line widths are in tenths of a point.
constexpr double kPointsPerStep = 0.1;

bool write_ps(const Page& page, bool eps, const std::string& path) {
  cairo_surface_t* s = cairo_ps_surface_create(path.c_str(), kPsWidth, kPsHeight);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return false;
  }
  cairo_ps_surface_set_eps(s, eps ? 1 : 0);
  cairo_t* cr = cairo_create(s);
  render::replay(cr, page, kPsWidth, kPsHeight, 2, kPointsPerStep, true);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_finish(s);
  const bool ok = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// The page as 1024 x 768 pixels without smoothing, so that pixels repeat.
cairo_surface_t* raster(const Page& page) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPngWidth, kPngHeight);
  cairo_t* cr = cairo_create(s);
  render::replay(cr, page, kPngWidth, kPngHeight, 2, kPointsPerStep * kPngWidth / kPsWidth, false);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  return s;
}

void put16(std::string& b, uint32_t v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// A 24-bit uncompressed (BI_RGB) bitmap, rows from the bottom, each padded
// to four bytes.
bool write_bmp(const Page& page, const std::string& path) {
  cairo_surface_t* s = raster(page);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* px = cairo_image_surface_get_data(s);
  const uint32_t row = (static_cast<uint32_t>(w) * 3 + 3) / 4 * 4;
  const uint32_t image = row * static_cast<uint32_t>(h);
  std::string b;
  b.reserve(54 + image);
  b += "BM";
  put32(b, 54 + image);
  put32(b, 0);
  put32(b, 54);
  put32(b, 40);
  put32(b, static_cast<uint32_t>(w));
  put32(b, static_cast<uint32_t>(h));
  put16(b, 1);
  put16(b, 24);
  put32(b, 0);  // BI_RGB
  put32(b, image);
  put32(b, 3780);  // 96 dots per inch
  put32(b, 3780);
  put32(b, 0);
  put32(b, 0);
  for (int y = h - 1; y >= 0; --y) {
    const auto* line = reinterpret_cast<const uint32_t*>(px + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      const uint32_t v = line[x];
      b += static_cast<char>(v & 0xff);
      b += static_cast<char>((v >> 8) & 0xff);
      b += static_cast<char>((v >> 16) & 0xff);
    }
    b.append(row - static_cast<uint32_t>(w) * 3, '\0');
  }
  cairo_surface_destroy(s);
  std::ofstream f(path, std::ios::binary);
  f.write(b.data(), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(f);
}

bool write_png(const Page& page, const std::string& path) {
  cairo_surface_t* s = raster(page);
  const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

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
    case Sink::eps: ok = write_ps(page, true, tmp); break;
    case Sink::ps: ok = write_ps(page, false, tmp); break;
    case Sink::png: ok = write_png(page, tmp); break;
    case Sink::bmp: ok = write_bmp(page, tmp); break;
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
