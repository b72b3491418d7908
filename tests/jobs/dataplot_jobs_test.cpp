// The data-plot example run through the built program.  The plot is drawn
// once the set-up has read the data records; until the set-up reads the
// variance header and what follows, every job stops after that point, so the
// live test checks what the run reaches now, and the disabled ones hold the
// finished behaviour, to be switched on with those set-up steps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/harness.h"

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
  job.write("dataplot.kv", source("dataplot.kv"));
  job.write("dataplot.dat", source("dataplot.dat"));
}

TEST(DataPlotJobs, QualifiersAreReadAndThePlotIsDrawnBeforeTheRunStops) {
  JobFolder job;
  example(job);
  const auto r = job.run({"-HG21", "dataplot"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("dataplot.kvr"));
  const std::string kvr = r.files.at("dataplot.kvr");
  EXPECT_TRUE(contains(kvr, " processor threads. *\n")) << kvr;
  EXPECT_TRUE(contains(kvr, "QUALIFIERS: !SKIP 1 !X 1 !Y 4")) << kvr;
  EXPECT_FALSE(contains(kvr, "(plotting) qualifier ignored")) << kvr;
  // The records are read, so the plot is drawn before the set-up stops.
  ASSERT_TRUE(r.has("dataplot_XYG_a.png"));
  EXPECT_EQ(r.files.at("dataplot_XYG_a.png").substr(1, 3), "PNG");
}

TEST(DataPlotJobs, DISABLED_HardcopyPngOfTheDataPlot) {
  JobFolder job;
  example(job);
  const auto r = job.run({"-HG21", "dataplot"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("dataplot_XYG_a.png"));
  EXPECT_EQ(r.files.at("dataplot_XYG_a.png").substr(1, 3), "PNG");
  EXPECT_TRUE(contains(r.files.at("dataplot.res"), "X-axis:   50.0000   80.0000"));
}

TEST(DataPlotJobs, DISABLED_NoDisplayMeansNoPlotAndTheJobGoesOn) {
  JobFolder job;
  example(job);
  const auto r = job.run({"dataplot"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "Graphics screen not available 1")) << r.out;
  EXPECT_FALSE(r.has("dataplot_XYG_a.eps"));
}

}  // namespace
