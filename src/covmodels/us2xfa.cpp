// us2xfa: XFA starting values from a US matrix; see us2xfa.h.
//
// Called by the restart code when the values read for a structure are US
// estimates and the job fits it as XFA.  The decomposition runs on S + I,
// as it always has, and the eigenvalues of S are recovered by taking 1 off.
#include "covmodels/us2xfa.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "covmodels/eigen.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/packed.h"

namespace {

void notice(std::string_view name, std::string_view why) {
  zkverror("US to XFA conversion of " + std::string(name) + ": " + std::string(why), errlev::kNotice);
}

}  // namespace

void us2xfa(kv::RealView s, int32_t p, kv::RealView work, kv::RealView out, int32_t k,
            std::string_view name) {
  if (p > 20) {
    notice(name, "more than 20 traits, starting values not converted");
    return;
  }
  if (p < 1 || k < 1) return;
  const int64_t pp = p;
  const int32_t d = std::min(p, k);
  const kv::RealView a = work.sub(1, pp * pp);
  const kv::RealView w = work.sub(pp * pp + 1, pp);
  const kv::RealView z = work.sub(pp * pp + pp + 1, pp * d);
  const int64_t o = pp * pp + pp + pp * d;
  const kv::RealView w1 = work.sub(o + 1, pp), w2 = work.sub(o + pp + 1, pp);
  const kv::RealView w3 = work.sub(o + 2 * pp + 1, pp), w4 = work.sub(o + 3 * pp + 1, pp);

  for (int64_t j = 1; j <= pp; ++j) {
    for (int64_t i = 1; i <= pp; ++i)
      a(i + (j - 1) * pp) = s(kv::packed_sym(i, j)) + (i == j ? 1.0 : 0.0);
  }
  int32_t ierr = 0;
  zkvvev(p, p, d, a, w, z, w1, w2, w3, w4, ierr);
  if (ierr > 0) {
    notice(name, "eigen decomposition failed, starting values not converted");
    return;
  }
  if (k > p) notice(name, "only as many factors as traits converted");

  bool negative = false;
  for (int64_t f = 1; f <= d; ++f) {
    const double mu = w(f) - 1.0;
    double q = 0.0;
    for (int64_t j = 1; j <= pp; ++j) q += z(j + (f - 1) * pp) * z(j + (f - 1) * pp);
    if (q <= kv::sp(1e-8f)) continue;
    // A negative eigenvalue of S has no real loading vector: zero loadings.
    if (mu < 0.0) negative = true;
    const double scale = std::sqrt(std::max(mu, 0.0) / q);
    for (int64_t j = 1; j <= pp; ++j) out(pp * f + j) = z(j + (f - 1) * pp) * scale;
  }
  if (negative) notice(name, "negative eigenvalue, its factor's loadings set to 0");

  for (int64_t j = 1; j <= pp; ++j) {
    double sum = 0.0;
    for (int64_t f = 1; f <= k; ++f) sum += out(pp * f + j) * out(pp * f + j);
    out(j) = s(kv::packed_sym(j, j)) - sum;
  }
}
