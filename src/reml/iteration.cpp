// zkvitr: one REML iteration; see iteration.h.
//
// Reads the global lists of ecode and the equation pool linklists::cnv
// (through the work-area routines), and nothing else of the global blocks:
// everything the pass needs comes in the argument struct.  What it leaves
// for the next call: the equation order in the order area of W, the
// symbolic structure of the factor (the caller's order work array and the
// node pairs of the area), the patterns of missing traits above the free
// top, and the grown lists.
//
// No recovery follows a fall of LogL within the pass: the step rule in
// loglikelihood() shrinks the step after a large change, and the update's
// step control acts on a fall.
#include "foundation/termcode.h"
#include "reml/iteration.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <new>
#include <cmath>
#include <string>
#include <vector>

#include "covmodels/zkvvsf.h"
#include "foundation/blocks/ecode.h"
#include "foundation/blocks/linklists.h"
#include "foundation/bulkmem.h"
#include "foundation/diagtags.h"
#include "foundation/ffmt.h"
#include "foundation/largepages.h"
#include "foundation/matprint.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/optslots.h"
#include "foundation/packed.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "mme/asmpattern.h"
#include "mme/assemble.h"
#include "mme/compprod.h"
#include "mme/eqarea.h"
#include "mme/eqorder.h"
#include "mme/eqrecords.h"
#include "mme/ginverse.h"
#include "mme/gupdate.h"
#include "mme/nodelist.h"
#include "mme/resrows.h"
#include "reml/aiabsorb.h"
#include "reml/eqcache.h"
#include "reml/gscores.h"
#include "reml/rscores.h"
#include "reml/sparseinv.h"
#include "reml/testseam.h"
#include "reml/workareas.h"
#include "reml/wvrows.h"
#include "reml/wvsections.h"
#include "sparse/ddfderiv.h"
#include "sparse/itsolve.h"
#include "sparse/kacopy.h"
#include "sparse/zkvxxail.h"
#include "update/zkvupd.h"

namespace {

using kv::ffmt::list;
namespace diagtag = kv::diagtag;
namespace units = kv::units;
namespace os = optslot;

constexpr int32_t kSlots = 80;
constexpr int32_t kDroppedSubmodel = 11;

// A routine of a higher part of the program that the start-up has not
// connected: an Error and its status, never a silent skip.
int32_t hook_missing(const char* name, int32_t status) {
  zkverror(std::string(name) + " is not connected in this build", errlev::kError);
  return status;
}

// Words of W seen as 32-bit integers (two per word) or as pairs (one per word).
kv::IntView ints(kv::RealView w, int64_t first, int64_t words) {
  return kv::IntView(reinterpret_cast<int32_t*>(w.sub(first, words).data()), 2 * words, "W ints");
}
kv::PairView pairs(kv::RealView w, int64_t first, int64_t words) {
  return kv::PairView{ints(w, first, words)};
}

// Consecutive pieces of one block of W (first .. first + words - 1), handed
// out by the workspace layout helper, with a shortage noted instead of an
// overlap.
struct Carve {
  kv::RealView w;
  int64_t first = 0;
  kv::WorkspaceLayout lay;
  bool short_ = false;
  Carve(kv::RealView view, int64_t first_word, int64_t words)
      : w(view), first(first_word), lay(std::max<int64_t>(words, 0)) {}
  int64_t end() const { return first + lay.length() - 1; }
  int64_t next() const { return first + lay.bottom() - 1; }
  int64_t take(int64_t words) {
    int64_t off = 0;
    if (short_ || lay.take_bottom(std::max<int64_t>(words, 1), off) != 0) {
      short_ = true;
      return first;  // never read: the pass ends on short_
    }
    return first + off - 1;
  }
  kv::RealView reals(int64_t n) {
    const int64_t p = take(n);
    return short_ ? w.sub(first, 1) : w.sub(p, std::max<int64_t>(n, 1));
  }
  kv::IntView ints32(int64_t n) {
    const int64_t p = take((n + 1) / 2);
    return short_ ? ints(w, first, 1) : ints(w, p, std::max<int64_t>((n + 1) / 2, 1)).sub(1, std::max<int64_t>(n, 1));
  }
  kv::PairView pairs32(int64_t n) {
    const int64_t p = take(n);
    return short_ ? pairs(w, first, 1) : pairs(w, p, std::max<int64_t>(n, 1));
  }
};

// The state of one call, kept across a restart.
class Pass {
 public:
  explicit Pass(ItrArgs& a) : a_(a) {}
  // Runs the call; the restart after a Lagrangian count loops here.
  void run();

 private:
  // The steps; each returns true when the pass goes on.
  void start();
  bool scale_and_split();
  bool first_iteration();
  bool weights();
  bool ddf_request();
  bool ddf_matrices();
  bool structures();
  bool term_equations();
  bool dense_part();
  bool assembly();
  template <class SectionFn>
  bool sums_inputs(const SectionFn& section, std::vector<uint64_t>& in) const;
  template <class SectionFn>
  bool sections(const SectionFn& section, AsmPattern*& pattern, kv::IntView scan);
  void iterative();
  bool ordering();
  enum class Absorbed { go_on, restart, end };
  Absorbed absorption();
  bool after_absorption();
  bool degrees_of_freedom();
  bool g_rows();
  void dense_inverse_copy();
  WvaArgs factored();
  bool loglikelihood();
  bool predictions();
  bool working_variables();
  bool residual(int64_t row, int64_t k, double& y, double& e);
  bool independent_section(int64_t rec0, int32_t n, int32_t r, double d, const double* perrec);
  bool record_rows_section(int64_t rec0, int64_t unit0, int32_t n, int32_t r, int32_t s, bool wvr);
  bool later_steps();
  bool final_outliers();
  bool outliers_over_inverse();
  bool ai_matrix();
  bool update_step();
  void remove_column(int32_t c);
  bool scores();
  CiStore ci_store() const;
  // The factor as the prediction rows and the outlier statistics read it;
  // dpos is filled with the positions of the dense equations it refers to.
  FactorView factor_view(std::vector<int32_t>& dpos) const;
  void quadratic_part();
  void finish(bool completed);

  // A work block of W that cannot hold what a step needs: the figures go
  // to the output unit, as for every shortage of the work area.
  // The largest and the summed order of the structures.
  std::pair<int64_t, int64_t> structure_orders() const {
    int64_t maxq = 1, sumq = 0;
    for (int32_t s = 1; s <= a_.structs.nstruc; ++s) {
      const int64_t q = kv::StructEntry(a_.structs.struc, s, a_.structs.lstruc).size();
      maxq = std::max(maxq, q);
      sumq += q;
    }
    return {maxq, sumq};
  }
  bool short_block(const char* step, const Carve& c) {
    units::write_line(unit_, std::string("VITR_WORK ") + step + list(c.next() - 1) + list(c.end()));
    return fail(kv::kInsufficientWorkspace);
  }
  bool fail(int32_t status) {
    if (a_.ifault == 0) a_.ifault = status;
    return false;
  }
  int64_t opt(int slot) const { return opt_[size_t(slot)]; }
  // The fit's thread count (!MP), at least 1.
  int32_t threads() const { return std::max<int32_t>(1, static_cast<int32_t>(opt(os::kThreads))); }
  void set_opt(int slot, int64_t v) { opt_[size_t(slot)] = static_cast<int32_t>(v); }
  void clear_pev() {
    for (int64_t i = 1; i <= a_.results.pev.size(); ++i) a_.results.pev(i) = 0.0;
  }
  kv::PairView order_area() const { return pairs(a_.w, lay_.op, a_.eqs.neq); }
  kv::IntView wv_of_param() const { return ints(a_.w, lay_.maps, a_.params.ngamma).sub(1, a_.params.ngamma); }
  kv::IntView param_of_wv() const {
    return ints(a_.w, lay_.maps, a_.params.ngamma).sub(a_.params.ngamma + 1, a_.params.ngamma);
  }
  StructRows rows() const;
  // Where the external-matrix records' positions count.
  kv::RealView rec_values() const { return a_.structs.recx.size() > 0 ? a_.structs.recx : a_.x; }
  kv::IntView rec_ints() const { return a_.structs.recxi.size() > 0 ? a_.structs.recxi : a_.xi; }

  ItrArgs& a_;
  std::array<int32_t, kSlots + 1> opt_{};
  bool detail_ = false, detail2_ = false, log_ = false;
  int32_t unit_ = units::kLog;
  WorkLayout lay_;
  int64_t freetop_ = 0;   // the free top as the reservations lower it
  int64_t fe_ = 0;        // free top after the reservations, less NEQ
  int64_t pattop_ = 0;    // P: the unit codes from here up
  int64_t unitwords_ = 0; // words of the unit codes
  int64_t roots_ = 0;     // square roots of the weights (0: none)
  double logsum_ = 0.0;   // S: sum of log sqrt(w)
  int32_t scale_par_ = 0;
  bool order_in_place_ = false;
  bool restarted_ = false;
  bool dropped_ = false;
  bool xfa_ = false;      // F: the XFA order check is needed
  int32_t lagr_prev_ = -1;
  int32_t lagr_ = 0;
  int32_t nswap_ = 0;     // dense swaps of the absorption
  ItrTimes* times_ = nullptr;
  int32_t zero_wt_ = 0;
  int64_t ltri_ = 1;
  EqArea area_;
  bool copy_back_ = true;
  bool have_fe_ = false;
  // The working variables (working_variables() and the steps after it).
  CrossCounts cross_;
  WvTargets targets_;
  int32_t rescols_ = 1;
  std::vector<double> wvw_, dw_;
  // The residual scale of the outlier statistics: what the AI matrix is
  // divided by (1 when the residual parameter is fixed), fixed before the
  // update can change the parameters.
  double outlier_scale_ = 1.0;
  // The outlier statistics' quadratic forms left for the sparse inverse.
  CiQuadratics later_;
  // The KA copy of the equations (order kan_) and the scratch of the
  // derivative matrices, from ddf_request() to ddf_matrices() of an
  // iteration whose options ask for them (os::kDdf).
  std::vector<double> ka_, kareal_;
  std::vector<int32_t> kaint_;
  int32_t kan_ = 0;
  // The first word of the derivative matrices when this pass formed them
  // (ddf_matrices()), else 0.
  int64_t ddf_at_ = 0;
  kv::RealView ka_view() { return kv::RealView(ka_.data(), int64_t(ka_.size()), "KA"); }
  void ka_free() {
    std::vector<double>().swap(ka_);
    std::vector<double>().swap(kareal_);
    std::vector<int32_t>().swap(kaint_);
    kan_ = 0;
  }
};

StructRows Pass::rows() const {
  StructRows src;
  src.struc = a_.structs.struc;
  src.lstruc = a_.structs.lstruc;
  src.handles = a_.structs.chandles;
  src.special = a_.structs.chandles;
  src.params = a_.w;
  src.lcainv = a_.structs.lcainv;
  src.relvals = rec_values();
  src.relints = rec_ints();
  return src;
}

// The option table, the switches, the order left by an earlier call.
void Pass::start() {
  a_.results.loglik = 0.0;
  a_.results.xdxdet = 0.0;
  opt_.fill(0);
  const int64_t n = std::min<int64_t>(kSlots, a_.aiopt.size());
  for (int64_t i = 1; i <= n; ++i) opt_[size_t(i)] = static_cast<int32_t>(a_.aiopt(i));
  const int64_t d = a_.aiopt(os::kDetail);
  detail_ = (d == 1 && a_.nit == 1) || (d != 0 && d != 1 && a_.nit <= d) ||
            (opt(os::kFinal) >= 1 && d > 0);
  detail2_ = d != 0 && d != 1;
  unit_ = n < os::kUnit || opt(os::kUnit) <= 0 ? units::kLog : static_cast<int32_t>(opt(os::kUnit));
  log_ = unit_ == units::kLog;
  // The AR limit is kept in (0, 0.98].
  if (a_.optvec(os::kArLimit) <= 0.0 || a_.optvec(os::kArLimit) > static_cast<double>(0.98f))
    a_.optvec(os::kArLimit) = static_cast<double>(0.98f);
  a_.optvec(os::kStepCalls) = a_.optvec(os::kStepCalls2);
  if (a_.nit == 1) a_.optvec(os::kStepCalls2) = 0.0;
  set_opt(os::kVsfCount, 0);
  a_.ifault = 0;
  a_.results.lx_needed = 0;
  have_fe_ = false;
}

// The scale parameter, the working variables, the split of W.
bool Pass::scale_and_split() {
  const int32_t ng = a_.params.ngamma;
  // A zero term parameter that scales a model of several sections is held.
  scale_par_ = itrmap::term_scale_parameter(a_.params.gammas, a_.params.tgamma, ng, a_.terms.nfactp, a_.structs.nsect);
  if (scale_par_ > 0) a_.params.rgmstr(scale_par_) = pcode::kConstrained;
  if (scale_par_ == 0) scale_par_ = a_.structs.sections(2);
  std::vector<int32_t> wv(size_t(ng) + 1, 0), par(size_t(ng) + 1, 0);
  a_.results.nwv = itrmap::ai_rows(a_.params.gammas, ng, a_.terms.nfactp, scale_par_, a_.eqs.missing,
                           kv::IntView(wv.data() + 1, ng, "AI row of parameter"),
                           kv::IntView(par.data() + 1, ng, "parameter of AI row"));
  const int64_t l = lenwk(ng, a_.eqs.nrow, a_.eqs.neq, a_.structs.struc, a_.structs.lstruc, a_.structs.nstruc,
                          a_.results.nwv, detail_, opt(os::kTestMode) >= 1, unit_);
  // The work block also holds the assembly's scratch (assembly()), which grows
  // with the records and the residual's order: with many records and few
  // equations 160 NEQ and LenWK alone leave it short whatever the workspace.
  const auto [maxq, sumq] = structure_orders();
  const int64_t neq = a_.eqs.neq;
  const int64_t scratch = (neq + maxq) + (neq + 2) / 2 + (neq + a_.eqs.nrow + maxq + 1) / 2 + neq + (sumq + 2) / 2 + 8;
  if (const int32_t st = work_layout(lay_, a_.lx, a_.eqs.neq, a_.eqs.neqd, a_.eqs.nrow, ng, a_.structs.nstruc,
                                     a_.structs.nainv, a_.structs.ntr, l,
                                     std::max<int64_t>(opt(os::kPredictions), scratch), a_.structs.lcainv, unit_);
      st != 0)
    return fail(st);
  set_opt(os::kWorkBelow, lay_.p6);
  a_.ladr(1) = lay_.f0;
  for (int32_t k = 1; k <= ng; ++k) {
    wv_of_param()(k) = wv[size_t(k)];
    param_of_wv()(k) = par[size_t(k)];
  }
  // Scores, traces and log-determinants start from nothing in every pass.
  for (int64_t i = lay_.score; i < lay_.s0 + a_.structs.nstruc; ++i) a_.w(i) = 0.0;
  if (const int32_t st = alloc_lists(a_.eqs.nrow, a_.eqs.neq, a_.results.nwv, detail_, unit_); st != 0)
    return fail(st);
  ecode::ldggiu = static_cast<int32_t>(std::min<int64_t>(linklists::lencnv, INT32_MAX));
  freetop_ = lay_.ft;
  a_.ifault = 0;
  return true;
}

// The first iteration's start, and the place of the patterns of missing
// traits.
bool Pass::first_iteration() {
  const int32_t nt = std::max(a_.structs.ntr, 1);
  pattop_ = nt < 2 ? freetop_ + 1 : freetop_ - (a_.eqs.nrow / nt) / 2;
  unitwords_ = freetop_ - pattop_ + 1;
  if (pattop_ < 1) {
    units::write_line(unit_, diagtag::kPatternsBelowW + list(pattop_) + list(freetop_));
    return fail(kv::kInsufficientWorkspace);
  }
  if (a_.nit < 2) {
    if (detail_) zkvtme(unit_, " Getting Started");
    if (!order_in_place_ && !restarted_) zkvmor(a_.terms.nfactp, a_.terms.rlevel, order_area(), a_.terms.tyfact);
    a_.structs.necode = 0;
    if (nt < 2) {
      if (ecode::dimlecode < 1) {
        if (!ecode::lecode.grow(6, 1)) {
          report_list_alloc_failure();
          return fail(fault::kListAlloc);
        }
        ecode::dimlecode = 1;
      }
    } else {
      // The patterns are found at the bottom of W, which is free now, and
      // kept below P, with the unit codes from P up.
      const int32_t units_all = a_.eqs.nrow / nt;
      kv::PairView found = pairs(a_.w, 1, std::max(units_all, 1));
      int32_t npat = 0;
      zkvemv(a_.eqs.coef, a_.eqs.key, nt, found, npat, ints(a_.w, pattop_, unitwords_),
             a_.eqs.missing, a_.structs.nsect, a_.structs.sections);
      a_.structs.necode = npat;
      if (pattop_ - npat - 1 < 1) {
        units::write_line(unit_, diagtag::kNoRoomBelowPatterns + list(pattop_ - npat - 1));
        return fail(kv::kInsufficientWorkspace);
      }
      if (npat > ecode::dimlecode) {
        ecode::lecode.release();
        if (!ecode::lecode.grow(6, npat)) {
          ecode::dimlecode = 0;
          report_list_alloc_failure();
          return fail(fault::kListAlloc);
        }
        ecode::dimlecode = npat;
      }
      for (int64_t r = 1; r <= ecode::lecode.cols; ++r)
        for (int64_t i = 1; i <= ecode::lecode.rows; ++i) ecode::lecode(i, r) = 0;
      kv::PairView kept = pairs(a_.w, pattop_ - npat, std::max(npat, 1));
      std::string line = list(npat);
      for (int32_t q = 1; q <= npat; ++q) {
        kept(1, q) = found(1, q);
        kept(2, q) = found(2, q);
        ecode::lecode(2, q) = found(1, q);
        ecode::lecode(3, q) = found(2, q);
        line += list(int64_t{found(2, q)} - 200000000);
      }
      units::write_line(unit_, line);
    }
  }
  if (nt >= 2) {
    freetop_ = pattop_ - a_.structs.necode - 1;
    if (freetop_ < 1) {
      units::write_line(unit_, diagtag::kNoRoomBelowPatterns + list(freetop_));
      return fail(kv::kInsufficientWorkspace);
    }
  }
  return true;
}

// The weights.
bool Pass::weights() {
  roots_ = 0;
  logsum_ = 0.0;
  a_.results.wtsum = 0.0;
  const int64_t s = opt(os::kWeights);
  if (s < 1) return true;
  kv::ExtRecord rec(*a_.structs.lcainv, 1);
  if (a_.structs.necode >= 1) {
    // Pattern weights: one word per pattern below the pattern pairs.
    freetop_ -= a_.structs.necode;
    if (freetop_ < 1) {
      units::write_line(unit_, diagtag::kNoRoomForWeights + list(freetop_));
      return fail(kv::kInsufficientWorkspace);
    }
    const int32_t units_all = a_.eqs.nrow / std::max(a_.structs.ntr, 1);
    zkvemc(ints(a_.w, pattop_, unitwords_), units_all, a_.x.sub(s),
           std::max(a_.structs.ntr, 1), a_.w.sub(freetop_ + 1, a_.structs.necode), a_.structs.necode);
  }
  if (rec.groupsdf() < 2) {
    const int64_t n = rec.size(), take = int64_t{a_.eqs.nrow} * std::max(a_.structs.ntr, 1);
    freetop_ -= take;
    if (freetop_ < 1 || n > take) {
      units::write_line(unit_, diagtag::kNoRoomForWeights + list(freetop_));
      return fail(kv::kInsufficientWorkspace);
    }
    roots_ = freetop_ + 1;
    int32_t zero = 0;
    for (int64_t i = 1; i <= n; ++i) {
      const double w = a_.x(s + i - 1);
      if (w > 0.0) {
        a_.w(roots_ + i - 1) = std::sqrt(w);
        logsum_ += std::log(std::sqrt(w));
        a_.results.wtsum += w;
      } else {
        a_.w(roots_ + i - 1) = 0.0;
        ++zero;
      }
    }
    set_opt(os::kZeroWeights, zero);
    set_opt(os::kWeights, a_.lxbase + roots_ - 1);
  } else {
    const int64_t n = rec.size();
    a_.results.wtsum = a_.x(s);
    for (int64_t j = 1; j <= n - 1; ++j)
      a_.results.wtsum += a_.x(s + 2 * j) - a_.x(s + 2 * j - 1) * a_.x(s + 2 * j - 1);
    if (a_.structs.nstruc >= 2) {
      const kv::StructEntry e2(a_.structs.struc, 2, a_.structs.lstruc);
      if (rec.groupsdf() == e2.size() && e2.model() == vmodel::kUs)
        for (int32_t k = e2.first(); k < e2.first() + e2.npar(); ++k) a_.params.rgmstr(k) = pcode::kFixed;
    }
  }
  return true;
}

// The KA copy for the algebraic derivatives of the denominator df,
// of order NEQ, plus one row per record when the residual has record rows
// (several components or sections, or a first structure with parameters).
bool Pass::ddf_request() {
  ka_free();
  if (opt(os::kDdf) < 1) return true;
  const bool rows = a_.structs.nspat >= 2 || a_.structs.nsect >= 2 ||
                    kv::StructEntry(a_.structs.struc, a_.structs.sections(3), a_.structs.lstruc).npar() > 0;
  const int64_t d = a_.eqs.neq + (rows ? int64_t{a_.eqs.nrow} : 0);
  if (d >= 10000) {
    zkverror(" Failed to allocate workspace for calculation of Denominator ", errlev::kNotice);
    zkverror("                 Degrees of Freedom by algebraic derivatives. ", errlev::kNotice);
    set_opt(os::kDdf, 0);
    a_.aiopt(os::kDdf) = 0;
    return true;
  }
  try {
    ka_.assign(size_t(kv::packed_size(d)), 0.0);
    kareal_.assign(size_t(d) + 1, 0.0);
    kaint_.assign(size_t(d) + 2, 0);
  } catch (const std::bad_alloc&) {
    ka_free();
    return fail(fault::kListAlloc);
  }
  kan_ = static_cast<int32_t>(d);
  return true;
}

// The structure matrices.
bool Pass::structures() {
  std::vector<double> present(size_t(std::max(a_.structs.ntr, 1)) + 2, 0.0), lowb(size_t(a_.params.ngamma) + 1, 0.0);
  std::array<double, 16> xfawork{};
  std::array<int64_t, 4> stage{};
  VsfArgs v;
  v.nc = a_.structs.nstruc;
  v.struc = a_.structs.struc;
  v.ld = a_.structs.lstruc;
  v.gammas = a_.params.gammas;
  v.gamprev = a_.params.prvgam;
  v.np = a_.params.ngamma;
  v.w = a_.w.sub(1, freetop_);
  v.scratch = a_.w.sub(lay_.a, lay_.lenwk);
  v.avail = freetop_;
  v.phandles = a_.structs.phandles;
  v.chandles = a_.structs.chandles;
  v.nainv = a_.structs.nainv;
  v.lcainv = a_.structs.lcainv;
  v.ldcache = a_.w.sub(lay_.ldcache, std::max(a_.structs.nainv, 1));
  v.relvals = rec_values();
  v.relints = rec_ints();
  v.store = rec_values();  // weights, coordinates and OWN areas by their records
  v.storeints = rec_ints();
  v.rgmstr = a_.params.rgmstr;
  v.ptype = a_.params.tgamma;
  v.xfawork = kv::RealView(xfawork.data(), int64_t(xfawork.size()), "xfa work");
  v.logdet = a_.w.sub(lay_.s0, std::max(a_.structs.nstruc, 1));
  v.trace = a_.w.sub(lay_.trace, std::max(a_.params.ngamma, 1));
  v.necode = a_.structs.necode;
  v.ntr = a_.structs.ntr;
  v.us_weights = a_.structs.necode >= 1 && opt(os::kWeights) >= 1
                     ? a_.w.sub(freetop_ + 1, a_.structs.necode)
                     : a_.w.sub(lay_.score, std::max(a_.params.ngamma, 1));
  v.us_present = kv::RealView(present.data(), int64_t(present.size()), "present");
  v.lowbound = kv::RealView(lowb.data(), int64_t(lowb.size()), "lower bounds");
  v.nsect = a_.structs.nsect;
  v.armax = a_.optvec(os::kArLimit);
  v.xfa_stage = kv::Int64View(stage.data(), 4, "stage");
  v.iter = a_.nit;
  v.debug = detail_;
  v.stream = unit_;
  zkvvsf(v);
  if (v.status != 0) {
    units::write_line(unit_, diagtag::kStructureModelsFailed + list(v.status));
    return fail(v.status);
  }
  set_opt(os::kVsfCount, v.fa_count);
  freetop_ = v.avail;
  if (detail_) {
    zkvplt(" LDET ", &a_.w(lay_.s0), a_.structs.nstruc, unit_);
    zkvplt(" TRDI ", &a_.w(lay_.trace), a_.params.ngamma, unit_);
  }
  return true;
}

// The rough check, the negligible variances, the equation codes.
bool Pass::term_equations() {
  if (a_.eqs.neqd < 2) a_.eqs.neqd = 1;
  ltri_ = int64_t{a_.eqs.neqd} * (a_.eqs.neqd + 1) / 2;
  fe_ = freetop_ - a_.eqs.neq;
  have_fe_ = true;
  const int64_t need =
      3 * ltri_ + static_cast<int64_t>(a_.eqs.neq * std::sqrt(static_cast<float>(a_.terms.nfactp + 100)));
  if (need >= fe_) {
    units::write_line(unit_, diagtag::kRoughCheck + list(need) + list(fe_));
    return fail(kv::kInsufficientWorkspace);
  }
  dropped_ = false;
  for (int32_t t = 1; t <= a_.terms.nfactp; ++t) {
    const int32_t c = a_.terms.tyfact(t);
    if (c < 1 || c >= 1000 || a_.terms.submod != 0 || a_.terms.submds(t) != 0) continue;
    const double g = a_.params.gammas(c);
    const bool drop =
        (t <= a_.params.ngamma && a_.params.gammas(t) == 0.0 && a_.nit == 1) ||
        (a_.nit >= 3 && a_.params.rgmstr(c) == pcode::kPositive && g < 1e-5 &&
         a_.params.prvgam(c) * static_cast<double>(0.066f) > g) ||
        (a_.params.rgmstr(c) == pcode::kBoundary && g > 0.0 && g < 0.001);
    if (!drop) continue;
    int32_t st = 0;
    const std::string name = itrhooks::modelterm(t, st);
    if (st != 0) return fail(st);
    const size_t end = name.find_last_not_of(' ');
    zkverror((end == std::string::npos ? std::string() : name.substr(0, end + 1)) +
                 " dropped from model because variance is negligible.", errlev::kNotice);
    zkverror("but it could be just an issue of the scale of a variate.", errlev::kNotice);
    a_.params.gammas(c) = 0.0;
    a_.params.rgmstr(c) = pcode::kBoundary;
    a_.terms.submds(t) = kDroppedSubmodel;
    dropped_ = true;
  }
  // A term put back into the model: its equations, marked -t by the passes
  // that found them singular while it was left out, take pivots afresh.
  if (a_.released >= 1) {
    kv::PairView records = order_area();
    for (int32_t e = 1; e <= a_.eqs.neq; ++e)
      if (records(1, e) == -a_.released) records(1, e) = a_.released;
  }
  // One code per equation in the NEQ words above FE.
  kv::PairView codes = pairs(a_.w, fe_ + 1, a_.eqs.neq);
  codes(1, 1) = 0;
  codes(2, 1) = 0;
  int32_t e = 1;
  for (int32_t t = 1; t <= a_.terms.nfactp; ++t) {
    const int32_t sm = a_.terms.submds(t);
    const int32_t code = sm <= 0 || sm == a_.terms.submod ? 0 : sm;
    for (int32_t k = 1; k <= a_.terms.rlevel(t) && e < a_.eqs.neq; ++k) {
      ++e;
      codes(1, e) = 0;
      codes(2, e) = code;
    }
  }
  return true;
}

// The equation area, cleared, with the user's dense block.
bool Pass::dense_part() {
  // The word FE keeps the weights sum when there are no equation codes.
  area_ = eqarea_layout(a_.w.sub(1, fe_ - 1), a_.eqs.neq, a_.eqs.neqd);
  if (!eqarea_room(area_)) {
    units::write_line(unit_, diagtag::kRoughCheck + list(ltri_) + list(fe_));
    return fail(kv::kInsufficientWorkspace);
  }
  if (a_.structs.necode == 0) a_.w(fe_) = a_.results.wtsum;
  eqarea_clear(area_);
  if (const int64_t s = opt(os::kUserDense); s >= 1) {
    const int64_t d = a_.terms.rlevel(1), e = a_.terms.nfactp >= 2 ? a_.terms.rlevel(2) : 0;
    if (d > 6 || (d + 1) * (e + 2) / 2 > ltri_) return fail(fault::kUserDense);
    for (int64_t i = 1; i <= (d + 1) * (d + 2) / 2; ++i) area_.value(i) = a_.x(s + i - 1);
    if (detail_) zkvplt(" Quad ", &area_.value(1), static_cast<int32_t>((d + 1) * (d + 2) / 2), unit_);
  }
  area_.value(1) += a_.optvec(os::kYss);
  if (a_.structs.nspat >= 2) a_.results.loglik -= 2.0 * logsum_;
  return true;
}

// What the residual sections of this pass read that can change from one
// pass to the next, as words (see section_inputs): the area's shape, the
// log-likelihood and the dense triangle as the sections find them, then
// each section's own.  False when their sums are not kept: under record
// weights (every non-normal fit has its working weights there), several
// traits or structure components, or a section of another path.
template <class SectionFn>
bool Pass::sums_inputs(const SectionFn& section, std::vector<uint64_t>& in) const {
  if (opt(os::kWeights) >= 1 || a_.structs.necode >= 1 || a_.structs.nspat != 1) return false;
  in.reserve(size_t(a_.eqs.nrow) + size_t(a_.eqs.neq) * size_t(a_.structs.nsect) + size_t(area_.ldense) +
             32 * size_t(a_.structs.nsect) + 8);
  kv::advise_large_pages(in.data(), in.capacity() * sizeof(uint64_t));
  in.push_back(uint64_t(uint32_t(a_.eqs.neq)));
  in.push_back(uint64_t(uint32_t(area_.neqd)));
  in.push_back(uint64_t(area_.ldense));
  in.push_back(uint64_t(uint32_t(a_.structs.nsect)));
  in.push_back(std::bit_cast<uint64_t>(a_.results.loglik));
  for (int64_t i = 1; i <= area_.ldense; ++i) in.push_back(std::bit_cast<uint64_t>(area_.value(i)));
  int64_t rec0 = 0, unit0 = 0;
  for (int32_t sec = 1; sec <= a_.structs.nsect; ++sec) {
    const XxsArgs x = section(sec, rec0, unit0);
    if (!section_inputs(x, in)) return false;
    rec0 += x.n;
    unit0 += x.n / std::max(a_.structs.ntr, 1);
  }
  return true;
}

// The residual sections into the area cleared with its dense part: by the
// kept pattern when there is one (recorded, then replayed; a replay that
// differs is assembled again), else by insertion.  pattern becomes null
// when the assembly leaves it.
template <class SectionFn>
bool Pass::sections(const SectionFn& section, AsmPattern*& pattern, kv::IntView scan) {
  const double loglik0 = a_.results.loglik;
  std::vector<double> dense0;
  if (pattern != nullptr) {
    pattern->begin(area_);
    // A recording is replayed, and a replay that differs is assembled
    // again, from the area as the previous step left it.
    dense0.assign(&area_.value(1), &area_.value(1) + area_.ldense);
  }
  // The replay that follows a recording runs the sections a second time:
  // their lines are written once.
  bool repeat = false;
  for (int32_t again = 0;; ++again) {
    zero_wt_ = 0;
    int64_t rec0 = 0, unit0 = 0;
    for (int32_t sec = 1; sec <= a_.structs.nsect; ++sec) {
      XxsArgs x = section(sec, rec0, unit0);
      x.pattern = pattern;
      x.loglik = a_.results.loglik;
      x.quiet = repeat;
      zkvxxs(x);
      a_.results.loglik = x.loglik;
      // Records left out (zero weight or no response) leave the degrees of
      // freedom of every section, not only of the last one.
      zero_wt_ += x.skipped;
      if (x.ifault != 0) {
        if (pattern != nullptr && !pattern->replaying()) pattern->forget();
        return fail(x.ifault);
      }
      if (pattern != nullptr && pattern->failed()) break;
      rec0 += x.n;
      unit0 += x.n / std::max(a_.structs.ntr, 1);
    }
    if (pattern == nullptr) return true;
    repeat = pattern->recording();
    if (pattern->end(area_)) return true;
    eqarea_clear(area_);
    std::copy(dense0.begin(), dense0.end(), &area_.value(1));
    a_.results.loglik = loglik0;
    for (int64_t i = 1; i <= scan.size(); ++i) scan(i) = 0;
    // Recorded, then replayed; a replay right after its recording that
    // still differs (or a pattern too large) leaves the assembly to the
    // insertion.
    if (pattern->plain() || again >= 2) {
      pattern->forget();
      pattern = nullptr;
    } else {
      pattern->begin(area_);
    }
  }
}

// The residual sections and the G-inverse.
bool Pass::assembly() {
  const StructRows src = rows();
  Carve b(a_.w, lay_.b, lay_.m);
  const auto [maxq, sumq] = structure_orders();
  kv::RealView u = b.reals(a_.eqs.neq + maxq);
  kv::IntView w = b.ints32(a_.eqs.neq + 1), unitlist = b.ints32(a_.eqs.neq + a_.eqs.nrow + maxq);
  kv::PairView sorted = b.pairs32(a_.eqs.neq);
  kv::IntView scan = b.ints32(sumq + 1);
  kv::RealView scatter = a_.w.sub(lay_.a, lay_.lenwk);
  if (b.short_) return short_block("assembly", b);
  if (scan.size() > 0) kv::bulk_fill(&scan(1), size_t(scan.size()), 0);
  StructRows srcs = src;
  srcs.scan = scan;
  kv::PairView codes = pairs(a_.w, fe_ + 1, a_.eqs.neq);
  // The kept pattern of the sections (not under the detail switch, whose
  // lines a second assembly after a differing replay would repeat).  Terms
  // left out or put back change the rows: the pattern is recorded afresh.
  AsmPattern* pattern = detail_ ? nullptr : a_.pattern;
  if (pattern != nullptr && (dropped_ || a_.released >= 1)) pattern->forget();
  if (a_.pattern != nullptr && pattern == nullptr) a_.pattern->forget();
  // The arguments of section sec, whose records follow rec0 and units unit0.
  const auto section = [&](int32_t sec, int64_t rec0, int64_t unit0) {
    const int32_t n = a_.structs.sections(3 * sec - 2), r = a_.structs.sections(3 * sec - 1),
                  s = a_.structs.sections(3 * sec);
    XxsArgs x;
    x.coef = a_.eqs.coef;
    x.eqn = a_.eqs.eqn;
    x.area = &area_;
    x.records = a_.eqs.key.sub(rec0 + 1, n);
    x.marks = codes;
    x.n = n;
    x.s = s;
    x.ncomp = a_.structs.nspat;
    x.rows = &srcs;
    x.gammas = a_.params.gammas;
    x.missing = a_.eqs.missing;
    x.gamma = a_.params.gammas(r);
    x.ntr = a_.structs.ntr;
    x.necode = a_.structs.necode;
    const int64_t nunits = n / std::max(a_.structs.ntr, 1);
    if (a_.structs.necode >= 1) {
      x.unitcode = kv::IntView(ints(a_.w, pattop_, (nunits + unit0 + 1) / 2 + 1).data() + unit0,
                               nunits, "unit codes");
      x.patterns = kv::Int64View(ecode::lecode.v.data(), ecode::lecode.v.size(), "patterns");
      x.patld = static_cast<int32_t>(ecode::lecode.rows);
    }
    x.weight_offset = roots_ >= 1 ? roots_ - 1 : 0;
    x.logdet = a_.w.sub(lay_.s0, std::max(a_.structs.nstruc, 1));
    x.u = u;
    x.scatter = scatter;
    x.w = w;
    x.unitlist = unitlist;
    x.sorted = sorted;
    x.vunits = static_cast<int32_t>(unit0);
    x.augmented = kan_ > a_.eqs.neq;
    if (x.augmented) x.aug = ka_view();
    x.stream = unit_;
    x.debug = detail_ ? 1 : 0;
    return x;
  };
  // What the sections add is kept with the pattern, and put back in a
  // later pass in which nothing they read has changed.
  std::vector<uint64_t> inputs;
  const bool keepable = pattern != nullptr && sums_inputs(section, inputs);
  if (!keepable && a_.pattern != nullptr) a_.pattern->drop_sums();
  AsmPattern::SectionResults kept;
  if (keepable && pattern->put_back_sums(area_, inputs, kept)) {
    a_.results.loglik = kept.loglik;
    zero_wt_ = kept.skipped;
  } else {
    if (!sections(section, pattern, scan)) return false;
    if (keepable && pattern != nullptr && pattern->replaying())
      pattern->keep_sums(area_, std::move(inputs), {a_.results.loglik, zero_wt_});
    else if (a_.pattern != nullptr)
      a_.pattern->drop_sums();
  }
  if (detail_) zkvtme(unit_, " C formed");
  if (area_.value(1) < 1e-10) zkverror("There is no Variance: Job may fail.", errlev::kNotice);
  a_.results.scale_col = wv_of_param()(scale_par_);
  // The copy is taken here, before the G-inverse: it holds the data part.
  if (opt(os::kDdf) >= 1 && kan_ >= 1) {
    zkvkac(area_.value, area_.pairs, ka_view(), area_.neqd, a_.eqs.neq, area_.ldense, kan_,
           detail_ ? unit_ : units::kScreen);
    if (testseam::ka_copied != nullptr) testseam::ka_copied(ka_view(), kan_);
  }

  XxgArgs g;
  g.area = &area_;
  g.pattern = pattern;
  g.nfactp = a_.terms.nfactp;
  g.eqs_per_term = a_.terms.rlevel;
  g.submodels = a_.terms.submds;
  g.submod = a_.terms.submod;
  g.varcode = a_.terms.tyfact;
  g.gammas = a_.params.gammas;
  g.rows = &srcs;
  g.u = u;
  g.scatter = scatter;
  g.cols = unitlist;
  g.nit = a_.nit;
  g.stream = unit_;
  g.debug = detail_ ? 1 : 0;
  zkvxxg(g);
  xfa_ = g.xfa_switch != 0;
  if (g.ifault != 0) return fail(g.ifault);
  if (std::isnan(area_.value(1))) return fail(fault::kNotANumber);
  return true;
}

// The iterative solver instead of ordering and absorption; the
// residuals from its solutions, the parameters kept, and the pass ends.
void Pass::iterative() {
  Carve b(a_.w, lay_.b, lay_.m);
  kv::RealView p = b.reals(a_.eqs.neq), m = b.reals(a_.eqs.neq);
  if (b.short_) {
    short_block("iterative solution", b);
    return;
  }
  a_.results.nedf = a_.eqs.nrow;
  SlvArgs s;
  set_area(s, area_.view());
  s.nt = a_.terms.nfactp;
  s.rlevel = a_.terms.rlevel;
  s.eqrec = order_area();
  s.yssqu = a_.terms.yssqu;
  s.noeff = a_.terms.noeff;
  s.x = a_.results.sol;
  s.a = a_.results.pev;
  s.p = p;
  s.w = a_.w.sub(lay_.a, lay_.lenwk);
  s.m = m;
  s.lenwk = static_cast<int32_t>(std::min<int64_t>(lay_.lenwk, INT32_MAX));
  s.sigma2 = a_.results.sigma2;
  s.option = static_cast<int32_t>(opt(os::kItrMode));
  s.df = a_.results.nedf;
  s.tyfact = a_.terms.tyfact;
  s.submds = a_.terms.submds;
  s.submod = a_.terms.submod;
  s.diag = detail_;
  s.unit = unit_;
  zkvslv(s);
  set_opt(os::kItrMode, s.option);
  a_.results.sigma2 = s.sigma2;
  a_.results.nedf = s.df;
  clear_pev();
  for (int64_t i = 1; i <= kv::packed_size(int64_t{a_.results.nwv}) && i <= a_.results.ai.size(); ++i)
    a_.results.ai(i) = 0.0;
  if (s.status != 0) {
    fail(s.status);
    return;
  }
  for (int64_t r = 1; r <= a_.eqs.nrow; ++r) {
    const int64_t k = a_.eqs.key(r);
    const double y = a_.eqs.coef(k + 1);
    a_.results.res(r) = y == a_.eqs.missing ? a_.eqs.missing
                                            : y - zkvybr(a_.eqs.coef, a_.eqs.eqn, a_.results.sol, a_.eqs.neq, k + 1);
  }
  for (int32_t k = 1; k <= a_.params.ngamma; ++k) a_.params.prvgam(k) = a_.params.gammas(k);
}

// The equation order.
bool Pass::ordering() {
  const bool in_place = opt(os::kOrderWords) >= 1 && a_.lx - opt(os::kOrderWords) == lay_.op;
  bool prepare = dropped_;
  if (a_.nit == 1 && !(a_.eqs.neqd + 2 >= a_.eqs.neq) &&
      !((opt(os::kOrderMethod) < 0 || (in_place && order_in_place_)) && !xfa_))
    prepare = true;
  if (!prepare) return true;
  const int64_t e = area_.lx;
  if (e < 0) return fail(fault::kNegativeNodes);
  const int64_t capacity = area_.maxlx - e;
  if (capacity - a_.eqs.neq < std::max(2 * e, 3 * lay_.lenwk)) {
    zkverror(diagtag::kMmeTooLargeForOrdering, errlev::kError);
    return fail(kv::kInsufficientWorkspace);
  }
  a_.eqs.ordwork(1) = -1;
  std::array<int32_t, 3> nest{0, 0, 0};
  if (opt(os::kDenseSize) > 0) {
    const int32_t t = static_cast<int32_t>(opt(os::kDenseSize + 2));
    if (t >= 1 && t <= a_.terms.nfactp) {
      const int32_t code = a_.terms.tyfact(t);
      if (kv::termcode::count(code) == 2) {
        const int32_t m = kv::termcode::first(code);
        set_opt(os::kDenseSize + 1, kv::StructEntry(a_.structs.struc, m, a_.structs.lstruc).size());
        set_opt(os::kDenseSize + 2, kv::StructEntry(a_.structs.struc, m + 1, a_.structs.lstruc).size());
      } else if (opt(os::kDenseSize + 1) != 0) {
        set_opt(os::kDenseSize + 2, a_.terms.rlevel(t) / opt(os::kDenseSize + 1));
      }
    }
    nest = {static_cast<int32_t>(opt(os::kDenseSize)), static_cast<int32_t>(opt(os::kDenseSize + 1)),
            static_cast<int32_t>(opt(os::kDenseSize + 2))};
  }
  if (detail_) zkvtme(unit_, " Before Order ");
  if (restarted_ || opt(os::kOrderMethod) < 0) return true;
  const bool cache = eqcache_wanted(opt(os::kOrderCache), detail_, a_.eqs.neq, opt(os::kLargeModel));
  const EqCacheKey key{a_.eqs.neqd, a_.eqs.neq, a_.terms.nfactp, ltri_ + area_.maxlx + 1, freetop_};
  const int32_t stream = static_cast<int32_t>(opt(os::kLargeModel));
  if (cache && !xfa_ && eqcache_read(stream, key, order_area(), detail_, unit_)) {
    set_opt(os::kOrderWords, a_.lx - lay_.op);
    return true;
  }
  if (opt(os::kOrderMethod) >= 7) {
    if (log_) zkvtme(unit_, "Metis sort");
    return fail(zkvmetis());
  }
  Carve b(a_.w, lay_.b, lay_.m);
  kv::PairView iw = b.pairs32(a_.eqs.neq), isz = b.pairs32(a_.eqs.neq), ipos = b.pairs32(a_.eqs.neq),
               iflag = b.pairs32(a_.eqs.neq);
  kv::IntView work = b.ints32(a_.eqs.neq);
  if (b.short_) return short_block("ordering", b);
  std::array<int32_t, 1> none{0};
  kv::PairView adj{area_.pairs.w.sub(2 * e + 1, 2 * capacity)};
  int64_t used = e;
  int32_t status = 0;
  zkveorb(area_.nodes, area_.pairs, adj, used, capacity, iw, isz, ipos, iflag, work, a_.eqs.neqd,
          a_.eqs.neq, a_.terms.rlevel, a_.terms.nfactp, a_.terms.tyfact, a_.structs.struc, a_.structs.lstruc,
          a_.structs.nstruc, 0,
          kv::IntView(none.data(), 1), static_cast<int32_t>(opt(os::kOrderMethod)),
          kv::IntView(nest.data(), 3), detail_, status, unit_);
  if (status != 0) return fail(status);
  kv::PairView order = order_area();
  for (int32_t p = 1; p <= a_.eqs.neq; ++p) order(2, p) = ipos(2, p);
  if (detail_) zkvtme(unit_, " Order found");
  if (cache) eqcache_write(stream, key, order, detail_, unit_);
  set_opt(os::kOrderWords, a_.lx - lay_.op);
  return true;
}

// The residual scale and the absorption.
Pass::Absorbed Pass::absorption() {
  const int32_t r1 = a_.structs.sections(2);
  if (a_.structs.nsect + a_.structs.ntr >= 3) {
    a_.results.sigma2 = 1.0;
  } else if (a_.params.rgmstr(r1) == pcode::kFixed) {
    a_.results.sigma2 = a_.params.gammas(r1);
  }
  if (detail2_) units::write_line(unit_, "Start Absorb");
  if (opt(os::kImpute) > 0 && opt(os::kImpute) == a_.eqs.rowptr(1))
    for (int32_t k = a_.eqs.neqd + 1; k <= a_.eqs.neq; ++k) a_.eqs.ordwork(k) = a_.eqs.ordwork(a_.eqs.neq + k);
  if (dropped_) a_.eqs.ordwork(1) = -1;
  if (area_.lx < 0) {
    fail(fault::kNegativeNodes);
    return Absorbed::end;
  }
  Carve b(a_.w, lay_.b, lay_.m);
  kv::PairView posrec = b.pairs32(a_.eqs.neq);
  Carve b2(a_.w, lay_.b2, lay_.lenwk);
  kv::PairView swaps = b2.pairs32(a_.eqs.neq);
  if (b.short_ || b2.short_) {
    short_block("absorption", b.short_ ? b : b2);
    return Absorbed::end;
  }
  std::array<int32_t, 2> impute{static_cast<int32_t>(opt(os::kImpute)),
                                static_cast<int32_t>(opt(os::kImpute2))};
  std::array<int32_t, 1> norank{0};
  XxaiArgs x;
  set_area(x, area_.view());
  x.lx = area_.lx;
  x.nfactp = a_.terms.nfactp;
  x.eqs_per_term = a_.terms.rlevel;
  x.eqrec = order_area();
  x.posrec = posrec;
  x.swaps = swaps;
  x.rowstart = RowStarts{a_.eqs.ordwork.sub(1, int64_t{a_.eqs.neq} + 1)};
  x.factrow = a_.eqs.rowptr.sub(1, a_.eqs.neq);
  x.yssqu = a_.terms.yssqu;
  x.noeff = a_.terms.noeff;
  x.sol = a_.results.sol;
  x.permwork = a_.w.sub(lay_.a, lay_.lenwk);
  x.pivots = a_.results.pev;
  x.sigma2 = a_.results.sigma2;
  // The imputation window (slots 13 and 35): the absorption draws
  // deviations there during the submodel steps of imputation passes only.
  if (a_.terms.submod <= 0) impute = {0, 0};
  x.impute = kv::IntView(impute.data(), 2, "impute");
  x.ranktab = opt(os::kSlices) >= 1 && opt(os::kSlices) <= a_.xi.size()
                  ? a_.xi.sub(opt(os::kSlices))
                  : kv::IntView(norank.data(), 1, "rank table");
  x.nit = a_.nit;
  x.tolslots = kv::IntView(&opt_[size_t(os::kTolerance)], 2, "tolerance slots");
  x.exports = kv::IntView(&opt_[size_t(os::kCma)], 3, "export slots");
  x.nthreads = threads();
  x.lagr = lagr_;
  x.snode = static_cast<int32_t>(opt(os::kSn));
  x.verbose = detail_;
  x.unit = unit_;
  zkvxxail(x);
  area_.lx = x.lx;
  a_.results.xdxdet = x.logdet;
  a_.results.nsing = x.nsing;
  // A node is a value word and a pair word.
  // Known once the rows were ordered (nodes counted); the working variables
  // take room below the factor as well (degrees_of_freedom()).
  if (x.status == fault::kXxaiShuffleOverflow && x.need.nodes > 0) {
    const int64_t need =
        std::max(x.need.maxlx, wv_capacity(x.need.nodes, a_.eqs.neq, lay_.lenwk));
    if (need > area_.maxlx) a_.results.lx_needed = a_.lx + 2 * (need - area_.maxlx);
  }
  if (x.status != 0) {
    fail(x.status);
    return Absorbed::end;
  }
  if (x.lagr > 0) {
    if (lagr_prev_ < 0 || x.lagr < lagr_prev_) {
      lagr_prev_ = x.lagr;
      lagr_ = x.lagr;
      a_.eqs.ordwork(1) = -1;
      return Absorbed::restart;
    }
    zkverror(" Lagrangian Equation order issue was not fixed.", errlev::kError);
    fail(fault::kLagrangian);
    copy_back_ = false;
    return Absorbed::end;
  }
  lagr_ = 0;
  nswap_ = x.nswap;
  if (detail_) zkvtme(unit_, " C absorbed");
  return Absorbed::go_on;
}

// The derivative matrices of the denominator df from the KA copy and the
// factor, into the area the os::kDdf option points to; KA is freed.  A random term
// among the dense equations cannot be treated this way: the request is
// cleared, so the tests fall back as for a copy too large.
bool Pass::ddf_matrices() {
  if (opt(os::kDdf) < 1 || kan_ < 1) {
    ka_free();
    return true;
  }
  int32_t flag = 0;
  if (a_.eqs.neqd >= 2) {
    if (kad_random_in_dense(a_.terms.nfactp, a_.terms.rlevel, a_.terms.tyfact, a_.terms.submds, a_.terms.submod,
                            a_.eqs.neqd)) {
      zkverror("Algebraic Denominator DF not formed: a random term lies in the dense equations", errlev::kNotice);
      set_opt(os::kDdf, 0);
      a_.aiopt(os::kDdf) = 0;
      ka_free();
      return true;
    }
    const int64_t at = opt(os::kDdf), words = int64_t{a_.results.nwv + 1} * ltri_;
    const int64_t cursor = a_.eqs.rowptr(a_.eqs.neqd);
    int32_t used = 0;
    int32_t length = static_cast<int32_t>(std::min<int64_t>(linklists::cnv.size(), INT32_MAX));
    int64_t maxq = 1;
    for (int32_t s = 1; s <= a_.structs.nstruc; ++s)
      maxq = std::max<int64_t>(maxq, kv::StructEntry(a_.structs.struc, s, a_.structs.lstruc).size());
    std::vector<double> row;
    std::vector<int32_t> cols;
    if (at + words - 1 > a_.x.size() || cursor < 0 || cursor > area_.pairs.size()) {
      flag = -1;
    } else {
      try {
        row.assign(size_t(maxq) + 1, 0.0);
        cols.assign(size_t(maxq) + 2, 0);
      } catch (const std::bad_alloc&) {
        flag = -1;
      }
    }
    if (flag == 0) {
      const StructRows src = rows();
      KadArgs k;
      set_area(k, area_.view());
      k.ka = ka_view();
      k.work = kv::RealView(reinterpret_cast<double*>(area_.pairs.w.data()), std::max<int64_t>(cursor, 1),
                            "DDF work");
      k.cursor = cursor;
      k.factrow = a_.eqs.rowptr.sub(1, a_.eqs.neq);
      k.pivots = a_.results.pev;
      k.rscratch = kv::RealView(kareal_.data(), int64_t(kareal_.size()), "DDF reals");
      k.iscratch = kv::IntView(kaint_.data(), int64_t(kaint_.size()), "DDF integers");
      k.ddf = a_.x.sub(at, words);
      k.n = kan_;
      k.nfactp = a_.terms.nfactp;
      k.eqs_per_term = a_.terms.rlevel;
      k.eqrec = order_area();
      k.submodels = a_.terms.submds;
      k.submod = a_.terms.submod;
      k.varcode = a_.terms.tyfact;
      k.gammas = a_.params.gammas;
      k.rgmstr = a_.params.rgmstr;
      k.phandles = a_.structs.phandles;
      k.rows = &src;
      k.ncomp = a_.structs.nspat;
      k.sections = a_.structs.sections;
      k.nsect = a_.structs.nsect;
      k.wvnum = wv_of_param();
      k.a = a_.results.scale_col;
      k.ai = a_.results.ai;
      k.nwv = a_.results.nwv;
      k.adjust = opt(os::kDdfAdjust);
      k.sigma2 = a_.results.sigma2;
      k.pool = {&linklists::cnv, &used, &length};
      k.row = kv::RealView(row.data(), int64_t(row.size()), "DDF row");
      k.cols = kv::IntView(cols.data(), int64_t(cols.size()), "DDF cols");
      k.stream = unit_;
      k.debug = detail_;
      zkvkad(k);
      flag = k.flag;
      ddf_at_ = flag == 0 ? at : 0;
      linklists::lencnv = length;
      ecode::ldggiu = length;
      // The node pairs below the cursor were its work: the symbolic
      // structure there is gone, and a later call must build it again.
      a_.eqs.ordwork(1) = -1;
    }
  }
  ka_free();
  if (log_) zkvtme(unit_, " Final Kenward done");
  if (flag != 0 && opt(os::kDdf) > 0) {
    set_opt(os::kDdf, -opt(os::kDdf));
    zkverror("Out of memory forming DDF", errlev::kNotice);
  }
  return true;
}

// After the absorption: the derivative matrices of the denominator df,
// then the copy of the absorbed dense equations when os::kDenseCopy asks.
bool Pass::after_absorption() {
  if (area_.value(1) < 1e-10) zkverror("There is no Residual variance: Job may fail.", errlev::kNotice);
  ddf_matrices();
  if (const int64_t s = opt(os::kDenseCopy); s >= 1)
    for (int64_t i = 1; i <= ltri_; ++i) a_.x(s + i - 1) = area_.value(i);
  return true;
}

// The error degrees of freedom and the working-variable space.
bool Pass::degrees_of_freedom() {
  if (opt(os::kItrMode) == 1 && !xfa_) {
    dense_inverse_copy();
    clear_pev();
    return false;
  }
  a_.results.nedf = a_.eqs.nrow + static_cast<int32_t>(opt(os::kDfCorrection)) - zero_wt_;
  if (a_.structs.ntr >= 2 && opt(os::kDfCorrection) < 0 && opt(os::kWeights) >= 1) {
    a_.results.nedf = static_cast<int32_t>(std::round(a_.structs.ntr * a_.optvec(os::kDfAdjust) + a_.results.wtsum));
    if (detail_)
      units::write_line(unit_, " MVWTS NROW" + list(a_.eqs.nrow) + " NTRT" + list(a_.structs.ntr) +
                                   " SUMWTS" + list(a_.results.wtsum) + " ADJDF" +
                                   list(opt(os::kDfCorrection)) + " ADJWTS" +
                                   list(a_.optvec(os::kDfAdjust)));
  }
  for (int32_t t = 1; t <= a_.terms.nfactp; ++t) {
    const int32_t code = a_.terms.tyfact(t);
    if (code == 0) {
      a_.results.nedf -= a_.terms.noeff(t);
      continue;
    }
    if (code <= kv::termcode::kBase) continue;
    // Genetic groups: the relationship records allow as many singular
    // pivots as there are groups, which are not effects of the data.
    const int32_t m = kv::termcode::first(code);
    for (int32_t s : {m, m + 1}) {
      if (s > a_.structs.nstruc || (s == m + 1 && code < kv::termcode::pack(2, 0))) continue;
      const int32_t g = -kv::StructEntry(a_.structs.struc, s, a_.structs.lstruc).model();
      if (g < 1 || g > a_.structs.nainv) continue;
      kv::ExtRecord rec(*a_.structs.lcainv, g);
      if (rec.groupsdf() <= 0) continue;
      int64_t h = a_.terms.rlevel(t), v = a_.terms.noeff(t);
      for (int32_t u = t + 1; u <= a_.terms.nfactp && a_.terms.tyfact(u) < 0; ++u) {
        h += a_.terms.rlevel(u);
        v += a_.terms.noeff(u);
      }
      if (detail_ && v != h)
        units::write_line(unit_, "  ADJUST ERROR DF FOR GROUPS " + list(h) + list(v) +
                                     list(rec.groupsdf()));
      a_.results.nedf += static_cast<int32_t>(h - v - (h / rec.size()) * rec.groupsdf());
      break;
    }
  }
  const int64_t start = ltri_ + area_.maxlx + 1;
  a_.eqs.rowptr(int64_t{a_.eqs.neq} + 1) = start;
  if (const int32_t st = wv_space(a_.eqs.rowptr, a_.eqs.neq, a_.eqs.neqd, ltri_, lay_.lenwk,
                                  a_.eqs.ordwork(int64_t{a_.eqs.neq} + 1), start, area_.maxlx, detail_,
                                  unit_);
      st != 0)
    return fail(st);
  return true;
}

// The end of a pass in mode 1 whose caller asks for the dense block (slot
// 15): the block receives the dense part of C-inverse, formed over the
// factor as the sparse inverse of a whole pass forms it (the numerical
// derivatives of the denominator df difference these), and nothing else of
// the sparse inverse is formed.
void Pass::dense_inverse_copy() {
  const int64_t s = opt(os::kDenseCopy);
  if (s < 1 || s + ltri_ - 1 > a_.x.size()) return;
  const int32_t slices = threads();
  std::vector<double> siwork(size_t(sparse_inverse_words(a_.eqs.neq, area_.neqd, slices)));
  std::vector<double> w(size_t(std::max(a_.results.nwv, a_.eqs.neq)) + 1);
  WvaArgs v = factored();
  v.siwork = kv::RealView(siwork.data(), int64_t(siwork.size()), "sparse-inverse work");
  v.w = kv::RealView(w.data(), int64_t(w.size()), "dense inverse work vector");
  v.slices = slices;
  v.detail = detail_;
  v.unit = unit_;
  dense_inverse(v);
  for (int64_t i = 1; i <= ltri_; ++i) a_.x(s + i - 1) = area_.value(i);
}

// log|C|, the XFA order check, the G-inverse update rows and log|G|.
bool Pass::g_rows() {
  a_.optvec(os::kLogDetC) = a_.results.xdxdet;
  const double before = a_.results.loglik;
  a_.results.loglik += a_.results.xdxdet;
  if (xfa_ && zkvwve(a_.results.sol, area_.nodes, area_.pairs, 0, a_.eqs.neqd, a_.eqs.neq,
                     a_.eqs.rowptr.sub(1, a_.eqs.neq), order_area()) != 0)
    return fail(fault::kXfaOrder);
  if (const int32_t st = grow_ginv(a_.eqs.neq, a_.results.nwv, log_, unit_); st != 0) return fail(st);
  for (int32_t r = 1; r <= a_.eqs.neq; ++r) linklists::cnv(r) = {0, 0, 0.0};
  int32_t used = a_.eqs.neq, length = ecode::ldggiu;
  StructRows src = rows();
  Carve b(a_.w, lay_.b, lay_.m);
  int64_t sumq = 0;
  for (int32_t s = 1; s <= a_.structs.nstruc; ++s)
    sumq += kv::StructEntry(a_.structs.struc, s, a_.structs.lstruc).size();
  src.scan = b.ints32(sumq + 1);
  for (int64_t i = 1; !b.short_ && i <= src.scan.size(); ++i) src.scan(i) = 0;
  // Every component of a random term is at most as long as the equations.
  const int64_t n = int64_t{a_.eqs.neq} + 8;
  ProductArgs pr;
  pr.list = {&linklists::cnv, &used, &length};
  pr.rows = &src;
  pr.phandles = a_.structs.phandles;
  pr.gammas = a_.params.gammas;
  pr.wvnum = wv_of_param();
  pr.scratch = b.reals(n);
  pr.v = b.reals(n);
  pr.row = b.reals(n);
  pr.cols = b.ints32(2 * n);
  GupdateArgs g;
  g.prod = &pr;
  g.heads = a_.eqs.neq;
  g.nterms = a_.terms.nfactp;
  g.typecode = a_.terms.tyfact;
  g.neqs = a_.terms.rlevel;
  g.section = a_.terms.termsect;
  g.levels = a_.terms.levels;
  g.cursec = 1;
  g.sol = a_.results.sol;
  g.logdet = a_.w.sub(lay_.s0, std::max(a_.structs.nstruc, 1));
  g.xfa = xfa_;
  // The largest term, twice for a three-way XFA term, and with XFA terms
  // room for the relationship solve of one term.
  int64_t maxterm = 1;
  for (int32_t t = 1; t <= a_.terms.nfactp; ++t) maxterm = std::max<int64_t>(maxterm, a_.terms.rlevel(t));
  g.work = b.reals(8 * n + 2 * maxterm + (xfa_ ? maxterm * maxterm : 0));
  g.iwork = b.ints32(2 * n);
  if (b.short_) return short_block("G rows", b);
  const int32_t rc = zkvwvg(g);
  linklists::lencnv = length;
  ecode::ldggiu = length;
  if (rc != 0) return fail(pr.status != 0 ? pr.status : kv::kInsufficientWorkspace);
  a_.results.loglik += g.logdet_g;
  a_.optvec(os::kLogDetRest) = before + g.logdet_g;
  return true;
}

// The log-likelihood and the step rule.
bool Pass::loglikelihood() {
  if (opt(os::kItrMode) == 1) {
    dense_inverse_copy();
    clear_pev();
    return false;
  }
  const double l = a_.results.loglik, p = area_.value(1);
  a_.optvec(os::kLogLRest) = l - a_.optvec(os::kLogDetC) - a_.optvec(os::kLogDetRest);
  if (p < 1e-10) zkverror("There is no Residual variance: Job may fail.", errlev::kNotice);
  const int32_t r1 = a_.structs.sections(2);
  double logl = 0.0;
  const double nedf = a_.results.nedf;
  const bool fixed = a_.structs.nsect + a_.structs.ntr >= 3 || a_.params.rgmstr(r1) == pcode::kFixed;
  if (fixed) {
    logl = -0.5 * (l + p);
  } else {
    a_.results.sigma2 = p / nedf;
    logl = -0.5 * (l + nedf * std::log(std::fabs(p / nedf)) + nedf);
  }
  a_.results.loglik = logl;
  a_.optvec(os::kYPy) = p;
  if (detail_ || (opt(os::kLogLPrint) >= 1 && log_)) {
    std::string line = "LogL" + list(a_.nit) + list(a_.results.nedf) + list(logl) + list(p);
    if (fixed && nedf > 0)
      line += list(-0.5 * (l + nedf * std::log(std::fabs(p / nedf)) + nedf)) + list(p / nedf);
    units::write_line(unit_, line);
  }
  const double d = logl - a_.optvec(os::kPrevLogL);
  a_.optvec(os::kLogLChange) = d;
  a_.optvec(os::kPrevLogL) = logl;
  if (opt(os::kLogLPrint) % 2 != 0 && a_.params.stepsz > 0.25 && std::fabs(d) > 100.0) {
    a_.params.stepsz /= 3.0;
    if (opt(os::kOrderCache) == 1 && log_)
      units::write_line(unit_, " Shrink gamma" + list(a_.nit) + list(a_.params.stepsz) + list(d));
  }
  return true;
}

// The prediction rows.
bool Pass::predictions() {
  if (opt(os::kPredictions) < 1) return true;
  if (detail_) units::write_line(unit_, "Calling ZKVPRA" + list(opt(os::kPredictions)));
  // The factor as the prediction rows read it, for the length of the call.
  std::vector<int32_t> dpos;
  ItrFactor f{factor_view(dpos), order_area(), StructRows{}, 0, nullptr, pairs(a_.w, fe_ + 1, a_.eqs.neq)};
  a_.factor = &f;
  const int32_t st = itrhooks::zkvpra(a_);
  a_.factor = nullptr;
  if (log_) zkvtme(unit_, " Final Predict done");
  if (st != 0) return fail(st);
  return true;
}

// The working variables, section by section, into the W'DW
// triangle (the AI area) and the cross-product rows.
bool Pass::working_variables() {
  if (const int32_t st = grow_cross(a_.eqs.neq, log_, unit_); st != 0) return fail(st);
  setup_cross(ecode::xdwwll, a_.eqs.neq, cross_);
  const int32_t nwv = a_.results.nwv;
  for (int64_t i = 1; i <= kv::packed_size(int64_t{nwv}) && i <= a_.results.ai.size(); ++i) a_.results.ai(i) = 0.0;
  if (opt(os::kItrMode) == 3 && a_.nit >= 101) return true;
  const bool final = opt(os::kFinal) >= 1;
  const bool wvr = final && opt(os::kWvr) >= 1;
  rescols_ = final && opt(os::kResCols) >= 1 ? static_cast<int32_t>(opt(os::kResCols)) : 1;
  targets_ = {&ecode::xdwwll, &cross_, &ecode::lxdwwll,
              a_.results.ai.sub(1, std::max<int64_t>(kv::packed_size(int64_t{nwv}), 1)), order_area()};
  wvw_.assign(size_t(std::max(nwv, 1)), 0.0);
  dw_.assign(size_t(std::max(nwv, 1)), 0.0);
  bool independent = a_.structs.nspat == 1;
  int64_t rec0 = 0, unit0 = 0;
  for (int32_t sec = 1; sec <= a_.structs.nsect; ++sec) {
    const int32_t n = a_.structs.sections(3 * sec - 2), r = a_.structs.sections(3 * sec - 1),
                  s = a_.structs.sections(3 * sec);
    const kv::StructEntry e(a_.structs.struc, s, a_.structs.lstruc);
    // a. The section's mode.  A residual named by a relationship record
    // other than a diagonal one couples its records, so it takes the
    // record-row path like any correlated section.
    bool indep = false;
    double d = 1.0;
    const double* perrec = nullptr;
    if (independent) {
      const bool diag_rec = e.model() < 0 && kv::ExtRecord(*a_.structs.lcainv, -e.model()).form() == 8;
      if (e.model() > 0 || e.first() > 0 || (e.model() < 0 && !diag_rec)) {
        independent = false;
      } else {
        d = 1.0 / a_.params.gammas(r);
        if (diag_rec) perrec = &rec_values()(kv::ExtRecord(*a_.structs.lcainv, -e.model()).first());
      }
      indep = independent;
    }
    const bool ok = indep ? independent_section(rec0, n, r, d, perrec)
                          : record_rows_section(rec0, unit0, n, r, s, wvr);
    if (!ok) return false;
    rec0 += n;
    unit0 += n / std::max(a_.structs.ntr, 1);
  }
  if (wvr) kv::units::close(units::kShort);
  if (detail2_) units::write_line(unit_, " WV formed");
  if (ecode::lenwvs > ecode::llbwvll || cross_.used > ecode::lxdwwll) return fail(fault::kOverLast);
  return true;
}

// The residual of data record `row`, whose design row follows position k;
// false for a missing response, which puts the missing value in every
// residual column.
bool Pass::residual(int64_t row, int64_t k, double& y, double& e) {
  y = a_.eqs.coef(k + 1);
  const int64_t len = a_.eqs.nrow;
  if (y == a_.eqs.missing) {
    for (int32_t c = 1; c <= rescols_ && (c - 1) * len + row <= a_.results.res.size(); ++c)
      a_.results.res((c - 1) * len + row) = a_.eqs.missing;
    return false;
  }
  e = y - zkvybr(a_.eqs.coef, a_.eqs.eqn, a_.results.sol, a_.eqs.neq, k + 1);
  a_.results.res(row) = e;
  return true;
}

// An independent section: zkvwv1 record by record.
bool Pass::independent_section(int64_t rec0, int32_t n, int32_t r, double d, const double* perrec) {
  const int32_t nwv = a_.results.nwv, cy = a_.results.scale_col, cr = wv_of_param()(r);
  const double gamma = a_.params.gammas(r);
  Wv1Section x;
  x.design = {a_.eqs.coef, a_.eqs.eqn};
  x.g = &linklists::cnv;
  x.targets = &targets_;
  x.neq = a_.eqs.neq;
  x.keys = a_.eqs.key.sub(rec0 + 1, n);
  x.n = n;
  x.k = nwv;
  x.cy = cy;
  x.cr = cr;
  x.gamma = gamma;
  x.d = d;
  x.perrec = perrec;
  x.seed = [&](int32_t j, double& y, double& e) { return residual(rec0 + j, x.keys(j), y, e); };
  x.threads = threads();
  x.w = kv::RealView(wvw_.data(), int64_t(wvw_.size()), "record working variables");
  x.dw = kv::RealView(dw_.data(), int64_t(dw_.size()), "DW");
  if (zkvwv1s(x) != 0) return fail(x.ifault);
  return true;
}

// A section served by the record rows: the rows of each block, the
// residual-structure rows, the working-variable file, then zkvwvx.
bool Pass::record_rows_section(int64_t rec0, int64_t unit0, int32_t n, int32_t r, int32_t s,
                               bool wvr) {
  if (const int32_t st = grow_section(a_.eqs.nrow, log_, unit_); st != 0) return fail(st);
  kv::StructEntry e(a_.structs.struc, s, a_.structs.lstruc);
  const int32_t nwv = a_.results.nwv, cy = a_.results.scale_col, cr = wv_of_param()(r);
  const double gamma = a_.params.gammas(r);
  // Blocks: whole levels of an identity first component, about 1000 records each.
  int32_t block = n;
  if (a_.structs.nspat >= 2 && e.model() == 0 && e.size() >= 1) {
    const int32_t m = std::max(n / e.size(), 1);
    block = std::max(m * (1000 / m), m);
  }
  int64_t maxq = 1, sumq = 1;
  for (int32_t q = 1; q <= a_.structs.nstruc; ++q) {
    maxq = std::max<int64_t>(maxq, kv::StructEntry(a_.structs.struc, q, a_.structs.lstruc).size());
    sumq += kv::StructEntry(a_.structs.struc, q, a_.structs.lstruc).size();
  }
  std::vector<int32_t> scan(size_t(sumq), 0);
  StructRows src = rows();
  src.scan = kv::IntView(scan.data(), sumq, "scan");
  for (int32_t b0 = 0; b0 < n; b0 += block) {
    const int32_t nb = std::min(block, n - b0);
    const int64_t first = rec0 + b0;
    // c. The records' rows: y, e / gamma and the design-row products.
    std::vector<double> resid(size_t(nb) + 1, 0.0);
    for (int32_t j = 1; j <= nb; ++j) {
      const int64_t k = a_.eqs.key(first + j);
      double y = 0.0, ej = 0.0;
      if (!residual(first + j, k, y, ej)) continue;
      resid[size_t(j - 1)] = ej;
      if (const int32_t st = grow_record(a_.eqs.nrow, nwv, 1, log_, unit_); st != 0) return fail(st);
      const int32_t row = static_cast<int32_t>(first + j);
      int32_t hint = 0;
      if (cy >= 1) zkvwvs(ecode::lbwvll, ecode::lenwvs, hint, ecode::llbwvll, row, cy, y);
      if (cr >= 1 && cr != cy)
        zkvwvs(ecode::lbwvll, ecode::lenwvs, hint, ecode::llbwvll, row, cr, ej / gamma);
      if (const int32_t st = grow_record(a_.eqs.nrow, nwv, 2, log_, unit_); st != 0) return fail(st);
      zkvwvz(ecode::lbwvll, row, hint, ecode::lenwvs, ecode::llbwvll, a_.eqs.coef, a_.eqs.eqn,
             linklists::cnv, k + 1);
    }
    if (ecode::lenwvs > ecode::llbwvll) return fail(fault::kOverRecords);
    // Work of the block.
    const int64_t len = int64_t{nb} + maxq + 8;
    const size_t sz = static_cast<size_t>(len);
    std::vector<double> scratch(sz), v(sz), rowbuf(sz), values(sz);
    std::vector<int32_t> cols(2 * sz);
    ProductArgs pr;
    pr.list = {&ecode::lbwvll, &ecode::lenwvs, &ecode::llbwvll};
    pr.rows = &src;
    pr.phandles = a_.structs.phandles;
    pr.gammas = a_.params.gammas;
    pr.wvnum = wv_of_param();
    pr.scratch = kv::RealView(scratch.data(), len, "scratch");
    pr.v = kv::RealView(v.data(), len, "v");
    pr.row = kv::RealView(rowbuf.data(), len, "row");
    pr.cols = kv::IntView(cols.data(), 2 * len, "cols");
    WvrCall t;
    t.n = nb;
    t.s = s;
    t.k = a_.structs.nspat;
    t.w = kv::RealView(resid.data(), nb, "residuals");
    t.eq0 = static_cast<int32_t>(first);
    const int64_t ub = unit0 + b0 / std::max(a_.structs.ntr, 1);
    kv::IntView unitcode;
    if (a_.structs.necode >= 1) {
      const int64_t nu = nb / std::max(a_.structs.ntr, 1);
      unitcode = kv::IntView(ints(a_.w, pattop_, (nu + ub + 1) / 2 + 1).data() + ub, nu, "unit codes");
      t.mv = 1;
      t.nunits = static_cast<int32_t>(nu);
      t.ntr = a_.structs.ntr;
      t.unitcode = unitcode;
      t.patterns = kv::Int64View(ecode::lecode.v.data(), ecode::lecode.v.size(), "patterns");
      t.ld = static_cast<int32_t>(ecode::lecode.rows);
      t.c = roots_ >= 1 ? roots_ - 1 : 0;
    }
    // An identity first component stands for the block while its rows are formed.
    const int32_t size1 = e.size();
    if (a_.structs.necode < 1 && a_.structs.nspat >= 2 && e.model() == 0 && block < n)
      e.size() = static_cast<int32_t>(int64_t{size1} * nb / n);
    const int32_t rc = zkvwvr(pr, t);
    e.size() = size1;
    if (rc != 0) return fail(pr.status != 0 ? pr.status : kv::kInsufficientWorkspace);
    if (ecode::lenwvs > ecode::llbwvll) return fail(fault::kOverRecords);
    if (wvr) {
      // The file is opened when the first row is 1.
      if (itrhooks::aidwvr == nullptr) return fail(hook_missing("aidwvr", fault::kNoWvr));
      if (const int32_t st = itrhooks::aidwvr(1, static_cast<int32_t>(first + 1),
                                              static_cast<int32_t>(first + nb));
          st != 0)
        return fail(st);
    }
    // The block's cross products.
    WvxArgs x;
    x.design = {a_.eqs.coef, a_.eqs.eqn};
    x.rows = &ecode::lbwvll;
    x.offset = static_cast<int32_t>(first);
    x.k = nwv;
    x.targets = &targets_;
    x.keys = a_.eqs.key.sub(first + 1, nb);
    x.n = nb;
    x.s = s;
    x.nspat = a_.structs.nspat;
    x.src = &src;
    x.gammas = a_.params.gammas;
    x.weight_offset = roots_ >= 1 ? roots_ - 1 : 0;
    x.missing = a_.eqs.missing;
    x.gamma = gamma;
    x.ntr = a_.structs.ntr;
    x.necode = a_.structs.necode;
    x.unitcode = unitcode;
    x.patterns = t.patterns;
    x.patld = t.ld;
    x.res = a_.results.res;
    x.reslen = a_.eqs.nrow;
    x.rescols = rescols_;
    x.dw = kv::RealView(dw_.data(), int64_t(dw_.size()), "DW");
    x.values = kv::RealView(values.data(), len, "R rows");
    x.scratch = kv::RealView(scratch.data(), len, "scratch");
    x.cols = kv::IntView(cols.data(), 2 * len, "R columns");
    if (zkvwvx(x) != 0) return fail(x.ifault);
    if (cross_.used > ecode::lxdwwll) return fail(fault::kOverCross);
    // The record rows back to their heads for the next block.
    ecode::lenwvs = a_.eqs.nrow;
    for (int32_t j = 1; j <= nb; ++j) ecode::lbwvll(first + j) = {0, 0, 0.0};
  }
  return true;
}

// What follows the working variables.
bool Pass::later_steps() {
  if (opt(os::kItrMode) == 2) {
    clear_pev();
    return false;
  }
  {
    std::vector<double> work(size_t(std::max(a_.results.nwv, 1)), 0.0);
    WvcArgs c;
    c.g = &linklists::cnv;
    c.targets = &targets_;
    c.k = a_.results.nwv;
    c.nfactp = a_.terms.nfactp;
    c.rlevel = a_.terms.rlevel;
    c.submds = a_.terms.submds;
    c.submod = a_.terms.submod;
    c.tyfact = a_.terms.tyfact;
    c.struc = a_.structs.struc;
    c.lstruc = a_.structs.lstruc;
    c.work = kv::RealView(work.data(), int64_t(work.size()), "zkvwvc work");
    c.debug = detail_;
    c.unit = unit_;
    if (zkvwvc(c) != 0) return fail(c.ifault);
  }
  if (detail_ || detail2_)
    zkvplt("AI ", &a_.results.ai(1), static_cast<int32_t>(kv::packed_size(int64_t{a_.results.nwv})), unit_);
  if (detail_ && a_.results.scale_col >= 1)
    zkvitr_detail::showycol(a_.results.ai, a_.results.scale_col, a_.results.nwv, unit_);
  if (!final_outliers()) return false;
  if (!ai_matrix()) return false;
  if (!outliers_over_inverse()) return false;
  if (opt(os::kItrMode) != 3 && !scores()) return false;
  if (opt(os::kItrMode) == 3) return true;
  auto t = std::chrono::steady_clock::now();
  const bool ok = update_step();
  if (times_ != nullptr) times_->update += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  return ok;
}

// The update of the variance parameters, then the removal of the
// working-variable column of a zero-valued term parameter that served as
// the scale.
bool Pass::update_step() {
  if (a_.stop_before_update > 0) return fail(a_.stop_before_update);
  const int32_t ng = a_.params.ngamma, m = a_.results.nwv, c = a_.results.scale_col;
  const int64_t mm = kv::packed_size(int64_t{m});
  kv::RealView score = a_.w.sub(lay_.score, std::max(m, 1));
  const int32_t cpar = c >= 1 ? param_of_wv()(c) : 0;
  if (c >= 1) score(c) = 0.0;
  if (cpar >= 1 && a_.structs.nsect + a_.structs.ntr >= 3) a_.params.rgmstr(cpar) = pcode::kFixed;
  // The work arrays of the update (the save areas are the driver's, at
  // the offsets of slots 6 and 7, when the result files ask for them).
  std::vector<double> aicopy(size_t(mm) + 1), wai(size_t(mm + m) + 1), rai(size_t(mm) + 1),
      wscore(size_t(m) + 1), current(size_t(ng) + 1), entry(size_t(ng) + 1),
      tol(size_t(2 * m) + 1), ststat(size_t(std::max(a_.structs.nstruc, 1)));
  int32_t dmax = 1, npmax = 1;
  for (int32_t s = 1; s <= a_.structs.nstruc; ++s) {
    const kv::StructEntry e(a_.structs.struc, s, a_.structs.lstruc);
    if (e.model() != vmodel::kUs) continue;
    dmax = std::max(dmax, e.sfactor() > 0 ? e.size() / e.sfactor() : e.size());
    npmax = std::max(npmax, e.npar());
  }
  std::vector<double> uswork(size_t(npmax + 5 * dmax + 2)), usscore(size_t(npmax), 0.0);
  std::vector<int32_t> pivots(size_t(dmax), 0);
  UpdArgs u;
  u.gammas = a_.params.gammas;
  u.ngamma = ng;
  u.prvgam = a_.params.prvgam;
  u.tgamma = a_.params.tgamma;
  u.rgmstr = a_.params.rgmstr;
  u.geq = a_.params.geq;
  u.gmcon = a_.params.gmcon;
  u.ngmcon = a_.params.ngmcon;
  u.bound = a_.params.bound;
  u.posof = wv_of_param();
  u.parof = param_of_wv();
  u.m = m;
  u.ai = a_.results.ai.sub(1, std::max<int64_t>(mm, 1));
  u.aicopy = kv::RealView(aicopy.data(), int64_t(aicopy.size()), "AI copy");
  u.wai = kv::RealView(wai.data(), int64_t(wai.size()), "working AI");
  u.rai = kv::RealView(rai.data(), int64_t(rai.size()), "restart AI");
  u.wscore = kv::RealView(wscore.data(), int64_t(wscore.size()), "working score");
  u.score = score;
  if (opt(os::kUpdSave) > 0) {
    const int64_t s6 = opt(os::kScoreSave), s7 = opt(os::kAiSave);
    if (s6 >= 1 && s6 + 2 * int64_t{ng} - 1 <= a_.x.size()) u.scoresave = a_.x.sub(s6, 2 * int64_t{ng});
    if (s7 >= 1 && s7 + mm - 1 <= a_.x.size()) u.aisave = a_.x.sub(s7, mm);
  }
  u.nstruc = a_.structs.nstruc;
  u.struc = a_.structs.struc;
  u.lstruc = a_.structs.lstruc;
  u.ststat = kv::RealView(ststat.data(), int64_t(ststat.size()), "structure statistics");
  u.uswork = kv::RealView(uswork.data(), int64_t(uswork.size()), "US work");
  u.usscore = kv::RealView(usscore.data(), int64_t(usscore.size()), "US score");
  u.nfactp = a_.terms.nfactp;
  u.tyfact = a_.terms.tyfact;
  u.nsect = a_.structs.nsect;
  u.sections = a_.structs.sections;
  u.nspat = a_.structs.nspat;
  // The EM update of US blocks reads the solutions and Ci as the scores did.
  const CiStore ci = ci_store();
  u.rlevel = a_.terms.rlevel;
  u.sol = a_.results.sol;
  u.ci = [&ci](int32_t e, int32_t f) { return ci.lower(e, f); };
  u.sigma2 = a_.results.sigma2;
  u.opt = kv::IntView(opt_.data() + 1, kSlots, "option table");
  u.dloglik = a_.optvec(os::kLogLChange);
  u.current = kv::RealView(current.data(), int64_t(current.size()), "current vector");
  u.entry = kv::RealView(entry.data(), int64_t(entry.size()), "entry vector");
  u.tol = kv::RealView(tol.data(), int64_t(tol.size()), "tolerances");
  u.pivots = kv::IntView(pivots.data(), int64_t(pivots.size()), "pivot codes");
  u.count_offset = a_.params.count_offset;
  u.slow = a_.params.slow;
  u.stepsz = a_.params.stepsz;
  const int32_t rpar = a_.structs.sections(2);
  u.excluded = a_.structs.nsect == 1 && rpar >= 1 && rpar <= ng && a_.params.rgmstr(rpar) < pcode::kFixed ? cpar : 0;
  u.nit = a_.nit;
  u.ifault = a_.ifault;
  u.debug = opt(os::kDetail) > 1;
  u.unit = unit_;
  zkvupd(u);
  // The scale at the updated parameters, to first order; a step so large
  // that it would leave no positive scale keeps the one just formed.
  const double moved = a_.results.sigma2 + u.excluded_step;
  a_.results.sigma2next = moved > 0.0 ? moved : a_.results.sigma2;
  a_.params.stepsz = u.stepsz;
  a_.optvec(os::kCounted) = u.counted;
  set_opt(os::kChange, u.change);
  set_opt(os::kAdjusted, u.adjusted);
  // A positive status ends the pass; a negative one counts the singular
  // positions and goes back to the caller with the completed iteration.
  a_.ifault = u.ifault;
  if (u.ifault > 0) return false;
  set_opt(os::kRemovedWv, 0);
  if (cpar >= 1 && cpar <= a_.terms.nfactp) {
    set_opt(os::kRemovedWv, c);
    a_.params.gammas(cpar) = 0.0;
    remove_column(c);
  }
  if (detail_) {
    zkvplt(" Var(g) ", &a_.params.gammas(1), std::max(ng, 1), unit_);
    zkvplt(" Update", wscore.data() + 1, std::max(m, 1), unit_);
  }
  return true;
}

// Column c leaves the working-variable maps and the AI triangle: the later
// rows and columns move up one place.
void Pass::remove_column(int32_t c) {
  const int32_t m = a_.results.nwv;
  int64_t to = 0;
  for (int32_t i = 1; i <= m; ++i) {
    if (i == c) continue;
    for (int32_t j = 1; j <= i; ++j)
      if (j != c) a_.results.ai(++to) = a_.results.ai(kv::packed_lower(i, j));
  }
  itrmap::drop_row(c, a_.params.ngamma, m, wv_of_param(), param_of_wv());
  // The derivative matrices of the denominator df formed in this pass are
  // held by working variable too: they follow, so that matrix r stays the
  // one of the parameter in row r of the matrix the update leaves.
  if (ddf_at_ >= 1) {
    kv::RealView d = a_.x.sub(ddf_at_, int64_t{m + 1} * ltri_);
    if (c < m) std::copy(&d(int64_t{c + 1} * ltri_ + 1), &d(int64_t{m + 1} * ltri_) + 1, &d(int64_t{c} * ltri_ + 1));
    std::fill(&d(int64_t{m} * ltri_ + 1), &d(int64_t{m + 1} * ltri_) + 1, 0.0);
  }
  --a_.results.nwv;
}

// The AI matrix by absorbing the working variables, then the
// sparse inverse over the factor; the triangle is scaled by 1/2 (residual
// parameter fixed) or 1/(2 sigma^2).  Ci and its diagonal (a_.results.pev) are in
// equation order after it.
bool Pass::ai_matrix() {
  WvaArgs v = factored();
  const int64_t slot3 = opt(os::kExtendedAi);
  v.extended = static_cast<int32_t>(slot3);
  if (slot3 >= 1 && slot3 + ltri_ - 1 <= a_.x.size()) {
    v.out = a_.x.sub(slot3, a_.x.size() - slot3 + 1);
    v.nclear = ltri_;
  } else {
    v.extended = 0;
  }
  v.list = &ecode::xdwwll;
  v.counts = &cross_;
  v.capacity = &ecode::lxdwwll;
  v.k = a_.results.nwv;
  v.ai = a_.results.ai;
  const int32_t slices = threads();
  std::vector<double> siwork(size_t(sparse_inverse_words(a_.eqs.neq, area_.neqd, slices)));
  std::vector<double> w(size_t(std::max(a_.results.nwv, a_.eqs.neq)) + 1);
  std::vector<int32_t> flags(size_t(a_.eqs.neq) + 1);
  v.siwork = kv::RealView(siwork.data(), int64_t(siwork.size()), "sparse-inverse work");
  v.w = kv::RealView(w.data(), int64_t(w.size()), "wva work vector");
  v.flags = kv::IntView(flags.data(), int64_t(flags.size()), "wva flags");
  v.nfactp = a_.terms.nfactp;
  v.rlevel = a_.terms.rlevel;
  v.tyfact = a_.terms.tyfact;
  v.nstruc = a_.structs.nstruc;
  v.struc = a_.structs.struc;
  v.lstruc = a_.structs.lstruc;
  v.gammas = a_.params.gammas;
  v.slices = slices;
  v.snode = static_cast<int32_t>(opt(os::kSn));
  v.mode = static_cast<int32_t>(opt(os::kItrMode));
  v.detail = detail_;
  v.unit = unit_;
  // Terms left out or put back change the factor's pattern: found afresh.
  if (a_.wvi_keep != nullptr && (dropped_ || a_.released >= 1)) a_.wvi_keep->forget();
  v.wvi_keep = a_.wvi_keep;
  auto t = std::chrono::steady_clock::now();
  const auto since = [&t] {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - t).count();
    t = now;
    return s;
  };
  const int32_t rc = wva_ai_phase(v);
  if (times_ != nullptr) times_->aiabsorb += since();
  if (rc != 0) return fail(v.ifault);
  if (sparse_inverse(v) != 0) return fail(v.ifault);
  if (times_ != nullptr) times_->inverse += since();
  if (v.extended != slot3) set_opt(os::kExtendedAi, v.extended);
  const int32_t nwv = a_.results.nwv;
  const int64_t ntri = kv::packed_size(int64_t{nwv});
  if (detail_ || detail2_) zkvplt(" AIabs ", &a_.results.ai(1), static_cast<int32_t>(ntri), unit_);
  if (detail_ && a_.results.scale_col >= 1) zkvitr_detail::showycol(a_.results.ai, a_.results.scale_col, nwv, unit_);
  const double f = a_.params.rgmstr(a_.structs.sections(2)) == pcode::kFixed ? 0.5 : 0.5 / a_.results.sigma2;
  for (int64_t x = 1; x <= ntri; ++x) a_.results.ai(x) *= f;
  if (detail_) zkvtme(unit_, " Ci reordered");
  return true;
}

// The factored equations as the AI matrix and the sparse inverse read them.
WvaArgs Pass::factored() {
  WvaArgs v;
  set_area(v, area_.view());
  v.order = order_area();
  v.ptr = a_.eqs.rowptr.sub(1, a_.eqs.neq);
  v.d = a_.results.pev;
  v.nswap = nswap_;
  return v;
}

FactorView Pass::factor_view(std::vector<int32_t>& dpos) const {
  dpos.assign(size_t(std::max(area_.neqd, 1)), 0);
  kv::IntView dv(dpos.data(), int64_t(dpos.size()), "dense positions");
  dense_positions(order_area(), area_.neqd, dv);
  const EqAreaView e = area_.view();
  return FactorView{e.dense, e.values, e.pairs, a_.eqs.rowptr.sub(1, a_.eqs.neq), a_.results.pev, dv, e.neqd, e.neq};
}

// Ci as the sparse inverse left it, for the scores and the update.
CiStore Pass::ci_store() const {
  CiStore ci;
  ci.dense = area_.value.sub(1, ltri_);
  ci.nodes = area_.nodes;
  ci.pairs = area_.pairs;
  ci.ptr = a_.eqs.rowptr.sub(1, a_.eqs.neq);
  ci.d = a_.results.pev;
  ci.neqd = area_.neqd;
  ci.neq = a_.eqs.neq;
  return ci;
}

// The scores of the G and R structures from Ci, the
// rescaled working variable, then the quadratic part of every score from
// the scale column of the AI matrix.
bool Pass::scores() {
  const int32_t nwv = a_.results.nwv;
  kv::RealView score = a_.w.sub(lay_.score, std::max(nwv, 1));
  for (int32_t j = 1; j <= nwv; ++j) score(j) = 0.0;
  // Ci as the sparse inverse left it.
  CiStore ci = ci_store();
  int64_t sumq = 1;
  for (int32_t q = 1; q <= a_.structs.nstruc; ++q)
    sumq += kv::StructEntry(a_.structs.struc, q, a_.structs.lstruc).size();
  std::vector<int32_t> scan(size_t(sumq), 0);
  ScoreRows src;
  src.struc = a_.structs.struc;
  src.lstruc = a_.structs.lstruc;
  src.chandles = a_.structs.chandles;
  src.phandles = a_.structs.phandles;
  src.store = a_.w;
  src.lcainv = a_.structs.lcainv;
  src.relvals = rec_values();
  src.relints = rec_ints();
  src.scan = kv::IntView(scan.data(), sumq, "scan");
  const kv::RealView trace = a_.w.sub(lay_.trace, std::max(a_.params.ngamma, 1));
  const auto t0 = std::chrono::steady_clock::now();
  {
    ScgArgs g;
    g.wvnum = wv_of_param();
    g.nfactp = a_.terms.nfactp;
    g.rlevel = a_.terms.rlevel;
    g.submds = a_.terms.submds;
    g.submod = a_.terms.submod;
    g.gammas = a_.params.gammas;
    g.tyfact = a_.terms.tyfact;
    g.ci = &ci;
    g.order = order_area();
    g.src = &src;
    g.trace = trace;
    // The blocks of working-variable work are free again after the AI matrix.
    g.sarea = a_.w.sub(lay_.b, lay_.m);
    g.marea = a_.w.sub(lay_.b2, lay_.lenwk);
    g.score = score;
    g.debug = detail_;
    g.unit = unit_;
    zkvscg(g);
    if (g.status != 0) return fail(g.status);
  }
  if (detail_) zkvtme(unit_, " Gscore done");
  {
    ScrArgs r;
    r.nsect = a_.structs.nsect;
    r.sections = a_.structs.sections;
    r.nspat = a_.structs.nspat;
    r.src = &src;
    r.gammas = a_.params.gammas;
    r.rgmstr = a_.params.rgmstr;
    r.wvnum = wv_of_param();
    r.score = score;
    r.trace = trace;
    r.coef = a_.eqs.coef;
    r.eqn = a_.eqs.eqn;
    r.key = a_.eqs.key;
    r.missing = a_.eqs.missing;
    r.order = order_area();
    r.ci = &ci;
    r.necode = a_.structs.necode;
    if (a_.structs.necode >= 1) {
      const int64_t nu = a_.eqs.nrow / std::max(a_.structs.ntr, 1);
      r.patterns = kv::Int64View(ecode::lecode.v.data(), ecode::lecode.v.size(), "patterns");
      r.patld = static_cast<int32_t>(ecode::lecode.rows);
      r.unitcode = kv::IntView(ints(a_.w, pattop_, (nu + 1) / 2 + 1).data(), nu, "unit codes");
    }
    r.ntr = a_.structs.ntr;
    r.adji = static_cast<int32_t>(opt(os::kDfCorrection));
    r.adjr = a_.optvec(os::kDfAdjust);
    r.wsum = opt(os::kWeights) >= 1 ? a_.results.wtsum : 0.0;
    r.weights = roots_ >= 1 ? roots_ - 1 : 0;
    r.lenwk = lay_.lenwk;
    // The sparse accumulation takes the node words below the inverse,
    // which sits at the top of the node area after the sparse inverse.
    const int64_t room = a_.eqs.neq > area_.neqd ? a_.eqs.rowptr(area_.neqd) : 0;
    r.room = area_.nodes.sub(1, room);
    r.threads = threads();
    // Terms left out or put back change the design's rows: formed afresh.
    if (a_.rscore_keep != nullptr && (dropped_ || a_.released >= 1)) a_.rscore_keep->forget();
    r.keep = a_.rscore_keep;
    r.debug = detail_;
    r.unit = unit_;
    zkvscr(r);
    if (r.status != 0) return fail(r.status);
  }
  if (times_ != nullptr)
    times_->scores += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (detail_) zkvtme(unit_, " Score formed");
  // A working variable rescaled on request.
  const int64_t k = opt(os::kAiWeights);
  const double f = a_.optvec(os::kAiValue);
  if (k >= 1 && nwv >= k && f > 0.0) {
    for (int64_t j = 1; j <= k; ++j) a_.results.ai(kv::packed_lower(k, j)) *= f;
    for (int64_t i = k; i <= nwv; ++i) a_.results.ai(kv::packed_lower(i, k)) *= f;
    if (detail_) units::write_line(unit_, " Scale working variable " + list(k) + list(f));
  }
  if (opt(os::kOrderCache) == 1 && a_.nit == 1) units::write_line(units::kScreen, "R");
  quadratic_part();
  return true;
}

// Every score gains its quadratic part y'P dV P y / 2 from the
// scale column c of the AI matrix, whose elements are then divided by
// sigma^2 (AI(c, c) twice: it stands for y'Py / sigma^2).
void Pass::quadratic_part() {
  const int32_t nwv = a_.results.nwv, c = a_.results.scale_col;
  if (c < 1 || c > nwv) return;
  const double s2 = a_.results.sigma2;
  kv::RealView score = a_.w.sub(lay_.score, std::max(nwv, 1));
  a_.results.ai(kv::packed_lower(c, c)) /= s2;
  for (int32_t j = 1; j <= std::min(c - 1, nwv); ++j) {
    score(j) += a_.results.ai(kv::packed_lower(c, j));
    a_.results.ai(kv::packed_lower(c, j)) /= s2;
  }
  for (int32_t j = c; j <= nwv; ++j) {
    score(j) += a_.results.ai(kv::packed_lower(j, c));
    a_.results.ai(kv::packed_lower(j, c)) /= s2;
  }
  if (detail_)
    zkvplt(" AveInfm ", &a_.results.ai(1), static_cast<int32_t>(kv::packed_size(int64_t{nwv})), unit_);
}

// The outlier statistics of the final iteration, which need the
// factorised equations before the AI absorption overwrites the factor.
// A failure ends the pass with the routine's status.
bool Pass::final_outliers() {
  outlier_scale_ = a_.params.rgmstr(a_.structs.sections(2)) == pcode::kFixed ? 1.0 : a_.results.sigma2;
  if (opt(os::kFinal) < 1) return true;
  const bool rie = opt(os::kResCols) >= 2 && a_.nit < 2000 && a_.structs.ntr == 1;
  const bool giua = opt(os::kOut) >= 2 && a_.structs.nstruc >= 1;
  if (!rie && !giua) return true;
  // The factor as the routines read it, for the length of their calls.
  std::vector<int32_t> dpos;
  const FactorView fac = factor_view(dpos);
  StructRows src = rows();
  int64_t sumq = 1;
  for (int32_t s = 1; s <= a_.structs.nstruc; ++s)
    sumq += kv::StructEntry(a_.structs.struc, s, a_.structs.lstruc).size();
  std::vector<int32_t> scan(size_t(sumq), 0);
  src.scan = kv::IntView(scan.data(), sumq, "scan pointers");
  later_.clear();
  const ItrFactor f{fac, order_area(), src, roots_ >= 1 ? roots_ - 1 : 0, &later_, kv::PairView{}};
  a_.factor = &f;
  struct Unset {
    ItrArgs& a;
    ~Unset() { a.factor = nullptr; }
  } unset{a_};
  if (rie) {
    if (itrhooks::zkvrie == nullptr) return fail(hook_missing("zkvrie", fault::kNoRie));
    if (const int32_t st = itrhooks::zkvrie(a_, opt_[size_t(os::kResCols)]); st != 0) return fail(st);
    if (a_.ifault != 0) return false;
    if (log_) zkvtme(unit_, " Final AOM Rie done");
  }
  if (giua) {
    if (itrhooks::zkvgiua == nullptr) return fail(hook_missing("zkvgiua", fault::kNoGiua));
    if (const int32_t st = itrhooks::zkvgiua(a_, opt_[size_t(os::kOut)], outlier_scale_); st != 0)
      return fail(st);
    if (log_) zkvtme(unit_, " Final AOM Giu done");
  }
  return true;
}

// The quadratic forms that the outlier statistics (final_outliers()) left for the
// sparse inverse (elements on the factor's pattern), applied as soon as
// the inverse is in equation order.
bool Pass::outliers_over_inverse() {
  if (later_.req.empty()) return true;
  const auto t0 = std::chrono::steady_clock::now();
  const CiStore ci = ci_store();
  if (!apply_quadratics(ci, later_)) {
    later_.clear();
    zkverror("Outlier statistics: an element of C-inverse on the factor's pattern is not stored", errlev::kError);
    return fail(fault::kWvaInverse);
  }
  if (times_ != nullptr)
    times_->later += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return true;
}

// The end of the pass: the words it reports, the outlier statistics of a
// completed final iteration without structures, the option table back.
void Pass::finish(bool completed) {
  if (have_fe_) {
    set_opt(os::kTopTaken, a_.lx - fe_);
    set_opt(os::kTopZero, 0);
    a_.eqs.rowptr(int64_t{a_.eqs.neq} + 1) = ltri_ + area_.maxlx + 1;
  }
  // Iterations that form no scores (os::kItrMode 3) skip the steps after the
  // AI matrix, these statistics with them.
  if (completed && opt(os::kItrMode) != 3)
    if (const int32_t st = zkvitr_detail::outliers_without_structures(
            a_, opt(os::kFinal), opt_[size_t(os::kOut)], outlier_scale_);
        st != 0)
      fail(st);
  if (!copy_back_) return;
  const int64_t n = std::min<int64_t>(kSlots, a_.aiopt.size());
  for (int64_t i = 1; i <= n; ++i) a_.aiopt(i) = opt_[size_t(i)];
}

// Seconds since t, and t moved on.
double lap(std::chrono::steady_clock::time_point& t) {
  const auto now = std::chrono::steady_clock::now();
  const double s = std::chrono::duration<double>(now - t).count();
  t = now;
  return s;
}

void Pass::run() {
  ItrTimes spare;
  ItrTimes& tm = a_.times != nullptr ? *a_.times : spare;
  times_ = &tm;
  auto t = std::chrono::steady_clock::now();
  for (;;) {
    start();
    // An order left by an earlier call counts only when it looks whole.
    order_in_place_ = false;
    if (opt(os::kOrderWords) >= 1 && a_.nit >= 1) {
      const int64_t op = a_.lx - opt(os::kOrderWords);
      if (op >= 1 && op + a_.eqs.neq - 1 <= a_.lx) {
        kv::PairView o = pairs(a_.w, op, a_.eqs.neq);
        order_in_place_ = o(2, 1) == 1 || o(2, std::max(a_.eqs.neqd, 1)) == std::max(a_.eqs.neqd, 1);
        if (detail_) {
          std::string line = diagtag::kOrderInPlace;
          for (int32_t p = 1; p <= std::min(a_.eqs.neq, 10); ++p) line += list(o(2, p));
          units::write_line(unit_, line);
        }
      }
    }
    if (opt(os::kFinal) >= 1 && log_) zkvtme(unit_, " Final Started");
    bool ok = scale_and_split() && first_iteration() && weights();
    if (ok) {
      ok = ddf_request();
      lap(t);
      ok = ok && structures();
      tm.structures += lap(t);
      ok = ok && term_equations() && dense_part() && assembly();
      tm.assembly += lap(t);
    }
    if (ok && opt(os::kItrMode) >= 4 && a_.nit == 1) {
      iterative();
      ok = false;
    }
    if (ok) ok = ordering();
    tm.ordering += lap(t);
    if (ok) {
      const Absorbed r = absorption();
      tm.factorisation += lap(t);
      if (r == Absorbed::restart) {
        restarted_ = true;
        continue;
      }
      ok = r == Absorbed::go_on;
    }
    ok = ok && after_absorption() && degrees_of_freedom();
    tm.rest += lap(t);
    ok = ok && g_rows();
    tm.working += lap(t);
    ok = ok && loglikelihood() && predictions();
    tm.rest += lap(t);
    ok = ok && working_variables();
    tm.working += lap(t);
    // The AI matrix, the inverse, the scores and the update time themselves
    // inside.
    const double before = tm.aiabsorb + tm.inverse + tm.scores + tm.update;
    ok = ok && later_steps();
    tm.rest += lap(t) - (tm.aiabsorb + tm.inverse + tm.scores + tm.update - before);
    finish(ok);
    return;
  }
}

}  // namespace

namespace zkvitr_detail {

void showycol(kv::RealView ai, int32_t c, int32_t nwv, int32_t unit) {
  std::string line = " Y row " + list(c);
  for (int64_t j = 1; j <= c; ++j) line += list(ai(kv::packed_lower(int64_t{c}, j)));
  for (int64_t i = c + 1; i <= nwv; ++i) line += list(ai(kv::packed_lower(i, int64_t{c})));
  units::write_line(unit, line);
}

int32_t outliers_without_structures(ItrArgs& a, int64_t final_slot, int32_t& out_slot,
                                    double scale) {
  if (final_slot < 1 || out_slot < 2 || a.structs.nstruc >= 1) return 0;
  if (itrhooks::zkvgiud == nullptr) return hook_missing("zkvgiud", fault::kNoGiud);
  return itrhooks::zkvgiud(a, out_slot, scale);
}

}  // namespace zkvitr_detail

void zkvitr(ItrArgs& a) {
  Pass p(a);
  p.run();
}

namespace itrmap {

int32_t term_scale_parameter(kv::RealView gammas, kv::IntView tgamma, int32_t ngamma, int32_t nfactp,
                             int32_t nsect) {
  if (nsect < 2) return 0;
  for (int32_t i = 1; i <= std::min(nfactp, ngamma); ++i)
    if (tgamma(i) == 0 && gammas(i) == 0.0) return i;
  return 0;
}

int32_t ai_rows(kv::RealView gammas, int32_t ngamma, int32_t nfactp, int32_t scale_par, double missing,
                kv::IntView row, kv::IntView par) {
  int32_t n = 0;
  for (int32_t k = 1; k <= ngamma; ++k) {
    row(k) = 0;
    par(k) = 0;
  }
  for (int32_t k = 1; k <= ngamma; ++k) {
    if (gammas(k) == missing) continue;
    if (gammas(k) != 0.0 || k > nfactp || k == scale_par) {
      row(k) = ++n;
      par(n) = k;
    }
  }
  return n;
}

void drop_row(int32_t c, int32_t ngamma, int32_t n, kv::IntView row, kv::IntView par) {
  if (c < 1 || c > n) return;
  for (int32_t k = 1; k <= ngamma; ++k) {
    if (row(k) == c) row(k) = 0;
    else if (row(k) > c) --row(k);
  }
  for (int32_t j = c; j < n; ++j) par(j) = par(j + 1);
  par(n) = 0;
}

}  // namespace itrmap
