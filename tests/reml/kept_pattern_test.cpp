// Whole iterations with the assembly's kept pattern against the same
// iterations inserting element by element: the pattern is recorded in the
// first and replayed in the later ones, or its sections' sums put back
// where nothing they read has changed, while the update moves the
// parameters, and every figure of every iteration must be the same to the
// last bit (the log-likelihood, log|C|, the solutions, the parameters, the
// AI matrix).  Models: every residual path (diagonal, weighted, direct
// product, multivariate with missing traits), relationship and structured
// G terms, and a crossed model whose coarse rows meet many levels; and
// the inputs of the sections changed between iterations.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/optslots.h"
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

// A change made to both runs before an iteration (the iteration number, 0: none).
using Change = std::function<void(itfix::Fixture&)>;

// Iterations of b with and without the kept pattern, side by side (with
// `change` before iteration change_at); returns the passes that put kept
// sums back instead of running the sections.
int64_t expect_same_iterations(const itfix::Builder& b, const std::string& what, int32_t iterations = 3,
                               const Change& change = nullptr, int32_t change_at = 0) {
  kvtest::Capture capture{kv::units::kScreen};
  itfix::Fixture plain(b), kept(b);
  plain.with_update = kept.with_update = true;
  AsmPattern pattern;
  kept.a.pattern = &pattern;
  for (int32_t it = 1; it <= iterations; ++it) {
    if (it == change_at) {
      change(plain);
      change(kept);
    }
    const std::string at = what + ", iteration " + std::to_string(it);
    const int32_t sp = plain.run(it);
    zkverror("", 0);
    const int32_t sk = kept.run(it);
    zkverror("", 0);
    EXPECT_EQ(sp, 0) << at;
    EXPECT_EQ(sk, sp) << at;
    if (sp != 0 || sk != sp) return -1;
    EXPECT_TRUE(same_bits(kept.a.results.loglik, plain.a.results.loglik)) << at << ": LogL";
    EXPECT_TRUE(same_bits(kept.a.results.xdxdet, plain.a.results.xdxdet)) << at << ": log|C|";
    EXPECT_TRUE(same_bits(kept.sol, plain.sol)) << at << ": solutions";
    EXPECT_TRUE(same_bits(kept.pev, plain.pev)) << at << ": pivots";
    EXPECT_TRUE(same_bits(kept.ai, plain.ai)) << at << ": AI matrix";
    EXPECT_TRUE(same_bits(kept.gammas, plain.gammas)) << at << ": parameters";
  }
  EXPECT_GT(pattern.nodes(), 0) << what << ": no pattern kept";
  EXPECT_TRUE(pattern.replaying()) << what << ": the last assembly was recorded again";
  return pattern.sums_put_back();
}

// The sums of the sections are put back from the second iteration on
// where nothing they read moves (a plain diagonal R, whose scale the
// update leaves alone), and never where the residual has weights, several
// components or traits; the figures are the insertion's either way.
TEST(KeptPatternIterations, FiguresOfEveryIterationAreTheInsertions) {
  for (Canned c : kvref::all_canned()) {
    const kvref::Model m = kvref::canned_away(c);
    const bool plain_r = c != Canned::weighted_diag && c != Canned::ar1xar1 && c != Canned::bivariate_us &&
                         c != Canned::bivariate_ped;
    for (int32_t neqd : {1, 1 + m.p()}) {
      const std::string what = std::string(kvref::canned_name(c)) + ", NEQD " + std::to_string(neqd);
      EXPECT_EQ(expect_same_iterations(itfix::from_model(m, neqd).b, what), plain_r ? 2 : 0) << what;
    }
  }
  // Two crossed factors and a fixed effect of 28 cells over 3,000 records.
  EXPECT_EQ(expect_same_iterations(itfix::crossed(3000, 300, 120, 28, 11), "crossed"), 2);
}

// What the sections read, changed between iterations 2 and 3: the pass
// that follows runs the sections again (sums put back would be stale, and
// the figures would not be the insertion's), and the one after it puts
// the new sums back.  Two sections whose scales the update moves never
// put theirs back.
TEST(KeptPatternIterations, ChangedInputsAreAssembledAgain) {
  const itfix::Builder b = itfix::crossed(600, 60, 40, 8, 5);
  // A term's parameter on the residual structure, held at its value by the
  // update; a sub-model that leaves the second random term out.
  itfix::Builder with_par = b;
  const int32_t rp = with_par.add_param(1.0, 1, pcode::kFixed);
  with_par.comps[0].first = rp;
  with_par.comps[0].npar = 1;
  struct Case {
    const char* name;
    const itfix::Builder* model;
    Change change;
  };
  const Case cases[] = {
      {"a response", &b, [](itfix::Fixture& f) { f.coef[size_t(f.key[17])] += 0.75; }},
      {"the section scale", &b, [](itfix::Fixture& f) { f.gammas[size_t(f.sections[1] - 1)] *= 1.25; }},
      {"the residual structure's parameter", &with_par,
       [rp](itfix::Fixture& f) { f.gammas[size_t(rp - 1)] = 0.8; }},
      {"the sum of squares of the dense part", &b,
       [](itfix::Fixture& f) { f.optvec[optslot::kYss - 1] = 3.5; }},
      {"a term left out by a sub-model", &b, [](itfix::Fixture& f) { f.submds[2] = 2; }},
  };
  for (const Case& c : cases)
    EXPECT_EQ(expect_same_iterations(*c.model, c.name, 4, c.change, 3), 2) << c.name;

  kvref::Model m;
  const itfix::Converted two = itfix::two_sections(m);
  EXPECT_EQ(expect_same_iterations(two.b, "two sections", 3), 0);
}

}  // namespace
