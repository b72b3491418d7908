// Conversions of stored restart values into a changed structure model: a
// diagonal or correlation model into a factor-analytic one, one factor
// more, a diagonal or unstructured model into an extended factor-analytic
// one, factor-analytic fits into correlation or unstructured ones.
//
// Runs inside the restart reader for a term structure whose stored model or
// size differs from the current one.  Leaves converted starting values in
// the record's parameters, and may raise the XFA penalty floor and set the
// AIL option slot; any other pair of models takes nothing.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "covmodels/us2xfa.h"
#include "foundation/ffmt.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "foundation/zkvzro.h"
#include "varstruct/restart.h"

namespace {

namespace units = kv::units;
using kv::packed_lower;

// Single-precision constants of the conversions, widened.
constexpr double kTenth = static_cast<double>(0.1f);
constexpr double kEightTenths = static_cast<double>(0.8f);
constexpr double kCarry = static_cast<double>(0.99f);
constexpr double kAddend = static_cast<double>(1e-5f);
constexpr double kLargest = static_cast<double>(-0.01f);
constexpr double kDisplaced = static_cast<double>(-0.1f);
// Floor of a variance taken into a US matrix (exact).
constexpr double kVarianceFloor = 1e-5;

void trace_values(const RsvConversion& c) {
  if (!c.trace) return;
  units::write_line(c.trace_unit, " RSV XFA " + std::string(kv::rtrim(c.name)));
  std::string line;
  for (int32_t i = 1; i <= c.npar; ++i) {
    line += kv::ffmt::F(c.params(i), 12, 5);
    if (i % 8 == 0 || i == c.npar) {
      units::write_line(c.trace_unit, line);
      line.clear();
    }
  }
}

// FA (or FACV) with one factor more: old loadings and specific variances
// keep their places, zeros stay zero, the new factor keeps its values.
void fa_one_more(RsvConversion& c) {
  const int32_t k = c.size;
  const int32_t np = c.snpar;
  for (int32_t i = 1; i <= np - k; ++i)
    if (c.params(i) != 0.0) c.params(i) = c.stored(i);
  for (int32_t i = 1; i <= k; ++i)
    if (c.params(np + i) != 0.0) c.params(np + i) = c.stored(np - k + i);
  if (*c.ailoading == 0) *c.ailoading = 4;
}

void xfa_one_more(RsvConversion& c) {
  *c.penalty = std::max(*c.penalty, 20);
  const int32_t np = c.snpar;
  const int32_t d = c.npar - np;
  if (d < 1) return;  // nothing to place: the current structure is not larger
  bool all_zero = true;
  for (int32_t i = 1; i <= d; ++i) all_zero = all_zero && c.params(i) == 0.0;
  for (int32_t i = d + 1; i <= np; ++i) c.params(i) = kCarry * c.stored(i);
  for (int32_t i = 1; i <= d; ++i) {
    if (c.params(i) == 0.0) {
      c.params(np + i) = kTenth * c.params(np - d + i);
    } else {
      c.params(i) = c.stored(i) != 0.0 ? kEightTenths * c.stored(i) : kTenth * c.params(i);
      c.params(np + i) = 0.5 * std::sqrt(std::fabs(c.params(i))) + kAddend;
    }
  }
  // Final step: one new loading is turned, so that the new factor does not
  // start as a copy of the old ones.
  if (all_zero) {
    int32_t best = np + 1;
    int32_t displaced = np;
    for (int32_t p = np + 2; p <= np + d; ++p)
      if (std::fabs(c.params(p)) > std::fabs(c.params(best))) {
        displaced = best;
        best = p;
      }
    c.params(best) *= kLargest;
    c.params(displaced) *= kDisplaced;
  } else {
    const int32_t m = (np - 1) / d;
    int32_t row = 1;
    double top = 0.0;
    for (int32_t i = 1; i <= d; ++i) {
      double t = c.stored(i);
      for (int32_t l = 1; l <= m; ++l) t += c.stored(i + l * d) * c.stored(i + l * d);
      const double ratio = t != 0.0 ? c.params(i) / t : 0.0;
      if (i == 1 || ratio > top) {
        top = ratio;
        row = i;
      }
    }
    c.params(np + row) *= -4.0;
  }
  if (*c.ailoading == 0) *c.ailoading = std::min<int64_t>(4 * c.npar / d, c.maxit / 2 + 1);
  if (c.log_unit == units::kLog) {
    std::string line;
    for (int32_t i = 1; i <= d; ++i) {
      if ((i - 1) % 6 == 0) line = " XFA loading";
      line += kv::ffmt::G(c.params(np + i), 12, 4);
      if (i % 6 == 0 || i == d) units::write_line(units::kLog, line);
    }
  }
}

// Stored US of order p into an XFA of the given order.
void us_into_xfa(RsvConversion& c, int32_t order) {
  const int32_t p = c.ssize;
  if (c.npar < p * (order + 1) || c.snpar < static_cast<int32_t>(kv::packed_size(p))) return;
  std::vector<double> work(static_cast<size_t>(2 * p * p + 6 * p + 1));
  us2xfa(c.stored, p, kv::RealView(work.data(), static_cast<int64_t>(work.size())), c.params, order, c.name);
}

// Sum over the factors of the products of the stored loadings of rows i, j
// (loading vectors of k values each, the first nload values).
double loading_product(const RsvConversion& c, int32_t i, int32_t j, int32_t nload) {
  const int32_t k = c.size;
  double s = 0.0;
  for (int32_t f = 0; f < nload / k; ++f) s += c.stored(f * k + i) * c.stored(f * k + j);
  return s;
}

}  // namespace

bool rsv_convert(RsvConversion& c) {
  const int32_t k = c.size;
  const int32_t np = c.snpar;
  const int32_t C = c.model;
  const int32_t Cs = c.smodel;
  const bool same_size = c.ssize == c.size;

  // A current FA of the stored size.
  if (C == vmodel::kFa && same_size) {
    if (Cs == vmodel::kDiag && c.npar == 2 * np) {
      for (int32_t i = 1; i <= np; ++i) {
        c.params(np + i) = c.stored(i);
        if (c.params(i) == 0.0) c.params(i) = kTenth;
      }
    } else if (Cs == vmodel::kCor && c.npar == 2 * np - 2) {
      for (int32_t i = 1; i <= np - 1; ++i) c.params(i) = std::sqrt(std::fabs(c.stored(1)));
      for (int32_t i = np; i <= 2 * np - 2; ++i) c.params(i) = c.stored(i - np + 2);
    } else if (Cs == vmodel::kFa && c.npar == np + k) {
      fa_one_more(c);
    }
    return true;
  }
  // A stored FACV into a FACV with one factor more.
  if (Cs == vmodel::kFacv) {
    if (C == vmodel::kFacv && same_size && k > 0 && c.npar / k == np / k + 1) fa_one_more(c);
    return false;
  }
  // A stored XFA one size below the current XFA.
  if (Cs == vmodel::kXfa && C == vmodel::kXfa && c.size == c.ssize + 1) {
    xfa_one_more(c);
    return true;
  }
  // A current XFA.
  if (C == vmodel::kXfa) {
    if (c.size == c.ssize + 1) {
      *c.penalty = std::max(*c.penalty, 30);
      if (Cs == vmodel::kDiag && c.npar >= 2 * np) {
        for (int32_t i = 1; i <= np; ++i) {
          c.params(i) = 0.5 * c.stored(i);
          c.params(np + i) = std::sqrt(std::fabs(kTenth * c.stored(i)));
        }
        trace_values(c);
      } else if (Cs == vmodel::kUs) {
        us_into_xfa(c, 1);
        trace_values(c);
      }
      return true;
    }
    if (Cs == vmodel::kUs && c.size >= c.ssize + 3) us_into_xfa(c, c.size - c.ssize);
    return false;
  }
  // A current COR of the stored size.
  if (C == vmodel::kCor && same_size) {
    if (Cs == vmodel::kDiag &&
        (c.npar == np + 1 || c.npar == 2 * np - 1 || c.npar == static_cast<int32_t>(kv::packed_size(np)))) {
      for (int32_t i = 1; i <= c.npar - np; ++i)
        if (c.params(i) == 0.0) c.params(i) = kTenth;
      for (int32_t i = 1; i <= np; ++i) c.params(c.npar - np + i) = c.stored(i);
    } else if (Cs == vmodel::kFa && c.npar == static_cast<int32_t>(kv::packed_size(k)) && np > k) {
      zkvzro(c.params, c.npar);
      const int32_t ncor = c.npar - k;
      for (int32_t i = 1; i <= k; ++i) c.params(ncor + i) = c.stored(np - k + i);
      for (int32_t i = 2; i <= k; ++i)
        for (int32_t j = 1; j < i; ++j) c.params(packed_lower(i - 1, j)) = loading_product(c, i, j, np - k);
    }
    return true;
  }
  // A stored XFA into a US of its variables.
  if (Cs == vmodel::kXfa) {
    if (C == vmodel::kUs && k > 0 && np == (c.ssize - k + 1) * k &&
        c.npar == static_cast<int32_t>(kv::packed_size(k))) {
      zkvzro(c.params, c.npar);
      for (int32_t i = 1; i <= k; ++i) c.params(packed_lower(i, i)) = c.stored(i);
      for (int32_t f = 1; f <= c.ssize - k; ++f)
        for (int32_t i = 1; i <= k; ++i)
          for (int32_t j = 1; j <= i; ++j)
            c.params(packed_lower(i, j)) += c.stored(f * k + i) * c.stored(f * k + j);
      trace_values(c);
    }
    return false;
  }
  // A current US of the stored size.
  if (C == vmodel::kUs && same_size) {
    const bool full = c.npar == static_cast<int32_t>(kv::packed_size(k));
    if (Cs == vmodel::kDiag && full && np == k) {
      // Correlations that fall linearly from 1 with the distance from the diagonal.
      for (int32_t i = 1; i <= np; ++i) c.stored(i) = std::max(c.stored(i), kVarianceFloor);
      for (int32_t i = 1; i <= np; ++i)
        for (int32_t j = 1; j <= i; ++j)
          c.params(packed_lower(i, j)) =
              std::sqrt(c.stored(i) * c.stored(j)) * static_cast<double>(np - (i - j)) / np;
    } else if (Cs == vmodel::kCor && full &&
               (np == k + 1 || np == 2 * k - 1 || np == static_cast<int32_t>(kv::packed_size(k)))) {
      const int32_t ncor = np - k;
      for (int32_t i = 2; i <= k; ++i)
        for (int32_t j = 1; j < i; ++j) {
          int32_t at = 1;                                          // one common correlation
          if (ncor == k - 1 && ncor > 1) at = i - j;                // one per band
          if (ncor == static_cast<int32_t>(kv::packed_size(k - 1))) at = static_cast<int32_t>(packed_lower(i - 1, j));
          c.params(packed_lower(i, j)) = c.stored(at);
        }
      for (int32_t i = 1; i <= k; ++i) {
        double& vi = c.stored(ncor + i);
        vi = std::max(vi, kVarianceFloor);
        c.params(packed_lower(i, i)) = vi;
        for (int32_t j = 1; j < i; ++j) c.params(packed_lower(i, j)) *= std::sqrt(vi * c.stored(ncor + j));
      }
    } else if (Cs == vmodel::kFa && full && np > k) {
      zkvzro(c.params, c.npar);
      std::vector<double> v(static_cast<size_t>(k) + 1);
      for (int32_t i = 1; i <= k; ++i) v[static_cast<size_t>(i)] = std::max(c.stored(np - k + i), kVarianceFloor);
      for (int32_t i = 1; i <= k; ++i) {
        for (int32_t j = 1; j < i; ++j)
          c.params(packed_lower(i, j)) =
              loading_product(c, i, j, np - k) * std::sqrt(v[static_cast<size_t>(i)] * v[static_cast<size_t>(j)]);
        c.params(packed_lower(i, i)) = v[static_cast<size_t>(i)];
      }
    }
    return true;
  }
  return false;
}
