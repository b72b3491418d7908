// Modified Bessel functions I and K of real order.
//
// ribesl: Miller's backward recurrence, normalised by the sum
//   sum_k (alpha + k) (2 alpha)_k / (alpha k!) I(alpha + k, x)
//     = (x/2)^alpha exp(x) / Gamma(1 + alpha)
// (at alpha = 0 the weights are 1, 2, 2, ...),
// with a two-term power series for tiny x.
// rkbesl: Temme's series for x <= 1 and Steed's continued fraction for
// x > 1 give K at orders mu and mu + 1 (|mu| <= 1/2); forward recurrence
// gives the rest.
// dbesks / dbskes / d9knus: the exp(x)-scaled pair at orders xnu and xnu + 1
// from a power series for x <= 2 (Chebyshev series for the order-dependent
// factors) and the continued fraction beyond, then forward recurrence.
// Nothing needs to run first; d9knus, dbskes and dbesks fix their constants
// on their first call.  Gamma comes from dgamma.
#include "foundation/bessel.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/gammafns.h"
#include "foundation/units.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kLn2 = 0.69314718055994530942;
constexpr double kEuler = 0.57721566490153286061;
constexpr double kSqrtHalfPi = 1.2533141373155003;

// Chebyshev coefficients of ((Gamma(1 + v) - Gamma(1 - v)) / (2v)) + 0.75,
// t = 8 v^2 - 1, 0 <= v <= 1/2.
constexpr double c0kcs[29] = {
    6.0183057242626108388e-2,   -1.5364871433017286093e-1,  -1.175117600821049204e-2,
    -8.5248788891979509827e-4,  -6.1329838767496791874e-5,  -4.4052281245510444563e-6,
    -3.1631246728384488193e-7,  -2.2710719382899588331e-8,  -1.6305644608077609552e-9,
    -1.1706939299414776569e-10, -8.4052063786464437175e-12, -6.0346670118979991487e-13,
    -4.3326960335681371952e-14, -3.1107358030203546215e-15, -2.2334078226736982254e-16,
    -1.6035146716864226301e-17, -1.1512717363666556196e-18, -8.2657591746836959105e-20,
    -5.9345480806383948172e-21, -4.2608138196467143926e-22, -3.0591266864812876299e-23,
    -2.1963541426734575225e-24, -1.5769113261495836071e-25, -1.1321713935950320949e-26,
    -8.1286248834598404083e-28, -5.8360900893453226553e-29, -4.1901241623610922519e-30,
    -3.008373796020643507e-31,  -2.1599152067808647728e-32,
};

// Chebyshev coefficients of (exp(u) - 1) / u - 0.75, t = u / 0.35 + 1,
// -0.7 <= u <= 0.
constexpr double znu1cs[20] = {
    2.0330675699419172967e-1,  1.4007793341321977106e-1,  7.9167969610016135284e-3,
    3.3980118253210404535e-4,  1.1741975688989336666e-5,  3.3935757061226168033e-7,
    8.4259417697621991019e-9,  1.8333667702485008918e-10, 3.5496984470441631086e-12,
    6.1903249646988733221e-14, 9.8196453568043942496e-16, 1.4285131439649047421e-17,
    1.9189492188782529897e-19, 2.3943097973949891416e-21, 2.7889024681534735484e-23,
    3.0460665063303344258e-25, 3.1317323704219181577e-27, 3.0413309898785495165e-29,
    2.7984038463683308434e-31, 2.4463718627449759649e-33,
};

void message(const char* text) { zkverror(text, errlev::kWarning); }

struct KnusState {
  int32_t ntc0k, ntznu1;
  double xnusml, xsml, alnsml, alnbig;
};

const KnusState& knus_state() {
  static const KnusState s = [] {
    KnusState g{};
    const auto eta = static_cast<float>(0.1 * d1mach(3));
    g.ntc0k = initds(c0kcs, 29, eta);
    g.ntznu1 = initds(znu1cs, 20, eta);
    g.xnusml = std::sqrt(d1mach(3) / 8.0);
    g.xsml = 0.1 * d1mach(3);
    g.alnsml = std::log(d1mach(1));
    g.alnbig = std::log(d1mach(2));
    return g;
  }();
  return s;
}

// (Gamma(1 + v) - Gamma(1 - v)) / (2v) for |v| <= 1/2, free of the
// cancellation of the plain difference.
double gamma_odd_ratio(double v) {
  return -0.75 + dcsevl(8.0 * v * v - 1.0, c0kcs, knus_state().ntc0k);
}

// exp(x) K(mu, x) and exp(x) K(mu + 1, x) for x well away from 0, by
// Steed's evaluation of the continued fraction for K(mu + 1) / K(mu) together
// with the series that normalises it.
void steed_k(double mu, double x, double& kmu, double& kmu1) {
  constexpr double eps = 2.22e-16;
  const double a1 = 0.25 - mu * mu;
  double b = 2.0 * (1.0 + x);
  double d = 1.0 / b;
  double delh = d;
  double h = d;
  double q1 = 0.0, q2 = 1.0;
  double q = a1, c = a1, a = -a1;
  double s = 1.0 + q * delh;
  for (int i = 2; i <= 100000; ++i) {
    a -= 2.0 * (i - 1);
    c = -a * c / i;
    const double qnew = (q1 - b * q2) / a;
    q1 = q2;
    q2 = qnew;
    q += c * qnew;
    b += 2.0;
    d = 1.0 / (b + a * d);
    delh = (b * d - 1.0) * delh;
    h += delh;
    const double dels = q * delh;
    s += dels;
    if (!(std::fabs(dels) >= eps * std::fabs(s))) break;
  }
  h *= a1;
  kmu = std::sqrt(kPi / (2.0 * x)) / s;
  kmu1 = kmu * (mu + x + 0.5 - h) / x;
}

// K(mu, x) and K(mu + 1, x), unscaled, for 0 < x <= 1 and |mu| <= 1/2, by
// Temme's series.
void temme_k(double mu, double x, double& kmu, double& kmu1) {
  constexpr double eps = 2.22e-16;
  const double x2 = 0.5 * x;
  const double pimu = kPi * mu;
  const double fact = std::fabs(pimu) < eps ? 1.0 : pimu / std::sin(pimu);
  const double lg = -std::log(x2);
  const double e = mu * lg;
  // (x/2)^-mu by pow, which stays exact to rounding however small x is;
  // cosh(e) and sinh(e) come from it once |e| is not small.
  const double ee = std::pow(x2, -mu);
  double ch, sh_mu;  // cosh(e) and sinh(e) / mu (ln(2/x) at mu = 0)
  if (std::fabs(e) < 1.0) {
    ch = std::cosh(e);
    sh_mu = std::fabs(e) < eps ? lg : std::sinh(e) / mu;
  } else {
    ch = 0.5 * (ee + 1.0 / ee);
    sh_mu = 0.5 * (ee - 1.0 / ee) / mu;
  }
  const double gampl = 1.0 / dgamma(1.0 + mu);  // 1 / Gamma(1 + mu)
  const double gammi = 1.0 / dgamma(1.0 - mu);  // 1 / Gamma(1 - mu)
  // (1/Gamma(1 - mu) - 1/Gamma(1 + mu)) / (2 mu) and the mean of the two.
  const double gam1 = gamma_odd_ratio(mu) * gampl * gammi;
  const double gam2 = 0.5 * (gammi + gampl);
  double ff = fact * (gam1 * ch + gam2 * sh_mu);
  double sum = ff;
  double p = 0.5 * ee / gampl;
  double q = 0.5 / (ee * gammi);
  double c = 1.0;
  const double z = x2 * x2;
  double sum1 = p;
  for (int i = 1; i <= 200; ++i) {
    ff = (i * ff + p + q) / (i * static_cast<double>(i) - mu * mu);
    c *= z / i;
    p /= i - mu;
    q /= i + mu;
    const double del = c * ff;
    sum += del;
    sum1 += c * (p - i * ff);
    if (!(std::fabs(del) >= eps * std::fabs(sum))) break;
  }
  kmu = sum;
  kmu1 = sum1 / x2;
}

}  // namespace

// --- I -----------------------------------------------------------------------

void ribesl(double x, double alpha, int32_t nb, int32_t ize, kv::RealView b, int32_t& ncalc) {
  constexpr double xlarge_plain = 88.0;   // largest x for plain values
  constexpr double xlarge_scaled = 1e4;   // largest x for scaled values
  constexpr double rtnsig = 1e-4;         // below it the power series
  constexpr double enmten = 1.2e-37;      // smaller values count as underflowed
  constexpr double ensig = 1e17;          // precision sought
  constexpr double guard = 1e38 / ensig;  // rescale the recurrence beyond it

  const bool ok = nb > 0 && x >= 0.0 && alpha >= 0.0 && alpha < 1.0 &&
                  ((ize == 1 && x <= xlarge_plain) || (ize == 2 && x <= xlarge_scaled));
  if (!ok) {
    ncalc = std::min(nb, 0) - 1;
    return;
  }
  KV_BOUNDS("ribesl b", nb, b.size());

  if (x < rtnsig) {
    // Two terms of the power series: (x/2)^nu / Gamma(1 + nu) (1 + (x/2)^2 / (nu + 1)).
    const double half = 0.5 * x;
    const double z = half * half;
    double t = std::pow(half, alpha) / dgamma(1.0 + alpha);
    if (ize == 2) t *= std::exp(-x);
    for (int32_t i = 1; i <= nb; ++i) {
      const double order1 = alpha + i;  // order + 1
      b(i) = t * (1.0 + z / order1);
      t *= half / order1;
    }
  } else {
    // Starting order N: the dominant solution p of the recurrence must grow by
    // ensig beyond the highest order wanted, so that the start's error and
    // the tail of the normalising sum are both below the precision sought.
    // p is rescaled by ensig when it passes the guard; lscale keeps the log.
    const int32_t top = std::max(nb - 1, 1);
    double pold = 0.0, p = 1.0, lscale = 0.0, ltop = 0.0;
    const double lensig = std::log(ensig);
    int32_t n = 1;
    for (;;) {
      const double lp = std::log(p) + lscale;
      if (n == top) ltop = lp;
      if (n > top && lp >= ltop + lensig) break;
      const double pn = 2.0 * (alpha + n) / x * p + pold;
      pold = p;
      p = pn;
      ++n;
      if (p > guard) {
        p /= ensig;
        pold /= ensig;
        lscale += lensig;
      }
    }

    // Weights of the sum: w(0) = 1, w(k) = (alpha + k) d(k) with d(1) = 2,
    // d(k) = d(k-1) (2 alpha + k - 1) / k.
    double dk = 2.0;
    for (int32_t k = 2; k <= n; ++k) dk *= (2.0 * alpha + k - 1) / k;

    // Backward from t(N) = 1, t(N+1) = 0; t(k) sits in b(k+1) for k < nb.
    double tnext = 0.0, t = 1.0;
    double sum = (alpha + n) * dk * t;
    for (int32_t k = n; k >= 1; --k) {
      const double tprev = 2.0 * (alpha + k) / x * t + tnext;  // t(k-1)
      tnext = t;
      t = tprev;
      double w = 1.0;
      if (k >= 2) {
        dk *= k / (2.0 * alpha + k - 1);
        w = (alpha + k - 1) * dk;
      }
      sum += w * t;
      if (k <= nb) b(k) = t;
      if (t > guard) {
        t /= ensig;
        tnext /= ensig;
        sum /= ensig;
        for (int32_t i = k; i <= nb; ++i) b(i) /= ensig;
      }
    }

    double f = std::pow(0.5 * x, alpha) / (dgamma(1.0 + alpha) * sum);
    if (ize == 1) f *= std::exp(x);
    for (int32_t i = 1; i <= nb; ++i) b(i) *= f;
  }

  // Orders are decreasing; from the first that underflows on, none is kept.
  ncalc = nb;
  if (x > 0.0) {
    for (int32_t i = 1; i <= nb; ++i) {
      if (b(i) < enmten) {
        for (int32_t j = i; j <= nb; ++j) b(j) = 0.0;
        ncalc = i - 1;
        break;
      }
    }
  }
}

// --- K -----------------------------------------------------------------------

void rkbesl(double x, double alpha, int32_t nb, int32_t ize, kv::RealView bk, int32_t& ncalc) {
  constexpr double xinf = 1.79e308;       // largest number
  constexpr double xmax_plain = 705.342;  // largest x for plain values

  const bool ok = nb > 0 && alpha >= 0.0 && alpha < 1.0 && (ize == 1 || ize == 2) && x > 0.0 &&
                  (ize == 2 || x <= xmax_plain);
  if (!ok) {
    ncalc = std::min(nb, 0) - 2;
    return;
  }
  KV_BOUNDS("rkbesl bk", nb, bk.size());

  // K at orders mu and mu + 1 with |mu| <= 1/2; alpha is one of them.
  const double mu = alpha <= 0.5 ? alpha : alpha - 1.0;
  double kmu = 0.0, kmu1 = 0.0;
  if (x <= 1.0) {
    temme_k(mu, x, kmu, kmu1);
    if (ize == 2) {
      const double ex = std::exp(x);
      kmu *= ex;
      kmu1 *= ex;
    }
  } else {
    steed_k(mu, x, kmu, kmu1);
    if (ize == 1) {
      const double ex = std::exp(-x);
      kmu *= ex;
      kmu1 *= ex;
    }
  }

  // Forward recurrence K(v + 1) = 2v/x K(v) + K(v - 1), stopping before an
  // order that would overflow.
  ncalc = 0;
  auto put = [&](double v) {
    if (!(v <= xinf)) return false;
    bk(++ncalc) = v;
    return ncalc < nb;
  };
  if (alpha <= 0.5 && !put(kmu)) return;
  if (!put(kmu1)) return;
  double km = kmu, kj = kmu1;
  for (int32_t j = 1;; ++j) {
    const double f = 2.0 * (mu + j) / x;
    if (kj > (xinf - km) / f) return;
    const double kn = f * kj + km;
    km = kj;
    kj = kn;
    if (!put(kj)) return;
  }
}

void d9knus(double xnu, double x, double& bknu, double& bknu1, int32_t& iswtch) {
  const KnusState& s = knus_state();
  if (xnu < 0.0 || xnu >= 1.0) message("Matern:D9KNUS  XNU MUST BE GE 0 AND LT 1");
  if (x <= 0.0) message("Matern:D9KNUS  X MUST BE GT 0");
  iswtch = 0;

  if (x > 2.0) {
    if (x > 1.0 / s.xsml) {
      bknu = kSqrtHalfPi / std::sqrt(x);
      bknu1 = bknu;
      return;
    }
    if (xnu <= 0.5) {
      steed_k(xnu, x, bknu, bknu1);
    } else {
      double kmu = 0.0, kmu1 = 0.0;
      steed_k(xnu - 1.0, x, kmu, kmu1);
      bknu = kmu1;
      bknu1 = 2.0 * xnu / x * kmu1 + kmu;
    }
    return;
  }

  // Small x.  With v = xnu (or 1 - xnu when xnu > 1/2), z = x^2/4 and
  //   a(k) = Gamma(1 + v) / (2 k! (1 - v)...(k - v)),
  //   b(k) = Gamma(1 - v) / (2 k! (1 + v)...(k + v)),
  //   alpha(k) = (a(k) - z^v b(k)) / v,
  // K(v) = (x/2)^-v sum alpha(k) z^k,
  // K(v + 1) = (2/x) (x/2)^-v sum (a(k) - k alpha(k)) z^k,
  // K(v - 1) = (2/x) ((x/2)^v sum b(k) z^k - (x/2)^-v sum k alpha(k) z^k).
  // alpha(0) comes from Chebyshev series where a(0) - z^v b(0) cancels.
  const double v = xnu > 0.5 ? 1.0 - xnu : xnu;
  const double alnz = 2.0 * (std::log(x) - kLn2);
  if (x <= xnu && -0.5 * xnu * alnz - kLn2 - std::log(xnu) > s.alnbig)
    message("Matern:D9KNUS  X SO SMALL BESSEL K-SUB-XNU OVERFLOWS");
  const double vlnz = v * alnz;
  const double x2tov = std::pow(0.5 * x, v);  // not exp(vlnz): its rounding grows with |ln x|
  const double ztov = vlnz > s.alnsml ? x2tov * x2tov : 0.0;

  double a = 0.5 * dgamma(1.0 + v);
  double bb = 0.5 * dgamma(1.0 - v);
  double al;
  if (ztov <= 0.5) {
    al = (a - ztov * bb) / v;
  } else {
    const double c0 = v > s.xnusml ? gamma_odd_ratio(v) : -kEuler;
    // (1 - z^v) / v = -ln z (exp(v ln z) - 1) / (v ln z)
    al = c0 - alnz * (0.75 + dcsevl(vlnz / 0.35 + 1.0, znu1cs, s.ntznu1)) * bb;
  }

  const double z = x > s.xsml ? 0.25 * x * x : 0.0;
  double sum_al = al, sum_a = a, sum_b = bb, sum_kal = 0.0;
  double zk = 1.0;
  // z <= 1: sixteen terms take the series far below rounding.
  for (int k = 1; k <= 16; ++k) {
    a /= k * (k - v);
    bb /= k * (k + v);
    al = (al + 2.0 * k * a) / (k * (k + v));
    zk *= z;
    sum_al += al * zk;
    sum_a += a * zk;
    sum_b += bb * zk;
    sum_kal += k * al * zk;
  }

  const double expx = std::exp(x);
  if (xnu <= 0.5) {
    bknu = expx * sum_al / x2tov;
  } else {
    bknu = expx * (2.0 / x) * (x2tov * sum_b - sum_kal / x2tov);
  }

  if (-0.5 * (xnu + 1.0) * alnz - 2.0 * kLn2 > s.alnbig) {
    // K(xnu + 1) overflows: say so in the result too.
    iswtch = 1;
    bknu1 = HUGE_VAL;
    return;
  }
  if (xnu <= 0.5) {
    bknu1 = expx * (2.0 / x) * (sum_a - sum_kal) / x2tov;
  } else {
    const double kv1 = expx * sum_al / x2tov;  // order 1 - xnu = xnu - 1
    bknu1 = 2.0 * xnu / x * bknu + kv1;
  }
}

void dbskes(double xnu, double x, int32_t nin, kv::RealView bk) {
  static const double alnbig = std::log(d1mach(2));
  if (xnu <= -1.0 || xnu >= 1.0) message("Matern:DBSKES  ABS(XNU) MUST BE LT 1");
  if (x <= 0.0) message("Matern:DBSKES  X IS LE 0");
  if (nin == 0) message("Matern:DBSKES  N THE NUMBER IN THE SEQUENCE IS 0");
  // No room for a value: write nothing.
  if (nin <= 0) return;
  const int32_t n = nin;
  KV_BOUNDS("dbskes bk", n, bk.size());

  double bknu1 = 0.0;
  int32_t iswtch = 0;
  d9knus(std::fabs(xnu), x, bk(1), bknu1, iswtch);
  if (n == 1) return;

  const double direct = xnu != 0.0 ? std::copysign(1.0, xnu) : 1.0;
  if (iswtch == 1 && direct > 0.0)
    message("Matern:DBSKES  X SO SMALL BESSEL K-SUB-XNU+1 OVERFLOWS");
  bk(2) = bknu1;
  if (direct < 0.0) {
    double dummy = 0.0;
    d9knus(std::fabs(xnu + 1.0), x, bk(2), dummy, iswtch);
  }
  if (n == 2) return;

  const double vend = std::fabs(xnu + nin) - 1.0;
  if ((vend - 0.5) * std::log(vend) + 0.27 - vend * (std::log(x) - 0.694) > alnbig)
    message("Matern:DBSKES  X SO SMALL OR ABS(NU) SO BIG THAT BESSEL K-SUB-NU OVERFLOWS");

  double v = xnu;
  for (int32_t i = 3; i <= n; ++i) {
    v += 1.0;
    bk(i) = 2.0 * v * bk(i - 1) / x + bk(i - 2);
  }
}

void dbesks(double xnu, double x, int32_t nin, kv::RealView bk, int32_t ize) {
  static const double xmax = -std::log(d1mach(1));
  if (x > xmax) {
    message("Matern:DBESKS X SO BIG BESSEL K UNDERFLOWS");
    kv::units::write_line(kv::units::kScreen, "DBESKS" + kv::ffmt::list(x) + kv::ffmt::list(xmax));
  }
  dbskes(xnu, x, nin, bk);
  if (ize != 1) return;
  const double expxi = std::exp(-x);
  for (int32_t i = 1; i <= nin; ++i) bk(i) *= expxi;
}
