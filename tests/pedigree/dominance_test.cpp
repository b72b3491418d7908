// zkvvodped against structures computed here from the tabular A of the
// pedigree (with F from generations of selfing): the A-inverse, D, B, the
// within-family variances and the diagonal structures, with their
// log-determinants; the files of mode 1; order errors, a short workspace,
// family codes that a 32-bit code would merge, and singular Cov_AD and
// H_Dominance.
#include "pedigree/dominance.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "support/refmodel.h"
#include "linalg/densinv.h"

namespace {

namespace units = kv::units;
using kvref::Animal;
using kvref::Mat;

struct DomRun {
  std::vector<double> x;
  kv::ExtRecord::Table table{};
  kv::Fixed1<kv::Text<12>, 128> smodel{};
  int32_t status = 0;
  int64_t kyxz = 0;
  std::vector<int32_t> families{-1};  // as zkvvodped leaves them

  DomRun(const std::vector<Animal>& ped, int mode, const std::vector<double>& xv = {}, int64_t words = 0,
      int print = 0, const std::string& base = "") {
    const int32_t n = static_cast<int32_t>(ped.size());
    std::vector<int32_t> rec;
    for (const auto& a : ped) rec.insert(rec.end(), {0, a.sire, a.dam});
    x.assign(words > 0 ? words : 20000 + 40 * int64_t{n} * n, 0.0);
    int64_t xpos = 0;
    if (!xv.empty()) {
      xpos = 1;
      std::copy(xv.begin(), xv.end(), x.begin());
      kyxz = n;
    }
    const int64_t cap = 4 * int64_t{n} + 8;
    std::vector<int32_t> node(2 * cap);
    std::vector<double> value(cap);
    const kv::RowListStore st{kv::IntView(node.data(), 2 * cap), kv::RealView(value.data(), cap), cap};
    int32_t xflag = 0, nout = 0;
    const kv::RealView xr(x.data(), static_cast<int64_t>(x.size()));
    const kv::IntView xi(reinterpret_cast<int32_t*>(x.data()), 2 * static_cast<int64_t>(x.size()));
    zkvvodped(kv::IntView(rec.data(), 3 * n), n, table, 2, smodel, xpos, xflag, xi, xr, kyxz, st,
              static_cast<int64_t>(x.size()), nout, 0, mode, print, base, status, nullptr, &families);
  }
  kv::ExtRecord entry(int k) { return kv::ExtRecord::of_matrix(table, k); }
  double logdet(int k) { return x[entry(k).first() - 2]; }
  // Entry k as a dense matrix (forms 7, 8 and 9).
  Mat matrix(int k) {
    const kv::ExtRecord e = entry(k);
    const int n = static_cast<int>(e.size());
    Mat m(n, n);
    const double* v = &x[e.first() - 1];
    if (e.form() == 8) {
      for (int i = 1; i <= n; ++i) m(i, i) = v[i - 1];
    } else if (e.form() == 9) {
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = v[kv::packed_lower(i, j) - 1];
    } else {
      const int32_t* xi = reinterpret_cast<const int32_t*>(x.data()) + e.index() - 1;
      for (int r = 1; r <= n; ++r) {
        int64_t to = r < n ? xi[r] : -1;
        for (int64_t el = xi[r - 1] + 1;; ++el) {
          const int c = xi[n + el - 1];
          m(r, c) = m(c, r) = v[el - 1];
          if (c == r && (to < 0 || el == to)) break;
        }
      }
    }
    return m;
  }
};

// The tabular A with F from the selfing values X, and F itself.
Mat tabular(const std::vector<Animal>& ped, const std::vector<double>& xv, std::vector<double>& f) {
  const int n = static_cast<int>(ped.size());
  Mat a(n, n);
  f.assign(n, 0.0);
  for (int j = 1; j <= n; ++j) {
    const int s = ped[j - 1].sire, d = ped[j - 1].dam;
    const double x = xv.empty() ? 0.0 : xv[j - 1];
    const int m = static_cast<int>(x);
    const double fr = x - m;
    auto at = [&](int p, int k) { return p > 0 ? a(p, k) : 0.0; };
    for (int k = 1; k < j; ++k) a(j, k) = a(k, j) = 0.5 * at(s, k) + 0.5 * at(d, k);
    double fj;
    if (s > 0 && d > 0) {
      const double fx = a(s, d) / 2;
      fj = m == 0 ? std::max(fx, x) : 1 - (1 - fx) * std::pow(0.5, m);
    } else {
      fj = m == 0 ? x : 1 - (1 - fr) * std::pow(0.5, m);
    }
    f[j - 1] = fj;
    a(j, j) = 1 + fj;
  }
  return a;
}

// Full sibs 3, 4; their half sib 6 (sire 1); inbred 7 and 9 of 3 x 4; 8 of
// 7 x 6; 10 with only its sire known (its own X gives it F > 0: the
// diagonal of A stays 1 + F).
const std::vector<Animal> kPed = {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {0, 0}, {1, 5}, {3, 4}, {7, 6}, {3, 4}, {3, 0}};

TEST(Dominance, ModesAgainstTheTabularReference) {
  // Selfing generations and base inbreeding, so that every F is above 0
  // (Genetic_Di, Genetic_E, Cov_AD and H_Dominance need it).
  const std::vector<double> xv = {1.0, 0.1, 0.05, 0.1, 2.0, 0.2, 0.0, 1.0, 0.05, 0.3};
  for (int mode = 1; mode <= 6; ++mode) {
    const std::vector<double> xm = mode >= 2 ? std::vector<double>(kPed.size(), 0.1) : xv;
    std::vector<double> f;
    const Mat a = tabular(kPed, xm, f);
    const int n = static_cast<int>(kPed.size());
    DomRun r(kPed, mode, xm);
    ASSERT_EQ(r.status, 0) << mode;
    EXPECT_LT(kvref::maxabs_diff(r.matrix(1), kvref::inverse_spd(a)), 1e-10) << mode;
    EXPECT_NEAR(r.logdet(1), kvref::logdet_spd(a), 1e-10) << mode;
    auto expect_inverse_of = [&](int k, const Mat& m, const char* what) {
      EXPECT_LT(kvref::maxabs_diff(r.matrix(k), kvref::inverse_spd(m)), 1e-9) << what << mode;
      EXPECT_NEAR(r.logdet(k), kvref::logdet_spd(m), 1e-10) << what << mode;
    };
    auto A = [&](int i, int j) { return i > 0 && j > 0 ? a(i, j) : 0.0; };
    if (mode == 1) {
      Mat d(n, n);
      for (int j = 1; j <= n; ++j) {
        d(j, j) = 1 - f[j - 1];
        for (int i = 1; i < j; ++i) {
          const Animal pj = kPed[j - 1], pi = kPed[i - 1];
          if (!pj.sire || !pj.dam || !pi.sire || !pi.dam) continue;
          d(i, j) = d(j, i) = 0.25 * (1 - f[j - 1]) * (1 - f[i - 1]) *
                              (A(pj.sire, pi.sire) * A(pj.dam, pi.dam) + A(pj.sire, pi.dam) * A(pj.dam, pi.sire));
        }
      }
      expect_inverse_of(2, d, "D");
      EXPECT_EQ(r.smodel(110).trimmed(), "Dominance");
      continue;
    }
    // Families (1,2): 3, 4; (1,5): 6; (3,4): 7, 9; (6,7): 8.
    const std::vector<std::pair<int, int>> fam = {{1, 2}, {1, 5}, {3, 4}, {6, 7}};
    const std::vector<int> of = {0, 0, 1, 1, 0, 2, 3, 4, 3, 0};
    Mat b(4, 4);
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 4; ++j) {
        const auto [m1, M1] = fam[i - 1];
        const auto [m2, M2] = fam[j - 1];
        b(i, j) = (1 - A(m1, M1) / 2) * (1 - A(m2, M2) / 2) * 0.25 * (A(m1, m2) * A(M1, M2) + A(m1, M2) * A(M1, m2));
      }
    expect_inverse_of(2, b, "B");
    Mat w(n, n), di(n, n), e(n, n);
    for (int i = 1; i <= n; ++i) {
      w(i, i) = 1 - f[i - 1] - (of[i - 1] ? b(of[i - 1], of[i - 1]) : 0.0);
      di(i, i) = f[i - 1] * (1 - f[i - 1]);
      e(i, i) = f[i - 1] * f[i - 1];
    }
    ASSERT_GT(kvref::logdet_spd(w), -1e300) << "within-family variances positive";
    expect_inverse_of(3, w, "W");
    if (mode >= 3) expect_inverse_of(4, di, "Genetic_Di");
    if (mode >= 4) expect_inverse_of(5, e, "Genetic_E");
    if (mode >= 5) expect_inverse_of(6, kvref::scaled(Mat::diagonal(f), 2.0), "Cov_AD");
    if (mode >= 6) expect_inverse_of(7, Mat::diagonal(f), "H_Dominance");
    EXPECT_EQ(r.entry(4).groupsdf(), mode >= 3 ? 1 : 0);
  }
}

TEST(Dominance, SelfingValuesSibsAndFiles) {
  // Founders with X = 2.0, 0.5 and 1.5: F = 0.75 (d = 1.75), 0.5 and 0.75.
  {
    DomRun r({{0, 0}, {0, 0}, {0, 0}}, 3, {2.0, 0.5, 1.5});
    ASSERT_EQ(r.status, 0);
    const Mat ai = r.matrix(1), di = r.matrix(4);
    EXPECT_DOUBLE_EQ(ai(1, 1), 1 / 1.75);
    EXPECT_DOUBLE_EQ(di(1, 1), 1 / (0.75 * 0.25));
    EXPECT_DOUBLE_EQ(di(2, 2), 1 / (0.5 * 0.5));
    EXPECT_DOUBLE_EQ(di(3, 3), 1 / (0.75 * 0.25));
  }
  // Mode 1, print code 1: only _4.giv and _D.giv; full sibs 3, 4 have
  // D = 0.25, half sibs 3, 6 have 0.
  const auto dir = std::filesystem::temp_directory_path() / ("kv_dom_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string base = (dir / "job").string();
  DomRun r(kPed, 1, {}, 0, 1, base);
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"job_4.giv", "job_D.giv"}));
  units::open(units::kData, base + "_4.giv", {.readonly = true});
  std::string line, sibs, half;
  int lines = 0;
  while (units::read_line(units::kData, line) == 0) {
    ++lines;
    if (line.rfind("     4     3", 0) == 0) sibs = line;
    if (line.rfind("     6     3", 0) == 0) half = line;
  }
  units::close(units::kData);
  EXPECT_EQ(lines, 55);  // the whole lower triangle of order 10
  EXPECT_EQ(sibs, "     4     3  0.25000000    ");
  EXPECT_EQ(half, "     6     3   0.0000000    ");
  std::filesystem::remove_all(dir);
}

// The family map that a fam() term takes: each identity with both parents
// known belongs to the full-sib family of its (unordered) parent pair, the
// families numbered as they first appear, which is the row order of
// "BetFamInv"; the others belong to none (0).  Only modes from 2 on have
// families.
TEST(Dominance, FamilyMapOfTheIdentities) {
  std::vector<Animal> ped = kPed;
  ped.push_back({4, 3});  // 11: a full sib of 7 and 9, parents written the other way round
  DomRun r(ped, 2);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.families, (std::vector<int32_t>{0, 0, 1, 1, 0, 2, 3, 4, 3, 0, 3}));
  ASSERT_EQ(r.entry(2).size(), 4);
  // Row 4 of B belongs to the family of 8 (parents 6 and 7):
  // B(4,4) = (1 - A(6,7)/2)^2 (A(6,6) A(7,7) + A(6,7)^2) / 4 with the tabular A.
  std::vector<double> f;
  const Mat a = tabular(ped, {}, f);
  const Mat binv = r.matrix(2);
  const Mat b = kvref::inverse_spd(binv);
  const double k = 1.0 - a(6, 7) / 2.0;
  EXPECT_NEAR(b(4, 4), k * k * 0.25 * (a(6, 6) * a(7, 7) + a(6, 7) * a(6, 7)), 1e-12);
  EXPECT_TRUE(DomRun(ped, 1).families.empty());
}

TEST(Dominance, FailuresAndFamilyCodes) {
  units::attach_memory(units::kListing);
  zkverror("", 0);
  auto messages = [] {
    units::take_memory(units::kListing);
    zkverror("", -7);
    return units::take_memory(units::kListing);
  };
  // A parent after its offspring.
  EXPECT_EQ(DomRun({{0, 0}, {3, 0}, {0, 0}}, 2).status, kv::kDomOrderError);
  EXPECT_NE(messages().find("Pedigree order error"), std::string::npos);
  // A workspace too short for the structures.
  EXPECT_EQ(DomRun(kPed, 6, {}, 100).status, kv::kDomShortWorkspace);
  // Mode 6 where only 7, 8 and 9 are inbred: Cov_AD = diag(2F) and
  // H_Dominance = diag(F) are singular.  Each is recorded over all 10
  // identities with its generalised inverse (1/(2F), 1/F where F > 0, else
  // 0) and the log-determinant of its nonsingular part, with a notice.
  {
    std::vector<double> f;
    tabular(kPed, {}, f);
    DomRun r(kPed, 6);
    EXPECT_EQ(r.status, 0);
    const std::string said = messages();
    EXPECT_NE(said.find("Cov_AD is singular (7 zero pivots): its generalised inverse is used"), std::string::npos)
        << said;
    EXPECT_NE(said.find("H_Dominance is singular (7 zero pivots)"), std::string::npos) << said;
    for (const auto& [k, scale] : {std::pair{6, 2.0}, std::pair{7, 1.0}}) {
      ASSERT_EQ(r.entry(k).size(), 10) << k;
      Mat g(10, 10);
      double ld = 0.0;
      for (int i = 1; i <= 10; ++i)
        if (f[i - 1] > 0.0) {
          g(i, i) = 1.0 / (scale * f[i - 1]);
          ld += std::log(scale * f[i - 1]);
        }
      EXPECT_LT(kvref::maxabs_diff(r.matrix(k), g), 1e-12) << k;
      EXPECT_NEAR(r.logdet(k), ld, 1e-12) << k;
    }
  }
  // Families (53687, 60000) and (1, 26390) of n = 80000: their 32-bit
  // codes min*(n+1)+max coincide, and they stay two families.
  {
    const int n = 80000;
    const uint32_t c1 = uint32_t(53687) * uint32_t(n + 1) + 60000u, c2 = uint32_t(1) * uint32_t(n + 1) + 26390u;
    ASSERT_EQ(c1, c2);
    std::vector<Animal> ped(n);
    ped[n - 2] = {53687, 60000};
    ped[n - 1] = {1, 26390};
    DomRun r(ped, 2, {}, 1200000);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.entry(2).size(), 2);
    const Mat b = r.matrix(2);
    EXPECT_DOUBLE_EQ(b(1, 1), 4.0);
    EXPECT_DOUBLE_EQ(b(2, 1), 0.0);
  }
  zkverror("", 0);
  units::detach_memory(units::kListing);
}

}  // namespace
