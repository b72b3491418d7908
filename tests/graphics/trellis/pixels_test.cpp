// The trellis plot's page read back from its PNG file: the graph border,
// the mean markers and the standard-error bars at the pixels worked out by
// hand from the panel edges and the data units, in the palette's colours.
//
// One panel (1 x 1 layout) fills the page from (0.025, 0.05) to
// (0.99, 0.925); its graph area starts 0.05 in from the left and the bottom
// and reaches 0.98 of the panel's height: x 0.075 .. 0.99, y 0.1 .. 0.9075
// of the 1024 x 768 page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "support/png_ink.h"
#include "support/workfolder.h"
#include "trellis_fixture.h"

namespace trellistest {
namespace {

constexpr double kW = 1024, kH = 768;
constexpr double kLeft = 0.075, kRight = 0.99, kBottom = 0.1, kTop = 0.05 + 0.98 * 0.875;
// Marker radius: 1 % of the panel's width.
constexpr double kRadius = 0.01 * 0.965 * kW;

// Colours by hand from the palette's hue, lightness and saturation:
// group 1 dark (0, 0, 0) black, pale (0, 70, 0) grey 0.7; group 2 dark
// (0, 60, 100) = (1, 0.2, 0.2), pale (0, 90, 100) = (1, 0.8, 0.8).
constexpr uint32_t kBlack = 0x000000, kGrey = 0xb3b3b3, kRed = 0xff3333, kPink = 0xffcccc, kWhite = 0xffffff;

class TrellisPixels : public Trellis {
 protected:
  void SetUp() override {
    Trellis::SetUp();
    startRun(true);
  }
  kvtest::WorkFolder folder;
};

// The first and last rows of a colour in the columns around x, within a
// window of rows around y; -1 when there is none.
std::pair<int, int> rows_of(const kvtest::PngPage& png, uint32_t colour, double x, double y, int window) {
  int top = -1, bottom = -1;
  for (int c = static_cast<int>(x) - 1; c <= static_cast<int>(x) + 1; ++c)
    for (int r = static_cast<int>(y) - window; r <= static_cast<int>(y) + window; ++r)
      if (png.rgb(c, r) == colour) {
        top = top < 0 ? r : std::min(top, r);
        bottom = std::max(bottom, r);
      }
  return {top, bottom};
}

TEST_F(TrellisPixels, BorderMeansAndBarsByColour) {
  // x A (3 levels, at 1, 2, 3), superimposed G (14 levels): groups 1, 2
  // and 14 at every x, groups 3 to 13 at x = 1 only (values 250 to 350);
  // standard error 8 everywhere.
  request({{"A", 3}, {"G", 14}});
  arrange({1, 2}, 1);
  pnrow = 4;
  table.clear();
  struct Group {
    int32_t g;
    double base;
    uint32_t dark, pale;
  };
  const Group groups[] = {{1, 100, kBlack, kGrey}, {2, 150, kRed, kPink}, {14, 200, kBlack, kGrey}};
  for (int32_t g = 1; g <= 14; ++g) {
    const auto gr = std::find_if(std::begin(groups), std::end(groups), [&](const Group& e) { return e.g == g; });
    if (gr == std::end(groups)) {
      table.insert(table.end(), {250.0 + 10.0 * (g - 3), 8.0, 1.0, 1.0 * g});
      continue;
    }
    for (int32_t a = 1; a <= 3; ++a) table.insert(table.end(), {gr->base + 10.0 * (a - 1), 8.0, 1.0 * a, 1.0 * g});
  }
  pncol = static_cast<int32_t>(table.size() / 4);

  struct Case {
    int32_t option;  // plotopn(2)
    double mult;     // 0: no bars
  };
  for (const Case& c : {Case{0, 1.0}, Case{150, 1.5}, Case{-1, 0.0}}) {
    SCOPED_TRACE(c.option);
    plotopn[1] = c.option;
    TrellisPlot t(args());
    t.run();
    ASSERT_EQ(t.pageFiles.size(), 1u);
    const kvtest::PngPage png = kvtest::PngPage::from_file(t.pageFiles[0]);
    ASSERT_TRUE(png.ok());
    ASSERT_EQ(png.width(), 1024);

    // Limits: the values and their bars, 5 % more on each side; x from 0.5
    // to 3.5.
    const double lo = 100 - 8 * c.mult, hi = 350 + 8 * c.mult, r = hi - lo;
    const double ymin = lo - 0.05 * r, ymax = hi + 0.05 * r;
    auto px = [](double x) { return (kLeft + (x - 0.5) / 3.0 * (kRight - kLeft)) * kW; };
    auto py = [&](double v) { return (1 - (kBottom + (v - ymin) / (ymax - ymin) * (kTop - kBottom))) * kH; };

    // The border on the graph area's edges, white just outside and inside
    // at the top and the right.
    for (double f : {0.3, 0.5, 0.7}) {
      EXPECT_TRUE(png.has(kBlack, kLeft * kW, (1 - (kBottom + f * (kTop - kBottom))) * kH)) << "left " << f;
      EXPECT_TRUE(png.has(kBlack, kRight * kW, (1 - (kBottom + f * (kTop - kBottom))) * kH)) << "right " << f;
      EXPECT_TRUE(png.has(kBlack, (kLeft + f * (kRight - kLeft)) * kW, (1 - kBottom) * kH)) << "bottom " << f;
      EXPECT_TRUE(png.has(kBlack, (kLeft + f * (kRight - kLeft)) * kW, (1 - kTop) * kH)) << "top " << f;
    }
    const double midRow = (1 - (kBottom + 0.5 * (kTop - kBottom))) * kH, midCol = 0.6 * kW;
    for (double d : {-6.0, 6.0}) {
      EXPECT_EQ(png.rgb(static_cast<int>(kRight * kW + d), static_cast<int>(midRow)), kWhite) << d;
      EXPECT_EQ(png.rgb(static_cast<int>(midCol), static_cast<int>((1 - kTop) * kH + d)), kWhite) << d;
    }

    // Means at x = 2 and 3 (x = 1 carries the group label): the marker's
    // outer ring left and right of the centre in the group's dark colour;
    // the bar from value - s to value + s in its pale colour.
    for (const Group& gr : groups)
      for (int32_t a = 2; a <= 3; ++a) {
        SCOPED_TRACE(testing::Message() << "group " << gr.g << " x " << a);
        const double v = gr.base + 10.0 * (a - 1), x = px(a), y = py(v);
        EXPECT_TRUE(png.has(gr.dark, x - kRadius, y, 2));
        EXPECT_TRUE(png.has(gr.dark, x + kRadius, y, 2));
        const auto [top, bottom] = rows_of(png, gr.pale, x, y, 60);
        if (c.mult == 0) {
          EXPECT_EQ(top, -1);  // no bar
          continue;
        }
        EXPECT_NEAR(top, py(v + 8 * c.mult), 2.0);
        EXPECT_NEAR(bottom, py(v - 8 * c.mult), 2.0);
      }
  }
}

}  // namespace
}  // namespace trellistest
