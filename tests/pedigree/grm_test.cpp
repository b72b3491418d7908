// The genomic relationship matrices formed from markers: G, D and the
// Hadamard products against dense formulas built here from the file's
// values, their inverses and log-determinants against LAPACK
// (tests/support/refmodel), the qualifier cases with hand-worked 2 x 2
// matrices, failures (Cholesky rejection, non-invertible products, too
// many singular rows, !DOM with real values, 64-bit codes) and the saved
// files read back through getgiv; the marker effects, their weights and
// standard errors against dense algebra, and the .mef file.
#include "pedigree/grm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "jobparse/reader_state.h"
#include "pedigree/giv.h"
#include "pedigree/markereffects.h"
#include "pedigree/markers.h"
#include "pedigree/matrixtable.h"
#include "pedigree/standins.h"
#include "support/capture.h"
#include "support/refmodel.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;
namespace mc = markercommon;
using kvref::Mat;

void no_hist(std::string_view, kv::IntView, int32_t, int32_t, bool, double, double) {}

constexpr double kMiss = -1.0;  // a missing value in the generated tables

// A marker table as text: header "ID 1 .. m", then one line per genotype.
std::string table_text(const std::vector<std::vector<double>>& v) {
  std::string s = "ID";
  for (size_t j = 1; j <= v[0].size(); ++j) s += " " + std::to_string(j);
  s += "\n";
  for (size_t i = 0; i < v.size(); ++i) {
    s += std::to_string(i + 1);
    for (double a : v[i]) {
      if (a == kMiss) {
        s += " NA";
      } else {
        char b[32];
        std::snprintf(b, sizeof b, " %.9g", a);
        s += b;
      }
    }
    s += "\n";
  }
  return s;
}

std::vector<std::vector<double>> random_codes(int n, int m, double pmiss, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::vector<double>> v(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(m)));
  for (int j = 0; j < m; ++j) {
    const double p = 0.1 + 0.8 * u(rng);
    for (int i = 0; i < n; ++i) {
      const int c = (u(rng) < p) + (u(rng) < p);
      v[size_t(i)][size_t(j)] = u(rng) < pmiss ? kMiss : c;
    }
  }
  return v;
}

class Grm : public ::testing::Test {
 protected:
  kvtest::WorkFolder folder{"kv-grm"};
  kvtest::Capture capture{units::kScreen, units::kListing, units::kRes};
  std::vector<double> ws;
  kv::RealView x;
  kv::IntView xi;
  std::string listing, res;
  int64_t room = 0;

  void SetUp() override {
    drivertest::reset_reader_state();
    facode::nfact = 0;
    workin::lubdat = units::kData;
    workin::infile = units::kJob;
    workin::nan = 0;
    workin::nit = 0;
    workin::ifault = 0;
    workin::extra = 16;
    workin::nainv = 2;
    workdp::kyxz = 10;
    kvr_constants::lcainv.fill(0);
    alphacommon::ylabel = "job";
    kv::markers::prhist = &no_hist;
  }
  void TearDown() override { kv::markers::prhist = &kv::markers::prhist_standin; }

  // getmarkers on the table with the qualifiers `line`; returns its status.
  int32_t read(const std::string& line, const std::string& text, int64_t words = 400000) {
    folder.write("g.grr", text);
    mc::gblup = 0;
    mc::mkrmethod = -1;
    mc::mkrdta = 0;
    mc::nmkrs = 0;
    alphacommon::binfle = "g.grr";
    alphacommon::line = "g.grr " + line;
    facode::actuallineln = static_cast<int32_t>(alphacommon::line.trimmed().size()) + 1;
    workch::smodel(112 - workin::nainv) = "g.grr";
    room = words;
    ws.assign(static_cast<size_t>(words), 0.0);
    x = kv::RealView(ws.data(), words);
    xi = kv::workspace::int_overlay(x);
    int32_t status = 0;
    std::vector<char> labels;
    getmarkers(status, xi, xi, x, words, labels, 1);
    listing = capture.take(units::kListing);
    return status;
  }
  // read, then gblupgiv; returns gblupgiv's status (-1 when reading failed).
  int32_t form(const std::string& line, const std::string& text, int64_t words = 400000) {
    if (read(line, text, words) != 0) return -1;
    const int32_t st = gblupgiv(xi, x, xi, room);
    listing = capture.take(units::kListing);
    res = capture.take(units::kRes);
    return st;
  }
  bool says(const std::string& t) const { return listing.find(t) != std::string::npos; }

  kv::ExtRecord entry(int32_t k) const { return kv::ExtRecord::of_matrix(kvr_constants::lcainv, k); }
  Mat packed(int64_t first, int n) const {
    Mat a(n, n);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= i; ++j) a(i, j) = a(j, i) = x(first + kv::packed_lower(i, j) - 1);
    return a;
  }
  Mat inverse_of(int32_t k) const { return packed(entry(k).first(), int(entry(k).size())); }
  Mat copy_of(int32_t k) const { return packed(entry(k).index(), int(entry(k).size())); }

  // The centred value matrix n x m from the table: a missing value becomes
  // the marker's mean rounded to the store's step; centres as stored.
  Mat centred(const std::vector<std::vector<double>>& v, double step) const {
    const int n = int(v.size()), m = int(v[0].size());
    Mat z(n, m);
    for (int j = 1; j <= m; ++j) {
      double s = 0, c = 0;
      for (int i = 1; i <= n; ++i)
        if (v[size_t(i - 1)][size_t(j - 1)] != kMiss) s += v[size_t(i - 1)][size_t(j - 1)], ++c;
      // A filled value is the code of the rounded mean, in the store's 4-byte steps.
      const double fill =
          step > 0 ? double(float(std::lround(s / c / step)) * float(step)) : s / c;
      for (int i = 1; i <= n; ++i) {
        const double a = v[size_t(i - 1)][size_t(j - 1)];
        z(i, j) = (a == kMiss ? fill : a) - x(mc::mkrmean + j - 1);
      }
    }
    return z;
  }
  Mat weights() const {
    std::vector<double> w(size_t(mc::nmkrs));
    for (int j = 1; j <= mc::nmkrs; ++j) w[size_t(j - 1)] = x(mc::mkrwts + j - 1);
    return Mat::diagonal(w);
  }
};

double rel(const Mat& a, const Mat& b) { return kvref::maxabs_diff(a, b) / kvref::maxabs(b); }

Mat plus_all(const Mat& a, double e) {
  Mat r = a;
  for (double& v : r.v) v += e;
  return r;
}

const double kEps = static_cast<double>(1e-5f);

// ---- G against Z W Z' ----

TEST_F(Grm, CodedMarkersWithMissingValuesGiveZWZtAndItsInverse) {
  const auto v = random_codes(30, 200, 0.05, 11);
  // !DOM keeps a copy of G before the 1e-5 is added; the plain run inverts
  // the same G in place.
  ASSERT_EQ(form("!DOM", table_text(v)), 0) << listing;
  const Mat z = centred(v, 0.01);
  for (int j = 1; j <= 200; ++j) EXPECT_NEAR(x(mc::mkrwts + j - 1) * mc::sigmapq, 1.0, 1e-6);
  const Mat g = z * weights() * kvref::transpose(z);
  EXPECT_LT(rel(copy_of(mc::gblup), g), 1e-12);

  ASSERT_EQ(form("", table_text(v)), 0) << listing;
  const Mat ge = plus_all(z * weights() * kvref::transpose(z), kEps);
  EXPECT_LT(rel(inverse_of(mc::gblup), kvref::inverse_spd(ge)), 1e-7);
  EXPECT_NEAR(x(entry(mc::gblup).first() - 1), kvref::logdet_spd(ge), 1e-8);
  EXPECT_EQ(entry(mc::gblup).size(), 30);
}

TEST_F(Grm, RealValuedRegressorsGiveZZtWithUnitWeights) {
  std::mt19937 rng(5);
  std::normal_distribution<double> nd(0, 1);
  std::vector<std::vector<double>> v(12, std::vector<double>(40));
  for (auto& row : v)
    for (double& a : row) a = double(float(nd(rng)));
  ASSERT_EQ(form("!SMO 32", table_text(v)), 0) << listing;
  const Mat z = centred(v, 0);
  for (int j = 1; j <= 40; ++j) EXPECT_EQ(x(mc::mkrwts + j - 1), 1.0);
  const Mat ge = plus_all(z * kvref::transpose(z), kEps);
  EXPECT_LT(rel(inverse_of(mc::gblup), kvref::inverse_spd(ge)), 1e-8);
  EXPECT_NEAR(x(entry(mc::gblup).first() - 1), kvref::logdet_spd(ge), 1e-8);
}

// Two genotypes: the inverse of [a b; b d] is [d -b; -b a] / (ad - b^2).
Mat inverse2(double a, double b, double d) {
  Mat r(2, 2);
  const double det = a * d - b * b;
  r(1, 1) = d / det;
  r(2, 2) = a / det;
  r(1, 2) = r(2, 1) = -b / det;
  return r;
}

TEST_F(Grm, HandWorkedTwoByTwoCases) {
  struct Case {
    std::string line, table;
    double a, b, d;  // G before inversion
  };
  const std::string one = "ID 1\n1 0\n2 2\n";         // z = (-1, 1), S = 0.5: G = [2 -2; -2 2]
  const std::string two = "ID 1 2\n1 0 1\n2 2 2\n";   // at 1: z1 = (-1, 1), z2 = (0, 1); S = 0.875
  const double w2 = 1.0 / 0.875;
  const std::vector<Case> cases = {
      {"", one, 2 + kEps, -2 + kEps, 2 + kEps},
      {"!PE 100", one, 2.001 + kEps, -2 + kEps, 2.001 + kEps},
      {"!CEN 1", two, w2, -w2, 2 * w2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(form(c.line, c.table), 0) << listing;
    EXPECT_LT(rel(inverse_of(mc::gblup), inverse2(c.a, c.b, c.d)), 1e-6);
  }
  // The copy kept with !EPI is the matrix before the 1e-5.
  ASSERT_EQ(form("!EPI !PE 100", one), 0) << listing;
  Mat g(2, 2);
  g(1, 1) = g(2, 2) = 2.001;
  g(1, 2) = g(2, 1) = -2;
  EXPECT_LT(rel(copy_of(mc::gblup), g), 1e-12);
}

// ---- Dominance and epistasis ----

TEST_F(Grm, DominanceAndHadamardProductsMatchDenseFormulas) {
  const auto v = random_codes(8, 60, 0.0, 3);
  ASSERT_EQ(form("!DOM !EPI", table_text(v)), 0) << listing;
  const int n = 8, m = 60;
  Mat d(n, m);
  for (int j = 1; j <= m; ++j) {
    const double c = x(mc::mkrmean + j - 1);
    for (int i = 1; i <= n; ++i) {
      const double b = v[size_t(i - 1)][size_t(j - 1)];
      d(i, j) = b == 1 ? c * (2 - c) / 2 : -(b - c) * (b - c) / 2;
    }
  }
  const Mat z = centred(v, 0.01);
  const Mat g = z * weights() * kvref::transpose(z);
  const Mat dd = kvref::scaled(d * kvref::transpose(d), 1.0 / mc::sigmapq2);
  const int32_t kg = mc::gblup;
  EXPECT_LT(rel(copy_of(kg + 1), dd), 1e-12);
  EXPECT_LT(rel(inverse_of(kg + 1), kvref::inverse_spd(dd)), 1e-8);
  EXPECT_EQ(mc::gbdom, kg + 1);

  auto hadamard = [&](const Mat& a, const Mat& b) {
    Mat h(n, n);
    double tr = 0;
    for (int i = 1; i <= n; ++i) tr += a(i, i) * b(i, i);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) h(i, j) = a(i, j) * b(i, j) * n / tr;
    return h;
  };
  const struct {
    int32_t k;
    Mat h;
  } products[] = {{kg + 2, hadamard(g, g)}, {kg + 3, hadamard(g, dd)}, {kg + 4, hadamard(dd, dd)}};
  for (const auto& p : products) {
    SCOPED_TRACE(p.k);
    EXPECT_EQ(entry(p.k).size(), n);
    EXPECT_EQ(entry(p.k).form(), kv::kFormDense);
    EXPECT_LT(rel(copy_of(p.k), p.h), 1e-12);
    EXPECT_NEAR(kvref::trace(copy_of(p.k)) / n, 1.0, 1e-12);
    EXPECT_LT(rel(inverse_of(p.k), kvref::inverse_spd(p.h)), 1e-8);
    EXPECT_NEAR(x(entry(p.k).first() - 1), kvref::logdet_spd(p.h), 1e-8);
  }
}

// ---- Failures ----

TEST_F(Grm, CholeskyRejectionFailsAndLeavesNoInverse) {
  // Centred at 1 (no 1e-5): G = 2 z z' with z = (-1, -1, 1, 1), rank 1.
  ASSERT_EQ(form("!CEN 1", "ID 1\n1 0\n2 0\n3 2\n4 2\n"), 1) << listing;
  EXPECT_TRUE(says(" Error: Failed to invert GRM based on .grr file:")) << listing;
  EXPECT_TRUE(says("\nRerun using  !MSING  \n")) << listing;
  EXPECT_EQ(entry(mc::gblup).size(), 0);
  EXPECT_EQ(workin::ifault, 4 * 9 + 2);  // n(2n+1) + the failing column
}

TEST(GrmCodes, FaultCodeAndRoomCheckHoldInSixtyFourBits) {
  const int64_t n = 50000;
  EXPECT_EQ(kv::grm::fault_code(n, 3), 5000050003LL);
  EXPECT_EQ(kv::grm::fault_word(kv::grm::fault_code(n, 3)), INT32_MAX);
  EXPECT_EQ(kv::grm::fault_word(kv::grm::fault_code(3, 1)), 22);
  // 2n(2n+1) + 2n = 10,000,200,000 words against (room / 5) * 2.
  EXPECT_TRUE(kv::grm::room_for_inverse(25000500000LL, n));
  EXPECT_FALSE(kv::grm::room_for_inverse(25000499995LL, n));
}

TEST_F(Grm, NonInvertibleHadamardProductIsNotedAndNotUsed) {
  // G = [2 -2; -2 2] inverts after the 1e-5, but G o G scaled is all ones.
  ASSERT_EQ(form("!EPI", "ID 1\n1 0\n2 2\n"), 0) << listing;
  EXPECT_TRUE(says(" Note: GRR AxA matrix not invertable. Codes KP: ")) << listing;
  EXPECT_EQ(entry(mc::gblup).size(), 2);
  EXPECT_EQ(entry(mc::gblup + 1).size(), 0);
  EXPECT_TRUE(kvtest::stored_containing(0, "The AxA matrix cannot be inverted and is not used"));
}

TEST_F(Grm, DominanceWithRealValuesIsRefused) {
  for (const std::string line : {"!SMO 32 !DOM", "!SMO 32 !EPI"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(read(line, "ID 1 2\n1 0.5 1\n2 1.5 2\n"), 1);
    EXPECT_TRUE(says("!DOM and !EPI need coded (0/1/2) marker data")) << listing;
  }
}

TEST_F(Grm, SingularToleranceCountsAgainstTheNsdAllowance) {
  // Six genotypes, three markers: rank at most 4 after the 1e-5 (rank 1).
  const auto v = random_codes(6, 3, 0.0, 9);
  ASSERT_EQ(form("!NSD 5", table_text(v)), 0) << listing;
  EXPECT_TRUE(says(" Notice: The GRM matrix will always be singular")) << listing;
  EXPECT_TRUE(says("when there are more genotypes than regressors!"));
  EXPECT_TRUE(says(" singularities in GRR based GRM!"));
  EXPECT_GE(mc::nzp, 2);
  EXPECT_EQ(entry(mc::gblup).size(), 6 + mc::nzp);
  EXPECT_NE(res.find(" singular rows and "), std::string::npos) << res;

  ASSERT_EQ(form("!NSD 1", table_text(v)), 1) << listing;
  EXPECT_TRUE(says("         Specify !NSD ")) << listing;
  EXPECT_TRUE(says(" on .grr line to allow Kavrel to proeed using Singular GRM "));
  EXPECT_EQ(entry(mc::gblup).size(), 0);
}

// ---- Saved files ----

TEST_F(Grm, SavedFilesReadBackThroughGetgiv) {
  const auto v = random_codes(7, 30, 0.0, 21);
  auto back = [&](const std::string& file) {
    std::vector<double> w(200000, 0.0);
    kv::RealView xx(w.data(), 200000);
    kv::IntView xxi = kv::workspace::int_overlay(xx);
    kvr_constants::lcainv.fill(0);
    workin::nainv = 2;
    alphacommon::line = file;
    facode::actuallineln = alphacommon::line.len_trim() + 1;
    alphacommon::binfle = file;
    int64_t kyxz = 10;
    int32_t counter = 1;
    EXPECT_EQ(getgiv(counter, units::kData, kyxz, xx, xxi), 0) << capture.take(units::kListing);
    const kv::ExtRecord r(kvr_constants::lcainv, 3);
    Mat a(int(r.size()), int(r.size()));
    for (int i = 1; i <= a.rows; ++i)
      for (int j = 1; j <= i; ++j) a(i, j) = a(j, i) = xx(r.first() + kv::packed_lower(i, j) - 1);
    return std::make_pair(a, xx(r.first() - 1));
  };
  // A plain GRM has no kept copy: only the inverse is written.
  ASSERT_EQ(form("!SA", table_text(v)), 0) << listing;
  EXPECT_TRUE(std::filesystem::exists("g.grr.sgiv"));
  EXPECT_FALSE(std::filesystem::exists("g.grr.sgrm"));
  Mat single = inverse_of(mc::gblup);
  for (double& a : single.v) a = double(float(a));
  const double ldet = x(entry(mc::gblup).first() - 1);
  const auto [inv, ld] = back("g.grr.sgiv");
  EXPECT_EQ(kvref::maxabs_diff(inv, single), 0.0);
  EXPECT_EQ(ld, double(float(ldet)));

  // With !DOM the GRM's copy is kept and saved as well.
  // Centred at 1, G itself is positive definite and reads back as a GRM.
  ASSERT_EQ(form("!SA !DOM !CEN 1", table_text(v)), 0) << listing;
  EXPECT_TRUE(std::filesystem::exists("g.grr.sgrm"));
  EXPECT_TRUE(std::filesystem::exists("g_DOM.sgiv"));
  const Mat g = copy_of(mc::gblup);

  // The matrix file is a GRM: read back, it is inverted again.
  Mat gs = g;
  for (double& a : gs.v) a = double(float(a));
  const auto [ginv2, ld2] = back("g.grr.sgrm");
  EXPECT_LT(rel(ginv2, kvref::inverse_spd(gs)), 1e-8);
  (void)ld2;
}

// ---- Marker effects ----

// A symmetric positive-definite matrix of order n (stands for C-inverse).
Mat spd(int n, int seed) {
  Mat b(n, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) b(i, j) = std::sin(seed * i + 0.3 * j);
  return kvref::scaled(b * kvref::transpose(b), 0.1) + Mat::identity(n, 0.05);
}

class Effects : public Grm {
 protected:
  std::vector<double> u, se;
  MarkerFit fit() {
    return MarkerFit{x, xi, kv::RealView(u.data(), int64_t(u.size())), 0.7};
  }
  void solutions(int n, int seed) {
    u.assign(size_t(n), 0.0);
    for (int i = 0; i < n; ++i) u[size_t(i)] = std::cos(seed * (i + 1.0));
  }
  // W Z' G^-1 u from the stored G^-1.
  Mat dense_effects(const Mat& z) const {
    return weights() * kvref::transpose(z) * inverse_of(mc::gblup) * Mat::column(u);
  }
  OpenFn opener() {
    return [](int32_t unit, const std::string& ext) { return units::open(unit, "job." + ext, {.atomic = true}) == 0; };
  }
};

TEST_F(Effects, EffectsAndStandardErrorsMatchDenseAlgebra) {
  const auto v = random_codes(10, 25, 0.0, 13);
  ASSERT_EQ(form("", table_text(v)), 0) << listing;
  solutions(10, 2);
  ASSERT_EQ(gblupeffects(fit()), 0);
  const Mat z = centred(v, 0.01);
  const Mat a = dense_effects(z);
  for (int j = 1; j <= 25; ++j) EXPECT_NEAR(x(mc::mkrblups + j - 1), a(j, 1), 1e-10 * kvref::maxabs(a)) << j;
  // A plain GRM keeps its weights.
  for (int j = 1; j <= 25; ++j) EXPECT_NEAR(x(mc::mkrwts + j - 1) * mc::sigmapq, 1.0, 1e-6);

  const Mat c = spd(10, 4);
  se.assign(25, 0.0);
  gbluppev(fit(), [&](int64_t i, kv::RealView out) {
    for (int64_t k = 1; k <= i; ++k) out(k) = c(int(i), int(k));
  }, kv::RealView(se.data(), 25));
  const Mat gi = inverse_of(mc::gblup);
  const Mat b = gi * c * gi;
  for (int j = 1; j <= 25; ++j) {
    const Mat zj = kvref::select(z, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {j});
    const double w = x(mc::mkrwts + j - 1);
    const double k = 1.0 / w - (kvref::transpose(zj) * gi * zj)(1, 1);
    const double q = (kvref::transpose(zj) * b * zj)(1, 1);
    const double want = (k > 0 ? 1 : -1) * w * std::sqrt(q + 0.7 * std::fabs(k));
    // K loses digits to cancellation (1/w against z'G^-1 z).
    EXPECT_NEAR(se[size_t(j - 1)], want, 1e-8 * std::fabs(want)) << j;
  }
  // !NOP: no standard errors.
  mc::gblppev = 0;
  gbluppev(fit(), [](int64_t, kv::RealView) { FAIL() << "C-inverse asked for with !NOP"; }, kv::RealView(se.data(), 25));
  for (double s : se) EXPECT_EQ(s, 0.0);
}

// Rows of a block of the stored inverse, from the dense triangle or from
// the sparse rows (diagonal first, columns falling), against the matrix
// they were packed from; columns a sparse row does not hold read as 0.
TEST(GetCRow, RowsOfTheBlockFromTheDenseTriangleAndTheSparseRows) {
  const int neq = 8, neqd = 3;
  Mat full(neq, neq);
  for (int i = 1; i <= neq; ++i)
    for (int j = 1; j <= i; ++j) full(i, j) = full(j, i) = 1.0 / (i + j) + (i == j ? 1.0 : 0.0);
  std::vector<double> dense(size_t(kv::packed_size(neqd)));
  for (int i = 1; i <= neqd; ++i)
    for (int j = 1; j <= i; ++j) dense[size_t(kv::packed_lower(i, j) - 1)] = full(i, j);
  // Sparse rows 4..8; row 7 leaves out column 5, every row reaches below
  // the block (columns 2 and 4).
  std::vector<double> values;
  std::vector<int32_t> pairs;
  std::vector<int64_t> ends(size_t(neq), 0);
  for (int e = neqd + 1; e <= neq; ++e) {
    for (int col = e; col >= 2; --col) {
      if ((e == 7 && col == 5) || col == 3) continue;
      values.push_back(full(e, col));
      pairs.push_back(col);
      pairs.push_back(0);
    }
    ends[size_t(e - 1)] = int64_t(values.size());
  }
  const StoredInverse c{kv::RealView(dense.data(), int64_t(dense.size())),
                        kv::RealView(values.data(), int64_t(values.size())),
                        kv::PairView{kv::IntView(pairs.data(), int64_t(pairs.size()))},
                        kv::Int64View(ends.data(), neq), neqd};
  std::vector<double> out(4, -1.0);
  const kv::RealView o(out.data(), 4);
  // The block of equations 5..8 from the sparse rows, times the scale 2.
  for (int i = 1; i <= 4; ++i) {
    getcrow(o, i, c, 5, 2.0);
    for (int k = 1; k <= i; ++k) {
      const double want = (i + 4 == 7 && k + 4 == 5) ? 0.0 : 2.0 * full(i + 4, k + 4);
      EXPECT_EQ(out[size_t(k - 1)], want) << i << " " << k;
    }
  }
  // A block starting among the dense equations reads the dense triangle.
  for (int i = 1; i <= 2; ++i) {
    getcrow(o, i, c, 2, 1.0);
    for (int k = 1; k <= i; ++k) EXPECT_EQ(out[size_t(k - 1)], full(i + 1, k + 1)) << i << " " << k;
  }
}

TEST_F(Effects, FastBayesWeightsOfAZeroEffect) {
  const std::string one = "ID 1 2\n1 0 1\n2 2 1\n3 1 0\n";
  struct Case {
    int32_t t;
    double want;  // times S
  };
  for (const Case c : {Case{0, 4.0 / 5.0}, Case{2, 2.0 / 5.0}}) {
    SCOPED_TRACE(c.t);
    ASSERT_EQ(form("!FBA 4", one), 0) << listing;
    ASSERT_EQ(mc::mkrchidf, 4.0);
    mc::mkrmdfoffset = c.t;
    const double s0 = mc::sigmapq;
    solutions(3, 0);
    std::fill(u.begin(), u.end(), 0.0);
    ASSERT_EQ(gblupeffects(fit()), 0);
    EXPECT_EQ(x(mc::mkrblups), 0.0);
    EXPECT_NEAR(x(mc::mkrwts), c.want / s0, 1e-12);
  }
}

TEST_F(Effects, NewScaleAndBayesBZeroing) {
  const auto v = random_codes(12, 40, 0.0, 17);
  ASSERT_EQ(form("!FBB 30", table_text(v)), 0) << listing;
  ASSERT_EQ(mc::mkrmethod, 4);
  solutions(12, 3);
  const double k = mc::mkrchidf, t = mc::mkrmdfoffset, s0 = mc::sigmapq;
  const double min0 = mc::fbminwt, cur0 = mc::fbcurwt;
  const Mat z = centred(v, 0.01);
  const Mat a = dense_effects(z);
  ASSERT_EQ(gblupeffects(fit()), 0);
  // Weights from the effects, then the threshold.
  std::vector<double> w(40), p(40);
  double wmin = 1e300;
  for (int j = 1; j <= 40; ++j) {
    w[size_t(j - 1)] = (a(j, 1) * a(j, 1) / 0.7 + (k - t) / s0) / (k + 1);
    wmin = std::min(wmin, w[size_t(j - 1)]);
    p[size_t(j - 1)] = x(mc::mkr2pq + j - 1);
  }
  const double gap = 0.03 * 0.03 / (k + 1) / s0;
  const double cur = wmin + std::min(2 * (cur0 - min0), gap);
  int zeroed = 0;
  double sw = 0, swp = 0, swp2 = 0;
  for (int j = 1; j <= 40; ++j) {
    double& wj = w[size_t(j - 1)];
    if (wj < cur) wj = 0, ++zeroed;
    EXPECT_NEAR(x(mc::mkrwts + j - 1), wj, 1e-6 * wj + 1e-12) << j;
    sw += wj, swp += wj * p[size_t(j - 1)], swp2 += std::pow(wj * p[size_t(j - 1)], 2);
  }
  ASSERT_GT(zeroed, 0);
  EXPECT_EQ(mc::nbbzwts, zeroed);
  EXPECT_NEAR(mc::sigmapq, 40 * swp / sw, 1e-6 * mc::sigmapq);
  EXPECT_NEAR(mc::sigmapq2, (40 / sw) * (40 / sw) * swp2, 1e-6 * mc::sigmapq2);

  // The zeroed markers drop out of the next G; their effects and standard
  // errors are 0.
  ASSERT_EQ(gblupgiv(xi, x, xi, room), 0);
  const Mat ge = plus_all(z * weights() * kvref::transpose(z), kEps);
  EXPECT_LT(rel(inverse_of(mc::gblup), kvref::inverse_spd(ge)), 1e-7);
  ASSERT_EQ(gblupeffects(fit()), 0);
  se.assign(40, 1.0);
  const Mat c = spd(12, 5);
  gbluppev(fit(), [&](int64_t i, kv::RealView out) {
    for (int64_t q = 1; q <= i; ++q) out(q) = c(int(i), int(q));
  }, kv::RealView(se.data(), 40));
  for (int j = 1; j <= 40; ++j)
    if (x(mc::mkrwts + j - 1) == 0.0) {
      EXPECT_EQ(x(mc::mkrblups + j - 1), 0.0);
      EXPECT_EQ(se[size_t(j - 1)], 0.0);
    }
}

TEST_F(Effects, MefFileAndTheListingOfLargerEffects) {
  const auto v = random_codes(10, 12, 0.0, 23);
  ASSERT_EQ(form("", table_text(v)), 0) << listing;
  solutions(10, 7);
  ASSERT_EQ(gblupeffects(fit()), 0);
  se.assign(12, 0.0);
  for (int j = 1; j <= 12; ++j) se[size_t(j - 1)] = 0.01 * j;
  // One large effect makes the listing.
  x(mc::mkrblups + 4) = 100.0;
  ASSERT_EQ(gblupreport(fit(), kv::RealView(se.data(), 12), opener()), 0);
  const std::string res_text = capture.take(units::kRes);
  std::ifstream in("job.mef");
  std::string head, line;
  std::getline(in, head);
  EXPECT_EQ(head, "Marker_name             Effect        seEffect  Weighting_in_G");
  std::getline(in, line);
  EXPECT_EQ(line.substr(0, 16), "         1      ");
  EXPECT_EQ(line.size(), 16u + 48u);
  EXPECT_NEAR(std::stod(line.substr(16, 16)), x(mc::mkrblups), 1e-6 * std::fabs(x(mc::mkrblups)) + 1e-12);
  EXPECT_NEAR(std::stod(line.substr(32, 16)), 0.01, 1e-9);
  double sum = 0;
  for (int j = 1; j <= 12; ++j) sum += std::fabs(x(mc::mkrblups + j - 1));
  const double T = 5 * sum / 12;
  const std::string stars(size_t(std::min<long long>(99, std::llround(100.0 / T / 4))), '*');
  EXPECT_NE(res_text.find(" Listing of the larger marker/regressor effects"), std::string::npos);
  EXPECT_NE(res_text.find("         5           5      "), std::string::npos) << res_text;
  EXPECT_NE(res_text.find(" " + stars + "\n"), std::string::npos) << res_text;

  // The file reloads as the weights of a later run.
  in.close();
  std::vector<double> written(12);
  for (int j = 1; j <= 12; ++j) written[size_t(j - 1)] = x(mc::mkrwts + j - 1);
  ASSERT_EQ(read("!FBA 4", table_text(v)), 0) << listing;
  EXPECT_TRUE(says(" Note: FBA Weights initialized from previous .mef file")) << listing;
  for (int j = 1; j <= 12; ++j) EXPECT_NEAR(x(mc::mkrwts + j - 1), written[size_t(j - 1)], 1e-6 * written[size_t(j - 1)]);

  // All effects 0: no file.
  std::filesystem::remove("job.mef");
  for (int j = 1; j <= 12; ++j) x(mc::mkrblups + j - 1) = 0.0;
  ASSERT_EQ(gblupreport(fit(), kv::RealView(se.data(), 12), opener()), 0);
  EXPECT_FALSE(std::filesystem::exists("job.mef"));
}

}  // namespace
