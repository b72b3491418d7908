// The REML iteration loop of one analysis cycle: each pass prepares the
// working variates, runs one iteration, moves the LogL base, reports the
// pass (XML Iteration record, iteration line), writes the restart files and
// the parameter history, and decides through the convergence rule and the
// user stop files whether another pass follows.  A failed pass, or one whose
// LogL fell clearly, is retried with reduced updates; the abort path and the
// end-of-iteration report close the loop.
//
// Before: the set-up of the cycle (aiwork.cpp).  After: workch::errtxt the
// status, the abort flag, the XML Convergence element closed on every exit;
// the post-fit phases (cycle_postfit.cpp) follow.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "analysis/aiwork.h"
#include "analysis/convergence.h"
#include "foundation/blocks/aixml.h"
#include "foundation/blocks/calcarray.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/glmmcm.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/iterlimit.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/optslots.h"
#include "foundation/records.h"
#include "foundation/stopfiles.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"

namespace kv::analysis {
namespace {

namespace units = kv::units;
namespace fs = std::filesystem;
using kv::ffmt::F;
using kv::ffmt::G;
using kv::ffmt::I;
using kv::ffmt::I0;

void listing(std::string_view s) { units::write_line(units::kListing, s); }
void screen(std::string_view s) { units::write_line(units::kScreen, s); }
// The screen log: the .kvl file when it is in use, else the screen.
void screen_log(std::string_view s) { units::write_line(workin::dvmdlu, s); }
// The screen, the log when the run keeps one, and the listing.
void screen_log_and_listing(std::string_view s) {
  units::write_line(units::kScreen, s);
  if (workin::dvmdlu == units::kLog) units::write_line(units::kLog, s);
  units::write_line(units::kListing, s);
}
void log_and_listing(std::string_view s) {
  screen_log(s);
  listing(s);
}

constexpr int64_t kLargestWorkspace = 128000000;

bool glm_model() {
  return workin::link * workin::distbn + workin::nhsect > 1;
}
bool normal_identity() { return workin::distbn * workin::link == 1; }

fs::path stop_path(std::string_view name) {
  return stop_folder.empty() ? fs::path(name) : fs::path(stop_folder) / name;
}
// A stop file of the user: true when it was made during the run (it is
// removed).
bool take_stop_file(std::string_view name) { return kv::stopfiles::take(stop_path(name)); }

}  // namespace

void AnalysisCycle::close_convergence() {
  if (xml_records > 0 && aixml::xmlout) aixml::xmla("Convergence", "close");
  xml_records = 0;
}

AnalysisCycle::Go AnalysisCycle::iterate() {
  maxit_start_ = kv::iteration_limit();
  deviance_fits_.clear();
  for (;;) {
    Next n = Next::pass;
    while (n == Next::pass) n = one_pass();
    switch (n) {
      case Next::result0:
        close_convergence();
        return Go::result0;
      case Next::result1:
        close_convergence();
        return Go::result1;
      case Next::end_report:
        if (!std::isfinite(workdp::loglik)) return loglik_not_finite();
        end_of_iterations();
        // An analysis of deviance fits the model again with the next term.
        if (refit_for_deviance()) continue;
        return Go::on;
      default:
        // The abort path and a convergence failure skip the end-of-iteration
        // report; the Convergence element is still closed.
        zkvtme(workin::dvmdlu, " Iterations done");
        close_convergence();
        if (!std::isfinite(workdp::loglik)) return loglik_not_finite();
        return Go::on;
    }
  }
}

// A LogL that is not a finite number leaves no fit to report: solutions,
// fitted values and components would be zeros or NaN.  The cycle fails, so
// that no result file is written in place of an earlier one.
AnalysisCycle::Go AnalysisCycle::loglik_not_finite() {
  close_convergence();
  const std::string lines[] = {
      " Error: the LogL is " + std::string(std::isnan(workdp::loglik) ? "not a number" : "infinite") +
          ": the model cannot be fitted to these data.",
      std::string(8, ' ') + "Check the scale of the response and of the covariates, and that the",
      std::string(8, ' ') + "response is not also a term of the model; no results were written."};
  for (const std::string& l : lines) {
    log_and_listing(l);
    if (workin::dvmdlu != units::kScreen) screen(l);
  }
  workch::errtxt = "LogL is not a finite number";
  workin::ifault = std::max(workin::ifault, 1);
  return Go::result1;
}

// Analysis of deviance.  The set-up left the terms 1 .. aodev out of the
// first fit (their sub-model code 1); each fit that ends normally keeps its
// deviance, puts term aodev back into the model and fits again, until the
// full model has been fitted (aodev below 0).  The table follows in the
// post-fit phases.
int32_t AnalysisCycle::deviance_left_out() const {
  if (workin::aodadd <= 0 || workin::aodev <= 0) return 0;
  int32_t n = 0;
  for (int32_t t = 1; t <= workin::aodev && t <= workin::nfactp; ++t) n += std::max(smllcm::rlevel(t), 0);
  return n;
}

bool AnalysisCycle::refit_for_deviance() {
  if (workdp::glmdev == 0.0 || workin::aodadd <= 0 || workin::aodev < 0) return false;
  const int32_t t = workin::aodev;
  if (t >= 1 && t <= workin::nfactp) {
    a_.xik(static_cast<int64_t>(workdp::submds) + t) = 0;
    pass_.release_term(a_, t);
  }
  deviance_fits_.push_back({t, -workdp::glmdev, workin::nedf});
  --workin::aodev;
  if (workin::aodev < 0) return false;
  workin::nit = 1;
  // The new model's singularities are its own: counted afresh from its
  // first pass.
  workin::knneg = workin::subeqn;
  deviance_fit_start_ = true;
  recent_.clear();  // the parameter history of the previous model
  // A new model: its iterations start afresh, its LogL is not comparable
  // with the previous model's, and its final iteration is still to come.
  kv::Int64View opt = workdp::aiopt.view();
  worklg::final = false;
  opt(optslot::kFinal) = 0;
  kv::set_iteration_limit(maxit_start_);
  workin::ifault = 0;
  workin::nfault = 0;
  workdp::pll = workdp::loglik = -1e62;
  opt(optslot::kLogLFalls) = 0;
  best = -1e62;
  s_prev = 1e-22;
  pass_counter = 0;
  repeat_ = false;
  workch::errtxt = "";
  return true;
}

void AnalysisCycle::write_params(int32_t unit, std::string head, kv::RealView v, int32_t from, int32_t to,
                                 int32_t indent) const {
  std::string line = std::move(head);
  int32_t on_line = 0, per_line = 3;
  for (int32_t i = from; i <= to; ++i) {
    line += G(v(i), 11, 4);
    if (++on_line == per_line) {
      units::write_line(unit, line);
      line = std::string(size_t(indent), ' ');
      on_line = 0;
      per_line = 7;
    }
  }
  if (on_line > 0 || from > to) units::write_line(unit, line);
}

void AnalysisCycle::iteration_line(bool listing_only, int dfwidth) {
  const std::string head = I(workin::nit, 4) + " LogL=" + G(workdp::loglik, 13, 6) + " S2=" +
                           G(workdp::sigma2, 12, 5);
  auto line = [&](int w) { return head + I(workin::nedf, w) + " df"; };
  const int lw = dfwidth > 0 ? dfwidth : (workin::nedf <= 99999 ? 7 : 9);
  const int32_t first = std::max(workin::nfrstg % 1000, 1);
  if (workin::nadj > 0) {
    const std::string tail = "  :" + I(workin::nadj, 4) + " components restrained";
    if (!listing_only) screen(line(9) + tail);
    if (!listing_only && workin::dvmdlu == units::kLog) units::write_line(units::kLog, line(9) + tail);
    listing(line(lw) + tail);
    return;
  }
  if (workin::distbn > 1) {
    double df = workin::nedf;
    if (calcarray::ncalc > 0 || workin::nhsect == 1) df = workin::nedf - workin::nrow / 2 + 1;
    if (workin::nhsect > 1) df = workin::nhsect + workin::nedf - workin::nrow / 2;
    const std::string tail = "  Dev/DF=" + G(df != 0.0 ? -workdp::glmdev / df : 0.0, 12, 4);
    if (!listing_only) screen(line(9) + tail);
    if (!listing_only && workin::dvmdlu == units::kLog) units::write_line(units::kLog, line(9) + tail);
    listing(line(lw) + tail);
    return;
  }
  if (!listing_only) {
    screen(line(9));
    if (workin::dvmdlu == units::kLog) units::write_line(units::kLog, line(9));
  }
  const std::string flag(1, static_cast<char>(workin::aiopt10 > 0 ? workin::aiopt10 : 32));
  write_params(units::kListing, line(lw) + flag + " ", workdp::prvgam.view(), first, last_listed, 2);
}

void AnalysisCycle::convergence_failed_text() {
  listing(" Convergence has failed.  This may be because you have specified an");
  listing(" inappropriate model for your data structure. It could be because");
  listing(" the data does not fit the model well and Kavrel has lost its way.");
  listing(" It could be a problem with Kavrel itself. If you cannot resolve the");
  listing(" problem, send the job and its data to the Kavrel maintainers for investigation.");
}

AnalysisCycle::Next AnalysisCycle::one_pass() {
  kv::Int64View opt = workdp::aiopt.view();
  // 1. The iteration number and the final iteration.
  if (!repeat_) ++workin::nit;
  const bool repeated = repeat_;
  repeat_ = false;
  const int32_t nit = workin::nit;
  if (nit >= kv::iteration_limit()) {
    worklg::final = true;
  } else if (workin::aodev > 0) {
    worklg::final = false;
  }
  opt(optslot::kNegativePivots) = 0;
  if (worklg::final) {
    opt(optslot::kFinal) = 1;
    if (nit > 1 && workin::kenwrd == 6 && workin::neqd > 1) {
      // The area reserved ahead of W, never W itself, which the
      // iteration's equations occupy.
      opt(optslot::kDdf) = ddf_area;
      opt(optslot::kDdfAdjust) = workin::kenadj;
    }
  }
  // 2. Imputation: the next submodel.
  if (workin::impute > 0) {
    workin::submod = workin::submod % std::max(workin::impmod, 1) + 1;
    if (links.impute_step(a_, 1) == 1) return Next::result1;
    // Each submodel keeps its own LogL base (their likelihoods, of
    // different adjusted responses, lie far apart): it is swapped in, and
    // the previous LogL is carried over to it.
    const int32_t s = workin::submod;
    if (s >= 1 && s <= workin::impmod) {
      if (submodel_base.size() != size_t(workin::impmod) + 1) submodel_base.assign(size_t(workin::impmod) + 1, base);
      if (base_submodel != s) {
        if (base_submodel >= 1) submodel_base[size_t(base_submodel)] = base;
        workdp::pll += base - submodel_base[size_t(s)];
        base = submodel_base[size_t(s)];
        base_submodel = s;
      }
    }
  }
  // 3. Weights.
  if (workdp::kwt != workdp::kcwt && workdp::kcwt > 0)
    for (int32_t i = 1; i <= workin::nrow; ++i) a_.xk(workdp::kcwt + i) = a_.xk(workdp::kwt + i);
  // 4. GLM working variates.
  const bool glm = glm_model();
  if (glm) {
    if (workin::hdist == 0) workin::hdist = workin::distbn;
    if (workin::hlink == 0) workin::hlink = workin::link;
    // The GLM passes of one iteration number count down from here; a
    // repeated pass keeps counting (down to the pass with optslot::kItrMode at 0).
    if (pass_counter <= 0 && !repeated) pass_counter = 2 * workin::glmminloop + (nit == 1 ? 1 : -1);
    if (nit == 1 && !repeated) glmmcm::passes = 0;
    if (links.glm_working_variates(a_) == 1) return Next::result1;
  }
  // 5. !CALC values.
  if (calcarray::ncalc > 0) {
    opt(optslot::kItrMode) = pass_counter > 0 ? 3 : 0;
    if (nit >= 2 && links.airhat(a_, workdp::sigma2) == 1) return Next::result1;
    if (links.docalc(a_) == 1) return Next::result1;
    if (workdp::kwtskey > 1)
      sortwts(a_.xk.sub(workdp::kwt + 1, workin::nrow), a_.xk.sub(workdp::kwtao + 1, workin::nrow),
              a_.xik.sub(workdp::kwtskey + 1, workin::nrow));
  } else if (workin::nhsect == 0) {
    opt(optslot::kItrMode) = pass_counter / std::max(workin::glmminloop, 1);
  }
  // 6. Diagnostic level.
  opt(optslot::kDetail) = worklg::debug2 ? 10 : (facode::debug && nit + workin::necode == 1 ? 1 : 0);
  // 7. OWN structures.
  const kv::IntView st =
      a_.xik.sub(workin::kstruc + 1, std::max<int64_t>(int64_t{workin::lstruc} * workin::nstruc, 1));
  for (int32_t s = 1; s <= workin::nstruc; ++s) {
    if (kv::StructEntry(st, s, workin::lstruc).model() != vmodel::kOwn) continue;
    workch::errtxt = " READING OWN structures ";
    if (links.aidown(a_, s) == 1) return Next::result1;
  }
  // 8. The genomic relationship matrix from the second iteration.
  if (nit >= 2 && markercommon::mkrmethod > 0 && links.gblupgiv(a_) == 1) return Next::result1;
  // 9. Parameters the convergence rule treats specially.
  code11_ = false;
  for (int32_t i = 1; i <= workin::ngamma; ++i)
    if (facode::rgmstr(i) == 11) code11_ = true;
  // 10. Predictions in the final iteration.
  if (worklg::final && workin::npred > 0 && (opt(optslot::kItrMode) == 0 || pass_counter <= 0) &&
      workin::lenpd > 0) {
    predicting = true;
    opt(optslot::kPredictions) = workin::npvals;
  }
  opt(optslot::kExtendedAi) = std::abs(opt(optslot::kExtendedAi));

  // 11. One REML iteration.
  pass_.run(a_);
  workin::change = static_cast<int32_t>(opt(optslot::kChange));
  workin::nadj = static_cast<int32_t>(opt(optslot::kAdjusted));

  // 12. Workspace, a LogL that is not a number, timing.
  if (workin::ifault == kv::kInsufficientWorkspace && nit == 1 && a_.nk < kLargestWorkspace) {
    facode::memory = static_cast<int32_t>(a_.nk / 32000);
    return Next::result0;
  }
  double L = workdp::loglik;
  const bool nan = !std::isfinite(L);
  if (nan) workin::nfault = 3;
  if (nit <= 2) zkvtme(workin::dvmdlu, " Iteration complete");

  // 13. The LogL base.
  if (!nan && std::abs(L - base) >= 12000.0 && opt(optslot::kItrMode) == 0) {
    const auto k = static_cast<int64_t>((L - base) / 10000.0);
    const double shift = static_cast<double>(static_cast<float>(k) * 10000.0f);
    base += shift;
    workdp::pll -= shift;
    const std::string s = " Notice: LogL values are reported relative to a base of" + G(base, 15, 8);
    screen(s);
    listing(s);
  }
  if (workin::ifault <= 0 && !nan) best = std::max(best, L);
  workdp::loglik = L - base;

  // 14 - 15. Notices of the pass.
  if (opt(optslot::kNegativePivots) > 0) {
    const std::string s = " Notice: " + I0(opt(optslot::kNegativePivots)) + " negative pivot(s) in MME treated as singular.";
    listing(s);
    screen(s);
  }
  if (workin::ifault == fault::kNegativeResidualSS) {
    listing("");
    screen("");
    const std::string s = " Error: Residual Sum of squares is" + G(a_.xk(workdp::lxbase), 13, 6);
    listing(s);
    screen(s);
  } else if (workin::ifault == fault::kDistanceFailed) {
    listing(" Error: Kavrel failed to invert a spatially indexed correlation structure");
    listing(std::string(10, ' ') + "It could be that the data has duplicate points or that correlations");
    listing(std::string(10, ' ') + "are too high.");
  }
  // 16. The flag character and the messages of the pass.
  workin::aiopt10 = static_cast<int32_t>(opt(optslot::kVsfCount)) + 32;
  zkverror(" ", units::kListing);
  zkverror(" ", workin::dvmdlu);
  if (workin::dvmdlu != units::kScreen) zkverror(" ", units::kScreen);
  zkverror(" ", errlev::kClear);

  // 17. A pending fault.
  if (workin::ifault > 0) return retry();
  return after_pass();
}

AnalysisCycle::Next AnalysisCycle::after_pass() {
  kv::Int64View opt = workdp::aiopt.view();
  const int32_t nit = workin::nit;
  // 18. US modifications.
  if (opt(optslot::kVsfCount) > 0) {
    workin::nbends += static_cast<int32_t>(opt(optslot::kVsfCount));
    if (workin::aiopt10 != 32) workin::aiopt10 += 16;
    if (workin::nbends < 10)
      log_and_listing(" Notice: US matrix updates modified" + I(opt(optslot::kVsfCount), 3) +
                      " time(s) to keep them positive definite.");
  }
  // 19. Marker effects.
  if (markercommon::gblup > 0 && markercommon::mkrmethod > 0) {
    if (nit == 1 && workin::extra == 0) workin::extra = 6;
    if (links.gblupeffects(a_) == 1) return Next::result1;
  }
  // 20. Imputation passes: one submodel after another under one iteration number.
  if (workin::impute > 0) {
    if (nit >= 2 && links.impute_step(a_, 2) == 1) return Next::result1;
    const std::string df = I(workin::nedf, workin::nedf > 999999 ? 9 : 7);
    const std::string line = I(nit, 3) + I(workin::submod, 2) + " LogL=" + G(workdp::loglik, 13, 6) + " S2=" +
                             G(workdp::sigma2, 12, 5) + df + " df" +
                             std::string(1, static_cast<char>(workin::aiopt10));
    listing(line);
    if (workin::submod < workin::impmod) {
      repeat_ = true;
      return Next::pass;
    }
    screen(line);
    workin::submod = 0;
    if (links.impute_step(a_, 3) == 1) return Next::result1;
    xmlitrn();
    // The abort file ends the passes; it is removed like every stop file,
    // so that the next job in the folder does not stop at once.
    if (take_stop_file("ABORTKVR.NOW")) kv::set_iteration_limit(nit);
    if (nit < kv::iteration_limit()) return Next::pass;
  }
  // 21. Test mode: successive falls.
  if (workdp::pll - 0.001 > workdp::loglik) {
    opt(optslot::kLogLFalls) += 1;
  } else {
    opt(optslot::kLogLFalls) = 0;
  }
  // 22. A clear LogL drop.
  if (opt(optslot::kVsfCount) == 0 && workdp::pll - 10.0 - 0.2 * workin::nwv > workdp::loglik &&
      normal_identity() && calcarray::ncalc == 1 && nit >= 3)
    return retry();
  // 23. GLM passes under one iteration number.
  if (glm_model() && pass_counter > 0) {
    --pass_counter;
    if (opt(optslot::kItrMode) != 0 || (calcarray::ncalc > 0 && pass_counter > 0)) {
      repeat_ = true;
      return Next::pass;
    }
  }
  return convergence();
}

AnalysisCycle::Next AnalysisCycle::convergence() {
  kv::Int64View opt = workdp::aiopt.view();
  const int32_t nit = workin::nit;
  // 24. Design singularities.  The equations of terms an analysis of
  // deviance leaves out of this fit are not its singularities, and the
  // first pass of each of its refits counts as a first iteration.
  const int32_t nsing = workin::nsing - deviance_left_out();
  const bool first_pass = nit == 1 || deviance_fit_start_;
  deviance_fit_start_ = false;
  if (nsing > workin::knneg) {
    const int32_t n = nsing - workin::knneg;
    const int64_t t1 = opt(optslot::kTolerance), t2 = opt(optslot::kTolerance2);
    if (first_pass) {
      // On the screen too: a term that loses its effects to them drops out
      // of the fit.
      const std::string s = t1 == 0 ? " Notice: " + I0(n) + " singularities detected in design matrix."
                                    : " Notice: " + I0(n) + " singularities detected (!TOLERANCE" + I(t1, 3) +
                                          I(t2, 3) + ").";
      listing(s);
      screen(s);
    } else if (workin::nedf != nedf_prev_) {
      const std::string s = " Warning: " + I0(n) + " more singularities detected in design (see .res file).";
      screen(s);
      listing(s);
      const std::string a = std::string(10, ' ') + "Reset !TOLERANCE" + I(t1 + 1, 3) + I(t2 + 1, 3) +
                            " if the new DF are correct,";
      const std::string b = std::string(10, ' ') + "else try !TOLERANCE" + I(t1 - 1, 3) + I(t2 - 1, 3) +
                            " if the new DF are wrong.";
      screen(a);
      listing(a);
      screen(b);
      listing(b);
    }
    workin::knneg = nsing;
  }
  nedf_prev_ = workin::nedf;
  // 25. !BLUP: no estimation.
  if (workin::blup > 0) {
    workch::errtxt = "BLUP run done";
    iteration_line(true, 0);
    return abort_path();
  }
  // 26 - 27. The records of the pass.
  if (workin::impute <= 0) xmlitrn();
  iteration_line(false, 0);
  // 28. A LogL that is not a finite number.
  if (!std::isfinite(workdp::loglik)) {
    convergence_failed_text();
    workch::errtxt = "Job aborted";
    return Next::end_plain;
  }
  // 29. Status.
  if (workin::impute > 0) {
    workch::errtxt = "RBG run finished";
  } else if (opt(optslot::kUpdSingular) > 0) {
    workch::errtxt = "Iteration aborted because of singularities in AI matrix";
    if (opt(optslot::kUpdSingular) != workin::aising) {
      listing(" Notice: " + I0(opt(optslot::kUpdSingular)) + " singularities appeared in Average Information matrix");
      listing(std::string(10, ' ') + "This could be a problem of scale or a problem with the model.");
      listing(std::string(10, ' ') + "It is preferable to revise the model to remove the singularity.");
      listing(std::string(10, ' ') + "Specify !AISING qualifier to force the job to continue.");
    }
    if (workin::aising == 0) return singular_abort();
    workch::errtxt = "Singularity in Average Information Matrix";
    workin::aising = static_cast<int32_t>(opt(optslot::kUpdSingular));
  }
  // 30. Restart files.
  if (workin::ifault <= 0) {
    if (links.aidcon(a_) == 1) return Next::result1;
    links.tsvio(a_, 3);
  }
  // 31. The parameter history.
  {
    KeepgmCall k{workdp::prvgam.view(), facode::gammas.view(), workin::ngamma, nit, workdp::loglik,
                 workin::change, static_cast<int32_t>(opt(optslot::kUpdStep)), workin::nadj, 0, workin::dvmdlu};
    double r = 0.0;
    links.keepgm(a_, k, r);
    recent_.emplace_back(&facode::gammas(1), &facode::gammas(1) + std::max(workin::ngamma, 0));
    if (recent_.size() > 3) recent_.erase(recent_.begin());
  }
  // 32. The end, or the convergence rule.
  if (worklg::final || nit >= kv::iteration_limit()) return Next::end_report;
  ConvergenceIn in;
  in.it = nit;
  in.loglik = workdp::loglik;
  in.pll = workdp::pll;
  in.change = workin::change;
  in.step = static_cast<int32_t>(opt(optslot::kUpdStep));
  in.nadj = workin::nadj;
  in.nwv = workin::nwv;
  in.stepsz = workdp::stepsz;
  in.reductions = workdp::optvec(optslot::kStepCalls2);
  in.code11 = code11_;
  in.normal_identity = normal_identity();
  in.heterogeneous = workin::nhsect > 0;
  in.calc = calcarray::ncalc > 0;
  const ConvergenceOut out = convergence_rule(in, s_prev);
  workin::change = out.change;
  workdp::stepsz = out.stepsz;
  if (out.outcome == Convergence::failure) {
    listing(std::string(10, ' ') + "AI updates repeatedly lowered the LogL.");
    workch::errtxt = "Convergence failure";
    return Next::end_plain;
  }
  workdp::pll = workdp::loglik;
  if (out.outcome == Convergence::converged) {
    workch::errtxt = "LogL Converged";
    if (workin::extra > 0) {
      if (--workin::extra == 0) {
        kv::set_iteration_limit(nit + 1);
        still_moving_notice();
      }
      return Next::pass;
    }
    still_moving_notice();
    if (workin::impute > 0 || workin::npred > 0 || workin::kenwrd == 6 || opt(optslot::kExtendedAi) < 0 ||
        opt(optslot::kGInverse) > 1) {
      kv::set_iteration_limit(nit + 1);
      return Next::pass;
    }
    return Next::end_report;
  }
  return stop_files(false, false);
}

AnalysisCycle::Next AnalysisCycle::stop_files(bool during_retry, bool fault_pending) {
  if (take_stop_file("ABORTKVR.NOW")) {
    if (during_retry) units::write_line(units::kListing, kv::ffmt::list("Deleting ABORTKVR.NOW"));
    workch::errtxt = "JOB ABORTED by USER";
    aborted = true;
    return Next::end_report;
  }
  if (take_stop_file("FINALKVR.NOW")) {
    if (during_retry) units::write_line(units::kListing, kv::ffmt::list("Deleting FINALKVR.NOW"));
    workch::errtxt = "JOB INTERUPTED by USER";
    kv::set_iteration_limit(std::min(workin::nit + 1, kv::iteration_limit()));
    if (during_retry) {
      workdp::stepsz = 1.0;
      if (!fault_pending) return Next::end_report;
    }
  }
  return Next::pass;
}

// The LogL rule ends the iterations on the change of the LogL alone; a
// parameter may still be swinging about its optimum, from one side to the
// other by more than 1% of its value.  The rule stays; the user is told
// which parameters, their last values, and how to go on.
void AnalysisCycle::still_moving_notice() {
  if (recent_.size() < 3) return;
  const std::vector<double>& a = recent_[0];
  const std::vector<double>& b = recent_[1];
  const std::vector<double>& c = recent_[2];
  const int32_t n = std::min<int32_t>(workin::ngamma, int32_t(std::min({a.size(), b.size(), c.size()})));
  bool any = false;
  for (int32_t i = 1; i <= n; ++i) {
    const size_t k = size_t(i - 1);
    const int32_t code = facode::rgmstr(i);
    if (code == pcode::kFixed || code == pcode::kZero || code == pcode::kBoundary || code == pcode::kSingular)
      continue;
    const double d1 = b[k] - a[k], d2 = c[k] - b[k];
    if (!(d1 * d2 < 0.0) || !(std::fabs(d2) > 0.01 * std::fabs(c[k]))) continue;
    const std::string line = " Notice: variance parameter " + I0(i) + " is still moving: its last values were " +
                             G(a[k], 12, 5) + G(b[k], 12, 5) + G(c[k], 12, 5) + ".";
    screen_log_and_listing(line);
    any = true;
  }
  if (!any) return;
  const std::string tail[] = {
      std::string(9, ' ') + "The LogL converged while the changes alternate in sign, the last over 1%;",
      std::string(9, ' ') + "!EXTRA n on the data line continues the iterations n more times."};
  for (const std::string& l : tail) screen_log_and_listing(l);
}

AnalysisCycle::Next AnalysisCycle::retry() {
  kv::Int64View opt = workdp::aiopt.view();
  const bool fault = workin::ifault > 0;
  // 1. Count it and report the pass.
  ++workin::nfault;
  if (fault) screen_log("FAULT " + I0(workin::ifault));
  iteration_line(true, 7);
  screen_log(I(workin::nit, 4) + " LogL=" + G(workdp::loglik, 13, 6) + " S2=" + G(workdp::sigma2, 12, 5) +
             I(workin::nedf, 9) + " df");
  xmlitrn();
  // 2. Singularities in the AI matrix.
  if (opt(optslot::kUpdSingular) > 0 && workin::impute <= 0) {
    workch::errtxt = "Iteration aborted because of singularities in AI matrix";
    listing(" Notice: " + I0(opt(optslot::kUpdSingular)) + " singularities appeared in Average Information matrix");
    listing(std::string(10, ' ') + "This could be a problem of scale or a problem with the model.");
    listing(std::string(10, ' ') + "It is preferable to revise the model to remove the singularity.");
    listing(std::string(10, ' ') + "Specify !AISING qualifier to force the job to continue.");
    if (workdp::sigma2 < 0.001 && kv::iteration_limit() > 1 && workin::nan > 1) {
      listing(" This error occurs in an animal model when the RESIDUAL variance is trying to go negative:");
      listing(std::string(10, ' ') + "i.e. heritability based on sire or dam variance would exceed 1.");
    }
    if (!worklg::final && workin::npred > 0) {
      listing(std::string(8, ' ') + "Predictions have not been formed because the last iteration performed");
      listing(std::string(8, ' ') + "was not flagged as the FINAL iteration.");
    }
    if (workin::aising == 0) return singular_abort();
    workch::errtxt = "Singularity in Average Information Matrix";
    opt(optslot::kUpdSingular) = 0;
  }
  // 3 - 8. What the fault allows.
  if (!std::isfinite(workdp::loglik)) workin::nfault = 3;
  const int32_t f = workin::forcer;
  if (int64_t{f} * workin::ifault > 2000) {
    workch::errtxt = "Iteration failed";
    return abort_path();
  }
  if (f * workin::nfault == 3 || workin::aiopt10 > 52) {
    workch::errtxt = "Convergence failed";
    convergence_failed_text();
    return Next::end_plain;
  }
  if (workin::nfault > 3) {
    if (workin::ngamma < workin::nfrstg) {
      KeepgmCall k{workdp::prvgam.view(), facode::gammas.view(), workin::ngamma, workin::nit, workdp::loglik,
                   workin::change, static_cast<int32_t>(opt(optslot::kUpdStep)), workin::nadj, -1, workin::dvmdlu};
      double r = 0.0;
      links.keepgm(a_, k, r);
    }
    return abort_path();
  }
  if (workin::ifault < 0) {
    workch::errtxt = "Singularity appeared in AI matrix";
    if (workin::aising == 0) return singular_abort();
  }
  if (workin::ifault >= 1 && workin::ifault <= 9) return abort_path();
  if (workin::nit == 1 && fault) {
    links.seterrtxt(workin::ifault, workch::errtxt);
    return Next::result1;
  }
  // 9. The stop files.
  if (const Next s = stop_files(true, fault); s != Next::pass) return s;
  // 10. Design singularities go on with the pass.
  if (workin::nsing - deviance_left_out() > workin::knneg) return convergence();
  // 11. Regress towards the previous iteration and try again with a small step.
  double r = 1.0;
  {
    KeepgmCall k{workdp::prvgam.view(), facode::gammas.view(), workin::ngamma, workin::nit, workdp::loglik,
                 workin::change, static_cast<int32_t>(opt(optslot::kUpdStep)), workin::nadj, -1, workin::dvmdlu};
    links.keepgm(a_, k, r);
    links.keepgm(a_, k, r);
  }
  if (workdp::stepsz < 1.0) r /= workdp::stepsz;
  workdp::stepsz = 0.1;
  retry_factor = r;
  if (!fault) {
    listing(" Logliklihood decreased to" + F(workdp::loglik, 11, 2) + ": Trying again with reduced updates" +
            F(200.0 * r, 8, 3));
  } else {
    kv::Text<120> text;
    links.seterrtxt(workin::ifault, text);
    listing(" Notice: Likelihood evaluation failed with fault" + I(workin::ifault, 7));
    listing(std::string(10, ' ') + "** " + std::string(text.trimmed()) + " **");
    listing(std::string(10, ' ') + "Trying again with reduced updates" + F(200.0 * r, 8, 3));
  }
  // 12. The next pass.
  if (r < 1e-5) {
    kv::set_iteration_limit(workin::nit + 1);
  } else {
    repeat_ = true;
  }
  return Next::pass;
}

// Singularities in the AI matrix without !AISING: the estimation stops
// unfinished.  The report still follows, to help find the cause, but the
// cycle then fails (phase 24) with this status text, so that the run does
// not look like a fit.
AnalysisCycle::Next AnalysisCycle::singular_abort() {
  singular_abort_ = true;
  return abort_path();
}

AnalysisCycle::Next AnalysisCycle::abort_path() {
  zkvtme(workin::dvmdlu, " Ending");
  if (workin::ifault > 0) {
    listing(" Warning: - The estimation was ABORTED because a fault occured.");
    listing(std::string(10, ' ') + "The following results are probably partly wrong");
    listing(std::string(15, ' ') + "but are printed to help you locate possible causes");
    listing(std::string(10, ' ') + "The Standard Errors of variance components and solutions");
    listing(std::string(15, ' ') + "and derived quantities are probably wrong.");
    listing(std::string(10, ' ') + "Use the DL command line options to get details in the .kvl file.");
    listing(std::string(10, ' ') + " Rerun using !MAXIT to stop the job earlier");
    listing(std::string(15, ' ') + "to get correct standard errors.");
    aborted = true;
  } else if (workin::blup > 0) {
    listing(" Notice:  Variance parameters were not estimated because the !BLUP qualifier was specified.");
    listing(std::string(10, ' ') + " The Standard Errors of variance components (and solutions?)");
    listing(std::string(20, ' ') + " and derived quantities are wrong.");
    listing(std::string(10, ' ') + " Use !MAXIT 1 instead of !BLUP to get correct standard errors.");
    if (workin::blup == 1) aborted = true;
  } else if (workin::nfault > 2 && calcarray::ncalc == 0) {
    listing(" Notice: Iteration was aborted because model is not converging.");
    listing(" Consider changing the starting values, the model,");
    listing(" or use !CONTINUE to push on regardless.");
    workch::errtxt = "Convergence failed";
  }
  return Next::end_plain;
}

void AnalysisCycle::end_of_iterations() {
  // 1. Close the convergence sequence.
  zkvtme(workin::dvmdlu, " Iterations done");
  close_convergence();
  // 2. The final parameters.
  const int32_t first = std::max(workin::nfrstg % 1000, 1);
  if (first <= last_listed)
    write_params(units::kListing, " Final parameter values" + std::string(25, ' '), facode::gammas.view(), first,
                 last_listed, 2);
  // 3. A better interim LogL than the last one.
  if (best - 0.1 - base > workdp::loglik && normal_identity() && workin::impute <= 0 &&
      markercommon::mkrmethod <= 0 && workin::nhsect == 0 && calcarray::ncalc == 0) {
    listing(" Warning: It appears we may have finished at a local maximum LogL");
    listing(std::string(10, ' ') + "rather than at the true maximum since an interim LogL was ");
    listing(F(best - base - workdp::loglik, 18, 2) + " better.  Adjust !STEPSIZE or use !SLOW.");
    if (a_.xik.size() >= 10 && a_.xik(10) != 0) {
      listing(std::string(10, ' ') + "The reported LogL may be incorrectly calculated if");
      listing(std::string(10, ' ') + "Genetic groups are not properly defined so that singularities");
      listing(std::string(10, ' ') + "appear among the genetic effects.");
    }
    workch::errtxt = std::string(workch::errtxt.trimmed()) + " Local??";
  }
  // 4. The determinant of C, when asked.
  if (workin::prntcdet > 0) listing(" Determinant of C matrix: " + G(workdp::xdxdet, 14, 6));
}

}  // namespace kv::analysis
