// Rank table of the fixed terms held in the dense part: zkvkam2 (declared
// in absorb_phases.h) is called by the dense elimination each time it
// reaches the boundary position f between two terms, and once more when f
// has come down to 1.
//
// Table T is g x g 32-bit, row by row (entry (i, j) at (i-1)g + j); T(i, i)
// counts the non-singular equations of term i once it is eliminated, T(i, j)
// (j < i) the rank of term j's diagonal block when everything after term i
// has been eliminated.  The caller has cleared it and stored g in word 2.
#pragma once

#include "sparse/absorb_phases.h"
