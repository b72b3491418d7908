// zkvvrw: every row of every plain storage kind, gathered into a dense
// matrix, equals the dense matrix built from the same storage; relationship
// rows equal sigma times the relationship matrix; the variance scaling
// equals finite-difference derivatives of S C S and of its inverse.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "covmodels/zkvvrw.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/structures.h"

namespace {

using kvtest::Dense;
namespace units = kv::units;

// Shared storage for the row tests: W for parameters, rv and ri for relationship values and
// indices, lcainv for their records, and one component table. A test writes a matrix into these by
// position, source() describes it as component 1, and kvtest::gather_rows turns the description
// into a dense matrix. The RowSource refers to the fixture's table and storage, so a test can
// still change entry 1 or W between source() and the gathering.
class Rows : public ::testing::Test {
 protected:
  // Positions above 1000, so that a vector scale reference is recognised.
  static constexpr int64_t kO = 1201;

  std::vector<double> w = std::vector<double>(6000, 0.0);
  std::vector<double> rv = std::vector<double>(2000, 0.0);
  std::vector<int32_t> ri = std::vector<int32_t>(4000, 0);
  kv::ExtRecord::Table lcainv{};
  kvtest::StructTable table{2};
  // Filled by source() in the order kind, scale reference, position of the values in W.
  int64_t handle[3] = {0, 0, 0};

  kvtest::Capture capture_{kv::units::kListing};

  // Positions count from 1 while the vector counts from 0, so position p is w[p - 1]. The first
  // value at kO = 1201 is therefore w[1200], and value i is w[kO - 2 + i].
  kv::RealView W() { return kv::RealView(w.data(), int64_t(w.size()), "W"); }
  kv::IntView RI() { return kv::IntView(ri.data(), int64_t(ri.size()), "relints"); }

  // Component 1 of order n, with its own entry as the block entry.
  kvtest::RowSource source(int n, int64_t kind, int64_t pos, int64_t scale = 0,
                           int32_t selector = 0, int32_t relref = 0) {
    // Only the order and the relationship reference are passed here. Fields such as sfactor and
    // qval have no argument, so a test sets them on entry 1 itself, and a value set earlier
    // carries over into the next source().
    table.set(1, n, 0, relref, 0);
    handle[0] = kind;
    handle[1] = scale;
    handle[2] = pos;
    kvtest::RowSource s;
    s.comp = table.entry(1);
    s.block = table.entry(1);
    s.triple = kv::HandleTriple(handle);
    s.start = W();
    s.selector = selector;
    s.relref = relref;
    s.lcainv = &lcainv;
    s.relvals = kv::RealView(rv.data(), int64_t(rv.size()), "relvals");
    s.relints = RI();
    return s;
  }

  std::string messages() {
    capture_.take(kv::units::kListing);
    return capture_.messages(kv::units::kListing, true);
  }
};

Dense sample_matrix(int n, unsigned seed) {
  Dense a = kvtest::random_spd(n, 0.4, seed);
  return a;
}

TEST_F(Rows, PlainKindsEqualTheirDenseStorage) {
  // The orders lie on both sides of the half-bandwidths 1 to 3. With n = 2 and half = 3 the matrix
  // edge cuts the band, while with n = 8 rows are cut at neither end in the middle.
  for (int n : {1, 2, 3, 5, 8}) {
    const Dense a = sample_matrix(n, 100u + unsigned(n));
    struct Case {
      int64_t kind;
      Dense want;
    };
    for (int half = 1; half <= 3; ++half) {
      // Clears what the previous bandwidth or order left behind, so a read outside the current
      // band cannot pick up an old but plausible value.
      std::fill(w.begin(), w.end(), 0.0);
      kvtest::store_band(W(), kO, a, half);
      // Each case reads the storage written just before it.
      const Dense want = kvtest::from_band(W(), kO, n, half);
      // Kinds 3, 4 and 5 are the bands of half-bandwidth 1, 2 and 3. The comparison below asks for
      // a difference of exactly 0 because an unscaled row is a plain copy of stored values.
      const kvtest::Gathered g = kvtest::gather_rows(source(n, 2 + half, kO), n);
      EXPECT_EQ(g.status, 0);
      EXPECT_EQ(g.protocol, "");
      EXPECT_EQ(kvtest::maxdiff(g.m, want), 0.0) << "band " << half << " n " << n;
      EXPECT_TRUE(kvtest::ascending(g));
      if (n >= 2) {
        // The expected columns follow from the band alone, not from the values in it. For n = 5
        // and half = 2, row 1 lists three columns and row 5 starts at column 3.
        EXPECT_EQ(g.cols.front().size(), size_t(std::min(n, half + 1)));  // row 1: columns 1..1+h
        EXPECT_EQ(g.cols.back().front(), std::max(1, n - half));         // row n from n-h
      }
    }
    std::fill(w.begin(), w.end(), 0.0);
    kvtest::store_toeplitz(W(), kO, a);
    std::vector<Case> cases{{2, kvtest::from_toeplitz(W(), kO, n)}};
    // Placed 3n words past kO so that it does not overwrite the Toeplitz values, which the loop
    // over the cases still has to read. The levels are 1.5, 2.5 and so on, all different, so a
    // shifted read shows.
    for (int i = 1; i <= n; ++i) w[size_t(kO - 2 + i + 3 * n)] = 0.5 + i;  // diagonal elsewhere
    cases.push_back({8, kvtest::from_diagonal(W(), kO + 3 * n, n)});
    // Kind 0 is an identity times the one value at its position. That position is kO, where the
    // first Toeplitz value a(1,1) already stands, so nothing more has to be stored.
    cases.push_back({0, Dense::identity(n, a(1, 1))});
    // Kind -1 is accepted and gives a matrix of zeros, unlike -3, which RefusedKinds expects to
    // fail.
    cases.push_back({-1, Dense(n)});
    for (const Case& c : cases) {
      const int64_t pos = c.kind == 8 ? kO + 3 * n : kO;
      const kvtest::Gathered g = kvtest::gather_rows(source(n, c.kind, pos), n);
      EXPECT_EQ(g.status, 0) << c.kind;
      EXPECT_EQ(g.protocol, "") << c.kind;
      EXPECT_EQ(kvtest::maxdiff(g.m, c.want), 0.0) << "kind " << c.kind << " n " << n;
      EXPECT_TRUE(kvtest::ascending(g)) << c.kind;
    }
    // Packed, with exact zeros left out of the rows.
    std::fill(w.begin(), w.end(), 0.0);
    Dense z = a;
    // Guarantees at least one exact zero off the diagonal from n = 3 on, set on both sides to keep
    // z symmetric.
    if (n >= 3) z(3, 1) = z(1, 3) = 0.0;
    kvtest::store_packed(W(), kO, z);
    const kvtest::Gathered g = kvtest::gather_rows(source(n, 9, kO), n);
    EXPECT_EQ(kvtest::maxdiff(g.m, kvtest::from_packed(W(), kO, n)), 0.0) << n;
    EXPECT_TRUE(kvtest::ascending(g));
    // A listed column must hold a nonzero entry. With the zero difference above, which shows that
    // no nonzero entry was lost, this fixes the column list completely.
    for (int r = 1; r <= n; ++r)
      for (int32_t c : g.cols[size_t(r - 1)]) EXPECT_NE(z(r, c), 0.0) << r << "," << c;
    // Position 0 is the identity, whatever the plain kind.
    for (int64_t kind : {0, 2, 3, 8, 9}) {
      // W still holds the packed matrix at kO, so an identity here shows that position 0 means no
      // storage rather than an empty one.
      const kvtest::Gathered id = kvtest::gather_rows(source(n, kind, 0), n);
      EXPECT_EQ(kvtest::maxdiff(id.m, Dense::identity(n)), 0.0) << kind;
    }
  }
}

TEST_F(Rows, RowNumberIsSplitForTheDirectProduct) {
  kvtest::store_toeplitz(W(), kO, sample_matrix(3, 3u));
  kvtest::RowSource s = source(3, 2, kO);
  std::vector<double> val(3);
  std::vector<int32_t> col(3), scan(3);
  int32_t count = 0, status = 0;
  struct Case {
    int32_t in, row, back;
  };
  // The row number goes in counted from 0 and is divided by the order 3: the remainder plus 1 is
  // the row read here, and the quotient is left in place for the next factor. For 7 this gives row
  // 2 and leaves 2; for 2 it gives row 3 and leaves 0.
  for (Case c : {Case{0, 1, 0}, Case{7, 2, 2}, Case{5, 3, 1}, Case{2, 3, 0}}) {
    int32_t row = c.in;
    ASSERT_EQ(zkvvrw(kv::RealView(val.data(), 3), kv::IntView(col.data(), 3), count, row, s.comp,
                     s.triple, s.block, W(), 0, 0, lcainv, s.relvals, RI(),
                     kv::IntView(scan.data(), 3), status),
              0);
    EXPECT_EQ(row, c.back) << c.in;
    // Column 1 of row r in a Toeplitz matrix lies r - 1 steps off the diagonal, so it equals value
    // r of the stored first row. This identifies which row was really read.
    EXPECT_EQ(val[0], w[size_t(kO - 1 + (c.row - 1))]) << "column 1 of row " << c.row;
  }
}

TEST_F(Rows, DoubledFormsAndSpecialValues) {
  const int n = 6;
  // DIAG in the doubled form: [[0, I], [I, -D]].
  for (int i = 1; i <= 3; ++i) w[size_t(kO - 2 + i)] = 1.5 * i;
  // The order is 6 but only three levels are stored: with sfactor 2 the second half of the rows
  // carries the values and the first half only the identity link.
  table.entry(1).sfactor() = 2;
  kvtest::RowSource s = source(n, 8, kO);
  s.block = table.entry(1);
  Dense want(n);
  for (int i = 1; i <= 3; ++i) {
    want(i, i + 3) = want(i + 3, i) = 1.0;
    want(i + 3, i + 3) = -1.5 * i;
  }
  kvtest::Gathered g = kvtest::gather_rows(s, n);
  EXPECT_EQ(kvtest::maxdiff(g.m, want), 0.0);
  // Row 2 lists its link to column 5 and not the zero on its own diagonal; row 5 lists the link
  // back to column 2 and then its own level.
  EXPECT_EQ(g.cols[1], std::vector<int32_t>({5}));
  EXPECT_EQ(g.cols[4], std::vector<int32_t>({2, 5}));

  // Packed matrix in the doubled form: [[0, I], [I, -M]].
  const Dense m = sample_matrix(3, 77u);
  kvtest::store_packed(W(), kO, m);
  s = source(n, 9, kO);
  table.entry(1).sfactor() = 2;
  g = kvtest::gather_rows(s, n);
  Dense want9(n);
  for (int i = 1; i <= 3; ++i) {
    want9(i, i + 3) = want9(i + 3, i) = 1.0;
    for (int j = 1; j <= 3; ++j) want9(i + 3, j + 3) = -m(i, j);
  }
  EXPECT_EQ(kvtest::maxdiff(g.m, want9), 0.0);
  // source() does not put sfactor back, as the DIAG case above shows by setting it before the
  // call. Left at 2, it would make the plain matrices below be read in the doubled form.
  table.entry(1).sfactor() = 1;

  // A diagonal level stored as the missing value gives an empty row; a
  // packed row of zeros gives column r with 0; a NaN is listed.
  std::fill(w.begin(), w.end(), 0.0);
  w[size_t(kO)] = kv::kMissing;  // d(2)
  w[size_t(kO - 1)] = 2.0;
  g = kvtest::gather_rows(source(2, 8, kO), 2);
  EXPECT_TRUE(g.cols[1].empty());
  EXPECT_EQ(g.cols[0], std::vector<int32_t>({1}));
  std::fill(w.begin(), w.end(), 0.0);
  w[size_t(kO - 1)] = 1.0;             // (1,1)
  // The packed order is the lower triangle by rows: (1,1), (2,1), (2,2), (3,1), (3,2), (3,3). The
  // sixth value is therefore (3,3), at w[kO - 1 + 5].
  w[size_t(kO + 4)] = std::nan("");    // (3,3) at position 6
  g = kvtest::gather_rows(source(3, 9, kO), 3);
  EXPECT_EQ(g.cols[1], std::vector<int32_t>({2}));
  EXPECT_EQ(g.m(2, 2), 0.0);
  EXPECT_TRUE(std::isnan(g.m(3, 3)));
}

TEST_F(Rows, RelationshipMatricesScaledBySigma) {
  const int n = 12;
  const double sigma = 1.75;
  const Dense gm = kvtest::random_spd(n, 0.7, 31u);
  const kvtest::SparseLower sp = kvtest::SparseLower::from_dense(gm);
  // Sigma is kept in W as the value of a kind 0 handle, while the matrix itself comes from rv and
  // ri through record 2, selected by the reference -2.
  w[size_t(kO - 1)] = sigma;

  struct Case {
    int64_t kind;
    const char* what;
  };
  for (Case c : {Case{7, "sparse"}, Case{17, "sparse after a first block"}, Case{8, "diagonal"},
                 Case{18, "diagonal after a first block"}, Case{9, "dense"},
                 Case{19, "dense after a first block"}}) {
    // Marks every word not written below. For the forms above 10 the first n words, positions 11
    // to 22, keep -99, so a reader that does not skip them gives a clearly wrong matrix.
    std::fill(rv.begin(), rv.end(), -99.0);
    const int64_t first = 11;
    const int64_t at = c.kind > 10 ? first + n : first;  // the matrix's own values
    Dense want(n);
    kv::ExtRecord rec(lcainv, 2);
    rec.size() = n;
    rec.form() = c.kind;
    rec.first() = first;
    rec.index() = 101;
    switch (c.kind % 10) {
      case 7:
        for (size_t e = 0; e < sp.val.size(); ++e) rv[size_t(at - 1) + e] = sp.val[e];
        // The n row pointers stand at positions 101 to 112 and the column numbers follow directly
        // from 113. The columns run in the same order as the values in rv, so one offset serves
        // both.
        for (int i = 0; i < n; ++i) ri[size_t(100 + i)] = sp.ptr[size_t(i)];
        for (size_t e = 0; e < sp.col.size(); ++e) ri[size_t(100 + n) + e] = sp.col[e];
        want = kvtest::scaled(gm, sigma);
        break;
      case 8:
        for (int i = 1; i <= n; ++i) rv[size_t(at - 2 + i)] = gm(i, i);
        for (int i = 1; i <= n; ++i) want(i, i) = sigma * gm(i, i);
        break;
      default: {
        const std::vector<double> p = kvtest::pack(gm);
        for (size_t e = 0; e < p.size(); ++e) rv[size_t(at - 1) + e] = p[e];
        want = kvtest::scaled(gm, sigma);
      }
    }
    kvtest::Gathered g = kvtest::gather_rows(source(n, 0, kO, 0, 0, -2), n);
    EXPECT_EQ(g.status, 0) << c.what;
    EXPECT_LT(kvtest::maxdiff(g.m, want), 1e-14) << c.what;
    EXPECT_TRUE(kvtest::ascending(g)) << c.what;
    if (c.kind % 10 == 7) {
      // Sparse rows list the stored entries only, lower part first.
      for (int r = 1; r <= n; ++r) {
        // The list is taken from the full symmetric matrix. A row must thus also report its
        // entries right of the diagonal, although the storage holds those only under later rows.
        std::vector<int32_t> nz;
        for (int j = 1; j <= n; ++j)
          if (gm(r, j) != 0.0) nz.push_back(j);
        EXPECT_EQ(g.cols[size_t(r - 1)], nz) << c.what << " row " << r;
      }
      // A second pass starts again from row 1.
      g = kvtest::gather_rows(source(n, 0, kO, 0, 0, -2), n);
      EXPECT_LT(kvtest::maxdiff(g.m, want), 1e-14);
    }
  }
  // A record of another kind: column r with sigma, and status 116.
  kv::ExtRecord(lcainv, 2).form() = 3;
  const kvtest::Gathered bad = kvtest::gather_rows(source(n, 0, kO, 0, 0, -2), n);
  EXPECT_EQ(bad.status, 116);
  EXPECT_EQ(bad.failed_row, 1);
}

TEST_F(Rows, BlockLayouts) {
  const int n = 7;
  // Nested blocks (rows 1-3 and 4-7) of a Toeplitz kind: each block has its
  // own first row, stored from o + b - 1.
  kv::ExtRecord nest(lcainv, 3);
  nest.size() = n;
  nest.form() = 10;
  nest.index() = 201;
  // Each row has two words from position 201, and only the second is filled, with the first row of
  // the block that the row belongs to. Row 5 has its pair at positions 209 and 210, and position
  // 210 holds 4.
  for (int r = 1; r <= n; ++r) ri[size_t(201 + 2 * r - 2)] = r <= 3 ? 1 : 4;
  // The values 1.0, 1.1, 1.2 and so on are all different, so an offset wrong by one cannot go
  // unnoticed.
  for (int k = 0; k < 10; ++k) w[size_t(kO - 1 + k)] = 1.0 + 0.1 * k;
  table.entry(1).qval() = -3;
  kvtest::RowSource s = source(n, 2, kO);
  table.entry(1).qval() = -3;
  Dense want(n);
  for (int r = 1; r <= n; ++r)
    for (int c = 1; c <= n; ++c) {
      const int b = r <= 3 ? 1 : 4;
      // Entries outside the blocks stay 0. For r = 6 and c = 4 the block starts at row 4 and the
      // distance is 2, so the offset is 3 + 2 = 5 and the value 1.5.
      if ((c <= 3) == (r <= 3)) want(r, c) = w[size_t(kO - 1 + b - 1 + std::abs(r - c))];
    }
  kvtest::Gathered g = kvtest::gather_rows(s, n);
  EXPECT_EQ(kvtest::maxdiff(g.m, want), 0.0);
  // A packed kind is not defined under a nested layout.
  g = kvtest::gather_rows(source(n, 9, kO), n);
  EXPECT_EQ(g.status, 119);

  // Distance blocks: blocks of sizes 3 and 4 with their own triangles.
  kv::ExtRecord dist(lcainv, 4);
  dist.size() = n;
  dist.form() = 6001;
  dist.index() = 301;
  dist.groupsdf() = 401;
  ri[size_t(301 + 3 - 1)] = 2;  // item 4: two blocks
  for (int r = 1; r <= n; ++r) {
    // From item 5 on, each row has a pair: its block number, then the first row of that block. Row
    // 5 has 2 and 4 at positions 313 and 314.
    ri[size_t(301 + 4 + 2 * (r - 1) - 1)] = r <= 3 ? 1 : 2;
    ri[size_t(301 + 5 + 2 * (r - 1) - 1)] = r <= 3 ? 1 : 4;
  }
  const Dense b1 = sample_matrix(3, 5u), b2 = sample_matrix(4, 6u);
  // Each block has a pair here: its size and the offset of its triangle from kO. Block 1 fills
  // only 3 * 4 / 2 = 6 words but block 2 starts at offset 10, so the stored offset must be used
  // and not the sum of the earlier triangles.
  ri[size_t(401 - 1)] = 3;
  ri[size_t(402 - 1)] = 0;
  ri[size_t(403 - 1)] = 4;
  ri[size_t(404 - 1)] = 10;
  std::fill(w.begin(), w.end(), 0.0);
  kvtest::store_packed(W(), kO, b1);
  kvtest::store_packed(W(), kO + 10, b2);
  s = source(n, 9, kO);
  // Switches the component from record 3 to record 4. It has to come before the rows are gathered,
  // because source() does not touch the layout reference.
  table.entry(1).qval() = -4;
  Dense wd(n);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) wd(i, j) = b1(i, j);
  for (int i = 1; i <= 4; ++i)
    for (int j = 1; j <= 4; ++j) wd(i + 3, j + 3) = b2(i, j);
  g = kvtest::gather_rows(s, n);
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(kvtest::maxdiff(g.m, wd), 0.0);
  // A Toeplitz kind is not defined under a distance layout.
  s = source(n, 2, kO);
  table.entry(1).qval() = -4;
  EXPECT_EQ(kvtest::gather_rows(s, n).status, 119);
}

// V = S C S with S = diag(sqrt(v)): selector i gives dV/dv_i, and with the
// reciprocals and C^-1, selector -i gives V^-1 (dV/dv_i) V^-1 = -dV^-1/dv_i.
TEST_F(Rows, VarianceScalingIsTheDerivativeWithRespectToEachVariance) {
  const int n = 4;
  const Dense c = sample_matrix(n, 19u);
  const Dense ci = kvtest::chol_inverse(c);
  std::vector<double> v{0.7, 1.3, 2.2, 0.9};
  // The four areas must not overlap: a packed matrix of order 4 takes 10 words and a scale vector
  // 4. The scale positions also have to stay above 1000 to be taken as vectors.
  const int64_t sd = 3001, rsd = 3101, oc = kO, oci = kO + 100;
  auto build = [&](const std::vector<double>& vv, bool inverse) {
    Dense m(n);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j)
        m(i, j) = inverse ? ci(i, j) / std::sqrt(vv[size_t(i - 1)] * vv[size_t(j - 1)])
                          : c(i, j) * std::sqrt(vv[size_t(i - 1)] * vv[size_t(j - 1)]);
    return m;
  };
  kvtest::store_packed(W(), oc, c);
  kvtest::store_packed(W(), oci, ci);
  for (int i = 1; i <= n; ++i) {
    // The scale vectors hold square roots, not variances, because entry (i, j) is multiplied by
    // element i and element j. On the diagonal the product is then the variance itself.
    w[size_t(sd - 2 + i)] = std::sqrt(v[size_t(i - 1)]);
    w[size_t(rsd - 2 + i)] = 1.0 / std::sqrt(v[size_t(i - 1)]);
  }
  EXPECT_LT(kvtest::maxdiff(kvtest::gather_rows(source(n, 9, oc, sd, 0), n).m, build(v, false)),
            1e-13);
  EXPECT_LT(kvtest::maxdiff(kvtest::gather_rows(source(n, 9, oci, rsd, 0), n).m, build(v, true)),
            1e-13);
  // A central difference with this step has a truncation error of order h squared, about 1e-12,
  // and a rounding error of about 1e-16 / h = 1e-10. Both leave room under the 1e-8 allowed below.
  const double h = 1e-6;
  for (int i = 1; i <= n; ++i) {
    std::vector<double> up = v, dn = v;
    up[size_t(i - 1)] += h;
    dn[size_t(i - 1)] -= h;
    const Dense dv = kvtest::scaled(kvtest::add(build(up, false), build(dn, false), -1.0), 0.5 / h);
    // The factor is negative because selector -i returns V^-1 (dV/dv_i) V^-1, which is minus the
    // derivative of the inverse. For i = 1 the diagonal entry is ci(1,1) / 0.7^2, a positive
    // number, although the inverse itself falls as v_1 grows.
    const Dense dvi = kvtest::scaled(kvtest::add(build(up, true), build(dn, true), -1.0), -0.5 / h);
    EXPECT_LT(kvtest::maxdiff(kvtest::gather_rows(source(n, 9, oc, sd, i), n).m, dv), 1e-8) << i;
    EXPECT_LT(kvtest::maxdiff(kvtest::gather_rows(source(n, 9, oci, rsd, -i), n).m, dvi), 1e-8)
        << i;
  }
}

TEST_F(Rows, SingleVarianceScaling) {
  const int n = 4;
  const Dense a = sample_matrix(n, 41u);
  kvtest::store_packed(W(), kO, a);
  // A negative scale reference names one variance for the whole matrix, at the position given by
  // its absolute value.
  const int64_t at = 2001;
  w[size_t(at - 1)] = 3.0;
  struct Case {
    int32_t selector;
    double factor;
  };
  // With the variance v = 3, selector 0 multiplies by v and a negative selector by v squared,
  // whatever its number. Selectors 1 and 2 leave the matrix as stored, while 3 gives v again.
  for (Case c : {Case{0, 3.0}, Case{-1, 9.0}, Case{-4, 9.0}, Case{1, 1.0}, Case{3, 3.0},
                 Case{2, 1.0}}) {
    const kvtest::Gathered g = kvtest::gather_rows(source(n, 9, kO, -at, c.selector), n);
    EXPECT_LT(kvtest::maxdiff(g.m, kvtest::scaled(a, c.factor)), 1e-14) << c.selector;
  }
  // Small non-negative references scale nothing.
  const kvtest::Gathered g = kvtest::gather_rows(source(n, 9, kO, 500, 0), n);
  EXPECT_EQ(kvtest::maxdiff(g.m, a), 0.0);
}

TEST_F(Rows, RefusedKinds) {
  w[size_t(kO - 1)] = 1.0;
  struct Case {
    int64_t kind;
    int32_t status;
    bool message;
  };
  // Kinds 1 and 6 are refused through the status alone, and 6 has a status of its own. The other
  // kinds listed also write a message.
  for (Case c : {Case{1, 119, false}, Case{6, 115, false}, Case{7, 119, true},
                 Case{10, 119, true}, Case{55, 119, true}, Case{100, 119, true},
                 Case{-3, 119, true}}) {
    kvtest::RowSource s = source(3, c.kind, kO);
    std::vector<double> val(3);
    std::vector<int32_t> col(3), scan(3);
    // The count starts at 9 so that the check for 0 proves a refused kind clears it; a caller
    // looping over the count then reads no stale columns.
    int32_t count = 9, row = 1, status = 0;
    EXPECT_EQ(zkvvrw(kv::RealView(val.data(), 3), kv::IntView(col.data(), 3), count, row,
                     s.comp, s.triple, s.block, W(), 0, 0, lcainv, s.relvals, RI(),
                     kv::IntView(scan.data(), 3), status),
              1)
        << c.kind;
    EXPECT_EQ(status, c.status) << c.kind;
    EXPECT_EQ(count, 0) << c.kind;
    const std::string m = messages();
    EXPECT_EQ(m.find("ZKVVRW Undefined Scructure") != std::string::npos, c.message) << c.kind;
  }
  // Success leaves the status alone.
  kvtest::RowSource s = source(3, 2, kO);
  std::vector<double> val(3);
  std::vector<int32_t> col(3), scan(3);
  // 77 is a marker: it would be lost if a successful call wrote 0. A caller has to go by the
  // return value, because the status may still hold an older one.
  int32_t count = 0, row = 0, status = 77;
  EXPECT_EQ(zkvvrw(kv::RealView(val.data(), 3), kv::IntView(col.data(), 3), count, row, s.comp,
                   s.triple, s.block, W(), 0, 0, lcainv, s.relvals, RI(),
                   kv::IntView(scan.data(), 3), status),
            0);
  EXPECT_EQ(status, 77);
}

TEST_F(Rows, DiagonalElementDerivatives) {
  const int n = 4;
  for (int i = 1; i <= n; ++i) w[size_t(kO - 2 + i)] = 0.5 * i;  // inverse diagonal
  // Kind 100 + k is a matrix with a single nonzero at (k, k), so k starts at 1 and kind 100 itself
  // is refused. With position 0 the element is 1. With a position it is the square of the stored
  // inverse level: k = 3 reads 1.5 and gives 2.25.
  for (int k = 1; k <= n; ++k) {
    Dense e(n);
    e(k, k) = 1.0;
    EXPECT_EQ(kvtest::maxdiff(kvtest::gather_rows(source(n, 100 + k, 0), n).m, e), 0.0);
    e(k, k) = 0.25 * k * k;
    EXPECT_EQ(kvtest::maxdiff(kvtest::gather_rows(source(n, 100 + k, kO), n).m, e), 0.0);
  }
  table.set(1, n, 0, 0, 0);
  table.entry(1).sfactor() = 2;
  kvtest::RowSource s = source(n, 102, 0);
  // The single-element kinds have no doubled form, so sfactor 2 has to end in status 108 with its
  // own message instead of a row.
  table.entry(1).sfactor() = 2;
  EXPECT_EQ(kvtest::gather_rows(s, n).status, 108);
  EXPECT_NE(messages().find("ZKVVRW DERIV DIAG SING G"), std::string::npos);
  table.entry(1).sfactor() = 1;
}

}  // namespace

namespace {

// Row i of a sparse relationship matrix read by zkvvar into a dense row.
std::vector<double> sparse_row(int i, int n, std::vector<double>& vals, std::vector<int32_t>& ptr,
                               std::vector<int32_t>& col, std::vector<int32_t>& scan, double s) {
  std::vector<double> rowval(size_t(n), 0.0), dense(size_t(n), 0.0);
  std::vector<int32_t> rowcol(size_t(n), 0);
  int32_t count = 0;
  // The scan vector belongs to the caller and is passed on unchanged from call to call, so what
  // one row leaves in it is seen by the next.
  zkvvar(kv::RealView(rowval.data(), n, "rowval"), kv::IntView(rowcol.data(), n, "rowcol"), count,
         i, n, kv::RealView(vals.data(), int64_t(vals.size()), "vals"), s,
         kv::IntView(ptr.data(), n, "ptr"), kv::IntView(col.data(), int64_t(col.size()), "col"), 0,
         kv::IntView(scan.data(), n, "scan"));
  // The column list is compact but the values are not: each value stands at the place of its
  // column. With columns 2 and 5 listed, the values are rowval[1] and rowval[4]. Copying only
  // listed columns leaves 0 where a column was not reported.
  for (int k = 1; k <= count; ++k) dense[size_t(rowcol[size_t(k - 1)] - 1)] = rowval[size_t(rowcol[size_t(k - 1)] - 1)];
  return dense;
}

}  // namespace

// The rows of a direct product ask for a relationship row several times in a
// row (the matrix on the left) or run through the matrix several times (on the
// right); a matrix rewritten into the same storage with another pattern is
// read afresh from its first row.
TEST(SparseRelationshipRows, RepeatedRowsAndRewrittenStorage) {
  const int n = 9;
  const Dense a = kvtest::random_spd(n, 0.6, 5u), b = kvtest::random_spd(n, 0.3, 77u);
  const kvtest::SparseLower sa = kvtest::SparseLower::from_dense(a), sb = kvtest::SparseLower::from_dense(b);
  // Sized for the larger of the two matrices, so that both fit the same vectors and the second can
  // replace the first in place.
  const size_t room = std::max(sa.val.size(), sb.val.size());
  std::vector<double> vals(room, -7.0);
  std::vector<int32_t> ptr(size_t(n), 0), col(room, 0), scan(size_t(n), 0);
  // Replaces values, pointers and columns but leaves scan alone on purpose: the state from the old
  // pattern is what the last loop has to cope with.
  const auto store = [&](const kvtest::SparseLower& s) {
    std::copy(s.val.begin(), s.val.end(), vals.begin());
    std::copy(s.ptr.begin(), s.ptr.end(), ptr.begin());
    std::copy(s.col.begin(), s.col.end(), col.begin());
  };
  const auto expect_row = [&](const Dense& m, int i, const char* what) {
    const std::vector<double> got = sparse_row(i, n, vals, ptr, col, scan, 2.0);
    for (int j = 1; j <= n; ++j) EXPECT_DOUBLE_EQ(got[size_t(j - 1)], 2.0 * m(i, j)) << what << " " << i << "," << j;
  };
  store(sa);
  // Each row is read three times before moving on, so reading a row must not advance the scan in a
  // way that changes the same row when it is asked for again.
  for (int i = 1; i <= n; ++i)
    for (int t = 0; t < 3; ++t) expect_row(a, i, "left factor");
  // Here the step after row 9 is row 1, which must restart the scan.
  for (int t = 0; t < 2; ++t)
    for (int i = 1; i <= n; ++i) expect_row(a, i, "right factor");
  store(sb);
  // Starts at row 1 with the scan still describing the first matrix. Starting in the middle would
  // not be covered by this check.
  for (int i = 1; i <= n; ++i) expect_row(b, i, "rewritten");
}
