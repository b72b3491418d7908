// The example jobs (examples/rail.kv, pastes.kv, ergostool.kv, orthodont.kv:
// classic published tables, sources named in each job) run through the
// program and compared with values computed once with R (tests/jobs/<example>/
// reference.txt, which records the R commands).
//
// The first iteration's LogL and residual variance at the starting values
// check the whole path from the job file through the set-up to the REML
// log-likelihood.  The reference fits need the scores and the parameter
// update of the iteration and the report of the fit in the same build.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunResult;

const char* const kExamples[] = {"rail", "pastes", "ergostool", "orthodont"};

std::map<std::string, double> reference(const std::string& example) { return kvtest::reference_values(example); }

// Runs an example in a fresh folder; extra is appended to the data-file line.
RunResult run_example(JobFolder& job, const std::string& name, const std::string& extra = "", bool checked = true) {
  job.copy_from("examples");
  if (!extra.empty()) {
    std::istringstream in(job.read(name + ".kv"));
    std::string line, text;
    while (std::getline(in, line)) {
      if (line.find(name + ".dat") == 0) line += " " + extra;
      text += line + "\n";
    }
    job.write(name + ".kv", text);
  }
  return checked ? job.run({"-XW500", name}) : job.run_unchecked({"-XW500", name});
}

// The number that follows `key` on the first line of `text` that holds it.
double number_after(const std::string& text, const std::string& key, size_t from = 0) {
  const size_t p = text.find(key, from);
  if (p == std::string::npos) return NAN;
  return std::stod(text.substr(p + key.size()));
}

// The number of significant digits written in a printed number.
double half_unit(const std::string& printed) {
  const size_t dot = printed.find('.');
  if (dot == std::string::npos) return 0.5;
  size_t end = dot + 1;
  while (end < printed.size() && std::isdigit(static_cast<unsigned char>(printed[end]))) ++end;
  return 0.5 * std::pow(10.0, -static_cast<double>(end - dot - 1));
}

TEST(ExampleFits, FirstIterationLogLAndVarianceMatchR) {
  for (const char* name : kExamples) {
    SCOPED_TRACE(name);
    const auto ref = reference(name);
    ASSERT_TRUE(ref.count("start_LogL")) << "no reference for " << name;
    JobFolder job;
    const RunResult r = run_example(job, name);
    ASSERT_TRUE(r.has(std::string(name) + ".kvr")) << r.out;
    const std::string kvr = r.files.at(std::string(name) + ".kvr");
    // "   1 LogL=" G13.6, " S2=" G12.5: six and five significant digits.
    const size_t line = kvr.find("   1 LogL=");
    ASSERT_NE(line, std::string::npos) << kvr;
    const double L = number_after(kvr, " LogL=", line);
    const double s2 = number_after(kvr, " S2=", line);
    EXPECT_NEAR(L, ref.at("start_LogL"), 5e-6 * std::abs(ref.at("start_LogL"))) << kvr;
    EXPECT_NEAR(s2, ref.at("start_S2"), 5e-5 * ref.at("start_S2")) << kvr;
    // The XML Iteration record holds the same LogL.
    const std::string xml = r.files.at(std::string(name) + ".xml");
    const size_t it = xml.find("<ItrtnNumber>1</ItrtnNumber>");
    ASSERT_NE(it, std::string::npos) << xml;
    EXPECT_NEAR(number_after(xml, "<REML_LogL>", it), ref.at("start_LogL"), 1e-4) << xml;
  }
}

using kvtest::component_of;

// An example fit and what the program calls its terms.
struct Example {
  const char* name;
  std::vector<std::pair<std::string, std::string>> components;  // listing label -> R group
  // Fixed effects: R coefficient -> (term, level) of the program; the
  // first level of a factor is the reference.
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> fixed;
  std::pair<std::string, std::string> first_level;  // the factor's reference level, if any
  bool mu_se;
};

// The reported components are the updated ratios times the residual
// variance of the last iteration, which was formed at the ratios before
// that update; the examples ask for one iteration after convergence
// (!EXTRA 1), so that both belong to the converged parameters.  The
// components and the standard errors then agree with R to about the digits
// printed (G14.6).
constexpr double kEstimateTolerance = 1e-5;

void check_reference_fit(const Example& e);

// Each example converges to the R fit.
TEST(ExampleFits, ReferenceFitsMatchR) {
  const Example examples[] = {
      {"rail", {{"Rail", "Rail"}, {"Residual", "Residual"}}, {}, {}, true},
      {"pastes", {{"batch.cask", "batch:cask"}, {"batch", "batch"}, {"Residual", "Residual"}}, {}, {}, true},
  };
  for (const Example& e : examples) check_reference_fit(e);
}

// The models with fixed factors.
TEST(ExampleFits, ReferenceFitsWithFixedFactorsMatchR) {
  const Example examples[] = {
      {"ergostool",
       {{"Subject", "Subject"}, {"Residual", "Residual"}},
       {{"TypeT2", {"Type", "T2"}}, {"TypeT3", {"Type", "T3"}}, {"TypeT4", {"Type", "T4"}}},
       {"Type", "T1"},
       false},
      {"orthodont",
       {{"Subject", "Subject"}, {"Residual", "Residual"}},
       {{"SexFemale", {"Sex", "Female"}}},
       {"Sex", "Male"},
       false},
  };
  for (const Example& e : examples) check_reference_fit(e);
}

void check_reference_fit(const Example& e) {
  {
    SCOPED_TRACE(e.name);
    const std::string name = e.name;
    const auto ref = reference(name);
    JobFolder job;
    // The information criteria are written with !AKAIKE for this version.
    const RunResult r = run_example(job, name, "!SLN 2 !AKA 300");
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(r.has(name + ".kvr"));
    const std::string kvr = r.files.at(name + ".kvr");
    EXPECT_NE(kvr.find("LogL Converged"), std::string::npos) << kvr;

    // The last XML Iteration record.
    const std::string xml = r.files.at(name + ".xml");
    const size_t last = xml.rfind("<REML_LogL>");
    ASSERT_NE(last, std::string::npos);
    const std::string printed = xml.substr(last + 11, xml.find('<', last + 11) - last - 11);
    const double L = std::stod(printed);
    EXPECT_NEAR(L, ref.at("REML_LogL"), std::max(1e-6 * std::abs(ref.at("REML_LogL")), half_unit(printed)));

    // Variance components.
    for (const auto& [label, group] : e.components)
      EXPECT_NEAR(component_of(kvr, label), ref.at("variance " + group),
                  kEstimateTolerance * ref.at("variance " + group))
          << label;

    // Fixed effects.
    ASSERT_TRUE(r.has(name + "_sln.csv")) << r.out;
    const auto sln = kvtest::solution_table(r.files.at(name + "_sln.csv"));
    const auto mu = sln.at({"mu", "1"});
    const double b0 = ref.at("fixef (Intercept)");
    double base = mu.first;
    if (!e.first_level.first.empty()) base += sln.at(e.first_level).first;
    double scale = std::abs(b0);
    for (const auto& [coef, where] : e.fixed) scale = std::max(scale, std::abs(ref.at("fixef " + coef)));
    EXPECT_NEAR(base, b0, 1e-5 * scale);
    for (const auto& [coef, where] : e.fixed) {
      const double diff = sln.at(where).first - sln.at(e.first_level).first;
      EXPECT_NEAR(diff, ref.at("fixef " + coef), 1e-5 * scale) << coef;
      EXPECT_NEAR(mu.first + sln.at(where).first, b0 + ref.at("fixef " + coef), 1e-5 * scale) << coef;
    }
    if (name == "orthodont") {
      EXPECT_NEAR(sln.at({"age", "1"}).first, ref.at("fixef age"), 1e-5 * scale);
    }
    if (e.mu_se) {
      EXPECT_NEAR(mu.second, ref.at("se (Intercept)"), kEstimateTolerance * ref.at("se (Intercept)"));
    }

    // Information criteria with the reference LogL.
    const double P = ref.at("ParameterCount");
    const size_t ic = xml.find("<InformationCriteria>");
    ASSERT_NE(ic, std::string::npos);
    EXPECT_NEAR(number_after(xml, "<Akaike>", ic), ref.at("Akaike"), 0.01);
    EXPECT_NEAR(number_after(xml, "<Bayesian>", ic), ref.at("Bayesian"), 0.01);
    EXPECT_EQ(number_after(xml, "<ParameterCount>", ic), P);

    // Fitted values and residuals add up to the data; .vvp holds the
    // estimated parameters.
    ASSERT_TRUE(r.has(name + ".yht"));
    std::istringstream yht(r.files.at(name + ".yht"));
    std::string head;
    std::getline(yht, head);
    std::istringstream hs(head);
    std::vector<std::string> cols;
    for (std::string c; hs >> c;) cols.push_back(c);
    const auto col = [&](const std::string& c) { return std::find(cols.begin(), cols.end(), c) - cols.begin(); };
    std::istringstream dat(job.read(name + ".dat"));
    std::string dhead;
    std::getline(dat, dhead);
    std::string row;
    int rows = 0;
    while (std::getline(yht, row)) {
      std::istringstream rs(row);
      std::vector<double> v;
      for (double x; rs >> x;) v.push_back(x);
      std::string drow;
      ASSERT_TRUE(std::getline(dat, drow));
      std::istringstream ds(drow);
      std::vector<std::string> d;
      for (std::string x; ds >> x;) d.push_back(x);
      const double y = std::stod(d.back());
      EXPECT_NEAR(v.at(size_t(col("Yhat"))) + v.at(size_t(col("Residual"))), y, 1e-3 * std::max(1.0, std::abs(y)));
      ++rows;
    }
    EXPECT_GT(rows, 0);
    ASSERT_TRUE(r.has(name + ".vvp"));
    const std::string vvp = r.files.at(name + ".vvp");
    EXPECT_EQ(std::stoi(vvp.substr(33, 5)), static_cast<int>(P));
  }
}

// The rows of a DenDF table of .aov, (1X,A20,2I6,4F10.4): term -> F, DenDF.
std::map<std::string, std::pair<double, double>> dendf_table(const std::string& aov, const std::string& title) {
  std::map<std::string, std::pair<double, double>> out;
  const size_t at = aov.find(title + "Wald F statistics - calculation of Denominator degrees of freedom");
  if (at == std::string::npos) return out;
  std::istringstream in(aov.substr(at));
  std::string line;
  std::getline(in, line);
  std::getline(in, line);  // column heads
  while (std::getline(in, line) && line.size() == 73 && line[0] == ' ' && line[1] != ' ') {
    std::string name = line.substr(1, 20);
    name.erase(name.find_last_not_of(' ') + 1);
    out[name] = {std::stod(line.substr(33, 10)), std::stod(line.substr(63, 10))};
  }
  return out;
}

// The P column of a term's row of the Wald table in the listing,
// (I4,1X,A30,I5,A10,A9,A10,A1,A6).
std::string wald_p(const std::string& kvr, const std::string& term) {
  std::istringstream in(kvr.substr(kvr.find("Wald F statistics")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 76) continue;
    std::string name = line.substr(5, 30);
    name.erase(name.find_last_not_of(' ') + 1);
    if (name == term) return line.substr(70, 6);
  }
  return "missing";
}

// F and DenDF of the incremental and conditional tests, and the P values of
// the listing, against R's Kenward-Roger tests (type 1 and type 2).  The
// fits run five extra iterations past convergence so that the parameters
// are R's to about 1e-6; the numerical derivatives of the denominator df
// are then good to the same order.
TEST(ExampleFits, WaldTestsWithDenominatorDfMatchR) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> examples = {
      {"ergostool", {"Type"}}, {"orthodont", {"age", "Sex"}}, {"orthodont_sex", {"age", "Sex", "age.Sex"}}};
  for (const auto& [name, terms] : examples) {
    SCOPED_TRACE(name);
    const auto ref = reference(name);
    for (const auto& [method, con] : {std::pair{1, false}, std::pair{1, true}, std::pair{6, false}, std::pair{6, true}}) {
      SCOPED_TRACE(std::string(con ? "conditional" : "incremental") + " method " + std::to_string(method));
      const std::string kind = con ? "con " : "inc ";
      JobFolder job;
      job.copy_from("examples");
      const std::string data = name == "orthodont_sex" ? "orthodont" : name;
      std::istringstream in(job.read(name + ".kv"));
      std::string line, text;
      while (std::getline(in, line)) {
        if (line.find(data + ".dat") == 0)
          line += " !DDF " + std::to_string(method) + (con ? " !FCON !EXTRA 5" : " !EXTRA 5");
        text += line + "\n";
      }
      job.write(name + ".kv", text);
      const RunResult r = job.run({"-XW500", name});
      EXPECT_EQ(r.status, 0) << r.out;
      ASSERT_TRUE(r.has(name + ".aov")) << r.out;
      const auto table = dendf_table(r.files.at(name + ".aov"), con ? "Conditional " : "Incremental ");
      const std::string kvr = r.files.at(name + ".kvr");
      for (const std::string& t : terms) {
        SCOPED_TRACE(t);
        ASSERT_TRUE(table.count(t)) << r.files.at(name + ".aov");
        const double F = ref.at(kind + t + " F"), D = ref.at(kind + t + " DenDF"), P = ref.at(kind + t + " P");
        // F10.4: four decimals.
        EXPECT_NEAR(table.at(t).first, F, std::max(1e-5 * F, 5e-5));
        EXPECT_NEAR(table.at(t).second, D, std::max(1e-5 * D, 5e-5));
        const std::string p = wald_p(kvr, t);
        if (P < 0.001) {
          EXPECT_EQ(p, " <.001") << kvr;
        } else {
          EXPECT_NEAR(std::stod(p), P, 0.0005) << kvr;
        }
      }
    }
  }
}

// The Kenward-adjusted matrix (!KAD with !DDF 6, test mode) in place of D
// for F-inc: on the complete Orthodont data the adjustment vanishes and F-inc
// is R's; with records removed F-inc of the last term is the Wald F of R's
// adjusted matrix.  The program weights by the inverse AI matrix where R
// takes the inverse expected information, hence the tolerance; the
// adjustment itself is twenty times larger.
TEST(ExampleFits, KenwardAdjustedWaldTests) {
  const auto ref = reference("orthodont_sex");
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "records removed" : "complete");
    JobFolder job;
    job.copy_from("examples");
    if (removed) {
      std::istringstream in(job.read("orthodont.dat"));
      std::string line, text;
      std::getline(in, line);
      text = line + "\n";
      for (int i = 1; std::getline(in, line); ++i)
        if (i % 7 != 3 && i % 11 != 5) text += line + "\n";
      job.write("orthodont.dat", text);
    }
    std::istringstream in(job.read("orthodont_sex.kv"));
    std::string line, text;
    while (std::getline(in, line)) {
      if (line.find("orthodont.dat") == 0) line += " !DDF 6 !KAD !TESTMODE !EXTRA 5";
      text += line + "\n";
    }
    job.write("orthodont_sex.kv", text);
    const RunResult r = job.run({"-XW500", "orthodont_sex"});
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(r.has("orthodont_sex.aov")) << r.out;
    const auto table = dendf_table(r.files.at("orthodont_sex.aov"), "Incremental ");
    ASSERT_TRUE(table.count("age.Sex")) << r.files.at("orthodont_sex.aov");
    if (!removed) {
      for (const std::string t : {"age", "Sex", "age.Sex"}) {
        const double F = ref.at("inc " + t + " F");
        EXPECT_NEAR(table.at(t).first, F, std::max(1e-5 * F, 5e-5)) << t;
      }
    } else {
      const double F = ref.at("kad age.Sex F"), F0 = ref.at("kad age.Sex F unadjusted");
      EXPECT_NEAR(table.at("age.Sex").first, F, 2e-4 * F);
      EXPECT_GT(std::abs(F - F0), 20 * 2e-4 * F);
    }
    EXPECT_NE(r.files.at("orthodont_sex.kvr").find("F-values are adjusted to account for uncertainty"),
              std::string::npos);
  }
}

// The Kenward adjustment switched on from either kind of line: on the
// data-file line the reader takes "!KA" (so !KA and !KADJ both count), on a
// qualifier line it looks for "!KAD"; there "!KA" alone is not read and is
// left on the line with the leftover notice.  Test mode is on throughout
// (outside it the adjustment is always off).
TEST(ExampleFits, KenwardAdjustmentFromTheDataLineOrAQualifierLine) {
  const std::string note = "F-values are adjusted to account for uncertainty in variance parameters";
  const struct {
    const char* extra;  // appended to the data-file line
    bool adjusted, left;
  } cases[] = {
      {"!DDF 6 !TESTMODE !KA", true, false},     {"!DDF 6 !TESTMODE !KADJ", true, false},
      {"!DDF 6 !TESTMODE\n!KADJ", true, false},  {"!DDF 6 !TESTMODE\n!KAD 2", true, false},
      {"!DDF 6 !TESTMODE\n!KA", false, true},    {"!DDF 6 !TESTMODE", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    JobFolder job;
    const RunResult r = run_example(job, "ergostool", c.extra);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string kvr = r.files.at("ergostool.kvr");
    EXPECT_EQ(kvr.find(note) != std::string::npos, c.adjusted) << kvr;
    EXPECT_EQ(kvr.find("Unexpected text left on line: !KA") != std::string::npos, c.left) << kvr;
    // The Wald table is there either way, with the DenDF column.
    EXPECT_NE(kvr.find("NumDF     DenDF    F-inc"), std::string::npos) << kvr;
  }
}

// The XML report holds the fields of the Wald table.
TEST(ExampleFits, WaldTableInTheXmlReport) {
  JobFolder job;
  const RunResult r = run_example(job, "ergostool", "!DDF 6 !FCON");
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string kvr = r.files.at("ergostool.kvr");
  EXPECT_NE(kvr.find("     Source of Variation           NumDF    DenDF_con F-inc    F-con M P-con\n"), std::string::npos)
      << kvr;
  EXPECT_NE(kvr.find("variance parameters using algebraic derivatives."), std::string::npos) << kvr;
  const std::string xml = r.files.at("ergostool.xml");
  const size_t t = xml.find("<ModelTerm>Type</ModelTerm>");
  ASSERT_NE(t, std::string::npos) << xml;
  EXPECT_NE(xml.find("<NumDF>3</NumDF>", t), std::string::npos);
  EXPECT_NE(xml.find("<DenDF>24.0</DenDF>", t), std::string::npos) << xml;
  EXPECT_NE(xml.find("<MarginFlag>A</MarginFlag>", t), std::string::npos);
  EXPECT_NE(xml.find("<Probability>&lt;.001", t), std::string::npos) << xml;
}

// Rail entered twice (Rail.mu has the same levels): the AI matrix is
// singular in the first iteration.  Without !AISING the estimation stops
// there; the report is written, but the run fails with that status.
TEST(ExampleFits, AiSingularitiesFailTheRunAfterTheReport) {
  JobFolder job;
  job.copy_from("examples");
  std::string text = job.read("rail.kv");
  const std::string model = "travel ~ mu !r Rail\n";
  ASSERT_NE(text.find(model), std::string::npos);
  text.replace(text.find(model), model.size(), "travel ~ mu !r Rail Rail.mu\n");
  job.write("rail.kv", text);
  const RunResult r = job.run({"-XW500", "rail"});
  EXPECT_NE(r.status, 0) << r.out;
  const std::string kvr = r.files.at("rail.kvr");
  EXPECT_NE(kvr.find(" Notice: 1 singularities appeared in Average Information matrix"), std::string::npos) << kvr;
  EXPECT_NE(kvr.find("- - - Results from analysis of travel - - -"), std::string::npos) << kvr;
  EXPECT_NE(kvr.find("Fault: [-1] Iteration aborted because of singularities in AI matrix"), std::string::npos)
      << kvr;
  EXPECT_EQ(kvr.find("   2 LogL="), std::string::npos) << kvr;
}

// A stop file as one made while the run goes on: its time is after the
// run's start (one from before the run does not stop it).
void made_during_run(JobFolder& job, const char* name) {
  job.write(name, "");
  std::filesystem::last_write_time(job.path() / name,
                                   std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
}

// The user's stop files in a real run.
TEST(ExampleFits, StopFilesEndTheIterations) {
  {
    // FINALKVR.NOW at the first iteration: iteration 2 is the final one.
    JobFolder job;
    made_during_run(job, "FINALKVR.NOW");
    // (The checks' rerun of the job has no stop file to meet.)
    const RunResult r = run_example(job, "pastes", "!MAXIT 20", false);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(r.has("FINALKVR.NOW"));
    const std::string kvr = r.files.at("pastes.kvr");
    EXPECT_NE(kvr.find("   2 LogL="), std::string::npos) << kvr;
    EXPECT_EQ(kvr.find("   3 LogL="), std::string::npos) << kvr;
    EXPECT_NE(r.out.find("JOB INTERUPTED by USER"), std::string::npos) << r.out;
  }
  {
    // ABORTKVR.NOW: the loop ends after the first pass; the report follows
    // without its timing line.
    JobFolder job;
    made_during_run(job, "ABORTKVR.NOW");
    const RunResult r = run_example(job, "pastes", "!MAXIT 20", false);
    EXPECT_FALSE(r.has("ABORTKVR.NOW"));
    const std::string kvr = r.files.at("pastes.kvr");
    EXPECT_EQ(kvr.find("   2 LogL="), std::string::npos) << kvr;
    EXPECT_NE(r.out.find("JOB ABORTED by USER"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("KVR/SLN/YHT written"), std::string::npos) << r.out;
  }
}

}  // namespace
