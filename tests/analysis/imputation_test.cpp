// The imputation routines on scripted values: adjusted responses and the
// constraint codes of the submodel steps; the sums of a run of iterations
// and their averages against sums formed here; the .aiv and .bui records;
// the convergence monitor read back from an .aiv file written here.
#include "analysis/imputation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/units.h"
#include "support/capture.h"

#include <unistd.h>

namespace {

using namespace kv::impute;
namespace fs = std::filesystem;

kv::RealView view(std::vector<double>& v) { return kv::RealView(v.data(), int64_t(v.size()), "v"); }

struct TempDir {
  fs::path dir;
  TempDir() {
    dir = fs::temp_directory_path() / ("kv_impute_" + std::to_string(::getpid()) + "_" +
                                       std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir);
  }
  ~TempDir() { fs::remove_all(dir); }
  std::string base() const { return (dir / "job").string(); }
  std::string read(const std::string& ext) const {
    std::ifstream in(base() + ext);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Two rows over equations 2 (submodel 1), 3 and 4 (submodel 2) and 5 (no
// submodel); a third row with a missing response.
TEST(Impute, AdjustedResponsesAndConstraintCodes) {
  std::vector<double> coef = {-1, 1.0, 2.0, 0.5, 3.0, -1, 1.0, 1.5, -1, 1.0, 0};
  std::vector<int32_t> eqn = {1, 2, 3, 5, 7, 1, 2, 4, 1, 3, 0};
  std::vector<int32_t> key = {0, 5, 8};
  std::vector<double> ysave = {10.0, 20.0, -1e-37}, b0 = {0, 0.7, 0.3, -0.4, 0.25, 0, 0};
  SubmodelTable t;
  t.f = {1, 0, 2};  // submodel 2 has no terms
  t.l = {2, 0, 4};
  std::vector<std::vector<int32_t>> copies(3);
  bool filled = false;
  std::vector<int32_t> codes = {1, 3, 4};
  ImpyCall c;
  c.table = &t;
  c.n = 6;
  c.nrow = 3;
  c.ysave = view(ysave);
  c.coef = view(coef);
  c.eqn = kv::IntView(eqn.data(), int64_t(eqn.size()), "eqn");
  c.key = kv::IntView(key.data(), 3, "key");
  c.b0 = view(b0);
  c.copies = &copies;
  c.copies_filled = &filled;
  c.rgmstr = kv::IntView(codes.data(), 3, "codes");
  // The first step of the analysis is submodel 3's (submodel 1 has terms
  // here, but the copies must not wait for it): the codes are kept.
  c.s = 3;
  zkvimpy(c);
  EXPECT_EQ(b0[2], 0.0);
  EXPECT_EQ(b0[3], 0.0);
  EXPECT_EQ(b0[1], 0.7);
  // Row 1: 10 - (1 x 0.7 + 2 x 0 + 0.5 x 0.25); equation 7 lies above n.
  EXPECT_DOUBLE_EQ(coef[0], 10.0 - (0.7 + 0.5 * 0.25));
  EXPECT_DOUBLE_EQ(coef[5], 20.0 - 0.7);
  EXPECT_EQ(coef[8], -1.0) << "a missing response keeps its slot";
  ASSERT_TRUE(filled);
  for (const auto& k : copies) EXPECT_EQ(k, (std::vector<int32_t>{1, 3, 4}));
  // Later steps start from the codes the imputation began with.
  codes = {9, 9, 9};
  c.s = 1;
  zkvimpy(c);
  EXPECT_EQ(codes, (std::vector<int32_t>{1, 3, 4}));
  EXPECT_EQ(b0[1], 0.0);
  EXPECT_EQ(b0[2], 0.0);
}

TEST(Impute, AccumulateKeepsEffectsSumsAndClears) {
  const int32_t n = 4;
  Blocks b;
  b.size(n, 2);
  std::vector<double> S = {9, 1.5, -2.0, 3.0, 0, 0.25, 0.5, -1.0}, pev = {0, 0.1, 0.2, 0.3};
  zkvimpaccum(2, 3, b, view(S), view(pev), n, 2.0, true);
  EXPECT_EQ(b.B0[1], 1.5 + 0.25);
  EXPECT_EQ(b.B0[2], -2.0 + 0.5);
  EXPECT_EQ(b.B1[1], 1.5);
  EXPECT_EQ(b.B2[2], 4.0);
  EXPECT_EQ(b.B3[2], 2.0 * 0.2);
  EXPECT_EQ(S[1], 0.0);
  EXPECT_EQ(S[2], 0.0);
  EXPECT_EQ(S[3], 3.0);
  // Burn-in: effects kept, nothing summed; first > last: nothing at all.
  S = {9, 1.0, 1.0, 3.0, 0, 0, 0, 0};
  zkvimpaccum(2, 2, b, view(S), view(pev), n, 2.0, false);
  EXPECT_EQ(b.B0[1], 1.0);
  EXPECT_EQ(b.B1[1], 1.5);
  const std::vector<double> before = b.B0;
  zkvimpaccum(4, 3, b, view(S), view(pev), n, 2.0, true);
  EXPECT_EQ(b.B0, before);
  EXPECT_EQ(S[3], 3.0);
}

// A run of iterations on scripted values.  The table: burn-in b, the
// iteration limit, !IMR, sigma^2, the first parameter.
TEST(Impute, SumsAveragesAndRecordsOfARun) {
  struct Run {
    const char* name;
    int32_t b, maxit, imr;
    double sigma2, gamma1;
  };
  const Run runs[] = {
      {"!IMPUTE, sigma^2 listed first", 10, 30, 0, 2.5, 0.0},
      {"!IMPUTE 11 with .bui, sigma^2 exactly 1", 11, 30, 0, 1.0, 0.4},
      {"!IMR halfway back", 10, 30, 50, 1.0, 0.4},
      {"R = 1: no summary", 10, 11, 0, 2.5, 0.0},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    TempDir tmp;
    const int32_t n = 4, G = 3;
    Blocks b;
    b.size(n, G);
    int32_t R = 0;
    std::vector<double> gam(G), prv(G), S(2 * n), pev(n);
    // Expected sums.
    std::vector<double> e1(G + 1), e2(G + 1), s1(n + 1), s2(n + 1), s3(n + 1);
    int32_t eR = 0;
    kvtest::Capture cap{kv::units::kListing, kv::units::kRes};
    for (int32_t t = 1; t <= run.maxit; ++t) {
      const double s2v = run.sigma2 == 1.0 ? 1.0 : run.sigma2 + 0.01 * t;
      gam = {run.gamma1, 0.5 + 0.01 * std::sin(t), 0.0 + (t % 3 == 0 ? 0.0 : 1e-25)};
      prv = {run.gamma1, 0.45, 0.0};
      S = {0, 1.0 + 0.1 * std::cos(t), 0.0, -0.5 + 0.02 * t, 0, 0.3 * std::sin(t), 0.0, 0.0};
      pev = {0, 0.2, 0.0, 0.1 + 0.001 * t};
      const std::vector<double> g0 = gam;
      ImpsCall c;
      c.nit = t;
      c.n = n;
      c.impute = run.b;
      c.imregress = run.imr;
      c.G = G;
      c.S = view(S);
      c.pev = view(pev);
      c.prvgam = view(prv);
      c.gammas = view(gam);
      c.blocks = &b;
      c.R = &R;
      c.sigma2 = s2v;
      c.base = tmp.base();
      zkvimps(c);
      if (t > run.b) {
        ++eR;
        if (run.gamma1 == 0.0 && s2v != 1.0) e1[1] += s2v, e2[1] += s2v * s2v;
        for (int32_t j = 1; j <= G; ++j) {
          if (!(std::abs(g0[size_t(j - 1)]) > kListed)) continue;
          const double v = s2v * g0[size_t(j - 1)];
          e1[size_t(j)] += v, e2[size_t(j)] += v * v;
          const double want = run.imr > 0 ? g0[size_t(j - 1)] + (prv[size_t(j - 1)] - g0[size_t(j - 1)]) * 0.5
                                           : g0[size_t(j - 1)];
          EXPECT_DOUBLE_EQ(gam[size_t(j - 1)], want);
        }
        for (int32_t e = 2; e <= n; ++e)
          if (S[size_t(e - 1)] != 0.0) {
            s1[size_t(e)] += S[size_t(e - 1)];
            s2[size_t(e)] += S[size_t(e - 1)] * S[size_t(e - 1)];
            s3[size_t(e)] += s2v * pev[size_t(e - 1)];
          }
      }
    }
    ASSERT_EQ(R, eR);
    EXPECT_EQ(R, run.maxit - run.b);
    // .aiv: header k, then labels 1-b .. maxit-b, each record beginning a line.
    kv::units::close(kv::units::kAiv, false);
    const auto aiv = lines_of(tmp.read(".aiv"));
    ASSERT_FALSE(aiv.empty());
    const int32_t k = std::stoi(aiv[0]);
    EXPECT_EQ(k, 2) << aiv[0];
    std::vector<int32_t> labels;
    for (size_t i = 1; i < aiv.size(); ++i)
      if (aiv[i].substr(0, 6) != "      ") labels.push_back(std::stoi(aiv[i].substr(0, 6)));
    ASSERT_EQ(int32_t(labels.size()), run.maxit);
    EXPECT_EQ(labels.front(), 1 - run.b);
    EXPECT_EQ(labels.back(), run.maxit - run.b);
    // .bui only with an odd burn-in, one line per non-zero deviation.
    kv::units::close(kv::units::kShort, false);
    const auto bui = lines_of(tmp.read(".bui"));
    if (run.b % 2 == 1) {
      int32_t want = 0;
      for (int32_t t = 1; t <= run.maxit; ++t) want += std::sin(t) != 0.0 ? 1 : 0;
      EXPECT_EQ(int32_t(bui.size()), want);
      EXPECT_EQ(bui[0], kv::ffmt::I(1, 4) + kv::ffmt::I(2, 6) + kv::ffmt::G(0.3 * std::sin(1), 14, 6));
    } else {
      EXPECT_TRUE(bui.empty());
    }
    if (R < 2) continue;
    // Averages.
    double sigma2 = run.sigma2 == 1.0 ? 1.0 : 9.0;
    ImptCall m;
    m.S = view(S);
    m.pev = view(pev);
    m.blocks = &b;
    m.sigma2 = &sigma2;
    m.n = n;
    m.R = R;
    m.G = G;
    m.gammas = view(gam);
    zkvimpt(m);
    const double d = run.sigma2 == 1.0 ? 1.0 : e1[1] / R;
    EXPECT_DOUBLE_EQ(sigma2, d);
    for (int32_t j = 1; j <= G; ++j) {
      if (!(std::abs(gam[size_t(j - 1)]) > kListed) && j != 2) continue;
      if (e1[size_t(j)] == 0.0) continue;
      const double mean = e1[size_t(j)] / R;
      const double sd = std::sqrt(std::abs(e2[size_t(j)] - e1[size_t(j)] * mean) / (R - 1));
      EXPECT_NEAR(b.P1[size_t(j)], mean, 1e-14 * std::abs(mean));
      EXPECT_NEAR(b.P2[size_t(j)], sd, 1e-12 * sd);
      EXPECT_NEAR(gam[size_t(j - 1)], mean / d, 1e-14);
    }
    for (int32_t e = 2; e <= n; ++e) {
      if (s2[size_t(e)] == 0.0) continue;
      const double mean = s1[size_t(e)] / R;
      EXPECT_NEAR(S[size_t(e - 1)], mean, 1e-14);
      EXPECT_NEAR(pev[size_t(e - 1)], (s3[size_t(e)] / R + (s2[size_t(e)] - mean * s1[size_t(e)]) / (R - 1)) / d,
                  1e-13);
    }
    const std::string kvr = cap.take(kv::units::kListing);
    EXPECT_NE(kvr.find(" Variance parameter summary from" + kv::ffmt::I(R, 5) + " iterations"), std::string::npos);
    EXPECT_NE(kvr.find(" Solutions reported in the .sln file are averages of" + kv::ffmt::I(R, 6)), std::string::npos);
  }
}

// Writes an .aiv file: header k, records label t - b with `values(t)`.
void write_aiv(const TempDir& tmp, int32_t k, int32_t b, int32_t maxit,
               const std::function<std::vector<double>(int32_t)>& values) {
  std::ofstream out(tmp.base() + ".aiv");
  out << kv::ffmt::I(k, 6) << "\n";
  for (int32_t t = 1; t <= maxit; ++t) {
    const auto v = values(t);
    out << kv::ffmt::I(t - b, 6);
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0 && i % 5 == 0) out << "\n      ";
      out << kv::ffmt::G(v[i], 14, 6);
    }
    out << "\n";
  }
}

std::string monitor(const TempDir& tmp, int32_t nwv, int32_t maxit) {
  kvtest::Capture cap{kv::units::kRes};
  zkvimplt(nwv, maxit, tmp.base());
  return cap.take(kv::units::kRes);
}

TEST(Impute, MonitorPage) {
  TempDir tmp;
  // Parameter 1 moves, parameter 2 stays within 1e-5.
  write_aiv(tmp, 2, 10, 100, [](int32_t t) { return std::vector<double>{1.0 + 0.1 * std::sin(0.3 * t), 2.0}; });
  const auto out = lines_of(monitor(tmp, 1, 100));
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], "Monitoring convergence of parameters under RBGIBBS");
  EXPECT_EQ(out[1], "with BURNIN of 10. Each column shows Min, Mean, Max of 5 rounds.");
  EXPECT_EQ(out[2].rfind("Parameter 1 [", 0), 0u);
  for (const auto& l : out) EXPECT_EQ(l.find("Parameter 2"), std::string::npos);
  // Lines 23 .. 1 (line 24 only when it holds a mark): 20 columns each.
  std::vector<std::string> page(out.begin() + 3, out.end());
  ASSERT_TRUE(page.size() == 23u || page.size() == 24u);
  int32_t dashes = 0, bars = 0;
  for (size_t i = 0; i < page.size(); ++i) {
    EXPECT_EQ(page[i].size(), 20u);
    // Column 3 holds the bar, except where a mark of its own block stands.
    bars += page[i][2] == '|' ? 1 : 0;
    EXPECT_NE(std::string("|_+^").find(page[i][2]), std::string::npos) << "line " << i;
    if (page[i].find_first_not_of("-|") == std::string::npos) {
      ++dashes;
      const int32_t line = int32_t(page.size() == 24u ? 24 - i : 23 - i);
      EXPECT_GE(line, 4);
      EXPECT_LE(line, 20);
    }
  }
  EXPECT_EQ(dashes, 1);
  EXPECT_GE(bars, 20);
}

TEST(Impute, MonitorFaultsAreHandled) {
  // 450 iterations (90 blocks): nothing past column 80.
  {
    TempDir tmp;
    write_aiv(tmp, 1, 10, 450, [](int32_t t) { return std::vector<double>{std::cos(0.05 * t)}; });
    for (const auto& l : lines_of(monitor(tmp, 0, 450))) EXPECT_LE(l.size(), 80u);
  }
  // A record listing more values than nwv + 1 is kept whole.
  {
    TempDir tmp;
    write_aiv(tmp, 7, 10, 40, [](int32_t t) {
      std::vector<double> v;
      for (int32_t i = 1; i <= 7; ++i) v.push_back(i + 0.01 * ((t * i) % 7));
      return v;
    });
    const std::string out = monitor(tmp, 1, 40);
    EXPECT_NE(out.find("Parameter 6 ["), std::string::npos) << out;
  }
  // An end of file past half of maxit: one value fewer, read again; with
  // none left the monitor gives up instead of looping.
  {
    TempDir tmp;
    write_aiv(tmp, 2, 10, 30, [](int32_t t) {
      return t <= 20 ? std::vector<double>{1.0 + 0.01 * t, 3.0 + 0.1 * t} : std::vector<double>{1.0 + 0.01 * t};
    });
    const std::string out = monitor(tmp, 1, 30);
    EXPECT_NE(out.find("Failed reading variances back:"), std::string::npos) << out;
    EXPECT_NE(out.find("Monitoring convergence"), std::string::npos) << out;
  }
  {
    TempDir tmp;
    std::ofstream(tmp.base() + ".aiv") << "     1\n    -9   1.00000    \n";
    const std::string out = monitor(tmp, 0, 30);
    EXPECT_NE(out.find("Failed reading variances back:"), std::string::npos);
    EXPECT_EQ(out.find("Monitoring convergence"), std::string::npos);
  }
  // No file: silently nothing.
  {
    TempDir tmp;
    EXPECT_EQ(monitor(tmp, 0, 30), "");
  }
}

}  // namespace
