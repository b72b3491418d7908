// Residual structures whose levels or coordinates come from data fields, run
// through the built program and compared with dense REML fits made once in R
// (their commands and output beside the data, in reference.txt):
// - an exponential correlation in Euclidean distance over two coordinate
//   fields, residual ieuc(fac(x,y)) with a nugget (!r units), on 80 synthetic
//   points (tests/jobs/spatial_two_coordinates, made by its make_data.R);
//   written as a model term and as structure lines (80 102 IEUC) the fit is
//   the same; with one coordinate, exp(fac(x)), the distances are in x;
// - AR1 x AR1 over the rows and columns of the wheat block
//   (tests/jobs/wheat_spatial/README), with the row and column fields named
//   on the data line (!ROWFAC, !COLFAC) and without.
// The stopping rule leaves these flat surfaces before the last digits of the
// optimum (the LogL is settled, the components not yet to 1e-4); the runs
// that are compared with R's components go on for ten more iterations with
// !EXTRA 10, and the runs as written are checked on their LogL.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The LogL of the last iteration line ("  7 LogL= -25.5557     S2= ...").
double last_logl(const std::string& kvr) {
  const size_t p = kvr.rfind(" LogL=");
  return p == std::string::npos ? NAN : std::stod(kvr.substr(p + 6, 13));
}

// The components (Sigma column) of the rows of the component table with
// this model code ("IDV_V", "SCA_V", "EUC_P", "AR_R", ...), in table order.
std::vector<double> components_with_code(const std::string& kvr, const std::string& code) {
  std::vector<double> v;
  for (const std::string& line : kvtest::lines_of(kvr))
    if (line.size() >= 63 && line.substr(20, 14).find(" " + code + " ") != std::string::npos)
      v.push_back(std::stod(line.substr(49, 14)));
  return v;
}
double component_with_code(const std::string& kvr, const std::string& code) {
  const std::vector<double> v = components_with_code(kvr, code);
  return v.empty() ? NAN : v.front();
}

// The spatial job of the fixture with its residual written `residual` (the
// model line and what follows it) and extra data-line qualifiers.
std::string spat_job(const std::string& residual, const std::string& qualifiers = "") {
  return "Synthetic 2-D spatial data: exponential (Euclidean) residual with nugget\n"
         " x\n y\n z\n cov1\n"
         "spat.csv !SKIP 1 !MAXIT 50" + qualifiers + "\n" + residual;
}

struct Fit {
  int status = -1;
  std::string kvr;
  double units = NAN, spatial = NAN, phi = NAN, logl = NAN;
};

Fit run_spat(const std::string& job_text, const std::string& phi_code) {
  JobFolder job;
  job.copy_from("tests/jobs/spatial_two_coordinates");
  job.write("s.kv", job_text);
  Fit f;
  const auto r = job.run({"-Q", "s"});
  f.status = r.status;
  f.kvr = job.read("s.kvr");
  f.units = component_with_code(f.kvr, "IDV_V");
  f.spatial = component_with_code(f.kvr, "SCA_V");
  f.phi = component_with_code(f.kvr, phi_code);
  f.logl = last_logl(f.kvr);
  return f;
}

const char* kModelLine = "z ~ mu cov1 !r units\n";

}  // namespace

// The reproduction's job as it stands: it converges to the two-coordinate
// model's LogL (a fit in one coordinate, or in a wrong column, ends near
// -29.4 or at the boundary near -30.4).
TEST(CoordinateJobs, TwoCoordinateDistanceModelReachesTheREMLLogL) {
  const auto ref = kvtest::reference_values("spatial_two_coordinates");
  JobFolder job;
  job.copy_from("tests/jobs/spatial_two_coordinates");
  const auto r = job.run({"-Q", "spat"});
  const std::string kvr = job.read("spat.kvr");
  ASSERT_EQ(r.status, 0) << r.out << kvr;
  ASSERT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  EXPECT_NEAR(last_logl(kvr), ref.at("2d LogL"), 1e-3) << kvr;
}

// Iterated on, the model-term form and the structure-line form both reach
// R's components; the two read the same coordinates.
TEST(CoordinateJobs, TwoCoordinateDistanceModelMatchesRInBothForms) {
  const auto ref = kvtest::reference_values("spatial_two_coordinates");
  const Fit term = run_spat(spat_job(std::string(kModelLine) + "residual ieuc(fac(x,y))\n", " !EXTRA 10"), "EUC_P");
  const Fit lines = run_spat(spat_job(std::string(kModelLine) + "1 1 0\n80 102 IEUC 0.3\n", " !EXTRA 10"), "EUC_P");
  for (const Fit* f : {&term, &lines}) {
    SCOPED_TRACE(f == &term ? "model term" : "structure lines");
    ASSERT_EQ(f->status, 0) << f->kvr;
    ASSERT_TRUE(contains(f->kvr, "LogL Converged")) << f->kvr;
    EXPECT_NEAR(f->units, ref.at("2d units"), 1e-4 * ref.at("2d units")) << f->kvr;
    EXPECT_NEAR(f->spatial, ref.at("2d spatial"), 1e-4 * ref.at("2d spatial")) << f->kvr;
    EXPECT_NEAR(f->phi, ref.at("2d phi"), 1e-4 * ref.at("2d phi")) << f->kvr;
    EXPECT_NEAR(f->logl, ref.at("2d LogL"), 1e-3) << f->kvr;
  }
  EXPECT_NEAR(term.units, lines.units, 1e-4 * lines.units);
  EXPECT_NEAR(term.spatial, lines.spatial, 1e-4 * lines.spatial);
  EXPECT_NEAR(term.phi, lines.phi, 1e-4 * lines.phi);
}

// One coordinate: exp(fac(x)) takes its distances from x's own field.
TEST(CoordinateJobs, OneCoordinateDistanceModelReadsItsField) {
  const auto ref = kvtest::reference_values("spatial_two_coordinates");
  const Fit f = run_spat(spat_job(std::string(kModelLine) + "residual exp(fac(x))\n", " !EXTRA 10"), "EXP_P");
  ASSERT_EQ(f.status, 0) << f.kvr;
  ASSERT_TRUE(contains(f.kvr, "LogL Converged")) << f.kvr;
  EXPECT_NEAR(f.units, ref.at("1d units"), 1e-4 * ref.at("1d units")) << f.kvr;
  EXPECT_NEAR(f.spatial, ref.at("1d spatial"), 1e-4 * ref.at("1d spatial")) << f.kvr;
  EXPECT_NEAR(f.phi, ref.at("1d phi"), 1e-4 * ref.at("1d phi")) << f.kvr;
  EXPECT_NEAR(f.logl, ref.at("1d LogL"), 1e-3) << f.kvr;
}

// The row and column fields named on the data line are the ones the
// RESIDUAL statement sorts on: the same fit as without them, R's.
TEST(CoordinateJobs, RowAndColumnFieldsOnTheDataLineAgreeWithTheResidual) {
  const auto ref = kvtest::reference_values("wheat_spatial");
  struct Case {
    const char* name;
    const char* qualifiers;
  };
  const Case cases[] = {{"fields named", " !ROWFAC row !COLFAC col"}, {"fields not named", ""}};
  std::vector<std::map<std::string, double>> fits;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobFolder job;
    job.copy_from("tests/jobs/wheat_spatial");
    for (const char* extra : {"", " !EXTRA 10"}) {
      job.write("w.kv", std::string("Wheat variety trial, Nebraska: a complete 10 x 8 block\n"
                                    " row *\n col *\n variety !A\n yield\n"
                                    "wheat.dat !SKIP 1") +
                            c.qualifiers + extra + "\nyield ~ mu\nresidual ar1(row).ar1(col)\n");
      const auto r = job.run({"-Q", "w"});
      const std::string kvr = job.read("w.kvr");
      ASSERT_EQ(r.status, 0) << r.out << kvr;
      ASSERT_TRUE(contains(kvr, "LogL Converged")) << kvr;
      EXPECT_TRUE(contains(kvr, " Sorting Section  1:     10 rows by   8 columns")) << kvr;
      EXPECT_NEAR(last_logl(kvr), ref.at("LogL"), 1e-3) << kvr;
      if (*extra == '\0') continue;
      const double v = component_with_code(kvr, "SCA_V");
      const std::vector<double> rho = components_with_code(kvr, "AR_R");  // rows, then columns
      ASSERT_EQ(rho.size(), 2u) << kvr;
      const double rho_row = rho[0], rho_col = rho[1];
      EXPECT_NEAR(v, ref.at("variance"), 1e-4 * ref.at("variance")) << kvr;
      EXPECT_NEAR(rho_row, ref.at("rho_row"), 1e-4 * ref.at("rho_row")) << kvr;
      EXPECT_NEAR(rho_col, ref.at("rho_col"), 1e-4 * ref.at("rho_col")) << kvr;
      fits.push_back({{"v", v}, {"row", rho_row}, {"col", rho_col}});
    }
  }
  ASSERT_EQ(fits.size(), 2u);
  EXPECT_EQ(fits[0], fits[1]);
}
