// The !CALC and OWN adapters of the analysis cycle (see calc_own_wiring.h).
// Run before each REML iteration, after the set-up has laid out the design
// rows (workdp::kyxz, workdp::key), the weight areas, the result areas
// (istar8::lres, istar8::lsoln), the structure table and the OWN records.
#include "analysis/calc_own_wiring.h"

#include <algorithm>
#include <vector>

#include "analysis/weights_slot.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/faultcodes.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "jobparse/own.h"

namespace kv::analysis {

int32_t wired_docalc(const CycleArgs& c) {
  if (docalc_routine == nullptr) {
    workch::errtxt = not_in_build("!CALC definitions");
    zkverror(not_in_build("!CALC definitions"), errlev::kError);
    return 1;
  }
  const int32_t nrow = workin::nrow;
  if (nrow < 1) return 0;
  const size_t n = size_t(nrow);
  const int32_t col = std::max(workin::kwtcol, 1);
  const double missing = kv::kMissing;

  // Design row i holds the data row order(i): the weights are kept in data
  // order and sorted into the design rows' order when they differ.
  std::vector<int32_t> order(n);
  for (int32_t i = 1; i <= nrow; ++i) order[size_t(i - 1)] = workdp::kwtskey > 1 ? c.xik(workdp::kwtskey + i) : i;

  const int64_t cells = std::max<int64_t>(int64_t{workin::lyxz} + 1, 1);
  kv::RealView responses = c.xk.sub(workdp::kyxz + 1, cells);
  std::vector<int32_t> rowmap(n, 0);
  std::vector<double> residuals(n, 0.0), fitted(n, 0.0), weights(n, 0.0), kweights(n, 0.0);
  for (int32_t i = 1; i <= nrow; ++i) {
    const size_t r = size_t(order[size_t(i - 1)] - 1);
    if (r >= n) continue;
    const int64_t key = c.xik(workdp::key + i);
    rowmap[r] = static_cast<int32_t>(key + 1);
    const double y = responses(key + 1);
    const double e = istar8::lres > 0 ? c.xk(istar8::lres + i) : 0.0;
    residuals[r] = e;
    fitted[r] = (y == missing || e == missing) ? missing : y - e;
  }
  // Element (i, r) of the weights lies at kwt + r * kwtcol + i - 1; the
  // K weights at kcwt + r.
  for (int32_t r = 1; r <= nrow; ++r) {
    weights[size_t(r - 1)] = c.xk(workdp::kwt + int64_t{r} * col);
    if (workdp::kcwt > 0) kweights[size_t(r - 1)] = c.xk(workdp::kcwt + r);
  }

  const int64_t nsol = std::max(workin::neq - 1, 1);
  docalc_routine(responses, kv::IntView(rowmap.data(), nrow, "response rows"),
                 kv::RealView(kweights.data(), nrow, "K weights"), kv::RealView(weights.data(), nrow, "weights"),
                 c.xk.sub(istar8::lsoln + 1, nsol), kv::RealView(residuals.data(), nrow, "residuals"),
                 kv::RealView(fitted.data(), nrow, "fitted values"), c.x, c.xi);

  for (int32_t r = 1; r <= nrow; ++r) {
    c.xk(workdp::kwt + int64_t{r} * col) = weights[size_t(r - 1)];
    if (workdp::kcwt > 0 && workdp::kcwt != workdp::kwt) c.xk(workdp::kcwt + r) = kweights[size_t(r - 1)];
  }
  // The iteration leaves its square roots of the weights in optslot::kWeights; the
  // weights just set are where the set-up's weights record says.
  point_weights_slot_at_record(c);
  return 0;
}

int32_t wired_aidown(const CycleArgs& c, int32_t s) {
  const kv::IntView table =
      c.xik.sub(workin::kstruc + 1, std::max<int64_t>(int64_t{workin::lstruc} * workin::nstruc, 1));
  const kv::StructEntry e(table, s, workin::lstruc);
  // The record the set-up reserved for this entry.
  int32_t found = 0;
  for (int32_t k = 1; k <= workin::nainv && found == 0; ++k)
    if (kv::ExtRecord(kvr_constants::lcainv, k).form() == 7000 + s) found = k;
  if (found == 0 || e.size() < 1) {
    workin::ifault = 4;
    return 1;
  }
  const kv::ExtRecord rec(kvr_constants::lcainv, found);
  const int32_t q = e.size(), np = std::max(e.npar(), 0);
  kv::RealView parameters;
  if (np > 0) parameters = facode::gammas.view().sub(e.first(), np);
  // The record's positions count from the whole workspace.
  const kv::RealView matrices = c.x.sub(rec.first(), kv::packed_size(int64_t{q}) * (int64_t{np} + 1));
  int32_t& info = c.xi(rec.index());
  int32_t& control = c.xi(rec.index() + 1);
  int32_t model = info, form = 0;
  const int32_t st = aidown(parameters, np, control, q, matrices, model, form, alphacommon::ylabel,
                            workch::myowngdg, workin::dvmdlu, workin::ifault);
  if (st == 0) info = model;
  return st;
}

}  // namespace kv::analysis
