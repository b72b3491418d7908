// (Compiled with the tests of this folder: support code, no tests.)
// The state of the analysis-cycle tests (see cycle_support.h).  The model:
// a fixed mean (one equation), one random term (one equation), a residual;
// parameters 1 (the mean, no value), 2 the random-term variance, 3 the
// residual variance.  The tables sit in a workspace of 20000 words.
#include "cycle_support.h"

#include "foundation/blocks/aixml.h"
#include "foundation/blocks/all.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/calcarray.h"
#include "foundation/blocks/ecode.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"

namespace cycletest {

namespace an = kv::analysis;

// Takes the figures by the number of earlier calls, so with three entries calls 1, 2, 3 and 4 get
// entries 0, 1, 2 and 2. figs must hold at least one entry, since size() - 1 is unsigned.
void ScriptedPass::run(const an::CycleArgs&) {
  const size_t i = std::min(calls.size(), figs.size() - 1);
  // Recorded before the figures are written, so a Call shows the state the cycle handed to the
  // pass.
  calls.push_back({workin::nit, worklg::final, workdp::aiopt(52), workdp::stepsz});
  const Fig& f = figs[i];
  // The parameters are copied as they stand and gammas is left alone: a scripted pass proposes no
  // new values.
  for (int32_t k = 1; k <= workin::ngamma; ++k) workdp::prvgam(k) = facode::gammas(k);
  workdp::loglik = f.loglik;
  workdp::sigma2 = f.sigma2;
  workin::nedf = f.nedf;
  workin::ifault = f.ifault;
  workin::nwv = 2;
  workdp::aiopt(23) = f.change;
  workdp::aiopt(25) = f.nadj;
  workdp::aiopt(37) = f.step;
  workdp::aiopt(36) = f.sing;
  workdp::aiopt(10) = f.us;
  workdp::optvec(11) = f.reductions;
  // The parameter count of the information criteria, the P in 2 P - 2 LogL.
  workdp::optvec(20) = 2;
}

namespace {

// Every recorder that returns a status returns 0, so faults can only come from the script or from
// the cycle's own checks.
an::CycleLinks recorders() {
  an::CycleLinks l{};
  // The code is part of the text, so a test can tell from the status which fault was looked up.
  l.seterrtxt = [](int32_t code, kv::Text<120>& t) { t = "Text of fault " + std::to_string(code); };
  l.aidrpt = [](const an::CycleArgs&, const an::ReportTables&) {
    called.push_back("aidrpt");
    return 0;
  };
  // The mode goes into the name: "keepgm-1" is a regress, "keepgm1" a later history call. The
  // factor is read at the time of the call, so a test may change it after SetUp.
  l.keepgm = [](const an::CycleArgs&, an::KeepgmCall& c, double& r) {
    called.push_back("keepgm" + std::to_string(c.mode));
    r = c.mode < 0 ? keepgm_factor : 0.0;
    return 0;
  };
  l.camat = [](const an::CycleArgs&) {
    called.push_back("camat");
    return 0;
  };
  l.aircinv = [](const an::CycleArgs&, int32_t sel, double) {
    called.push_back("aircinv" + std::to_string(sel));
    return 0;
  };
  l.airhat = [](const an::CycleArgs&, double) {
    called.push_back("airhat");
    return 0;
  };
  l.prscore = [](const an::CycleArgs&) {
    called.push_back("prscore");
    return 0;
  };
  l.aidcon = [](const an::CycleArgs&) {
    called.push_back("aidcon");
    return 0;
  };
  l.tsvio = [](const an::CycleArgs&, int32_t) {
    called.push_back("tsvio");
    return 0;
  };
  l.glm_working_variates = [](const an::CycleArgs&) {
    called.push_back("glm");
    return 0;
  };
  l.impute_step = [](const an::CycleArgs&, int32_t s) {
    called.push_back("impute" + std::to_string(s));
    return 0;
  };
  l.docalc = [](const an::CycleArgs&) {
    called.push_back("docalc");
    return 0;
  };
  // These three leave no name in called, so the order tests do not see them.
  l.aidown = [](const an::CycleArgs&, int32_t) { return 0; };
  l.gblupgiv = [](const an::CycleArgs&) { return 0; };
  l.gblupeffects = [](const an::CycleArgs&) { return 0; };
  l.zkvaovcalc = [](const an::CycleArgs&, an::ReportTables&, int32_t) {
    called.push_back("zkvaovcalc");
    return 0;
  };
  l.zkvprd = [](const an::CycleArgs&, int64_t) {
    called.push_back("zkvprd");
    return 0;
  };
  l.zkvprr = [](const an::CycleArgs&, const an::ReportTables&) {
    called.push_back("zkvprr");
    return 0;
  };
  l.residual_diagnostics = [](const an::CycleArgs&) {
    called.push_back("residuals");
    return 0;
  };
  l.crossvalc = [](const an::CycleArgs&) {
    called.push_back("crossvalc");
    return 0;
  };
  // Row and column can be read back from the value: row 3 gives 31 and 32 with lbin 2. The
  // residual file test relies on this.
  l.rstore = [](const an::CycleArgs&, int32_t r, kv::RealView buf) {
    for (int32_t j = 1; j <= reord::lbin; ++j) buf(j) = 10.0 * r + j;
    return 0;
  };
  return l;
}

}  // namespace

// Tests also call this by hand to start a second case, so it must clear the script, the recorded
// calls and the workspace as well as the blocks.
void Cycle::SetUp() {
  kv::blocks::reset_all();
  called.clear();
  keepgm_factor = 0.5;
  pass_.figs.clear();
  pass_.calls.clear();
  pass_.begin_status = 0;
  an::links = recorders();
  an::stop_folder.clear();
  work_.assign(20000, 0.0);
  const int64_t n = int64_t(work_.size());
  args_.x = args_.xk = kv::RealView(work_.data(), n, "workspace");
  // The integer view covers the same memory as the real one, two integers to a word: integer
  // position 301 lies in real word 151. A table placed in one view must not overlap one in the
  // other.
  args_.xi = args_.xik = kv::IntView(reinterpret_cast<int32_t*>(work_.data()), 2 * n, "workspace (int)");
  args_.nk = args_.n = n;

  // Sizes and terms.
  workin::neq = 3;
  // neq is one more than the equations of the terms: 1 + 1 + 1 = 3.
  workin::neqd = 2;
  workin::neqdf = 2;
  workin::nrow = workin::mrow = workin::actrow = 4;
  workin::nfactp = 2;
  workin::neword(1) = 1;
  workin::neword(2) = 2;
  smllcm::rlevel(1) = 1;
  smllcm::rlevel(2) = 1;
  facode::flevel(1) = 1;
  facode::flevel(2) = 1;
  alphacommon::factor(1) = "mu";
  alphacommon::factor(2) = "plot";
  workin::ngamma = 3;
  workin::nfrstg = 2;
  facode::gammas(1) = kv::kMissing;
  facode::gammas(2) = 0.5;
  facode::gammas(3) = 1.0;
  for (int32_t k = 1; k <= 3; ++k) facode::rgmstr(k) = 1;
  facode::ntrt = facode::ntr = 1;
  workin::nsect = workin::nspat = 1;
  // The table offsets point just before the first entry, so ksect = 300 puts that entry at 301.
  workin::lstruc = 16;
  workin::tyfact = 100;
  workin::kstruc = 200;
  workin::ksect = 300;
  workdp::submds = 400;
  args_.xik(workin::ksect + 1) = 4;
  args_.xik(workin::ksect + 2) = 3;
  args_.xik(workin::tyfact + 2) = 1;
  workdp::lxbase = 1000;
  // The set-up compares its areas with half this offset. 7500 words are enough for the small
  // model; the workspace test lowers the offset to 1500 to get the rerun.
  istar8::lsoln = 15000;
  istar8::lai = 16000;
  istar8::lpev = 16100;
  istar8::lres = 16200;
  istar8::lhat = 16300;

  // Settings.
  workin::maxit = 20;
  workin::nwv = 2;
  workin::distbn = workin::link = 1;
  workin::dvmdlu = kv::units::kScreen;
  workin::glmminloop = 1;
  facode::kvrver = 400;
  facode::memory = 0;
  facode::icycle = facode::ncycle = 0;
  alphacommon::ylabel = "trial";
  workch::traitnames = "yield";
  workdp::stepsz = 1.0;
  reord::lbin = 2;
  zkverror(" ", 0);
  // Built last, from the filled args_, and new for each SetUp so that base and aborted start
  // afresh. A test that changes args_.nk builds its own cycle again.
  cycle_ = std::make_unique<an::AnalysisCycle>(args_, pass_);
}

// The links are global: left in place, the recorders would also serve later tests of the same
// program.
void Cycle::TearDown() {
  an::links = an::cycle_standins();
  an::stop_folder.clear();
  aixml::xmlout = false;
  ecode::pvdsgn.release();
  kv::units::close(12, true);
}

// Called in the test body, after SetUp has reset the blocks.
void Cycle::xml_on() {
  aixml::xmlout = true;
  aixml::tags = "";
  aixml::xmld = 0;
  aixml::xmlp = 1;
}

int32_t Cycle::run_cycle() { return cycle_->run(); }

}  // namespace cycletest
