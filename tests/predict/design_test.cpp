// The prediction design against rows written here from the rules of the
// design: statements read by the real parser against a model read by the
// real model-statement parser, the rows formed by zkvprd and read back from
// the node pool into a dense matrix D (prediction x equation), compared
// with D built by hand.  Also the storage rules (ascending lists, one node
// per equation and prediction), the PCODE table and its limit, the node
// pool limit, the variance profile counts and the messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <tuple>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "absorb_fixture.h"
#include "fixture.h"
#include "foundation/blocks/ecode.h"
#include "design/qtlinterval.h"
#include "foundation/blocks/markercommon.h"
#include "predict/cells.h"
#include "predict/design.h"

namespace {

using namespace predtest;
namespace kp = kv::predict;
using Matrix = std::vector<std::vector<double>>;

// Spline points of x and their basis rows: row i, column j = i + j/10.
const std::vector<double> kKnots = {0.5, 3.0, 6.0, 9.5};
double spl_row(int32_t i, int32_t j) { return i + 0.1 * j; }
// Polynomial points of z and basis: point i, column j = i·j - 0.5.
const std::vector<double> kZPoints = {1.0, 2.5, 4.0};
double pol_row(int32_t i, int32_t j) { return i * j - 0.5; }

class Design : public PredictTest {
 protected:
  // The model, its equation numbering and the point tables.
  void use_model(const std::string& text) {
    model(text);
    spl = entry("spl(x)");
    pol = entry("pol(z,2)");
    if (spl > 0) {
      function_points(spl, 1, kKnots);
      facode::flevel(spl) = 2;
      workin::kzbkey(2) = 20 + 4;  // the rows follow the 4 points
      for (int32_t i = 1; i <= 4; ++i)
        for (int32_t j = 1; j <= 2; ++j) points_[static_cast<size_t>(24 + (i - 1) * 2 + j - 1)] = spl_row(i, j);
    }
    if (pol > 0) {
      function_points(pol, 2, kZPoints);
      facode::flevel(pol) = 2;
      workin::kzbkey(5) = 40 + 3;
      for (int32_t j = 1; j <= 2; ++j)
        for (int32_t i = 1; i <= 3; ++i) points_[static_cast<size_t>(43 + (j - 1) * 3 + i - 1)] = pol_row(i, j);
    }
    number();
  }
  // The equation numbering of the model terms.
  void number() {
    base_.clear();
    int32_t b = 1;
    tyfact_.assign(static_cast<size_t>(workin::nfactp), 0);
    for (int32_t t = 1; t <= workin::nfactp; ++t) {
      const int32_t e = workin::neword(t);
      base_[std::string(alphacommon::factor(e).trimmed())] = b;
      // An and( term adds onto the equations of the term before it.
      if (facode::inter(1, e) != -12) b += facode::flevel(e);
      tyfact_[static_cast<size_t>(t - 1)] = facode::gammas(t) != 0.0 ? 1 : 0;
    }
    neq = b;
    submds_.assign(static_cast<size_t>(workin::nfactp), 0);
  }
  // Equation of level l of the term named `term`.
  int32_t eq(const std::string& term, int32_t l) const { return base_.at(term) + l; }

  // Data records: each a list of (equation, coefficient) after the response.
  void records(const std::vector<std::vector<std::pair<int32_t, double>>>& rows) {
    coef_.clear();
    eqn_.clear();
    key_.clear();
    for (const auto& r : rows) {
      key_.push_back(static_cast<int32_t>(coef_.size()));
      coef_.push_back(10.0);
      eqn_.push_back(1);
      for (auto [e, c] : r) {
        eqn_.push_back(e);
        coef_.push_back(c);
      }
    }
    coef_.push_back(0.0);
    eqn_.push_back(0);
  }

  int32_t design(int32_t limit = 1000, int32_t pool = 100000) {
    ecode::pvdsgn.grow(pool);
    workin::mxlenpd = pool;
    pcode_.assign(static_cast<size_t>(2 * limit + 2), -7);
    args_ = kp::PrdArgs{};
    args_.coef = kv::RealView(coef_.data(), static_cast<int64_t>(coef_.size()));
    args_.eqn = kv::IntView(eqn_.data(), static_cast<int64_t>(eqn_.size()));
    args_.key = kv::IntView(key_.data(), std::max<int64_t>(1, static_cast<int64_t>(key_.size())));
    args_.nrow = static_cast<int32_t>(key_.size());
    args_.lyxz = static_cast<int64_t>(coef_.size()) - 1;
    args_.neq = neq;
    args_.lbin = reord::lbin;
    args_.submds = kv::IntView(submds_.data(), static_cast<int64_t>(submds_.size()));
    args_.tyfact = kv::IntView(tyfact_.data(), static_cast<int64_t>(tyfact_.size()));
    args_.x = kv::RealView(points_.data(), static_cast<int64_t>(points_.size()));
    args_.xi = kv::IntView(xi_.data(), static_cast<int64_t>(xi_.size()));
    args_.mkrdta = mkrdta_;
    args_.bisquare_layout = bisquare_;
    args_.summary = smllcm::gcvlabequivsummry.view();
    args_.pcode = kv::IntView(pcode_.data(), 2 * int64_t{limit});
    args_.pcode_limit = limit;
    args_.space = space_;
    args_.pvslu = units::kPvs;
    args_.dvmdlu = units::kLog;
    return kp::zkvprd(args_);
  }

  // The rows of the pool as D (predictions 1..npvals), checking on the way
  // that every equation list ascends strictly.
  Matrix rows() {
    Matrix d(static_cast<size_t>(workin::npvals), std::vector<double>(static_cast<size_t>(neq), 0.0));
    for (int32_t e = 1; e <= neq; ++e) {
      if (ecode::pvdsgn(e).column <= 0) continue;
      int32_t last = 0;
      for (int32_t n = e; n >= 1; n = ecode::pvdsgn(n).next) {
        const tylinklist& node = ecode::pvdsgn(n);
        EXPECT_GT(node.column, last) << "equation " << e;
        last = node.column;
        if (node.column >= 1 && node.column <= workin::npvals)
          d[static_cast<size_t>(node.column - 1)][static_cast<size_t>(e - 1)] = node.value;
        if (node.next <= 0) break;
      }
    }
    return d;
  }

  // The first n rows of D as a prediction design, with their table codes.
  praf::Design absorb_design(const Matrix& D, int32_t n) const {
    praf::Design d(n);
    for (int32_t p = 1; p <= n; ++p) {
      for (int32_t e = 1; e <= neq; ++e)
        if (D[static_cast<size_t>(p - 1)][static_cast<size_t>(e - 1)] != 0.0)
          d.rows[static_cast<size_t>(p)][e] = D[static_cast<size_t>(p - 1)][static_cast<size_t>(e - 1)];
      d.first[static_cast<size_t>(p)] = pcode_[static_cast<size_t>(2 * p - 1)];
    }
    return d;
  }

  // d absorbed into the equations m (m(1, 1) = y'y, m(e, 1) the right-hand
  // sides) factorised in the random order of each seed: the values and the
  // variance matrix equal L b and L C^- L' of the dense reference over the
  // equations 2..neq, the aliased ones left out of the generalised inverse;
  // row(p) is L's row p by equation (column e-1).  more(c) checks what else
  // a test knows of each call.
  void expect_absorbed(const kvref::Mat& m, const praf::Design& d, const std::vector<uint64_t>& seeds,
                       const std::function<std::vector<double>(int32_t)>& row,
                       const std::function<void(const praf::Call&)>& more = {}) const {
    for (uint64_t seed : seeds) {
      SCOPED_TRACE("order " + std::to_string(seed));
      const praf::Factored fa(praf::system_of(m, 1), absfix::random_order(neq, 1, seed));
      praf::Call c(fa, d);
      ASSERT_EQ(kp::zkvpra(c.a), 0);
      std::vector<int> all;
      for (int e = 2; e <= neq; ++e) all.push_back(e);
      const kvref::Mat G = praf::ginverse(kvref::select(m, all, all), fa.aliased());
      std::vector<double> b(static_cast<size_t>(neq), 0.0);
      for (int i = 1; i <= neq - 1; ++i)
        for (int j = 1; j <= neq - 1; ++j) b[static_cast<size_t>(i)] += G(i, j) * m(j + 1, 1);
      for (int32_t p = 1; p <= d.n; ++p) {
        const std::vector<double> lp = row(p);
        double v = 0.0;
        for (int e = 2; e <= neq; ++e) v += lp[static_cast<size_t>(e - 1)] * b[static_cast<size_t>(e - 1)];
        EXPECT_GT(c.first(p), 0) << "estimable, prediction " << p;
        EXPECT_NEAR(c.a.pv(p), v, 1e-9) << "value of prediction " << p;
        for (int32_t q = 1; q <= p; ++q) {
          const std::vector<double> lq = row(q);
          double w = 0.0;
          for (int i = 2; i <= neq; ++i)
            for (int j = 2; j <= neq; ++j)
              w += lp[static_cast<size_t>(i - 1)] * G(i - 1, j - 1) * lq[static_cast<size_t>(j - 1)];
          EXPECT_NEAR(c.var(p, q), w, 1e-9) << "variance (" << p << ", " << q << ")";
        }
      }
      if (more) more(c);
    }
  }
  std::vector<double> zero() const { return std::vector<double>(static_cast<size_t>(neq), 0.0); }
  static void expect_row(const std::vector<double>& got, const std::vector<double>& want, const std::string& what,
                         double tol = 0.0) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t e = 0; e < got.size(); ++e) {
      if (tol == 0.0)
        EXPECT_EQ(got[e], want[e]) << what << ", equation " << e + 1;
      else
        EXPECT_NEAR(got[e], want[e], tol) << what << ", equation " << e + 1;
    }
  }

  int32_t spl = 0, pol = 0, neq = 0;
  std::map<std::string, int32_t> base_;
  std::vector<int32_t> tyfact_, submds_, key_, eqn_, pcode_;
  std::vector<double> coef_;
  std::vector<int32_t> xi_ = std::vector<int32_t>(100, 0);
  int64_t mkrdta_ = 0;
  int64_t space_ = 100000;
  std::function<const BisquareLayout*(int32_t)> bisquare_;
  kp::PrdArgs args_;
};

constexpr const char* kModel = "y ~ mu A B x A.B spl(x) !r C D.x";

TEST_F(Design, FixedFactorCovariateAndSpline) {
  use_model(kModel);
  records({});
  ASSERT_EQ(predict("predict A"), 0) << pvs();
  ASSERT_EQ(predict("predict x 5 6 !SED"), 0) << pvs();
  ASSERT_EQ(design(), 0) << pvs();
  const Matrix D = rows();
  ASSERT_EQ(workin::npvals, 3 + 1 + 2);
  // predict A: B averaged (1/2), x at its mean 4, the fixed spline as the
  // mean of its four rows, the random C and D.x left out.
  std::vector<double> sum = zero();
  for (int32_t l = 1; l <= 3; ++l) {
    std::vector<double> r = zero();
    r[0] = 0.0;
    r[static_cast<size_t>(eq("mu", 1) - 1)] = 1.0;
    r[static_cast<size_t>(eq("A", l) - 1)] = 1.0;
    for (int32_t b = 1; b <= 2; ++b) {
      r[static_cast<size_t>(eq("B", b) - 1)] = 0.5;
      r[static_cast<size_t>(eq("A.B", l + (b - 1) * 3) - 1)] = 0.5;
    }
    r[static_cast<size_t>(eq("x", 1) - 1)] = 4.0;
    for (int32_t j = 1; j <= 2; ++j) {
      double m = 0.0;
      for (int32_t i = 1; i <= 4; ++i) m += spl_row(i, j) / 4.0;
      r[static_cast<size_t>(eq("spl(x)", j) - 1)] = m;
    }
    expect_row(D[static_cast<size_t>(l - 1)], r, "A level " + std::to_string(l), 1e-14);
    for (size_t e = 0; e < r.size(); ++e) sum[e] += r[e];
  }
  // The extra prediction of a variances-only statement: the summed rows.
  expect_row(D[3], sum, "weighted sum", 1e-14);
  EXPECT_EQ(pcode_[2 * 4 - 2], 0);
  EXPECT_EQ(pcode_[2 * 4 - 1], 4);
  for (int32_t p = 1; p <= 3; ++p) EXPECT_EQ(pcode_[static_cast<size_t>(2 * p - 1)], p);
  // predict x 5 6 with !SED: first(p) is the table's first prediction.
  for (int32_t k = 0; k < 2; ++k) {
    const double v = k == 0 ? 5.0 : 6.0;
    std::vector<double> r = zero();
    r[static_cast<size_t>(eq("mu", 1) - 1)] = 1.0;
    for (int32_t a = 1; a <= 3; ++a) r[static_cast<size_t>(eq("A", a) - 1)] = 1.0 / 3.0;
    for (int32_t b = 1; b <= 2; ++b) r[static_cast<size_t>(eq("B", b) - 1)] = 0.5;
    for (int32_t c = 1; c <= 6; ++c) r[static_cast<size_t>(eq("A.B", c) - 1)] = 1.0 / 6.0;
    r[static_cast<size_t>(eq("x", 1) - 1)] = v;
    // 5 lies between knots 3 and 6: r = (6 - 5)/3 of row 2; 6 is knot 3.
    for (int32_t j = 1; j <= 2; ++j)
      r[static_cast<size_t>(eq("spl(x)", j) - 1)] =
          k == 0 ? (1.0 / 3.0) * spl_row(2, j) + (2.0 / 3.0) * spl_row(3, j) : spl_row(3, j);
    expect_row(D[static_cast<size_t>(4 + k)], r, "x = " + std::to_string(v), 1e-14);
    EXPECT_EQ(pcode_[static_cast<size_t>(2 * (5 + k) - 1)], 5);
  }
  // Variance profiles: 3 + 1 for the first, 2·3/2 for the second.
  EXPECT_EQ(workin::lenprc, 4 + 3);
  EXPECT_EQ(kp::Statement(1).debug(), 3);
  EXPECT_EQ(kp::Statement(2).debug(), 6);
}

TEST_F(Design, AveragingWeightsAndRandomTerms) {
  use_model(kModel);
  records({});
  struct Case {
    std::string text;
    // Coefficients at (term, level) of the first prediction.
    std::vector<std::tuple<std::string, int32_t, double>> expected;
  };
  const double spl1 = (spl_row(1, 1) + spl_row(2, 1) + spl_row(3, 1) + spl_row(4, 1)) / 4.0;
  const double spl2 = (spl_row(1, 2) + spl_row(2, 2) + spl_row(3, 2) + spl_row(4, 2)) / 4.0;
  const std::vector<Case> cases = {
      // Weights summing to 0.9 scale every term without B by 0.9.
      {"predict A !AVERAGE B 0.5 0.4",
       {{"mu", 1, 0.9}, {"A", 1, 0.9}, {"B", 1, 0.5}, {"B", 2, 0.4}, {"x", 1, 3.6}, {"A.B", 1, 0.5},
        {"A.B", 4, 0.4}, {"spl(x)", 1, 0.9 * spl1}, {"spl(x)", 2, 0.9 * spl2}}},
      // The random C included: averaged over its 4 levels; D.x still out.
      {"predict A !USE C",
       {{"mu", 1, 1.0}, {"A", 1, 1.0}, {"B", 1, 0.5}, {"B", 2, 0.5}, {"x", 1, 4.0}, {"A.B", 1, 0.5},
        {"A.B", 4, 0.5}, {"spl(x)", 1, spl1}, {"spl(x)", 2, spl2}, {"C", 1, 0.25}, {"C", 2, 0.25},
        {"C", 3, 0.25}, {"C", 4, 0.25}}},
      // C at a level enters; D.x (D averaged) stays out.
      {"predict C 3",
       {{"mu", 1, 1.0}, {"A", 2, 1.0 / 3.0}, {"B", 1, 0.5}, {"x", 1, 4.0}, {"A.B", 6, 1.0 / 6.0},
        {"spl(x)", 1, spl1}, {"C", 3, 1.0}}},
      // D given: D.x enters at the mean of x.
      {"predict A D 2",
       {{"mu", 1, 1.0}, {"A", 1, 1.0}, {"B", 1, 0.5}, {"x", 1, 4.0}, {"A.B", 1, 0.5}, {"D.x", 2, 4.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TearDown();
    SetUp();
    use_model(kModel);
    records({});
    ASSERT_EQ(predict(c.text + " !SED"), 0) << pvs();
    ASSERT_EQ(design(), 0) << pvs();
    const Matrix D = rows();
    std::vector<double> want = zero();
    for (const auto& [term, l, v] : c.expected) want[static_cast<size_t>(eq(term, l) - 1)] = v;
    // Only the named equations are checked, plus that C and D.x are
    // absent where the case does not name them.
    for (const auto& [term, l, v] : c.expected)
      EXPECT_NEAR(D[0][static_cast<size_t>(eq(term, l) - 1)], v, 1e-14) << term << " " << l;
    bool names_c = false, names_d = false;
    for (const auto& [term, l, v] : c.expected) {
      names_c = names_c || term == "C";
      names_d = names_d || term == "D.x";
    }
    for (int32_t l = 1; l <= 4 && !names_c; ++l) EXPECT_EQ(D[0][static_cast<size_t>(eq("C", l) - 1)], 0.0);
    for (int32_t l = 1; l <= 2 && !names_d; ++l) EXPECT_EQ(D[0][static_cast<size_t>(eq("D.x", l) - 1)], 0.0);
  }
}

TEST_F(Design, MoreWeightsThanLevelsGiveTheNotice) {
  use_model(kModel);
  records({});
  ASSERT_EQ(predict("predict A !AVERAGE B 0.2 0.3 0.5"), 0) << pvs();
  pvs();
  ASSERT_EQ(design(), 0);
  const std::string text = pvs();
  EXPECT_TRUE(has(text, " Notice: In averaging B with 2 levels for PREDICT   1\n" + std::string(10, ' ') +
                            "any excess weights are ignored and any shortfall are treated as ZERO.\n"))
      << text;
  // Only the first two weights are used; their total 0.5 scales mu.
  const Matrix D = rows();
  EXPECT_DOUBLE_EQ(D[0][static_cast<size_t>(eq("B", 2) - 1)], 0.3);
  EXPECT_DOUBLE_EQ(D[0][static_cast<size_t>(eq("mu", 1) - 1)], 0.5);
}

TEST_F(Design, DataWeightsCoverOnlyLevelsWithData) {
  use_model(kModel);
  // B level 2 has no data; a record with a missing response does not count.
  records({{{eq("B", 1), 1.0}}, {{eq("B", 1), 1.0}}});
  ASSERT_EQ(predict("predict A !SED"), 0) << pvs();
  // Data-derived weights for B: its record's AWTS set, NWTS 0.
  for (int32_t k = 1; k <= workin::nfinmd; ++k)
    if (kp::base_record(k).FACT() == B) kp::block_record(1, k).AWTS() = 1;
  ASSERT_EQ(design(), 0) << pvs();
  const Matrix D = rows();
  EXPECT_EQ(D[0][static_cast<size_t>(eq("B", 1) - 1)], 1.0);
  EXPECT_EQ(D[0][static_cast<size_t>(eq("B", 2) - 1)], 0.0);
  EXPECT_EQ(D[0][static_cast<size_t>(eq("A.B", 1) - 1)], 1.0);
  EXPECT_EQ(D[0][static_cast<size_t>(eq("A.B", 4) - 1)], 0.0);
}

TEST_F(Design, RandomTermWithAFixedTermIsAveragedUnderRuleOne) {
  use_model("y ~ mu A C !r A.C");
  records({});
  ASSERT_EQ(predict("predict A !SED"), 0) << pvs();
  ASSERT_EQ(design(), 0) << pvs();
  Matrix D = rows();
  for (int32_t c = 1; c <= 4; ++c) EXPECT_DOUBLE_EQ(D[1][static_cast<size_t>(eq("A.C", 2 + (c - 1) * 3) - 1)], 0.25);
  // Excluded by the other rule.
  TearDown();
  SetUp();
  use_model("y ~ mu A C !r A.C");
  records({});
  ASSERT_EQ(predict("predict A !SED !EXRULE"), 0) << pvs();
  ASSERT_EQ(design(), 0) << pvs();
  D = rows();
  for (int32_t c = 1; c <= 12; ++c) EXPECT_EQ(D[1][static_cast<size_t>(eq("A.C", c) - 1)], 0.0);
}

TEST_F(Design, PolynomialAtTheNearestPointAndNotAveraged) {
  use_model("y ~ mu A pol(z,2)");
  records({});
  ASSERT_EQ(predict("predict z 3.2 !SED"), 0) << pvs();
  ASSERT_EQ(predict("predict A"), 0) << pvs();
  pvs();
  ASSERT_EQ(design(), 0);
  const Matrix D = rows();
  // 3.2 lies below the midpoint 3.25 of 2.5 and 4: point 2.
  for (int32_t j = 1; j <= 2; ++j) EXPECT_EQ(D[0][static_cast<size_t>(eq("pol(z,2)", j) - 1)], pol_row(2, j));
  EXPECT_EQ(kp::Statement(2).status(), -1);
  EXPECT_EQ(args_.nerrors, 1);
  EXPECT_EQ(args_.errors[0], 7);
  const std::string text = pvs();
  EXPECT_TRUE(has(text, " Predict statement  2 aborted: cannot average over pol(z,2)\n" + std::string(10, ' ') +
                            "Nominate a particular level of z to predict.\n"))
      << text;
}

TEST_F(Design, PcodeLimitAndTheSecondCall) {
  use_model(kModel);
  records({});
  ASSERT_EQ(predict("predict A"), 0) << pvs();
  ASSERT_EQ(predict("predict A B !SED"), 0) << pvs();
  pvs();
  // 4 predictions for the first; 4 + 6 + 1 > 10 for the second.
  ASSERT_EQ(design(10), 0);
  EXPECT_EQ(kp::Statement(1).status(), 0);
  EXPECT_EQ(kp::Statement(2).status(), -5);
  EXPECT_EQ(workin::npvals, 4);
  const Matrix first = rows();
  std::string text = pvs();
  EXPECT_TRUE(has(text, " Error: PCODE TABLE OVERFLOW [6 > 10]. PREDICT statement is 2 skipped.\n" +
                            std::string(8, ' ') + "This predict may work if all other PREDICT statements are omitted.\n"))
      << text;
  // The driver's second call with the doubled limit forms it.
  kp::Statement(2).status() = 0;
  ASSERT_EQ(design(20), 0);
  EXPECT_EQ(kp::Statement(2).status(), 0);
  EXPECT_EQ(workin::npvals, 10);
  const Matrix second = rows();
  for (int32_t p = 0; p < 4; ++p) expect_row(second[static_cast<size_t>(p)], first[static_cast<size_t>(p)], "earlier rows");
  // A statement alone above the limit.
  kp::Statement(2).status() = 0;
  ASSERT_EQ(design(6), 0);
  EXPECT_EQ(kp::Statement(2).status(), -5);
  text = pvs();
  EXPECT_TRUE(has(text, "This predict will need to be split into parts across several runs.")) << text;
}

TEST_F(Design, NodePoolFullAndNoStatement) {
  use_model(kModel);
  records({});
  ASSERT_EQ(design(), 0);
  EXPECT_EQ(workin::lenpd, neq);
  EXPECT_EQ(workin::npvals, 0);
  ASSERT_EQ(predict("predict A !SED"), 0) << pvs();
  ASSERT_EQ(design(1000, neq + 5), 0);
  EXPECT_EQ(kp::Statement(1).status(), -3);
  EXPECT_LE(workin::lenpd, neq + 5);
}

TEST_F(Design, UnequalParallelListsAbandonTheStatement) {
  use_model(kModel);
  records({});
  ASSERT_EQ(predict("predict A B !PARALLEL A B"), 0) << pvs();
  pvs();
  ASSERT_EQ(design(), 0);
  EXPECT_EQ(kp::Statement(1).status(), -1);
  EXPECT_EQ(args_.errors[0], 5);
  const std::string text = pvs();
  EXPECT_TRUE(has(text, " !PARALLEL qualifier argument lists are not all the same length.   1\n"
                        " Aborting PREDICT statement   1\n"))
      << text;
}

// Functions of x at given values and at the data mean (4), each against
// the closed form; pi is the single-precision value.
TEST_F(Design, FunctionsAtAValueAndAtTheMean) {
  use_model("y ~ mu log(x) sqrt(x) inv(x) cos(x,12) pow(x,0.5,1)");
  records({});
  ASSERT_EQ(predict("predict x 2 -1 !SED"), 0) << pvs();
  ASSERT_EQ(predict("predict mu !SED"), 0) << pvs();
  pvs();
  ASSERT_EQ(design(), 0) << pvs();
  const Matrix D = rows();
  const double pi = 3.1415927410125732;
  auto row = [&](double v) {
    std::vector<double> r = zero();
    r[static_cast<size_t>(eq("mu", 1) - 1)] = 1.0;
    r[static_cast<size_t>(eq("log(x)", 1) - 1)] = v > 0 ? std::log(v) : 0.0;
    r[static_cast<size_t>(eq("sqrt(x)", 1) - 1)] = v >= 0 ? std::sqrt(v) : 0.0;
    r[static_cast<size_t>(eq("inv(x)", 1) - 1)] = 1.0 / v;
    r[static_cast<size_t>(eq("cos(x,12)", 1) - 1)] = std::cos(2.0 * pi * v / 12.0);
    r[static_cast<size_t>(eq("pow(x,0.5,1)", 1) - 1)] = v + 1.0 > 0 ? std::sqrt(v + 1.0) : 0.0;
    return r;
  };
  expect_row(D[0], row(2.0), "x = 2", 1e-14);
  expect_row(D[1], row(-1.0), "x = -1", 1e-14);
  expect_row(D[2], row(4.0), "x at its mean", 1e-14);
  // log(-1) and sqrt(-1): two invalid arguments, given the value 0.
  EXPECT_EQ(args_.invalid, 2);
  const std::string text = pvs();
  EXPECT_TRUE(has(text, " Warning:      2 invalid arguments to sqrt(), log(), exp() and/or inv() model terms\n" +
                            std::string(10, ' ') + "have been given the result ZERO.\n"))
      << text;
  EXPECT_GE(zkverrlev(3), 1);
}

// exp( at x + constant = 35 is evaluated, 35.5 is invalid; cos( with a
// period of 0 counts as invalid and adds nothing.
TEST_F(Design, ExpLimitAndZeroPeriod) {
  use_model("y ~ mu log(x) cos(x,12)");
  const int32_t f = entry("log(x)");
  const int32_t c = entry("cos(x,12)");
  facode::inter(1, f) = -19;
  facode::faconst(c) = 0.0;
  records({});
  ASSERT_EQ(predict("predict x 35 35.5 !SED"), 0) << pvs();
  ASSERT_EQ(design(), 0) << pvs();
  const Matrix D = rows();
  EXPECT_EQ(D[0][static_cast<size_t>(eq("log(x)", 1) - 1)], std::exp(35.0));
  EXPECT_EQ(D[1][static_cast<size_t>(eq("log(x)", 1) - 1)], 0.0);
  EXPECT_EQ(D[0][static_cast<size_t>(eq("cos(x,12)", 1) - 1)], 0.0);
  EXPECT_EQ(args_.invalid, 1 + 2);
}

// and(x,2) adds twice the x coefficient onto x's own equation; averaged it
// gives the row of the statement at the data mean.
TEST_F(Design, AndTermMergesOntoTheTermBefore) {
  use_model("y ~ mu x and(x,2)");
  records({});
  ASSERT_EQ(predict("predict x 3 4 !SED"), 0) << pvs();
  ASSERT_EQ(predict("predict mu !SED"), 0) << pvs();
  ASSERT_EQ(design(), 0) << pvs();
  const Matrix D = rows();
  EXPECT_EQ(neq, 3);
  EXPECT_EQ(D[0], (std::vector<double>{0.0, 1.0, 9.0}));
  EXPECT_EQ(D[1], (std::vector<double>{0.0, 1.0, 12.0}));
  EXPECT_EQ(D[2], D[1]);
}

TEST_F(Design, AtConditionAndClassifyValuesOutsideTheLevels) {
  use_model("y ~ mu A at(A,2).x");
  records({});
  ASSERT_EQ(predict("predict A x 3 !SED"), 0) << pvs();
  ASSERT_EQ(predict("predict x 3 !SED"), 0) << pvs();
  ASSERT_EQ(design(), 0) << pvs();
  Matrix D = rows();
  const size_t at = static_cast<size_t>(eq("at(A,2).x", 1) - 1);
  EXPECT_EQ(D[0][at], 0.0);
  EXPECT_EQ(D[1][at], 3.0);
  EXPECT_EQ(D[2][at], 0.0);
  EXPECT_DOUBLE_EQ(D[3][at], 1.0);  // averaged: 1/3 of x = 3
  // A level that rounds to 0 or above 3 adds nothing for A.
  workdp::pvals(kp::block_record(1, 2).ADDR()) = 0.4;
  workdp::pvals(kp::block_record(1, 2).ADDR() + 2) = 3.6;
  ASSERT_EQ(design(), 0) << pvs();
  D = rows();
  for (int32_t l = 1; l <= 3; ++l) {
    EXPECT_EQ(D[0][static_cast<size_t>(eq("A", l) - 1)], 0.0);
    EXPECT_EQ(D[2][static_cast<size_t>(eq("A", l) - 1)], 0.0);
  }
  // at( a level beyond the factor's levels cannot be averaged.
  facode::inter(4, facode::inter(1, entry("at(A,2).x"))) = 5;
  pvs();
  ASSERT_EQ(design(), 0);
  EXPECT_EQ(kp::Statement(2).status(), -1);
  const std::string text = pvs();
  EXPECT_TRUE(has(text, " Failed to determine weight for ")) << text;
  EXPECT_TRUE(has(text, " Aborting PREDICT statement   2\n")) << text;
  EXPECT_EQ(args_.errors[0], 8);
  EXPECT_EQ(args_.errors[1], 9);
}

// Averaging over nested factors: A is the region (3 levels), C the site
// (8 levels): sites 1-3 in region 1, 4-5 in region 2, 6-8 in region 3,
// site 8 without data.
class Associate : public Design {
 protected:
  void SetUp() override {
    Design::SetUp();
    facode::flevel(C) = 8;
    facode::inter(1, C) = 8;
  }
  void data(const std::vector<std::pair<int32_t, int32_t>>& cells) {
    std::vector<std::vector<std::pair<int32_t, double>>> rows;
    for (auto [a, c] : cells) {
      std::vector<std::pair<int32_t, double>> r = {{eq("mu", 1), 1.0}, {eq("A", a), 1.0}, {eq("C", c), 1.0}};
      if (base_.count("C.A")) r.push_back({eq("C.A", c + (a - 1) * 8), 1.0});
      if (base_.count("A.C")) r.push_back({eq("A.C", a + (c - 1) * 3), 1.0});
      std::sort(r.begin(), r.end());
      rows.push_back(r);
    }
    records(rows);
  }
  void standard() { data({{1, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}, {2, 5}, {3, 6}, {3, 7}}); }
  static int32_t region(int32_t site) { return site <= 3 ? 1 : site <= 5 ? 2 : 3; }
  // The model on the standard data, its first statement the regions with
  // the sites associated.
  void regions(const std::string& model = "y ~ mu A C") {
    use_model(model);
    standard();
    ASSERT_EQ(predict("predict A !ASSOC A C !SED"), 0) << pvs();
  }
  // The regions' statement formed (three rows), the second skipped.
  static void expect_second_skipped() {
    EXPECT_EQ(kp::Statement(1).status(), 0);
    EXPECT_EQ(kp::Statement(2).status(), -1);
    EXPECT_EQ(workin::npvals, 3);
  }
};

TEST_F(Associate, SitesAveragedWithinRegionsAndRegionsFixedBySites) {
  ASSERT_NO_FATAL_FAILURE(regions());
  ASSERT_EQ(predict("predict C !SED"), 0) << pvs();
  ASSERT_EQ(design(), 0) << pvs();
  ASSERT_EQ(workin::npvals, 3 + 8);
  const Matrix D = rows();
  const std::vector<std::vector<int32_t>> with_data = {{1, 2, 3}, {4, 5}, {6, 7}};
  for (int32_t r = 1; r <= 3; ++r) {
    std::vector<double> want = zero();
    want[static_cast<size_t>(eq("mu", 1) - 1)] = 1.0;
    want[static_cast<size_t>(eq("A", r) - 1)] = 1.0;
    const auto& sites = with_data[static_cast<size_t>(r - 1)];
    for (int32_t c : sites) want[static_cast<size_t>(eq("C", c) - 1)] = 1.0 / static_cast<double>(sites.size());
    expect_row(D[static_cast<size_t>(r - 1)], want, "region " + std::to_string(r), 1e-15);
  }
  for (int32_t c = 1; c <= 8; ++c) {
    std::vector<double> want = zero();
    want[static_cast<size_t>(eq("mu", 1) - 1)] = 1.0;
    want[static_cast<size_t>(eq("C", c) - 1)] = 1.0;
    // The site without data has no region: the region is averaged.
    for (int32_t r = 1; r <= 3; ++r)
      if (c == 8 || r == region(c)) want[static_cast<size_t>(eq("A", r) - 1)] = c == 8 ? 1.0 / 3.0 : 1.0;
    expect_row(D[static_cast<size_t>(3 + c - 1)], want, "site " + std::to_string(c), 1e-15);
  }
  // The block for the row labels: one group of two, each site's region.
  const kp::AssociationBlock& blk = args_.association;
  ASSERT_EQ(blk.records.size(), 2u);
  EXPECT_EQ(blk.n1, 0);
  EXPECT_EQ(blk.n2, 2);
  for (int32_t c = 1; c <= 7; ++c) EXPECT_EQ(blk.nest[static_cast<size_t>(eq("C", c))], region(c)) << c;
  EXPECT_EQ(blk.nest[static_cast<size_t>(eq("C", 8))], 0);
}

TEST_F(Associate, NestingErrorsFormNoPrediction) {
  use_model("y ~ mu A C");
  data({{1, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}, {1, 4}, {3, 6}, {3, 7}});
  ASSERT_EQ(predict("predict A !ASSOC A C"), 0) << pvs();
  pvs();
  ASSERT_EQ(design(), 0);
  EXPECT_EQ(workin::npvals, 0);
  EXPECT_EQ(kp::Statement(1).status(), -1);
  EXPECT_EQ(args_.errors[0], 1);
  const std::string text = pvs();
  EXPECT_TRUE(has(text, " Warning: Nesting Error detected in PREDICT (unit      6)\n" + std::string(10, ' ') +
                            "Level       4 of the nested factor 2 is associated\n" + std::string(10, ' ') +
                            "with levels   0    2 and   0    1 of outer factor\n"))
      << text;
}

// Two classify factors of one group skip that statement alone; a term
// naming the nested factor first is warned about once, the outer first
// abandons the statement.
TEST_F(Associate, ClassifyConflictsAndTermOrder) {
  ASSERT_NO_FATAL_FAILURE(regions());
  ASSERT_EQ(predict("predict A C !SED"), 0) << pvs();
  pvs();
  ASSERT_EQ(design(), 0) << pvs();
  expect_second_skipped();
  EXPECT_TRUE(has(pvs(), " Notice: Aborting: PREDICT statement   2\n" + std::string(9, ' ') +
                             "Unable to predict both associated factors A and C\n"));
  for (const std::string term : {"C.A", "A.C"}) {
    SCOPED_TRACE(term);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(regions("y ~ mu A C " + term));
    pvs();
    ASSERT_EQ(design(), 0) << pvs();
    const std::string text = pvs();
    if (term == "C.A") {
      EXPECT_EQ(kp::Statement(1).status(), 0);
      const std::string warn = " Warn in PREDICT  1. Model term C.A involves two associated factors.\n" +
                               std::string(10, ' ') + "This is usually not necessary and should be avoided if possible.\n";
      EXPECT_TRUE(has(text, warn)) << text;
      EXPECT_EQ(text.find(warn), text.rfind(warn)) << "once per statement";
      // The interaction is averaged over the sites of the region.
      const Matrix D = rows();
      EXPECT_DOUBLE_EQ(D[1][static_cast<size_t>(eq("C.A", 4 + 8) - 1)], 0.5);
      EXPECT_EQ(D[1][static_cast<size_t>(eq("C.A", 1 + 8) - 1)], 0.0);
    } else {
      EXPECT_EQ(kp::Statement(1).status(), -1);
      EXPECT_TRUE(has(text, " Error in PREDICT  1 Unable to properly weight A.C\n" + std::string(10, ' ') +
                                "Reverse the order of the two associated components.  \n"))
          << text;
    }
  }
}

// Weights given for a nested factor mark its levels; their sum is checked
// against the number of levels of the classify factor outside it.
// C has no model reference in its base record, so the association list
// ends before it: a statement classified by C cannot be matched to the
// list.  It is skipped with the stored Warning; A's statement is formed.
TEST_F(Associate, ClassifyFactorLeftOutOfTheListIsAConfusion) {
  ASSERT_NO_FATAL_FAILURE(regions());
  ASSERT_EQ(predict("predict C !SED"), 0) << pvs();
  for (int32_t k = 1; k <= workin::nfinmd; ++k)
    if (kp::base_record(k).FACT() == C) kp::base_record(k).AWTS() = kp::base_record(k).NWTS() = 0;
  pvs();
  zkverror("", 0);
  ASSERT_EQ(design(), 0) << pvs();
  expect_second_skipped();
  bool found = false;
  for (const std::string& m : zkvsave().text) found = found || m.find(" Predict !ASSOCIATE qualifier confusion C") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST_F(Associate, GivenWeightsOfTheNestedFactor) {
  use_model("y ~ mu A C");
  standard();
  ASSERT_EQ(predict("predict A !ASSOC A C !AVERAGE C 1 1 2 1 1 1 0 0 !SED"), 0) << pvs();
  pvs();
  ASSERT_EQ(design(), 0) << pvs();
  const std::string text = pvs();
  EXPECT_TRUE(has(text, " Notice: The sum of weights for C is   7.00, but expecting    3.\n\n")) << text;
  const Matrix D = rows();
  // Region 1: marks 1, 1, 2 over three sites; region 3: site 6 alone.
  EXPECT_DOUBLE_EQ(D[0][static_cast<size_t>(eq("C", 3) - 1)], 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(D[0][static_cast<size_t>(eq("C", 1) - 1)], 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(D[2][static_cast<size_t>(eq("C", 6) - 1)], 1.0);
  EXPECT_EQ(D[2][static_cast<size_t>(eq("C", 7) - 1)], 0.0);
  EXPECT_DOUBLE_EQ(D[0][static_cast<size_t>(eq("mu", 1) - 1)], 1.0);  // not scaled by the total
}

// Nesting codes of a three-factor group of 50,000 levels each pass 2^31.
TEST(NestCode, SixtyFourBitCodesAndTheirSplit) {
  const int64_t outer = kp::nest_code(50000, 50000, 49999);
  EXPECT_EQ(outer, int64_t{50000} * 50000 + 49999);
  EXPECT_GT(outer, int64_t{1} << 31);
  int32_t level = 0;
  int64_t rest = 0;
  kp::nest_split(outer, 50000, level, rest);
  EXPECT_EQ(level, 49999);
  EXPECT_EQ(rest, 50000);
  kp::nest_split(kp::nest_code(7, 50000, 50000), 50000, level, rest);
  EXPECT_EQ(level, 50000);
  EXPECT_EQ(rest, 7);
  EXPECT_EQ(kp::nest_code(INT64_MAX / 2, 50000, 1), -1);
}

// Averaging over present cells.  A (3 levels) by C (4 levels): the cells
// (A1, C3) and (A3, C1) have no data and C4 none at all; B (2 levels) is
// the second list's factor where one is used.
class Present : public Design {
 protected:
  // A message of the store begins with text.
  static bool stored(const std::string& text) {
    for (const std::string& m : zkvsave().text)
      if (has(m, text)) return true;
    return false;
  }
  void SetUp() override {
    Design::SetUp();
    use_model("y ~ mu A B C A.C");
  }
  // Records of the (a, c, b) combinations given.
  void data(const std::vector<std::array<int32_t, 3>>& cells) {
    std::vector<std::vector<std::pair<int32_t, double>>> rows;
    for (auto [a, c, b] : cells)
      rows.push_back({{eq("mu", 1), 1.0},
                      {eq("A", a), 1.0},
                      {eq("B", b), 1.0},
                      {eq("C", c), 1.0},
                      {eq("A.C", a + (c - 1) * 3), 1.0}});
    records(rows);
  }
  void standard() {
    data({{1, 1, 1}, {1, 2, 1}, {2, 1, 1}, {2, 2, 2}, {2, 2, 1}, {2, 3, 2}, {3, 2, 1}, {3, 3, 1}});
  }
  // The row of cell (a, c) with B averaged (1/2), and of cell (a, c, b).
  std::vector<double> cell_row(int32_t a, int32_t c, int32_t b = 0) const {
    std::vector<double> r = zero();
    r[static_cast<size_t>(eq("mu", 1) - 1)] = 1.0;
    r[static_cast<size_t>(eq("A", a) - 1)] = 1.0;
    r[static_cast<size_t>(eq("C", c) - 1)] = 1.0;
    r[static_cast<size_t>(eq("A.C", a + (c - 1) * 3) - 1)] = 1.0;
    for (int32_t l = 1; l <= 2; ++l) r[static_cast<size_t>(eq("B", l) - 1)] = b == 0 ? 0.5 : (l == b ? 1.0 : 0.0);
    return r;
  }
  // sum over (c, w) of w times cell_row(a, c).
  std::vector<double> mix(int32_t a, const std::vector<std::pair<int32_t, double>>& parts) const {
    std::vector<double> r = zero();
    for (auto [c, w] : parts) {
      const std::vector<double> x = cell_row(a, c);
      for (size_t e = 0; e < r.size(); ++e) r[e] += w * x[e];
    }
    return r;
  }
};

TEST_F(Present, PresentCellsOfEachLevelWeighEqually) {
  standard();
  ASSERT_EQ(predict("predict A !PRESENT A C"), 0) << pvs();
  ASSERT_EQ(design(), 0) << pvs();
  ASSERT_EQ(workin::npvals, 3 + 1);
  const Matrix D = rows();
  const std::vector<std::vector<double>> want = {mix(1, {{1, 0.5}, {2, 0.5}}),
                                                 mix(2, {{1, 1.0 / 3}, {2, 1.0 / 3}, {3, 1.0 / 3}}),
                                                 mix(3, {{2, 0.5}, {3, 0.5}})};
  std::vector<double> sum = zero();
  for (size_t a = 0; a < 3; ++a) {
    expect_row(D[a], want[a], "A level " + std::to_string(a + 1), 1e-15);
    for (size_t e = 0; e < sum.size(); ++e) sum[e] += want[a][e];
  }
  expect_row(D[3], sum, "weighted sum", 1e-15);
  for (int32_t p = 1; p <= 3; ++p) EXPECT_EQ(pcode_[static_cast<size_t>(2 * p - 1)], p);
  EXPECT_EQ(kp::Statement(1).status(), 0);
}

// The PRESENT rows absorbed into the factorised equations of the data: the
// values and the variance matrix equal L b and L C^- L' of the dense
// reference for the rows written out by hand (the aliased equations left
// out of the generalised inverse; the rows are estimable, so the choice of
// inverse does not matter).
TEST_F(Present, AbsorbedPredictionsEqualTheDenseReference) {
  standard();
  const std::vector<double> y = {12.1, 9.4, 11.0, 13.7, 8.2, 10.5, 14.9, 7.3};
  ASSERT_EQ(key_.size(), y.size());
  for (size_t r = 0; r < y.size(); ++r) coef_[static_cast<size_t>(key_[r])] = y[r];
  ASSERT_EQ(predict("predict A !PRESENT A C !SED"), 0) << pvs();
  ASSERT_EQ(design(), 0) << pvs();
  ASSERT_EQ(workin::npvals, 3);
  const Matrix D = rows();
  const std::vector<std::vector<double>> L = {mix(1, {{1, 0.5}, {2, 0.5}}),
                                              mix(2, {{1, 1.0 / 3}, {2, 1.0 / 3}, {3, 1.0 / 3}}),
                                              mix(3, {{2, 0.5}, {3, 0.5}})};
  // The equations of the data: m(1, 1) = y'y, m(e, 1) = X'y, m(e, f) = X'X.
  kvref::Mat m(neq, neq);
  for (size_t r = 0; r < key_.size(); ++r) {
    const size_t from = static_cast<size_t>(key_[r]);
    const size_t to = r + 1 < key_.size() ? static_cast<size_t>(key_[r + 1]) : coef_.size() - 1;
    for (size_t i = from; i < to; ++i)
      for (size_t j = from; j < to; ++j) m(eqn_[i], eqn_[j]) += coef_[i] * coef_[j];
  }
  const praf::Design d = absorb_design(D, 3);
  ASSERT_EQ(d.first[3], 1) << "one table with its variance matrix";
  expect_absorbed(m, d, {3, 11}, [&L](int32_t p) { return L[static_cast<size_t>(p - 1)]; });
}

// The dense and the sparse hypertable give the same rows, and so do a
// second statement naming the factors the other way round, which is
// switched to the coded order with the Note.
TEST_F(Present, SparseTableAndSwitchedOrder) {
  standard();
  ASSERT_EQ(predict("predict A C !PRESENT A C !SED"), 0) << pvs();
  ASSERT_EQ(predict("predict C A !PRESENT C A !SED"), 0) << pvs();
  pvs();
  listing();
  ASSERT_EQ(design(), 0) << pvs();
  const Matrix dense = rows();
  ASSERT_EQ(workin::npvals, 24);
  const std::string text = pvs();
  const std::string note = "\n Note: The factor order in predict table 2 has been switched\n" + std::string(7, ' ') +
                           "to overcome a labelling issue arising from the coding of the PRESENT table.\n" +
                           std::string(7, ' ') + "To avoid this switch, do this prediction first.\n\n";
  EXPECT_TRUE(has(text, note)) << text;
  EXPECT_FALSE(has(text, "predict table 1 has")) << text;
  EXPECT_TRUE(has(listing(), note));
  // Every cell of A by C is its own row, empty where there are no data.
  for (int32_t a = 1; a <= 3; ++a)
    for (int32_t c = 1; c <= 4; ++c) {
      const size_t p = static_cast<size_t>((a - 1) * 4 + c - 1);
      const bool data = !(a == 1 && c == 3) && !(a == 3 && c == 1) && c != 4;
      expect_row(dense[p], data ? cell_row(a, c) : zero(), "cell " + std::to_string(a) + "," + std::to_string(c), 1e-15);
      expect_row(dense[p + 12], dense[p], "switched statement", 0.0);
    }
  // The sparse table.
  for (int32_t n = 1; n <= 2; ++n) kp::Statement(n).status() = 0;
  workin::pspace = 2;
  ASSERT_EQ(design(), 0) << pvs();
  const Matrix sparse = rows();
  for (size_t p = 0; p < dense.size(); ++p) expect_row(sparse[p], dense[p], "sparse table", 0.0);
}

// Weights: a level list, two lists, !PRWTS in full and short.
TEST_F(Present, LevelListsSecondListAndUserWeights) {
  struct Case {
    std::string text;
    std::vector<std::vector<double>> want;  // rows of predictions 1..3
    std::string message;                    // on the .pvs stream
  };
  std::vector<Case> cases;
  // C 1 2 only: A3 keeps C2 alone.
  cases.push_back({"predict A !PRESENT A C 1 2 !SED",
                   {mix(1, {{1, 0.5}, {2, 0.5}}), mix(2, {{1, 0.5}, {2, 0.5}}), mix(3, {{2, 1.0}})}, ""});
  // C 3 only: A1 has no such cell and its row stays empty.
  cases.push_back({"predict A !PRESENT A C 3 !SED", {zero(), mix(2, {{3, 1.0}}), mix(3, {{3, 1.0}})}, ""});
  // Weights for the 12 cells, A slowest; (1, 3) has no data and its weight
  // is zeroed.
  cases.push_back({"predict A !PRESENT A C !PRWTS 0.25 0.75 0.5 0 0.2 0.3 0.5 0 0 0.6 0.4 0 !SED",
                   {mix(1, {{1, 0.25}, {2, 0.75}}), mix(2, {{1, 0.2}, {2, 0.3}, {3, 0.5}}), mix(3, {{2, 0.6}, {3, 0.4}})},
                   " Possible Error in PRWTS list order [predict  1 ]: Weight"});
  // A short list of 7, one per cell with data.
  cases.push_back({"predict A !PRESENT A C !PRWTS 0.25 0.75 0.2 0.3 0.5 0.6 0.4 !SED",
                   {mix(1, {{1, 0.25}, {2, 0.75}}), mix(2, {{1, 0.2}, {2, 0.3}, {3, 0.5}}), mix(3, {{2, 0.6}, {3, 0.4}})},
                   ""});
  // A short list of 6 for 7 cells with data: the last gets 0.
  cases.push_back({"predict A !PRESENT A C !PRWTS 0.25 0.75 0.2 0.3 0.5 0.6 !SED",
                   {mix(1, {{1, 0.25}, {2, 0.75}}), mix(2, {{1, 0.2}, {2, 0.3}, {3, 0.5}}), mix(3, {{2, 0.6}})},
                   " Short  PRWTS list has     6 values but the table has     7 nonempty cells"});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    TearDown();
    SetUp();
    standard();
    ASSERT_EQ(predict(k.text), 0) << pvs();
    pvs();
    zkverror("", 0);
    ASSERT_EQ(design(), 0) << pvs();
    const std::string text = pvs();
    const Matrix D = rows();
    for (size_t a = 0; a < 3; ++a) expect_row(D[a], k.want[a], "A level " + std::to_string(a + 1), 1e-15);
    if (k.message.empty()) {
      EXPECT_FALSE(has(text, "PRWTS")) << text;
      EXPECT_FALSE(stored("PRWTS"));
    } else {
      EXPECT_TRUE(has(text, k.message)) << text;
      EXPECT_GE(zkverrlev(2), 1);
    }
  }
  // Two lists: (A, C) as before and B on its own, present at both levels
  // (b2 = 2): each (c, b) cell weighs 1/(b1 b2).
  TearDown();
  SetUp();
  standard();
  ASSERT_EQ(predict("predict A !PRESENT A C !PRESENT B !SED"), 0) << pvs();
  ASSERT_EQ(design(), 0) << pvs();
  const Matrix D = rows();
  std::vector<double> a2 = zero();
  for (int32_t c = 1; c <= 3; ++c)
    for (int32_t b = 1; b <= 2; ++b) {
      const std::vector<double> x = cell_row(2, c, b);
      for (size_t e = 0; e < a2.size(); ++e) a2[e] += x[e] / 6.0;
    }
  expect_row(D[1], a2, "A level 2", 1e-15);
  // One list of the three factors in a sparse hypertable: 8 cells with
  // data of its 24, so the count table is sparse too; A2 has four (c, b)
  // cells.
  TearDown();
  SetUp();
  standard();
  ASSERT_EQ(predict("predict A !PRESENT A C B !SED"), 0) << pvs();
  workin::pspace = 2;
  ASSERT_EQ(design(), 0) << pvs();
  const Matrix E = rows();
  const std::vector<std::vector<std::pair<int32_t, int32_t>>> present = {
      {{1, 1}, {2, 1}}, {{1, 1}, {2, 1}, {2, 2}, {3, 2}}, {{2, 1}, {3, 1}}};
  for (int32_t a = 1; a <= 3; ++a) {
    std::vector<double> r = zero();
    const auto& cells = present[static_cast<size_t>(a - 1)];
    for (auto [c, b] : cells) {
      const std::vector<double> x = cell_row(a, c, b);
      for (size_t e = 0; e < r.size(); ++e) r[e] += x[e] / static_cast<double>(cells.size());
    }
    expect_row(E[static_cast<size_t>(a - 1)], r, "three factors, A level " + std::to_string(a), 1e-15);
  }
}

// !PRWTS given in the order of a !PRESENT list that differs from the coded
// order (set by the first statement) are turned round; a short list in
// that case abandons the statement.
TEST_F(Present, UserWeightsInAnotherOrder) {
  standard();
  ASSERT_EQ(predict("predict A !PRESENT A C !SED"), 0) << pvs();
  // The weights of the earlier case, C slowest.
  ASSERT_EQ(predict("predict A !PRESENT C A !PRWTS 0.25 0.2 0 0.75 0.3 0.6 0 0.5 0.4 0 0 0 !SED"), 0) << pvs();
  ASSERT_EQ(predict("predict A !PRESENT C A !PRWTS 0.25 0.2 0.75 0.3 0.6 0.5 0.4 !SED"), 0) << pvs();
  pvs();
  zkverror("", 0);
  ASSERT_EQ(design(), 0) << pvs();
  const Matrix D = rows();
  const std::vector<std::vector<double>> want = {mix(1, {{1, 0.25}, {2, 0.75}}),
                                                 mix(2, {{1, 0.2}, {2, 0.3}, {3, 0.5}}), mix(3, {{2, 0.6}, {3, 0.4}})};
  for (size_t a = 0; a < 3; ++a) expect_row(D[3 + a], want[a], "A level " + std::to_string(a + 1), 1e-15);
  EXPECT_EQ(kp::Statement(2).status(), 0);
  EXPECT_EQ(kp::Statement(3).status(), -1);
  EXPECT_TRUE(stored("The PRWTS list is short and not in the order required"));
  EXPECT_TRUE(stored("Either expand the list or reorder !PRESENT list and !PRWTS list"));
}

// A covariate in a present list gets the parser's Note; a hypertable whose
// size passes 32 bits, and a present factor without a main-effect term,
// end the design.
TEST_F(Present, CovariateNoteAndTablesThatCannotBeFormed) {
  TearDown();
  Design::SetUp();
  use_model("y ~ mu A x");
  ASSERT_EQ(predict("predict A !PRESENT A x"), 0) << pvs();
  EXPECT_TRUE(has(pvs(), " Note: x is a covariate. Zero is treated as NOT PRESENT.\n"));
  TearDown();
  SetUp();
  ASSERT_EQ(predict("predict A !PRESENT A C"), 0) << pvs();
  facode::flevel(A) = 50000;
  facode::flevel(C) = 50000;
  number();
  records({});
  pvs();
  ASSERT_EQ(design(), 1);
  EXPECT_TRUE(has(pvs(), " *Error* Overflow forming !PRESENT table with factor sizes\n  50000  50000\n"));
  TearDown();
  SetUp();
  ASSERT_EQ(predict("predict A !PRESENT A C"), 0) << pvs();
  use_model("y ~ mu A B");
  records({});
  pvs();
  ASSERT_EQ(design(), 1);
  EXPECT_TRUE(has(pvs(), " *Error* Failed to find C forming !PRESENT table with factor sizes\n      3\n"));
}

// With 1,000 words for the design the sparse hypertable has room for 250
// cells: 200 cells with data leave too little room for the count tables of
// two lists; 260 fill the table.  Either ends the design.
TEST_F(Present, TablesThatDoNotFitTheWorkspace) {
  for (const int32_t cells : {200, 260}) {
    SCOPED_TRACE(cells);
    TearDown();
    SetUp();
    ASSERT_EQ(predict("predict A !PRESENT A C !PRESENT B"), 0) << pvs();
    facode::flevel(A) = 30;
    facode::flevel(C) = 20;
    number();
    std::vector<std::array<int32_t, 3>> d;
    for (int32_t i = 0; i < cells; ++i) d.push_back({i % 30 + 1, i / 30 + 1, 1});
    data(d);
    space_ = 1000;
    pvs();
    ASSERT_EQ(design(), 1);
    const std::string text = pvs();
    if (cells == 200) {
      // 201 + (3 x 200 + 2) for the first list + 2 for the second, against
      // 1,000 less the 250 of the hypertable.
      EXPECT_TRUE(has(text, " Insufficient space to form PRESENT table (         805 cf      750)\n Prediction aborted\n"))
          << text;
      EXPECT_EQ(kp::Statement(1).status(), -4);
    } else {
      EXPECT_TRUE(has(text, "the !PRESENT table is full")) << text;
    }
  }
}

// With 1,000 words for the design (250 for the sparse hypertable) the count
// table of N non-empty cells takes 4N + 3 words; the index of the non-empty
// cells that follows it takes 2N more.  At N = 150 the index does not fit:
// the statement fails, the design ends normally and forms no further
// statement; at N = 100 both statements are formed.
TEST_F(Present, WorkAreasThatDoNotFitEndTheDesign) {
  for (const int32_t cells : {100, 150}) {
    SCOPED_TRACE(cells);
    TearDown();
    SetUp();
    ASSERT_EQ(predict("predict A !PRESENT A C"), 0) << pvs();
    ASSERT_EQ(predict("predict A"), 0) << pvs();
    facode::flevel(A) = 30;
    facode::flevel(C) = 20;
    facode::flevel(entry("A.C")) = 600;
    number();
    std::vector<std::array<int32_t, 3>> d;
    for (int32_t i = 0; i < cells; ++i) d.push_back({i % 30 + 1, i / 30 + 1, 1});
    data(d);
    space_ = 1000;
    pvs();
    const int32_t rc = design();
    const std::string text = pvs();
    ASSERT_EQ(rc, 0) << text;
    if (cells == 100) {
      EXPECT_FALSE(has(text, "Predict failure")) << text;
      EXPECT_EQ(kp::Statement(1).status(), 0);
      EXPECT_EQ(kp::Statement(2).status(), 0);
      EXPECT_EQ(workin::npvals, 4 + 4);  // levels 1..3 of A as parsed, and the sums
    } else {
      // 2 x 150 words against 750 - 603.
      EXPECT_TRUE(has(text, " Predict failure: !PRESENT Workspace 300 required; 147 available\n")) << text;
      EXPECT_EQ(kp::Statement(1).status(), -4);
      EXPECT_EQ(kp::Statement(2).status(), -4);
      EXPECT_EQ(workin::npvals, 0);
    }
  }
}

// A record with two levels of a present factor ends the design; the size
// of the hypertable draws the Notices from 1,000,001 cells on.
TEST_F(Present, TwoLevelsInARecordAndTheLargeTable) {
  records({{{eq("A", 1), 1.0}, {eq("A", 2), 1.0}, {eq("C", 1), 1.0}}});
  ASSERT_EQ(predict("predict A !PRESENT A C"), 0) << pvs();
  ASSERT_EQ(predict("predict B"), 0) << pvs();
  pvs();
  ASSERT_EQ(design(), 1);
  EXPECT_TRUE(has(pvs(), " Error forming !PRESENT table row   1. GIVING up.\n" + std::string(7, ' ') +
                             "The model terms are too complicated.\n"));
  EXPECT_EQ(kp::Statement(1).status(), -4);
  EXPECT_EQ(kp::Statement(2).status(), -4);
  EXPECT_EQ(args_.errors[0], 13);
  for (const auto& [na, nc, notices] : {std::tuple{1000, 1000, false}, std::tuple{101, 9901, true}}) {
    SCOPED_TRACE(na * nc);
    TearDown();
    SetUp();
    ASSERT_EQ(predict("predict A !PRESENT A C"), 0) << pvs();
    facode::flevel(A) = na;
    facode::flevel(C) = nc;
    number();
    records({});
    zkverror("", 0);
    ASSERT_EQ(design(), 0) << pvs();
    EXPECT_EQ(stored("PREDICT !Present table is very large."), notices);
    EXPECT_EQ(stored("Use !ASSOCIATE if possible; it will be faster."), notices);
  }
}

// A three-trait table of 400 cells needs 1,200 prediction numbers: refused
// against a limit of 1,000.
TEST_F(Design, TraitsCountInThePcodeCheck) {
  facode::ntrt = 3;
  use_model("y ~ Trait A");
  // The trait factor's size as the job set-up leaves it.
  const int32_t tr = entry("Trait");
  ASSERT_GT(tr, 0);
  facode::flevel(tr) = 3;
  number();
  records({});
  ASSERT_EQ(predict("predict Trait A"), 0) << pvs();
  int32_t rec_a = 0, rec_t = 0;
  for (int32_t k = 1; k <= workin::nfinmd; ++k) {
    if (kp::base_record(k).FACT() == A) rec_a = k;
    if (kp::base_record(k).FACT() == tr) rec_t = k;
  }
  ASSERT_GT(rec_a, 0);
  ASSERT_GT(rec_t, 0);
  ASSERT_EQ(kp::block_record(1, rec_t).LEVS(), 3);
  // 400 values for A (the levels repeat: only the count matters here).
  kp::block_record(1, rec_a).LEVS() = 400;
  pvs();
  ASSERT_EQ(design(1000), 0);
  EXPECT_EQ(kp::Statement(1).status(), -5);
  EXPECT_TRUE(has(pvs(), " Error: PCODE TABLE OVERFLOW [1200 > 1000]."));
  // With the three levels of A, the nine predictions step the trait fastest.
  kp::Statement(1).status() = 0;
  kp::block_record(1, rec_a).LEVS() = 3;
  ASSERT_EQ(design(1000), 0);
  EXPECT_EQ(workin::npvals, 9 + 1);
  const Matrix D = rows();
  for (int32_t a = 1; a <= 3; ++a)
    for (int32_t t = 1; t <= 3; ++t) {
      const size_t p = static_cast<size_t>((a - 1) * 3 + t - 1);
      EXPECT_EQ(D[p][static_cast<size_t>(eq("Trait", t) - 1)], 1.0) << a << " " << t;
      EXPECT_EQ(D[p][static_cast<size_t>(eq("A", a) - 1)], 1.0) << a << " " << t;
    }
}

// A bivariate model y ~ Trait Trait.A (A 3 levels): four records with both
// traits observed, the residual covariance R0 between the traits.  A table
// that does not name the traits factor has a row for every trait of every
// cell, the trait fastest, exactly as a table classified by the traits
// factor; averaging the traits or holding one gives one row per cell.
class Bivariate : public Design {
 protected:
  void SetUp() override {
    Design::SetUp();
    facode::ntrt = 2;
    model("y ~ Trait Trait.A");
    tr = entry("Trait");
    ASSERT_GT(tr, 0);
    facode::flevel(tr) = 2;
    facode::flevel(entry("Trait.A")) = 6;
    number();
    // Records (level of A; y1, y2), each record one data row per trait.
    std::vector<std::vector<std::pair<int32_t, double>>> rows;
    for (const auto& r : kRecords)
      for (int32_t t = 1; t <= 2; ++t) rows.push_back({{eq("Trait", t), 1.0}, {ta(t, r.a), 1.0}});
    records(rows);
  }
  // Equation of the (trait t, level a) combination of Trait.A.
  int32_t ta(int32_t t, int32_t a) const { return eq("Trait.A", t + (a - 1) * 2); }
  // Trait t at level a, or both traits with weight 1/2 when t is 0.
  std::vector<double> cell_row(int32_t a, int32_t t) const {
    std::vector<double> r = zero();
    for (int32_t u = 1; u <= 2; ++u) {
      const double w = t == 0 ? 0.5 : (t == u ? 1.0 : 0.0);
      r[static_cast<size_t>(eq("Trait", u) - 1)] += w;
      r[static_cast<size_t>(ta(u, a) - 1)] += w;
    }
    return r;
  }
  struct Rec {
    int32_t a;
    double y1, y2;
  };
  // Made-up values of two traits on three groups.
  static constexpr std::array<Rec, 5> kRecords = {
      {{1, 12.1, 3.4}, {1, 10.6, 2.9}, {2, 14.2, 4.8}, {3, 9.8, 2.2}, {3, 11.5, 3.1}}};
  int32_t tr = 0;
};

TEST_F(Bivariate, TraitsNotNamedGiveARowPerTrait) {
  struct Case {
    std::string statement;
    std::vector<std::pair<int32_t, int32_t>> cells;  // (level of A, trait; 0 averaged)
  };
  const std::vector<std::pair<int32_t, int32_t>> every = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 1}, {3, 2}};
  const std::vector<Case> cases = {
      {"predict A !SED", every},
      {"predict A Trait !SED", every},
      {"predict A !AVERAGE Trait !SED", {{1, 0}, {2, 0}, {3, 0}}},
      {"predict A Trait 2 !SED", {{1, 2}, {2, 2}, {3, 2}}},
      {"predict A", every},  // only variances: the rows, then their sum
  };
  for (const Case& c : cases) ASSERT_EQ(predict(c.statement), 0) << c.statement << pvs();
  pvs();
  ASSERT_EQ(design(), 0) << pvs();
  const Matrix D = rows();
  int32_t p0 = 0;
  int64_t profile = 0;
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.statement);
    const bool varonly = k + 1 == cases.size();
    const int32_t n = static_cast<int32_t>(c.cells.size());
    EXPECT_EQ(kp::Statement(static_cast<int32_t>(k) + 1).status(), 0);
    EXPECT_EQ(kp::Statement(static_cast<int32_t>(k) + 1).debug(), p0 + n);
    std::vector<double> sum = zero();
    for (int32_t i = 1; i <= n; ++i) {
      const int32_t p = p0 + i;
      const auto [a, t] = c.cells[static_cast<size_t>(i - 1)];
      const std::vector<double> want = cell_row(a, t);
      expect_row(D[static_cast<size_t>(p - 1)], want, "prediction " + std::to_string(p), 1e-15);
      EXPECT_EQ(pcode_[static_cast<size_t>(2 * p - 1)], varonly ? p : p0 + 1);
      for (size_t e = 0; e < sum.size(); ++e) sum[e] += want[e];
    }
    if (varonly) {
      expect_row(D[static_cast<size_t>(p0 + n)], sum, "weighted sum", 1e-15);
      profile += n + 1;
      p0 += n + 1;
    } else {
      profile += int64_t{n} * (n + 1) / 2;
      p0 += n;
    }
  }
  EXPECT_EQ(workin::npvals, p0);
  EXPECT_EQ(workin::lenprc, profile);
}

// The six rows absorbed into the factorised bivariate equations
// X' (I x R0^-1) X: values and variance matrix equal L b and L C^- L' of
// the dense reference; the two traits of a cell are correlated through R0.
TEST_F(Bivariate, AbsorbedRowsEqualTheDenseReference) {
  ASSERT_EQ(predict("predict A !SED"), 0) << pvs();
  ASSERT_EQ(design(), 0) << pvs();
  ASSERT_EQ(workin::npvals, 6);
  const Matrix D = rows();
  // R0 = [2 0.8; 0.8 1.5] and its inverse.
  const double r11 = 2.0, r12 = 0.8, r22 = 1.5, det = r11 * r22 - r12 * r12;
  const double ri[2][2] = {{r22 / det, -r12 / det}, {-r12 / det, r11 / det}};
  kvref::Mat m(neq, neq);
  for (const auto& r : kRecords) {
    // Column 1 the response, then the equations of the two data rows.
    const double y[2] = {r.y1, r.y2};
    std::vector<std::vector<std::pair<int32_t, double>>> x(2);
    for (int32_t t = 1; t <= 2; ++t) x[static_cast<size_t>(t - 1)] = {{1, y[t - 1]}, {eq("Trait", t), 1.0}, {ta(t, r.a), 1.0}};
    for (size_t s = 0; s < 2; ++s)
      for (size_t u = 0; u < 2; ++u)
        for (auto [e, ce] : x[s])
          for (auto [f, cf] : x[u]) m(e, f) += ce * ri[s][u] * cf;
  }
  // Prediction p: trait 2 - p % 2 at level (p + 1) / 2.
  expect_absorbed(
      m, absorb_design(D, 6), {5, 17}, [this](int32_t p) { return cell_row((p + 1) / 2, 2 - p % 2); },
      [&](const praf::Call& c) {
        // The traits of level 1 (a saturated model: the mean of each trait
        // at the level, with covariance R0 / 2).
        EXPECT_NEAR(c.a.pv(1), (12.1 + 10.6) / 2, 1e-9);
        EXPECT_NEAR(c.a.pv(2), (3.4 + 2.9) / 2, 1e-9);
        EXPECT_NEAR(c.var(2, 1), r12 / 2, 1e-9);
        EXPECT_NEAR(c.var(6, 6), r22 / 2, 1e-9);
      });
}

// C (4 levels) recoded as another kind of factor term; rows of the first
// statement at C = 1..4 and of the second averaged over C, with and
// without weights.
TEST_F(Design, GroupedSubsetFamilyAndContrastCodings) {
  struct Case {
    std::string what;
    int32_t size;  // equations of the recoded term
    std::function<void(int32_t)> recode;
    std::vector<std::vector<double>> at_levels;  // C = 1..4
    std::vector<double> averaged;                // predict A: C averaged without weights
    std::vector<double> weighted;                // !AV C 0.1 0.2 0.3 0.4
  };
  auto grouped = [this](int32_t c) {
    facode::inter(1, c) = -37;
    facode::inter(2, c) = 100;
    facode::inter(4, c) = 4;
    for (int32_t l = 0; l < 4; ++l) points_[static_cast<size_t>(99 + l)] = l < 2 ? 1.0 : 2.0;
  };
  auto subset = [this](int32_t c) {
    facode::inter(1, c) = -27;
    facode::inter(2, c) = 110;
    facode::inter(4, c) = 2;
    points_[109] = 2.0;
    points_[110] = 4.0;
  };
  auto family = [this](int32_t c) {
    facode::inter(1, c) = -33;
    facode::inter(2, c) = 3;
    workin::kzbkey(7) = 10;
    workin::kzbkey(9) = 4;
    for (int32_t l = 1; l <= 4; ++l) xi_[static_cast<size_t>(10 + l - 1)] = l == 1 || l == 4 ? 1 : 2;
  };
  auto helmert = [](int32_t c) { facode::inter(4, c) = -29; };
  auto deviation = [](int32_t c) { facode::inter(4, c) = -1; };
  const std::vector<Case> cases = {
      {"grouped", 2, grouped, {{1, 0}, {1, 0}, {0, 1}, {0, 1}}, {0.5, 0.5}, {0.3, 0.7}},
      {"subset", 2, subset, {{0, 0}, {1, 0}, {0, 0}, {0, 1}}, {0.5, 0.5}, {0.5, 0.5}},
      {"family", 2, family, {{1, 0}, {0, 1}, {0, 1}, {1, 0}}, {0.5, 0.5}, {0.5, 0.5}},
      {"Helmert", 3, helmert, {{-1, -1, -1}, {1, -1, -1}, {0, 2, -1}, {0, 0, 3}}, {0, 0, 0}, {0.1, 0.3, 0.6}},
      {"deviation", 3, deviation, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, -1, -1}}, {0, 0, 0}, {-0.3, -0.2, -0.1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    use_model("y ~ mu A C");
    records({});
    ASSERT_EQ(predict("predict C !SED"), 0) << pvs();
    ASSERT_EQ(predict("predict A !SED"), 0) << pvs();
    ASSERT_EQ(predict("predict A !AVERAGE C 0.1 0.2 0.3 0.4 !SED"), 0) << pvs();
    k.recode(C);
    facode::flevel(C) = k.size;
    number();
    ASSERT_EQ(design(), 0) << pvs();
    const Matrix D = rows();
    ASSERT_EQ(workin::npvals, 4 + 3 + 3);
    auto part = [&](size_t p) {
      std::vector<double> r;
      for (int32_t j = 1; j <= k.size; ++j) r.push_back(D[p][static_cast<size_t>(eq("C", j) - 1)]);
      return r;
    };
    for (size_t l = 0; l < 4; ++l) EXPECT_EQ(part(l), k.at_levels[l]) << "C = " << l + 1;
    const auto avg = part(4), wtd = part(7);
    for (int32_t j = 0; j < k.size; ++j) {
      EXPECT_NEAR(avg[static_cast<size_t>(j)], k.averaged[static_cast<size_t>(j)], 1e-15) << j + 1;
      EXPECT_NEAR(wtd[static_cast<size_t>(j)], k.weighted[static_cast<size_t>(j)], 1e-15) << j + 1;
    }
  }
}

// A random spline that the statement includes is evaluated at the data
// mean of x (4: two thirds of row 2 and a third of row 3).
TEST_F(Design, IncludedRandomSplineAtTheMean) {
  use_model("y ~ mu A !r spl(x)");
  records({});
  ASSERT_EQ(predict("predict A !USE spl(x) !SED"), 0) << pvs();
  ASSERT_EQ(predict("predict A !SED"), 0) << pvs();
  ASSERT_EQ(design(), 0) << pvs();
  const Matrix D = rows();
  for (int32_t j = 1; j <= 2; ++j) {
    EXPECT_NEAR(D[0][static_cast<size_t>(eq("spl(x)", j) - 1)], 2.0 / 3.0 * spl_row(2, j) + spl_row(3, j) / 3.0, 1e-14);
    EXPECT_EQ(D[3][static_cast<size_t>(eq("spl(x)", j) - 1)], 0.0);
  }
}

// A marker covariate: the value of marker 2 for the identity given as
// the cell's level, from a store of 32-bit reals; nothing when averaged.
TEST_F(Design, MarkerCovariateThroughTheMarkerStore) {
  use_model("y ~ mu A C");
  records({});
  ASSERT_EQ(predict("predict C 3 !SED"), 0) << pvs();
  ASSERT_EQ(predict("predict A !SED"), 0) << pvs();
  facode::inter(1, C) = -38;
  facode::inter(4, C) = 2;
  facode::flevel(C) = 1;
  number();
  const auto saved = std::make_tuple(markercommon::nmkrids, markercommon::nmkrs, markercommon::nmkrse,
                                     markercommon::smode, markercommon::sbits);
  markercommon::nmkrids = 4;
  markercommon::nmkrs = 2;
  markercommon::nmkrse = 2;
  markercommon::smode = 32;
  markercommon::sbits = 1;
  for (int32_t p = 1; p <= 4; ++p)
    for (int32_t q = 1; q <= 2; ++q) {
      const float v = static_cast<float>(p) + 0.25f * static_cast<float>(q);
      std::memcpy(&xi_[static_cast<size_t>(60 + (p - 1) * 2 + q - 1)], &v, sizeof v);
    }
  // The store begins at element 61 of the integer view.
  mkrdta_ = 61;
  ASSERT_EQ(design(), 0) << pvs();
  const Matrix D = rows();
  EXPECT_EQ(D[0][static_cast<size_t>(eq("C", 1) - 1)], 3.5);
  EXPECT_EQ(D[1][static_cast<size_t>(eq("C", 1) - 1)], 0.0);
  std::tie(markercommon::nmkrids, markercommon::nmkrs, markercommon::nmkrse, markercommon::smode,
           markercommon::sbits) = saved;
}

TEST_F(Design, ProfileShareIsSixtyFourBit) {
  EXPECT_EQ(kp::profile_share(70000, false), int64_t{70000} * 70001 / 2);
  EXPECT_GT(kp::profile_share(70000, false), int64_t{1} << 31);
  EXPECT_EQ(kp::profile_share(5, true), 6);
}

// C (4 levels) recoded as a term that reads other fields or a stored
// table.  Each case: the recoding, the statements, and the coefficients of
// the recoded term's equations in each prediction, worked by hand.
TEST_F(Design, TermsReadingTablesAndCoordinates) {
  // Bisquare grid of two nodes (1,1) and (2,1) of step 1, radius 1.5: the
  // value at a point at squared distance d2 is (1 - d2/2.25)^2.
  BisquareLayout grid;
  grid.step = 1.0;
  grid.nx = 2;
  grid.ny = 1;
  grid.x_offset = grid.y_offset = 1;  // no node of the coarser grids
  grid.radius1_sq = 2.25;
  grid.radius2_sq = 20.25;
  grid.radius3_sq = 182.25;
  grid.level2_base = grid.level3_base = grid.total = 2;
  auto bump = [](double d2) { return (1.0 - d2 / 2.25) * (1.0 - d2 / 2.25); };
  struct Case {
    std::string what;
    int32_t size;
    std::function<void(int32_t)> recode;
    std::vector<std::string> statements;
    std::vector<std::vector<double>> want;  // per prediction: the term's coefficients
  };
  const int32_t fx = 4, fz = 5;  // the data fields of x and z
  const std::vector<Case> cases = {
      {"bisquare on x and z", 2,
       [&](int32_t c) {
         facode::inter(1, c) = -31;
         facode::inter(3, c) = fx - 1;
         facode::inter(4, c) = fz;
         bisquare_ = [&grid, c](int32_t t) { return t == c ? &grid : nullptr; };
       },
       {"predict x 1.5 1 3.6 z 1 !SED"},
       {{bump(0.25), bump(0.25)}, {1.0, bump(1.0)}, {0.0, 0.0}}},
      // Levels of x coded by its stored values 1, 2, 4 (midpoints 1.5, 3).
      {"one coordinate", 3,
       [&](int32_t c) {
         facode::inter(1, c) = -5;
         facode::inter(3, c) = fx - 1;
         function_points(c, 4, {1.0, 2.0, 4.0});
         workin::kzbkey(11) = 80 + 3;
       },
       {"predict x 1.4 1.6 3.5 !SED", "predict A 1 !SED", "predict A 1 !AVERAGE x 0.2 0.3 0.5 !SED"},
       {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1.0 / 3, 1.0 / 3, 1.0 / 3}, {0.2, 0.3, 0.5}}},
      // Stored points (1,1), (2,1), (1,3) of (x, z): the nearest; nothing
      // when a coordinate is averaged.
      {"two coordinates", 3,
       [&](int32_t c) {
         facode::inter(1, c) = -5;
         facode::inter(3, c) = 1000 * fx + fz - 1;
         facode::inter(2, c) = 4;
         workin::kzbkey(10) = 80;
         workin::kzbkey(11) = 86;
         const std::vector<double> p = {1, 2, 1, 1, 1, 3};
         for (size_t i = 0; i < p.size(); ++i) points_[80 + i] = p[i];
       },
       {"predict x 1.9 1.1 z 1.2 2.9 !PARALLEL x z !SED", "predict A 1 !SED"},
       {{0, 1, 0}, {0, 0, 1}, {0, 0, 0}}},
      // A covariate tabled by the levels of C: 0.5, 1, 2, 4.
      {"tabled covariate", 1,
       [&](int32_t c) {
         facode::inter(1, c) = -25;
         facode::inter(2, c) = 121;
         facode::inter(4, c) = 4;
         const std::vector<double> t = {0.5, 1.0, 2.0, 4.0};
         for (size_t i = 0; i < t.size(); ++i) points_[120 + i] = t[i];
       },
       {"predict C 2 4 !SED", "predict A 1 !SED", "predict A 1 !AVERAGE C 0.1 0.2 0.3 0.4 !SED"},
       {{1.0}, {4.0}, {7.5 / 4.0}, {0.05 + 0.2 + 0.6 + 1.6}}},
      // Two flanking markers in x and z with weights 0.75 and 0.25; the data
      // means 4 and 2.5 when averaged.
      {"two markers", 1,
       [&](int32_t c) {
         facode::inter(1, c) = -26;
         facode::inter(3, c) = fx - 1;
         facode::inter(2, c) = real_in_slot(0.75f);
         facode::inter(4, c) = real_in_slot(0.25f);
       },
       {"predict x 2 z 3 !SED", "predict A 1 !SED"},
       {{0.75 * 2 + 0.25 * 3}, {0.75 * 4 + 0.25 * 2.5}}},
      // Sparse basis rows by the nearest of the keys 1, 2, 4: row 1 holds
      // (column 1, 0.5) and (3, 2); row 2 nothing; row 3 (2, 1.5), (3, -1).
      {"sparse basis rows", 3,
       [&](int32_t c) {
         facode::inter(1, c) = -34;
         facode::inter(2, c) = 4;
         facode::inter(3, c) = fx - 1;
         workin::kzbkey(10) = 150;
         workin::kzbkey(11) = 153;
         const int32_t n = 3, cells = 4, h = 2 * n + 2 * cells + 2;
         const std::vector<double> words = {1, 2, 4, static_cast<double>(h), 0.5, 2.0, 1.5, -1.0};
         for (size_t i = 0; i < words.size(); ++i) points_[150 + i] = words[i];
         const int32_t base = 300;
         const std::vector<int32_t> bounds = {4, 6, 6, 8}, columns = {1, 3, 2, 3};
         xi_.assign(400, 0);
         for (size_t r = 0; r < bounds.size(); ++r) xi_[static_cast<size_t>(base + h) + r] = bounds[r];
         for (size_t w = 0; w < columns.size(); ++w) xi_[static_cast<size_t>(base + h + 4) + w] = columns[w];
       },
       {"predict x 1.4 2.9 3.5 !SED"},
       {{0.5, 0, 2.0}, {0, 0, 0}, {0, 1.5, -1.0}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    use_model("y ~ mu A x z C");
    records({});
    for (const std::string& st : k.statements) ASSERT_EQ(predict(st), 0) << pvs();
    k.recode(C);
    facode::flevel(C) = k.size;
    number();
    ASSERT_EQ(design(), 0) << pvs();
    const Matrix D = rows();
    ASSERT_EQ(static_cast<size_t>(workin::npvals), k.want.size()) << pvs();
    for (size_t p = 0; p < k.want.size(); ++p)
      for (int32_t j = 1; j <= k.size; ++j)
        EXPECT_NEAR(D[p][static_cast<size_t>(eq("C", j) - 1)], k.want[p][static_cast<size_t>(j - 1)], 1e-14)
            << "prediction " << p + 1 << ", column " << j;
    for (int32_t n = 1; n <= workin::npred; ++n) EXPECT_EQ(kp::Statement(n).status(), 0) << n;
  }
}

// Sparse basis rows cannot be averaged: the statement is abandoned with
// the message and code 7; the other statement is formed.
TEST_F(Design, SparseBasisRowsAreNotAveraged) {
  use_model("y ~ mu A x z C");
  records({});
  ASSERT_EQ(predict("predict A !SED"), 0) << pvs();
  ASSERT_EQ(predict("predict x 2 !SED"), 0) << pvs();
  facode::inter(1, C) = -34;
  facode::inter(2, C) = 4;
  facode::inter(3, C) = 3;
  workin::kzbkey(10) = 150;
  workin::kzbkey(11) = 151;
  points_[150] = 1.0;
  points_[151] = 4.0;  // one key, no cells: the header 2 + 0 + 2
  xi_.assign(400, 0);
  xi_[304] = xi_[305] = 2;  // the bounds of its one row
  facode::flevel(C) = 1;
  number();
  pvs();
  ASSERT_EQ(design(), 0);
  EXPECT_EQ(kp::Statement(1).status(), -1);
  EXPECT_EQ(kp::Statement(2).status(), 0);
  EXPECT_EQ(args_.errors[0], 7);
  EXPECT_TRUE(has(pvs(), " Predict statement  1 aborted: cannot average over C\n"));
}

// A row reaching past the last equation is an invalid design: the stored
// Error, the debug line, every statement at -4 and the design fails.
TEST_F(Design, RowPastTheLastEquationIsAnInvalidDesign) {
  use_model("y ~ mu A C");
  records({});
  ASSERT_EQ(predict("predict A !SED"), 0) << pvs();
  ASSERT_EQ(predict("predict C 1 !SED"), 0) << pvs();
  // C as a family term whose code 1 names column 9 of its 4.
  facode::inter(1, C) = -33;
  facode::inter(2, C) = 3;
  workin::kzbkey(7) = 10;
  workin::kzbkey(9) = 4;
  for (int32_t l = 1; l <= 4; ++l) xi_[static_cast<size_t>(10 + l - 1)] = l == 1 ? 9 : 1;
  zkverror("", 0);
  ASSERT_EQ(design(), 1);
  EXPECT_EQ(kp::Statement(1).status(), -4);
  EXPECT_EQ(kp::Statement(2).status(), -4);
  EXPECT_GE(zkverrlev(3), 1);
  EXPECT_TRUE(has(log(), " Internal error: Invalid PREDICT design for value 1 ")) ;
}

// The design dump: equation number, then (prediction, coefficient) pairs,
// six to a line, continuation lines indented; empty equations skipped.
TEST_F(Design, DumpOfTheDesignRows) {
  auto& pool = ecode::pvdsgn;
  pool.grow(20);
  for (int32_t i = 1; i <= 20; ++i) pool(i) = tylinklist{0, 0, 0.0};
  // Equation 1: predictions 1..7 with values p/4; equation 3: (2, -1.5).
  pool(1) = tylinklist{1, 4, 0.25};
  for (int32_t p = 2; p <= 7; ++p) pool(p + 2) = tylinklist{p, p < 7 ? p + 3 : 0, p / 4.0};
  pool(3) = tylinklist{2, 0, -1.5};
  kp::zkvpvd(pool, 1, 3, units::kLog);
  const std::string text = log();
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 3u) << text;
  auto numbers = [](const std::string& l) {
    std::istringstream in(l);
    std::vector<double> v;
    for (double d; in >> d;) v.push_back(d);
    return v;
  };
  EXPECT_EQ(lines[0].substr(0, 7), "      1");
  EXPECT_EQ(numbers(lines[0]), (std::vector<double>{1, 1, 0.25, 2, 0.5, 3, 0.75, 4, 1, 5, 1.25, 6, 1.5}));
  EXPECT_EQ(lines[1].substr(0, 7), std::string(7, ' '));
  EXPECT_EQ(numbers(lines[1]), (std::vector<double>{7, 1.75}));
  EXPECT_EQ(numbers(lines[2]), (std::vector<double>{3, 2, -1.5}));
}

}  // namespace
