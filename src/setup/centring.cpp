// The response centred for the fit; see centring.h.
#include "setup/centring.h"

#include <cmath>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/calcarray.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"
#include "foundation/packed.h"
#include "foundation/termkinds.h"

namespace kv::setup {

namespace {

// The centre the design rows' responses carry (0: none) and mu's equation:
// set by centre_response at the start of each analysis cycle, cleared by
// restore_response; nothing else reads them.
double held_centre = 0.0;
int32_t held_equation = 0;
int32_t held_position = 0;  // mu's model position
double last_centre = 0.0;  // the centre restore_response put back, for the report

}  // namespace

int32_t centrable_mu_equation() {
  if (facode::ntrt != 1 || workin::distbn != 1 || workin::link != 1 || workin::nhsect != 0) return 0;
  if (workin::quadgf > 0 || workin::impute != 0 || workin::mvmeth > 0 || calcarray::ncalc > 0) return 0;
  // Predicted values are formed inside the final iteration, from the
  // response row: they would carry the centre.
  if (workin::npred > 0) return 0;
  // mu's equations follow those of the terms before it; equation 1 is the
  // response row.
  int32_t eq = 1;
  for (int32_t k = 1; k <= workin::nfactp; ++k) {
    const int32_t f = workin::neword(k);
    if (f >= 1 && f <= facode::nfact && facode::inter(1, f) == tkind::kConstant &&
        alphacommon::factor(f).trimmed() == "mu")
      return smllcm::rlevel(k) == 1 ? eq + 1 : 0;
    eq += smllcm::rlevel(k);
  }
  return 0;
}

namespace {

// Word of design row r's response.
int64_t response_word(kv::IntView xik, int32_t r) { return workdp::kyxz + xik(workdp::key + r) + 1; }

}  // namespace

double centre_response(kv::RealView xk, kv::IntView xik) {
  held_centre = 0.0;
  held_equation = 0;
  last_centre = 0.0;
  const int32_t eq = centrable_mu_equation();
  if (eq < 2 || workin::nrow < 1) return 0.0;
  // The mean in two passes, the second correcting the first's rounding.
  double sum = 0.0;
  int64_t n = 0;
  for (int32_t r = 1; r <= workin::nrow; ++r) {
    const double y = xk(response_word(xik, r));
    if (y == kv::kMissing || !std::isfinite(y)) continue;
    sum += y;
    ++n;
  }
  if (n == 0) return 0.0;
  double c = sum / double(n), dev = 0.0;
  for (int32_t r = 1; r <= workin::nrow; ++r) {
    const double y = xk(response_word(xik, r));
    if (y != kv::kMissing && std::isfinite(y)) dev += y - c;
  }
  c += dev / double(n);
  if (c == 0.0 || !std::isfinite(c)) return 0.0;
  // A centred value that met the missing mark exactly would read as
  // missing: then nothing is centred.
  for (int32_t r = 1; r <= workin::nrow; ++r) {
    const double y = xk(response_word(xik, r));
    if (y != kv::kMissing && std::isfinite(y) && y - c == kv::kMissing) return 0.0;
  }
  for (int32_t r = 1; r <= workin::nrow; ++r) {
    double& y = xk(response_word(xik, r));
    if (y != kv::kMissing && std::isfinite(y)) y -= c;
  }
  held_centre = c;
  held_equation = eq;
  held_position = 0;
  for (int32_t k = 1; k <= workin::nfactp && held_position == 0; ++k) {
    const int32_t f = workin::neword(k);
    if (f >= 1 && f <= facode::nfact && facode::inter(1, f) == tkind::kConstant &&
        alphacommon::factor(f).trimmed() == "mu")
      held_position = k;
  }
  return c;
}

void restore_response(kv::RealView xk, kv::IntView xik) {
  const double c = held_centre;
  const int32_t eq = held_equation;
  if (c == 0.0 || eq < 2) return;
  held_centre = 0.0;
  held_equation = 0;
  for (int32_t r = 1; r <= workin::nrow; ++r) {
    double& y = xk(response_word(xik, r));
    if (y != kv::kMissing && std::isfinite(y)) y += c;
  }
  if (istar8::lsoln > 0) xk(istar8::lsoln + eq - 1) += c;
  last_centre = c;
  // mu's share of the sums of squares of the dense terms (its incremental
  // Wald F): the absorption took it from the centred response row.  The
  // dense equations are absorbed from the last one down, after the sparse
  // ones, so mu's share is (T b)_mu^2 / T_mu,mu with T the equations 2..mu
  // once all after mu are absorbed and b their solutions: T is the inverse
  // of rows and columns 2..mu of the dense inverse at lxbase, and only its
  // row of mu is needed, z = T e_mu, from one Cholesky solve.
  const int32_t n = eq - 1;
  if (eq > workin::neqd || held_position < 1 || workdp::lxbase < 1 || istar8::lsoln < 1) return;
  std::vector<double> m(size_t(n) * size_t(n));
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= i; ++j)
      m[size_t(i - 1) * size_t(n) + size_t(j - 1)] = xk(workdp::lxbase + kv::packed_lower(i + 1, j + 1) - 1);
  for (int32_t j = 0; j < n; ++j) {  // L L' in the lower triangle
    double d = m[size_t(j) * size_t(n) + size_t(j)];
    for (int32_t k = 0; k < j; ++k) d -= m[size_t(j) * size_t(n) + size_t(k)] * m[size_t(j) * size_t(n) + size_t(k)];
    if (!(d > 0.0)) return;  // not positive definite: the share is left as it was
    d = std::sqrt(d);
    m[size_t(j) * size_t(n) + size_t(j)] = d;
    for (int32_t i = j + 1; i < n; ++i) {
      double v = m[size_t(i) * size_t(n) + size_t(j)];
      for (int32_t k = 0; k < j; ++k) v -= m[size_t(i) * size_t(n) + size_t(k)] * m[size_t(j) * size_t(n) + size_t(k)];
      m[size_t(i) * size_t(n) + size_t(j)] = v / d;
    }
  }
  std::vector<double> z(size_t(n), 0.0);
  z[size_t(n - 1)] = 1.0;
  for (int32_t i = 0; i < n; ++i) {
    double v = z[size_t(i)];
    for (int32_t k = 0; k < i; ++k) v -= m[size_t(i) * size_t(n) + size_t(k)] * z[size_t(k)];
    z[size_t(i)] = v / m[size_t(i) * size_t(n) + size_t(i)];
  }
  for (int32_t i = n - 1; i >= 0; --i) {
    double v = z[size_t(i)];
    for (int32_t k = i + 1; k < n; ++k) v -= m[size_t(k) * size_t(n) + size_t(i)] * z[size_t(k)];
    z[size_t(i)] = v / m[size_t(i) * size_t(n) + size_t(i)];
  }
  double sb = 0.0;
  for (int32_t i = 0; i < n; ++i) sb += z[size_t(i)] * xk(istar8::lsoln + i + 1);
  if (z[size_t(n - 1)] > 0.0) smllcm::yssqu(held_position) = sb * sb / z[size_t(n - 1)];
}

double restored_centre() { return last_centre; }

}  // namespace kv::setup
