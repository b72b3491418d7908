// The assembled equation area against the dense reference model:
// [y X Z]'R^-1[y X Z] + blockdiag(0, G^-1) and log|R|, for every residual
// path (diagonal, weighted diagonal, direct product, multivariate with
// missing traits) and every G-inverse path.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "assembly_fixture.h"
#include "foundation/blocks/zkvxer.h"
#include "foundation/messages.h"
#include "mme/eqrecords.h"

namespace {

using asmfix::Area;
using asmfix::Case;
using asmfix::lay_out;
using asmfix::Layout;
using asmfix::Tables;
using asmfix::Work;
using kvref::Canned;
using kvref::Component;
using kvref::Mat;

using Kind = Component::Kind;

struct Result {
  Mat c;
  double loglik = 0;
  int32_t ifault = 0, skipped = 0;
  int64_t lx = 0, maxlx = 0;
};

// Runs the residual sections and the G-inverse; nwords sizes the area.
Result assemble(const kvref::Model& m, int32_t neqd, int64_t rel_kind = 7, double gamma_mv = 1.0,
                int64_t nwords = 0) {
  Tables t(m);
  Layout L = lay_out(m, t, rel_kind, gamma_mv);
  const StructRows src = t.source();
  const int32_t neq = m.neq();
  if (nwords == 0) nwords = 20 * int64_t(neq) * neq + 1000;
  Area area(neq, neqd, nwords);
  Work w(4 * (neq + m.nrec()) + 100);

  XxsArgs x = asmfix::section_args(t, area, w, src, 1, m.nrec(), L.rs, L.rcomp, L.gamma);
  asmfix::set_patterns(x, m, L);
  zkvxxs(x);

  Result res;
  res.loglik = x.loglik;
  res.skipped = x.skipped;
  res.ifault = x.ifault;
  if (x.ifault == 0) {
    XxgArgs g = asmfix::ginverse_args(L, x, src);
    zkvxxg(g);
    res.ifault = g.ifault;
  }
  res.c = area.dense();
  res.lx = area.a.lx;
  res.maxlx = area.a.maxlx;
  return res;
}


class AssemblyAgainstReference : public ::testing::TestWithParam<Case> {};

TEST_P(AssemblyAgainstReference, AreaEqualsDenseEquationsAndLogDetR) {
  const Case c = GetParam();
  const kvref::Model m = kvref::canned(c.model);
  const kvref::Fit f = kvref::fit(m);
  const Result r = assemble(m, c.dense_fixed ? 1 + m.p() : 1);
  ASSERT_EQ(r.ifault, 0);
  EXPECT_LT(asmfix::reldiff(r.c, f.m), 1e-13);
  EXPECT_NEAR(r.loglik, f.logdet_r, 1e-12 * (1.0 + std::fabs(f.logdet_r)));
  EXPECT_LE(r.lx, r.maxlx);
  EXPECT_EQ(r.skipped, m.nrec() - int(m.present().size()));
}


INSTANTIATE_TEST_SUITE_P(Canned, AssemblyAgainstReference, ::testing::ValuesIn(asmfix::all_cases()),
                         [](const auto& info) { return asmfix::case_name(info.param); });

// Models the canned set does not reach: the identity or relationship matrix
// as the larger first factor (I x US, A x US), relationship inverses stored
// packed, and a multivariate section with a scale other than 1.
kvref::Model leading_identity() {
  kvref::Model m = kvref::canned(Canned::us_term);
  kvref::RandomTerm& t = m.terms[0];
  const int q = 6;
  Mat z(t.z.rows, 2 * q);
  for (int r = 1; r <= t.z.rows; ++r)
    for (int tr = 1; tr <= 2; ++tr)
      for (int g = 1; g <= q; ++g) z(r, (g - 1) * 2 + tr) = t.z(r, (tr - 1) * q + g);
  t.z = z;
  t.g = kvref::Structure{0, {Component::identity(q), Component::us(2, 2)}};
  return m;
}

kvref::Model leading_relationship() {
  kvref::Model m = kvref::canned(Canned::bivariate_ped);
  kvref::RandomTerm& t = m.terms[0];
  const int na = t.g.comps[1].n;
  Mat z(t.z.rows, 2 * na);
  for (int r = 1; r <= t.z.rows; ++r)
    for (int tr = 1; tr <= 2; ++tr)
      for (int a = 1; a <= na; ++a) z(r, (a - 1) * 2 + tr) = t.z(r, (tr - 1) * na + a);
  t.z = z;
  t.g = kvref::Structure{0, {t.g.comps[1], t.g.comps[0]}};
  return m;
}

TEST(AssemblyPaths, LeadingIdentityAndRelationshipFactors) {
  for (const kvref::Model& m : {leading_identity(), leading_relationship()}) {
    const kvref::Fit f = kvref::fit(m);
    for (int64_t kind : {7, 9}) {
      const Result r = assemble(m, 1 + m.p(), kind);
      ASSERT_EQ(r.ifault, 0);
      EXPECT_LT(asmfix::reldiff(r.c, f.m), 1e-13) << m.name << " kind " << kind;
    }
  }
}

TEST(AssemblyPaths, RelationshipStoredPacked) {
  for (Canned c : {Canned::pedigree_term, Canned::bivariate_ped}) {
    const kvref::Model m = kvref::canned(c);
    const Result r = assemble(m, 1, 9);
    ASSERT_EQ(r.ifault, 0);
    EXPECT_LT(asmfix::reldiff(r.c, kvref::fit(m).m), 1e-13) << kvref::canned_name(c);
  }
}

// R^-1 = (1/gamma) Sigma_g^-1 with Sigma_g = Sigma / gamma: the same
// equations, and log|R| = log|R(Sigma_g)| + (present records) log gamma.
TEST(AssemblyPaths, MultivariateSectionScale) {
  const kvref::Model m = kvref::canned(Canned::bivariate_us);
  const kvref::Fit f = kvref::fit(m);
  const Result r = assemble(m, 1, 7, 2.5);
  ASSERT_EQ(r.ifault, 0);
  EXPECT_LT(asmfix::reldiff(r.c, f.m), 1e-13);
  EXPECT_NEAR(r.loglik, f.logdet_r, 1e-12 * (1.0 + std::fabs(f.logdet_r)));
}

// A unit whose kind-8 weight is exactly 0 is skipped and counted; the
// reference drops the record.
TEST(AssemblyPaths, ZeroWeightUnitIsSkipped) {
  kvref::Model m = kvref::canned(Canned::weighted_diag);
  Tables t(m);
  Layout L = lay_out(m, t);
  // Unit 5's weight to 0 in the record, and in the reference its response
  // missing.
  t.relvals[t.relvals.size() - size_t(m.nrec()) + 4] = 0.0;
  const StructRows src = t.source();
  Area area(m.neq(), 1, 20 * m.neq() * m.neq());
  Work w(4 * (m.neq() + m.nrec()));
  XxsArgs x = asmfix::section_args(t, area, w, src, 1, m.nrec(), L.rs, 1, L.gamma);
  zkvxxs(x);
  ASSERT_EQ(x.ifault, 0);
  EXPECT_EQ(x.skipped, 1);
  kvref::Model ref = m;
  ref.y[4] = kv::kMissing;
  ref.terms.clear();
  const Mat c = area.dense();
  const kvref::Fit f = kvref::fit(ref);
  // Compare the fixed-effect block and the right-hand sides.
  for (int i = 1; i <= ref.neq(); ++i)
    for (int j = 1; j <= i; ++j) EXPECT_NEAR(c(i, j), f.m(i, j), 1e-12 * kvref::maxabs(f.m));
}

// Equations of another sub-model take part neither as rows nor as columns.
TEST(AssemblyPaths, LeftOutEquationsContributeNothing) {
  const kvref::Model m = kvref::canned(Canned::ar1xar1);
  Tables t(m);
  Layout L = lay_out(m, t);
  const StructRows src = t.source();
  Area area(m.neq(), 1, 20 * m.neq() * m.neq());
  Work w(4 * (m.neq() + m.nrec()));
  std::vector<int32_t> marks(size_t(2 * m.neq()), 0);
  const int out = m.term_first_eq(1) + 2;  // one level of the random term
  marks[size_t(2 * out - 1)] = 3;
  XxsArgs x = asmfix::section_args(t, area, w, src, 1, m.nrec(), L.rs, L.rcomp, L.gamma);
  x.marks.w = kv::IntView(marks.data(), int64_t(marks.size()), "marks");
  zkvxxs(x);
  ASSERT_EQ(x.ifault, 0);
  kvref::Model ref = m;
  for (int r = 1; r <= m.nrec(); ++r) ref.terms[0].z(r, 3) = 0.0;
  const kvref::Fit f = kvref::fit(ref);
  Mat resid = f.m;  // without the G-inverse part
  const Mat gi = f.ginv;
  for (int i = 1; i <= gi.rows; ++i)
    for (int j = 1; j <= gi.rows; ++j) resid(m.p() + 1 + i, m.p() + 1 + j) -= gi(i, j);
  EXPECT_LT(asmfix::reldiff(area.dense(), resid), 1e-13);
}

// Capacity of the residual assembly: a third of the nodes.
TEST(AssemblyCapacity, ResidualStopsPastAThirdOfTheNodes) {
  const kvref::Model m = kvref::canned(Canned::ar1xar1);
  zkvcormsg("", 0);
  const Result r = assemble(m, 1, 7, 1.0, 2 * (m.neq() + 25) + 2);
  EXPECT_EQ(r.ifault, 6);
  EXPECT_LE(r.lx, r.maxlx / 3 + m.neq());
  EXPECT_GE(zkverrlev(4), 1);  // stored as an Error
  zkvcormsg("", 0);
}

// One level of a dense relationship inverse adds up to m nodes and the
// whole matrix m(m+1)/2: the room is checked before each level, so the
// nodes never pass the capacity (they would run into the node pairs).
TEST(AssemblyCapacity, DenseRelationshipChecksBeforeEachLevel) {
  kvref::Rng rng(77);
  kvref::Model m;
  const int q = 30, n = 12;
  m.x = kvref::random_fixed(n, 1, rng);
  // A dense positive-definite "genomic" matrix.
  Mat b(q, q);
  for (double& v : b.v) v = rng.normal();
  Mat k = kvref::scaled(b * kvref::transpose(b), 1.0 / q);
  for (int i = 1; i <= q; ++i) k(i, i) += 1.0;
  m.terms.push_back({kvref::random_factor(n, q, rng, nullptr, false),
                     kvref::Structure{2, {Component::fixed(k)}}, "g"});
  m.y = kvref::random_response(m.x, rng);
  m.r = kvref::Structure{1, {Component::identity(n)}};
  m.theta = {1.0, 0.5};
  // Enough for the data part, not for q(q+1)/2 more nodes.
  const int64_t maxlx = 300;
  const Result r = assemble(m, 1, 9, 1.0, 2 * maxlx + 2 + 1);
  ASSERT_EQ(r.maxlx, maxlx);
  EXPECT_EQ(r.ifault, 6);
  EXPECT_LE(r.lx, r.maxlx);
  // With room the same model assembles exactly.
  const Result ok = assemble(m, 1, 9);
  ASSERT_EQ(ok.ifault, 0);
  EXPECT_LT(asmfix::reldiff(ok.c, kvref::fit(m).m), 1e-13);
}

// Two residual sections with their own scales accumulate into one area and
// one log|R|.
TEST(AssemblyPaths, TwoSectionsAccumulate) {
  kvref::Model m = kvref::canned(Canned::scalar_diag);
  const int n = m.nrec(), n1 = 15;
  const double g1 = 0.7, g2 = 1.9;
  std::vector<double> d(size_t(n), g2);
  for (int i = 0; i < n1; ++i) d[size_t(i)] = g1;
  m.r = kvref::Structure{0, {Component::fixed(Mat::diagonal(d))}};
  const kvref::Fit f = kvref::fit(m);

  Tables t(m);
  const int32_t s1 = t.add_struct(n1, 0), s2 = t.add_struct(n - n1, 0);
  std::vector<int32_t> sizes{m.p(), m.q()}, subm{0, 0}, vcode{0, 2};
  const StructRows src = t.source();
  Area area(m.neq(), 1 + m.p(), 20 * m.neq() * m.neq());
  Work w(4 * (m.neq() + n));
  XxsArgs x1 = asmfix::section_args(t, area, w, src, 1, n1, s1, 1, g1);
  zkvxxs(x1);
  XxsArgs x2 = asmfix::section_args(t, area, w, src, n1 + 1, n - n1, s2, 1, g2);
  x2.vunits = n1;
  x2.loglik = x1.loglik;
  zkvxxs(x2);
  ASSERT_EQ(x1.ifault + x2.ifault, 0);
  XxgArgs g;
  g.area = &area.a;
  g.nfactp = 2;
  g.eqs_per_term = kv::IntView(sizes.data(), 2);
  g.submodels = kv::IntView(subm.data(), 2);
  g.varcode = kv::IntView(vcode.data(), 2);
  g.gammas = x1.gammas;
  g.rows = &src;
  g.u = x1.u;
  g.scatter = x1.scatter;
  g.cols = x1.unitlist;
  zkvxxg(g);
  ASSERT_EQ(g.ifault, 0);
  EXPECT_LT(asmfix::reldiff(area.dense(), f.m), 1e-13);
  EXPECT_NEAR(x2.loglik, f.logdet_r, 1e-12 * std::fabs(f.logdet_r));
}

// Augmented rows: row NEQ + j holds record j's row of R^-1 [y X Z] and, up
// to its own record, of R^-1.
TEST(AssemblyPaths, AugmentedRowsHoldRinvTimesDesign) {
  for (Canned c : {Canned::weighted_diag, Canned::ar1xar1, Canned::bivariate_us}) {
    const kvref::Model m = kvref::canned(c);
    const kvref::Fit f = kvref::fit(m);
    Tables t(m);
    Layout L = lay_out(m, t);
    const StructRows src = t.source();
    const int neq = m.neq(), n = m.nrec();
    Area area(neq, 1, 20 * neq * neq);
    Work w(4 * (neq + n));
    std::vector<double> aug(size_t(neq + n) * size_t(neq + n + 1) / 2, 0.0);
    XxsArgs x = asmfix::section_args(t, area, w, src, 1, n, L.rs, L.rcomp, L.gamma);
    asmfix::set_patterns(x, m, L);
    x.augmented = true;
    x.aug = kv::RealView(aug.data(), int64_t(aug.size()), "aug");
    zkvxxs(x);
    ASSERT_EQ(x.ifault, 0);
    auto at = [&](int64_t i, int64_t j) { return aug[size_t(i * (i - 1) / 2 + j - 1)]; };
    const std::vector<int> pres = m.present();
    const Mat yw = kvref::hcat(Mat::column(f.y), f.xz);
    const Mat rw = f.rinv * yw;
    for (size_t a = 0; a < pres.size(); ++a) {
      const int j = pres[a];
      for (int e = 1; e <= neq; ++e)
        ASSERT_NEAR(at(neq + j, e), rw(int(a) + 1, e), 1e-12) << kvref::canned_name(c) << " " << j;
      for (size_t b = 0; b <= a; ++b) {
        const int jj = pres[b];
        const bool same_unit = (jj - 1) / m.ntr == (j - 1) / m.ntr;
        if (m.ntr == 1 || same_unit) {
          ASSERT_NEAR(at(neq + j, neq + jj), f.rinv(int(a) + 1, int(b) + 1), 1e-12)
              << kvref::canned_name(c) << " " << j << " " << jj;
        }
      }
    }
  }
}

}  // namespace
