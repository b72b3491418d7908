// The state of one REML iteration (zkvitr) and its steps, shared by the
// files that define them: iteration.cpp (the run and most steps),
// itrassembly.cpp (the assembly), wvpass.cpp (the working variables),
// itrupdate.cpp (the update, the AI matrix and the scores) and itrargs.cpp
// (the argument structs of the steps' routines, filled from the state).
// Not for use outside src/reml.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <new>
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
#include "foundation/termcode.h"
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
#include "reml/itrargs.h"
#include "reml/iteration.h"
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

namespace itrpass {

using kv::ffmt::list;
namespace diagtag = kv::diagtag;
namespace units = kv::units;
namespace os = optslot;

inline constexpr int32_t kSlots = 80;
inline constexpr int32_t kDroppedSubmodel = 11;

// A routine of a higher part of the program that the start-up has not
// connected: an Error and its status, never a silent skip.
inline int32_t hook_missing(const char* name, int32_t status) {
  zkverror(std::string(name) + " is not connected in this build", errlev::kError);
  return status;
}

// Words of W seen as 32-bit integers (two per word) or as pairs (one per word).
inline kv::IntView ints(kv::RealView w, int64_t first, int64_t words) {
  return kv::IntView(reinterpret_cast<int32_t*>(w.sub(first, words).data()), 2 * words, "W ints");
}
inline kv::PairView pairs(kv::RealView w, int64_t first, int64_t words) {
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
  // Whether an XFA component at an end of its term has a specific variance
  // that is 0 now and was not in the last pass, or the reverse.
  bool zero_psi_changed() const;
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

  // The argument builders (itrargs.cpp): each fills a routine's struct from
  // the state of the pass, with its work arrays in the scratch it is given.
  // Section sec of the residual, whose records follow rec0 and units unit0.
  XxsArgs section_args(int32_t sec, int64_t rec0, int64_t unit0, const AssemblyScratch& scr);
  XxgArgs ginverse_args(AsmPattern* pattern, const AssemblyScratch& scr);
  // The update, with the scores, the parameter whose working variable is the
  // scale (0: none) and Ci for the EM update of US blocks.
  UpdArgs update_args(UpdateScratch& s, kv::RealView score, int32_t cpar, const CiStore& ci);
  // The AI matrix; extended_at: where the extended AI matrix goes (0: none).
  WvaArgs ai_args(AiScratch& s, int64_t extended_at);
  // The structure rows as the scores read them, over the scan pointers.
  ScoreRows score_rows(std::vector<int32_t>& scan) const;
  ScgArgs gscore_args(CiStore& ci, ScoreRows& src, kv::RealView trace, kv::RealView score) const;
  ScrArgs rscore_args(CiStore& ci, ScoreRows& src, kv::RealView trace, kv::RealView score) const;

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
  void set_opt(int slot, int64_t v) { opt_[size_t(slot)] = v; }
  // The routines the pass calls read and write 32-bit option slots (the
  // update's table, the absorption's tolerance and export slots, the
  // outlier hooks' slots).  They get a narrow copy of slots first ..
  // first + count - 1, and widen() takes back only the slots they changed,
  // so that a 64-bit workspace offset held in another slot is never cut.
  kv::IntView narrow(int first, int count) {
    for (int i = first; i < first + count; ++i) narrow_[size_t(i)] = static_cast<int32_t>(opt_[size_t(i)]);
    return kv::IntView(&narrow_[size_t(first)], count, "option slots");
  }
  void widen(int first, int count) {
    for (int i = first; i < first + count; ++i)
      if (narrow_[size_t(i)] != static_cast<int32_t>(opt_[size_t(i)])) opt_[size_t(i)] = narrow_[size_t(i)];
  }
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
  // The option table of the pass: 64-bit, as the caller's, because some
  // slots hold workspace offsets (the weights' roots, the words taken).
  std::array<int64_t, kSlots + 1> opt_{};
  std::array<int32_t, kSlots + 1> narrow_{};
  bool detail_ = false, detail2_ = false, log_ = false;
  int32_t unit_ = units::kLog;
  WorkLayout lay_;
  int64_t freetop_ = 0;   // the free top as the reservations lower it
  int64_t fe_ = 0;        // free top after the reservations, less NEQ
  int64_t pattop_ = 0;    // P: the unit codes from here up
  int64_t unitwords_ = 0; // words of the unit codes
  int64_t roots_ = 0;     // square roots of the weights (0: none)
  double logsum_ = 0.0;   // S: sum of log sqrt(w)
  double yry_ = 0.0;      // y'R^-1 y as assembled, before the absorption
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

}  // namespace itrpass
