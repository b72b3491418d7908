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
// whose residuals and residual covariance are worked out here from the data.
// A bivariate fit of the iris table (its data in tests/jobs/predict_bivariate,
// R's values in tests/jobs/iris_residual) compares the residual written as a
// RESIDUAL statement with the same residual written in R structure lines,
// and both with R; the AR1 x AR1 residual of the
// wheat trial (tests/jobs/wheat_spatial) is fitted with its variance carried
// by the section and by the row structure.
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

// A row of the variance-component table whose source is written
// `label` (such as "US_V 1  1"): the component, its Sigma/SE and its
// constraint letter.
struct Component {
  double sigma = NAN, ratio = NAN;
  std::string code;
};
Component component(const std::string& kvr, const std::string& label) {
  std::istringstream in(kvr);
  std::string line;
  Component c;
  while (std::getline(in, line)) {
    const size_t at = line.find(" " + label + " ");
    if (at == std::string::npos || line.find("LogL") != std::string::npos) continue;
    std::istringstream w(line.substr(at + label.size() + 1));
    double gamma = 0, percent = 0;
    w >> gamma >> c.sigma >> c.ratio >> percent >> c.code;
    return c;
  }
  return c;
}

// The three components of an unstructured 2 x 2 residual, row by row.
const char* const kUsLabels[] = {"US_V 1  1", "US_C 2  1", "US_V 2  2"};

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
  // The residual covariance of the two traits is estimated, not held at its
  // starting values: with only the trait means fitted its REML estimate is
  // the sample covariance matrix (divisor n - 1).
  {
    const double n = double(sl.size());
    double m1 = 0, m2 = 0;
    for (size_t i = 0; i < sl.size(); ++i) m1 += sl[i] / n, m2 += wt[i] / n;
    double s11 = 0, s21 = 0, s22 = 0;
    for (size_t i = 0; i < sl.size(); ++i) {
      s11 += (sl[i] - m1) * (sl[i] - m1) / (n - 1);
      s21 += (wt[i] - m2) * (sl[i] - m1) / (n - 1);
      s22 += (wt[i] - m2) * (wt[i] - m2) / (n - 1);
    }
    const std::string kvr = r.files.at("stack.kvr");
    const double want[] = {s11, s21, s22};
    for (int i = 0; i < 3; ++i) {
      const Component c = component(kvr, kUsLabels[i]);
      EXPECT_NEAR(c.sigma, want[i], 2e-5 * std::abs(want[i])) << kUsLabels[i] << "\n" << kvr;
      EXPECT_EQ(c.code, "P") << kUsLabels[i];
      EXPECT_GT(std::abs(c.ratio), 1.0) << kUsLabels[i];
    }
  }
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

// The bivariate residual of the iris table written as a RESIDUAL statement
// reaches the REML fit of the same model written in R structure lines, and
// both reach the pooled within-species covariance and the REML LogL worked
// out with R (tests/jobs/iris_residual/reference.txt).  The statement form
// starts the covariance from the data, far from the estimate, so its LogL
// has to climb.
TEST(ResidualJobs, BivariateResidualStatementFitsAsTheStructureLines) {
  unsetenv("DISPLAY");
  const auto ref = kvtest::reference_values("iris_residual");
  ASSERT_TRUE(ref.count("REML_LogL"));
  const std::string head =
      "Sepal length and width of three iris species (Anderson 1935; Fisher 1936; data set iris of R)\n"
      " species !A\n slength\n swidth\niris.dat !SKIP 1\nslength swidth ~ Trait Trait.species\n";
  struct Form {
    const char* name;
    const char* residual;
  };
  const Form forms[] = {
      {"structure lines", "1 2 0\n0 0 IDEN\nTrait 0 US !GP\n0.2 0.05 0.1\n"},
      {"statement", "residual units.us(Trait)\n"},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    JobFolder job;
    job.copy_from("tests/jobs/predict_bivariate");  // iris.dat
    job.write("iris.kv", head + f.residual);
    const auto r = job.run({"-XH", "iris"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string kvr = r.files.at("iris.kvr");
    EXPECT_TRUE(contains(kvr, "LogL Converged")) << kvr;
    EXPECT_FALSE(contains(kvr, "0 variance scale parameters")) << kvr;
    const std::string keys[] = {"US 1 1", "US 2 1", "US 2 2"};
    for (int i = 0; i < 3; ++i) {
      const Component c = component(kvr, kUsLabels[i]);
      EXPECT_NEAR(c.sigma, ref.at(keys[i]), 1e-5 * ref.at(keys[i])) << kUsLabels[i] << "\n" << kvr;
      EXPECT_EQ(c.code, "P") << kUsLabels[i];
      EXPECT_GT(c.ratio, 5.0) << kUsLabels[i];
    }
    const std::string xml = r.files.at("iris.xml");
    const size_t last = xml.rfind("<REML_LogL>");
    ASSERT_NE(last, std::string::npos) << xml;
    EXPECT_NEAR(std::stod(xml.substr(last + 11)), ref.at("REML_LogL"), 1e-4) << xml;
    const size_t first = xml.find("<REML_LogL>");
    if (std::string(f.name) == "statement") {
      EXPECT_LT(std::stod(xml.substr(first + 11)), ref.at("REML_LogL") - 100.0) << xml;
    }
  }
}

// The AR1 x AR1 residual of the wheat trial (tests/jobs/wheat_spatial) with
// its variance carried by the row structure under the sigma scale is the
// same model as with the variance carried by the section: the same LogL,
// correlations and residual variance.
TEST(ResidualJobs, SigmaScaleResidualFitsAsTheSectionScale) {
  unsetenv("DISPLAY");
  struct Fit {
    double logl, rho_row, rho_col, variance;
  };
  auto fit = [](const std::string& residual) {
    JobFolder job;
    job.copy_from("tests/jobs/wheat_spatial");
    std::string kv = job.read("wheat.kv");
    const size_t at = kv.find("residual ");
    kv = kv.substr(0, at) + residual + "\n";
    job.write("wheat.kv", kv);
    const auto r = job.run({"-XH", "wheat"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string kvr = job.read("wheat.kvr");
    EXPECT_TRUE(contains(kvr, "LogL Converged")) << kvr;
    const std::string xml = job.read("wheat.xml");
    const size_t last = xml.rfind("<REML_LogL>");
    Fit f{NAN, NAN, NAN, NAN};
    if (last != std::string::npos) f.logl = std::stod(xml.substr(last + 11));
    // The correlation rows are "row AR_R" and "col AR_R"; the variance is
    // the section's (SCA_V) or the row structure's (AR_V).
    std::istringstream in(kvr);
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() < 63) continue;
      const std::string label = line.substr(0, 34);
      const double sigma = std::atof(line.substr(49, 14).c_str());
      if (contains(label, " row ") && contains(label, "AR_R")) f.rho_row = sigma;
      if (contains(label, " col ") && contains(label, "AR_R")) f.rho_col = sigma;
      if (contains(label, "SCA_V") || contains(label, "AR_V")) {
        f.variance = sigma;
        EXPECT_EQ(line.back(), 'P') << line;
      }
    }
    return f;
  };
  const Fit section = fit("residual ar1(row).ar1(col)");
  const Fit sigma = fit("residual ar1v(row).ar1(col) !SIGMAP");
  EXPECT_NEAR(sigma.logl, section.logl, 1e-3);
  EXPECT_NEAR(sigma.rho_row, section.rho_row, 1e-3);
  EXPECT_NEAR(sigma.rho_col, section.rho_col, 1e-3);
  EXPECT_NEAR(sigma.variance, section.variance, 3e-3 * section.variance);  // iteration-limited
}
