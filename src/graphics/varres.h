// The residual covariance matrices of one section whose residual is the
// direct product of two components (varres): the residuals read as
// replicates of a vector over the smaller component give the empirical
// covariance, variance and correlation matrix, printed with covariances on
// and below the diagonal and correlations above it; the fitted matrix of the
// second component, where the iteration stored one, is printed beneath.
//
// Runs after the fit, once per such section.  Writes only the stream it is
// given.  The empirical matrix is its own allocation: the store that holds
// the fitted matrix is only read.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/blocks/workch.h"
#include "foundation/units.h"
#include "foundation/views.h"

namespace kv::graphics {

struct VarresArgs {
  int32_t section = 1;
  kv::RealView resid;       // d1 x d2, second component's index fastest
  int32_t d1 = 0, d2 = 0;   // the sizes of the two components
  int32_t fitted_code = 0;  // the fitted record's matrix code (9 packed, 2 and 8 n values)
  int64_t fitted_pos = 0;   // its 1-based position in store
  int32_t model = 0;        // the second component's model code, naming the fitted matrix
  kv::RealView store;       // the matrix store of the iteration (read only)
  int32_t stream = kv::units::kRes;
  int32_t nedf = 0;
  std::string_view label;   // 12 characters
  const kv::Fixed1<kv::Text<12>, 128>* names = &workch::smodel;
};

// The empirical matrix: n variables (the smaller component, the first on a
// tie) over m replicates, sums of products scaled by n / max(nedf, 1),
// packed lower triangle by rows.
struct EmpiricalCovariance {
  int32_t n = 0, m = 0;
  bool over_first = true;  // the variables are the first component's levels
  std::vector<double> v;   // n(n + 1)/2
  double operator()(int32_t i, int32_t k) const {
    return i >= k ? v[size_t(int64_t(i) * (i - 1) / 2 + k - 1)] : v[size_t(int64_t(k) * (k - 1) / 2 + i - 1)];
  }
};
EmpiricalCovariance empirical_covariance(kv::RealView resid, int32_t d1, int32_t d2, int32_t nedf);

// The stored-position rule: a fitted matrix is printed only from a position
// above this one.
inline constexpr int64_t kFittedAbove = 1000;

}  // namespace kv::graphics

void varres(const kv::graphics::VarresArgs& a);
