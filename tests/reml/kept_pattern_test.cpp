// Whole iterations with the assembly's kept pattern against the same
// iterations inserting element by element: the pattern is recorded in the
// first and replayed in the later ones, while the update moves the
// parameters, and every figure of every iteration must be the same to the
// last bit (the log-likelihood, log|C|, the solutions, the parameters, the
// AI matrix).  Models: every residual path (diagonal, weighted, direct
// product, multivariate with missing traits), relationship and structured
// G terms, and a crossed model whose coarse rows meet many levels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/messages.h"
#include "foundation/units.h"
#include "mme/asmpattern.h"
#include "reml/iteration.h"
#include "support/capture.h"
#include "support/itfix.h"
#include "support/refmodel.h"

namespace {

using kvref::Canned;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Three iterations of b with and without the kept pattern, side by side.
void expect_same_iterations(const itfix::Builder& b, const std::string& what) {
  kvtest::Capture capture{kv::units::kScreen};
  itfix::Fixture plain(b), kept(b);
  plain.with_update = kept.with_update = true;
  AsmPattern pattern;
  kept.a.pattern = &pattern;
  for (int32_t it = 1; it <= 3; ++it) {
    const std::string at = what + ", iteration " + std::to_string(it);
    const int32_t sp = plain.run(it);
    zkverror("", 0);
    const int32_t sk = kept.run(it);
    zkverror("", 0);
    ASSERT_EQ(sp, 0) << at;
    ASSERT_EQ(sk, sp) << at;
    EXPECT_TRUE(same_bits(kept.a.results.loglik, plain.a.results.loglik)) << at << ": LogL";
    EXPECT_TRUE(same_bits(kept.a.results.xdxdet, plain.a.results.xdxdet)) << at << ": log|C|";
    EXPECT_TRUE(same_bits(kept.sol, plain.sol)) << at << ": solutions";
    EXPECT_TRUE(same_bits(kept.pev, plain.pev)) << at << ": pivots";
    EXPECT_TRUE(same_bits(kept.ai, plain.ai)) << at << ": AI matrix";
    EXPECT_TRUE(same_bits(kept.gammas, plain.gammas)) << at << ": parameters";
  }
  EXPECT_GT(pattern.nodes(), 0) << what << ": no pattern kept";
  EXPECT_TRUE(pattern.replaying()) << what << ": the last assembly was recorded again";
}

TEST(KeptPatternIterations, FiguresOfEveryIterationAreTheInsertions) {
  for (Canned c : kvref::all_canned()) {
    const kvref::Model m = kvref::canned_away(c);
    for (int32_t neqd : {1, 1 + m.p()})
      expect_same_iterations(itfix::from_model(m, neqd).b,
                             std::string(kvref::canned_name(c)) + ", NEQD " + std::to_string(neqd));
  }
  // Two crossed factors and a fixed effect of 28 cells over 3,000 records.
  expect_same_iterations(itfix::crossed(3000, 300, 120, 28, 11), "crossed");
}

}  // namespace
