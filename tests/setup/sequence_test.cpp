// The set-up as a whole: the order of its first steps, the one error exit,
// the entry adjustments, the analysis areas and the normal end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/workspace.h"
#include "setup/steps.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;
using kv::setup::Step;

// What the driver links saw.
struct Calls {
  int reports = 0;
  int32_t code = 0;
  std::string text;
  int failed = 0;
  int texts = 0;
};
Calls& calls() {
  static Calls c;
  return c;
}

class Sequence : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    calls() = Calls{};
    kv::setup::driver_links = {
        [](int32_t code, std::string_view text, kv::IntView) {
          ++calls().reports;
          calls().code = code;
          calls().text = std::string(kv::trim(text));
        },
        [](int32_t, kv::Text<120>& t) {
          ++calls().texts;
          t = "standard text";
        },
        [] { ++calls().failed; },
    };
    words_.assign(4000, 0.0);
    a_.x = kv::RealView(words_.data(), static_cast<int64_t>(words_.size()));
    a_.xi = kv::workspace::int_overlay(a_.x);
    a_.n = static_cast<int64_t>(words_.size());
    // The set-up base lies above 100 words kept by the driver.
    a_.xk = a_.x.sub(101);
    a_.xik = a_.xi.sub(201);
    a_.nk = a_.n - 100;
    workdp::kyxz = 1;
    workdp::kcvbase = 0;
    workdp::kcvkey = 0;
    workdp::lxbase = 0;
  }
  std::vector<double> words_;
  kv::setup::Args a_;
};

TEST_F(Sequence, ErrorExitReportsOnceFlushesTheStoreAndFailsTheCycle) {
  zkverror("A stored error", 3);
  workin::ifault = 7;
  workin::redo = 2;
  workch::errtxt = "Reading something";
  kv::setup::error_exit(a_);
  EXPECT_EQ(calls().reports, 1);
  EXPECT_EQ(calls().code, 7);
  EXPECT_EQ(calls().text, "Reading something");
  EXPECT_EQ(calls().failed, 1);
  EXPECT_TRUE(contains(listing(), "A stored error"));
  EXPECT_TRUE(contains(screen(), "A stored error"));
  EXPECT_EQ(zkverrlev(1), 0);
  EXPECT_EQ(workin::redo, 0);
  EXPECT_EQ(workin::ifault, -1);
}

TEST_F(Sequence, DataFileIsOpenedOnlyWhenNoDataAreHeld) {
  // A job of one field whose data file is missing: without held data the
  // set-up fails where it opens it; with them it goes on past the response
  // line and the model to the data summary, which finds no record held.
  write("trial.kv", "yield ~ mu\n");
  for (const int64_t held : {0, 1}) {
    SCOPED_TRACE(held);
    calls() = Calls{};
    facode::nfact = 1;
    alphacommon::factor(1) = "yield";
    facode::flevel(1) = 1;
    facode::nlev(1) = 1;
    facode::inter(1, 1) = 1;
    facode::inter(3, 1) = 0;
    reord::lbin = 1;
    gtline_reset();
    ASSERT_EQ(units::open(units::kJob, "trial.kv", {units::Form::formatted, units::Status::old}), 0);
    workdp::cyhld(1) = held;
    alphacommon::line = "trial.dat";
    facode::actuallineln = 10;
    workin::ifault = 0;
    aisetup(a_.x, a_.xi, a_.u, a_.n, a_.xk, a_.xik, a_.uk, a_.nk, a_.labels, 1);
    EXPECT_EQ(workin::ifault, -1);
    EXPECT_EQ(calls().failed, 1);
    EXPECT_EQ(calls().text, held ? "No data records retained; analysis aborted."
                                 : "Error opening file trial.dat: No such file or directory");
    EXPECT_FALSE(units::is_open(workin::lubdat));
    listing();
  }
}

TEST_F(Sequence, FirstStepsWriteTheirLinesOnlyWhenAsked) {
  kv::setup::Args a = a_;
  alphacommon::line = "trial.dat";
  facode::actuallineln = 10;
  ASSERT_EQ(kv::setup::data_line_qualifiers(a), Step::next);
  EXPECT_EQ(kv::setup::seed_line(a), Step::next);
  std::string kvr = listing();
  EXPECT_FALSE(contains(kvr, "!DOPART")) << kvr;
  EXPECT_FALSE(contains(kvr, " Cycle ")) << kvr;
  EXPECT_FALSE(contains(kvr, " Random Number Seed")) << kvr;

  facode::dopart = 2;
  facode::icycle = 2;
  alphacommon::cyclestr = "b";
  alphacommon::line = "trial.dat";
  facode::actuallineln = 10;
  ASSERT_EQ(kv::setup::data_line_qualifiers(a), Step::next);
  workin::impute = 1;
  zkkcrn::tseed = 12345;
  zkkcrn::nrands(1) = 11;
  zkkcrn::nrands(2) = 22;
  zkkcrn::nrands(3) = 33;
  EXPECT_EQ(kv::setup::seed_line(a), Step::next);
  kvr = listing();
  EXPECT_TRUE(contains(kvr, " QUALIFIER: !DOPART 2 is active\n")) << kvr;
  EXPECT_TRUE(contains(kvr, " Cycle 2 value is b\n")) << kvr;
  EXPECT_TRUE(contains(kvr, " Random Number Seed  12345 11 22 33\n")) << kvr;
}

TEST_F(Sequence, CrossValidationKeysMoveDownToTheBase) {
  // n = 4 fold values and n/2 words of keys with a word on each side: 8
  // words, the block starting one word below kcvbase = 20.
  const int64_t n = 4;
  workdp::kcvbase = 20;
  workdp::kcvkey = 2 * (20 + n);
  for (int64_t i = 0; i < 8; ++i) a_.xk(19 + i) = 100.0 + static_cast<double>(i);
  kv::setup::entry_adjustments(a_);
  for (int64_t i = 0; i < 8; ++i) EXPECT_EQ(a_.xk(2 + i), 100.0 + static_cast<double>(i)) << i;
  EXPECT_EQ(workdp::kcvbase, 3);
  EXPECT_EQ(workdp::kcvkey, 2 * (1 + 4 + 2));
  EXPECT_EQ(workdp::kyxz, 1 + 4 + 2 + 4);

  // Keys that already lie at the base stay.
  kv::setup::entry_adjustments(a_);
  EXPECT_EQ(workdp::kcvbase, 3);
  EXPECT_EQ(workdp::kyxz, 11);
}

TEST_F(Sequence, AnalysisAreasLieBelowTheTopInTheirOrder) {
  workin::ngamma = 3;  // AI matrix with a vector: 3 * 6 / 2 = 9 words
  workin::neq = 10;
  workin::nrow = 20;
  workdp::kyxz = 50;
  const int64_t top = a_.nk;
  for (const int32_t impute : {0, 1}) {
    SCOPED_TRACE(impute);
    workin::impute = impute;
    ASSERT_EQ(kv::setup::analysis_areas(a_), Step::next);
    EXPECT_EQ(istar8::lai, top - 9);
    // The prediction-error and solution areas own their offset word (the
    // response row's): the residual area ends below it.
    EXPECT_EQ(istar8::lpev, istar8::lai - 10);
    EXPECT_EQ(istar8::lres, istar8::lpev - 1 - 3 * 20);
    EXPECT_EQ(istar8::lhat, istar8::lres - 20);
    EXPECT_EQ(istar8::lsoln, istar8::lhat - (impute ? 4 : 3) * 10);
  }
  // No room above the bottom blocks: the workspace fault.
  workdp::kyxz = a_.nk - 50;
  EXPECT_EQ(kv::setup::analysis_areas(a_), Step::error_exit);
  EXPECT_EQ(workin::ifault, kv::kInsufficientWorkspace);
}

TEST_F(Sequence, NormalEndKeepsTheCodeUnlessTheWholeWorkspaceWasAvailable) {
  struct Case {
    int64_t available;
    int32_t nfault;
    int32_t ifault_after;
    bool error_exit;
  };
  const Case cases[] = {
      {3900, 0, 1, false},  // the driver keeps words below the base
      {4000, 0, -1, false},
      {4000, 2, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available);
    calls() = Calls{};
    kv::setup::Args a = a_;
    a.nk = c.available;
    workin::ifault = 1;
    workin::nfault = c.nfault;
    kv::setup::normal_end(a);
    EXPECT_EQ(workin::ifault, c.ifault_after);
    EXPECT_EQ(calls().reports, c.error_exit ? 1 : 0);
    EXPECT_EQ(calls().texts, c.error_exit ? 1 : 0);
    if (c.error_exit) {
      EXPECT_EQ(calls().text, "standard text");
    }
  }
  workin::nfault = 0;
}

}  // namespace
