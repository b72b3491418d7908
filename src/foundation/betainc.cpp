// Incomplete beta function: the series of Algorithm AS 63 with its own
// stopping rules, and a log density for large parameters that avoids
// the cancellation of log-gamma differences (Stirling remainders, and ln(1+a)
// through Carlson's R_C).
//
// Pure functions: no state, no output.
#include "foundation/betainc.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/gammainc.h"
#include "foundation/probability.h"

namespace {

// The series part of g01eef for 0 < x < 1; the return value is the error number.
int32_t beta_tails(double x, double a, double b, double tol, double& p, double& q,
                   double& pdf) {
  const double e = x02ajf();
  const double w = (10 * e <= tol && tol < 1) ? tol : 10 * e;
  const double safe = x02amf();
  int32_t ierr = 0;

  // Sum the series in the tail where it converges fast.
  const bool swapped = !(a >= x * (a + b));
  const double xx = swapped ? 1 - x : x;
  const double cx = swapped ? x : 1 - x;
  const double pp = swapped ? b : a;
  const double qq = swapped ? a : b;

  double psq = a + b;
  int64_t ns = static_cast<int64_t>(qq + cx * psq);
  double rx = xx / cx;
  double term = 1, ai = 1, sum = 1;
  for (;;) {
    double temp;
    if (ns >= 0) {
      temp = qq - ai;
      if (ns == 0) rx = xx;
    } else {
      temp = psq;
      psq += 1;
    }
    const double factor = temp * rx / (pp + ai);
    term *= factor;
    sum += term;
    if (term > 0) {
      if (term <= sum * w * (1 - factor)) break;
      if (e > w * (1 - factor) && term <= sum * e) {
        ierr = 3;
        break;
      }
    } else if (term == 0) {
      break;
    } else {
      const double bound = sum * w * (1 + term - factor);
      if (std::fabs(factor) >= 1 || -term <= bound) break;
      if (e > std::fabs(bound) && -term <= sum * e) {
        ierr = 3;
        break;
      }
    }
    ai += 1;
    ns -= 1;
  }

  // Logarithm of xx^pp cx^(qq-1) / B(pp, qq).
  double lg;
  if (pp > 10 && qq > 10) {
    double r = 0;
    g01bjw(xx, pp, qq, r);
    lg = std::log(xx) + r;
  } else {
    int32_t f0 = 0, f1 = 0, f2 = 0;
    lg = s14abf(a + b, f0) - (s14abf(pp, f1) + s14abf(qq, f2)) + pp * std::log(xx) +
         (qq - 1) * std::log(cx);
  }

  if (lg < std::log(safe)) {
    p = swapped ? 1.0 : 0.0;
    q = 1 - p;
    pdf = 0;
    return 4;
  }
  pdf = std::exp(lg) / xx;
  const double r = std::clamp(sum * std::exp(lg) / pp, 0.0, 1.0);
  if (swapped) {
    q = r;
    p = 1 - r;
  } else {
    p = r;
    q = 1 - r;
  }
  return ierr;
}

// Dekker's exact split and product: a*b = hi + lo.
void two_product(double a, double b, double& hi, double& lo) {
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  auto split = [](double v, double& h, double& l) {
    const double c = kSplit * v;
    h = c - (c - v);
    l = v - h;
  };
  double ah, al, bh, bl;
  split(a, ah, al);
  split(b, bh, bl);
  hi = a * b;
  lo = ((ah * bh - hi) + ah * bl + al * bh) + al * bl;
}

// (hi, lo) += v + vlo in double length.
void add_double_length(double& hi, double& lo, double v, double vlo) {
  const double s = hi + v;
  const double bb = s - hi;
  const double err = (hi - (s - bb)) + (v - bb);
  const double t = err + lo + vlo;
  hi = s + t;
  lo = t - (hi - s);
}

// The double-length inner product of x03aaf.
void x03aay(const double* a, const double* b, int32_t n, int32_t istepa, int32_t istepb,
            double c1, double c2, double& d1, double& d2) {
  double hi = c1, lo = 0;
  add_double_length(hi, lo, c2, 0);
  for (int64_t i = 0; i < n; ++i) {
    double ph, pl;
    two_product(a[i * istepa], b[i * istepb], ph, pl);
    add_double_length(hi, lo, ph, pl);
  }
  d1 = hi;
  d2 = lo;
}

}  // namespace

double x01aaf() { return 3.141592653589793; }

double x02akf() { return 2.2250738585072014e-308; }

double x02alf() { return std::numeric_limits<double>::max(); }

void g01eef(double x, double a, double b, double tol, double& p, double& q, double& pdf,
            int32_t& ifail) {
  int32_t ierr = 0;
  if (!(x >= 0 && x <= 1)) {  // NaN included
    ierr = 1;
  } else if (!(a > 0 && b > 0)) {
    ierr = 2;
  } else if (a > 1e6 || b > 1e6) {
    ierr = 2;
  } else if (x == 0) {
    p = 0;
    q = 1;
    pdf = 0;
  } else if (x == 1) {
    p = 1;
    q = 0;
    pdf = 0;
  } else {
    ierr = beta_tails(x, a, b, tol, p, q, pdf);
  }
  ifail = p01abf(ifail, ierr, "G01EEF", 0, "");
}

void g01bjw(double x, double a, double b, double& r) {
  // c = (a + b) x - a, as (-a + a x) + b x.
  const double av[2] = {a, b};
  const double bv[2] = {x, x};
  double c = 0, c_low = 0;
  int32_t ifail = 0;
  x03aaf(av, 2, bv, 2, 2, 1, 1, -a, 0, c, c_low, false, ifail);

  // h = ln((a + b) x / a), l = ln((a + b)(1 - x) / b), each from a
  // non-negative argument of ln(1 + .).
  double h, l;
  if (c >= 0) {
    h = g01bju(c / a);
    l = -g01bju(c / ((a + b) * (1 - x)));
  } else {
    h = -g01bju(-c / ((a + b) * x));
    l = g01bju(-c / b);
  }
  r = (a - 1) * h + (b - 1) * l + (std::log(a + b) + g01bjv(a + b) - g01bjv(a) - g01bjv(b));
}

double g01bjv(double z) {
  if (z == 0) return 0;
  if (z <= 2) {
    int32_t ifail = 0;
    return s14abf(1 + z, ifail) + z - z * std::log(z);
  }
  // Seven terms of Stirling's series, B(2k) / (2k (2k-1) z^(2k-1)).
  const double u = 1 / (z * z);
  const double series =
      (1.0 / 12 +
       u * (-1.0 / 360 +
            u * (1.0 / 1260 +
                 u * (-1.0 / 1680 + u * (1.0 / 1188 + u * (-691.0 / 360360 + u * (1.0 / 156))))))) /
      z;
  return 0.5 * std::log(2 * x01aaf() * z) + series;
}

double g01bju(double a) {
  if (a >= 1) return std::log(a + 1);
  const double h = 1 + a / 2;
  int32_t ifail = 0;
  return a * s21baf(h * h, 1 + a, ifail);
}

double s21baf(double x, double y, int32_t& ifail) {
  int32_t ierr = 0;
  double value = 0;
  if (x < 0) {
    ierr = 1;
  } else if (y == 0) {
    ierr = 2;
  } else {
    double factor = 1;
    if (y < 0) {
      factor = std::sqrt(x) / std::sqrt(x - y);
      x -= y;
      y = -y;
    }
    // Keep the duplication steps inside the normal range.
    if (x <= 16 * x02akf() && y <= 16 * x02akf()) {
      factor *= 4;
      x *= 16;
      y *= 16;
    } else if (x >= x02alf() / 16 || y >= x02alf() / 16) {
      factor *= 0.25;
      x /= 16;
      y /= 16;
    }
    double mu, s;
    for (;;) {
      mu = (x + 2 * y) / 3;
      s = (y + mu) / mu - 2;
      if (std::fabs(s) < 0.0019) break;
      const double lambda = 2 * std::sqrt(x) * std::sqrt(y) + y;
      x = (x + lambda) / 4;
      y = (y + lambda) / 4;
    }
    value = factor / std::sqrt(mu) *
            (1 + s * s * (0.3 + s * (1.0 / 7 + s * (0.375 + 9.0 / 22 * s))));
  }
  ifail = p01abf(ifail, ierr, "S21BAF", 0, "");
  return value;
}

void x03aaf(const double* a, int32_t isizea, const double* b, int32_t isizeb, int32_t n,
            int32_t istepa, int32_t istepb, double c1, double c2, double& d1, double& d2,
            bool sw, int32_t& ifail) {
  int32_t ierr = 0;
  if (isizea <= static_cast<int64_t>(n - 1) * istepa ||
      isizeb <= static_cast<int64_t>(n - 1) * istepb) {
    ierr = 2;
  } else if (istepa < 1 || istepb < 1) {
    ierr = 1;
  }
  if (ierr != 0) {
    ifail = p01abf(ifail, ierr, "X03AAF", 0, "");
    return;
  }
  if (sw) {
    x03aay(a, b, n, istepa, istepb, c1, c2, d1, d2);
  } else {
    double s = c1;
    for (int64_t i = 0; i < n; ++i) s += a[i * istepa] * b[i * istepb];
    d1 = s;
    d2 = 0;
  }
  ifail = 0;
}
