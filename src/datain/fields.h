// The field definitions: the lines after a job's title that name the fields
// of a data record, say how each is coded and attach level labels, up to the
// data-file line.
//
// aidtin reads them once per job and leaves the field table (names, first
// columns in smllcm::rlevel, facode::nlev, facode::flevel, workin::ivals),
// the kind of every record column (facode::trbase), the skip counts
// (facode::rgmstr), the level-list keys (reord::fllkey, reord::nfll), the
// record width (reord::lbin), the number of columns read from the data line
// (workin::lread), the data folder (workch::message) and the job's own
// labels on the label scratch stream workin::lubdat, rewound for initfll.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/text.h"
#include "foundation/views.h"

// pedigree (out): true when a pedigree field was declared.  x: the workspace
// (value lists of transformations go from nan+1 on).  nan (in and out): the
// last workspace word in use.  ivals: workin::ivals.  Starts on the line in
// alphacommon::line and reads further lines through gtline on
// workin::infile.  Returns 0 with the data-file line in alphacommon::line; 1
// when the definitions fail, workch::errtxt saying why.
int32_t aidtin(bool& pedigree, kv::RealView x, int32_t& nan, kv::IntView ivals);

// The record column of the field that the text at pos of line names (by
// name, by number, or V and a number), reading the field table; 0 when none
// matches (a Warning goes to the listing).  pos (1-based, in and out) is
// left after the text read.
int32_t vcolno(kv::JobLine& line, int32_t& pos);

namespace aidtin_detail {

// Reads level labels from the file `name` for field t onto the label
// scratch stream.  0 read, 1 when the file cannot be opened.
int32_t alnames(std::string_view name, int32_t t);

}  // namespace aidtin_detail
