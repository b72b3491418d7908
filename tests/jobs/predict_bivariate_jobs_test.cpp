// Predictions in a bivariate model run through the built program: a table
// that does not name the traits factor has a row for each species and
// trait, and averaging the traits gives one row per species.  Values,
// standard errors and every standard error of difference against the
// multivariate least-squares fit computed once with R
// (tests/jobs/predict_bivariate/reference.txt).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> r;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) r.push_back(l);
  return r;
}

// R values of reference.txt, species slowest and trait fastest.
const double kValues[] = {5.006, 3.428, 5.936, 2.770, 6.588, 2.974};
const double kSE[] = {0.0728022201949, 0.0480390997214};
const double kSedSameCell = 0.0624425722559, kSedLength = 0.1029578871705, kSedWidth = 0.0679375463502,
             kSedAcross = 0.0872233819990;

double sed(int i, int j) {  // predictions 0..5
  if (i / 2 == j / 2) return kSedSameCell;
  if (i % 2 != j % 2) return kSedAcross;
  return i % 2 == 0 ? kSedLength : kSedWidth;
}

TEST(PredictBivariate, RowsPerTraitAndAveragedTraitsMatchR) {
  JobFolder job;
  job.copy_from("tests/jobs/predict_bivariate");
  const auto r = job.run({"iris"});
  ASSERT_EQ(r.status, 0) << r.out << (r.has("iris.kvr") ? r.files.at("iris.kvr") : "");
  ASSERT_TRUE(r.has("iris.pvs")) << r.out;
  const std::string pvs = r.files.at("iris.pvs");
  EXPECT_EQ(pvs.find("erroneous"), std::string::npos) << pvs;
  const auto lines = lines_of(pvs);
  // Table 1: species and trait columns, six rows.
  size_t h = 0;
  while (h < lines.size() && lines[h].find("Predicted_Value") == std::string::npos) ++h;
  ASSERT_LT(h + 6, lines.size()) << pvs;
  EXPECT_EQ(lines[h].rfind(" species         Trait           Predicted_Value Standard_Error Ecode", 0), 0u) << pvs;
  const char* species[] = {"setosa", "versicolor", "virginica"};
  const char* traits[] = {"slength", "swidth"};
  for (int i = 0; i < 6; ++i) {
    const std::string& l = lines[h + 1 + static_cast<size_t>(i)];
    ASSERT_GE(l.size(), 65u) << l;
    EXPECT_EQ(l.substr(1, 16).find(species[i / 2]), 0u) << l;
    EXPECT_EQ(l.substr(17, 16).find(traits[i % 2]), 0u) << l;
    const size_t n = l.size();
    EXPECT_EQ(l.substr(n - 2), " E") << l;
    EXPECT_NEAR(std::stod(l.substr(n - 32, 15)), kValues[i], 5e-5) << l;
    EXPECT_NEAR(std::stod(l.substr(n - 17, 15)), kSE[i % 2], 5e-5) << l;
  }
  // The SED matrix: row i holds the value and the SEDs to the earlier rows.
  const size_t at = pvs.find(" Predicted values with SED(PV)\n");
  ASSERT_NE(at, std::string::npos) << pvs;
  const size_t end = pvs.find(" SED: Standard Error of Difference", at);
  ASSERT_NE(end, std::string::npos) << pvs;
  std::istringstream in(pvs.substr(pvs.find('\n', at) + 1, end - pvs.find('\n', at) - 1));
  for (int i = 0; i < 6; ++i) {
    double v = 0;
    ASSERT_TRUE(in >> v) << "row " << i;
    EXPECT_NEAR(v, kValues[i], 1e-5) << "row " << i;
    for (int j = 0; j < i; ++j) {
      double s = 0;
      ASSERT_TRUE(in >> s) << i << " " << j;
      EXPECT_NEAR(s, sed(i, j), 1e-5 * sed(i, j)) << i << " " << j;
    }
  }
  // Table 2: the traits averaged, one row per species.
  const size_t t2 = pvs.find(" ---- ---- ---- ---- ---- ----    2  ");
  ASSERT_NE(t2, std::string::npos) << pvs;
  const auto second = lines_of(pvs.substr(t2));
  EXPECT_EQ(second[1], " The averaging set:  Trait") << pvs;
  size_t k = 0;
  while (k < second.size() && second[k].find("Predicted_Value") == std::string::npos) ++k;
  ASSERT_LT(k + 4, second.size()) << pvs;
  EXPECT_EQ(second[k].rfind(" species         Predicted_Value", 0), 0u) << second[k];
  const double averaged[] = {4.217, 4.353, 4.781};
  for (int i = 0; i < 3; ++i) {
    const std::string& l = second[k + 1 + static_cast<size_t>(i)];
    const size_t n = l.size();
    EXPECT_NEAR(std::stod(l.substr(n - 32, 15)), averaged[i], 5e-5) << l;
    EXPECT_NEAR(std::stod(l.substr(n - 17, 15)), 0.0531901351398, 5e-5) << l;
  }
  const std::string& s = second[k + 4];
  ASSERT_EQ(s.rfind(" SED: Overall Standard Error of Difference", 0), 0u) << pvs;
  EXPECT_NEAR(std::stod(s.substr(43)), 0.0752222104992, 5e-6) << s;
}

}  // namespace
