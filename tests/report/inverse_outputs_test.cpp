// The inverse-matrix outputs: the term ranges of the listing, the .cii
// elements and the leverages, on the sparse inverse that a real final
// iteration leaves (against the dense inverse of the reference model) and
// on small hand-made inverses for the edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <omp.h>

#include "foundation/blocks/alphacommon.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/optslots.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "mme/eqarea.h"
#include "reml/iteration.h"
#include "report/inverse_outputs.h"
#include "support/capture.h"
#include "support/itfix.h"
#include "support/refmodel.h"
#include "support/workfolder.h"

namespace {

using kvref::Canned;
using kvref::Mat;
namespace units = kv::units;

kvref::Model away(Canned c) {
  kvref::Model m = kvref::canned(c, 5);
  for (size_t k = 0; k < m.theta.size(); ++k) m.theta[k] *= 1.0 + 0.05 * double(k + 1);
  return m;
}

// The sparse inverse a pass leaves.
InverseRows inverse_of(itfix::Fixture& f) {
  const EqArea area = f.area_after_pass();
  InverseRows c;
  c.dense = area.value.sub(1, area.ldense);
  c.values = area.nodes;
  c.pairs = area.pairs;
  c.ptr = f.a.eqs.rowptr.sub(1, f.a.eqs.neq);
  c.neqd = area.neqd;
  c.neq = f.a.eqs.neq;
  return c;
}

struct Cii {
  int64_t row, col;
  double v;
};
std::vector<Cii> parse(const std::string& text) {
  std::vector<Cii> out;
  std::istringstream in(text);
  Cii c{};
  while (in >> c.row >> c.col >> c.v) out.push_back(c);
  return out;
}

struct Terms {
  std::vector<int32_t> sizes, flags, neword;
  InverseTerms view() {
    InverseTerms t;
    t.nterms = int32_t(sizes.size());
    t.sizes = kv::IntView(sizes.data(), t.nterms, "sizes");
    t.flags = kv::IntView(flags.data(), t.nterms, "flags");
    t.neword = kv::IntView(neword.data(), t.nterms, "neword");
    return t;
  }
};

class InverseOutputs : public ::testing::Test {
 protected:
  InverseOutputs() {
    alphacommon::factor(1) = "mu";
    alphacommon::factor(2) = "variety";
    alphacommon::factor(3) = "block";
  }
  // The .cii file is opened by name even while its stream is captured: it
  // is made in a folder of the test's own, not where the tests were started.
  kvtest::WorkFolder folder;
  kvtest::Capture capture{units::kListing, units::kCii, units::kScreen};
};

TEST_F(InverseOutputs, CamatListsTheFlaggedTerms) {
  Terms t{{1, 3, 2}, {0, 1, 0}, {1, 2, 3}};
  camat(t.view());
  EXPECT_EQ(capture.take(units::kListing),
            " Model Term                  Size      First:Last\n"
            " mu                             1       2       2\n"
            " block                          2       6       7\n");
}

// Every element written for all sparse equations is the dense inverse
// times the scale (to the nine digits of the layout); stored zeros are
// left out; the rows of the leverage are d' C^-1 d times the scale.
TEST_F(InverseOutputs, CiiAndLeveragesEqualTheDenseInverse) {
  for (Canned cn : {Canned::scalar_diag, Canned::pedigree_term, Canned::us_term}) {
    for (int dense : {0, 1}) {
      SCOPED_TRACE(std::string(kvref::canned_name(cn)) + (dense ? " dense X" : ""));
      const kvref::Model m = away(cn);
      const kvref::Fit ref = kvref::fit(m);
      itfix::Converted cv = itfix::from_model(m, dense ? 1 + m.p() : 1);
      cv.b.codes[size_t(cv.b.section_param - 1)] = 4;
      itfix::Fixture f(cv.b);
      ASSERT_EQ(f.run(1), fault::kStopBeforeUpd);
      const InverseRows c = inverse_of(f);
      const double scale = 2.5;
      auto cinv = [&](int64_t e, int64_t k) { return ref.cinv(int(e - 1), int(k - 1)); };
      if (!dense) {
        Terms t{{m.p(), m.q()}, {0, 0}, {1, 2}};
        capture.take(units::kCii);
        aircinv(t.view(), 1, scale, c, "job");
        const std::vector<Cii> got = parse(capture.take(units::kCii));
        int64_t diag = 0;
        for (const Cii& x : got) {
          const double want = cinv(x.row + 1, x.col + 1) * scale;
          EXPECT_NEAR(x.v, want, 5e-9 * std::fabs(want)) << x.row << " " << x.col;
          EXPECT_NE(x.v, 0.0);
          EXPECT_LE(x.col, x.row);
          diag += x.col == x.row;
        }
        EXPECT_EQ(diag, m.neq() - 1);
      }
      // Leverages of every row.
      std::vector<double> hat(size_t(m.nrec()), -1.0), res(size_t(m.nrec()), 0.0);
      DesignRows d{m.nrec(), f.a.eqs.coef, f.a.eqs.eqn, f.a.eqs.key};
      airhat(d, f.a.results.pev, kv::RealView(res.data(), m.nrec(), "res"),
             kv::RealView(hat.data(), m.nrec(), "hat"), scale, kv::kMissing, c);
      for (int r = 1; r <= m.nrec(); ++r) {
        double h = 0.0;
        for (const auto& [e, a] : m.design_row(r))
          for (const auto& [k, b] : m.design_row(r))
            if (e > 1 && k > 1) h += a * b * cinv(e, k);
        EXPECT_NEAR(hat[size_t(r - 1)], h * scale, 1e-10 * h * scale) << r;
      }
    }
  }
}

// A hand-made inverse: 14 equations, the first 10 dense; rows 11..14 sparse.
struct Small {
  std::vector<double> dense = std::vector<double>(55, 0.0), values;
  std::vector<int32_t> pairs;
  std::vector<int64_t> ptr = std::vector<int64_t>(14, 0);
  // Row e's stored (column, value) pairs, diagonal first, columns falling.
  void row(int32_t e, std::vector<std::pair<int32_t, double>> cells) {
    for (const auto& [col, v] : cells) {
      pairs.push_back(col);
      pairs.push_back(0);
      values.push_back(v);
    }
    ptr[size_t(e - 1)] = int64_t(values.size());
    for (int32_t k = e + 1; k <= 14; ++k) ptr[size_t(k - 1)] = ptr[size_t(e - 1)];
  }
  InverseRows view() {
    InverseRows c;
    c.dense = kv::RealView(dense.data(), 55, "dense");
    c.values = kv::RealView(values.data(), int64_t(values.size()), "values");
    c.pairs = kv::PairView{kv::IntView(pairs.data(), int64_t(pairs.size()), "pairs")};
    c.ptr = kv::Int64View(ptr.data(), 14, "ptr");
    c.neqd = 10;
    c.neq = 14;
    return c;
  }
};

// !CINV of a term with equations 12..14 while 10 are dense: rows and
// columns numbered 1..3, columns below 12 left out, zeros written; the
// listing names the term.  The dense part and a position beyond the terms
// give no file.
TEST_F(InverseOutputs, CiiOfOneTerm) {
  Small s;
  s.row(11, {{11, 9.0}, {3, 1.0}});
  s.row(12, {{12, 4.0}, {11, 0.5}, {5, 0.25}});
  s.row(13, {{13, 3.0}, {12, 0.0}});
  s.row(14, {{14, 2.0}, {13, 0.125}, {12, -1.0}});
  Terms t{{10, 3}, {0, 0}, {1, 2}};
  aircinv(t.view(), 2, 2.0, s.view(), "job rest");
  using kv::ffmt::G;
  using kv::ffmt::I;
  auto line = [](int r, int c, double v) { return I(r, 6) + I(c, 6) + G(v, 18, 9) + "\n"; };
  EXPECT_EQ(capture.take(units::kCii), line(1, 1, 8.0) + line(2, 1, 0.0) + line(2, 2, 6.0) +
                                           line(3, 1, -2.0) + line(3, 2, 0.25) + line(3, 3, 4.0));
  EXPECT_EQ(capture.take(units::kListing),
            " Equations 1 to 3 in the .cii file pertain to " + kv::ffmt::A(alphacommon::factor(2).view(), 48) +
                "\n");
  // All sparse equations: stored zeros are left out.
  aircinv(t.view(), 1, 1.0, s.view(), "job");
  const std::vector<Cii> all = parse(capture.take(units::kCii));
  EXPECT_EQ(all.size(), 7u);
  for (const Cii& x : all) EXPECT_NE(x.v, 0.0);
  // In the dense part, or beyond the terms: nothing.
  aircinv(t.view(), 3, 1.0, s.view(), "job");
  Terms d{{5, 5, 3}, {0, 0, 0}, {1, 2, 3}};
  aircinv(d.view(), 2, 1.0, s.view(), "job");
  EXPECT_EQ(capture.take(units::kCii), "");
}

// Row and column numbers above 999999 are written in full.
TEST_F(InverseOutputs, CiiIndicesAboveSixDigits) {
  const int32_t neq = 1000003;
  std::vector<int64_t> ptr(size_t(neq), 0);
  std::vector<double> values{5.0, 1.5};
  std::vector<int32_t> pairs{neq, 0, neq - 1, 0};
  ptr[size_t(neq - 1)] = 2;
  InverseRows c;
  c.dense = kv::RealView(values.data(), 1, "dense");
  c.values = kv::RealView(values.data(), 2, "values");
  c.pairs = kv::PairView{kv::IntView(pairs.data(), 4, "pairs")};
  c.ptr = kv::Int64View(ptr.data(), neq, "ptr");
  c.neqd = 1;
  c.neq = neq;
  Terms t{{neq - 1}, {0}, {1}};
  aircinv(t.view(), 1, 1.0, c, "job");
  const std::vector<Cii> got = parse(capture.take(units::kCii));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].row, neq - 1);
  EXPECT_EQ(got[0].col, neq - 2);
  EXPECT_EQ(got[1].row, neq - 1);
  EXPECT_EQ(got[1].col, neq - 1);
}

// Leverage edge cases: an entry whose equation is aliased (pev 0) gives 0;
// one dense entry of coefficient 2 with D = 0.5 gives 2 scale; a missing
// response gives the missing value in hat and residual.
TEST_F(InverseOutputs, LeverageEdgeCases) {
  Small s;
  s.dense[size_t(kv::packed_lower(2, 2) - 1)] = 0.5;
  s.row(11, {{11, 9.0}});
  // Rows: keys 0, 3, 6; each response then one pair and an end mark.
  std::vector<double> coef{1.0, 2.0, 0, 1.0, 4.0, 0, kv::kMissing, 1.0, 0};
  std::vector<int32_t> eqn{1, 2, 0, 1, 11, 0, 1, 2, 0};
  std::vector<int64_t> key{0, 3, 6};
  std::vector<double> pev(14, 1.0), hat(3, -1.0), res(3, 7.0);
  pev[10] = 0.0;
  DesignRows d{3, kv::RealView(coef.data(), 9, "coef"), kv::IntView(eqn.data(), 9, "eqn"),
               kv::Int64View(key.data(), 3, "key")};
  airhat(d, kv::RealView(pev.data(), 14, "pev"), kv::RealView(res.data(), 3, "res"),
         kv::RealView(hat.data(), 3, "hat"), 3.0, kv::kMissing, s.view());
  EXPECT_EQ(hat[0], 2.0 * 3.0);
  EXPECT_EQ(hat[1], 0.0);
  EXPECT_EQ(hat[2], kv::kMissing);
  EXPECT_EQ(res[2], kv::kMissing);
  EXPECT_EQ(res[0], 7.0);
}


// Leverages of many records shared among threads: the same values, bit for
// bit, as one thread gives, and each equal to d' C d summed over the stored
// cells of a hand-made inverse (dense part, sparse rows, missing responses
// and aliased equations mixed through the blocks of records).
TEST_F(InverseOutputs, LeveragesOnThreadsEqualOneThread) {
  Small s;
  for (int32_t i = 1; i <= 10; ++i)
    for (int32_t j = 1; j <= i; ++j) s.dense[size_t(kv::packed_lower(i, j) - 1)] = i == j ? 2.0 + 0.1 * i : 0.01 * (i + j);
  s.row(11, {{11, 9.0}, {3, 1.0}});
  s.row(12, {{12, 4.0}, {11, 0.5}, {5, 0.25}});
  s.row(13, {{13, 3.0}, {12, 0.75}});
  s.row(14, {{14, 2.0}, {13, 0.125}, {12, -1.0}, {2, 0.5}});
  const InverseRows c = s.view();
  const auto cell = [&](int32_t e, int32_t k) {
    const int32_t hi = std::max(e, k), lo = std::min(e, k);
    if (hi <= 10) return s.dense[size_t(kv::packed_lower(hi, lo) - 1)];
    for (int64_t q = c.ptr(hi); q > c.ptr(hi - 1); --q)
      if (c.pairs(1, q) == lo) return c.values(q);
    return 0.0;
  };
  std::vector<double> pev(14, 1.0);
  pev[6] = 0.0;  // equation 7 aliased
  const int64_t n = 30011;
  std::vector<double> coef;
  std::vector<int32_t> eqn;
  std::vector<int64_t> key;
  std::vector<std::vector<std::pair<int32_t, double>>> rows;
  for (int64_t r = 0; r < n; ++r) {
    // Two to four rising equations drawn from 2..14, a missing response now and then.
    std::vector<std::pair<int32_t, double>> row;
    int32_t e = 2 + int32_t(r % 5);
    for (int32_t t = 0; t < 2 + int32_t(r % 3) && e <= 14; ++t, e += 1 + int32_t((r + t) % 4))
      row.push_back({e, 0.5 + 0.125 * double((r + 3 * t) % 7)});
    key.push_back(int64_t(coef.size()));
    coef.push_back(r % 997 == 0 ? kv::kMissing : 1.0);
    eqn.push_back(1);
    for (const auto& [q, v] : row) {
      eqn.push_back(q);
      coef.push_back(v);
    }
    eqn.push_back(0);
    coef.push_back(0.0);
    rows.push_back(row);
  }
  DesignRows d{n, kv::RealView(coef.data(), int64_t(coef.size()), "coef"),
               kv::IntView(eqn.data(), int64_t(eqn.size()), "eqn"), kv::Int64View(key.data(), n, "key")};
  const int before = omp_get_max_threads();
  std::vector<std::vector<double>> hats;
  for (int threads : {1, 4, 3}) {
    omp_set_num_threads(threads);
    std::vector<double> hat(size_t(n), -1.0), res(size_t(n), 7.0);
    airhat(d, kv::RealView(pev.data(), 14, "pev"), kv::RealView(res.data(), n, "res"),
           kv::RealView(hat.data(), n, "hat"), 1.5, kv::kMissing, c);
    hats.push_back(hat);
  }
  omp_set_num_threads(before);
  for (int64_t r = 0; r < n; ++r) {
    const size_t i = size_t(r);
    ASSERT_EQ(hats[1][i], hats[0][i]) << "record " << r + 1;
    ASSERT_EQ(hats[2][i], hats[0][i]) << "record " << r + 1;
    if (r % 997 == 0) {
      EXPECT_EQ(hats[0][i], kv::kMissing);
      continue;
    }
    double h = 0.0;
    for (const auto& [e, a] : rows[i])
      for (const auto& [k, b] : rows[i])
        if (pev[size_t(std::max(e, k) - 1)] != 0.0) h += a * b * cell(e, k);
    ASSERT_NEAR(hats[0][i], 1.5 * h, 1e-13 * std::max(1.0, std::fabs(h))) << "record " << r + 1;
  }
}

// Leverages read from one long sparse row: row 200 holds its diagonal and
// every third column below it (columns falling, as the inverse stores them),
// the other sparse rows only their diagonal.  Each record's d' C d, summed
// by hand over the stored cells, must come out whatever the place of its
// columns in the long row: at its start, in its middle, at its end, or
// absent from it.
TEST_F(InverseOutputs, LeveragesFindEveryCellOfALongRow) {
  const int32_t neq = 200;
  std::vector<double> dense{0.0}, values;
  std::vector<int32_t> pairs;
  std::vector<int64_t> ptr(size_t(neq), 0);
  const auto cell = [](int32_t e, int32_t k) { return e == k ? 1.0 + 0.01 * e : 0.001 * (e + 3 * k); };
  const auto stored = [](int32_t e, int32_t k) { return e == k || (e == 200 && k % 3 == 0); };
  for (int32_t e = 2; e <= neq; ++e) {
    for (int32_t k = e; k >= 2; --k) {
      if (!stored(e, k)) continue;
      pairs.push_back(k);
      pairs.push_back(0);
      values.push_back(cell(e, k));
    }
    ptr[size_t(e - 1)] = int64_t(values.size());
  }
  InverseRows c;
  c.dense = kv::RealView(dense.data(), 1, "dense");
  c.values = kv::RealView(values.data(), int64_t(values.size()), "values");
  c.pairs = kv::PairView{kv::IntView(pairs.data(), int64_t(pairs.size()), "pairs")};
  c.ptr = kv::Int64View(ptr.data(), neq, "ptr");
  c.neqd = 1;
  c.neq = neq;
  const std::vector<std::vector<int32_t>> records = {{3, 200},        {2, 200},       {4, 200},
                                                     {198, 200},      {199, 200},     {3, 99, 150, 200},
                                                     {2, 5, 6, 198, 200}, {100, 101, 102, 200}, {7, 57, 171},
                                                     {200}};
  std::vector<double> coef;
  std::vector<int32_t> eqn;
  std::vector<int64_t> key;
  for (const auto& r : records) {
    key.push_back(int64_t(coef.size()));
    coef.push_back(1.0);
    eqn.push_back(1);
    for (const int32_t e : r) {
      coef.push_back(0.5 + 0.25 * (e % 5));
      eqn.push_back(e);
    }
    coef.push_back(0.0);
    eqn.push_back(0);
  }
  const int64_t n = int64_t(records.size());
  std::vector<double> pev(size_t(neq), 1.0), hat(size_t(n), -1.0), res(size_t(n), 0.0);
  DesignRows d{n, kv::RealView(coef.data(), int64_t(coef.size()), "coef"),
               kv::IntView(eqn.data(), int64_t(eqn.size()), "eqn"), kv::Int64View(key.data(), n, "key")};
  airhat(d, kv::RealView(pev.data(), neq, "pev"), kv::RealView(res.data(), n, "res"),
         kv::RealView(hat.data(), n, "hat"), 2.0, kv::kMissing, c);
  for (size_t r = 0; r < records.size(); ++r) {
    double h = 0.0;
    for (const int32_t e : records[r])
      for (const int32_t k : records[r]) {
        const int32_t hi = std::max(e, k), lo = std::min(e, k);
        if (stored(hi, lo)) h += (0.5 + 0.25 * (e % 5)) * (0.5 + 0.25 * (k % 5)) * cell(hi, lo);
      }
    EXPECT_NEAR(hat[r], 2.0 * h, 1e-14 * h) << "record " << r + 1;
  }
}

}  // namespace

namespace {

// The leverage of one design row as a plain walk gives it: each sparse row
// searched one entry at a time upwards in column from its smallest, the
// terms added in the order of the entries.  Bit for bit what airhat must
// give, however it finds the cells.
double walked_leverage(const DesignRows& d, int64_t s, const std::vector<double>& pev, const InverseRows& c) {
  double h = 0.0;
  for (int64_t j = s + 2; j <= d.eqn.size() && d.eqn(j) >= 2; ++j) {
    const int32_t cj = d.eqn(j);
    const double vj = d.coef(j);
    if (pev[size_t(cj - 1)] == 0.0) continue;
    if (cj <= c.neqd) {
      double cross = 0.0;
      for (int64_t l = s + 2; l < j; ++l) cross += d.coef(l) * c.dense(kv::packed_lower(cj, d.eqn(l)));
      h += vj * vj * c.dense(kv::packed_lower(cj, cj)) + 2.0 * vj * cross;
      continue;
    }
    int64_t q = c.ptr(cj);
    const int64_t stop = c.ptr(cj - 1);
    for (int64_t l = s + 2; l <= j; ++l) {
      const int32_t cl = d.eqn(l);
      while (q > stop && c.pairs(1, q) < cl) --q;
      if (q <= stop) break;
      if (c.pairs(1, q) != cl) continue;
      h += (l == j ? 1.0 : 2.0) * vj * d.coef(l) * c.values(q);
    }
  }
  return h;
}

// Sparse rows of every shape the cells are looked for in: full rows (every
// column from the first up to the diagonal), rows with gaps, rows that
// start above the first column, rows that hold a column twice, and rows
// stored out of column order.  Records share their last equation in long
// runs and short ones, hold an equation twice now and then, and some have
// no response or an aliased equation.  On 1 to 4 threads every leverage is
// the walk's, bit for bit.
TEST_F(InverseOutputs, LeveragesOfEveryRowShapeEqualTheWalk) {
  const int32_t neqd = 4, neq = 160;
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> dense(size_t(kv::packed_size(int64_t{neqd})), 0.0), values;
  for (double& v : dense) v = u(rng);
  std::vector<int32_t> pairs;
  std::vector<int64_t> ptr(size_t(neq), 0);
  for (int32_t e = neqd + 1; e <= neq; ++e) {
    // Columns rising as the place falls: the diagonal first.
    std::vector<int32_t> cols;
    const int shape = e % 6;
    for (int32_t k = e; k >= 1; --k) {
      const bool keep = shape == 0 || shape == 5 ? true                    // full
                        : shape == 1               ? k == e || rng() % 3 == 0  // gaps
                        : shape == 2               ? k >= e / 2            // starts above the first column
                                                   : k == e || rng() % 2 == 0;
      if (!keep) continue;
      cols.push_back(k);
      if (shape == 3 && rng() % 5 == 0) cols.push_back(k);  // a column held twice
    }
    if (shape == 4 && cols.size() > 3) std::swap(cols[1], cols[cols.size() - 2]);  // out of order
    for (const int32_t k : cols) {
      pairs.push_back(k);
      pairs.push_back(0);
      values.push_back(u(rng));
    }
    ptr[size_t(e - 1)] = int64_t(values.size());
  }
  for (int32_t e = 1; e <= neqd; ++e) ptr[size_t(e - 1)] = 0;
  InverseRows c;
  c.dense = kv::RealView(dense.data(), int64_t(dense.size()), "dense");
  c.values = kv::RealView(values.data(), int64_t(values.size()), "values");
  c.pairs = kv::PairView{kv::IntView(pairs.data(), int64_t(pairs.size()), "pairs")};
  c.ptr = kv::Int64View(ptr.data(), neq, "ptr");
  c.neqd = neqd;
  c.neq = neq;
  std::vector<double> pev(size_t(neq), 1.0);
  pev[size_t(37 - 1)] = 0.0;
  pev[size_t(3 - 1)] = 0.0;

  const int64_t n = 24000;
  std::vector<double> coef;
  std::vector<int32_t> eqn;
  std::vector<int64_t> key;
  for (int64_t r = 0; r < n; ++r) {
    // The last equation: one of a few (long runs), or any (runs of one or two).
    const int32_t last = r % 3 == 0 ? int32_t(neqd + 1 + rng() % (neq - neqd)) : int32_t(neq - 12 + r % 13);
    std::vector<int32_t> row;
    for (int32_t t = 0; t < 3; ++t) row.push_back(int32_t(2 + rng() % (last - 1)));
    row.push_back(last);
    if (r % 11 == 0) row.push_back(last);  // the last equation twice
    std::sort(row.begin(), row.end());
    key.push_back(int64_t(coef.size()));
    coef.push_back(r % 541 == 0 ? kv::kMissing : 1.0);
    eqn.push_back(1);
    for (const int32_t e : row) {
      eqn.push_back(e);
      coef.push_back(u(rng));
    }
    eqn.push_back(0);
    coef.push_back(0.0);
  }
  DesignRows d{n, kv::RealView(coef.data(), int64_t(coef.size()), "coef"),
               kv::IntView(eqn.data(), int64_t(eqn.size()), "eqn"), kv::Int64View(key.data(), n, "key")};
  const int before = omp_get_max_threads();
  for (int threads : {1, 2, 3, 4}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    std::vector<double> hat(size_t(n), -1.0), res(size_t(n), 7.0);
    airhat(d, kv::RealView(pev.data(), neq, "pev"), kv::RealView(res.data(), n, "res"),
           kv::RealView(hat.data(), n, "hat"), 1.25, kv::kMissing, c);
    int bad = 0;
    for (int64_t r = 0; r < n && bad < 10; ++r) {
      const double want = coef[size_t(key[size_t(r)])] == kv::kMissing
                              ? kv::kMissing
                              : walked_leverage(d, key[size_t(r)], pev, c) * 1.25;
      EXPECT_EQ(hat[size_t(r)], want) << "record " << r + 1;
      bad += hat[size_t(r)] != want;
    }
  }
  omp_set_num_threads(before);
}

}  // namespace
