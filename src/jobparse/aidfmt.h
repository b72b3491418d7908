// Readers for qualifiers whose argument is more than one number: the
// fixed-column read format of !FORMAT, and lists of integers or reals with
// ranges written "a:b".
//
// All three work on a text the caller hands them (a part of the job line)
// and blank what they consume.  aidfmt writes its error message to the
// listing (stream 7) and, with its trace letter "D", the field table to the
// log (stream 19).
#pragma once

#include <cstdint>

#include "foundation/views.h"

// Compiles the read format that starts at the first "(" of text (length
// characters) into the field table: for field k = 1..n, table(2k-1) = blank
// mode + 10 x records to skip before the field (blank mode 0 "BZ", 1 the
// default and "BM", 2 "BN"), table(2k) = start offset x 10000 + width x 100
// + decimals.  n is at most 500; with n < 1 nothing is described.  On
// success the text up to the last character read is blanked.
// Returns 0, or 1 after the listing message.
int32_t aidfmt(char* text, kv::IntView table, int32_t n, int32_t length);

// Reads the integers after the qualifier name at pos of line (length
// characters) into vec(1..m).  The name is blanked.  The upper bound b of a
// range a:b is stored as -b; when the list ends at blanks or at a "!",
// vec(m+1) = 0.  pos is left on the last character examined (on the "!"
// that ended the list).  The list never passes the end of vec.
void getintvec(char* line, int32_t& pos, kv::IntView vec, int32_t& m, int32_t length);

// The same for reals: a range bound is stored as -|b|, a letter does not end
// the list, and at most maxm - 1 values are read before the closing 0.
void getdpvec(char* line, int32_t& pos, kv::RealView vec, int32_t& m, int32_t maxm,
              int32_t length);
