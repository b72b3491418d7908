// Generalized linear models through the built program: the Poisson and
// binomial examples (examples/dobson.kv, esoph.kv; classic published tables,
// sources named in each job) against R's glm (tests/jobs/<example>/
// reference.txt records the R commands), and invalid data ending the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunResult;

std::map<std::string, double> reference(const std::string& example) { return kvtest::reference_values(example); }

RunResult run_example(JobFolder& job, const std::string& name) {
  job.copy_from("examples");
  std::istringstream in(job.read(name + ".kv"));
  std::string line, text;
  while (std::getline(in, line)) {
    if (line.find(name + ".dat") == 0) line += " !SLN 2";
    text += line + "\n";
  }
  job.write(name + ".kv", text);
  return job.run({"-XW500", name});
}

struct GlmExample {
  const char* name;
  // R coefficient -> (term, level) of the program; level 1 is R's reference.
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> levels;
};

// Level effects as estimable functions (differences from level 1, and the
// intercept as mu plus the first levels) and their standard errors, the
// deviance to its printed digits, and the iteration lines' deviance per df.
TEST(GlmFits, PoissonAndBinomialExamplesMatchRGlm) {
  const GlmExample examples[] = {
      {"dobson",
       {{"outcome2", {"outcome", "2"}},
        {"outcome3", {"outcome", "3"}},
        {"treatment2", {"treatment", "2"}},
        {"treatment3", {"treatment", "3"}}}},
      {"esoph",
       {{"agegp2", {"agegp", "2"}},
        {"agegp3", {"agegp", "3"}},
        {"agegp4", {"agegp", "4"}},
        {"agegp5", {"agegp", "5"}},
        {"agegp6", {"agegp", "6"}},
        {"alcgp2", {"alcgp", "2"}},
        {"alcgp3", {"alcgp", "3"}},
        {"alcgp4", {"alcgp", "4"}}}},
  };
  for (const GlmExample& e : examples) {
    SCOPED_TRACE(e.name);
    const std::string name = e.name;
    const auto ref = reference(name);
    JobFolder job;
    const RunResult r = run_example(job, name);
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(r.has(name + ".kvr")) << r.out;
    const std::string kvr = r.files.at(name + ".kvr");
    ASSERT_TRUE(r.has(name + "_sln.csv")) << kvr;
    const auto sln = kvtest::solution_table(r.files.at(name + "_sln.csv"));

    double scale = std::abs(ref.at("coef (Intercept)"));
    for (const auto& [coef, where] : e.levels) scale = std::max(scale, std::abs(ref.at("coef " + coef)));
    double base = sln.at({"mu", "1"}).first;
    std::set<std::string> terms;
    for (const auto& [coef, where] : e.levels) {
      if (terms.insert(where.first).second) base += sln.at({where.first, "1"}).first;
      const double diff = sln.at(where).first - sln.at({where.first, "1"}).first;
      EXPECT_NEAR(diff, ref.at("coef " + coef), 1e-5 * scale) << coef;
    }
    EXPECT_NEAR(base, ref.at("coef (Intercept)"), 1e-5 * scale);

    // Standard errors with the scale held at 1, as R's: the first levels
    // are aliased (0), so a level's error is that of R's coefficient and
    // mu's that of the intercept.
    EXPECT_NEAR(sln.at({"mu", "1"}).second, ref.at("se (Intercept)"), 1e-4 * ref.at("se (Intercept)"));
    for (const auto& [coef, where] : e.levels)
      EXPECT_NEAR(sln.at(where).second, ref.at("se " + coef), 1e-4 * ref.at("se " + coef)) << coef;

    // " Deviance from GLM fit" I10 F12.2.
    const size_t d = kvr.find(" Deviance from GLM fit");
    ASSERT_NE(d, std::string::npos) << kvr;
    std::istringstream ds(kvr.substr(d + 22, 40));
    double df = 0, dev = 0;
    ds >> df >> dev;
    EXPECT_EQ(df, ref.at("df"));
    EXPECT_NEAR(dev, ref.at("deviance"), 0.005 + 1e-12);
    // Every iteration line ends with the deviance per df.
    size_t lines = 0;
    for (const std::string& l : kvtest::lines_of(kvr)) {
      if (l.find(" LogL=") == std::string::npos || l.find(" S2=") == std::string::npos) continue;
      ++lines;
      EXPECT_NE(l.find("  Dev/DF="), std::string::npos) << l;
    }
    EXPECT_GT(lines, 0u);
  }
}

// A binomial GLMM: period fixed, herd random.  The fit converges; its
// values stand beside those of other methods in the notes, not here.
TEST(GlmFits, BinomialGlmmWithRandomHerdsConverges) {
  JobFolder job;
  const RunResult r = run_example(job, "cbpp");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string kvr = job.read("cbpp.kvr");
  EXPECT_NE(kvr.find("LogL Converged"), std::string::npos) << kvr;
  EXPECT_NE(kvr.find(" Deviance from GLM fit"), std::string::npos) << kvr;
  const auto sln = kvtest::solution_table(job.read("cbpp_sln.csv"));
  EXPECT_EQ(sln.count({"herd", "15"}), 1u);
  EXPECT_LT(sln.at({"period", "4"}).first, sln.at({"period", "1"}).first);
}

// Analysis of deviance (!AOD): the model is fitted term by term and the
// table gives each term's sequential deviance change, as R's anova(glm(...))
// (tests/jobs/<case>/reference.txt record the R commands and output).  The
// rows run from the last term of the model to the first; the summary after
// them belongs to the full model.
TEST(GlmFits, AnalysisOfDevianceMatchesRSequentialDeviances) {
  struct AodCase {
    const char* example;
    const char* reference;
    const char* trait;
    const char* model;                // the model line, with !AOD
    std::vector<std::string> terms;   // in model order after mu
    std::vector<int> singular;        // each fit's singularities: one per factor beside mu
  };
  const AodCase cases[] = {
      {"dobson", "dobson_aod", "counts", "counts !POISSON ~ mu outcome treatment !AOD", {"outcome", "treatment"},
       {1, 2}},
      {"esoph", "esoph_aod", "ncases", "ncases !BINOMIAL !TOTAL total ~ mu agegp alcgp tobgp !AOD",
       {"agegp", "alcgp", "tobgp"}, {1, 2, 3}},
  };
  for (const AodCase& c : cases) {
    SCOPED_TRACE(c.example);
    const std::string name = c.example;
    const auto ref = kvtest::reference_values(c.reference);
    JobFolder job;
    job.copy_from("examples");
    std::istringstream in(job.read(name + ".kv"));
    std::string line, text;
    while (std::getline(in, line)) text += (line.find(" ~ ") != std::string::npos ? c.model : line) + "\n";
    job.write(name + ".kv", text);
    const RunResult r = job.run({"-XW500", name});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string kvr = job.read(name + ".kvr");
    const std::vector<std::string> lines = kvtest::lines_of(kvr);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("LogL Converged"), std::string::npos) << lines.back();

    // The table: heading, column heads, one row per term (A32, I4, F12.2, F12.3).
    size_t at = 0;
    const std::string heading = std::string(20, ' ') + "Analysis of Deviance Table for " + c.trait;
    while (at < lines.size() && lines[at] != heading) ++at;
    ASSERT_LT(at + 1, lines.size()) << kvr;
    EXPECT_EQ(lines[at + 1], "  Source of Variation               df    Deviance   Derived F");
    const double scale = ref.at("deviance") / ref.at("df");
    for (size_t k = 0; k < c.terms.size(); ++k) {
      const std::string& term = c.terms[c.terms.size() - 1 - k];
      SCOPED_TRACE(term);
      ASSERT_LT(at + 2 + k, lines.size());
      const std::string row = lines[at + 2 + k];
      ASSERT_EQ(row.size(), 2u + 32 + 4 + 12 + 12) << row;
      EXPECT_EQ(row.substr(2, 32).substr(0, term.size()), term) << row;
      EXPECT_EQ(std::stoi(row.substr(34, 4)), ref.at("df " + term)) << row;
      const double dev = std::stod(row.substr(38, 12));
      EXPECT_NEAR(dev, ref.at("dev " + term), 0.005 + 1e-9) << row;
      const double f = ref.at("dev " + term) / ref.at("df " + term) / scale;
      EXPECT_NEAR(std::stod(row.substr(50, 12)), f, 0.0005 + 1e-6 * f) << row;
    }
    // The summary is the full model's, right after the rows.
    const std::string summary = lines[at + 2 + c.terms.size()];
    ASSERT_EQ(summary.find(" Deviance from GLM fit"), 0u) << summary;
    std::istringstream ds(summary.substr(22));
    double df = 0, dev = 0;
    ds >> df >> dev;
    EXPECT_EQ(df, ref.at("df"));
    EXPECT_NEAR(dev, ref.at("deviance"), 0.005 + 1e-12);
    // The singularity notices: one per fit that has any, counting that
    // fit's own aliased levels, not the equations of the terms left out.
    std::vector<int> notices;
    for (const std::string& l : lines) {
      const std::string head = " Notice: ", tail = " singularities detected in design matrix.";
      if (l.rfind(head, 0) == 0 && l.size() > head.size() + tail.size() && l.ends_with(tail))
        notices.push_back(std::stoi(l.substr(head.size())));
      EXPECT_EQ(l.find("more singularities"), std::string::npos) << l;
    }
    EXPECT_EQ(notices, c.singular) << kvr;
    // The first fit is the null model: its iteration line gives the null
    // deviance per df (null df = full df + the terms' df).
    double null_df = ref.at("df");
    for (const std::string& t : c.terms) null_df += ref.at("df " + t);
    const std::string& first = *std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find(" LogL=") != std::string::npos && l.find("Dev/DF=") != std::string::npos;
    });
    const double per_df = std::stod(first.substr(first.find("Dev/DF=") + 7));
    EXPECT_NEAR(per_df, ref.at("null deviance") / null_df, 0.0005 + 1e-9) << first;
  }
}

// A negative count: the data lines, the error report, a non-zero exit and
// no result file of the fit.
TEST(GlmFits, NegativePoissonCountEndsTheRun) {
  JobFolder job;
  job.write("neg.kv",
            "negative count\n outcome !A\n counts\nneg.dat !SKIP 1\ncounts !POISSON ~ mu outcome\n");
  job.write("neg.dat", "outcome counts\n1 4\n2 -3\n1 5\n2 6\n");
  const RunResult r = job.run({"-XW500", "neg"});
  EXPECT_NE(r.status, 0) << r.out;
  const std::string kvr = job.read("neg.kvr");
  EXPECT_NE(kvr.find(" Invalid Poisson data value  -3.000 in record 2"), std::string::npos) << kvr;
  EXPECT_NE(kvr.find(" INVALID data values for GLMM"), std::string::npos) << kvr;
  EXPECT_NE(kvr.find("INVALID data values for GLMM"), kvr.rfind("INVALID data values for GLMM")) << kvr;
  for (const char* ext : {".sln", ".yht", ".vvp"}) EXPECT_FALSE(r.has(std::string("neg") + ext)) << ext;
}

}  // namespace
