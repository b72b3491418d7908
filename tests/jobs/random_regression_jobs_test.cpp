// Random regression: an intercept and a slope per subject with an
// unstructured 2 x 2 covariance, on the Orthodont data.  The model is written
// three ways: a str() group whose variance model puts the 2 x 2 matrix first
// (us(2).id(Subject)) or last (id(Subject).us(2)), and a G structure written
// as lines over the two terms.  The equations of the group lie block after
// block (27 intercepts, then 27 slopes), so the 2 x 2 index must vary slowest
// whichever way round the product is written.  Reference: the REML fit of
// lme4 (age | Subject), recorded with its R command in
// tests/jobs/random_regression/reference.txt; the denominator df of the
// Wald tests against a dense Kenward-Roger computation (dendf.R there).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

// The Sigma value of the component row that carries `marker`, for example
// "US_C 2  1"; NaN when there is none.
double sigma_of(const std::string& kvr, const std::string& marker) {
  for (const std::string& line : kvtest::lines_of(kvr)) {
    const size_t p = line.find(marker);
    if (p == std::string::npos) continue;
    std::istringstream in(line.substr(p + marker.size()));
    double gamma = NAN, sigma = NAN;
    if (in >> gamma >> sigma) return sigma;
  }
  return NAN;
}

// The solution of the first level of a dense term in the listing's solution
// table: the row after the line that names the term.
double solution_of(const std::string& kvr, const std::string& term) {
  const auto lines = kvtest::lines_of(kvr);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::istringstream head(lines[i]);
    int number = 0;
    std::string name, rest;
    if (!(head >> number >> name) || name != term || (head >> rest)) continue;
    std::istringstream row(lines[i + 1]);
    int level = 0;
    double value = NAN;
    if (row >> level >> value) return value;
  }
  return NAN;
}

// The denominator df of a term in the .aov table of incremental Wald F
// statistics (its last column); NaN when the term has no row there.
double incremental_dendf(const std::string& aov, const std::string& term) {
  bool in_table = false;
  for (const std::string& line : kvtest::lines_of(aov)) {
    if (line.find("Incremental Wald F statistics") != std::string::npos) in_table = true;
    if (!in_table) continue;
    std::istringstream row(line);
    std::string name, last;
    if (!(row >> name) || name != term) continue;
    for (std::string w; row >> w;) last = w;
    return std::stod(last);
  }
  return NAN;
}

TEST(RandomRegressionFits, EveryWayOfWritingTheModelReachesTheRFit) {
  const auto ref = kvtest::reference_values("random_regression");
  for (const char* name : {"us_first", "us_last", "lines"}) {
    SCOPED_TRACE(name);
    JobFolder job;
    job.copy_from("tests/jobs/random_regression");
    const auto r = job.run({"-X", name});  // X: the XML report too
    // Before the mend the str() forms stopped: "Check structure for
    // us(2).id(Subject)" and "Invalid model factor id(Subject).us(2)".
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(r.has(std::string(name) + ".kvr")) << r.out;
    const std::string kvr = r.files.at(std::string(name) + ".kvr");
    ASSERT_NE(kvr.find("LogL Converged"), std::string::npos) << kvr;

    ASSERT_TRUE(r.has(std::string(name) + ".xml")) << r.out;
    const std::string xml = r.files.at(std::string(name) + ".xml");
    const size_t last = xml.rfind("<REML_LogL>");
    ASSERT_NE(last, std::string::npos) << xml;
    EXPECT_NEAR(std::stod(xml.substr(last + 11)), ref.at("REML_LogL"), 1e-3) << kvr;

    // With the 2 x 2 index fastest the fit converged silently to G11 0.0343,
    // residual 2.0926.
    constexpr double kRel = 1e-4;
    EXPECT_NEAR(sigma_of(kvr, "US_V 1  1"), ref.at("G11"), kRel * ref.at("G11")) << kvr;
    EXPECT_NEAR(sigma_of(kvr, "US_C 2  1"), ref.at("G21"), kRel * std::abs(ref.at("G21"))) << kvr;
    EXPECT_NEAR(sigma_of(kvr, "US_V 2  2"), ref.at("G22"), kRel * ref.at("G22")) << kvr;
    EXPECT_NEAR(kvtest::component_of(kvr, "Residual"), ref.at("Residual"), kRel * ref.at("Residual")) << kvr;
    EXPECT_NEAR(solution_of(kvr, "age"), ref.at("age"), kRel * ref.at("age")) << kvr;

    // Denominator df against the dense Kenward-Roger computation.  The str()
    // forms printed 17.1, 17.6, 17.1: the residual scale was looked for in
    // the slot after the model terms', which the group's own entries take.
    ASSERT_TRUE(r.has(std::string(name) + ".aov")) << r.out;
    const std::string aov = r.files.at(std::string(name) + ".aov");
    for (const char* term : {"mu", "age", "Sex"}) {
      const double want = ref.at(std::string("DenDF ") + term);
      EXPECT_NEAR(incremental_dendf(aov, term), want, 1e-3 * want) << term << "\n" << aov;
    }
  }
}

}  // namespace
