// The analysis cycle with scripted iterations: the LogL base, the end of the
// loop by convergence and the final iteration, the retry with reduced
// updates, the abort path, faults, the user stop files, the set-up cases,
// and the post-fit phases in their order.
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cycle_support.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/calcarray.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/records.h"
#include "foundation/threads.h"
#include "foundation/timer.h"
#include "support/clocks.h"

namespace cycletest {
namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
int count(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}
std::string status() { return std::string(workch::errtxt.trimmed()); }

// A LogL series that converges at iteration 3 (rule 5: steady within
// 0.002 x 3 at the full step).
std::vector<Fig> converging_at_3() {
  Fig a, b, c;
  a.loglik = -110.0;
  b.loglik = -100.5;
  c.loglik = -100.496;
  return {a, b, c};
}

// ---------------------------------------------------------------------------
// The iteration loop.

TEST_F(Cycle, LogLBaseMovesByTenThousandsAndTheXmlKeepsTheAbsoluteValue) {
  xml_on();
  Fig f;
  f.loglik = -25000.0;
  pass_.figs = {f};
  workin::maxit = 1;
  ASSERT_EQ(run_cycle(), 0);
  const std::string kvr = listing();
  EXPECT_TRUE(contains(kvr, " Notice: LogL values are reported relative to a base of" +
                                kv::ffmt::G(-20000.0, 15, 8)))
      << kvr;
  EXPECT_TRUE(contains(kvr, "   1 LogL=" + kv::ffmt::G(-5000.0, 13, 6) + " S2=")) << kvr;
  EXPECT_DOUBLE_EQ(cycle().base, -20000.0);
  EXPECT_DOUBLE_EQ(workdp::loglik, -5000.0);
  const std::string x = xml();
  const size_t at = x.find("<REML_LogL>");
  ASSERT_NE(at, std::string::npos) << x;
  EXPECT_EQ(std::stod(x.substr(at + 11)), -25000.0) << x;
}

TEST_F(Cycle, ConvergenceEndsTheLoopAndPredictionsAddAFinalIteration) {
  pass_.figs = converging_at_3();
  ASSERT_EQ(run_cycle(), 0);
  EXPECT_EQ(pass_.calls.size(), 3u);
  EXPECT_EQ(status(), "LogL Converged");
  EXPECT_FALSE(pass_.calls.back().final);

  // With a PREDICT statement the converged pass is followed by a final one.
  SetUp();
  pass_.figs = converging_at_3();
  workin::npred = 1;
  ASSERT_EQ(run_cycle(), 0);
  ASSERT_EQ(pass_.calls.size(), 4u);
  EXPECT_EQ(pass_.calls[3].nit, 4);
  EXPECT_TRUE(pass_.calls[3].final);
  EXPECT_EQ(pass_.calls[3].final_slot, 1);
  EXPECT_EQ(pass_.calls[2].final_slot, 0);
  EXPECT_EQ(std::count(called.begin(), called.end(), "zkvprd"), 1);

  // !EXTRA 2: an ordinary pass after convergence, then the final one.
  SetUp();
  pass_.figs = converging_at_3();
  workin::extra = 2;
  ASSERT_EQ(run_cycle(), 0);
  ASSERT_EQ(pass_.calls.size(), 5u);
  EXPECT_FALSE(pass_.calls[3].final);
  EXPECT_TRUE(pass_.calls[4].final);
  EXPECT_EQ(pass_.calls[4].nit, 5);
  EXPECT_EQ(status(), "LogL Converged");
}

TEST_F(Cycle, ALogLDropRepeatsTheIterationWithReducedUpdates) {
  calcarray::ncalc = 1;  // the drop rule is tied to a single !CALC definition
  std::vector<Fig> figs(6);
  const double L[] = {-200.0, -110.0, -100.0, -115.0, -99.0, -98.999};
  for (int i = 0; i < 6; ++i) figs[size_t(i)].loglik = L[i];
  pass_.figs = figs;
  ASSERT_EQ(run_cycle(), 0);
  const std::string kvr = listing();
  // r = 0.5 from the regress, step 1: 200 r = 100.
  EXPECT_TRUE(contains(kvr, " Logliklihood decreased to    -115.00: Trying again with reduced updates 100.000"))
      << kvr;
  ASSERT_GE(pass_.calls.size(), 5u);
  EXPECT_EQ(pass_.calls[3].nit, 4);
  EXPECT_EQ(pass_.calls[4].nit, 4);  // the same iteration again
  EXPECT_DOUBLE_EQ(pass_.calls[4].stepsz, 0.1);
  EXPECT_EQ(workin::nfault, 0);  // a drop is not a fault of the fit
  EXPECT_EQ(std::count(called.begin(), called.end(), "keepgm-1"), 2);
}

TEST_F(Cycle, AFourthFaultAbortsTheEstimationAndClosesConvergence) {
  xml_on();
  Fig ok, bad;
  bad.ifault = 50;
  pass_.figs = {ok, bad, bad, bad, bad};
  EXPECT_EQ(run_cycle(), 1);  // the fault is reported after the report
  const std::string kvr = listing();
  EXPECT_EQ(count(kvr, " Notice: Likelihood evaluation failed with fault     50"), 3) << kvr;
  EXPECT_TRUE(contains(kvr, " Warning: - The estimation was ABORTED because a fault occured.\n")) << kvr;
  EXPECT_TRUE(contains(kvr, "          The following results are probably partly wrong\n"));
  EXPECT_TRUE(cycle().aborted);
  EXPECT_EQ(pass_.calls.size(), 5u);
  EXPECT_EQ(workin::ifault, 50);
  EXPECT_EQ(status(), "Text of fault 50");
  EXPECT_TRUE(std::count(called.begin(), called.end(), "aidrpt") == 1);  // the report is still written
  const std::string x = xml();
  EXPECT_EQ(count(x, "<Convergence>"), 1) << x;
  EXPECT_EQ(count(x, "</Convergence>"), 1) << x;
  EXPECT_LT(x.find("</Convergence>"), x.size());
}

TEST_F(Cycle, AFaultInTheFirstIterationEndsTheCycle) {
  xml_on();
  Fig bad;
  bad.ifault = 50;
  pass_.figs = {bad};
  EXPECT_EQ(run_cycle(), 1);
  EXPECT_EQ(status(), "Text of fault 50");
  EXPECT_EQ(pass_.calls.size(), 1u);
  EXPECT_TRUE(std::find(called.begin(), called.end(), "aidrpt") == called.end());
  const std::string x = xml();
  EXPECT_EQ(count(x, "<Convergence>"), count(x, "</Convergence>")) << x;
}

TEST_F(Cycle, AiSingularitiesWithoutAisingTakeTheAbortPath) {
  // The estimation stops unfinished: the report is written, then the cycle
  // fails with the status text, in the first iteration as in later ones,
  // whether the update counted the singularities into the fault code or not.
  struct Case {
    int32_t at;      // the pass whose AI matrix is singular
    int32_t ifault;  // what the update left (negative: its singularity count)
    int32_t code;    // the fault code the cycle ends with
  };
  for (const Case c : {Case{1, -2, -2}, Case{2, -2, -2}, Case{2, 0, -2}}) {
    SCOPED_TRACE(c.at);
    SetUp();
    Fig ok, sing;
    sing.sing = 2;
    sing.ifault = c.ifault;
    pass_.figs = c.at == 1 ? std::vector<Fig>{sing} : std::vector<Fig>{ok, sing};
    EXPECT_EQ(run_cycle(), 1);
    const std::string kvr = listing();
    EXPECT_TRUE(contains(kvr, " Notice: 2 singularities appeared in Average Information matrix\n")) << kvr;
    EXPECT_TRUE(contains(kvr, "          Specify !AISING qualifier to force the job to continue.\n"));
    EXPECT_EQ(status(), "Iteration aborted because of singularities in AI matrix");
    EXPECT_EQ(workin::ifault, c.code);
    EXPECT_EQ(pass_.calls.size(), size_t(c.at));
    EXPECT_EQ(std::count(called.begin(), called.end(), "aidrpt"), 1);  // the report is still written
  }

  // With !AISING the estimation goes on.
  SetUp();
  Fig ok, sing;
  sing.sing = 2;
  ok.loglik = -120.0;
  sing.loglik = -110.0;
  Fig last = sing;
  last.loglik = -100.0;
  pass_.figs = {ok, sing, last};
  workin::aising = 1;
  EXPECT_EQ(run_cycle(), 0);
  EXPECT_GT(pass_.calls.size(), 2u);
}

TEST_F(Cycle, ATinyRetryFactorMakesTheNextPassFinal) {
  keepgm_factor = 1e-6;
  Fig ok, bad;
  bad.ifault = 50;
  Fig end;
  pass_.figs = {ok, bad, end};
  EXPECT_EQ(run_cycle(), 0);
  ASSERT_EQ(pass_.calls.size(), 3u);
  EXPECT_EQ(pass_.calls[2].nit, 3);
  EXPECT_TRUE(pass_.calls[2].final);
  EXPECT_EQ(workin::maxit, 3);
}

TEST_F(Cycle, RepeatedlyLoweredLogLIsAConvergenceFailure) {
  Fig a, b;
  a.loglik = -120.0;
  b.loglik = -110.0;
  b.reductions = 5;
  pass_.figs = {a, b};
  xml_on();
  EXPECT_EQ(run_cycle(), 0);
  EXPECT_EQ(status(), "Convergence failure");
  EXPECT_TRUE(contains(listing(), "          AI updates repeatedly lowered the LogL.\n"));
  const std::string x = xml();
  EXPECT_EQ(count(x, "<Convergence>"), 1);
  EXPECT_EQ(count(x, "</Convergence>"), 1);
  // The information criteria follow the closed Convergence element.
  EXPECT_GT(x.find("<InformationCriteria>"), x.find("</Convergence>")) << x;
}

// ---------------------------------------------------------------------------
// User stop files.

TEST_F(Cycle, FinalFileMakesTheNextIterationFinalAndIsRemoved) {
  folder_.write("FINALKVR.NOW", "");
  Fig a, b;
  a.loglik = -120.0;
  b.loglik = -110.0;
  pass_.figs = {a, b};
  ASSERT_EQ(run_cycle(), 0);
  ASSERT_EQ(pass_.calls.size(), 2u);
  EXPECT_TRUE(pass_.calls[1].final);
  EXPECT_EQ(status(), "JOB INTERUPTED by USER");
  EXPECT_FALSE(std::filesystem::exists("FINALKVR.NOW"));
}

TEST_F(Cycle, AbortFileEndsTheLoopWithoutTheWrittenLine) {
  const kv::StepClocks old = kv::set_step_clocks(kvtest::ticking_clocks());
  alphacommon::cyclestr = "c1";
  facode::icycle = facode::ncycle = 1;
  folder_.write("ABORTKVR.NOW", "");
  Fig a, b;
  a.loglik = -120.0;
  b.loglik = -110.0;
  pass_.figs = {a, b};
  ASSERT_EQ(run_cycle(), 0);
  EXPECT_EQ(pass_.calls.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists("ABORTKVR.NOW"));
  const std::string kvr = listing();
  EXPECT_TRUE(contains(kvr, " c1 \"JOB ABORTED by USER\"\n")) << kvr;
  EXPECT_TRUE(std::find(called.begin(), called.end(), "aidrpt") != called.end());
  EXPECT_FALSE(contains(screen(), "KVR/SLN/YHT written"));

  // A run that is not stopped writes the timing line.
  SetUp();
  pass_.figs = converging_at_3();
  ASSERT_EQ(run_cycle(), 0);
  EXPECT_TRUE(contains(screen(), "KVR/SLN/YHT written"));
  kv::set_step_clocks(old);
}

TEST_F(Cycle, AbortFileEndsImputationPassesAndIsRemoved) {
  workin::impute = 5;
  workin::impmod = 2;
  workin::maxit = 5;
  folder_.write("ABORTKVR.NOW", "");
  pass_.figs = {Fig{}};
  ASSERT_EQ(run_cycle(), 0);
  // One pass per submodel under iteration 1, then the passes end.
  EXPECT_EQ(pass_.calls.size(), 2u);
  EXPECT_EQ(pass_.calls[1].nit, 1);
  EXPECT_EQ(workin::maxit, 1);
  EXPECT_FALSE(std::filesystem::exists("ABORTKVR.NOW"));
  EXPECT_EQ(std::count(called.begin(), called.end(), "impute3"), 1);
}

// Two submodels whose likelihoods lie 22,000 apart: each keeps its own LogL
// base, so the base moves once (for submodel 1) and the submodel lines of
// both iterations are relative to their own base.
TEST_F(Cycle, ImputationSubmodelsKeepTheirOwnLogLBase) {
  workin::impute = 5;
  workin::impmod = 2;
  workin::maxit = 2;
  Fig a, b, c, d;
  a.loglik = -25000.0;
  b.loglik = -3000.0;
  c.loglik = -25001.0;
  d.loglik = -3001.0;
  pass_.figs = {a, b, c, d};
  ASSERT_EQ(run_cycle(), 0);
  ASSERT_EQ(pass_.calls.size(), 4u);
  const std::string kvr = listing();
  EXPECT_EQ(count(kvr, " Notice: LogL values are reported relative to a base of"), 1) << kvr;
  EXPECT_TRUE(contains(kvr, "  1 1 LogL=" + kv::ffmt::G(-5000.0, 13, 6))) << kvr;
  EXPECT_TRUE(contains(kvr, "  1 2 LogL=" + kv::ffmt::G(-3000.0, 13, 6))) << kvr;
  EXPECT_TRUE(contains(kvr, "  2 1 LogL=" + kv::ffmt::G(-5001.0, 13, 6))) << kvr;
  EXPECT_TRUE(contains(kvr, "  2 2 LogL=" + kv::ffmt::G(-3001.0, 13, 6))) << kvr;
}

// ---------------------------------------------------------------------------
// The set-up.

// No request, or one of all the processors or more: with the count fixed by
// the user (OMP_NUM_THREADS) the fit takes every thread; otherwise it takes
// what its size calls for, and a fit this small calls for one.  A smaller
// request is honoured either way.
TEST_F(Cycle, ThreadLineFollowsTheRequest) {
  const bool fixed = kv::threads_fixed_by_user();
  const int n = fixed ? omp_get_max_threads() : kv::start_threads_count();
  const int chosen = fixed ? n : 1;
  const int at_start = omp_get_max_threads();
  const std::string line = chosen == n ? " * This job uses all of the " + std::to_string(n) + " processor threads. *\n"
                                       : " * This job uses 1 of the " + std::to_string(n) +
                                             " processor threads. (!MP 1)  *\n";
  for (int64_t mp : {int64_t{0}, int64_t{n}, int64_t{n} + 3}) {
    SetUp();
    workdp::aiopt(57) = mp;
    ASSERT_EQ(cycle().setup(), kv::analysis::AnalysisCycle::Go::on);
    EXPECT_EQ(workdp::aiopt(57), chosen) << mp;
    EXPECT_TRUE(contains(listing(), line)) << mp << "\n" << listing();
  }
  if (n > 1) {
    SetUp();
    workdp::aiopt(57) = 1;
    ASSERT_EQ(cycle().setup(), kv::analysis::AnalysisCycle::Go::on);
    EXPECT_TRUE(contains(listing(), " * This job uses 1 of the " + std::to_string(n) +
                                        " processor threads. (!MP 1)  *\n"));
    EXPECT_EQ(omp_get_max_threads(), 1);
  }
  omp_set_num_threads(at_start);
}

TEST_F(Cycle, DenominatorDfMethodTable) {
  struct Case {
    const char* what;
    int32_t neq;
    bool xfa_zero_psi;
    int32_t method;
    bool notice;
  };
  const Case cases[] = {
      {"1500 equations: numerical", 1500, false, 1, false},
      {"800 equations: algebraic", 800, false, 6, false},
      {"20000 equations: none", 20000, false, 0, false},
      {"XFA with a zero psi: none, with the notice", 800, true, 0, true},
  };
  for (const Case& c : cases) {
    SetUp();
    // Three terms, the first two dense.
    workin::nfactp = 3;
    workin::neword(3) = 3;
    workin::neqdf = 3;
    workin::neqd = 3;
    smllcm::rlevel(3) = c.neq - 3;
    workin::neq = c.neq;
    workin::ngamma = 6;
    workin::nfrstg = 4;
    for (int32_t k = 4; k <= 6; ++k) facode::gammas(k) = 0.3;
    if (c.xfa_zero_psi) {
      workin::nstruc = 1;
      kv::StructEntry e(args_.xik.sub(workin::kstruc + 1, 16), 1);
      e.model() = 15;
      e.size() = 2;
      e.first() = 4;
      e.npar() = 3;
      facode::gammas(5) = 0.0;
    }
    ASSERT_EQ(cycle().setup(), kv::analysis::AnalysisCycle::Go::on) << c.what;
    EXPECT_EQ(workin::nfactd, 2) << c.what;
    EXPECT_EQ(cycle().ddf_method, c.method) << c.what;
    EXPECT_EQ(workin::kenwrd, c.method) << c.what;
    EXPECT_EQ(contains(listing(), " Notice: DenDF calculations are not performed for XFA models with ZERO PSIs"),
              c.notice)
        << c.what;
  }
}

TEST_F(Cycle, IterationOptionsOfTheSetUp) {
  workin::maxit = 4;
  workdp::aiopt(38) = 10;
  workin::sortmd = 3;
  workin::dfadj = 2;
  ASSERT_EQ(cycle().setup(), kv::analysis::AnalysisCycle::Go::on);
  EXPECT_EQ(workdp::aiopt(38), 3);
  EXPECT_EQ(workdp::aiopt(2), 3);
  EXPECT_EQ(workdp::aiopt(9), 2);
  EXPECT_EQ(workdp::loglik, -1e62);
  // The dense-term table guard at its integer position.
  const int64_t g = workdp::aiopt(45);
  ASSERT_GT(g, 0);
  EXPECT_EQ(args_.xik(g), -113);
}

TEST_F(Cycle, WorkspaceCheckAsksForARerunOrFails) {
  // Areas beyond half the solution offset: a rerun with L / 32000 Mbyte.
  istar8::lsoln = 1500;
  args_.nk = 3200000;
  cycle_ = std::make_unique<kv::analysis::AnalysisCycle>(args_, pass_);
  EXPECT_EQ(cycle().setup(), kv::analysis::AnalysisCycle::Go::result0);
  EXPECT_EQ(facode::memory, 100);
  const std::string kvr = listing();
  EXPECT_TRUE(contains(kvr, "               *** Notice ***\n")) << kvr;
  EXPECT_TRUE(contains(kvr, " cancel denominator DF (!DDF -1), reduce dense equations (currently    2)\n"));

  // Above 128,000,000 words no rerun can help: fault 6 and its text.
  SetUp();
  istar8::lsoln = 1500;
  args_.nk = 128000001;
  cycle_ = std::make_unique<kv::analysis::AnalysisCycle>(args_, pass_);
  EXPECT_EQ(cycle().setup(), kv::analysis::AnalysisCycle::Go::result1);
  EXPECT_EQ(workin::ifault, 6);
  EXPECT_EQ(facode::memory, 0);
  EXPECT_EQ(status(), "Text of fault 6");
}

TEST_F(Cycle, RbgibbsNeedsTwoSubmodels) {
  workin::impute = 10;
  workin::impmod = 1;
  EXPECT_EQ(run_cycle(), 1);
  EXPECT_EQ(workin::ifault, 95);
  EXPECT_EQ(status(), "Invalid model for !RBGIBBS qualifier.");
  EXPECT_TRUE(contains(listing(), " Error: The model must have at least 2 submodels to use !RBGIBBS\n"));
  EXPECT_TRUE(pass_.calls.empty());
}

TEST_F(Cycle, WorkTablesThatCannotBeHadEndTheCycleWithFault6) {
  pass_.begin_status = 1;
  EXPECT_EQ(run_cycle(), 1);
  EXPECT_EQ(workin::ifault, 6);
  EXPECT_TRUE(contains(listing(), " Fault: Failed to allocate modelling workspace.\n"));
}

// ---------------------------------------------------------------------------
// The post-fit phases.

TEST_F(Cycle, PostFitPhasesRunInTheirOrder) {
  workin::pscore = 1;
  workin::cinv = 1;
  pass_.figs = converging_at_3();
  ASSERT_EQ(run_cycle(), 0);
  // The history of the last pass, then the sequence, the inverse outputs,
  // leverages, scores, the report.
  std::vector<std::string> tail;
  for (auto it = std::find(called.begin(), called.end(), "keepgm1"); it != called.end(); ++it)
    tail.push_back(*it);
  const std::vector<std::string> expected = {"keepgm1", "aircinv1", "airhat", "prscore", "aidrpt"};
  EXPECT_EQ(tail, expected);
  const std::string kvr = listing();
  const size_t header = kvr.find("          - - - Results from analysis of yield - - -");
  const size_t aic = kvr.find(" Akaike Information Criterion");
  const size_t cinv = kvr.find(" Note: All random terms portion of C-Inverse written to trial.cii");
  const size_t work = kvr.find(" * This job used at least ");
  ASSERT_NE(header, std::string::npos) << kvr;
  EXPECT_LT(header, aic);
  EXPECT_LT(aic, cinv);
  EXPECT_LT(cinv, work);
  EXPECT_NE(work, std::string::npos);
}

TEST_F(Cycle, CycleLineWidthAndBestCycle) {
  alphacommon::cyclestr = "first";
  facode::icycle = 1;
  facode::ncycle = 3;
  workdp::loglik = -11000.0;
  workdp::sigma2 = 1.5;
  workin::nedf = 30;
  workin::nit = 4;
  workch::errtxt = "LogL Converged";
  cycle().postfit();
  std::string kvr = listing();
  EXPECT_TRUE(contains(kvr, " LogL:    LogL  Residual        NEDF  NIT Cycle Text\n")) << kvr;
  // -11000 fits its field in full.
  EXPECT_TRUE(contains(kvr, " LogL:  -11000.00")) << kvr;
  EXPECT_FALSE(contains(kvr, "*****"));
  EXPECT_TRUE(contains(std::string(workch::topcycle.trimmed()), "-11000.00")) << workch::topcycle.view();

  // A later, better cycle takes its place; no header again.
  facode::icycle = 2;
  alphacommon::cyclestr = "second";
  workdp::loglik = -10990.5;
  workch::errtxt = "LogL Converged";
  cycle().postfit();
  kvr = listing();
  EXPECT_FALSE(contains(kvr, "NIT Cycle Text"));
  EXPECT_TRUE(contains(std::string(workch::topcycle.trimmed()), "second")) << workch::topcycle.view();
}

TEST_F(Cycle, InformationCriteriaInWideFields) {
  // AIC = 2 P - 2 LogL with P = 2: LogL -617281.945 gives 1,234,567.89.
  workdp::loglik = -617281.945;
  workdp::optvec(20) = 2;
  workin::nedf = 100;
  cycle().postfit();
  const std::string kvr = listing();
  EXPECT_TRUE(contains(kvr, " Akaike Information Criterion        1234567.89 (assuming 2 parameters).\n")) << kvr;
  EXPECT_DOUBLE_EQ(workdp::se, 2 * 2 + 2 * 617281.945);
}

TEST_F(Cycle, NoticesOfTheFit) {
  workin::nbends = 3;
  workdp::aiopt(33) = 25;
  workdp::aiopt(18) = 2;
  workin::npred = 1;
  worklg::final = false;
  cycle().postfit();
  const std::string kvr = listing();
  EXPECT_TRUE(contains(kvr, " Notice:  US structures were modified   3 times to make them positive definite.\n"));
  EXPECT_TRUE(contains(kvr, "          Used !EMFLAG25 Single standard EM update when AI update unacceptable\n"))
      << kvr;
  EXPECT_TRUE(contains(kvr, " Warning: 2 negative weight(s) may have been treated as zero.\n"));
  EXPECT_TRUE(contains(kvr, " Notice: Predicted values are not formed because iteration is aborted.\n"));
}

// Reads framed records (4-byte length before and after each).
std::vector<std::vector<char>> records_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<char>> out;
  size_t p = 0;
  while (p + 4 <= bytes.size()) {
    int32_t n = 0;
    std::memcpy(&n, bytes.data() + p, 4);
    out.emplace_back(bytes.begin() + long(p + 4), bytes.begin() + long(p + 4 + size_t(n)));
    int32_t m = 0;
    std::memcpy(&m, bytes.data() + p + 4 + size_t(n), 4);
    EXPECT_EQ(n, m);
    p += 8 + size_t(n);
  }
  return out;
}

TEST_F(Cycle, ResidualFilesHoldDataResidualsAndWeights) {
  workdp::kwt = 5000;
  workin::kwtcol = 1;
  for (int32_t r = 1; r <= 4; ++r) {
    args_.xk(istar8::lres + r) = 0.25 * r;
    args_.xk(workdp::kwt + r) = 1.0 + r;
  }
  for (int binres : {-1, 1}) {
    workin::binres = binres;
    cycle().postfit();
    const bool dbl = binres < 0;
    const std::string name = dbl ? "trial.drs" : "trial.srs";
    const auto recs = records_of(name);
    ASSERT_EQ(recs.size(), 4u) << name;
    for (int32_t r = 1; r <= 4; ++r) {
      const std::vector<double> want = {10.0 * r + 1, 10.0 * r + 2, 0.25 * r, 1.0 + r};
      const auto& rec = recs[size_t(r - 1)];
      ASSERT_EQ(rec.size(), want.size() * (dbl ? 8 : 4)) << name;
      for (size_t i = 0; i < want.size(); ++i) {
        double v = 0.0;
        if (dbl) {
          std::memcpy(&v, rec.data() + 8 * i, 8);
        } else {
          float f = 0.0f;
          std::memcpy(&f, rec.data() + 4 * i, 4);
          v = f;
        }
        EXPECT_NEAR(v, want[i], 1e-6) << name << r << i;
      }
    }
    EXPECT_TRUE(contains(listing(), "     2 data, 1 residual and 1 weight field(s) written to " + name)) << name;
  }
}

TEST_F(Cycle, LocalCyclePeakIsReportedOnce) {
  // Cycle 1 sets the base B; the series rises to B + 2 and falls to B + 1.
  alphacommon::cyclestr = "a";
  facode::ncycle = 4;
  const double L[] = {-50.0, -48.0, -49.0, -49.5};
  std::string all;
  for (int c = 1; c <= 4; ++c) {
    facode::icycle = c;
    alphacommon::cyclestr = std::string(1, char('a' + c - 1));
    workdp::loglik = L[c - 1];
    workch::errtxt = "LogL Converged";
    cycle().postfit();
    all += listing();
  }
  EXPECT_EQ(count(all, " Local CYCLE LogL Peak"), 1) << all;
  EXPECT_TRUE(contains(all, " Local CYCLE LogL Peak at CYCLE:    2 b LogL:   -48.00 Deviance:    4.00\n")) << all;
}

}  // namespace
}  // namespace cycletest
