// The closing steps of the set-up: the iteration limit and solver, the
// option-vector entries the analysis driver reads, held parameters, the
// trailing PREDICT statements, the error count, !MAXIT 0 and !GINDEX.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "final_fixture.h"
#include "foundation/iterlimit.h"

namespace {

using namespace setuptest;
using kv::setup::Step;
namespace fd = kv::setup::finaldirs;

class Closing : public FinalFixture {
 protected:
  void SetUp() override {
    FinalFixture::SetUp();
    job("");
  }
  Step close() { return fd::closing_steps(a_); }
};

TEST_F(Closing, IterationLimitSolverAndHeldParameters) {
  struct Case {
    const char* what;
    int32_t maxit, blup, nsect, ngamma, nfrstg, nhsect, ncalc, neq;
    int32_t maxit_after, blup_after, nfrstg_after;
    int32_t code_after;  // of parameters nfrstg..ngamma held on entry
    bool written = false;  // the limit is a written !MAXIT, not the set-up's default
  } cases[] = {
      // 20 + (50 - 5)/10 with two sections
      {"default limit, two sections", 10, 0, 2, 50, 5, 0, 0, 10, 24, 0, 1005, 14},
      {"HSection terms", 10, 0, 1, 3, 2, 1, 0, 10, 100, 0, 2, 4},
      {"!CALC values", 10, 0, 1, 3, 2, 0, 1, 10, 100, 0, 2, 4},
      {"limit given", 15, 0, 2, 3, 2, 0, 0, 10, 15, 0, 2, 4, true},
      // A written !MAXIT 10 is the user's limit, not the default.
      {"!MAXIT 10 written, two sections", 10, 0, 2, 50, 5, 0, 0, 10, 10, 0, 1005, 14, true},
      {"!MAXIT 10 written, !CALC values", 10, 0, 1, 3, 2, 0, 1, 10, 10, 0, 2, 4, true},
      {"!BLUP 4 with 250", 250, 4, 1, 3, 2, 0, 0, 10, 1, 254, 2, 4},
      {"!BLUP 4 with 50", 50, 4, 1, 3, 2, 0, 0, 10, 1, 4, 2, 4},
      {"!BLUP 13", 10, 13, 1, 3, 2, 0, 0, 10, 1, 13, 2, 4},
      {"large normal model", 10, 1, 1, 3, 2, 0, 0, 200000, 1, 4, 2, 4},
      {"small normal model", 10, 1, 1, 3, 2, 0, 0, 10, 10, 1, 2, 4},
      // ngamma - 2 <= nfrstg: no 1000 added, held parameters become F
      {"held become F", 10, 0, 1, 6, 4, 0, 0, 10, 10, 0, 4, 4},
      // ngamma - 2 > nfrstg: 1000 added, they stay held
      {"held stay", 10, 0, 1, 7, 4, 0, 0, 10, 10, 0, 1004, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    listing();
    kv::clear_iteration_limit();
    if (c.written) kv::set_iteration_limit(c.maxit);
    else kv::set_default_iteration_limit(c.maxit);
    workin::blup = c.blup;
    workin::nsect = c.nsect;
    workin::ngamma = c.ngamma;
    workin::nfrstg = c.nfrstg;
    workin::nhsect = c.nhsect;
    calcarray::ncalc = c.ncalc;
    workin::neq = c.neq;
    workin::holdgam = 1;
    for (int32_t i = 1; i <= c.ngamma; ++i) facode::rgmstr(i) = i >= c.nfrstg ? 14 : 1;
    workdp::stepsz = 0.316;
    EXPECT_EQ(close(), Step::next);
    EXPECT_EQ(workin::maxit, c.maxit_after);
    EXPECT_EQ(workin::blup, c.blup_after);
    EXPECT_EQ(workdp::aiopt(5), c.blup_after);
    EXPECT_EQ(workin::nfrstg, c.nfrstg_after);
    EXPECT_EQ(facode::rgmstr(c.nfrstg), c.code_after);
    EXPECT_EQ(facode::rgmstr(c.ngamma), c.code_after);
    EXPECT_EQ(facode::rgmstr(1), c.nfrstg > 1 ? 1 : c.code_after);
    EXPECT_DOUBLE_EQ(workdp::stepsz, c.maxit_after == 1 ? 1.0 : 0.316);
    EXPECT_EQ(contains(listing(), " Notice: Use  !BLUP 4  to solve the MME by PCG iteration,\n"
                                  "              !BLUP i [10<i<19] for Gauss-Seidel iteration with relaxer i/10."),
              c.blup >= 4 || c.neq > 100000);
  }
}

TEST_F(Closing, OptionVectorAndBookkeepingForTheAnalysis) {
  workin::subeqn = 7;
  workin::locgm = 3;
  workin::wrapgm = 4;
  workdp::aiopt(46) = 9;
  workdp::aiopt(52) = 9;
  workdp::lxbase = 2100;
  worklg::final = true;
  EXPECT_EQ(close(), Step::next);
  EXPECT_EQ(workin::knneg, 7);
  EXPECT_EQ(workdp::pll, static_cast<double>(-1.2e21f));
  EXPECT_EQ(workin::locgm, 0);
  EXPECT_EQ(workin::wrapgm, 0);
  EXPECT_EQ(workdp::aiopt(4), 1);
  EXPECT_EQ(workdp::aiopt(46), 0);
  EXPECT_EQ(workdp::aiopt(52), 0);
  EXPECT_EQ(workdp::aiopt(47), 2 * 2100 - 1);
  EXPECT_EQ(workdp::aiopt(33), 5);
  EXPECT_EQ(workin::maxit, 1);
  EXPECT_DOUBLE_EQ(workdp::stepsz, 1.0);
  EXPECT_EQ(workch::errtxt.trimmed(), " Warning: Only one iteration performed");
  EXPECT_EQ(calls(), (std::vector<std::string>{"structurecheck"}));
  // An !EM setting given stays.
  workdp::aiopt(33) = 3;
  worklg::final = false;
  EXPECT_EQ(close(), Step::next);
  EXPECT_EQ(workdp::aiopt(33), 3);
  EXPECT_EQ(workch::errtxt.trimmed(), " Warning: LogL not converged");
}

TEST_F(Closing, TrailingPredictStatementsThenExtraLines) {
  job("predict recipe\npredict temp\nthe end of it\npredict more\n");
  EXPECT_EQ(close(), Step::next);
  EXPECT_EQ(calls(), (std::vector<std::string>{"zkvprs predict recipe", "zkvprs predict temp", "structurecheck"}));
  const std::string text = " Warning: Extra lines on the end of the input file are ignored from\n the end of it";
  EXPECT_TRUE(contains(listing(), text));
  EXPECT_TRUE(contains(screen(), text));
}

TEST_F(Closing, StopEndsTheInputWithoutWarning) {
  job("predict recipe\n!STOP\nthe end of it\n");
  EXPECT_EQ(close(), Step::next);
  EXPECT_EQ(calls(), (std::vector<std::string>{"zkvprs predict recipe", "structurecheck"}));
  EXPECT_FALSE(contains(listing(), "Extra lines"));
}

TEST_F(Closing, MaxitZeroEndsWithoutAnalysisOrErrorReport) {
  workin::maxit = 0;
  EXPECT_EQ(close(), Step::no_analysis);
  EXPECT_EQ(workin::ifault, -1);
  const std::string l = listing();
  EXPECT_TRUE(contains(l, " Model not processed because !MAXIT 0 is set"));
  EXPECT_FALSE(contains(l, "Error"));
  EXPECT_TRUE(calls().empty());
}

TEST_F(Closing, StoredErrorsStopTheJobWithFault44) {
  zkverror("Something did not fit", 3);
  EXPECT_EQ(close(), Step::error_exit);
  EXPECT_EQ(workin::ifault, 44);
  EXPECT_EQ(workch::errtxt.trimmed(), "Variance structure does not match data");
  EXPECT_TRUE(contains(listing(), "Something did not fit"));
  EXPECT_EQ(zkverrlev(1), 0);
  // A Notice alone does not.
  zkverror("Only a notice", 1);
  workin::ifault = 1;
  EXPECT_EQ(close(), Step::next);
  EXPECT_EQ(workin::ifault, 1);
}

TEST_F(Closing, GindexCoefficientsFillWholeRowsOfTheSmallerFactor) {
  const int32_t a = factor("A", 3);
  const int32_t b = factor("B", 5);
  const int32_t ab = factor("A.B", 15);
  facode::nlev(ab) = 0;
  facode::inter(3, ab) = 3;
  facode::inter(4, ab) = 5;
  position(a, 0.0);
  position(b, 0.0);
  workin::selindex = 5000;
  struct Case {
    int32_t term;
    bool in_model;
    double count;
    Step step;
  } cases[] = {
      {ab, true, 12, Step::next},
      {ab, true, 15, Step::next},
      {ab, true, 10, Step::next},   // not whole rows: noted, and the fit goes on
      {ab, false, 10, Step::next},  // not in the model: noted and passed over
      {99, true, 10, Step::next},   // no such factor: no check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    listing();
    zkverror("", 0);
    workin::nfactp = 2;
    if (c.in_model) position(ab, 0.1);
    a_.xk(5000) = c.term;
    a_.xk(4999) = c.count;
    EXPECT_EQ(close(), c.step);
    const std::string l = listing();
    EXPECT_EQ(contains(l, " Notice: !GINDEX coefficients (10) for A.B must be a multiple of 3;"),
              c.in_model && c.term == ab && c.count == 10)
        << l;
    zkverror("", -7);
    EXPECT_EQ(contains(listing(), "!GINDEX ignored; A.B not in the model."), !c.in_model);
  }
}

}  // namespace
