// A PNG page read back for pixel checks: whether a small neighbourhood of a
// point holds ink (any pixel that is not white).  Header only, so that only
// the test programs that read pictures link Cairo.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace kvtest {

class PngPage {
 public:
  // From a file, or from the bytes of one.
  static PngPage from_file(const std::string& path) { return PngPage(cairo_image_surface_create_from_png(path.c_str())); }
  static PngPage from_bytes(const std::string& bytes) {
    Reader r{bytes, 0};
    return PngPage(cairo_image_surface_create_from_png_stream(&Reader::read, &r));
  }
  ~PngPage() { cairo_surface_destroy(s_); }
  PngPage(const PngPage&) = delete;
  PngPage& operator=(const PngPage&) = delete;
  PngPage(PngPage&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }

  bool ok() const { return s_ != nullptr && cairo_surface_status(s_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(s_); }
  int height() const { return cairo_image_surface_get_height(s_); }
  // Ink within reach pixels of (x, y) (pixel coordinates, origin top left).
  bool ink(double x, double y, int reach = 1) const {
    const unsigned char* d = cairo_image_surface_get_data(s_);
    const int stride = cairo_image_surface_get_stride(s_);
    for (int dy = -reach; dy <= reach; ++dy)
      for (int dx = -reach; dx <= reach; ++dx) {
        const int px = static_cast<int>(x) + dx, py = static_cast<int>(y) + dy;
        if (px < 0 || py < 0 || px >= width() || py >= height()) continue;
        uint32_t v;
        std::memcpy(&v, d + static_cast<size_t>(py) * stride + 4 * static_cast<size_t>(px), 4);
        if ((v & 0xffffff) != 0xffffff) return true;
      }
    return false;
  }
  // The colour of pixel (x, y) as 0xRRGGBB.
  uint32_t rgb(int x, int y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height()) return 0xffffff;
    uint32_t v;
    std::memcpy(&v, cairo_image_surface_get_data(s_) + static_cast<size_t>(y) * cairo_image_surface_get_stride(s_) +
                        4 * static_cast<size_t>(x), 4);
    return v & 0xffffff;
  }
  // Whether a pixel of the colour lies within reach pixels of (x, y).
  bool has(uint32_t colour, double x, double y, int reach = 1) const {
    for (int dy = -reach; dy <= reach; ++dy)
      for (int dx = -reach; dx <= reach; ++dx)
        if (rgb(static_cast<int>(x) + dx, static_cast<int>(y) + dy) == colour) return true;
    return false;
  }

 private:
  explicit PngPage(cairo_surface_t* s) : s_(s) {}
  struct Reader {
    const std::string& bytes;
    size_t at;
    static cairo_status_t read(void* self, unsigned char* out, unsigned int n) {
      auto* r = static_cast<Reader*>(self);
      if (r->at + n > r->bytes.size()) return CAIRO_STATUS_READ_ERROR;
      std::memcpy(out, r->bytes.data() + r->at, n);
      r->at += n;
      return CAIRO_STATUS_SUCCESS;
    }
  };
  cairo_surface_t* s_ = nullptr;
};

}  // namespace kvtest
