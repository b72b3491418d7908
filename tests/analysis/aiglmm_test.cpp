// The GLM record pass on small fixtures: design rows of one intercept-like
// equation per trait, records served from a table, the data summary set by
// hand.  Checks the working variate with an offset, missing responses, the
// two-trait record with one missing response, counts seen late, the HGLM
// alternation of the mean and dispersion models, and the bounds warning.
#include "analysis/aiglmm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/kvconst.h"
#include "support/capture.h"

namespace {

using namespace kv::glm;
constexpr double M = kv::kMissing;
constexpr double kStale = -7.0;  // a response slot the pass must overwrite (or leave)

// Records of `cols` columns; design rows: response slot, then equation
// 1 + trait (coefficient 1) for each trait of each record.
struct Fixture {
  std::vector<std::vector<double>> records;
  int32_t T = 1;
  std::vector<double> coef, sol, weights, offsets, summary;
  std::vector<int32_t> eqn, start;
  AiglmmCall a;

  Fixture(std::vector<std::vector<double>> recs, int32_t traits, std::vector<double> means)
      : records(std::move(recs)), T(traits) {
    const int32_t n = int32_t(records.size()) * T;
    for (int32_t r = 0; r < n; ++r) {
      start.push_back(int32_t(coef.size()));
      coef.push_back(kStale);
      eqn.push_back(1);
      coef.push_back(1.0);
      eqn.push_back(2 + r % T);
    }
    coef.push_back(0.0);
    eqn.push_back(0);
    sol.assign(size_t(2 + T), 0.0);
    weights.assign(size_t(n), -1.0);
    offsets.assign(size_t(n), -1.0);
    summary.assign(4 * means.size(), 0.0);
    for (size_t k = 0; k < means.size(); ++k) summary[4 * k + 1] = means[k];
    a.fetch = [this](int32_t rec, kv::RealView buf) {
      for (size_t j = 0; j < records[size_t(rec - 1)].size(); ++j) buf(int64_t(j) + 1) = records[size_t(rec - 1)][j];
    };
    a.lbin = int32_t(records[0].size());
    a.records = int32_t(records.size());
    a.coef = kv::RealView(coef.data(), int64_t(coef.size()), "coef");
    a.eqn = kv::IntView(eqn.data(), int64_t(eqn.size()), "eqn");
    a.start = kv::IntView(start.data(), int64_t(start.size()), "start");
    a.nrow = n;
    a.weights = kv::RealView(weights.data(), n, "weights");
    a.offsets = kv::RealView(offsets.data(), n, "offsets");
    a.sol = kv::RealView(sol.data(), int64_t(sol.size()), "sol");
    a.marglm = 1 + T;
    a.summary = kv::RealView(summary.data(), int64_t(summary.size()), "summary");
    a.inter = [](int32_t k, int32_t) { return k == 3 ? 2 : 0; };  // the HGLM term's column is 3
    a.nlev = [](int32_t) { return 1; };
    a.plusnn = [](int32_t) { return 0; };
    a.nycol = 1;
    a.ntrt = T;
  }
  double z(int32_t r) const { return coef[size_t(start[size_t(r - 1)])]; }
};

// Poisson log with an offset column: z = (eta - o) + (y - mu)/mu, W = mu;
// a missing response: weight 1, z 0; -2 x the deviance.
TEST(Aiglmm, WorkingVariateExcludesTheOffsetAndMissingResponsesAreNeutral) {
  Fixture f({{2.0, 0.3}, {5.0, -0.1}, {M, 0.2}}, 1, {3.0, 0.0});
  f.a.distbn = kPoisson;
  f.a.link = kLog;
  f.a.offset = 2;
  kvtest::Capture cap{kv::units::kScreen, kv::units::kListing};
  ASSERT_EQ(aiglmm(f.a), 0);  // first pass: start values
  EXPECT_NEAR(f.z(1), std::log(3.0) - 0.3 + (2.0 - 3.0) / 3.0, 1e-12);
  f.a.first = false;
  f.sol[1] = 0.7;
  ASSERT_EQ(aiglmm(f.a), 0);
  double dev = 0.0;
  const double ys[] = {2.0, 5.0}, os[] = {0.3, -0.1};
  for (int r = 1; r <= 2; ++r) {
    const double eta = 0.7 + os[r - 1], mu = std::exp(eta), y = ys[r - 1];
    EXPECT_NEAR(f.z(r), 0.7 + (y - mu) / mu, 1e-12) << r;
    EXPECT_NEAR(f.weights[size_t(r - 1)], mu, 1e-12) << r;
    EXPECT_EQ(f.offsets[size_t(r - 1)], os[r - 1]);
    dev += (mu - y) + y * std::log(y / mu);
  }
  EXPECT_EQ(f.z(3), 0.0);
  EXPECT_EQ(f.weights[2], 1.0);
  EXPECT_EQ(f.offsets[2], 0.2);
  EXPECT_NEAR(f.a.minus2dev, -2.0 * dev, 1e-12);
  const std::string listing = cap.take(kv::units::kListing);
  EXPECT_NE(listing.find(" Distribution and link: Poisson; Log   Mu=exp(XB) V=Mu"), std::string::npos);
  EXPECT_NE(listing.find(" Warning: The LogL value is unsuitable for comparing GLM models"), std::string::npos);
}

// Two Poisson traits; the first record's first response is missing: that
// row only is reset, the second trait gets its working variate and its
// offset on its own row.
TEST(Aiglmm, TwoTraitRecordWithOneMissingResponse) {
  Fixture f({{M, 4.0, 0.5}, {1.0, 2.0, 0.1}}, 2, {1.0, 3.0, 0.0});
  f.a.distbn = f.a.dist2 = kPoisson;
  f.a.link = f.a.link2 = kLog;
  f.a.nycol = 1;
  f.a.offset = 3;
  kvtest::Capture cap{kv::units::kScreen, kv::units::kListing};
  ASSERT_EQ(aiglmm(f.a), 0);
  f.a.first = false;
  f.sol[1] = 0.2;
  f.sol[2] = 1.1;
  ASSERT_EQ(aiglmm(f.a), 0);
  EXPECT_EQ(f.z(1), 0.0);
  EXPECT_EQ(f.weights[0], 1.0);
  const double mu2 = std::exp(1.1 + 0.5);
  EXPECT_NEAR(f.z(2), 1.1 + (4.0 - mu2) / mu2, 1e-12);
  EXPECT_NEAR(f.weights[1], mu2, 1e-9);
  EXPECT_EQ(f.offsets[1], 0.5);
  const double mu3 = std::exp(0.2 + 0.1), mu4 = std::exp(1.1 + 0.1);
  EXPECT_NEAR(f.z(3), 0.2 + (1.0 - mu3) / mu3, 1e-12);
  EXPECT_NEAR(f.z(4), 1.1 + (2.0 - mu4) / mu4, 1e-12);
}

// Binomial proportions with a total column whose mean is small: a count
// first seen in record 2 switches counts mode on, says so once, and the
// pass starts again, so that record 1 is a proportion too.
TEST(Aiglmm, CountsSeenLateRestartThePassOnce) {
  Fixture f({{0.2, 10.0}, {3.0, 10.0}, {0.5, 10.0}}, 1, {0.3, 10.0});
  f.a.distbn = kBinomial;
  f.a.link = kLogit;
  f.a.ncol = 2;
  kvtest::Capture cap{kv::units::kScreen, kv::units::kListing};
  ASSERT_EQ(aiglmm(f.a), 0);
  EXPECT_TRUE(f.a.btotal);
  const std::string listing = cap.take(kv::units::kListing);
  const std::string line = " Assuming binomial/multinomial data expressed as counts";
  ASSERT_NE(listing.find(line), std::string::npos);
  EXPECT_EQ(listing.find(line), listing.rfind(line));
  const double p = kF06 * 0.3 + kF02, eta = std::log(p / (1 - p)), mu = 1 / (1 + std::exp(-eta));
  const double ys[] = {0.02, 0.3, 0.05};
  for (int r = 1; r <= 3; ++r) {
    EXPECT_NEAR(f.z(r), eta + (ys[r - 1] - mu) / (mu * (1 - mu)), 1e-12) << r;
    EXPECT_NEAR(f.weights[size_t(r - 1)], 10.0 * mu * (1 - mu), 1e-12) << r;
  }
  // Proportions with a total column never switch counts mode.
  Fixture g({{0.2, 10.0}, {0.7, 10.0}}, 1, {0.45, 10.0});
  g.a.distbn = kBinomial;
  g.a.link = kLogit;
  g.a.ncol = 2;
  ASSERT_EQ(aiglmm(g.a), 0);
  EXPECT_FALSE(g.a.btotal);
  EXPECT_EQ(cap.take(kv::units::kListing).find(line), std::string::npos);
}

// HGLM after 25 iterations: the mean model (row 1 of each record) and the
// dispersion model (row 2) are updated in alternate iterations, in pairs
// after 50.
TEST(Aiglmm, HglmAlternatesTheMeanAndDispersionModels) {
  struct Case {
    int32_t it;
    bool mean, dispersion;
  };
  for (const Case c : {Case{26, true, false}, Case{27, false, true}, Case{52, true, false}, Case{53, true, false}}) {
    SCOPED_TRACE(c.it);
    Fixture f({{3.0, 0.0, 0.0}, {1.0, 0.0, 0.0}}, 2, {2.0, 0.0, 0.0});
    f.a.distbn = kPoisson;
    f.a.link = kLog;
    f.a.nhsect = 1;
    f.a.hg1 = 1;
    f.a.hdist = kPoisson;
    f.a.hlink = kLog;
    kvtest::Capture cap{kv::units::kScreen, kv::units::kListing};
    ASSERT_EQ(aiglmm(f.a), 0);
    f.a.first = false;
    f.a.nit = c.it;
    f.sol[1] = 0.5;
    f.sol[2] = -0.2;
    for (double& v : f.coef)
      if (v != 1.0 && v != 0.0) v = kStale;
    for (int r = 1; r <= 4; ++r) f.coef[size_t(f.start[size_t(r - 1)])] = kStale;
    ASSERT_EQ(aiglmm(f.a), 0);
    const double mu = std::exp(0.5), phi = std::exp(-0.2);
    const double ys[] = {3.0, 1.0};
    for (int k = 0; k < 2; ++k) {
      const double y = ys[k];
      const double z_mean = 0.5 + (y - mu) / mu;
      const double d = 2.0 * ((mu - y) + y * std::log(y / mu));
      const double z_disp = -0.2 - 1.0 + d / 1.0 / phi;
      if (c.mean) {
        EXPECT_NEAR(f.z(2 * k + 1), z_mean, 1e-12);
      } else {
        EXPECT_EQ(f.z(2 * k + 1), kStale);
      }
      if (c.dispersion) {
        EXPECT_NEAR(f.z(2 * k + 2), z_disp, 1e-12);
        EXPECT_EQ(f.weights[size_t(2 * k + 1)], 0.5);
      } else {
        EXPECT_EQ(f.z(2 * k + 2), kStale);
      }
    }
  }
}

// Linear predictors beyond the Poisson log bound: the warning line with
// the counts and mean predictors; a distribution the dispersion model
// cannot handle returns its status.
TEST(Aiglmm, BoundsWarningAndHglmFamilyRefused) {
  Fixture f({{3.0}, {1.0}}, 1, {2.0});
  f.a.distbn = kPoisson;
  f.a.link = kLog;
  kvtest::Capture cap{kv::units::kScreen, kv::units::kListing};
  ASSERT_EQ(aiglmm(f.a), 0);
  cap.take(kv::units::kListing);
  f.a.first = false;
  f.a.nit = 12;
  f.sol[1] = 16.0;
  ASSERT_EQ(aiglmm(f.a), 0);
  EXPECT_EQ(cap.take(kv::units::kListing),
            " Warning: GLM Bounds  12     0        0.00     2       16.00\n" + std::string(9, ' ') +
                " For example, predicting ZERO with LOG/LOGIT/INVERSE link.\n");

  Fixture g({{3.0, 0.0, 0.0}}, 2, {2.0, 0.0, 0.0});
  g.a.distbn = kNegBinomial;
  g.a.link = kLog;
  g.a.nhsect = 1;
  g.a.hg1 = 1;
  ASSERT_EQ(aiglmm(g.a), 0);
  g.a.first = false;
  g.a.nit = 2;
  EXPECT_EQ(aiglmm(g.a), kAiglmmHglmFamily);
  EXPECT_NE(cap.take(kv::units::kListing).find("Error: This distribution/link not available for HGLM"),
            std::string::npos);
}

// A negative Poisson count at the first pass: its line, the count line and
// the invalid-data status.
TEST(Aiglmm, InvalidDataAtTheFirstPass) {
  Fixture f({{3.0}, {-2.0}}, 1, {2.0});
  f.a.distbn = kPoisson;
  f.a.link = kLog;
  kvtest::Capture cap{kv::units::kScreen, kv::units::kListing};
  EXPECT_EQ(aiglmm(f.a), kAiglmmInvalidData);
  const std::string listing = cap.take(kv::units::kListing);
  EXPECT_NE(listing.find(" Invalid Poisson data value  -2.000 in record 2\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 1  INVALID data values for GLMM"), std::string::npos) << listing;
}

}  // namespace
