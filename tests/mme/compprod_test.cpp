// Component products against dense Kronecker products, the Cholesky rows
// against finite differences of L L', and the rows of a multivariate
// residual section against the reference working variables.
#include "mme/compprod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/messages.h"
#include "gupdate_fixture.h"

namespace {

using asmfix::Tables;
using kvref::Mat;

// A row-major-free helper: x as an n x 1 matrix.
Mat col(const std::vector<double>& x) { return Mat::column(x); }

// Each layout is run with each descriptor, and the product is compared with the dense matrix
// I(c_out) x M x I(c_in) applied to the same vector, so the expected result shares no code with
// the routine under test.
TEST(ComponentProduct, MatchesDenseKronecker) {
  struct Layout3 {
    int c_out, d, c_in;
  };
  const std::vector<Layout3> layouts = {{1, 3, 1}, {2, 3, 1}, {1, 3, 4}, {3, 2, 2}};
  enum Desc { scaled_identity, inverse_rows, derivative_rows };
  for (const Layout3& lay : layouts) {
    for (Desc desc : {scaled_identity, inverse_rows, derivative_rows}) {
      SCOPED_TRACE(std::to_string(lay.c_out) + "," + std::to_string(lay.d) + "," +
                   std::to_string(lay.c_in) + " descriptor " + std::to_string(int(desc)));
      const kvref::Model none;
      Tables t(none);
      const int32_t s = t.add_struct(lay.d, desc == scaled_identity ? 0 : 1);
      // M with a zero diagonal element at (2, 2) and a zero at (2, 1).
      Mat m(lay.d, lay.d);
      kvref::Rng rng(5 + uint64_t(lay.d));
      for (int i = 1; i <= lay.d; ++i)
        for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = rng.uniform(-1.0, 1.0);
      m(2, 2) = 0.0;
      m(2, 1) = m(1, 2) = 0.0;
      Mat want_m = m;
      // The value that a zero diagonal element of the stored matrix counts as. With 1.0 element
      // (2, 2) acts as one, while the zero at (2, 1) stays zero; with 0.0 both stay zero.
      double zero = 0.0;
      if (desc == scaled_identity) {
        // The handle below asks for the inverse, so a stored scalar of 0.4 has to act as 2.5 on
        // the diagonal.
        t.set_scalar(s, 0.4);  // inverse triple: 1 / 0.4
        want_m = Mat::identity(lay.d, 2.5);
      } else {
        t.set_packed(s, m);
        if (desc == inverse_rows) {
          zero = 1.0;
          want_m(2, 2) = 1.0;
        }
      }
      const StructRows src = t.source();
      const int n = lay.c_out * lay.d * lay.c_in;
      // The output starts at -9, so an element that is skipped, or added to instead of set, fails
      // the comparison.
      std::vector<double> in(size_t(n), 0.0), out(size_t(n), -9.0), row(size_t(lay.d) + 1, 0.0);
      for (double& v : in) v = rng.normal();
      std::vector<int32_t> cols(size_t(2 * lay.d), 0);
      int32_t status = 0;
      ASSERT_EQ(zkvwvp(kv::RealView(in.data(), n), kv::IntView(cols.data(), 2 * lay.d), lay.c_in,
                       lay.d, lay.c_out, kv::RealView(out.data(), n),
                       kv::MatrixHandle(src.handles, s).inverse(), t.entry(s),
                       kv::RealView(row.data(), lay.d), 0, t.entry(s).model(), src, zero, status),
                0);
      // The last factor runs fastest. In layout {1, 3, 4} the vector has 12 elements and elements
      // 1 to 4 share level 1 of M; in {2, 3, 1} elements 1 to 3 form the first outer block.
      const Mat k = kvref::kron(kvref::kron(Mat::identity(lay.c_out), want_m), Mat::identity(lay.c_in));
      const Mat want = k * col(in);
      for (int i = 1; i <= n; ++i) EXPECT_NEAR(out[size_t(i - 1)], want(i, 1), 1e-14) << i;
    }
  }
}

TEST(ComponentProduct, ClearingFactorBlocks) {
  std::vector<double> a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<double> orig = a;
  zkvwvn(kv::RealView(a.data(), 12), 2, 3, 2, 0);
  EXPECT_EQ(a, orig);
  zkvwvn(kv::RealView(a.data(), 12), 2, 3, 2, 1);  // groups of 3 blocks of 2
  // A group is six elements long and loses its last block, so elements 5, 6 and 11, 12 become
  // zero.
  EXPECT_EQ(a, (std::vector<double>{1, 2, 3, 4, 0, 0, 7, 8, 9, 10, 0, 0}));
}

// A list of `heads` empty rows with room, and product arguments over it.
struct ListFix {
  NodeList list;
  int32_t used = 0, length = 0;
  std::vector<double> scratch, v, row;
  std::vector<int32_t> cols;
  // Holds the addresses of the list and counters above and views of the vectors, so the fixture
  // must stay in place while the arguments are in use; a copy would still refer to the first
  // object.
  ProductArgs a;
  ListFix(int32_t heads, int32_t room, int32_t work) {
    growll("L", list, 0, length, heads + room);
    for (int r = 1; r <= heads; ++r) list(r) = {0, 0, 0.0};
    // Nodes 1 to `heads` are the row heads, so new nodes have to be taken from behind them.
    used = heads;
    scratch.assign(size_t(work), 0.0);
    v.assign(size_t(work), 0.0);
    row.assign(size_t(work), 0.0);
    cols.assign(size_t(2 * work), 0);
    a.list = {&list, &used, &length};
    a.scratch = kv::RealView(scratch.data(), work);
    a.v = kv::RealView(v.data(), work);
    a.row = kv::RealView(row.data(), work);
    a.cols = kv::IntView(cols.data(), 2 * work);
  }
  // The coefficient of column c in row r. Column 0 in the head marks an empty row, and nodes that
  // repeat a column are summed, so it does not matter whether an insert merges them.
  double at(int32_t r, int32_t c) const {
    double s = 0.0;
    if (list(r).column == 0) return 0.0;
    for (int32_t n = r; n > 0; n = list(n).next)
      if (list(n).column == c) s += list(n).value;
    return s;
  }
};

// Cholesky-parameterised component of order 3 (in the plain and the doubled
// form): every inserted value against (dS/dL(a,b)) S^-1 w with dS from a
// central difference of L L' (exact for a quadratic).
TEST(ComponentProduct, CholeskyRows) {
  const int q = 3, len = 2, groups = 2, npar = q * (q + 1) / 2;
  // Packed order is (1,1), (2,1), (2,2), (3,1), (3,2), (3,3), so the fifth value, 0.25, is L(3,2).
  std::vector<double> lpar = {1.1, 0.4, 0.9, -0.3, 0.25, 0.8};  // L packed by rows
  auto lmat = [&](const std::vector<double>& p) {
    Mat l(q, q);
    int k = 0;
    for (int i = 1; i <= q; ++i)
      for (int j = 1; j <= i; ++j) l(i, j) = p[size_t(k++)];
    return l;
  };
  const Mat L = lmat(lpar), S = L * kvref::transpose(L), Sinv = kvref::inverse_spd(S);
  for (int flag : {0, -1}) {
    SCOPED_TRACE(flag == 0 ? "plain" : "doubled");
    // The doubled form has g = 6 levels with the vectors in levels 4 to 6 and zeros in 1 to 3,
    // which gives n = 24 instead of 12.
    const int h = flag == -1 ? q : 0, g = h + q, n = len * g * groups;
    ListFix f(n, 4 * n * npar, n);
    std::vector<double> gam = lpar;
    std::vector<int32_t> wv;
    // Parameter k goes to column 10 + k, so using the parameter number itself as a column would be
    // noticed.
    for (int k = 1; k <= npar; ++k) wv.push_back(10 + k);
    f.a.gammas = kv::RealView(gam.data(), npar);
    f.a.wvnum = kv::IntView(wv.data(), npar);
    // w0 random; x = S^-1 w0 per (group, element); the doubled form holds -x.
    kvref::Rng rng(3);
    std::vector<double> w(size_t(n), 0.0), w0(size_t(n), 0.0);
    // One-based position with the element fastest, then the level, then the group. With len = 2
    // and g = 3, group 2, level 1, element 1 is 1 + 2 * (0 + 3) = 7.
    auto at = [&](int o, int r, int i) { return i + len * ((r - 1) + g * (o - 1)); };
    for (int o = 1; o <= groups; ++o)
      for (int i = 1; i <= len; ++i) {
        std::vector<double> x0(q);
        // w0 keeps the vector before S^-1 is applied, because the expected values are formed from
        // it; the routine only gets w.
        for (int r = 1; r <= q; ++r) w0[size_t(at(o, h + r, i) - 1)] = x0[size_t(r - 1)] = rng.normal();
        const Mat x = Sinv * col(x0);
        for (int r = 1; r <= q; ++r) w[size_t(at(o, h + r, i) - 1)] = (flag == -1 ? -1.0 : 1.0) * x(r, 1);
      }
    ASSERT_EQ(zkvwvu(f.a, 1, 0, len, g, groups, kv::RealView(w.data(), n), 11, flag), 0);
    for (int k = 1; k <= npar; ++k) {
      std::vector<double> up = lpar, dn = lpar;
      up[size_t(k - 1)] += 1e-3;
      dn[size_t(k - 1)] -= 1e-3;
      const Mat lu = lmat(up), ld = lmat(dn);
      // For L(1,1) = 1.1 the change in S(1,1) is 1.101^2 - 1.099^2 = 0.0044, and dividing by 0.002
      // gives 2.2, the derivative 2 * L(1,1).
      const Mat ds = kvref::scaled(lu * kvref::transpose(lu) - ld * kvref::transpose(ld), 1.0 / 2e-3);
      const Mat prod = ds * Sinv;
      for (int o = 1; o <= groups; ++o)
        for (int i = 1; i <= len; ++i)
          for (int r = 1; r <= q; ++r) {
            double want = 0.0;
            // Built from w0 without the sign of the doubled form, so both forms must give the same
            // values.
            for (int c = 1; c <= q; ++c) want += prod(r, c) * w0[size_t(at(o, h + c, i) - 1)];
            EXPECT_NEAR(f.at(at(o, h + r, i), 10 + k), want, 1e-12 * (1.0 + std::fabs(want)))
                << "parameter " << k << " level " << r;
          }
    }
  }
}

// Bivariate residual section with missing traits: given e = y - [X Z] sol,
// the record rows of the section's parameters are dR/dtheta P y.
TEST(ComponentProduct, MultivariateResidualSection) {
  const kvref::Model m = kvref::canned(kvref::Canned::bivariate_us);
  const kvref::Fit f = kvref::fit(m);
  // Records are ordered by trait within unit: trait tr of unit u is record (u - 1) * ntr + tr.
  const int ntr = 2, nunits = m.nrec() / ntr;
  const kvref::Model none;
  Tables t(none);
  const int32_t s = t.add_struct(nunits, 0);
  t.add_struct(ntr, 9, 1, 3);
  // Pattern of each unit: traits present; the pattern's inverse embedded in 2 x 2.
  const Mat r0 = m.r.comps[1].matrix(m.theta);
  std::vector<int64_t> pats;
  std::vector<int32_t> codes(size_t(nunits), 0);
  std::vector<std::vector<int>> seen;
  for (int u = 1; u <= nunits; ++u) {
    std::vector<int> present;
    for (int tr = 1; tr <= ntr; ++tr)
      if (m.y[size_t((u - 1) * ntr + tr - 1)] != kv::kMissing) present.push_back(tr);
    // A unit without any observed trait gets no pattern and keeps code 0; the codes of real
    // patterns start at 1.
    if (present.empty()) continue;
    size_t pi = 0;
    while (pi < seen.size() && seen[pi] != present) ++pi;
    if (pi == seen.size()) {
      seen.push_back(present);
      // The block of observed traits is inverted after it is selected; picking elements from the
      // full inverse would differ. For R = (4, 2; 2, 3) with only trait 1 present the value is
      // 1/4, not 3/8. Rows and columns of missing traits stay zero in the 2 x 2 matrix.
      const Mat inv = kvref::inverse_spd(kvref::select(r0, present, present));
      Mat full(ntr, ntr);
      for (size_t a = 0; a < present.size(); ++a)
        for (size_t b = 0; b < present.size(); ++b) full(present[a], present[b]) = inv(int(a) + 1, int(b) + 1);
      const int64_t pos = t.store(kvref::pack_lower(full));
      // A pattern takes six integers, the last being the position where its packed inverse was
      // stored.
      pats.insert(pats.end(), {0, 0, 0, 9, 0, pos});
    }
    codes[size_t(u - 1)] = int32_t(pi) + 1;
  }
  // Residuals in record order, 0 for missing records.
  const std::vector<int> pres = m.present();
  const Mat fitted = f.xz * Mat::column(f.sol);
  std::vector<double> e(size_t(m.nrec()), 0.0);
  for (size_t i = 0; i < pres.size(); ++i)
    e[size_t(pres[i] - 1)] = f.y[i] - fitted(int(i) + 1, 1);
  const StructRows src = t.source();
  const int n = m.nrec();
  ListFix lf(n, 2 * n, n);
  std::vector<int32_t> wv{1, 2, 3, 4, 5, 6};
  lf.a.rows = &src;
  lf.a.wvnum = kv::IntView(wv.data(), 6);
  WvrCall call;
  call.mv = 1;
  call.n = n;
  call.s = s;
  call.w = kv::RealView(e.data(), n);
  call.nunits = nunits;
  call.ntr = ntr;
  call.unitcode = kv::IntView(codes.data(), nunits);
  call.patterns = kv::Int64View(pats.data(), int64_t(pats.size()));
  ASSERT_EQ(zkvwvr(lf.a, call), 0);
  // The reference has rows for present records only, so its row i + 1 is matched with list row
  // pres[i].
  for (int k = 1; k <= 3; ++k) {
    double big = 0.0, diff = 0.0;
    for (size_t i = 0; i < pres.size(); ++i) {
      big = std::max(big, std::fabs(f.wv(int(i) + 1, k)));
      diff = std::max(diff, std::fabs(lf.at(pres[i], k) - f.wv(int(i) + 1, k)));
    }
    // The bound scales with the largest reference value of the parameter, since single elements
    // may be close to zero.
    EXPECT_LE(diff, 1e-10 * big) << "parameter " << k;
  }

  // Without parameters the section is refused.
  t.entry(s + 1).first() = 0;
  // A new list and new arguments keep the rows and status of the first call out of this one;
  // `call` itself is reused unchanged.
  ListFix none_fix(n, 2 * n, n);
  none_fix.a.rows = &src;
  none_fix.a.wvnum = kv::IntView(wv.data(), 6);
  EXPECT_EQ(zkvwvr(none_fix.a, call), 1);
  EXPECT_EQ(none_fix.a.status, 2111);
}

}  // namespace
