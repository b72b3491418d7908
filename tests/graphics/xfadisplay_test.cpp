// The XFA variance display against lines worked by hand from the
// parameters: the bar positions 50 c / T + 1.5, the digit of the first
// factor kept when two end in the same 2 % step, the decimals by total
// variance, the ten-factor limit, empty bars for totals not above 0, and
// the average line.
#include "graphics/xfadisplay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.h"

namespace units = kv::units;

namespace {

std::string show(std::vector<double> params, int32_t size, int32_t order) {
  kvtest::Capture cap{units::kRes};
  aixfad(kv::RealView(params.data(), static_cast<int64_t>(params.size())), size, order, units::kRes,
         "Site.Variety                                    ");
  return cap.take(units::kRes);
}

// A bar: "|" at 1 and 51 unless replaced, marks at the given positions.
std::string bar(std::vector<std::pair<int, char>> marks) {
  std::string g = "|" + std::string(49, ' ') + "|";
  for (auto [p, c] : marks) g[static_cast<size_t>(p - 1)] = c;
  return g;
}

const std::string kHead =
    "\n DISPLAY of variance partitioning for XFA structure in Site.Variety            \n"
    " Lvl  |----+----+----+----+----+----+----+----+----+----|  TotalVar %expl    PsiVar  Loadings\n";
const std::string kAverage = "|----+----+----+----+----+----+----+----+-- Average";

}  // namespace

TEST(Aixfad, GoldenLines) {
  struct Case {
    const char* what;
    std::vector<double> params;
    int32_t size, order;
    std::string lines;
  };
  // Ten loadings of 0.1 on psi 0.07: T = 0.17, factor k at
  // int(50 (0.01 k) / 0.17 + 1.5) = 4, 7, 10, 13, 16, 19, 22, 25, 27, 30;
  // factors 11 and 12 (5.0) are neither shown nor counted.
  std::vector<double> twelve = {0.07};
  for (int k = 1; k <= 10; ++k) twelve.push_back(0.1);
  twelve.push_back(5.0);
  twelve.push_back(5.0);
  const std::string tenth = std::string("    0.1700  58.8    0.0700") + [] {
    std::string s;
    for (int k = 0; k < 10; ++k) s += "    0.1000";
    return s;
  }();
  const std::string bar12 = bar({{4, '1'}, {7, '2'}, {10, '3'}, {13, '4'}, {16, '5'}, {19, '6'}, {22, '7'},
                                 {25, '8'}, {27, '9'}, {30, ':'}});
  const Case cases[] = {
      {"loadings 0.6 and 0.8 without psi",
       {0, 0.6, 0.8},
       3,
       2,
       "   1  " + bar({{19, '1'}, {51, '2'}}) + "    1.0000 100.0    0.0000    0.6000    0.8000\n" + "   0  " +
           kAverage + "    1.0000 100.0    0.0000    0.6000    0.8000\n"},
      // Level 1: T = 250, both factors in the first step (digit 1 kept);
      // level 2: 25 % and 50 %; level 3: T = -1, empty bar and 0.0.
      {"three levels",
       {249, 0.5, -2, 0.6, 0.5, 1, 0.8, 0.5, 0},
       5,
       2,
       "   1  " + bar({{1, '1'}}) + "     250.0   0.4     249.0       0.6       0.8\n" + "   2  " +
           bar({{14, '1'}, {26, '2'}}) + "    1.0000  50.0    0.5000    0.5000    0.5000\n" + "   3  " + bar({}) +
           "   -1.0000   0.0   -2.0000    1.0000    0.0000\n" + "   0  " + kAverage +
           "   83.3333  16.8   82.5000    0.7000    0.4333\n"},
      {"twelve factors", twelve, 13, 12, "   1  " + bar12 + tenth + "\n   0  " + kAverage + tenth + "\n"},
      {"total exactly zero",
       {0, 0},
       2,
       1,
       "   1  " + bar({}) + "    0.0000   0.0    0.0000    0.0000\n   0  " + kAverage +
           "    0.0000   0.0    0.0000    0.0000\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(c.params, c.size, c.order), kHead + c.lines) << c.what;
}
