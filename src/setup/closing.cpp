// The closing steps of the set-up: the iteration settings the analysis
// driver reads (the option vector, the default iteration limit, the solver),
// the PREDICT statements that may end the job, held parameters, the count of
// stored Errors that decides whether the analysis may start, the !GINDEX
// check and the last check of the structures.
//
// Runs at the end of final_directives, after the continuation file.  Leaves
// the iteration limit (foundation/iterlimit.h), workin::blup, nfrstg (marked
// with workin::kFirstRandomMark when more than two parameters follow the
// first random one), workdp::aiopt(4, 5, 33, 46, 47, 52), workdp::stepsz and
// lxbase; closes the TABULATE stream and stream 8.
#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/calcarray.h"
#include "foundation/blocks/facode.h"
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
#include "foundation/units.h"
#include "jobparse/qualfiles.h"
#include "setup/aisetup.h"
#include "setup/final_standins.h"
#include "setup/finaldirs.h"

namespace kv::setup::finaldirs {
namespace {

namespace units = kv::units;
using kv::ffmt::A;
using kv::ffmt::I;
using kv::ffmt::I0;
using kv::ffmt::list;

// The previous LogL before the first iteration: lower than any LogL.
constexpr double kNoPreviousLogL = kv::sp(-1.2e21f);

// The tables as the analysis will see them, on the screen log.
void trace_tables(Args& a) {
  const int u = workin::dvmdlu;
  for (int32_t f = 1; f <= facode::nfact; ++f)
    units::write_line(u, A(alphacommon::factor(f).trimmed(), 20) + I(f, 6) + I(facode::flevel(f), 6) +
                             I(facode::nlev(f), 6) + I(facode::inter(1, f), 6) + I(facode::inter(2, f), 6));
  units::write_line(u, "Sections:");
  for (int32_t s = 1; s <= workin::nsect; ++s)
    units::write_line(u, list(section(a, s, 1)) + list(section(a, s, 2)) + list(section(a, s, 3)));
  for (int32_t k = 1; k <= workin::nstruc; ++k) {
    std::string l;
    const kv::StructEntry e = structure(a, k);
    for (int w = 0; w < kv::StructEntry::kWords; ++w) l += I(e.data()[w], 7);
    units::write_line(u, l);
  }
  for (int32_t j = 1; j <= workin::ngamma; ++j)
    units::write_line(u, list(facode::gammas(j)) + list(facode::rgmstr(j)) + list(parameter_type(a, j)) + list(j));
}

// PREDICT statements at the end of the job.
void trailing_predictions(Args& a) {
  while (take_or_read() == 0) {
    if (starts("!STOP")) return;
    if (final_services.zkvprs(a) == 0) {
      if (worklg::debug2) units::write_line(workin::dvmdlu, std::string(alphacommon::line.sub(1, 60)) + " parsed");
      continue;
    }
    const std::string text = " Warning: Extra lines on the end of the input file are ignored from";
    const std::string from = " " + std::string(kv::rtrim(alphacommon::line.sub(1, 72)));
    for (int u : {workin::dvmdlu, units::kListing}) {
      units::write_line(u, text);
      units::write_line(u, from);
    }
    return;
  }
}

int32_t nearest(double v) { return static_cast<int32_t>(v >= 0.0 ? v + 0.5 : v - 0.5); }

// The !GINDEX coefficients must fill whole rows of the smaller factor of
// the interaction they belong to.  A request that does not is the indexes'
// own failure: the listing says why, the report leaves the .sli file out
// with its Notice, and the fit goes on.
Step gindex(Args& a) {
  if (workin::selindex <= 0) return Step::next;
  const int32_t t = nearest(a.xk(workin::selindex));
  if (t < 1 || t > facode::nfact) return Step::next;
  bool found = false;
  for (int32_t q = 1; q <= workin::nfactp && !found; ++q) found = workin::neword(q) == t && facode::nlev(t) == 0;
  const std::string name(alphacommon::factor(t).trimmed());
  if (!found) {
    zkverror("!GINDEX ignored; " + name + " not in the model.", errlev::kNotice);
    return Step::next;
  }
  const int32_t m = std::min(facode::inter(3, t), facode::inter(4, t));
  const int32_t k = nearest(a.xk(workin::selindex - 1));
  if (m > 0 && k % m == 0) return Step::next;
  units::write_line(units::kListing, " Notice: !GINDEX coefficients (" + I0(k) + ") for " + name +
                                         " must be a multiple of " + I0(m) + "; no selection index is formed.");
  return Step::next;
}

}  // namespace

Step closing_steps(Args& a) {
  // The constraint coefficients stay reserved.
  if (workin::ngmcon == 1 && workin::gmcon == workdp::lxbase) workdp::lxbase += workin::ngamma;

  // The default iteration limit: a default at the one-trait value is raised
  // for several sections and for jobs with sub-models or !CALC records.  A
  // limit the job wrote stays as written, whatever its value.
  if (kv::iteration_limit_is_default() && kv::iteration_limit() == kv::default_iteration_limit(true, 1)) {
    if (workin::nsect > 1) {
      kv::set_iteration_limit(20 + (workin::ngamma - workin::nfrstg) / 10);
    } else if (workin::nhsect > 0 || calcarray::ncalc > 0) {
      kv::set_iteration_limit(100);
    }
  }

  // Trace the tables when asked.
  if (worklg::debug2) trace_tables(a);

  // Iteration bookkeeping: no previous LogL yet, no parameter history.
  workin::knneg = workin::subeqn;
  workdp::pll = kNoPreviousLogL;
  workin::locgm = 0;
  workin::wrapgm = 0;
  if (workin::ngamma - 2 > workin::nfrstg) workin::nfrstg += workin::kFirstRandomMark;
  workdp::aiopt(optslot::kOrderCache) = 1;

  // The solver.
  if (workin::blup == 1 && workin::distbn == 1 && workin::link == 1 && workin::neq > 100000) workin::blup = 4;
  if (workin::blup >= 4) {
    units::write_line(units::kListing, " Notice: Use  !BLUP 4  to solve the MME by PCG iteration,");
    units::write_line(units::kListing,
                      std::string(14, ' ') + "!BLUP i [10<i<19] for Gauss-Seidel iteration with relaxer i/10.");
    // The iteration limit becomes the solver's cycle limit, carried in the
    // solver's option beside the method; the REML loop itself runs once.
    const int32_t method_option = workin::blup;
    const int32_t iteration_limit = kv::iteration_limit();
    workin::blup = optslot::solver::pack(method_option, iteration_limit);
    kv::set_iteration_limit(1);
  }
  workdp::aiopt(optslot::kItrMode) = workin::blup;

  // Trailing PREDICT statements; the set-aside lines are done with.
  // The job file stays open: the job driver looks for the next !JOB in it.
  trailing_predictions(a);
  if (workin::infile != units::kJob) {
    units::close(workin::infile);
    workin::infile = units::kJob;
  }

  // Held parameters become fixed.
  if (workin::holdgam > 0 && workin::nfrstg <= workin::ngamma)
    for (int32_t i = std::max(workin::nfrstg, 1); i <= workin::ngamma; ++i)
      if (facode::rgmstr(i) == pcode::kHoldList) facode::rgmstr(i) = pcode::kFixed;

  // One iteration only.
  workch::errtxt = " Warning: LogL not converged";
  if (worklg::final) {
    workch::errtxt = " Warning: Only one iteration performed";
    workdp::stepsz = 1.0;
    kv::set_iteration_limit(1);
  }
  if (kv::iteration_limit() == 1) workdp::stepsz = 1.0;

  // The TABULATE stream, and the !LAST/!HIGH terms listed for
  // the ordering at the free workspace.
  if (workin::tablu > 0 && workin::tablu != units::kScreen && workin::tablu != units::kListing &&
      workin::tablu != units::kJob && units::is_open(workin::tablu))
    units::close(workin::tablu);
  workdp::aiopt(optslot::kOrderArg1) = 0;
  workdp::aiopt(optslot::kFinal) = 0;
  workdp::aiopt(optslot::kOrderArg2) = 2 * workdp::lxbase - 1;
  if (workin::eqhigh(1) > 0) {
    const int32_t count = sethigh({.list = a.xik.sub(workdp::aiopt(optslot::kOrderArg2)),
                                   .terms = workin::neword.view(),
                                   .nterms = workin::nfactp,
                                   .inter = facode::inter,
                                   .names = alphacommon::factor,
                                   .flevel = facode::flevel,
                                   .nlev = facode::nlev,
                                   .eqhigh = workin::eqhigh});
    workdp::aiopt(optslot::kOrderArg1) = count;
    workdp::lxbase += (count + 1) / 2;
  }

  // The default count of EM steps.
  if (workdp::aiopt(optslot::kEm) <= 0) workdp::aiopt(optslot::kEm) = 5;

  // Stored Errors stop the job here.
  const int32_t errors = zkverrlev(4);
  units::close(units::kShort, true);
  zkverror("", units::kListing);
  zkverror("", -units::kScreen);
  if (errors > 0) {
    workin::ifault = kv::kStructureMismatch;
    if (driver_links.set_error_text != nullptr) driver_links.set_error_text(workin::ifault, workch::errtxt);
    return Step::error_exit;
  }

  // No iterations asked for.
  if (kv::iteration_limit() <= 0) {
    units::write_line(units::kListing,
                      " Model not processed because !MAXIT " + I0(kv::iteration_limit()) + " is set");
    workin::ifault = -1;
    return Step::no_analysis;
  }

  // The !GINDEX coefficients and the last check of the structures.
  if (const Step s = gindex(a); s != Step::next) return s;
  final_services.structurecheck(a);
  return Step::next;
}

}  // namespace kv::setup::finaldirs
