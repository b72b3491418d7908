// The prediction design and the prediction report called from the
// analysis cycle: the design rows, the model-term tables, the PCODE table,
// the prediction vector and the variance profile found where the set-up and
// the cycle's prediction area left them, handed to zkvprd and zkvprr.
//
// Before: the cycle has laid out the node pool (ecode::pvdsgn,
// workin::mxlenpd) and set workdp::lpcode and workdp::lxbvrb.  After: what
// zkvprd leaves, and the prediction tables.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "analysis/cycle_links.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/workch.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "predict/absorb.h"
#include "predict/design.h"
#include "predict/report.h"
#include "report/resultfiles.h"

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

PredictionArea prediction_area(const CycleArgs& c) {
  PredictionArea p;
  const int32_t n = std::max(workin::npvals, 1);
  if (workdp::lpcode >= 1 && workdp::lpcode + 2 * int64_t{n} - 1 <= c.xik.size())
    p.pcode = c.xik.sub(workdp::lpcode, 2 * int64_t{n});
  // The vector from the word that held the sentinel, the profile right
  // behind it (as the absorption in the final iteration left them).
  const int64_t at = workdp::lxbvrb;
  const int64_t len = std::max<int64_t>(workin::lenprc, 1);
  if (at >= 1 && at + n - 1 <= c.xk.size()) p.pvec = c.xk.sub(at, n);
  if (at >= 1 && at + n + len - 1 <= c.xk.size()) p.profile = c.xk.sub(at + n, len);
  return p;
}

int32_t wired_zkvprr(const CycleArgs& c) {
  kv::predict::ReportArgs a;
  const PredictionArea area = prediction_area(c);
  a.pcode = area.pcode;
  a.pvec = area.pvec;
  a.profile = area.profile;
  // The sentinel still in place: the final iteration formed no predicted
  // values, and a table of them would be taken for results.
  if (a.pvec.size() < 1 || a.pvec(1) == kv::predict::kPredictSentinel) {
    workch::errtxt = "Predicted values were not formed in the final iteration";
    zkverror(workch::errtxt.trimmed(), 3);
    units::write_line(units::kListing, " Error: Predicted values were not formed in the final iteration");
    return 1;
  }
  const int32_t nt = std::max(workin::nfactp, 1);
  a.submodels = c.xik.sub(static_cast<int64_t>(workdp::submds) + 1, nt);
  a.nycol = workin::nycol;
  // The stored rows of one table: at most every prediction, with a label
  // column per prediction factor and the value and its standard error.
  std::vector<double> work(static_cast<size_t>(std::max(workin::npvals, 1)) *
                               static_cast<size_t>(std::max(workin::nfinmd, 0) + 2),
                           0.0);
  a.work = kv::RealView(work.data(), static_cast<int64_t>(work.size()));
  a.available = c.nk - workdp::lxbase;
  a.labels = job_label_tables(c.labels, c.xik, c.xk);
  a.responses = c.uk;
  a.x = c.xk;
  a.xi = c.xik;
  kv::predict::zkvprr(a);
  return 0;
}

}  // namespace kv::analysis
