// The kit's sinks, checked by their pixels and coordinates: one page of a
// line, a coloured circle and a centred text, in units (0,0)-(10,10),
// written as PNG, EPS (rendered back by Ghostscript), BMP and HP-GL.
// Expected places come from the units: px = x/10 * 1024, py = (1 - y/10) * 768.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "graphics/kit/kit.h"
#include "support/workfolder.h"

namespace kit = kv::kit;

namespace {

// Binary mode keeps bytes as written, so sizes and offsets can be checked. A file that can't be
// opened gives an empty string, which then fails the caller's prefix or size check.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Draws the test page into a hardcopy file of kit driver d (options o, v).
void draw_page(int32_t driver, int32_t option, int32_t value, const std::string& file) {
  // The kit's state is shared by the whole process, so a test that draws twice must begin again
  // from a reset.
  kit::testing::reset();
  kit::initialise();
  kit::open_main(128);
  kit::hardcopy_select(1, driver);
  // Option 0 leaves the driver at its defaults: driver 6 alone writes BMP, and with option 26 set
  // to 3 it writes PNG.
  if (option != 0) kit::hardcopy_options(option, value);
  const int32_t child = kit::open_child(128, "test page");
  kit::hardcopy(file);
  kit::units(0, 0, 10, 10);
  kit::colour_n(0);
  kit::join(1, 5, 9, 5);
  // Hue 120, lightness 40 and saturation 100 give a green of 2 x 0.40 x 255 = 204, the 0x00cc00
  // that check_pixels looks for.
  kit::palette_hls(3, 120, 40, 100);
  kit::colour_n(3);
  kit::circle(5, 5, 2);
  kit::colour_n(0);
  kit::char_justify('C');
  kit::char_out(5, 8, "Kavrel");
  // The file is read only after this call has ended it. ASSERT_TRUE needs a void function; on
  // failure it leaves draw_page alone and the calling test goes on.
  ASSERT_TRUE(kit::hardcopy("S"));
  kit::close_child(child);
}

// Owns the cairo surface. For a file that can't be read cairo returns an error surface, not null,
// so the destructor still works; ok() must hold before pixels are read.
struct Image {
  cairo_surface_t* s = nullptr;
  explicit Image(const std::string& path) : s(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Image() { cairo_surface_destroy(s); }
  bool ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(s); }
  int height() const { return cairo_image_surface_get_height(s); }
  uint32_t rgb(int x, int y) const {
    const unsigned char* d = cairo_image_surface_get_data(s);
    // The stride is in bytes and may exceed 4 x width, so it is added to the byte pointer before
    // the cast to 32-bit pixels.
    const auto* row = reinterpret_cast<const uint32_t*>(d + static_cast<size_t>(y) * cairo_image_surface_get_stride(s));
    return row[x] & 0xffffff;
  }
  // White sums to 765 and the circle's green to 204. The limit of 600 keeps faint grey edges from
  // counting: a grey of 200 per channel is just not ink.
  bool ink(int x, int y) const {
    const uint32_t v = rgb(x, y);
    return ((v >> 16) & 0xff) + ((v >> 8) & 0xff) + (v & 0xff) < 600;
  }
  // Any pixel of the 3 x 3 block around (x, y) satisfying the test.
  template <class F>
  bool near(double x, double y, F f) const {
    // One pixel of slack each way absorbs rounding by the renderer. Nothing checks bounds, so (x,
    // y) must lie at least one pixel inside the picture.
    const int cx = static_cast<int>(std::floor(x)), cy = static_cast<int>(std::floor(y));
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (f(cx + dx, cy + dy)) return true;
    return false;
  }
};

double px(double x) { return x / 10 * 1024; }
// Units grow upwards but image rows grow downwards, hence 1 - y/10: y = 8 gives row 153.6.
double py(double y) { return (1 - y / 10) * 768; }

// Ink along the line, the circle at its four compass points, something in
// the text's box and white on a grid away from the shapes.
void check_pixels(const Image& im, bool exact_colour) {
  ASSERT_TRUE(im.ok());
  ASSERT_EQ(im.width(), 1024);
  ASSERT_EQ(im.height(), 768);
  for (double x : {1.5, 2.0, 4.0, 5.0, 6.0, 8.0, 8.5})
    EXPECT_TRUE(im.near(px(x), py(5), [&](int a, int b) { return im.ink(a, b); })) << "line at x=" << x;
  // 204.8 pixels, used vertically too: the top is at row 384 - 204.8 = 179.2. Scaling by the y
  // units would give 153.6 and an ellipse.
  const double r = 2.0 / 10 * 1024;  // radius in x units, drawn round
  for (int deg : {0, 90, 180, 270}) {
    const double cx = px(5) + r * std::cos(deg * M_PI / 180), cy = py(5) - r * std::sin(deg * M_PI / 180);
    // The PNG must hold the exact colour. A picture rendered from EPS need only be clearly green,
    // with that channel more than 60 above red and blue.
    auto green = [&](int a, int b) {
      const uint32_t v = im.rgb(a, b);
      if (exact_colour) return v == 0x00cc00u;
      return ((v >> 8) & 0xff) > ((v >> 16) & 0xff) + 60 && ((v >> 8) & 0xff) > (v & 0xff) + 60;
    };
    EXPECT_TRUE(im.near(cx, cy, green)) << "circle at " << deg << " degrees";
  }
  bool text = false;
  // Rows 135 to 153 and columns 462 to 562: the box reaches upwards from the text's position and
  // equally far to both sides, as the text is centred.
  for (int y = static_cast<int>(py(8)) - 18; y <= static_cast<int>(py(8)); ++y)
    for (int x = static_cast<int>(px(5)) - 50; x <= static_cast<int>(px(5)) + 50; ++x) text = text || im.ink(x, y);
  EXPECT_TRUE(text);
  for (double x = 0.5; x < 10; x += 1)
    for (double y = 0.5; y < 10; y += 1) {
      const double d = std::hypot(px(x) - px(5), py(y) - py(5));
      // Skips y = 4.5 and 5.5 by the line, the text's band, and points within 12 pixels of the
      // circle. For example (4.5, 2.5) is 198.7 pixels from the centre, 6.1 off the radius, and is
      // skipped; (3.5, 3.5) at 192 is 12.8 off and must be white.
      if (std::fabs(y - 5) < 0.6 || std::fabs(d - r) < 12 || (y > 7.4 && y < 8.6 && x > 3 && x < 7)) continue;
      EXPECT_EQ(im.rgb(static_cast<int>(px(x)), static_cast<int>(py(y))), 0xffffffu) << x << "," << y;
    }
}

}  // namespace

TEST(Kit, PngPixelsAtTheComputedPlaces) {
  kvtest::WorkFolder wf;
  draw_page(6, 26, 3, "page.png");
  check_pixels(Image("page.png"), true);
}

TEST(Kit, EpsBoundingBoxAndGhostscriptPixels) {
  kvtest::WorkFolder wf;
  draw_page(2, 22, 1, "page.eps");
  const std::string eps = slurp("page.eps");
  EXPECT_EQ(eps.rfind("%!PS-Adobe-3.0 EPSF-3.0", 0), 0u);
  // 768 x 576 points at 96 dots per inch, as passed to Ghostscript below, make 768/72 x 96 = 1024
  // by 576/72 x 96 = 768 pixels. Box and resolution must change together.
  EXPECT_NE(eps.find("%%BoundingBox: 0 0 768 576"), std::string::npos);
  // Skipping comes after the header checks, so those count even without Ghostscript.
  if (std::system("command -v gs >/dev/null 2>&1") != 0) GTEST_SKIP() << "Ghostscript is not installed";
  ASSERT_EQ(std::system("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r96 -dEPSCrop "
                        "-sOutputFile=gs.png page.eps"),
            0);
  check_pixels(Image("gs.png"), false);
}

TEST(Kit, PostScriptAndPclWrappers) {
  kvtest::WorkFolder wf;
  draw_page(2, 0, 0, "page.ps");
  const std::string ps = slurp("page.ps");
  EXPECT_EQ(ps.rfind("%!PS-Adobe-3.0", 0), 0u);
  // The prefix above also matches an EPS header, so only this line tells plain PostScript from
  // EPS.
  EXPECT_EQ(ps.find("EPSF"), std::string::npos);
  draw_page(5, 0, 0, "page.pl5");
  const std::string pcl = slurp("page.pl5");
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x1b
  // escape.
  EXPECT_EQ(pcl.rfind("\x1b" "E\x1b%0BIN;", 0), 0u);
  EXPECT_NE(pcl.find("\x1b%0A\x1b" "E"), std::string::npos);
}

TEST(Kit, BmpHeaderAndPixelsEqualThePng) {
  kvtest::WorkFolder wf;
  draw_page(6, 26, 3, "page.png");
  draw_page(6, 0, 0, "page.bmp");
  const std::string b = slurp("page.bmp");
  // BMP numbers are little-endian. Going through unsigned char stops bytes of 128 and above from
  // being sign-extended.
  auto u32 = [&](size_t o) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[o])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[o + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[o + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[o + 3])) << 24;
  };
  // A row takes 3072 bytes, already a multiple of 4, so there is no padding. This must hold before
  // the reads by offset below.
  ASSERT_EQ(b.size(), 54u + 1024u * 3u * 768u);
  EXPECT_EQ(b.substr(0, 2), "BM");
  EXPECT_EQ(u32(2), b.size());
  EXPECT_EQ(u32(10), 54u);
  EXPECT_EQ(u32(14), 40u);
  EXPECT_EQ(u32(18), 1024u);
  // A positive height means that rows are stored bottom up.
  EXPECT_EQ(u32(22), 768u);
  EXPECT_EQ(u32(26), 1u | (24u << 16));  // one plane, 24 bits
  EXPECT_EQ(u32(30), 0u);                // BI_RGB
  const Image png("page.png");
  ASSERT_TRUE(png.ok());
  int differ = 0;
  for (int y = 0; y < 768; ++y)
    for (int x = 0; x < 1024; ++x) {
      // The picture's top row is the last in the file: y = 0 starts at 54 + 767 x 3072 = 2356278.
      // Bytes run blue, green, red.
      const size_t o = 54 + static_cast<size_t>(767 - y) * 1024 * 3 + static_cast<size_t>(x) * 3;
      const uint32_t v = static_cast<unsigned char>(b[o]) | static_cast<unsigned char>(b[o + 1]) << 8 |
                         static_cast<uint32_t>(static_cast<unsigned char>(b[o + 2])) << 16;
      // Counted, so that a mismatch gives one failure and not up to 786432.
      differ += v != png.rgb(x, y);
    }
  EXPECT_EQ(differ, 0);
}

TEST(Kit, HpglCoordinatesInPlotterUnits) {
  kvtest::WorkFolder wf;
  for (int32_t driver : {12, 1}) {
    draw_page(driver, 0, 0, "page.hgl");
    const std::string h = slurp("page.hgl");
    EXPECT_EQ(h.rfind("IN;", 0), 0u);
    EXPECT_EQ(h.find("PW") != std::string::npos, driver == 1);
    // A4 landscape at 40 units per mm: 11880 x 8400.
    std::vector<std::pair<long, long>> pa;
    for (size_t k = h.find("PA"); k != std::string::npos; k = h.find("PA", k + 2)) {
      long a = 0, b = 0;
      ASSERT_EQ(std::sscanf(h.c_str() + k, "PA%ld,%ld", &a, &b), 2);
      pa.emplace_back(a, b);
    }
    // In drawing order: the line's ends, the circle's centre, the text's position. For (5, 8) that
    // is 0.5 x 11880 = 5940 and 0.8 x 8400 = 6720.
    const std::vector<std::pair<long, long>> expected{{1188, 4200}, {10692, 4200}, {5940, 4200}, {5940, 6720}};
    EXPECT_EQ(pa, expected);
    // The radius follows the x scale: 2/10 x 11880 = 2376.
    EXPECT_NE(h.find("CI2376;"), std::string::npos);
    EXPECT_NE(h.find("LBKavrel\x03"), std::string::npos);
    EXPECT_NE(h.find("SP2;"), std::string::npos);  // the circle's colour
  }
}

TEST(Kit, HlsPaletteAndHiddenPagesWithoutDisplay) {
  kit::testing::reset();
  kit::initialise();
  kit::open_main(128);
  EXPECT_EQ(kit::info_error(1), 0);
  EXPECT_EQ(kit::info_op_system(1), 4);
  const int32_t c = kit::open_child(1, "no window");
  EXPECT_EQ(kit::testing::window_id(), 0u);
  kit::units(0, 0, 2, 2);
  kit::palette_hls(7, 240, 50, 100);  // pure blue
  kit::colour_n(7);
  kit::circle(1, 1, 0.5f);
  // Setting the palette and colour adds nothing to the page list; only the circle does.
  ASSERT_EQ(kit::testing::last_page().size(), 1u);
  const kit::Prim& p = kit::testing::last_page()[0];
  EXPECT_EQ(p.red, 0);
  EXPECT_EQ(p.green, 0);
  EXPECT_EQ(p.blue, 255);
  // Stored places are fractions of the page: 1 of 2 units is 0.5, and the radius 0.5 of 2 is 0.25.
  EXPECT_DOUBLE_EQ(p.x1, 0.5);
  EXPECT_DOUBLE_EQ(p.r, 0.25);
  // No window and no script: a close request, never a wait.
  EXPECT_EQ(kit::wait_message().type, kit::kMsgClose);
  kit::close_child(c);
}
