// The Wald tests of the dense fixed terms against dense algebra: the
// statistic of a group of rows, the absorption of equations from an
// inverse, the incremental tests, the marginality pattern of a crossed
// model, factor sets past 64 factors, and the denominator df of both
// methods against moment matching formed independently from
// Phi = (X'V^-1 X)^-1, its derivatives and the parameter variance matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/probability.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "report/aidrpt.h"
#include "report/kenward.h"
#include "report/marginality.h"
#include "report/wald.h"
#include "report/waldtable.h"
#include "support/capture.h"
#include "support/refmodel.h"

namespace {

using kvref::Mat;
namespace w = kv::wald;

kv::RealView view(std::vector<double>& v) { return kv::RealView(v.data(), int64_t(v.size()), "test"); }
kv::IntView iview(std::vector<int32_t>& v) { return kv::IntView(v.data(), int64_t(v.size()), "test"); }

// The dense block of a model: (1,1) the scale, column 1 the solutions, the
// rest C^-1.  c is the coefficient matrix of the dense equations.
std::vector<double> dense_block(const Mat& cinv, const std::vector<double>& sol, double scale) {
  const int n = cinv.rows + 1;
  Mat d(n, n);
  d(1, 1) = scale;
  for (int i = 2; i <= n; ++i) {
    d(i, 1) = d(1, i) = sol[size_t(i - 2)];
    for (int j = 2; j <= n; ++j) d(i, j) = cinv(i - 1, j - 1);
  }
  return kvref::pack_lower(d);
}

Mat random_spd(int n, kvref::Rng& rng) {
  Mat a(n, n);
  for (double& x : a.v) x = rng.uniform(-1.0, 1.0);
  return a * kvref::transpose(a) + Mat::identity(n, 0.5);
}

std::vector<int> range(int a, int b) {
  std::vector<int> v;
  for (int i = a; i <= b; ++i) v.push_back(i);
  return v;
}

// The statistic of rows [a, b] (1-based within C) of a dense model with
// C and right-hand side: b' V^-1 b / F / m, V the rows' block of C^-1.
double dense_stat(const Mat& cinv, const std::vector<double>& sol, const std::vector<int>& rows, double F) {
  const Mat v = kvref::select(cinv, rows, rows);
  const Mat vi = kvref::inverse_spd(v);
  double q = 0.0;
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < rows.size(); ++j) q += sol[size_t(rows[i] - 1)] * vi(int(i) + 1, int(j) + 1) * sol[size_t(rows[j] - 1)];
  return q / F / double(rows.size());
}

TEST(WaldStatistics, GroupStatisticAndAbsorptionMatchDenseAlgebra) {
  kvref::Rng rng(7);
  const int p = 6;
  const Mat c = random_spd(p, rng);
  const Mat ci = kvref::inverse_spd(c);
  std::vector<double> rhs(p);
  for (double& x : rhs) x = rng.normal();
  std::vector<double> sol(p, 0.0);
  for (int i = 1; i <= p; ++i)
    for (int j = 1; j <= p; ++j) sol[size_t(i - 1)] += ci(i, j) * rhs[size_t(j - 1)];
  const double F = 1.7;
  std::vector<double> d = dense_block(ci, sol, F);
  // One, two and three rows: each form of the quadratic form.
  for (const auto& rows : {std::vector<int>{3}, std::vector<int>{2, 3}, std::vector<int>{2, 3, 4, 5}}) {
    SCOPED_TRACE(rows.size());
    EXPECT_NEAR(w::aotss(view(d), rows.front() + 1, int(rows.size()), int(rows.size())),
                dense_stat(ci, sol, rows, F), 1e-10);
  }
  // Absorbing equations 1-2 from the inverse leaves the inverse and the
  // solutions of the model without them.
  w::zkvkdr(view(d), p + 1, 2, 3);
  const Mat c2 = kvref::select(c, range(3, p), range(3, p));
  const Mat c2i = kvref::inverse_spd(c2);
  std::vector<double> rhs2(rhs.begin() + 2, rhs.end());
  for (int i = 1; i <= p - 2; ++i) {
    double s = 0.0;
    for (int j = 1; j <= p - 2; ++j) s += c2i(i, j) * rhs2[size_t(j - 1)];
    EXPECT_NEAR(w::at(view(d), i + 3, 1), s, 1e-10) << i;
    for (int j = 1; j <= i; ++j) EXPECT_NEAR(w::at(view(d), i + 3, j + 3), c2i(i, j), 1e-10);
  }
  // Their rows and columns of the inverse are 0 (their solutions stay).
  for (int j = 2; j <= p + 1; ++j) {
    EXPECT_EQ(w::at(view(d), 2, j), 0.0);
    EXPECT_EQ(w::at(view(d), 3, j), 0.0);
  }
  EXPECT_EQ(d[0], F);
}

TEST(WaldStatistics, AliasedRowsScaleAndRank) {
  kvref::Rng rng(11);
  const Mat ci = kvref::inverse_spd(random_spd(3, rng));
  std::vector<double> sol{0.4, 0.0, -1.1};  // equation 2 aliased
  std::vector<double> d = dense_block(ci, sol, 2.0);
  // Three equations, one aliased: two df use the two others.
  EXPECT_NEAR(w::aotss(view(d), 2, 3, 2), dense_stat(ci, sol, {1, 3}, 2.0), 1e-10);
  EXPECT_EQ(w::aotss(view(d), 2, 3, 3), 0.0);
  d[0] = 0.0;
  EXPECT_EQ(w::aotss(view(d), 2, 3, 2), 0.0);
  d[0] = -1.0;
  EXPECT_EQ(w::aotss(view(d), 2, 3, 2), 0.0);
}

TEST(WaldStatistics, IncrementalTestsDropTheTermsBefore) {
  // Dense terms of sizes 2, 1, 2 (dense order): the first is tested in the
  // full model, the second without the first, the third without both.
  kvref::Rng rng(3);
  const int p = 5;
  const Mat c = random_spd(p, rng);
  std::vector<double> rhs(p);
  for (double& x : rhs) x = rng.normal();
  const auto solve = [&](const std::vector<int>& keep, std::vector<double>& sol) {
    const Mat ci = kvref::inverse_spd(kvref::select(c, keep, keep));
    sol.assign(keep.size(), 0.0);
    for (size_t i = 0; i < keep.size(); ++i)
      for (size_t j = 0; j < keep.size(); ++j) sol[i] += ci(int(i) + 1, int(j) + 1) * rhs[size_t(keep[j] - 1)];
    return ci;
  };
  std::vector<double> sol;
  const Mat ci = solve(range(1, 5), sol);
  std::vector<double> d = dense_block(ci, sol, 1.3);
  std::vector<int32_t> size{2, 1, 2}, numdf{2, 1, 2};
  std::vector<double> finc(3, -1.0);
  w::zkvkai(view(d), p + 1, view(finc), iview(numdf), iview(size), 3);
  std::vector<double> s1, s2;
  const Mat c1 = solve(range(3, 5), s1);
  const Mat c2 = solve(range(4, 5), s2);
  EXPECT_NEAR(finc[0], dense_stat(ci, sol, {1, 2}, 1.3), 1e-10);
  EXPECT_NEAR(finc[1], dense_stat(c1, s1, {1}, 1.3), 1e-10);
  EXPECT_NEAR(finc[2], dense_stat(c2, s2, {1, 2}, 1.3), 1e-10);
}

// ---------------------------------------------------------------------------
// Marginality.

struct Crossed {
  // mu + A + B + A.B with A 2 and B 3 levels, complete data: dense order
  // A.B, B, A, mu.  T(u, j) the numerator df of u once the terms before j
  // in the model are absorbed.
  // One equation per df here: the statistics are compared directly.
  std::vector<int32_t> size{2, 2, 1, 1}, numdf{2, 2, 1, 1}, word{4, 3, 2, 1};
  std::vector<int32_t> T = std::vector<int32_t>(16, 0);
  std::vector<double> mat;
  int n = 7;
  Crossed() {
    const auto set = [&](int u, int j, int v) { T[size_t((j - 1) * 4 + u - 1)] = v; };
    set(1, 1, 2), set(1, 2, 4), set(1, 3, 5), set(1, 4, 6);
    set(2, 2, 2), set(2, 3, 2), set(2, 4, 3);
    set(3, 3, 1), set(3, 4, 2);
    set(4, 4, 1);
    kvref::Rng rng(5);
    const Mat ci = kvref::inverse_spd(random_spd(n - 1, rng));
    std::vector<double> sol(size_t(n - 1));
    for (double& x : sol) x = rng.normal();
    mat = dense_block(ci, sol, 1.0);
  }
  w::FconArgs args(std::vector<int32_t>& codes, std::vector<double>& fcon) {
    w::FconArgs a;
    a.mat = view(mat);
    a.n = n;
    a.nfactp = 4;
    a.numdf = iview(numdf);
    a.size = iview(size);
    a.word = iview(word);
    a.neqdf = 100;
    w::FactorList list;
    w::FactorSet A, B, AB;
    list.addbcd(A, 1);
    list.addbcd(B, 2);
    list.addbcd(AB, 1);
    list.addbcd(AB, 2);
    a.sets = {AB, B, A, w::FactorSet{}};
    a.names = {"", "A.B", "B", "A", "mu"};
    a.T = &T;
    a.g = 4;
    a.fcon = view(fcon);
    a.codes = iview(codes);
    a.unit = kv::units::kShort;
    return a;
  }
};

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b < s.size()) {
    const size_t e = s.find('\n', b);
    out.push_back(s.substr(b, e - b));
    b = e == std::string::npos ? s.size() : e + 1;
  }
  return out;
}

// Three one-equation terms in dense order with the sets and names given,
// every numerator df unchanged by the others.
struct ThreeTerms {
  std::vector<int32_t> size{1, 1, 1}, numdf{1, 1, 1}, word{3, 2, 1}, codes = std::vector<int32_t>(3, 0),
                       T = std::vector<int32_t>(9, 1);
  std::vector<double> fcon = std::vector<double>(3, 0.0), mat;
  w::FconArgs a;
  ThreeTerms(std::vector<w::FactorSet> sets, std::vector<std::string> names, uint64_t seed) {
    kvref::Rng rng(seed);
    mat = dense_block(kvref::inverse_spd(random_spd(3, rng)), {0.5, -0.2, 0.9}, 1.0);
    a.mat = view(mat);
    a.n = 4;
    a.nfactp = 3;
    a.numdf = iview(numdf);
    a.size = iview(size);
    a.word = iview(word);
    a.neqdf = 100;
    a.sets = std::move(sets);
    a.names = std::move(names);
    a.T = &T;
    a.g = 3;
    a.fcon = view(fcon);
    a.codes = iview(codes);
    a.unit = kv::units::kShort;
  }
};

TEST(Marginality, CrossedModelPatternAndCodes) {
  // flevel of the nodes (the dense-term count of the table) is the size.
  Crossed m;
  std::vector<int32_t> codes(4, 0);
  std::vector<double> fcon(4, 0.0);
  kvtest::Capture cap{kv::units::kShort};
  w::FconArgs a = m.args(codes, fcon);
  w::zkvfcon(a);
  const std::string out = cap.take(kv::units::kShort);
  // Codes line in model order: mu b, A A, B A, A.B B.
  EXPECT_NE(out.find("           Model codes:    b  A  A  B"), std::string::npos) << out;
  // Rows in model order: A is tested with A.B dropped and B present.
  const std::vector<std::string> l = lines(out);
  const auto row = [&](const std::string& name) {
    for (const std::string& s : l)
      if (s.size() > 4 && s.compare(4, name.size() + 1, name + " ") == 0) return s.substr(25);
    return std::string("missing");
  };
  EXPECT_EQ(row("mu"), "  *  .  .  .") << out;
  EXPECT_EQ(row("A"), "  I  *  C  .") << out;
  EXPECT_EQ(row("B"), "  I  I  *  .") << out;
  EXPECT_EQ(row("A.B"), "  I  I  I  *") << out;
  // F-con of B: the model without A.B; of A.B: the full model.
  std::vector<double> z = m.mat;
  w::zkvkdr(view(z), m.n, 2, 3);
  EXPECT_GT(fcon[1], 0.0);
  EXPECT_DOUBLE_EQ(fcon[1], w::aotss(view(z), 4, 2, 2));
  EXPECT_DOUBLE_EQ(fcon[2], w::aotss(view(z), 6, 1, 1));
  EXPECT_DOUBLE_EQ(fcon[0], w::aotss(view(m.mat), 2, 2, 2));
  // The pattern replaced the table: A.B is dropped (0) for A and B.
  EXPECT_EQ(m.T[size_t((2 - 1) * 4 + 1 - 1)], 0);
  EXPECT_EQ(m.T[size_t((3 - 1) * 4 + 1 - 1)], 0);
  EXPECT_EQ(m.T[size_t((3 - 1) * 4 + 2 - 1)], 4);  // kept, printed C
  // Legend present, no !FOWN note.
  EXPECT_NE(out.find(" F-con tests the additional variation explained when the term (*)"), std::string::npos);
  EXPECT_EQ(out.find("!FOWN"), std::string::npos);
}

TEST(Marginality, OwnTestsAndTermsWithoutDf) {
  // !FOWN A with the mean as background, then !FOWN B A with the mean: A is
  // tested first (code O), named again it is background, B is tested (P).
  {
    Crossed m;
    std::vector<int32_t> codes(4, 0);
    std::vector<double> fcon(4, 0.0);
    std::vector<int32_t> fown{8, 2, 2, -1, 3, 3, 2, -1};
    kvtest::Capture cap{kv::units::kShort};
    w::FconArgs a = m.args(codes, fcon);
    a.fown = iview(fown);
    w::zkvfcon(a);
    const std::string out = cap.take(kv::units::kShort);
    EXPECT_NE(out.find(" Model codes:    b  O  P  B"), std::string::npos) << out;
    EXPECT_NE(out.find(" High Model codes (OP...) indicate F-con tests that were explicitly"), std::string::npos);
    std::vector<double> z = m.mat;
    w::zkvkdr(view(z), m.n, 2, 5);
    EXPECT_DOUBLE_EQ(fcon[2], w::aotss(view(z), 6, 1, 1));
    z = m.mat;
    w::zkvkdr(view(z), m.n, 2, 3);
    EXPECT_DOUBLE_EQ(fcon[1], w::aotss(view(z), 4, 2, 2));
  }
  {
    // !FOWN B alone: the mean follows B in the fitted model and changes
    // B's df, so the test is cancelled with its messages.
    Crossed m;
    std::vector<int32_t> codes(4, 0);
    std::vector<double> fcon(4, 0.0);
    std::vector<int32_t> fown{3, 1, 3};
    kvtest::Capture cap{kv::units::kShort};
    w::FconArgs a = m.args(codes, fcon);
    a.fown = iview(fown);
    w::zkvfcon(a);
    EXPECT_TRUE(kvtest::stored(0, "An FOWN test is not calculated if any term in the test model,"));
    EXPECT_TRUE(kvtest::stored(0, "The FOWN test of B is not calculated. Move mu"));
    EXPECT_TRUE(kvtest::stored(0, "to follow B in the fitted model to obtain it."));
    EXPECT_NE(cap.take(kv::units::kShort).find(" Model codes:    b  A  A  B"), std::string::npos);
  }
  {
    // B without df: a row of its number, name and 0, and "-" under it.
    Crossed m;
    m.numdf[1] = 0;
    std::vector<int32_t> codes(4, 0);
    std::vector<double> fcon(4, 0.0);
    kvtest::Capture cap{kv::units::kShort};
    w::FconArgs a = m.args(codes, fcon);
    w::zkvfcon(a);
    const std::string out = cap.take(kv::units::kShort);
    EXPECT_NE(out.find("\n  3 B                  0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n  1 mu                 1   *  .  -  .\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n  2 A                  1   I  *  -  .\n"), std::string::npos) << out;
  }
}

TEST(Marginality, NumericalMethodMarksConditioningTermsPastADroppedOne) {
  // Model A + X + B with X containing A (dense order B, X, A): A is tested
  // with X dropped and B kept.  With numerical derivatives a kept term past
  // the dropped one prints c, otherwise C.
  for (const int kenwrd : {1, 6}) {
    SCOPED_TRACE(kenwrd);
    w::FactorList list;
    w::FactorSet A, X, B;
    list.addbcd(A, 1);
    list.addbcd(X, 1);
    list.addbcd(X, 3);
    list.addbcd(B, 2);
    ThreeTerms m({B, X, A}, {"", "B", "X", "A"}, 13);
    w::FconArgs& a = m.a;
    std::vector<double>& mat = m.mat;
    std::vector<double>& fcon = m.fcon;
    a.kenwrd = kenwrd;
    kvtest::Capture cap{kv::units::kShort};
    w::zkvfcon(a);
    const std::string out = cap.take(kv::units::kShort);
    std::string rowA;
    for (const std::string& l : lines(out))
      if (l.rfind("  1 A ", 0) == 0) rowA = l.substr(25);
    EXPECT_EQ(rowA, kenwrd == 1 ? "  *  .  c" : "  *  .  C") << out;
    EXPECT_EQ(out.find("Any c terms are ignored") != std::string::npos, kenwrd == 1);
    // A's statistic: the model without X.
    std::vector<double> z = mat;
    w::zkvkdr(view(z), 4, 3, 3);
    EXPECT_DOUBLE_EQ(fcon[2], w::aotss(view(z), 4, 1, 1));
  }
}

TEST(Marginality, FactorSetsHoldMoreThanSixtyFourFactors) {
  // Three terms naming factors 1..35, 36..70 and all 70: the first two lie
  // below the third; a 64-bit word cannot hold the third's set.
  w::FactorList list;
  w::FactorSet lo, hi, all;
  for (int f = 1; f <= 35; ++f) list.addbcd(lo, f);
  for (int f = 36; f <= 70; ++f) list.addbcd(hi, f);
  for (int f = 1; f <= 70; ++f) list.addbcd(all, f);
  EXPECT_EQ(list.size(), 70u);
  EXPECT_TRUE(lo.within(all));
  EXPECT_TRUE(hi.within(all));
  EXPECT_FALSE(all.within(hi));
  EXPECT_TRUE(all.test(70));
  EXPECT_FALSE(lo.test(70));
  // The same factor twice takes a second position.
  w::FactorSet twice;
  list.addbcd(twice, 70);
  list.addbcd(twice, 70);
  EXPECT_EQ(list.size(), 71u);
  EXPECT_FALSE(twice.within(all));

  // Tested: dense order all (the interaction, last in the model), hi, lo.
  ThreeTerms m({all, hi, lo}, {"", "ALL", "HI", "LO"}, 9);
  w::FconArgs& a = m.a;
  std::vector<int32_t>& codes = m.codes;
  a.print = false;
  w::zkvfcon(a);
  EXPECT_EQ(codes[0], 2);
  EXPECT_EQ(codes[1], 1);
  EXPECT_EQ(codes[2], 1);
}

TEST(Marginality, ManyTermsPrintInGroupsOfFive) {
  // 27 unrelated one-df terms: columns in groups of five, codes two wide,
  // the head's numbers 26 and 27 on a second line.
  const int nt = 27;
  std::vector<int32_t> size(nt, 1), numdf(nt, 1), word(nt), codes(nt, 0);
  std::vector<int32_t> T(size_t(nt) * nt, 1);
  std::vector<double> fcon(nt, 0.0);
  std::vector<double> c(size_t(nt), 0.3);
  Mat ci = Mat::identity(nt);
  std::vector<double> mat = dense_block(ci, c, 1.0);
  w::FconArgs a;
  a.mat = view(mat);
  a.n = nt + 1;
  a.nfactp = nt;
  a.numdf = iview(numdf);
  a.size = iview(size);
  a.neqdf = 1000;
  a.names.push_back("");
  w::FactorList list;
  for (int t = 1; t <= nt; ++t) {
    word[size_t(t - 1)] = nt + 1 - t;
    w::FactorSet s;
    list.addbcd(s, t);
    a.sets.push_back(s);
    a.names.push_back("T" + std::to_string(nt + 1 - t));
  }
  a.word = iview(word);
  a.T = &T;
  a.g = nt;
  a.fcon = view(fcon);
  a.codes = iview(codes);
  a.unit = kv::units::kShort;
  kvtest::Capture cap{kv::units::kShort};
  w::zkvfcon(a);
  const std::string out = cap.take(kv::units::kShort);
  EXPECT_NE(out.find("\n" + std::string(25, ' ') + " 26 27\n"), std::string::npos) << out;
  // Row 1 (the first model term): "*", then every later term kept (C).
  const std::vector<std::string> l = lines(out);
  std::string row1;
  for (const std::string& s : l)
    if (s.rfind("  1 T1 ", 0) == 0) row1 = s.substr(25);
  EXPECT_EQ(row1, " *CCCC CCCCC CCCCC CCCCC CCCCC CC") << out;
  EXPECT_NE(out.find(" Model codes:   A A A A A"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// Denominator degrees of freedom.

TEST(DenominatorDf, MomentMatchingCases) {
  // t3 = 0 (ell 1, A2 0.25, A1 a root of x^2 - 4.25x + 3.625): DenDF 4 and
  // lambda 2 (1 - A2 / ell).
  const double a1 = (4.25 + std::sqrt(4.25 * 4.25 - 4 * 3.625)) / 2;
  const w::Match m = w::kr_moments(a1, 0.25, 1, 50.0);
  EXPECT_EQ(m.dendf, 4.0);
  EXPECT_DOUBLE_EQ(m.lambda, 1.5);
  // A2 near 0: the rounding exit keeps the default.
  const w::Match z = w::kr_moments(1.0, 1e-12, 2, 37.0);
  EXPECT_TRUE(z.rounding);
  EXPECT_EQ(z.dendf, 37.0);
  EXPECT_EQ(z.lambda, 1.0);
}

// A dense model for the denominator df: fixed terms in dense order with
// full-rank columns, one random factor and the residual, variance
// components theta = (sigma_u^2, sigma_e^2) (no scale parameter).
struct DdfModel {
  Mat X, Z;
  std::vector<int> size;   // columns per dense term
  std::vector<double> theta{0.8, 1.3};
  DdfModel() {
    // 23 records of 25 (two removed), 6 groups, factors B (3 levels) and
    // A (3 levels), the mean; dense order B, A, mu.
    const int n = 23;
    X = Mat(n, 5);
    Z = Mat(n, 6);
    for (int r = 1; r <= n; ++r) {
      const int rec = r < 10 ? r : r + 2;  // records 10 and 11 removed
      const int b = rec % 3, a = (rec / 3) % 3, g = (rec * 7) % 6;
      if (b > 0) X(r, b) = 1.0;      // B levels 2, 3
      if (a > 0) X(r, 2 + a) = 1.0;  // A levels 2, 3
      X(r, 5) = 1.0;
      Z(r, g + 1) = 1.0;
    }
    size = {2, 2, 1};
  }
  Mat V(const std::vector<double>& t) const {
    return kvref::scaled(Z * kvref::transpose(Z), t[0]) + Mat::identity(X.rows, t[1]);
  }
  Mat dV(int k) const { return k == 0 ? Z * kvref::transpose(Z) : Mat::identity(X.rows); }
  // Phi of the model made of the columns `cols` of X.
  Mat phi(const std::vector<int>& cols, const std::vector<double>& t) const {
    const Mat x = kvref::select(X, range(1, X.rows), cols);
    return kvref::inverse_spd(kvref::transpose(x) * kvref::inverse_spd(V(t)) * x);
  }
  // The variance matrix of the parameter estimates: the inverse of the
  // expected information 1/2 tr(P dV_i P dV_j).
  Mat W() const {
    const Mat vi = kvref::inverse_spd(V(theta));
    const Mat P = vi - vi * X * phi(range(1, 5), theta) * kvref::transpose(X) * vi;
    Mat info(2, 2);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) info(i + 1, j + 1) = 0.5 * kvref::trace(P * dV(i) * P * dV(j));
    return kvref::inverse_spd(info);
  }
};

// Lambda and DenDF of the columns `test` in the model of columns `cols`
// by the moment matching, with dPhi/dtheta = Phi X'V^-1 dV V^-1 X Phi.
std::pair<double, double> dense_kr(const DdfModel& m, const std::vector<int>& cols, const std::vector<int>& test) {
  const Mat x = kvref::select(m.X, range(1, m.X.rows), cols);
  const Mat vi = kvref::inverse_spd(m.V(m.theta));
  const Mat ph = kvref::inverse_spd(kvref::transpose(x) * vi * x);
  std::vector<int> at;
  for (const int c : test)
    for (size_t i = 0; i < cols.size(); ++i)
      if (cols[i] == c) at.push_back(int(i) + 1);
  const Mat Minv = kvref::inverse_spd(kvref::select(ph, at, at));
  std::vector<Mat> G;
  for (int k = 0; k < 2; ++k) {
    const Mat d = ph * kvref::transpose(x) * vi * m.dV(k) * vi * x * ph;
    G.push_back(Minv * kvref::select(d, at, at));
  }
  const Mat W = m.W();
  double A1 = 0, A2 = 0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      A1 += W(i + 1, j + 1) * kvref::trace(G[size_t(i)]) * kvref::trace(G[size_t(j)]);
      A2 += W(i + 1, j + 1) * kvref::trace(G[size_t(i)] * G[size_t(j)]);
    }
  const double l = double(test.size());
  const double B = (A1 + 6 * A2) / (2 * l);
  const double g = ((l + 1) * A1 - (l + 4) * A2) / ((l + 2) * A2);
  const double c1 = g / (3 * l + 2 * (1 - g)), c2 = (l - g) / (3 * l + 2 * (1 - g)),
               c3 = (l + 2 - g) / (3 * l + 2 * (1 - g));
  const double E = 1 / (1 - A2 / l);
  const double Vs = 2 / l * (1 + c1 * B) / ((1 - c2 * B) * (1 - c2 * B) * (1 - c3 * B));
  const double rho = Vs / (2 * E * E);
  const double ddf = 4 + (l + 2) / (l * rho - 1);
  return {ddf / (E * (ddf - 2)), ddf};
}

// The arguments of zkvkwd for the model; slots filled by `fill`.
struct DdfRun {
  DdfModel m;
  int n = 6;
  int64_t L = 21;
  std::vector<double> d, slots, ftable = std::vector<double>(12, 0.0), result = std::vector<double>(6, 0.0);
  std::vector<double> gam, vmat;
  // The parameters follow the three dense terms' (zero) ratios.
  std::vector<int32_t> numdf{2, 2, 1}, size{2, 2, 1}, airow{0, 0, 0, 1, 2};
  std::vector<int32_t> pattern;
  w::KenwardArgs args(int method, int mode) {
    const Mat ph = m.phi(range(1, 5), m.theta);
    d = dense_block(ph, std::vector<double>(5, 0.0), 1.0);
    gam = {0.0, 0.0, 0.0, m.theta[0], m.theta[1]};
    const Mat W = m.W();
    vmat = {W(1, 1), W(2, 1), W(2, 2)};
    slots.assign(size_t(3 * L), 0.0);
    const auto put = [&](int slot, const Mat& a) {
      const std::vector<double> p = dense_block(a, std::vector<double>(5, 0.0), 0.0);
      std::copy(p.begin(), p.end(), slots.begin() + (slot - 1) * L);
    };
    const Mat vi = kvref::inverse_spd(m.V(m.theta));
    for (int k = 1; k <= 2; ++k) {
      if (method == 6) {
        // X'V^-1 (dV/dtheta) V^-1 X, by AI row (parameter k has row k).
        put(k, kvref::transpose(m.X) * vi * m.dV(k - 1) * vi * m.X);
      } else {
        std::vector<double> t = m.theta;
        t[size_t(k - 1)] += w::parameter_step(t[size_t(k - 1)]);
        put(k, m.phi(range(1, 5), t));
      }
    }
    if (method == 1) put(3, ph);
    w::KenwardArgs a;
    a.d = view(d);
    a.n = n;
    a.L = L;
    a.slots = view(slots);
    a.nslots = method == 6 ? 2 : 3;
    a.nparams = 2;
    a.gam = view(gam);
    a.ftable = view(ftable);
    a.method = method;
    a.mode = mode;
    a.numdf = iview(numdf);
    a.size = iview(size);
    a.nedf = 18;
    a.nfactp = 3;
    a.nfactd = 3;
    a.neqdf = 6;
    a.vmat = view(vmat);
    a.airow = iview(airow);
    a.nwv = 2;
    a.sigma2 = 1.0;
    a.names = {"", "B", "A", "mu"};
    a.unit = kv::units::kShort;
    a.result = view(result);
    a.kenwrd = method;
    // Conditional pattern: A is tested with B kept, the mean without B.
    pattern.assign(9, 1);
    pattern[size_t((3 - 1) * 3 + 1 - 1)] = 0;
    a.pattern = &pattern;
    a.g = 3;
    return a;
  }
};

TEST(DenominatorDf, BothMethodsMatchDenseMomentMatching) {
  struct Case {
    int method, mode;
    double tol;
  };
  for (const Case c : {Case{6, 2, 1e-6}, Case{6, 1, 1e-6}, Case{1, 2, 1e-3}, Case{1, 1, 1e-3}}) {
    SCOPED_TRACE("method " + std::to_string(c.method) + " mode " + std::to_string(c.mode));
    DdfRun r;
    kvtest::Capture cap{kv::units::kShort, kv::units::kListing};
    w::KenwardArgs a = r.args(c.method, c.mode);
    w::zkvkwd(a);
    EXPECT_EQ(a.kenwrd, c.method);
    // Columns 1-2 B, 3-4 A, 5 mu.  Incremental: each term without the
    // terms after it in dense order; conditional: as the pattern says
    // (with numerical derivatives everything up to the last dropped term).
    std::vector<std::vector<int>> model = {range(1, 5), range(3, 5), {5}};
    if (c.mode == 1) model = {range(1, 5), range(1, 5), range(3, 5)};
    const std::vector<std::vector<int>> test = {{1, 2}, {3, 4}, {5}};
    for (int t = 1; t <= 3; ++t) {
      const auto [lambda, ddf] = dense_kr(r.m, model[size_t(t - 1)], test[size_t(t - 1)]);
      EXPECT_NEAR(r.result[size_t(2 * t - 1)], ddf, c.tol * ddf) << t;
      EXPECT_NEAR(r.result[size_t(2 * t - 2)], lambda, c.tol * lambda) << t;
      EXPECT_EQ(r.ftable[size_t(6 + t - 1)], r.result[size_t(2 * t - 1)]);
    }
    const std::string aov = cap.take(kv::units::kShort);
    EXPECT_NE(aov.find(std::string(c.mode == 1 ? "Conditional " : "Incremental ") +
                       "Wald F statistics - calculation of Denominator degrees of freedom"),
              std::string::npos);
    // The overall test of the terms before the mean.
    const std::string kvr = cap.take(kv::units::kListing);
    EXPECT_NE(kvr.find(" Coefficient of Determination: NDF 4.00 DenDF "), std::string::npos) << kvr;
    if (c.method == 6) {
      const double d0 = dense_kr(r.m, range(1, 5), range(1, 4)).second;
      EXPECT_NE(kvr.find(" DenDF " + kv::ffmt::F0(float(d0), 2) + " Fall "), std::string::npos) << kvr << d0;
    }
  }
}

TEST(DenominatorDf, OneParameterAndZeroDerivatives) {
  {
    // One estimated parameter: lambda 1, DenDF the error df, no table; the
    // F table's DenDF columns hold the error df too (the prediction tables
    // read them there).
    DdfRun r;
    kvtest::Capture cap{kv::units::kShort, kv::units::kListing};
    w::KenwardArgs a = r.args(6, 2);
    a.nwv = 1;
    w::zkvkwd(a);
    for (int t = 1; t <= 3; ++t) {
      EXPECT_EQ(r.result[size_t(2 * t - 2)], 1.0);
      EXPECT_EQ(r.result[size_t(2 * t - 1)], 18.0);
      EXPECT_EQ(r.ftable[size_t(2 * a.nfactp + t - 1)], 18.0) << t;
      EXPECT_EQ(r.ftable[size_t(3 * a.nfactp + t - 1)], 18.0) << t;
    }
    EXPECT_EQ(cap.take(kv::units::kShort), "");
  }
  {
    // A fixed parameter (slot marked missing) adds no derivative: the
    // result equals that of a model whose variance matrix has no row for it.
    DdfRun r1, r2;
    kvtest::Capture cap{kv::units::kShort, kv::units::kListing};
    w::KenwardArgs a1 = r1.args(1, 2);
    r1.slots[0] = kv::kMissing;
    w::zkvkwd(a1);
    w::KenwardArgs a2 = r2.args(1, 2);
    r2.airow[3] = 0;
    w::zkvkwd(a2);
    for (int k = 0; k < 6; ++k) EXPECT_DOUBLE_EQ(r1.result[size_t(k)], r2.result[size_t(k)]) << k;
    EXPECT_TRUE(std::isfinite(r1.result[1]));
  }
}

TEST(DenominatorDf, ZeroParameterHasAFiniteDerivative) {
  // A parameter at 0 (a zero covariance) is stepped by an absolute amount:
  // the numerical DenDF stays finite and matches the dense value.
  DdfRun r;
  kvtest::Capture cap{kv::units::kShort, kv::units::kListing};
  r.m.theta[0] = 0.0;
  w::KenwardArgs a = r.args(1, 2);
  w::zkvkwd(a);
  for (int t = 1; t <= 3; ++t) {
    EXPECT_TRUE(std::isfinite(r.result[size_t(2 * t - 1)])) << t;
    EXPECT_TRUE(std::isfinite(r.result[size_t(2 * t - 2)])) << t;
  }
  const auto [lambda, ddf] = dense_kr(r.m, range(1, 5), {1, 2});
  EXPECT_NEAR(r.result[1], ddf, 1e-3 * ddf);
  EXPECT_NEAR(r.result[0], lambda, 1e-3 * lambda);
}

TEST(DenominatorDf, CleaningOfDerivativeBlocks) {
  // zkvkzr: (1,1) and the rows and columns of aliased equations cleared in
  // each of b + 1 blocks.
  const int n = 3;
  const int64_t L = 6;
  std::vector<double> blocks(size_t(2 * L), 1.0), pev{0.5, 0.0, 0.2};
  w::zkvkzr(view(pev), view(blocks), L, 1, n);
  for (int b = 0; b < 2; ++b) {
    kv::RealView m(blocks.data() + b * L, L, "block");
    EXPECT_EQ(w::at(m, 1, 1), 0.0);
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(w::at(m, 2, j), 0.0);
    EXPECT_EQ(w::at(m, 3, 1), 1.0);
    EXPECT_EQ(w::at(m, 3, 3), 1.0);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The Wald table of the report.

class WaldTable : public ::testing::Test {
 protected:
  // Five one-equation dense terms (equations 2..6); term k is factor 10 + k.
  void SetUp() override {
    saved_ = {workin::nfactp, workin::neq, workin::neqdf, workin::nedf, workin::kenwrd, workin::typeiii,
              workin::submod, workin::dvmdlu};
    workin::nfactp = 5;
    workin::neq = 6;
    workin::neqdf = 6;
    workin::nedf = 20;
    workin::kenwrd = 1;
    workin::typeiii = 1000;
    workin::submod = 0;
    workin::dvmdlu = kv::units::kScreen;
    workdp::aiopt(5) = 0;
    workdp::sigma2 = 1.0;
    for (int k = 1; k <= 5; ++k) {
      smllcm::rlevel(k) = 1;
      smllcm::noeff(k) = 1;
      workin::neword(k) = 10 + k;
      facode::inter(1, 10 + k) = 0;
      alphacommon::factor(10 + k) = "T" + std::to_string(k);
    }
    x_.assign(40, 0.0);
    stats_.assign(20, 0.0);
    margin_.assign(5, 1);
    for (int k = 1; k <= 5; ++k) {
      pair(k, 1.0, 10.0);
      stats_[size_t(5 + k - 1)] = 2.0;  // F-inc
      stats_[size_t(k - 1)] = 2.0;      // F-con
    }
    a_.x = view(x_);
    a_.waldstats = view(stats_);
    a_.margin = iview(margin_);
    a_.ddf = 11;
    a_.scale = 1.0;
  }
  void TearDown() override {
    workin::nfactp = saved_[0], workin::neq = saved_[1], workin::neqdf = saved_[2], workin::nedf = saved_[3];
    workin::kenwrd = saved_[4], workin::typeiii = saved_[5], workin::submod = saved_[6], workin::dvmdlu = saved_[7];
  }
  void pair(int k, double lambda, double ddf) {
    x_[size_t(a_ddf + 2 * k - 2 - 1)] = lambda;
    x_[size_t(a_ddf + 2 * k - 1 - 1)] = ddf;
  }
  // The row of factor f: the text after the name and the df.
  std::string row(const std::string& out, int k) {
    for (const std::string& l : lines(out))
      if (l.rfind(kv::ffmt::I(10 + k, 4) + " T" + std::to_string(k) + " ", 0) == 0) return l.substr(40);
    return "missing";
  }
  static constexpr int a_ddf = 11;
  std::vector<int32_t> saved_;
  std::vector<double> x_, stats_;
  std::vector<int32_t> margin_;
  AidrptArgs a_;
};

TEST_F(WaldTable, FieldsOfARow) {
  // Term 1: a large F-inc in E form.  Term 2: P below 0.001.  Term 3: no
  // DenDF (stored 0): NA and unadjusted F.  Term 4: a DenDF above the error
  // df prints as the error df and its P uses that df.
  stats_[5] = 123456.78;
  stats_[1] = 30.0;
  pair(3, 2.0, 0.0);
  stats_[7] = 3.0, stats_[2] = 3.0;
  pair(4, 1.0, 1e6);
  stats_[3] = 4.5;
  kvtest::Capture cap{kv::units::kListing, kv::units::kScreen};
  kv::wald::wald_table(a_);
  const std::string out = cap.take(kv::units::kListing);
  EXPECT_NE(out.find("\n                                   Wald F statistics\n"
                     "     Source of Variation           NumDF    DenDF_con F-inc    F-con M P-con\n"),
            std::string::npos)
      << out;
  //                     DenDF     F-inc     F-con     M P
  EXPECT_EQ(row(out, 1), "      10.0 0.12E+06     2.00 A" + kv::ffmt::F(1.0 - fish(2.0, 1, 10), 6, 3)) << out;
  EXPECT_EQ(row(out, 2), "      10.0     2.00    30.00 A <.001") << out;
  EXPECT_EQ(row(out, 3), "      NA       3.00     3.00 A    NA") << out;
  const double p = 1.0 - fish(4.5, 1, 20);
  EXPECT_EQ(row(out, 4), "      20.0     2.00     4.50 A" + kv::ffmt::F(p, 6, 3)) << out;
  // The table runs from term 5 to term 1; an empty line follows term 5.
  EXPECT_LT(out.find("  15 T5 "), out.find("  11 T1 "));
  EXPECT_NE(out.find("\n\n  14 T4 "), std::string::npos) << out;
  EXPECT_EQ(cap.take(kv::units::kScreen).find("Wald F statistics"), std::string::npos);
}

TEST_F(WaldTable, HeadingsAndNotes) {
  struct Case {
    int kenwrd, typeiii;
    const char* head;
  };
  const Case cases[] = {{0, 0, "NumDF              F-inc  "},
                        {1, 0, "NumDF     DenDF    F-inc            P-inc"},
                        {0, 1000, "NumDF              F-inc    F-con"},
                        {6, 1000, "NumDF    DenDF_con F-inc    F-con M P-con"}};
  for (const Case& c : cases) {
    workin::kenwrd = c.kenwrd;
    workin::typeiii = c.typeiii;
    kvtest::Capture cap{kv::units::kListing, kv::units::kScreen};
    kv::wald::wald_table(a_);
    kv::wald::wald_notes(a_);
    const std::string out = cap.take(kv::units::kListing);
    EXPECT_NE(out.find("     Source of Variation           " + std::string(c.head) + "\n"), std::string::npos) << out;
    const std::string word = c.kenwrd == 1 ? "numerical" : "algebraic";
    EXPECT_EQ(out.find("variance parameters using " + word + " derivatives.") != std::string::npos, c.kenwrd > 0)
        << out;
  }
}
