// The level list of a "TP" line (zkvpri), and the set-up's hooks that hand
// the PREDICT and "TP" lines to their parsers with the arguments taken from
// the set-up's workspace.
//
// Before: the model terms; for "TP" lines the selection-index area
// (workin::selindex).  After: the area's count, term and values; a stored
// Warning when the line cannot be read.
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/readers.h"
#include "jobparse/valuelist.h"
#include "predict/zkvprs.h"
#include "setup/steps.h"

namespace kv::predict {

namespace {

inline constexpr int32_t kMaxTpValues = 20;
inline constexpr int32_t kTpWords = kMaxTpValues + 2;

// The values of the line, or false.
bool read_tp(kv::RealView result) {
  using facode::inter;
  const int32_t t = aioptions::option("!ONL!USE", 4, 1);
  result(2) = t;
  if (t < 1 || t > facode::nfact || facode::nlev(t) != 0) return false;
  const int32_t at = alphacommon::line.index("!AV");
  if (at == 0) return false;
  const int32_t f = aioptions::option("!AV!av", 3, 1);
  if (f < 1 || f > facode::nfact) return false;
  const int32_t levels = facode::flevel(f);
  if (levels != inter(3, t) && levels != inter(4, t)) return false;
  if (levels < 1 || levels > kMaxTpValues) return false;
  int32_t pos = at;
  int32_t count = 0;
  if (zkvpvc(kv::units::kJob, kv::units::kListing, pos, result.sub(3, levels), levels, count, false) != 0) return false;
  if (count != levels) return false;
  result(1) = count;
  return true;
}

}  // namespace

void zkvpri(kv::RealView result) {
  // The message quotes the line as written, before the readers blank it.
  const std::string head(alphacommon::line.sub(1, 30));
  if (result.size() >= kTpWords && read_tp(result)) return;
  if (result.size() >= 2) result(2) = 0.0;
  zkverror("Max is 20: Failed to parse " + head, errlev::kWarning);
}

int32_t zkvprs_setup(kv::setup::Args& a) {
  PredictArgs p;
  // The function points and the !PVAL points lie in the set-up's area, as
  // the model-term set-up placed them (workin::kzbkey offsets).
  p.markers = a.xk;
  p.points = a.xk;
  // The data fields of the response and the traits.
  std::vector<int32_t> responses(static_cast<size_t>(std::max(facode::ntrt, 1)), 0);
  for (int32_t t = 1; t <= facode::ntrt; ++t)
    responses[static_cast<size_t>(t - 1)] = istar8::kplusn + t <= a.uk.size() && istar8::kplusn + t >= 1
                                                ? a.uk(istar8::kplusn + t)
                                                : facode::inter(3, facode::plusnn(t)) + 1;
  p.response = kv::IntView(responses.data(), static_cast<int64_t>(responses.size()));
  const int64_t sub = static_cast<int64_t>(workdp::submds);
  if (sub > 0 && workin::nfactp > 0 && sub + workin::nfactp <= a.xik.size())
    p.membership = a.xik.sub(sub + 1, workin::nfactp);
  p.intlabels = a.xik;
  p.txtlabels = levlabels::TextLabels(a.labels.data(), a.labels.size());
  return zkvprs(p);
}

void zkvpri_setup(kv::setup::Args& a) {
  const int64_t s = workin::selindex;
  kv::RealView area;
  if (s >= 2 && s - 1 + kTpWords - 1 <= a.xk.size()) area = a.xk.sub(s - 1, kTpWords);
  zkvpri(area);
}

}  // namespace kv::predict
