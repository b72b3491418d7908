// The data-plot example run through the built program: the stack-loss data
// (Brownlee, Statistical Theory and Methodology in Science and Engineering,
// 1965; air flow and stack loss of 21 days of a plant) plotted by the set-up
// before the model is fitted.  With -HG21 the job ends well and the PNG shows
// a circle at the place of every record; without a display and without H it
// says so, draws nothing and still fits.  The jobs fit the mean alone: the
// example's regression on the three covariates also needs the Wald F tests,
// and what is checked here is the plot and that the job goes on to the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/harness.h"
#include "support/png_ink.h"

namespace {

using kvtest::JobFolder;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string source(const std::string& name) {
  std::ifstream f(std::string(KAVREL_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void example(JobFolder& job) {
  unsetenv("DISPLAY");  // no page may wait for a key
  std::string kv = source("dataplot.kv");
  const size_t model = kv.find("stackloss ~");
  ASSERT_NE(model, std::string::npos);
  kv.replace(model, kv.find('\n', model) - model, "stackloss ~ mu");
  job.write("dataplot.kv", kv);
  job.write("dataplot.dat", source("dataplot.dat"));
}

const double kAirflow[21] = {80, 80, 75, 62, 62, 62, 62, 62, 58, 58, 58, 58, 58, 58, 50, 50, 50, 50, 50, 56, 70};
const double kStackloss[21] = {42, 37, 37, 28, 18, 18, 19, 20, 15, 14, 14, 13, 11, 12, 8, 7, 8, 8, 9, 15, 15};

TEST(DataPlotJobs, HardcopyPngOfTheDataPlotAndTheFit) {
  JobFolder job;
  example(job);
  const auto r = job.run({"-HG21", "dataplot"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("dataplot.kvr"));
  const std::string kvr = r.files.at("dataplot.kvr");
  EXPECT_TRUE(contains(kvr, "QUALIFIERS: !SKIP 1 !X 1 !Y 4")) << kvr;
  EXPECT_FALSE(contains(kvr, "(plotting) qualifier ignored")) << kvr;
  EXPECT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  // The statistics of the plotted columns in .res: air flow runs 50 to 80.
  EXPECT_TRUE(contains(r.files.at("dataplot.res"), "X-axis:   50.0000   80.0000")) << r.files.at("dataplot.res");
  ASSERT_TRUE(r.has("dataplot_XYG_a.png"));
  const kvtest::PngPage page = kvtest::PngPage::from_bytes(r.files.at("dataplot_XYG_a.png"));
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page.width(), 1024);
  ASSERT_EQ(page.height(), 768);
  // One panel in units (-0.05, -0.05) to (1.05, 1.15); a record at
  // u = 0.05 + (x - 50) / (1.1 * 30), v = 0.05 + (y - 7) / (1.1 * 35), its
  // circle of radius 0.0033 units.
  auto px = [](double u) { return (u + 0.05) / 1.1 * 1024; };
  auto py = [](double v) { return (1 - (v + 0.05) / 1.2) * 768; };
  const double radius = 0.0033 / 1.1 * 1024;
  for (int k = 0; k < 21; ++k) {
    const double u = 0.05 + (kAirflow[k] - 50) / 33.0, v = 0.05 + (kStackloss[k] - 7) / 38.5;
    EXPECT_TRUE(page.ink(px(u) + radius, py(v))) << "record " << k + 1;
    EXPECT_TRUE(page.ink(px(u) - radius, py(v))) << "record " << k + 1;
  }
  // Places with no record stay white.
  for (auto [u, v] : {std::pair{0.5, 0.8}, {0.2, 0.7}, {0.8, 0.4}}) EXPECT_FALSE(page.ink(px(u), py(v)));
}

TEST(DataPlotJobs, NoDisplayMeansNoPlotAndTheJobGoesOn) {
  JobFolder job;
  example(job);
  const auto r = job.run({"dataplot"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "Graphics screen not available 1")) << r.out;
  for (const auto& [name, bytes] : r.files) EXPECT_FALSE(contains(name, "dataplot_XYG")) << name;
  const std::string res = r.has("dataplot.res") ? r.files.at("dataplot.res") : std::string();
  EXPECT_FALSE(contains(res, "X-axis:")) << res;
  ASSERT_TRUE(r.has("dataplot.kvr"));
  EXPECT_TRUE(contains(r.files.at("dataplot.kvr"), "LogL Converged"));
}

}  // namespace
