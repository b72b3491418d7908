// Selection indexes (!GINDEX) through the built program on the iris table
// (tests/jobs/predict_bivariate/iris.dat, with a made-up factor g of two
// levels gB, gA in turn): each .sli row carries the label of the individual
// (the species) that .sln gives the same effects, whichever field comes
// first and whichever factor of the interaction holds the weights, and the
// index values and the standard error of an index of one weight equal the
// dense mixed-model equations (tests/support/refmodel) at the variance
// components the run printed.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/refmodel.h"

namespace {

using kvref::Mat;
using kvtest::JobFolder;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

struct Iris {
  std::vector<std::string> species;
  std::vector<double> slength;
};

// iris.dat with g before or after the species: gB on the odd records, gA
// on the even ones.
std::string iris_with_g(Iris& iris, bool g_first) {
  std::ifstream in(std::string(KAVREL_SOURCE_DIR) + "/tests/jobs/predict_bivariate/iris.dat");
  std::string line, out = g_first ? "g species slength swidth\n" : "species g slength swidth\n";
  std::getline(in, line);
  for (int k = 0; std::getline(in, line); ++k) {
    std::istringstream w(line);
    std::string s;
    double sl = 0, sw = 0;
    if (!(w >> s >> sl >> sw)) continue;
    iris.species.push_back(s);
    iris.slength.push_back(sl);
    const std::string g = k % 2 == 0 ? "gB" : "gA";
    std::ostringstream o;
    o << (g_first ? g + " " + s : s + " " + g) << " " << sl << " " << sw << "\n";
    out += o.str();
  }
  return out;
}

struct SliRow {
  std::string label;
  std::vector<double> values;  // index 1, its SE, index 2, its SE
};

std::vector<SliRow> sli_rows(const std::string& sli) {
  std::vector<SliRow> rows;
  const std::vector<std::string> lines = kvtest::lines_of(sli);
  for (size_t k = 1; k < lines.size(); ++k) {
    if (lines[k].size() < 32) continue;
    SliRow r;
    r.label = lines[k].substr(0, lines[k].find_last_not_of(' ', 31) + 1);
    std::istringstream w(lines[k].substr(32));
    for (double v; w >> v;) r.values.push_back(v);
    rows.push_back(r);
  }
  return rows;
}

// The .sln rows of a term: the level label's part `part` (0 or 1 of the two
// joined by "."), effect and standard error.
struct SlnRow {
  std::string individual;
  double effect, se;
};
std::vector<SlnRow> sln_rows(const std::string& sln, const std::string& term, int part) {
  std::vector<SlnRow> rows;
  for (const std::string& line : kvtest::lines_of(sln)) {
    std::istringstream w(line);
    std::string t, level;
    SlnRow r{};
    if (!(w >> t >> level >> r.effect >> r.se) || t != term) continue;
    const size_t dot = level.find('.');
    r.individual = part == 0 ? level.substr(0, dot) : level.substr(dot + 1);
    rows.push_back(r);
  }
  return rows;
}

const char* kSpecies[] = {"setosa", "versicolor", "virginica"};

}  // namespace

// Univariate: slength ~ mu g + random g.species, the two weights per index
// on the levels of g.  With g read first the labels came from g's list; with
// species read first, as numbers.
TEST(SelectionIndexJobs, RowsCarryTheIndividualsLabelsAndTheDenseValues) {
  unsetenv("DISPLAY");
  struct Case {
    const char* name;
    bool g_first;      // in the data and the field lines
    const char* term;  // g first: the weights on the first factor
    int term_number;
    int species_part;  // of the .sln level label
  };
  const Case cases[] = {
      {"g read first, g.species", true, "g.species", 6, 1},
      {"species read first, species.g", false, "species.g", 6, 0},
  };
  const double w[2][2] = {{1.0, 0.0}, {0.5, -1.0}};  // index k, level j of g
  std::vector<std::vector<double>> values;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Iris iris;
    JobFolder job;
    job.write("irisg.dat", iris_with_g(iris, c.g_first));
    const std::string fields = c.g_first ? " g !A\n species !A\n" : " species !A\n g !A\n";
    job.write("iris.kv", "Iris selection index\n" + fields + " slength\n swidth\nirisg.dat !SKIP 1\n" +
                             "!GINDEX " + std::to_string(c.term_number) + " 1 0 0.5 -1\n" +
                             "slength ~ mu g !r " + c.term + "\n");
    const auto r = job.run({"iris"});
    const std::string kvr = job.read("iris.kvr");
    ASSERT_EQ(r.status, 0) << r.out << kvr;
    ASSERT_TRUE(r.has("iris.sli")) << kvr;
    const std::vector<SliRow> sli = sli_rows(job.read("iris.sli"));
    const std::vector<SlnRow> sln = sln_rows(job.read("iris.sln"), c.term, c.species_part);
    ASSERT_EQ(sli.size(), 3u) << job.read("iris.sli");
    ASSERT_EQ(sln.size(), 6u) << job.read("iris.sln");
    for (int l = 0; l < 3; ++l) {
      EXPECT_EQ(sli[size_t(l)].label, kSpecies[l]);
      // .sln lists the term with its last factor fastest, and cuts the
      // label of the first factor to 9 characters.
      const SlnRow& s = c.species_part == 1 ? sln[size_t(l)] : sln[size_t(2 * l)];
      EXPECT_EQ(c.species_part == 1 ? sli[size_t(l)].label : sli[size_t(l)].label.substr(0, 9), s.individual);
    }

    // The dense equations: X = [1, gA], Z the six g.species levels
    // (column (j - 1) 3 + l for level j of g, species l), G = su2 I, R = s2 I.
    kvref::Model m;
    const double su2 = kvtest::component_of(kvr, c.term), s2 = kvtest::component_of(kvr, "Residual");
    ASSERT_TRUE(su2 > 0 && s2 > 0) << kvr;
    m.theta = {su2, s2};
    m.y = iris.slength;
    const int n = int(m.y.size());
    m.x = Mat(n, 2);
    kvref::RandomTerm z;
    z.z = Mat(n, 6);
    for (int i = 1; i <= n; ++i) {
      const int j = (i - 1) % 2 == 0 ? 1 : 2;  // gB, then gA
      int l = 1;
      while (iris.species[size_t(i - 1)] != kSpecies[l - 1]) ++l;
      m.x(i, 1) = 1;
      m.x(i, 2) = j == 2;
      z.z(i, (j - 1) * 3 + l) = 1;
    }
    z.g.scale = 1;
    z.g.comps = {kvref::Component::identity(6)};
    m.terms = {z};
    m.r.scale = 2;
    m.r.comps = {kvref::Component::identity(n)};
    const kvref::Fit f = kvref::fit(m);
    for (int l = 1; l <= 3; ++l) {
      const std::vector<double>& v = sli[size_t(l - 1)].values;
      ASSERT_EQ(v.size(), 4u);
      for (int k = 0; k < 2; ++k) {
        double value = 0, var = 0;
        for (int i = 1; i <= 2; ++i) {
          const int qi = 2 + (i - 1) * 3 + l;
          value += w[k][i - 1] * f.sol[size_t(qi - 1)];
          for (int j = 1; j <= 2; ++j) var += w[k][i - 1] * w[k][j - 1] * f.cinv(qi, 2 + (j - 1) * 3 + l);
        }
        // Printed to four decimals.
        EXPECT_NEAR(v[size_t(2 * k)], value, 1e-4) << "index " << k + 1 << ", " << kSpecies[l - 1];
        // The SE of a sum of two levels needs their covariance, which this
        // build does not keep; it says so instead.
        if (k == 0 || !contains(kvr, "Selection-index SEs omit covariances of C-inverse that were not formed")) {
          EXPECT_NEAR(v[size_t(2 * k + 1)], std::sqrt(var), 1e-4) << "SE " << k + 1 << ", " << kSpecies[l - 1];
        }
      }
    }
    values.emplace_back();
    for (const SliRow& row : sli) values.back().insert(values.back().end(), row.values.begin(), row.values.end());
  }
  // Either factor holding the weights gives the same indexes.
  EXPECT_EQ(values[0], values[1]);
}

// Over the traits of the iris table (Trait.species, weights on the traits)
// the rows carry the species as .sln does, and an index of one weight is
// that trait's effect with its standard error.
TEST(SelectionIndexJobs, TraitIndexesCarryTheSpeciesLabels) {
  unsetenv("DISPLAY");
  JobFolder job;
  job.copy_from("tests/jobs/predict_bivariate");  // iris.dat
  job.write("iris.kv",
            "Iris selection index over the traits\n species !A\n slength\n swidth\niris.dat !SKIP 1\n"
            "!GINDEX 5 1 0 0 2\nslength swidth ~ Trait !r Trait.species\nresidual units.us(Trait)\n");
  const auto r = job.run({"iris"});
  ASSERT_EQ(r.status, 0) << r.out << job.read("iris.kvr");
  const std::vector<SliRow> sli = sli_rows(job.read("iris.sli"));
  const std::vector<SlnRow> sln = sln_rows(job.read("iris.sln"), "Trait.species", 1);
  ASSERT_EQ(sli.size(), 3u) << job.read("iris.sli");
  ASSERT_EQ(sln.size(), 6u) << job.read("iris.sln");
  for (size_t l = 0; l < 3; ++l) {
    SCOPED_TRACE(kSpecies[l]);
    EXPECT_EQ(sli[l].label, kSpecies[l]);
    EXPECT_EQ(sli[l].label, sln[l].individual);
    ASSERT_EQ(sli[l].values.size(), 4u);
    // .sln prints four significant digits.
    const SlnRow &length = sln[l], &width = sln[3 + l];
    EXPECT_NEAR(sli[l].values[0], length.effect, 5e-4 * std::abs(length.effect) + 1e-4);
    EXPECT_NEAR(sli[l].values[1], length.se, 5e-4 * length.se);
    EXPECT_NEAR(sli[l].values[2], 2 * width.effect, 2 * (5e-4 * std::abs(width.effect)) + 1e-4);
    EXPECT_NEAR(sli[l].values[3], 2 * width.se, 2 * 5e-4 * width.se);
  }
}

// Two traits over twelve individuals, some records missing y1
// (tests/jobs/selection_index_traits), the variance parameters held at the
// values of reference.R (!GF): every index value and SE is that of the dense
// equations in R (reference.txt), the SE of (0.5, -1) holding the
// covariance of the two traits' effects.  Three weights for the two traits
// are no whole index: a Notice, no .sli, and the fit goes on as before.
TEST(SelectionIndexJobs, TwoWeightIndexSeHoldsTheCovarianceAndABadCountLosesOnlyTheFile) {
  unsetenv("DISPLAY");
  const auto ref = kvtest::reference_values("selection_index_traits");
  const std::string head = "Selection indexes on a Trait.g term\n g *\n y1\n y2\nbt.dat !SKIP 1 !EXTRA 1\n";
  const std::string model =
      "y1 y2 ~ Trait !r Trait.g\n1 2 1\n0 0 IDEN\nTrait 0 US !GF\n1.15502 0.151411 6.83077\n"
      "Trait.g 2\nTrait 0 US !GF\n0.592997 -0.654769 0.758127\ng 0 IDEN\n";
  JobFolder job;
  job.copy_from("tests/jobs/selection_index_traits");
  job.write("si.kv", head + "!GINDEX 5 1 0 0.5 -1\n" + model);
  const auto r = job.run({"si"});
  const std::string kvr = job.read("si.kvr");
  ASSERT_EQ(r.status, 0) << r.out << kvr;
  ASSERT_TRUE(r.has("si.sli")) << kvr;
  EXPECT_FALSE(contains(kvr + r.out, "omit covariances")) << kvr;
  const std::vector<SliRow> sli = sli_rows(r.files.at("si.sli"));
  ASSERT_EQ(sli.size(), 12u) << r.files.at("si.sli");
  for (int l = 1; l <= 12; ++l) {
    SCOPED_TRACE(l);
    const SliRow& row = sli[size_t(l - 1)];
    EXPECT_EQ(row.label.substr(row.label.find_first_not_of(' ')), std::to_string(l));
    ASSERT_EQ(row.values.size(), 4u);
    // Printed to four decimals.
    const std::string k = "_" + std::to_string(l);
    EXPECT_NEAR(row.values[0], ref.at("v1" + k), 5e-5 + 1e-9);
    EXPECT_NEAR(row.values[1], ref.at("se1" + k), 5e-5 + 1e-9);
    EXPECT_NEAR(row.values[2], ref.at("v2" + k), 5e-5 + 1e-9);
    EXPECT_NEAR(row.values[3], ref.at("se2" + k), 5e-5 + 1e-9);
  }

  job.write("si3.kv", head + "!GINDEX 5 1 0 0.5\n" + model);
  const auto r3 = job.run({"si3"});
  const std::string kvr3 = job.read("si3.kvr");
  ASSERT_EQ(r3.status, 0) << r3.out << kvr3;
  EXPECT_FALSE(r3.has("si3.sli"));
  EXPECT_TRUE(contains(kvr3, "Notice: !GINDEX coefficients (3) for Trait.g must be a multiple of 2")) << kvr3;
  EXPECT_TRUE(contains(kvr3, "Selection Index calculation failed")) << kvr3;
  EXPECT_EQ(r3.files.at("si3.sln"), r.files.at("si.sln"));
}
