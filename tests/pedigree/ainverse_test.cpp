// The A-inverse kernels against dense references built here: inv(A) of the
// tabular A (kvref::relationship), F = diag(A) - 1 and log|A| for plain
// pedigrees; a generalised tabular A (gametic weights and sampling
// variances per individual) for the variants; (I-P)'D^-1(I-P) for genetic
// groups; inv(A[kept, kept]) for the reduction.  Also the one-individual
// contributions, a store one node short and pedigree order errors.
#include "pedigree/ainverse.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "foundation/messages.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/refmodel.h"

namespace {

namespace units = kv::units;
using kvref::Animal;
using kvref::Mat;

// Pedigree records (mark, sire, dam) of animals 1..n.
std::vector<int32_t> records(const std::vector<Animal>& ped, const std::vector<int>& marks = {}) {
  std::vector<int32_t> r;
  for (size_t i = 0; i < ped.size(); ++i) {
    r.push_back(marks.empty() ? 0 : marks[i]);
    r.push_back(ped[i].sire);
    r.push_back(ped[i].dam);
  }
  return r;
}

// A store of exactly cap nodes, so that the sanitizers see a write past it.
// With n > 0 the store keeps its diagonal index.
struct Store {
  std::vector<int32_t> node, diag;
  std::vector<double> value;
  kv::RowListStore st;
  explicit Store(int64_t cap, int32_t n = 0) : node(2 * cap), diag(n), value(cap) {
    st = kv::RowListStore{kv::IntView(node.data(), 2 * cap, "store nodes"),
                          kv::RealView(value.data(), cap, "store values"), cap,
                          kv::IntView(diag.data(), n, "diagonal index")};
  }
};

// Dense symmetric matrix from the compressed rows of zkvaip.
struct Rows {
  std::vector<double> val;
  std::vector<int32_t> idx;
  int64_t nnz = 0;
};
Rows compress(const Store& s, int32_t n, int64_t nused) {
  Rows r;
  r.val.assign(nused, 0.0);
  r.idx.assign(n + nused, 0);
  std::vector<double> wv(nused);
  std::vector<int32_t> wi(n + nused);
  r.nnz = zkvaip(kv::RealView(r.val.data(), nused), kv::IntView(r.idx.data(), n + nused), s.st,
                 kv::RealView(wv.data(), nused), kv::IntView(wi.data(), n + nused), n, 3, {}, {}, 0.0);
  return r;
}
Mat dense(const std::vector<double>& val, const std::vector<int32_t>& idx, int32_t n, int64_t nnz) {
  Mat m(n, n);
  for (int32_t r = 1; r <= n; ++r) {
    const int64_t to = r < n ? idx[r] : nnz;
    for (int64_t e = idx[r - 1] + 1; e <= to; ++e) {
      const int c = idx[n + e - 1];
      m(r, c) = m(c, r) = val[e - 1];
    }
  }
  return m;
}

struct Result {
  Mat ainv;
  Rows rows;  // zkvaig's compressed rows
  std::vector<double> f;
  double logdet = 0;
  int32_t status = 0;
  int32_t groups = 0;
  int64_t nused = 0;
};

Result run_ain(const std::vector<Animal>& ped, int64_t cap = -1, bool indexed = false) {
  const int32_t n = static_cast<int32_t>(ped.size());
  Store s(cap < 0 ? 4 * n : cap, indexed ? n : 0);
  auto rec = records(ped);
  std::vector<double> work(2 * n);
  Result r;
  zkvain(s.st, n, r.nused, kv::RealView(work.data(), 2 * n), kv::IntView(rec.data(), 3 * n), n, 0,
         r.logdet, r.status);
  if (r.status != 0) return r;
  const Rows c = compress(s, n, r.nused);
  r.ainv = dense(c.val, c.idx, n, c.nnz);
  for (int32_t j = 1; j <= n; ++j) r.f.push_back(work[2 * j - 2] - 1.0);
  return r;
}

struct AigInput {
  kv::AigOptions o;
  int32_t groups = 0;
  std::vector<int32_t> sex;
  std::vector<double> fgen;
  bool dense = true;  // false: the compressed rows only
};

Result run_aig(const std::vector<Animal>& ped, AigInput in = {}, int64_t cap = -1, bool indexed = true) {
  const int32_t n = static_cast<int32_t>(ped.size());
  Store s(cap < 0 ? 4 * n + 10 : cap, indexed ? n : 0);
  auto rec = records(ped);
  std::vector<double> fgen = in.fgen, diag(n), f0(n + 1), rr(n), d(n), sc(64);
  fgen.resize(n);
  std::vector<int32_t> link(n), s1(64), s2(64), sex = in.sex;
  sex.resize(n);
  const kv::AigArrays ar{kv::RealView(fgen.data(), n), kv::RealView(diag.data(), n),
                         kv::RealView(f0.data(), n + 1), kv::RealView(rr.data(), n),
                         kv::RealView(d.data(), n), kv::IntView(link.data(), n),
                         kv::IntView(s1.data(), 64), kv::IntView(s2.data(), 64),
                         kv::RealView(sc.data(), 64), kv::IntView(sex.data(), n)};
  Result r;
  r.groups = in.groups;
  zkvaig(s.st, n, r.nused, r.logdet, in.o, kv::IntView(rec.data(), 3 * n), r.groups, ar, r.status);
  if (r.status != 0) return r;
  r.rows = compress(s, n, r.nused);
  if (in.dense) r.ainv = dense(r.rows.val, r.rows.idx, n, r.rows.nnz);
  r.f.assign(f0.begin() + 1, f0.end());
  return r;
}

// Ordered pedigrees of 5 to 30 animals.
struct Named {
  const char* name;
  std::vector<Animal> ped;
};
std::vector<Named> fixture() {
  std::vector<Named> v;
  // Mrode (2005), Linear Models for the Prediction of Animal Breeding
  // Values, 2nd ed., Example 2.1: founders, one parent known, F5 = F6 = 1/8.
  v.push_back({"Mrode 2.1", {{0, 0}, {0, 0}, {1, 2}, {1, 0}, {4, 3}, {5, 2}}});
  // Full sibs mated, and their offspring back-crossed to a grandparent.
  v.push_back({"full sibs", {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}, {5, 2}, {0, 6}}});
  // Selfing over three generations with an outcross.
  v.push_back({"selfing", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {0, 0}, {4, 5}, {6, 6}}});
  // Ten generations of full-sib mating: deep inbreeding.
  std::vector<Animal> deep = {{0, 0}, {0, 0}};
  for (int gen = 0; gen < 10; ++gen) {
    const int a = static_cast<int>(deep.size()) - 1, b = a + 1;
    deep.push_back({a, b});
    deep.push_back({a, b});
  }
  v.push_back({"deep", deep});
  v.push_back({"random", kvref::random_pedigree(30, 5, 71)});
  return v;
}

void expect_matches_reference(const Result& r, const std::vector<Animal>& ped, const std::string& what) {
  const Mat a = kvref::relationship(ped);
  ASSERT_EQ(r.status, 0) << what;
  EXPECT_LT(kvref::maxabs_diff(r.ainv, kvref::inverse_spd(a)), 1e-10) << what;
  const auto f = kvref::inbreeding(a);
  for (size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(r.f[i], f[i], 1e-12) << what << " F" << i + 1;
  EXPECT_NEAR(r.logdet, kvref::logdet_spd(a), 1e-10) << what;
}

TEST(Ainverse, BothKernelsEqualTheInverseOfTheTabularA) {
  // Each kernel with and without the store's diagonal index; zkvaig also
  // with the room the pedigree reader gives it, where it keeps the mates'
  // elements to the end of the pass.
  for (const auto& c : fixture())
    for (bool indexed : {false, true}) {
      const std::string how = indexed ? " indexed " : " ";
      const int64_t roomy = 5 * static_cast<int64_t>(c.ped.size()) + 64;
      expect_matches_reference(run_ain(c.ped, -1, indexed), c.ped, "zkvain" + how + c.name);
      expect_matches_reference(run_aig(c.ped, {}, -1, indexed), c.ped, "zkvaig" + how + c.name);
      expect_matches_reference(run_aig(c.ped, {}, roomy, indexed), c.ped, "zkvaig roomy" + how + c.name);
    }
}

TEST(Ainverse, DeepDenseAncestryEqualsTheTabularF) {
  // Most animals' parents drawn from the 300 animals before it, over about
  // ten generations: the ancestor lists soon cover most animals before each
  // one, in a range only a few times as wide as the lists (the set-up takes
  // such lists highest first from a bitmap instead of a heap).  F of every
  // animal against the tabular A; the A-inverse against the one of zkvain,
  // which finds F by columns of the factor instead of ancestor lists.
  std::vector<Animal> ped(40, Animal{0, 0});
  uint64_t x = 20261215;
  auto below = [&](int m) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int>((x >> 33) % static_cast<uint64_t>(m));
  };
  for (int k = 41; k <= 1500; ++k) {
    const int lo = std::max(1, k - 300), w = k - lo;
    int s = lo + below(w);
    int d = lo + below(w - 1);
    if (d >= s) ++d;
    // A much-used sire in each block of 300 (his row holds about sixty
    // mates), and full sibs in a row (an element summing several terms).
    if (const int b = k / 300 * 300 - 1; k > 340 && below(5) == 0 && b != d) s = b;
    if (k > 41 && below(10) == 0) s = ped.back().sire, d = ped.back().dam;
    ped.push_back({s, d});
  }
  const Result aig = run_aig(ped);
  ASSERT_EQ(aig.status, 0);
  // With room, the mates' elements wait to the end of the pass and are added
  // row by row: the same sums in the same order.
  const Result roomy = run_aig(ped, {}, 5 * static_cast<int64_t>(ped.size()) + 64);
  ASSERT_EQ(roomy.status, 0);
  EXPECT_EQ(kvref::maxabs_diff(roomy.ainv, aig.ainv), 0.0);
  EXPECT_EQ(roomy.f, aig.f);
  EXPECT_EQ(roomy.logdet, aig.logdet);
  const auto f = kvref::inbreeding(kvref::relationship(ped));
  double fmax = 0.0;
  for (size_t i = 0; i < f.size(); ++i) {
    EXPECT_NEAR(aig.f[i], f[i], 1e-12) << "F" << i + 1;
    fmax = std::max(fmax, f[i]);
  }
  EXPECT_GT(fmax, 0.05) << "the pedigree is inbred through many paths";
  const Result ain = run_ain(ped);
  ASSERT_EQ(ain.status, 0);
  EXPECT_LT(kvref::maxabs_diff(aig.ainv, ain.ainv), 1e-10);
  EXPECT_NEAR(aig.logdet, ain.logdet, 1e-8);
}

// ---------------------------------------------------------------------------
// zkvaig on threads: inbreeding level by level.

// Generations of `size` animals after `founders`, each animal's parents
// drawn from the two generations before it, so that mates are often
// related and inbreeding builds up; runs of full sibs (F taken from the sib
// before), a few animals with the dam unknown and a few selfed.
std::vector<Animal> generations(int founders, int gens, int size, uint64_t seed) {
  std::vector<Animal> ped(founders, Animal{0, 0});
  uint64_t x = seed;
  auto below = [&](int m) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int>((x >> 33) % static_cast<uint64_t>(m));
  };
  int lo = 1, hi = founders;  // the generation before the one being made
  int lo2 = 1;                // and the one before that
  for (int gen = 0; gen < gens; ++gen) {
    const int from = lo2, to = hi, first = static_cast<int>(ped.size()) + 1;
    while (static_cast<int>(ped.size()) < first - 1 + size) {
      const int s = from + below(to - from + 1);
      int d = from + below(to - from + 1);
      if (below(40) == 0) d = 0;
      if (below(60) == 0) d = s;
      for (int sibs = 1 + (below(4) == 0 ? below(4) : 0); sibs > 0; --sibs) ped.push_back({s, d});
    }
    lo2 = lo;
    lo = first;
    hi = static_cast<int>(ped.size());
  }
  return ped;
}

class ThreadedAig : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::seam::aig_threaded_from = 1000;
    threads_ = omp_get_max_threads();
  }
  void TearDown() override {
    kv::seam::aig_threaded_from = kv::kAigThreadedFrom;
    omp_set_num_threads(threads_);
  }
  kvtest::Capture capture_{kv::units::kListing};
  int threads_ = 1;
};

TEST_F(ThreadedAig, AnyThreadCountGivesTheSerialResultBitForBit) {
  // Ten generations of 400; the threaded pass on 2, 3 and 4 threads against
  // the serial one on 1: F, the store's rows and values, the log-determinant
  // and the messages, for the variants that can take it.  One animal's dam
  // is numbered above it (a sorting error, reported in identity order).
  std::vector<Animal> ped = generations(60, 10, 400, 20261216);
  const int32_t n = static_cast<int32_t>(ped.size());
  ped[size_t(n) - 10].dam = n;
  struct Case {
    const char* name;
    AigInput in;
    int64_t cap = -1;
  };
  std::vector<Case> cases(7);
  cases[0].name = "plain";
  cases[1].name = "mates kept";
  cases[1].cap = 5 * int64_t{n} + 64;
  cases[2].name = "maternal grandsire";
  cases[2].in.o.mgs = 1;
  cases[3].name = "maternal grandsire, p";
  cases[3].in.o.mgs = 1;
  cases[3].in.o.p = 0.3;
  cases[4].name = "partial selfing";
  cases[4].in.o.pself = 0.3;
  cases[5].name = "base inbreeding";
  cases[5].in.o.fgen = 1;
  cases[5].in.fgen.resize(size_t(n));
  for (int32_t i = 0; i < n; ++i) cases[5].in.fgen[size_t(i)] = i % 7 == 0 ? 2.0 : i % 5 == 0 ? 0.05 : 0.0;
  cases[6].name = "groups";
  cases[6].in.groups = 4;
  cases[6].in.o.v = 2.0;
  // Groups: four phantom parents in front, every unknown parent one of them.
  std::vector<Animal> grouped(4, Animal{0, 0});
  for (int32_t i = 0; i < n; ++i) {
    const Animal& a = ped[size_t(i)];
    grouped.push_back({a.sire > 0 ? a.sire + 4 : 1 + i % 4, a.dam > 0 ? a.dam + 4 : 1 + (i + 1) % 4});
  }
  for (auto& c : cases) {
    c.in.dense = false;
    const auto& p = c.in.groups > 0 ? grouped : ped;
    omp_set_num_threads(1);
    const int64_t passes = kv::seam::aig_threaded_passes;
    capture_.messages(kv::units::kListing, true);
    const Result one = run_aig(p, c.in, c.cap);
    const std::string said = capture_.messages(kv::units::kListing, true);
    ASSERT_EQ(one.status, 0) << c.name;
    EXPECT_EQ(kv::seam::aig_threaded_passes, passes) << c.name << ": one thread stays serial";
    EXPECT_GT(*std::max_element(one.f.begin(), one.f.end()), 0.1) << c.name << ": inbred";
    EXPECT_NE(said.find("sorting error"), std::string::npos) << c.name;
    for (int t : {2, 3, 4}) {
      omp_set_num_threads(t);
      const Result r = run_aig(p, c.in, c.cap);
      EXPECT_EQ(kv::seam::aig_threaded_passes, passes + t - 1) << c.name << " on " << t;
      EXPECT_EQ(capture_.messages(kv::units::kListing, true), said) << c.name << " on " << t;
      ASSERT_EQ(r.status, 0) << c.name << " on " << t;
      EXPECT_EQ(r.f, one.f) << c.name << " on " << t;
      EXPECT_EQ(r.rows.idx, one.rows.idx) << c.name << " on " << t;
      EXPECT_EQ(r.rows.val, one.rows.val) << c.name << " on " << t;
      EXPECT_EQ(r.nused, one.nused) << c.name << " on " << t;
      EXPECT_EQ(r.groups, one.groups) << c.name << " on " << t;
      EXPECT_EQ(std::bit_cast<uint64_t>(r.logdet), std::bit_cast<uint64_t>(one.logdet)) << c.name << " on " << t;
    }
  }
}

TEST(Ainverse, HandWorkedValues) {
  struct Case {
    const char* name;
    std::vector<Animal> ped;
    std::vector<double> lower;  // rows of the lower triangle
    std::vector<double> f;
    double logdet;
  };
  const Case cases[] = {
      {"three founders", {{0, 0}, {0, 0}, {0, 0}}, {1, 0, 1, 0, 0, 1}, {0, 0, 0}, 0.0},
      {"one offspring", {{0, 0}, {0, 0}, {1, 2}}, {1.5, 0.5, 1.5, -1, -1, 2}, {0, 0, 0}, std::log(0.5)},
      {"dam only", {{0, 0}, {0, 1}}, {1 + 1.0 / 3, -2.0 / 3, 4.0 / 3}, {0, 0}, std::log(0.75)},
      {"selfing", {{0, 0}, {1, 1}}, {3, -2, 2}, {0, 0.5}, std::log(0.5)},
  };
  for (const auto& c : cases)
    for (int kernel = 0; kernel < 2; ++kernel) {
      const Result r = kernel == 0 ? run_ain(c.ped) : run_aig(c.ped);
      const int n = static_cast<int>(c.ped.size());
      size_t e = 0;
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j) EXPECT_NEAR(r.ainv(i, j), c.lower[e++], 1e-12) << c.name << kernel;
      for (int i = 0; i < n; ++i) EXPECT_NEAR(r.f[i], c.f[i], 1e-15) << c.name << kernel;
      EXPECT_NEAR(r.logdet, c.logdet, 1e-14) << c.name << kernel;
    }
  // An offspring of full sibs has F = 1/4.
  EXPECT_DOUBLE_EQ(run_ain(fixture()[1].ped).f[4], 0.25);
  EXPECT_DOUBLE_EQ(run_aig(fixture()[1].ped).f[4], 0.25);
}

// ---------------------------------------------------------------------------
// Variants: the generalised tabular A with gametic weights (w1, w2) and
// sampling variance d per individual:
//   A(j, k) = w1 A(s, k) + w2 A(d, k),  A(j, j) = w' A_pp w + d_j.

struct Gen {
  double w1, w2, d;
};
using DFun = std::function<Gen(int j, const Mat& a)>;

Mat tabular(const std::vector<Animal>& ped, const DFun& rule) {
  const int n = static_cast<int>(ped.size());
  Mat a(n, n);
  for (int j = 1; j <= n; ++j) {
    const Gen g = rule(j, a);
    const int s = ped[j - 1].sire, d = ped[j - 1].dam;
    auto at = [&](int p, int k) { return p > 0 ? a(p, k) : 0.0; };
    for (int k = 1; k < j; ++k) a(j, k) = a(k, j) = g.w1 * at(s, k) + g.w2 * at(d, k);
    double pp = g.w1 * g.w1 * (s > 0 ? a(s, s) : 0) + g.w2 * g.w2 * (d > 0 ? a(d, d) : 0);
    if (s > 0 && d > 0) pp += 2 * g.w1 * g.w2 * a(s, d);
    a(j, j) = pp + g.d;
  }
  return a;
}

void expect_variant(const Result& r, const Mat& a, const std::vector<double>& f, const std::string& what) {
  ASSERT_EQ(r.status, 0) << what;
  EXPECT_LT(kvref::maxabs_diff(r.ainv, kvref::inverse_spd(a)), 1e-10) << what;
  EXPECT_NEAR(r.logdet, kvref::logdet_spd(a), 1e-10) << what;
  for (size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(r.f[i], f[i], 1e-12) << what << " F" << i + 1;
}

TEST(AinverseVariants, MaternalGrandsireAndPartialSelfing) {
  // Dam fields hold maternal grandsires; 6 and 9 have only their sire.
  const std::vector<Animal> ped = {{0, 0}, {0, 0}, {1, 2}, {1, 0}, {3, 1}, {4, 0}, {3, 4}, {5, 3}, {7, 0}, {8, 7}, {8, 7}};
  struct Case {
    const char* name;
    double p, pself;
  };
  for (const Case c : {Case{"MGS P<=0", 0.0, 0.0}, Case{"MGS P>0", 0.3, 0.0}, Case{"MGS and Pself", 0.0, 0.5}}) {
    AigInput in;
    in.o.mgs = 1;
    in.o.p = c.p;
    in.o.pself = c.pself;
    std::vector<double> f(ped.size());
    auto fof = [&](int p) { return p > 0 ? f[p - 1] : -1.0; };
    const Mat a = tabular(ped, [&](int j, const Mat& a) {
      const int s = ped[j - 1].sire, d = ped[j - 1].dam;
      const double w2 = std::max(0.25, c.p);
      Gen g{0.5, w2, 1.0};
      if (s > 0 && d == 0 && c.pself > 0) {
        g = {(1 + c.pself) / 2, 0.5, 1 - (1 + c.pself * c.pself) / 4 * (1 + fof(s))};
        f[j - 1] = c.pself * (1 + fof(s)) / 2;
        return g;
      }
      if (s == 0 && d == 0) return g;
      if (c.p > 0) {
        if (s > 0 && d > 0) g.d = 1 - (1 + fof(s)) / 4 - (1 + fof(d)) * c.p * c.p;
      } else {
        g.d = (11 - fof(d) - 4 * fof(s)) / 16;
      }
      if (s > 0 && d > 0) {
        double pp = 0.25 * a(s, s) + w2 * w2 * a(d, d) + 2 * 0.5 * w2 * a(s, d);
        f[j - 1] = pp + g.d - (c.p > 0 ? 0.5 + c.p : 1.0);
      }
      return g;
    });
    expect_variant(run_aig(ped, in), a, f, c.name);
  }
}

TEST(AinverseVariants, SelfingRateBaseInbreedingAndInbredLines) {
  // Pself 0.5: sire an unrelated founder gives d = 0.6875, F = 1/4, sire weight 3/4.
  {
    AigInput in;
    in.o.pself = 0.5;
    const std::vector<Animal> ped = {{0, 0}, {1, 0}, {2, 0}, {2, 3}};
    const Result r = run_aig(ped, in);
    ASSERT_EQ(r.status, 0);
    EXPECT_DOUBLE_EQ(r.f[1], 0.25);
    EXPECT_DOUBLE_EQ(r.ainv(2, 1), -0.75 / 0.6875);  // only 2 itself links 2 and 1
    const Mat a = tabular(ped, [&](int j, const Mat& a) -> Gen {
      if (j == 1) return {0.5, 0.5, 1};
      if (j == 4) return {0.5, 0.5, 1 - (a(2, 2) + a(3, 3)) / 4};
      const int s = ped[j - 1].sire;
      return {0.75, 0.5, 1 - 1.25 / 4 * a(s, s)};
    });
    std::vector<double> f = {0, 0.25, 0.5 * 1.25 / 2, 0};
    f[3] = a(4, 4) - 1;
    expect_variant(r, a, f, "Pself");
  }
  // FGEN: founders with base values, one parent unknown with m generations
  // of selfing, both known with selfing after the cross or a floor.
  {
    AigInput in;
    in.o.fgen = 1;
    const std::vector<Animal> ped = {{0, 0}, {0, 0}, {0, 0}, {1, 0}, {1, 2}, {4, 3}, {5, 6}, {5, 6}};
    in.fgen = {0.3, 2.0, 12.0, 3.0, 0.0, 2.0, 0.0, 0.9};
    std::vector<double> f(ped.size());
    const Mat a = tabular(ped, [&](int j, const Mat& a) -> Gen {
      const int s = ped[j - 1].sire, d = ped[j - 1].dam;
      const double x = in.fgen[j - 1];
      auto base = [](double x) { return x <= 1 ? x : 1 - std::pow(0.5, std::min(int(x), 10)); };
      double fj;
      if (s == 0 && d == 0) fj = base(x);
      else if (s == 0 || d == 0) fj = x >= 1 ? 1 - std::pow(0.5, int(x)) : x;
      else {
        const double sum = a(s, d) / 2;
        fj = sum;
        if (int(x) >= 1) for (int i = 0; i < int(x); ++i) fj = (fj + 1) / 2;
        else fj = std::max(sum, x);
      }
      f[j - 1] = fj;
      double pp = 0.25 * ((s ? a(s, s) : 0) + (d ? a(d, d) : 0) + (s && d ? 2 * a(s, d) : 0));
      return {0.5, 0.5, 1 + fj - pp};
    });
    EXPECT_DOUBLE_EQ(f[1], 0.75);
    expect_variant(run_aig(ped, in), a, f, "FGEN");
  }
  // Inbred lines: unrelated lines cross with f = 0 (d = 1); a line crossed
  // with its own offspring line traces f = 1/2 (d = 1/2).
  {
    AigInput in;
    in.o.ibl = 1;
    in.o.dib = 1.0;
    const std::vector<Animal> ped = {{0, 0}, {0, 0}, {1, 2}, {1, 3}, {3, 0}, {4, 5}};
    const Mat a = tabular(ped, [&](int j, const Mat& a) -> Gen {
      const int s = ped[j - 1].sire, d = ped[j - 1].dam;
      if (s == 0 && d == 0) return {0.5, 0.5, 2};
      if (s == 0 || d == 0) return {0.5, 0.5, 1.5};
      return {0.5, 0.5, 1 - a(s, d) / 2};
    });
    EXPECT_DOUBLE_EQ(a(1, 3) / 2, 0.5);
    const std::vector<double> f(ped.size(), kv::kAigMaxInbreeding);
    expect_variant(run_aig(ped, in), a, f, "inbred lines");
    in.o.dib = 0.0;
    EXPECT_EQ(run_aig({{0, 0}, {1, 1}}, in).status, 2);  // selfing of a line
  }
}

TEST(AinverseVariants, XLinkedInheritance) {
  // Sex 1 male, 2 female.  9 is a male with only his sire known: he passes
  // nothing of his sire to 10.
  const std::vector<Animal> ped = {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {4, 3}, {0, 5}, {0, 5}, {6, 0}, {4, 0}, {9, 7}, {6, 10}};
  AigInput in;
  in.o.xlink = 1;
  in.sex = {1, 2, 2, 1, 2, 1, 2, 2, 1, 2, 1};
  std::vector<double> f(ped.size());
  const Mat a = tabular(ped, [&](int j, const Mat& a) -> Gen {
    const int s = ped[j - 1].sire, d = ped[j - 1].dam;
    const bool male = in.sex[j - 1] == 1;
    const Gen w{male ? 0.0 : 1.0, 0.5, 0.0};
    auto fd = [&] { return a(d, d) - 1; };
    Gen g = w;
    if (s == 0 && d == 0) g.d = male ? 0.5 : 1.0;
    else if (d == 0) g.d = 0.5;
    else if (s == 0 && !male) g.d = (3 - fd()) / 4;
    else g.d = (1 - fd()) / 4;
    return g;
  });
  for (size_t j = 1; j <= ped.size(); ++j)
    if (ped[j - 1].sire > 0 && ped[j - 1].dam > 0) f[j - 1] = a(j, j) - (in.sex[j - 1] == 1 ? 0.5 : 1.0);
  EXPECT_DOUBLE_EQ(a(1, 1), 0.5);
  EXPECT_DOUBLE_EQ(a(2, 2), 1.0);
  expect_variant(run_aig(ped, in), a, f, "X-linked");
  // A female whose sire field holds a female stops at her identity.
  in.sex = {2, 2, 2};
  EXPECT_EQ(run_aig({{0, 0}, {0, 0}, {1, 2}}, in).status, 3);
}

// ---------------------------------------------------------------------------
// Genetic groups as phantom parents with 1 + F = 0.

class Groups : public ::testing::Test {
 protected:
  kvtest::Capture capture_{kv::units::kListing};
  std::string messages() { return capture_.messages(kv::units::kListing, true); }
  // (I-P)' D^-1 (I-P) over the individuals, d from the parents' F with
  // groups counting F = -1.
  static Mat reference(const std::vector<Animal>& ped, int g, double v) {
    const int n = static_cast<int>(ped.size());
    std::vector<Animal> plain(ped.begin() + g, ped.end());
    for (auto& a : plain) {
      a.sire = a.sire > g ? a.sire - g : 0;
      a.dam = a.dam > g ? a.dam - g : 0;
    }
    const auto f = kvref::inbreeding(kvref::relationship(plain));
    Mat m(n, n);
    for (int h = 1; h <= g; ++h) m(h, h) = v > 0 ? v : 0;
    for (int j = g + 1; j <= n; ++j) {
      const int s = ped[j - 1].sire, d = ped[j - 1].dam;
      auto fp = [&](int p) { return p > g ? f[p - g - 1] : -1.0; };
      const double dj = 0.5 - (fp(s) + fp(d)) / 4;
      std::vector<std::pair<int, double>> row = {{j, 1.0}};
      if (s > 0) row.push_back({s, -0.5});
      if (d > 0) row.push_back({d, -0.5});
      for (auto [x, cx] : row)
        for (auto [y, cy] : row) m(x, y) += cx * cy / dj;
    }
    return m;
  }
};

TEST_F(Groups, PhantomParentsEmptyGroupsAndMatedGroups) {
  // Groups 1..5; 5 has no member when v <= 0 is tested.
  const std::vector<Animal> ped = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 2}, {3, 4}, {6, 7},
                                   {1, 8}, {8, 4}, {9, 10}};
  const int g = 5;
  {
    AigInput in;
    in.groups = g;
    in.o.v = 2.0;
    const Result r = run_aig(ped, in);
    ASSERT_EQ(r.status, 0);
    EXPECT_LT(kvref::maxabs_diff(r.ainv, reference(ped, g, 2.0)), 1e-12);
    EXPECT_EQ(r.groups, g);
    EXPECT_DOUBLE_EQ(r.ainv(6, 1), -0.5);  // parents groups 1 and 2: d = 1
  }
  {
    AigInput in;
    in.groups = g;
    in.o.v = 0.0;
    const Result r = run_aig(ped, in);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.groups, g - 2);
    Mat want = reference(ped, g, 0.0);
    for (int c = 1; c <= 4; ++c) want(5, c) = want(c, 5) = 1.0;
    EXPECT_LT(kvref::maxabs_diff(r.ainv, want), 1e-12);
    EXPECT_NE(messages().find("Empty Genetic Group 5 generated a Constraint"), std::string::npos);
  }
  {
    AigInput in;
    in.groups = g;
    in.o.v = -1.0;
    const Result r = run_aig(ped, in);
    EXPECT_EQ(r.groups, g - 1);
    EXPECT_LT(kvref::maxabs_diff(r.ainv, reference(ped, g, 0.0)), 1e-12);
  }
  {
    // Individuals 6..8 all have groups 1 and 2 as parents (mated groups).
    AigInput in;
    in.groups = 2;
    const Result r = run_aig({{0, 0}, {0, 0}, {1, 2}, {1, 2}, {2, 1}}, in);
    ASSERT_EQ(r.status, 0);
    const std::string out = messages();
    EXPECT_NE(out.find("      3 direct progeny of groups 1 and 2"), std::string::npos) << out;
    EXPECT_NE(out.find("Possible error in genetic group pedigree."), std::string::npos) << out;
  }
  {
    // With groups every individual needs a sire.
    AigInput in;
    in.groups = 1;
    EXPECT_EQ(run_aig({{0, 0}, {0, 1}}, in).status, 2);
  }
}

// ---------------------------------------------------------------------------

TEST_F(Groups, ContributionsOfOneIndividual) {
  struct Case {
    const char* name;
    int32_t j, s, d;
    double w1, w2;
    int32_t mgs;
    std::vector<double> lower;  // 4x4 lower triangle for a = 1
    int32_t s_after, d_after;
    bool listed;
  };
  const Case cases[] = {
      {"classic", 4, 1, 2, 0.5, 0.5, 0, {0.25, 0.25, 0.25, 0, 0, 0, -0.5, -0.5, 0, 1}, 1, 2, false},
      {"X female", 4, 2, 1, 1.0, 0.5, 0, {0.25, 0.5, 1, 0, 0, 0, -0.5, -1, 0, 1}, 2, 1, false},
      {"sire above", 3, 4, 1, 0.5, 0.5, 0, {0.25, 0, 0, -0.5, 0, 1, 0, 0, 0, 0}, 0, 1, true},
      {"MGS same", 4, 3, 3, 0.5, 0.25, 1, {0, 0, 0, 0, 0, 0.5625, 0, 0, -0.75, 1}, 3, 3, false},
  };
  for (const auto& c : cases) {
    Store st(20);
    for (int32_t r = 1; r <= 4; ++r) {
      st.st.col(r) = r;
      st.st.next(r) = 0;
      st.st.value(r) = 0.0;
    }
    int64_t nused = 4;
    int32_t s = c.s, d = c.d;
    ASSERT_TRUE(zkvllin(st.st, nused, c.j, s, d, c.w1, c.w2, 1.0, c.mgs)) << c.name;
    const Rows rows = compress(st, 4, nused);
    const Mat m = dense(rows.val, rows.idx, 4, rows.nnz);
    size_t e = 0;
    for (int i = 1; i <= 4; ++i)
      for (int k = 1; k <= i; ++k) EXPECT_DOUBLE_EQ(m(i, k), c.lower[e++]) << c.name << i << k;
    EXPECT_EQ(s, c.s_after) << c.name;
    EXPECT_EQ(d, c.d_after) << c.name;
    const std::string out = messages();
    EXPECT_EQ(out.find(" Pedigree sorting error:       3       4       1") != std::string::npos, c.listed)
        << out;
    EXPECT_EQ(out.find("SIRE set to unknown.") != std::string::npos, c.listed) << out;
  }
}

TEST_F(Groups, FullStoreAndOrderErrors) {
  const auto ped = fixture()[4].ped;
  // One node short: the status is set, nothing is written past the store
  // (the sanitizers watch the exact-size arrays).
  const Result ain = run_ain(ped);
  const Result short_ain = run_ain(ped, ain.nused - 1);
  EXPECT_EQ(short_ain.status, ain.nused - 1);
  EXPECT_EQ(run_ain(ped, ain.nused).status, 0);
  const Result aig = run_aig(ped);
  const Result short_aig = run_aig(ped, {}, aig.nused - 1);
  EXPECT_GT(short_aig.status, 0);
  EXPECT_LE(short_aig.status, static_cast<int32_t>(ped.size()));
  EXPECT_EQ(run_aig(ped, {}, aig.nused).status, 0);

  // Twelve progeny listed before their parent: the tenth error stops.
  std::vector<Animal> bad(13);
  for (int j = 1; j <= 12; ++j) bad[j - 1] = {13, 0};
  auto rec = records(bad);
  Store s(4 * 13);
  std::vector<double> work(26);
  int64_t nused = 0;
  double logdet = 0;
  int32_t status = 0;
  units::take_memory(units::kListing);
  zkvain(s.st, 13, nused, kv::RealView(work.data(), 26), kv::IntView(rec.data(), 39), 13, units::kListing,
         logdet, status);
  EXPECT_EQ(status, 10);
  const std::string out = units::take_memory(units::kListing);
  size_t lines = 0;
  for (size_t p = out.find("PROGENY PRECEDES PARENT!"); p != std::string::npos;
       p = out.find("PROGENY PRECEDES PARENT!", p + 1))
    ++lines;
  EXPECT_EQ(lines, 10u);
  EXPECT_EQ(out.rfind(" Pedigree ERROR", 0), 0u) << out;
}

// ---------------------------------------------------------------------------
// reduceai against inv(A[kept, kept]) and log|A[kept, kept]|.

struct Reduced {
  int32_t status;
  Mat m;
  double logdet;
  std::vector<int32_t> records;
};

Reduced reduce(const std::vector<Animal>& ped, const std::vector<int>& marks, bool zero_last_pivot = false) {
  const int32_t n = static_cast<int32_t>(ped.size());
  Store s(4 * n);
  auto rec = records(ped, marks);
  std::vector<double> work(2 * n);
  int64_t nused = 0;
  double logdet = 0;
  int32_t status = 0;
  zkvain(s.st, n, nused, kv::RealView(work.data(), 2 * n), kv::IntView(rec.data(), 3 * n), n, 0, logdet, status);
  Rows r = compress(s, n, nused);
  if (zero_last_pivot) r.val[r.nnz - 1] = 0.0;  // the diagonal of the last row
  // Room for the fill-in beside the full matrix's elements.
  const int64_t room = int64_t{n} * n;
  r.val.resize(room);
  r.idx.resize(n + room);
  std::vector<int32_t> new_of(n), old_of(n);
  int32_t m = n;
  int64_t nnz = r.nnz;
  Reduced out;
  out.status = reduceai(kv::IntView(rec.data(), 3 * n), kv::RealView(r.val.data(), room), nnz,
                        kv::IntView(r.idx.data(), n + room), m, logdet, kv::IntView(new_of.data(), n),
                        kv::IntView(old_of.data(), n));
  out.m = dense(r.val, r.idx, m, nnz);
  out.logdet = logdet;
  out.records = rec;
  EXPECT_EQ(out.records, records(ped, marks));
  return out;
}

TEST_F(Groups, ReducedInverseEqualsTheInverseOfTheKeptBlock) {
  struct Case {
    const char* name;
    std::vector<Animal> ped;
    std::vector<int> marks;
  };
  std::vector<Case> cases = {
      {"all kept", fixture()[0].ped, {1, 1, 1, 1, 1, 1}},
      {"offspring only", {{0, 0}, {0, 0}, {1, 2}}, {0, 0, 1}},
      {"founders only", {{0, 0}, {0, 0}, {1, 2}}, {1, 1, 0}},
      {"random", kvref::random_pedigree(30, 5, 7), std::vector<int>(30, 0)},
  };
  for (int i = 0; i < 30; i += 3) cases.back().marks[i] = 1;
  // 2,000 animals in 20 herds, 10% kept: fill beyond any pool sized from the input.
  std::vector<Animal> big;
  kvref::Rng rng(2000);
  for (int herd = 0; herd < 20; ++herd) {
    const int base = static_cast<int>(big.size());
    for (int i = 0; i < 100; ++i) {
      if (i < 10) { big.push_back({0, 0}); continue; }
      const int s = base + 1 + rng.below(i), d = base + 1 + rng.below(i);
      big.push_back({s, d == s ? 0 : d});
    }
  }
  std::vector<int> bm(big.size(), 0);
  for (size_t i = 0; i < big.size(); i += 10) bm[i + 9 - (i / 10) % 10] = 1;
  cases.push_back({"2000 in herds", big, bm});

  for (const auto& c : cases) {
    const Reduced r = reduce(c.ped, c.marks);
    ASSERT_EQ(r.status, 0) << c.name;
    std::vector<int> kept;
    for (size_t i = 0; i < c.marks.size(); ++i)
      if (c.marks[i] == 1) kept.push_back(static_cast<int>(i) + 1);
    const Mat ak = kvref::select(kvref::relationship(c.ped), kept, kept);
    EXPECT_LT(kvref::maxabs_diff(r.m, kvref::inverse_spd(ak)), 1e-10) << c.name;
    EXPECT_NEAR(r.logdet, kvref::logdet_spd(ak), 1e-9) << c.name;
  }
  EXPECT_LT(kvref::maxabs_diff(reduce({{0, 0}, {0, 0}, {1, 2}}, {0, 0, 1}).m, Mat::identity(1)), 1e-15);
  EXPECT_LT(kvref::maxabs_diff(reduce({{0, 0}, {0, 0}, {1, 2}}, {1, 1, 0}).m, Mat::identity(2)), 1e-15);

  // A zero pivot (the diagonal of absorbed row 3) is an error and changes nothing.
  const Reduced z = reduce({{0, 0}, {0, 0}, {1, 2}}, {1, 1, 0}, true);
  EXPECT_EQ(z.status, 2);
  EXPECT_EQ(z.m.rows, 3);
  EXPECT_NE(messages().find("pivot of identity 3 is not positive"), std::string::npos);
}

}  // namespace
