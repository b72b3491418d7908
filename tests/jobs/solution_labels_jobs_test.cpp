// Every solution of an interaction term is written under its own level
// label, in the .sln file and in the XML report, whatever the order in which
// the term's equations are numbered.  Values from fits computed once with R:
// tests/jobs/predict_bivariate/reference.txt (the bivariate iris model, whose
// Trait.species effects are the species differences from setosa per trait)
// and tests/jobs/warpbreaks/reference.txt (cell means of a two-way table).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "predict_tables.h"
#include "support/harness.h"

namespace {

using kvtest::JobFolder;

struct Effect {
  double value = 0, se = 0;
};

// Label -> (effect, se) of the lines of term `term` in a text-form .sln.
std::map<std::string, Effect> sln_term(const std::string& sln, const std::string& term, int& lines) {
  std::map<std::string, Effect> out;
  lines = 0;
  std::istringstream in(sln);
  for (std::string l; std::getline(in, l);) {
    std::istringstream w(l);
    std::string name, label;
    Effect e;
    if (!(w >> name >> label >> e.value >> e.se) || name != term) continue;
    out[label] = e;
    ++lines;
  }
  return out;
}

// Label -> effect of the XML Equation elements of term `term`.
std::map<std::string, double> xml_term(const std::string& xml, const std::string& term) {
  std::map<std::string, double> out;
  const auto inner = [&](size_t from, size_t to, const std::string& tag) {
    const size_t a = xml.find("<" + tag + ">", from);
    if (a == std::string::npos || a > to) return std::string();
    const size_t b = xml.find("</" + tag + ">", a);
    return xml.substr(a + tag.size() + 2, b - a - tag.size() - 2);
  };
  for (size_t at = xml.find("<Equation>"); at != std::string::npos; at = xml.find("<Equation>", at + 1)) {
    const size_t end = xml.find("</Equation>", at);
    if (inner(at, end, "Model_Term") != term) continue;
    out[inner(at, end, "Level")] = std::stod(inner(at, end, "Effect"));
  }
  return out;
}

void expect_term(const kvtest::RunResult& r, const std::string& job, const std::string& term,
                 const std::vector<std::pair<std::string, Effect>>& want) {
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has(job + ".sln")) << r.out;
  int n = 0;
  const auto sln = sln_term(r.files.at(job + ".sln"), term, n);
  EXPECT_EQ(n, static_cast<int>(want.size())) << r.files.at(job + ".sln");
  ASSERT_TRUE(r.has(job + ".xml")) << r.out;
  const auto xml = xml_term(r.files.at(job + ".xml"), term);
  EXPECT_EQ(xml.size(), want.size()) << r.files.at(job + ".xml");
  for (const auto& [label, e] : want) {
    ASSERT_TRUE(sln.count(label)) << label << "\n" << r.files.at(job + ".sln");
    // The .sln shows four significant digits.
    EXPECT_NEAR(sln.at(label).value, e.value, 6e-4 * std::max(1.0, std::abs(e.value))) << label;
    EXPECT_NEAR(sln.at(label).se, e.se, 6e-4 * e.se + 1e-12) << label;
    ASSERT_TRUE(xml.count(label)) << label;
    EXPECT_NEAR(xml.at(label), e.value, 1e-5 * std::max(1.0, std::abs(e.value))) << label;
  }
}

// Trait.species: the traits factor first, so its levels prefix the labels;
// setosa is the constrained level of both traits.
TEST(SolutionLabels, BivariateTraitBySpeciesEffectsUnderTheirLabels) {
  JobFolder job;
  job.copy_from("tests/jobs/predict_bivariate");
  const auto r = job.run({"-X", "iris"});
  // Differences of the species means (reference.txt) from setosa; their
  // standard errors are the standard errors of difference recorded there.
  const double sedl = 0.1029578871705, sedw = 0.0679375463502;
  expect_term(r, "iris", "Trait.species",
              {{"1.setosa", {0, 0}},
               {"1.versicolor", {5.936 - 5.006, sedl}},
               {"1.virginica", {6.588 - 5.006, sedl}},
               {"2.setosa", {0, 0}},
               {"2.versicolor", {2.770 - 3.428, sedw}},
               {"2.virginica", {2.974 - 3.428, sedw}}});
  expect_term(r, "iris", "Trait", {{"1", {5.006, 0.0728022201949}}, {"2", {3.428, 0.0480390997214}}});
}

// An ordinary two-factor interaction, written either way round: each cell
// mean under the labels of its own wool and tension.
TEST(SolutionLabels, TwoWayCellMeansUnderTheirLabelsEitherWayRound) {
  const double se = 3.64676134573641;
  const std::map<std::string, double> mean = {{"A.L", 44.5555555555556}, {"A.M", 24.0},
                                              {"A.H", 24.5555555555556}, {"B.L", 28.2222222222222},
                                              {"B.M", 28.7777777777778}, {"B.H", 18.7777777777778}};
  struct Case {
    const char* job;
    const char* term;
    bool wool_first;
  };
  for (const Case& c : {Case{"wt", "wool.tension", true}, Case{"tw", "tension.wool", false}}) {
    SCOPED_TRACE(c.term);
    JobFolder job;
    job.copy_from("tests/jobs/warpbreaks");
    const auto r = job.run({"-X", c.job});
    std::vector<std::pair<std::string, Effect>> want;
    for (const auto& [cell, m] : mean) {
      const std::string label = c.wool_first ? cell : cell.substr(2) + "." + cell.substr(0, 1);
      want.push_back({label, {m, se}});
    }
    expect_term(r, c.job, c.term, want);
  }
}

// The solution table of the listing labels each dense row with a level of
// its own term: a factor's row with the factor's label, a covariate's row
// with the level number 1.  Before the mend each row took the level list of
// the data column before the term's (Sex showed "M02", a Subject label, and
// age showed "Male").  Values: tests/jobs/orthodont/reference.txt.
TEST(SolutionLabels, ListingRowsUnderTheirOwnTermsLabels) {
  const auto ref = kvtest::reference_values("orthodont");
  JobFolder job;
  job.copy_from("examples");
  const auto r = job.run({"-Q", "orthodont"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("orthodont.kvr")) << r.out;
  const std::string kvr = r.files.at("orthodont.kvr");
  ASSERT_NE(kvr.find("Solution       Standard Error"), std::string::npos) << kvr;
  const auto lines = kvtest::lines_of(kvr);
  // The first row under the line that names a term alone: (label, solution).
  auto row = [&](const std::string& term) -> std::pair<std::string, double> {
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      std::istringstream head(lines[i]);
      int number = 0;
      std::string name, rest;
      if (!(head >> number >> name) || name != term || (head >> rest) || lines[i + 1].size() < 36) continue;
      std::string label = lines[i + 1].substr(0, 21);
      label.erase(0, label.find_first_not_of(' '));
      label.erase(label.find_last_not_of(' ') + 1);
      return {label, std::stod(lines[i + 1].substr(21, 15))};
    }
    return {"", NAN};
  };
  struct Case {
    const char* term;
    const char* label;
    const char* coefficient;
  };
  for (const Case& c : {Case{"Sex", "Female", "fixef SexFemale"}, Case{"age", "1", "fixef age"}}) {
    SCOPED_TRACE(c.term);
    const auto [label, value] = row(c.term);
    EXPECT_EQ(label, c.label) << kvr;
    // G15.6: six significant digits.
    EXPECT_NEAR(value, ref.at(c.coefficient), 1e-5 * std::abs(ref.at(c.coefficient))) << kvr;
  }
}

// Level labels are data: tensions labelled "open", "close" and "reopen" are
// written as the text of their Level elements, and the report stays
// well-formed.  The effects are the differences of the tension means of
// the table (tests/jobs/warpbreaks/reference.txt: the means of the two wool
// cells of each tension) from the first tension's.
TEST(SolutionLabels, LabelsThatReadAsXmlActionsAreWrittenAsText) {
  JobFolder job;
  job.copy_from("tests/jobs/warpbreaks");
  std::string data = job.read("warpbreaks.dat");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{" L ", " open "}, {" M ", " close "},
                                 {" H ", " reopen "}})
    for (size_t at = data.find(from); at != std::string::npos; at = data.find(from, at + to.size()))
      data.replace(at, from.size(), to);
  job.write("warpbreaks.dat", data);
  job.write("t.kv", "Warp breaks per loom by tension (Tippett 1950; data set warpbreaks of R)\n wool !A\n"
                    " tension !A\n breaks\nwarpbreaks.dat !SKIP 1\nbreaks ~ mu tension\n");
  const auto r = job.run({"-X", "t"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("t.xml")) << r.out;
  const std::string& xml = r.files.at("t.xml");
  predtab::expect_well_formed(xml);
  const double l = (44.5555555555556 + 28.2222222222222) / 2, m = (24.0 + 28.7777777777778) / 2,
               h = (24.5555555555556 + 18.7777777777778) / 2;
  const auto got = xml_term(xml, "tension");
  ASSERT_EQ(got.size(), 3u) << xml;
  EXPECT_NEAR(got.at("open"), 0.0, 1e-9) << xml;
  // The report writes four decimals.
  EXPECT_NEAR(got.at("close"), m - l, 5e-5) << xml;
  EXPECT_NEAR(got.at("reopen"), h - l, 5e-5) << xml;
}

}  // namespace
