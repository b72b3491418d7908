// Back-transformation of a predicted value to the scale of the data, and
// the search for turning points in a one-way table over a covariate.
//
// retran keeps no state.  mmaptp and mmquad announce each turning point on
// the prediction stream and keep it in the job's table facode::turnpt
// (facode::numturnpt the last slot in use), from which later job lines take
// it by $TP substitution.  Divisions that could meet a zero (inverse links,
// ratios of predicted values) are guarded: they give 0 or no point.
#include "predict/retran.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/probability.h"
#include "foundation/units.h"

namespace kv::predict {
namespace {

namespace ffmt = kv::ffmt;

// Factors of the window rules, single-precision constants of the method.
constexpr double k11 = static_cast<double>(1.1f);
constexpr double k02 = static_cast<double>(0.2f);
constexpr double k08 = static_cast<double>(0.8f);

double logit_inv(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double cloglog_inv(double x) { return std::exp(-std::exp(x)); }
double inverse(double x) { return x != 0.0 ? 1.0 / x : 0.0; }
// |a / b| > c, a zero b counting as an infinite ratio when a is not 0.
bool abs_ratio_gt(double a, double b, double c) { return b != 0.0 ? std::fabs(a / b) > c : a != 0.0; }
// 0 < a / b < 1: the values fall towards a, keeping their sign.
bool falls(double a, double b) { return b != 0.0 && a / b > 0.0 && a / b < 1.0; }
// a / b > 1 (false for a zero b).
bool ratio_gt1(double a, double b) { return b != 0.0 && a / b > 1.0; }

struct Row {
  double y, s, x;
};
Row row_of(kv::RealView r, int32_t i) {
  return {r(3 * int64_t{i} - 2), r(3 * int64_t{i} - 1), r(3 * int64_t{i})};
}

// Step 5 of mmquad: announce (x, y) and keep it in the table.
void report(double x, double y, int32_t field3, std::string_view name, int32_t unit) {
  units::write_line(unit, " Notice: A turning point is at" + ffmt::F(x, 8, 4) + " M; value is" +
                              ffmt::F(y, 10, 4) + " for " + std::string(name));
  auto& t = facode::turnpt;
  int32_t k = 0;
  if (facode::numturnpt < t.cols()) {
    k = ++facode::numturnpt;
  } else if (std::fabs(y) > std::fabs(t(2, t.cols() - 1))) {
    k = static_cast<int32_t>(t.cols());
  } else {
    return;
  }
  t(1, k) = x;
  t(2, k) = y;
  while (k > field3 && k > 1 && std::fabs(t(2, k)) > std::fabs(t(2, k - 1))) {
    std::swap(t(1, k), t(1, k - 1));
    std::swap(t(2, k), t(2, k - 1));
    --k;
  }
}

// Solves the 3 x 3 system a z = r in place by elimination of the last
// unknown first; false when a pivot vanishes.
bool solve3(double a[3][3], double r[3]) {
  for (int k = 2; k >= 1; --k) {
    if (a[k][k] == 0.0) return false;
    for (int i = 0; i < k; ++i) {
      const double f = a[i][k] / a[k][k];
      for (int j = 0; j <= k; ++j) a[i][j] -= f * a[k][j];
      r[i] -= f * r[k];
    }
  }
  if (a[0][0] == 0.0) return false;
  r[0] /= a[0][0];
  for (int k = 1; k <= 2; ++k) {
    double s = r[k];
    for (int j = 0; j < k; ++j) s -= a[k][j] * r[j];
    r[k] = s / a[k][k];
  }
  return true;
}

// Step 3 of mmaptp around peak m: the window, and mmquad on it.
void window(kv::RealView rows, int32_t n, int32_t m, int32_t& first, int32_t& last, int32_t& field3,
            std::string_view name, int32_t unit) {
  first = std::max(m - 2, 1);
  last = std::min(m + 2, n);
  const Row pm = row_of(rows, m);
  const bool big = pm.s != 0.0 ? std::fabs(pm.y / pm.s) >= 1.0 : pm.y != 0.0;
  if (!big) return;
  if (first == m - 2 && abs_ratio_gt(row_of(rows, first).y, row_of(rows, first + 1).y, k11)) ++first;
  if (last == m + 2 && abs_ratio_gt(row_of(rows, last).y, row_of(rows, last - 1).y, k11)) --last;
  int32_t found = 0;
  const int32_t size = last - first + 1;
  if (size < 3) return;
  mmquad(rows.sub(3 * int64_t{first} - 2, 3 * int64_t{size}), size, last - n, found, field3, name, unit);
}

// The peak among rows from..to (stepping by dir) starting with `from`.
int32_t peak(kv::RealView rows, int32_t from, int32_t to, int32_t dir) {
  int32_t m = from;
  for (int32_t i = from + dir; dir > 0 ? i <= to : i >= to; i += dir)
    if (std::fabs(row_of(rows, i).y) > std::fabs(row_of(rows, m).y)) m = i;
  return m;
}

}  // namespace

Retransformed retran(int32_t code, double eta, double s, double p, double o) {
  Retransformed r{eta, 0.0, 0.0, true};
  switch (code) {
    case 2:
      if (eta < -15.0) {
        r.mu = 3e-7;
      } else if (eta > 15.0) {
        r.mu = 0.9999997;
      } else {
        r.mu = logit_inv(eta);
        r.a = std::fabs(logit_inv(eta - s) - logit_inv(eta + s)) / 2.0;
      }
      break;
    case 3:
      r.mu = alnorm(eta, false);
      r.a = std::fabs(alnorm(eta + s, false) - alnorm(eta - s, false)) / 2.0;
      break;
    case 4:
      r.eta = std::clamp(eta, -11.0, 2.5);
      r.mu = 1.0 - cloglog_inv(r.eta);
      r.a = std::fabs(cloglog_inv(r.eta - s) - cloglog_inv(r.eta + s)) / 2.0;
      break;
    case 5:
      if (std::fabs(eta) < 38.0) {
        r.mu = std::exp(eta);
        r.a = std::fabs(std::exp(eta + s) - std::exp(eta - s)) / 2.0;
      }
      break;
    case 6:
      if (eta > 0.0) {
        r.mu = eta * eta;
        r.a = std::fabs((eta + s) * (eta + s) - (eta - s) * (eta - s)) / 2.0;
      } else {
        r.a = s * s;
      }
      break;
    case 7:
      // 1/eta: a zero predicted value, or a zero at eta +- s, gives 0.
      r.mu = inverse(eta);
      r.a = eta + s != 0.0 && eta - s != 0.0 ? std::fabs(inverse(eta + s) - inverse(eta - s)) / 2.0 : 0.0;
      break;
    case 11:
      if (p == 0.0) {
        if (std::fabs(eta) <= 38.0) {
          r.mu = std::exp(eta) - o;
          r.a = std::fabs(std::exp(eta + s) - std::exp(eta - s)) / 2.0;
        }
      } else if (eta > 0.0) {
        r.mu = std::pow(eta, 1.0 / p) - o;
        if (eta > s) r.a = std::fabs(std::pow(eta + s, 1.0 / p) - std::pow(eta - s, 1.0 / p)) / 2.0;
      } else {
        r.a = s != 0.0 ? std::pow(std::fabs(s), 1.0 / p) : 0.0;
      }
      break;
    default:
      r.done = false;
      break;
  }
  return r;
}

std::string_view retran_label(int32_t code) {
  switch (code) {
    case 2:
      return "      Logit";
    case 3:
      return "     Probit";
    case 4:
      return " CompLogLog";
    case 5:
      return "  Logarithm";
    case 6:
      return " SquareRoot";
    case 7:
      return "    Inverse";
    case 11:
      return "      Power";
    default:
      return "";
  }
}

std::string power_heading(char sep, double o, double p) {
  const std::string s(1, sep);
  return std::string(10, ' ') + "Assuming Power transformation was (Y+" + s + ffmt::F(o, 8, 3) + s + ")^" +
         s + ffmt::F(p, 6, 3);
}

void mmaptp(kv::RealView rows, int32_t n, int32_t& field3, std::string_view name, int32_t unit) {
  if (n < 3) return;
  double ss = 0.0, sy = 0.0;
  for (int32_t i = 1; i <= n; ++i) {
    ss += row_of(rows, i).s;
    sy += std::fabs(row_of(rows, i).y);
  }
  if (ss / 10.0 > sy) return;
  // The global peak and its window.
  const int32_t m = peak(rows, 1, n, 1);
  int32_t first = 0, last = 0;
  window(rows, n, m, first, last, field3, name, unit);
  // To the left: past the fall from the window, the next peak.
  int32_t i = first;
  bool left = true;
  do {
    if (i == 1) {
      left = false;
      break;
    }
    --i;
  } while (falls(row_of(rows, i).y, row_of(rows, i + 1).y));
  if (left && i > 1) {
    int32_t f2 = 0, l2 = 0;
    window(rows, n, peak(rows, i, 1, -1), f2, l2, field3, name, unit);
  }
  // To the right.
  int32_t j = last + 1;
  do {
    if (j >= n) return;
    ++j;
  } while (falls(row_of(rows, j).y, row_of(rows, j - 1).y));
  if (j == n) return;
  int32_t f2 = 0, l2 = 0;
  window(rows, n, peak(rows, j, n, 1), f2, l2, field3, name, unit);
}

void mmquad(kv::RealView win, int32_t m, int32_t e, int32_t& found, int32_t& field3, std::string_view name,
            int32_t unit) {
  found = 0;
  if (field3 == 0) field3 = facode::numturnpt + 1;
  const auto y = [&](int32_t j) { return win(3 * int64_t{j} - 2); };
  const auto s = [&](int32_t j) { return win(3 * int64_t{j} - 1); };
  const auto x = [&](int32_t j) { return win(3 * int64_t{j}); };
  const auto done = [&](double px, double py) {
    report(px, py, field3, name, unit);
    found = 1;
  };
  if (m == 3) {
    if (x(1) == x(2) || x(2) == x(3)) return;
    // The slope rule at the left end of the table.
    const double d1 = (y(1) - y(2)) / (x(1) - x(2)), d2 = (y(2) - y(3)) / (x(2) - x(3));
    if (d1 * d2 > 0.0 && e < 0 &&
        ((y(3) > 0.0 && d1 < 0.0 && k11 * d1 < d2) || (y(3) < 0.0 && d1 > 0.0 && d2 < k11 * d1))) {
      done(x(1), y(1));
      return;
    }
    // The quadratic through the three points.
    double mx = 0.0, mx2 = 0.0, my = 0.0;
    for (int32_t j = 1; j <= 3; ++j) {
      mx += x(j) / 3.0;
      mx2 += x(j) * x(j) / 3.0;
      my += y(j) / 3.0;
    }
    double suu = 0.0, suv = 0.0, svv = 0.0, suy = 0.0, svy = 0.0;
    for (int32_t j = 1; j <= 3; ++j) {
      const double u = x(j) - mx, v = x(j) * x(j) - mx2, w = y(j) - my;
      suu += u * u;
      suv += u * v;
      svv += v * v;
      suy += u * w;
      svy += v * w;
    }
    const double det = suu * svv - suv * suv;
    if (det == 0.0) return;
    const double b = (suy * svv - svy * suv) / det, c = (svy * suu - suy * suv) / det;
    if (std::fabs(c) <= 1e-8) return;
    double px = -b / (2.0 * c);
    double py = my + b * (px - mx) + c * (px * px - mx2);
    if (y(2) == 0.0 || py / y(2) <= 1.0) return;
    if (e < 0) {
      if (px >= x(1)) {
        if (px > k11 * x(2)) return;
      } else {
        px = x(1);
        py = y(1);
      }
    } else if (e == 0) {
      if (px <= x(3)) {
        if (px < k02 * x(1) + k08 * x(2)) return;
      } else {
        px = x(3);
        py = y(3);
      }
    }
    if (px < 0.0) return;
    done(px, py);
    return;
  }
  if (m < 4 || m > 5) return;
  if (std::fabs(y(3)) <= s(3)) return;
  // The cubic by least squares on centred powers of x.
  double mean[4] = {0.0, 0.0, 0.0, 0.0};
  for (int32_t j = 1; j <= m; ++j) {
    mean[0] += y(j) / m;
    for (int k = 1; k <= 3; ++k) mean[k] += std::pow(x(j), k) / m;
  }
  double a[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, r[3] = {0, 0, 0};
  for (int32_t j = 1; j <= m; ++j) {
    const double u[3] = {x(j) - mean[1], x(j) * x(j) - mean[2], x(j) * x(j) * x(j) - mean[3]};
    for (int k = 0; k < 3; ++k) {
      r[k] += u[k] * (y(j) - mean[0]);
      for (int l = 0; l < 3; ++l) a[k][l] += u[k] * u[l];
    }
  }
  if (!solve3(a, r)) return;
  const double b1 = r[0], b2 = r[1], b3 = r[2];
  const double a0 = mean[0] - b1 * mean[1] - b2 * mean[2] - b3 * mean[3];
  const double disc = (2.0 * b2) * (2.0 * b2) - 4.0 * b1 * (3.0 * b3);
  if (disc <= 0.0 || b3 == 0.0) return;
  const double r1 = (-2.0 * b2 + std::sqrt(disc)) / (2.0 * 3.0 * b3);
  const double r2 = (-2.0 * b2 - std::sqrt(disc)) / (2.0 * 3.0 * b3);
  const auto cubic = [&](double t) { return a0 + b1 * t + b2 * t * t + b3 * t * t * t; };
  const double v1 = cubic(r1), v2 = cubic(r2);
  int32_t pk = ratio_gt1(y(3), y(2)) ? 3 : 2;
  if (pk + 1 <= m && ratio_gt1(y(pk + 1), y(pk))) ++pk;
  if (pk - 1 >= 1 && ratio_gt1(y(pk - 1), y(pk))) --pk;
  const double yp = y(pk);
  double px = 0.0, py = 0.0;
  if (ratio_gt1(v1, yp) && !ratio_gt1(v2, yp)) {
    px = r1;
    py = v1;
  } else if (ratio_gt1(v2, yp)) {
    px = r2;
    py = v2;
  } else if (std::fabs(r1 - x(pk)) <= std::fabs(r2 - x(pk))) {
    px = r1;
    py = v1;
  } else {
    px = r2;
    py = v2;
  }
  if (px < x(1)) {
    px = x(1);
    py = y(1);
  } else if (px > x(m)) {
    px = x(m);
    py = y(m);
  }
  done(px, py);
}

}  // namespace kv::predict
