// The fixed-effects summary against a dense least-squares fit, the counts of
// sparse terms, and the selection-index file against dense quadratic forms.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "labelfixture.h"
#include "report/fixedsum.h"
#include "support/capture.h"
#include "support/refmodel.h"
#include "support/workfolder.h"

namespace {

namespace u = kv::units;
namespace f = kv::ffmt;

// Places small solved models by hand in one work array and in the shared common blocks, calls
// fixed_summary, and compares the captured listing, screen text and .sli file with values computed
// apart from it. The fixture owns the array, sets the blocks before a test and clears them
// afterwards; its accessors turn block offsets into array places. Selection extends it with a
// 200-equation Trait by Animal term, which run() can store in either factor order. Offsets, term
// slots and solutions must be in place before fixed_summary is called.
class FixedSummary : public ::testing::Test {
 protected:
  kvtest::LabelFixture lf;
  // Built from lf, so lf must stay declared above it: members are initialised in declaration
  // order.
  LabelTables tables = lf.tables();
  // Zero-filled, so a solution, prediction error or matrix element that a test leaves unset reads
  // as 0.
  std::vector<double> x = std::vector<double>(100000, 0.0);
  kvtest::WorkFolder dir;

  void SetUp() override {
    alphacommon::ylabel = "fit";
    alphacommon::posi = "ASIS";
    workin::brief = 0;
    workin::selindex = 0;
  }
  void TearDown() override {
    // The blocks are globals that outlive the fixture; values left here would reach the next test
    // in the same process.
    for (int k = 1; k <= 20; ++k) {
      workin::neword(k) = 0;
      smllcm::rlevel(k) = 0;
      smllcm::noeff(k) = 0;
    }
    workin::nfactp = workin::neqdf = workin::selindex = 0;
    istar8::lsoln = istar8::lpev = 0;
    workdp::lxbase = 0;
    workdp::sigma2 = 0.0;
    alphacommon::ylabel = "";
    alphacommon::posi = "";
  }
  kv::RealView view() { return kv::RealView(x.data(), static_cast<int64_t>(x.size())); }
  // Fills slot k of the model-term blocks, with f the label slot it refers to. The label itself is
  // set separately through LabelFixture::term.
  void term(int32_t k, int32_t f, int32_t levels, int32_t noeff) {
    workin::neword(k) = f;
    smllcm::rlevel(k) = levels;
    smllcm::noeff(k) = noeff;
    workin::nfactp = std::max(workin::nfactp, k);
  }
  // lxbase is the one-based place of element (1,1) of the packed matrix, hence the -2: with lxbase
  // 50, (1,1) sits in x[49].
  double& dense(int32_t i, int32_t j) { return x[static_cast<size_t>(workdp::lxbase + kv::packed_sym(i, j) - 2)]; }
  // Here the offset points one place before the first value, counted from one: with lsoln 1,
  // sol(1) is x[1]. pev follows the same rule.
  double& sol(int32_t j) { return x[static_cast<size_t>(istar8::lsoln + j - 1)]; }
  double& pev(int32_t j) { return x[static_cast<size_t>(istar8::lpev + j - 1)]; }
};

// y = mu + Treat for three treatments (2, 3 and 2 records), the first level
// aliased: the dense summary equals the least-squares fit computed here.
TEST_F(FixedSummary, DenseTableEqualsLeastSquares) {
  kvtest::Capture cap{u::kListing, u::kScreen};
  const double y[7] = {10, 12, 15, 17, 16, 20, 22};
  const int treat[7] = {1, 1, 2, 2, 2, 3, 3};
  // Columns: Treat 2, Treat 3, mu.
  kvref::Mat X(7, 3), Y(7, 1);
  for (int i = 1; i <= 7; ++i) {
    X(i, 1) = treat[i - 1] == 2;
    X(i, 2) = treat[i - 1] == 3;
    X(i, 3) = 1;
    Y(i, 1) = y[i - 1];
  }
  const kvref::Mat XtXi = kvref::inverse_spd(kvref::transpose(X) * X);
  const kvref::Mat b = XtXi * (kvref::transpose(X) * Y);
  const kvref::Mat e = Y - X * b;
  // Seven records less three fitted columns leave 4 degrees of freedom.
  const double s2 = (kvref::transpose(e) * e)(1, 1) / 4.0;

  // Treat is data column 1 (its third component holds the column less one).
  lf.alpha_list(1, 0, {"Ctl", "Low", "High"});
  facode::trbase(1) = 1;
  kvtest::LabelFixture::term(1, {0, 0, 0, 0}, 3, 3, "Treat");
  kvtest::LabelFixture::term(2, {0, 0, 0, 0}, 1, 0, "mu");
  term(1, 1, 3, 2);
  term(2, 2, 1, 1);
  // Four solutions (three Treat levels and mu) plus one row ahead of them, so solution j belongs
  // to dense row j + 1.
  workin::neqdf = 5;
  istar8::lsoln = 1;
  istar8::lpev = 20;
  workdp::lxbase = 50;
  // Row 2 is the aliased first level; rows 3..5 the estimable ones, divided
  // by the scale of the gamma parameterisation.
  for (int i = 1; i <= 3; ++i) {
    // sol(1), the aliased level, keeps its 0; b lands in sol(2) to sol(4) as 5, 10 and 11.
    sol(i + 1) = b(i, 1);
    for (int j = 1; j <= i; ++j) dense(i + 2, j + 2) = XtXi(i, j);
  }
  FixedSummaryArgs a;
  a.x = view();
  a.labels = &tables;
  // XtXi is stored unscaled, so the scale has to bring in the residual variance.
  a.scale = s2;
  fixed_summary(a);
  auto se = [&](int i) { return std::sqrt(XtXi(i, i) * s2); };
  // High against Low, covariance included: (10 - 5) / sqrt((5/6 + 1 - 2 * 1/2) * 1.5) = 4.47.
  const double tdiff = (b(2, 1) - b(1, 1)) / std::sqrt((XtXi(1, 1) + XtXi(2, 2) - 2 * XtXi(2, 1)) * s2);
  // The aliased level gets no line, and T-prev appears only for High, which has an estimable level
  // before it in its term.
  const std::string want =
      "\n" + std::string(21, ' ') + "Solution       Standard Error    T-value     T-prev\n" +
      "   1 Treat" + std::string(25, ' ') + "\n" +
      " " + std::string(4, ' ') + "Low" + std::string(13, ' ') + f::G(b(1, 1), 15, 6) + f::G(se(1), 15, 6) + f::F(b(1, 1) / se(1), 10, 2) + "\n" +
      " " + std::string(4, ' ') + "High" + std::string(12, ' ') + f::G(b(2, 1), 15, 6) + f::G(se(2), 15, 6) + f::F(b(2, 1) / se(2), 10, 2) +
      f::F(tdiff, 10, 2) + "\n" +
      "   2 mu" + std::string(28, ' ') + "\n" +
      "                    1" + f::G(b(3, 1), 15, 6) + f::G(se(3), 15, 6) + f::F(b(3, 1) / se(3), 10, 2) + "\n";
  EXPECT_EQ(cap.take(u::kListing), want);
  // The hand values: treatment means 11, 16, 21; residual variance 6/4.
  EXPECT_NEAR(b(1, 1), 5.0, 1e-12);
  EXPECT_NEAR(b(3, 1), 11.0, 1e-12);
  EXPECT_NEAR(s2, 1.5, 1e-12);
}

// Eleven dense equations: no table, but the warning on large standard
// errors; a sparse term's zero and singular counts.
TEST_F(FixedSummary, ElevenDenseEquationsAndSparseCounts) {
  kvtest::Capture cap{u::kListing, u::kScreen};
  kvtest::LabelFixture::term(1, {0, 0, 0, 0}, 11, 11, "Herd");
  kvtest::LabelFixture::term(2, {0, 0, 0, 0}, 5, 5, "Sire");
  kvtest::LabelFixture::term(3, {0, 0, 0, 0}, 4, 4, "Dam");
  term(1, 1, 11, 11);
  term(2, 2, 5, 5);
  term(3, 3, 4, 4);
  // Eleven Herd equations and the leading row. Sire and Dam lie beyond the dense part, their
  // solutions starting at 12 and 17.
  workin::neqdf = 12;
  istar8::lsoln = 1;
  istar8::lpev = 100;
  workdp::lxbase = 200;
  for (int j = 1; j <= 11; ++j) {
    sol(j) = 1e-6;
    dense(j + 1, j + 1) = 2000.0;
  }
  // Sire: three zero solutions, one of them with a zero prediction error.
  const double sire[5] = {0.0, 0.3, 0.0, 0.0, -0.2};
  for (int j = 1; j <= 5; ++j) {
    sol(11 + j) = sire[j - 1];
    pev(11 + j) = j == 3 ? 0.0 : 0.4;
  }
  // Dam: one zero solution.
  for (int j = 1; j <= 4; ++j) {
    sol(16 + j) = j == 2 ? 0.0 : 0.1;
    pev(16 + j) = 0.5;
  }
  FixedSummaryArgs a;
  a.x = view();
  a.labels = &tables;
  fixed_summary(a);
  const std::string warn =
      "\n Warning: Standard Errors of fixed effects appear too large.  It is\n"
      "          possible that Kavrel has failed to detect a singularity.\n"
      "          Use the !TOLERANCE qualifier to modify this.\n";
  // Herd has no line. For Sire only the zero solution with zero prediction error is reported, as
  // singular; its other two zeros go unmentioned.
  EXPECT_EQ(cap.take(u::kListing),
            "   2 Sire                                  5 effects fitted (+       1 singular)\n"
            "   3 Dam                                   4 effects fitted (       1 are zero)\n" + warn);
  EXPECT_EQ(cap.take(u::kScreen), warn);
}

// Selection indexes on Trait.Animal (2 traits, 100 animals, 2 indexes of
// 2 weights) against v'u and sigma sqrt(v'Cv) formed densely; Animal.Trait
// with the same effects gives the same lines.
class Selection : public FixedSummary {
 protected:
  kvref::Mat C = kvref::Mat(200, 200);
  // Hides the namespace alias u inside this class, yet u::kListing still works in the tests,
  // because lookup before :: ignores variables.
  std::vector<double> u = std::vector<double>(200);
  const std::vector<double> w = {1.0, 0.5, -0.3, 2.0};

  void SetUp() override {
    FixedSummary::SetUp();
    kvref::Rng rng(61);
    kvref::Mat A(200, 40);
    for (auto& v : A.v) v = rng.normal();
    // The product has rank 40 at most, so the added diagonal is what makes C positive definite.
    C = kvref::scaled(A * kvref::transpose(A), 1.0 / 40.0) + kvref::Mat::identity(200, 0.5);
    for (auto& v : u) v = rng.normal();
    kvtest::LabelFixture::term(1, {0, 0, 0, 0}, 2, 2, "Trait");
    kvtest::LabelFixture::term(2, {0, 0, 0, 0}, 100, 100, "Animal");
    workin::neqdf = 1;
    istar8::lsoln = 10;
    istar8::lpev = 1000;
    workdp::lxbase = 5000;
    workdp::sigma2 = 1.7;
    workin::selindex = 6001;
  }
  // Index of (animal l, trait j) within the term when the animals or the
  // traits vary fastest; the term's first factor is the fastest.
  static int by_trait(int l, int j) { return l + (j - 1) * 100; }
  // Animal 3, trait 2 is place 6 here and place 103 in by_trait.
  static int by_animal(int l, int j) { return (l - 1) * 2 + j; }

  // Stores the term in the chosen order, writes the request and returns the text of fit.sli. C and
  // u stay in by_trait order, so both layouts describe the same effects.
  std::string run(bool trait_first, std::vector<double> weights) {
    const int32_t fk = 3;
    if (trait_first) {
      // Factor label slots first, then their level counts in the same order.
      kvtest::LabelFixture::term(fk, {1, 2, 2, 100}, 200, 0, "Trait.Animal");
    } else {
      kvtest::LabelFixture::term(fk, {2, 1, 100, 2}, 200, 0, "Animal.Trait");
    }
    term(1, fk, 200, 200);
    kvref::Mat Ct(200, 200);
    for (int l = 1; l <= 100; ++l)
      for (int j = 1; j <= 2; ++j) {
        const int p = trait_first ? by_animal(l, j) : by_trait(l, j);
        sol(p) = u[static_cast<size_t>(by_trait(l, j) - 1)];
        for (int m = 1; m <= 100; ++m)
          for (int k = 1; k <= 2; ++k) {
            const int q = trait_first ? by_animal(m, k) : by_trait(m, k);
            // Rows and columns are permuted together, keeping the covariance matched to the
            // solutions.
            Ct(p, q) = C(by_trait(l, j), by_trait(m, k));
          }
      }
    // The request is the weight count, the term's label slot, then the weights. With selindex 6001
    // these start at x[5999], x[6000] and x[6001].
    x[static_cast<size_t>(workin::selindex - 2)] = static_cast<double>(weights.size());
    x[static_cast<size_t>(workin::selindex - 1)] = fk;
    for (size_t i = 0; i < weights.size(); ++i) x[static_cast<size_t>(workin::selindex) + i] = weights[i];
    FixedSummaryArgs a;
    a.x = view();
    a.labels = &tables;
    a.cii = [Ct](int32_t r, int32_t c) { return Ct(r, c); };
    fixed_summary(a);
    return dir.read("fit.sli");
  }
};

TEST_F(Selection, TraitAnimalValuesAndStandardErrors) {
  kvtest::Capture cap{u::kListing, u::kScreen};
  const std::string sli = run(true, w);
  std::vector<std::string> lines;
  for (size_t p = 0, q; (q = sli.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(sli.substr(p, q - p));
  // One heading and a line per animal.
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[0], f::A("Animal" + std::string(42, ' '), 32) + "   Index 1        SE   Index 2        SE");
  for (int l = 1; l <= 100; ++l) {
    std::string want = f::I(l, 12) + std::string(20, ' ');
    for (int k = 0; k < 2; ++k) {
      const double v1 = w[2 * k], v2 = w[2 * k + 1];
      const int i1 = by_trait(l, 1), i2 = by_trait(l, 2);
      const double value = v1 * u[i1 - 1] + v2 * u[i2 - 1];
      // sigma2 times v'Cv written out for two traits; the off-diagonal element counts twice.
      const double var = 1.7 * (v1 * v1 * C(i1, i1) + v2 * v2 * C(i2, i2) + 2 * v1 * v2 * C(i1, i2));
      want += f::F(value, 10, 4) + f::F(std::sqrt(var), 10, 4);
    }
    ASSERT_EQ(lines[static_cast<size_t>(l)], want) << l;
  }
  const std::string listing = cap.take(u::kListing);
  EXPECT_NE(listing.find(" Coefficients for indexes written to fit.sli\n"
                         "     1   1.0000   0.5000\n"
                         "     2  -0.3000   2.0000\n"),
            std::string::npos)
      << listing;
}

TEST_F(Selection, AnimalTraitLayoutGivesTheSameLines) {
  kvtest::Capture cap{u::kListing, u::kScreen};
  const std::string b = run(true, w);
  // Without this, a second run that wrote nothing would read back the first run's file and pass.
  std::filesystem::remove("fit.sli");
  const std::string a = run(false, w);
  // Two empty results would also compare equal.
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

TEST_F(Selection, MalformedRequestAndTheTwentyIndexLimit) {
  kvtest::Capture cap{u::kListing, u::kScreen};
  // Three weights cannot be split into indexes over two traits, so no file is made.
  EXPECT_EQ(run(true, {1.0, 2.0, 3.0}), "");
  EXPECT_FALSE(dir.exists("fit.sli"));
  EXPECT_TRUE(kvtest::stored(0, "Selection Index calculation failed"));
  // Fifty weights ask for 25 indexes of two traits, five above the limit.
  std::vector<double> many(50, 0.0);
  for (size_t i = 0; i < many.size(); ++i) many[i] = i % 2 ? 1.0 : 0.0;
  const std::string sli = run(true, many);
  const std::string head = sli.substr(0, sli.find('\n'));
  // A 32-character label area, then 20 characters per index kept: 432.
  EXPECT_EQ(head.size(), 32u + 20u * 20u);
  EXPECT_EQ(head.substr(head.size() - 20), "   Index20        SE");
  const std::string first = sli.substr(head.size() + 1, sli.find('\n', head.size() + 1) - head.size() - 1);
  // Values are cut at twenty indexes too: 20 pairs of 10-character fields, the same 432 as the
  // heading.
  EXPECT_EQ(first.size(), 32u + 40u * 10u);
}

}  // namespace
