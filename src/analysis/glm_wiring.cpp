// Adapters of the GLM routines (see glm_wiring.h).  aiglmm reads the design
// rows at workdp::kyxz / istar8::kfbase with the row starts at workdp::key,
// the weights at workdp::kwt, the offsets above the cycle's work areas, the
// solutions at istar8::lsoln and the leverages at istar8::lhat; it leaves
// -2 x deviance in workdp::glmdev.
#include "analysis/glm_wiring.h"

#include <algorithm>
#include <cmath>

#include "analysis/aiglmm.h"
#include "analysis/glmkernel.h"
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

int32_t fail(int32_t code, std::string_view text) {
  workin::ifault = code;
  workch::errtxt = std::string(text);
  return 1;
}

}  // namespace

void keep_pass_values(const kv::glm::GlmObservation& last, const kv::glm::GlmBounds& bounds) {
  glmmcm::yobs = last.yobs;
  glmmcm::wt = last.wt;
  glmmcm::mu = last.mu;
  glmmcm::dmudy = last.dmudy;
  glmmcm::nmin = bounds.nmin;
  glmmcm::nmax = bounds.nmax;
  glmmcm::smin = bounds.smin;
  glmmcm::smax = bounds.smax;
}

int32_t wired_aiglmm(const CycleArgs& c) {
  if (workin::quadgf > 0) return wired_aiquad(c);
  // The censored normal's dispersion is the residual standard deviation.
  if (workin::nit >= 2 && workin::link == kv::glm::kCensored && workdp::sigma2 > 0.0)
    workdp::glmphi = std::sqrt(workdp::sigma2);
  const int32_t nrow = workin::nrow;
  const int64_t cells = int64_t{workin::lyxz} + 1;
  kv::glm::AiglmmCall a;
  a.fetch = [&c](int32_t n, kv::RealView buf) { ::rstore(c.x, c.xi, buf, -n); };
  a.lbin = reord::lbin;
  a.records = workin::mrow;
  a.coef = c.xk.sub(workdp::kyxz + 1, cells);
  a.eqn = c.xik.sub(istar8::kfbase + 1, cells);
  a.start = c.xik.sub(workdp::key + 1, std::max(nrow, 1));
  a.nrow = nrow;
  if (workdp::keyn > 0) a.keyn = c.xik.sub(workdp::keyn + 1, std::max(nrow, 1));
  a.kwtcol = std::max(workin::kwtcol, 1);
  // Element (i, r) of the weights at kwt + r*kwtcol + i - 1, as the design rows put them.
  a.weights = c.xk.sub(workdp::kwt + a.kwtcol, int64_t{std::max(nrow, 1)} * a.kwtcol);
  // The offsets: nrow words that the analysis set-up reserved after the
  // work areas of the iteration (the base before prediction bookkeeping).
  if (workin::offset > 0) a.offsets = c.xk.sub(workdp::lpdbase - nrow + 1, std::max(nrow, 1));
  a.sol = c.xk.sub(istar8::lsoln, std::max(workin::neq, 1));
  a.marglm = workin::marglm > 0 ? workin::marglm : workin::neq;
  if (istar8::lhat > 0 && workin::nhsect > 0) a.hat = c.xk.sub(istar8::lhat + 1, std::max(nrow, 1));
  a.summary = smllcm::gcvlabequivsummry.view();
  a.inter = [](int32_t k, int32_t t) { return facode::inter(k, t); };
  a.nlev = [](int32_t t) { return facode::nlev(t); };
  a.plusnn = [](int32_t i) { return facode::plusnn(i); };
  a.workspace = c.xk;
  a.nycol = workin::nycol;
  a.nyfac = workin::nyfac;
  a.thrlevels = std::max(workin::thrlevels, 1);
  a.ntrt = std::max(facode::ntrt, 1);
  a.ntrthr = workin::ntrthr;
  a.ncol = workin::ncol;
  a.ncol2 = workin::ncol2;
  a.offset = workin::offset;
  a.censor = workin::censor;
  a.nit = workin::nit;
  a.first = glmmcm::passes == 0;
  ++glmmcm::passes;
  a.distbn = workin::distbn;
  a.link = workin::link;
  a.dist2 = workin::dist2;
  a.link2 = workin::link2;
  a.nhsect = workin::nhsect;
  a.hg1 = workin::hg(1);
  a.hdist = workin::hdist;
  a.hlink = workin::hlink;
  a.exact = facode::exacthl != 0;
  a.prvgam = workdp::prvgam.view();
  a.scale = 1.0;
  a.sigma2 = workdp::sigma2;
  a.glmphi = workdp::glmphi;
  a.glmphi2 = workdp::glmphi2;
  a.btotal = worklg::btotal;
  a.ybmin = glmmcm::ybmin;
  a.debug = facode::debug;
  a.dvmdlu = workin::dvmdlu;

  const int32_t r = kv::glm::aiglmm(a);
  workin::hlink = a.hlink;
  workdp::glmphi = a.glmphi;
  worklg::btotal = a.btotal;
  glmmcm::ybmin = a.ybmin;
  keep_pass_values(a.last, a.bounds);
  if (a.first) workdp::trues2 = a.trues2;
  // The iteration reads the weights from their copy in design-row order.
  if (workdp::kwtskey > 1 && workdp::kwtao != workdp::kwt && workin::kwtcol == 1)
    for (int32_t i = 1; i <= nrow; ++i) c.xk(workdp::kwtao + i) = c.xk(workdp::kwt + c.xik(workdp::kwtskey + i));
  // The iteration leaves the square roots of the weights in optslot::kWeights on
  // return; the new weights are where the set-up's weights record says.
  point_weights_slot_at_record(c);
  switch (r) {
    case 0: workdp::glmdev = a.minus2dev; return 0;
    case kv::glm::kAiglmmHglmFamily: return fail(fault::kGlmHglmFamily, "GLM Bounds failure");
    case kv::glm::kAiglmmInvalidData: return fail(fault::kGlmInvalidData, "INVALID data values for GLMM");
    default: return fail(fault::kGlmRowMap, "GLM design rows do not match the data records");
  }
}

int32_t wired_quinit(kv::setup::Args& a) {
  // The quadrature pseudo-rows follow the data rows; only data rows are scanned.
  const int64_t pseudo = (int64_t{workin::nqp} + 1) *
                         (workin::quadgf >= 1 && workin::quadgf <= facode::nfact ? facode::flevel(workin::quadgf) : 0);
  const int32_t zc = std::max(workin::zcol, 1);
  kv::glm::QuinitCall q;
  q.zcol = workin::zcol;
  q.ngroups = static_cast<int32_t>(std::max<int64_t>(workin::nrow - pseudo, 0));
  const int64_t zval = static_cast<int64_t>(workdp::zval), zqa = static_cast<int64_t>(workdp::zqa),
                zqw = static_cast<int64_t>(workdp::zqw);
  q.zdense = a.xk.sub(zval + 1, std::max<int64_t>(int64_t{q.ngroups} * zc, 1));
  q.values = a.xk.sub(workdp::kyxz + 1, std::max<int64_t>(workin::lyxz - workdp::kyxz, 1));
  q.cols = a.uk.sub(workdp::kyxz + 1, std::max<int64_t>(workin::lyxz - workdp::kyxz, 1));
  q.starts = a.xik.sub(workdp::key + 1, std::max(q.ngroups, 1));
  q.nodes = a.xk.sub(zqa + 1, std::max<int64_t>(int64_t{workin::nqp} * zc, 1));
  q.weights = a.xk.sub(zqw + 1, std::max(workin::nqp, 1));
  q.nqp = workin::nqp;
  q.qpoint = workin::qpoint;
  return kv::glm::quinit(q);
}

}  // namespace kv::analysis
