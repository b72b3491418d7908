// Residual variances by section (`residual at(site).units`) through the built
// program: the fitted-values file lists the records in data order, whatever
// order the sections put them in, and the variance-component table (listing
// and XML report) gives each section its own size and its own Sigma/SE.
//
// A two-site job worked by hand, and three sites with random varieties and a
// slope per site (tests/jobs/residual_sections: the records interleaved, the
// same records sorted by site, and the site read as a code) against the dense
// REML fit of reference.R (values in reference.txt and the per-record files
// *_fitted_reference.txt, with the commands that made them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunResult;

// A row of the variance-component table: the component, Sigma/SE, code.
struct VcRow {
  int size = 0;
  double sigma = NAN, ratio = NAN;
  std::string code;
};

// The rows of the table by source (" variety", " Residual_2"): the term lines
// ("... effects") carry no figures and are passed over.
std::map<std::string, VcRow> vc_rows(const std::string& kvr) {
  std::map<std::string, VcRow> rows;
  std::istringstream in(kvr);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 40 || (line.find("SCA_V") == std::string::npos && line.find("IDV_V") == std::string::npos))
      continue;
    std::istringstream w(line);
    std::string source, structure;
    VcRow r;
    double gamma = 0, change = 0;
    if (w >> source >> structure >> r.size >> gamma >> r.sigma >> r.ratio >> change >> r.code) rows[source] = r;
  }
  return rows;
}

// The values of every <tag> element of the XML report, in order.
std::vector<double> xml_values(const std::string& xml, const std::string& tag) {
  std::vector<double> v;
  const std::string open = "<" + tag + ">";
  for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1))
    v.push_back(std::stod(xml.substr(at + open.size())));
  return v;
}

// One line of the .yht file as printed, and half a unit of the last digit
// printed of each figure (the resolution a comparison can ask for).
struct YhtLine {
  int record = 0;
  double fit = 0, resid = 0, hat = 0;
  double fit_half = 0, resid_half = 0, hat_half = 0;
};
double half_unit(const std::string& token) {
  const size_t dot = token.find('.');
  const size_t digits = dot == std::string::npos ? 0 : token.size() - dot - 1;
  return 0.5 * std::pow(10.0, -static_cast<double>(digits));
}
std::vector<YhtLine> yht_lines(const std::string& yht) {
  std::vector<YhtLine> out;
  std::istringstream in(yht);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string f, r, h;
    YhtLine y;
    if (!(w >> y.record >> f >> r >> h)) continue;
    y.fit = std::stod(f), y.resid = std::stod(r), y.hat = std::stod(h);
    y.fit_half = half_unit(f), y.resid_half = half_unit(r), y.hat_half = half_unit(h);
    out.push_back(y);
  }
  return out;
}

// A per-record reference file of reference.R: y, fitted, wCiw (the leverage
// on the scale of the record's residual variance, which the Hat column holds).
struct RefRecord {
  double y = 0, fitted = 0, wciw = 0;
};
std::vector<RefRecord> fitted_reference(const std::string& text) {
  std::vector<RefRecord> out;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // record site y fitted residual hat wCiw
  while (std::getline(in, line)) {
    std::istringstream w(line);
    int record = 0;
    std::string site;
    double residual = 0, hat = 0;
    RefRecord r;
    if (w >> record >> site >> r.y >> r.fitted >> residual >> hat >> r.wciw) out.push_back(r);
  }
  return out;
}

}  // namespace

// Two sites of three records, interleaved; one mean and one variance per site.
// By hand: site 1 (10, 11, 12.5) mean 11.1667, variance 3.16667/2 = 1.58333;
// site 2 (20, 24, 22) mean 22, variance 8/2 = 4.  The inverse AI of a section
// whose records fit only their mean is its variance squared (2 df), so each
// Sigma/SE is sqrt(df/2) = 1; each Hat is the leverage 1/3 times the site's
// variance.
TEST(ResidualSectionsJobs, TwoSitesFittedValuesInDataOrderAndOwnSizesAndRatios) {
  JobFolder job;
  job.write("sites.dat", "site y\n2 20.0\n1 10.0\n2 24.0\n1 11.0\n2 22.0\n1 12.5\n");
  job.write("sites.kv",
            "Two sites, a residual variance for each\n site 2\n y\nsites.dat !SKIP 1\ny ~ mu site\n"
            "residual at(site).units\n");
  const RunResult r = job.run({"-NX", "sites"});
  ASSERT_EQ(r.status, 0) << r.out;

  const std::vector<std::string> expected = {
      "  Record        Yhat    Residual         Hat", "       1      22.000      -2.000       1.333",
      "       2      11.167      -1.167      0.5278", "       3      22.000       2.000       1.333",
      "       4      11.167     -0.1667      0.5278", "       5      22.000       0.000       1.333",
      "       6      11.167       1.333      0.5278"};
  EXPECT_EQ(kvtest::lines_of(r.files.at("sites.yht")), expected);

  const auto rows = vc_rows(r.files.at("sites.kvr"));
  ASSERT_EQ(rows.count("Residual_1"), 1u) << r.files.at("sites.kvr");
  ASSERT_EQ(rows.count("Residual_2"), 1u) << r.files.at("sites.kvr");
  const VcRow& s1 = rows.at("Residual_1");
  const VcRow& s2 = rows.at("Residual_2");
  EXPECT_EQ(s1.size, 3);
  EXPECT_EQ(s2.size, 3);
  EXPECT_NEAR(s1.sigma, 1.58333, 5e-6);
  EXPECT_NEAR(s2.sigma, 4.0, 5e-6);
  EXPECT_DOUBLE_EQ(s1.ratio, 1.00);
  EXPECT_DOUBLE_EQ(s2.ratio, 1.00);
  EXPECT_EQ(s1.code, "P");
  EXPECT_EQ(s2.code, "P");
  const std::vector<double> z = xml_values(r.files.at("sites.xml"), "ZRatio");
  ASSERT_EQ(z.size(), 2u);
  for (const double v : z) EXPECT_NEAR(v, 1.0, 1e-6);
}

// 130 records over three sites with variances near 1, 4 and 9: the records
// interleaved (sections numbered S3, S2, S1 by first appearance), sorted by
// site, and interleaved with the site read as a code (S1, S2, S3).  Each run
// gives the reference components, Sigma/SE and XML ZRatio, and every .yht
// line names its data record: its Yhat and Hat are that record's reference
// fitted value and scaled leverage, and Yhat + Residual its y.
TEST(ResidualSectionsJobs, ThreeSitesAgreeWithTheReferenceInEveryRecordOrder) {
  const auto ref = kvtest::reference_values("residual_sections");
  struct Case {
    const char* job;
    const char* fitted;                  // per-record reference of the job's data file
    std::vector<std::string> sections;   // site of Residual_1, _2, _3
  };
  const Case cases[] = {{"sections", "sections_fitted_reference.txt", {"S3", "S2", "S1"}},
                        {"sorted", "sorted_fitted_reference.txt", {"S1", "S2", "S3"}},
                        {"coded", "sections_fitted_reference.txt", {"S1", "S2", "S3"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    JobFolder job;
    job.copy_from("tests/jobs/residual_sections");
    const RunResult r = job.run({"-NX", c.job});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string kvr = r.files.at(std::string(c.job) + ".kvr");

    // Components to 1e-4 relative; Sigma/SE to its print resolution (F7.2);
    // the XML ZRatio the same ratio, in the table's order.
    const auto rows = vc_rows(kvr);
    std::vector<std::pair<std::string, std::string>> order = {{"variety", "variety"}};
    for (size_t k = 0; k < c.sections.size(); ++k)
      order.emplace_back("Residual_" + std::to_string(k + 1), c.sections[k]);
    const std::vector<double> z = xml_values(r.files.at(std::string(c.job) + ".xml"), "ZRatio");
    ASSERT_EQ(z.size(), order.size()) << kvr;
    for (size_t k = 0; k < order.size(); ++k) {
      const auto& [source, key] = order[k];
      SCOPED_TRACE(source);
      ASSERT_EQ(rows.count(source), 1u) << kvr;
      const VcRow& row = rows.at(source);
      const double sigma = ref.at(key), ratio = sigma / ref.at(key + "_se");
      EXPECT_NEAR(row.sigma / sigma, 1.0, 1e-4);
      EXPECT_NEAR(row.ratio, ratio, 0.005 + 1e-9);
      EXPECT_EQ(row.code, "P");
      EXPECT_NEAR(z[k], ratio, 1e-3 * ratio);
    }
    const std::vector<double> sizes = {50, 40, 40};  // records of S1, S2, S3
    for (size_t k = 0; k < c.sections.size(); ++k)
      EXPECT_EQ(rows.at("Residual_" + std::to_string(k + 1)).size, sizes[size_t(c.sections[k][1] - '1')]);

    // The fitted values, record by record; the reference figures are
    // rounded to 1e-4.
    const std::vector<RefRecord> want = fitted_reference(job.read(c.fitted));
    const std::vector<YhtLine> got = yht_lines(r.files.at(std::string(c.job) + ".yht"));
    ASSERT_EQ(want.size(), 130u);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const YhtLine& y = got[i];
      ASSERT_EQ(y.record, int(i + 1));
      const RefRecord& w = want[i];
      EXPECT_NEAR(y.fit, w.fitted, y.fit_half + 5e-5 + 1e-9) << "record " << y.record;
      EXPECT_NEAR(y.fit + y.resid, w.y, y.fit_half + y.resid_half + 1e-9) << "record " << y.record;
      EXPECT_NEAR(y.hat, w.wciw, y.hat_half + 5e-5 + 1e-9) << "record " << y.record;
    }
  }
}

// The wheat field (tests/jobs/wheat_spatial) with an AR1 x AR1 residual, its
// records once in field order and once shuffled: the residual sorts both into
// the same grid, and each .yht line gives the figures of the data record it
// names, so the shuffled run's line for a plot is the sorted run's line for
// the same plot.
TEST(ResidualSectionsJobs, ShuffledFieldGivesEachPlotItsOwnFittedLine) {
  const std::vector<std::string> sorted = [] {
    JobFolder j;
    j.copy_from("tests/jobs/wheat_spatial");
    return kvtest::lines_of(j.read("wheat.dat"));
  }();
  ASSERT_EQ(sorted.size(), 81u);  // heading and 80 plots
  // Plot k of the field stands at place 37 k mod 80 of the shuffled file.
  const int n = 80;
  std::vector<int> plot_at(n + 1, 0);
  for (int k = 1; k <= n; ++k) plot_at[size_t((37 * k) % n + 1)] = k;
  std::string shuffled = sorted[0] + "\n";
  for (int p = 1; p <= n; ++p) shuffled += sorted[size_t(plot_at[size_t(p)])] + "\n";

  const std::string job_text =
      "Wheat trial, AR1 x AR1 residual\n row *\n col *\n variety !A\n yield\nwheat.dat !SKIP 1\nyield ~ mu\n"
      "residual ar1(row).ar1(col)\n";
  std::vector<std::vector<YhtLine>> runs;
  for (const std::string& data : {std::string(), shuffled}) {
    JobFolder job;
    job.copy_from("tests/jobs/wheat_spatial");
    if (!data.empty()) job.write("wheat.dat", data);
    job.write("field.kv", job_text);
    const RunResult r = job.run({"-N", "field"});
    ASSERT_EQ(r.status, 0) << r.out;
    runs.push_back(yht_lines(r.files.at("field.yht")));
    ASSERT_EQ(runs.back().size(), size_t(n));
  }
  for (int p = 1; p <= n; ++p) {
    const YhtLine& s = runs[1][size_t(p - 1)];
    const YhtLine& o = runs[0][size_t(plot_at[size_t(p)] - 1)];
    EXPECT_EQ(s.record, p);
    EXPECT_NEAR(s.fit, o.fit, std::max(s.fit_half, o.fit_half) + 1e-9) << "line " << p;
    EXPECT_NEAR(s.resid, o.resid, std::max(s.resid_half, o.resid_half) + 1e-9) << "line " << p;
    EXPECT_NEAR(s.hat, o.hat, std::max(s.hat_half, o.hat_half) + 1e-9) << "line " << p;
  }
}
