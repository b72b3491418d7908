// The residual check of a fitted job run through the built program with H
// (hardcopy only): the text plot, scale and slopes, the histogram and the
// summary of the residuals in .res, and the residuals-versus-fitted page in
// <job>_RvE_1.eps, single- and multi-trait.  The single-trait job fits the
// Rail table (Devore 2000, Probability and Statistics for Engineering and the
// Sciences, 5th ed.; data set Rail of the R package nlme): six rails, three
// travel times each, with the number of each measurement added as a field
// that orders the residual.  The two-trait job fits the means of stack loss
// and water temperature of the stack-loss table (Brownlee 1965, Statistical
// Theory and Methodology in Science and Engineering; 21 days of a plant),
// whose residuals are worked out here from the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// examples/rail.dat with a unit number (1, 2, ...) as a third field.
std::string rail_with_units() {
  std::ifstream f(std::string(KAVREL_SOURCE_DIR) + "/examples/rail.dat");
  std::string line, out;
  int k = 0;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    out += line + (k == 0 ? std::string(" unit") : " " + std::to_string(k)) + "\n";
    ++k;
  }
  return out;
}

// The Yhat and Residual columns of a .yht file.
struct Yht {
  std::vector<double> fitted, residual;
};
Yht columns(const std::string& yht) {
  Yht y;
  std::istringstream in(yht);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream w(line);
    double record = 0, fit = 0, res = 0;
    if (w >> record >> fit >> res) {
      y.fitted.push_back(fit);
      y.residual.push_back(res);
    }
  }
  return y;
}

// The four numbers in brackets of the check's heading line of a plot.
std::vector<double> heading_ranges(const std::string& res, const std::string& plot) {
  const size_t at = res.find(" Plot of Residuals [");
  const size_t end = res.find('\n', at);
  if (at == std::string::npos || res.substr(at, end - at).find(plot) == std::string::npos) return {};
  std::string line = res.substr(at, end - at);
  for (char& c : line)
    if (c == '[' || c == ']') c = ' ';
  std::istringstream w(line.substr(line.find("Residuals") + 9));
  std::vector<double> v(4);
  std::string vs, fitted, values;
  w >> v[0] >> v[1] >> vs >> fitted >> values >> v[2] >> v[3];
  return v;
}

std::string example(const std::string& name) {
  std::ifstream f(std::string(KAVREL_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

const char* const kHead =
    "Kavrel residual check: travel time of ultrasonic waves along six rails (Devore 2000; Rail of R package nlme)\n"
    " Rail *\n travel\n unit *\nrail.dat !SKIP 1\ntravel ~ mu !r Rail\n";

}  // namespace

TEST(ResidualJobs, SingleTraitCheckHistogramSummaryAndPlot) {
  unsetenv("DISPLAY");
  JobFolder job;
  job.write("rail.dat", rail_with_units());
  job.write("rail.kv", std::string(kHead) + "residual id(unit)\n");
  const auto r = job.run({"-H", "rail"});
  ASSERT_EQ(r.status, 0) << r.out << r.files.at("rail.kvr");
  const std::string res = r.files.at("rail.res");
  // The check saw the residuals and fitted values the report printed: its
  // ranges are those of the .yht columns (printed to 4 and 5 digits).
  const Yht y = columns(r.files.at("rail.yht"));
  ASSERT_EQ(y.residual.size(), 18u);
  const std::vector<double> ranges = heading_ranges(res, "_RvE_1");
  ASSERT_EQ(ranges.size(), 4u) << res;
  const auto [rmin, rmax] = std::minmax_element(y.residual.begin(), y.residual.end());
  const auto [fmin, fmax] = std::minmax_element(y.fitted.begin(), y.fitted.end());
  EXPECT_NEAR(ranges[0], *rmin, 1e-3 * std::max(1.0, std::abs(*rmin)));
  EXPECT_NEAR(ranges[1], *rmax, 1e-3 * std::max(1.0, std::abs(*rmax)));
  EXPECT_NEAR(ranges[2], *fmin, 1e-4 * std::abs(*fmin));
  EXPECT_NEAR(ranges[3], *fmax, 1e-4 * std::abs(*fmax));
  // The histogram and summary of the residuals follow.
  EXPECT_TRUE(contains(res, "RvE_1_A")) << res;
  ASSERT_TRUE(r.has("rail_RvE_1.eps")) << res;
  EXPECT_EQ(r.files.at("rail_RvE_1.eps").substr(0, 4), "%!PS");
}

TEST(ResidualJobs, TwoTraitsOneColumnEach) {
  unsetenv("DISPLAY");
  JobFolder job;
  const std::string data = example("dataplot.dat");
  job.write("stack.dat", data);
  job.write("stack.kv",
            "Kavrel residual check: stack loss and water temperature, 21 days of a plant (Brownlee 1965)\n"
            " airflow\n watertemp\n acidconc\n stackloss\nstack.dat !SKIP 1\n"
            "stackloss watertemp ~ Trait\nresidual units.us(Trait)\n");
  const auto r = job.run({"-H", "stack"});
  ASSERT_EQ(r.status, 0) << r.out << r.files.at("stack.kvr");
  // The fit of the trait means leaves residuals y - mean: the check of each
  // trait spans min - mean to max - mean, at the mean.
  std::istringstream in(data);
  std::string line;
  std::getline(in, line);
  std::vector<double> sl, wt;
  double air = 0, water = 0, acid = 0, loss = 0;
  while (in >> air >> water >> acid >> loss) {
    sl.push_back(loss);
    wt.push_back(water);
  }
  ASSERT_EQ(sl.size(), 21u);
  const std::string res = r.files.at("stack.res");
  size_t from = 0;
  for (const std::vector<double>* y : {&sl, &wt}) {
    double mean = 0;
    for (double v : *y) mean += v / double(y->size());
    const auto [lo, hi] = std::minmax_element(y->begin(), y->end());
    const std::vector<double> ranges = heading_ranges(res.substr(from), "_RvE_1");
    ASSERT_EQ(ranges.size(), 4u) << res;
    EXPECT_NEAR(ranges[0], *lo - mean, 1e-4);
    EXPECT_NEAR(ranges[1], *hi - mean, 1e-4);
    EXPECT_NEAR(ranges[2], mean, 1e-4);
    EXPECT_NEAR(ranges[3], mean, 1e-4);
    from = res.find(" Plot of Residuals [", from) + 1;
  }
  EXPECT_EQ(res.find(" Plot of Residuals [", from), std::string::npos) << "one plot per trait";
  // One histogram and summary per trait.
  EXPECT_TRUE(contains(res, "Histogram of RvE_1_A")) << res;
  EXPECT_TRUE(contains(res, "Histogram of RvE_1_B")) << res;
  ASSERT_TRUE(r.has("stack_RvE_1.eps"));
  EXPECT_EQ(r.files.at("stack_RvE_1.eps").substr(0, 4), "%!PS");
}
