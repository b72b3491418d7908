// Adapter of the quadrature pass (aiquad) reached from the cycle's GLM step
// when the job names a quadrature grouping factor.  The design rows, the
// one-per-row weights at workdp::kwt and the grid areas (workdp::zval, zqa,
// zqw, zwrk, qzz) are the set-up's; the saved theta lives here for the
// cycle.  A failure sets workin::ifault and workch::errtxt, so that the
// driver ends the run with its error report and a non-zero exit.
#include <algorithm>

#include "analysis/aiquad.h"
#include "analysis/glm_wiring.h"
#include "analysis/weights_slot.h"
#include "datain/recordstore.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/glmmcm.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/faultcodes.h"
#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/records.h"

namespace kv::analysis {
namespace {

kv::glm::AiquadSaved saved;

int64_t at(double offset) { return static_cast<int64_t>(offset); }

}  // namespace

int32_t wired_aiquad(const CycleArgs& c) {
  const int32_t nrow = workin::nrow;
  const int32_t r = std::max(workin::zcol, 1);
  const int32_t nth = kv::glm::theta_count(r);
  const int32_t nqp = std::max(workin::nqp, 1);
  const int32_t f = workin::quadgf;
  kv::glm::AiquadCall a;
  a.fetch = [&c](int32_t n, kv::RealView buf) { ::rstore(c.x, c.xi, buf, -n); };
  a.lbin = reord::lbin;
  a.records = workin::mrow;
  const int64_t cells = int64_t{workin::lyxz} + 1;
  a.coef = c.xk.sub(workdp::kyxz + 1, cells);
  a.eqn = c.xik.sub(istar8::kfbase + 1, cells);
  a.start = c.xik.sub(workdp::key + 1, std::max(nrow, 1));
  a.weights = c.xk.sub(workdp::kwt + 1, std::max(nrow, 1));
  a.nrow = nrow;
  a.actrow = workin::actrow;
  a.neq = workin::neq;
  a.summary = smllcm::gcvlabequivsummry.view();
  a.nycol = workin::nycol;
  a.ncol = workin::ncol;
  a.offset = workin::offset;
  a.gcol = f >= 1 && f <= facode::nfact ? facode::inter(3, f) + 1 : 0;
  a.levels = f >= 1 && f <= facode::nfact ? facode::flevel(f) : 0;
  a.zcol = r;
  a.nqp = nqp;
  a.qpoint = workin::qpoint;
  a.ntrt = std::max(facode::ntrt, 1);
  a.nit = workin::nit;
  a.first = glmmcm::passes == 0;
  ++glmmcm::passes;
  a.distbn = workin::distbn;
  a.link = workin::link;
  a.debug = facode::debug;
  a.zval = c.xk.sub(at(workdp::zval) + 1, std::max<int64_t>(int64_t{workin::actrow} * r, 1));
  a.zqa = c.xk.sub(at(workdp::zqa) + 1, int64_t{nqp} * r);
  a.zqw = c.xk.sub(at(workdp::zqw) + 1, nqp);
  a.zwrk = c.xk.sub(at(workdp::zwrk) + 1, nqp);
  // The iteration adds qzz to the dense block from the word optslot::kUserDense
  // names (the set-up's workdp::qzz) on.
  a.qzz = c.xk.sub(at(workdp::qzz), int64_t{nth + 1} * (nth + 2) / 2);
  a.sol = c.xk.sub(istar8::lsoln, std::max(workin::neq, 1));
  a.btotal = worklg::btotal;
  a.glmphi = workdp::glmphi;

  const int32_t res = kv::glm::aiquad(a, saved);
  worklg::btotal = a.btotal;
  workdp::glmphi = a.glmphi;
  if (a.first) workdp::trues2 = a.trues2;
  keep_pass_values(a.last, a.bounds);
  point_weights_slot_at_record(c);
  if (res == 0) {
    workdp::glmdev = a.se;  // no deviance: the quadrature fit accumulates none
    return 0;
  }
  static constexpr int32_t codes[] = {0, fault::kQuadFamily, fault::kQuadGrouping, fault::kGlmRowMap,
                                      fault::kGlmInvalidData};
  workin::ifault = codes[std::clamp(res, 1, 4)];
  workch::errtxt = a.message;
  zkverror(a.message, errlev::kError);
  return 1;
}

}  // namespace kv::analysis
