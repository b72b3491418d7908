// The scratch the argument builders of one REML iteration (itrargs.cpp)
// hand out with the structs they fill: what a step's routine works in for
// the length of its call.  Not for use outside src/reml.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/views.h"
#include "mme/resrows.h"

namespace itrpass {

// The blocks of the assembly's work block that every residual section and
// the G-inverse read or write.
struct AssemblyScratch {
  kv::PairView codes;          // the equation codes below the free top
  StructRows* rows = nullptr;  // the structure rows, with the sections' scan pointers
  kv::RealView u;              // NEQ + the largest structure order reals
  kv::RealView scatter;        // the LenWK block
  kv::IntView w;               // NEQ + 1 integers
  kv::IntView unitlist;        // NEQ + NROW + the largest order integers
  kv::PairView sorted;         // NEQ pairs
};

// The work arrays of the parameter update (zkvupd), sized from the working
// variables m, the parameters ng, the structures and the largest US block.
struct UpdateScratch {
  std::vector<double> aicopy, wai, rai, wscore, current, entry, tol, ststat, uswork, usscore;
  std::vector<int32_t> pivots;
};

// The work arrays of the AI matrix and the sparse inverse (zkvwva).
struct AiScratch {
  std::vector<double> siwork;  // the sparse inverse's work area
  std::vector<double> w;       // max(K, NEQ) + 1 reals
  std::vector<int32_t> flags;  // NEQ + 1 integers
};

}  // namespace itrpass
