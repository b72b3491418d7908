// Random interactions whose variance structure is a product over their
// components: the structure must meet the equations in the order the design
// rows number them, whichever way round the term is written.  Reference
// values from dense REML fits computed once with R
// (tests/jobs/ar1_by_id/reference.txt, which records the R commands).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

struct Fit {
  double logl = NAN;
  std::string kvr;
};

Fit run_job(const std::string& job_name) {
  JobFolder job;
  job.copy_from("tests/jobs/ar1_by_id");
  const auto r = job.run({"-X", job_name});
  Fit f;
  EXPECT_EQ(r.status, 0) << r.out;
  if (!r.has(job_name + ".kvr") || !r.has(job_name + ".xml")) {
    ADD_FAILURE() << "no results for " << job_name << "\n" << r.out;
    return f;
  }
  f.kvr = r.files.at(job_name + ".kvr");
  EXPECT_NE(f.kvr.find("LogL Converged"), std::string::npos) << f.kvr;
  const std::string& xml = r.files.at(job_name + ".xml");
  const size_t last = xml.rfind("<REML_LogL>");
  if (last != std::string::npos) f.logl = std::stod(xml.substr(last + 11));
  return f;
}

void expect_rel(double got, double want, double rel, const std::string& what, const std::string& kvr) {
  EXPECT_NEAR(got, want, rel * std::abs(want)) << what << "\n" << kvr;
}

// The line that heads a term's rows in the variance-component table, for
// example " A.B                             12 effects"; empty when missing.
std::string heading_of(const std::string& kvr, const std::string& label) {
  for (const std::string& line : kvtest::lines_of(kvr))
    if (line.compare(0, label.size() + 2, " " + label + " ") == 0 && line.ends_with(" effects")) return line;
  return {};
}

// ar1(A).id(B) and id(B).ar1(A) are one model; both reach the dense REML
// optimum.  Before the mend each put the AR correlation between the wrong
// equations (LogL -33.26 and -32.35 against -32.08).
TEST(ProductStructureFits, EitherOrderReachesTheDenseOptimum) {
  const auto ref = kvtest::reference_values("ar1_by_id");
  for (const char* name : {"ab", "ba"}) {
    SCOPED_TRACE(name);
    const Fit f = run_job(name);
    EXPECT_NEAR(f.logl, ref.at("REML_LogL"), 1e-3) << f.kvr;
    // The components are printed to six digits after one extra iteration.
    expect_rel(kvtest::component_of(f.kvr, "A"), ref.at("rho"), 2e-3, "rho", f.kvr);
    expect_rel(kvtest::component_of(f.kvr, "B"), ref.at("sigma2_u"), 2e-3, "sigma_u^2", f.kvr);
    expect_rel(kvtest::component_of(f.kvr, "Residual"), ref.at("sigma2"), 2e-3, "sigma^2", f.kvr);
    // The term's rows follow its parameters, A's correlation (parameter 6)
    // before B's variance (7), as the rows of the .vvp do.  Before the mend
    // the listing gave B's row first, so each row read the other's variance.
    const size_t ar = f.kvr.find(" AR_R "), id = f.kvr.find(" ID_V ");
    ASSERT_NE(ar, std::string::npos) << f.kvr;
    EXPECT_LT(ar, id) << f.kvr;
  }
}

// The stopping rule looks at the LogL only: on this flat surface it stops
// with rho and sigma^2 1.2e-3 and 1.4e-3 from the optimum (LogL within
// 2e-4), and one iteration after convergence (ab.kv) leaves up to 1.7e-4.
// Three iterations after convergence (!EXTRA 3) reach the dense optimum.
TEST(ProductStructureFits, ExtraIterationsReachTheOptimumOnAFlatSurface) {
  const auto ref = kvtest::reference_values("ar1_by_id");
  const Fit f = run_job("ab_extra");
  EXPECT_NEAR(f.logl, ref.at("REML_LogL"), 1e-4) << f.kvr;
  expect_rel(kvtest::component_of(f.kvr, "A"), ref.at("rho"), 1e-4, "rho", f.kvr);
  expect_rel(kvtest::component_of(f.kvr, "B"), ref.at("sigma2_u"), 1e-4, "sigma_u^2", f.kvr);
  expect_rel(kvtest::component_of(f.kvr, "Residual"), ref.at("sigma2"), 1e-4, "sigma^2", f.kvr);
}

// A term built from variance-model functions takes the levels of the terms
// they are applied to: id(A).id(B) is the plain A.B effect.  Before the mend
// id(A) read the column after A's and the fit was that of B alone.
TEST(ProductStructureFits, IdentityProductIsThePlainInteraction) {
  const auto ref = kvtest::reference_values("ar1_by_id");
  const Fit f = run_job("ii");
  EXPECT_NEAR(f.logl, ref.at("iid_REML_LogL"), 1e-3) << f.kvr;
  EXPECT_EQ(heading_of(f.kvr, "A.B"), " A.B                             12 effects") << f.kvr;
  expect_rel(kvtest::component_of(f.kvr, "A"), ref.at("iid_sigma2_u"), 2e-3, "sigma_u^2", f.kvr);
  expect_rel(kvtest::component_of(f.kvr, "Residual"), ref.at("iid_sigma2"), 2e-3, "sigma^2", f.kvr);
}

// The Sigma column of the row of a term's component with the given model
// code (e.g. "AR_V").
double component_with_code(const std::string& kvr, const std::string& label, const std::string& code) {
  for (const std::string& line : kvtest::lines_of(kvr))
    if (line.size() >= 63 && line.compare(1, label.size() + 1, label + " ") == 0 &&
        line.find(" " + code + " ") != std::string::npos)
      return std::stod(line.substr(49, 14));
  return NAN;
}

// A random term written as a lone correlation model, ar1(C), gets a
// variance added with a warning and is fitted as sigma_u^2 AR1.  Before the
// mend the added variance came after the analysis areas were laid out and
// the run ended with an index outside the workspace.
TEST(ProductStructureFits, LoneCorrelationModelGetsAVariance) {
  const auto ref = kvtest::reference_values("ar1_by_id");
  const Fit f = run_job("lone");
  EXPECT_NE(f.kvr.find("Adding Variance parameter for ar1(C)"), std::string::npos) << f.kvr;
  EXPECT_NEAR(f.logl, ref.at("lone_REML_LogL"), 1e-3) << f.kvr;
  expect_rel(component_with_code(f.kvr, "C", "AR_R"), ref.at("lone_rho"), 2e-3, "rho", f.kvr);
  expect_rel(component_with_code(f.kvr, "C", "AR_V"), ref.at("lone_sigma2_u"), 2e-3, "sigma_u^2", f.kvr);
  expect_rel(kvtest::component_of(f.kvr, "Residual"), ref.at("lone_sigma2"), 2e-3, "sigma^2", f.kvr);
}

// On the flat ridge of y ~ mu !r ar1(C) the dense REML optimum is a fixed
// point of the iteration: started there, the scores of rho and of the
// variance ratio vanish and the fit stays, to the printed digits.  A wrong
// derivative of the AR1 correlation moves it off along the ridge.
TEST(ProductStructureFits, AR1RidgeOptimumIsAFixedPoint) {
  const auto ref = kvtest::reference_values("ar1_by_id");
  const Fit f = run_job("ridge");
  EXPECT_NEAR(f.logl, ref.at("ridge_REML_LogL"), 1e-4) << f.kvr;
  expect_rel(component_with_code(f.kvr, "C", "AR_R"), ref.at("ridge_rho"), 1e-5, "rho", f.kvr);
  expect_rel(component_with_code(f.kvr, "C", "AR_V"), ref.at("ridge_sigma2_u"), 1e-4, "sigma_u^2", f.kvr);
  expect_rel(kvtest::component_of(f.kvr, "Residual"), ref.at("ridge_sigma2"), 1e-5, "sigma^2", f.kvr);
}

// The added variance lays the analysis areas out a second time, after the
// final directives have set the text the run ends with; a fit stopped by
// its iteration limit still ends with that text.  Before the mend it ended
// with "Insufficient workspace for the analysis areas".
TEST(ProductStructureFits, AddedVarianceKeepsTheClosingText) {
  JobFolder job;
  job.copy_from("tests/jobs/ar1_by_id");
  const auto r = job.run({"-X", "lone3"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("lone3.kvr") && r.has("lone3.xml")) << r.out;
  const std::string& kvr = r.files.at("lone3.kvr");
  EXPECT_NE(kvr.find("Adding Variance parameter for ar1(C)"), std::string::npos) << kvr;
  EXPECT_NE(kvr.find("   Warning: LogL not converged"), std::string::npos) << kvr;
  EXPECT_NE(r.files.at("lone3.xml").find("<Conclusion> Warning: LogL not converged"), std::string::npos);
  EXPECT_EQ(kvr.find("Insufficient workspace"), std::string::npos) << kvr;
}

// !SLOW n reaches the update as its slow-update count (the step size then
// recovers by 0.1/n per update); the update's debug lines name the count.
// Before the mend the qualifier was read and never passed on: the count
// stayed 0 whatever the job said.
TEST(ProductStructureFits, SlowQualifierReachesTheUpdate) {
  JobFolder job;
  job.copy_from("tests/jobs/ar1_by_id");
  const auto r = job.run({"-XE", "lone_slow"});  // E: the update's debug lines on the screen
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<double> steps;
  for (const std::string& line : kvtest::lines_of(r.out)) {
    const size_t at = line.find("SLOW(Update)=");
    if (line.compare(0, 6, "StepSz") != 0 || at == std::string::npos) continue;
    EXPECT_EQ(std::stoi(line.substr(at + 13)), 5) << line;
    steps.push_back(std::stod(line.substr(6, at - 7)));
  }
  ASSERT_GE(steps.size(), 2u) << r.out;
  // Below 1 the step size grows by 0.1/5 from one update to the next.
  for (size_t k = 1; k < steps.size(); ++k) {
    if (steps[k - 1] < 0.98) {
      EXPECT_NEAR(steps[k] - steps[k - 1], 0.02, 1e-6) << k;
    }
  }
}

// The Sigma column of the rows labelled Trait, in listing order (the
// residual's three, then the random term's three).
std::vector<double> trait_components(const std::string& kvr) {
  std::vector<double> out;
  for (const std::string& line : kvtest::lines_of(kvr))
    if (line.size() >= 63 && line.compare(0, 7, " Trait ") == 0) out.push_back(std::stod(line.substr(49, 14)));
  return out;
}

// A trait by factor term under an unstructured matrix over the traits by an
// identity: the default structure of Trait.C and both orders of the
// product written out give the dense bivariate REML fit.  Before the mend
// the default structure gave LogL -51.14 against -53.16.
TEST(ProductStructureFits, BivariateTraitByFactorMatchesTheDenseFit) {
  const auto ref = kvtest::reference_values("ar1_by_id");
  const char* const keys[] = {"bv_R11", "bv_R21", "bv_R22", "bv_G11", "bv_G21", "bv_G22"};
  for (const char* name : {"bt", "bu", "bi"}) {
    SCOPED_TRACE(name);
    const Fit f = run_job(name);
    EXPECT_NEAR(f.logl, ref.at("bv_REML_LogL"), 1e-3) << f.kvr;
    const std::vector<double> got = trait_components(f.kvr);
    ASSERT_EQ(got.size(), 6u) << f.kvr;
    for (size_t i = 0; i < 6; ++i) expect_rel(got[i], ref.at(keys[i]), 2e-3, keys[i], f.kvr);
  }
}

// The Sigma column of the rows labelled `label`, in listing order.
std::vector<double> sigmas_of(const std::string& kvr, const std::string& label) {
  std::vector<double> out;
  for (const std::string& line : kvtest::lines_of(kvr))
    if (line.size() >= 63 && line.compare(0, label.size() + 2, " " + label + " ") == 0)
      out.push_back(std::stod(line.substr(49, 14)));
  return out;
}

// A G structure written as header lines lists its components in the term's
// order, and meets the equations as the design rows number them: A.B with
// an AR1 over A, Trait.C and C.Trait with US over the traits all reach the
// dense REML fits.  Read first line slowest they gave LogL -33.26, -51.14
// and -54.00.
TEST(ProductStructureFits, HeaderLinesInTheTermOrderMatchTheDenseFits) {
  const auto ref = kvtest::reference_values("ar1_by_id");
  {
    SCOPED_TRACE("gab");
    const Fit f = run_job("gab");
    EXPECT_NEAR(f.logl, ref.at("REML_LogL"), 1e-3) << f.kvr;
    EXPECT_EQ(heading_of(f.kvr, "A.B"), " A.B                             12 effects") << f.kvr;
    const std::vector<double> ab = sigmas_of(f.kvr, "A.B");
    ASSERT_EQ(ab.size(), 2u) << f.kvr;
    expect_rel(ab[0], ref.at("rho"), 2e-3, "rho", f.kvr);
    expect_rel(ab[1], ref.at("sigma2_u"), 2e-3, "sigma_u^2", f.kvr);
    expect_rel(kvtest::component_of(f.kvr, "Residual"), ref.at("sigma2"), 2e-3, "sigma^2", f.kvr);
  }
  const char* const keys[] = {"bv_R11", "bv_R21", "bv_R22", "bv_G11", "bv_G21", "bv_G22"};
  for (const auto& [name, term] : {std::pair{"gtc", "Trait.C"}, std::pair{"gct", "C.Trait"}}) {
    SCOPED_TRACE(name);
    const Fit f = run_job(name);
    EXPECT_NEAR(f.logl, ref.at("bv_REML_LogL"), 1e-3) << f.kvr;
    // Two traits by 12 cells; the 7-character name and the count fill 34 columns.
    EXPECT_EQ(heading_of(f.kvr, term), std::string(" ") + term + std::string(25, ' ') + "24 effects") << f.kvr;
    std::vector<double> got = sigmas_of(f.kvr, "Residual");
    const std::vector<double> g = sigmas_of(f.kvr, term);
    got.insert(got.end(), g.begin(), g.end());
    ASSERT_EQ(got.size(), 6u) << f.kvr;
    for (size_t i = 0; i < 6; ++i) expect_rel(got[i], ref.at(keys[i]), 2e-3, keys[i], f.kvr);
  }
}

// Header lines of identity components carry no variance; the fit adds one
// as for the same term written id(A).id(B) and reaches the independent
// A.B fit.  Before the mend the run stopped after the first iteration
// with "Failed forming G scores: Increase memory?".  The table heads the
// term's rows with its 4 x 3 levels, as for id(A).id(B); the structure
// lines name no term of their own, and the heading said "0 effects".
TEST(ProductStructureFits, IdentityHeaderLinesGetAVarianceAsTheFunctionForm) {
  const auto ref = kvtest::reference_values("ar1_by_id");
  const Fit f = run_job("gii");
  EXPECT_NE(f.kvr.find("Warning: Adding Variance parameter for A.B"), std::string::npos) << f.kvr;
  EXPECT_NEAR(f.logl, ref.at("iid_REML_LogL"), 1e-3) << f.kvr;
  EXPECT_EQ(heading_of(f.kvr, "A.B"), " A.B                             12 effects") << f.kvr;
  const std::vector<double> ab = sigmas_of(f.kvr, "A.B");
  ASSERT_EQ(ab.size(), 1u) << f.kvr;
  expect_rel(ab[0], ref.at("iid_sigma2_u"), 2e-3, "sigma_u^2", f.kvr);
  expect_rel(kvtest::component_of(f.kvr, "Residual"), ref.at("iid_sigma2"), 2e-3, "sigma^2", f.kvr);
}

}  // namespace
