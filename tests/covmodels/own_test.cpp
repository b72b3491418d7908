// OWN components against dense algebra done here: supplied G or G^-1,
// packed or diagonal, directly through zkvown and through the structure
// formation (record lookup, status 1007, rows as the assembly reads them).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "covmodels/own.h"
#include "covmodels/zkvvsf.h"
#include "foundation/units.h"
#include "support/structures.h"

namespace {

using kvtest::Dense;

// This tolerance is for results that went through a factorisation or matrix products. Blocks that
// should be plain copies of the input are held to 1e-15 instead, so a supplied matrix that was
// needlessly recomputed can show up.
constexpr double kTol = 1e-10;

// Overwriting one diagonal element keeps the matrix symmetric while making it indefinite. At n = 1
// the whole matrix becomes -0.3, so the order-1 case runs with a negative derivative.
Dense symmetric_derivative(int n, unsigned seed) {
  Dense d = kvtest::random_spd(n, 0.4, seed);
  d(1, 1) = -0.3;  // not positive definite, as derivatives need not be
  return d;
}

double trace_of(const Dense& a) {
  double t = 0.0;
  for (int i = 1; i <= a.n; ++i) t += a(i, i);
  return t;
}

// One direct call of zkvown with every argument held here.
struct OwnCall {
  // np must stay declared before params: members are initialised in declaration order, and the
  // constructor takes np from par.size() before par is moved into params.
  int n = 0, np = 0;
  std::vector<double> values, w, pivots, params, traces;
  std::vector<int32_t> codes;
  std::vector<int64_t> ph, ch;
  int64_t top = 0, avail = 0;
  double logdet = -99.0;
  // The two values differ from each other and from the fill values, so a handle that swaps them or
  // leaves them unwritten fails expect_handle.
  int64_t s1 = -17, s2 = -18;  // scale references are passed through

  OwnCall(int order, std::vector<double> supplied, std::vector<double> par, int64_t wsize = 4000)
      : n(order), np(int(par.size())), values(std::move(supplied)), params(std::move(par)) {
    // The fill value marks words of the workspace that the call did not write. The arrays below
    // have one spare element, so they are not empty when np is 0.
    w.assign(size_t(wsize), -777.0);
    pivots.assign(size_t(n) + 1, 0.0);
    traces.assign(size_t(np) + 1, -5.0);
    codes.assign(size_t(np) + 1, 1);
    // Each handle takes six words: kind, scale and position of the matrix, then the same three of
    // the inverse. Starting at 99 makes an unwritten word visible.
    ph.assign(size_t(np) * 6 + 1, 99);
    ch.assign(6, 99);
    // Blocks are taken downwards from the end of w. The call lowers avail, while top keeps the
    // starting value from which the tests work out the expected positions.
    top = avail = wsize;
  }

  // Returns the status of zkvown; avail, logdet, traces, codes and the handles are updated in
  // place. A second run on the same object would start from the lowered avail, so the tests build
  // a new OwnCall for each call.
  int32_t run(int32_t info, int32_t control, int32_t debug = 0) {
    return zkvown(kv::RealView(values.data(), int64_t(values.size())), info, control, n,
                  kv::RealView(params.data(), np), kv::IntView(codes.data(), np), np,
                  kv::RealView(w.data(), int64_t(w.size())),
                  kv::RealView(pivots.data(), int64_t(pivots.size())), s1, s2, avail,
                  kv::Int64View(ph.data(), int64_t(np) * 6), logdet,
                  kv::RealView(traces.data(), np), kv::MatrixHandle(ch.data()), debug, 6);
  }

  kv::RealView W() { return kv::RealView(w.data(), int64_t(w.size())); }
  // k counts from 1, so parameter 1 starts at word 0 of ph and parameter 2 at word 6.
  kv::MatrixHandle param(int k) { return kv::MatrixHandle(ph.data() + (k - 1) * 6); }
  kv::MatrixHandle comp() { return kv::MatrixHandle(ch.data()); }
  Dense packed_at(int64_t pos) { return kvtest::from_packed(W(), pos, n); }
};

void append(std::vector<double>& v, const std::vector<double>& more) {
  v.insert(v.end(), more.begin(), more.end());
}

// One kind is expected for both halves of the handle, since a matrix and its inverse are stored in
// the same form.
void expect_handle(kv::MatrixHandle h, int64_t kind, int64_t s1, int64_t p1, int64_t s2,
                   int64_t p2) {
  EXPECT_EQ(h.matrix().kind(), kind);
  EXPECT_EQ(h.matrix().scale(), s1);
  EXPECT_EQ(h.matrix().position(), p1);
  EXPECT_EQ(h.inverse().kind(), kind);
  EXPECT_EQ(h.inverse().scale(), s2);
  EXPECT_EQ(h.inverse().position(), p2);
}

TEST(OwnPacked, GSuppliedGivesInverseLogdetTracesAndSandwiches) {
  for (int n : {1, 3, 6}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const Dense g = kvtest::random_spd(n, 0.3, 5u + unsigned(n));
    const std::vector<Dense> d = {symmetric_derivative(n, 40u + unsigned(n)),
                                  kvtest::random_spd(n, 0.7, 60u + unsigned(n))};
    // The supplied values are G followed by one packed derivative per parameter, in parameter
    // order; zkvown is given no separate offsets.
    std::vector<double> supplied = kvtest::pack(g);
    for (const Dense& dk : d) append(supplied, kvtest::pack(dk));
    OwnCall c(n, supplied, {0.0, 1.5});  // a zero value keeps its code here
    ASSERT_EQ(c.run(9, 0), 0);

    // Every block has kk words and they are stacked down from the top: G, its inverse, then dG and
    // its sandwich for each parameter. With n = 3 and top 4000, kk is 6, G starts at 3995, the
    // inverse at 3989, the first derivative at 3983 and its sandwich at 3977. Two parameters leave
    // avail at 3964, one below the lowest block.
    const int64_t kk = int64_t(n) * (n + 1) / 2, t = c.top;
    EXPECT_EQ(c.avail, t - 2 * kk - 2 * 2 * kk);
    expect_handle(c.comp(), 9, c.s1, t - kk + 1, c.s2, t - 2 * kk + 1);

    const Dense gi = kvtest::chol_inverse(g);
    EXPECT_NEAR(c.logdet, kvtest::chol_logdet(g), kTol);
    EXPECT_LT(kvtest::maxdiff(c.packed_at(t - kk + 1), g), 1e-15);
    EXPECT_LT(kvtest::maxdiff(c.packed_at(t - 2 * kk + 1), gi), kTol);
    for (int k = 1; k <= 2; ++k) {
      const Dense& dk = d[size_t(k - 1)];
      const int64_t p1 = t - (2 * k + 1) * kk + 1, p2 = t - (2 * k + 2) * kk + 1;
      expect_handle(c.param(k), 9, c.s1, p1, c.s2, p2);
      EXPECT_LT(kvtest::maxdiff(c.packed_at(p1), dk), 1e-15);
      // G^-1 dG G^-1 is the derivative of G^-1 without its minus sign, and the positive form is
      // what is stored. The trace checked below is the derivative of log|G|.
      const Dense sandwich = kvtest::multiply(kvtest::multiply(gi, dk), gi);
      EXPECT_LT(kvtest::maxdiff(c.packed_at(p2), sandwich), kTol);
      EXPECT_NEAR(c.traces[size_t(k - 1)], trace_of(kvtest::multiply(gi, dk)), kTol);
    }
    EXPECT_EQ(c.codes[0], 1);
    EXPECT_EQ(c.codes[1], 1);
  }
}

// With control -1 the supplied matrix is G^-1 and the derivatives are those of G^-1. The block
// layout stays the same, but the copied and the computed blocks change places.
TEST(OwnPacked, InverseSuppliedNegatesLogdetAndFixesZeroParameters) {
  for (int n : {2, 5}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const Dense g = kvtest::random_spd(n, 0.2, 7u + unsigned(n));
    const Dense gi = kvtest::chol_inverse(g);
    const std::vector<Dense> d = {symmetric_derivative(n, 80u + unsigned(n)),
                                  kvtest::random_spd(n, 0.5, 90u + unsigned(n)),
                                  symmetric_derivative(n, 95u + unsigned(n))};
    std::vector<double> supplied = kvtest::pack(gi);
    for (const Dense& dk : d) append(supplied, kvtest::pack(dk));
    OwnCall c(n, supplied, {0.0, 0.25, 0.0});
    // Only the first three codes are within the view passed to zkvown; the fourth is the spare
    // element.
    c.codes = {3, 3, 1, 0};
    ASSERT_EQ(c.run(9, -1), 0);

    const int64_t kk = int64_t(n) * (n + 1) / 2, t = c.top;
    EXPECT_EQ(c.avail, t - 2 * kk - 2 * 3 * kk);
    // The log-determinant reported is that of G whichever matrix was supplied, so the one found
    // from factorising G^-1 has to change sign.
    EXPECT_NEAR(c.logdet, kvtest::chol_logdet(g), kTol);
    EXPECT_NEAR(c.logdet, -kvtest::chol_logdet(gi), kTol);
    EXPECT_LT(kvtest::maxdiff(c.packed_at(t - kk + 1), g), kTol);
    EXPECT_LT(kvtest::maxdiff(c.packed_at(t - 2 * kk + 1), gi), 1e-15);
    for (int k = 1; k <= 3; ++k) {
      const Dense& dk = d[size_t(k - 1)];
      const int64_t p1 = t - (2 * k + 1) * kk + 1, p2 = t - (2 * k + 2) * kk + 1;
      expect_handle(c.param(k), 9, c.s1, p1, c.s2, p2);
      EXPECT_LT(kvtest::maxdiff(c.packed_at(p2), dk), 1e-15);
      // The matrix half now holds the computed product G d(G^-1) G, again without a minus sign,
      // and the inverse half holds the supplied derivative.
      const Dense gdg = kvtest::multiply(kvtest::multiply(g, dk), g);
      EXPECT_LT(kvtest::maxdiff(c.packed_at(p1), gdg), kTol);
      EXPECT_NEAR(c.traces[size_t(k - 1)], trace_of(kvtest::multiply(g, dk)), kTol);
    }
    // Exactly zero values become fixed (F); the others keep their codes.
    EXPECT_EQ(c.codes[0], 4);
    EXPECT_EQ(c.codes[1], 3);
    EXPECT_EQ(c.codes[2], 4);
  }
}

TEST(OwnPacked, NoParametersTakesOnlyTheTwoMatrixBlocks) {
  const Dense g = kvtest::random_spd(4, 0.0, 3u);
  OwnCall c(4, kvtest::pack(g), {});
  ASSERT_EQ(c.run(9, 0), 0);
  // Order 4 packs into 10 values, so G and its inverse take 20 words and nothing is set aside for
  // derivatives.
  EXPECT_EQ(c.avail, c.top - 20);
  expect_handle(c.comp(), 9, c.s1, c.top - 9, c.s2, c.top - 19);
  EXPECT_LT(kvtest::maxdiff(c.packed_at(c.top - 19), kvtest::chol_inverse(g)), kTol);
}

TEST(OwnPacked, SingularMatrixFailsWithAvailLowered) {
  // Rank 1: [[1, 2], [2, 4]].
  std::vector<double> supplied = {1.0, 2.0, 4.0, 1.0, 0.0, 1.0};
  for (int control : {0, -1}) {
    OwnCall c(2, supplied, {0.5});
    EXPECT_EQ(c.run(9, control), 1);
    // Four blocks of 3 words, two for the matrix and two for the one parameter, remain taken after
    // the failure; avail is not restored.
    EXPECT_EQ(c.avail, c.top - 12);
  }
}

// Diagonal form: g values with a zero; expected blocks by the closed forms.
TEST(OwnDiagonal, ReciprocalsZerosLogdetAndDerivatives) {
  // The zero tests the rule that its reciprocal is 0 and that it adds nothing to the
  // log-determinant. The -4 enters by its absolute value, so the sum is log 2 + log 0.5 + log 4 =
  // log 4.
  const std::vector<double> g = {2.0, 0.0, 0.5, -4.0};
  const std::vector<double> d1 = {1.0, 3.0, -2.0, 0.5}, d2 = {0.0, 1.0, 1.0, 2.0};
  const int n = 4;
  for (int control : {2, -2, -1}) {
    SCOPED_TRACE("control " + std::to_string(control));
    std::vector<double> supplied = g;
    append(supplied, d1);
    append(supplied, d2);
    OwnCall c(n, supplied, {0.0, 1.0});
    ASSERT_EQ(c.run(8, control), 0);
    const bool inverse = control == -2;  // only -2 selects the inverse here

    const int64_t t = c.top;
    // A diagonal block takes n words instead of n(n+1)/2. With n = 4 and two parameters, six
    // blocks use 24 words and avail goes from 4000 to 3976.
    EXPECT_EQ(c.avail, t - 2 * n - 2 * 2 * n);
    const int64_t pg = t - n + 1, pgi = t - 2 * n + 1;
    expect_handle(c.comp(), 8, c.s1, pg, c.s2, pgi);

    std::vector<double> gv(n), giv(n);
    double l = 0.0;
    for (int i = 0; i < n; ++i) {
      const double other = g[size_t(i)] == 0.0 ? 0.0 : 1.0 / g[size_t(i)];
      gv[size_t(i)] = inverse ? other : g[size_t(i)];
      giv[size_t(i)] = inverse ? g[size_t(i)] : other;
      if (g[size_t(i)] != 0.0) l += std::log(std::fabs(g[size_t(i)]));
      EXPECT_DOUBLE_EQ(c.w[size_t(pg + i - 1)], gv[size_t(i)]);
      EXPECT_DOUBLE_EQ(c.w[size_t(pgi + i - 1)], giv[size_t(i)]);
    }
    // Positions count from 1 and w from 0, so w[pg] is the second word of the block at pg, not the
    // first.
    EXPECT_DOUBLE_EQ(c.w[size_t(inverse ? pg : pgi)], 0.0);  // zero's reciprocal, level 2
    EXPECT_NEAR(c.logdet, inverse ? -l : l, 1e-14);

    for (int k = 1; k <= 2; ++k) {
      const std::vector<double>& dk = k == 1 ? d1 : d2;
      const int64_t p1 = t - (2 * k + 1) * n + 1, p2 = t - (2 * k + 2) * n + 1;
      expect_handle(c.param(k), 8, c.s1, p1, c.s2, p2);
      double tr = 0.0;
      for (int i = 0; i < n; ++i) {
        // dG and G^-1 dG G^-1 from the dense forms of both sides.
        const double di = dk[size_t(i)], gi = gv[size_t(i)], ginv = giv[size_t(i)];
        // At level 1 with control -2 the supplied 2 gives G = 0.5, so a derivative of 1 becomes 1
        // * 0.5 * 0.5 = 0.25 in the matrix half and adds 0.5 to the trace. At level 2 the
        // reciprocal is 0, so the computed value and the trace term are 0 whatever the derivative.
        EXPECT_DOUBLE_EQ(c.w[size_t(p1 + i - 1)], inverse ? di * gi * gi : di);
        EXPECT_DOUBLE_EQ(c.w[size_t(p2 + i - 1)], inverse ? di : di * ginv * ginv);
        tr += inverse ? di * gi : di * ginv;
      }
      EXPECT_NEAR(c.traces[size_t(k - 1)], tr, 1e-14);
    }
    EXPECT_EQ(c.codes[0], 1);  // the diagonal form fixes nothing
  }
}

// ---------------------------------------------------------------------------
// Through the structure formation: an identity component, then the OWN one.

struct Formation {
  int n, np;
  std::vector<double> gam, prev, w, scratch, ldcache, relvals, store, logdet, trace;
  std::vector<int32_t> codes, ptype, relints, storeints;
  std::vector<int64_t> ph, ch;
  kv::ExtRecord::Table lcainv{};
  kvtest::StructTable table{2};
  VsfArgs a;
  int nainv = 0;

  Formation(int order, int npar) : n(order), np(npar) {
    // Element 0 belongs to the identity component and the OWN parameters follow it, which is why
    // every parameter array has np + 1 elements.
    gam.assign(size_t(np) + 1, 0.3);
    gam[0] = 2.0;  // the identity's sigma
    prev = gam;
    codes.assign(size_t(np) + 1, 1);
    ptype.assign(size_t(np) + 1, 0);
    w.assign(20000, -777.0);
    scratch.assign(10, 0.0);
    ldcache.assign(10, 0.0);
    relvals.assign(10, 0.0);
    relints.assign(10, 0);
    store.assign(2000, 0.0);
    storeints.assign(200, 0);
    logdet.assign(2, 0.0);
    trace.assign(size_t(np) + 1, 0.0);
    ph.assign(size_t(np + 1) * 6, 99);
    ch.assign(12, 99);
    // Component 1 has 3 levels and one parameter; component 2 has n levels and np parameters
    // starting at parameter 2.
    table.set(1, 3, 1, 0, 1);
    table.set(2, n, np, 7, 2);
  }

  // An external-matrix record of kind `form` holding the supplied values at
  // real position `pos` and its two-word block at integer position `ipos`.
  void record(int32_t form, int32_t size, int64_t pos, int64_t ipos, int32_t info,
              int32_t control, const std::vector<double>& supplied) {
    // Records are numbered in call order, and run passes the count on. The caller must choose pos
    // and ipos so that records do not overlap in store and storeints.
    ++nainv;
    kv::ExtRecord rec(lcainv, nainv);
    rec.size() = size;
    rec.form() = form;
    rec.first() = pos;
    rec.index() = ipos;
    // pos and ipos count from 1. The integer block holds info first and control second, the same
    // two values that the direct tests pass to zkvown.
    storeints[size_t(ipos - 1)] = info;
    storeints[size_t(ipos)] = control;
    for (size_t i = 0; i < supplied.size(); ++i) store[size_t(pos - 1) + i] = supplied[i];
  }

  int32_t run(bool debug = false) {
    const int total = np + 1;
    // All views are set here and not in the constructor, so a test may resize a vector such as w
    // before calling run, and avail follows the new size.
    a.nc = 2;
    a.struc = table.view();
    a.gammas = kv::RealView(gam.data(), total);
    a.gamprev = kv::RealView(prev.data(), total);
    a.np = total;
    a.w = kv::RealView(w.data(), int64_t(w.size()), "W");
    a.scratch = kv::RealView(scratch.data(), int64_t(scratch.size()));
    a.avail = int64_t(w.size());
    a.phandles = kv::Int64View(ph.data(), int64_t(ph.size()));
    a.chandles = kv::Int64View(ch.data(), int64_t(ch.size()));
    a.nainv = nainv;
    a.lcainv = &lcainv;
    a.ldcache = kv::RealView(ldcache.data(), int64_t(ldcache.size()));
    a.relvals = kv::RealView(relvals.data(), int64_t(relvals.size()));
    a.relints = kv::IntView(relints.data(), int64_t(relints.size()));
    a.store = kv::RealView(store.data(), int64_t(store.size()));
    a.storeints = kv::IntView(storeints.data(), int64_t(storeints.size()));
    a.rgmstr = kv::IntView(codes.data(), total);
    a.ptype = kv::IntView(ptype.data(), total);
    a.logdet = kv::RealView(logdet.data(), 2);
    a.trace = kv::RealView(trace.data(), total);
    a.ntr = 1;
    a.nsect = 1;
    a.debug = debug;
    a.status = 0;
    zkvvsf(a);
    return a.status;
  }

  // The dense matrix of a triple as the assembly reads it, row by row.
  Dense rows(kv::HandleTriple t) {
    kvtest::RowSource src;
    src.comp = table.entry(2);
    src.block = table.entry(2);
    src.triple = t;
    src.start = kv::RealView(w.data(), int64_t(w.size()));
    src.relref = 7;
    src.lcainv = &lcainv;
    src.relvals = kv::RealView(relvals.data(), int64_t(relvals.size()));
    src.relints = kv::IntView(relints.data(), int64_t(relints.size()));
    const kvtest::Gathered g = kvtest::gather_rows(src, n);
    // These checks sit inside the helper, so any test that reads rows also fails on a bad status
    // or protocol message from the row reader.
    EXPECT_EQ(g.status, 0);
    EXPECT_EQ(g.protocol, "");
    return g.m;
  }
};

TEST(OwnFormation, FindsItsRecordAndServesRows) {
  const int n = 4;
  const Dense g = kvtest::random_spd(n, 0.3, 21u);
  const std::vector<Dense> d = {symmetric_derivative(n, 22u), kvtest::random_spd(n, 0.5, 23u)};
  std::vector<double> supplied = kvtest::pack(g);
  for (const Dense& dk : d) append(supplied, kvtest::pack(dk));
  // A matrix of zeros cannot be inverted, so taking a decoy could not give the expected results.
  std::vector<double> decoy(supplied.size(), 0.0);

  Formation f(n, 2);
  // Another component's record of the same size, and one of another size
  // with this component's kind, come first and must not be taken.
  f.record(7001, n, 1, 1, 9, 0, decoy);
  f.record(7002, n + 1, 101, 11, 9, 0, decoy);
  // The matching record has both this component's kind, 7002, and its size n. The three records
  // start at 1, 101 and 501, well apart for the 30 values each one holds.
  f.record(7002, n, 501, 21, 9, 0, supplied);
  ASSERT_EQ(f.run(), 0);

  const Dense gi = kvtest::chol_inverse(g);
  EXPECT_NEAR(f.logdet[1], kvtest::chol_logdet(g), kTol);
  // The handle of component 2 starts after the six words of component 1.
  const kv::MatrixHandle ch(f.ch.data() + 6);
  EXPECT_LT(kvtest::maxdiff(f.rows(ch.matrix()), g), 1e-15);
  EXPECT_LT(kvtest::maxdiff(f.rows(ch.inverse()), gi), kTol);
  for (int k = 1; k <= 2; ++k) {
    const kv::MatrixHandle ph(f.ph.data() + 6 * k);  // parameters 2 and 3
    const Dense& dk = d[size_t(k - 1)];
    EXPECT_LT(kvtest::maxdiff(f.rows(ph.matrix()), dk), 1e-15);
    EXPECT_LT(kvtest::maxdiff(f.rows(ph.inverse()),
                              kvtest::multiply(kvtest::multiply(gi, dk), gi)),
              kTol);
    EXPECT_NEAR(f.trace[size_t(k)], trace_of(kvtest::multiply(gi, dk)), kTol);
  }
  // The identity component before it is untouched by the OWN blocks.
  EXPECT_NEAR(f.logdet[0], 3.0 * std::log(2.0), 1e-14);
}

TEST(OwnFormation, DiagonalInverseSuppliedThroughRows) {
  const int n = 3;
  Formation f(n, 1);
  // The first three values are the diagonal of G^-1 and the last three the derivative for the
  // single parameter.
  f.record(7002, n, 1, 1, 8, -2, {4.0, 0.0, 0.25, 1.0, 1.0, 1.0});
  ASSERT_EQ(f.run(), 0);
  EXPECT_NEAR(f.logdet[1], -(std::log(4.0) + std::log(0.25)), 1e-14);
  const kv::MatrixHandle ch(f.ch.data() + 6);
  // The reciprocals of 4, 0 and 0.25 are 0.25, 0 and 4, with the zero kept; element (2, 2) is
  // therefore left at zero.
  Dense expect_g(n);
  expect_g(1, 1) = 0.25;
  expect_g(3, 3) = 4.0;
  EXPECT_LT(kvtest::maxdiff(f.rows(ch.matrix()), expect_g), 1e-15);
}

TEST(OwnFormation, MissingRecordOrSingularMatrixStops1007) {
  const int n = 2;
  {
    Formation f(n, 1);
    // The values are valid identity matrices, so the status can only come from finding no record
    // for component 2.
    f.record(7001, n, 1, 1, 9, 0, {1.0, 0.0, 1.0, 1.0, 0.0, 1.0});  // component 1's kind
    EXPECT_EQ(f.run(), 1007);
  }
  {
    Formation f(n, 1);
    // Here the record matches, but [[1, 2], [2, 4]] has determinant 0. The failure of the
    // inversion gives the same status as a missing record.
    f.record(7002, n, 1, 1, 9, 0, {1.0, 2.0, 4.0, 1.0, 0.0, 1.0});
    EXPECT_EQ(f.run(), 1007);
  }
}

TEST(OwnFormation, TooLittleWorkspaceIsStatus6) {
  const int n = 30;  // 465 values a block; 6 blocks do not fit in 2000 words
  const Dense g = kvtest::random_spd(n, 0.5, 31u);
  std::vector<double> supplied = kvtest::pack(g);
  append(supplied, kvtest::pack(g));
  append(supplied, kvtest::pack(g));
  Formation f(n, 2);
  // Six blocks of 465 values need 2790 words, more than the 2600 given here. This must come before
  // run, which takes avail from the size of w.
  f.w.assign(2600, 0.0);
  f.record(7002, n, 1, 1, 9, 0, supplied);
  EXPECT_EQ(f.run(), 6);
}

TEST(OwnFormation, DebugPrintsMatrixInverseAndFirstAndLastDerivative) {
  const int n = 2;
  Formation f(n, 3);
  std::vector<double> supplied = {2.0, 0.5, 1.0};
  for (int k = 0; k < 3; ++k) append(supplied, {1.0, 0.0, 1.0});
  f.record(7002, n, 1, 1, 9, 0, supplied);
  // Unit 6 is captured in memory before the run, and its text is taken before detaching. Detaching
  // comes ahead of ASSERT_EQ, which leaves the test on failure and would otherwise keep the unit
  // attached for later tests.
  kv::units::attach_memory(6);
  const int32_t st = f.run(true);
  const std::string out = kv::units::take_memory(6);
  kv::units::detach_memory(6);
  ASSERT_EQ(st, 0);
  auto count = [&](const std::string& s) {
    int c = 0;
    for (size_t p = out.find(s); p != std::string::npos; p = out.find(s, p + 1)) ++c;
    return c;
  };
  // Three derivatives are formed but only two are printed, so the middle one must be skipped.
  EXPECT_EQ(count(" OWN dR"), 2);
  EXPECT_EQ(count(" OWN Ri"), 1);
}

}  // namespace
