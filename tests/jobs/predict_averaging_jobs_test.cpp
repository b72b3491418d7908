// Prediction tables averaged over the cells present in the data, over a
// nested (associated) factor, and the fitted margins of a two-way table with
// an empty cell, run through the built program with the XML report.  The
// values and standard errors are checked against those computed once with R
// (reference.txt beside each job, with the commands).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "predict_tables.h"
#include "support/harness.h"

namespace {

using kvtest::lines_of;
using predtab::contains;
using predtab::expect_well_formed;

// A printed row: its label columns, and the value, standard error and code
// read from the right as the row layout places them.
struct Row {
  std::string label;
  double value = 0, se = 0;
  char code = ' ';
};

// The n rows after the first heading line at or after line `from` that
// starts with `heading`; `from` moves past them.
std::vector<Row> table(const std::vector<std::string>& lines, size_t& from, const std::string& heading, int n) {
  std::vector<Row> rows;
  while (from < lines.size() && lines[from].rfind(heading, 0) != 0) ++from;
  if (from + static_cast<size_t>(n) >= lines.size()) return rows;
  for (int i = 1; i <= n; ++i) {
    const std::string& l = lines[from + static_cast<size_t>(i)];
    if (l.size() < 34) return rows;
    const size_t m = l.size();
    Row r;
    r.label = l.substr(1, l.find(' ', 1) - 1);
    r.value = std::stod(l.substr(m - 32, 15));
    r.se = std::stod(l.substr(m - 17, 15));
    r.code = l.back();
    rows.push_back(r);
  }
  from += static_cast<size_t>(n) + 1;
  return rows;
}

struct Expected {
  const char* label;
  double value, se;
  char code;
};

// tol: half a unit of the last printed digit, widened for a mixed model by
// what the converged variance ratio moves the predictions.
void expect_rows(const std::vector<Row>& got, const std::vector<Expected>& want, const std::string& text,
                 double tol = 5e-5) {
  ASSERT_EQ(got.size(), want.size()) << text;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].label, want[i].label) << text;
    EXPECT_NEAR(got[i].value, want[i].value, tol) << want[i].label;
    EXPECT_NEAR(got[i].se, want[i].se, tol) << want[i].label;
    EXPECT_EQ(got[i].code, want[i].code) << want[i].label;
  }
}

// mtcars: cylinders x gears with the cell (8, 4) empty.  Statement 1 fits
// the margins (the empty cell is filled by the additive fit and, like the
// margins through it, carries N); statement 2 averages each cylinder level
// over the gears present with it.
TEST(PredictAveraging, FittedMarginsAndPresentCellsOfATableWithAnEmptyCell) {
  kvtest::RunResult r;
  std::string pvs;
  ASSERT_NO_FATAL_FAILURE(predtab::run_with_xml("tests/jobs/predict_margins", r, pvs));
  const auto lines = lines_of(pvs);
  size_t at = 0;
  // The margins of the fast factor (gear), then of cyl, each with the SED
  // line, before the table itself.
  expect_rows(table(lines, at, " gear            Predicted_Value Standard_Error Ecode", 3),
              {{"g3", 18.7666666667, 1.40453410403, 'E'},
               {"g4", 20.9833333333, 1.21101554159, 'N'},
               {"g5", 21.1, 1.57856005646, 'E'}},
              pvs);
  EXPECT_EQ(lines[at], " SED: Overall Standard Error of Difference not available") << pvs;
  expect_rows(table(lines, at, " cyl             Predicted_Value Standard_Error Ecode", 3),
              {{"c4", 25.5416666667, 1.42289480624, 'E'},
               {"c6", 19.7333333333, 1.47660772393, 'E'},
               {"c8", 15.575, 1.40914670792, 'N'}},
              pvs);
  const auto cells = table(lines, at, " cyl             gear            Predicted_Value", 9);
  expect_rows(cells,
              {{"c4", 21.5, 3.3486315613, 'E'},
               {"c4", 26.925, 1.18392004235, 'E'},
               {"c4", 28.2, 2.36784008469, 'E'},
               {"c6", 19.75, 2.36784008469, 'E'},
               {"c6", 19.75, 1.67431578065, 'E'},
               {"c6", 19.7, 3.3486315613, 'E'},
               {"c8", 15.05, 0.966666666667, 'E'},
               {"c8", 16.275, 2.18838474172, 'N'},
               {"c8", 15.4, 2.36784008469, 'E'}},
              pvs);
  EXPECT_TRUE(contains(pvs, "\n An Ecode value of N means that the prediction is obtained by \n"
                            "          assuming missing interaction effects are zero.\n"))
      << pvs;
  // Statement 2: the PRESENT preamble line and the averages of the cells
  // with data (c8 over g3 and g5 only).
  const std::string sep2 = " ---- ---- ---- ---- ---- ----    2  ---- ----";
  while (at < lines.size() && lines[at].rfind(sep2, 0) != 0) ++at;
  ASSERT_LT(at, lines.size()) << pvs;
  EXPECT_TRUE(contains(pvs.substr(pvs.find(sep2)), "\n The PRESENT averaging set: gear\n")) << pvs;
  expect_rows(table(lines, at, " cyl             Predicted_Value Standard_Error Ecode", 3),
              {{"c4", 25.5416666667, 1.42289480624, 'E'},
               {"c6", 19.7333333333, 1.47660772393, 'E'},
               {"c8", 15.225, 1.27877980035, 'E'}},
              pvs);
  ASSERT_LT(at, lines.size());
  ASSERT_EQ(lines[at].rfind(" SED: Overall Standard Error of Difference", 0), 0u) << pvs;
  EXPECT_NEAR(std::stod(lines[at].substr(43)), 1.97320007058, 5e-4) << lines[at];
  // The XML report has both margin tables and stays well-formed.
  ASSERT_TRUE(r.has("trial.xml"));
  const std::string xml = r.files.at("trial.xml");
  EXPECT_TRUE(contains(xml, "<ClassifyMargin>gear</ClassifyMargin>")) << xml;
  EXPECT_TRUE(contains(xml, "<ClassifyMargin>cyl</ClassifyMargin>")) << xml;
  expect_well_formed(xml);
}

// A factor named in both a !PRESENT and a !PARALLEL list: the listing
// reports the clash and the factor is averaged as a present factor, so the
// table is the present-cell one of the job above (same R values).
TEST(PredictAveraging, PresentFactorInAParallelListIsReportedAndCodedAsPresent) {
  kvtest::JobFolder job;
  job.copy_from("tests/jobs/predict_margins");
  ASSERT_NO_FATAL_FAILURE(
      predtab::edit(job, "trial.kv", "predict cyl !PRESENT cyl gear", "predict cyl !PARALLEL cyl !PRESENT cyl gear"));
  const auto r = job.run({"trial"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("trial.kvr") && r.has("trial.pvs")) << r.out;
  const std::string& kvr = r.files.at("trial.kvr");
  std::vector<std::string> logl;
  for (const std::string& l : lines_of(kvr))
    if (l.find(" LogL=") != std::string::npos) logl.push_back(l.substr(l.find(" LogL="), 17));
  ASSERT_GE(logl.size(), 2u) << kvr;
  EXPECT_EQ(logl[logl.size() - 1], logl[logl.size() - 2]) << kvr;
  // Present record 1 (cyl, first in the job's present table) against the
  // statement's factor record of cyl.
  const size_t at_clash = kvr.find("\nError:  PRESENT LIST and PARALLEL lists CLASH!     1");
  ASSERT_NE(at_clash, std::string::npos) << kvr;
  EXPECT_EQ(kvr.find("CLASH!", kvr.find('\n', at_clash + 1)), std::string::npos) << "one factor clashes, once";
  const std::string& pvs = r.files.at("trial.pvs");
  const auto lines = lines_of(pvs);
  const std::string sep2 = " ---- ---- ---- ---- ---- ----    2  ---- ----";
  size_t at = 0;
  while (at < lines.size() && lines[at].rfind(sep2, 0) != 0) ++at;
  ASSERT_LT(at, lines.size()) << pvs;
  expect_rows(table(lines, at, " cyl             Predicted_Value Standard_Error Ecode", 3),
              {{"c4", 25.5416666667, 1.42289480624, 'E'},
               {"c6", 19.7333333333, 1.47660772393, 'E'},
               {"c8", 15.225, 1.27877980035, 'E'}},
              pvs);
}

// Pastes: samples nested in batches.  Batch rows average the samples of the
// batch (1/3 each); sample rows fix the batch and are labelled
// "sample;batch".
TEST(PredictAveraging, AssociatedSamplesWithinBatches) {
  kvtest::RunResult r;
  std::string pvs;
  ASSERT_NO_FATAL_FAILURE(predtab::run_with_xml("tests/jobs/predict_assoc", r, pvs));
  const auto lines = lines_of(pvs);
  EXPECT_TRUE(contains(pvs, "\n Associated factors:  batch sample\n")) << pvs;
  EXPECT_TRUE(contains(pvs, "\n Associated averaging via:   sample\n")) << pvs;
  size_t at = 0;
  const double batch[] = {62.2666666667, 59.3, 62.05, 59.7, 55.9, 61.0333333333, 59.9, 63.1166666667,
                          58.6833333333, 58.5833333333};
  std::vector<Expected> want;
  const std::string B = "ABCDEFGHIJ";
  std::vector<std::string> names;
  for (int b = 0; b < 10; ++b) names.push_back(std::string(1, B[static_cast<size_t>(b)]));
  for (int b = 0; b < 10; ++b) want.push_back({names[static_cast<size_t>(b)].c_str(), batch[b], 0.336154715998, 'E'});
  expect_rows(table(lines, at, " batch           Predicted_Value", 10), want, pvs, 2e-4);
  const double sample[] = {62.6832548092, 61.2412189313, 62.8755262595, 60.6459001527, 57.281149771,
                           59.9729500763, 58.252638855,  63.4439680153, 64.4533931298, 56.8639961069,
                           57.8253533588, 64.4106505343, 55.1309141985, 54.5060319847, 58.0630538168,
                           64.0295634351, 58.7901664122, 60.2802701527, 62.4475967175, 59.8519321374,
                           57.4004711451, 59.4474864886, 65.5040371756, 64.3984763359, 54.9500626718,
                           63.7945493893, 57.3053879389, 58.7916274046, 59.1761703053, 57.7822022901};
  std::vector<std::string> labels;
  for (int s = 0; s < 30; ++s) {
    const std::string b(1, B[static_cast<size_t>(s / 3)]);
    labels.push_back(b + std::string(1, "abc"[s % 3]) + ";" + b);
  }
  want.clear();
  for (int s = 0; s < 30; ++s) want.push_back({labels[static_cast<size_t>(s)].c_str(), sample[s], 0.574688366619, 'E'});
  expect_rows(table(lines, at, " sample          Predicted_Value", 30), want, pvs, 2e-4);
  expect_well_formed(r.files.at("trial.xml"));
}

// A sample seen with two batches (record 2 moved from batch A to B) breaks
// the association: the warning names the record, the level and its two
// outer levels (in the listing, as the run keeps no .pvs file without its
// predictions), no prediction is formed, and the run ends with a fault of
// the predictions while the fit itself converged.
TEST(PredictAveraging, NestingErrorIsExplainedAndEndsTheRunAsAPredictionFault) {
  kvtest::JobFolder job;
  job.copy_from("tests/jobs/predict_assoc");
  ASSERT_NO_FATAL_FAILURE(predtab::edit(job, "pastes.dat", "A Aa 62.8\nA Aa 62.6\n", "A Aa 62.8\nB Aa 62.6\n"));
  const auto r = job.run({"trial"});
  EXPECT_NE(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("trial.kvr")) << r.out;
  const std::string kvr = r.files.at("trial.kvr");
  // Sample Aa (level 1 of the nested factor, second in the list) first came
  // with batch A (level 1), then in record 2 with batch B (level 2).
  EXPECT_TRUE(contains(kvr, " Warning: Nesting Error detected in PREDICT (unit      2)\n"
                            "          Level       1 of the nested factor 2 is associated\n"
                            "          with levels   0    1 and   0    2 of outer factor\n"))
      << kvr;
  EXPECT_EQ(kvr.find("Nesting Error"), kvr.rfind("Nesting Error")) << kvr;
  // The fit converged; the fault is the predictions'.
  std::vector<std::string> logl;
  for (const std::string& l : lines_of(kvr))
    if (l.find(" LogL=") != std::string::npos) logl.push_back(l.substr(l.find(" LogL="), 17));
  ASSERT_GE(logl.size(), 2u) << kvr;
  EXPECT_EQ(logl[logl.size() - 1], logl[logl.size() - 2]) << kvr;
  EXPECT_TRUE(contains(kvr, " Fault: [51] Prediction error\n")) << kvr;
  EXPECT_FALSE(contains(kvr, "Convergence Failed")) << kvr;
  std::string finished;
  for (const std::string& l : lines_of(kvr))
    if (l.rfind(" Finished: ", 0) == 0) finished = l;
  EXPECT_TRUE(finished.ends_with("   Prediction error")) << finished;
  EXPECT_FALSE(r.has("trial.pvs"));
}

}  // namespace
