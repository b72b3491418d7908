// One node of a row list of the sparse equations.  Rows are chains of nodes
// in ascending column order; node i of a pool heads row i, and a next value
// below 1 ends the row.  The 16-byte layout is shared by every list that
// holds such nodes (equation pool, cross-product and working-variable lists,
// prediction design rows).
#pragma once

#include <cstdint>

struct tylinklist {
  int32_t column = 0;  // column (equation number) of the coefficient
  int32_t next = 0;    // 1-based pool index of the row's next node; < 1 ends the row
  double value = 0.0;  // the coefficient
};

static_assert(sizeof(tylinklist) == 16, "a list node is 16 bytes");
