// The score routines called directly on the state an iteration leaves
// (handles, trace vector, Ci), for the edge cases and the statuses that a
// whole pass does not reach: the kernels' special forms, the contraction
// over a fixed part, the refusals and messages of the G and R passes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "foundation/faultcodes.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "mme/eqarea.h"
#include "reml/contract.h"
#include "reml/gscores.h"
#include "reml/rscores.h"
#include "reml/scorekern.h"
#include "support/capture.h"
#include "support/itfix.h"
#include "support/refmodel.h"

namespace {

namespace units = kv::units;
using kvref::Canned;
using kvref::Component;
using kvref::Mat;

// A completed pass and the views the score routines take, laid over it.
struct State {
  itfix::Fixture f;
  CiStore ci;
  ScoreRows src;
  std::vector<int32_t> scan;
  std::vector<double> sarea, marea, score;
  kv::RealView trace;
  kv::IntView wvnum;

  explicit State(const itfix::Builder& b) : f(b) {
    EXPECT_EQ(f.run(1), fault::kStopBeforeUpd);
    const int32_t neq = f.a.eqs.neq, neqd = std::max(f.a.eqs.neqd, 1);
    const int64_t ltri = kv::packed_size(int64_t{neqd});
    const int64_t maxlx = f.rowptr[size_t(neq)] - ltri - 1;
    const EqArea area = eqarea_layout(f.a.w.sub(1, 2 * maxlx + ltri + 1), neq, neqd);
    ci.dense = area.value.sub(1, ltri);
    ci.nodes = area.nodes;
    ci.pairs = area.pairs;
    ci.ptr = f.a.eqs.rowptr.sub(1, neq);
    ci.d = f.a.results.pev;
    ci.neqd = neqd;
    ci.neq = neq;
    int64_t sumq = 1;
    for (int32_t q = 1; q <= f.a.structs.nstruc; ++q) sumq += kv::StructEntry(f.a.structs.struc, q).size();
    scan.assign(size_t(sumq), 0);
    src.struc = f.a.structs.struc;
    src.chandles = f.a.structs.chandles;
    src.phandles = f.a.structs.phandles;
    src.store = f.a.w;
    src.lcainv = f.a.structs.lcainv;
    src.relvals = f.a.x;
    src.relints = f.a.xi;
    src.scan = kv::IntView(scan.data(), sumq, "scan");
    // The layout of the top of W (the iteration's work areas).
    const int64_t ng = f.a.params.ngamma, ns = f.a.structs.nstruc;
    const int64_t s0 = f.lx - f.a.structs.nainv - ns;
    trace = f.a.w.sub(s0 - ng, ng);
    const int64_t p6 = s0 - 2 * ng - ng * (ng + 1) / 2 - ns;
    const int64_t maps = p6 - ng - neq - ng;
    wvnum = kv::IntView(reinterpret_cast<int32_t*>(&f.a.w(maps)), ng, "wvnum");
    sarea.assign(100000, 0.0);
    marea.assign(100000, 0.0);
    score.assign(size_t(std::max(f.a.results.nwv, 1)), 0.0);
  }
  ScgArgs scg() {
    ScgArgs g;
    g.wvnum = wvnum;
    g.nfactp = f.a.terms.nfactp;
    g.rlevel = f.a.terms.rlevel;
    g.submds = f.a.terms.submds;
    g.submod = f.a.terms.submod;
    g.gammas = f.a.params.gammas;
    g.tyfact = f.a.terms.tyfact;
    g.ci = &ci;
    g.src = &src;
    g.trace = trace;
    g.sarea = kv::RealView(sarea.data(), int64_t(sarea.size()), "S area");
    g.marea = kv::RealView(marea.data(), int64_t(marea.size()), "M area");
    g.score = kv::RealView(score.data(), int64_t(score.size()), "score");
    g.unit = units::kLog;
    return g;
  }
  ScrArgs scr() {
    ScrArgs r;
    r.nsect = f.a.structs.nsect;
    r.sections = f.a.structs.sections;
    r.nspat = f.a.structs.nspat;
    r.src = &src;
    r.gammas = f.a.params.gammas;
    r.rgmstr = f.a.params.rgmstr;
    r.wvnum = wvnum;
    r.score = kv::RealView(score.data(), int64_t(score.size()), "score");
    r.trace = trace;
    r.coef = f.a.eqs.coef;
    r.eqn = f.a.eqs.eqn;
    r.key = f.a.eqs.key;
    r.missing = f.a.eqs.missing;
    // No equation is dropped.
    order_.assign(size_t(2 * f.a.eqs.neq), 1);
    r.order = kv::PairView{kv::IntView(order_.data(), int64_t(order_.size()), "order")};
    r.ci = &ci;
    r.ntr = f.a.structs.ntr;
    r.lenwk = 5100;
    room_.assign(size_t(ci.ptr(ci.neq) - ci.ptr(ci.neqd)) + 1, 0.0);
    r.room = kv::RealView(room_.data(), int64_t(room_.size()), "room");
    r.unit = units::kLog;
    return r;
  }
  std::vector<int32_t> order_;
  std::vector<double> room_;
};

// The stored messages, each after the level it was given with (the store
// keeps that level plus one).
std::string messages() {
  std::string all;
  for (const kvtest::StoredMessage& m : kvtest::stored_messages())
    all += std::to_string(m.severity - 1) + ":" + m.text + "\n";
  return all;
}

// ---------------------------------------------------------------------------
// zkvsce's forms that read no rows, on a hand-made structure table.

TEST(ScoreKernels, SpecialFormsOfZkvsce) {
  std::vector<int32_t> struc(16, 0);
  kv::StructEntry e(struc.data());
  ScoreRows src;
  src.struc = kv::IntView(struc.data(), 16, "struc");
  std::vector<int32_t> wv = {1, 2, 3};
  std::vector<double> trace = {0.8, 0.3, 0.1}, score(3, 0.0), row(8), mbuf(16);
  std::vector<int32_t> col(8);
  auto args = [&](int32_t model, int32_t n, int32_t q) {
    SceArgs a;
    a.model = model;
    a.n = n;
    a.q = q;
    a.wvnum = kv::IntView(wv.data(), 3, "wv");
    a.score = kv::RealView(score.data(), 3, "score");
    a.k = 1;
    a.src = &src;
    a.trace = kv::RealView(trace.data(), 3, "T");
    a.p0 = 1;
    a.j = 1;
    a.row = kv::RealView(row.data(), 8, "row");
    a.col = kv::IntView(col.data(), 8, "col");
    a.m = kv::RealView(mbuf.data(), 15, "M");
    return a;
  };
  // n = 1 unstructured: M'(1) - (q/2) T(j).
  e.size() = 1;
  e.sfactor() = 1;
  e.npar() = 1;
  mbuf[0] = 2.5;
  SceArgs a = args(9, 1, 3);
  EXPECT_EQ(zkvsce(a), 0);
  EXPECT_DOUBLE_EQ(score[0], 2.5 - 1.5 * 0.8);
  // Two halves of odd order 5 (h = 2): the diagonal form scores the
  // bottom rows' diagonal, no trace term.
  e.size() = 5;
  e.sfactor() = 2;
  for (int i = 0; i < 15; ++i) mbuf[size_t(i)] = i + 1;
  score.assign(3, 0.0);
  a = args(8, 5, 1);
  EXPECT_EQ(zkvsce(a), 0);
  EXPECT_EQ(score, (std::vector<double>{mbuf[5], mbuf[9], mbuf[14]}));
  // A generic two-half component without parameter records: the bottom
  // block is copied up, the odd last row cleared, nothing scored.
  e.npar() = 0;
  score.assign(3, 0.0);
  a = args(1, 5, 1);
  a.mode = 4;
  EXPECT_EQ(zkvsce(a), 0);
  EXPECT_EQ(score, std::vector<double>(3, 0.0));
  // Rows 1-2 now hold rows 3-4's block (4,3,3 -> packed 4,5,6 / 8,9,10).
  EXPECT_DOUBLE_EQ(mbuf[0], 6.0);   // (1,1) <- (3,3)
  EXPECT_DOUBLE_EQ(mbuf[1], 9.0);   // (2,1) <- (4,3)
  EXPECT_DOUBLE_EQ(mbuf[2], 10.0);  // (2,2) <- (4,4)
  for (int i = 10; i < 15; ++i) EXPECT_EQ(mbuf[size_t(i)], 0.0) << "row 5";
  EXPECT_EQ(a.p0, 1);
  EXPECT_EQ(a.j, 1);
}

// The generic loop advances p0 and j by the component's parameter records;
// the zero-diagonal rule of zkvscm.
TEST(ScoreKernels, GenericLoopAndZeroDiagonal) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  State st(itfix::from_model(kvref::canned_away(Canned::ar1_term)).b);
  int32_t k = 0;
  for (int32_t s = 1; s <= st.f.a.structs.nstruc; ++s)
    if (st.src.entry(s).model() == 1) k = s;
  ASSERT_GT(k, 0);
  const kv::StructEntry e = st.src.entry(k);
  ASSERT_EQ(e.npar(), 2);
  const int32_t n = e.size();
  std::vector<double> m(size_t(kv::packed_size(n)), 0.1), row(static_cast<size_t>(n)),
      score(size_t(st.f.a.results.nwv), 0.0);
  std::vector<int32_t> col(static_cast<size_t>(n));
  SceArgs a;
  a.model = 1;
  a.n = n;
  a.q = 1;
  a.wvnum = st.wvnum;
  a.score = kv::RealView(score.data(), int64_t(score.size()), "score");
  a.k = k;
  a.k2 = k;
  a.kfirst = k;
  a.mode = 4;
  a.src = &st.src;
  a.trace = st.trace;
  a.j = e.first();
  a.p0 = st.wvnum(a.j);
  a.row = kv::RealView(row.data(), n, "row");
  a.col = kv::IntView(col.data(), n, "col");
  a.m = kv::RealView(m.data(), int64_t(m.size()), "M");
  const int32_t p0 = a.p0, j0 = a.j;
  EXPECT_EQ(zkvsce(a), 0);
  EXPECT_EQ(a.p0, p0 + 2);
  EXPECT_EQ(a.j, j0 + 2);

  // zkvscm with a diagonal Sigma and S(1,1) = 0: M(1,1) = 0, so M(2,1)
  // takes S(2,1) while M(2,2) keeps the product.
  kvref::Model dm = kvref::canned_away(Canned::us_term);
  dm.terms[0].g.comps[0] = Component::diag(2, 2);
  dm.theta = {1.05, 1.3, 0.45};
  State sd(itfix::from_model(dm).b);
  int32_t kd = 0;
  for (int32_t s = 1; s <= sd.f.a.structs.nstruc; ++s)
    if (sd.src.entry(s).model() == 8) kd = s;
  ASSERT_GT(kd, 0);
  std::vector<double> s = {0.0, 0.7, 2.0}, w(2), r(4), mm(3, 0.0);
  std::vector<int32_t> c2(2);
  double tr = 0.0;
  int32_t status = 0;
  const ScmArgs sa{.s = kv::RealView(s.data(), 3, "S"),
                   .src = &sd.src,
                   .inv = sd.src.comp_inverse(kd),
                   .k = kd,
                   .n = 2,
                   .w = kv::RealView(w.data(), 2, "w"),
                   .col = kv::IntView(c2.data(), 2, "col"),
                   .r = kv::RealView(r.data(), 4, "R"),
                   .m = kv::RealView(mm.data(), 3, "M")};
  ASSERT_EQ(zkvscm(sa, tr, status), 0);
  const double g2 = sd.f.a.params.gammas(sd.src.entry(kd).first() + 1);
  EXPECT_EQ(mm[0], 0.0);
  EXPECT_DOUBLE_EQ(mm[1], 0.7);
  EXPECT_NEAR(mm[2], 2.0 / (g2 * g2), 1e-12);
  EXPECT_NEAR(tr, 2.0 / g2, 1e-12);
}

// ---------------------------------------------------------------------------
// The contraction over a fixed part.

TEST(Contraction, EdgeCasesAndRefusals) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  State st(itfix::from_model(kvref::canned_away(Canned::pedigree_term)).b);
  const int32_t ieq = st.f.a.terms.rlevel(1);  // the fixed term's equations
  const int32_t q = st.f.a.terms.rlevel(2);
  std::vector<double> row(static_cast<size_t>(q)), sbuf(1000, -1.0);
  std::vector<int32_t> col(static_cast<size_t>(q));
  auto args = [&](int32_t lf, int32_t no, int32_t nf, int32_t ni) {
    ScfArgs a;
    a.lf = lf;
    a.no = no;
    a.nf = nf;
    a.ni = ni;
    a.ieq = ieq;
    a.s = kv::RealView(sbuf.data(), int64_t(sbuf.size()), "S");
    a.ci = &st.ci;
    a.src = &st.src;
    a.row = kv::RealView(row.data(), q, "row");
    a.col = kv::IntView(col.data(), q, "col");
    a.lcainv = st.f.a.structs.lcainv;
    a.relvals = st.f.a.x;
    a.relints = st.f.a.xi;
    return a;
  };
  // One identity level: S is the term's block of Ci.
  ScfArgs a = args(0, 1, 1, q);
  ASSERT_EQ(zkvscf(a), 0);
  for (int32_t i = 1; i <= q; ++i)
    for (int32_t j = 1; j <= i; ++j)
      EXPECT_DOUBLE_EQ(sbuf[size_t(kv::packed_lower(i, j) - 1)], st.ci.at(ieq + 1 + i, ieq + 1 + j));
  // Fewer levels than the relationship matrix: 3123 with its Error.
  a = args(-1, 1, q - 1, 1);
  EXPECT_EQ(zkvscf(a), 1);
  EXPECT_EQ(a.status, fault::kScoreRelDim);
  EXPECT_NE(messages().find("3:GRM/NRM matrix does not match structure dimension!"), std::string::npos) << messages();
  // S larger than its area: 3125.
  a = args(0, 1, 1, q);
  a.s = kv::RealView(sbuf.data(), 3, "S");
  EXPECT_EQ(zkvscf(a), 1);
  EXPECT_EQ(a.status, fault::kScoreArea);
  // A storage kind the contraction does not read: 3124.
  kv::ExtRecord rec(*st.f.a.structs.lcainv, 1);
  const int64_t form = rec.form();
  rec.form() = 5;
  a = args(-1, 1, q, 1);
  EXPECT_EQ(zkvscf(a), 1);
  EXPECT_EQ(a.status, fault::kScoreRelKind);
  rec.form() = form;
  // Levels beyond the matrix count as unit diagonal: a diagonal matrix
  // (kind 8) of order q - 2 over q levels gives its sum plus the last two
  // diagonal elements of Ci.
  {
    std::vector<double> dg;
    for (int i = 1; i <= 9; ++i) dg.push_back(0.5 + 0.1 * i);
    kvref::Rng rng(5);
    kvref::Model dm;
    dm.x = kvref::random_fixed(30, 2, rng);
    dm.terms.push_back({kvref::random_factor(30, 9, rng),
                        kvref::Structure{2, {Component::fixed(Mat::diagonal(dg))}}, "t"});
    dm.y = kvref::random_response(dm.x, rng);
    dm.r = kvref::Structure{1, {Component::identity(30)}};
    dm.theta = {1.1, 0.6};
    itfix::Converted cv = itfix::from_model(dm);
    itfix::Builder::Record& r8 = cv.b.records[0];
    r8 = itfix::Builder::Record{};
    r8.form = 8;
    r8.n = 9;
    for (double v : dg) r8.vals.push_back(1.0 / v);
    State sd(cv.b);
    kv::ExtRecord rd(*sd.f.a.structs.lcainv, 1);
    rd.size() = 7;
    std::vector<double> s1(1), rw(9);
    std::vector<int32_t> cl(9);
    ScfArgs b;
    b.lf = -1;
    b.nf = 9;
    b.ieq = sd.f.a.terms.rlevel(1);
    b.s = kv::RealView(s1.data(), 1, "S");
    b.ci = &sd.ci;
    b.src = &sd.src;
    b.row = kv::RealView(rw.data(), 9, "row");
    b.col = kv::IntView(cl.data(), 9, "col");
    b.lcainv = sd.f.a.structs.lcainv;
    b.relvals = sd.f.a.x;
    b.relints = sd.f.a.xi;
    ASSERT_EQ(zkvscf(b), 0);
    double expect = 0.0;
    for (int32_t i = 1; i <= 9; ++i) expect += (i <= 7 ? 1.0 / dg[size_t(i - 1)] : 1.0) * sd.ci.d(b.ieq + 1 + i);
    EXPECT_NEAR(s1[0], expect, 1e-12 * std::fabs(expect));
  }
}

// A dense (kind 9) matrix skips its zero entries: Ci elements that only a
// zero of K would reach do not enter S, even when they are not numbers.
TEST(Contraction, DenseMatrixSkipsZeros) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  // K = diag(2, 3) held densely, Ci a 3 x 3 dense block (response row 1).
  std::vector<double> relvals = {2.0, 0.0, 3.0};
  kv::ExtRecord::Table lcainv{};
  kv::ExtRecord rec(lcainv, 1);
  rec.size() = 2;
  rec.form() = 9;
  rec.first() = 1;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> dense = {0.0, 0.0, 1.5, 0.0, nan, 2.5};
  CiStore ci;
  ci.dense = kv::RealView(dense.data(), 6, "dense");
  ci.neqd = 3;
  ci.neq = 3;
  std::vector<double> s(1);
  ScfArgs a;
  a.lf = -1;
  a.nf = 2;
  a.s = kv::RealView(s.data(), 1, "S");
  a.ci = &ci;
  a.lcainv = &lcainv;
  a.relvals = kv::RealView(relvals.data(), 3, "relvals");
  ASSERT_EQ(zkvscf(a), 0);
  EXPECT_DOUBLE_EQ(s[0], 2.0 * 1.5 + 3.0 * 2.5);
}

// ---------------------------------------------------------------------------
// The G pass: skipped terms, refusals, messages.

TEST(GScores, SkippedTermsAndNotices) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  State st(itfix::from_model(kvref::canned_away(Canned::two_terms)).b);
  ScgArgs g = st.scg();
  zkvscg(g);
  ASSERT_EQ(g.status, 0);
  const std::vector<double> all = st.score;
  // The scalar term at exactly 0 leaves its score alone.
  const int32_t v = st.f.a.terms.tyfact(2);
  ASSERT_GE(v, 1);
  ASSERT_LE(v, 10000);
  const int32_t p = st.wvnum(v);
  const double gv = st.f.a.params.gammas(v);
  st.f.a.params.gammas(v) = 0.0;
  st.score.assign(st.score.size(), 0.0);
  g = st.scg();
  zkvscg(g);
  st.f.a.params.gammas(v) = gv;
  EXPECT_EQ(st.score[size_t(p - 1)], 0.0);
  for (size_t j = 0; j < all.size(); ++j) {
    if (int32_t(j) + 1 != p) {
      EXPECT_EQ(st.score[j], all[j]);
    }
  }
  // An identity without a scaling parameter: a Notice, no score, and the
  // next term is still scored.  The residual's identity has none.
  st.f.a.terms.tyfact(2) = 10000 + st.f.a.structs.sections(3);
  st.score.assign(st.score.size(), 0.0);
  g = st.scg();
  zkvscg(g);
  st.f.a.terms.tyfact(2) = v;
  EXPECT_EQ(g.status, 0);
  EXPECT_NE(messages().find("1:Scaling parameter is expected for Identity matrix"), std::string::npos);
  EXPECT_EQ(st.score[size_t(p - 1)], 0.0);
  for (size_t j = 0; j < all.size(); ++j) {
    if (int32_t(j) + 1 != p) {
      EXPECT_EQ(st.score[j], all[j]);
    }
  }
}

TEST(GScores, RefusalsAndFailures) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  {
    // Fewer levels than the relationship matrix: 3123.
    State st(itfix::from_model(kvref::canned_away(Canned::pedigree_term)).b);
    const int32_t k = st.f.a.terms.tyfact(2) % 10000;
    kv::StructEntry e = st.src.entry(k);
    --e.size();
    ScgArgs g = st.scg();
    zkvscg(g);
    EXPECT_EQ(g.status, fault::kScoreRelDim);
    ++e.size();
    // S beyond its area: 3125; a storage kind other than 7, 8, 9: 3124.
    g = st.scg();
    g.sarea = g.sarea.sub(1, 0);
    zkvscg(g);
    EXPECT_EQ(g.status, fault::kScoreArea);
    kv::ExtRecord rec(*st.f.a.structs.lcainv, 1);
    rec.form() = 4;
    g = st.scg();
    zkvscg(g);
    EXPECT_EQ(g.status, fault::kScoreRelKind);
  }
  // A product of three: S of the US component beyond the S area is refused
  // with term + 3000; failing row reads give 3125 (zkvsca) and 3100 + n
  // (zkvscb) with the message pair; six components are refused.
  kvref::Model m;
  {
    kvref::Rng rng(9);
    m.x = kvref::random_fixed(60, 2, rng);
    m.terms.push_back({kvref::random_factor(60, 12, rng),
                       kvref::Structure{0, {Component::us(2, 2), Component::ar1(3, 5), Component::identity(2)}},
                       "t"});
    m.y = kvref::random_response(m.x, rng);
    m.r = kvref::Structure{1, {Component::identity(60)}};
    m.theta = {0.9, 0.8, 0.2, 0.5, 0.45};
  }
  State st(itfix::from_model(m).b);
  const int32_t term = 2, k = st.f.a.terms.tyfact(term) % 10000;
  const std::string pair_first = "3:Failed in New (June 2012) routine calculating Scores";
  ScgArgs g = st.scg();
  g.sarea = g.sarea.sub(1, 2);
  kvtest::stored_messages();
  zkvscg(g);
  EXPECT_EQ(g.status, fault::kScoreTermBase + term);
  EXPECT_NE(messages().find(pair_first), std::string::npos);
  EXPECT_NE(messages().find("2:Please report this failure"), std::string::npos);
  // The AR1 parameter's sandwich unreadable: zkvsca fails.
  kv::HandleTriple sand = st.src.par_sandwich(st.src.entry(k + 1).first());
  const int64_t kind = sand.kind();
  sand.kind() = 1;
  g = st.scg();
  zkvscg(g);
  EXPECT_EQ(g.status, fault::kScoreArea);
  sand.kind() = kind;
  // The AR1 component's inverse unreadable: zkvscb of the US component fails.
  kv::HandleTriple inv = st.src.comp_inverse(k + 1);
  const int64_t ikind = inv.kind();
  inv.kind() = 1;
  g = st.scg();
  zkvscg(g);
  EXPECT_EQ(g.status, fault::kScoreCompBase + 2);
  inv.kind() = ikind;
  // More than five components.
  const int32_t code = st.f.a.terms.tyfact(term);
  st.f.a.terms.tyfact(term) = 60000 + k;
  g = st.scg();
  zkvscg(g);
  EXPECT_EQ(g.status, fault::kScoreTermBase + term);
  st.f.a.terms.tyfact(term) = code;
}

// Two XFA components with zero specific variances in one term, one of them
// in the middle: both Errors are stored and the pass goes on.
TEST(GScores, XfaPlacementMessages) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  kvref::Model m;
  {
    kvref::Rng rng(9);
    m.x = kvref::random_fixed(60, 2, rng);
    m.terms.push_back({kvref::random_factor(60, 12, rng),
                       kvref::Structure{0, {Component::us(2, 2), Component::identity(3), Component::identity(2)}},
                       "t"});
    m.y = kvref::random_response(m.x, rng);
    m.r = kvref::Structure{1, {Component::identity(60)}};
    m.theta = {0.9, 0.8, 0.2, 0.5};
  }
  State st(itfix::from_model(m).b);
  const int32_t k = st.f.a.terms.tyfact(2) % 10000;
  for (int32_t c : {k + 1, k + 2}) {
    kv::StructEntry e = st.src.entry(c);
    e.model() = 15;
    e.coord() = 1;
  }
  ScgArgs g = st.scg();
  zkvscg(g);
  const std::string msg = messages();
  EXPECT_NE(msg.find("3:XFA term with Zero PSIs must be first or last in direct product"), std::string::npos);
  EXPECT_NE(msg.find("3:Only one XFA term with zero PSIs is permitted"), std::string::npos);
}

// "Out of kilter": a relationship component whose partner does not match.
TEST(GScores, OutOfKilter) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  std::vector<int32_t> struc(32, 0);
  kv::StructEntry e1(struc.data()), e2(struc.data() + 16);
  e1.size() = 4;
  e1.model() = -1;
  e1.first() = 2;
  e1.sfactor() = 1;
  e2.size() = 5;
  e2.model() = 9;
  e2.sfactor() = 1;
  ScoreRows src;
  src.struc = kv::IntView(struc.data(), 32, "struc");
  std::vector<double> m(10), row(4);
  std::vector<int32_t> col(4);
  SceArgs a;
  a.model = -1;
  a.n = 4;
  a.k = 1;
  a.k2 = 2;
  a.src = &src;
  a.m = kv::RealView(m.data(), 10, "M");
  a.row = kv::RealView(row.data(), 4, "row");
  a.col = kv::IntView(col.data(), 4, "col");
  EXPECT_EQ(zkvsce(a), 1);
  EXPECT_NE(messages().find("3:Out of kilter in ZKVSCE"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The R pass: room and LenWK refusals, zkvscc.

const char* const kPrefer = "2:Rscore: Kavrel prefers  I x US R structures for MultiVariate data";

kvref::Model bivariate_present() {
  kvref::Model m = kvref::canned_away(Canned::bivariate_us);
  kvref::Rng rng(3);
  for (double& y : m.y)
    if (y == kv::kMissing) y = rng.normal();
  return m;
}

TEST(RScores, IxUsWhateverTheRoomButNotBeyondLenWK) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  itfix::Converted cv = itfix::from_model(bivariate_present());
  cv.b.ntr = 1;
  State st(cv.b);
  ScrArgs r = st.scr();
  zkvscr(r);
  ASSERT_EQ(r.status, 0);
  const std::vector<double> full = st.score;
  // No room at all: the I x US path needs none.
  st.score.assign(st.score.size(), 0.0);
  r = st.scr();
  r.room = r.room.sub(1, 0);
  zkvscr(r);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(st.score, full);
  // The trait triangle longer than LenWK: refused with the Warning.
  st.score.assign(st.score.size(), 0.0);
  r = st.scr();
  r.lenwk = 2;
  zkvscr(r);
  EXPECT_EQ(r.status, fault::kScoreRoom);
  EXPECT_NE(messages().find(kPrefer), std::string::npos);
}

TEST(RScores, UsxIWithoutRoom) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  // The bivariate model written US x I: records trait by trait.
  const kvref::Model b = bivariate_present();
  const int nu = b.nrec() / 2;
  itfix::Converted cv = itfix::from_model(b);
  std::swap(cv.b.comps[0], cv.b.comps[1]);
  cv.b.ntr = 1;
  std::vector<double> y(cv.b.y.size());
  std::vector<std::vector<std::pair<int32_t, double>>> rows(cv.b.rows.size());
  for (int r = 1; r <= b.nrec(); ++r) {
    const int to = ((r - 1) % 2) * nu + (r - 1) / 2 + 1;
    y[size_t(to - 1)] = cv.b.y[size_t(r - 1)];
    rows[size_t(to - 1)] = cv.b.rows[size_t(r - 1)];
  }
  cv.b.y = y;
  cv.b.rows = rows;
  State st(cv.b);
  ScrArgs r = st.scr();
  zkvscr(r);
  ASSERT_EQ(r.status, 0);
  st.score.assign(st.score.size(), 0.0);
  r = st.scr();
  r.room = r.room.sub(1, r.room.size() - 2);
  zkvscr(r);
  EXPECT_EQ(r.status, fault::kScoreRoom);
  EXPECT_NE(messages().find(kPrefer), std::string::npos);
}

TEST(RScores, ZkvsccWalksOneRow) {
  // Row positions 11..14 (lo 10): columns 9 (diagonal), 6, 4, 2 from the
  // first position down to the last.
  std::vector<int32_t> words(2 * 14, 0);
  kv::PairView pairs{kv::IntView(words.data(), int64_t(words.size()), "pairs")};
  const int32_t cols[] = {9, 6, 4, 2};
  for (int p = 11; p <= 14; ++p) pairs(1, p) = cols[p - 11];
  std::vector<double> acc(5, 0.0);
  kv::RealView a(acc.data(), 4, "acc");
  int64_t cursor = 14;
  zkvscc(a, pairs, 10, 11, cursor, 2, 1.0);  // found at 14
  zkvscc(a, pairs, 10, 11, cursor, 5, 7.0);  // not stored: nothing, cursor at column 6
  EXPECT_EQ(cursor, 12);
  zkvscc(a, pairs, 10, 11, cursor, 6, 2.0);
  zkvscc(a, pairs, 10, 11, cursor, 9, 3.0);
  EXPECT_EQ(acc, (std::vector<double>{3.0, 2.0, 0.0, 1.0, 0.0}));
  zkvscc(a, pairs, 10, 11, cursor, 12, 5.0);  // past the row: stays at lo
  EXPECT_EQ(cursor, 10);
}

// A crossed model of n records: three fixed columns and random factors a
// (na levels) and b (nb levels), drawn from the seed.
kvref::Model crossed_model(uint64_t seed, int n, int na, int nb) {
  kvref::Model m;
  kvref::Rng rng(seed);
  m.x = kvref::random_fixed(n, 3, rng);
  m.terms.push_back({kvref::random_factor(n, na, rng), kvref::Structure{2, {Component::identity(na)}}, "a"});
  m.terms.push_back({kvref::random_factor(n, nb, rng), kvref::Structure{3, {Component::identity(nb)}}, "b"});
  m.y = kvref::random_response(m.x, rng);
  m.r = kvref::Structure{1, {Component::identity(n)}};
  m.theta = {1.3, 0.6, 0.4};
  return m;
}

// Direct residual sections (every record weighted by itself): the R score
// of the section's scale is (1/2 d sum_r x_r' Ci x_r - n/2) / sigma^2, here
// formed record by record from Ci element by element; the pass forms it by
// equation rows, and gives the same figures bit for bit on one thread and
// on four with a parallel region opened whatever the size, with the rows
// reading the design rows or lists of the records' entries, held for all
// the records at once or for a few at a time, and with the room beyond the
// sums (where the pass keeps its lists when they fit) absent, too small or
// ample, and holding NaN where the pass has not written; a design of
// coefficients 1 alone (whose lists hold the equations only) among them.
TEST(RScores, DirectSectionsByRowsOnAnyThreadCount) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  const kvref::Model crossed = crossed_model(17, 300, 20, 35);
  kvref::Model ones = crossed;
  ones.x = kvref::Mat(crossed.nrec(), 1);
  for (int rec = 1; rec <= crossed.nrec(); ++rec) ones.x(rec, 1) = 1.0;
  struct Case {
    const char* name;
    kvref::Model m;
    int32_t neqd;
    bool closed_form;  // the residual an unweighted identity
  };
  const Case cases[] = {{"crossed", crossed, 1, true},
                        {"crossed, dense block of 4", crossed, 4, true},
                        {"crossed, coefficients 1", ones, 1, true},
                        {"crossed, coefficients 1, dense block of 2", ones, 2, true},
                        {"one term", kvref::canned_away(Canned::scalar_diag), 1, true},
                        {"weighted records", kvref::canned_away(Canned::weighted_diag), 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State st(itfix::from_model(c.m, c.neqd).b);
    ScrArgs r = st.scr();
    r.threads = 1;
    zkvscr(r);
    ASSERT_EQ(r.status, 0);
    const std::vector<double> one = st.score;
    struct Way {
      int32_t threads;
      int64_t list_from, held;
      int64_t spare;  // reals of room beyond the sums, the whole room NaN (-1: as the fixture makes it)
    };
    for (const Way& w : {Way{4, 2000000, 0, -1}, Way{1, 1, 0, -1}, Way{4, 1, 0, -1}, Way{1, 1, 40, -1},
                         Way{4, 1, 40, -1}, Way{1, 2000000, 0, 0}, Way{1, 2000000, 0, 100000},
                         Way{4, 2000000, 0, 100000}, Way{1, 1, 0, 100000}, Way{4, 1, 0, 100000},
                         Way{4, 1, 40, 100000}, Way{4, 1, 0, 60}}) {
      SCOPED_TRACE(std::to_string(w.threads) + " threads, lists from " + std::to_string(w.list_from) +
                   " of " + std::to_string(w.held) + ", spare room " + std::to_string(w.spare));
      st.score.assign(st.score.size(), 0.0);
      r = st.scr();
      if (w.spare >= 0) {
        st.room_.assign(st.room_.size() - 1 + size_t(w.spare), std::numeric_limits<double>::quiet_NaN());
        r.room = kv::RealView(st.room_.data(), int64_t(st.room_.size()), "room");
      }
      r.threads = w.threads;
      r.parallel_from = 1;
      r.list_from = w.list_from;
      r.list_entries = w.held;
      zkvscr(r);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(st.score, one);
    }
    if (!c.closed_form) continue;
    const int32_t var = st.f.a.structs.sections(2), pos = st.wvnum(var);
    ASSERT_GE(pos, 1);
    const double sigma2 = st.f.a.params.gammas(var);
    double quad = 0.0;
    for (int rec = 1; rec <= c.m.nrec(); ++rec) {
      const auto row = c.m.design_row(rec);
      for (size_t i = 1; i < row.size(); ++i)
        for (size_t j = 1; j < row.size(); ++j)
          quad += row[i].second * row[j].second * st.ci.at(row[i].first, row[j].first);
    }
    const double expect = (0.5 * quad / sigma2 - 0.5 * c.m.nrec()) / sigma2;
    EXPECT_NEAR(one[size_t(pos - 1)], expect, 1e-10 * std::max(1.0, std::fabs(expect)));
  }
}

// The entries a keyed direct section keeps from one pass to the next
// (RscoreKeep) serve a later pass only where nothing they were formed from
// has changed.  Each case forms them in a first pass, makes one change,
// and runs the pass again with the keep and without one: the scores are
// the same bit for bit either way (and the first pass's are the plain
// pass's), and the kept entries are used where the change leaves them
// valid (the scale, Ci's values, the threads), formed again where the
// design changed (a coefficient, an equation of a record, the records'
// order, another fit's equations), and not used at all under record
// weights or on the list path.  On the crossed model (with its fixed
// effects sparse, and in a dense block), on one whose residual is a known
// diagonal (each record's weight read as it is added), and on two sections
// (each kept apart: a change in the first leaves the second's in use).
TEST(RScores, KeptEntriesUsedOnlyWhileWhatTheyReadHolds) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  const kvref::Model crossed = crossed_model(23, 240, 18, 31);
  // Design position of the last entry of record r (its largest equation).
  const auto last_entry = [](State& st, int64_t r) {
    const int64_t b = st.f.a.eqs.key(r);
    int64_t p = b + 2;
    while (p + 1 <= st.f.a.eqs.eqn.size() && st.f.a.eqs.eqn(p + 1) > st.f.a.eqs.eqn(p)) ++p;
    return p;
  };
  enum class After { used, formed, not_kept };
  // A change to the state a pass reads (made once) or to its arguments
  // (made for each run).
  struct Change {
    const char* name;
    std::function<void(State&)> state;
    std::function<void(ScrArgs&)> args;
    After after;
  };
  const auto none = [](auto&) {};
  const std::vector<Change> changes = {
      {"nothing", none, none, After::used},
      {"the scale", [](State& st) { st.f.a.params.gammas(st.f.a.structs.sections(2)) *= 1.7; }, none,
       After::used},
      {"Ci's values",
       [](State& st) {
         for (int64_t p = st.ci.ptr(st.ci.neqd) + 1; p <= st.ci.ptr(st.ci.neq); ++p) st.ci.nodes(p) *= 1.25;
         for (int64_t x = 1; x <= st.ci.dense.size(); ++x) st.ci.dense(x) *= 0.75;
       },
       none, After::used},
      {"four threads", none,
       [](ScrArgs& r) {
         r.threads = 4;
         r.parallel_from = 1;
       },
       After::used},
      {"a coefficient of a record", [&](State& st) { st.f.a.eqs.coef(last_entry(st, 7)) = 0.5; }, none,
       After::formed},
      // Record 5's largest equation becomes record 6's (both of the last term).
      {"an equation of a record",
       [&](State& st) { st.f.a.eqs.eqn(last_entry(st, 5)) = st.f.a.eqs.eqn(last_entry(st, 6)); }, none,
       After::formed},
      {"the records' order", [](State& st) { std::swap(st.f.a.eqs.key(3), st.f.a.eqs.key(9)); }, none,
       After::formed},
      {"record weights", none, [](ScrArgs& r) { r.weights = 1; }, After::not_kept},
      {"the list path", none, [](ScrArgs& r) { r.list_from = 1; }, After::not_kept},
  };
  struct Fit {
    const char* name;
    std::function<itfix::Converted()> make;
    int32_t sections;
  };
  kvref::Model halves = kvref::canned_away(Canned::scalar_diag);
  const Fit fits[] = {{"crossed", [&] { return itfix::from_model(crossed); }, 1},
                      {"crossed, dense block of 4", [&] { return itfix::from_model(crossed, 4); }, 1},
                      {"known diagonal", [] { return itfix::from_model(kvref::canned_away(Canned::weighted_diag)); }, 1},
                      {"two sections", [&] { return itfix::two_sections(halves); }, 2}};
  for (const Fit& fit : fits)
    for (const Change& c : changes) {
      SCOPED_TRACE(std::string(fit.name) + ", change: " + c.name);
      State st(fit.make().b);
      RscoreKeep keep;
      ScrArgs r = st.scr();
      zkvscr(r);
      ASSERT_EQ(r.status, 0);
      const std::vector<double> plain0 = st.score;
      st.score.assign(st.score.size(), 0.0);
      r = st.scr();
      r.keep = &keep;
      zkvscr(r);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(st.score, plain0);
      ASSERT_EQ(keep.formed, fit.sections);
      ASSERT_EQ(keep.used, 0);
      // The change, then the pass without the keep and with it.
      c.state(st);
      std::vector<double> got[2];
      for (int with = 0; with <= 1; ++with) {
        st.score.assign(st.score.size(), 0.0);
        r = st.scr();
        c.args(r);
        if (with == 1) r.keep = &keep;
        zkvscr(r);
        ASSERT_EQ(r.status, 0);
        got[with] = st.score;
      }
      EXPECT_EQ(got[1], got[0]);
      // The design changes lie in the first section's records: a second
      // section's entries still serve.
      const int32_t again = c.after == After::formed ? 1 : 0;
      EXPECT_EQ(keep.formed, fit.sections + again);
      EXPECT_EQ(keep.used, c.after == After::not_kept ? 0 : fit.sections - again);
    }
  // Another fit's equations (a dense block of 4) with the same keep:
  // formed again for them.
  State a(itfix::from_model(crossed).b), b(itfix::from_model(crossed, 4).b);
  RscoreKeep keep;
  ScrArgs r = a.scr();
  r.keep = &keep;
  zkvscr(r);
  r = b.scr();
  zkvscr(r);
  const std::vector<double> plain = b.score;
  b.score.assign(b.score.size(), 0.0);
  r = b.scr();
  r.keep = &keep;
  zkvscr(r);
  EXPECT_EQ(b.score, plain);
  EXPECT_EQ(keep.formed, 2);
  EXPECT_EQ(keep.used, 0);
}

// The seek that the cursors use lands where a walk back one position at a
// time lands, from every start in the row and for every column sought, on
// rows long enough for the doubling steps to overshoot in both directions.
TEST(RScores, CiSeekLandsWhereTheWalkLands) {
  for (const int32_t len : {1, 2, 3, 7, 64, 300}) {
    const int64_t lo = 5;
    std::vector<int32_t> words(size_t(2 * (lo + len + 1)), 0);
    kv::PairView pairs{kv::IntView(words.data(), int64_t(words.size()), "pairs")};
    // Columns falling by 1 to 3 from the diagonal at lo+1.
    int32_t col = 4 * len + 10;
    for (int64_t p = lo + 1; p <= lo + len; ++p) {
      pairs(1, p) = col;
      col -= 1 + int32_t(p % 3);
    }
    for (int64_t start = lo; start <= lo + len; ++start)
      for (int32_t f = 0; f <= 4 * len + 12; ++f) {
        int64_t walk = start;
        while (walk > lo && pairs(1, walk) < f) --walk;
        ASSERT_EQ(ci_seek(pairs, lo, start, f), walk) << len << " " << start << " " << f;
      }
  }
}

}  // namespace
