// The kept pattern of the residual cross-products against the element-by-
// element insertion: recording, replaying with other parameters, and a
// replay whose elements differ must each leave the equation area word for
// word as the insertion leaves it (the same nodes in the same numbering,
// the same sums to the last bit), before and after the G-inverse.  The
// insertion's area is itself checked against the dense reference model.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <utility>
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

// The words of the area alone (no dense matrix: the equations may be many).
Image area_words(const Area& area) {
  Image im;
  im.lx = area.a.lx;
  const int64_t nv = area.a.ldense + im.lx;
  im.values.resize(size_t(nv));
  std::memcpy(im.values.data(), &area.a.value(1), size_t(nv) * sizeof(double));
  im.pairs.assign(&area.a.pairs(1, 1), &area.a.pairs(1, 1) + 2 * im.lx);
  return im;
}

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
  int32_t skipped = 0;
  std::vector<uint64_t> aug;  // the augmented rows (when asked), as bits
};

Outcome assemble(const kvref::Model& m, Laid& laid, Area& area, AsmPattern* pattern, int32_t neqd,
                 bool augmented = false) {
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
  const size_t naug = augmented ? size_t(m.neq() + m.nrec()) * size_t(m.neq() + m.nrec() + 1) / 2 : 0;
  std::vector<double> aug;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (pattern != nullptr) pattern->begin(area.a);
    if (attempt == 0) run.replayed = pattern != nullptr && pattern->replaying();
    x = asmfix::section_args(laid.t, area, w, src, 1, m.nrec(), L.rs, L.rcomp, L.gamma);
    x.pattern = pattern;
    asmfix::set_patterns(x, m, L);
    aug.assign(naug, 0.0);
    x.augmented = augmented;
    if (augmented) x.aug = kv::RealView(aug.data(), int64_t(naug), "aug");
    zkvxxs(x);
    if (pattern == nullptr || pattern->end(area.a)) break;
    // A recording is replayed at once; a replay that differed is recorded
    // again: the caller clears the area and assembles again.
    run.replayed = false;
    EXPECT_FALSE(pattern->plain());
    eqarea_clear(area.a);
  }
  run.sections = image(area, x.ifault, x.loglik);
  run.skipped = x.skipped;
  run.aug.resize(naug);
  if (naug > 0) std::memcpy(run.aug.data(), aug.data(), naug * sizeof(double));
  if (x.ifault != 0) return run;
  XxgArgs g = asmfix::ginverse_args(L, x, src);
  g.pattern = pattern;
  zkvxxg(g);
  run.whole = image(area, g.ifault, x.loglik);
  return run;
}

// The insertion's own area, from a fresh one.
Outcome plain(const kvref::Model& m, int32_t neqd, bool augmented = false) {
  Laid laid(m);
  Area area(m.neq(), neqd, 20 * int64_t(m.neq()) * m.neq() + 1000);
  return assemble(m, laid, area, nullptr, neqd, augmented);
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
// against the dense equations of the reference model.  The pattern is kept
// in one sequence, and split into lanes (more of them than some models
// have equations) where the sections allow it.
TEST_P(KeptPattern, EveryAssemblyLeavesTheInsertionsArea) {
  const Case c = GetParam();
  const kvref::Model m0 = kvref::canned(c.model);
  const int32_t neqd = c.dense_fixed ? 1 + m0.p() : 1;
  const Outcome first = plain(m0, neqd);
  ASSERT_EQ(first.whole.ifault, 0);
  EXPECT_LT(asmfix::reldiff(first.whole.c, kvref::fit(m0).m), 1e-13);

  for (int lanes : {1, 3, 40}) {
    AsmPattern pattern;
    pattern.split(lanes, 0);
    Area area(m0.neq(), neqd, 20 * int64_t(m0.neq()) * m0.neq() + 1000);
    for (int it = 1; it <= 3; ++it) {
      const kvref::Model m = it == 1 ? m0 : moved(m0, 0.05 * it);
      Laid laid(m);
      const Outcome want = it == 1 ? first : plain(m, neqd);
      const Outcome got = assemble(m, laid, area, &pattern, neqd);
      const std::string what = "assembly " + std::to_string(it) + ", lanes " + std::to_string(lanes);
      EXPECT_EQ(got.replayed, it > 1) << what;
      expect_same(got.sections, want.sections, what + ", sections");
      expect_same(got.whole, want.whole, what + ", with the G-inverse");
    }
    EXPECT_GT(pattern.nodes(), 0);
  }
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
    for (int32_t neqd : {1, 1 + ch.before.p()})
    for (int lanes : {1, 3}) {
      const std::string what = std::string(ch.name) + ", NEQD " + std::to_string(neqd) +
                               ", lanes " + std::to_string(lanes);
      AsmPattern pattern;
      pattern.split(lanes, 0);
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

// A diagonal R replayed by lanes, one thread each: the sums, the records
// skipped and the augmented rows (written by one lane) as the insertion
// leaves them, bit for bit; a section that adds in one sequence (a
// general R) is not split.
TEST(KeptPatternLanes, DiagonalSectionsReplayByLanes) {
  struct Use {
    Canned model;
    bool lanes;
  };
  kvref::Model w0 = kvref::canned(Canned::weighted_diag);
  Mat known = w0.r.comps[0].known;
  known(3, 3) = std::numeric_limits<double>::infinity();  // record 3 weighs nothing
  w0.r.comps[0].known = known;
  for (const Use& u : {Use{Canned::weighted_diag, true}, Use{Canned::two_terms, true},
                       Use{Canned::ar1xar1, false}}) {
    const kvref::Model m0 = u.model == Canned::weighted_diag ? w0 : kvref::canned(u.model);
    for (int32_t neqd : {1, 1 + m0.p()})
      for (int lanes : {2, 5}) {
        const std::string what = std::string(kvref::canned_name(u.model)) + ", NEQD " +
                                 std::to_string(neqd) + ", lanes " + std::to_string(lanes);
        AsmPattern pattern;
        pattern.split(lanes, 0);
        Area area(m0.neq(), neqd, 20 * int64_t(m0.neq()) * m0.neq() + 1000);
        for (int it = 1; it <= 2; ++it) {
          const kvref::Model m = it == 1 ? m0 : moved(m0, 0.1);
          Laid laid(m);
          const Outcome want = plain(m, neqd, true);
          const Outcome got = assemble(m, laid, area, &pattern, neqd, true);
          EXPECT_EQ(pattern.lanes(), u.lanes ? lanes : 0) << what;
          EXPECT_EQ(got.replayed, it > 1) << what;
          expect_same(got.whole, want.whole, what);
          EXPECT_EQ(got.skipped, want.skipped) << what;
          EXPECT_TRUE(got.aug == want.aug) << what << ": augmented rows differ";
        }
      }
  }
}

// The node numbering on its own, for streams of elements as the sections
// add them (a row started, then columns ascending up to the diagonal,
// column 1 among them at times), against the insertion primitives on a
// second area: with few equations, where a row and a column are noted in
// one 32-bit word, and with 70,000, where they are not.  Each case is
// recorded, replayed with other values, and replayed with one element
// moved to another column (which the replay must refuse).
TEST(KeptPatternNumbering, StreamsLeaveTheInsertionsRows) {
  struct Stream {
    int32_t neq, neqd, rows, groups;
  };
  for (const Stream& sc : {Stream{60, 1, 59, 400}, Stream{60, 4, 12, 600},
                           Stream{70000, 1, 40, 500}, Stream{70000, 3, 7, 300}}) {
    const std::string stream = "NEQ " + std::to_string(sc.neq) + ", NEQD " + std::to_string(sc.neqd);
    // The rows used lie at the top of the range, so that row and column
    // numbers are as large as the equations allow.
    std::mt19937 rng(uint32_t(sc.neq + 31 * sc.rows));
    struct Group {
      int32_t e;
      std::vector<int32_t> cols;
    };
    std::vector<Group> groups;
    for (int32_t g = 0; g < sc.groups; ++g) {
      Group gr;
      gr.e = sc.neq - int32_t(rng() % uint32_t(sc.rows));
      // Columns drawn from a small set per row, so that most repeat.
      for (int32_t c : {1, 2, gr.e / 3, gr.e / 2, gr.e - 2, gr.e - 1, gr.e})
        if (c >= 1 && c <= gr.e && (gr.cols.empty() || c > gr.cols.back()) &&
            (rng() % 3 != 0 || c == gr.e))
          gr.cols.push_back(c);
      for (int k = 0; k < 2; ++k) {
        const int32_t c = 1 + int32_t(rng() % uint32_t(gr.e));
        gr.cols.push_back(c);
      }
      std::sort(gr.cols.begin(), gr.cols.end());
      gr.cols.erase(std::unique(gr.cols.begin(), gr.cols.end()), gr.cols.end());
      groups.push_back(gr);
    }
    const int64_t elements = int64_t(groups.size()) * 9;
    const int64_t words = 2 * 3 * (sc.neq + elements) + 1000;
    auto values = [&](uint32_t seed) {
      std::mt19937 vr(seed);
      std::vector<double> v;
      for (const Group& gr : groups)
        for (size_t k = 0; k < gr.cols.size(); ++k)
          v.push_back(double(int32_t(vr() % 2001) - 1000) / 64.0);
      return v;
    };
    // The insertion's area for one set of values.
    auto inserted = [&](const std::vector<double>& v) {
      auto area = std::make_unique<Area>(sc.neq, sc.neqd, words);
      EqArea& a = area->a;
      eqarea_clear(a);
      size_t at = 0;
      for (const Group& gr : groups) {
        const int32_t r = gr.e - a.neqd;
        if (a.pairs(2, r) == -1) zkvlld(a.nodes, a.pairs, a.lx, r, gr.e, 0.0);
        int32_t pos = r;
        for (int32_t c : gr.cols) EXPECT_EQ(zkvlli(a.nodes, a.pairs, a.lx, pos, c, v[at++]), 0);
      }
      return area_words(*area);
    };
    // One assembly through the pattern; false when the replay was refused.
    // Numbered by one thread, and by all (from the first element on).
    for (int64_t from : {int64_t{1} << 20, int64_t{0}}) {
      const std::string what = stream + (from == 0 ? ", threaded" : "");
      Area area(sc.neq, sc.neqd, words);
      AsmPattern pattern;
      pattern.split(1, from);
      auto through = [&](const std::vector<double>& v, int32_t moved) {
        eqarea_clear(area.a);
        pattern.begin(area.a);
        size_t at = 0;
        bool ok = true;
        for (size_t g = 0; g < groups.size() && ok; ++g) {
          const Group& gr = groups[g];
          ok = pattern.start(area.a, gr.e);
          for (size_t k = 0; k < gr.cols.size() && ok; ++k) {
            const int32_t c = int32_t(g) == moved && k == 0 ? gr.cols[0] + 1 : gr.cols[k];
            ok = pattern.add(area.a, gr.e, c, v[at++]);
          }
        }
        return pattern.end(area.a);
      };
      const std::vector<double> v1 = values(1), v2 = values(2);
      EXPECT_FALSE(through(v1, -1)) << what << ": a recording is replayed before it stands";
      EXPECT_FALSE(pattern.plain()) << what;
      EXPECT_TRUE(through(v1, -1)) << what;
      expect_same(area_words(area), inserted(v1), what + ", recorded");
      EXPECT_TRUE(through(v2, -1)) << what;
      expect_same(area_words(area), inserted(v2), what + ", replayed");
      // A group whose first column is not its row's last moved one up: the
      // element is another one, and the replay says so.
      int32_t moved = -1;
      for (size_t g = 0; g < groups.size() && moved < 0; ++g)
        if (groups[g].cols.size() >= 2 && groups[g].cols[0] + 1 < groups[g].cols[1])
          moved = int32_t(g);
      ASSERT_GE(moved, 0) << what;
      EXPECT_FALSE(through(v2, moved)) << what << ": a moved element was replayed";
      EXPECT_EQ(pattern.nodes(), 0) << what << ": the pattern was kept";
    }
  }
}

// A recording on threads, each thread walking a stretch of a section's
// records: two diagonal sections share the records (rows the first starts
// are not started again by the second; where every equation is dense they
// note nothing and keep the sums of their walk), recorded and replayed on
// three threads, leave the insertion's area word for word.
TEST(KeptPatternThreads, StretchesNoteAsOneWalkOfTheRecords) {
  const int threads = omp_get_max_threads();
  for (Canned cm : {Canned::scalar_diag, Canned::weighted_diag, Canned::two_terms, Canned::pedigree_term}) {
    const kvref::Model m0 = kvref::canned(cm);
    for (int32_t neqd : {1, 1 + m0.p(), m0.neq()}) {
      const std::string what = std::string(kvref::canned_name(cm)) + ", NEQD " + std::to_string(neqd);
      // The sections of records 1 .. k and k+1 .. n into the cleared area,
      // until the pattern's end() stands; the area after the sections.
      const auto sections = [&](const kvref::Model& m, Area& area, AsmPattern* pattern) {
        Laid laid(m);
        area.a = eqarea_layout(kv::RealView(area.words.data(), int64_t(area.words.size()), "area"), m.neq(),
                               neqd);
        const StructRows src = laid.t.source();
        Work w(4 * (m.neq() + m.nrec()) + 100);
        const int32_t k = m.nrec() / 2 + 1;
        double loglik = 0.0;
        int32_t ifault = 0;
        for (int attempt = 0; attempt < 4; ++attempt) {
          eqarea_clear(area.a);
          if (pattern != nullptr) pattern->begin(area.a);
          loglik = 0.0;
          for (const auto& [first, n] : {std::pair{1, k}, std::pair{k + 1, m.nrec() - k}}) {
            XxsArgs x = asmfix::section_args(laid.t, area, w, src, first, n, laid.L.rs, laid.L.rcomp,
                                             laid.L.gamma);
            x.pattern = pattern;
            x.loglik = loglik;
            zkvxxs(x);
            loglik = x.loglik;
            ifault = std::max(ifault, x.ifault);
          }
          if (pattern == nullptr || pattern->end(area.a)) break;
        }
        return image(area, ifault, loglik);
      };
      const int64_t words = 20 * int64_t(m0.neq()) * m0.neq() + 1000;
      AsmPattern pattern;
      pattern.split(1, 0);  // threads from the first record on
      Area area(m0.neq(), neqd, words);
      omp_set_num_threads(3);
      for (int it = 1; it <= 2; ++it) {
        const kvref::Model m = it == 1 ? m0 : moved(m0, 0.1);
        Area fresh(m.neq(), neqd, words);
        omp_set_num_threads(3);
        const Image got = sections(m, area, &pattern);
        omp_set_num_threads(threads);
        expect_same(got, sections(m, fresh, nullptr), what + (it == 1 ? ", recorded" : ", replayed"));
      }
      EXPECT_EQ(pattern.nodes() > 0, neqd < m0.neq()) << what;
    }
  }
  omp_set_num_threads(threads);
}

// Sums kept after a replay and put back into another area (junk in its
// words, then cleared): the area is the replay's word for word, with the
// log-likelihood and the records skipped it left, and the G-inverse on top
// gives the insertion's area.  Put back only for the same input words and
// an area of the same shape, and never after the pattern was forgotten.
TEST(KeptSums, PutBackLeavesTheReplaysArea) {
  for (Canned c : {Canned::scalar_diag, Canned::two_terms, Canned::pedigree_term})
    for (bool dense_fixed : {false, true})
      for (int lanes : {1, 3}) {
        const kvref::Model m = kvref::canned(c);
        const int32_t neqd = dense_fixed ? 1 + m.p() : 1;
        const std::string what = std::string(kvref::canned_name(c)) + ", NEQD " + std::to_string(neqd) +
                                 ", lanes " + std::to_string(lanes);
        AsmPattern pattern;
        pattern.split(lanes, 0);
        Laid laid(m);
        const int64_t words = 20 * int64_t(m.neq()) * m.neq() + 1000;
        Area area(m.neq(), neqd, words), other(m.neq(), neqd, words);
        assemble(m, laid, area, &pattern, neqd);  // recorded, then replayed
        const StructRows src = laid.t.source();
        Work w(4 * (m.neq() + m.nrec()) + 100);
        // A replay, kept as the sections leave it.
        eqarea_clear(area.a);
        pattern.begin(area.a);
        ASSERT_TRUE(pattern.replaying()) << what;
        XxsArgs x = asmfix::section_args(laid.t, area, w, src, 1, m.nrec(), laid.L.rs, laid.L.rcomp, laid.L.gamma);
        x.pattern = &pattern;
        zkvxxs(x);
        ASSERT_EQ(x.ifault, 0) << what;
        ASSERT_TRUE(pattern.end(area.a)) << what;
        const std::vector<uint64_t> inputs{7, 11, 13};
        pattern.keep_sums(area.a, std::vector<uint64_t>(inputs), {x.loglik, x.skipped});
        EXPECT_GT(pattern.sums_bytes(), 0) << what;
        const Image want = image(area, 0, x.loglik);

        std::mt19937 junk(9);
        for (double& v : other.words) v = double(junk() % 1000) - 500.0;
        other.a = eqarea_layout(kv::RealView(other.words.data(), int64_t(other.words.size()), "area"), m.neq(), neqd);
        eqarea_clear(other.a);
        AsmPattern::SectionResults r;
        EXPECT_FALSE(pattern.put_back_sums(other.a, {7, 11, 14}, r)) << what << ": other inputs";
        ASSERT_TRUE(pattern.put_back_sums(other.a, inputs, r)) << what;
        EXPECT_EQ(pattern.sums_put_back(), 1) << what;
        EXPECT_EQ(r.skipped, x.skipped) << what;
        expect_same(image(other, 0, r.loglik), want, what + ", put back");
        XxsArgs xo = x;
        xo.area = &other.a;
        XxgArgs g = asmfix::ginverse_args(laid.L, xo, src);
        g.pattern = &pattern;
        zkvxxg(g);
        expect_same(image(other, g.ifault, r.loglik), plain(m, neqd).whole, what + ", with the G-inverse");

        Area wider(m.neq(), neqd == 1 ? 1 + m.p() : 1, words);
        eqarea_clear(wider.a);
        EXPECT_FALSE(pattern.put_back_sums(wider.a, inputs, r)) << what << ": another NEQD";
        pattern.forget();
        EXPECT_EQ(pattern.sums_bytes(), 0) << what;
        eqarea_clear(other.a);
        EXPECT_FALSE(pattern.put_back_sums(other.a, inputs, r)) << what << ": forgotten";
      }
}

// The input words of a section: the same for the same inputs, others when
// any input the diagonal path reads changes (a reuse would then add stale
// sums); no words for a section of any other path.
TEST(KeptSums, SectionInputsFollowWhatTheSectionReads) {
  const kvref::Model m = kvref::canned(Canned::scalar_diag);
  auto words_of = [&](const std::function<void(Laid&, XxsArgs&, std::vector<int32_t>&)>& change,
                      bool& taken) {
    Laid laid(m);
    Area area(m.neq(), 1, 20 * int64_t(m.neq()) * m.neq() + 1000);
    eqarea_clear(area.a);
    Work w(4 * (m.neq() + m.nrec()) + 100);
    laid.t.gammas.push_back(2.5);  // a parameter that only a change below reads
    const StructRows src = laid.t.source();
    XxsArgs x = asmfix::section_args(laid.t, area, w, src, 1, m.nrec(), laid.L.rs, laid.L.rcomp, laid.L.gamma);
    std::vector<int32_t> marks(2 * size_t(m.neq()), 0);
    x.marks.w = kv::IntView(marks.data(), int64_t(marks.size()), "marks");
    change(laid, x, marks);
    std::vector<uint64_t> words;
    taken = section_inputs(x, words);
    return words;
  };
  bool taken = false;
  const auto none = [](Laid&, XxsArgs&, std::vector<int32_t>&) {};
  const std::vector<uint64_t> base = words_of(none, taken);
  ASSERT_TRUE(taken);
  EXPECT_EQ(words_of(none, taken), base);
  struct Change {
    const char* name;
    std::function<void(Laid&, XxsArgs&, std::vector<int32_t>&)> apply;
  };
  const int32_t last = int32_t(m.theta.size()) + 1;
  for (const Change& ch : std::initializer_list<Change>{
           {"a response", [](Laid& l, XxsArgs&, std::vector<int32_t>&) { l.t.coef[size_t(l.t.recpos[4])] += 0.25; }},
           {"the section scale", [](Laid&, XxsArgs& x, std::vector<int32_t>&) { x.gamma *= 1.5; }},
           {"the structure's parameter",
            [&](Laid& l, XxsArgs& x, std::vector<int32_t>&) {
              l.t.entry(x.s).first() = last;
              l.t.entry(x.s).npar() = 1;
            }},
           {"the structure's log-determinant", [](Laid& l, XxsArgs& x, std::vector<int32_t>&) { l.t.logdet[size_t(x.s - 1)] = 0.5; }},
           {"an equation left out", [](Laid&, XxsArgs&, std::vector<int32_t>& mk) { mk[2 * 3 + 1] = 2; }},
           {"the records", [](Laid&, XxsArgs& x, std::vector<int32_t>&) { x.n -= 1; }},
       }) {
    const std::vector<uint64_t> got = words_of(ch.apply, taken);
    EXPECT_TRUE(taken) << ch.name;
    EXPECT_NE(got, base) << ch.name;
  }
  // The structure's parameter itself, once the structure reads one.
  const auto with_par = [&](double v) {
    return [&, v](Laid& l, XxsArgs& x, std::vector<int32_t>&) {
      l.t.entry(x.s).first() = last;
      l.t.entry(x.s).npar() = 1;
      l.t.gammas[size_t(last - 1)] = v;
    };
  };
  EXPECT_NE(words_of(with_par(2.5), taken), words_of(with_par(3.5), taken)) << "the parameter's value";

  // Paths whose sums are not kept.
  for (const Change& ch : std::initializer_list<Change>{
           {"augmented rows", [](Laid&, XxsArgs& x, std::vector<int32_t>&) { x.augmented = true; }},
           {"trace lines", [](Laid&, XxsArgs& x, std::vector<int32_t>&) { x.debug = 1; }},
           {"record weights", [](Laid&, XxsArgs& x, std::vector<int32_t>&) { x.weight_offset = 3; }},
           {"a weights record", [](Laid& l, XxsArgs& x, std::vector<int32_t>&) { l.t.entry(x.s).model() = -1; }},
           {"a correlation structure", [](Laid& l, XxsArgs& x, std::vector<int32_t>&) { l.t.entry(x.s).model() = 1; }},
           {"two components", [](Laid&, XxsArgs& x, std::vector<int32_t>&) { x.ncomp = 2; }},
           {"several traits", [](Laid&, XxsArgs& x, std::vector<int32_t>&) { x.necode = 1; }},
       }) {
    const std::vector<uint64_t> got = words_of(ch.apply, taken);
    EXPECT_FALSE(taken) << ch.name;
    EXPECT_TRUE(got.empty()) << ch.name;
  }
}

}  // namespace
