// A pass that runs out of work area and is run again with a larger one, as
// the driver does on status 6 (and the benchmark on the absorption's
// overflows too): the relationship log-determinant that the short area
// could only approximate must be computed exactly in the pass that
// succeeds, and the Warnings of the approximation must not be left in the
// store for the report of the pass that succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/messages.h"
#include "foundation/units.h"
#include "sparse/sparseelim.h"
#include "sparse/zkvxxail.h"
#include "support/capture.h"
#include "support/itfix.h"

namespace {

namespace units = kv::units;

// Records on a herd and on a cell of a k x k field whose cells' inverse
// covariance couples each cell to its four neighbours (diagonal 5,
// neighbours -1: diagonally dominant, so positive definite).  The cells
// all have the same number of neighbours, so an elimination in the order of
// the initial row counts sweeps the field row by row and fills a band of k
// columns, far more than the equation order of the pass needs.
itfix::Builder field_model(int32_t k, int32_t nherd, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> herd(1, nherd);
  std::normal_distribution<double> z(0.0, 1.0);
  const int32_t n = k * k, c0 = 1 + nherd;
  itfix::Builder b;
  b.neq = c0 + n;
  std::vector<std::map<int32_t, double>> rows(size_t(n) + 1);
  for (int32_t i = 1; i <= k; ++i)
    for (int32_t j = 1; j <= k; ++j) {
      const int32_t c = (i - 1) * k + j;
      if (j > 1) rows[size_t(c)][c - 1] = -1.0;
      if (i > 1) rows[size_t(c)][c - k] = -1.0;
      rows[size_t(c)][c] = 5.0;
      b.y.push_back(10.0 + z(rng));
      b.rows.push_back({{1 + herd(rng), 1.0}, {c0 + c, 1.0}});
    }
  const int32_t r1 = b.add_record(itfix::sparse_record(rows));
  b.term_eqs = {nherd, n};
  b.term_code = {0, 10000 + 2};
  b.term_levels = {0, 0};
  b.add_param(kv::kMissing, 0);
  b.add_param(0.0, 0);
  const int32_t pa = b.add_param(0.5, 2);
  b.section_param = b.add_param(1.0, 1);
  b.add_comp({n, 0, 0, 0, 0});
  b.add_comp({n, -r1, pa, 1, 0});
  return b;
}

bool out_of_room(int32_t st) {
  return st == 6 || st == fault::kXxaiShuffleOverflow || st == fault::kXxaiSetupOverflow ||
         st == fault::kXxaiBlockScratch;
}

constexpr const char* kApprox = "Not enough workspace to calculate LogDet of GIV matrix";

struct Attempt {
  int64_t lx = 0;
  int32_t status = 0;
  bool approximated = false;
  double loglik = 0.0;
  double header = 0.0;  // the relationship record's log-determinant word after the pass
  std::string messages;
};

// One whole first iteration in a work area of lx words, the stored
// messages of the pass examined and then cleared, as the driver does before
// it runs the job again.
Attempt attempt(const itfix::Builder& b, int64_t lx) {
  itfix::Fixture f(b, lx);
  f.with_update = true;
  Attempt a;
  a.lx = lx;
  a.status = f.run(1);
  a.approximated = kvtest::stored(0, kApprox);
  a.loglik = f.a.results.loglik;
  a.header = f.x[0];
  for (const kvtest::StoredMessage& m : kvtest::stored_messages()) a.messages += " | " + m.text;
  zkverror("", 0);
  return a;
}

TEST(WorkAreaRetry, ApproximatedLogDetOfAFailedPassDoesNotReachTheResult) {
  kvtest::Capture capture{units::kScreen};
  zkverror("", 0);
  const itfix::Builder b = field_model(30, 20, 20261214);

  // Reference: a first area big enough for everything.
  const Attempt big = attempt(b, 0);
  ASSERT_EQ(big.status, 0);
  ASSERT_FALSE(big.approximated);

  // From an area too small for anything, grown by a quarter at a time
  // until the pass completes; the approximation must have been met by a
  // pass that then failed for room, and the pass that completes must give
  // the reference's LogL, without the Warnings.
  std::vector<Attempt> tried;
  int64_t lx = 20000;
  for (int k = 0; k < 60; ++k, lx += lx / 4) {
    tried.push_back(attempt(b, lx));
    if (!out_of_room(tried.back().status)) break;
  }
  std::string log;
  for (const Attempt& a : tried)
    log += std::to_string(a.lx) + ": status " + std::to_string(a.status) +
           (a.approximated ? " approximated" : "") + a.messages + "\n";
  const Attempt& last = tried.back();
  ASSERT_EQ(last.status, 0) << log;
  EXPECT_TRUE(std::any_of(tried.begin(), tried.end() - 1,
                          [](const Attempt& a) { return a.approximated; }))
      << "no failed pass met the approximation\n" << log;
  EXPECT_FALSE(last.approximated) << log;
  EXPECT_NEAR(last.loglik, big.loglik, 1e-9 * std::fabs(big.loglik)) << log;

  // Why the store must be fresh: the failed pass left its approximation in
  // the record's header word, which a later pass takes as the value.  A
  // rerun that kept that store would report another LogL.
  const auto failed = std::find_if(tried.begin(), tried.end(),
                                   [](const Attempt& a) { return a.approximated; });
  ASSERT_NE(failed, tried.end());
  itfix::Fixture kept(b, last.lx);
  kept.with_update = true;
  kept.x[0] = failed->header;
  ASSERT_EQ(kept.run(1), 0);
  EXPECT_FALSE(kvtest::stored(0, kApprox));
  EXPECT_GT(std::fabs(kept.a.results.loglik - big.loglik), 1e-3);
  zkverror("", 0);
}

}  // namespace
