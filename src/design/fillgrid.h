// Completion of the row-by-column grids of a field trial: one made-up
// record, with a missing response, for every plot of a section's grid that
// the data leave out.
//
// The job set-up calls fillgrid while it reads the data: mode -1 after each
// data record (from the current record smllcm::dvec, whose element c + 1
// holds field c and whose first element holds 1), mode -2 once when the data
// are exhausted, and mode 0 after storing each made-up record.  The
// completion's state is workin::nrecsrc (-1 off, 0 collecting, > 0 the
// records the completed grids need); the section, row and column fields are
// workin::section, workin::rowfac and workin::colfac.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// The key work area holds, in this order: the keys of the n data records
// (S * 1000000 + R * 1000 + C, entry k for record k) and of the records to
// insert, 3n + 100 entries in all; four range entries per section (smallest
// and largest row, smallest and largest column); the cell counts of the
// section being completed.  The caller sizes it for all three.
// keys: the key work area (kept by the caller for the whole data pass);
// nrec: the record number (mode -1), the number of data records (mode -2),
// or the records handled so far (mode 0).
//  mode -1: forms and checks the key of record nrec; 1 when it is invalid
//           (message written; the caller switches the completion off).
//  mode -2: works out the empty cells; 1 with the first made-up record in
//           smllcm::dvec, 0 when nothing is to be inserted.
//  mode  0: 1 with the made-up record for key nrec + 1, 0 when nrec has
//           reached workin::nrecsrc.
int32_t fillgrid(kv::IntView keys, int32_t nrec, int32_t mode);

// The length of key work area that mode -2 needs to complete the grids of
// the n keys collected: 3n + 100 keys, the range blocks up to the largest
// section met, and the cell counts of the section with the largest grid.
int64_t fillgrid_room(kv::IntView keys, int32_t n);
