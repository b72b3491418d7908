// Functions of variance components and the statement language on sessions
// built in memory.  Values are checked against the functions evaluated
// directly, rows and variances against the delta method with the gradient
// taken by central differences (or by hand where a case is small).
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/blocks/aixml.h"
#include "foundation/units.h"
#include "report/ziradore/expansions.h"
#include "report/ziradore/functions.h"
#include "report/ziradore/session.h"
#include "report/ziradore/statements.h"
#include "support/harness.h"

namespace {

namespace units = kv::units;
using ziradore::CalcType;
using ziradore::Session;
using Vec = std::vector<double>;
using Mat = std::vector<Vec>;

// An empty part is found in any text, so the tables below test whether their expected piece is
// empty before they call this.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A session with the given values, dense variance matrix and tags, and every
// output captured: .pvc, screen, terminal and the XML report.
class Ziradore : public ::testing::Test {
 protected:
  // The output units are attached in memory before a statement runs, so a test can compare text
  // without reading report files.
  void SetUp() override {
    units::attach_memory(units::kPvc);
    units::attach_memory(units::kScreen);
    units::attach_memory(aixml::luxml);
    // These aixml variables are globals, so they are put back to the same start for each test; an
    // open tag or depth left by one test would otherwise carry over into the XML of the next.
    aixml::xmlout = true;
    aixml::tags = "";
    aixml::xmld = 0;
    aixml::xmlp = 1;
  }
  // Detaching drops the in-memory units again, and turning xmlout off keeps XML output from
  // staying switched on after the fixture is gone.
  void TearDown() override {
    aixml::xmlout = false;
    units::detach_memory(units::kPvc);
    units::detach_memory(units::kScreen);
    units::detach_memory(aixml::luxml);
  }

  // Fills s as if a fit had been read: value, label and lower triangle for components 1 to n. Only
  // entries with c <= r of V are used here, but V should still be symmetric, because expect_delta
  // reads the whole matrix. A tags list shorter than v leaves the remaining components untagged.
  void load(Session& s, const Vec& v, const Mat& V, const std::vector<std::string>& tags = {}) {
    // The callback captures this fixture, so the session must not be used after the test object is
    // gone. The text is appended to terminal_, which no reader empties.
    s.terminal = [this](std::string_view line) { terminal_ += std::string(line) + "\n"; };
    const int32_t n = static_cast<int32_t>(v.size());
    s.reserve(n);
    for (int32_t r = 1; r <= n; ++r) {
      s.v(r) = v[r - 1];
      s.label(r) = "c" + std::to_string(r);
      // The tag goes into the label from column 41 on, well clear of the short name at its start.
      // The block statements V, S and X are tested with such tags.
      if (r <= static_cast<int32_t>(tags.size())) s.label(r).put(41, tags[r - 1]);
      for (int32_t c = 1; c <= r; ++c) s.V(r, c) = V[r - 1][c - 1];
    }
    // The count is set last, once the components it covers are filled. It also decides where the
    // next result goes, at n + 1.
    s.n = n;
  }

  // Taking the text also empties the unit, so a call returns what was written since the previous
  // one. A bare pvc() therefore discards output that a later exact comparison must not see, and a
  // test that needs the text twice keeps it in a variable.
  std::string pvc() { return units::take_memory(units::kPvc); }
  std::string screen() { return units::take_memory(units::kScreen); }
  std::string xml() { return units::take_memory(aixml::luxml); }
  std::string terminal_;
};

// A random positive definite matrix A A' + n I and positive values.
void random_model(int n, unsigned seed, Vec& v, Mat& V) {
  // A fixed seed gives the same model at every run, so a failure can be repeated.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat a(n, Vec(n));
  for (auto& row : a)
    for (double& x : row) x = u(gen);
  V.assign(n, Vec(n, 0.0));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) V[i][j] += a[i][k] * a[j][k];
      // A A' alone is only positive semidefinite; adding n to the diagonal lifts every eigenvalue
      // to at least n, up to rounding.
      if (i == j) V[i][j] += n;
    }
  v.resize(n);
  // The draw lies in [-1, 1), so the values lie between 1 and 9. Being away from zero and
  // positive, they can serve as denominators and under square roots.
  for (double& x : v) x = 1.0 + 4.0 * (u(gen) + 1.0);
}

using Fn = std::function<Vec(const Vec&)>;

// Central-difference Jacobian of g at v.
Mat jacobian(const Fn& g, const Vec& v) {
  // One evaluation at v itself tells how many results g has, and so the number of rows of J.
  const size_t m = g(v).size();
  Mat J(m, Vec(v.size()));
  for (size_t k = 0; k < v.size(); ++k) {
    // The step grows with the value: 1e-5 for values up to 1 and 9e-5 for a value of 9. This keeps
    // the difference of the two evaluations well above rounding.
    const double h = 1e-5 * std::max(1.0, std::fabs(v[k]));
    Vec up = v, dn = v;
    up[k] += h;
    dn[k] -= h;
    const Vec gu = g(up), gd = g(dn);
    for (size_t i = 0; i < m; ++i) J[i][k] = (gu[i] - gd[i]) / (2 * h);
  }
  return J;
}

// The components n0 + 1.. of s hold g(v) with the delta-method rows J V and
// block J V J'.
void expect_delta(Session& s, int32_t n0, const Fn& g, const Vec& v, const Mat& V) {
  // Expects s to have been loaded with the same v and V, and then to have received exactly the
  // results of g after component n0. The results must have been appended in the order in which g
  // returns them.
  const Vec val = g(v);
  const Mat J = jacobian(g, v);
  const size_t n = v.size(), m = val.size();
  // A wrong count leaves this helper at once, before the loops below read components that are not
  // there. The calling test goes on.
  ASSERT_EQ(s.n, n0 + static_cast<int32_t>(m));
  // The tolerance is 1e-6 absolute for expected values up to 1 and relative above that, since the
  // expected rows carry the error of the numerical derivatives.
  auto close = [](double got, double want) {
    EXPECT_NEAR(got, want, 1e-6 * std::max(1.0, std::fabs(want)));
  };
  // JV holds the covariances of the new components with the given ones. The same product is used
  // again below, times J', for the covariances among the new components.
  Mat JV(m, Vec(n, 0.0));
  for (size_t i = 0; i < m; ++i)
    for (size_t k = 0; k < n; ++k)
      for (size_t l = 0; l < n; ++l) JV[i][k] += J[i][l] * V[l][k];
  for (size_t i = 0; i < m; ++i) {
    const int32_t ni = n0 + static_cast<int32_t>(i) + 1;
    close(s.v(ni), val[i]);
    for (size_t k = 0; k < n; ++k) close(s.V(ni, static_cast<int32_t>(k) + 1), JV[i][k]);
    // Only j <= i is compared, as the session is filled and read by its lower triangle.
    for (size_t j = 0; j <= i; ++j) {
      double JVJ = 0;
      for (size_t l = 0; l < n; ++l) JVJ += JV[i][l] * J[j][l];
      close(s.V(ni, n0 + static_cast<int32_t>(j) + 1), JVJ);
    }
  }
}

TEST_F(Ziradore, FunctionsMatchTheDeltaMethod) {
  Vec v;
  Mat V;
  random_model(5, 7, v, V);
  // The coefficients include a negative one and a zero, so a component that takes no part in the
  // sum is covered too.
  const Vec c = {0.5, -1.0, 0.0, 2.0, 0.25};
  struct Case {
    const char* name;
    std::function<void(Session&)> run;
    Fn g;
  };
  const std::vector<Case> cases = {
      {"linear with a constant",
       [&](Session& s) {
         // The coefficients live in the session and vccalc reads them from there, so they are
         // cleared before the wanted ones are set. With five components, slot 6 is the constant
         // term.
         s.clear_coef(6);
         for (int k = 1; k <= 5; ++k) s.coef(k) = c[k - 1];
         s.coef(6) = 1.5;
         ziradore::vccalc(s, CalcType::linear, 0, 0, 0);
       },
       [&](const Vec& x) {
         double y = 1.5;
         for (int k = 0; k < 5; ++k) y += c[k] * x[k];
         return Vec{y};
       }},
      {"product", [](Session& s) { ziradore::vccalc(s, CalcType::product, 0, 2, 4); },
       [](const Vec& x) { return Vec{x[1] * x[3]}; }},
      {"product with itself", [](Session& s) { ziradore::vccalc(s, CalcType::product, 0, 3, 3); },
       [](const Vec& x) { return Vec{x[2] * x[2]}; }},
      {"copy appended", [](Session& s) { ziradore::vccalc(s, CalcType::copy, 0, 6, 2); },
       [](const Vec& x) { return Vec{x[1]}; }},
      {"square root", [](Session& s) { ziradore::vsqrt(s, 6, 4); },
       [](const Vec& x) { return Vec{std::sqrt(x[3])}; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh session for each case means the result lands at component 6, where expect_delta
    // looks for it with n0 = 5.
    Session s(50);
    load(s, v, V);
    k.run(s);
    expect_delta(s, 5, k.g, v, V);
  }

  // Ratios and correlations return the value and sqrt(g'Vg).
  struct Scalar {
    CalcType type;
    // For a ratio, i is the numerator and j the denominator, and a is unused by the expected
    // function. For a correlation, i is the covariance, and a and j are the two variances.
    int a, i, j;
    std::function<double(const Vec&)> g;
  };
  const std::vector<Scalar> scalars = {
      {CalcType::ratio, 0, 2, 5, [](const Vec& x) { return x[1] / x[4]; }},
      {CalcType::correlation, 1, 3, 4, [](const Vec& x) { return x[2] / std::sqrt(x[0] * x[3]); }},
  };
  for (const Scalar& k : scalars) {
    Session s(50);
    load(s, v, V);
    const auto r = ziradore::vccalc(s, k.type, k.a, k.i, k.j);
    const Mat J = jacobian([&](const Vec& x) { return Vec{k.g(x)}; }, v);
    double var = 0;
    for (int p = 0; p < 5; ++p)
      for (int q = 0; q < 5; ++q) var += J[0][p] * V[p][q] * J[0][q];
    // The value is compared almost exactly, while the standard error gets a looser relative
    // tolerance because its expected value rests on the numerical gradient.
    EXPECT_NEAR(r.out, k.g(v), 1e-12);
    EXPECT_NEAR(r.out2, std::sqrt(var), 1e-6 * std::sqrt(var));
    EXPECT_EQ(s.n, 5);  // nothing appended
  }
}

TEST_F(Ziradore, HandWorkedFunctionCases) {
  {  // c = (1, 1) over variances 4 and 9 with covariance 2: 4 + 9 + 2*2, row 6, 11
    Session s(10);
    load(s, {1, 2}, {{4, 2}, {2, 9}});
    s.clear_coef(3);
    s.coef(1) = s.coef(2) = 1;
    const auto r = ziradore::vccalc(s, CalcType::linear, 0, 0, 0);
    // pos is the number of the component just appended: two were loaded, so the sum becomes the
    // third.
    EXPECT_EQ(r.pos, 3);
    EXPECT_DOUBLE_EQ(s.V(3, 1), 6);
    EXPECT_DOUBLE_EQ(s.V(3, 2), 11);
    EXPECT_DOUBLE_EQ(s.V(3, 3), 17);
    EXPECT_DOUBLE_EQ(s.v(3), 3);
    // A constant alone: the value only.
    s.clear_coef(4);
    // The slot of the constant is always n + 1, and n is now 3, so it has moved from 3 to 4 since
    // the first call.
    s.coef(4) = 2.5;
    ziradore::vccalc(s, CalcType::linear, 0, 0, 0);
    EXPECT_DOUBLE_EQ(s.v(4), 2.5);
    for (int k = 1; k <= 4; ++k) EXPECT_EQ(s.V(4, k), 0.0);
  }
  {  // ratios with a zero numerator or denominator; a zero covariance
    Session s(10);
    load(s, {0, 3, 0, 4}, {{1, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 3, 0}, {0, 0, 0, 5}});
    // The pairs are 0/3, a zero numerator, and 3/0, a zero denominator. Both return zero for the
    // value and for the standard error instead of dividing.
    for (auto [n, d] : {std::pair{1, 2}, std::pair{2, 3}}) {
      const auto r = ziradore::vccalc(s, CalcType::ratio, 0, n, d);
      EXPECT_EQ(r.out, 0.0);
      EXPECT_EQ(r.out2, 0.0);
    }
    EXPECT_TRUE(ziradore::vcfunc(s, "H h2 1 2"));
    EXPECT_TRUE(has(pvc(), " Not estimable"));
    // 3/4 with variance (3/4)^2 (2/9 + 5/16)
    EXPECT_TRUE(ziradore::vcfunc(s, "H h2 2 4"));
    // The value is 3/4 and the standard error is sqrt(0.5625 * 0.534722) = 0.5484. The whole text
    // can be compared because the pvc() call above emptied the unit.
    EXPECT_EQ(pvc(), "     h2           = c2         2/c4         4=          0.7500    0.5484\n");
    EXPECT_TRUE(has(xml(), "<Comment>Heritability</Comment>"));
    // The root of a zero component: a zero row, marked.
    EXPECT_TRUE(ziradore::vcfunc(s, "S s 3"));
    // The result is component 5, because the ratio statements before it print their values but
    // append nothing to the four loaded components.
    EXPECT_TRUE(has(pvc(), "   5 s            = SQRT(c3   3) =           0.0000    0.0000 Not estimable"));
    EXPECT_TRUE(has(xml(), "<Comment>SquareRoot, Not estimable</Comment>"));
    for (int k = 1; k <= 5; ++k) EXPECT_EQ(s.V(5, k), 0.0);
    // A product of a component with itself: 4 v^2 V.
    ziradore::vccalc(s, CalcType::product, 0, 2, 2);
    EXPECT_DOUBLE_EQ(s.V(6, 6), 4 * 9 * 2.0);
    // With a zero covariance the usual relative-variance form would divide by zero. The standard
    // error is then sqrt(3 / (3 * 4)) = 0.5, from the variance 3 of component 3 and the values 3
    // and 4 of components 2 and 4.
    const auto r = ziradore::vccalc(s, CalcType::correlation, 2, 3, 4);
    EXPECT_EQ(r.out, 0.0);
    EXPECT_NEAR(r.out2, std::sqrt(3.0 / 12.0), 1e-15);  // V(ab,ab)/(v(a)v(b))
  }
  {  // the square root of -4, of 0; a copy beyond n + 1
    Session s(10);
    load(s, {-4, 0, 1}, {{8, 1, 0}, {1, 2, 0}, {0, 0, 1}});
    // The root is taken of the magnitude, 4, and the call still succeeds with a message. The
    // derivative is 1 / (2 * 2), so the variance is 8 / 16 = 0.5.
    EXPECT_TRUE(ziradore::vsqrt(s, 4, 1));
    EXPECT_DOUBLE_EQ(s.v(4), 2);
    EXPECT_DOUBLE_EQ(s.V(4, 4), 8.0 / 16);
    EXPECT_EQ(pvc(), " Error: SQRT(      -4.0000) is invalid. Sign is ignored.\n");
    // A zero value returns false but still appends component 5 with a zero row, as the count of 5
    // in the message below shows.
    EXPECT_FALSE(ziradore::vsqrt(s, 5, 2));
    for (int k = 1; k <= 5; ++k) EXPECT_EQ(s.V(5, k), 0.0);
    EXPECT_TRUE(std::isfinite(s.v(5)));
    pvc();
    // A copy may replace an existing component or go to n + 1. Here n is 5 and the target is 7,
    // which would leave a gap at 6, so it is refused and n stays.
    ziradore::vccalc(s, CalcType::copy, 0, s.n + 2, 1);
    EXPECT_EQ(pvc(), " Cannot copy parameter 1 to parameter 7: Now have 5\n");
    EXPECT_EQ(s.n, 5);
  }
}

// The statements on a session of five (or seven) components.
TEST_F(Ziradore, StatementTable) {
  // The values are distinct primes, so a product can be reached from one pair of components only,
  // and a wrong index shows in the value.
  const Vec v7 = {2, 3, 5, 7, 11, 13, 17};
  using G = std::function<Vec(const Vec&)>;
  struct Case {
    // How many of the seven values are loaded; the first result is then component n + 1.
    int n;
    const char* statement;
    bool ok;
    G g;               // the appended components (empty: none)
    const char* pvc;   // a piece of the .pvc output ("" none expected)
  };
  // A range gives one result per element: 1:3 4:6 pairs them in step, and 1:3 7 adds component 7
  // to each. Braces sum the range into one result instead. Naming a component twice, as in 1 1,
  // does not double it. In X the left operand sets the number of results, so 1*2:4 gives just the
  // product of 1 and 2.
  const std::vector<Case> cases = {
      {5, "F sum 1 2 3", true, [](const Vec& x) { return Vec{x[0] + x[1] + x[2]}; }, ""},
      {5, "F d 1 -2", true, [](const Vec& x) { return Vec{x[0] - x[1]}; }, ""},
      {5, "F d 1 - 2", true, [](const Vec& x) { return Vec{x[0] - x[1]}; }, ""},
      {5, "F h 1*0.5", true, [](const Vec& x) { return Vec{0.5 * x[0]}; }, ""},
      {5, "F s 1:3*2", true, [](const Vec& x) { return Vec{2 * x[0], 2 * x[1], 2 * x[2]}; }, ""},
      {7, "F p 1:3 4:6", true, [](const Vec& x) { return Vec{x[0] + x[3], x[1] + x[4], x[2] + x[5]}; }, ""},
      {7, "F q 1:3 7", true, [](const Vec& x) { return Vec{x[0] + x[6], x[1] + x[6], x[2] + x[6]}; }, ""},
      {5, "F t {1:3}", true, [](const Vec& x) { return Vec{x[0] + x[1] + x[2]}; }, ""},
      {5, "F x 1 1", true, [](const Vec& x) { return Vec{x[0]}; }, ""},
      {5, "F k 1 + 99*2.5", true, [](const Vec& x) { return Vec{x[0] + 2.5}; }, ""},
      {5, "F a.b 1", true, [](const Vec& x) { return Vec{x[0]}; }, " Warning: The use of . in this name may cause problems. a.b"},
      {5, "F bad 1 & 2", false, {}, " Error at F bad 1 &\n"},
      {5, "F z 0", false, {}, " Failed to parse ZIRADORE statement: F z 0 "},
      {5, "H h2 1 1", false, {}, " Failed to parse ZIRADORE statement: H h2 1 1 "},
      {5, "H h2 1 9", false, {}, " Failed to parse ZIRADORE statement: H h2 1 9 "},
      {5, "R r 1 2 2", false, {}, " Failed to parse ZIRADORE statement: R r 1 2 2 "},
      {5, "X p 1*2:4", true, [](const Vec& x) { return Vec{x[0] * x[1]}; }, ""},
      {5, "X p 1:3*5", true, [](const Vec& x) { return Vec{x[0] * x[4], x[1] * x[4], x[2] * x[4]}; }, ""},
      {5, "X p 1:7*2", false, {}, " Error: Invalid Range 1:7 extends beyond 5"},
      {5, "S r 2:3", true, [](const Vec& x) { return Vec{std::sqrt(x[1]), std::sqrt(x[2])}; }, " = SQRT(c2   2) ="},
      {5, "C c 6=2", true, [](const Vec& x) { return Vec{x[1]}; }, ""},
      {5, "C c 6 2", false, {}, " Warning: Expected \"C label I[:II]=J[:JJ] but found: C c 6 2   "},
      {5, "Q q 1", false, {}, " Failed to parse ZIRADORE statement: Q q 1 "},
      {5, "F lonely", false, {}, " Failed to parse ZIRADORE statement: F lonely "},
      {5, "K kd 1 -1", true, {}, ""},  // stored, nothing appended
      {5, "M d 1 1:3", false, {}, " ZIRADORE Kcoeff error: Only 0 coefficient vectors available."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statement);
    Session s(50);
    const Vec v(v7.begin(), v7.begin() + k.n);
    Mat V(k.n, Vec(k.n, 0.0));
    for (int i = 0; i < k.n; ++i)
      for (int j = 0; j < k.n; ++j) V[i][j] = i == j ? 1.0 + i : 0.3;
    load(s, v, V);
    EXPECT_EQ(ziradore::vcfunc(s, k.statement), k.ok);
    const std::string out = pvc();
    // Where the piece is empty nothing is compared, so such a statement may still print its
    // ordinary result line.
    if (*k.pvc) {
      EXPECT_TRUE(has(out, k.pvc)) << out;
    }
    // Covers the failing statements and K alike: none of them may change the number of components.
    if (!k.g) {
      EXPECT_EQ(s.n, k.n);
      continue;
    }
    // Statements of F form count their own earlier results from n + 1 on;
    // the expected values here name only the components given.
    const Vec want = k.g(v);
    ASSERT_EQ(s.n, k.n + static_cast<int32_t>(want.size()));
    // The second word of a statement is the name given to its results, and each element of a range
    // gets the same one. C is the exception: the copy keeps the label of its source, here c2.
    const std::string label = kv::words_of(k.statement)[1];
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_DOUBLE_EQ(s.v(k.n + 1 + static_cast<int32_t>(i)), want[i]);
      EXPECT_EQ(s.label(k.n + 1 + static_cast<int32_t>(i)).trimmed(),
                k.statement[0] == 'C' ? "c2" : label);
    }
  }
}


TEST_F(Ziradore, LinearStatementPrintsValueAndStandardError) {
  Session s(50);
  load(s, {2, 3, 5, 7, 11}, {{4, 1, 0, 0, 0}, {1, 2, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0},
                             {0, 0, 0, 0, 1}});
  // The value is 2 + 2.5 = 4.5 and the standard error sqrt(4) = 2, the root of the variance of
  // component 1.
  EXPECT_TRUE(ziradore::vcfunc(s, "F k 1 + 99*2.5"));
  EXPECT_DOUBLE_EQ(s.V(6, 6), 4);  // the constant adds nothing to the variance
  // 99 is beyond the five components: the constant term, with a word that says so.
  EXPECT_EQ(pvc(), " Notice: 99 is beyond the 5 components: it is taken as the constant term (its coefficient is "
                   "added to the value).\n   6 k" + std::string(25, ' ') + "4.5000        2.0000    \n");
  EXPECT_TRUE(has(xml(), "<Position>6</Position>"));
  // A coefficient of zero leaves a result with no value and no variance. It is reported as non
  // estimable, yet the statement counts as successful.
  EXPECT_TRUE(ziradore::vcfunc(s, "F z 1*0"));
  EXPECT_TRUE(has(pvc(), " Non estimable"));
  EXPECT_TRUE(has(xml(), "<Comment> Non estimable</Comment>"));
}

TEST_F(Ziradore, DiscardAndDebugSwitch) {
  Session s(50);
  load(s, {1, 2, 3, 4, 5}, Mat(5, Vec(5, 0.0)));
  // Discarding from a component past the end is not an error: nothing is removed and nothing is
  // printed.
  EXPECT_TRUE(ziradore::vcfunc(s, "D x 9"));
  EXPECT_EQ(s.n, 5);
  EXPECT_EQ(pvc(), "");
  EXPECT_FALSE(ziradore::vcfunc(s, "D x 0"));
  EXPECT_EQ(s.n, 5);
  // Parse failures are also sent to the terminal callback that load installs.
  EXPECT_TRUE(has(terminal_, " Failed to parse ZIRADORE statement: D x 0 "));
  pvc();
  // Discarding starts at the component named and runs to the last one, so 1 and 2 remain. The
  // statements below can therefore use only those two.
  EXPECT_TRUE(ziradore::vcfunc(s, "D x 3"));
  EXPECT_EQ(pvc(), " Discard components 3 to 5\n");
  EXPECT_EQ(s.n, 2);

  // " ?" turns the debug lines on for this and later statements; "x?" off.
  screen();
  EXPECT_TRUE(ziradore::vcfunc(s, "F a 1 2 ?"));
  EXPECT_TRUE(s.debug);
  EXPECT_TRUE(has(screen(), " V(V)"));
  // This statement has no mark of its own; its debug lines show that the switch is kept in the
  // session.
  EXPECT_TRUE(ziradore::vcfunc(s, "F b 1"));
  EXPECT_TRUE(has(screen(), " V(V)"));
  // The switch is read before the statement is worked out, so the statement that turns debugging
  // off already prints no debug lines. The names and numbers before the x are still used.
  EXPECT_TRUE(ziradore::vcfunc(s, "F c 1 2x?"));
  EXPECT_FALSE(s.debug);
  EXPECT_EQ(screen(), "");
}

TEST_F(Ziradore, CorrelationsOfATriangle) {
  // Components 3..8 hold a 3 x 3 covariance matrix (11, 21, 22, 31, 32, 33).
  Vec v;
  Mat V;
  random_model(8, 3, v, V);
  // Only the matrix of random_model is kept. These values make the correlations easy to work out:
  // 1 / sqrt(4 * 9) = 0.1667, 2 / sqrt(4 * 16) = 0.25 and 3 / sqrt(9 * 16) = 0.25.
  v = {1, 1, 4, 1, 9, 2, 3, 16};
  Session s(50);
  load(s, v, V);
  EXPECT_TRUE(ziradore::vcfunc(s, "R r 3:8"));
  // The position of a correlation in the XML is 1000 times its row plus its column, so 3002 is row
  // 3, column 2. These results have no component number, since they are not appended.
  const std::string x = xml();
  for (const char* p : {"<Position>2001</Position>", "<Position>3001</Position>",
                        "<Position>3002</Position>"})
    EXPECT_TRUE(has(x, p)) << x;
  const std::string out = pvc();
  EXPECT_EQ(kvtest::lines_of(out).size(), 3u);
  EXPECT_TRUE(has(out, "    r       2  1 = c4     4/SQR[c3     3*c5     5]=    0.1667"));
  EXPECT_TRUE(has(out, "    r       3  1 = c6     6/SQR[c3     3*c8     8]=    0.2500"));
  EXPECT_TRUE(has(out, "    r       3  2 = c7     7/SQR[c5     5*c8     8]=    0.2500"));
  EXPECT_EQ(s.n, 8);
  // A range that runs backwards is a parse failure, not an empty or reversed triangle.
  EXPECT_FALSE(ziradore::vcfunc(s, "R r 8:3"));
}

TEST_F(Ziradore, WriteStatementFiles) {
  kvtest::JobFolder dir;
  // The W statement writes to the working folder, which belongs to the whole process. The test
  // moves into its own folder and returns to the old one at the end.
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Session s(50);
  load(s, {1.5, 2.5, 3.5}, {{1, 0.5, 0.25}, {0.5, 2, 0.125}, {0.25, 0.125, 3}});
  EXPECT_TRUE(ziradore::vcfunc(s, "W res"));
  EXPECT_EQ(dir.read("res.vpc"),
            "    1.50000     c1\n    2.50000     c2\n    3.50000     c3\n");
  const auto rows = kvtest::lines_of(dir.read("res.vpv"));
  ASSERT_EQ(rows.size(), 3u);
  // Row r holds r numbers: the file has the lower triangle with its diagonal.
  for (size_t r = 0; r < 3; ++r) EXPECT_EQ(kv::words_of(rows[r]).size(), r + 1);
  EXPECT_TRUE(has(pvc(), " VVP matrix for parameters 1 to 3 written to res.vpv\n" +
                             std::string(20, ' ') + "with values and labels in res.vpc\n"));
  // The end of the range is cut to the last component, so 2:9 writes components 2 and 3 and gives
  // two rows.
  EXPECT_TRUE(ziradore::vcfunc(s, "W part 2:9"));
  EXPECT_EQ(kvtest::lines_of(dir.read("part.vpv")).size(), 2u);
  // Only a plain name in the working folder.
  for (const char* st : {"W ../x", "W /x", "W sub/x"}) {
    EXPECT_FALSE(ziradore::vcfunc(s, st));
    EXPECT_TRUE(has(pvc(), " Failed to parse ZIRADORE statement: "));
  }
  // A refusal must come before any file is opened, so the places outside the folder that these
  // names point to are checked as well.
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "x.vpc"));
  EXPECT_FALSE(std::filesystem::exists("/x.vpc"));
  std::filesystem::current_path(here);
}

TEST_F(Ziradore, CoruhInUnstructuredForm) {
  // rho = 0.5, variances 4 and 9: 4, 0.5 * 2 * 3 = 3, 9.
  Mat V = {{0.01, 0.02, 0.03}, {0.02, 2, 0.5}, {0.03, 0.5, 5}};
  const Vec v = {0.5, 4, 9};
  // The tags tell the statement what each component is: first the one correlation, then the
  // variances numbered from 1.
  const std::vector<std::string> tags = {"R    1", "V    1", "V    2"};
  // The results come in lower-triangle order by rows: 11, 21, 22. The covariance is the
  // correlation times the root of the product of the two variances.
  auto coruh = [](const Vec& x) {
    return Vec{x[1], x[0] * std::sqrt(x[1] * x[2]), x[2]};
  };
  for (const char* st : {"V us 1:3", "S us 1:3"}) {
    SCOPED_TRACE(st);
    Session s(50);
    load(s, v, V, tags);
    EXPECT_TRUE(ziradore::vcfunc(s, st));
    expect_delta(s, 3, coruh, v, V);
    EXPECT_EQ(s.label(5).trimmed(), "us");
    const std::string x = xml();
    // The > of the message is escaped in the XML, so the arrow reads differently here than in
    // plain text.
    EXPECT_TRUE(has(x, "<Comment>CORUH==&gt;US</Comment>")) << x;
    EXPECT_TRUE(has(pvc(), "   5 us" + std::string(24, ' ') + "3.0000"));
  }
  // Three variances: the elements of one row keep their covariance.
  {
    Mat V4(4, Vec(4, 0.1));
    for (int i = 0; i < 4; ++i) V4[i][i] = 1 + i;
    const Vec v4 = {0.3, 4, 9, 16};
    Session s(50);
    load(s, v4, V4, {"R    1", "V    1", "V    2", "V    3"});
    EXPECT_TRUE(ziradore::vcfunc(s, "V us 1:4"));
    // Four components give six results, in the order 11, 21, 22, 31, 32, 33. The single
    // correlation enters every covariance, so those results are correlated even where their
    // variances differ.
    expect_delta(s, 4, [](const Vec& x) {
      const double s1 = std::sqrt(x[1]), s2 = std::sqrt(x[2]), s3 = std::sqrt(x[3]);
      return Vec{x[1], x[0] * s1 * s2, x[2], x[0] * s1 * s3, x[0] * s2 * s3, x[3]};
    }, v4, V4);
  }
  // One variance: V copies it, S refuses the block.
  Session s(50);
  load(s, {0.5, 4}, {{1, 0}, {0, 2}}, {"R    1", "V    1"});
  EXPECT_TRUE(ziradore::vcfunc(s, "V one 1:2"));
  EXPECT_EQ(s.n, 3);
  EXPECT_DOUBLE_EQ(s.v(3), 4);
  EXPECT_DOUBLE_EQ(s.V(3, 3), 2);
  pvc();
  EXPECT_FALSE(ziradore::vcfunc(s, "S one 1:2"));
  // The refused block is shown with the labels and tags of its components, and the count stays at
  // the 3 left by the V statement.
  EXPECT_TRUE(has(pvc(), " Error: Components   1:   2 [c1" + std::string(38, ' ') + "R    1: c2"));
  EXPECT_EQ(s.n, 3);
}

TEST_F(Ziradore, XfaInUnstructuredForm) {
  // k = 1, psi = (1, 2), loadings (1, 3): 1 + 1, 1 * 3, 2 + 9.
  Vec v = {1, 2, 1, 3};
  Mat V;
  Vec ignored;
  // The random values go to ignored, because v holds hand-picked ones; only the matrix is wanted.
  random_model(4, 11, ignored, V);
  // A diagonal element is the specific variance plus the squared loading, and the off-diagonal one
  // is the product of the two loadings. With one factor there is no further sum.
  auto xfa = [](const Vec& x) {
    return Vec{x[0] + x[2] * x[2], x[2] * x[3], x[1] + x[3] * x[3]};
  };
  for (const char* st : {"V us 1:4", "X us 1:4"}) {
    SCOPED_TRACE(st);
    Session s(50);
    // The last number of a tag is the row and the one before it the factor, with 0 for the
    // specific variances. The components come as both specific variances, then both loadings.
    load(s, v, V, {"V  0  1", "V  0  2", "L  1  1", "L  1  2"});
    EXPECT_TRUE(ziradore::vcfunc(s, st));
    EXPECT_DOUBLE_EQ(s.v(5), 2);
    EXPECT_DOUBLE_EQ(s.v(6), 3);
    EXPECT_DOUBLE_EQ(s.v(7), 11);
    expect_delta(s, 4, xfa, v, V);
    EXPECT_EQ(kvtest::lines_of(pvc()).size(), 3u);
    EXPECT_TRUE(has(xml(), "<Comment>Product</Comment>"));
  }
  // The last tag says 2 factors over 3 rows: 9 components, not 8.
  Session s(50);
  // Three rows with two factors need 3 specific variances and 3 * 2 loadings, so a block of 8 is
  // one short and must be refused whole.
  Vec v8(8, 1.0);
  Mat V8(8, Vec(8, 0.0));
  for (int i = 0; i < 8; ++i) V8[i][i] = 1;
  load(s, v8, V8, {"V  0  1", "", "", "", "", "", "", "L  2  3"});
  EXPECT_FALSE(ziradore::vcfunc(s, "V us 1:8"));
  EXPECT_TRUE(has(pvc(), "are not recognised as a complete XFA structure!"));
  EXPECT_EQ(s.n, 8);
}

// The capacity: nothing is appended past it, and loops and expansions that
// would pass it fail before their first component.
TEST_F(Ziradore, CapacityIsCheckedBeforeAppending) {
  const Vec v = {0.5, 4, 9, 16, 25};
  Mat V(5, Vec(5, 0.0));
  for (int i = 0; i < 5; ++i) V[i][i] = 1;
  const std::vector<std::string> tags = {"R    1", "V    1", "V    2", "V    3"};
  struct Case {
    int32_t nmax;
    const char* statement;
  };
  // In each case the limit is one below the need. With five components loaded, three results need
  // 8 places against 7, and a 3 x 3 US block needs 5 + 6 = 11 against 10.
  for (const Case& k : {Case{5, "F a 1"}, Case{7, "S s 2:4"}, Case{7, "X p 2:4*5"},
                        Case{7, "C c 6:8=1"}, Case{10, "V us 1:4"}, Case{10, "S us 1:4"},
                        Case{6, "F s 1:2"}}) {
    SCOPED_TRACE(k.statement);
    Session s(k.nmax);
    load(s, v, V, tags);
    EXPECT_FALSE(ziradore::vcfunc(s, k.statement));
    EXPECT_TRUE(has(pvc(), " Error: Space for only " + std::to_string(k.nmax)));
    EXPECT_LE(s.n, k.nmax);
  }
  Session s(6);
  load(s, v, V, tags);
  // The last free place can be used: the sixth component fits a limit of 6, and the next statement
  // is refused without changing the count.
  EXPECT_TRUE(ziradore::vcfunc(s, "F a 1"));
  EXPECT_EQ(s.n, 6);
  EXPECT_FALSE(ziradore::vcfunc(s, "F b 1"));
  EXPECT_EQ(s.n, 6);
}

// k_m S_ij k_n' on a US matrix S held in components s1.., with the K vectors
// and the (i, m, j, n) order of the results given; checked against the
// products formed from the dense S and the delta method.
struct KskCase {
  const char* name;
  std::vector<Vec> k;                      // the K vectors
  const char* statement;                   // the M statement
  // Copied into the session before the M statement. In the table a nonzero value goes with results
  // that have i = j and m = n, and zero with the full lower triangle.
  int32_t diagonal;                        // !DI
  int s1, e;                               // S: first component and order
  std::vector<std::array<int, 4>> order;   // (i, m, j, n) of each result
  // They are searched for in this order, so a piece must stand after the start of the one before
  // it.
  std::vector<const char*> lines;          // pieces of the header and the index columns
};

TEST_F(Ziradore, KSKProductsInTheirOrder) {
  // Components 1..10: a 4 x 4 US matrix; 11..13: a 2 x 2 one.
  Vec v;
  Mat V;
  random_model(13, 11, v, V);
  // p walks the lower triangle by rows, the order in which a US matrix is stored. The diagonal is
  // 7 to 10 and the other elements are small: S21 is 0.5 - 0.3 = 0.2.
  for (int r = 1, p = 0; r <= 4; ++r)
    for (int c = 1; c <= r; ++c, ++p) v[p] = r == c ? 6.0 + r : 0.5 * (r - c) - 0.3 * c;
  v[10] = 3.0, v[11] = 0.8, v[12] = 2.0;
  const Vec kd = {1, -1}, k2 = {0.5, 2}, k4 = {1, 2, -1, 0.5};
  const std::vector<KskCase> cases = {
      {"k S k'", {kd}, "M d 1 11:13", 0, 11, 2, {{1, 1, 1, 1}},
       {" Calculating k S k'  where k is K1 and S is c11"}},
      {"k_m S k_n'", {kd, k2}, "M d 1:2 11:13", 0, 11, 2, {{1, 1, 1, 1}, {1, 2, 1, 1}, {1, 2, 1, 2}},
       {" Calculating k_m S k_n'  for 2 row vectors (k, K1...) ", "   1   1", "   2   1", "   2   2"}},
      {"k_m S k_m'", {kd, k2}, "M d 1:2 11:13", 1, 11, 2, {{1, 1, 1, 1}, {1, 2, 1, 2}},
       {" Calculating k_m S k_m'  for 2 row vectors"}},
      {"k S_ij k'", {kd}, "M d 1 1:10", 0, 1, 4, {{1, 1, 1, 1}, {2, 1, 1, 1}, {2, 1, 2, 1}},
       {" Calculating k S_ij k'  where k (K1) is applied", "to each (2x2) block (ij) of S (c1)"}},
      {"k S_ii k'", {kd}, "M d 1 1:10", 1, 1, 4, {{1, 1, 1, 1}, {2, 1, 2, 1}},
       {" Calculating k S_ii k'  where k (K1) is applied"}},
      {"k_m S_ij k_n'", {kd, k2}, "M d 1:2 1:10", 0, 1, 4,
       {{1, 1, 1, 1}, {1, 2, 1, 1}, {1, 2, 1, 2}, {2, 1, 1, 1}, {2, 1, 1, 2},
        {2, 1, 2, 1}, {2, 2, 1, 1}, {2, 2, 1, 2}, {2, 2, 2, 1}, {2, 2, 2, 2}},
       {"giving lower triangle of (4x4) result.", " 1 1 1 1", " 1 2 1 1", " 1 2 1 2", " 2 1 1 1",
        " 2 1 1 2", " 2 1 2 1", " 2 2 1 1", " 2 2 1 2", " 2 2 2 1", " 2 2 2 2"}},
      {"k_m S_ii k_m'", {kd, k2}, "M d 1:2 1:10", 2, 1, 4,
       {{1, 1, 1, 1}, {1, 2, 1, 2}, {2, 1, 2, 1}, {2, 2, 2, 2}},
       {"giving the diagonal of the (4x4) result.", "   1   1", "   1   2", "   2   1", "   2   2"}},
      {"whole 4 x 4 vector", {k4}, "M d 1 1:10", 0, 1, 4, {{1, 1, 1, 1}}, {" Calculating k S k' "}},
  };
  for (const KskCase& k : cases) {
    SCOPED_TRACE(k.name);
    Session s(100);
    load(s, v, V);
    for (size_t i = 0; i < k.k.size(); ++i) {
      // The vectors go in through K statements, as in a real run. std::to_string writes six
      // decimals, which is exact for the values used here.
      std::string line = "K K" + std::to_string(i + 1);
      for (double x : k.k[i]) line += " " + std::to_string(x);
      ASSERT_TRUE(ziradore::vcfunc(s, line));
    }
    // Drops what the K statements printed, so that the pieces are looked for in the output of M
    // alone.
    pvc();
    s.diagonal = k.diagonal;
    ASSERT_TRUE(ziradore::vcfunc(s, k.statement));
    const std::string out = pvc();
    // The length of the vectors is also the block size: vectors of length 2 cut a 4 x 4 S into 2 x
    // 2 blocks, and one of length 4 takes S whole.
    const size_t f = k.k[0].size();
    auto g = [&](const Vec& x) {
      // Only the lower triangle is stored, so the indices are swapped when c > r. Element (2, 1)
      // of the matrix that starts at component 11 is x[10 + 1 + 0], which is component 12.
      auto S = [&](size_t r, size_t c) {  // 1-based element of S
        if (c > r) std::swap(r, c);
        return x[static_cast<size_t>(k.s1 - 1) + r * (r - 1) / 2 + c - 1];
      };
      Vec out_values;
      for (const auto& o : k.order) {
        double y = 0;
        // Block (i, j) starts (i - 1) * f rows down and (j - 1) * f columns across. With f = 2 and
        // i = 2, a = 1 and 2 are rows 3 and 4 of S.
        for (size_t a = 1; a <= f; ++a)
          for (size_t b = 1; b <= f; ++b)
            y += k.k[o[1] - 1][a - 1] * S((o[0] - 1) * f + a, (o[2] - 1) * f + b) * k.k[o[3] - 1][b - 1];
        out_values.push_back(y);
      }
      return out_values;
    };
    expect_delta(s, 13, g, v, V);
    // The index columns in the order of the results, one line each.
    size_t at = 0;
    for (const char* piece : k.lines) {
      const size_t p = out.find(piece, at);
      ASSERT_NE(p, std::string::npos) << piece << "\n" << out;
      // The next search starts just past the beginning of this match, which makes the test check
      // the order of the lines and not merely their presence.
      at = p + 1;
    }
    for (int32_t r = 14; r <= s.n; ++r) EXPECT_EQ(s.label(r).trimmed(), "d");
    EXPECT_NE(xml().find("<Position>14</Position>"), std::string::npos);
  }
}

TEST_F(Ziradore, KSKProductErrorsAppendNothing) {
  Vec v;
  Mat V;
  random_model(10, 3, v, V);
  struct Case {
    const char* k;          // the K statement
    const char* statement;  // the M statement
    bool parse_failure;     // the statement's parse-failure message follows
    const char* pvc;
  };
  // Five components are no full triangle, since two rows have 3 and three rows have 6. Ten make 4
  // rows, which vectors of length 3 cannot divide into blocks. These two print only their own
  // error, while bad vector or component numbers also give the general parse failure.
  const std::vector<Case> cases = {
      {"K a 1 -1", "M m 1 1:5", false, " Ziradore M = k S k' error: S matrix not of valid size/shape: US with 3 rows"},
      {"K a 1 -1 2", "M m 1 1:10", false, " Ziradore M = k S k' error: 4 rows in S not a multple of 3 elements in k."},
      {"K a 1 -1", "M m 2 1:3", true, " ZIRADORE Kcoeff error: Only 1 coefficient vectors available."},
      {"K a 1 -1", "M m 1 1:11", true, " ZIRADORE KsigmaK' error: Only 10 variance components defined."},
      {"K a 1 -1", "M m 0 1:3", true, ""},   // K-vector numbers below 1
      {"K a 1 -1", "M m -3 1:3", true, ""},
      {"K a 1 -1", "M m 1 0:2", true, ""},   // component numbers below 1
      {"K a 1 -1", "M m 1 3:1", true, ""},   // a reversed range
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statement);
    Session s(50);
    load(s, v, V);
    ASSERT_TRUE(ziradore::vcfunc(s, k.k));
    pvc();
    EXPECT_FALSE(ziradore::vcfunc(s, k.statement));
    const std::string out = pvc();
    EXPECT_EQ(s.n, 10);
    // For the rows without a text of their own, the parse-failure check below is what tells them
    // from a silent refusal.
    if (*k.pvc) {
      EXPECT_TRUE(has(out, k.pvc)) << out;
    }
    EXPECT_EQ(has(out, " Failed to parse ZIRADORE statement: "), k.parse_failure) << out;
  }
}

TEST_F(Ziradore, KStoreLayoutAndCapacity) {
  Session s(50);
  load(s, {1, 2, 3}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  ziradore::KStore& k = s.kstore;
  // A first vector of length 4: rows of 6 positions, 100 vectors.
  ASSERT_TRUE(ziradore::vcfunc(s, "K a 1 2 3 4"));
  EXPECT_EQ(k.maxk, 100);
  EXPECT_EQ(k.row_length(), 6);
  ASSERT_TRUE(ziradore::vcfunc(s, "K b 5 6"));
  // A longer one re-lays the rows to 10 positions: 50 vectors.
  ASSERT_TRUE(ziradore::vcfunc(s, "K c 1 2 3 4 5 6 7 8 9"));
  // Longer rows leave room for fewer vectors, so the limit drops from 100 to 50 while the two
  // vectors already stored must survive the move.
  EXPECT_EQ(k.maxk, 50);
  EXPECT_EQ(k.row_length(), 10);
  EXPECT_EQ(k.nk, 3);
  const std::vector<Vec> want = {{1, 2, 3, 4}, {5, 6}, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
  for (int32_t i = 1; i <= 3; ++i) {
    // Each vector keeps its own length after the rows are re-laid, and reading past that length
    // gives zero, not a value of the neighbouring vector.
    EXPECT_EQ(k.length(i), static_cast<int32_t>(want[i - 1].size()));
    for (int32_t a = 1; a <= 9; ++a)
      EXPECT_EQ(k.value(i, a), a <= k.length(i) ? want[i - 1][a - 1] : 0.0) << i << " " << a;
    if (i < 3) {
      EXPECT_EQ(k.at(i, 10), 0.0);  // cleared beyond the values
    }
  }
  // A ":" before a number makes it negative.
  ASSERT_TRUE(ziradore::vcfunc(s, "K d 1:2"));
  EXPECT_EQ(k.value(4, 2), -2.0);
  EXPECT_EQ(k.labels[3].trimmed(), "d");
}

TEST_F(Ziradore, KStoreNeverPassesItsEnd) {
  Session s(50);
  load(s, {1, 2, 3}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  ziradore::KStore& k = s.kstore;
  // Vectors of length 1 allow 250; 60 of them and one of length 20 would
  // need 61 rows of 21 positions: refused before anything moves.
  for (int i = 1; i <= 60; ++i) ASSERT_TRUE(ziradore::vcfunc(s, "K a" + std::to_string(i) + " " + std::to_string(i)));
  EXPECT_EQ(k.maxk, 250);
  pvc();
  // Element a of this vector has the value a, so a value read back shows at once whether it sits
  // in its place.
  const std::string twenty = "K long 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20";
  EXPECT_FALSE(ziradore::vcfunc(s, twenty));
  std::string out = pvc();
  // The message quotes at most the first 50 characters of the statement, with trailing blanks
  // removed.
  EXPECT_TRUE(has(out, " Error: Failed to input " + std::string(kv::rtrim(twenty.substr(0, 50))) + "\n")) << out;
  EXPECT_TRUE(has(out, "       Space for only 23 K vectors of this size")) << out;
  // The refusal leaves the store as it was: same count, same row length, and each of the 60 values
  // still in its place.
  EXPECT_EQ(k.nk, 60);
  EXPECT_EQ(k.row_length(), 3);
  for (int i = 1; i <= 60; ++i) EXPECT_EQ(k.value(i, 1), i);

  // 30 vectors and one of length 20 fit (31 x 21 positions), but the new
  // limit is 23: the vector is stored and the statement fails.
  Session t(50);
  load(t, {1, 2, 3}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  for (int i = 1; i <= 30; ++i) ASSERT_TRUE(ziradore::vcfunc(t, "K a" + std::to_string(i) + " " + std::to_string(i)));
  // False does not mean unchanged here. The count of 31 is above the new limit of 23, so a caller
  // cannot take the return value alone as proof that nothing was stored.
  EXPECT_FALSE(ziradore::vcfunc(t, twenty));
  EXPECT_EQ(t.kstore.nk, 31);
  EXPECT_EQ(t.kstore.maxk, 23);
  EXPECT_EQ(t.kstore.value(31, 20), 20.0);
  // The last of the old vectors is checked after the move from rows of 3 positions to rows of 21,
  // where a wrong order of copying would have overwritten it.
  EXPECT_EQ(t.kstore.value(30, 1), 30.0);
  // The store is full: the next vector is refused.
  EXPECT_FALSE(ziradore::vcfunc(t, "K b 1"));
  EXPECT_EQ(t.kstore.nk, 31);
}

TEST_F(Ziradore, NegativeVarianceOfAProduct) {
  // S11 - 2 S21 + S22, c = (1, -2, 1): c'Vc = 1 + 4 + 1 + 2 (-2 * 0.2)
  // + 2 (-3) + 2 (-2 * 0.2) = -1.6 with the V below (not positive definite).
  Session s(50);
  load(s, {4, 1, 9}, {{1, 0.2, -3}, {0.2, 1, 0.2}, {-3, 0.2, 1}});
  ASSERT_TRUE(ziradore::vcfunc(s, "K kd 1 -1"));
  pvc();
  ASSERT_TRUE(ziradore::vcfunc(s, "M d 1 1:3"));
  // With k = (1, -1) the off-diagonal element enters twice with a minus sign, which gives 4 - 2 +
  // 9 = 11.
  EXPECT_DOUBLE_EQ(s.v(4), 4 - 2 * 1 + 9);
  EXPECT_NEAR(s.V(4, 4), -1.6, 1e-12);
  const std::string out = pvc();
  // A negative variance has no root, so the printed standard error is minus the root of its
  // magnitude, with a word to mark it. The stored variance keeps its sign, and the statement still
  // succeeds.
  EXPECT_TRUE(has(out, " Negative!")) << out;
  EXPECT_TRUE(has(out, "-1.2649")) << out;  // -sqrt(1.6)
  const std::string x = xml();
  EXPECT_TRUE(has(x, "Negative!")) << x;
}

}  // namespace
