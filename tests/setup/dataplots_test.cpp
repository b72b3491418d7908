// The data-plot step of the set-up, run on the stack-loss data (Brownlee,
// Statistical Theory and Methodology in Science and Engineering, 1965; air
// flow and stack loss of 21 days of a plant) from a record store of the
// test: with -HG21 it writes dataplot_XYG_a.png with a circle at the place of
// every record; without a display and without H it says so and draws nothing.
#include <cairo.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "foundation/blocks/all.h"
#include "graphics/dataplot.h"
#include "graphics/kit/kit.h"
#include "graphics/plotpage.h"
#include "setup/steps.h"
#include "setup_fixture.h"
#include "datain/recordstore.h"

namespace units = kv::units;

namespace {

// The smallest value is 50 and the largest 80. The expected circle places are scaled by that range
// of 30, so a change to either end must also change the 50 and the 33.0 (1.1 * 30) in the test.
const double kAirflow[21] = {80, 80, 75, 62, 62, 62, 62, 62, 58, 58, 58, 58, 58, 58, 50, 50, 50, 50, 50, 56, 70};
const double kStackloss[21] = {42, 37, 37, 28, 18, 18, 19, 20, 15, 14, 14, 13, 11, 12, 8, 7, 8, 8, 9, 15, 15};

// The record number arrives negated: n = -1 gives row 0 and n = -21 gives row 20, the last. A
// number that is not negative would index before the tables.
void stack_loss_store(kv::RealView, kv::IntView, kv::RealView buffer, int32_t n) {
  const int r = -n - 1;
  buffer(1) = kAirflow[r];
  buffer(2) = 0;
  buffer(3) = 0;
  buffer(4) = kStackloss[r];
}

class DataPlotStep : public setuptest::SetupTest {
 protected:
  void SetUp() override {
    setuptest::SetupTest::SetUp();
    units::attach_memory(units::kRes);
    kv::kit::testing::reset();
    kv::graphics::reset_page_notices();
    kv::graphics::record_store = &stack_loss_store;
    // Extensions lie three characters apiece: twelve names fill 36 characters and the blanks 24
    // more, so "png" is the 21st, the number the hardcopy test puts in gphdrvr.
    alphacommon::gphext = std::string("pglps pl3pl4pl5bmppicdxfcgmwpmwmfhgl") + std::string(24, ' ') + "pngeps  ";
    alphacommon::ylabel = "dataplot";
    alphacommon::title = "Stack loss";
    facode::grstate = -1;
    facode::ntrt = 1;
    worklg::resan = true;
    workin::nxyplt = 1;
    // Field numbers of the record: 1 and 4 are the two that stack_loss_store fills with data.
    workin::plotx(1) = 1;
    workin::ploty(1) = 4;
    workin::plotg(1) = 0;
    workin::plotj(1) = 0;
    reord::lbin = 4;
    workin::nrow = 21;
  }
  void TearDown() override {
    units::take_memory(units::kRes);
    units::detach_memory(units::kRes);
    // The record store is a global pointer, so it must be put back or later tests would read the
    // stack-loss rows.
    kv::graphics::record_store = &::rstore;
    setuptest::SetupTest::TearDown();
  }
  kv::setup::Args args{};
};

}  // namespace

TEST_F(DataPlotStep, HardcopyPngShowsEveryRecord) {
  facode::onlyhard = 1;
  facode::gphdrvr = 21;
  EXPECT_EQ(kv::setup::data_plots(args), kv::setup::Step::next);
  ASSERT_TRUE(exists("dataplot_XYG_a.png"));
  EXPECT_FALSE(units::take_memory(units::kRes).empty());
  cairo_surface_t* s = cairo_image_surface_create_from_png("dataplot_XYG_a.png");
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  const unsigned char* d = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // Looks at the 3 by 3 pixels round a point, which absorbs rounding in the drawing. The mask
  // leaves out the top byte, so only colour decides what is not white.
  auto ink = [&](double x, double y) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int px = static_cast<int>(x) + dx, py = static_cast<int>(y) + dy;
        const uint32_t v = reinterpret_cast<const uint32_t*>(d + static_cast<size_t>(py) * stride)[px];
        if ((v & 0xffffff) != 0xffffff) return true;
      }
    return false;
  };
  // One panel: units (-0.05, -0.05) to (1.05, 1.15); W = 1.1 * 30, M = 1.1 * 35.
  auto px = [](double u) { return (u + 0.05) / 1.1 * 1024; };
  // Image rows count downwards, hence the 1 minus: v = 1.15 falls on row 0 and v = -0.05 on row
  // 768.
  auto py = [](double v) { return (1 - (v + 0.05) / 1.2) * 768; };
  const double radius = 0.0033 / 1.1 * 1024;
  for (int r = 0; r < 21; ++r) {
    // Record 1 (80, 42) gives u = v = 0.05 + 30 / 33 = 0.959, about pixel (939, 122).
    const double u = 0.05 + (kAirflow[r] - 50) / 33.0, v = 0.05 + (kStackloss[r] - 7) / 38.5;
    // The left and right edges are probed, about 3 pixels from the centre, so a circle drawn as an
    // outline passes too.
    EXPECT_TRUE(ink(px(u) + radius, py(v))) << "record " << r + 1;
    EXPECT_TRUE(ink(px(u) - radius, py(v))) << "record " << r + 1;
  }
  // Three places far from the records must stay white; without them a page filled with ink would
  // pass.
  for (auto [u, v] : {std::pair{0.5, 0.8}, {0.2, 0.7}, {0.8, 0.4}}) EXPECT_FALSE(ink(px(u), py(v)));
  cairo_surface_destroy(s);
}

TEST_F(DataPlotStep, NoDisplayWithoutHardcopyOnlyDrawsNothing) {
  unsetenv("DISPLAY");
  facode::onlyhard = 0;
  facode::gphdrvr = -1;
  EXPECT_EQ(kv::setup::data_plots(args), kv::setup::Step::next);
  EXPECT_TRUE(setuptest::contains(screen(), "Graphics screen not available 1"));
  // SetUp made this true, so the step itself must have cleared it.
  EXPECT_FALSE(worklg::resan);
  EXPECT_TRUE(std::filesystem::is_empty("."));
  EXPECT_EQ(units::take_memory(units::kRes), "");
}
