// zkvvsf for identity, relationship and DIAG components, the relationship-
// matrix log-determinant cache, the statuses and the workspace guards.  The
// handles are read back through the row gatherer and compared with dense
// matrices built here: V, V^-1 by Cholesky, dV/dtheta by central
// differences, the sandwich V^-1 dV V^-1, traces and log-determinants.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "covmodels/vsfmodel.h"
#include "covmodels/zkvvsf.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/structures.h"

namespace {

using kvtest::Dense;
namespace units = kv::units;

constexpr double kSentinel = -4242.5;

class Formation : public ::testing::Test {
 protected:
  kvtest::StructTable table;
  kvtest::Handles ph, ch;
  std::vector<double> w, gam, prev, ldc, rv, store, tr, ld;
  std::vector<int32_t> ri, codes, types;
  kv::ExtRecord::Table lcainv{};
  VsfArgs a;

  kvtest::Capture capture_{kv::units::kScreen, kv::units::kListing};

  // nc components, np parameters, W of wlen words (all of it free).
  void setup(int nc, int np, int64_t wlen = 5000) {
    table = kvtest::StructTable(nc);
    ph = kvtest::Handles(np);
    ch = kvtest::Handles(nc);
    w.assign(size_t(wlen), kSentinel);
    gam.assign(size_t(np), 0.0);
    prev.assign(size_t(np), 0.0);
    codes.assign(size_t(np), 1);
    types.assign(size_t(np), 0);
    tr.assign(size_t(np), 99.0);
    ld.assign(size_t(nc), 99.0);
    ldc.assign(10, 0.0);
    rv.assign(3000, 0.0);
    ri.assign(6000, 0);
    store.assign(200, 0.0);
    a = VsfArgs{};
    a.nc = nc;
    a.struc = table.view();
    a.gammas = kv::RealView(gam.data(), np, "gammas");
    a.gamprev = kv::RealView(prev.data(), np, "previous");
    a.np = np;
    a.w = kv::RealView(w.data(), wlen, "W");
    a.avail = wlen;
    a.phandles = ph.view();
    a.chandles = ch.view();
    a.nainv = 0;
    a.lcainv = &lcainv;
    a.ldcache = kv::RealView(ldc.data(), int64_t(ldc.size()), "cache");
    a.relvals = kv::RealView(rv.data(), int64_t(rv.size()), "relvals");
    a.relints = kv::IntView(ri.data(), int64_t(ri.size()), "relints");
    a.store = kv::RealView(store.data(), int64_t(store.size()), "store");
    a.rgmstr = kv::IntView(codes.data(), np, "codes");
    a.ptype = kv::IntView(types.data(), np, "types");
    a.logdet = kv::RealView(ld.data(), nc, "logdet");
    a.trace = kv::RealView(tr.data(), np, "trace");
    a.ntr = 1;
    a.nsect = 1;
    a.iter = 1;
  }

  kvtest::Gathered rows(int s, bool inverse, int k = 0, int32_t selector = 0) {
    kvtest::RowSource src;
    src.comp = table.entry(s);
    src.block = table.entry(s);
    kv::MatrixHandle h = k > 0 ? ph.at(k) : ch.at(s);
    src.triple = inverse ? h.inverse() : h.matrix();
    src.start = a.w;
    src.selector = selector;
    src.relref = table.entry(s).model();
    src.lcainv = &lcainv;
    src.relvals = a.relvals;
    src.relints = a.relints;
    return kvtest::gather_rows(src, table.entry(s).size());
  }

  std::string messages() {
    capture_.take(kv::units::kListing);
    return capture_.messages(kv::units::kListing, true);
  }

  // Stores a sparse matrix as relationship record k: header at `first - 1`,
  // values from `first`, row pointers from `index` then the columns.
  void store_sparse(int k, const kvtest::SparseLower& s, int64_t first, int64_t index,
                    double header, int64_t allowed = 0) {
    kv::ExtRecord rec(lcainv, k);
    rec.size() = s.n;
    rec.form() = 7;
    rec.first() = first;
    rec.index() = index;
    rec.groupsdf() = allowed;
    rv[size_t(first - 2)] = header;
    for (size_t e = 0; e < s.val.size(); ++e) rv[size_t(first - 1) + e] = s.val[e];
    for (int i = 0; i < s.n; ++i) ri[size_t(index - 1 + i)] = s.ptr[size_t(i)];
    for (size_t e = 0; e < s.col.size(); ++e) ri[size_t(index - 1 + s.n) + e] = s.col[e];
  }
};

// Central difference of a matrix function of one value.
Dense derivative(const std::function<Dense(double)>& f, double x, double h = 1e-6) {
  return kvtest::scaled(kvtest::add(f(x + h), f(x - h), -1.0), 0.5 / h);
}

double trace_of(const Dense& a) {
  double t = 0.0;
  for (int i = 1; i <= a.n; ++i) t += a(i, i);
  return t;
}

TEST_F(Formation, ScaledIdentity) {
  for (int idv : {0, 1}) {
    setup(1, 1);
    kv::StructEntry e = table.set(1, 5, 1, 0, 1);
    if (idv) e.scalep() = 1;  // idv: the parameter is also the variance mark
    const double sigma = 2.5;
    gam[0] = sigma;
    zkvvsf(a);
    ASSERT_EQ(a.status, 0);
    auto v = [](double s) { return Dense::identity(5, s); };
    const Dense V = v(sigma), Vi = kvtest::chol_inverse(V), dV = derivative(v, sigma);
    EXPECT_LT(kvtest::maxdiff(rows(1, false).m, V), 1e-14);
    EXPECT_LT(kvtest::maxdiff(rows(1, true).m, Vi), 1e-14);
    EXPECT_LT(kvtest::maxdiff(rows(1, false, 1).m, dV), 1e-8);
    EXPECT_LT(kvtest::maxdiff(rows(1, true, 1).m, kvtest::multiply(kvtest::multiply(Vi, dV), Vi)),
              1e-8);
    EXPECT_NEAR(tr[0], trace_of(kvtest::multiply(Vi, dV)), 1e-8);
    EXPECT_NEAR(ld[0], kvtest::chol_logdet(V), 1e-12) << "idv " << idv;
    EXPECT_EQ(types[0], 2);
    EXPECT_EQ(a.avail, 5000 - 4);
    EXPECT_EQ(std::vector<int64_t>(ch.words.begin(), ch.words.end()),
              (std::vector<int64_t>{0, 0, 5000, 0, 0, 4999}));
  }
  // Type code 1 (V) with several traits or sections.
  setup(1, 1);
  table.set(1, 2, 1, 0, 1);
  gam[0] = 1.0;
  a.nsect = 2;
  zkvvsf(a);
  EXPECT_EQ(types[0], 1);
  // Without a parameter: sigma 1, no parameter handle, log-determinant 0.
  setup(1, 1);
  table.set(1, 3, 0, 0, 0);
  a.ntr = 2;
  zkvvsf(a);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(ld[0], 0.0);
  EXPECT_EQ(kvtest::maxdiff(rows(1, true).m, Dense::identity(3)), 0.0);
  EXPECT_EQ(ph.words, std::vector<int64_t>(6, 0));
  EXPECT_EQ(tr[0], 0.0);
}

TEST_F(Formation, RelationshipComponent) {
  const int n = 15;
  const Dense g = kvtest::random_spd(n, 0.75, 61u);  // G
  const Dense gi = kvtest::chol_inverse(g);           // stored: G^-1
  for (int64_t allowed : {0, 2}) {
    setup(1, 1);
    a.nainv = 2;
    store_sparse(2, kvtest::SparseLower::from_dense(gi), 101, 1001, kv::kMissing, allowed);
    table.set(1, n, 1, -2, 1);
    const double sigma = 0.8;
    gam[0] = sigma;
    zkvvsf(a);
    ASSERT_EQ(a.status, 0);
    // The stored matrix is G^-1: the cache holds log|G|, copied to the header.
    EXPECT_NEAR(ldc[1], kvtest::chol_logdet(g), 1e-9);
    EXPECT_EQ(rv[99], ldc[1]);
    EXPECT_NEAR(ld[0], double(n - allowed) * std::log(sigma) + kvtest::chol_logdet(g), 1e-9);
    auto v = [&](double s) { return kvtest::scaled(g, s); };
    const Dense Vi = kvtest::chol_inverse(v(sigma)), dV = derivative(v, sigma);
    EXPECT_LT(kvtest::maxdiff(rows(1, true).m, Vi), 1e-9);
    EXPECT_LT(kvtest::maxdiff(rows(1, true, 1).m, kvtest::multiply(kvtest::multiply(Vi, dV), Vi)),
              1e-6);
    EXPECT_DOUBLE_EQ(tr[0], 1.0 / sigma);
  }
}

TEST_F(Formation, RelationshipLogDeterminantIsCachedUntilTheHeaderChanges) {
  const int n = 12;
  const Dense gi = kvtest::random_spd(n, 0.7, 62u);
  const kvtest::SparseLower s = kvtest::SparseLower::from_dense(gi);
  setup(1, 1);
  a.nainv = 2;
  table.set(1, n, 1, -2, 1);
  gam[0] = 1.0;
  const double truth = -kvtest::chol_logdet(gi);

  // First iteration, no value in the header: computed.
  store_sparse(2, s, 101, 1001, kv::kMissing);
  zkvvsf(a);
  EXPECT_NEAR(ldc[1], truth, 1e-9);
  // A later iteration with the header equal to the cache: not recomputed,
  // even though the stored values changed.
  for (size_t e = 0; e < s.val.size(); ++e) rv[100 + e] = 2.0 * s.val[e];
  a.iter = 2;
  zkvvsf(a);
  EXPECT_NEAR(ldc[1], truth, 1e-9);
  EXPECT_NEAR(ld[0], truth, 1e-9);
  // A new header (the missing value asks for a value): recomputed.
  rv[99] = kv::kMissing;
  zkvvsf(a);
  EXPECT_NEAR(ldc[1], truth - n * std::log(2.0), 1e-9);
  // The first iteration clears the cache: a plausible header is taken as it is.
  rv[99] = 3.25;
  ldc[1] = 3.25;
  a.iter = 1;
  zkvvsf(a);
  EXPECT_EQ(ldc[1], 3.25);
  // An implausible header (|h| >= 5n) is recomputed.
  rv[99] = 5.0 * n;
  zkvvsf(a);
  EXPECT_NEAR(ldc[1], truth - n * std::log(2.0), 1e-9);

  // Row pointers stored one word later (a leading word before the table).
  setup(1, 1);
  a.nainv = 2;
  table.set(1, n, 1, -2, 1);
  gam[0] = 1.0;
  store_sparse(2, s, 101, 1002, kv::kMissing);
  ri[1000] = 777;
  kv::ExtRecord(lcainv, 2).index() = 1001;
  zkvvsf(a);
  EXPECT_NEAR(ldc[1], truth, 1e-9);
}

TEST_F(Formation, OtherRelationshipKinds) {
  setup(1, 1);
  table.set(1, 1, 0, 0, 0);
  a.nainv = 5;
  // Record 1: residual weights in the analysis store (header not written).
  kv::ExtRecord w1(lcainv, 1);
  w1.size() = 4;
  w1.form() = 8;
  w1.first() = 11;
  const double wts[4] = {2.0, 0.0, 0.5, 3.0};
  for (int i = 0; i < 4; ++i) store[size_t(10 + i)] = wts[i];
  // Record 2: a diagonal inverse in the relationship store.
  kv::ExtRecord d2(lcainv, 2);
  d2.size() = 3;
  d2.form() = 8;
  d2.first() = 21;
  rv[20] = 4.0, rv[21] = 0.25, rv[22] = 2.0;
  // Record 3: threshold pairs (a, b): log|b - a^2| summed.
  kv::ExtRecord p3(lcainv, 3);
  p3.size() = 2;
  p3.form() = 3;
  p3.first() = 51;
  store[50] = 0.5, store[51] = 2.0, store[52] = 1.0, store[53] = 1.0 + 1e-13;
  // Record 4: a dense inverse (after a first block of n values).
  const Dense gi = kvtest::random_spd(5, 0.0, 63u);
  kv::ExtRecord d4(lcainv, 4);
  d4.size() = 5;
  d4.form() = 19;
  d4.first() = 101;
  rv[104] = kv::kMissing;  // header at first - 1 + n
  const std::vector<double> p = kvtest::pack(gi);
  for (size_t e = 0; e < p.size(); ++e) rv[105 + e] = p[e];
  // Record 5: a nested block layout, skipped.
  kv::ExtRecord n5(lcainv, 5);
  n5.size() = 3;
  n5.form() = 10;
  ldc[4] = 1234.0;

  zkvvsf(a);
  ASSERT_EQ(a.status, 0);
  EXPECT_NEAR(ldc[0], -(std::log(2.0) + std::log(0.5) + std::log(3.0)), 1e-14);
  EXPECT_EQ(rv[9], 0.0);
  EXPECT_NEAR(ldc[1], -(std::log(4.0) + std::log(0.25) + std::log(2.0)), 1e-14);
  EXPECT_EQ(rv[19], ldc[1]);
  EXPECT_NEAR(ldc[2], -std::log(2.0 - 0.25), 1e-14);
  EXPECT_NEAR(ldc[3], -kvtest::chol_logdet(gi), 1e-10);
  EXPECT_EQ(rv[104], ldc[3]);
  EXPECT_EQ(ldc[4], 0.0) << "the first iteration clears the cache";

  // A later iteration takes a dense matrix's header as it stands.
  rv[104] = 1.5;
  a.iter = 3;
  zkvvsf(a);
  EXPECT_EQ(ldc[3], 1.5);
}

TEST_F(Formation, RelationshipPivotNotices) {
  // A rank-deficient inverse: one singular pivot, allowed or not.
  Dense gi(6);
  for (int i = 1; i <= 6; ++i) gi(i, i) = 2.0;
  gi(1, 1) = gi(2, 2) = gi(1, 2) = gi(2, 1) = 1.0;
  for (int64_t allowed : {0, 1}) {
    setup(1, 1);
    table.set(1, 1, 0, 0, 0);
    a.nainv = 2;
    store_sparse(2, kvtest::SparseLower::from_dense(gi), 101, 1001, kv::kMissing, allowed);
    zkvvsf(a);
    EXPECT_NEAR(ldc[1], -4.0 * std::log(2.0), 1e-12);
    EXPECT_EQ(messages().find("GIV matrix not positive definite: Singular pivots") !=
                  std::string::npos,
              allowed == 0);
  }
  // An indefinite one.
  gi(3, 3) = -2.0;
  setup(1, 1);
  table.set(1, 1, 0, 0, 0);
  a.nainv = 2;
  store_sparse(2, kvtest::SparseLower::from_dense(gi), 101, 1001, kv::kMissing, 1);
  zkvvsf(a);
  EXPECT_NE(messages().find("GIV matrix not positive definite: Negative pivots"),
            std::string::npos);
}

TEST_F(Formation, LargeDenseRelationshipWithoutAValueContributesNothing) {
  setup(1, 1);
  table.set(1, 1, 0, 0, 0);
  a.nainv = 2;
  kv::ExtRecord d(lcainv, 2);
  d.size() = 1001;
  d.form() = 9;
  d.first() = 11;
  d.index() = 10;
  rv[9] = kv::kMissing;
  zkvvsf(a);
  EXPECT_EQ(ldc[1], 0.0);
  const std::string m = messages();
  EXPECT_NE(m.find("Log|G| of GRM is unknown and omitted from the LogL"), std::string::npos);
  EXPECT_NE(m.find("Use !LDET to specify its value or force its calculation."), std::string::npos);
  // A value supplied with the matrix is taken in the first iteration.
  rv[9] = -17.5;
  zkvvsf(a);
  EXPECT_EQ(ldc[1], -17.5);
  EXPECT_EQ(messages(), "");
}

TEST_F(Formation, DiagComponent) {
  const std::vector<double> g{0.5, 2.0, 0.0, 1.5};
  setup(1, 4);
  table.set(1, 4, 4, 8, 1);
  gam = g;
  a.iter = 2;
  zkvvsf(a);
  ASSERT_EQ(a.status, 0);
  Dense V(4), Vi(4);
  for (int i = 1; i <= 4; ++i) {
    V(i, i) = g[size_t(i - 1)];
    if (g[size_t(i - 1)] != 0.0) Vi(i, i) = 1.0 / g[size_t(i - 1)];
  }
  EXPECT_EQ(kvtest::maxdiff(rows(1, false).m, V), 0.0);
  const kvtest::Gathered inv = rows(1, true);
  EXPECT_LT(kvtest::maxdiff(inv.m, Vi), 1e-15);
  EXPECT_TRUE(inv.cols[2].empty()) << "a level at zero has an empty inverse row";
  EXPECT_NEAR(ld[0], std::log(0.5) + std::log(2.0) + std::log(1.5), 1e-14);
  for (int k = 1; k <= 4; ++k) {
    auto v = [&](double x) {
      Dense m = V;
      m(k, k) = x;
      return m;
    };
    const Dense dV = derivative(v, g[size_t(k - 1)]);
    EXPECT_LT(kvtest::maxdiff(rows(1, false, k).m, dV), 1e-8) << k;
    if (g[size_t(k - 1)] == 0.0) {
      EXPECT_EQ(tr[size_t(k - 1)], 0.0);
      continue;
    }
    const Dense sandwich = kvtest::multiply(kvtest::multiply(Vi, dV), Vi);
    EXPECT_LT(kvtest::maxdiff(rows(1, true, k).m, sandwich), 1e-6) << k;
    EXPECT_NEAR(tr[size_t(k - 1)], trace_of(kvtest::multiply(Vi, dV)), 1e-8) << k;
  }
}

TEST_F(Formation, DiagBoundaryAndFixedLevels) {
  setup(1, 3);
  alphacommon::factor(7) = "plot";
  kv::StructEntry e = table.set(1, 3, 3, 8, 1);
  e.cterm() = 7;
  gam = {0.0, 0.01, 0.02};
  prev = {0.3, 0.5, 0.1};
  codes = {1, 7, 7};
  // First iteration: an exact zero becomes fixed; no boundary test.
  zkvvsf(a);
  EXPECT_EQ(codes, (std::vector<int32_t>{4, 7, 7}));
  EXPECT_EQ(gam[1], 0.01);
  EXPECT_EQ(a.diagzero, 0);
  // Later: a bounded level that fell below a tenth of its previous value is
  // set to zero and named.
  a.iter = 2;
  zkvvsf(a);
  EXPECT_EQ(gam, (std::vector<double>{0.0, 0.0, 0.02}));
  EXPECT_EQ(a.diagzero, -1);
  EXPECT_NEAR(ld[0], std::log(0.02), 1e-14);
  EXPECT_NE(messages().find("Element of DIAG structure set to 0.0: plot"), std::string::npos);
  alphacommon::factor(7) = "";

  // Doubled form: values only; a Z level becomes F at 0.
  setup(1, 3);
  e = table.set(1, 6, 3, 8, 1);
  e.sfactor() = 2;
  gam = {0.4, 0.7, 0.9};
  codes = {1, 2, 1};
  zkvvsf(a);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(codes[1], 4);
  EXPECT_EQ(gam[1], 0.0);
  EXPECT_EQ(ld[0], 0.0);
  EXPECT_EQ(tr, (std::vector<double>{0.0, 0.0, 0.0}));
  Dense want(6);
  for (int i = 1; i <= 3; ++i) {
    want(i, i + 3) = want(i + 3, i) = 1.0;
    want(i + 3, i + 3) = -gam[size_t(i - 1)];
  }
  EXPECT_EQ(kvtest::maxdiff(rows(1, true).m, want), 0.0);
}

TEST_F(Formation, DiagScaledByOneVariance) {
  // V = v diag(g): the variance's blocks, scale references and tail.
  const std::vector<double> g{0.5, 2.0, 1.5};
  setup(1, 4);
  kv::StructEntry e = table.set(1, 3, 4, 8, 1);
  e.scalep() = 4;
  gam = {0.5, 2.0, 1.5, 1e-20};
  codes = {1, 1, 1, 7};
  zkvvsf(a);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(gam[3], 1e-18) << "a variance below 1e-18 is raised to it";
  EXPECT_EQ(codes[3], 1);
  gam[3] = 3.0;
  zkvvsf(a);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(e.ncorr(), 3);
  Dense V(3);
  for (int i = 1; i <= 3; ++i) V(i, i) = 3.0 * g[size_t(i - 1)];
  EXPECT_LT(kvtest::maxdiff(rows(1, false).m, V), 1e-15);
  EXPECT_LT(kvtest::maxdiff(rows(1, true).m, kvtest::chol_inverse(V)), 1e-15);
  EXPECT_NEAR(ld[0], kvtest::chol_logdet(V), 1e-13);
  EXPECT_DOUBLE_EQ(tr[3], 3.0 / 3.0);
  EXPECT_EQ(std::vector<int64_t>(ph.words.begin() + 18, ph.words.end()),
            std::vector<int64_t>(ch.words.begin(), ch.words.end()));
}

TEST_F(Formation, HousekeepingOfConstraintCodes) {
  setup(1, 4);
  table.set(1, 2, 0, 0, 0);
  codes = {13, 11, 8, 18};
  a.hiter = 3;
  a.iter = 2;
  zkvvsf(a);
  EXPECT_EQ(codes, (std::vector<int32_t>{3, 11, 8, 8}));
  a.iter = 3;
  zkvvsf(a);
  EXPECT_EQ(codes, (std::vector<int32_t>{3, 11, 1, 1}));
}

TEST_F(Formation, RepeatedComponentTakesItsTwin) {
  setup(3, 2);
  table.set(1, 4, 1, 0, 1);
  table.set(2, 3, 1, 0, 2);
  kv::StructEntry r = table.set(3, 4, 1, 0, 1);
  r.namemode() = -1;
  table.entry(1).option() = 5;
  gam = {2.0, 3.0};
  zkvvsf(a);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.avail, 5000 - 8) << "the repeat takes nothing from W";
  EXPECT_EQ(ld[2], ld[0]);
  EXPECT_EQ(std::vector<int64_t>(ch.words.begin() + 12, ch.words.end()),
            std::vector<int64_t>(ch.words.begin(), ch.words.begin() + 6));
  EXPECT_EQ(r.option(), 5);
}

TEST_F(Formation, Statuses) {
  struct Case {
    const char* what;
    int32_t size, npar, model, first;
    double value;
    int32_t status;
  };
  const std::vector<Case> cases{
      {"code 4", 3, 1, 4, 1, 0.5, 1004},
      {"code above 15", 3, 1, 16, 1, 0.5, 1016},
      {"dimension below 1", 0, 1, 8, 1, 0.5, 1008},
      {"identity with two parameters", 3, 2, 0, 1, 0.5, 1000},
      {"identity with sigma 0", 3, 1, 0, 1, 0.0, 1000},
      {"no such relationship record", 3, 1, -5, 1, 0.5, 995},
      {"DIAG with p != q", 3, 2, 8, 1, 0.5, 1008},
      {"SAR with three parameters", 4, 3, 14, 1, 0.5, 1014},
  };
  for (const Case& c : cases) {
    setup(2, 3);
    table.set(1, c.size, c.npar, c.model, c.first);
    table.set(2, 3, 1, 0, 3);  // a later component: not formed after a failure
    gam = {c.value, c.value, 1.0};
    zkvvsf(a);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(ld[1], 0.0) << c.what;
    EXPECT_EQ(std::vector<int64_t>(ch.words.begin() + 6, ch.words.end()),
              std::vector<int64_t>(6, 0))
        << c.what;
  }

  // A repeat without an earlier twin.
  setup(1, 1);
  table.set(1, 3, 1, 0, 1).namemode() = -1;
  zkvvsf(a);
  EXPECT_EQ(a.status, 1000);

  // SAR with three correlation parameters at dimension 1: an identity
  // scaled by its variance.
  setup(1, 4);
  kv::StructEntry e = table.set(1, 1, 4, 14, 1);
  e.scalep() = 4;
  gam = {0.3, 0.2, 0.1, 2.0};
  zkvvsf(a);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(e.model(), 0);
  EXPECT_EQ(e.npar(), 1);
  EXPECT_EQ(e.first(), 4);
  EXPECT_NEAR(ld[0], std::log(2.0), 1e-15);
}

TEST_F(Formation, NoRoomIsReportedBeforeAnythingIsStored) {
  // Identity: four words are needed.
  setup(1, 1, 4);
  table.set(1, 2, 1, 0, 1);
  gam[0] = 1.0;
  zkvvsf(a);
  EXPECT_EQ(a.status, 6);
  EXPECT_EQ(w, std::vector<double>(4, kSentinel));
  // The one variance of a component is stored only once its room is known.
  setup(1, 3, 2);
  kv::StructEntry e = table.set(1, 2, 3, 8, 1);
  e.scalep() = 3;
  gam = {1.0, 1.0, 2.0};
  zkvvsf(a);
  EXPECT_EQ(a.status, 6);
  EXPECT_EQ(w, std::vector<double>(2, kSentinel));
  EXPECT_EQ(a.avail, 2);
  // DIAG: 2q words.
  setup(1, 3, 6);
  table.set(1, 3, 3, 8, 1);
  gam = {1.0, 1.0, 1.0};
  zkvvsf(a);
  EXPECT_EQ(a.status, 6);
  EXPECT_EQ(w, std::vector<double>(6, kSentinel));
}

TEST_F(Formation, ScratchStaysBelowTheBlocksTaken) {
  // A dense relationship matrix needs n(n+1)/2 + 3n words of scratch below
  // avail; with less the formation stops with status 6 and the caller's
  // words above avail are untouched.
  const int n = 20;
  const Dense gi = kvtest::random_spd(n, 0.0, 64u);
  for (int64_t avail : {int64_t(200), int64_t(400)}) {
    setup(1, 1, 600);
    a.avail = avail;
    table.set(1, 1, 0, 0, 0);
    a.nainv = 2;
    kv::ExtRecord d(lcainv, 2);
    d.size() = n;
    d.form() = 9;
    d.first() = 11;
    rv[9] = kv::kMissing;
    const std::vector<double> p = kvtest::pack(gi);
    for (size_t e = 0; e < p.size(); ++e) rv[10 + e] = p[e];
    zkvvsf(a);
    for (int64_t i = avail; i < 600; ++i) ASSERT_EQ(w[size_t(i)], kSentinel) << i;
    if (avail == 200) {
      EXPECT_EQ(a.status, 6);
    } else {
      EXPECT_EQ(a.status, 0);
      EXPECT_NEAR(ldc[1], -kvtest::chol_logdet(gi), 1e-10);
    }
  }
  // A sparse one takes what lies below avail for its node pool and falls
  // back to the approximation when its fill-in does not fit.
  const int m = 30;
  Dense grid = Dense::identity(m, 4.0);
  for (int i = 1; i <= m; ++i) {
    if (i % 6 != 0) grid(i, i + 1) = grid(i + 1, i) = 0.5;
    if (i + 6 <= m) grid(i, i + 6) = grid(i + 6, i) = -0.4;
  }
  setup(1, 1, 400);
  a.avail = 150;
  table.set(1, 1, 0, 0, 0);
  a.nainv = 2;
  store_sparse(2, kvtest::SparseLower::from_dense(grid), 101, 1001, kv::kMissing);
  zkvvsf(a);
  EXPECT_EQ(a.status, 0);
  for (int64_t i = 150; i < 400; ++i) ASSERT_EQ(w[size_t(i)], kSentinel) << i;
  EXPECT_NE(messages().find("Not enough workspace to calculate LogDet"), std::string::npos);
  EXPECT_TRUE(std::isfinite(ldc[1]));
}

TEST_F(Formation, BlocksKeepScratchAndTopApart) {
  setup(1, 1, 100);
  covmodels::Blocks b(a);
  kv::RealView s;
  int64_t first = 0;
  ASSERT_EQ(b.scratch(60, s), 0);
  EXPECT_EQ(s.size(), 60);
  EXPECT_EQ(b.take(40, first), 6) << "avail would meet the scratch";
  EXPECT_EQ(b.take(39, first), 0);  // avail 61: one word above the scratch
  EXPECT_EQ(first, 62);
  EXPECT_EQ(b.take(1, first), 6);
  EXPECT_EQ(a.avail, 61);
  EXPECT_EQ(b.scratch(61, s), 6) << "scratch may not reach avail";
  b.release_scratch();
  EXPECT_EQ(b.take(60, first), 0);
  EXPECT_EQ(a.avail, 1);
}

TEST(DenseRelationship, LogDeterminantAndPivots) {
  units::attach_memory(7);
  zkverror("", 0);
  Dense a(4, 0.5);
  for (int i = 1; i <= 4; ++i) a(i, i) = 2.0 + i;
  a(2, 2) = -1.0;
  std::vector<double> p = kvtest::pack(a);
  std::vector<double> work(10 + 8);
  std::vector<int32_t> iw(8);
  int32_t n = 4, nsing = -1;
  double ld = 0.0;
  zkvvsd(n, kv::RealView(p.data(), 10), kv::RealView(work.data(), 18),
         kv::IntView(iw.data(), 8), 9, ld, nsing);
  EXPECT_NEAR(ld, kvtest::log_abs_det(a), 1e-12);
  EXPECT_EQ(nsing, 0);
  zkverror("", -7);
  EXPECT_NE(units::take_memory(7).find("GIV matrix not positive definite: Negative pivots"),
            std::string::npos);
  units::detach_memory(7);
}

}  // namespace
