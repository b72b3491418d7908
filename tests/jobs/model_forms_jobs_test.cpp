// The model forms users write most, each run as a job through the built
// program on public or simulated data (tests/jobs/model_forms: the data,
// make_data.R that made or extracted them, the jobs) and compared with a fit
// computed once with R (reference.R; its output is reference.txt): lme4 where
// it fits the model, else REML written out with dense algebra in R, or REML on
// the working variate iterated to its fixed point for the GLMMs.  The rows of
// several residual sections have their data from make_sections.R and their
// values, the denominator df among them, from sections_reference.R.
//
// Each row names its job, where to find each variance parameter in the
// listing's component table, and its tolerance; a row may also name the
// terms whose denominator df (the .aov table) it compares.  The job must end
// with a converged LogL before its figures are compared.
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

// The variance-component table of a listing: one entry per parameter row,
// keyed "<term heading>|<label> <code> <indices or size>" (the heading is the
// last "<term> <n> effects" line above the row, empty before the first),
// holding the Sigma column.
std::vector<std::pair<std::string, double>> component_table(const std::string& kvr) {
  std::vector<std::pair<std::string, double>> rows;
  bool in_table = false;
  std::string heading;
  for (const std::string& line : kvtest::lines_of(kvr)) {
    if (line.rfind(" Model_Term ", 0) == 0) {
      in_table = true;
      rows.clear();
      heading.clear();
      continue;
    }
    if (!in_table) continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.empty() || w[0] == "Covariance/Variance/Correlation" || w[0] == "Warning:") {
      in_table = false;
      continue;
    }
    if (w.size() == 3 && w[2] == "effects") {
      heading = w[0];
      continue;
    }
    // label code [indices | size] gamma sigma sigma/SE %change constraint
    if (w.size() < 7 || w.back().size() != 1) continue;
    std::string key = heading + "|";
    for (size_t k = 0; k + 5 < w.size(); ++k) key += (k ? " " : "") + w[k];
    rows.emplace_back(key, std::stod(w[w.size() - 4]));
  }
  return rows;
}

// The first row whose key holds `selector`; NaN when there is none.
double find_component(const std::vector<std::pair<std::string, double>>& table, const std::string& selector) {
  for (const auto& [key, value] : table)
    if (key.find(selector) != std::string::npos) return value;
  return NAN;
}

// The rows of one code, in the order listed.
std::vector<double> rows_with_code(const std::vector<std::pair<std::string, double>>& table, const std::string& code) {
  std::vector<double> v;
  for (const auto& [key, value] : table)
    if (key.find(" " + code + " ") != std::string::npos) v.push_back(value);
  return v;
}

// The between-environment covariance matrix Gij (i >= j) that a one-factor
// model over four environments implies, from the listed parameters.
// fa1: correlation loadings f (FA_R) and variances v (FA_V):
//   G = diag(sqrt v) (f f' + diag(1 - f^2)) diag(sqrt v).
// xfa1: loadings l (XFA_L) and specific variances psi (XFA_V):
//   G = l l' + diag(psi).
using Derived = std::map<std::string, double>;
Derived fa_covariances(const std::vector<std::pair<std::string, double>>& table) {
  Derived g;
  const std::vector<double> f = rows_with_code(table, "FA_R"), v = rows_with_code(table, "FA_V");
  const std::vector<double> l = rows_with_code(table, "XFA_L"), psi = rows_with_code(table, "XFA_V");
  const bool extended = !l.empty();
  if ((extended ? l.size() : f.size()) != 4 || (extended ? psi.size() : v.size()) != 4) return g;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) {
      double gij = extended ? l[i] * l[j] : f[i] * f[j] * std::sqrt(v[i] * v[j]);
      if (i == j) gij = extended ? gij + psi[i] : v[i];
      g["G" + std::to_string(i + 1) + std::to_string(j + 1)] = gij;
    }
  return g;
}

struct Form {
  const char* job;   // tests/jobs/model_forms/<job>.kv
  const char* form;  // what the row shows
  // reference key (reference.txt "<job>.<key>") -> selector of its row in
  // the component table
  std::vector<std::pair<std::string, std::string>> components;
  double rel;           // relative tolerance on the components
  bool logl = true;     // compare the final LogL (1e-3 absolute)
  Derived (*derive)(const std::vector<std::pair<std::string, double>>&) = nullptr;  // values formed from the table
  const char* pending = nullptr;  // fault not yet mended in this build: the row is skipped with this reason
  const char* extra_folder = nullptr;  // another fixture folder the job reads
  // reference key -> term of the .aov table whose (incremental) DenDF it is
  std::vector<std::pair<std::string, std::string>> dendf = {};
};

// The DenDF column of the incremental table of a .aov file, by term; empty
// when there is none.
std::map<std::string, double> dendf_table(const std::string& aov) {
  std::map<std::string, double> t;
  bool in_table = false;
  for (const std::string& line : kvtest::lines_of(aov)) {
    if (line.find("Incremental Wald F statistics - calculation of Denominator degrees of freedom") != std::string::npos) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.empty() || w[0] == "Warning:" || w[0] == "Notice:") break;
    if (w.size() == 7 && w[0] != "Source") t[w[0]] = std::stod(w[6]);
  }
  return t;
}

// Components are compared to 1e-4 relative: the fits converge well inside
// it and the listing prints six significant digits.
constexpr double kTight = 1e-4;

// Fixture folders whose data files some rows share: Orthodont, and the
// weighted normal and binomial sets of the residual-scale jobs.
constexpr const char* kOrtho = "tests/jobs/random_regression";
constexpr const char* kResidualScale = "tests/jobs/residual_scale";

const Form kForms[] = {
    {"intercept",
     "random intercept",
     {{"Subject", "Subject IDV_V"}, {"Residual", "Residual SCA_V"}},
     kTight,
     true,
     nullptr,
     nullptr,
     kOrtho},
    {"nested",
     "nested random terms",
     {{"Block", "Block IDV_V"}, {"Block.Variety", "Block.Variety IDV_V"}, {"Residual", "Residual SCA_V"}},
     kTight},
    {"crossed",
     "crossed random terms",
     {{"plate", "plate IDV_V"}, {"sample", "sample IDV_V"}, {"Residual", "Residual SCA_V"}},
     kTight},
    {"str_us_first",
     "random regression: str(Subject Subject.age us(2).id(Subject))",
     {{"G11", "US_V 1 1"}, {"G21", "US_C 2 1"}, {"G22", "US_V 2 2"}, {"Residual", "Residual SCA_V"}},
     kTight,
     true,
     nullptr,
     nullptr,
     kOrtho},
    {"str_us_last",
     "random regression: str(Subject Subject.age id(Subject).us(2))",
     {{"G11", "US_V 1 1"}, {"G21", "US_C 2 1"}, {"G22", "US_V 2 2"}, {"Residual", "Residual SCA_V"}},
     kTight,
     true,
     nullptr,
     nullptr,
     kOrtho},
    {"str_lines",
     "random regression: Subject Subject.age overlaid by one G structure line",
     {{"G11", "US_V 1 1"}, {"G21", "US_C 2 1"}, {"G22", "US_V 2 2"}, {"Residual", "Residual SCA_V"}},
     kTight,
     true,
     nullptr,
     nullptr,
     kOrtho},
    {"at",
     "at(Sex).Subject: a subject variance for each sex",
     {{"Sex1", "Sex_1.Subject IDV_V"}, {"Sex2", "Sex_2.Subject IDV_V"}, {"Residual", "Residual SCA_V"}},
     kTight,
     true,
     nullptr,
     nullptr,
     kOrtho},
    {"biv_diag",
     "diag(Trait).fam with residual units.us(Trait)",
     {{"G11", "Trait.fam|Trait DIAG_V 1"},
      {"G22", "Trait.fam|Trait DIAG_V 2"},
      {"R11", "Residual|Trait US_V 1 1"},
      {"R21", "Residual|Trait US_C 2 1"},
      {"R22", "Residual|Trait US_V 2 2"}},
     kTight},
    {"biv_us",
     "us(Trait).fam with residual units.us(Trait)",
     {{"G11", "Trait.fam|Trait US_V 1 1"},
      {"G21", "Trait.fam|Trait US_C 2 1"},
      {"G22", "Trait.fam|Trait US_V 2 2"},
      {"R11", "Residual|Trait US_V 1 1"},
      {"R21", "Residual|Trait US_C 2 1"},
      {"R22", "Residual|Trait US_V 2 2"}},
     kTight},
    {"fa1",
     "fa1(env).variety over four environments",
     {{"Residual", "Residual SCA_V"}},
     kTight,
     true,
     fa_covariances},
    // The extended form's loading updates are damped in every iteration but
    // the final one, so the fit creeps towards the optimum (by about 0.55
    // of the distance per iteration, where the undamped AI rate is 0.3,
    // ai_rate.R) until the LogL stops changing; the final iteration's full
    // step lands it 1.7e-4 from R (with !EXTRA 5, 1e-5).
    {"xfa1",
     "xfa1(env).variety over four environments",
     {{"Residual", "Residual SCA_V"}},
     3e-4,
     true,
     fa_covariances},
    // The column correlation is small (0.033) on a flat surface: the AI
    // iteration closes on it at the rate 0.19 (ai_rate.R; the listing's
    // sequence shows 0.19 too) and the stopping rule ends the fit 1.1e-3
    // relative (3.5e-5 absolute) from it, the LogL within 1e-4 (with
    // !EXTRA 5 the fit reaches R within 1e-5).
    {"ar1ar1",
     "residual ar1(row).ar1(col)",
     {{"Residual", "Residual SCA_V"}, {"rho_row", "row AR_R"}, {"rho_col", "col AR_R"}},
     2e-3,
     true,
     nullptr,
     nullptr,
     "tests/jobs/wheat_spatial"},
    {"ar1ar1_rowfac",
     "residual ar1(row).ar1(col) with !ROWFAC 1 !COLFAC 2",
     {{"Residual", "Residual SCA_V"}, {"rho_row", "row AR_R"}, {"rho_col", "col AR_R"}},
     2e-3,  // as ar1ar1
     true,
     nullptr,
     nullptr,
     "tests/jobs/wheat_spatial"},
    {"iexp2",
     "residual iexp(fac(x,y)) with a nugget",
     {{"units", "units IDV_V"}, {"Residual", "Residual SCA_V"}, {"phi", "Residual;fac(x,y) EXP_P"}},
     kTight},
    // The distance models below stop short of R's optimum under the default
    // stopping rule: the average-information iteration closes on it at a
    // linear rate (ai_rate.R: 0.44 for ieuc2, -0.45 for igau2, -0.19 for the
    // one-coordinate model; 0.06 for iexp2 above), and the change of LogL per
    // iteration falls below the rule's threshold while the components still
    // move.  The LogL is within 1e-4 of R's.  With !EXTRA 10 the same fits
    // reach R within 1e-4 (coordinates_jobs_test.cpp).  Largest gaps:
    // ieuc2 1.1e-2 (units), igau2 7.0e-3 (phi), exp1 and iexp1 1.6e-3.
    {"ieuc2",
     "residual ieuc(fac(x,y)) with a nugget",
     {{"units", "units IDV_V"}, {"Residual", "Residual SCA_V"}, {"phi", "Residual;fac(x,y) EUC_P"}},
     1.2e-2},
    {"igau2",
     "residual igau(fac(x,y)) with a nugget",
     {{"units", "units IDV_V"}, {"Residual", "Residual SCA_V"}, {"phi", "Residual;fac(x,y) GAU_P"}},
     8e-3},
    {"exp1",
     "residual exp(fac(x)) on one coordinate with a nugget",
     {{"units", "units IDV_V"}, {"Residual", "Residual SCA_V"}, {"phi", "Residual;fac(x) EXP_P"}},
     3e-3},
    // The same model written on the plain field x: one point per record.
    // It stopped with "RESIDUAL model implies 1 data records".
    {"iexp1",
     "residual iexp(x) on a plain coordinate field with a nugget",
     {{"units", "units IDV_V"}, {"Residual", "Residual SCA_V"}, {"phi", "Residual;x EXP_P"}},
     3e-3},
    {"spline", "cubic smoothing spline spl(x)", {{"spl", "spl(x) IDV_V"}, {"Residual", "Residual SCA_V"}}, kTight},
    {"weights",
     "weights: y !WT w",
     {{"grp", "grp IDV_V"}, {"Residual", "Residual Weight_V"}},
     kTight,
     true,
     nullptr,
     nullptr,
     kResidualScale},
    {"miss_mvremove",
     "missing covariate and response values, !MVREMOVE",
     {{"grp", "grp IDV_V"}, {"Residual", "Residual SCA_V"}},
     kTight},
    {"miss_mvinclude",
     "missing covariate and response values, !MVINCLUDE",
     {{"grp", "grp IDV_V"}, {"Residual", "Residual SCA_V"}},
     kTight},
    {"binom",
     "binomial GLMM, scale fixed at 1",
     {{"grp", "grp IDV_V"}},
     kTight,
     false,
     nullptr,
     nullptr,
     kResidualScale},
    {"binom_dis",
     "binomial GLMM, scale estimated (!DIS)",
     {{"grp", "grp IDV_V"}, {"Residual", "Residual Weight_V"}},
     kTight,
     false,
     nullptr,
     nullptr,
     kResidualScale},
    {"pois",
     "Poisson GLMM, scale fixed at 1",
     {{"grp", "grp IDV_V"}},
     kTight,
     false},
    {"pois_dis",
     "Poisson GLMM, scale estimated (!DIS)",
     {{"grp", "grp IDV_V"}, {"Residual", "Residual SCA_V"}},
     kTight,
     false},
    {"animal",
     "animal model nrm(animal) with the pedigree line",
     {{"animal", "nrm(animal) NRM_V"}, {"Residual", "Residual SCA_V"}},
     kTight},
    // A residual variance for each site, with the sites' records interleaved
    // in the data (make_sections.R).  The denominator df are compared with
    // Kenward-Roger in R, W the inverse AI matrix; they depend on every
    // parameter, so these jobs iterate five times past convergence, which
    // takes the fit to R's optimum (with one, sect2 stops 6e-4 and sectar
    // 4e-3 short in the components, and the DenDF move by as much).  The
    // site read with !A is met B first: Residual_1 is site B.
    {"sect2",
     "two residual sections at(site).units, random varieties",
     {{"variety", "variety IDV_V"}, {"R_B", "Residual_1 SCA_V"}, {"R_A", "Residual_2 SCA_V"}},
     kTight,
     true,
     nullptr,
     nullptr,
     nullptr,
     {{"DenDF.mu", "mu"}, {"DenDF.site", "site"}, {"DenDF.x", "x"}}},
    {"sect3",
     "three residual sections at(site).units, random varieties",
     {{"variety", "variety IDV_V"},
      {"R_1", "Residual_1 SCA_V"},
      {"R_2", "Residual_2 SCA_V"},
      {"R_3", "Residual_3 SCA_V"}},
     kTight,
     true,
     nullptr,
     nullptr,
     nullptr,
     {{"DenDF.mu", "mu"}, {"DenDF.site", "site"}}},
    // Two trials on grids of 6 x 5 and 5 x 8 plots.  The column correlation
    // of trial 1 is small (-0.075) and the AI iteration closes on it slowly:
    // the fit ends 6e-4 from it (8.6e-3 relative), the rest within 1.3e-3.
    {"sectar",
     "at(trial).ar1(row).ar1(col) over two trials of different grid size",
     {{"variety", "variety IDV_V"},
      {"R_1", "Residual_1 SCA_V"},
      {"rho_row_1", "Residual_1|row AR_R"},
      {"rho_col_1", "Residual_1|col AR_R"},
      {"R_2", "Residual_2 SCA_V"},
      {"rho_row_2", "Residual_2|row AR_R"},
      {"rho_col_2", "Residual_2|col AR_R"}},
     1e-2,
     true,
     nullptr,
     nullptr,
     nullptr,
     {{"DenDF.mu", "mu"}, {"DenDF.trial", "trial"}}},
};

// The denominator df are compared to 1e-3 relative (the .aov prints four
// decimals).
constexpr double kDenDF = 1e-3;

class ModelForms : public ::testing::TestWithParam<Form> {};

TEST_P(ModelForms, FitMatchesR) {
  const Form& f = GetParam();
  if (f.pending) GTEST_SKIP() << f.pending;
  const std::string job_name = f.job;
  const auto ref = kvtest::reference_values("model_forms");

  JobFolder job;
  if (f.extra_folder) job.copy_from(f.extra_folder);
  job.copy_from("tests/jobs/model_forms");
  const auto r = job.run({"-X", job_name});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has(job_name + ".kvr") && r.has(job_name + ".xml")) << r.out;
  const std::string& kvr = r.files.at(job_name + ".kvr");
  ASSERT_NE(kvr.find("LogL Converged"), std::string::npos) << kvr;

  const auto table = component_table(kvr);
  Derived values;
  for (const auto& [key, selector] : f.components) values[key] = find_component(table, selector);
  if (f.derive)
    for (const auto& [key, value] : f.derive(table)) values[key] = value;
  double worst = 0;  // the largest relative difference, recorded in the test report
  for (const auto& [key, value] : values) {
    const std::string ref_key = job_name + "." + key;
    ASSERT_TRUE(ref.count(ref_key)) << "no reference for " << ref_key;
    const double want = ref.at(ref_key);
    EXPECT_NEAR(value, want, f.rel * std::abs(want)) << key << "\n" << kvr;
    worst = std::max(worst, std::abs(value - want) / std::abs(want));
  }
  RecordProperty("largest_relative_difference", std::to_string(worst));
  if (!f.dendf.empty()) {
    ASSERT_TRUE(r.has(job_name + ".aov")) << r.out;
    const auto ddf = dendf_table(r.files.at(job_name + ".aov"));
    for (const auto& [key, term] : f.dendf) {
      const std::string ref_key = job_name + "." + key;
      ASSERT_TRUE(ref.count(ref_key)) << "no reference for " << ref_key;
      ASSERT_TRUE(ddf.count(term)) << "no DenDF for " << term << "\n" << r.files.at(job_name + ".aov");
      EXPECT_NEAR(ddf.at(term), ref.at(ref_key), kDenDF * ref.at(ref_key)) << key << "\n" << r.files.at(job_name + ".aov");
      values[key] = ddf.at(term);
    }
  }
  // Every reference value of the row is compared.
  for (const auto& [key, value] : ref) {
    if (key.rfind(job_name + ".", 0) == 0 && key != job_name + ".LogL") {
      EXPECT_TRUE(values.count(key.substr(job_name.size() + 1))) << "not compared: " << key;
    }
  }

  if (f.logl) {
    const std::string& xml = r.files.at(job_name + ".xml");
    const size_t last = xml.rfind("<REML_LogL>");
    ASSERT_NE(last, std::string::npos) << xml;
    const double logl = std::stod(xml.substr(last + 11));
    EXPECT_NEAR(logl, ref.at(job_name + ".LogL"), 1e-3) << kvr;
    RecordProperty("logl_difference", std::to_string(logl - ref.at(job_name + ".LogL")));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ModelForms, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form>& info) { return std::string(info.param.job); });

}  // namespace

// iexp(x) on a plain field takes one point per record: two records at the
// same x are a repeated point, which makes the correlation matrix singular
// in one dimension; the job says so and fails.
TEST(ModelFormsCoordinates, RepeatedValueOfAPlainCoordinateFieldStopsTheJob) {
  JobFolder job;
  job.copy_from("tests/jobs/model_forms");
  std::vector<std::string> rows = kvtest::lines_of(job.read("spat.csv"));
  ASSERT_GT(rows.size(), 3u);
  rows[2] = rows[1].substr(0, rows[1].find(',')) + rows[2].substr(rows[2].find(','));  // record 2 takes record 1's x
  std::string data;
  for (const std::string& row : rows) data += row + "\n";
  job.write("spat.csv", data);
  const auto r = job.run({"-Q", "iexp1"});
  const std::string kvr = job.read("iexp1.kvr");
  EXPECT_NE(r.status, 0) << kvr;
  EXPECT_NE(kvr.find("Repeated point in spatial layout"), std::string::npos) << kvr;
  EXPECT_NE(kvr.find("Failed to invert spatial R matrix."), std::string::npos) << kvr;
  EXPECT_EQ(kvr.find("LogL Converged"), std::string::npos) << kvr;
}
