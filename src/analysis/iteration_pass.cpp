// zkvitr over the tables the job set-up left in the workspace: the design
// rows at workdp::kyxz and istar8::kfbase with the record keys at
// workdp::key, the term, structure and section tables, the parameters, the
// result areas (solutions, prediction-error values, residuals, AI matrix)
// that the set-up carved from the top, and the work area W from
// workdp::lxbase up to the solutions.  Offsets count from the set-up base
// (the workspace the analysis received, xk); those in the external-matrix
// records from the whole workspace.  The private tables of the
// cycle (order work array, row pointers, six words per structure and per
// parameter) live here from one pass to the next.
#include "analysis/iteration_pass.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/faultcodes.h"
#include "foundation/largepages.h"
#include "foundation/stagetimes.h"
#include "mme/asmpattern.h"
#include "reml/iteration.h"
#include "reml/rscores.h"
#include "setup/final_adapters.h"
#include "setup/steps.h"

namespace kv::analysis {
namespace {

class ZkvitrPass final : public IterationPass {
 public:
  ~ZkvitrPass() override {
    last_factor_rows = kv::Int64View();
    last_structure_handles = kv::Int64View();
    last_ai_parameters = kv::IntView();
  }
  int32_t begin(const CycleArgs&) override {
    try {
      const int32_t neq = std::max(workin::neq, 1);
      ordwork_.assign(size_t(2 * neq + 1), 0);
      ordwork_[0] = -1;
      rowptr_.assign(size_t(neq + 1), 0);
      chandles_.assign(size_t(6 * std::max(workin::nstruc, 1)), 0);
      phandles_.assign(size_t(6 * std::max(workin::ngamma, 1)), 0);
      termsect_.assign(size_t(std::max(workin::nfactp, 1)), 0);
      kv::assign_large(key_, size_t(std::max(workin::nrow, 1)), int64_t{0});
      pattern_.forget();
      rscore_keep_.forget();
      wvi_keep_.forget();
    } catch (const std::bad_alloc&) {
      workin::ifault = kv::kInsufficientWorkspace;
      return 1;
    }
    return 0;
  }

  void release_term(const CycleArgs&, int32_t t) override { released_ = t; }

  void run(const CycleArgs& c) override {
    const auto t0 = std::chrono::steady_clock::now();
    ItrArgs a;
    bind(c, a);
    // The scale comes in as the last iteration left it (the imputation
    // draws and the adjustment term of the derivative matrices read it
    // before this iteration sets its own).
    a.results.sigma2 = workdp::sigma2;
    a.results.sigma2next = kv::kMissing;
    a.stop_before_update = stop_before_update;
    ItrTimes tm;
    a.times = &tm;
    zkvitr(a);
    a.times = nullptr;
    add_stages(tm);
    // Results back into the blocks.
    workdp::loglik = a.results.loglik;
    workdp::sigma2 = a.results.sigma2;
    workdp::sigma2next = a.results.sigma2next != kv::kMissing ? a.results.sigma2next : a.results.sigma2;
    workdp::stepsz = a.params.stepsz;
    workdp::xdxdet = a.results.xdxdet;
    workin::nedf = a.results.nedf;
    workin::nwv = a.results.nwv;
    workin::nsing = a.results.nsing;
    workin::necode = a.structs.necode;
    workin::ifault = a.ifault;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  // The phases of the iteration into the run's stage profile.
  static void add_stages(const ItrTimes& tm) {
    namespace st = kv::stages;
    st::add(st::assembly, tm.structures + tm.assembly);
    st::add(st::ordering, tm.ordering);
    st::add(st::factorisation, tm.factorisation);
    st::add(st::inverse, tm.inverse);
    st::add(st::scores, tm.scores);
    // The AI matrix: the G-inverse update rows and the working variables,
    // their absorption; with it the parameter update.
    st::add(st::ai, tm.working + tm.aiabsorb + tm.update);
    st::add(st::other, tm.rest + tm.later);
  }

  void bind(const CycleArgs& c, ItrArgs& a) {
    const int32_t neq = workin::neq, nrow = workin::nrow, nt = workin::nfactp, ng = workin::ngamma;
    a.eqs.neq = neq;
    a.eqs.nrow = nrow;
    a.eqs.neqd = std::max(workin::neqd, 1);
    a.eqs.coef = c.xk.sub(workdp::kyxz + 1, int64_t{workin::lyxz} + 1);  // the last row closed by a 0
    a.eqs.eqn = c.xik.sub(istar8::kfbase + 1, int64_t{workin::lyxz} + 1);  // the last row closed by a 0
    for (int32_t r = 1; r <= nrow; ++r) key_[size_t(r - 1)] = c.xik(workdp::key + r);
    a.eqs.key = kv::Int64View(key_.data(), int64_t(key_.size()), "record keys");
    a.eqs.ordwork = kv::Int64View(ordwork_.data(), int64_t(ordwork_.size()), "order work");
    a.eqs.rowptr = kv::Int64View(rowptr_.data(), int64_t(rowptr_.size()), "factor rows");
    last_factor_rows = a.eqs.rowptr;
    a.terms.nfactp = nt;
    a.terms.rlevel = smllcm::rlevel.view().sub(1, std::max(nt, 1));
    a.terms.tyfact = c.xik.sub(workin::tyfact + 1, std::max(nt, 1));
    a.terms.submds = c.xik.sub(static_cast<int64_t>(workdp::submds) + 1, std::max(nt, 1));
    a.terms.submod = workin::submod;
    a.terms.termsect = kv::IntView(termsect_.data(), int64_t(termsect_.size()), "term sections");
    a.terms.levels = a.terms.rlevel;  // a simple term has one equation per level
    a.terms.noeff = smllcm::noeff.view().sub(1, std::max(nt, 1));
    a.terms.yssqu = smllcm::yssqu.view().sub(1, std::max(nt, 1));
    a.structs.nspat = workin::nspat;
    a.structs.nsect = workin::nsect;
    a.structs.sections = c.xik.sub(workin::ksect + 1, 3 * std::max(workin::nsect, 1));
    a.structs.ntr = facode::ntr;
    a.structs.necode = workin::necode;
    a.structs.nainv = workin::nainv;
    a.x = c.xk;
    a.xi = c.xik;
    a.structs.recx = c.x;
    a.structs.recxi = c.xi;
    a.lxbase = workdp::lxbase;
    a.structs.nstruc = workin::nstruc;
    a.structs.struc = c.xik.sub(workin::kstruc + 1, std::max<int64_t>(int64_t{workin::lstruc} * workin::nstruc, 1));
    a.structs.lstruc = workin::lstruc;
    a.structs.phandles = kv::Int64View(phandles_.data(), int64_t(phandles_.size()), "parameter handles");
    a.structs.chandles = kv::Int64View(chandles_.data(), int64_t(chandles_.size()), "structure handles");
    last_structure_handles = a.structs.chandles;
    a.params.ngamma = ng;
    a.params.gammas = facode::gammas.view().sub(1, std::max(ng, 1));
    a.params.prvgam = workdp::prvgam.view().sub(1, std::max(ng, 1));
    a.params.tgamma = c.xik.sub(static_cast<int64_t>(workdp::tgamma), std::max(ng, 1));
    a.params.rgmstr = facode::rgmstr.view().sub(1, std::max(ng, 1));
    // The equated parameters (the relationship heads) and their scales,
    // with the VCM model area behind the scales, as the set-up left them.
    if (ng > 0 && workin::kgeq >= 0 && workin::gmcon > 0) {
      a.params.geq = c.xik.sub(int64_t{workin::kgeq} + 1, ng);
      const int64_t words = ng + kv::setup::vcm_area_words(a.params.geq, c.xk.sub(workin::gmcon, int64_t{ng} + 1));
      a.params.gmcon = c.xk.sub(workin::gmcon, words);
      a.params.ngmcon = workin::ngmcon;
    }
    a.params.stepsz = workdp::stepsz;
    // !SLOW n: the step size recovers by 0.1/n per update.
    a.params.slow = workin::update;
    // Equation e of the iteration (1 the response row) is word lsoln + e - 1
    // and lpev + e - 1: the set-up gave both areas the response row's word.
    a.results.sol = c.xk.sub(istar8::lsoln, 3 * int64_t{std::max(neq, 1)});
    a.results.pev = c.xk.sub(istar8::lpev, std::max(neq, 1));
    if (istar8::lres > 0) a.results.res = c.xk.sub(istar8::lres + 1, 3 * int64_t{std::max(nrow, 1)});
    a.results.ai = c.xk.sub(istar8::lai + 1, std::max<int64_t>(int64_t{ng} * (ng + 3) / 2, 1));
    wvpar_.assign(size_t(std::max(ng, 1)), 0);
    a.results.wvpar = kv::IntView(wvpar_.data(), ng, "parameter of AI row");
    last_ai_parameters = a.results.wvpar;
    // W: from the next free word up to the word below the lowest result area.
    const int64_t first = kv::setup::analysis_areas_bottom();
    a.lx = std::max<int64_t>(first - workdp::lxbase, 1);
    a.w = c.xk.sub(workdp::lxbase, a.lx);
    a.w64 = kv::Int64View(reinterpret_cast<int64_t*>(a.w.data()), a.lx, "W64");
    a.pattern = &pattern_;
    a.rscore_keep = &rscore_keep_;
    a.wvi_keep = &wvi_keep_;
    a.released = released_;
    released_ = 0;
    a.nit = workin::nit;
    a.aiopt = workdp::aiopt.view();
    a.optvec = workdp::optvec.view();
    a.ladr = workdp::ladr.view();
  }

  std::vector<int64_t> ordwork_, rowptr_, chandles_, phandles_, key_;
  AsmPattern pattern_;    // the residual cross-products' pattern of the last pass
  RscoreKeep rscore_keep_;  // the R scores' entries of the design of the last pass
  WviKeep wvi_keep_;      // the places of the last pass's factor entries in Ci's rows
  int32_t released_ = 0;  // a term put back since the last pass
  std::vector<int32_t> wvpar_;  // the parameter of each AI row of the last pass
  std::vector<int32_t> termsect_;
};

}  // namespace

std::unique_ptr<IterationPass> make_zkvitr_pass() { return std::make_unique<ZkvitrPass>(); }

}  // namespace kv::analysis
