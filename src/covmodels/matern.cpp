// Matern correlation blocks; see matern.h.
//
// R(d) = c K_nu(x) x^nu with x = d/phi and c = 1/(2^(nu-1) Gamma(nu)), d a
// distance that may be anisotropic (ratio delta, angle alpha, metric power
// lambda).  The derivative with respect to nu has no single good formula:
// at integer orders the closed series of dK/dnu is used, near x = 1 the
// series of I_nu, elsewhere a forward difference.
#include "covmodels/matern.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/bessel.h"
#include "foundation/gammafns.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"

namespace {

constexpr double kPiSingle = kv::sp(3.14159265f);  // the nu-derivative's pi
constexpr double kPi = 3.141592654;
constexpr double kTwoOverPi = 0.6366197722844561;
constexpr double kDnu = kv::sp(1e-5f);       // step of the forward difference
constexpr double kNearInt = kv::sp(1e-6f);   // nu counts as an integer order
constexpr double kSmallCorr = kv::sp(1e-4f); // below this dR/dnu is taken as 0
constexpr double kPoleTol = kv::sp(1e-8f);
constexpr double kPoleStep = kv::sp(1e-5f);
constexpr int32_t kMaxOrders = 1000;
// x = d/phi at or below this is a repeated point: the correlation is its
// limit 1 there, with zero derivatives.
constexpr double kSamePoint = 1e-12;

// The integer and fractional parts of |nu| as the Bessel routines take them.
void split_order(double nu, int32_t& nb, double& a0) {
  const double anu = std::fabs(nu);
  const double whole = std::floor(anu);
  a0 = anu - whole;
  nb = static_cast<int32_t>(std::min(whole, static_cast<double>(kMaxOrders)));
}

// dK_nu/dnu at the integer order N >= 1:
// N!/(2 (x/2)^N) sum_{u<N} (x/2)^u K_u(x) / ((N-u) u!).
double dk_integer_order(double x, int32_t nord, kv::RealView work, int32_t ize,
                        bool& incomplete) {
  if (nord < 1) return 0.0;  // K is even in its order
  int32_t ncalc = 0;
  rkbesl(x, 0.0, nord, ize, work, ncalc);
  if (ncalc < nord) {
    zkvcormsg("In matern: RKBESL CALC ERROR", 3);
    incomplete = true;
    return 0.0;
  }
  // Each term as N!/(2 (N-u) u!) (x/2)^(u-N), built in logs so that high
  // orders at small x do not overflow part-way.
  const double lh = std::log(0.5 * x);
  const double lfn = std::lgamma(nord + 1.0);
  double sum = 0.0;
  for (int32_t u = 0; u < nord; ++u) {
    const double lcoef = lfn - std::lgamma(u + 1.0) + (u - nord) * lh;
    sum += std::exp(lcoef) * work(u + 1) / (2.0 * (nord - u));
  }
  return sum;
}

}  // namespace

double zkvbek(double x, double nu, double& prev, kv::RealView work, int32_t ize,
              bool& incomplete) {
  const double ax = std::fabs(x);
  if (ax > 700.0) {
    prev = 0.0;
    return 0.0;
  }
  if (ax <= 1e-12) {
    prev = 0.0;
    return 1e300;
  }
  int32_t nb = 0;
  double a0 = 0.0;
  split_order(nu, nb, a0);
  int32_t ncalc = 0;
  rkbesl(ax, a0, nb + 1, ize, work, ncalc);
  bool short_seq = ncalc < nb + 1;
  double value = work(nb + 1);
  if (nb >= 1) {
    prev = work(nb);
  } else {
    // The order below a0 is a0 - 1 in (-1, 0]: K_{a0-1} = K_{1-a0}.
    double pair[2] = {0.0, 0.0};
    const kv::RealView pv(pair, 2, "K pair");
    const bool whole = a0 == 0.0;
    rkbesl(ax, whole ? 0.0 : 1.0 - a0, whole ? 2 : 1, ize, pv, ncalc);
    if (ncalc < (whole ? 2 : 1)) short_seq = true;
    prev = whole ? pair[1] : pair[0];
  }
  if (short_seq) {
    zkvcormsg("In matern: RKBESL CALC ERROR", 3);
    incomplete = true;
  }
  return value;
}

double zkvbei(double x, double nu, int32_t ize, bool& incomplete) {
  const double ax = std::fabs(x);
  if (ax <= 1e-12) return std::fabs(nu) < 1e-10 ? 1.0 : 0.0;
  int32_t nb = 0;
  double a0 = 0.0;
  split_order(nu, nb, a0);
  std::vector<double> seq(static_cast<size_t>(nb) + 1, 0.0);
  int32_t ncalc = 0;
  ribesl(ax, a0, nb + 1, ize, kv::RealView(seq.data(), nb + 1, "I sequence"), ncalc);
  if (ncalc < nb + 1) incomplete = true;
  double value = seq[static_cast<size_t>(nb)];
  const double anu = std::fabs(nu);
  if (nu < 0.0 && std::fabs(anu - std::nearbyint(anu)) > 1e-10) {
    std::vector<double> kseq(static_cast<size_t>(nb) + 1, 0.0);
    double prev = 0.0;
    const double k = zkvbek(ax, anu, prev, kv::RealView(kseq.data(), nb + 1, "K sequence"), ize,
                            incomplete);
    value += kTwoOverPi * std::sin(anu * kPi) * k;
  }
  return value;
}

double zkvnus(double x, double nu) {
  const int32_t kmax = static_cast<int32_t>(std::min(100L, std::lround(2.0 * x + 20.0)));
  auto ratio = [](double v) { return psi(v) / zkvgam(v); };
  double sum = 0.0;
  double term = 1.0;  // x^k / k!
  for (int32_t k = 0; k <= kmax; ++k) {
    const double v = nu + k;
    const double near = std::nearbyint(v);
    double f = 0.0;
    if (near <= 0.0 && std::fabs(v - near) < kPoleTol)
      f = 0.5 * (ratio(v - kPoleStep) + ratio(v + kPoleStep));
    else
      f = ratio(v);
    sum += term * f;
    term *= x / (k + 1);
  }
  return sum;
}

int32_t zkvmat(kv::RealView xy, int32_t dims, int32_t n, kv::RealView r, int64_t t, int32_t q,
               kv::IntView codes, double phi, double nu, double delta, double alpha,
               double lambda, int32_t ize) {
  // Errors stored before this call belong to someone else.
  const int32_t errors_before = zkverrlev(4);
  bool incomplete = false;

  // Derivative switches; only phi, nu, delta and alpha have derivatives.
  bool deriv[5] = {false, false, false, false, false};
  const int64_t block = kv::packed_size(n);
  for (int32_t k = 1; k <= std::min(q, 4); ++k) {
    const int32_t code = codes(k);
    deriv[k] = code < pcode::kFixed || code == pcode::kConstrained;
    if (dims == 1 && k > 2) deriv[k] = false;
    if (deriv[k])
      for (int64_t i = 1; i <= block; ++i) r(k * t + i) = 0.0;
  }

  const double c = 1.0 / (std::pow(2.0, nu - 1.0) * zkvgam(nu));
  const double nu1 = nu + kDnu;
  const double c1 = 1.0 / (std::pow(2.0, nu1 - 1.0) * zkvgam(nu1));
  const double ca = std::cos(alpha), sa = std::sin(alpha);

  const size_t nseq = static_cast<size_t>(std::min(std::fabs(nu) + 2.0, kMaxOrders + 2.0));
  std::vector<double> seq(nseq, 0.0);
  const kv::RealView work(seq.data(), static_cast<int64_t>(nseq), "Bessel sequence");

  for (int64_t i = 1; i <= n; ++i) {
    for (int64_t j = 1; j < i; ++j) {
      const int64_t pos = kv::packed_lower(i, j);
      // 1. Distance.
      double d = 0.0, u = 0.0, w = 0.0, uu = 0.0, ww = 0.0, dl = 0.0;
      if (dims == 1) {
        d = std::fabs(xy(i) - xy(j));
      } else {
        const double dx = xy(2 * i - 1) - xy(2 * j - 1);
        const double dy = xy(2 * i) - xy(2 * j);
        u = dx * ca + dy * sa;
        w = dy * ca - dx * sa;
        uu = std::pow(std::fabs(u), lambda);
        ww = std::pow(std::fabs(w), lambda);
        dl = delta * uu + ww / delta;
        d = std::pow(dl, 1.0 / lambda);
      }
      // 2, 3. Correlation.
      const double x = d / phi;
      if (x <= kSamePoint) {
        r(pos) = 1.0;
        continue;  // derivative blocks stay 0
      }
      double km = 0.0;
      const double k = zkvbek(x, nu, km, work, ize, incomplete);
      const double xn = std::pow(x, nu);
      const double rij = c * k * xn;
      r(pos) = rij;
      const double g = c * km * xn * x;

      // 4. Range.
      if (deriv[1]) r(t + pos) = g / phi;

      // 5. Smoothness.
      if (deriv[2]) {
        double dnu = 0.0;
        const double near = std::nearbyint(nu);
        if (x < 1e-6) {
          dnu = 0.0;
        } else if (std::fabs(nu - near) < kNearInt) {
          const double dk = dk_integer_order(x, static_cast<int32_t>(near), work, ize, incomplete);
          dnu = -xn * c * (k * (psi(nu) - std::log(0.5 * x)) - dk);
        } else if (std::fabs(rij) < kSmallCorr) {
          dnu = 0.0;
        } else if (1.0 / xn + xn <= 5.0) {
          const double s = std::sin(nu * kPiSingle);
          const double bi = zkvbei(x, nu, ize, incomplete);
          const double y = 0.25 * x * x;
          const double s1 = zkvnus(y, 1.0 - nu);
          const double s2 = zkvnus(y, nu + 1.0);
          const double h = 0.5 * x;
          dnu = -(xn * kPiSingle * c / s) *
                (-(std::pow(h, -nu) * s1 + std::pow(h, nu) * s2) / 2.0 +
                 k * ((s / kPiSingle) * psi(nu) + std::cos(nu * kPiSingle)) + std::log(h) * bi);
        } else {
          double kp = 0.0;
          const double k1 = zkvbek(x, nu1, kp, work, ize, incomplete);
          dnu = (c1 * k1 * std::pow(x, nu1) - rij) / kDnu;
        }
        r(2 * t + pos) = dnu;
      }

      // 6. Anisotropy ratio.
      if (deriv[3]) r(3 * t + pos) = -(delta * uu - ww / delta) * g / (dl * lambda * delta);

      // 7. Anisotropy angle.
      if (deriv[4]) {
        const double uw = u * w;
        r(4 * t + pos) =
            std::fabs(uw) < 1e-10
                ? 0.0
                : -uw * g *
                      (delta * std::pow(std::fabs(u), lambda - 2.0) -
                       std::pow(std::fabs(w), lambda - 2.0) / delta) /
                      dl;
      }
    }
    r(kv::packed_lower(i, i)) = 1.0;
    for (int32_t kk = 1; kk <= 4; ++kk)
      if (deriv[kk]) r(kk * t + kv::packed_lower(i, i)) = 0.0;

    if (incomplete || zkverrlev(4) > errors_before) return kMaternFailed;
  }
  return 0;
}
