// Inbreeding by sire families against dense references made here: A by the
// tabular rules (kvref::relationship), its inverse and log-determinant by
// LAPACK; with a base inbreeding F0 the dense L D L' in position order with
// the method's own within-family variances; for the rows with F0, MGS paths
// and genetic groups the dense (I - P)' B (I - P).  Also the failures, which
// return a status and leave nothing non-finite behind.
#include "pedigree/sirefamily.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "foundation/messages.h"
#include "foundation/units.h"
#include "support/refmodel.h"

namespace {

namespace units = kv::units;
using kvref::Animal;
using kvref::Mat;

struct SicRun {
  kv::SireFamilyArgs args;
  kv::SireFamilyBuffers buf;
  std::vector<int32_t> ped;
  int32_t status = 0;

  SicRun(const std::vector<Animal>& animals, double f0 = 0.0, int32_t mgs = 0, int32_t m = 0,
      double g = 0.0) {
    const int32_t n = static_cast<int32_t>(animals.size());
    for (const Animal& a : animals) ped.insert(ped.end(), {0, a.sire, a.dam});
    args.ped = kv::IntView(ped.data(), static_cast<int64_t>(ped.size()), "pedigree");
    args.n = n;
    args.f0 = f0;
    args.mgs = mgs;
    args.m = m;
    args.group_offset = g;
    buf.attach(args, n, m);
    status = zkvaisic(args);
  }
  double f(int k) const { return args.f(k + 1); }
  // The row lists as a dense symmetric matrix.
  Mat rows() const {
    const int n = args.n;
    Mat a(n, n);
    for (int r = 1; r <= n; ++r)
      for (int64_t k = r; k != 0; k = args.store.next(k)) {
        const int c = args.store.col(k);
        EXPECT_TRUE(c >= 1 && c <= r) << "row " << r;
        a(r, c) = a(c, r) = args.store.value(k);
      }
    return a;
  }
};

// F by the method's own reference: unknown sire gives F0; others half the
// (sire, dam) entry of L D L' built in position order with
// d(j) = 0.5 - 0.25 (F(sire) + F(dam)), F(unknown) = -1.
std::vector<double> reference_f(const std::vector<Animal>& ped, double f0) {
  const int n = int(ped.size());
  Mat a(n, n);
  std::vector<double> f(size_t(n) + 1, 0.0);
  auto at = [&](int i, int j) { return (i == 0 || j == 0) ? 0.0 : a(i, j); };
  auto fp = [&](int k) { return k == 0 ? -1.0 : f[size_t(k)]; };
  for (int i = 1; i <= n; ++i) {
    const int s = ped[size_t(i - 1)].sire, d = ped[size_t(i - 1)].dam;
    f[size_t(i)] = s == 0 ? f0 : 0.5 * at(s, d);
    for (int j = 1; j < i; ++j) a(i, j) = a(j, i) = 0.5 * (at(j, s) + at(j, d));
    const double dj = 0.5 - 0.25 * (fp(s) + fp(d));
    a(i, i) = dj + 0.25 * (at(s, s) + at(d, d) + 2.0 * at(s, d));
  }
  return f;
}

// (I - P)' B (I - P): paths c1 (sire) and c2 (dam), b(i) from F (groups 0),
// the group rows holding g.
struct DenseRows {
  Mat rows;
  double logdet = 0.0;
};
DenseRows reference_rows(const std::vector<Animal>& ped, std::vector<double> f, double c2, int m,
                         double g) {
  const int n = int(ped.size());
  for (int k = 0; k <= m; ++k) f[size_t(k)] = 0.0;
  Mat ip = Mat::identity(n);
  std::vector<double> b(size_t(n), 0.0);
  DenseRows out;
  out.logdet = g > 0.0 ? -m * std::log(g) : 0.0;
  for (int i = 1; i <= n; ++i) {
    const int s = ped[size_t(i - 1)].sire, d = ped[size_t(i - 1)].dam;
    if (i <= m) {
      b[size_t(i - 1)] = g > 0.0 ? g : 0.0;
      continue;
    }
    if (s > 0) ip(i, s) -= 0.5;
    if (d > 0) ip(i, d) -= c2;
    double bi = 1.0;
    if (s > 0 && d > 0) bi = 4.0 / (2.0 - f[size_t(s)] - f[size_t(d)]);
    else if (s > 0 || d > 0) bi = 4.0 / (3.0 - f[size_t(s > 0 ? s : d)]);
    b[size_t(i - 1)] = bi;
    out.logdet -= std::log(bi);
  }
  out.rows = kvref::transpose(ip) * Mat::diagonal(b) * ip;
  return out;
}

// Pedigree of `per` identities in each of `gens` generations: odd
// identities are males, even ones females; parents come from the two
// generations before, sometimes unknown.
std::vector<Animal> generations(int gens, int per, uint64_t seed) {
  kvref::Rng rng(seed);
  std::vector<Animal> ped;
  for (int gen = 0; gen < gens; ++gen)
    for (int k = 0; k < per; ++k) {
      Animal a;
      if (gen > 0) {
        const int from = std::max(0, gen - 2) * per, span = (gen - std::max(0, gen - 2)) * per;
        const int pick1 = from + rng.below(span / 2) * 2 + 1;  // odd: male
        const int pick2 = from + rng.below(span / 2) * 2 + 2;  // even: female
        a.sire = rng.uniform() < 0.1 ? 0 : pick1;
        a.dam = rng.uniform() < 0.1 ? 0 : pick2;
      }
      ped.push_back(a);
    }
  return ped;
}

struct Case {
  const char* name;
  std::vector<Animal> ped;
  int probe;       // identity whose F is stated
  double f_probe;  // hand-worked
};

TEST(SireFamily, PlainPedigreesEqualDenseA) {
  const std::vector<Case> cases = {
      // 3 and 4 full sibs (parents 1, 2); 5 their progeny: 0.25.
      {"full sibs mated", {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}}, 5, 0.25},
      // 3 daughter of 1; 4 = 1 x 3: 0.25.
      {"sire x daughter", {{0, 0}, {0, 0}, {1, 2}, {1, 3}}, 4, 0.25},
      {"unrelated parents", {{0, 0}, {0, 0}, {1, 2}}, 3, 0.0},
      // 3 = 1 x 2; 4 = 3 x unknown: an unknown dam gives 0.
      {"unknown dam", {{0, 0}, {0, 0}, {1, 2}, {3, 0}, {3, 4}}, 4, 0.0},
      // Sire 1's progeny at 4, 6, 9 and 10, the last two out of his
      // daughters 4 and 6: one column serves them all.
      {"scattered family",
       {{0, 0}, {0, 0}, {0, 0}, {1, 2}, {0, 3}, {1, 3}, {5, 4}, {5, 6}, {1, 4}, {1, 6}, {7, 8}},
       9, 0.25},
  };
  std::vector<Case> all = cases;
  for (uint64_t seed : {11u, 12u, 13u})
    all.push_back({"six generations", generations(6, 50, seed), 0, 0.0});
  all.push_back({"random, sexes mixed", kvref::random_pedigree(120, 8, 7), 0, 0.0});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    const Mat a = kvref::relationship(c.ped);
    const std::vector<double> fa = kvref::inbreeding(a);
    SicRun run(c.ped);
    ASSERT_EQ(run.status, kv::kSireFamilyOk);
    const int n = int(c.ped.size());
    for (int i = 1; i <= n; ++i) EXPECT_NEAR(run.f(i), fa[size_t(i - 1)], 1e-12) << "F of " << i;
    if (c.probe > 0) {
      EXPECT_NEAR(run.f(c.probe), c.f_probe, 1e-12);
    }
    EXPECT_LT(kvref::maxabs_diff(run.rows(), kvref::inverse_spd(a)), 1e-12 * std::max(1.0, kvref::maxabs(run.rows())));
    EXPECT_NEAR(run.args.logdet, kvref::logdet_spd(a), 1e-12 * n);
    EXPECT_LE(run.args.nused, int64_t{n} + 3 * n);
  }
}

TEST(SireFamily, BaseInbreedingAndMgsPathsEqualDenseForms) {
  for (uint64_t seed : {21u, 22u}) {
    const std::vector<Animal> ped = generations(6, 50, seed);
    for (int mgs : {0, 1}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " mgs " + std::to_string(mgs));
      const double f0 = 0.1;
      const std::vector<double> fr = reference_f(ped, f0);
      SicRun run(ped, f0, mgs);
      ASSERT_EQ(run.status, kv::kSireFamilyOk);
      for (int i = 1; i <= int(ped.size()); ++i) {
        EXPECT_NEAR(run.f(i), fr[size_t(i)], 1e-12) << "F of " << i;
        if (ped[size_t(i - 1)].sire == 0) {
          EXPECT_EQ(run.f(i), f0);
        }
      }
      const DenseRows ref = reference_rows(ped, fr, mgs == 1 ? 0.25 : 0.5, 0, 0.0);
      EXPECT_LT(kvref::maxabs_diff(run.rows(), ref.rows), 1e-12 * kvref::maxabs(ref.rows));
      EXPECT_NEAR(run.args.logdet, ref.logdet, 1e-10);
    }
  }
}

TEST(SireFamily, GeneticGroupsAndPedigreesWithoutParents) {
  const double g = 0.2;
  // Groups 1, 2; 3 and 4 from the groups; 5 = 3 x 4; 6 from group 2 only.
  const std::vector<Animal> ped = {{0, 0}, {0, 0}, {1, 2}, {2, 1}, {3, 4}, {0, 2}};
  SicRun run(ped, 0.0, 0, 2, g);
  ASSERT_EQ(run.status, kv::kSireFamilyOk);
  EXPECT_EQ(run.f(1), 0.0);
  EXPECT_EQ(run.f(2), 0.0);
  const DenseRows ref = reference_rows(ped, reference_f(ped, 0.0), 0.5, 2, g);
  EXPECT_LT(kvref::maxabs_diff(run.rows(), ref.rows), 1e-12);
  EXPECT_NEAR(run.args.logdet, ref.logdet, 1e-12);

  // No known parent: F0 everywhere but the groups, b = 1, log|A| = -m ln g.
  const std::vector<Animal> bases(6);
  for (double offset : {g, 0.0}) {
    SicRun b(bases, 0.1, 0, 2, offset);
    ASSERT_EQ(b.status, kv::kSireFamilyOk);
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(b.f(i), i <= 2 ? 0.0 : 0.1);
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(b.rows()(i, i), i <= 2 ? offset : 1.0);
    EXPECT_NEAR(b.args.logdet, offset > 0 ? -2.0 * std::log(offset) : 0.0, 1e-15);
  }
}

// Screen and listing of one call, with the stored messages.
struct Captured {
  int32_t status;
  std::string screen, listing;
  int32_t errors;
  SicRun* run;
};

TEST(SireFamily, FailuresReturnAStatusAndWriteNothingNonFinite) {
  auto capture = [](const std::vector<Animal>& ped, double f0, std::unique_ptr<SicRun>& keep) {
    units::attach_memory(units::kScreen);
    units::attach_memory(units::kListing);
    zkverror("", 0);
    keep = std::make_unique<SicRun>(ped, f0);
    Captured c{keep->status, units::take_memory(units::kScreen), units::take_memory(units::kListing),
               zkverrlev(3), keep.get()};
    zkverror("", 0);
    return c;
  };
  auto finite = [](const SicRun& r) {
    for (int64_t k = 1; k <= r.args.nused; ++k)
      if (!std::isfinite(r.args.store.value(k))) return false;
    return std::isfinite(r.args.logdet);
  };
  std::unique_ptr<SicRun> keep;

  // F = 1 (F0 = 1) passes the range check; a progeny of one such parent is fine.
  Captured one = capture({{0, 0}, {0, 0}, {1, 0}}, 1.0, keep);
  EXPECT_EQ(one.status, kv::kSireFamilyOk);
  EXPECT_EQ(one.run->f(1), 1.0);
  EXPECT_NEAR(one.run->rows()(3, 3), 2.0, 1e-15);  // b = 4 / (3 - 1)
  EXPECT_EQ(one.errors, 0);

  // F0 = 1.5: the first identity is listed, an Error stored, a status returned.
  // 4 = 3 x 2 is fine (F 0); 3 has an unknown sire, so it is listed with F0.
  Captured range = capture({{0, 0}, {0, 0}, {0, 1}, {3, 2}}, 1.5, keep);
  EXPECT_EQ(range.status, kv::kSireFamilyRange);
  EXPECT_NE(range.screen.find(" 1 0 0 1.5"), std::string::npos) << range.screen;
  EXPECT_EQ(range.errors, 1);
  EXPECT_TRUE(finite(*range.run));

  // Two parents with F = 1: refused, the identity named.
  Captured both = capture({{0, 0}, {0, 0}, {1, 2}}, 1.0, keep);
  EXPECT_EQ(both.status, kv::kSireFamilyNoVariance);
  EXPECT_NE(both.listing.find("Both parents fully inbred (F=1) at pedigree position 3"), std::string::npos)
      << both.listing;
  EXPECT_EQ(both.errors, 1);
  EXPECT_TRUE(finite(*both.run));
}

TEST(SireFamily, RangeReportListsEachAncestorOnce) {
  // 6 (unknown sire, dam 5) is the only position past the groups 1..5, so
  // F0 = 1.5 makes it the first failure.  5 = 3 x 4 and 3, 4 = 1 x 2: the
  // walk takes the larger parent first, keeps the smaller on the stack and
  // lists 1 and 2 once although both are met twice.
  const std::vector<Animal> ped = {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}, {0, 5}};
  std::vector<int32_t> words;
  for (const Animal& a : ped) words.insert(words.end(), {0, a.sire, a.dam});
  kv::SireFamilyArgs args;
  kv::SireFamilyBuffers buf;
  args.ped = kv::IntView(words.data(), static_cast<int64_t>(words.size()));
  args.n = 6;
  args.m = 5;
  args.f0 = 1.5;
  buf.attach(args, 6, 5);
  units::attach_memory(units::kScreen);
  zkverror("", 0);
  EXPECT_EQ(zkvaisic(args), kv::kSireFamilyRange);
  const std::string screen = units::take_memory(units::kScreen);
  zkverror("", 0);
  std::vector<int> listed;
  size_t at = 0;
  while (at < screen.size()) {
    const size_t eol = screen.find('\n', at);
    listed.push_back(std::stoi(screen.substr(at, eol - at)));
    at = eol + 1;
  }
  EXPECT_EQ(listed, (std::vector<int>{6, 5, 4, 2, 1, 3})) << screen;
}

}  // namespace
