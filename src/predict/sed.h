// The variance outputs of one prediction table: the variance matrix, the
// standard errors of differences with their summary, pairwise t statistics
// with critical values, two-stage weights and contrasts.  Everything goes to
// the prediction stream (the weights also to the XML report).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/views.h"

namespace kv::predict {

// The layout of the matrix rows: 18 characters with 9 significant digits
// for an even decimals field, else 15 with 6.
struct FormSed {
  int width = 15;
  int digits = 6;
};
FormSed formsed(int32_t decimals);

struct SedArgs {
  // Predictions of the whole job: values, variance profile, PCODE pairs.
  kv::RealView pv;
  kv::RealView profile;
  kv::IntView pcode;
  double sigma2 = 1.0;
  // The table: predictions p0+1 .. p0+n1*n2, n2 the fast dimension.
  int32_t p0 = 0, n2 = 1, n1 = 1;
  int32_t unit = 0;  // prediction stream
  // Wald-test table: four columns of nfactp rows (column-major), strata
  // from row nfactd + 1.
  kv::RealView wald;
  int32_t nfactd = 0, nfactp = 0;
  bool omit = true;       // statement field 2 >= 0
  int32_t bits = 0;       // statement field 6
  int32_t decimals = -1;  // statement field 1
  // Contrast list: position (field 17, 0 none) in pvals.
  int64_t contrasts = 0;
  kv::RealView pvals;
  std::string name1, name2;  // the table's first two factors
  std::string gflag = "    ";
  std::array<int32_t, 2> dendf{0, 0};   // Wald-table rows of the two factors
  std::array<int32_t, 2> levels{0, 0};  // their level counts (0: no levels)
  int32_t screen_unit = 0;              // timing lines when 19
  // Out: three groups of (minimum, sum, maximum, count).
  std::array<double, 12> stats{};
  int32_t nsing = 0;  // singularity count of the weights inversion
};

void zkvsed(SedArgs& a);

}  // namespace kv::predict
