// The iterative solver against a dense solve of the same equations: the
// solutions, y'Py, sigma^2, the per-term sums, the degrees of freedom and
// the retained equations for both methods; the option table; the messages;
// the dense start; dropped and skipped equations; the stop file; and the
// guards against divergence into numbers that are not numbers, a breakdown
// of conjugate gradients and no degrees of freedom.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "absorb_fixture.h"
#include "foundation/faultcodes.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "sparse/itsolve.h"
#include "support/capture.h"
#include "support/refmodel.h"
#include "support/workfolder.h"

namespace {

using kvref::Mat;

// The solver's arguments over an assembled absfix::Work, with three terms:
// a fixed term of the first `nfixed` equations after the response and two
// random terms sharing the rest.
struct Slv {
  absfix::Work& w;
  int nt = 3;
  std::vector<int32_t> rlevel, tyfact{0, 1, 1}, submds{0, 0, 0}, noeff;
  std::vector<double> yssqu, x, a, p, ws, m;
  SlvArgs s;

  Slv(absfix::Work& work, int nfixed, int32_t option, int32_t df, int64_t lenwk = 0)
      : w(work), rlevel(3), noeff(3), yssqu(3), x(size_t(work.neq)), a(size_t(work.neq)),
        p(size_t(work.neq)), ws(size_t(std::max<int64_t>(lenwk, 2 * work.neq * work.neq))),
        m(size_t(work.neq)) {
    const int rest = work.neq - 1 - nfixed;
    rlevel = {nfixed, rest / 2, rest - rest / 2};
    int e = 2;
    for (int t = 1; t <= 3; ++t)
      for (int k = 0; k < rlevel[size_t(t - 1)]; ++k) w.group(e++) = t;
    w.group(1) = 0;
    set_area(s, w.area.view());
    s.neq = w.neq;
    s.nt = nt;
    s.rlevel = {rlevel.data(), 3, "rlevel"};
    s.eqrec = w.a.eqrec;
    s.yssqu = {yssqu.data(), 3, "yssqu"};
    s.noeff = {noeff.data(), 3, "noeff"};
    s.x = {x.data(), int64_t(x.size()), "x"};
    s.a = {a.data(), int64_t(a.size()), "A"};
    s.p = {p.data(), int64_t(p.size()), "P"};
    s.w = {ws.data(), lenwk > 0 ? lenwk : int64_t(ws.size()), "W"};
    s.m = {m.data(), int64_t(m.size()), "M"};
    s.lenwk = int32_t(s.w.size());
    s.option = option;
    s.df = df;
    s.tyfact = {tyfact.data(), 3, "tyfact"};
    s.submds = {submds.data(), 3, "submds"};
  }
  int32_t run() {
    zkvslv(s);
    return s.status;
  }
};

// Dense solution of equations 2..n of the system with the equations in
// `out` removed (their solutions 0).
std::vector<double> dense_solve(const absfix::System& sys, const std::vector<int>& out = {}) {
  std::vector<int> keep;
  for (int e = 2; e <= sys.neq; ++e)
    if (std::find(out.begin(), out.end(), e) == out.end() && sys.started(e)) keep.push_back(e);
  const Mat c = kvref::select(sys.m, keep, keep);
  const Mat b = kvref::select(sys.m, keep, {1});
  const Mat x = kvref::inverse_spd(c) * b;
  std::vector<double> sol(size_t(sys.neq) + 1, 0.0);
  for (size_t k = 0; k < keep.size(); ++k) sol[size_t(keep[k])] = x(int(k) + 1, 1);
  return sol;
}

double rel_err(const std::vector<double>& want, const std::vector<double>& got) {
  double scale = 0.0, err = 0.0;
  for (size_t e = 2; e < want.size(); ++e) {
    scale = std::max(scale, std::fabs(want[e]));
    err = std::max(err, std::fabs(want[e] - got[e - 1]));
  }
  return err / scale;
}

bool has(int sev, const std::string& text) { return kvtest::stored(sev, text); }

// Both methods and three relaxation settings on sparse systems with one
// and with four dense equations: everything the finish returns against the
// dense solve.  The cycles stop when the relative change of a cycle is
// about 1e-5 (1e-10 and 1e-9 on its square), so how close the solutions
// come depends on how fast the cycles contract: to 1e-6 without relaxation
// on equations whose diagonal dominates strongly, to 1e-4 otherwise (the
// relaxation adds the previous cycle's change, which slows the last
// digits).
TEST(IterativeSolver, SolvesToTheDenseSolution) {
  struct Case {
    int32_t option, method;
    bool relax_line;
  };
  const Case cases[] = {{10, 0, false}, {15, 5, true}, {4, 4, false}, {504, 4, false}, {18, 8, true}};
  for (int neqd : {1, 4}) {
    for (double boost : {1.0, 50.0}) {
      absfix::System sys = absfix::random_system(60, neqd, 3.0, 2, 11 + uint64_t(neqd));
      for (int e = 2; e <= sys.neq; ++e) sys.m(e, e) *= boost;
      const std::vector<double> want = dense_solve(sys);
      for (const Case& c : cases) {
        SCOPED_TRACE("NEQD " + std::to_string(neqd) + " option " + std::to_string(c.option) +
                     " boost " + std::to_string(boost));
        const double tol = boost > 1.0 && !c.relax_line ? 1e-6 : 1e-4;
        kvtest::Capture cap{kv::units::kScreen};
        absfix::Work w(sys.neq, sys.neqd, 20 * sys.neq * sys.neq);
        w.assemble(sys);
        Slv v(w, 3, c.option, 100);
        ASSERT_EQ(v.run(), 0);
        EXPECT_LT(rel_err(want, v.x), tol);
        EXPECT_EQ(v.s.option, c.method);
        // Three fixed equations leave the degrees of freedom; nothing dropped.
        EXPECT_EQ(v.s.df, 97);
        EXPECT_EQ(v.noeff, v.rlevel);
        double ypy = sys.m(1, 1);
        std::vector<double> sums(3, 0.0);
        for (int e = 2; e <= sys.neq; ++e) {
          ypy -= sys.m(e, 1) * want[size_t(e)];
          sums[size_t(w.group(e) - 1)] += sys.m(e, 1) * want[size_t(e)];
        }
        EXPECT_NEAR(v.p[0], ypy, tol * std::fabs(ypy));
        EXPECT_NEAR(v.s.sigma2, ypy / 97, tol * std::fabs(ypy / 97));
        for (int t = 0; t < 3; ++t)
          EXPECT_NEAR(v.yssqu[size_t(t)], sums[size_t(t)], tol * std::fabs(ypy));
        EXPECT_TRUE(has(2, c.method == 4 ? " Solving mixed model equations by PCG iteration method"
                                         : " Solving mixed model equations by Gauss Seidel iteration"));
        EXPECT_EQ(kvtest::stored_starting(2, "   with relaxation factor"), c.relax_line);
        if (c.option == 15) {
          EXPECT_TRUE(has(2, "   with relaxation factor 1.5"));
        }
        if (c.option == 18) {
          EXPECT_TRUE(has(2, "   with relaxation factor 1.8"));
        }
        EXPECT_EQ(kvtest::stored_messages().back().text.rfind(" Round ", 0), 0u);
      }
    }
  }
}

// A slowly converging chain (diagonal just above the sum of the couplings).
absfix::System chain(int n, double diag) {
  absfix::System s(n, 1);
  s.m(1, 1) = 10.0;
  for (int e = 2; e <= n; ++e) {
    s.m(e, 1) = s.m(1, e) = e % 3 == 0 ? 1.0 : -0.5;
    s.set(e, e, diag);
    if (e >= 3) s.set(e, e - 1, -1.0);
  }
  return s;
}

// The cycle lines: Gauss-Seidel after cycles 10, 20, ..., 90 and every
// 100th, with the last cycle's line; conjugate gradients in cycles 2 to 9
// and every 10th.  The limit of an option above 100 is the option itself.
TEST(IterativeSolver, CycleLinesAndTheCycleLimit) {
  const absfix::System sys = chain(200, 2.001);
  {
    kvtest::Capture cap{kv::units::kScreen};
    absfix::Work w(sys.neq, 1, 40 * sys.neq);
    w.assemble(sys);
    Slv v(w, 0, 250, 1000);
    ASSERT_EQ(v.run(), 0);
    std::vector<std::string> rounds;
    for (const auto& m : kvtest::stored_messages())
      if (m.text.rfind(" Round ", 0) == 0) {
        EXPECT_EQ(m.severity, 1);
        rounds.push_back(m.text.substr(7, 6));
        EXPECT_EQ(m.text.size(), 23u) << m.text;
        EXPECT_EQ(m.text[19], '.') << m.text;
      }
    const std::vector<std::string> want{"    10", "    20", "    30", "    40", "    50", "    60",
                                        "    70", "    80", "    90", "   100", "   200", "   250"};
    EXPECT_EQ(rounds, want);
    EXPECT_FALSE(has(4, " Convergence failure."));
  }
  {
    const absfix::System small = chain(16, 2.001);
    kvtest::Capture cap{kv::units::kScreen};
    absfix::Work w(small.neq, 1, 40 * small.neq);
    w.assemble(small);
    Slv v(w, 0, 4, 1000);
    ASSERT_EQ(v.run(), 0);
    EXPECT_LT(rel_err(dense_solve(small), v.x), 1e-6);
    std::vector<int> cycles;
    for (const auto& m : kvtest::stored_messages())
      if (m.text.rfind(" Round ", 0) == 0) cycles.push_back(std::stoi(m.text.substr(7, 6)));
    ASSERT_GE(cycles.size(), 9u);
    for (int c = 2; c <= 9; ++c) EXPECT_EQ(cycles[size_t(c - 2)], c);
    for (size_t k = 8; k + 1 < cycles.size(); ++k) EXPECT_EQ(cycles[k] % 10, 0);
  }
}

// A sweep that diverges runs into overflow: the convergence value is then
// not a number, which is a failure (an Error, with relaxation the Notice,
// and a status), not convergence.  All right-hand sides zero: x = 0 at
// once, converged, by both methods.
TEST(IterativeSolver, DivergenceAndZeroRightHandSides) {
  absfix::System bad(3, 1);  // not positive definite
  bad.m(1, 1) = 5.0;
  bad.m(2, 1) = bad.m(1, 2) = 1.0;
  bad.m(3, 1) = bad.m(1, 3) = -1.0;
  bad.set(2, 2, 1.0);
  bad.set(3, 3, 1.0);
  bad.set(3, 2, 2.0);
  for (int32_t option : {10, 15}) {
    SCOPED_TRACE(option);
    kvtest::Capture cap{kv::units::kScreen};
    absfix::Work w(3, 1, 200);
    w.assemble(bad);
    Slv v(w, 0, option, 10);
    EXPECT_EQ(v.run(), fault::kSlvNotANumber);
    EXPECT_TRUE(has(4, " Convergence failure.")) << cap.messages(kv::units::kScreen);
    EXPECT_EQ(has(2, " Try reducing the acceleration factor."), option == 15);
  }
  absfix::System zero = chain(30, 3.0);
  for (int e = 2; e <= 30; ++e) zero.m(e, 1) = zero.m(1, e) = 0.0;
  for (int32_t option : {10, 4}) {
    kvtest::Capture cap{kv::units::kScreen};
    absfix::Work w(30, 1, 4000);
    w.assemble(zero);
    Slv v(w, 0, option, 100);
    EXPECT_EQ(v.run(), 0);
    for (double xi : v.x) EXPECT_EQ(xi, 0.0);
    EXPECT_DOUBLE_EQ(v.p[0], 10.0);
    EXPECT_EQ(zkverrlev(3), 0);
  }
}

// Conjugate gradients on equations that are not positive definite stop with
// an Error instead of running on with unusable numbers.
TEST(IterativeSolver, ConjugateGradientsBreakdown) {
  absfix::System bad(3, 1);
  bad.m(1, 1) = 5.0;
  bad.m(2, 1) = bad.m(1, 2) = 1.0;
  bad.m(3, 1) = bad.m(1, 3) = -1.0;
  bad.set(2, 2, 1.0);
  bad.set(3, 3, 1.0);
  bad.set(3, 2, 2.0);
  kvtest::Capture cap{kv::units::kScreen};
  absfix::Work w(3, 1, 200);
  w.assemble(bad);
  Slv v(w, 0, 4, 10);
  EXPECT_EQ(v.run(), fault::kSlvBreakdown);
  EXPECT_EQ(zkverrlev(3), 1);
}

// Only dense equations: the dense start alone, no message.  By elimination
// when the triangle fits the work array (exact), else one backward sweep.
// Hand-worked: [[4, 1], [1, 2]] x = (8, 2) gives x = (2, 0); the sweep
// from the last equation gives x3 = 2/2 = 1, x2 = (8 - 1)/4 = 1.75.  The
// fixed term leaves the degrees of freedom here too.
TEST(IterativeSolver, OnlyDenseEquations) {
  absfix::System sys(3, 3);
  sys.m(1, 1) = 30.0;
  sys.m(2, 1) = sys.m(1, 2) = 8.0;
  sys.m(3, 1) = sys.m(1, 3) = 2.0;
  sys.set(2, 2, 4.0);
  sys.set(3, 2, 1.0);
  sys.set(3, 3, 2.0);
  struct Case {
    int64_t lenwk;
    double x2, x3;
  };
  for (const Case& c : {Case{6, 2.0, 0.0}, Case{5, 1.75, 1.0}}) {
    SCOPED_TRACE(c.lenwk);
    kvtest::Capture cap{kv::units::kScreen};
    absfix::Work w(3, 3, 200);
    w.assemble(sys);
    Slv v(w, 1, 15, 12, c.lenwk);
    ASSERT_EQ(v.run(), 0);
    EXPECT_NEAR(v.x[1], c.x2, 1e-15);
    EXPECT_NEAR(v.x[2], c.x3, 1e-15);
    EXPECT_EQ(v.s.df, 11);
    const double ypy = 30.0 - 8.0 * c.x2 - 2.0 * c.x3;
    EXPECT_NEAR(v.p[0], ypy, 1e-13);
    EXPECT_NEAR(v.s.sigma2, ypy / 11, 1e-14);
    EXPECT_TRUE(kvtest::stored_messages().empty());
  }
}

// A singular dense equation is dropped (equation 4 copies equation 3, and
// the elimination from the last row makes 3 the singular one):
// group code 0, its term's retained count one lower, x = 0, and the others
// solve the equations without it.  With no degrees of freedom left the
// call ends with an Error and a status.
TEST(IterativeSolver, DroppedDenseEquationAndNoDegreesOfFreedom) {
  absfix::System sys = absfix::random_system(40, 4, 3.0, 0, 5);
  sys.m(4, 1) = sys.m(1, 4) = sys.m(3, 1);
  for (int c = 2; c <= sys.neq; ++c)
    if (c != 3 && c != 4) sys.set(c, 4, sys.m(3, c));
  sys.set(4, 4, sys.m(3, 3));
  sys.set(4, 3, sys.m(3, 3));
  const std::vector<double> want = dense_solve(sys, {3});
  for (int32_t option : {10, 4}) {
    SCOPED_TRACE(option);
    kvtest::Capture cap{kv::units::kScreen};
    absfix::Work w(sys.neq, 4, 20 * sys.neq * sys.neq);
    w.assemble(sys);
    Slv v(w, 3, option, 50);
    ASSERT_EQ(v.run(), 0);
    EXPECT_EQ(w.group(3), 0);
    EXPECT_EQ(w.group(4), 1);
    EXPECT_EQ(v.noeff[0], 2);
    EXPECT_EQ(v.x[2], 0.0);
    EXPECT_EQ(v.s.df, 48);
    EXPECT_LT(rel_err(want, v.x), 1e-4);
  }
  kvtest::Capture cap{kv::units::kScreen};
  absfix::Work w(sys.neq, 4, 20 * sys.neq * sys.neq);
  w.assemble(sys);
  Slv v(w, 3, 10, 2);
  EXPECT_EQ(v.run(), fault::kSlvNoDf);
  EXPECT_EQ(v.s.df, 0);
  EXPECT_EQ(zkverrlev(3), 1);
}

// A sparse row whose diagonal is zero is left out (x = 0) with one Warning
// naming the equation; so is a row without a diagonal node.  The others are
// solved as if it were not there.
TEST(IterativeSolver, RowWithoutUsableDiagonal) {
  absfix::System sys = absfix::random_system(30, 1, 3.0, 0, 9);
  const std::vector<double> want = dense_solve(sys, {17});
  for (bool unlink : {false, true}) {
    for (int32_t option : {10, 4}) {
      SCOPED_TRACE(std::to_string(option) + (unlink ? " unlinked" : " zero"));
      kvtest::Capture cap{kv::units::kScreen};
      absfix::Work w(sys.neq, 1, 20 * sys.neq * sys.neq);
      w.assemble(sys);
      // Row 17: head, columns below, the diagonal last.
      int64_t k = 17 - 1, before = k;
      while (w.area.pairs(2, k) > 0) {
        before = k;
        k = w.area.pairs(2, k);
      }
      ASSERT_EQ(w.area.pairs(1, k), 17);
      if (unlink)
        w.area.pairs(2, before) = 0;
      else
        w.area.nodes(k) = 0.0;
      // The coupling of row 17 to the others goes too, so that the
      // reference is the system without it.
      for (int64_t n = w.area.pairs(2, 17 - 1); n > 0 && n != k; n = w.area.pairs(2, n))
        w.area.nodes(n) = 0.0;
      for (int e = 18; e <= sys.neq; ++e)
        for (int64_t n = w.area.pairs(2, e - 1); n > 0; n = w.area.pairs(2, n))
          if (w.area.pairs(1, n) == 17) w.area.nodes(n) = 0.0;
      Slv v(w, 0, option, 100);
      ASSERT_EQ(v.run(), 0);
      EXPECT_EQ(v.x[16], 0.0);
      EXPECT_LT(rel_err(want, v.x), 1e-4);
      EXPECT_TRUE(has(3, " Equation 17 has no diagonal: left out of the iterative solution."));
    }
  }
}

// The stop file ends the sweep after the cycle in which it is seen and is
// deleted; no message beyond the announcement.
TEST(IterativeSolver, StopFile) {
  kvtest::WorkFolder folder;
  const absfix::System sys = chain(100, 2.001);
  kvtest::Capture cap{kv::units::kScreen};
  absfix::Work w(sys.neq, 1, 40 * sys.neq);
  w.assemble(sys);
  folder.write(kSlvStopFile, "");
  Slv v(w, 0, 10, 1000);
  ASSERT_EQ(v.run(), 0);
  EXPECT_FALSE(kv::units::exists(kSlvStopFile));
  ASSERT_EQ(kvtest::stored_messages().size(), 1u);
  EXPECT_GT(rel_err(dense_solve(sys), v.x), 0.1);
  // One backward sweep from zero: the first equation's value is its own.
  EXPECT_DOUBLE_EQ(v.x[sys.neq - 1], sys.m(sys.neq, 1) / 2.001);
}

}  // namespace
