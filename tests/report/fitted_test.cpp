// The fitted-values writer: row order and layout, inverse links, residual
// kinds per family, multi-trait rows, the separated form, AOM copies to .res
// and the trace line.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include <omp.h>

#include "foundation/ffmt.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "report/fitted.h"
#include "support/capture.h"

namespace {

namespace u = kv::units;
constexpr double kMiss = -1e-37;

// Rows with their arrays; y is indexed by pos.
struct Rows {
  std::vector<int32_t> pos, perm;
  std::vector<double> y, hat, res, off;
  AidrstArgs a;
  Rows(std::vector<int32_t> p, std::vector<double> yv, std::vector<double> r, std::vector<double> h)
      : pos(std::move(p)), y(std::move(yv)), hat(std::move(h)) {
    const size_t n = pos.size();
    perm.assign(n, 0);
    res.assign(3 * n, 0.0);
    std::copy(r.begin(), r.end(), res.begin());
    off.assign(n, 0.0);
    a.n = static_cast<int32_t>(n);
    a.pos = kv::IntView(pos.data(), static_cast<int64_t>(n));
    a.perm = kv::IntView(perm.data(), static_cast<int64_t>(n));
    a.res = kv::RealView(res.data(), static_cast<int64_t>(3 * n));
    a.hat = kv::RealView(hat.data(), static_cast<int64_t>(n));
    a.y = kv::RealView(y.data(), static_cast<int64_t>(y.size()));
    a.offsets = kv::RealView(off.data(), static_cast<int64_t>(n));
    a.unit = u::kShort;
    a.sep = "    ";
  }
};

double phi_lower(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

TEST(Aidrst, RowsInPositionOrderWithTheFixedLayout) {
  kvtest::Capture cap{u::kShort, u::kRes};
  // Rows k = 1, 2, 3 hold positions 3, 1, 2.
  Rows r({3, 1, 2}, {20.0, 30.0, 10.0}, {1.5, -2.0, 0.25}, {0.1, 0.2, 0.3});
  r.a.restype = 1;  // a normal model keeps the working residual whatever the kind
  aidrst(r.a);
  EXPECT_EQ(cap.take(u::kShort),
            "  Record        Yhat    Residual         Hat\n"
            "       1      22.000      -2.000      0.2000\n"
            "       2      29.750      0.2500      0.3000\n"
            "       3      8.5000       1.500      0.1000\n");
  // Printed values stay for later readers.
  EXPECT_EQ(r.y[0], 22.0);
  EXPECT_EQ(r.y[2], 8.5);
  EXPECT_EQ(r.res[1], -2.0);
  EXPECT_EQ(cap.take(u::kRes), "          Trace of W(W'R^W+G^)^W' 0.60000000    \n");
}

TEST(Aidrst, OffsetMissingRowsAndComma) {
  kvtest::Capture cap{u::kShort, u::kRes};
  Rows r({1, 2, 3}, {5.0, kMiss, 0.0}, {1.0, 0.5, 0.0}, {0.5, 0.5, 0.5});
  r.a.offflag = 1;
  r.off = {2.0, 0.0, 0.0};
  r.a.sep = ",   ";
  aidrst(r.a);
  EXPECT_EQ(cap.take(u::kShort),
            "Record,Yhat,Residual,Hat\n"
            "1,6.0000,1.000,0.5000\n"
            "2,-0.10000E-36,-0.1000E-36,-0.1000E-36\n"
            "3,-0.10000E-36,-0.1000E-36,-0.1000E-36\n");
  EXPECT_EQ(r.y[1], kMiss);
  EXPECT_EQ(r.res[2], kMiss);
  // Only the row with data counts in the trace.
  EXPECT_NE(cap.take(u::kRes).find(" 0.50000000"), std::string::npos);
}

TEST(InverseLink, ClosedForms) {
  struct Case {
    int32_t link;
    double eta, mu, dmu;
    double tol = 1e-14;  // relative; the normal tail area is good to about 1e-8
  } cases[] = {
      {2, 20.0, 0.9999997, 0.9999997 * (1 - 0.9999997)},
      {2, -20.0, 3e-7, 3e-7 * (1 - 3e-7)},
      {2, 0.3, 1 / (1 + std::exp(-0.3)), std::exp(-0.3) / std::pow(1 + std::exp(-0.3), 2)},
      {3, 0.5, phi_lower(0.5), 0.3989422917366028 * std::exp(-0.125), 1e-8},
      {4, 3.0, 1 - std::exp(-std::exp(2.5)), std::exp(2.5) * std::exp(-std::exp(2.5))},
      {4, -0.4, 1 - std::exp(-std::exp(-0.4)), std::exp(-0.4) * std::exp(-std::exp(-0.4))},
      {5, 16.0, std::exp(15.0), std::exp(15.0)},
      {5, 0.7, std::exp(0.7), std::exp(0.7)},
      {6, 1.5, 2.25, 3.0},
      {7, 2.0, 0.5, -0.25},
      {8, -1.0, phi_lower(-1.0), 1.0, 1e-7},
      {1, 4.2, 4.2, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.link) + " at " + std::to_string(c.eta));
    double mu = 0, dmu = 0;
    inverse_link(c.link, c.eta, mu, dmu);
    EXPECT_NEAR(mu, c.mu, c.tol * std::max(1.0, std::abs(c.mu)));
    EXPECT_NEAR(dmu, c.dmu, 1e-14 * std::max(1.0, std::abs(c.dmu)));
  }
}

// One row per family and residual kind: the stored residual and fitted value
// against the formulas evaluated here.
TEST(Aidrst, ResidualKindsPerFamily) {
  kvtest::Capture cap{u::kShort, u::kRes};
  struct Case {
    int32_t dist, link, restype;
    double eta, r, phi;
  } cases[] = {
      {2, 2, 1, 0.4, 0.3, 1.0}, {2, 2, 2, 0.4, 0.3, 1.0}, {2, 2, 3, 0.4, 0.3, 1.0},
      {3, 5, 1, 1.1, -0.2, 1.0}, {3, 5, 2, 1.1, -0.2, 1.0}, {3, 5, 1, 0.2, -1.0, 1.0},
      {4, 7, 1, 0.5, 0.05, 2.0}, {4, 7, 2, 0.5, 0.05, 2.0},
      {5, 5, 1, 0.7, 0.4, 3.0}, {5, 5, 2, 0.7, 0.4, 3.0}, {5, 5, 4, 0.7, 0.4, 3.0},
  };
  const double scale = 1.2;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dist) + "/" + std::to_string(c.restype));
    Rows row({1}, {c.eta + c.r}, {c.r}, {0.1});
    row.a.dist = c.dist;
    row.a.link = c.link;
    row.a.restype = c.restype;
    row.a.phi = c.phi;
    row.a.scale = scale;
    aidrst(row.a);
    double mu = 0, dmu = 0;
    if (c.link == 2) mu = 1 / (1 + std::exp(-c.eta)), dmu = mu * (1 - mu);
    if (c.link == 5) mu = std::exp(c.eta), dmu = mu;
    if (c.link == 7) mu = 1 / c.eta, dmu = -1 / (c.eta * c.eta);
    const double yr = mu + dmu * c.r;
    double want = c.r, fit = mu;
    if (c.restype == 1) {
      double d = 0;
      if (c.dist == 2) d = yr * std::log(yr / mu) + (1 - yr) * std::log((1 - yr) / (1 - mu));
      if (c.dist == 3) d = mu - yr + (yr > 1e-8 ? yr * std::log(yr / mu) : 0.0);
      if (c.dist == 4) d = c.phi * (yr / mu - 1) - c.phi * std::log(yr / mu);
      if (c.dist == 5) d = (yr + c.phi) * std::log((mu + c.phi) / (yr + c.phi)) + yr * std::log(yr / mu);
      want = std::copysign(std::sqrt(2 * d) / scale, c.r);
    } else if (c.restype == 2) {
      if (c.dist == 2) want = dmu * c.r / std::sqrt(mu * (1 - mu));
      if (c.dist == 3) want = dmu * c.r / std::sqrt(mu);
      if (c.dist == 4) want = std::sqrt(c.phi) * dmu * c.r / mu;
      if (c.dist == 5) want = dmu * c.r / std::sqrt((mu / c.phi + 1) * mu);
    } else if (c.restype == 3) {
      want = dmu * c.r;
    }
    EXPECT_NEAR(row.res[0], want, 1e-12 * std::abs(want));
    EXPECT_NEAR(row.y[0], fit, 1e-12 * std::abs(fit));
  }
  // Poisson with a zero response: d = mu, residual -sqrt(2 mu)/scale.
  Rows zero({1}, {0.2 - 1.0}, {-1.0}, {0.1});
  zero.a.dist = 3;
  zero.a.link = 5;
  zero.a.restype = 1;
  zero.a.scale = scale;
  aidrst(zero.a);
  EXPECT_NEAR(zero.res[0], -std::sqrt(2 * std::exp(0.2)) / scale, 1e-12);
  // Negative binomial worked by hand: y 5, mu 2, phi 1 give the half deviance
  // 5 log 2.5 - 6 log 2 = 0.422570576011104, a positive deviance residual
  // (a denominator of mu + y instead of y + phi made it negative).
  Rows nb({1}, {std::log(2.0) + 1.5}, {1.5}, {0.1});
  nb.a.dist = 5;
  nb.a.link = 5;
  nb.a.restype = 1;
  nb.a.phi = 1.0;
  nb.a.scale = scale;
  aidrst(nb.a);
  EXPECT_NEAR(nb.res[0], 0.7660963240958673, 1e-12);
}

TEST(Aidrst, OnlyFirstTraitRowsOfABinomialPairAreTransformed) {
  kvtest::Capture cap{u::kShort, u::kRes};
  Rows r({1, 2, 3, 4}, {0.5, 0.5, -1.0, -1.0}, {0.1, 0.1, 0.2, 0.2}, {0.1, 0.1, 0.1, 0.1});
  r.a.dist = 2;
  r.a.link = 2;
  r.a.ntrt = 2;
  r.a.restype = 1;
  aidrst(r.a);
  EXPECT_NEAR(r.y[0], 1 / (1 + std::exp(-0.4)), 1e-14);
  EXPECT_DOUBLE_EQ(r.y[1], 0.4);
  EXPECT_DOUBLE_EQ(r.res[1], 0.1);
  EXPECT_NEAR(r.y[2], 1 / (1 + std::exp(1.2)), 1e-14);
  EXPECT_DOUBLE_EQ(r.y[3], -1.2);
}

TEST(Aidrst, OutlyingLinesCopiedToResWithOneNotice) {
  kvtest::Capture cap{u::kShort, u::kRes};
  Rows r({1, 2, 3}, {1.0, 2.0, 3.0}, {0.5, 0.5, 0.5}, {0.2, 0.2, 0.2});
  r.a.aom = 3;
  r.res[3] = -7.0, r.res[6] = 4.0;  // statistic -3.5
  r.res[4] = 1.0, r.res[7] = 4.0;   // 0.5
  r.res[5] = 6.4, r.res[8] = 4.0;   // 3.2
  aidrst(r.a);
  EXPECT_EQ(cap.take(u::kShort),
            "  Record        Yhat    Residual         Hat     RinvRes     AOMstat\n"
            "       1     0.50000      0.5000      0.2000      -7.000      -3.500\n"
            "       2      1.5000      0.5000      0.2000       1.000      0.5000\n"
            "       3      2.5000      0.5000      0.2000       6.400       3.200\n");
  EXPECT_EQ(cap.take(u::kRes),
            "\n"
            " The following lines copied from the .yht file have large\n"
            " residuals according to the Alternative Outlier Method\n"
            "       1     0.50000      0.5000      0.2000      -7.000      -3.500\n"
            "       3      2.5000      0.5000      0.2000       6.400       3.200\n"
            "          Trace of W(W'R^W+G^)^W' 0.60000000    \n");
  EXPECT_EQ(r.a.count, 2);
}

// A negative form writes no .yht but still the .res copies and trace.
TEST(Aidrst, NegativeFormWritesOnlyRes) {
  kvtest::Capture cap{u::kShort, u::kRes};
  Rows r({1}, {1.0}, {0.5}, {0.25});
  r.a.form = -1;
  r.a.aom = 3;
  r.res[1] = 5.0, r.res[2] = 1.0;
  aidrst(r.a);
  EXPECT_EQ(cap.take(u::kShort), "");
  EXPECT_EQ(r.a.count, 1);
  EXPECT_NE(cap.take(u::kRes).find("Trace"), std::string::npos);
}

// Many rows, so that the lines are formatted on threads in several groups:
// the file, the .res copies, the printed values and the trace are the same
// for any thread count; a row whose position an earlier row shares, across
// the boundary of two groups, reads the fitted value that row left; each
// line holds its own row's figures.
TEST(Aidrst, ManyRowsOnThreadsWriteTheSameFile) {
  const int32_t n = 40000;
  const int32_t shared = 16384;  // rows shared and shared + 1 hold one position
  std::vector<int32_t> pos(n);
  std::vector<double> y(n), r(n), h(n);
  for (int32_t k = 1; k <= n; ++k) {
    pos[size_t(k - 1)] = k == shared + 1 ? shared : k;
    y[size_t(k - 1)] = 10.0 + 0.001 * k;
    r[size_t(k - 1)] = 0.25 * ((k % 9) - 4);
    h[size_t(k - 1)] = 1.0 / k;
  }
  y[size_t(shared)] = 0.0;  // position shared + 1 holds no row
  struct Out {
    std::string yht, res;
    std::vector<double> y, r;
    double trace;
  };
  const auto run = [&](int threads, const char* sep) {
    kvtest::Capture cap{u::kShort, u::kRes};
    Rows rows(pos, y, r, h);
    rows.a.aom = 3;
    rows.a.sep = sep;
    for (int32_t k = 1; k <= n; ++k) {
      rows.res[size_t(n + k - 1)] = k % 5000 == 0 ? 8.0 : 1.0;  // statistic 4 every 5000 rows
      rows.res[size_t(2 * n + k - 1)] = 4.0;
    }
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    aidrst(rows.a);
    omp_set_num_threads(before);
    return Out{cap.take(u::kShort), cap.take(u::kRes), rows.y, std::vector<double>(rows.res.begin(), rows.res.begin() + n),
               rows.a.trace};
  };
  for (const char* sep : {"    ", ",   "}) {
    SCOPED_TRACE(std::string("separator [") + sep + "]");
    const Out one = run(1, sep);
    for (int threads : {4, 3, 2}) {
      const Out many = run(threads, sep);
      EXPECT_EQ(many.yht, one.yht);
      EXPECT_EQ(many.res, one.res);
      EXPECT_EQ(many.y, one.y);
      EXPECT_EQ(many.r, one.r);
      EXPECT_EQ(many.trace, one.trace);
    }
    // One line per row after the heading, each ending the row's own figures.
    std::vector<std::string> lines;
    for (size_t a = 0, b; a < one.yht.size(); a = b + 1) {
      b = one.yht.find('\n', a);
      lines.push_back(one.yht.substr(a, b - a));
    }
    ASSERT_EQ(lines.size(), size_t(n) + 1);
    const bool comma = sep[0] == ',';
    const auto expect_row = [&](int32_t i, double fit, double resid) {
      std::string want = kv::ffmt::I(i, 8) + "    " + kv::ffmt::G(fit, 12, 5) + kv::ffmt::G(resid, 12, 4) +
                         kv::ffmt::G(1.0 / i, 12, 4);
      const double rinv = i % 5000 == 0 ? 8.0 : 1.0;
      want += kv::ffmt::G(rinv, 12, 4) + kv::ffmt::G(rinv / 2.0, 12, 4);
      if (comma) {
        std::string packed;
        for (const auto& w : kv::words_of(want)) packed += (packed.empty() ? "" : ",") + std::string(w);
        want = packed;
      }
      EXPECT_EQ(lines[size_t(i)], kv::rtrim(want)) << "row " << i;
    };
    for (int32_t i : {1, 2, shared - 1, shared + 2, shared + 3, 32768, 32769, n})
      expect_row(i, y[size_t(i - 1)] - r[size_t(i - 1)], r[size_t(i - 1)]);
    const double first = y[size_t(shared - 1)] - r[size_t(shared - 1)];
    expect_row(shared, first, r[size_t(shared - 1)]);
    expect_row(shared + 1, first - r[size_t(shared)], r[size_t(shared)]);
    // Rows 5000, 10000, ... copied to .res in row order after the notice.
    const size_t at = one.res.find(" residuals according to the Alternative Outlier Method\n");
    ASSERT_NE(at, std::string::npos);
    size_t from = at;
    for (int32_t i = 5000; i <= n; i += 5000) {
      const size_t p = one.res.find("\n" + kv::ffmt::I(i, 8) + "    ", from);
      ASSERT_NE(p, std::string::npos) << "row " << i;
      from = p + 1;
    }
  }
}

}  // namespace
