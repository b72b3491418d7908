// The prediction report: statements read by the real PREDICT parser against
// a model read by the real model-statement parser; the predicted values,
// the variance profile and the PCODE table laid out here as the design and
// the absorption leave them (base(p) by their rule), so that every value
// printed can be checked against the numbers put in.  Expected lines are
// worked by hand from the layouts of the report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/blocks/aixml.h"
#include "foundation/ffmt.h"
#include "foundation/xmlwriter.h"
#include "predict/report.h"

namespace {

using namespace predtest;
namespace kp = kv::predict;

// One table as the absorption leaves it: values, the full variance matrix
// (row by row) and per cell 1 estimable, 0 empty, -1 aliased.
struct Tab {
  std::vector<double> y;
  std::vector<double> V;
  std::vector<int> mark;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> r;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) r.push_back(l);
  return r;
}

// The lines that begin with `head`.
std::vector<std::string> with(const std::string& text, const std::string& head) {
  std::vector<std::string> r;
  for (const auto& l : lines_of(text))
    if (l.rfind(head, 0) == 0) r.push_back(l);
  return r;
}

// The elements of an XML text balance (open, close, the "</X> <X>" of a
// reopened element and one-line text elements).
bool balanced(const std::string& xml, std::string& why) {
  std::vector<std::string> stack;
  for (const auto& l : lines_of(xml)) {
    for (size_t i = l.find('<'); i != std::string::npos; i = l.find('<', i + 1)) {
      const size_t e = l.find('>', i);
      if (e == std::string::npos) {
        why = "unclosed tag in line: " + l;
        return false;
      }
      const bool closing = l[i + 1] == '/';
      const std::string name = l.substr(i + (closing ? 2 : 1), e - i - (closing ? 2 : 1));
      for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
          why = "bad element name '" + name + "' in line: " + l;
          return false;
        }
      if (closing) {
        if (stack.empty() || stack.back() != name) {
          why = "closing " + name + " in line: " + l;
          return false;
        }
        stack.pop_back();
      } else {
        stack.push_back(name);
      }
    }
  }
  if (!stack.empty()) {
    why = "left open: " + stack.back();
    return false;
  }
  return true;
}

class Report : public PredictTest {
 protected:
  void SetUp() override {
    PredictTest::SetUp();
    for (int32_t c = 1; c <= 40; ++c) facode::trbase(c) = 0;
    reord::fllkey = kv::LevelListKeys{};
    facode::lablength = 16;
    facode::maxfll = 100;
    facode::ncycle = 0;
    facode::numturnpt = 0;
    istar8::kplusf = 0;
    responses_ = {1, 1};
    worklg::resan = false;
    workin::neq = 10;
    workin::nan = 0;
    alpha_.assign(16 * 101, ' ');
    ints_.assign(1000, 0);
    kp::zkvprt_hook = &kp::plot_not_in_build;
  }
  void TearDown() override {
    if (aixml::xmlout) units::detach_memory(units::kXml);
    aixml::xmlout = false;
    kp::zkvprt_hook = &kp::plot_not_in_build;
    PredictTest::TearDown();
  }

  // Lays out the results of the usable statements, one Tab each in order.
  void layout(const std::vector<Tab>& tabs) {
    pcode_.assign(2, 0);
    pvec_.assign(1, 0.0);
    struct Pred {
      int32_t first;
      int32_t table;
      int32_t i;  // cell, -1 the extra prediction
    };
    std::vector<Pred> preds(1);
    size_t t = 0;
    for (int32_t s = 1; s <= workin::npred; ++s) {
      kp::Statement st(s);
      if (st.status() < 0) continue;
      const Tab& tab = tabs.at(t);
      const int32_t p0 = static_cast<int32_t>(preds.size()) - 1;
      const int32_t n = static_cast<int32_t>(tab.y.size());
      const bool varonly = st.fitmargin() + st.sedvpv() == 0;
      for (int32_t c = 0; c < n; ++c) {
        const int32_t p = static_cast<int32_t>(preds.size());
        preds.push_back({varonly ? p : p0 + 1, static_cast<int32_t>(t), c});
      }
      st.debug() = p0 + n;
      if (varonly) preds.push_back({static_cast<int32_t>(preds.size()), static_cast<int32_t>(t), -1});
      ++t;
    }
    const int32_t np = static_cast<int32_t>(preds.size()) - 1;
    workin::npvals = np;
    pcode_.assign(static_cast<size_t>(2 * np + 2), 0);
    pvec_.assign(static_cast<size_t>(np + 1), 0.0);
    prof_.assign(static_cast<size_t>(np * np + 10), 0.0);
    auto V = [&](const Pred& a, const Pred& b) {
      const Tab& tab = tabs[static_cast<size_t>(a.table)];
      const size_t n = tab.y.size();
      if (a.i < 0 || b.i < 0) {
        double s = 0.0;
        for (double v : tab.V) s += v;
        return s;
      }
      return tab.V[static_cast<size_t>(a.i) * n + static_cast<size_t>(b.i)];
    };
    int64_t c = 0;
    for (int32_t p = 1; p <= np; ++p) {
      const Pred& a = preds[static_cast<size_t>(p)];
      const Tab& tab = tabs[static_cast<size_t>(a.table)];
      int32_t f = a.first;
      int mark = a.i >= 0 && !tab.mark.empty() ? tab.mark[static_cast<size_t>(a.i)] : 1;
      if (mark == 0) f = 0;
      const int64_t base = c - f + 1;
      pcode_[static_cast<size_t>(2 * p - 2)] = static_cast<int32_t>(base);
      pcode_[static_cast<size_t>(2 * p - 1)] = mark < 0 ? -f : f;
      double sum = 0.0;
      for (double y : tab.y) sum += y;
      pvec_[static_cast<size_t>(p - 1)] = a.i >= 0 ? tab.y[static_cast<size_t>(a.i)] : sum;
      if (f == 0) {
        prof_[static_cast<size_t>(base - 1)] = V(a, a);
        c += 1;
      } else if (f < p) {
        for (int32_t q = f; q <= p; ++q) prof_[static_cast<size_t>(base + q - 1)] = V(a, preds[static_cast<size_t>(q)]);
        c += p - f + 1;
      } else {
        prof_[static_cast<size_t>(base + p - 1)] = V(a, a);
        c += 1;
      }
    }
  }

  kp::ReportArgs args() {
    kp::ReportArgs a;
    a.pcode = kv::IntView(pcode_.data(), static_cast<int64_t>(pcode_.size()));
    a.pvec = kv::RealView(pvec_.data(), static_cast<int64_t>(pvec_.size()));
    a.profile = kv::RealView(prof_.data(), static_cast<int64_t>(prof_.size()));
    work_.assign(2000, 0.0);
    a.work = kv::RealView(work_.data(), static_cast<int64_t>(work_.size()));
    a.available = 1000000;
    a.labels.alpha = std::span<char>(alpha_);
    a.labels.lablength = facode::lablength;
    a.labels.maxfll = facode::maxfll;
    a.labels.intlabels = kv::IntView(ints_.data(), static_cast<int64_t>(ints_.size()));
    a.labels.identities = kv::IntView(ids_.data(), static_cast<int64_t>(ids_.size()));
    a.labels.idcoding = 1;
    a.responses = kv::IntView(responses_.data(), static_cast<int64_t>(responses_.size()));
    a.markers = kv::IntView(markers_list_.data(), static_cast<int64_t>(markers_list_.size()));
    a.submodels = kv::IntView(submodels_.data(), static_cast<int64_t>(submodels_.size()));
    a.assoc = kv::Int64View(assoc_.data(), static_cast<int64_t>(assoc_.size()));
    a.assoc_length = assoc_length_;
    return a;
  }

  std::string report() {
    kp::ReportArgs a = args();
    kp::zkvprr(a);
    return pvs();
  }

  void xml_on() {
    units::attach_memory(units::kXml);
    aixml::luxml = units::kXml;
    aixml::tags = "";
    aixml::xmld = 0;
    aixml::xmlp = 1;
    aixml::xmlout = true;
    aixml::xmla("KVReport", "open");
  }
  static std::string xml() {
    aixml::xmla("KVReport", "close");
    return units::take_memory(units::kXml);
  }

  // Value and SE of a plain row, read from the right.
  static void parse_row(const std::string& l, double& v, double& s, std::string& code) {
    ASSERT_GE(l.size(), 33u) << l;
    const size_t n = l.size();
    v = std::stod(l.substr(n - 32, 15));
    s = std::stod(l.substr(n - 17, 15));
    code = l.substr(n - 1);
  }

  std::vector<int32_t> pcode_;
  std::vector<double> pvec_, prof_, work_;
  std::vector<char> alpha_;
  std::vector<int32_t> ints_, responses_, ids_ = std::vector<int32_t>(1, 0);
  std::vector<int32_t> markers_list_ = std::vector<int32_t>(10, 0), submodels_ = std::vector<int32_t>(10, 0);
  std::vector<int64_t> assoc_;
  int64_t assoc_length_ = 0;
};

// A 3 x 3 variance matrix with covariances.
const std::vector<double> kV3 = {0.25, 0.05, 0.02, 0.05, 0.36, 0.04, 0.02, 0.04, 0.49};

TEST_F(Report, OneWayTableRowsHeadingSedAndXml) {
  model("y ~ mu A B x");
  ASSERT_EQ(predict("PREDICT A"), 0);
  pvs();
  const std::vector<double> y = {10.5, 12.25, 9.125};
  layout({{y, kV3, {}}});
  xml_on();
  const std::string out = report();
  const std::string x = xml();
  EXPECT_TRUE(has(out, " The predictions are obtained by averaging across the hypertable\n"));
  EXPECT_TRUE(has(out, "\n Use !AVERAGE to move ignored factors into the averaging set.\n"));
  EXPECT_EQ(with(out, " ---- ----"), std::vector<std::string>{" ---- ---- ---- ---- ---- ----    1  ---- ---- ---- ---- ---- ----"});
  EXPECT_TRUE(has(out, "\n Predicted values of y\n"));
  EXPECT_TRUE(has(out, "\n\n A               Predicted_Value Standard_Error Ecode\n"));
  // Rows: the label in its 16-character column, then F15.4, F15.4 and the code.
  const auto rows = with(out, " 1 ");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], " 1                       10.5000         0.5000 E");
  for (int i = 0; i < 3; ++i) {
    const auto r = with(out, " " + std::to_string(i + 1) + "      ");
    ASSERT_EQ(r.size(), 1u);
    double v = 0, se = 0;
    std::string code;
    parse_row(r[0], v, se, code);
    EXPECT_DOUBLE_EQ(v, y[static_cast<size_t>(i)]);
    EXPECT_NEAR(se, std::sqrt(kV3[static_cast<size_t>(4 * i)]), 5e-5);
    EXPECT_EQ(code, "E");
  }
  // Overall SED: (n tr V - 1'V1) / (n(n-1)/2) = (3.3 - 3.42 + 2.1) / 3 hand-worked as 0.66.
  const auto sed = with(out, " SED: Overall Standard Error of Difference");
  ASSERT_EQ(sed.size(), 1u);
  EXPECT_NEAR(std::stod(sed[0].substr(43)), std::sqrt(0.66), 5e-5);
  EXPECT_EQ(workin::pvslu, units::kPvs);
  std::string why;
  EXPECT_TRUE(balanced(x, why)) << why << "\n" << x;
  EXPECT_TRUE(has(x, "<Variable_1>A</Variable_1>"));
  EXPECT_TRUE(has(x, "<Identifier>2</Identifier>"));
  EXPECT_TRUE(has(x, "<PredValue>     12.2500 </PredValue>"));
  EXPECT_TRUE(has(x, "<EPcode> E</EPcode>"));
  EXPECT_TRUE(has(x, "<SED>   0.8124038 </SED>"));
  EXPECT_TRUE(has(x, "<TraitName>y</TraitName>"));
  // Every prediction was reported: no label warning.
  EXPECT_FALSE(has(out, "erroneous"));
}

TEST_F(Report, FormsPackTheHeadingAndRows) {
  struct Case {
    int32_t form;
    const char* statement;
    std::string heading, row;
  };
  const std::vector<Case> cases = {
      {1, "PREDICT A", " A\tPredicted_Value\tStandard_Error\tEcode", " 1\t10.5000\t0.5000\tE"},
      {2, "PREDICT A", " A,Predicted_Value,Standard_Error,Ecode", " 1,10.5000,0.5000,E"},
      {3, "PREDICT A", " A&Predicted_Value&Standard_Error&Ecode\\\\", " 1&10.5000&0.5000&E\\\\"},
      {0, "PREDICT A !LOGIT", " A                     Logit_value  Stand_Error Ecode Retransformed_value  approx_SE", ""},
      {2, "PREDICT A !LOGIT", " A,Logit_value,,Stand_Error,Ecode,Retransformed_value,,approx_SE", ""},
      {1, "PREDICT A !LOGIT", " A\tLogit_value\t\tStand_Error\tEcode\tRetransformed_value\t\tapprox_SE", ""},
  };
  for (const Case& c : cases) {
    SetUp();
    model("y ~ mu A B x");
    workin::pvsform = c.form;
    ASSERT_EQ(predict(c.statement), 0);
    pvs();
    layout({{{10.5, 12.25, 9.125}, kV3, {}}});
    const std::string out = report();
    const auto l = lines_of(out);
    bool found = false;
    for (size_t i = 0; i + 1 < l.size(); ++i)
      if (l[i] == c.heading) {
        found = true;
        if (!c.row.empty()) {
          EXPECT_EQ(l[i + 1], c.row) << c.form;
        }
      }
    EXPECT_TRUE(found) << c.form << " " << c.statement << "\n" << out;
    TearDown();
  }
}

TEST_F(Report, DecimalsPickTheRowFormat) {
  struct Case {
    const char* statement;
    std::string row;
  };
  const std::vector<Case> cases = {
      {"PREDICT A", " 1                       10.5000         0.5000 E"},
      {"PREDICT A !DEC 3", " 1                        10.500          0.500 E"},
      {"PREDICT A !DEC 12", " 1                 10.500000     0.50000000     E"},
  };
  for (const Case& c : cases) {
    SetUp();
    model("y ~ mu A B x");
    ASSERT_EQ(predict(c.statement), 0);
    pvs();
    layout({{{10.5, 12.25, 9.125}, kV3, {}}});
    const std::string out = report();
    EXPECT_EQ(with(out, " 1 "), std::vector<std::string>{c.row}) << c.statement << "\n" << out;
    TearDown();
  }
}

TEST_F(Report, SkippedStatementAndOneCellAndNegativeVariance) {
  model("y ~ mu A B x");
  ASSERT_EQ(predict("PREDICT A"), 0);
  ASSERT_EQ(predict("PREDICT B 2"), 0);
  ASSERT_EQ(predict("PREDICT B"), 0);
  pvs();
  kp::Statement(1).status() = -1;
  layout({{{7.0}, {0.04}, {}}, {{3.0, 4.0}, {0.25, -0.05, -0.05, -0.04}, {}}});
  const std::string out = report();
  // Statement 1 gives nothing, not even its separator; the others keep their numbers.
  const auto seps = with(out, " ---- ----");
  ASSERT_EQ(seps.size(), 2u);
  EXPECT_TRUE(has(seps[0], "    2 "));
  EXPECT_TRUE(has(seps[1], "    3 "));
  // One cell: its row, and the overall SED is not available.
  EXPECT_EQ(with(out, " SED: Overall Standard Error of Difference not available").size(), 1u);
  EXPECT_TRUE(has(out, " B is evaluated at 2"));
  // A negative variance prints a negative SE and is counted.
  const auto r = with(out, " 2 ");
  ASSERT_EQ(r.size(), 1u);
  double v = 0, se = 0;
  std::string code;
  parse_row(r[0], v, se, code);
  EXPECT_DOUBLE_EQ(se, -0.2);
  EXPECT_TRUE(has(out, "\n\n Warning:    1 of the predicted variances were negative.\n"
                       "          The sign has been preserved in the standard error.\n"));
  EXPECT_FALSE(has(out, "erroneous"));
}

TEST_F(Report, NonEstimableCellsLeftOutOrStarred) {
  for (const char* st : {"PREDICT A", "PREDICT A !AL"}) {
    SetUp();
    model("y ~ mu A B x");
    ASSERT_EQ(predict(st), 0);
    pvs();
    layout({{{10.5, 12.25, 9.125}, kV3, {1, -1, 0}}});
    const std::string out = report();
    const bool all = std::string(st).find("!AL") != std::string::npos;
    EXPECT_EQ(with(out, " 2 ").size(), all ? 1u : 0u) << out;
    EXPECT_EQ(with(out, " 3 ").size(), all ? 1u : 0u) << out;
    if (all) {
      EXPECT_EQ(with(out, " 2 ")[0].back(), '*');
      EXPECT_EQ(with(out, " 3 ")[0].back(), '*');
    }
    EXPECT_TRUE(has(out, " Warning:      1  non-estimable [empty] cell(s) may be omitted from the table.\n"));
    EXPECT_TRUE(has(out, " Warning:      1  non-estimable [aliased] cell(s) may be omitted from the table.\n"
                         "                The Overall SED statistic includes non-estimable predictions.\n"));
    // Counted all the same.
    EXPECT_FALSE(has(out, "erroneous")) << out;
    TearDown();
  }
}

TEST_F(Report, AbortMarkerAndLabelCountCheck) {
  model("y ~ mu A B x");
  ASSERT_EQ(predict("PREDICT A"), 0);
  pvs();
  layout({{{10.5, 12.25, 9.125}, kV3, {}}});
  pcode_[0] = -123456789;
  listing();
  log();
  std::string out = report();
  EXPECT_EQ(out, "");
  EXPECT_EQ(listing(), " Prediction aborted: Insufficient space for absorption\n");
  EXPECT_EQ(log(), " Prediction aborted: Insufficient space for absorption\n");
  // More predictions formed than the tables hold.
  layout({{{10.5, 12.25, 9.125}, kV3, {}}});
  workin::npvals += 2;
  pcode_.resize(pcode_.size() + 4, 0);
  out = report();
  EXPECT_TRUE(has(out, " Warning: The labels for predictions are erroneous\n"
                       "            because there were more or less than expected.    4    6\n"))
      << out;
}

TEST_F(Report, BackTransformedColumnsAndPowerLine) {
  model("y ~ mu A B x");
  ASSERT_EQ(predict("PREDICT A !LOGIT"), 0);
  ASSERT_EQ(predict("PREDICT A !PO 0.5 1"), 0);
  pvs();
  layout({{{0.5, -1.0, 20.0}, kV3, {}}, {{3.0, 4.0, 5.0}, kV3, {}}});
  xml_on();
  const std::string out = report();
  const std::string x = xml();
  // Logit: mu = 1/(1+e^-0.5), a = |mu(eta-s) - mu(eta+s)|/2 with s = 0.5.
  const auto l = [](double e) { return 1.0 / (1.0 + std::exp(-e)); };
  const auto r1 = with(out, " 1 ");
  ASSERT_EQ(r1.size(), 2u);
  EXPECT_EQ(r1[0], " 1" + std::string(15, ' ') + kv::ffmt::F(0.5, 15, 4) + kv::ffmt::F(0.5, 15, 4) + " E  " +
                       kv::ffmt::F(l(0.5), 15, 4) + kv::ffmt::F(std::fabs(l(0.0) - l(1.0)) / 2, 15, 4));
  // Logit of 20: 0.9999997 with approximate SE 0.
  EXPECT_TRUE(has(with(out, " 3 ")[0], "        20.0000         0.7000 E           1.0000         0.0000"));
  // Power 0.5 with offset 1: 3 -> 3^2 - 1 = 8.
  EXPECT_TRUE(has(out, "          Assuming Power transformation was (Y+"));
  EXPECT_TRUE(has(r1[1], "         3.0000         0.5000 E           8.0000"));
  EXPECT_TRUE(has(out, "      Power_value  Stand_Error Ecode Retransformed_value  approx_SE"));
  EXPECT_TRUE(has(x, "<RTValue>      8.0000 </RTValue>"));
  std::string why;
  EXPECT_TRUE(balanced(x, why)) << why;
}

// A negative back-transformation code -m takes its offset o from element m
// of the transformation-offset list, statement by statement, and labels a
// covariate value x of row i as o - ln(x u_i + v_i) / 2, u and v standing
// before the statement's values.
TEST_F(Report, NegativeCodesTakeTheirOffsetFromTheList) {
  model("y ~ mu A B x");
  ASSERT_EQ(predict("PREDICT x 1 2 3 4"), 0);
  ASSERT_EQ(predict("PREDICT x 1 2 3 4"), 0);
  pvs();
  int32_t rx = 0;
  for (int32_t k = 1; k <= workin::nfinmd; ++k)
    if (kp::base_record(k).FACT() == x) rx = k;
  ASSERT_GT(rx, 0);
  // Both statements read the values at 40..43; with four values d = 2, so
  // u_i stands at 38 + i - 1 and v_i at 36 + i - 1.
  const double pool[] = {0.5, 0.25, 2.0, 3.0, 1.0, 2.0, 3.0, 4.0};
  for (int i = 0; i < 8; ++i) workdp::pvals(36 + i) = pool[i];
  for (int32_t s = 1; s <= 2; ++s) {
    kp::block_record(s, rx).ADDR() = 40;
    kp::Statement(s).transform() = -s;
  }
  // x u + v of the four rows.
  const double arg[] = {1.0 * 2.0 + 0.5, 2.0 * 3.0 + 0.25, 3.0 * 1.0 + 2.0, 4.0 * 2.0 + 3.0};
  const std::vector<double> V = {0.04, 0, 0, 0, 0, 0.04, 0, 0, 0, 0, 0.04, 0, 0, 0, 0, 0.04};
  layout({{{1, 2, 3, 4}, V, {}}, {{1, 2, 3, 4}, V, {}}});
  workdp::poweroff = 99.0;
  std::vector<double> offsets = {10.0, 20.0};
  kp::ReportArgs a = args();
  a.offsets = kv::RealView(offsets.data(), 2);
  kp::zkvprr(a);
  const std::string out = pvs();
  for (int32_t s = 1; s <= 2; ++s) {
    const size_t at = out.find(" ---- ---- ---- ---- ---- ----    " + std::to_string(s) + " ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string table = out.substr(at, out.find(" SED:", at) - at);
    for (int i = 0; i < 4; ++i) {
      const double label = 10.0 * s - 0.5 * std::log(arg[i]);
      EXPECT_TRUE(has(table, "\n " + kv::ffmt::F(label, 12, 4))) << s << " " << i << "\n" << table;
    }
  }
  EXPECT_DOUBLE_EQ(workdp::poweroff, 20.0);
}

// The t statistics of a one-way table take the denominator df of the
// table's factor from column 4 of its row in the Wald-test table, when the
// driver's count says the df were formed and the row holds one.
TEST_F(Report, TStatisticsLookUpTheFactorsDenominatorDf) {
  struct Case {
    int32_t count;
    double dendf;
    bool named;
  };
  for (const Case& k : {Case{2, 12.0, true}, Case{0, 12.0, false}, Case{2, 0.0, false}}) {
    SCOPED_TRACE(std::to_string(k.count) + " " + std::to_string(k.dendf));
    SetUp();
    model("y ~ mu A");
    ASSERT_EQ(predict("PREDICT A !TDIFF"), 0);
    pvs();
    workin::nfactd = workin::nfactp;
    int32_t row = 0;
    for (int32_t q = 1; q <= workin::nfactp; ++q)
      if (workin::neword(q) == A) row = q;
    ASSERT_GT(row, 0);
    std::vector<double> wald(static_cast<size_t>(4 * workin::nfactp), 0.0);
    wald[static_cast<size_t>(3 * workin::nfactp + row - 1)] = k.dendf;
    layout({{{1.0, 2.0, 4.0}, kV3, {}}});
    kp::ReportArgs a = args();
    a.wald = kv::RealView(wald.data(), static_cast<int64_t>(wald.size()));
    a.wald_count = k.count;
    kp::zkvprr(a);
    const std::string out = pvs();
    ASSERT_TRUE(has(out, " Predicted values with t statistics\n")) << out;
    EXPECT_EQ(has(out, "\n      12.0 denominator degrees of freedom for A\n"), k.named) << out;
    EXPECT_EQ(has(out, "\n Two sided Bonferroni values:     5% "), k.named) << out;
    EXPECT_EQ(has(out, "\n Critical values for testing these values are not available because\n"), !k.named) << out;
  }
}

TEST_F(Report, OutOfKilterSkipsOnlyItsStatement) {
  model("y ~ mu A B x");
  ASSERT_EQ(predict("PREDICT A"), 0);
  ASSERT_EQ(predict("PREDICT B"), 0);
  pvs();
  layout({{{10.5, 12.25, 9.125}, kV3, {}}, {{3.0, 4.0}, {0.09, 0.01, 0.01, 0.16}, {}}});
  // The extra prediction of statement 1 (number 4) names another first.
  pcode_[7] = 2;
  xml_on();
  const std::string out = report();
  const std::string x = xml();
  EXPECT_TRUE(has(out, " 2 4 Out of Kilter - Abort predict\n")) << out;
  EXPECT_EQ(with(out, " ---- ----").size(), 2u);
  EXPECT_EQ(with(out, " SED: Overall Standard Error of Difference").size(), 1u);
  EXPECT_FALSE(has(out, "erroneous"));
  std::string why;
  EXPECT_TRUE(balanced(x, why)) << why << "\n" << x;
  EXPECT_EQ(std::count(x.begin(), x.end(), 'T') > 0, true);
  EXPECT_TRUE(has(x, "<Table>2</Table>"));
}

// The block of lines between the trait line and the table heading.
std::string preamble_of(const std::string& out) {
  const size_t a = out.find(" Predicted values of y\n");
  const size_t b = out.find("\n\n", a);
  if (a == std::string::npos || b == std::string::npos) return "?";
  const size_t from = out.find('\n', a) + 1;
  return from > b ? std::string() : out.substr(from, b + 1 - from);
}

TEST_F(Report, PreambleCases) {
  struct Case {
    const char* what;
    std::string model;
    std::string statement;
    std::string preamble;       // exact, or
    std::vector<std::string> parts;  // pieces it holds
    std::vector<std::string> absent = {};
    std::vector<std::string> xml = {};
  };
  const std::string ign = "is ignored in this prediction";
  const std::vector<Case> cases = {
      {"all factors classify", "y ~ mu A B", "PREDICT A B", "", {}},
      {"averaging set alone", "y ~ mu A B", "PREDICT A", " The averaging set:  B\n", {}, {}, {"<SimpleAveraging>   B</SimpleAveraging>"}},
      {"SIMPLE beside a PRESENT list", "y ~ mu A B C D", "PREDICT A !PRESENT C D", "",
       {" The SIMPLE averaging set:  B\n", " The PRESENT averaging set: C D\n"}, {}, {"<PresentAveraging> C D</PresentAveraging>"}},
      {"list of 39 characters on one line", "y ~ mu A Faaaaaaaaaaaaaaaaaaaaaaaaaaa Gbbbbbbbb", "PREDICT A",
       " The averaging set:  Faaaaaaaaaaaaaaaaaaaaaaaaaaa Gbbbbbbbb\n", {}},
      {"list of 40 characters broken", "y ~ mu A Faaaaaaaaaaaaaaaaaaaaaaaaaaa Gbbb Hcccc", "PREDICT A",
       " The averaging set:  Faaaaaaaaaaaaaaaaaaaaaaaaaaa \n Gbbb Hcccc\n", {}},
      {"weights summing to 0.9", "y ~ mu A B", "PREDICT A !AVERAGE B 0.5 0.4", "",
       {" B                    levels are weighted with weights \n", "    0.500     0.400 \n",
        " Notice: The weights do not sum to 1 but to   0.9000    \n"},
       {}, {"<Weighted>B</Weighted>"}},
      {"weights summing to 0.995", "y ~ mu A B", "PREDICT A !AVERAGE B 0.5 0.495", "", {"levels are weighted"}, {"Notice"}},
      {"one term ignored", "y ~ mu A B x", "PREDICT A !IGNORE x", "",
       {"  Model term  x                  is ignored in this prediction\n",
        "  Model term  A                  is included in this prediction\n"},
       {}, {"<IgnoringTerm>x</IgnoringTerm>", "<IncludingTerm>A</IncludingTerm>"}},
      {"more than half ignored", "y ~ mu A B x", "PREDICT A !IGNORE B x mu", "",
       {"  Model term  A                  is included in this prediction\n"}, {ign}},
      {"a level label", "y ~ mu A L", "PREDICT A L 2", "", {" L is evaluated at b2\n"}, {},
       {"<Evaluating>", "<Factor>L</Factor>", "<Value>b2</Value>"}},
      {"NA above the levels", "y ~ mu A L", "PREDICT A L 3", "", {" L is evaluated at Factor_1\n"}},
      {"a covariate value", "y ~ mu A x", "PREDICT A x 2.5", "", {" x is evaluated at       2.5000\n"}, {},
       {"<Value>      2.5000 </Value>"}},
  };
  for (const Case& c : cases) {
    SetUp();
    field("Faaaaaaaaaaaaaaaaaaaaaaaaaaa", 2, {1, 1.5, 2, 0.5});
    field("Gbbbbbbbb", 2, {1, 1.5, 2, 0.5});
    field("Gbbb", 2, {1, 1.5, 2, 0.5});
    field("Hcccc", 2, {1, 1.5, 2, 0.5});
    const int32_t L = field("L", 2, {1, 1.5, 2, 0.5});
    // L has the level list b1, b2.
    const int32_t col = facode::inter(3, L) + 1;
    facode::trbase(col) = 1;
    kv::ListKey(reord::fllkey, 1).set(0, 2, 0, col);
    kv::ListKey(reord::fllkey, 2).set(2, 0, 0, 0);
    std::copy_n("b1              b2              NA              ", 48, alpha_.begin());
    model(c.model);
    ASSERT_EQ(predict(c.statement), 0) << c.what << "\n" << pvs();
    pvs();
    layout({{{1.0, 2.0}, {0.25, 0.0, 0.0, 0.25}, {}}});
    xml_on();
    const std::string out = report();
    const std::string x = xml();
    const std::string pre = preamble_of(out);
    if (c.parts.empty()) {
      EXPECT_EQ(pre, c.preamble) << c.what;
    }
    for (const auto& p : c.parts) EXPECT_TRUE(has(pre, p)) << c.what << ": " << p << "\n" << pre;
    for (const auto& p : c.absent) EXPECT_FALSE(has(pre, p)) << c.what << ": " << p << "\n" << pre;
    for (const auto& p : c.xml) EXPECT_TRUE(has(x, p)) << c.what << ": " << p << "\n" << x;
    std::string why;
    EXPECT_TRUE(balanced(x, why)) << c.what << ": " << why;
    TearDown();
  }
}

class Labels : public Report {
 protected:
  // The base record of factor entry t.
  static int32_t record_of(int32_t t) {
    for (int32_t k = 1; k <= workin::nfinmd; ++k)
      if (kp::base_record(k).FACT() == t) return k;
    return 0;
  }
  static double& slot(int32_t t) { return smllcm::dvec(int64_t{facode::inter(3, t) + 1} + 1); }
  kp::Label label(int32_t t, double value, int32_t code = 1) {
    slot(t) = value;
    int32_t level = 0, count = 0;
    kp::ReportArgs a = args();
    return kp::flname(record_of(t), level, a, 1, code, count);
  }
};

TEST_F(Labels, LevelListsCovariatesSortMapsAndIdentities) {
  model("y ~ mu A B x C");
  ASSERT_EQ(predict("PREDICT A"), 0);
  pvs();
  const int32_t ca = facode::inter(3, A) + 1, cc = facode::inter(3, C) + 1, cb = facode::inter(3, B) + 1;
  // A: an alphanumeric list of 8 levels whose level 7 is "NA"; C: an
  // integer list of 4 levels with a sort map; B: pedigree identities.
  facode::trbase(ca) = 1;
  kv::ListKey(reord::fllkey, 1).set(0, 8, 0, ca);
  for (int i = 1; i <= 8; ++i)
    std::copy_n((i == 7 ? std::string("NA") : "a" + std::to_string(i)).append(16, ' ').begin(), 16,
                alpha_.begin() + (i - 1) * 16);
  facode::trbase(cc) = 2;
  kv::ListKey(reord::fllkey, 2).set(200, 4, 300, cc);
  const int32_t intlab[] = {40, 10, 30, 20};
  for (int i = 1; i <= 4; ++i) ints_[static_cast<size_t>(200 + i - 1)] = intlab[i - 1];
  // Sorted order of the labels 10, 20, 30, 40: levels 2, 4, 3, 1.
  const int32_t sorted[] = {2, 4, 3, 1};
  for (int i = 1; i <= 4; ++i) ints_[static_cast<size_t>(2 * (300 + i) - 2)] = sorted[i - 1];
  struct Case {
    int32_t t;
    double v;
    std::string text;
    double stored;
  };
  const std::vector<Case> cases = {
      {A, 3, "a3", 3},
      {A, 7, "Level_7", 7},
      {A, 9, "9", 9},   // outside the list: its number
      {A, 0, "0", 0},
      {C, 1, "          10        ", 10},  // sorted position 1 holds level 2, label 10
      {C, 4, "          40        ", 40},
      {x, 2.000001, "2", 2.000001},
      {x, 2.5, "      2.5000        ", 2.5},
  };
  for (const Case& c : cases) {
    const kp::Label l = label(c.t, c.v);
    EXPECT_EQ(l.text.substr(0, c.text.size()), c.text) << c.t << " " << c.v;
    EXPECT_EQ(kv::rtrim(l.text), kv::rtrim(c.text)) << c.t << " " << c.v;
    EXPECT_DOUBLE_EQ(l.stored, c.stored) << c.t << " " << c.v;
  }
  // An alphanumeric list with a sort map: the sorted label, the level kept.
  kv::ListKey(reord::fllkey, 1).sort() = 300;
  for (int i = 1; i <= 4; ++i) ints_[static_cast<size_t>(2 * (300 + i) - 2)] = sorted[i - 1];
  const kp::Label s = label(A, 1);
  EXPECT_EQ(kv::rtrim(s.text), "a2");
  EXPECT_DOUBLE_EQ(s.stored, 1);
  // Pedigree identities through the identifier table.
  facode::trbase(cb) = -1;
  pedalfsize::numids = 3;
  workin::nan = 3;
  ids_ = {1001, 1002, 1003};
  const kp::Label p = label(B, 2);
  EXPECT_EQ(kv::trim(p.text), "1002");
  EXPECT_EQ(label(B, 5).text, "5");
}

TEST_F(Labels, TraitsAndAssociationRows) {
  // Two traits named by the entries of y and z.
  model("y ~ mu A B");
  ASSERT_EQ(predict("PREDICT A"), 0);
  pvs();
  const int32_t trait = ++facode::nfact;
  alphacommon::factor(trait) = "Trait";
  facode::inter(1, trait) = -8;
  kp::base_record(1).FACT() = trait;
  responses_ = {1, 5};
  smllcm::dvec(1) = 2;
  int32_t level = 0, count = 0;
  kp::ReportArgs a = args();
  EXPECT_EQ(kv::rtrim(kp::flname(1, level, a, 1, 1, count).text), "z");
}

// A bivariate model: a table that does not name the traits factor has a
// row for every trait of every cell (the trait fastest, labelled with its
// response), as many as the design formed; averaging the traits or holding
// one gives a row per cell.
TEST_F(Report, TraitsNotNamedGiveARowPerTrait) {
  facode::ntrt = 2;
  model("y ~ Trait Trait.A Trait.B");
  facode::flevel(entry("Trait")) = 2;
  facode::flevel(entry("Trait.A")) = 6;
  facode::flevel(entry("Trait.B")) = 4;
  responses_ = {1, 5};  // the traits are y and z
  ASSERT_EQ(predict("PREDICT A"), 0) << pvs();
  ASSERT_EQ(predict("PREDICT A !AVERAGE Trait"), 0) << pvs();
  ASSERT_EQ(predict("PREDICT A Trait 2"), 0) << pvs();
  // A by B for each trait is a three-way table: no margins.
  ASSERT_EQ(predict("PREDICT A B !FITMARGIN"), 0) << pvs();
  pvs();
  std::vector<double> V6(36, 0.0), V3(9, 0.0), V12(144, 0.0), y12(12);
  for (size_t i = 0; i < 6; ++i) V6[7 * i] = 0.25 * static_cast<double>(i + 1);
  for (size_t i = 0; i < 3; ++i) V3[4 * i] = 0.5;
  for (size_t i = 0; i < 12; ++i) {
    V12[13 * i] = 1.0;
    y12[i] = static_cast<double>(i);
  }
  layout({{{10.0, 2.0, 11.0, 3.0, 12.0, 4.0}, V6, {}},
          {{6.0, 7.0, 8.0}, V3, {}},
          {{2.5, 3.5, 4.5}, V3, {}},
          {y12, V12, {}}});
  const std::string out = report();
  EXPECT_FALSE(has(out, "erroneous")) << out;
  // The tables, split at their separator lines.
  std::vector<std::string> tables;
  for (const auto& l : lines_of(out)) {
    if (has(l, " ---- ---- ---- ")) tables.emplace_back();
    if (!tables.empty()) tables.back() += l + "\n";
  }
  ASSERT_EQ(tables.size(), 4u) << out;
  // Rows: the labels in their 16-character columns and the value.
  auto rows_of = [](const std::string& t) {
    std::vector<std::pair<std::string, double>> r;
    for (const auto& l : lines_of(t)) {
      if (l.size() < 40 || l.back() != 'E') continue;
      double v = 0, se = 0;
      std::string code;
      parse_row(l, v, se, code);
      std::string labels;
      for (size_t c = 1; c + 16 <= l.size() - 32; c += 16) labels += std::string(kv::trim(l.substr(c, 16))) + "/";
      r.push_back({labels, v});
    }
    return r;
  };
  using Rows = std::vector<std::pair<std::string, double>>;
  EXPECT_EQ(rows_of(tables[0]), (Rows{{"1/y/", 10.0}, {"1/z/", 2.0}, {"2/y/", 11.0},
                                      {"2/z/", 3.0}, {"3/y/", 12.0}, {"3/z/", 4.0}}));
  EXPECT_TRUE(has(tables[0], " A               Trait           Predicted_Value")) << tables[0];
  EXPECT_FALSE(has(tables[0], "Predicted values of"));
  EXPECT_EQ(rows_of(tables[1]), (Rows{{"1/", 6.0}, {"2/", 7.0}, {"3/", 8.0}}));
  EXPECT_TRUE(has(tables[1], "Trait")) << tables[1];
  EXPECT_EQ(rows_of(tables[2]), (Rows{{"1/", 2.5}, {"2/", 3.5}, {"3/", 4.5}}));
  EXPECT_TRUE(has(tables[2], " Predicted values of z\n")) << tables[2];
  EXPECT_TRUE(has(tables[3], " !FITMARGIN qualifer not available for 3-way interactions")) << tables[3];
  const auto r4 = rows_of(tables[3]);
  ASSERT_EQ(r4.size(), 12u) << tables[3];
  EXPECT_EQ(r4[3], (std::pair<std::string, double>{"1/2/z/", 3.0}));
}

TEST_F(Report, TenLabelColumnsGiveDecimalSuffixes) {
  // Ten two-level factors: the tenth column is Variable_10 / Identifier_10.
  std::string names;
  for (int i = 1; i <= 10; ++i) {
    const std::string n = "F" + std::to_string(i);
    field(n, 2, {1, 1.5, 2, 0.5});
    names += " " + n;
  }
  model("y ~ mu" + names);
  ASSERT_EQ(predict("PREDICT" + names), 0) << pvs();
  pvs();
  const int32_t n = 1024;
  std::vector<double> y(n), V(static_cast<size_t>(n) * n, 0.0);
  for (int32_t i = 0; i < n; ++i) {
    y[static_cast<size_t>(i)] = i;
    V[static_cast<size_t>(i) * n + static_cast<size_t>(i)] = 1.0;
  }
  layout({{y, V, {}}});
  xml_on();
  const std::string out = report();
  const std::string x = xml();
  EXPECT_TRUE(has(x, "<Variable_9>F9</Variable_9>"));
  EXPECT_TRUE(has(x, "<Variable_10>F10</Variable_10>"));
  EXPECT_TRUE(has(x, "<Identifier_10>2</Identifier_10>"));
  EXPECT_FALSE(has(x, "_:"));
  std::string why;
  EXPECT_TRUE(balanced(x, why)) << why;
  // The last row: every factor at level 2 in its 16-character column.
  std::string last = " ";
  for (int i = 0; i < 10; ++i) last += "2" + std::string(15, ' ');
  last += kv::ffmt::F(1023.0, 15, 4) + kv::ffmt::F(1.0, 15, 4) + " E";
  EXPECT_TRUE(has(out, "\n" + last + "\n")) << out.substr(out.size() - 600);
  EXPECT_FALSE(has(out, "erroneous"));
}

TEST_F(Report, PlotHookReceivesTheStoredRows) {
  static std::vector<double> got;
  static int32_t columns = 0, rows = 0, statement = 0;
  got.clear();
  kp::zkvprt_hook = [](const kp::PlotRequest& r) {
    columns = r.columns;
    rows = r.nrows;
    statement = r.statement;
    got.assign(r.rows.data(), r.rows.data() + r.rows.size());
  };
  model("y ~ mu A B x");
  ASSERT_EQ(predict("PREDICT A !PLOT"), 0);
  ASSERT_EQ(predict("PREDICT A !PLOT"), 0);
  pvs();
  layout({{{10.5, 12.25, 9.125}, kV3, {}}, {{1.0, 2.0, 3.0}, kV3, {}}});
  // Without the residual-analysis switch there is no plot.
  report();
  EXPECT_EQ(rows, 0);
  worklg::resan = true;
  report();
  EXPECT_EQ(statement, 2);
  EXPECT_EQ(columns, 3);
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(got, (std::vector<double>{1.0, 0.5, 1, 2.0, 0.6, 2, 3.0, 0.7, 3}));
  // The stand-in of a build without the plot says so.
  kp::zkvprt_hook = &kp::plot_not_in_build;
  log();
  report();
  EXPECT_TRUE(has(log(), " Notice: The prediction plot of PREDICT   1 is not in this build\n"));
}

TEST_F(Report, AssociationRowsJoinTheOuterLabel) {
  model("y ~ mu A C");
  ASSERT_EQ(predict("PREDICT C"), 0);
  pvs();
  // A (regions r1..r3) and C (sites s1..s4) with their level lists.
  const int32_t ca = facode::inter(3, A) + 1, cc = facode::inter(3, C) + 1;
  facode::trbase(ca) = 1;
  facode::trbase(cc) = 2;
  kv::ListKey(reord::fllkey, 1).set(0, 3, 0, ca);
  kv::ListKey(reord::fllkey, 2).set(3, 4, 0, cc);
  const std::string labels[] = {"r1", "r2", "r3", "s1", "s2", "s3", "s4"};
  for (int i = 0; i < 7; ++i) std::copy_n((labels[i] + std::string(14, ' ')).begin(), 16, alpha_.begin() + 16 * i);
  int32_t ra = 0, rc = 0;
  for (int32_t k = 1; k <= workin::nfinmd; ++k) {
    if (kp::base_record(k).FACT() == A) ra = k;
    if (kp::base_record(k).FACT() == C) rc = k;
  }
  // The block the design hands back: one group, A then C nested in it;
  // C's equations follow equation 10, its sites in regions 1, 2, 2, 3.
  assoc_.assign(27 + 20, 0);
  assoc_[0] = 8;
  assoc_[1] = 2;
  assoc_[3] = ra;
  assoc_[4] = rc;
  assoc_[11] = 6;
  assoc_[12] = 10;
  assoc_[19] = 3;
  assoc_[20] = 4;
  const int nest[] = {1, 2, 2, 3};
  for (int l = 1; l <= 4; ++l) assoc_[static_cast<size_t>(27 + 10 + l - 1)] = nest[l - 1];
  assoc_length_ = static_cast<int64_t>(assoc_.size());
  layout({{{1.0, 2.0, 3.0, 4.0}, std::vector<double>{0.25, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 0.25}, {}}});
  xml_on();
  const std::string out = report();
  const std::string x = xml();
  // The outer label takes a column of its own after the ";".
  EXPECT_TRUE(has(out, "\n s3;r2" + std::string(14, ' ') + kv::ffmt::F(3.0, 15, 4) + kv::ffmt::F(0.5, 15, 4) + " E\n")) << out;
  EXPECT_TRUE(has(out, "\n s1;r1")) << out;
  EXPECT_TRUE(has(out, "\n s4;r3")) << out;
  EXPECT_TRUE(has(x, "<Identifier>s3;r2</Identifier>")) << x;
}

TEST_F(Report, TurningPointsStartAtTheStatementsSlot) {
  model("y ~ mu A x");
  ASSERT_EQ(predict("PREDICT x 1 2 3 4 5 !TUR 3"), 0);
  pvs();
  std::vector<double> V(25, 0.0);
  for (int i = 0; i < 5; ++i) V[static_cast<size_t>(6 * i)] = 0.01;
  // A peak near x = 3.3, well above its standard errors.
  layout({{{1.0, 4.0, 5.0, 4.5, 2.0}, V, {}}});
  facode::numturnpt = 9;
  facode::turnpt(1, 3) = 7.0;
  const std::string out = report();
  EXPECT_TRUE(has(out, " Notice: A turning point is at")) << out;
  EXPECT_TRUE(has(out, " for x")) << out;
  // The table's points start at its own slot 3.
  EXPECT_EQ(facode::numturnpt, 3);
  EXPECT_GT(facode::turnpt(1, 3), 2.5);
  EXPECT_LT(facode::turnpt(1, 3), 4.0);
  // Values small beside their standard errors are not searched: the slot
  // stays marked as empty.
  SetUp();
  model("y ~ mu A x");
  ASSERT_EQ(predict("PREDICT x 1 2 3 !TUR"), 0);
  pvs();
  layout({{{0.01, 0.03, 0.02}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {}}});
  facode::numturnpt = 5;
  EXPECT_FALSE(has(report(), "turning point"));
  EXPECT_EQ(facode::numturnpt, 0);
  EXPECT_EQ(facode::turnpt(1, 1), kv::kMissing);
}

// Margins of a 3 x 2 table whose cell (A2, B1) is not estimable.  The cell
// values 2(a - 1) + b are additive, so the fitted cell is 3 whatever it held.
// Expected margins and standard errors from R (ordinary least squares on the
// five estimable cells in sum-to-zero coding, V = 0.04 I):
//   d <- data.frame(A=factor(c(1,1,2,3,3)), B=factor(c(1,2,2,1,2)), y=c(1,2,4,5,6))
//   X <- model.matrix(~A+B, d, contrasts.arg=list(A="contr.sum", B="contr.sum"))
//   XtXi <- solve(crossprod(X)); b <- XtXi %*% crossprod(X, d$y)
//   L <- rbind(B1=c(1,0,0,1), B2=c(1,0,0,-1), A1=c(1,1,0,0), A2=c(1,0,1,0),
//              A3=c(1,-1,-1,0), A2B1=c(1,0,1,1))
//   cbind(L %*% b, sqrt(diag(L %*% (0.04 * XtXi) %*% t(L))))
// B1 3 0.1632993, B2 4 0.1154701, A1 1.5 0.1414214, A2 3.5 0.2236068,
// A3 5.5 0.1414214, (A2, B1) 3 0.2828427.
TEST_F(Report, MarginsOfATwoWayTableAndTooLittleWorkspace) {
  model("y ~ mu A B x");
  ASSERT_EQ(predict("PREDICT A B !FITMARGIN !AL"), 0);
  pvs();
  std::vector<double> V(36, 0.0);
  for (int i = 0; i < 6; ++i) V[static_cast<size_t>(7 * i)] = 0.04;
  layout({{{1, 2, 99, 4, 5, 6}, V, {1, 1, -1, 1, 1, 1}}});
  kp::ReportArgs a = args();
  // Six predictions in a 3 x 2 table need (a / 3) / 2 >= 3 words.
  a.available = 17;
  kp::zkvprr(a);
  std::string out = pvs();
  // The fast factor's margins first, then the slow factor's, each with its
  // heading and the SED line; margins through the missing cell carry N.
  EXPECT_TRUE(has(out, "\n B               Predicted_Value Standard_Error Ecode\n"
                       " 1                        3.0000         0.1633 N\n"
                       " 2                        4.0000         0.1155 E\n"
                       " SED: Overall Standard Error of Difference not available\n\n"
                       " A               Predicted_Value Standard_Error Ecode\n"
                       " 1                        1.5000         0.1414 E\n"
                       " 2                        3.5000         0.2236 N\n"
                       " 3                        5.5000         0.1414 E\n"
                       " SED: Overall Standard Error of Difference not available\n\n"
                       " A               B               Predicted_Value"))
      << out;
  // The cell itself gets the additive fit and its code N, and the note.
  EXPECT_TRUE(has(out, "\n 2               1                        3.0000         0.2828 N\n")) << out;
  EXPECT_TRUE(has(out, " An Ecode value of N means that the prediction is obtained by \n"
                       "          assuming missing interaction effects are zero.\n"))
      << out;
  EXPECT_TRUE(has(out, " Notice: Insufficient workspace to invert Var(PredVals)\n          Have 17 Need 27\n")) << out;

  // A whole level of A not estimable: the additive model has no A2 effect.
  // The fit fails, and the cells keep * (they are printed under !AL).
  SetUp();
  model("y ~ mu A B x");
  ASSERT_EQ(predict("PREDICT A B !FITMARGIN !AL"), 0);
  pvs();
  layout({{{1, 2, 3, 4, 5, 6}, V, {1, 1, -1, -1, 1, 1}}});
  out = report();
  EXPECT_TRUE(has(out, "\n Attempt to fit margins failed with code    1\n")) << out;
  EXPECT_EQ(with(out, " 2               1 ").size(), 1u) << out;
  EXPECT_EQ(with(out, " 2               1 ")[0].back(), '*');
  EXPECT_FALSE(has(out, "An Ecode value of N"));

  // A limit below r + c: code -1.
  SetUp();
  model("y ~ mu A B x");
  ASSERT_EQ(predict("PREDICT A B !FITMARGIN"), 0);
  pvs();
  layout({{{1, 2, 3, 4, 5, 6}, V, {}}});
  a = args();
  a.margin_limit = 4;
  kp::zkvprr(a);
  EXPECT_TRUE(has(pvs(), "\n Attempt to fit margins failed with code   -1\n"));

  // Three classify factors: no margins.
  SetUp();
  model("y ~ mu A B D x");
  ASSERT_EQ(predict("PREDICT A B D !FITMARGIN"), 0);
  pvs();
  std::vector<double> V3(144, 0.0);
  for (int i = 0; i < 12; ++i) V3[static_cast<size_t>(13 * i)] = 0.04;
  layout({{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, V3, {}}});
  out = report();
  EXPECT_TRUE(has(out, "\n !FITMARGIN qualifer not available for 3-way interactions\n")) << out;
  EXPECT_FALSE(has(out, "Attempt to fit margins"));
  EXPECT_FALSE(has(out, "\n A               Predicted_Value")) << out;
}

}  // namespace
