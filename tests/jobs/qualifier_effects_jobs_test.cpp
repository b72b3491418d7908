// Qualifiers of the data-file line through the built program: what a job
// asks with !WORKSPACE, !EXCLUDE of a text with !FILTER, and !MAXIT against
// the default limit of a job with several residual sections.
//
// tests/jobs/qualifier_effects/d.csv: 48 records of y on x, 12 for each of
// the labs abc, def, ghi, jkl (made up).  The fits of y ~ mu x are checked
// against least squares worked in the test (closed form).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunLimits;
using kvtest::RunResult;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

struct Record {
  std::string lab;
  double x = 0, y = 0;
};

std::vector<Record> records(const JobFolder& job) {
  std::vector<Record> r;
  const std::vector<std::string> lines = kvtest::lines_of(job.read("d.csv"));
  for (size_t k = 1; k < lines.size(); ++k) {
    std::stringstream w(lines[k]);
    std::string site, lab, blk, x, y;
    if (!std::getline(w, site, ',') || !std::getline(w, lab, ',') || !std::getline(w, blk, ',') ||
        !std::getline(w, x, ',') || !std::getline(w, y, ','))
      continue;
    r.push_back({lab, std::stod(x), std::stod(y)});
  }
  return r;
}

// Least squares of y on (1, x): the slope and the residual variance.
struct LeastSquares {
  double slope = 0, s2 = 0;
  int n = 0;
};
LeastSquares least_squares(const std::vector<Record>& rs) {
  LeastSquares f;
  double sx = 0, sy = 0;
  for (const Record& r : rs) sx += r.x, sy += r.y;
  f.n = int(rs.size());
  const double mx = sx / f.n, my = sy / f.n;
  double sxx = 0, sxy = 0;
  for (const Record& r : rs) sxx += (r.x - mx) * (r.x - mx), sxy += (r.x - mx) * (r.y - my);
  f.slope = sxy / sxx;
  double rss = 0;
  for (const Record& r : rs) {
    const double e = r.y - my - f.slope * (r.x - mx);
    rss += e * e;
  }
  f.s2 = rss / (f.n - 2);
  return f;
}

// The effect of x in .sln ("x  1  effect  se").
double slope_of(const std::string& sln) {
  for (const std::string& line : kvtest::lines_of(sln)) {
    std::istringstream w(line);
    std::string term, level;
    double effect = 0;
    if (w >> term >> level >> effect && term == "x") return effect;
  }
  return NAN;
}

int yht_rows(const std::string& yht) {
  int n = 0;
  for (const std::string& line : kvtest::lines_of(yht)) {
    std::istringstream w(line);
    int record = 0;
    if (w >> record) ++n;
  }
  return n;
}

const char* kJobHead = "Qualifier effects\n site *\n lab !A\n blk *\n x\n y\n";

}  // namespace

// «!EXCLUDE 'ghi'» with «!FILTER lab» leaves out the 12 ghi records and says
// !EXCLUDE; «!WORKSPACE 64» on the data-file line is 64 megabytes, which the
// workspace holds already: nothing is asked and the job is not run again.
TEST(QualifierEffectsJobs, ExcludedTextAndAWorkspaceOf64Megabytes) {
  JobFolder job;
  job.copy_from("tests/jobs/qualifier_effects");
  job.write("q.kv", std::string(kJobHead) + "d.csv !SKIP 1 !CSV !FILTER lab !EXCLUDE 'ghi' !WORKSPACE 64\n" +
                        "y ~ mu x\nresidual units\n");
  const RunResult r = job.run({"q"});
  const std::string kvr = job.read("q.kvr");
  ASSERT_EQ(r.status, 0) << r.out << kvr;
  EXPECT_TRUE(contains(kvr, " Notice: !FILTER lab !EXCLUDE ghi is applied as the data is READ.")) << kvr;
  EXPECT_FALSE(contains(kvr, "!SELECT ghi")) << kvr;
  EXPECT_FALSE(contains(kvr, "Mbyte requested")) << kvr;
  EXPECT_FALSE(contains(r.out, "Increasing workspace")) << r.out;

  std::vector<Record> kept;
  for (const Record& rec : records(job))
    if (rec.lab != "ghi") kept.push_back(rec);
  ASSERT_EQ(kept.size(), 36u);
  const LeastSquares f = least_squares(kept);
  EXPECT_TRUE(contains(r.out, "Summary of 36 records retained of 48 read")) << r.out;
  EXPECT_EQ(yht_rows(r.files.at("q.yht")), 36);
  EXPECT_NEAR(slope_of(r.files.at("q.sln")), f.slope, 5e-4 * std::abs(f.slope));
  EXPECT_NEAR(kvtest::component_of(kvr, "Residual") / f.s2, 1.0, 1e-4) << kvr;
}

// A fit that finished with the workspace there was, and asks for more only
// because its !WORKSPACE said so (60 gigabytes), keeps its result files when
// the machine cannot give it: the run ends normally with a Warning.
TEST(QualifierEffectsJobs, AWorkspaceTheMachineCannotGiveKeepsTheFinishedFit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under the sanitizer's memory limit the run cannot take even its first workspace";
#endif
  JobFolder job;
  job.copy_from("tests/jobs/qualifier_effects");
  // Half a gigabyte to start with leaves the run room for the rest of what
  // it needs under the limit.
  job.write("q.kv", "!WORKSPACE 0.5\n" + std::string(kJobHead) + "d.csv !SKIP 1 !CSV !WORKSPACE 60\ny ~ mu x\nresidual units\n");
  RunLimits limits;
  limits.memory_mb = 2000;
  const RunResult r = job.run({"q"}, "", 300, limits);
  const std::string kvr = job.read("q.kvr");
  ASSERT_EQ(r.status, 0) << r.out << kvr;
  EXPECT_TRUE(contains(kvr, "Notice: WORKSPACE of 61440 Mbyte requested")) << kvr;
  EXPECT_TRUE(contains(r.out, "Warning: The workspace could not be increased from")) << r.out;
  for (const char* name : {"q.sln", "q.yht", "q.vvp", "q.rsv"}) EXPECT_TRUE(r.has(name)) << name;
  const LeastSquares f = least_squares(records(job));
  EXPECT_EQ(yht_rows(r.files.at("q.yht")), 48);
  EXPECT_NEAR(slope_of(r.files.at("q.sln")), f.slope, 5e-4 * std::abs(f.slope));
  EXPECT_NEAR(kvtest::component_of(kvr, "Residual") / f.s2, 1.0, 1e-4) << kvr;
}

// Three residual sections (tests/jobs/residual_sections), with slowed
// updates (!SLOW 3) so that the fit needs more than 10 iterations: the
// default limit is raised for the sections, so the job without !MAXIT runs
// past 10 iterations to the reference fit; a written «!MAXIT 10» is the
// user's limit and holds.
TEST(QualifierEffectsJobs, MaxitTenIsKeptWhileTheDefaultIsRaisedForSections) {
  const auto ref = kvtest::reference_values("residual_sections");
  struct Case {
    const char* qualifier;
    bool limited;
  };
  for (const Case c : {Case{"!SLOW 3 !MAXIT 10", true}, Case{"!SLOW 3", false}}) {
    SCOPED_TRACE(c.qualifier);
    JobFolder job;
    job.copy_from("tests/jobs/residual_sections");
    std::string kv = job.read("sections.kv");
    const std::string line = "sections.csv !SKIP 1 !MAXIT 50";
    ASSERT_NE(kv.find(line), std::string::npos);
    kv.replace(kv.find(line), line.size(), std::string("sections.csv !SKIP 1 ") + c.qualifier);
    job.write("sections.kv", kv);
    const RunResult r = job.run({"-N", "sections"});
    const std::string kvr = job.read("sections.kvr");
    ASSERT_EQ(r.status, 0) << r.out << kvr;
    int iterations = 0;
    for (size_t p = kvr.find(" LogL="); p != std::string::npos; p = kvr.find(" LogL=", p + 1)) ++iterations;
    if (c.limited) {
      EXPECT_EQ(iterations, 10) << kvr;
    } else {
      EXPECT_GT(iterations, 10) << kvr;
      EXPECT_NEAR(kvtest::component_of(kvr, "variety") / ref.at("variety"), 1.0, 1e-4) << kvr;
    }
  }
}

// A two-coordinate fac(x,y) term over 20 sites of 3 records each (made up),
// random, with !PVAL points at three sites without data: with !GKRIGE the
// points become levels of the term, whose effects are 0 with the standard
// error of the term's variance (no data reach them), and the fit is the same
// as without them; without !GKRIGE the listing says they are left out.
TEST(QualifierEffectsJobs, GkrigeLetsThePvalPointsIntoATwoCoordinateTerm) {
  std::string data = "x y z\n";
  for (int s = 0; s < 20; ++s)
    for (int k = 0; k < 3; ++k) {
      const int x = s % 5, y = s / 5;
      const double z = 10.0 + 0.7 * ((s * 7) % 11 - 5) / 3.0 + ((s * 13 + k * 5) % 9 - 4) / 4.0;
      data += std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + "\n";
    }
  struct Run {
    std::string kvr, sln;
  };
  auto run = [&](const std::string& qualifier) {
    JobFolder job;
    job.write("sites.dat", data);
    job.write("g.kv", "Sites on two coordinates\n x\n y\n z\nsites.dat !SKIP 1 " + qualifier +
                          "\n!PVAL x 7 8 9\n!PVAL y 1 1 2\nz ~ mu !r fac(x,y)\n");
    const RunResult r = job.run({"g"});
    EXPECT_EQ(r.status, 0) << r.out << job.read("g.kvr");
    return Run{job.read("g.kvr"), r.has("g.sln") ? r.files.at("g.sln") : ""};
  };
  auto effects = [](const std::string& sln) {
    std::vector<std::pair<double, double>> e;
    for (const std::string& line : kvtest::lines_of(sln)) {
      std::istringstream w(line);
      std::string term, level;
      double effect = 0, se = 0;
      if (w >> term >> level >> effect >> se && term == "fac(x,y)") e.emplace_back(effect, se);
    }
    return e;
  };
  const Run with = run("!GKRIGE"), without = run("");
  const char* notice = " Notice: Although !PVALS was set, !GKRIGE was not set and this is not a";
  EXPECT_FALSE(contains(with.kvr, notice)) << with.kvr;
  EXPECT_TRUE(contains(without.kvr, notice)) << without.kvr;
  const auto e_with = effects(with.sln), e_without = effects(without.sln);
  ASSERT_EQ(e_without.size(), 20u) << without.sln;
  ASSERT_EQ(e_with.size(), 23u) << with.sln;
  const double su2 = kvtest::component_of(with.kvr, "fac(x,y)");
  ASSERT_GT(su2, 0.0) << with.kvr;
  EXPECT_NEAR(su2 / kvtest::component_of(without.kvr, "fac(x,y)"), 1.0, 1e-5);
  int empty = 0;
  for (const auto& [effect, se] : e_with)
    if (effect == 0.0) {
      ++empty;
      EXPECT_NEAR(se, std::sqrt(su2), 5e-4 * std::sqrt(su2));
    }
  EXPECT_EQ(empty, 3) << with.sln;
}
