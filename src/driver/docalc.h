// Run-time evaluation of the compiled !CALC records.
//
// The analysis driver calls docalc in each iteration while !CALC records
// exist.  It runs the records due in this iteration once for every data
// record, reading data fields, fitted values, residuals, weights, solutions
// and variance parameters, and writing working registers, weights, K weights,
// responses and solutions for the next steps of the iteration.
//
// Must have run: the compiling of the records (ifcalc), the reading of the
// data into the record store.  Reads workin::nit, workin::nrow, facode::ntrt,
// facode::gammas, workdp::prvgam, workdp::sigma2, workin::ngamma,
// reord::lbin, facode::debug.  Leaves: the current data record in
// smllcm::dvec (field j at j + 1), and in workdp::splstp the count and the
// sum of the weights set for traits 1 to 5 (pair n at 2n - 1, 2n).
#pragma once

#include "foundation/views.h"

// Views with one value per data row (a data record has facode::ntrt rows,
// row (m - 1) * ntrt + n for trait n of record m), except:
//   responses   indexed through rowmap(row);
//   solutions   one value per equation;
//   store, istore  the record-store workspace and the same memory as
//                  integers, handed to rstore.
// A reference beyond these (a trait above ntrt, a solution above the number
// of equations, a parameter or field beyond their counts) skips the record
// for that data record with an Error.
void docalc(kv::RealView responses, kv::IntView rowmap, kv::RealView kweights, kv::RealView weights,
            kv::RealView solutions, kv::RealView residuals, kv::RealView fitted, kv::RealView store,
            kv::IntView istore);
