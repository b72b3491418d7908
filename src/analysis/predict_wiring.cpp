// The prediction design called from the analysis cycle: the design rows,
// the model-term tables and the PCODE table found where the set-up and the
// cycle's prediction area left them, handed to zkvprd.
//
// Before: the cycle has laid out the node pool (ecode::pvdsgn,
// workin::mxlenpd) and set workdp::lpcode.  After: what zkvprd leaves.
#include <algorithm>
#include <cstdint>

#include "analysis/cycle_links.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/units.h"
#include "predict/design.h"

namespace kv::analysis {

int32_t wired_zkvprd(const CycleArgs& c, int64_t limit) {
  kv::predict::PrdArgs a;
  const int64_t cells = int64_t{workin::lyxz} + 1;
  a.coef = c.xk.sub(workdp::kyxz + 1, cells);
  a.eqn = c.xik.sub(istar8::kfbase + 1, cells);
  a.key = c.xik.sub(workdp::key + 1, std::max(workin::nrow, 1));
  a.lyxz = workin::lyxz;
  a.nrow = workin::nrow;
  a.neq = workin::neq;
  a.lbin = reord::lbin;
  const int32_t nt = std::max(workin::nfactp, 1);
  a.submds = c.xik.sub(static_cast<int64_t>(workdp::submds) + 1, nt);
  a.tyfact = c.xik.sub(int64_t{workin::tyfact} + 1, nt);
  a.submod = workin::submod;
  a.x = c.xk;
  a.xi = c.xik;
  a.mkrdta = markercommon::mkrdta;
  a.summary = smllcm::gcvlabequivsummry.view();
  // The PCODE table: two 32-bit words per prediction from workdp::lpcode.
  const int64_t room = c.xik.size() - workdp::lpcode + 1;
  const int64_t lim = std::clamp<int64_t>(std::min(limit, room / 2), 0, INT32_MAX);
  a.pcode = c.xik.sub(workdp::lpcode, std::max<int64_t>(2 * lim, 2));
  a.pcode_limit = static_cast<int32_t>(lim);
  a.space = c.nk - workdp::lxbase;
  a.pvslu = workin::pvslu > 0 && kv::units::is_open(workin::pvslu) ? workin::pvslu : 0;
  a.dvmdlu = workin::dvmdlu;
  a.debug = facode::debug;
  return kv::predict::zkvprd(a);
}

}  // namespace kv::analysis
