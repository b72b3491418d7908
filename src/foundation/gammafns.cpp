// Gamma and digamma functions, Chebyshev series and machine constants.
//
// Nothing needs to run first.  dgamma, d9lgmc and psi fix their term counts
// and limits on their first call and keep them for the run; every message goes
// to the message store and the routine carries on with the value it has.
#include "foundation/gammafns.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace {

// Evaluates Gamma and digamma by bringing the argument into a range covered by a fitted series,
// then undoing the shift with a recurrence, or with a reflection for large negative arguments.
// dgamma and psi take their limits from small state structs built on first use out of the machine
// constants, and sum their series through the checked dcsevl and csevl. Above 10 in magnitude,
// dgamma works in logarithms and adds the correction from d9lgmc. zkcpsi keeps no state and calls
// the unchecked sums, so it never touches the message store.
constexpr double kPi = 3.141592653589793;

// Chebyshev coefficients of Gamma(1 + y) - 0.9375, t = 2y - 1, 0 <= y <= 1.
constexpr double gamcs[42] = {
    8.5711955909893314219e-3,   4.4153813248410067572e-3,   5.6850436815993633786e-2,
    -4.219835396418560501e-3,   1.3268081812124602206e-3,   -1.8930245297988804325e-4,
    3.6069253274412452566e-5,   -6.0567619044608642185e-6,  1.0558295463022833447e-6,
    -1.8119673655423840483e-7,  3.1177249647153222778e-8,   -5.3542196390196871409e-9,
    9.1932755198595889469e-10,  -1.5779412802883397618e-10, 2.7079806229349545433e-11,
    -4.6468186538257301441e-12, 7.9733501920074196565e-13,  -1.3680782098309160258e-13,
    2.3473194865638006572e-14,  -4.0274326149490669328e-15, 6.9100517473721009121e-16,
    -1.1855845002219929071e-16, 2.0341485424963739552e-17,  -3.4900543417174058493e-18,
    5.9879938564853055671e-19,  -1.0273780578722280745e-19, 1.762702816060529825e-20,
    -3.0243206537353062612e-21, 5.1889146602183978378e-22,  -8.9027708424565766677e-23,
    1.527474068493342617e-23,   -2.6207312561873629937e-24, 4.4964640478305357821e-25,
    -7.7147127313369086904e-26, 1.3236354531260442768e-26,  -2.2709994129427482688e-27,
    3.8964189980016513226e-28,  -6.6851981151096376918e-29, 1.1469986630894358234e-29,
    -1.9679385862325896215e-30, 3.3764488164843627241e-31,  -5.7930703167801231257e-32,
};

// Chebyshev coefficients of x (ln Gamma(x) - Stirling's formula),
// t = 2 (10/x)^2 - 1, x >= 10.
constexpr double algmcs[15] = {
    1.6663894804518632472e-1,   -1.3849481760675638407e-5,  9.8108256469247294262e-9,
    -1.8091294755724941943e-11, 6.2210980418926052271e-14,  -3.3996150054177219443e-16,
    2.683181998482698749e-18,   -2.8680424353346432845e-20, 3.9628370610464349029e-22,
    -6.831888753985773031e-24,  1.4292273559424001478e-25,  -3.5475981581006874203e-27,
    1.0256800579247236032e-28,  -3.4011022351910099659e-30, 1.2766421191424030372e-31,
};

// Chebyshev coefficients of psi(1 + y), t = 2y - 1, 0 <= y <= 1.  psi uses
// the first 23 (its own table), zkcpsi the first 28.
constexpr double psics[42] = {
    -3.805708083521792152e-2,   4.9141539302938712748e-1,   -5.6815747821244730243e-2,
    8.3578212259143131363e-3,   -1.3332328579943425998e-3,  2.2031328706930824893e-4,
    -3.7040238178456883593e-5,  6.2837936548549898934e-6,   -1.0712639085061849855e-6,
    1.8312839465484165806e-7,   -3.1353509361808509869e-8,  5.372808776200776626e-9,
    -9.2116814159784275718e-10, 1.5798126521481822782e-10,  -2.7098646132380443065e-11,
    4.6487228599096834873e-12,  -7.9752725638303689727e-13, 1.3682723857476992249e-13,
    -2.3475156060658972717e-14, 4.0276307155603541108e-15,  -6.9102518531179037847e-16,
    1.1856047138863349553e-16,  -2.0341689616261559308e-17, 3.490074968646304385e-18,
    -5.9880146934976711003e-19, 1.0273801628080588258e-19,  -1.7627049424561071368e-20,
    3.0243228018156920457e-21,  -5.1889168302092313774e-22, 8.9027730345845713913e-23,
    -1.5274742899426728392e-23, 2.6207314798962083062e-24,  -4.4964642738220698226e-25,
    7.7147129596345091239e-26,  -1.3236354761887702542e-26, 2.2709994362408218809e-27,
    -3.8964190215374773765e-28, 6.6851981388856446751e-29,  -1.14699866549129988e-29,
    1.9679385886589647603e-30,  -3.3764488189354991651e-31, 5.7930703192562736199e-32,
};

// Chebyshev coefficients of psi(x) - ln x + 1/(2x), t = 8/x^2 - 1, x >= 2;
// the table ends with a zero.
constexpr double apsics[16] = {
    -2.0474904467818466739e-2, -1.0180127153485877673e-2,
    5.5971872538757899384e-5,  -1.291717657086915258e-6,
    5.728586068743286962e-8,   -3.8213539514203861004e-9,
    3.3974342402722173704e-10, -3.7483843796129765712e-11,
    4.8990707910684596741e-12, -7.3445500568640219324e-13,
    1.2338025506527893199e-13, -2.2820742143332374554e-14,
    4.5848977094911716636e-15, -9.8990677485814216062e-16,
    2.2770820507307764842e-16, 0.0,
};

// psi(x0 + t) / t near the zero x0 of psi: Taylor coefficients, constant
// term first (psi'(x0)).
constexpr double psi_zero_poly[22] = {
    9.6767224544762117043e-1,  -4.4276316898359210609e-1, 2.5849976095565101062e-1,
    -1.639427054424065275e-1,  1.0782405069126236576e-1,  -7.2199561256454710926e-2,
    4.8804288164143107225e-2,  -3.3161126474847359292e-2, 2.259764823221810466e-2,
    -1.5424765904948959139e-2, 1.0538791616612175388e-2,  -7.204534386356868241e-3,
    4.9267813957298534464e-3,  -3.3698016554393280828e-3, 2.3051263267349278369e-3,
    -1.5769367714301972593e-3, 1.0788252019162965807e-3,  -7.3807093899600512957e-4,
    5.0495326583460203518e-4,  -3.4546802510630769956e-4, 2.3635601564027052792e-4,
    -1.6170622091974803449e-4,
};

// B(2k) / (2k) 10^(-2k), k = 1..15: the asymptotic series of psi in
// d = (10/a)^2 for a >= 10.
constexpr double psi_asym_poly[15] = {
    8.3333333333333333333e-4,   -8.3333333333333333333e-7,  3.968253968253968254e-9,
    -4.1666666666666666667e-11, 7.5757575757575757576e-13,  -2.1092796092796092796e-14,
    8.3333333333333333333e-16,  -4.4325980392156862745e-17, 3.0539543302701197438e-18,
    -2.6456212121212121212e-19, 2.8146014492753623188e-20,  -3.607510546398046398e-21,
    5.4827583333333333333e-22,  -9.7493682385057471264e-23, 2.0052695796688078946e-23,
};

// Callers do not stop after a message, so each one must still have a value to return. Level 2 goes
// with poles, overflow and bad arguments, level 1 with underflow, lost precision and a series
// argument outside [-1, 1].
void message(const char* text, int32_t level) { zkverror(text, level); }

// Clenshaw's recurrence for cs[0]/2 + sum cs[i] T_i(x).
double clenshaw(double x, const double* cs, int32_t n) {
  // The three values shift down before each new b0, so the order of the assignments matters. With
  // n = 2 the loop ends with b0 = 2x cs[1] + cs[0] and b2 = 0, and half the difference is cs[0]/2
  // + x cs[1]. With n <= 0 the loop does not run and the sum is 0.
  double b0 = 0.0, b1 = 0.0, b2 = 0.0;
  const double twox = 2.0 * x;
  for (int32_t i = n; i >= 1; --i) {
    b2 = b1;
    b1 = b0;
    b0 = twox * b1 - b2 + cs[i - 1];
  }
  return 0.5 * (b0 - b2);
}

// Evaluates c[0] + c[1] t + ... from the highest power down. It needs n >= 1, because c[n-1] is
// read before the loop.
double horner(const double* c, int n, double t) {
  double r = c[n - 1];
  for (int i = n - 2; i >= 0; --i) r = r * t + c[i];
  return r;
}

// The integer part the negative-argument tests are written for: truncation,
// one less for x < 0, so that a negative integer x leaves y = x - n = 1.
int32_t below(double x) {
  // For x = -2 this gives -3 and a fraction of 1, and for x = -1.5 it gives -2 and 0.5. The cast
  // needs x within the int32_t range, so callers test the magnitude first.
  auto n = static_cast<int32_t>(x);
  if (x < 0.0) --n;
  return n;
}

// Limits for dgamma: the number of gamcs terms, the range without underflow or overflow, and the
// relative distance to a negative integer below which half the digits are lost, about 1.5e-8.
struct GammaState {
  int32_t ngam;
  double xmin, xmax, dxrel;
};

// The local static is built once, on the first call, so messages from initds or dgamlm can appear
// only then. The tolerance is about 1.1e-17, which gives ngam = 23: the coefficients after the
// 23rd add up to about 4e-18, and the 23rd, 2.03e-17, takes the sum past it.
const GammaState& gamma_state() {
  static const GammaState s = [] {
    GammaState g{};
    g.ngam = initds(gamcs, 42, static_cast<float>(0.1 * d1mach(3)));
    dgamlm(g.xmin, g.xmax);
    g.dxrel = std::sqrt(d1mach(4));
    return g;
  }();
  return s;
}

// Limits for d9lgmc: above xbig the first term 1/(12x) is enough, and from xmax on that term drops
// below the smallest normal number.
struct LgmcState {
  int32_t nalgm;
  double xbig, xmax;
};

// Six terms of algmcs are kept. xbig is about 9.5e7, where the next term of the expansion, smaller
// by a factor of about 30 x^2, no longer changes a double. xmax is the smaller of two bounds taken
// as logarithms, about 3.7e306.
const LgmcState& lgmc_state() {
  static const LgmcState s = [] {
    LgmcState g{};
    g.nalgm = initds(algmcs, 15, static_cast<float>(d1mach(3)));
    g.xbig = 1.0 / std::sqrt(d1mach(3));
    g.xmax = std::exp(std::min(std::log(d1mach(2) / 12.0), -std::log(12.0 * d1mach(1))));
    return g;
  }();
  return s;
}

// Term counts of the two psi series, the magnitude from which the second series is left out, and
// the relative distance used in the negative-integer test.
struct PsiState {
  int32_t ntpsi, ntapsi;
  double xbig, dxrel;
};

// r1mach answers 2e-300, so the first series takes all its terms and the
// first call leaves the "ETA MAY BE TOO SMALL" warning in the store.
const PsiState& psi_state() {
  // The zero that ends apsics does not exceed eta but the coefficient before it does, so ntapsi
  // becomes 15 without a warning. xbig comes out near 7e149.
  static const PsiState s = [] {
    PsiState g{};
    const double eta = static_cast<double>(0.1f) * r1mach(3);
    g.ntpsi = inits(psics, 23, eta);
    g.ntapsi = inits(apsics, 16, eta);
    g.xbig = 1.0 / std::sqrt(r1mach(3));
    g.dxrel = std::sqrt(r1mach(4));
    return g;
  }();
  return s;
}

}  // namespace

// An index out of range stores a message and answers 0, whereas r1mach answers 1 in that case.
double d1mach(int32_t i) {
  switch (i) {
    case 1:
      return 2.225073858507202e-308;
    case 2:
      return 1.797693134862315e+308;
    case 3:
      return 1.110223024625157e-16;
    case 4:
      return 2.220446049250313e-16;
    case 5:
      return 0.3010299956639812;
    default:
      message("Matern:D1MACH -- I OUT OF BOUNDS", 2);
      return 0.0;
  }
}

double r1mach(int32_t i) {
  if (i < 1 || i > 5) {
    message("Matern:R1MACH -- I OUT OF BOUNDS", 2);
    return 1.0;
  }
  return 2e-300;
}

// --- Chebyshev series --------------------------------------------------------

double dcsevl(double x, const double* cs, int32_t n) {
  // The tests only report and the sum is still formed. The length of cs is not known here, so the
  // caller must keep n within its table.
  if (n <= 0) message("Matern:DCSEVL  NUMBER OF TERMS LE 0", 2);
  if (n > 1000) message("Matern:DCSEVL  NUMBER OF TERMS GT 1000", 2);
  if (x < -1.0 || x > 1.0) message("Matern:DCSEVL  X OUTSIDE (-1,+1)", 1);
  return clenshaw(x, cs, n);
}

double csevl(double x, const double* cs, int32_t n) {
  if (n <= 0) message("Matern:CSEVL   NUMBER OF TERMS LE 0", 2);
  if (n > 1000) message("Matern:CSEVL   NUMBER OF TERMS GT 1000", 2);
  if (x < -1.0 || x > 1.0) message("Matern:CSEVL   X OUTSIDE (-1,+1)", 1);
  return clenshaw(x, cs, n);
}

double zkcsev(double x, const double* cs, int32_t n) { return clenshaw(x, cs, n); }

// The tail is summed from the last coefficient down, in single precision
// as the tolerance is given.
int32_t initds(const double* os, int32_t nos, float eta) {
  if (nos < 1) {
    message("Matern:INITDS  NUMBER OF COEFFICIENTS LT 1", 2);
    return 0;
  }
  // err holds the sum of the magnitudes dropped so far. Since a Chebyshev polynomial is at most 1
  // in magnitude on [-1, 1], that sum bounds the truncation error, and the loop stops at the first
  // coefficient that cannot be dropped.
  float err = 0.0f;
  int32_t i = nos;
  for (; i >= 1; --i) {
    err += std::fabs(static_cast<float>(os[i - 1]));
    if (err > eta) break;
  }
  // When the whole series sums to no more than eta, one term is still kept.
  if (i < 1) i = 1;
  // Nothing could be dropped, so the table may be too short for the tolerance asked. A series of
  // one coefficient also ends here.
  if (i == nos) {
    message("Matern:INITDS  ETA MAY BE TOO SMALL", 2);
    kv::units::write_line(kv::units::kScreen, "INITDS:" + kv::ffmt::list(i) + kv::ffmt::list(nos) +
                                                  kv::ffmt::list(static_cast<double>(eta)) +
                                                  kv::ffmt::list(static_cast<double>(err)));
  }
  return i;
}

// Same search as initds, but summed in double, which a tolerance such as 2e-301 needs: in single
// precision it would become zero. No line is written to the screen.
int32_t inits(const double* os, int32_t nos, double eta) {
  if (nos < 1) {
    message("Matern:INITS   NUMBER OF COEFFICIENTS LT 1", 2);
    return 0;
  }
  double err = 0.0;
  int32_t i = nos;
  for (; i >= 1; --i) {
    err += std::fabs(os[i - 1]);
    if (err > eta) break;
  }
  if (i < 1) i = 1;
  if (i == nos) message("Matern:INITS   ETA MAY BE TOO SMALL", 2);
  return i;
}

// --- Gamma -------------------------------------------------------------------

void dgamlm(double& xmin, double& xmax) {
  const double alnsml = std::log(d1mach(1));
  // Newton's method on the logarithm of Stirling's formula, for y = -xmin, starting at about 708.
  // Numerator and denominator of the step are both multiplied by y. If ten steps do not settle to
  // 0.005, the last value is used after a message.
  xmin = -alnsml;
  bool found = false;
  for (int i = 1; i <= 10; ++i) {
    const double xold = xmin;
    const double xln = std::log(xmin);
    xmin -= xmin * ((xmin + 0.5) * xln - xmin - 0.2258 + alnsml) / (xmin * xln + 0.5);
    if (std::fabs(xmin - xold) < 0.005) {
      found = true;
      break;
    }
  }
  if (!found) message("Matern:DGAMLM  UNABLE TO FIND XMIN", 2);
  // The sign is restored and the limit moved 0.01 inward, as is done for xmax below, to cover the
  // tolerance of the iteration.
  xmin = -xmin + 0.01;

  const double alnbig = std::log(d1mach(2));
  xmax = alnbig;
  found = false;
  for (int i = 1; i <= 10; ++i) {
    const double xold = xmax;
    const double xln = std::log(xmax);
    xmax -= xmax * ((xmax - 0.5) * xln - xmax + 0.9189 - alnbig) / (xmax * xln - 0.5);
    if (std::fabs(xmax - xold) < 0.005) {
      found = true;
      break;
    }
  }
  if (!found) message("Matern:DGAMLM  UNABLE TO FIND XMAX", 2);
  xmax -= 0.01;
  // Keeps -xmin <= xmax - 1, so the Gamma(|x|) that dgamma needs for its reflection cannot
  // overflow. The limits come out near -170.57 and 171.61.
  xmin = std::max(xmin, 1.0 - xmax);
}

double d9lgmc(double x) {
  const LgmcState& s = lgmc_state();
  if (x < 10.0) message("Matern:D9LGMC  X MUST BE GE 10", 2);
  if (x >= s.xmax) {
    message("Matern:D9LGMC  X SO BIG D9LGMC UNDERFLOWS", 1);
    return 0.0;
  }
  if (x >= s.xbig) return 1.0 / (12.0 * x);
  // For x >= 10 the argument 2t^2 - 1 stays within [-1, 1]: x = 10 gives 1 and x = 20 gives -0.5.
  // The series stands for x times the correction, hence the division by x.
  const double t = 10.0 / x;
  return dcsevl(2.0 * t * t - 1.0, algmcs, s.nalgm) / x;
}

double dgamma(double x) {
  const GammaState& s = gamma_state();
  const double y = std::fabs(x);

  if (y <= 10.0) {
    // Gamma(1 + y) from the series, then the recurrence up or down to x.
    int32_t n = below(x);
    const double f = x - n;
    n -= 1;
    double g = 0.9375 + dcsevl(2.0 * f - 1.0, gamcs, s.ngam);
    if (n == 0) return g;
    if (n > 0) {
      // For x = 2.5, f is 0.5 and n is 1, so Gamma(1.5) is multiplied once by 1.5.
      for (int32_t i = 1; i <= n; ++i) g *= f + i;
      return g;
    }
    // n now counts the divisions by x, x + 1, ... that lead from Gamma(1 + f) down to Gamma(x).
    // For x = -1.5 it is 3, with the divisors -1.5, -0.5 and 0.5.
    n = -n;
    if (x == 0.0) message("Matern:DGAMMA  X IS 0", 2);
    if (x < 0.0 && x + (n - 2) == 0.0) message("Matern:DGAMMA  X IS A NEGATIVE INTEGER", 2);
    // For negative x, trunc(x - 0.5) is the nearest integer: -2.3 gives -2. Close to it the
    // divisor x + k has lost leading digits, and the result with it.
    if (x < -0.5 && std::fabs((x - std::trunc(x - 0.5)) / x) < s.dxrel)
      message("Matern:DGAMMA  ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER", 1);
    for (int32_t i = 1; i <= n; ++i) g /= x + (i - 1);
    return g;
  }

  if (x > s.xmax) message("Matern:DGAMMA  X SO BIG GAMMA OVERFLOWS", 2);
  if (x < s.xmin) {
    message("Matern:DGAMMA  X SO SMALL GAMMA UNDERFLOWS", 1);
    return 0.0;
  }
  // Stirling's formula for |x|, summed as a logarithm so that the large power and the small
  // exponential never appear separately.
  const double g = std::exp((y - 0.5) * std::log(y) - y + 0.9189385332046728 + d9lgmc(y));
  if (x > 0.0) return g;
  if (std::fabs((x - std::trunc(x - 0.5)) / x) < s.dxrel)
    message("Matern:DGAMMA  ANSWER LT HALF PRECISION, X TOO NEAR NEGATIVE INTEGER", 1);
  const double sinpiy = std::sin(kPi * y);
  if (sinpiy == 0.0) message("Matern:DGAMMA  X IS A NEGATIVE INTEGER", 2);
  // Reflection, Gamma(-y) = -pi / (y sin(pi y) Gamma(y)), with g = Gamma(y).
  return -kPi / (y * sinpiy * g);
}

double zkvgam(double x) { return dgamma(x); }

// --- Digamma -----------------------------------------------------------------

double psi(double x) {
  const PsiState& s = psi_state();
  const double y = std::fabs(x);

  // Written as a negated test so that a NaN takes this branch and does not reach the integer cast
  // in below.
  if (!(y < 2.0)) {
    double aux = 0.0;
    if (y < s.xbig) aux = csevl(8.0 / (y * y) - 1.0, apsics, s.ntapsi);
    // Reflection for negative x. The term -0.5/x is positive here because it already combines
    // -1/(2y) with the 1/y that the reflection adds.
    if (x < 0.0) return std::log(y) - 0.5 / x + aux - kPi * std::cos(kPi * x) / std::sin(kPi * x);
    return std::log(x) - 0.5 / x + aux;
  }

  // psi(1 + f) from the series, then the recurrence down to x.
  int32_t n = below(x);
  const double f = x - n;
  n -= 1;
  double r = csevl(2.0 * f - 1.0, psics, s.ntpsi);
  // With x < 2, n is at most 0 here, so no upward recurrence is needed. For x = 0.5 one step
  // follows: psi(0.5) = psi(1.5) - 2.
  if (n == 0) return r;
  n = -n;
  if (x == 0.0) message("Matern:PSI     X IS 0", 2);
  if (x < 0.0 && x + (n - 2) == 0.0) message("Matern:PSI     X IS A NEGATIVE INTEGER", 2);
  if (x < -0.5 && std::fabs((x - std::trunc(x - 0.5)) / x) < s.dxrel)
    message("Matern:PSI   ANSWER LT HALF PRECISION BECAUSE X TOO NEAR NEGATIVE INTEGER", 1);
  for (int32_t i = 1; i <= n; ++i) r -= 1.0 / (x + (i - 1));
  return r;
}

double zkcps0(double y) {
  // The zero of psi in four parts, subtracted in turn to keep t exact.
  double t = y - 1.461632144957548;
  // Adding the parts up first would round the smaller ones away, and near the zero the relative
  // accuracy of psi is that of t.
  t -= 1.0814333893452229e-11;
  t -= 1.6587028681465423e-22;
  t -= 2.89392992820415e-33;
  return t * horner(psi_zero_poly, 22, t);
}

double zkcpsi(double x) {
  if (std::fabs(x) >= 10.0) {
    double a = x;
    double c = 0.0;
    if (x < 0.0) {
      // Reflection: psi(x) = psi(1 - x) - pi cot(pi x).
      if (std::fabs(x) >= 2147483647.0) return 0.0;
      // The cotangent has period 1, so only the fraction of x matters. For x = -12.75, f is -0.75
      // and e is 0.25, which keeps the trigonometric argument small and exact.
      const double f = x + std::trunc(std::fabs(x));
      if (f == 0.0) return 0.0;
      const double e = f <= -0.5 ? f + 1.0 : f;
      c = kPi * std::cos(kPi * e) / std::sin(kPi * e);
      a = 1.0 - x;
    }
    const double t = 10.0 / a;
    const double d = t * t;
    // Since a >= 10, d is at most 1. The first table term times d is 1/(12 a^2).
    const double r = std::log(a) - 0.5 / a - d * horner(psi_asym_poly, 15, d);
    return x < 0.0 ? r - c : r;
  }

  double d = 0.0;
  double a = x;
  if (x < 1.0) {
    // Zero, and values so small that 1/x would overflow, count as the pole at 0.
    if (std::fabs(x) < 1e-35 && std::fabs(x) * std::numeric_limits<double>::max() <= 1.000000001)
      return 0.0;
    // Collects the recurrence terms while z climbs into (0, 1]. For x = -1.5 the terms 1/1.5, 2
    // and -2 leave d = 0.667 and a = 0.5. Landing exactly on 0 means x is a negative integer.
    d = -1.0 / x;
    double z = x;
    while (z <= 0.0) {
      z += 1.0;
      if (z == 0.0) return 0.0;
      d -= 1.0 / z;
    }
    a = z;
  } else {
    const double b = std::trunc(x);
    // For x = 3.5 this adds 1/2.5 + 1/1.5 and leaves a = 0.5, so that psi(1 + a) + d is psi(x).
    // For 1 <= x < 2 nothing is added.
    for (double i = 1.0; i <= b - 1.0; i += 1.0) d += 1.0 / (x - i);
    a = x - b;
  }
  // psi(1 + a) crosses zero at a = 0.4616..., where the series terms cancel and relative accuracy
  // fades, so within 0.02 of it the expansion about the zero takes over.
  if (std::fabs(a - 0.46163214496836236) > 0.02) return zkcsev(2.0 * a - 1.0, psics, 28) + d;
  return zkcps0(a + 1.0) + d;
}
