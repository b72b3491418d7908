// Trial-series and genomic model forms run as whole jobs through the built
// program on small simulated data (tests/jobs/genomic_forms: the data, the
// jobs, make_data.R that made the data) and compared with dense REML fits
// computed once with R (reference.R; its output is reference.txt): the
// components 1e-3 relative, the LogL 1e-3 absolute, a few BLUPs and their
// standard errors 1e-3 absolute.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The REML log-likelihood of the last iteration line of a listing.
double last_logl(const std::string& kvr) {
  double logl = NAN;
  for (const std::string& line : kvtest::lines_of(kvr))
    if (const size_t at = line.find("LogL="); at != std::string::npos && line.find(" S2=") != std::string::npos)
      logl = std::stod(line.substr(at + 5));
  return logl;
}

void expect_relative(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, 1e-3 * std::fabs(want)) << what;
}

// A term crossed with a pedigree field, written either way round, is the
// relationship matrix of the individuals times the identity of the
// environments: the fit of nrm(id).env.  Before, id.env applied A along the
// environments (LogL -69.1454, components 0.466 and 2.039) and env.id gave
// -66.746, above the maximum of the model.
TEST(GenomicForms, PedigreeCrossedWithAFactorIsTheRelationshipTimesTheIdentity) {
  const auto ref = kvtest::reference_values("genomic_forms");
  const struct {
    const char* job;
    const char* term;
    bool id_first;
  } cases[] = {{"idenv", "id.env", true}, {"envid", "env.id", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    JobFolder job;
    job.copy_from("tests/jobs/genomic_forms");
    const auto r = job.run({c.job});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string kvr = r.files.at(std::string(c.job) + ".kvr");
    ASSERT_TRUE(contains(kvr, "LogL Converged")) << kvr;
    EXPECT_NEAR(last_logl(kvr), ref.at("ped.logl"), 1e-3) << kvr;
    expect_relative(kvtest::component_of(kvr, c.term), ref.at("ped.g"), kvr);
    expect_relative(kvtest::component_of(kvr, "Residual"), ref.at("ped.r"), kvr);
    const auto sln = kvtest::solution_table(r.files.at(std::string(c.job) + "_sln.csv"));
    for (int id : {1, 8, 12})
      for (int env : {1, 3}) {
        // The levels of an interaction are labelled first.second, the
        // second in 3 digits (3 levels) or 6 (12 levels).
        char level[32];
        if (c.id_first) std::snprintf(level, sizeof level, "%d.%03d", id, env);
        else std::snprintf(level, sizeof level, "%d.%06d", env, id);
        const std::string key = std::to_string(id) + "." + std::to_string(env);
        ASSERT_TRUE(sln.count({c.term, level})) << level << "\n" << r.files.at(std::string(c.job) + "_sln.csv");
        const auto [u, se] = sln.at({c.term, level});
        EXPECT_NEAR(u, ref.at("ped.u." + key), 1e-3) << level;
        EXPECT_NEAR(se, ref.at("ped.se." + key), 1e-3) << level;
      }
  }
}

// A GRM with a zero row for an individual without records (Kz.grm: K.grm
// with "41 41 0"), inverted the default way and with !NUL: the individual's
// row stays a NULL row of a generalised inverse and the fit is that of K
// alone.  Before, the default inversion bordered the inverse with a
// Lagrangian row (order 42 for the 41 levels of the term), and the fit was
// another model: LogL -68.9153, component 1.96921 against R's -68.5435 and
// 1.91203.
TEST(GenomicForms, GrmWithANullRowFitsAsWithoutIt) {
  const auto ref = kvtest::reference_values("genomic_forms");
  for (const char* name : {"grmnull", "grmnul"}) {
    SCOPED_TRACE(name);
    JobFolder job;
    job.copy_from("tests/jobs/genomic_forms");
    const auto r = job.run({name});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string kvr = r.files.at(std::string(name) + ".kvr");
    ASSERT_TRUE(contains(kvr, "LogL Converged")) << kvr;
    // The inverse keeps the term's 41 rows, one of them NULL.
    EXPECT_TRUE(contains(kvr, "   1  Kz.grm            41       9       -4.04         1\n")) << kvr;
    EXPECT_NEAR(last_logl(kvr), ref.at("grm.logl"), 1e-3) << kvr;
    expect_relative(kvtest::component_of(kvr, "grm(id)"), ref.at("grm.g"), kvr);
    expect_relative(kvtest::component_of(kvr, "Residual"), ref.at("grm.r"), kvr);
    const auto sln = kvtest::solution_table(r.files.at(std::string(name) + "_sln.csv"));
    for (int id : {1, 17, 40}) {
      const std::string level = std::to_string(id);
      ASSERT_TRUE(sln.count({"grm(id)", level})) << r.files.at(std::string(name) + "_sln.csv");
      const auto [u, se] = sln.at({"grm(id)", level});
      EXPECT_NEAR(u, ref.at("grm.u." + level), 1e-3) << level;
      EXPECT_NEAR(se, ref.at("grm.se." + level), 1e-3) << level;
    }
    // The individual without records or relationships has no effect.
    ASSERT_TRUE(sln.count({"grm(id)", "41"}));
    EXPECT_EQ(sln.at({"grm(id)", "41"}).first, 0.0);
  }
}

// !MVREMOVE with the residual written out: the residual's units are the 46
// records kept, as for the default residual.  Before, the run stopped with
// "46 data records but RESIDUAL model implies 48".
TEST(GenomicForms, RecordsDroppedForMissingValuesAreNotUnitsOfTheResidual) {
  const auto ref = kvtest::reference_values("genomic_forms");
  JobFolder job;
  job.copy_from("tests/jobs/genomic_forms");
  const auto r = job.run({"mvrem"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string kvr = r.files.at("mvrem.kvr");
  ASSERT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  EXPECT_TRUE(contains(kvr, " Warning:       2 records were dropped from the analysis because")) << kvr;
  EXPECT_TRUE(contains(kvr, " Residual                        46 effects\n")) << kvr;
  EXPECT_NEAR(last_logl(kvr), ref.at("mvr.logl"), 1e-3) << kvr;
  expect_relative(kvtest::component_of(kvr, "lab"), ref.at("mvr.g"), kvr);
  expect_relative(kvtest::component_of(kvr, "Residual"), ref.at("mvr.r"), kvr);
  // One fitted value per record kept.
  int fitted = 0;
  for (const std::string& line : kvtest::lines_of(r.files.at("mvrem.yht")))
    if (!line.empty() && line.find_first_not_of(" 0123456789.-+E") == std::string::npos) ++fitted;
  EXPECT_EQ(fitted, 46) << r.files.at("mvrem.yht");
}

// Two labels of a factor that are the same in their first 16 characters, the
// label length, and differ after it: the run stops and says which labels, on
// which lines, and that !LL sets a longer length.  Before, both became one
// level after a warning.  The same long label repeated, and the labels under
// a label length that holds them, still run.
TEST(GenomicForms, LabelsThatDifferOnlyBeyondTheLabelLengthStopTheRun) {
  JobFolder job;
  job.copy_from("tests/jobs/genomic_forms");
  const auto r = job.run({"lab"});
  EXPECT_NE(r.status, 0);
  const std::string kvr = r.files.at("lab.kvr");
  const std::string says =
      " Error: the labels \"ABCDEFGHIJKLMNOPQ1\" (lab.dat line 2) and \"ABCDEFGHIJKLMNOPQ2\" (lab.dat line 3) of "
      "lab are the same in their first 16 characters";
  EXPECT_TRUE(contains(kvr, says)) << kvr;
  EXPECT_TRUE(contains(r.out, says)) << r.out;
  EXPECT_TRUE(contains(kvr, "!LL")) << kvr;

  const struct {
    const char* field;
    const char* data;
    const char* levels;
  } runs[] = {
      {" lab !A", "lab y\nABCDEFGHIJKLMNOPQ1 1.0\nshort 3.1\nABCDEFGHIJKLMNOPQ1 1.2\nshort 2.9\n", "2"},
      {" lab !A !LL 20", "lab y\nABCDEFGHIJKLMNOPQ1 1.0\nABCDEFGHIJKLMNOPQ2 5.0\nABCDEFGHIJKLMNOPQ1 1.2\n"
                         "ABCDEFGHIJKLMNOPQ2 5.3\nshort 3.1\nshort 2.9\n", "3"}};
  for (const auto& c : runs) {
    SCOPED_TRACE(c.field);
    JobFolder ok;
    ok.write("lab.dat", c.data);
    ok.write("lab.kv", std::string("Labels\n") + c.field + "\n y\nlab.dat !SKIP 1\ny ~ mu lab\n");
    const auto rr = ok.run({"lab"});
    ASSERT_EQ(rr.status, 0) << rr.out;
    const std::string k = rr.files.at("lab.kvr");
    EXPECT_FALSE(contains(k, " Error:")) << k;
    EXPECT_TRUE(contains(k, std::string("   1 lab") + std::string(17, ' ') + c.levels)) << k;
  }
}

// The Sigma column of the rows of the component table whose first word is
// `term`, in the order listed.
std::vector<double> component_rows(const std::string& kvr, const std::string& term) {
  std::vector<double> v;
  bool in_table = false;
  for (const std::string& line : kvtest::lines_of(kvr)) {
    if (line.rfind(" Model_Term ", 0) == 0) {
      in_table = true;
      v.clear();
      continue;
    }
    if (!in_table) continue;
    if (line.find("Covariance/Variance/Correlation") != std::string::npos) break;
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      const size_t b = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > b) w.push_back(line.substr(b, i - b));
    }
    if (w.size() >= 7 && w[0] == term && w.back().size() == 1) v.push_back(std::stod(w[w.size() - 4]));
  }
  return v;
}

// corbh1(Trait).g over three traits with a US residual: order 1 of the
// heterogeneous banded correlation model, one correlation per lag and a
// variance per trait.  Before, the order was read as 20001 after the class
// letter, and then the digit hid the letter, so that a further variance
// was added to the structure; the run stopped at iteration 1 with
// "Iteration aborted because of singularities in AI matrix".
TEST(GenomicForms, BandedCorrelationWithAnOrderAfterTheClassLetter) {
  const auto ref = kvtest::reference_values("genomic_forms");
  JobFolder job;
  job.copy_from("tests/jobs/genomic_forms");
  const auto r = job.run({"corbh1"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string kvr = r.files.at("corbh1.kvr");
  ASSERT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  EXPECT_FALSE(contains(kvr, "Adding Variance parameter")) << kvr;
  EXPECT_NEAR(last_logl(kvr), ref.at("corbh.logl"), 1e-3) << kvr;
  // The residual US (V11 C21 V22 C31 C32 V33), then the two correlations
  // and three variances of the g structure; R's p6..p11 hold the residual
  // column by column (11 21 31 22 32 33).
  const std::vector<double> got = component_rows(kvr, "Trait");
  const int order[] = {6, 7, 9, 8, 10, 11, 1, 2, 3, 4, 5};
  ASSERT_EQ(got.size(), 11u) << kvr;
  for (size_t k = 0; k < got.size(); ++k)
    expect_relative(got[k], ref.at("corbh.p" + std::to_string(order[k])), "row " + std::to_string(k + 1));
}

// diag(env).grm(id): a variance per environment times the relationship
// matrix, the second environment's variance on its bound 0.  The
// environment at zero has no effects, so log|G| counts log|K| for the other
// two only.  Before, the LogL jumped by 0.5 log|K| = 3.06 when the variance
// reached 0 and ended at -63.5432 against R's -66.6068, the components right.
TEST(GenomicForms, DiagonalByGrmWithAVarianceAtZero) {
  const auto ref = kvtest::reference_values("genomic_forms");
  JobFolder job;
  job.copy_from("tests/jobs/genomic_forms");
  const auto r = job.run({"diaggrm"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string kvr = r.files.at("diaggrm.kvr");
  ASSERT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  EXPECT_NEAR(last_logl(kvr), ref.at("diag.logl"), 1e-3) << kvr;
  const std::vector<double> env = component_rows(kvr, "env");
  ASSERT_EQ(env.size(), 3u) << kvr;
  expect_relative(env[0], ref.at("diag.p1"), kvr);
  EXPECT_EQ(env[1], 0.0) << kvr;
  expect_relative(env[2], ref.at("diag.p3"), kvr);
  expect_relative(kvtest::component_of(kvr, "Residual"), ref.at("diag.p4"), kvr);
}

}  // namespace
