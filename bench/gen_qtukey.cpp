// Writes src/foundation/blocks/qtukey.h: the Tukey critical values that the
// prediction report interpolates.
//
// Each entry is the upper alpha point of the studentized range of k means
// with nu error degrees of freedom, divided by sqrt(2) and rounded to five
// decimals, for alpha = 5%, 1% and 0.1%: the two-sided critical value for all
// pairwise differences of k means at that level (for k = 2 the two-sided t
// value, upper tail alpha/2).  The distribution is the double integral
//   P(Q > q) = int_0^inf f_nu(s) P(R > q s) ds,
//   P(R > w) = k int phi(z) [Phi(z)^(k-1) - (Phi(z) - Phi(z - w))^(k-1)] dz,
// with f_nu the density of a chi variate over sqrt(nu), both integrals by
// adaptive 20-point Gauss-Legendre quadrature; q solves P(Q > q) = alpha
// by the Illinois method on log P.  The quantiles are good to about 1e-9.
//
//   bench_gen_qtukey > src/foundation/blocks/qtukey.h     (about a minute)
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kGroups = 14, kDf = 17, kLevels = 3;
constexpr std::array<int, kGroups> ntrt{2, 3, 4, 5, 6, 8, 10, 12, 15, 20, 28, 40, 55, 75};
constexpr std::array<int, kDf> nedf{2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 30, 40, 50, 100, 150, 200};
constexpr std::array<double, kLevels> alpha{0.05, 0.01, 0.001};

// ---- Quadrature -------------------------------------------------------------

struct GaussLegendre {
  static constexpr int n = 20;
  double x[n], w[n];
  GaussLegendre() {
    for (int i = 0; i < n; ++i) {
      double z = std::cos(M_PI * (i + 0.75) / (n + 0.5));
      double dp = 0;
      for (int it = 0; it < 100; ++it) {
        double p0 = 1, p1 = z;
        for (int k = 2; k <= n; ++k) {
          const double p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
          p0 = p1;
          p1 = p2;
        }
        dp = n * (z * p1 - p0) / (z * z - 1);
        const double dz = p1 / dp;
        z -= dz;
        if (std::fabs(dz) < 1e-16) break;
      }
      x[i] = z;
      w[i] = 2 / ((1 - z * z) * dp * dp);
    }
  }
};
const GaussLegendre gl;

template <class F>
double gl_panel(const F& f, double a, double b) {
  const double h = 0.5 * (b - a), m = 0.5 * (a + b);
  double s = 0;
  for (int i = 0; i < GaussLegendre::n; ++i) s += gl.w[i] * f(m + h * gl.x[i]);
  return s * h;
}

// Splits a panel until its two halves agree with the whole to tol (absolute)
// or to 1e-14 relative; the relative floor stops endless splitting at the
// rounding level.
template <class F>
double adapt(const F& f, double a, double b, double whole, double tol, int depth) {
  const double m = 0.5 * (a + b);
  const double l = gl_panel(f, a, m), r = gl_panel(f, m, b);
  const double err = std::fabs(l + r - whole);
  if (depth == 0 || err <= tol || err <= 1e-14 * std::fabs(l + r)) return l + r;
  return adapt(f, a, m, l, 0.5 * tol, depth - 1) + adapt(f, m, b, r, 0.5 * tol, depth - 1);
}

template <class F>
double integrate(const F& f, double a, double b, double tol, int panels) {
  double s = 0;
  const double h = (b - a) / panels;
  for (int i = 0; i < panels; ++i) {
    const double x0 = a + i * h, x1 = x0 + h;
    s += adapt(f, x0, x1, gl_panel(f, x0, x1), tol / panels, 40);
  }
  return s;
}

// ---- Studentized range ------------------------------------------------------

double normal_density(double z) { return std::exp(-0.5 * z * z) / std::sqrt(2 * M_PI); }
double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// P(range of k standard normals > w).  The difference of the powers is formed
// as a^(k-1) (1 - (1 - d/a)^(k-1)) so that small upper tails keep their
// relative accuracy.  Outside z in [w - 8.5, 8.5] the integrand is below 1e-16.
double range_upper(double w, int k) {
  if (w <= 0) return 1.0;
  if (w >= 17) return 0.0;
  auto f = [&](double z) {
    const double a = normal_cdf(z), d = normal_cdf(z - w);
    if (a <= 0) return 0.0;
    return normal_density(z) * std::pow(a, k - 1) * -std::expm1((k - 1) * std::log1p(-d / a));
  };
  return k * integrate(f, w - 8.5, 8.5, 1e-15, 4);
}

// P(Q > q) for the studentized range of k means with nu degrees of freedom.
// s = chi_nu / sqrt(nu) is integrated where its density is within e^-40 of
// the mode.
double srange_upper(double q, int k, double nu) {
  const double c = std::log(2.0) + 0.5 * nu * std::log(0.5 * nu) - std::lgamma(0.5 * nu);
  auto log_density = [&](double s) { return c + (nu - 1) * std::log(s) - 0.5 * nu * s * s; };
  const double mode = std::sqrt((nu - 1) / nu), cut = log_density(mode) - 40;
  double lo = 0, hi = mode;
  for (int i = 0; i < 200; ++i) {
    const double m = 0.5 * (lo + hi);
    (log_density(m) < cut ? lo : hi) = m;
  }
  const double smin = lo;
  lo = mode;
  hi = mode + 60;
  for (int i = 0; i < 200; ++i) {
    const double m = 0.5 * (lo + hi);
    (log_density(m) > cut ? lo : hi) = m;
  }
  const double smax = hi;
  auto g = [&](double s) {
    return s <= 0 ? 0.0 : std::exp(log_density(s)) * range_upper(q * s, k);
  };
  return integrate(g, smin, smax, 1e-14, 8);
}

// q with P(Q > q) = tail.
double srange_quantile(double tail, int k, double nu) {
  auto h = [&](double q) { return std::log(srange_upper(q, k, nu)) - std::log(tail); };
  double a = 1, b = 2, ha = h(a), hb = h(b);
  while (hb > 0) {
    a = b;
    ha = hb;
    b *= 2;
    hb = h(b);
  }
  int side = 0;
  double c = b;
  for (int it = 0; it < 200; ++it) {
    c = (a * hb - b * ha) / (hb - ha);
    const double hc = h(c);
    if (hc == 0 || std::fabs(b - a) < 1e-12 * c || std::fabs(hc) < 1e-13) break;
    if ((hc > 0) == (ha > 0)) {
      a = c;
      ha = hc;
      if (side == -1) hb *= 0.5;
      side = -1;
    } else {
      b = c;
      hb = hc;
      if (side == 1) ha *= 0.5;
      side = 1;
    }
  }
  return c;
}

// ---- Table --------------------------------------------------------------------

// Index from 0: level fastest, then df, then groups.
int pos(int level, int j, int i) { return level + kLevels * j + kLevels * kDf * i; }

double round5(double v) { return std::round(v * 1e5) / 1e5; }

std::string literal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.push_back('0');
  return s + "f";
}

}  // namespace

int main() {
  // Exact quantiles, computed in parallel over the 714 entries.
  std::vector<double> exact(kLevels * kDf * kGroups);
  std::atomic<int> next{0};
  auto work = [&] {
    for (int p; (p = next++) < static_cast<int>(exact.size());) {
      const int level = p % kLevels, j = p / kLevels % kDf, i = p / (kLevels * kDf);
      exact[p] = srange_quantile(alpha[level], ntrt[i], nedf[j]) / std::sqrt(2.0);
    }
  };
  const unsigned nthreads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < nthreads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();

  std::vector<double> table(exact.size());
  for (std::size_t p = 0; p < exact.size(); ++p) {
    table[p] = round5(exact[p]);
    // Rounding is ambiguous only within the quantiles' accuracy of a tie.
    const double frac = exact[p] * 1e5 - std::floor(exact[p] * 1e5);
    if (std::fabs(frac - 0.5) < 1e-3)
      std::fprintf(stderr, "near a rounding tie: entry %zu = %.10f\n", p, exact[p]);
  }

  // The table must rise with groups and level and fall with df.
  int bad = 0;
  for (int i = 0; i < kGroups; ++i)
    for (int j = 0; j < kDf; ++j)
      for (int level = 0; level < kLevels; ++level) {
        const double v = table[pos(level, j, i)];
        if ((i > 0 && !(v > table[pos(level, j, i - 1)])) ||
            (j > 0 && !(v < table[pos(level, j - 1, i)])) ||
            (level > 0 && !(v > table[pos(level - 1, j, i)]))) {
          std::fprintf(stderr, "not monotone at level %d, %d df, %d groups\n", level + 1, nedf[j],
                       ntrt[i]);
          ++bad;
        }
      }

  std::printf(
      "// Critical values for comparing all pairs of a table's predicted values.\n"
      "//\n"
      "// critval holds one value per level (5%%, 1%%, 0.1%%), error degrees of freedom\n"
      "// nedf(j) and number of groups ntrt(i); element (level, j, i) lies at 1-based\n"
      "// position level + 3 (j - 1) + 51 (i - 1): the level varies fastest, then the\n"
      "// degrees of freedom, then the number of groups.  Read-only.\n"
      "// A value is the upper alpha point of the studentized range of that many\n"
      "// means, divided by sqrt(2), to five decimals: the two-sided critical value\n"
      "// for all pairwise differences at level alpha (with 2 groups: the t value\n"
      "// with upper tail alpha/2).\n"
      "// Written by bench/gen_qtukey.cpp.\n"
      "#pragma once\n"
      "\n"
      "#include <cstdint>\n"
      "\n"
      "#include \"foundation/views.h\"\n"
      "\n"
      "namespace qtukey {\n"
      "\n"
      "inline const kv::Fixed1<int32_t, 14> ntrt{{2, 3, 4, 5, 6, 8, 10, 12, 15, 20, 28, 40, 55, "
      "75}};\n"
      "inline const kv::Fixed1<int32_t, 17> nedf{\n"
      "    {2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 30, 40, 50, 100, 150, 200}};\n"
      "\n"
      "inline const kv::Fixed1<float, 714> critval{{\n");
  for (int i = 0; i < kGroups; ++i) {
    std::printf("    // %d groups: df 2 3 4 5 6 7 8 9 10 15 20 30 40 50 100 150 200\n", ntrt[i]);
    for (int j = 0; j < kDf; ++j) {
      std::printf("    %s, %s, %s,  // df %d\n", literal(table[pos(0, j, i)]).c_str(),
                  literal(table[pos(1, j, i)]).c_str(), literal(table[pos(2, j, i)]).c_str(),
                  nedf[j]);
    }
  }
  std::printf("}};\n\n}  // namespace qtukey\n");
  return bad == 0 ? 0 : 1;
}
