// The post-fit phases of one analysis cycle, in their fixed order: deviance
// summary of a GLM, the results header and the !CYCLE line with the cycle
// history, the convergence sequence of the parameters, notices about the
// fit, the information criteria, the inverse-matrix, leverage and score
// files, the Wald tests, the prediction tables, the report and result
// files, the workspace summary, the status text, the residual analyses, the
// residual file (.drs / .srs) and the k-fold cross-validation summary.
//
// Before: the iteration loop (cycle_loop.cpp): workch::errtxt, the abort
// flag, worklg::final.  After: the cycle's result (0, or 1 when a fault is
// counted; workin::ifault and workch::errtxt say which).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "analysis/aiwork.h"
#include "analysis/kept_inverse.h"
#include "foundation/blocks/aixml.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/reord.h"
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
#include "foundation/optslots.h"
#include "foundation/records.h"
#include "foundation/stagetimes.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "reml/iteration.h"

namespace kv::analysis {
namespace {

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::G;
using kv::ffmt::I;
using kv::ffmt::I0;

void listing(std::string_view s) { units::write_line(units::kListing, s); }

// Counts a routine that failed after the fit.  The count may start below 0
// (the singularities of the AI matrix are carried as a negative fault), and
// a failure must still end the cycle with a fault.
void count_fault() { workin::nfault = std::max(workin::nfault, 0) + 1; }

// The job's base name: the label up to its first pair of blanks.
std::string job_base() {
  const std::string_view y = alphacommon::ylabel.view();
  const size_t end = y.find("  ");
  return std::string(kv::rtrim(y.substr(0, end)));
}

// The trait names after a lead text; names running past 40 columns are
// split at their first blank after column 30, the rest going on a second
// line indented 20 blanks.
void lines_with_traits(const std::string& lead, std::string_view tail) {
  const std::string names(workch::traitnames.trimmed());
  if (names.size() > 40) {
    const size_t cut = names.find(' ', 30);
    if (cut != std::string::npos) {
      listing(lead + names.substr(0, cut));
      listing(std::string(20, ' ') + names.substr(cut + 1) + std::string(tail));
      return;
    }
  }
  listing(lead + names + std::string(tail));
}

// The 56-character texts of the EM fall-back, by !EM value mod 10.
constexpr const char* kEmText[10] = {
    "Single standard EM update when AI update unacceptable",
    "Iterated EM update when AI update unacceptable",
    "Iterated PXEM update when AI update unacceptable",
    "Iterated EM update when AI update unacceptable",
    "Iterated PXEM update when AI update unacceptable",
    "Single standard EM update when AI update unacceptable",
    "Single step PXEM update when AI update unacceptable",
    "Two step EM update when AI update unacceptable",
    "One EM and one PXEM update when AI update unacceptable",
    "Iterated EM update when AI update unacceptable",
};

}  // namespace

double AnalysisCycle::scale_of_outputs() const {
  // A single-trait, single-section model whose residual variance is fixed at
  // a value other than 1 reports its inverse on the unit scale.
  if (facode::ntrt == 1 && workin::nsect == 1 && workin::ksect >= 0) {
    const int32_t p = a_.xik(workin::ksect + 2);
    if (p >= 1 && facode::rgmstr(p) == 4 && facode::gammas(p) != 1.0 && a_.xik(workin::kstruc + 1) == 0)
      return 1.0;
  }
  return workdp::sigma2;
}

void AnalysisCycle::cycle_line() {
  if (alphacommon::cyclestr.blank()) return;
  const double L = workdp::loglik;
  if (facode::icycle <= 1) {
    listing(" LogL:    LogL  Residual        NEDF  NIT Cycle Text");
    workdp::toplogl = L - 1.0;
    workdp::baselogl = L;
    workdp::prevlogl = L;
  }
  // The LogL gets eleven columns: a LogL of -10000 or below is printed
  // before the base moves.
  const std::string values = " LogL:" + F(L, 11, 2) + G(workdp::sigma2, 14, 6) + I(workin::nedf, 8) +
                             I(workin::nit, 5) + " " + std::string(alphacommon::cyclestr.trimmed());
  listing(values + " \"" + std::string(workch::errtxt.trimmed()) + "\"");
  if (L > workdp::toplogl) {
    workch::topcycle = values + " " + std::string(workch::errtxt.trimmed());
    workdp::toplogl = L;
  }
  snprof();
}

void AnalysisCycle::information_criteria() {
  const double P = workdp::optvec(20);
  if (facode::kvrver + workin::akaike <= 300 || P <= 0.0 || workin::impute > 0) return;
  const double ll = workdp::loglik + base;
  const double aic = 2.0 * P - 2.0 * ll;
  bic = P * std::log(static_cast<double>(workin::nedf)) - 2.0 * ll;
  npar = static_cast<int32_t>(std::lround(P));
  const bool wide = std::abs(aic) > 1e6;
  auto fmt = [&](double v) { return wide ? F(v, 16, 2) : F(v, 10, 2); };
  listing(" Akaike Information Criterion  " + fmt(aic) + " (assuming " + I0(npar) + " parameters).");
  listing(" Bayesian Information Criterion" + fmt(bic));
  workdp::se = aic;
  if (aixml::xmlout) xmlic();
}

void AnalysisCycle::inverse_outputs() {
  const double s = scale_of_outputs();
  kv::Int64View opt = workdp::aiopt.view();
  if (opt(optslot::kCma) > 0 || opt(optslot::kCpm) > 0 || opt(optslot::kCam) > 0) {
    listing("");
    listing(" Model order for equations written to CMAT.bin, CPMAT.bin or CAMAT.bin");
    if (links.camat(a_) == 1) count_fault();
  }
  if (workin::cinv >= 1) {
    listing("");
    listing(" Note: !CINV with no argument or an invalid argument writes the whole final");
    listing(std::string(7, ' ') + "sparse part of C inverse. A valid argument is the name of a term that");
    listing(std::string(7, ' ') + "is included in the sparse model; then the cells for that term are written.");
    const std::string file = job_base() + ".cii";
    const int32_t k = workin::cinv;
    int32_t sel = 1;
    if (k > 1 && k <= workin::nfactp) {
      const std::string name(alphacommon::factor(workin::neword(k)).trimmed());
      if (k > workin::nfactd) {
        listing("");
        listing(" Note: " + name + " portion of C-Inverse written to " + file);
        sel = k;
      } else {
        listing("");
        listing(" Note: !CINV " + name + ": term is not in the sparse model.");
      }
    }
    if (sel == 1) listing(" Note: All random terms portion of C-Inverse written to " + file);
    if (links.aircinv(a_, sel, workdp::sigma2) == 1) count_fault();
  }
  if (links.airhat(a_, s) == 1) count_fault();
  if (workin::pscore >= 1 && workdp::aiopt(optslot::kScoreSave) >= 1 && links.prscore(a_) == 1) count_fault();
  zkvtme(workin::dvmdlu, " CINV/RHAT completed");
}

void AnalysisCycle::wald_tests() {
  ftable_.assign(size_t(4 * std::max(workin::nfactp, 1)), 0.0);
  margin_.assign(size_t(std::max(workin::nfactp, 1)), 0);
  tables_.ftable = kv::RealView(ftable_.data(), int64_t(ftable_.size()), "F table");
  tables_.margin = kv::IntView(margin_.data(), int64_t(margin_.size()), "margin codes");
  tables_.idnan = int64_t{workin::idbase} + workin::nan;
  if (workin::kenwrd > 0 || workin::typeiii > 0) {
    // The reruns of the iteration for the denominator df count as this stage.
    const kv::stages::Held stage(kv::stages::ddf);
    const int64_t guard = workdp::aiopt(optslot::kSlices);
    const bool filled = guard > 0 && a_.xik(guard) != kv::kRankTableWanted;
    int32_t unit = units::kRes;
    if (filled || workin::nwv + workin::typeiii > 1) {
      const std::string name = job_base() + ".aov";
      units::OpenOptions o;
      o.status = alphacommon::posi == "APPEND" ? units::Status::append : units::Status::unknown;
      if (units::open(units::kShort, name, o) == 0) unit = units::kShort;
    }
    tables_.ddf_offset = workin::kenwrd > 0 ? ddf_area : 0;
    tables_.rerun = [this](bool whole) {
      // A rerun that is not whole ends before the update, with the dense
      // inverse of its parameter point formed.
      pass_.stop_before_update = whole ? 0 : 1;
      pass_.run(a_);
      pass_.stop_before_update = 0;
    };
    if (links.zkvaovcalc(a_, tables_, unit) == 1) count_fault();
    tables_.rerun = nullptr;
    if (workin::kenwrd <= 0) tables_.ddf_offset = 0;
    if (unit == units::kShort) units::close(units::kShort);
  } else {
    // Incremental F of each dense term from its sum of squares.
    const int32_t n = workin::nfactp;
    for (int32_t k = 1; k <= workin::nfactd; ++k) {
      const int32_t df = smllcm::noeff(k);
      tables_.ftable(n + k) = df > 0 && workdp::sigma2 != 0.0 ? smllcm::yssqu(k) / df / workdp::sigma2 : 0.0;
    }
  }
  zkvtme(workin::dvmdlu, " AOV calc completed");
}

void AnalysisCycle::residual_file() {
  if (workin::binres == 2) workin::binres = -1;
  if (workin::binres == 0 || workin::rowfac + workin::colfac + workin::section > 0) return;
  const bool dbl = workin::binres < 0;
  const std::string name = job_base() + (dbl ? ".drs" : ".srs");
  units::OpenOptions o;
  o.form = units::Form::unformatted;
  o.atomic = true;
  if (units::open(12, name, o) != 0) {
    zkverror("Cannot open residual file " + name, errlev::kWarning);
    return;
  }
  const int32_t nfield = reord::lbin, ntrt = std::max(facode::ntrt, 1);
  // One weight field per record when the analysis is weighted.
  const int32_t nweight = workdp::kwt > 0 && workin::kwtcol > 0 ? 1 : 0;
  std::vector<double> buf(size_t(std::max(nfield, 1)) + 1, 0.0);
  std::vector<double> rec;
  bool ok = true;
  for (int32_t r = 1; r <= workin::mrow && ok; ++r) {
    if (links.rstore(a_, r, kv::RealView(buf.data(), int64_t(buf.size()), "record")) == 1) {
      ok = false;
      break;
    }
    rec.assign(buf.begin(), buf.begin() + nfield);
    const int64_t row0 = int64_t{r - 1} * ntrt;
    for (int32_t t = 1; t <= ntrt; ++t)
      rec.push_back(istar8::lres > 0 && row0 + t <= workin::nrow ? a_.xk(istar8::lres + row0 + t) : 0.0);
    for (int32_t w = 1; w <= nweight; ++w)
      rec.push_back(row0 + 1 <= workin::nrow ? a_.xk(workdp::kwt + (row0)*workin::kwtcol + w) : 0.0);
    int rc = 0;
    if (dbl) {
      rc = units::write_record(12, rec.data(), rec.size() * sizeof(double));
    } else {
      std::vector<float> f(rec.begin(), rec.end());
      rc = units::write_record(12, f.data(), f.size() * sizeof(float));
    }
    if (rc != 0) ok = false;
    if (workin::dvmdlu == units::kLog && r <= 9) {
      std::string l = " .srs: ";
      for (size_t i = 0; i < std::min<size_t>(10, rec.size()); ++i) l += F(rec[i], 8, 3);
      units::write_line(units::kLog, l);
    }
  }
  // A file that could not be written whole is not left behind.
  units::close(12, !ok);
  if (!ok) return;
  listing("  " + I(nfield, 4) + " data, " + I0(ntrt) + " residual and " + I0(nweight) +
          " weight field(s) written to " + name);
}

// The analysis of deviance: one row per term put back into the model, the
// last put back first.  A term's deviance and degrees of freedom are what
// the fit gained when it came in; the derived F scales its mean deviance by
// that of the full model.
void AnalysisCycle::deviance_table() const {
  const std::vector<DevianceFit>& fits = deviance_fits_;
  const DevianceFit& full = fits.back();
  const double scale = full.nedf > 0 ? full.deviance / full.nedf : 0.0;
  listing("");
  lines_with_traits(std::string(20, ' ') + "Analysis of Deviance Table for ", "");
  listing("  Source of Variation" + std::string(15, ' ') + "df    Deviance" + std::string(3, ' ') + "Derived F");
  for (size_t k = fits.size() - 1; k-- > 0;) {
    const int32_t t = fits[k].term;
    const int32_t f = t >= 1 && t <= workin::nfactp ? workin::neword(t) : 0;
    std::string name(f >= 1 ? alphacommon::factor(f).trimmed() : std::string_view());
    name.resize(32, ' ');
    const int32_t df = fits[k].nedf - fits[k + 1].nedf;
    const double change = fits[k].deviance - fits[k + 1].deviance;
    const double derived = df > 0 && scale > 0.0 ? change / df / scale : 0.0;
    listing("  " + name + I(df, 4) + F(change, 12, 2) + F(derived, 12, 3));
  }
}

int32_t AnalysisCycle::postfit() {
  kv::Int64View opt = workdp::aiopt.view();
  const bool glm = workin::distbn > 1;
  // 1. The analysis of deviance and the GLM deviance summary.
  const bool aod = deviance_fits_.size() >= 2 && deviance_fits_.back().term == 0;
  if (aod) deviance_table();
  if (glm && workdp::glmdev != 0.0) {
    const double df = workin::nhsect > 0 ? workin::nhsect + workin::nedf - workin::nrow / 2 : workin::nedf;
    const double dev = -workdp::glmdev;
    listing(" Deviance from GLM fit      " + I(static_cast<int64_t>(df), 10) + F(dev, 12, 2));
    listing(" Variance heterogeneity factor [Deviance/DF]" + F(df != 0.0 ? dev / df : 0.0, 9, 2));
    if (aod && workin::nwv > 1 && deviance_fits_.size() > 2) {
      listing(" Notice:  The Derived F is calculated assuming" + I(workin::nedf, 7) + " degrees of freedom");
      listing(std::string(11, ' ') + "which will usually be a false assumption under a mixed model.");
      listing(std::string(11, ' ') + "The Analysis of Variance below is of the 'working' variable.");
      listing("");
    }
  }
  // 2. No predictions after an aborted iteration.
  if (workin::npred > 0 && !worklg::final)
    listing(" Notice: Predicted values are not formed because iteration is aborted.");
  // 3. Header.
  listing("");
  lines_with_traits(std::string(10, ' ') + "- - - Results from analysis of ", " - - -");
  // 4. Cycle line and history.
  cycle_line();
  // 5. The size of the dense equations and of the prediction area.
  workdp::lssp = int64_t{workin::neqd} * (workin::neqd + 1) / 2;
  workin::lpv = static_cast<int32_t>(workdp::lxbase + workdp::lssp + 100);
  // 6 - 8. Imputation summaries and the convergence sequence.
  if (workin::impute > 0 && workin::nit > 1) {
    if (links.impute_step(a_, 4) == 1) return 1;
    if (links.aidcon(a_) == 1) return 1;
    links.tsvio(a_, 3);
  }
  if (workin::nwv > 1) {
    KeepgmCall k{workdp::prvgam.view(), facode::gammas.view(), workin::ngamma, workin::nit, workdp::loglik,
                 workin::change, static_cast<int32_t>(opt(optslot::kUpdStep)), workin::nadj, 1, workin::dvmdlu};
    double r = 0.0;
    links.keepgm(a_, k, r);
  }
  if (workin::impute > 0) units::close(units::kShort);
  // 9. US modifications.
  workin::nfault = workin::ifault;
  if (workin::nbends > 0) {
    const int64_t e = opt(optslot::kEm);
    const std::string lines[] = {
        " Notice:  US structures were modified" + I(workin::nbends, 4) + " times to make them positive definite.",
        std::string(10, ' ') + "If Kavrel has fixed the structure [flagged by B], it may not have",
        std::string(13, ' ') + "converged to a maximum likelihood solution.",
        std::string(10, ' ') + "Used !EMFLAG" + I(e, 2) + " " + kEmText[((e % 10) + 10) % 10],
        std::string(10, ' ') + "You could try !GU (negative definite US) or use XFA instead.",
        ""};
    for (const std::string& l : lines) {
      listing(l);
      units::write_line(workin::dvmdlu, l);
    }
  }
  // 10. Negative weights.
  if (opt(optslot::kZeroWeights) > 0 && workin::quadgf <= 0) {
    const std::string lines[] = {
        "",
        " Warning: " + I0(opt(optslot::kZeroWeights)) + " negative weight(s) may have been treated as zero.",
        std::string(10, ' ') + "They should be reset to 1; especially if associated with ",
        std::string(10, ' ') + "missing response values that need to be predicted (model term mv).",
        std::string(10, ' ') + "It is not safe to use zero weights to remove records from analysis.",
        ""};
    for (const std::string& l : lines) {
      units::write_line(units::kScreen, l);
      if (workin::dvmdlu == units::kLog) units::write_line(units::kLog, l);
      listing(l);
    }
  }
  // 11. A blank line in the listing and on the screen.
  zkverror(" ", units::kListing);
  zkverror(" ", errlev::kClear);
  // 12. Results of a fault-free fit.
  if (workin::nfault <= 0) {
    if (glm) {
      listing(" Notice: While convergence of the LogL value indicates that the model");
      listing(std::string(9, ' ') + "has stabilized, its value CANNOT be used to formally test");
      listing(std::string(9, ' ') + "differences between Generalized Linear (Mixed) Models.");
    }
    information_criteria();
    inverse_outputs();
  }
  // The selection indexes of the report read the final inverse, which the
  // Wald tests' reruns replace.
  keep_inverse_for_indexes(a_, workin::nfault <= 0);
  // 13 - 14.
  if (workin::nfault > 0) {
    opt(optslot::kSlices) = 0;
    workin::kenadj = workin::kenwrd = workin::typeiii = 0;
  }
  if (opt(optslot::kNegativePivots) > 0) {
    listing("");
    listing(" Warning: The singularity count includes" + I(opt(optslot::kNegativePivots), 4) + " equation(s) with negative pivot(s).");
  }
  // 15 - 16. Wald tests.
  wald_tests();
  // 17. Predictions.
  if (predicting) {
    if (pred_guard > 0 && a_.xk(pred_guard) == -123.987) {
      // Predictions asked for and not formed: the fault code names them
      // (a count of 1 would read as a convergence failure).
      if (links.zkvprr(a_, tables_) == 1) workin::nfault = kv::kPredictNotFormed;
      zkvtme(workin::dvmdlu, " Prediction completed.");
    } else {
      listing("");
      listing(" Warning: PREDICT aborted!");
      listing(std::string(10, ' ') + "There was not enough space to form predicted values.");
      listing(std::string(10, ' ') + "Use !WORKSPACE mb  to increase memory available.");
      // Counted as well, so that the status line below does not clear it.
      workin::ifault = workin::nfault = 6;
    }
  }
  // 18. The report.
  if (!worklg::final) opt(optslot::kGInverse) = 1;
  if (links.aidrpt(a_, tables_) == 1) workin::nfault = std::max(workin::nfault, 1);
  zkverror(" ", units::kListing);
  zkverror(" ", errlev::kClear);
  // 19. Workspace summary.
  if (facode::icycle <= 1) {
    const double w = static_cast<double>(workdp::lxbase + (a_.nk - std::min(istar8::lsoln, istar8::lai)));
    const double u = (w + 10000000.0) / 127000000.0, t = static_cast<double>(a_.nk) / 126200000.0;
    listing(" * This job used at least " + kv::ffmt::F0(u, 1) + " of the " + kv::ffmt::F0(t, 1) +
            " Gbyte of primary workspace. * ");
  }
  // 20. Status text.
  if (workch::errtxt == "LogL Converged" && workin::nfault > 0)
    workch::errtxt = "Warning: LogL Converged; Parameters Not Converged";
  if (kv::iteration_limit() == 1 && workin::nfault <= 0) {
    const std::string_view s = workch::errtxt.view();
    if (s.size() > 20 && s.find("performed", 20) != std::string_view::npos)
      workch::errtxt = " Parameters unchanged after one iteration.";
  }
  workin::ifault = workin::nfault;
  // 21. The result files are written.
  if (!aborted) zkvtme(workin::dvmdlu, " KVR/SLN/YHT written");
  // 22. Residual analyses.
  if (workin::nspat <= 4 && workin::kag > 0) {
    if (links.residual_diagnostics(a_) == 1) count_fault();
  }
  // 23. Residual file.
  residual_file();
  // 24. A fault counted now ends the cycle with its error report.
  zkverror(" ", units::kListing);
  zkverror(" ", errlev::kClear);
  if (prediction_unbuilt_) {
    workch::errtxt = not_in_build("PREDICT");
    count_fault();
  }
  if (workin::nfault > 0) {
    workin::ifault = workin::nfault;
    // A stand-in or writer that failed has left its own text.
    if (!workch::errtxt.view().ends_with("is not in this build") &&
        workch::errtxt.view().find("is not in this build") == std::string_view::npos)
      links.seterrtxt(workin::ifault, workch::errtxt);
    return 1;
  }
  // An estimation stopped by AI singularities keeps its status text; its
  // fault code is the singularity count, negated as the update counts it.
  if (singular_abort_) {
    if (workin::ifault >= 0) workin::ifault = -static_cast<int32_t>(std::max<int64_t>(opt(optslot::kUpdSingular), 1));
    return 1;
  }
  // 25. k-fold cross-validation.
  if (workin::kfldcrssvldtn > 0 && facode::icycle == facode::ncycle) {
    if (links.crossvalc(a_) == 1) return 1;
  }
  return 0;
}

}  // namespace kv::analysis
