// Residual covariance matrices by section (see varres.h).  The empirical
// matrix V is summed in a buffer of its own; the fitted matrix is read from
// the iteration's store at the position its record gives, which is printed
// only above position 1000.  A variance of zero leaves its correlations
// undefined: they print as NA.
#include "graphics/varres.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/ffmt.h"
#include "foundation/packed.h"
#include "graphics/resprint.h"

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::I;

namespace kv::graphics {

EmpiricalCovariance empirical_covariance(kv::RealView resid, int32_t d1, int32_t d2, int32_t nedf) {
  EmpiricalCovariance c;
  // 1. Variables on the smaller component.
  c.over_first = d1 <= d2;
  c.n = c.over_first ? d1 : d2;
  c.m = c.over_first ? d2 : d1;
  c.v.assign(size_t(kv::packed_size(int64_t{std::max(c.n, 0)})), 0.0);
  // 2. The outer products of the replicates.
  std::vector<double> e(size_t(std::max(c.n, 0)));
  for (int32_t r = 1; r <= c.m; ++r) {
    for (int32_t i = 1; i <= c.n; ++i)
      e[size_t(i - 1)] = c.over_first ? resid(int64_t(i - 1) * d2 + r) : resid(int64_t(r - 1) * d2 + i);
    for (int32_t i = 1; i <= c.n; ++i)
      for (int32_t k = 1; k <= i; ++k) c.v[size_t(kv::packed_lower(i, k) - 1)] += e[size_t(i - 1)] * e[size_t(k - 1)];
  }
  // 3. The residual degrees of freedom shared out over the variables.
  const double f = double(c.n) / std::max(nedf, 1);
  for (double& x : c.v) x *= f;
  return c;
}

}  // namespace kv::graphics

namespace {

// A row of the printed square: 9-column fields, eight to a line.
void print_row(int stream, const std::vector<std::string>& fields) {
  kv::graphics::write_fields(stream, "  ", fields, 8, "  ");
}

std::string field(double v) { return std::isfinite(v) ? F(v, 9, 3) : std::string("       NA"); }

}  // namespace

void varres(const kv::graphics::VarresArgs& a) {
  using namespace kv::graphics;
  std::string label(a.label.substr(0, std::min<size_t>(a.label.size(), 12)));
  label.resize(12, ' ');
  units::write_line(a.stream, "");
  units::write_line(a.stream, "  Covariance/Variance/Correlation matrix of " + label + " Section" + I(a.section, 3));
  const EmpiricalCovariance V = empirical_covariance(a.resid, a.d1, a.d2, a.nedf);
  const int32_t n = V.n;
  std::vector<double> sd(size_t(std::max(n, 0)));
  for (int32_t i = 1; i <= n; ++i) sd[size_t(i - 1)] = std::sqrt(V(i, i));
  for (int32_t i = 1; i <= n; ++i) {
    std::vector<std::string> f;
    for (int32_t k = 1; k <= i; ++k) f.push_back(field(V(i, k)));
    for (int32_t k = i + 1; k <= n; ++k) {
      const double d = sd[size_t(i - 1)] * sd[size_t(k - 1)];
      f.push_back(field(d > 0 ? V(k, i) / d : NAN));
    }
    print_row(a.stream, f);
  }
  // The fitted matrix, from a stored position above the rule's.
  if (a.fitted_pos <= kFittedAbove) return;
  const int32_t k = std::clamp(a.model + 113, 1, 128);
  units::write_line(a.stream, "");
  units::write_line(a.stream, "  Fitted Covariance/Variance matrix of " + label + " is " +
                                  std::string((*a.names)(k).view()));
  const int64_t p = a.fitted_pos;
  if (a.fitted_code == 9) {
    if (p + kv::packed_size(int64_t{n}) - 1 > a.store.size()) return;
    for (int32_t i = 1; i <= n; ++i) {
      std::vector<std::string> f;
      for (int32_t j = 1; j <= i; ++j) f.push_back(field(a.store(p + int64_t(i) * (i - 1) / 2 + j - 1)));
      print_row(a.stream, f);
    }
  } else if (a.fitted_code == 2 || a.fitted_code == 8) {
    if (p + n - 1 > a.store.size()) return;
    std::vector<std::string> f;
    for (int32_t i = 1; i <= n; ++i) f.push_back(field(a.store(p + i - 1)));
    print_row(a.stream, f);
  }
}
