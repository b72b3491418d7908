// The report, parameter-history and restart-file routines of the cycle,
// reached through `links`: each adapter fills its routine's arguments from
// the blocks and the tables the set-up left in the workspace (offsets count
// from the set-up base, the xk the analysis received).  cycle_standins()
// starts the link table at these; the outputs still missing in this build
// keep their stand-ins (cycle_links.cpp).
#include <algorithm>
#include <vector>

#include "analysis/cycle_links.h"
#include "analysis/glm_wiring.h"
#include "analysis/keepgm.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "report/aidrpt.h"
#include "setup/paramfiles.h"

namespace kv::analysis {
namespace {

kv::setup::Args setup_args(const CycleArgs& c) {
  return kv::setup::Args{c.x, c.xi, c.u, c.n, c.xk, c.xik, c.uk, c.nk, c.labels, c.one};
}

kv::IntView parameter_types(const CycleArgs& c) {
  return c.xik.sub(static_cast<int64_t>(workdp::tgamma), std::max(workin::ngamma, 1));
}

// The AI row of each parameter and the parameter of each AI row (two per
// parameter), by the rule the iteration used when it formed the matrix: a
// parameter is estimated unless it is missing or a zero term parameter; the
// scale parameter (the first zero unconstrained term parameter of a
// multi-section model, else the first section's) always is.
void ai_rows(const CycleArgs& c, std::vector<int32_t>& idx) {
  const int32_t ng = workin::ngamma, nt = workin::nfactp;
  idx.assign(2 * size_t(std::max(ng, 1)) + 2, 0);
  int32_t scale_par = 0;
  if (workin::nsect >= 2 && nt >= 1)
    for (int32_t i = 1; i <= std::min(nt, ng); ++i)
      if (c.xik(static_cast<int64_t>(workdp::tgamma) + i - 1) == 0 && facode::gammas(i) == 0.0) {
        scale_par = i;
        break;
      }
  if (scale_par == 0 && workin::nsect >= 1) scale_par = c.xik(workin::ksect + 2);
  int32_t row = 0;
  for (int32_t k = 1; k <= ng; ++k) {
    if (facode::gammas(k) == kv::kMissing) continue;
    if (facode::gammas(k) != 0.0 || k > nt || k == scale_par) {
      ++row;
      idx[size_t(2 * k - 2)] = row;
      idx[size_t(2 * row - 1)] = k;
    }
  }
}

int32_t wired_aidrpt(const CycleArgs& c, const ReportTables& t) {
  const int32_t n = std::max(workin::actrow, 1), nrow = std::max(workin::nrow, 1);
  const int32_t nt = std::max(workin::nfactp, 1), ng = std::max(workin::ngamma, 1);
  std::vector<int32_t> aiindex, perm(size_t(n), 0), record(size_t(n), 0);
  ai_rows(c, aiindex);
  // The response of each record: the entry after its key in the design rows.
  std::vector<double> response(size_t(std::max(n, nrow)), kv::kMissing), offsets(size_t(n), 0.0);
  for (int32_t r = 1; r <= workin::nrow; ++r)
    response[size_t(r - 1)] = c.xk(workdp::kyxz + c.xik(workdp::key + r) + 1);
  for (int32_t r = 1; r <= n; ++r) record[size_t(r - 1)] = r;
  LabelTables labels;
  labels.alpha = c.labels;
  labels.lablength = facode::lablength;
  labels.maxfll = facode::maxfll;
  labels.intlabels = c.xik;
  labels.values = c.xk;
  labels.identities = workin::idbase > 0 ? c.xik.sub(workin::idbase + 1) : c.xik;
  labels.idcoding = workin::pedalf;
  AidrptArgs a;
  a.x = c.xk;
  a.lenx = c.xk.size();
  a.identities = labels.identities;
  a.labels = &labels;
  a.perm = kv::IntView(perm.data(), int64_t(perm.size()), "row order");
  a.response = kv::RealView(response.data(), int64_t(response.size()), "responses");
  a.record = kv::IntView(record.data(), int64_t(record.size()), "records");
  a.offsets = kv::RealView(offsets.data(), int64_t(offsets.size()), "offsets");
  a.submodel = c.xik.sub(static_cast<int64_t>(workdp::submds) + 1, nt);
  a.idoffset = static_cast<int32_t>(t.idnan);
  a.sections = c.xik.sub(workin::ksect + 1, 3 * std::max(workin::nsect, 1));
  a.prev = workdp::prvgam.view().sub(1, ng);
  a.structab = c.xik.sub(workin::kstruc + 1, std::max<int64_t>(int64_t{workin::lstruc} * workin::nstruc, 1));
  a.sizecode = c.xik.sub(workin::tyfact + 1, nt);
  a.type = parameter_types(c);
  a.linkno = c.xik.sub(workin::kgeq + 1, ng);
  a.aiindex = kv::IntView(aiindex.data(), int64_t(aiindex.size()), "AI rows");
  a.waldstats = t.ftable;
  a.margin = t.margin;
  a.ddf = t.ddf_offset;
  // Only the diagonal of the inverse is kept: the prediction-error values,
  // whose square roots the report leaves in place before it asks.  The
  // selection indexes also ask for elements off the diagonal: those are not
  // kept in this build, and the user is told once per report.
  a.cii = [x = c.xk, told = false](int32_t row, int32_t column) mutable {
    if (row != column) {
      if (!told)
        zkverror("Selection-index SEs omit covariances of C-inverse in this build", 2);
      told = true;
      return 0.0;
    }
    if (istar8::lpev <= 0 || row < 1 || row > workin::neq) return 0.0;
    const double v = x(istar8::lpev + row);
    return v * v;
  };
  // The iteration keeps equation 1 (the response) at the first word of the
  // solution and prediction-error areas; the report counts from the first
  // model term's equations.  Its offsets move up one word while it runs; the
  // word it then reaches past the prediction-error area is kept.
  const int64_t lsoln = istar8::lsoln, lpev = istar8::lpev;
  const int64_t past = lpev > 0 ? lpev + workin::neq + 1 : 0;
  const double kept = past > 0 && past <= c.xk.size() ? c.xk(past) : 0.0;
  istar8::lsoln = lsoln + 1;
  if (lpev > 0) istar8::lpev = lpev + 1;
  aidrpt(a);
  istar8::lsoln = lsoln;
  istar8::lpev = lpev;
  if (past > 0 && past <= c.xk.size()) c.xk(past) = kept;
  return 0;
}

int32_t wired_keepgm(const CycleArgs& c, KeepgmCall& k, double& result) {
  static int32_t count = 0;
  result = 1.0;
  if (workin::gmkeep <= 0 || k.n < 1) return 0;
  if (k.mode == keepgm_mode::kRecord && k.nit <= 1) count = 0;
  const KeepgmAreas areas = keepgm_areas(c.xk, workin::gmkeep, k.n);
  KeepgmArgs a;
  a.hist = areas.hist;
  a.prvgam = k.prvgam;
  a.gammas = k.gammas;
  a.n = k.n;
  a.cursor = &workin::locgm;
  a.wrap = &workin::wrapgm;
  a.types = parameter_types(c);
  a.nit = k.nit;
  a.count = &count;
  a.loglik = k.loglik;
  a.change = k.change;
  a.step = k.step;
  a.nadj = k.nadj;
  a.logl = areas.logl;
  a.itab = areas.itab;
  a.oscillate = workin::oscillate;
  a.rgmstr = facode::rgmstr.view();
  a.mode = k.mode;
  a.unit = k.unit;
  const double r = keepgm(a);
  if (k.mode < 0) result = r;
  return 0;
}

}  // namespace

void wire_cycle_links(CycleLinks& s) {
  s.aidrpt = wired_aidrpt;
  s.keepgm = wired_keepgm;
  s.glm_working_variates = wired_aiglmm;
  s.aidcon = [](const CycleArgs& c) {
    kv::setup::Args a = setup_args(c);
    return kv::setup::paramfile_rsv_write(a);
  };
  s.tsvio = [](const CycleArgs& c, int32_t mode) {
    kv::setup::Args a = setup_args(c);
    return kv::setup::paramfile_tsvio(a, mode);
  };
}

}  // namespace kv::analysis
