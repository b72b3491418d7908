// The AI matrix and the sparse inverse through the iteration, against the
// dense reference model: the AI triangle after step 24 is 1/(2 sigma^2)
// (1/2 with the residual parameter fixed) times W'PW, its scale column then
// divided by sigma^2 for the scores, and Ci is C^-1 on the factor's pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ci_check.h"
#include "foundation/faultcodes.h"
#include "foundation/optslots.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "mme/eqarea.h"
#include "mme/nodelist.h"
#include "reml/aiabsorb.h"
#include "reml/iteration.h"
#include "reml/wvrows.h"
#include "support/capture.h"
#include "support/itfix.h"
#include "support/refmodel.h"
#include "xfa_models.h"

namespace {

namespace units = kv::units;
using kvref::Canned;
using kvref::Mat;

// Ci of a fixture after a pass: the equation area lies at the bottom of W,
// its pairs starting at the word that the pass leaves in rowptr(NEQ+1).
cicheck::CiRows ci_of(itfix::Fixture& f) {
  const int32_t neq = f.a.eqs.neq, neqd = std::max(f.a.eqs.neqd, 1);
  const int64_t ltri = kv::packed_size(int64_t{neqd});
  const int64_t maxlx = f.rowptr[size_t(neq)] - ltri - 1;
  const EqArea area = eqarea_layout(f.a.w.sub(1, 2 * maxlx + ltri + 1), neq, neqd);
  cicheck::CiRows c;
  c.dense = area.value.sub(1, ltri);
  c.values = area.nodes;
  c.pairs = area.pairs;
  c.ptr = f.a.eqs.rowptr.sub(1, neq);
  c.d = f.a.results.pev;
  c.neqd = neqd;
  c.neq = neq;
  return c;
}

// C^-1 of the reference by equation (equation 1, the response, zero).
Mat cinv_by_equation(const kvref::Fit& ref) {
  const int n = ref.cinv.rows + 1;
  Mat c(n, n);
  for (int i = 2; i <= n; ++i)
    for (int j = 2; j <= n; ++j) c(i, j) = ref.cinv(i - 1, j - 1);
  return c;
}

TEST(AiMatrix, AiAndCiOfEveryCannedModelEqualTheReference) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  for (Canned cn : kvref::all_canned()) {
    const kvref::Model m = kvref::canned_away(cn);
    const kvref::Fit ref = kvref::fit(m);
    const Mat cinv = cinv_by_equation(ref);
    for (int32_t neqd : {1, 1 + m.p()}) {
      for (bool fixed : {true, false}) {
        if (!fixed && m.ntr >= 2) continue;
        SCOPED_TRACE(std::string(kvref::canned_name(cn)) + " NEQD " + std::to_string(neqd) +
                     (fixed ? " residual fixed" : " residual profiled"));
        itfix::Converted cv = itfix::from_model(m, neqd);
        if (m.ntr == 1) cv.b.codes[size_t(cv.b.section_param - 1)] = fixed ? 4 : 1;
        itfix::Fixture f(cv.b);
        ASSERT_EQ(f.run(1), fault::kStopBeforeUpd) << capture.take(units::kScreen);
        // AI: the scale applied at step 24 times W'PW.
        int32_t scale_col = 0;
        const Mat w = itfix::reference_wv(f, cv, ref, scale_col);
        ASSERT_EQ(w.cols, f.a.results.nwv);
        const Mat wpw = kvref::transpose(w) * ref.p * w;
        const double factor = fixed || m.ntr >= 2 ? 0.5 : 0.5 / f.a.results.sigma2;
        const double scale = kvref::maxabs(wpw) * factor;
        // The quadratic part of the scores then divides the scale column by
        // sigma^2 (its diagonal twice).
        const int32_t c = f.a.results.scale_col;
        for (int i = 1; i <= w.cols; ++i)
          for (int j = 1; j <= i; ++j) {
            const double by = (i == c ? f.a.results.sigma2 : 1.0) * (j == c ? f.a.results.sigma2 : 1.0);
            EXPECT_NEAR(f.ai[size_t(kv::packed_lower(i, j) - 1)], factor * wpw(i, j) / by,
                        1e-9 * scale / std::min(by, 1.0))
                << "AI (" << i << "," << j << ")";
          }
        // Ci: on the factor's pattern, by equation, and its diagonal.
        const int64_t n = cicheck::expect_ci(ci_of(f), cinv, 1e-10 * kvref::maxabs(cinv), "Ci");
        if (neqd == 1) {
          EXPECT_GT(n, 0);
        }
      }
    }
  }
}

// XFA terms with one and two zero specific variances, the XFA first and
// last, crossed with I and with A: the rows of the zero-psi trait move onto the factor,
// and the AI matrix is the reference's but for the zero psi's own row and
// column (the parameter is fixed at its boundary: no working variable).
TEST(AiMatrix, XfaTermsWithAZeroSpecificVarianceEqualTheReference) {
  kvtest::Capture capture{units::kScreen, units::kLog};
  for (const xfamodels::XfaModel& x : xfamodels::xfa_models()) {
    const kvref::Fit ref = kvref::fit(x.m);
    for (bool fixed : {true, false}) {
      SCOPED_TRACE(x.name + (fixed ? " residual fixed" : " residual profiled"));
      itfix::Converted cv = itfix::from_model(x.m);
      cv.b.codes[size_t(cv.b.section_param - 1)] = fixed ? 4 : 1;
      itfix::Fixture f(cv.b);
      ASSERT_EQ(f.run(1), fault::kStopBeforeUpd) << capture.take(units::kScreen);
      int32_t scale_col = 0, scale = 0;
      const Mat w = itfix::reference_wv(f, cv, ref, scale_col);
      const std::vector<int32_t> params = itfix::wv_params(f, scale);
      ASSERT_EQ(w.cols, f.a.results.nwv);
      auto zero_psi = [&](int i) {
        const int rk = cv.ref_of[size_t(params[size_t(i - 1)] - 1)];
        return std::find(x.zero_psi.begin(), x.zero_psi.end(), rk) != x.zero_psi.end();
      };
      const Mat wpw = kvref::transpose(w) * ref.p * w;
      const double factor = fixed ? 0.5 : 0.5 / f.a.results.sigma2;
      const double tol = 1e-9 * kvref::maxabs(wpw) * factor;
      const int32_t c = f.a.results.scale_col;
      int compared = 0;
      for (int i = 1; i <= w.cols; ++i)
        for (int j = 1; j <= i; ++j) {
          const double got = f.ai[size_t(kv::packed_lower(i, j) - 1)];
          if (zero_psi(i) || zero_psi(j)) {
            EXPECT_EQ(got, 0.0) << "AI (" << i << "," << j << ") of the zero psi";
            continue;
          }
          const double by = (i == c ? f.a.results.sigma2 : 1.0) * (j == c ? f.a.results.sigma2 : 1.0);
          EXPECT_NEAR(got, factor * wpw(i, j) / by, tol / std::min(by, 1.0)) << "AI (" << i << "," << j << ")";
          ++compared;
        }
      const int kept = 6 - int(x.zero_psi.size()) + 1;  // the scale, the other psi, three loadings
      EXPECT_EQ(compared, kept * (kept + 1) / 2);
    }
  }
}

}  // namespace

namespace {

// A band factor of 600 equations (one dense), 60 columns a row, so that
// the rows from 101 on go in chains; cross-product rows of three working
// variables on most equations, some entries zero.  Crossed, the rows from
// 101 on each take about a fifth of the columns 2..100 instead (a large
// factor's levels crossed with a small one's): none reaches another.
struct BandFactor {
  static constexpr int32_t neq = 600, w = 60, k = 3;
  std::vector<double> dense{1.0}, values, d;
  std::vector<int32_t> pairs, order;
  std::vector<int64_t> ptr;
  std::vector<double> ai0;
  std::vector<std::vector<std::pair<int32_t, double>>> rows;  // the cross products by equation

  explicit BandFactor(bool crossed = false) {
    uint64_t s = 977;
    auto next = [&s] {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      return double(s >> 11) / double(1ULL << 53);
    };
    ptr.assign(size_t(neq), 0);
    d.assign(size_t(neq), 1.0);
    for (int32_t i = 2; i <= neq; ++i) {
      values.push_back(1.0);  // the diagonal
      pairs.insert(pairs.end(), {i, 0});
      const bool wide = crossed && i > 100;
      for (int32_t j = wide ? 100 : i - 1; j >= std::max(2, wide ? 2 : i - w); --j) {
        if (wide && next() > 0.2) continue;
        values.push_back(0.6 * next() - 0.3);
        pairs.insert(pairs.end(), {j, 0});
      }
      ptr[size_t(i - 1)] = int64_t(values.size());
      d[size_t(i - 1)] = 0.5 + 1.5 * next();
    }
    for (int32_t p = 1; p <= neq; ++p) order.insert(order.end(), {1, p});
    for (int32_t x = 0; x < k * (k + 1) / 2; ++x) ai0.push_back(10.0 + next());
    rows.resize(size_t(neq) + 1);
    for (int32_t e = 2; e <= neq; ++e) {
      if (next() < 0.1) continue;
      for (int32_t c = 1; c <= k; ++c)
        if (next() < 0.8) rows[size_t(e)].push_back({c, next() < 0.05 ? 0.0 : 2.0 * next() - 1.0});
    }
  }
};

struct Absorbed {
  std::vector<double> ai;
  std::vector<std::vector<std::pair<int32_t, double>>> rows;
  int32_t used = 0, capacity = 0;
  std::string log;
  bool table = false;  // the numeric pass ran on the table
};

Absorbed absorb_band(const BandFactor& f, int32_t slices, int64_t chain_from, int32_t capacity,
                     bool table = true, bool chain_walks = true) {
  kvtest::Capture capture{units::kLog};
  std::vector<double> values = f.values, d = f.d, dense = f.dense;
  std::vector<int32_t> pairs = f.pairs, order = f.order;
  std::vector<int64_t> ptr = f.ptr;
  Absorbed r;
  r.ai = f.ai0;
  // The list holds the rows; the capacity the pass sees starts at
  // `capacity` (or just above the rows).
  NodeList l;
  EXPECT_TRUE(l.grow(400000));
  CrossCounts counts;
  setup_cross(l, f.neq, counts);
  for (int32_t e = 2; e <= f.neq; ++e)
    for (const auto& [c, v] : f.rows[size_t(e)]) {
      int32_t hint = 0;
      zkvwvs(l, counts.used, hint, 400000, e, c, v);
    }
  capacity = std::max(capacity, counts.used + 1);
  WvaArgs v;
  const int64_t maxlx = int64_t(values.size());
  set_area(v, EqAreaView{kv::RealView(dense.data(), 1), kv::RealView(values.data(), maxlx),
                         kv::PairView{kv::IntView(pairs.data(), 2 * maxlx)}, maxlx, 1, 1, f.neq});
  v.order = kv::PairView{kv::IntView(order.data(), int64_t(order.size()))};
  v.ptr = kv::Int64View(ptr.data(), f.neq);
  v.d = kv::RealView(d.data(), f.neq);
  v.list = &l;
  v.counts = &counts;
  v.capacity = &capacity;
  v.k = f.k;
  v.ai = kv::RealView(r.ai.data(), int64_t(r.ai.size()));
  std::vector<double> w(size_t(f.neq) + 1);
  std::vector<int32_t> flags(size_t(f.neq) + 1);
  v.w = kv::RealView(w.data(), int64_t(w.size()));
  v.flags = kv::IntView(flags.data(), int64_t(flags.size()));
  v.slices = slices;
  v.chain_from = chain_from;
  v.chain_walks = chain_walks;
  v.table = table;
  v.table_from = 0;
  EXPECT_EQ(wva_ai_phase(v), 0);
  r.table = v.table;
  for (int32_t e = 1; e <= f.neq; ++e) {
    std::vector<std::pair<int32_t, double>> row;
    if (l(e).column >= 1)
      for (int32_t p = e; p >= 1; p = l(p).next) {
        row.push_back({l(p).column, l(p).value});
        if (l(p).next < 1) break;
      }
    r.rows.push_back(row);
  }
  r.used = counts.used;
  r.capacity = capacity;
  r.log = capture.take(units::kLog);
  return r;
}

// The chains of a band factor in the pass along the list, formed by walks
// along their rows, on one thread and on several, their long part shared out or not, against
// zkvwvablock's walk across them: the AI triangle, every row's columns and
// values, the list's count and capacity and the log, bit for bit; with room
// to spare and with a list that must grow on the way.
TEST(AiMatrix, ChainsOnThreadsAsOnOne) {
  const BandFactor f;
  for (const int32_t capacity : {400000, BandFactor::neq + 400}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    const Absorbed want = absorb_band(f, 1, 65536, capacity, false, false);
    // The pass changed the triangle and passed values down the band.
    EXPECT_NE(want.ai, f.ai0);
    for (const auto& [slices, from] :
         {std::pair<int32_t, int64_t>{1, 65536}, {4, 1}, {3, 1}, {2, 65536}}) {
      SCOPED_TRACE(std::to_string(slices) + " threads from " + std::to_string(from));
      const Absorbed got = absorb_band(f, slices, from, capacity, false);
      EXPECT_FALSE(got.table);
      EXPECT_EQ(got.ai, want.ai);
      EXPECT_EQ(got.rows, want.rows);
      EXPECT_EQ(got.used, want.used);
      EXPECT_EQ(got.capacity, want.capacity);
      EXPECT_EQ(got.log, want.log);
    }
  }
}

// The numeric pass on the table against the pass along the list, on one
// thread and with the long chains and the stretches of sparse rows that
// reach none of one another shared out: the AI triangle, every row, the
// list's count and capacity and the log, bit for bit.  Rows with a zero
// pivot take transfers without going themselves, on the list (they take
// nodes there).  Beside the band and the crossed factor as they are, each
// with zero pivots: every other row holds every column (a zero pivot stops
// the symbolic pass) and the rows of the zero pivots start empty.
TEST(AiMatrix, TableAsList) {
  const auto with_zeros = [](BandFactor f, std::vector<int32_t> zero_rows) {
    for (int32_t e = 2; e <= BandFactor::neq; ++e) {
      auto& row = f.rows[size_t(e)];
      for (int32_t c = 1; c <= BandFactor::k; ++c)
        if (std::none_of(row.begin(), row.end(), [c](const auto& x) { return x.first == c; }))
          row.push_back({c, 0.1 * c - 0.25});
      std::sort(row.begin(), row.end());
    }
    for (const int32_t e : zero_rows) {
      f.d[size_t(e - 1)] = 0.0;
      f.rows[size_t(e)].clear();
    }
    return f;
  };
  const std::vector<std::pair<std::string, BandFactor>> factors{
      {"plain", BandFactor{}},
      {"zero pivots", with_zeros(BandFactor{}, {7, 150, 151, 420})},
      {"crossed", BandFactor{true}},
      // Rows meeting both 7 and 80 send transfers to rows that never go from
      // both ends of their columns.
      {"crossed, zero pivots", with_zeros(BandFactor{true}, {7, 80, 150, 151, 420})}};
  for (const auto& [name, factor] : factors)
    for (const int32_t capacity : {400000, BandFactor::neq + 400}) {
      const BandFactor* f = &factor;
      SCOPED_TRACE(name + ", capacity " + std::to_string(capacity));
      const Absorbed want = absorb_band(*f, 1, 65536, capacity, false);
      EXPECT_FALSE(want.table);
      for (const auto& [slices, from] : {std::pair<int32_t, int64_t>{1, 65536}, {4, 1}, {3, 1}}) {
        SCOPED_TRACE(std::to_string(slices) + " threads from " + std::to_string(from));
        const Absorbed got = absorb_band(*f, slices, from, capacity);
        EXPECT_TRUE(got.table);
        EXPECT_EQ(got.ai, want.ai);
        EXPECT_EQ(got.rows, want.rows);
        EXPECT_EQ(got.used, want.used);
        EXPECT_EQ(got.capacity, want.capacity);
        EXPECT_EQ(got.log, want.log);
      }
    }
}

}  // namespace
