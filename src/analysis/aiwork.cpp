// The analysis driver's entry and the set-up of one analysis cycle: the
// !CALC data check, the thread count, the work areas above workdp::lxbase
// (dense-term table, dense block, score and AI areas, prediction values,
// DDF areas), the prediction design, the denominator-df method, the
// workspace check, the GLMM margin, the analysis of deviance, the weight
// order and the imputation stores.
//
// Before: the job set-up (workdp::lxbase the next free word, istar8 the
// result areas at the top).  After: the option slots the iterations read,
// workin::nit = 0; the loop (cycle_loop.cpp) and the post-fit phases
// (cycle_postfit.cpp) follow.
#include "analysis/aiwork.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/calcarray.h"
#include "foundation/blocks/ecode.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/iterlimit.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/optslots.h"
#include "foundation/records.h"
#include "foundation/stagetimes.h"
#include "foundation/threads.h"
#include "foundation/units.h"
#include "setup/centring.h"

namespace kv::analysis {
namespace {

namespace units = kv::units;
using kv::ffmt::I;
using kv::ffmt::I0;

void listing(std::string_view s) { units::write_line(units::kListing, s); }
void both(std::string_view s) {
  units::write_line(units::kScreen, s);
  listing(s);
}

// Words above which a workspace cannot be asked to grow by a rerun.
constexpr int64_t kLargestWorkspace = 128000000;

}  // namespace

int32_t AnalysisCycle::run() {
  using clock = std::chrono::steady_clock;
  const auto since = [](clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); };
  const auto t0 = clock::now();
  int32_t result = 0;
  Go g = setup();
  setup_seconds = since(t0);
  if (g == Go::on) {
    kv::setup::centre_response(a_.xk, a_.xik);
    g = iterate();
    kv::setup::restore_response(a_.xk, a_.xik);
  }
  if (g == Go::on) {
    const auto t1 = clock::now();
    kv::stages::mark_output();
    result = postfit();
    postfit_seconds = since(t1);
  } else {
    result = g == Go::result1 ? 1 : 0;
  }
  // Phase 26 and every early end: the cycle's private tables go.
  ecode::pvdsgn.release();
  ecode::lpvdsgn = 0;
  driver_seconds = since(t0) - pass_.seconds;
  return result;
}

AnalysisCycle::Go AnalysisCycle::setup() {
  // The equations of each term position (smllcm::rlevel), which the dense
  // split below and the iteration read: where the table does not account
  // for the equations, they are the level counts of the positions' terms.
  {
    int64_t sum = 0, levels = 0;
    for (int32_t k = 1; k <= workin::nfactp; ++k) {
      sum += smllcm::rlevel(k);
      const int32_t f = workin::neword(k);
      levels += f >= 1 ? facode::flevel(f) : 0;
    }
    if (sum != workin::neq - 1 && levels == workin::neq - 1)
      for (int32_t k = 1; k <= workin::nfactp; ++k) smllcm::rlevel(k) = facode::flevel(workin::neword(k));
  }
  // 1. !CALC data access.
  if (calcarray::getdata) zkverror("CALC cannot access DATA variables (V) if FILTERED or SORTED", errlev::kNotice);
  workdp::sigma2 = 1.0;
  workdp::sigma2next = 1.0;
  zkverror(" ", units::kListing);
  zkverror(" ", errlev::kClear);
  if (calcarray::getdata && workin::nrow / std::max(facode::ntrt, 1) < workin::mrow) {
    workch::errtxt = "CALC cannot access DATA variables (V) if FILTERED or SORTED";
    return Go::result1;
  }

  // 2. Test mode.
  if (worklg::testmode && facode::debug) {
    listing(" Notice: !TESTMODE has been selected");
    const char* lines[] = {"Results from the following qualifiers have not been thoroughly validated",
                           "!KADJ uses adjusted PHI in Wald calculations",
                           "!IMPUTE invokes imputation options",
                           "!SINGG invokes Singular G method",
                           "!FAMILY defines a fam(X,k)",
                           "!EM/!PXEM k  (PX)EM forces for ITERNO <= k/10",
                           "!DOMINANCE  pedigree option",
                           ""};
    for (const char* l : lines) listing(std::string(9, ' ') + l);
  }
  if (worklg::testmode && workdp::aiopt(optslot::kTestMode) == 0) workdp::aiopt(optslot::kTestMode) = 1;

  // 3 - 9.
  const Go g = threads_and_areas();
  if (g != Go::on) return g;

  // 10. Kenward adjustment only in test mode.
  if (!worklg::testmode) workin::kenadj = 0;

  // 11. Iteration options.
  if (kv::iteration_limit() <= workdp::aiopt(optslot::kAiLoading))
    workdp::aiopt(optslot::kAiLoading) = static_cast<int64_t>(0.75 * kv::iteration_limit());
  int64_t& penalty = workdp::aiopt(optslot::kAiInflation);
  if (worklg::final) {
    penalty = 0;
  } else if (workin::xfaaipenalty != 0) {
    penalty = workin::xfaaipenalty;
  } else {
    penalty = facode::kvrver > 300 ? 1 : 0;
  }

  // 12. Denominator degrees of freedom.
  ddf_rule();

  // 13. Workspace check.
  if (const Go w = workspace_check(); w != Go::on) return w;

  // 14. GLMM margin.
  workdp::aiopt(optslot::kGlmDense) = 0;
  workdp::aiopt(optslot::kGlmSparse) = 0;
  workin::glmminloop = std::max(workin::glmminloop, 1);
  if (workin::glmmargin < 0) {
    listing(" Notice: Marginal GLMM; Working variable is based on FIXED(DENSE) model");
    listing(std::string(10, ' ') + "assuming all SPARSE effects are RANDOM." + I(workin::neqdf, 8));
    workin::marglm = workin::neqdf;
    workdp::aiopt(optslot::kGlmDense) = workin::neqd;
    workdp::aiopt(optslot::kGlmSparse) = workin::neq - workin::neqd;
  } else if (workin::glmmargin == 0) {
    workin::marglm = workin::neq;
  } else {
    workin::marglm = workin::neq;
    const int32_t f = workin::glmmargin;
    int32_t pos = 0;
    for (int32_t k = 1; k <= workin::nfactp; ++k)
      if (workin::neword(k) == f) pos = k;
    const std::string name(alphacommon::factor(f).trimmed());
    const bool random = pos > 0 && a_.xik(workin::tyfact + pos) != 0;
    if (!random) {
      listing(" Notice: GLMM !MARGIN qualifier factor MUST be RANDOM but");
      listing(std::string(10, ' ') + name + " is not fitted as random. Qualifier is ignored.");
      workin::glmmargin = 0;
    } else {
      listing(" Notice: GLMM Working variable calculated ignoring " + name);
    }
  }

  // 15. LogL start.
  workdp::aiopt(optslot::kLogLFalls) = 0;
  workdp::pll = workdp::loglik = -1e62;

  // 16. Analysis of deviance: refits of a GLM only.
  const bool glm = workin::distrib > 0 || workin::distbn > 1;
  if (workin::aodev > 0 && glm) {
    int64_t total = 1;
    kv::IntView sub = a_.xik.sub(static_cast<int64_t>(workdp::submds) + 1, std::max(workin::nfactp, 1));
    for (int32_t k = 1; k <= workin::nfactp; ++k) {
      total += smllcm::rlevel(k);
      if (total < workin::neqdf) {
        sub(k) = 1;
        continue;
      }
      sub(k) = 0;
      workin::aodadd = static_cast<int32_t>(workdp::lxbase);
      workdp::lxbase += k;
      workin::aodev = k - 1;
      break;
    }
  } else {
    workin::aodev = 0;
    workin::aodadd = 0;
  }

  // 17. Weight order.
  if (workdp::kwtskey > 1)
    sortwts(a_.xk.sub(workdp::kwt + 1, workin::nrow), a_.xk.sub(workdp::kwtao + 1, workin::nrow),
            a_.xik.sub(workdp::kwtskey + 1, workin::nrow));

  // 18. Imputation.
  if (workin::impute > 0) {
    if (workin::impmod <= 1) {
      listing(" Error: The model must have at least 2 submodels to use !RBGIBBS");
      workch::errtxt = "Invalid model for !RBGIBBS qualifier.";
      workin::ifault = kv::kTooFewSubmodels;
      return Go::result1;
    }
    if (links.impute_step(a_, 0) == 1) return Go::result1;
    workin::submod = 0;
    units::write_line(units::kRes, " Itn    SM      LogL       Sigma^2  ");
  }

  // 19. Options fixed for the cycle.
  workdp::aiopt(optslot::kOrderMethod) = workin::sortmd;
  workdp::aiopt(optslot::kDfCorrection) = workin::dfadj;
  workdp::aiopt(optslot::kUnit) = workin::dvmdlu;
  workin::rinvflag = static_cast<int32_t>(workdp::aiopt(optslot::kRInverse));
  workin::ginvflag = static_cast<int32_t>(workdp::aiopt(optslot::kGInverse));
  workin::nit = 0;
  return Go::on;
}

AnalysisCycle::Go AnalysisCycle::threads_and_areas() {
  // 3. Threads: a requested count below the processors' is honoured;
  // otherwise the count follows the size of the fit and the processors free
  // of other work, unless the user fixed it (OMP_NUM_THREADS), and an
  // earlier cycle's count does not carry over.
  const int n = kv::threads_fixed_by_user() ? omp_get_max_threads() : kv::start_threads_count();
  int64_t& r = workdp::aiopt(optslot::kThreads);
  if (r > 0 && r < n) {
    omp_set_num_threads(static_cast<int>(r));
  } else {
    r = kv::default_fit_threads(n, double(workin::neq) + double(workin::nrow));
    omp_set_num_threads(static_cast<int>(r));
  }
  if (r == n) {
    listing(" * This job uses all of the " + I0(n) + " processor threads. *");
  } else {
    listing(" * This job uses " + I0(r) + " of the " + I0(n) + " processor threads. (!MP " + I0(r) + ")  *");
  }

  // 4. Previous parameters and the last one listed on iteration lines.
  const int32_t ng = workin::ngamma;
  for (int32_t i = 1; i <= ng; ++i) workdp::prvgam(i) = facode::gammas(i);
  workin::nbends = 0;
  last_listed = ng;
  if (ng >= workin::nfrstg && facode::ntrt * workin::nsect * workin::nspat == 1) {
    if (ng == workin::nfactp + 1) {
      last_listed = ng >= 2 && facode::gammas(ng - 1) == 0.0 ? ng - 2 : ng - 1;
    } else if (workin::nfrstg == workin::nfactp + 1) {
      workin::nfrstg += 1;
    }
  }

  // 5. Dense terms and the core areas.
  const int32_t k0 = std::min(workin::nfrstg % 1000 - 1, workin::nfactp);
  workin::nfactd = 0;
  int64_t eqs = 0;
  for (int32_t k = 1; k <= k0; ++k) {
    eqs += smllcm::rlevel(k);
    if (eqs < workin::neqdf) workin::nfactd = k;
  }
  int64_t& base = workdp::lxbase;
  {
    // The dense-term table: 9 integers per model term and 16 more, the
    // first cell the guard the factorisation replaces.
    const int64_t ints = 9 * int64_t{workin::nfactp} + 16;
    const int64_t first = 2 * base - 1;
    a_.xik(first) = kv::kRankTableWanted;
    a_.xik(first + ints - 1) = kv::kRankTableWanted;
    workdp::aiopt(optslot::kSlices) = first;
    base += (ints + 1) / 2;
  }
  base += int64_t{workin::nfactd} * workin::nfactd;
  workdp::aiopt(optslot::kScoreSave) = base;
  base += 2 * int64_t{ng};
  workdp::aiopt(optslot::kAiSave) = base;
  base += int64_t{ng} * (ng + 1) / 2;
  workdp::aiopt(optslot::kUpdSave) = workin::pscore;

  // 6. The cycle's private tables.
  if (pass_.begin(a_) == 1) {
    both(" Fault: Failed to allocate modelling workspace.");
    both(std::string(9, ' ') + "Reducing the primary workspace by 2Gbyte may resolve the issue.");
    workin::ifault = kv::kInsufficientWorkspace;
    links.seterrtxt(workin::ifault, workch::errtxt);
    return Go::result1;
  }

  // 7. Offsets and prediction bookkeeping.
  if (workin::offset > 0) base += workin::nrow;
  workdp::lpdbase = workdp::lxbvrb = workdp::lpcode = base;
  workin::lenpd = workin::npvals = 0;

  // 8 - 9. Prediction table and design.
  if (workin::npred > 0) prediction_design();
  return Go::on;
}

void AnalysisCycle::prediction_design() {
  if (workin::aodev > 0) {
    listing(" Notice:  Analysis of Deviance is omitted because PREDICT is active");
    workin::aodev = 0;
  }
  const int64_t L = a_.nk;
  const int64_t neq = workin::neq;
  workin::mxlenpd = static_cast<int32_t>(std::max<int64_t>(11 * neq + neq / 10000 + 3000, (L + L / 8) / 16));
  if (!ecode::pvdsgn.grow(workin::mxlenpd)) {
    listing(" Notice: PREDICT is cancelled as there is insufficient new workspace ");
    const double g = workin::mxlenpd / 128000000 + 1;
    listing(std::string(9, ' ') + "available. Reduce the primary workspace by >" + kv::ffmt::F0(g, 1) + "Gbyte. ");
    workin::npred = 0;
    return;
  }
  ecode::lpvdsgn = workin::mxlenpd;
  int64_t& base = workdp::lxbase;
  base += 2 * int64_t{workin::mxlenpd};
  workdp::lpcode = 2 * base - 1;
  int64_t work = 0;
  for (int32_t s = 1; s <= workin::npred; ++s) work += workin::nptabl((s - 1) * 18 + 12);
  work = std::max<int64_t>(work, 1000) + 2 * neq;
  units::write_text(units::kScreen, " Predict Design");
  // A statement over the PCODE limit (status -5) is tried again with the
  // limit doubled; one still over it after the last try stays not formed.
  auto over_limit = [] {
    bool any = false;
    for (int32_t s = 1; s <= workin::npred; ++s) any = any || workin::nptabl((s - 1) * 18 + 16) == -5;
    return any;
  };
  int32_t r = links.zkvprd(a_, work);
  while (r != 1 && over_limit() && 2 * work > 100 && 2 * work < workin::mxlenpd) {
    for (int32_t s = 1; s <= workin::npred; ++s)
      if (workin::nptabl((s - 1) * 18 + 16) == -5) workin::nptabl((s - 1) * 18 + 16) = 0;
    work *= 2;
    r = links.zkvprd(a_, work);
  }
  if (r == 1) {
    units::write_line(units::kScreen, " FAILED");
    // Without the prediction stages the predictions asked for cannot be
    // given: the cycle fits on, but fails at its end.
    prediction_unbuilt_ = workch::errtxt.view().find("is not in this build") != std::string_view::npos;
    return;
  }
  units::write_line(units::kScreen, " Done");
  predict_design_ok = true;
  workdp::aiopt(optslot::kPredictWordsMax) = workin::mxlenpd;
  workdp::aiopt(optslot::kPredictTable) = workin::lenprc;
  workdp::aiopt(optslot::kPredictWords) = workin::lenpd;
  // Guards around the prediction values: a word that changes tells that
  // the prediction step wrote past its area.
  // The PCODE table holds one pair of 32-bit words (one real) per
  // prediction from workdp::lpcode: the guard and the prediction values
  // come after it.
  base += workin::npvals;
  pred_guard = base;
  a_.xk(base) = -123.987;
  base += 1;
  workdp::lxbvrb = base + workin::lenpd;
  a_.xk(workdp::lxbvrb) = -1.23e23;
  base = workdp::lxbvrb + 1 + workin::lenpd + workin::lenprc;
}

void AnalysisCycle::ddf_rule() {
  int32_t K = workin::kenwrd;
  const int32_t neq = workin::neq;
  int32_t c = 0;
  for (int32_t i = std::max(workin::nfrstg % 1000, 1); i <= workin::ngamma; ++i)
    if (facode::gammas(i) != 0.0) ++c;
  // 1. A method chosen when none is requested.
  if (K == 0 && workin::neqdf < 500 && kv::iteration_limit() > 1 && c < 10) {
    if (neq < 1000) {
      K = 6;
    } else if (neq < 10000) {
      K = 1;
    }
  }
  // 2. Fewer than two dense terms: no tests to adjust.
  if (workin::nfactd < 2) K = 0;
  // 3. XFA with a zero specific variance.
  if (K > 0) {
    const kv::IntView st = a_.xik.sub(workin::kstruc + 1, std::max<int64_t>(int64_t{workin::lstruc} * workin::nstruc, 1));
    for (int32_t s = 1; s <= workin::nstruc && K > 0; ++s) {
      const kv::StructEntry e(st, s, workin::lstruc);
      if (e.model() != vmodel::kXfa) continue;
      for (int32_t p = e.first(); p >= 1 && p < e.first() + e.size(); ++p) {
        if (facode::gammas(p) == 0.0) {
          K = 0;
          listing("");
          listing(" Notice: DenDF calculations are not performed for XFA models with ZERO PSIs");
          break;
        }
      }
    }
  }
  int mode = 0;  // Kenward adjustment mode
  if (K > 0) {
    // 4 - 5.
    if (K == 1) {
      mode = 2;
    } else {
      int32_t m = facode::ntr <= 1 ? (kv::iteration_limit() == 1 ? 1 : 6) : 1;
      if (workin::nsect > 1 && int64_t{neq} + workin::nrow > a_.nk / 4000) m = 1;
      const kv::IntView st = a_.xik.sub(workin::kstruc + 1, std::max<int64_t>(int64_t{workin::lstruc} * workin::nstruc, 1));
      for (int32_t s = 1; s <= workin::nstruc; ++s)
        if (kv::StructEntry(st, s, workin::lstruc).model() < 0) m = 1;
      if (m == 1) {
        K = 1;
        listing(" Notice: Algebraic Denominator DF calculation is not available");
        listing(std::string(9, ' ') + "Numerical derivatives will be used.");
        mode = 2;
      } else if (neq > 10000) {
        K = 1;
        mode = 2;
      } else {
        K = 6;
        mode = 1;
      }
    }
  }
  workin::kenwrd = K;
  ddf_method = K;
  // 6. The areas of the adjustment and of the derivative matrices.
  int64_t& base = workdp::lxbase;
  const int64_t lssp = int64_t{workin::neqd} * (workin::neqd + 1) / 2;
  workdp::aiopt(optslot::kExtendedAi) = 0;
  if (workin::kenadj > 0) {
    workin::kenadj = static_cast<int32_t>(base);
    if (mode == 2) workdp::aiopt(optslot::kExtendedAi) = -base;
    base += lssp;
  }
  ddf_area = 0;
  if (K > 0) {
    ddf_area = base;
    base += (int64_t{workin::ngamma} - workin::nfactd + 2) * lssp + 2 * int64_t{workin::nfactp};
  }
}

AnalysisCycle::Go AnalysisCycle::workspace_check() {
  if (workdp::lxbase <= istar8::lsoln / 2) return Go::on;
  const int64_t L = a_.nk;
  const std::string lines[] = {
      "",
      "               *** Notice ***",
      " Kavrel needs more memory to fit this model this way and calculate",
      " denominator degrees of freedom.  If the attempt to acquire more memory fails:",
      " cancel denominator DF (!DDF -1), reduce dense equations (currently" + I(workin::neqdf, 5) + ")",
      " using !DENSE, or reduce number of variance parameters.",
      ""};
  for (const std::string& l : lines) both(l);
  if (L > kLargestWorkspace) {
    // A workspace this large is not grown by a rerun: the cycle fails with
    // its fault instead of leaving a request that the driver would act on.
    workin::ifault = kv::kInsufficientWorkspace;
    links.seterrtxt(workin::ifault, workch::errtxt);
    return Go::result1;
  }
  facode::memory = static_cast<int32_t>(L / 32000);
  return Go::result0;
}

void AnalysisCycle::sortwts(kv::RealView src, kv::RealView dst, kv::IntView perm) const {
  for (int32_t i = 1; i <= workin::nrow; ++i) dst(i) = src(perm(i));
}

}  // namespace kv::analysis

int32_t aiwork(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n, kv::RealView xk, kv::IntView xik,
               kv::IntView uk, int64_t nk, std::span<char> labels, int32_t one) {
  using namespace kv::analysis;
  const CycleArgs a{x, xi, u, n, xk, xik, uk, nk, labels, one};
  std::unique_ptr<IterationPass> own;
  IterationPass* pass = pass_override;
  if (pass == nullptr) {
    own = make_zkvitr_pass();
    pass = own.get();
  }
  AnalysisCycle cycle(a, *pass);
  const double before = pass->seconds;
  const int32_t result = cycle.run();
  CycleTimes& t = last_cycle_times;
  t.iterations = workin::nit;
  t.iteration = pass->seconds - before;
  t.setup = cycle.setup_seconds;
  t.postfit = cycle.postfit_seconds;
  t.loop = cycle.driver_seconds - t.setup - t.postfit;
  return result;
}
