// Every solution of an interaction term is written under its own level
// label, in the .sln file and in the XML report, whatever the order in which
// the term's equations are numbered.  Values from fits computed once with R:
// tests/jobs/predict_bivariate/reference.txt (the bivariate iris model, whose
// Trait.species effects are the species differences from setosa per trait)
// and tests/jobs/warpbreaks/reference.txt (cell means of a two-way table),
// and with lme4: tests/jobs/three_way/reference.txt.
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

// Term -> (label -> effect) of a separated-form .sln (tab, comma or TeX),
// and the number of lines of each term.
struct SeparatedSln {
  std::map<std::string, std::map<std::string, Effect>> terms;
  std::map<std::string, int> lines;
  std::string heading;
};

SeparatedSln separated_sln(const std::string& text, char sep) {
  SeparatedSln out;
  const auto trim = [](std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  };
  const auto lines = kvtest::lines_of(text);
  if (lines.empty()) return out;
  out.heading = lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string l = lines[i];
    if (l.size() >= 2 && l.compare(l.size() - 2, 2, "\\\\") == 0) l.resize(l.size() - 2);
    std::vector<std::string> f;
    std::stringstream ls(l);
    for (std::string cell; std::getline(ls, cell, sep);) f.push_back(trim(cell));
    if (f.size() != 4) {
      ADD_FAILURE() << "not four fields: " << lines[i];
      continue;
    }
    out.terms[f[0]][f[1]] = {std::stod(f[2]), std::stod(f[3])};
    ++out.lines[f[0]];
  }
  return out;
}

// Random interactions of three and four factors in the separated forms:
// every level is named by the labels of all its factors, the outer ones
// joined by "." ("Ash.1.Kara": site Ash, block 1, variety Kara), a coded
// innermost factor with its number in three digits ("Kara.dry.Ash.001").
// (The text form, whose fixed columns hold one outer label, prefixes such
// levels with the number of their group instead: "      1.Kara".)
// The BLUPs and their standard errors are those of lme4
// (tests/jobs/three_way/reference.txt).  Before the mend the outer labels
// were read from the level list of the data field before each factor's own:
// a factor in the first field stopped the run ("index 0 outside fixed
// array"), and blk.var.trt was labelled "Ash.1.dry" for block 1, Kara.
TEST(SolutionLabels, RandomInteractionsOfThreeAndFourFactorsInTheSeparatedForms) {
  const auto ref = kvtest::reference_values("three_way");
  struct Case {
    const char* job;
    const char* term;   // as the job writes it
    const char* rterm;  // as R writes it
    int form;
  };
  const Case cases[] = {
      {"sbv", "site.blk.var", "site:blk:var", 1},
      {"sbv", "site.blk.var", "site:blk:var", 2},
      {"sbv", "site.blk.var", "site:blk:var", 3},
      {"vtsb", "var.trt.site.blk", "var:trt:site:blk", 2},
      {"bvt", "blk.var.trt", "blk:var:trt", 3},
  };
  // File name and separator of each form.
  const std::map<int, std::pair<std::string, char>> forms = {{1, {"_sln.txt", '\t'}}, {2, {"_sln.csv", ','}},
                                                             {3, {"_sln.tex", '&'}}};
  // The labels of the main effects' lines.
  const std::map<std::string, std::vector<std::string>> mains = {{"mu", {"1"}},
                                                                 {"site", {"Ash", "Birch", "Cedar"}},
                                                                 {"blk", {"1", "2"}},
                                                                 {"var", {"Kara", "Lomo"}},
                                                                 {"trt", {"dry", "wet"}}};
  // One case's failure leaves the others to run.
  const auto check = [&](const Case& c) {
    // The expected labels: R's level names joined by "."; a numbered level
    // in the innermost place is written with three digits.
    std::map<std::string, Effect> want;
    const std::string blup = std::string("blup ") + c.rterm + " ";
    for (const auto& [key, value] : ref) {
      if (key.rfind(blup, 0) != 0) continue;
      const std::string rlabel = key.substr(blup.size());
      std::vector<std::string> parts;
      std::stringstream ps(rlabel);
      for (std::string p; std::getline(ps, p, ':');) parts.push_back(p);
      std::string& last = parts.back();
      if (last.find_first_not_of("0123456789") == std::string::npos) last.insert(0, 3 - last.size(), '0');
      std::string label = parts[0];
      for (size_t i = 1; i < parts.size(); ++i) label += "." + parts[i];
      want[label] = {value, ref.at("se " + std::string(c.rterm) + " " + rlabel)};
    }
    ASSERT_GE(want.size(), 8u);

    JobFolder job;
    job.copy_from("tests/jobs/three_way");
    std::string kv = job.read(std::string(c.job) + ".kv");
    kv.replace(kv.find("!SLN 2"), 6, "!SLN " + std::to_string(c.form));
    job.write(std::string(c.job) + ".kv", kv);
    const auto r = job.run({"-X", c.job});
    ASSERT_EQ(r.status, 0) << r.out;
    // The fit itself: the listing's components (six significant digits).
    const std::string kvr = job.read(std::string(c.job) + ".kvr");
    const std::string variance = "variance " + std::string(c.rterm);
    const double vt = ref.at(variance), ve = ref.at(variance + " Residual");
    EXPECT_NEAR(kvtest::component_of(kvr, c.term), vt, 2e-5 * vt) << kvr;
    EXPECT_NEAR(kvtest::component_of(kvr, "Residual"), ve, 2e-5 * ve) << kvr;
    const auto& [ext, sep] = forms.at(c.form);
    const std::string file = c.job + ext;
    ASSERT_TRUE(r.has(file)) << r.out;
    const SeparatedSln sln = separated_sln(r.files.at(file), sep);
    EXPECT_EQ(sln.heading, std::string("ModTerm") + sep + "Level" + sep + "Effect" + sep + "seEffect");
    // Every line: the main effects under their own labels, the interaction
    // once per level.
    EXPECT_EQ(sln.terms.size(), mains.size() + 1) << r.files.at(file);
    for (const auto& [term, labels] : mains) {
      ASSERT_TRUE(sln.terms.count(term)) << term;
      EXPECT_EQ(sln.lines.at(term), static_cast<int>(labels.size())) << term;
      for (const auto& l : labels) EXPECT_TRUE(sln.terms.at(term).count(l)) << term << " " << l;
    }
    ASSERT_TRUE(sln.terms.count(c.term)) << r.files.at(file);
    EXPECT_EQ(sln.lines.at(c.term), static_cast<int>(want.size())) << r.files.at(file);
    const auto& got = sln.terms.at(c.term);
    const auto xml = xml_term(r.files.at(std::string(c.job) + ".xml"), c.term);
    EXPECT_EQ(xml.size(), want.size());
    for (const auto& [label, e] : want) {
      ASSERT_TRUE(got.count(label)) << label << "\n" << r.files.at(file);
      // G14.6: six significant digits; the fit converges to about 1e-5.
      EXPECT_NEAR(got.at(label).value, e.value, 2e-5 * std::max(1.0, std::abs(e.value))) << label;
      EXPECT_NEAR(got.at(label).se, e.se, 2e-5 * e.se) << label;
      ASSERT_TRUE(xml.count(label)) << label;
      // The report writes four decimals.
      EXPECT_NEAR(xml.at(label), e.value, 5e-5 + 2e-5 * std::max(1.0, std::abs(e.value))) << label;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.job) + " !SLN " + std::to_string(c.form));
    check(c);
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
