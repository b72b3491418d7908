// The KA copy kernels and the derivative matrices on small hand-made
// equations: the copy of an area, the product kernel, and the replay of a
// two-position factor checked in closed form (2 x 2 inverse), with the
// positions the factor passed over, a variance of 0 and a work area too
// small for a residual section.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "foundation/kvconst.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "mme/eqarea.h"
#include "mme/nodelist.h"
#include "sparse/ddfderiv.h"
#include "sparse/kacopy.h"

namespace {

using kv::packed_lower;

kv::RealView view(std::vector<double>& v) { return kv::RealView(v.data(), int64_t(v.size()), "v"); }

// P = lower triangle of A B' in rows and columns 2..n; row and column 1
// untouched; n = 1 and m = 0 as documented.
TEST(KaCopy, ProductKernel) {
  const int n = 3, m = 2;
  std::vector<double> a = {1, 2, 3, 4, 5, 6}, b = {-1, 0.5, 2, 3, -2, 1};
  std::vector<double> p(6, 9.0);
  zkvkaxp(view(p), view(a), view(b), n, m);
  for (int r = 2; r <= n; ++r)
    for (int c = 2; c <= r; ++c) {
      double s = 0.0;
      for (int k = 1; k <= m; ++k) s += a[size_t(r - 1 + (k - 1) * n)] * b[size_t(c - 1 + (k - 1) * n)];
      EXPECT_DOUBLE_EQ(p[size_t(packed_lower(r, c) - 1)], s) << r << " " << c;
    }
  EXPECT_EQ(p[0], 9.0);
  EXPECT_EQ(p[1], 9.0);
  EXPECT_EQ(p[3], 9.0);
  std::vector<double> one(1, 7.0);
  zkvkaxp(view(one), view(a), view(b), 1, m);
  EXPECT_EQ(one[0], 7.0);
  zkvkaxp(view(p), view(a), view(b), n, 0);
  for (int r = 2; r <= n; ++r)
    for (int c = 2; c <= r; ++c) EXPECT_EQ(p[size_t(packed_lower(r, c) - 1)], 0.0);
}

// The copy of an area: the dense triangle as it stands, the sparse rows by
// column with the right-hand side left out, a row never started all zero,
// and the record rows untouched.
TEST(KaCopy, CopiesTheAreaRowByRow) {
  std::vector<double> words(400, 0.0);
  EqArea a = eqarea_layout(view(words), 5, 2);
  ASSERT_TRUE(eqarea_room(a));
  eqarea_clear(a);
  for (int64_t i = 1; i <= a.ldense; ++i) a.value(i) = 10.0 + double(i);
  // Equation 3: right-hand side 4, then (2, 0.5), (3, 2.5); equation 4 never
  // started; equation 5: (3, -1), (5, 3).
  a.nodes(1) = 4.0;
  zkvlld(a.nodes, a.pairs, a.lx, 1, 3, 2.5);
  int32_t pos = 1;
  ASSERT_EQ(zkvlli(a.nodes, a.pairs, a.lx, pos, 2, 0.5), 0);
  a.nodes(3) = 6.0;
  zkvlld(a.nodes, a.pairs, a.lx, 3, 5, 3.0);
  pos = 3;
  ASSERT_EQ(zkvlli(a.nodes, a.pairs, a.lx, pos, 3, -1.0), 0);
  const int32_t n = 6;
  std::vector<double> ka(size_t(kv::packed_size(n)), -8.0);
  zkvkac(a.value, a.pairs, view(ka), 2, 5, a.ldense, n, kv::units::kScreen);
  auto at = [&](int i, int j) { return ka[size_t(packed_lower(i, j) - 1)]; };
  EXPECT_EQ(at(1, 1), 11.0);
  EXPECT_EQ(at(2, 1), 12.0);
  EXPECT_EQ(at(2, 2), 13.0);
  EXPECT_EQ(at(3, 1), 0.0);
  EXPECT_EQ(at(3, 2), 0.5);
  EXPECT_EQ(at(3, 3), 2.5);
  for (int j = 1; j <= 4; ++j) EXPECT_EQ(at(4, j), 0.0);
  EXPECT_EQ(at(5, 1), 0.0);
  EXPECT_EQ(at(5, 2), 0.0);
  EXPECT_EQ(at(5, 3), -1.0);
  EXPECT_EQ(at(5, 4), 0.0);
  EXPECT_EQ(at(5, 5), 3.0);
  for (int j = 1; j <= 6; ++j) EXPECT_EQ(at(6, j), -8.0);
}

// Equations: 1 response, 2 a fixed effect (NEQD = 2), 3 and 4 the levels
// of a random term with G = gamma I (parameter 2, working variable 1); the
// factor of the complete equations eliminated position 4, then 3.
struct Small {
  double k22 = 5.0, k32 = 1.2, k42 = -0.7, k33 = 2.0, k43 = 0.4, k44 = 1.5, gamma = 0.8;
  int32_t n = 4;  // plus record rows
  std::vector<double> ka, values, work, pivots, rscr, ddf, gammas, row;
  std::vector<int32_t> pairs, iscr, eqrec, eqs, sub, code, rgm, wv, cols, sections, struc;
  std::vector<int64_t> factrow, handles;
  NodeList pool;
  int32_t used = 0, length = 0;
  StructRows rows;
  KadArgs a;

  Small(int32_t records, bool pivot_zero) : n(4 + records) {
    const double ginv = 1.0 / gamma;
    ka.assign(size_t(kv::packed_size(n)), 0.0);
    auto set = [&](int i, int j, double v) { ka[size_t(packed_lower(i, j) - 1)] = v; };
    set(1, 1, 9.0);
    set(2, 1, 0.3);
    set(2, 2, k22);
    set(3, 2, k32);
    set(4, 2, k42);
    set(3, 3, k33);
    set(4, 3, k43);
    set(4, 4, k44);
    // Record rows: something in every column, which must not reach the
    // random term's matrix.
    for (int x = 5; x <= n; ++x)
      for (int j = 1; j <= x; ++j) set(x, j, 0.1 * x + 0.01 * j);
    // The factor: row 4 at nodes 14..17 (pivot, positions 3, 2, 1), row 3
    // at nodes 11..13 (pivot, positions 2, 1); the cursor at 10.
    const double c33 = k33 + ginv, c44 = k44 + ginv;
    const double d4 = c44, d3 = c33 - k43 * k43 / d4;
    values.assign(17, 0.0);
    pairs.assign(34, 0);
    auto node = [&](int k, int32_t position, double v) {
      values[size_t(k - 1)] = v;
      pairs[size_t(2 * (k - 1))] = position;
    };
    node(11, 3, pivot_zero ? 0.0 : d3);
    node(12, 2, k32 - k42 * k43 / d4);
    node(13, 1, 0.0);
    node(14, 4, pivot_zero ? 0.0 : d4);
    node(15, 3, k43);
    node(16, 2, k42);
    node(17, 1, 0.0);
    factrow = {0, 10, 13, 17};
    pivots = {1.0, 1.0, 1.0 / d3, 1.0 / d4};
    work.assign(10, 0.0);
    rscr.assign(size_t(n) + 1, 0.0);
    iscr.assign(size_t(n) + 2, 0);
    ddf.assign(2 * 3, -5.0);
    eqrec = {1, 1, 1, 2, 2, 3, 2, 4};  // (group code of e, equation at p)
    eqs = {1, 2};
    sub = {0, 0};
    code = {0, 2};
    gammas = {kv::kMissing, gamma, 1.0};
    rgm = {1, 1, 1};
    wv = {0, 1, 0};
    handles.assign(6 * 3, 0);
    struc.assign(16, 0);
    kv::StructEntry e(kv::IntView(struc.data(), 16), 1);
    e.size() = records;
    sections = {records, 3, 1};
    row.assign(8, 0.0);
    cols.assign(8, 0);
    rows.struc = kv::IntView(struc.data(), 16, "struc");
    rows.handles = kv::Int64View(handles.data(), int64_t(handles.size()), "handles");

    a.ka = view(ka);
    a.work = view(work);
    a.cursor = 10;
    a.values = view(values);
    a.pairs = kv::PairView{kv::IntView(pairs.data(), int64_t(pairs.size()), "pairs")};
    a.factrow = kv::Int64View(factrow.data(), 4, "factrow");
    a.pivots = view(pivots);
    a.rscratch = view(rscr);
    a.iscratch = kv::IntView(iscr.data(), int64_t(iscr.size()), "iscr");
    a.ddf = view(ddf);
    a.n = n;
    a.neq = 4;
    a.neqd = 2;
    a.ldense = 3;
    a.nfactp = 2;
    a.eqs_per_term = kv::IntView(eqs.data(), 2, "eqs");
    a.eqrec = kv::PairView{kv::IntView(eqrec.data(), 8, "eqrec")};
    a.submodels = kv::IntView(sub.data(), 2, "sub");
    a.varcode = kv::IntView(code.data(), 2, "code");
    a.gammas = view(gammas);
    a.rgmstr = kv::IntView(rgm.data(), 3, "rgmstr");
    a.phandles = kv::Int64View(handles.data(), int64_t(handles.size()), "phandles");
    a.rows = &rows;
    a.ncomp = 1;
    a.sections = kv::IntView(sections.data(), 3, "sections");
    a.nsect = records > 0 ? 1 : 0;
    a.wvnum = kv::IntView(wv.data(), 3, "wv");
    a.nwv = 1;
    a.pool = {&pool, &used, &length};
    a.row = view(row);
    a.cols = kv::IntView(cols.data(), int64_t(cols.size()), "cols");
  }
  double matrix(int32_t s) const { return ddf[size_t(3 * s + 2)]; }  // element (2, 2)
  double ka22() const { return ka[2]; }
  // Closed forms: U = G^-1 C_ss^-1 c, c = (k32, k42); the dense block
  // k22 - c' C_ss^-1 c.
  void expected(double& m, double& dense) const {
    const double ginv = 1.0 / gamma, c33 = k33 + ginv, c44 = k44 + ginv;
    const double det = c33 * c44 - k43 * k43;
    const double s3 = (c44 * k32 - k43 * k42) / det, s4 = (c33 * k42 - k43 * k32) / det;
    m = ginv * ginv * (s3 * s3 + s4 * s4);
    dense = k22 - (k32 * s3 + k42 * s4);
  }
};

// The replay on list rows, and in matrix form (dense panel).
struct ReplayForm {
  const char* name;
  bool dense;
};
constexpr ReplayForm kForms[] = {{"list rows", false}, {"dense panel", true}};
struct FormScope {
  explicit FormScope(bool dense) { set_kad_dense_replay(dense); }
  ~FormScope() { set_kad_dense_replay(true); }
};

TEST(DdfDerivatives, ReplayOfTheFactorInClosedForm) {
  for (const ReplayForm& f : kForms) {
    SCOPED_TRACE(f.name);
    FormScope form(f.dense);
    Small s(0, false);
    zkvkad(s.a);
    EXPECT_EQ(s.a.flag, 0);
    double m = 0.0, dense = 0.0;
    s.expected(m, dense);
    EXPECT_NEAR(s.matrix(1), m, 1e-14 * m);
    EXPECT_NEAR(s.ka22(), dense, 1e-14 * dense);
    // Rows and columns 1 stay 0; matrix 0 without the adjustment too.
    EXPECT_EQ(s.ddf[0], 0.0);
    EXPECT_EQ(s.ddf[3], 0.0);
    EXPECT_EQ(s.matrix(0), 0.0);
  }
}

// Positions whose pivot is 0 change nothing: the matrix is that of the
// copy's own rows.
TEST(DdfDerivatives, PositionsWithoutPivotContributeNothing) {
  for (const ReplayForm& f : kForms) {
    SCOPED_TRACE(f.name);
    FormScope form(f.dense);
    Small s(0, true);
    zkvkad(s.a);
    EXPECT_EQ(s.a.flag, 0);
    EXPECT_DOUBLE_EQ(s.matrix(1), s.k32 * s.k32 + s.k42 * s.k42);
    EXPECT_EQ(s.ka22(), s.k22);
  }
}

// A scaled identity whose variance is 0 gets no matrix.
TEST(DdfDerivatives, ZeroVarianceGetsNoMatrix) {
  Small s(0, false);
  s.gammas[1] = 0.0;
  zkvkad(s.a);
  EXPECT_EQ(s.a.flag, 0);
  EXPECT_EQ(s.matrix(1), 0.0);
}

// A residual section that needs more work area than lies below the factor
// cursor: the flag is -1, and the random term's matrix formed before stays.
TEST(DdfDerivatives, WorkAreaBelowTheCursorTooSmall) {
  for (const ReplayForm& f : kForms) {
    SCOPED_TRACE(f.name);
    FormScope form(f.dense);
    Small s(2, false);
    zkvkad(s.a);
    EXPECT_EQ(s.a.flag, -1);
    double m = 0.0, dense = 0.0;
    s.expected(m, dense);
    EXPECT_NEAR(s.matrix(1), m, 1e-14 * m);
  }
}

}  // namespace
