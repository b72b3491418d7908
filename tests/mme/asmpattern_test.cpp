// The kept pattern of the residual cross-products against the element-by-
// element insertion: recording, replaying with other parameters, and a
// replay whose elements differ must each leave the equation area word for
// word as the insertion leaves it (the same nodes in the same numbering,
// the same sums to the last bit), before and after the G-inverse.  The
// insertion's area is itself checked against the dense reference model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "assembly_fixture.h"
#include "mme/asmpattern.h"

namespace {

using asmfix::Area;
using asmfix::Case;
using asmfix::Tables;
using asmfix::Work;
using kvref::Canned;
using kvref::Mat;

// The tables of a model with the exact zeros of its inverses (so that the
// equations' pattern does not move with the parameters).
struct Laid {
  Tables t;
  asmfix::Layout L;
  explicit Laid(const kvref::Model& m) : t(m), L(asmfix::lay_out(m, t, 7, 1.0, true)) {}
};

// The area after one assembly, word for word where the rows are.
struct Image {
  int32_t ifault = 0;
  int64_t lx = 0;
  double loglik = 0.0;
  std::vector<uint64_t> values;  // dense triangle and nodes 1..LX, as bits
  std::vector<int32_t> pairs;    // (column, next) of nodes 1..LX
  Mat c;                         // the equations as a dense matrix
};

Image image(const Area& area, int32_t ifault, double loglik) {
  Image im;
  im.ifault = ifault;
  im.loglik = loglik;
  im.lx = area.a.lx;
  const int64_t nv = area.a.ldense + im.lx;
  im.values.resize(size_t(nv));
  std::memcpy(im.values.data(), &area.a.value(1), size_t(nv) * sizeof(double));
  im.pairs.assign(&area.a.pairs(1, 1), &area.a.pairs(1, 1) + 2 * im.lx);
  im.c = area.dense();
  return im;
}

void expect_same(const Image& got, const Image& want, const std::string& what) {
  EXPECT_EQ(got.ifault, want.ifault) << what;
  EXPECT_EQ(got.lx, want.lx) << what;
  EXPECT_EQ(std::memcmp(&got.loglik, &want.loglik, sizeof(double)), 0) << what;
  EXPECT_TRUE(got.pairs == want.pairs) << what << ": node links differ";
  EXPECT_TRUE(got.values == want.values) << what << ": node values differ";
}

// The residual sections of model m (pattern: null for the insertion) and
// then the G-inverse, into `area` after it is cleared.  `replayed` tells
// whether a kept pattern served the sections to the end.
struct Outcome {
  Image sections, whole;
  bool replayed = false;
};

Outcome assemble(const kvref::Model& m, Laid& laid, Area& area, AsmPattern* pattern, int32_t neqd) {
  // Whatever the last use of the area left (the absorption writes its fill
  // and the factor over the nodes) must not matter.
  std::mt19937 junk(5);
  for (double& w : area.words) w = double(junk() % 1000) - 500.0;
  area.a = eqarea_layout(kv::RealView(area.words.data(), int64_t(area.words.size()), "area"),
                         m.neq(), neqd);
  eqarea_clear(area.a);
  const StructRows src = laid.t.source();
  asmfix::Layout& L = laid.L;
  Work w(4 * (m.neq() + m.nrec()) + 100);
  Outcome run;
  XxsArgs x;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (pattern != nullptr) pattern->begin(area.a);
    if (attempt == 0) run.replayed = pattern != nullptr && pattern->replaying();
    x = asmfix::section_args(laid.t, area, w, src, 1, m.nrec(), L.rs, L.rcomp, L.gamma);
    x.pattern = pattern;
    asmfix::set_patterns(x, m, L);
    zkvxxs(x);
    if (pattern == nullptr || pattern->end(area.a)) break;
    // A recording is replayed at once; a replay that differed is recorded
    // again: the caller clears the area and assembles again.
    run.replayed = false;
    EXPECT_FALSE(pattern->plain());
    eqarea_clear(area.a);
  }
  run.sections = image(area, x.ifault, x.loglik);
  if (x.ifault != 0) return run;
  XxgArgs g = asmfix::ginverse_args(L, x, src);
  g.pattern = pattern;
  zkvxxg(g);
  run.whole = image(area, g.ifault, x.loglik);
  return run;
}

// The insertion's own area, from a fresh one.
Outcome plain(const kvref::Model& m, int32_t neqd) {
  Laid laid(m);
  Area area(m.neq(), neqd, 20 * int64_t(m.neq()) * m.neq() + 1000);
  return assemble(m, laid, area, nullptr, neqd);
}

// Parameters moved off the model's own: parameter k of n times 1 + 0.07 k/n.
kvref::Model moved(kvref::Model m, double by = 0.07) {
  const size_t n = m.theta.size();
  for (size_t k = 0; k < n; ++k) m.theta[k] *= 1.0 + by * double(k + 1) / double(n);
  return m;
}


class KeptPattern : public ::testing::TestWithParam<Case> {};

// Three assemblies through one kept pattern (the parameters moving as in
// an iteration) against three fresh insertions; the first insertion also
// against the dense equations of the reference model.
TEST_P(KeptPattern, EveryAssemblyLeavesTheInsertionsArea) {
  const Case c = GetParam();
  const kvref::Model m0 = kvref::canned(c.model);
  const int32_t neqd = c.dense_fixed ? 1 + m0.p() : 1;
  const Outcome first = plain(m0, neqd);
  ASSERT_EQ(first.whole.ifault, 0);
  EXPECT_LT(asmfix::reldiff(first.whole.c, kvref::fit(m0).m), 1e-13);

  AsmPattern pattern;
  Area area(m0.neq(), neqd, 20 * int64_t(m0.neq()) * m0.neq() + 1000);
  for (int it = 1; it <= 3; ++it) {
    const kvref::Model m = it == 1 ? m0 : moved(m0, 0.05 * it);
    Laid laid(m);
    const Outcome want = it == 1 ? first : plain(m, neqd);
    const Outcome got = assemble(m, laid, area, &pattern, neqd);
    const std::string what = "assembly " + std::to_string(it);
    EXPECT_EQ(got.replayed, it > 1) << what;
    expect_same(got.sections, want.sections, what + ", sections");
    expect_same(got.whole, want.whole, what + ", with the G-inverse");
  }
  EXPECT_GT(pattern.nodes(), 0);
}


INSTANTIATE_TEST_SUITE_P(Canned, KeptPattern, ::testing::ValuesIn(asmfix::all_cases()),
                         [](const auto& info) { return asmfix::case_name(info.param); });

// Replays whose elements differ from the recording: a record whose weight
// is exactly zero in one assembly and not in the other (the record drops
// out of the rows), and a residual covariance exactly zero in one (its
// traits' records are not crossed with each other).  The replay says so,
// the assembly is recorded again, and the area is the insertion's.
TEST(KeptPatternChanges, DifferingReplayIsAssembledAgain) {
  struct Change {
    const char* name;
    kvref::Model before, after;
  };
  const kvref::Model w = kvref::canned(Canned::weighted_diag);
  kvref::Model w0 = w;  // record 5 weighs nothing
  Mat known = w0.r.comps[0].known;
  known(5, 5) = std::numeric_limits<double>::infinity();  // weight 1 / known
  w0.r.comps[0].known = known;
  kvref::Model b0 = kvref::canned(Canned::bivariate_us);
  b0.theta[1] = 0.0;  // the residual covariance (R = I x US(2) from parameter 1)
  const kvref::Model b = moved(kvref::canned(Canned::bivariate_us));
  for (const Change& ch : {Change{"weight to zero", w, w0}, Change{"weight from zero", w0, w},
                           Change{"covariance from zero", b0, b},
                           Change{"covariance to zero", b, b0}}) {
    for (int32_t neqd : {1, 1 + ch.before.p()}) {
      const std::string what = std::string(ch.name) + ", NEQD " + std::to_string(neqd);
      AsmPattern pattern;
      Area area(ch.before.neq(), neqd, 20 * int64_t(ch.before.neq()) * ch.before.neq() + 1000);
      Laid l1(ch.before), l2(ch.after);
      const Outcome r1 = assemble(ch.before, l1, area, &pattern, neqd);
      expect_same(r1.whole, plain(ch.before, neqd).whole, what + ", recorded");
      const Outcome r2 = assemble(ch.after, l2, area, &pattern, neqd);
      EXPECT_FALSE(r2.replayed) << what;
      expect_same(r2.whole, plain(ch.after, neqd).whole, what + ", assembled again");
      // And the new recording serves the next assembly.
      const Outcome r3 = assemble(ch.after, l2, area, &pattern, neqd);
      EXPECT_TRUE(r3.replayed) << what;
      expect_same(r3.whole, plain(ch.after, neqd).whole, what + ", replayed");
    }
  }
}

}  // namespace
