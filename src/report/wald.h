// Wald F tests of the dense fixed terms: the statistics of one group of
// rows of the packed dense inverse, the sequential (incremental) tests, the
// absorption of equations from an inverse, and the driver zkvaovcalc that
// writes the head of the .aov file, forms F-inc, has F-con and the
// marginality pattern formed (marginality.h), reruns the REML iteration at
// perturbed parameters for numerical derivatives and has the denominator df
// formed (kenward.h).
//
// Before: the final REML iteration (the dense inverse D at workdp::lxbase,
// the solutions, the numerator-df table at optslot::kSlices, the parameter
// variance matrix at istar8::lai).  After: the F table (F-con, F-inc and
// the DenDF columns), the margin codes, the DDF result pairs, workin::kenwrd
// and workin::typeiii as the report reads them.
//
// The dense block D: a packed symmetric matrix of order n = workin::neqd;
// D(1,1) the scale, D(i,1) the solution of dense equation i-1, the rest the
// inverse coefficient matrix of the dense equations divided by the scale.
// Dense term t occupies rows r(t)..r(t)+s(t)-1, r(1) = 2.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/packed.h"
#include "foundation/views.h"

namespace kv::wald {

// Packed symmetric element (i, j) of a matrix stored from m(1).
inline double& at(kv::RealView m, int64_t i, int64_t j) { return m(kv::packed_sym(i, j)); }

// Q/F/m for the rows first..first+count-1 of D (F = D(1,1)), the rows whose
// solution is exactly 0 left out; 0 when F <= 0, when the rows kept are not
// exactly m, or when their block is singular.
double aotss(kv::RealView d, int32_t first, int32_t count, int32_t m);

// Inverts the packed symmetric matrix m (order k) in place with pivoting;
// singular rows and columns become 0.  Returns the number of singular rows.
int32_t invert_packed(kv::RealView m, int32_t k);

// Absorbs rows first..last of the packed inverse d (order n): afterwards d
// is the inverse, with the solutions in column 1, of the model without
// those equations; their rows and columns are 0.  D(1,1) is not changed.
void zkvkdr(kv::RealView d, int32_t n, int32_t first, int32_t last);

// D(1,1) = scale, D(k,1) = solutions(k) for k = 2..n.
void zkvkds(kv::RealView d, int32_t n, double scale, kv::RealView solutions);

// Sequential incremental statistics of the first nt dense terms from a copy
// of d: finc(t) for the terms whose sizes sum to less than n.
void zkvkai(kv::RealView d, int32_t n, kv::RealView finc, kv::IntView numdf, kv::IntView size,
            int32_t nt);

// The first row of each dense term (r(1) = 2).
std::vector<int32_t> first_rows(kv::IntView size, int32_t nt);

// Everything zkvaovcalc reads besides the blocks (workin, workdp, facode,
// smllcm, alphacommon) named at the top of wald.cpp.
struct AovArgs {
  kv::RealView x;        // the workspace (offsets count within it)
  kv::IntView xi;        // the same as 32-bit integers
  int64_t free_words = 0;  // free words behind the start of D
  kv::RealView ftable;   // nfactp x 4, column by column
  kv::IntView margin;    // per dense term: the level code (printed as a letter)
  int64_t ddf_area = 0;  // position of the first word of the DDF area; 0: none
  kv::IntView airow;     // per parameter: its row in the parameter variance matrix (0: none)
  kv::IntView fown;      // the !FOWN store (empty: none)
  kv::RealView pev;      // per equation: prediction-error values (zkvkzr)
  // One REML iteration at the current parameters, which leaves the dense
  // inverse at workdp::lxbase: a whole one (whole = true), or one that stops
  // before the parameter update.  Empty: none can be run.
  std::function<void(bool whole)> rerun;
  int32_t unit = 8;      // the .aov stream
};

void zkvaovcalc(AovArgs& a);

// The 48-character names of the dense terms (element t; element 0 unused).
std::vector<std::string> term_names(int32_t nt);

}  // namespace kv::wald
