// Diagnostic matrix prints for debug listings.
//
// Small symmetric matrices and the rows of the sparse equations are written
// to a stream for people to read; nothing reads these lines back.  The label
// is shown in 10 characters (cut or padded with blanks).
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/views.h"

// A packed lower triangle held row by row (row r holds r values): the first
// value with the label, then rows 2 .. 13 of values 2 .. min(count, 91).
void zkvplt(std::string_view label, const double* values, int32_t count, int32_t stream);

// A matrix held as a dense leading block of order d (packed lower triangle)
// followed by sparse rows d+1 .. n.  The sparse rows are lists of nodes:
// node k holds its value in listval(k) and its column and next node in
// listlnk(2k-1), listlnk(2k).  mode 0 follows the list from node (row - d);
// another positive mode reads the nodes from position rowstart(2(row-d)-1)
// downwards; a negative mode prints the dense block only.
void zkvpll(std::string_view label, kv::RealView dense, kv::RealView listval,
            kv::IntView listlnk, int32_t d, int32_t n, int32_t mode, kv::IntView rowstart,
            int32_t stream);
