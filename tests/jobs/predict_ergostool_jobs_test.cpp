// Prediction tables of the ergoStool job run through the built program with
// the XML report: the .pvs layout, the values and standard errors against
// those computed once with R (tests/jobs/predict_ergostool/reference.txt),
// the overall SED and the SED matrix, and the XML report.
#include <gtest/gtest.h>

#include <expat.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> r;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) r.push_back(l);
  return r;
}

// R: L %*% fixef(m) and sqrt(diag(V)) of reference.txt.
const double kValues[] = {8.55555555556, 12.44444444444, 10.77777777778, 9.22222222222};
const double kSE = 0.576012262051;
const double kSED = 0.518683834951;

TEST(PredictErgostool, TablesMatchRAndTheXmlIsWellFormed) {
  JobFolder job;
  job.copy_from("tests/jobs/predict_ergostool");
  const auto r = job.run({"-X", "trial"});
  ASSERT_EQ(r.status, 0) << r.out << (r.has("trial.kvr") ? r.files.at("trial.kvr") : "");
  ASSERT_TRUE(r.has("trial.pvs")) << r.out;
  const std::string pvs = r.files.at("trial.pvs");
  const auto lines = lines_of(pvs);
  // Heading and opening notes.
  EXPECT_TRUE(contains(pvs, " Ecode is E for Estimable, * for Not Estimable\n")) << pvs;
  EXPECT_TRUE(contains(pvs, " The predictions are obtained by averaging across the hypertable\n")) << pvs;
  // Per statement: separator with its number, the response, heading, four rows.
  for (int k = 1; k <= 2; ++k) {
    const std::string sep = " ---- ---- ---- ---- ---- ----    " + std::to_string(k) + "  ---- ----";
    size_t at = 0;
    while (at < lines.size() && lines[at].rfind(sep, 0) != 0) ++at;
    ASSERT_LT(at, lines.size()) << "statement " << k << "\n" << pvs;
    EXPECT_EQ(lines[at + 1], " Predicted values of effort") << pvs;
    size_t h = at;
    while (h < lines.size() && lines[h].find("Predicted_Value Standard_Error Ecode") == std::string::npos) ++h;
    ASSERT_LT(h + 4, lines.size()) << pvs;
    for (int i = 0; i < 4; ++i) {
      const std::string& l = lines[h + 1 + static_cast<size_t>(i)];
      ASSERT_GE(l.size(), 33u) << l;
      const size_t n = l.size();
      EXPECT_EQ(l.substr(n - 2), " E") << l;
      EXPECT_NEAR(std::stod(l.substr(n - 32, 15)), kValues[i], 5e-5) << l;
      EXPECT_NEAR(std::stod(l.substr(n - 17, 15)), kSE, 5e-5) << l;
    }
    if (k == 1) {
      const std::string& s = lines[h + 5];
      ASSERT_EQ(s.rfind(" SED: Overall Standard Error of Difference", 0), 0u) << pvs;
      EXPECT_NEAR(std::stod(s.substr(43)), kSED, 5e-5) << s;
    }
  }
  // Statement 2: the SED matrix and its summary.
  EXPECT_TRUE(contains(pvs, " Predicted values with SED(PV)")) << pvs;
  // Row i of the matrix: the value, then the SED to each earlier row.
  {
    size_t at = pvs.find(" Predicted values with SED(PV)\n");
    ASSERT_NE(at, std::string::npos);
    std::istringstream rows(pvs.substr(pvs.find('\n', at) + 1));
    for (int i = 0; i < 4; ++i) {
      std::string l;
      std::getline(rows, l);
      std::istringstream in(l);
      double v = 0;
      in >> v;
      EXPECT_NEAR(v, kValues[i], 5e-5) << l;
      int n = 0;
      for (double d = 0; in >> d; ++n) EXPECT_NEAR(d, kSED, 5e-6) << l;
      EXPECT_EQ(n, i) << l;
    }
  }
  size_t m = pvs.find(" SED: Standard Error of Difference: Min");
  ASSERT_NE(m, std::string::npos) << pvs;
  std::istringstream sum(pvs.substr(m + 40));
  double mn = 0, mean = 0, mx = 0;
  std::string w;
  sum >> mn >> w >> mean >> w >> mx;
  EXPECT_NEAR(mn, kSED, 5e-5);
  EXPECT_NEAR(mean, kSED, 5e-5);
  EXPECT_NEAR(mx, kSED, 5e-5);
  // The XML report: the same numbers, well-formed.
  ASSERT_TRUE(r.has("trial.xml")) << r.out;
  const std::string xml = r.files.at("trial.xml");
  EXPECT_TRUE(contains(xml, "<PredictTable>")) << xml;
  EXPECT_TRUE(contains(xml, "<Prow>")) << xml;
  // The eight rows of the two tables, in order.
  std::vector<double> values, ses;
  for (size_t at = xml.find("<PredValue>"); at != std::string::npos; at = xml.find("<PredValue>", at + 1))
    values.push_back(std::stod(xml.substr(at + 11)));
  for (size_t at = xml.find("<StndErr>"); at != std::string::npos; at = xml.find("<StndErr>", at + 1))
    ses.push_back(std::stod(xml.substr(at + 9)));
  ASSERT_EQ(values.size(), 8u) << xml;
  ASSERT_EQ(ses.size(), 8u) << xml;
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(values[i], kValues[i % 4], 5e-5);
    EXPECT_NEAR(ses[i], kSE, 5e-5);
  }
  const size_t sed = xml.find("<SED>");
  ASSERT_NE(sed, std::string::npos) << xml;
  EXPECT_NEAR(std::stod(xml.substr(sed + 5)), kSED, 5e-5);
  XML_Parser p = XML_ParserCreate(nullptr);
  const bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  EXPECT_TRUE(ok) << XML_ErrorString(XML_GetErrorCode(p)) << " at line " << XML_GetCurrentLineNumber(p) << "\n"
                  << xml;
  XML_ParserFree(p);
}

}  // namespace
