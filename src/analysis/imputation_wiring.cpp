// Adapter of the imputation routines (imputation.h) reached from the
// cycle's link `impute_step`: stage 0 the set-up before the first
// iteration (submodel table, saved responses, blocks), 1 before the REML
// iteration of a submodel step, 2 after it, 3 after the last submodel of an
// iteration, 4 after the iterations.  The blocks live here for the cycle.
// Solutions (and drawn deviations) at istar8::lsoln, prediction-error
// values at istar8::lpev (equation e at offset + e - 1).
#include <algorithm>

#include "analysis/cycle_links.h"
#include "analysis/imputation.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/zkkcrn.h"
#include "foundation/iterlimit.h"
#include "foundation/optslots.h"
#include "foundation/random.h"
#include "foundation/text.h"

namespace kv::analysis {
namespace {

namespace im = kv::impute;

struct ImputeCycle {
  im::SubmodelTable table;
  im::Blocks blocks;
  std::vector<double> ysave;
  std::vector<std::vector<int32_t>> copies;
  bool copies_filled = false;
  int32_t R = 0;
};
ImputeCycle cyc;

std::string base_name() {
  const std::string_view y = alphacommon::ylabel.view();
  return std::string(kv::rtrim(y.substr(0, y.find("  "))));
}

kv::RealView design_coef(const CycleArgs& c) { return c.xk.sub(workdp::kyxz + 1, int64_t{workin::lyxz} + 1); }
kv::IntView design_eqn(const CycleArgs& c) { return c.xik.sub(istar8::kfbase + 1, int64_t{workin::lyxz} + 1); }
kv::IntView design_key(const CycleArgs& c) { return c.xik.sub(workdp::key + 1, std::max(workin::nrow, 1)); }
kv::RealView solutions(const CycleArgs& c) { return c.xk.sub(istar8::lsoln, 2 * int64_t{std::max(workin::neq, 1)}); }
kv::RealView pevs(const CycleArgs& c) { return c.xk.sub(istar8::lpev, std::max(workin::neq, 1)); }

// Stage 0: the submodel table from the terms in equation order, the saved
// responses, the cleared blocks.
void setup(const CycleArgs& c) {
  const int32_t S = std::max(workin::impmod, 1);
  cyc = ImputeCycle{};
  cyc.table.f.assign(size_t(S), 0);
  cyc.table.l.assign(size_t(S), 0);
  int32_t e = 1;
  for (int32_t k = 1; k <= workin::nfactp; ++k) {
    const int32_t sm = c.xik(static_cast<int64_t>(workdp::submds) + k);
    const int32_t first = e + 1;
    e += smllcm::rlevel(k);
    if (sm < 1 || sm > S || smllcm::rlevel(k) <= 0) continue;
    if (cyc.table.f[size_t(sm - 1)] == 0) cyc.table.f[size_t(sm - 1)] = first - 1;
    cyc.table.l[size_t(sm - 1)] = e;
  }
  cyc.blocks.size(workin::neq, workin::ngamma);
  const kv::RealView coef = design_coef(c);
  const kv::IntView key = design_key(c);
  for (int32_t r = 1; r <= workin::nrow; ++r) cyc.ysave.push_back(coef(int64_t{key(r)} + 1));
  cyc.copies.assign(size_t(S), {});
  // The deviations are drawn from the normal-variate stream of the run.
  if (zkkcrn::irseq < 1) zkkcrn::irseq = 1;
  int32_t used = 0;
  zkursi(0, zkkcrn::irseq, used);
  kv::RealView sol = solutions(c);
  for (int64_t i = 1; i <= sol.size(); ++i) sol(i) = 0.0;
}

// Stage 1: the next submodel with terms; its range for the absorption; the
// adjusted responses.
void step_before(const CycleArgs& c) {
  while (!cyc.table.has_terms(workin::submod) && workin::submod < workin::impmod) ++workin::submod;
  const int32_t s = workin::submod;
  workdp::aiopt(optslot::kImpute) = cyc.table.has_terms(s) ? cyc.table.f[size_t(s - 1)] : 0;
  workdp::aiopt(optslot::kImpute2) = cyc.table.has_terms(s) ? cyc.table.l[size_t(s - 1)] : 0;
  im::ImpyCall y;
  y.s = s;
  y.table = &cyc.table;
  y.n = workin::neq;
  y.nrow = workin::nrow;
  y.ysave = kv::RealView(cyc.ysave.data(), int64_t(cyc.ysave.size()), "saved responses");
  y.coef = design_coef(c);
  y.eqn = design_eqn(c);
  y.key = design_key(c);
  y.b0 = cyc.blocks.b(cyc.blocks.B0);
  y.copies = &cyc.copies;
  y.copies_filled = &cyc.copies_filled;
  y.rgmstr = facode::rgmstr.view().sub(1, std::max(workin::ngamma, 1));
  im::zkvimpy(y);
}

}  // namespace

int32_t wired_impute_step(const CycleArgs& c, int32_t stage) {
  const int32_t n = workin::neq;
  switch (stage) {
    case 0: setup(c); return 0;
    case 1: step_before(c); return 0;
    case 2: {
      const int32_t s = workin::submod;
      if (workin::nit >= 2 && cyc.table.has_terms(s))
        im::zkvimpaccum(cyc.table.f[size_t(s - 1)] + 1, cyc.table.l[size_t(s - 1)], cyc.blocks, solutions(c), pevs(c),
                        n, workdp::sigma2, workin::nit > workin::impute);
      return 0;
    }
    case 3: {
      im::ImpsCall p;
      p.nit = workin::nit;
      p.n = n;
      p.impute = workin::impute;
      p.imregress = workin::imregress;
      p.G = workin::ngamma;
      p.S = solutions(c);
      p.pev = pevs(c);
      p.prvgam = workdp::prvgam.view();
      p.gammas = facode::gammas.view();
      p.blocks = &cyc.blocks;
      p.R = &cyc.R;
      p.sigma2 = workdp::sigma2;
      p.base = base_name();
      im::zkvimps(p);
      return 0;
    }
    case 4: {
      if (cyc.R < 2) return 0;
      im::ImptCall t;
      t.S = solutions(c);
      t.pev = pevs(c);
      t.blocks = &cyc.blocks;
      t.sigma2 = &workdp::sigma2;
      t.n = n;
      t.R = cyc.R;
      t.G = workin::ngamma;
      t.gammas = facode::gammas.view();
      im::zkvimpt(t);
      workdp::sigma2next = workdp::sigma2;  // the averaged parameters go with the averaged scale
      im::zkvimplt(workin::nwv, kv::iteration_limit(), base_name());
      return 0;
    }
    default: return 0;
  }
}

}  // namespace kv::analysis
