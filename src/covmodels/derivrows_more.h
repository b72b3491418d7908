// Rows of the derivative kinds above the unstructured family (5001 and up):
// banded and general correlation, Cholesky and antedependence factors, FA,
// FACV and third-form loadings, and XFA parameters.  Called by the row
// service's derivative step for those kinds.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "foundation/views.h"

// Writes row r of a component of order n for a triple of kind 5001 or
// above and returns 0, with `scaled` false for the families whose rows are
// returned as formed (XFA, CHOL, ANTE); or returns a failure status (119 a
// third-form loading outside its range).
int32_t zkvvrw_deriv_more(kv::RealView rowval, kv::IntView rowcol, int32_t& count, int32_t r,
                          int32_t n, kv::HandleTriple triple, kv::RealView start, bool& scaled);
