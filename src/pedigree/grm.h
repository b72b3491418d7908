// The genomic relationship matrix formed from the marker store, the
// dominance matrix and the epistatic (Hadamard) matrices, their inverses,
// and the binary files they can be saved to.
//
// Before: getmarkers has filled the store, the per-marker vectors and the
// matrix-table entries (markercommon::gblup and the entries after it).
// After: each matrix's region holds its inverse with the log-determinant in
// the word before it, and the kept copies hold the matrices themselves.
// gblupgiv itself is declared with the other head readers (standins.h).
#pragma once

#include <cstdint>

#include "foundation/views.h"

// Writes matrix entry k (its kept copy when inverse is false, else its
// inverse) to the file named after its print name with ".sgrm", ".sgiv",
// ".dgrm" or ".dgiv" added, in single or double precision.  A matrix with no
// kept copy writes no ".sgrm"/".dgrm" file at all.  Returns 0, or 1 when the
// file could not be written (a Warning is stored).
int32_t savegrminverse(int32_t k, kv::RealView x, bool dbl, bool inverse, int64_t n);

namespace kv::grm {

// The fault code left for a GRM of order n that Cholesky rejected with
// status st: n(2n+1) + st, formed in 64 bits.
int64_t fault_code(int64_t n, int32_t st);
// The same code as the job's 32-bit fault word: never wraps to zero or below
// (codes past the 32-bit range are held at its top).
int32_t fault_word(int64_t code);
// The room check before an inversion of order n in a workspace of room
// words: true when (room / 5) * 2 is at least 2n(2n+1) + 2n (in 64 bits).
bool room_for_inverse(int64_t room, int64_t n);

}  // namespace kv::grm
