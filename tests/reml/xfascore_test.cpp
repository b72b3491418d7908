// XFA components with zero specific variances: after zkvscy every row and
// column of Ci that belongs to a zero-psi trait is the loading-weighted
// combination of the factor rows and columns of the same level, whether the
// component is first or last in its term; with every psi nonzero neither
// routine changes anything.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "foundation/packed.h"
#include "reml/xfascore.h"
#include "support/refmodel.h"

namespace {

// A dense Ci over 8 equations (1 the response, 2 a fixed effect, 3..8 the
// term: an XFA component of order 3 with two traits and one factor, over
// two levels), symmetric positive definite, column 1 zero.
struct DenseCi {
  std::vector<double> dense, d;
  std::vector<int64_t> ptr;
  std::vector<int32_t> pairs;
  std::vector<double> nodes;
  CiStore ci;
  DenseCi() {
    kvref::Rng rng(17);
    kvref::Mat a(7, 7);
    for (int i = 1; i <= 7; ++i)
      for (int j = 1; j <= 7; ++j) a(i, j) = rng.uniform(-1.0, 1.0);
    kvref::Mat c = kvref::transpose(a) * a + kvref::Mat::identity(7, 2.0);
    dense.assign(36, 0.0);
    d.assign(8, 0.0);
    for (int i = 2; i <= 8; ++i) {
      for (int j = 2; j <= i; ++j) dense[size_t(kv::packed_lower(i, j) - 1)] = c(i - 1, j - 1);
      d[size_t(i - 1)] = c(i - 1, i - 1);
    }
    ptr.assign(8, 0);
    pairs.assign(2, 0);
    nodes.assign(1, 0.0);
    ci.dense = kv::RealView(dense.data(), 36, "dense");
    ci.d = kv::RealView(d.data(), 8, "d");
    ci.ptr = kv::Int64View(ptr.data(), 8, "ptr");
    ci.pairs = kv::PairView{kv::IntView(pairs.data(), 2, "pairs")};
    ci.nodes = kv::RealView(nodes.data(), 1, "nodes");
    ci.neqd = 8;
    ci.neq = 8;
  }
};

XfaPlace place(int32_t position) {
  XfaPlace p;
  p.position = position;
  p.q = 2;
  p.n = 3;
  p.ieq = 1;
  p.t = 2;
  return p;
}

TEST(XfaScores, ZeroPsiRowsBecomeLoadingCombinations) {
  // psi = (0.5, 0), lambda = (0.7, 1.3).
  std::vector<double> gammas = {0.5, 0.0, 0.7, 1.3};
  XfaValues v;
  v.gammas = kv::RealView(gammas.data(), 4, "gammas");
  v.first = 1;
  v.t = 2;
  for (int32_t position : {1, 2}) {
    SCOPED_TRACE(position == 1 ? "XFA first" : "XFA last");
    DenseCi c;
    const XfaPlace p = place(position);
    ASSERT_EQ(zkvscy(p, v, c.ci), 0);
    const double lambda = v.lambda(2, 1);
    for (int32_t l = 1; l <= 2; ++l) {
      const int32_t e = p.eq(2, l), f = p.eq(3, l);
      for (int32_t col = 2; col <= 8; ++col) {
        int32_t r = 0, lc = 0;
        // Columns of the zero-psi trait itself are combinations twice over.
        if (p.locate(col, r, lc) && r == 2) continue;
        EXPECT_NEAR(c.ci.at(e, col), lambda * c.ci.at(f, col), 1e-12) << "row " << e << " column " << col;
      }
      EXPECT_NEAR(c.ci.at(e, e), lambda * lambda * c.ci.at(f, f), 1e-12);
      EXPECT_DOUBLE_EQ(c.ci.d(e), c.ci.at(e, e));
    }
  }
}

TEST(XfaScores, NothingChangesWithoutZeroPsi) {
  std::vector<double> gammas = {0.5, 0.4, 0.7, 1.3};
  XfaValues v;
  v.gammas = kv::RealView(gammas.data(), 4, "gammas");
  v.first = 1;
  v.t = 2;
  for (int32_t position : {1, 2}) {
    DenseCi c;
    const std::vector<double> before = c.dense;
    std::vector<double> s = {1, 2, 3, 4, 5, 6};
    std::vector<int32_t> ord(16, 1);
    ASSERT_EQ(zkvscx(place(position), v, kv::RealView(s.data(), 6, "S"), c.ci,
                     kv::PairView{kv::IntView(ord.data(), 16, "order")}),
              0);
    EXPECT_EQ(s, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(zkvscy(place(position), v, c.ci), 0);
    EXPECT_EQ(c.dense, before);
  }
}

}  // namespace
