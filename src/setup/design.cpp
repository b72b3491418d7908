// The design matrix of the job and what follows it in the set-up: the rows
// of every record (aidsgn), the optional .des file, the checks that guard
// the residual, the pseudo-records of Gaussian quadrature, the !NEST and
// !EM requests, the packing of the design into its final place, the
// residual-weights record (external matrix 1) and the starting variances.
//
// Runs after the variance header (the working-weight areas, the record
// counts and the family are set).  Leaves the packed design: values at
// X(kyxz + 1 ..), column numbers at I(istar8::kfbase + 1 ..) closed by a 0,
// record keys at I(workdp::key + r), workin::lyxz the number of cells;
// workdp::lxbase, lssp, istar8::lai (provisional), workin::nrow, actrow,
// nobs, facode::ntr, the starting (co)variance matrix at X(lai + 1 ..), and
// workin::ifault = 1.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "design/designrows.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/calcarray.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/faultcodes.h"
#include "foundation/bulkmem.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/largepages.h"
#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "setup/designchecks.h"
#include "setup/header.h"
#include "setup/quadrature_standin.h"
#include "setup/steps.h"
#include "varstruct/starte.h"

namespace units = kv::units;
using kv::ffmt::A;
using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::I0;
using kv::ffmt::list;

namespace kv::setup {
namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// The last position the design may reach (X(p) and C(p) for p up to it):
// the values stay below the column view, the column numbers below the
// record store, and a position must fit the 32-bit words that count the
// cells.  Sets limited_by_32 when that last bound is the one that holds.
int64_t design_limit(const Args& a, bool& limited_by_32) {
  int64_t top = std::min<int64_t>(a.xk.size(), a.uk.size());
  const int64_t base = a.n - a.nk;  // the set-up base in the whole workspace
  top = std::min(top, a.n / 2 - base);
  if (free_int_space > 0) {
    // C(p) lies in real word n/2 + (base + p + 1)/2 of the workspace.
    top = std::min(top, 2 * (free_int_space / 2 - a.n / 2 + base) - base - 1);
  }
  limited_by_32 = top > kInt32Max;
  return std::min(top, kInt32Max);
}

// The response column and response term of each trait: the levels of the
// responses in order; a response of one field keeps its column for all of
// its levels.
void trait_columns(std::vector<int32_t>& ycol, std::vector<int32_t>& yterm) {
  ycol.clear();
  yterm.clear();
  const int32_t ntrt = std::max(1, facode::ntrt);
  for (int32_t i = 1; i <= std::max(1, facode::ntrtf) && static_cast<int32_t>(ycol.size()) < ntrt; ++i) {
    const int32_t f = facode::plusnn(i);
    if (f < 1 || f > facode::nfact) break;
    const int32_t levels = std::max(1, facode::flevel(f));
    for (int32_t l = 1; l <= levels && static_cast<int32_t>(ycol.size()) < ntrt; ++l) {
      ycol.push_back(facode::inter(3, f) + (facode::nlev(f) == 1 ? 1 : l));
      yterm.push_back(f);
    }
  }
  while (static_cast<int32_t>(ycol.size()) < ntrt) {
    ycol.push_back(ycol.empty() ? 0 : ycol.back());
    yterm.push_back(yterm.empty() ? 0 : yterm.back());
  }
}

// Fault 6 with its standard text.
Step workspace_fault() {
  workin::ifault = kv::kInsufficientWorkspace;
  set_fault_text(workin::ifault);
  return Step::error_exit;
}

}  // namespace

Step design_matrices(Args& a) {
  auto& L = alphacommon::line;
  const int dv = workin::dvmdlu;
  workch::errtxt = "Forming design matrices";
  alphacommon::mline = L;
  if (worklg::debug2) units::write_line(dv, "AIDATA calling AIDSGN Design matrix");
  if (!trait_term_check()) return Step::error_exit;
  if (worklg::debug2) units::write_line(dv, "Calling AIDSGN");

  // The design's positions are counted in 32-bit words.
  int32_t start = 0;
  if (!fits_32(workdp::kyxz, start)) return Step::error_exit;
  bool limited_by_32 = false;
  const int64_t limit = design_limit(a, limited_by_32);

  std::vector<int32_t> ycol, yterm;
  trait_columns(ycol, yterm);
  const std::span<const int32_t> terms(&workin::neword(1), static_cast<size_t>(std::max(0, workin::nfactp)));
  std::span<const int32_t> submodel;
  const int64_t submds = static_cast<int64_t>(workdp::submds);
  if (submds > 0 && workin::nfactp > 0 && submds + workin::nfactp <= a.xik.size())
    submodel = std::span<const int32_t>(&a.xik(submds + 1), static_cast<size_t>(workin::nfactp));

  DesignArgs d;
  d.x = a.xk;
  d.xi = a.xik;
  d.coef = a.xk;
  d.eqn = a.uk;
  d.kyxz = workdp::kyxz;
  d.maxpos = limit;
  d.rowstart = a.xik;
  d.key = workdp::key;
  d.weights = a.xk;
  d.kwt = workdp::kwt;
  d.kwtcol = std::max(1, workin::kwtcol);
  d.mrow = workin::mrow;
  d.lbin = reord::lbin;
  d.terms = terms;
  d.ycol = ycol;
  d.yterm = yterm;
  d.mvmeth = workin::mvmeth;
  d.mvinclude = workin::mvinclude;
  d.ncol = workin::ncol;
  d.ncol2 = workin::ncol2;
  d.actrow = workin::actrow;
  d.mkrdta = markercommon::mkrdta;
  d.nan = workin::nan;
  d.submod = workin::submod;
  d.submodel = submodel;
  d.kzbkey = workin::kzbkey.view();
  d.summary = smllcm::gcvlabequivsummry.view();
  d.dvec = smllcm::dvec.view();
  d.dvmdlu = dv;
  d.debug = worklg::debug2;
  d.lyxz = start;
  d.nrow = 0;
  // The design rows are written on workspace not touched before, values
  // from kyxz up and their equations in the integer words alike: large
  // pages spare a fault per 4 KB page (only a hint).  The stretch is what
  // rows of the response, one cell per term and the end mark take; it is
  // not made longer, so that no workspace left untouched is taken 2 MB at
  // a time.
  const int64_t guess = int64_t{std::max(workin::mrow, 0)} * std::max(facode::ntrt, 1) * (workin::nfactp + 3);
  if (std::min(limit, workdp::kyxz + guess) > workdp::kyxz + 1) {
    const size_t words = static_cast<size_t>(std::min(limit, workdp::kyxz + guess) - workdp::kyxz);
    kv::advise_large_pages(&a.xk(workdp::kyxz + 1), words * sizeof(double));
    kv::advise_large_pages(&a.uk(workdp::kyxz + 1), words * sizeof(int32_t));
    // With threads to spare, the pages that the response and one cell a
    // term will certainly fill are taken by all of them at once.
    const int threads = omp_get_max_threads();
    const int64_t sure = int64_t{std::max(workin::mrow, 0)} * std::max(facode::ntrt, 1) * (workin::nfactp + 1);
    const size_t taken = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(words), sure));
    if (threads > 1 && taken * sizeof(double) >= kv::kLargePageMin) {
      kv::take_pages(&a.xk(workdp::kyxz + 1), taken * sizeof(double), threads);
      kv::take_pages(&a.uk(workdp::kyxz + 1), taken * sizeof(int32_t), threads);
    }
  }
  aidsgn(d);
  workin::lyxz = d.lyxz;
  workin::nrow = d.nrow;
  workin::ifault = d.ifault;
  if (d.ifault > 0) {
    workch::errtxt = d.fault_text;
    // A design that needs positions beyond the 32-bit counts is refused as
    // the workspace fault it is.
    if (limited_by_32 && d.lyxz + 1 > limit - 1000) return workspace_fault();
  }
  if (worklg::debug2) units::write_line(dv, "AIDSGN done");

  // The weights moved: their copy and the sort key of the working weights.
  if (workdp::kwt < workdp::kwtao) {
    for (int32_t r = 1; r <= workin::nrow; ++r) {
      a.xk(workdp::kwtao + r) = a.xk(workdp::kwt + r);
      a.xik(workdp::kwtskey + r) = r;
    }
  }
  if (workin::ifault > 0) return Step::error_exit;

  if (workin::writedesign > 0) {
    workch::errtxt = "Write Design Matrix";
    const int32_t status = writedesignmat(std::string(alphacommon::ylabel.trimmed()), a.xk, a.uk, workdp::kyxz,
                                          a.xik, workdp::key, workin::nrow, workin::lyxz, workin::neq);
    if (status != 0) {
      // A design file that could not be written is no result: say so.
      workch::errtxt = "Write Design Matrix: " + std::string(alphacommon::ylabel.trimmed()) + ".des " +
                       units::open_reason(status);
      return Step::error_exit;
    }
    workin::ifault = -1;
    return Step::no_analysis;
  }

  L = alphacommon::mline;
  facode::actuallineln = L.len_trim() + 1;
  if (!records_left_check()) return Step::error_exit;
  if (!mvremove_check()) return Step::error_exit;
  workin::actrow = workin::nrow;
  return Step::next;
}

namespace {

// Pseudo-records of the quadrature, each a row of neq cells with value 0
// and columns 1..neq and weight 0, after the data records.
Step quadrature(Args& a) {
  const int dv = workin::dvmdlu;
  units::write_line(dv, list(workin::nrow) + list(workdp::key) + list(workdp::kyxz) + list(workin::lyxz));
  const int32_t first = workin::neword(1);
  const int64_t zc = workin::zcol;
  const bool levels_ok = first >= 1 && first <= facode::nfact && facode::flevel(first) == zc * (zc + 1) / 2;
  if (!levels_ok || facode::ntrt > 1) {
    workch::errtxt = "Unable to perform quadrature";
    const std::string name = first >= 1 && first <= facode::nfact ? alphacommon::factor(first).str() : "";
    units::write_line(units::kListing, " " + A(name, 20) + " may not be correct for quadrature");
    units::write_line(units::kListing, " Multivariate not permitted with quadrature");
    return Step::error_exit;
  }
  const int64_t levels = workin::quadgf <= facode::nfact ? facode::flevel(workin::quadgf) : 0;
  const int64_t count = (static_cast<int64_t>(workin::nqp) + 1) * levels;
  const int64_t neq = workin::neq;
  const int64_t end = workin::lyxz;
  bool limited_by_32 = false;
  const int64_t limit = design_limit(a, limited_by_32);
  int32_t new_end = 0;
  int32_t new_nrow = 0;
  if (end + count * neq > limit) return workspace_fault();
  if (!fits_32(end + count * neq, new_end) || !fits_32(workin::nrow + count, new_nrow)) return Step::error_exit;
  if (workdp::key + new_nrow > a.xik.size() || workdp::kwt + new_nrow > a.xk.size()) return workspace_fault();
  for (int64_t p = 1; p <= count; ++p) {
    const int64_t row = workin::nrow + p;
    const int64_t before = end + (p - 1) * neq;  // the cell before the row
    a.xik(workdp::key + row) = static_cast<int32_t>(before - workdp::kyxz);
    a.xk(workdp::kwt + row) = 0.0;
    for (int64_t j = 1; j <= neq; ++j) {
      a.xk(before + j) = 0.0;
      a.uk(before + j) = static_cast<int32_t>(j);
    }
  }
  workin::lyxz = new_end;
  workin::nrow = new_nrow;
  if (facode::debug)
    units::write_line(dv, "KYXZ,LYXZ,ZVAL,ZQA,ZQW,ZWRK,ZWZ,QZZ,ACTROW,ZCOL " + list(workdp::kyxz) +
                              list(workin::lyxz) + list(workdp::zval) + list(workdp::zqa) + list(workdp::zqw) +
                              list(workdp::zwrk) + list(workdp::zwz) + list(workdp::qzz) + list(workin::actrow) +
                              list(workin::zcol));
  workch::errtxt = "Setting up quadrature points";
  if (links::quinit(a) == 1) return Step::error_exit;
  return Step::next;
}

// The equation-ordering request of !NEST: the first equation and the model
// position of the nesting term, found by its factor.
void nesting() {
  auto& opt = workdp::aiopt;
  const int64_t f = opt(optslot::kNest);
  int64_t e = 1;
  for (int32_t i = 1; i <= workin::nfactp; ++i) {
    const int32_t t = workin::neword(i);
    if (t >= 1 && t <= facode::nfact) {
      const bool compound = facode::nlev(t) == 0;
      if (!compound && t == f) {
        opt(optslot::kNest) = e;
        opt(optslot::kNestWord) = 1;
        opt(optslot::kNestPosition) = i;
        return;
      }
      if (compound && (t == f || facode::inter(1, t) == f || facode::inter(2, t) == f)) {
        units::write_line(units::kListing, " Equation ordering: nesting on " + A(alphacommon::factor(t).view(), 24) +
                                               I(facode::inter(3, t), 7) + I(facode::inter(4, t), 7));
        opt(optslot::kNest) = e;
        opt(optslot::kNestWord) = facode::inter(3, t);
        opt(optslot::kNestPosition) = i;
        return;
      }
    }
    e += smllcm::rlevel(i);
  }
  // Not in the model.  The factor table is only read, and only within the
  // factors that exist; any other number is shown as it was given.
  const std::string name = f >= 1 && f <= facode::nfact
                               ? std::string(alphacommon::factor(static_cast<int32_t>(f)).view())
                               : "Factor" + (f < 10000 ? I(f, 4) : I0(f)) + std::string(10, ' ');
  units::write_line(units::kListing,
                    " Warning: !NEST qualifier ignored. " + A(name, 20) + " was not found in the model");
  opt(optslot::kNest) = 0;
}

}  // namespace

Step quadrature_nesting_em(Args& a) {
  if (workin::quadgf > 0) {
    const Step s = quadrature(a);
    if (s != Step::next) return s;
  }
  if (workdp::aiopt(optslot::kNest) > 0) nesting();
  if (workdp::aiopt(optslot::kEm) != 0)
    units::write_line(units::kListing, " Allowing EM updates on US x I structures");
  return Step::next;
}

namespace {

// The residual-weights record: external matrix 1, the weights of the
// records for a non-normal or weighted fit.
Step weights_record() {
  if (workdp::kyxz > 1000000000) {
    units::write_line(units::kListing, " Sorry. This job is aborted because of a space management overflow.");
    units::write_line(units::kListing,
                      "        Please send the job and its data to the developers for investigation.");
    return workspace_fault();
  }
  const kv::ExtRecord r(kvr_constants::lcainv, 1);
  r.size() = workin::nrow;
  r.form() = workin::thrlevels > 1 ? kv::ExtRecord::kBanded : kv::ExtRecord::kDiagonal;
  r.first() = workdp::kwtao + 1;
  r.index() = workin::kwtcol;
  r.groupsdf() = workin::thrlevels == 1 ? 0 : workin::thrlevels;
  workdp::aiopt(optslot::kWeights) = r.first();
  if (workin::thrlevels > 1 && (workin::nsect > 1 || workin::nspat > 2))
    zkverror("Sorry. Multiple threshold model not allowed in this R structure", errlev::kError);
  return Step::next;
}

// True when a !CALC definition sets the weight of a trait (W1, W2, ...).
bool calc_sets_weights() {
  constexpr int32_t kWeightLetter = 23;
  for (int32_t i = 1; i <= calcarray::ncalc; ++i) {
    const int32_t t = calcarray::calc(i).target;
    if (t / 100 == kWeightLetter && t % 100 > 0) return true;
  }
  return false;
}

bool weights_record_needed() {
  if (workin::distbn > 1) return true;
  return workin::ncol > 0 || workin::ncol2 > 0 || workin::link > 1 || workin::link2 > 1 || workin::dist2 > 1 ||
         workin::nhsect > 0;
}

// The traits of the residual and the records per trait; the warnings of
// !ASMV.  Returns the records per trait.
int32_t residual_traits() {
  const int L = units::kListing;
  const int32_t ntrt = std::max(1, facode::ntrt);
  facode::ntr = facode::ntrt;
  int32_t per_trait = workin::actrow / ntrt;
  auto missing_warning = [&] {
    units::write_line(L, "");
    units::write_line(L, " Warning: You may need to explicitly fit missing values!");
  };
  if (workin::keep == 1) {
    facode::ntr = 1;
    if (per_trait != workin::mrow && workin::mvmeth == -2) missing_warning();
  } else if (workin::keep > 1) {
    facode::ntr = workin::keep;
    per_trait = workin::actrow / workin::keep;
    if (workin::mrow != workin::nrow && workin::nspat > 1) missing_warning();
    if (workin::ncol > 0) {
      units::write_line(L, " Warning: Kavrel may not converge correctly when !ASMV " + I0(workin::keep) +
                               " is used with weights");
      units::write_line(L, std::string(10, ' ') + " that vary across traits.  Use  a univariate form instead.");
    }
  }
  return per_trait;
}

}  // namespace

Step packing_start_values(Args& a) {
  const int dv = workin::dvmdlu;
  workin::nobs = workin::nrow;
  if (facode::debug)
    units::write_line(dv, list(workdp::kwt) + list(workdp::key) + list(workdp::kyxz) + list(workin::lyxz));

  // Packing: the column numbers follow the values directly, closed by a 0.
  const int64_t end = workin::lyxz;
  a.uk(end + 1) = 0;
  if (workdp::kyxz > 10000000000LL) units::write_line(units::kListing, " Note: This job is using a lot of workspace.");
  istar8::kfbase = 2 * end;
  if (3 * end > a.nk || istar8::kfbase + (end - workdp::kyxz) + 1 > a.xik.size()) return workspace_fault();
  // The integer words written lie below the column numbers still to be read:
  // where the two stretches do not meet they are copied on the threads.
  {
    const int64_t n = end + 1 - workdp::kyxz;
    int32_t* const to = &a.xik(istar8::kfbase + 1);
    const int32_t* const from = &a.uk(workdp::kyxz + 1);
    const auto lo_to = reinterpret_cast<uintptr_t>(to), lo_from = reinterpret_cast<uintptr_t>(from);
    const uintptr_t bytes = static_cast<uintptr_t>(n) * sizeof(int32_t);
    if (n > 0 && (lo_to + bytes <= lo_from || lo_from + bytes <= lo_to)) {
      kv::bulk_copy(to, from, static_cast<size_t>(n) * sizeof(int32_t));
    } else {
      for (int64_t p = workdp::kyxz + 1, j = 1; p <= end + 1; ++p, ++j) a.xik(istar8::kfbase + j) = a.uk(p);
    }
  }
  const int64_t cells = end - workdp::kyxz;
  workin::lyxz = static_cast<int32_t>(cells);
  workdp::lxbase = workdp::kyxz + cells + cells / 2 + 3;
  if (facode::debug) {
    const int32_t last = workin::nrow > 0 ? a.xik(workdp::key + workin::nrow) : 0;
    units::write_line(dv, I(workin::nrow, 8) + " records in the design matrix, " + I0(last) + " nonzero cells. ");
  }
  workdp::loglik = -1.2e13;
  workdp::lssp = static_cast<int64_t>(workin::neqd) * (workin::neqd + 1) / 2;

  // The iteration's need against the workspace.
  if (workdp::lxbase + static_cast<int64_t>(workin::neq) * reord::lbin + 2 * workdp::lssp > a.nk / 16) {
    units::write_line(dv, " Notice: This job may require more workspace.");
    if (dv != units::kListing) units::write_line(units::kListing, " Notice: This job may require more workspace.");
  }
  istar8::lai = (a.nk + free_int_space) / 2 - 2503;

  workin::nit = 0;
  workin::nfault = 0;
  zkverror("", units::kListing);
  zkverror("", -units::kScreen);
  if (workin::ifault != 0) return Step::error_exit;

  workch::errtxt = " Solving Equations";
  if (worklg::debug2) {
    units::write_line(dv, "   KEY  WT   FLAINV  RLEVEL  GAMMAS");
    for (int32_t i = 1; i <= workin::nfactp; ++i)
      units::write_line(dv, " @6463 " + I(a.xik(workdp::key + i), 5) + F(a.xk(workdp::kwt + i), 6, 1) +
                                I(facode::flainv(i), 6) + I(smllcm::rlevel(i), 6) + F(facode::gammas(i), 9, 3));
  }

  workin::ifault = 1;
  if (workin::distbn <= 1) workdp::se = 0.0;
  // Weights set by !CALC reach the iteration only through a weight field
  // of the response (!WT): without one they would be dropped in silence.
  if (calc_sets_weights() && workin::ncol <= 0 && workin::distbn <= 1 && workin::link <= 1)
    zkverror("!CALC sets weights but the response has no !WT weight field", errlev::kError);
  if (weights_record_needed()) {
    if (weights_record() != Step::next) return Step::error_exit;
  }
  if (facode::debug && kvr_constants::lcainv(1, 1) > 0) {
    std::string s = " LOCAINV ";
    for (int32_t k = 1; k <= kv::ExtRecord::kFields; ++k) s += list(kvr_constants::lcainv(k, 1));
    units::write_line(dv, s + list(workin::ncol) + list(workin::ncol2) + list(workin::nrow) + list(workdp::kwt));
  }
  workin::nstruc = 0;
  workch::errtxt = "Missing values in the data are not accommodated in the model specified.";

  const int32_t per_trait = residual_traits();
  workdp::trues2 = 0.0;
  if (worklg::debug2) units::write_line(dv, "AIDATA calling STARTE (aidsub)");
  const int32_t t = facode::ntrt;
  const int32_t nv = t * (t + 1) / 2;
  // A record key counts the cells before its row, whose first cell is the
  // response: the response of row r is X(kyxz + key(r) + 1).
  std::vector<int32_t> first(static_cast<size_t>(std::max(0, workin::nrow)));
  for (int32_t r = 1; r <= workin::nrow; ++r) first[static_cast<size_t>(r - 1)] = a.xik(workdp::key + r) + 1;
  starte(a.xk.sub(workdp::kyxz + 1), kv::IntView(first.data(), static_cast<int64_t>(first.size())),
         a.xk.sub(istar8::lai + 1), nv, t, per_trait, 0.7, 0.5, workin::distbn, kv::kMissing);
  return Step::next;
}

}  // namespace kv::setup
