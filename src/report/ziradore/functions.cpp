// Functions of variance components: linear functions, ratios, correlations,
// products, copies and square roots, with their delta-method rows.
//
// Before: the working state holds components 1..n with their rows of V.
// After: appended functions hold their value, label slot and row; ratios and
// correlations only return their value and standard error.
#include "report/ziradore/functions.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/xmlwriter.h"

namespace ziradore {

namespace f = kv::ffmt;

namespace {

// Debug lines: the prefix, then per_line values in Gw.d to a line.
void debug_values(const Session& s, std::string_view prefix, const std::vector<double>& x,
                  size_t per_line) {
  for (size_t i = 0; i < x.size(); i += per_line) {
    std::string line(prefix);
    for (size_t k = i; k < std::min(x.size(), i + per_line); ++k) line += f::G(x[k], 14, 6);
    s.to_screen(line);
  }
}

CalcResult linear(Session& s) {
  const int32_t n = s.n;
  double value = s.coef(n + 1);
  std::vector<Partial> grad;
  for (int32_t k = 1; k <= n; ++k) {
    value += s.coef(k) * s.v(k);
    if (s.coef(k) != 0.0) grad.push_back({k, s.coef(k)});
  }
  CalcResult r;
  r.pos = kv::packed_size(n);
  append_function(s, value, grad);
  return r;
}

CalcResult ratio(Session& s, int32_t num, int32_t den) {
  CalcResult r;
  r.pos = std::max(num, den);
  if (r.pos > s.n || num < 1 || den < 1 || s.v(num) == 0.0 || s.v(den) <= 0.0) return r;
  const double vn = s.v(num), vd = s.v(den);
  const double q = vn / vd;
  const double var = q * q *
      (s.V(num, num) / (vn * vn) + s.V(den, den) / (vd * vd) - 2.0 * s.V(num, den) / (vn * vd));
  if (s.debug)
    debug_values(s, " V(H2)", {var, q, vn, s.V(num, num), vd, s.V(den, den), s.V(num, den)}, 4);
  r.out = q;
  r.out2 = var > 0 ? std::sqrt(var) : var;
  return r;
}

CalcResult correlation(Session& s, int32_t a, int32_t ab, int32_t b) {
  CalcResult r;
  if (std::max({a, ab, b}) > s.n || std::min({a, ab, b}) < 1 || s.v(a) <= 0.0 || s.v(b) <= 0.0)
    return r;
  const double rho = s.v(ab) / std::sqrt(s.v(a) * s.v(b));
  const double da = -rho / (2.0 * s.v(a));
  const double db = -rho / (2.0 * s.v(b));
  const double dab = 1.0 / std::sqrt(s.v(a) * s.v(b));
  const double sa = da * da * s.V(a, a), sab = dab * dab * s.V(ab, ab), sb = db * db * s.V(b, b);
  const double xa = 2.0 * da * dab * s.V(a, ab), xb = 2.0 * da * db * s.V(a, b),
               xab = 2.0 * dab * db * s.V(ab, b);
  const double var = sa + sab + sb + xa + xb + xab;
  if (s.debug) debug_values(s, " V(R)", {var, sa, sab, sb, xa, xb, xab}, 5);
  r.out = rho;
  r.out2 = var > 0 ? std::sqrt(var) : var;
  return r;
}

CalcResult product(Session& s, int32_t i, int32_t j) {
  CalcResult r;
  const int32_t n = s.n;
  s.reserve(n + 1);
  const double vi = s.v(i), vj = s.v(j);
  for (int32_t k = 1; k <= n; ++k) s.V(n + 1, k) = vj * s.V(i, k) + vi * s.V(j, k);
  const double var = vj * vj * s.V(i, i) + 2.0 * vi * vj * s.V(i, j) + vi * vi * s.V(j, j);
  s.V(n + 1, n + 1) = var;
  s.v(n + 1) = vi * vj;
  r.pos = kv::packed_size(n);
  r.out2 = signed_root(var);
  s.n = n + 1;
  return r;
}

void copy(Session& s, int32_t to, int32_t from) {
  if (to > s.n + 1 || from > s.n || to < 1 || from < 1) {
    s.to_pvc(" Cannot copy parameter " + f::I0(from) + " to parameter " + f::I0(to) +
             ": Now have " + f::I0(s.n));
    return;
  }
  if (to == s.n + 1) {
    s.reserve(to);
    s.n = to;
  }
  if (to == from) return;
  s.v(to) = s.v(from);
  for (int32_t k = 1; k <= s.n; ++k)
    if (k != to) s.V(to, k) = s.V(from, k);
  s.V(to, to) = s.V(from, from);
}

}  // namespace

CalcResult vccalc(Session& s, CalcType type, int32_t a, int32_t i, int32_t j) {
  switch (type) {
    case CalcType::linear: return linear(s);
    case CalcType::ratio: return ratio(s, i, j);
    case CalcType::correlation: return correlation(s, a, i, j);
    case CalcType::product: return product(s, i, j);
    case CalcType::copy: copy(s, i, j); return {};
  }
  return {};
}

void append_function(Session& s, double value, const std::vector<Partial>& grad) {
  const int32_t n = s.n;
  s.reserve(n + 1);
  // One pass over the rows of the arguments: the new row is V g, then g'V g.
  std::vector<double> row(static_cast<size_t>(n) + 1, 0.0);
  for (const Partial& g : grad)
    for (int32_t k = 1; k <= n; ++k) row[static_cast<size_t>(k - 1)] += g.d * s.V(g.k, k);
  double var = 0.0;
  for (const Partial& g : grad) var += g.d * row[static_cast<size_t>(g.k - 1)];
  row[static_cast<size_t>(n)] = var;
  s.v(n + 1) = value;
  for (int32_t k = 1; k <= n + 1; ++k) s.V(n + 1, k) = row[static_cast<size_t>(k - 1)];
  s.n = n + 1;
  if (s.debug) debug_values(s, " V(V)", row, 5);
}

bool vsqrt(Session& s, int32_t t, int32_t m) {
  s.reserve(t);
  for (int32_t k = s.n + 1; k < t; ++k) {
    s.v(k) = 0.0;
    s.clear_row(k);
  }
  s.clear_row(t);
  const double vm = s.v(m);
  const double root = std::sqrt(std::fabs(vm));
  s.v(t) = root;
  if (vm <= 0.0)
    s.to_pvc(" Error: SQRT(" + f::F(vm, 13, 4) + ") is invalid. Sign is ignored.");
  // The root of a negative value is no result: the run fails.
  if (vm < 0.0) {
    s.to_screen(" Error: SQRT(" + f::F(vm, 13, 4) + ") of component " + std::to_string(m) +
                " is invalid: the value is negative.");
    s.failed = true;
  }
  // The derivative 1/(2 sqrt|v|) is unbounded at 0: the root of a zero
  // component keeps a zero row instead of infinities.
  if (root > 0.0) {
    for (int32_t k = 1; k < t; ++k) s.V(t, k) = 0.5 * s.V(m, k) / root;
    s.V(t, t) = s.V(m, m) / (4.0 * std::fabs(vm));
  }
  s.n = t;
  return root > 0.0;
}

void xmlvpr(int32_t position, std::string_view label, double value, double se,
            std::string_view comment) {
  aixml::xmla("Parameter", "reopen");
  aixml::xmli("Position", position);
  aixml::xmla("Label", label);
  aixml::xmlr("Value", value, false);
  aixml::xmlr("SE", se, false);
  if (!kv::trim(comment).empty()) aixml::xmla("Comment", comment);
}

}  // namespace ziradore
