// The absorption of the prediction rows, reached from the final REML
// iteration through itrhooks::zkvpra.
//
// Before: the design (predict_wiring.cpp) has filled ecode::pvdsgn and the
// PCODE table at workdp::lpcode; the cycle has put the sentinel at
// workdp::lxbvrb and the prediction count in optslot::kPredictions; the pass has
// factorised the equations and hands the factor over in ItrArgs::factor.
// After: the prediction vector at workdp::lxbvrb (n words), the variance
// profile behind it (optslot::kPredictTable words) multiplied by the residual
// scale unless the residual parameter is fixed, base(p) and the marks in
// the PCODE table, workin::lenpd the pool's used count.
#include "analysis/predict_absorb_wiring.h"

#include <algorithm>
#include <string>

#include "foundation/blocks/comcount.h"
#include "foundation/blocks/ecode.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/faultcodes.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/optslots.h"
#include "predict/absorb.h"

namespace kv::analysis {

void abandon_lost_statements(const std::vector<int32_t>& lost) {
  int32_t last = 0;
  for (int32_t s = 1; s <= workin::npred; ++s) {
    const int32_t top = workin::nptabl((s - 1) * 18 + 15);
    int32_t& status = workin::nptabl((s - 1) * 18 + 16);
    if (top <= last) continue;
    const auto it = std::lower_bound(lost.begin(), lost.end(), last + 1);
    if (status >= 0 && it != lost.end() && *it <= top) {
      status = -4;
      zkverror("PREDICT statement " + std::to_string(s) +
                   " abandoned: its predictions lost terms in the absorption", errlev::kWarning);
    }
    last = top;
  }
}

int32_t wired_zkvpra(ItrArgs& a) {
  namespace os = optslot;
  const ItrFactor* f = a.factor;
  const int32_t n = static_cast<int32_t>(a.aiopt(os::kPredictions));
  const int64_t m = a.aiopt(optslot::kPredictTable);
  if (f == nullptr || n < 1) return 0;
  for (int32_t k = 1; k <= 5; ++k) comcount::lcount(k) = 0;
  kv::predict::PraArgs p;
  // The prediction area: the vector at workdp::lxbvrb, the profile behind
  // it, both within the words the cycle set aside.
  const int64_t at = workdp::lxbvrb;
  const int64_t end = at + n + std::max<int64_t>(m, 1) - 1;
  const int64_t reserved = at + workin::lenpd + workin::lenprc;
  const kv::IntView pcode = a.xi.sub(workdp::lpcode, 2 * int64_t{n});
  if (at < 1 || end > a.x.size() || end > reserved) {
    zkverror("Insufficient space for the prediction values", errlev::kWarning);
    kv::predict::pc_base(pcode, 1) = kv::predict::kPredictAbort;
    return kv::predict::kPredictNoRoom;
  }
  p.pv = a.x.sub(at, n);
  p.profile = a.x.sub(at + n, std::max<int64_t>(m, 1));
  const bool fresh = p.pv(1) == kv::predict::kPredictSentinel;
  p.fac = f->fac;
  p.order = f->order;
  p.eqcodes = f->codes;
  p.submod = a.terms.submod;
  p.npos = f->fac.values.size();
  p.pool = &ecode::pvdsgn;
  p.used = workin::lenpd;
  p.capacity = static_cast<int32_t>(std::min<int64_t>(workin::mxlenpd, ecode::pvdsgn.size()));
  p.n = n;
  p.pcode = pcode;
  p.nfactp = a.terms.nfactp;
  p.rlevel = a.terms.rlevel;
  p.tyfact = a.terms.tyfact;
  p.struc = a.structs.struc;
  p.lstruc = a.structs.lstruc;
  p.gammas = a.params.gammas;
  p.debug = (a.aiopt(os::kDetail) & 1) != 0;
  p.unit = static_cast<int32_t>(a.aiopt(os::kUnit));
  const int32_t st = kv::predict::zkvpra(p);
  workin::lenpd = std::min(p.used, p.capacity);
  if (!p.lost.empty()) abandon_lost_statements(p.lost);
  // The variances in the scale of the data: the equations were formed with
  // the residual variance factored out unless its parameter is fixed.
  if (st == 0 && fresh && m >= 1 && a.params.rgmstr(a.structs.sections(2)) != pcode::kFixed)
    for (int64_t i = 1; i <= m; ++i) p.profile(i) *= a.results.sigma2;
  return st;
}

}  // namespace kv::analysis
