// The sinks that Cairo draws (see sinks.cpp): PostScript, EPS and PNG, and
// BMP from the same pixels as the PNG.  Each writes the file it is given;
// sinks.cpp names it and renames it when complete.
#include <cairo-ps.h>
#include <cairo.h>

#include <fstream>
#include <string>

#include "graphics/kit/render.h"
#include "graphics/kit/screen.h"

namespace kv::kit::screen {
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

}  // namespace

bool write_cairo(const Page& page, Sink sink, const std::string& path) {
  switch (sink) {
    case Sink::eps: return write_ps(page, true, path);
    case Sink::ps: return write_ps(page, false, path);
    case Sink::png: return write_png(page, path);
    case Sink::bmp: return write_bmp(page, path);
    default: return false;
  }
}

}  // namespace kv::kit::screen
