// The outlier statistics of the final iteration as the iteration calls
// them: the residual and random-effect routines after the working
// variables and before the AI absorption, the routine for models without
// structures after the update; which of them run under which option
// slots, what they receive (the residual scale, the pass's own switch
// slots), and how a failing status ends the pass.  Test doubles stand in
// the replaceable pointers and record every call.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/units.h"
#include "reml/iteration.h"
#include "support/capture.h"
#include "support/itfix.h"
#include "support/refmodel.h"

namespace {

using kvref::Canned;
namespace units = kv::units;

// One call of a double: which routine, and what the pass held then.
struct Call {
  std::string which;
  int32_t nit = 0;
  int32_t sw = 0;        // the switch slot as received
  double scale = 0.0;    // random-effect routines only
  double loglik = 0.0;   // the pass's LogL at the call
  double sigma2 = 0.0;
  bool absorbed = false; // the AI absorption had been reached before
};

std::vector<Call> calls;
std::string fail_in;      // the routine that fails ("" none)
int32_t fail_status = 0;  // its returned status
int32_t fail_ifault = 0;  // the status it leaves in the argument instead
int32_t set_switch = -1;  // when >= 0, the value the routine writes to its switch

int32_t record(const char* which, ItrArgs& a, int32_t& sw, double scale) {
  calls.push_back({which, a.nit, sw, scale, a.results.loglik, a.results.sigma2,
                   kvtest::stored_containing(0, "zkvscg is not available")});
  if (set_switch >= 0) sw = set_switch;
  if (fail_in != which) return 0;
  if (fail_ifault != 0) a.ifault = fail_ifault;
  return fail_status;
}
int32_t rie(ItrArgs& a, int32_t& sw) { return record("rie", a, sw, 0.0); }
int32_t giua(ItrArgs& a, int32_t& sw, double s) { return record("giua", a, sw, s); }
int32_t giud(ItrArgs& a, int32_t& sw, double s) { return record("giud", a, sw, s); }

class Outliers : public ::testing::Test {
 protected:
  Outliers() {
    itrhooks::zkvrie = &rie;
    itrhooks::zkvgiua = &giua;
    itrhooks::zkvgiud = &giud;
    calls.clear();
    fail_in.clear();
    fail_status = fail_ifault = 0;
    set_switch = -1;
  }
  ~Outliers() override {
    itrhooks::zkvrie = nullptr;
    itrhooks::zkvgiua = nullptr;
    itrhooks::zkvgiud = nullptr;
  }
  kvtest::Capture capture{units::kScreen};
};

kvref::Model away(Canned c) {
  kvref::Model m = kvref::canned(c, 3);
  for (size_t k = 0; k < m.theta.size(); ++k) m.theta[k] *= 1.0 + 0.05 * double(k + 1);
  return m;
}

std::string names(const std::vector<Call>& cs) {
  std::string s;
  for (const Call& c : cs) s += c.which + " ";
  return s;
}

// Which routines run: the final-iteration slot, the two switch slots, the
// number of traits (the residual statistics are for one trait only).
TEST_F(Outliers, FinalIterationSlotsAndTraitsChooseTheRoutines) {
  struct Case {
    Canned model;
    int64_t final_, res, ran;
    const char* expect;
  };
  const Case cases[] = {
      {Canned::scalar_diag, 0, 4, 3, ""},            // not the final iteration
      {Canned::scalar_diag, 1, 4, 3, "rie giua "},   // as a job with outliers requested
      {Canned::scalar_diag, 2, 2, 2, "rie giua "},
      {Canned::scalar_diag, 1, 1, 1, ""},            // switches below 2
      {Canned::scalar_diag, 1, 2, 0, "rie "},
      {Canned::scalar_diag, 1, 0, 2, "giua "},
      {Canned::bivariate_us, 1, 4, 3, "giua "},      // two traits: no residual statistics
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(kvref::canned_name(c.model)) + " final " + std::to_string(c.final_) +
                 " slots " + std::to_string(c.res) + "," + std::to_string(c.ran));
    calls.clear();
    capture.messages(units::kScreen, true);
    const itfix::Converted cv = itfix::from_model(away(c.model));
    itfix::Fixture f(cv.b);
    f.aiopt[optslot::kFinal - 1] = c.final_;
    f.aiopt[optslot::kResCols - 1] = c.res;
    f.aiopt[optslot::kOut - 1] = c.ran;
    if (c.res >= 1) {
      f.res.assign(size_t(std::max<int64_t>(c.res, 1) * f.a.eqs.nrow), 0.0);
      f.a.results.res = kv::RealView(f.res.data(), int64_t(f.res.size()), "res");
    }
    ASSERT_EQ(f.run(1), fault::kStopBeforeUpd);
    EXPECT_EQ(names(calls), c.expect);
    for (const Call& k : calls) {
      // After the log-likelihood, before the AI absorption.
      EXPECT_EQ(k.loglik, f.a.results.loglik) << k.which;
      EXPECT_NE(k.loglik, 0.0) << k.which;
      EXPECT_FALSE(k.absorbed) << k.which;
      EXPECT_EQ(k.sw, k.which == "rie" ? c.res : c.ran) << k.which;
    }
  }
}

// The random-effect statistics take the residual scale: sigma^2 profiled
// out, 1 when the residual parameter is fixed (sigma^2 is then that
// parameter, not 1), and 1 for a bivariate model.
TEST_F(Outliers, RandomEffectsTakeTheResidualScale) {
  for (int fixed = 0; fixed <= 1; ++fixed) {
    SCOPED_TRACE(fixed);
    calls.clear();
    itfix::Converted cv = itfix::from_model(away(Canned::pedigree_term));
    if (fixed) cv.b.codes[size_t(cv.b.section_param - 1)] = 4;
    itfix::Fixture f(cv.b);
    f.aiopt[optslot::kFinal - 1] = 1;
    f.aiopt[optslot::kOut - 1] = 3;
    ASSERT_EQ(f.run(1), fault::kStopBeforeUpd);
    ASSERT_EQ(names(calls), "giua ");
    const double gamma = f.gammas[size_t(cv.b.section_param - 1)];
    if (fixed) {
      EXPECT_EQ(f.a.results.sigma2, gamma);
      EXPECT_NE(gamma, 1.0);
      EXPECT_EQ(calls[0].scale, 1.0);
    } else {
      EXPECT_NEAR(f.a.results.sigma2, f.optvec[optslot::kYPy - 1] / f.a.results.nedf, 1e-14 * f.a.results.sigma2);
      EXPECT_EQ(calls[0].scale, f.a.results.sigma2);
    }
  }
  calls.clear();
  const itfix::Converted cv = itfix::from_model(away(Canned::bivariate_ped));
  itfix::Fixture f(cv.b);
  f.aiopt[optslot::kFinal - 1] = 1;
  f.aiopt[optslot::kOut - 1] = 3;
  ASSERT_EQ(f.run(1), fault::kStopBeforeUpd);
  ASSERT_EQ(names(calls), "giua ");
  EXPECT_EQ(calls[0].scale, 1.0);
}

// The residual statistics run only below iteration 2000.
TEST_F(Outliers, ResidualStatisticsStopAtIteration2000) {
  const itfix::Converted cv = itfix::from_model(away(Canned::two_terms));
  itfix::Fixture f(cv.b);
  ASSERT_EQ(f.run(1), fault::kStopBeforeUpd);
  ASSERT_TRUE(calls.empty());
  f.aiopt[optslot::kFinal - 1] = 1;
  f.aiopt[optslot::kResCols - 1] = 2;
  for (int32_t nit : {1999, 2000}) {
    SCOPED_TRACE(nit);
    calls.clear();
    ASSERT_EQ(f.run(nit), fault::kStopBeforeUpd);
    EXPECT_EQ(names(calls), nit < 2000 ? "rie " : "");
  }
}

// What the routines write to their switch reaches the caller's option
// table.
TEST_F(Outliers, SwitchWrittenBack) {
  const itfix::Converted cv = itfix::from_model(away(Canned::scalar_diag));
  itfix::Fixture f(cv.b);
  f.aiopt[optslot::kFinal - 1] = 1;
  f.aiopt[optslot::kResCols - 1] = 4;
  f.aiopt[optslot::kOut - 1] = 3;
  f.res.assign(size_t(4 * f.a.eqs.nrow), 0.0);
  f.a.results.res = kv::RealView(f.res.data(), int64_t(f.res.size()), "res");
  set_switch = 1;
  ASSERT_EQ(f.run(1), fault::kStopBeforeUpd);
  EXPECT_EQ(names(calls), "rie giua ");
  EXPECT_EQ(f.aiopt[optslot::kResCols - 1], 1);
  EXPECT_EQ(f.aiopt[optslot::kOut - 1], 1);
}

// A failing routine ends the pass with its status: the steps after it do
// not run, the option table is copied back.  The residual routine may also leave its status in the argument.
TEST_F(Outliers, AFailureEndsThePassWithItsStatus) {
  struct Case {
    const char* in;
    int32_t returned, left;
    int32_t status;
    const char* expect;
  };
  const Case cases[] = {
      {"rie", 4101, 0, 4101, "rie "},
      {"rie", 0, 4102, 4102, "rie "},
      {"giua", 4103, 0, 4103, "rie giua "},
  };
  const itfix::Converted cv = itfix::from_model(away(Canned::scalar_diag));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " " + std::to_string(c.status));
    calls.clear();
    capture.messages(units::kScreen, true);
    fail_in = c.in;
    fail_status = c.returned;
    fail_ifault = c.left;
    itfix::Fixture f(cv.b);
    f.aiopt[optslot::kFinal - 1] = 1;
    f.aiopt[optslot::kResCols - 1] = 2;
    f.aiopt[optslot::kOut - 1] = 2;
    f.res.assign(size_t(2 * f.a.eqs.nrow), 0.0);
    f.a.results.res = kv::RealView(f.res.data(), int64_t(f.res.size()), "res");
    EXPECT_EQ(f.run(1), c.status);
    EXPECT_EQ(names(calls), c.expect);
    EXPECT_FALSE(kvtest::stored_containing(0, "zkvscg is not available"));
    EXPECT_GT(f.aiopt[optslot::kWorkBelow - 1], 0);  // copied back
  }
}

// Routines the start-up has not connected end a final iteration that asks
// for the statistics with their own status and Error, never as a success.
TEST(OutlierHooks, UnconnectedEndTheFinalIterationWithTheirStatus) {
  kvtest::Capture capture{units::kScreen};
  struct Case {
    int64_t res, ran;
    int32_t status;
    const char* error;
  };
  const Case cases[] = {{2, 0, fault::kNoRie, "zkvrie is not connected in this build"},
                        {0, 2, fault::kNoGiua, "zkvgiua is not connected in this build"}};
  const itfix::Converted cv = itfix::from_model(away(Canned::scalar_diag));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    capture.messages(units::kScreen, true);
    itfix::Fixture f(cv.b);
    f.aiopt[optslot::kFinal - 1] = 1;
    f.aiopt[optslot::kResCols - 1] = c.res;
    f.aiopt[optslot::kOut - 1] = c.ran;
    if (c.res >= 1) {
      f.res.assign(size_t(c.res * f.a.eqs.nrow), 0.0);
      f.a.results.res = kv::RealView(f.res.data(), int64_t(f.res.size()), "res");
    }
    EXPECT_EQ(f.run(1), c.status);
    EXPECT_TRUE(kvtest::stored(4, c.error));
  }
}

// After the update: the statistics of a model without structures, in the
// final iteration with slot 51 at least 2, on the scale the AI matrix was
// divided by; the routine's status is returned, its switch written back.
TEST_F(Outliers, AfterTheUpdateWithoutStructures) {
  struct Case {
    int64_t final_;
    int32_t ran, nstruc;
    bool called;
  };
  const Case cases[] = {{1, 3, 0, true},  {1, 2, 0, true},  {0, 3, 0, false},
                        {1, 1, 0, false}, {1, 3, 1, false}, {1, 3, 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.final_) + " " + std::to_string(c.ran) + " " +
                 std::to_string(c.nstruc));
    calls.clear();
    ItrArgs a;
    a.nit = 7;
    a.structs.nstruc = c.nstruc;
    int32_t sw = c.ran;
    EXPECT_EQ(zkvitr_detail::outliers_without_structures(a, c.final_, sw, 2.5), 0);
    ASSERT_EQ(names(calls), c.called ? "giud " : "");
    if (c.called) {
      EXPECT_EQ(calls[0].scale, 2.5);
      EXPECT_EQ(calls[0].sw, c.ran);
      EXPECT_EQ(calls[0].nit, 7);
    }
  }
  ItrArgs a;
  int32_t sw = 3;
  fail_in = "giud";
  fail_status = 4104;
  set_switch = 1;
  EXPECT_EQ(zkvitr_detail::outliers_without_structures(a, 1, sw, 1.0), 4104);
  EXPECT_EQ(sw, 1);
  // Unconnected, the call says so and fails.
  kvtest::Capture capture2{units::kScreen};
  itrhooks::zkvgiud = nullptr;
  sw = 3;
  EXPECT_EQ(zkvitr_detail::outliers_without_structures(a, 1, sw, 1.0), fault::kNoGiud);
  EXPECT_TRUE(kvtest::stored(4, "zkvgiud is not connected in this build"));
}

}  // namespace
