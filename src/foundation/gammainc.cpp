// Incomplete gamma functions (Gautschi's method, with Temme's uniform
// expansion for large shapes near the transition), the gamma and log-gamma
// functions and erfc.
//
// Pure functions: no state, no output.  The polynomial approximations below
// are near-minimax fits (Chebyshev interpolation re-expanded in powers of the
// stated variable) accurate to double precision on their ranges.
#include "foundation/gammainc.h"

#include <cmath>

#include "foundation/probability.h"

namespace {

// Horner evaluation of c[0] + c[1] t + ... + c[n-1] t^(n-1).
template <int N>
double poly(const double (&c)[N], double t) {
  double s = c[N - 1];
  for (int k = N - 2; k >= 0; --k) s = s * t + c[k];
  return s;
}

// Gamma(1 + f) for 0 <= f <= 1 as a polynomial in t = 2f - 1.
constexpr double kGamma1pf[25] = {
    0.886226925452758,       0.01616919872444251,     0.1037033634220753,
    -0.013411850570596778,   0.00904033494028893,     -0.002422595384362715,
    0.0009157859971408033,   -0.00029689012163233535, 0.0001009281502544482,
    -3.363758333172024e-05,  1.1252456146467962e-05,  -3.754990304612839e-06,
    1.252844080806948e-06,   -4.1780888292508314e-07, 1.3931366036780514e-07,
    -4.647729626120953e-08,  1.549417710786342e-08,   -5.119845021720273e-09,
    1.706684802407904e-09,   -6.133445915544576e-10,  2.0445099710872382e-10,
    -4.0219884136721487e-11, 1.3406736123245388e-11,  -1.462566396546744e-11,
    4.8752270874020695e-12};

// Stirling remainder times x, as a polynomial in b = 450/x^2 - 1 (x > 15).
constexpr double kStirling[5] = {0.08332716440657865, -6.16502049450609e-06,
                                 3.899788998944756e-09, -6.451144077484705e-12,
                                 2.0020012823631282e-14};

// exp(x^2) erfc(x) for 0 <= x <= 9.5 as a polynomial in t = (x - 3.75)/(x + 3.75).
constexpr double kErfc[23] = {
    0.14558972127503855,    -0.2734219314954265,    0.2260080669166215,
    -0.16357189552392382,   0.10260431203219403,    -0.05480232669498329,
    0.024143223972535845,   -0.008220621154050815,  0.001802962415724922,
    -2.5535331806020893e-05, -0.00015246265808489392, 4.789878450337568e-05,
    3.583685607658301e-06,  -6.183429123816309e-06, 7.486599627420544e-07,
    6.593852800127694e-07,  -1.838519872259166e-07, -7.256754911440553e-08,
    3.2703507288879976e-08, 1.0045433307460947e-08, -5.983278558874688e-09,
    -3.3435846748832273e-09, -4.930731867469263e-10};

// (mu - ln(1 + mu)) / mu^2: in 4mu - 1 for 0 < mu <= 0.4, in 4mu + 1 for
// -0.3 <= mu <= 0.
constexpr double kBaxPos[19] = {
    0.42970317897264393,    -0.05940635794528781,   0.009109536917931723,
    -0.0014793825572422977, 0.0002492281965528768,  -4.307383586344622e-05,
    7.586141840597033e-06,  -1.355590675116485e-06, 2.450395103049303e-07,
    -4.471056530654266e-08, 8.2216184179838e-09,    -1.521775625833992e-09,
    2.832619521024923e-10,  -5.2958256537078056e-11, 9.940350884467941e-12,
    -1.911300235763289e-12, 3.46656188221836e-13,   -4.376477174843701e-14,
    3.0283576343206146e-14};
constexpr double kBaxNeg[19] = {
    0.6029131592284949,     -0.12750701487634367,   0.03096169990770674,
    -0.008100449505773724,  0.0022201171301286468,  -0.0006280405138055646,
    0.00018178080887852193, -5.353471598221833e-05, 1.5981339558462435e-05,
    -4.8230741010405055e-06, 1.4686589610611908e-06, -4.5057076738377556e-07,
    1.3907199208307873e-07, -4.3036128943353276e-08, 1.3163181730725682e-08,
    -3.8069130550961665e-09, 9.450615846639911e-10, -1.699109313641431e-10,
    1.5762848133851266e-11};

// J(a) with (1/Gamma(1 + a) - 1)/a = Euler's constant + a J(a), 0 < a <= 0.5.
constexpr double kEuler = 0.5772156649015329;
constexpr double kJ[11] = {
    -0.6558780715202538,    -0.042002635034164425, 0.1665386113878429,
    -0.042197734729699815,  -0.009621968717610015, 0.007218916690607556,
    -0.0011650103080156468, -0.00021584481126385782, 0.00012955634784723966,
    -2.2530663385603292e-05, 1.0324072276101641e-06};

// Temme's coefficients d0 .. d25 of the expansion of 1/mu - 1/eta.
constexpr double kTemme[26] = {
    -1.0 / 3.0,
    1.0 / 12.0,
    -2.0 / 135.0,
    1.0 / 864.0,
    1.0 / 2835.0,
    -0.0001787551440329218,
    3.919263178522438e-05,
    -2.185448510679992e-06,
    -1.85406221071516e-06,
    8.296711340953087e-07,
    -1.7665952736826078e-07,
    6.707853543401498e-09,
    1.0261809784240309e-08,
    -4.382036018453353e-09,
    9.14769958223679e-10,
    -2.5514193994946248e-11,
    -5.830772132550426e-11,
    2.4361948020667415e-11,
    -5.0276692801141755e-12,
    1.1004392031956135e-13,
    3.371763262400985e-13,
    -1.392388722418162e-13,
    2.8534893807047445e-14,
    -5.139111834242572e-16,
    -1.9752288294349442e-15,
    8.099521156704561e-16};

constexpr int kMaxTerms = 600;
constexpr double kSqrt2Pi = 2.5066282746310007;

// Gamma(x) by reduction to Gamma(1 + f), 0 <= f < 1, for 1e-17 < |x| <= 34
// and x not a negative integer.  Returns false for a negative integer.
bool gamma_reduced(double x, double& g) {
  if (x >= 1) {
    const int n = static_cast<int>(x);
    const double f = x - n;
    g = poly(kGamma1pf, 2 * f - 1);
    for (int i = 1; i < n; ++i) g *= x - i;
  } else if (x > 0) {
    g = poly(kGamma1pf, 2 * x - 1) / x;
  } else {
    const int n = static_cast<int>(x);  // towards zero
    const double f = x - n + 1;
    if (f == 1) return false;
    double den = x;
    for (int i = 1; i <= 1 - n; ++i) den *= x + i;
    g = poly(kGamma1pf, 2 * f - 1) / den;
  }
  return true;
}

// Power series for P (a > alpha).
int gamma_series_p(double a, double x, double lnx, double lgam1, double t, double lnsafe,
                   double& p, double& q) {
  double term = 1, sum = 1;
  bool done = false;
  for (int n = 1; n <= kMaxTerms && !done; ++n) {
    term *= x / (a + n);
    sum += term;
    done = std::fabs(term) <= t * sum;
  }
  if (!done) return 3;
  const double lnp = std::log(sum) + a * lnx - lgam1 - x;
  p = lnp <= lnsafe ? 0.0 : std::exp(lnp);
  q = 1 - p;
  return 0;
}

// Legendre's continued fraction for Q in Gautschi's series form (x > 1.5).
int gamma_fraction_q(double a, double x, double lnx, double lgam1, double t, double safe,
                     double lnsafe, double& p, double& q) {
  const double x1a = x + 1 - a;
  if (x1a > 1 / std::sqrt(safe)) {
    p = 1;
    q = 0;
    return 0;
  }
  double rho = 0, term = 1, sum = 1;
  bool done = false;
  for (int k = 1; k <= kMaxTerms && !done; ++k) {
    const double ak = k * (k - a) / ((x1a + 2 * k - 2) * (x1a + 2 * k));
    rho = ak * (1 + rho) / (1 - ak * (1 + rho));
    term *= rho;
    sum += term;
    done = std::fabs(term) <= t * sum;
  }
  if (!done) return 3;
  const double lnq = std::log(sum * a / x1a) + a * lnx - lgam1 - x;
  q = lnq <= lnsafe ? 0.0 : std::exp(lnq);
  p = 1 - q;
  return 0;
}

// Taylor method for Q (x <= 1.5, a <= alpha): Q = (a / Gamma(a + 1)) (u + v x^(a+1)/(a+1))
// with u = Gamma(a) - x^a / a.
int gamma_taylor_q(double a, double x, double lnx, double lgam1, double eps, double& p,
                   double& q) {
  double u;
  if (a > 0.5) {
    int32_t ifail = -1;
    u = s14aaf(a, ifail) - std::pow(x, a) / a;
  } else {
    // Small a: both parts of u written so that nothing cancels.
    const double g = kEuler + a * poly(kJ, a);
    const double gam1m1 = -g / (1 + a * g);  // (Gamma(1 + a) - 1) / a
    const double y = a * lnx;
    double term = 1, sum = 1;
    bool done = false;
    for (int k = 2; k <= kMaxTerms + 1 && !done; ++k) {
      term *= y / k;
      sum += term;
      done = std::fabs(term) <= eps * std::fabs(sum);
    }
    if (!done) return 3;
    u = gam1m1 - lnx * sum;  // minus (x^a - 1) / a
  }

  double r = 1, v = 1;  // r = (-x)^(j-1) / j!
  bool done = false;
  for (int j = 2; j <= kMaxTerms + 1 && !done; ++j) {
    r *= -x / j;
    const double term = r * (a + 1) / (a + j);
    v += term;
    done = std::fabs(term) <= eps * std::fabs(v);
  }
  if (!done) return 3;

  q = a * std::exp(-lgam1) * (u + v * std::pow(x, a + 1) / (a + 1));
  p = 1 - q;
  return 0;
}

}  // namespace

double x02ajf() { return 1.1102230246251568e-16; }

double x02amf() { return 2.2250738585072014e-308; }

void s14baf(double a, double x, double tol, double& p, double& q, int32_t& ifail) {
  int32_t ierr = 0;
  p = 0;
  q = 0;
  if (a <= 0) {
    ierr = 1;
  } else if (x < 0) {
    ierr = 2;
  } else if (x == 0) {
    q = 1;
  } else {
    double t = std::fmax(x02ajf(), 1e-18);
    if (t < tol && tol <= 1) t = tol;
    const double safe = x02amf();
    const double lnsafe = std::log(safe);

    if (a >= 20 && x >= 0.7 * a && a >= x / 1.4) {
      // Near the transition for large a.
      const bool want_p = a > x;
      const double e = s14baz(a, x, want_p, t, lnsafe);
      if (want_p) {
        p = e;
        q = 1 - e;
      } else {
        q = e;
        p = 1 - e;
      }
    } else {
      const double lnx = std::log(x);
      const double alpha = x < 0.25 ? std::log(0.5) / lnx : x + 0.25;
      const double eps = t / 100;
      int32_t lf = 0;
      const double lgam1 = s14abf(a + 1, lf);
      if (a > alpha) {
        ierr = gamma_series_p(a, x, lnx, lgam1, t, lnsafe, p, q);
      } else if (x > 1.5) {
        ierr = gamma_fraction_q(a, x, lnx, lgam1, t, safe, lnsafe, p, q);
      } else {
        ierr = gamma_taylor_q(a, x, lnx, lgam1, eps, p, q);
      }
      if (ierr != 0) p = q = 0;
    }
  }
  ifail = p01abf(ifail, ierr, "S14BAF", 0, "");
}

double s14baz(double a, double x, bool upper, double tol, double lnsafe) {
  const double mu = (x - a) / a;
  double y = a * s14bax(mu);
  if (y < 0) y = 0;
  double eta = std::sqrt(2 * y / a);
  if (a > x) eta = -eta;
  const double s = upper ? -1.0 : 1.0;
  int32_t ifail = 0;
  // The argument of erfc is s * sign(eta) * sqrt(y), which is sqrt(y) either way.
  const double lead = 0.5 * s15adf(std::sqrt(y), ifail);
  double r = 0;
  if (lnsafe <= -y) r = s * std::exp(-y) * s14bay(eta, a, tol) / (kSqrt2Pi * std::sqrt(a));
  return lead + r;
}

double s14bax(double mu) {
  if (mu > 0) return mu * mu * poly(kBaxPos, 4 * mu - 1);
  return mu * mu * poly(kBaxNeg, 4 * mu + 1);
}

double s14bay(double eta, double a, double tol) {
  double beta[26];
  beta[25] = kTemme[25];
  beta[24] = kTemme[24];
  for (int k = 23; k >= 0; --k) beta[k] = kTemme[k] + (k + 2) * beta[k + 2] / a;

  double s = beta[0] + beta[1] * eta;
  double last = beta[1] * eta;
  double pw = eta;
  for (int k = 2; k <= 25 && std::fabs(last) >= tol * std::fabs(s); ++k) {
    pw *= eta;
    last = beta[k] * pw;
    s += last;
  }
  return s / (1 + beta[1] / a);
}

double s14aaf(double x, int32_t& ifail) {
  int32_t ierr = 0;
  double g;
  if (!(std::fabs(x) <= 34)) {
    ierr = x > 0 ? 1 : 2;
    g = x > 0 ? 8.7e36 : 0.0;
  } else if (std::fabs(x) <= 1e-17) {
    if (std::fabs(x) < 5.9e-39) {
      ierr = 3;
      g = x < 0 ? -1.6949152542372881e38 : 1.6949152542372881e38;
    } else {
      g = 1 / x;
    }
  } else if (!gamma_reduced(x, g)) {
    ierr = 4;
    g = 8.7e36;
  }
  ifail = ierr == 0 ? 0 : p01abf(ifail, ierr, "S14AAF", 0, "");
  return g;
}

double s14abf(double x, int32_t& ifail) {
  int32_t ierr = 0;
  double r;
  if (x <= 0) {
    ierr = 1;
    r = 0;
  } else if (x <= 1e-19) {
    r = -std::log(x);
  } else if (x <= 15) {
    double g = 0;
    gamma_reduced(x, g);
    r = std::log(g);
  } else if (x <= 3.1e8) {
    const double b = 450 / (x * x) - 1;
    r = (x - 0.5) * std::log(x) - x + 0.9189385332046728 + poly(kStirling, b) / x;
  } else if (x <= 2.05e36) {
    r = (x - 0.5) * std::log(x) + (0.9189385332046728 - x);
  } else {
    ierr = 2;
    r = 1.69e38;
  }
  ifail = ierr == 0 ? 0 : p01abf(ifail, ierr, "S14ABF", 0, "");
  return r;
}

double s15adf(double x, int32_t& ifail) {
  ifail = 0;
  if (x >= 9.5) return 0;
  if (x <= -6.25) return 2;
  const double ax = std::fabs(x);
  const double t = 1 - 7.5 / (ax + 3.75);
  const double v = std::exp(-x * x) * poly(kErfc, t);
  return x < 0 ? 2 - v : v;
}
