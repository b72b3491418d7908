// Normal, chi-square and F probabilities.
//
// The F and chi-square probabilities reduce to the incomplete beta and gamma
// functions (betainc.cpp, gammainc.cpp); the normal tail area is Algorithm
// AS 66 with its single-precision constants.
#include "foundation/probability.h"

#include <cmath>

#include "foundation/betainc.h"
#include "foundation/gammainc.h"
#include "foundation/kvconst.h"

namespace {

// 'L' or 'U' from the first character of a tail text, 0 when it is neither.
char tail_of(std::string_view tail) {
  if (tail.empty()) return 0;
  switch (tail[0]) {
    case 'L':
    case 'l':
      return 'L';
    case 'U':
    case 'u':
      return 'U';
    default:
      return 0;
  }
}

constexpr double kLargeDf = 100000;

}  // namespace

int32_t p01abf(int32_t, int32_t, std::string_view, int32_t, std::string_view) { return 1; }

double fish(double f, double df1, double df2) {
  if (f <= 0 || df1 <= 0 || df2 <= 0) return 1.0;
  int32_t ifail = -1;
  return g01edf("L", f, df1, df2, ifail);
}

double g01edf(std::string_view tail, double f, double df1, double df2, int32_t& ifail) {
  int32_t ierr = 0;
  double value = 0;
  const char t = tail_of(tail);
  if (df1 <= 0 || df2 <= 0) {
    ierr = 3;
  } else if (f < 0) {
    ierr = 2;
  } else if (t == 0) {
    ierr = 1;
  } else if (df1 > kLargeDf && df2 > kLargeDf) {
    // Paulson's normal approximation.
    const double w1 = 2 / (9 * df1);
    const double w2 = 2 / (9 * df2);
    const double c = std::cbrt(f);
    const double z = ((1 - w2) * c - 1 + w1) / std::sqrt(w1 + w2 * c * c);
    int32_t f15 = 1;
    value = t == 'L' ? s15abf(z, f15) : s15abf(-z, f15);
  } else if (df2 > kLargeDf) {
    // Chi-square limit in the numerator.
    int32_t f14 = 1;
    value = g01ecf(tail, df1 * f, df1, f14);
  } else if (df1 > kLargeDf) {
    // Chi-square limit of 1/F: the tails swap.
    int32_t f14 = 1;
    value = g01ecf(t == 'L' ? "U" : "L", df2 / f, df2, f14);
  } else {
    const double x = df1 * f / (df2 + df1 * f);
    double p = 0, q = 0, pdf = 0;
    int32_t fb = 1;
    g01eef(x, df1 / 2, df2 / 2, 5e-6, p, q, pdf, fb);
    value = t == 'L' ? p : q;
  }
  ifail = p01abf(ifail, ierr, "G01EDF", 0, "");
  return value;
}

double g01ecf(std::string_view tail, double x, double df, int32_t& ifail) {
  int32_t ierr = 0;
  double value = 0;
  const char t = tail_of(tail);
  if (x < 0) {
    ierr = 2;
  } else if (df <= 0) {
    ierr = 3;
  } else if (t == 0) {
    ierr = 1;
  } else {
    double p = 0, q = 0;
    int32_t fg = 1;
    s14baf(df / 2, x / 2, 5e-17, p, q, fg);
    value = t == 'L' ? p : q;
  }
  ifail = p01abf(ifail, ierr, "G01ECF", 0, "");
  return value;
}

double s15abf(double x, int32_t& ifail) {
  return 0.5 * s15adf(x * -0.7071067811865475, ifail);
}

double alnorm(double x, bool upper) {
  using kv::sp;
  // Algorithm AS 66; p doubles as the coefficient r of the tail formula.
  const double p = sp(0.3989422917366028f), q = sp(0.39990344643592834f);
  const double a1 = sp(5.758854866027832f), a2 = sp(2.62433123588562f),
               a3 = sp(5.928857326507568f);
  const double b1 = sp(29.82135581970215f), b2 = sp(48.69599151611328f);
  const double c1 = sp(3.805200066153702e-08f), c2 = sp(0.00039806478889659047f),
               c3 = sp(0.1516791135072708f), c4 = sp(4.8385910987854f),
               c5 = sp(0.7423809170722961f), c6 = sp(3.990194082260132f);
  const double d1 = sp(1.0000061988830566f), d2 = sp(1.9861538410186768f),
               d3 = sp(5.2933030128479f), d4 = sp(15.150897026062012f),
               d5 = sp(30.789932250976562f);
  constexpr double kLtone = 7.0, kUtzero = 14.66, kCon = 1.28;

  double z = x;
  bool up = upper;
  if (x < 0) {
    z = -x;
    up = !up;
  }
  double r;
  if (z > kLtone && (!up || z > kUtzero)) {
    r = 0;
  } else {
    const double y = 0.5 * z * z;
    if (z <= kCon) {
      r = 0.5 - z * (p - q * y / (y + a1 - b1 / (y + a2 + b2 / (y + a3))));
    } else {
      r = p * std::exp(-y) /
          (z - c1 + d1 / (z + c2 + d2 / (z - c3 + d3 / (z + c4 - d4 / (z + c5 + d5 / (z + c6))))));
    }
  }
  return up ? r : 1 - r;
}
