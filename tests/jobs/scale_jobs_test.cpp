// Fits whose data a user may hold in odd forms, through the built program:
// a negative weight, a value beyond what can be fitted, a spatial fit that
// the LogL rule ends while a parameter still swings; and a fit that does
// not depend on where the response lies or on its units:
// the rail travel times (examples/rail.dat; Devore 2000, data set Rail of
// the R package nlme) as a user might hold them, shifted by 1e8, 1e9 or
// 1e12, or multiplied by 1e-15, 3000 or 1e6, through the built program.
// The REML fit of y -> a y + b with mu in the model has the components
// times a^2, mu times a plus b, the rail effects and standard errors times
// a, the fitted values moved alike and the LogL less (n - p) log|a|.
//
// Reference: the fit of the data as published, from R (lme4 1.1, R 4.2.2):
//   d <- read.table("examples/rail.dat", header = TRUE); d$Rail <- factor(d$Rail)
//   m <- lmer(travel ~ 1 + (1|Rail), d)
//   as.data.frame(VarCorr(m))$vcov   # 615.311118032 16.1666665918
//   fixef(m); logLik(m)               # 66.5, -61.0885004043
// (tests/jobs/rail/reference.txt holds the same figures.)  lme4 itself
// drifts on the shifted data (Rail 615.3119 at +1e8, 615.3143 at +1e9,
// 615.5163 at +1e12 by the same command on a * travel + b), so the
// transformed published fit is the reference, not lme4's run on it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

constexpr double kRail = 615.311118032, kResidual = 16.1666665918, kMu = 66.5;
constexpr double kSeMu = 10.1710373684;  // R's, for the tolerance of mu
constexpr int kNu = 17;  // 18 records less the rank of X

// The published records, "Rail travel" per line after the heading.
std::vector<std::pair<int, double>> rail_records() {
  std::ifstream in(std::string(KAVREL_SOURCE_DIR) + "/examples/rail.dat");
  std::string head;
  std::getline(in, head);
  std::vector<std::pair<int, double>> r;
  int rail = 0;
  double travel = 0.0;
  while (in >> rail >> travel) r.emplace_back(rail, travel);
  return r;
}

std::string number(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// The final LogL of the listing's iteration lines.
double final_logl(const std::string& kvr) {
  double last = NAN;
  for (const std::string& l : kvtest::lines_of(kvr)) {
    const size_t p = l.find("LogL=");
    if (p != std::string::npos) last = std::strtod(l.c_str() + p + 5, nullptr);
  }
  return last;
}

struct Case {
  const char* name;
  double a, b;
};

// Components, mu and its standard error and the LogL of each case, checked
// against the transformed reference.  The listing prints 6 significant
// digits; the comma-form solutions print in full.
void check_rail_cases(const std::vector<Case>& cases) {
  const auto records = rail_records();
  ASSERT_EQ(records.size(), 18u);
  double se_published = NAN;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobFolder job;
    std::string data = "Rail travel\n";
    for (const auto& [rail, travel] : records) data += std::to_string(rail) + " " + number(c.a * travel + c.b) + "\n";
    job.write("rail.dat", data);
    job.write("rail.kv", "Rail travel times, transformed\n Rail *\n travel\nrail.dat !SKIP 1 !SLN 2\n"
                         "travel ~ mu !r Rail\nresidual units\n");
    const auto r = job.run({"-Q", "rail"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string kvr = job.read("rail.kvr");
    EXPECT_NE(kvr.find("LogL Converged"), std::string::npos) << kvr;
    const double a2 = c.a * c.a;
    EXPECT_NEAR(kvtest::component_of(kvr, "Rail"), kRail * a2, 1e-4 * kRail * a2) << kvr;
    EXPECT_NEAR(kvtest::component_of(kvr, "Residual"), kResidual * a2, 1e-4 * kResidual * a2) << kvr;
    const auto sln = kvtest::solution_table(job.read("rail_sln.csv"));
    const auto mu = sln.find({"mu", "1"});
    ASSERT_NE(mu, sln.end()) << job.read("rail_sln.csv");
    const double m = c.a * kMu + c.b;
    EXPECT_NEAR(mu->second.first, m, 1e-6 * std::max(std::fabs(m), c.a * kMu) + 1e-6 * c.a * kSeMu);
    // The standard error against the run on the published data (the first
    // case) to print resolution.  That run stops at the program's LogL
    // rule, where it prints 10.169 against R's 10.1710 (2.0e-4 short).
    if (c.a == 1.0 && c.b == 0.0) se_published = mu->second.second;
    EXPECT_NEAR(mu->second.second, c.a * se_published, 1e-5 * c.a * se_published);
    // The program's LogL leaves out the constant nu log(2 pi) / 2.
    const double logl = -61.0885004043 + kNu * std::log(2.0 * M_PI) / 2.0 - kNu * std::log(c.a);
    EXPECT_NEAR(final_logl(kvr), logl, 1e-3) << kvr;
  }
}

// The response far from 0: fitted centred on its mean, so that no sum
// cancels; every result on the user's scale.
TEST(ScaleJobs, RailFitAtAnyLocation) {
  check_rail_cases({{"travel as published", 1.0, 0.0},
                    {"travel + 1e8", 1.0, 1e8},
                    {"travel + 1e9", 1.0, 1e9},
                    {"travel + 1e12", 1.0, 1e12}});
}

// The response in other units: the update's singular-pivot floor and its
// screen of the AI diagonal follow the variances' size, so that the scale's
// AI element of a variance near 1e9 (about 1e-18) is not taken as singular.
TEST(ScaleJobs, RailFitInAnyUnits) {
  check_rail_cases({{"travel as published", 1.0, 0.0},
                    {"travel x 3000", 3000.0, 0.0},
                    {"travel x 1e6", 1e6, 0.0}});
}

// Not yet met: at x 1e-15 the working variables and the equations'
// coefficients fall below the absolute floors of the absorption (1e-12,
// 1e-15), the AI elements of the Rail ratio go wrong from the fourth
// iteration and the run stops at Rail 6.67e-28, Residual 5.19e-29 (R:
// 6.153e-28, 1.617e-29).  Enabled when those floors follow the response's
// scale, or the response is scaled inside the program.
TEST(ScaleJobs, DISABLED_RailFitInTinyUnits) {
  check_rail_cases({{"travel as published", 1.0, 0.0}, {"travel x 1e-15", 1e-15, 0.0}});
}

// Counts in billions: the Poisson fit's bound on a log-link linear
// predictor follows the mean count (15 above its log), so that the fit and
// the fitted values are those of glm.  The counts are Dobson's (1990, An
// Introduction to Generalized Linear Models, p. 93) times 1e9.  R 4.2.2:
//   d <- data.frame(outcome = gl(3, 1, 9), treatment = gl(3, 3),
//                   counts = 1e9 * c(18, 17, 15, 20, 10, 20, 25, 13, 12))
//   m <- glm(counts ~ outcome + treatment, poisson, d)
//   summary(m)$coefficients[, 1:2]
//     (Intercept) 23.7677882747  5.40428987788e-06
//     outcome2    -0.454255272278 6.39320066878e-06
//     outcome3    -0.292987124681 6.09504806836e-06
//     treatment2, treatment3: 0 (within 1e-15), 6.32455525e-06
//   fitted(m)[1:3]   # 2.1e10 1.33333333333e10 1.56666666667e10
TEST(ScaleJobs, PoissonCountsInBillionsFitAsGlm) {
  const int counts[9] = {18, 17, 15, 20, 10, 20, 25, 13, 12};
  std::string data = "outcome treatment counts\n";
  for (int k = 0; k < 9; ++k)
    data += std::to_string(k % 3 + 1) + " " + std::to_string(k / 3 + 1) + " " + std::to_string(counts[k]) + "000000000\n";
  JobFolder job;
  job.write("dobson.dat", data);
  job.write("dobson.kv", "Poisson counts in billions\n outcome !A\n treatment !A\n counts\n"
                         "dobson.dat !SKIP 1 !SLN 2\ncounts !POISSON ~ mu outcome treatment\n");
  const auto r = job.run({"-Q", "dobson"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string kvr = job.read("dobson.kvr");
  EXPECT_EQ(kvr.find("GLM Bounds"), std::string::npos) << kvr;
  EXPECT_NE(kvr.find("LogL Converged"), std::string::npos) << kvr;
  const auto sln = kvtest::solution_table(job.read("dobson_sln.csv"));
  struct Want {
    const char* term;
    const char* level;
    double effect, se;
  };
  for (const Want& w : {Want{"mu", "1", 23.7677882747, 5.40428987788e-06},
                        Want{"outcome", "2", -0.454255272278, 6.39320066878e-06},
                        Want{"outcome", "3", -0.292987124681, 6.09504806836e-06},
                        Want{"treatment", "2", 0.0, 6.32455525197e-06},
                        Want{"treatment", "3", 0.0, 6.32455526973e-06}}) {
    SCOPED_TRACE(std::string(w.term) + " " + w.level);
    const auto e = sln.find({w.term, w.level});
    ASSERT_NE(e, sln.end()) << job.read("dobson_sln.csv");
    EXPECT_NEAR(e->second.first, w.effect, 1e-6 * std::max(1.0, std::fabs(w.effect)));
    EXPECT_NEAR(e->second.second, w.se, 1e-4 * w.se);
  }
  // The fitted values of .yht on the counts' scale: outcome 1, 2, 3.
  const double fitted[3] = {2.1e10, 1.33333333333e10, 1.56666666667e10};
  int seen = 0;
  for (const std::string& l : kvtest::lines_of(job.read("dobson.yht"))) {
    std::istringstream in(l);
    int record = 0;
    double yhat = 0.0;
    if (!(in >> record >> yhat)) continue;
    ASSERT_GE(record, 1);
    ASSERT_LE(record, 9);
    EXPECT_NEAR(yhat, fitted[(record - 1) % 3], 1e-4 * fitted[(record - 1) % 3]) << l;
    ++seen;
  }
  EXPECT_EQ(seen, 9) << job.read("dobson.yht");
}

// A record of weight -1 is treated as weight 0, as the run warns: it leaves
// the sums and the error degrees of freedom (16, not 17), and the fit is
// that of the other 17 records.  R (lme4 1.1, R 4.2.2):
//   m <- lmer(travel ~ 1 + (1|Rail), data = d[-5, ])   # d as above
//   as.data.frame(VarCorr(m))$vcov   # 652.9265073622 13.7630111774
//   fixef(m)                          # 66.0770387281
TEST(ScaleJobs, NegativeWeightCountsAsZero) {
  const auto records = rail_records();
  std::string data = "Rail w travel\n";
  for (size_t k = 0; k < records.size(); ++k)
    data += std::to_string(records[k].first) + (k == 4 ? " -1 " : " 1 ") + number(records[k].second) + "\n";
  JobFolder job;
  job.write("rail.dat", data);
  job.write("railw.kv", "Rail travel times, one weight negative\n Rail *\n w\n travel\nrail.dat !SKIP 1 !SLN 2\n"
                        "travel !WT w ~ mu !r Rail\n");
  const auto r = job.run({"-Q", "railw"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string kvr = job.read("railw.kvr");
  EXPECT_NE(kvr.find("1 negative weight(s) may have been treated as zero."), std::string::npos) << kvr;
  EXPECT_NE(kvr.find(" 16 df"), std::string::npos) << kvr;
  EXPECT_EQ(kvr.find(" 17 df"), std::string::npos) << kvr;
  EXPECT_NEAR(kvtest::component_of(kvr, "Rail"), 652.9265073622, 1e-4 * 652.93) << kvr;
  EXPECT_NEAR(kvtest::component_of(kvr, "Residual"), 13.7630111774, 1e-4 * 13.763) << kvr;
  const auto sln = kvtest::solution_table(job.read("railw_sln.csv"));
  ASSERT_TRUE(sln.count({"mu", "1"})) << job.read("railw_sln.csv");
  EXPECT_NEAR(sln.at({"mu", "1"}).first, 66.0770387281, 1e-5 * 66.08);
}

// A covariate value of 1e300 (its square and sums pass the range of a
// double) is refused with the file, its line, the record and the value,
// and the run fails; a value of 1e150 is still taken.
TEST(ScaleJobs, CovariateBeyondWhatCanBeFittedIsRefused) {
  const auto records = rail_records();
  for (const char* big : {"1e300", "1e150"}) {
    SCOPED_TRACE(big);
    std::string data = "Rail x travel\n";
    for (size_t k = 0; k < records.size(); ++k)
      data += std::to_string(records[k].first) + " " + (k == 3 ? std::string(big) : std::to_string(k % 5)) + " " +
              number(records[k].second) + "\n";
    JobFolder job;
    job.write("rail.dat", data);
    job.write("railx.kv", "Rail travel times and a covariate\n Rail *\n x\n travel\nrail.dat !SKIP 1\n"
                          "travel ~ mu x !r Rail\n");
    const auto r = job.run_unchecked({"-Q", "railx"});
    if (std::string(big) == "1e150") {
      EXPECT_EQ(r.out.find("beyond what can be fitted"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Error: rail.dat line 5 (record 4): the value 1e+300 of x is beyond what can be fitted"),
              std::string::npos)
        << r.out;
    EXPECT_NE(job.read("railx.kvr").find("line 5 (record 4): the value 1e+300 of x"), std::string::npos);
  }
}

// A spatial fit, ar1(row).ar1(col) with a units nugget, of the Nebraska
// wheat trial (tests/jobs/wheat_spatial; Stroup, Baenziger and Mulitze
// 1994) with three plots missing: the LogL rule ends it at iteration 9
// while the column correlation goes 0.3255, 0.3093, 0.3173; the Notice
// names it with those values and says how to go on.  With !EXTRA 20 the
// parameters settle (0.3166) and no Notice is written; nor for the rail fit.
TEST(ScaleJobs, StillMovingParameterNotice) {
  JobFolder job;
  job.copy_from("tests/jobs/wheat_spatial");
  std::istringstream in(job.read("wheat.dat"));
  std::string data, line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (n == 24 || n == 25 || n == 47) line = line.substr(0, line.rfind(' ')) + " NA";
    data += line + "\n";
  }
  job.write("plots.dat", data);
  const std::string head = "Wheat trial, three plots missing\n row *\n col *\n variety !A\n yield\nplots.dat !SKIP 1";
  const std::string tail = "\nyield ~ mu variety mv !r units\nresidual ar1(row).ar1(col)\n";
  job.write("nugget.kv", head + tail);
  const auto r = job.run({"-Q", "nugget"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string kvr = job.read("nugget.kvr");
  EXPECT_NE(kvr.find("LogL Converged"), std::string::npos) << kvr;
  const std::string notice =
      " Notice: variance parameter 6 is still moving: its last values were  0.32547     0.30933     0.31725    .";
  EXPECT_NE(kvr.find(notice), std::string::npos) << kvr;
  EXPECT_NE(r.out.find(notice), std::string::npos) << r.out;
  EXPECT_NE(kvr.find("!EXTRA n on the data line continues the iterations n more times."), std::string::npos);
  EXPECT_EQ(kvr.find("variance parameter 5 is still moving"), std::string::npos) << kvr;

  job.write("settled.kv", head + " !MAXIT 60 !EXTRA 20" + tail);
  const auto s = job.run({"-Q", "settled"});
  ASSERT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(job.read("settled.kvr").find("still moving"), std::string::npos) << job.read("settled.kvr");
  EXPECT_NE(job.read("settled.kvr").find("0.3166"), std::string::npos);
}

}  // namespace
