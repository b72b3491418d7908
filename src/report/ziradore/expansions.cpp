// CORUH and XFA structures in unstructured form.
//
// Every element of the implied matrix is a function of the block's own
// components, so each is appended with its gradient with respect to them:
// the delta-method row then holds the right covariances with every earlier
// component, the block's other elements included.
#include "report/ziradore/expansions.h"

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "report/ziradore/functions.h"

namespace ziradore {

namespace f = kv::ffmt;

namespace {

std::string_view tag(Session& s, int32_t k, int first, int last) {
  return s.label(k).sub(first, last);
}

// The listing of new components from..n: (I4,TR1,A12,TR10,2G14.5).
void list_new(Session& s, int32_t from, std::string_view comment) {
  for (int32_t k = from; k <= s.n; ++k) {
    const double se = signed_root(s.V(k, k));
    const std::string line = f::I(k, 4) + " " + f::A(s.label(k).view(), 12) + f::X(10) +
                             f::G(s.v(k), 14, 5) + f::G(se, 14, 5);
    s.to_pvc(line);
    s.to_screen(line);
    xmlvpr(k, s.label(k).view(), s.v(k), se, comment);
  }
}

bool room_for(const Session& s, int64_t count) { return s.n + count <= s.nmax; }

}  // namespace

bool coruh_tags(Session& s, int32_t i, int32_t j) {
  if (i < 1 || j <= i || j > s.n) return false;
  return tag(s, i, 41, 47) == "R    1 " && tag(s, i + 1, 41, 47) == "V    1 " &&
         tag(s, j, 41, 42) == "V ";
}

bool xfa_block(Session& s, int32_t i, int32_t j, int32_t& k, int32_t& n) {
  k = n = 0;
  if (i < 1 || j < i || j > s.n) return false;
  if (tag(s, i, 41, 48) != "V  0  1 " || tag(s, j, 41, 41) != "L") return false;
  std::istringstream in{std::string(tag(s, j, 42, 48))};
  if (!(in >> k >> n) || k < 1 || n < 1) return false;
  return static_cast<int64_t>(j - i + 1) == static_cast<int64_t>(k + 1) * n;
}

bool expand_coruh(Session& s, int32_t i, int32_t j, std::string_view label) {
  const int32_t n = j - i;
  if (n < 1) return true;
  if (!room_for(s, static_cast<int64_t>(n) * (n + 1) / 2)) return false;
  const int32_t n0 = s.n;
  const double rho = s.v(i);
  std::vector<double> root(static_cast<size_t>(n) + 1);
  for (int32_t r = 1; r <= n; ++r) {
    const double vr = s.v(i + r);
    root[static_cast<size_t>(r)] = std::sqrt(std::fabs(vr));
    if (vr <= 0.0)
      s.to_pvc(" Error: SQRT(" + f::F(vr, 13, 4) + ") is invalid. Sign is ignored.");
    if (vr < 0.0) {
      s.to_screen(" Error: SQRT(" + f::F(vr, 13, 4) + ") of component " + std::to_string(i + r) +
                  " is invalid: the value is negative.");
      s.failed = true;
    }
  }
  // d sqrt|v| / dv = 1 / (2 sqrt|v|); a zero variance contributes no slope.
  auto slope = [&](int32_t r) {
    const double sr = root[static_cast<size_t>(r)];
    return sr > 0.0 ? 0.5 / sr : 0.0;
  };
  for (int32_t r = 1; r <= n; ++r) {
    const double sr = root[static_cast<size_t>(r)];
    for (int32_t c = 1; c < r; ++c) {
      const double sc = root[static_cast<size_t>(c)];
      append_function(s, rho * sr * sc,
                      {{i, sr * sc}, {i + r, rho * sc * slope(r)}, {i + c, rho * sr * slope(c)}});
      s.label(s.n) = label;
    }
    append_function(s, s.v(i + r), {{i + r, 1.0}});
    s.label(s.n) = label;
  }
  list_new(s, n0 + 1, "CORUH==>US ");
  return true;
}

bool expand_xfa(Session& s, int32_t i, int32_t k, int32_t n, std::string_view label) {
  if (!room_for(s, static_cast<int64_t>(n) * (n + 1) / 2)) return false;
  const int32_t n0 = s.n;
  auto psi = [&](int32_t r) { return i + r - 1; };
  auto lambda = [&](int32_t fac, int32_t r) { return i + fac * n + r - 1; };
  for (int32_t r = 1; r <= n; ++r) {
    for (int32_t c = 1; c <= r; ++c) {
      // psi_r [r = c] + sum over factors of lambda_fr lambda_fc.
      double value = 0.0;
      std::vector<Partial> grad;
      if (r == c) {
        value = s.v(psi(r));
        grad.push_back({psi(r), 1.0});
      }
      for (int32_t fac = 1; fac <= k; ++fac) {
        const double lr = s.v(lambda(fac, r)), lc = s.v(lambda(fac, c));
        value += lr * lc;
        grad.push_back({lambda(fac, r), lc});
        grad.push_back({lambda(fac, c), lr});
      }
      append_function(s, value, grad);
      s.label(s.n) = label;
    }
  }
  list_new(s, n0 + 1, "Product ");
  return true;
}

}  // namespace ziradore
