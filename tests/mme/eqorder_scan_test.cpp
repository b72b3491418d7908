// The wide kernels of the ordering's merges give exactly what the plain ones
// give, on rows of every length about the lane widths, cut anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mme/eqorder_scan.h"

namespace {

// Only the forms that can run here are returned. With none the list is empty and the loops over it
// do nothing.
std::vector<eqscan::Width> wide_forms() {
  std::vector<eqscan::Width> w;
  for (eqscan::Width f : {eqscan::kAvx2, eqscan::kAvx512}) {
    if (eqscan::runs(f)) w.push_back(f);
  }
  return w;
}

// An ascending row of m columns from `first`, with gaps where `gaps` says.
std::vector<int32_t> row_of(int32_t m, int32_t first, bool gaps, std::mt19937& rng) {
  std::vector<int32_t> r(static_cast<size_t>(m));
  int32_t c = first;
  for (int32_t k = 0; k < m; ++k) {
    r[static_cast<size_t>(k)] = c;
    // Steps are 1 to 4 with gaps and 1 without, so the row is strictly ascending either way.
    c += gaps ? 1 + static_cast<int32_t>(rng() % 4) : 1;
  }
  return r;
}

TEST(EqorderScan, ScanFindsTheMembersAndPlacedEntriesThePlainScanFinds) {
  std::mt19937 rng(7u);
  for (eqscan::Width w : wide_forms()) {
    for (int32_t m = 0; m <= 40; ++m) {
      for (bool gaps : {false, true}) {
        const std::vector<int32_t> row = row_of(m, 1, gaps, rng);
        // An empty row still gets a top of 1, so the state array and the values of `last` are
        // defined for m = 0.
        const int32_t top = m > 0 ? row.back() : 1;
        // Every state a column can have (0 none, 1 placed, 2 member, 3 a
        // placed member), three readable bytes beyond the largest.
        std::vector<uint8_t> state(static_cast<size_t>(top) + 4, 0);
        for (int32_t c = 0; c <= top; ++c) state[static_cast<size_t>(c)] = static_cast<uint8_t>(rng() % 4);
        // last below the row, at each entry, between entries, above the row.
        std::vector<int32_t> lasts = {0, top + 5};
        for (int32_t c : row) lasts.insert(lasts.end(), {c, c + 1});
        for (int32_t last : lasts) {
          SCOPED_TRACE("form " + std::to_string(w) + " m " + std::to_string(m) + " gaps " +
                       std::to_string(gaps) + " last " + std::to_string(last));
          std::vector<int32_t> hp(static_cast<size_t>(m) + 1, -1), hw = hp, vp = hp, vw = hp, dp, dw;
          int32_t kp = 0, kw = 0;
          const int32_t ip = eqscan::scan(eqscan::kPlain, row.data(), 0, m, last, state.data(),
                                          hp.data(), vp.data(), kp, dp);
          // The wide form may stop before the plain one and leave the rest undone. The plain scan
          // then goes on from `stop` with the same count and the same placed list, so its entries
          // are appended: after a stop at 16 it begins with entry 16.
          const int32_t stop = eqscan::scan(w, row.data(), 0, m, last, state.data(), hw.data(),
                                            vw.data(), kw, dw);
          ASSERT_LE(stop, ip);
          const int32_t iw = eqscan::scan(eqscan::kPlain, row.data(), stop, m, last, state.data(),
                                          hw.data(), vw.data(), kw, dw);
          EXPECT_EQ(iw, ip);
          ASSERT_EQ(kw, kp);
          EXPECT_TRUE(std::equal(hp.begin(), hp.begin() + kp, hw.begin()));
          EXPECT_TRUE(std::equal(vp.begin(), vp.begin() + kp, vw.begin()));
          // The first output holds positions in the row, the second the columns found there.
          for (int32_t q = 0; q < kp; ++q) EXPECT_EQ(vp[q], row[hp[q]]);
          EXPECT_EQ(dw, dp);
        }
      }
    }
  }
}

TEST(EqorderScan, LowerBoundsAreThoseOfTheSearch) {
  std::mt19937 rng(11u);
  for (eqscan::Width w : wide_forms()) {
    for (int32_t m = 0; m <= 40; ++m) {
      const std::vector<int32_t> row = row_of(m, 3, true, rng);
      const int32_t top = m > 0 ? row.back() : 3;
      // Keys below, in, between and above the row; the searched part ends
      // anywhere from the start to the end.
      std::vector<int32_t> keys;
      for (int32_t t = 0; t <= top + 3; ++t) {
        // Dropping about a third of the keys at random varies their number and spacing while they
        // stay ascending.
        if (rng() % 3 != 0) keys.push_back(t);
      }
      for (int32_t lo : {0, m / 3}) {
        for (int32_t hi = lo; hi <= m; ++hi) {
          // Keys whose place is within lo..hi, as the callers ask.
          std::vector<int32_t> in;
          for (int32_t t : keys) {
            // Keys at or below the entry before lo belong further left and are left out. With a
            // row 3, 5, 8 and lo = 1, key 3 has place 0 and is dropped, while 4 has place 1 and
            // stays.
            if (lo == 0 || t > row[static_cast<size_t>(lo) - 1]) in.push_back(t);
          }
          const int32_t n = static_cast<int32_t>(in.size());
          std::vector<int32_t> op(static_cast<size_t>(n) + 1, -1), ow = op;
          eqscan::lower_bounds(eqscan::kPlain, row.data(), lo, hi, in.data(), n, op.data());
          eqscan::lower_bounds(w, row.data(), lo, hi, in.data(), n, ow.data());
          EXPECT_EQ(ow, op) << "form " << w << " m " << m << " lo " << lo << " hi " << hi;
          // The single search takes no lower limit, so it is comparable only when the range starts
          // at 0.
          if (lo == 0) {
            for (int32_t j = 0; j < n; ++j) {
              EXPECT_EQ(eqscan::lower_bound(row.data(), hi, in[j]), op[j]) << "key " << in[j];
            }
          }
        }
      }
    }
  }
}

TEST(EqorderScan, CommonStartEndsAtTheFirstDifference) {
  for (eqscan::Width w : wide_forms()) {
    for (int32_t n = 0; n <= 40; ++n) {
      std::vector<int32_t> a(static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i) a[static_cast<size_t>(i)] = 3 * i + 1;
      // Differing at each place in turn, and nowhere.
      for (int32_t d = 0; d <= n; ++d) {
        std::vector<int32_t> b = a;
        // Only place d changes and later places agree again, so a kernel must report the first
        // difference in a lane. For 1, 4, 7 against 1, 5, 7 the result is 1; with d = n nothing
        // differs and the result is n.
        if (d < n) ++b[static_cast<size_t>(d)];
        EXPECT_EQ(eqscan::same_prefix(w, a.data(), b.data(), n), d) << "form " << w << " n " << n;
        EXPECT_EQ(eqscan::same_prefix(eqscan::kPlain, a.data(), b.data(), n), d);
      }
    }
  }
}

TEST(EqorderScan, SplitKeepsTheLogOrderAndTheLeastAbove) {
  std::mt19937 rng(13u);
  for (eqscan::Width w : wide_forms()) {
    for (size_t len = 0; len <= 40; ++len) {
      std::vector<int32_t> log(len + 3);
      for (int32_t& p : log) p = 1 + static_cast<int32_t>(rng() % 100);
      for (size_t from : {size_t{0}, size_t{3}}) {
        // The log is three longer than len, so both starts give len entries: from 0 three unread
        // entries follow, and from 3 the range ends with the log.
        const size_t to = std::min(from + len, log.size());
        // Values in the log are 1 to 100, so 0 lies below all of them and 100 has none above it.
        // INT32_MAX - 1 is the largest value for which last + 1 still fits.
        for (int32_t last : {0, 1, 37, 50, 99, 100, INT32_MAX - 1}) {
          // Sixteen spare places leave room for a full 512-bit vector of 32-bit values behind the
          // kept entries; only the first np are compared.
          std::vector<int32_t> lp(len + 16, -1), lw = lp;
          int32_t np = -1, nw = -1;
          const int32_t ap = eqscan::split(eqscan::kPlain, log.data(), from, to, last, lp.data(), np);
          // Unlike the scan, the wide split gets no plain follow-up, so it has to finish the
          // range, tail included, by itself.
          const int32_t aw = eqscan::split(w, log.data(), from, to, last, lw.data(), nw);
          SCOPED_TRACE("form " + std::to_string(w) + " len " + std::to_string(len) + " from " +
                       std::to_string(from) + " last " + std::to_string(last));
          EXPECT_EQ(aw, ap);
          ASSERT_EQ(nw, np);
          EXPECT_TRUE(std::equal(lp.begin(), lp.begin() + np, lw.begin()));
        }
      }
    }
  }
}

}  // namespace
