// Equation records and missing-value patterns, set up in the first
// iteration and read by the assembly, the ordering and the absorption.
//
// Equation record k (a pair of 32-bit integers): the model term of equation
// k (negated for a term of type code -999, 0 for the response), and the
// equation at position k of the elimination order (k to begin with).
//
// Pattern entry (a pair): the mask of present traits (trait 1 the highest
// bit of ntr) and the count word (s + 1) * 100000000 + units with the
// pattern, s the section's first structure.  Unit code: the 1-based pattern
// of each unit over all sections, 0 when every trait is missing.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// Equation records 1..NEQ from the term sizes.
//  in   nterms (workin::nfactp), size(1..nterms), types(1..nterms) term type codes
//  out  records
void zkvmor(int32_t nterms, kv::IntView size, kv::PairView records, kv::IntView types);

// Missing-value patterns of the units of every residual section.
//  in   design: the real design-row store; position(j): the position just
//       before record j's design list (its first element is the response)
//       ntr traits; missing value; nsect sections, each three integers in
//       `sections` (records of the section, unused, first structure s)
//  out  patterns(1..npat), npat, unitcode(1..units of all sections)
// With ntr < 2 or no section: npat = 0 and nothing else is written.
void zkvemv(kv::RealView design, kv::Int64View position, int32_t ntr, kv::PairView patterns,
            int32_t& npat, kv::IntView unitcode, double missing, int32_t nsect,
            kv::IntView sections);

// Totals per pattern: vec(1..m) = 0, then vec(codes(j)) += block((j-1)*lda + 1)
// for j = 1..n (a code of 0 adds to nothing).
void zkvemc(kv::IntView codes, int32_t n, kv::RealView block, int32_t lda, kv::RealView vec,
            int32_t m);
