// Qualifiers for data reading, selection, result files and resources whose
// reading is more than one assignment: !SELECT and !EXCLUDE with their
// quoted text, !WORKSPACE and !DAT.
//
// Read and write alphacommon::line and the settings named at each routine;
// a workspace request goes to facode::memory with a line in the listing.
#pragma once

namespace qualdata {

// !SELECT and !EXCLUDE: workin::nselv and workin::excfilter; a quoted
// argument goes to workch::selectstrg with its length in workin::nselsl,
// and qualnotes::exctext says whether it came with !EXCLUDE.
// On the data-file line both are read (absent: 0); on a qualifier line each
// only when its name occurs.
void select_exclude(bool data_line);

// !WORKSPACE (or !MEM): the size the job asks for, in gigabytes below 64
// and in megabytes from 64 on; a size above the present workspace is recorded for
// the re-run.  On a qualifier line only when the name occurs.
void workspace(bool data_line);

// Qualifier lines, "!DAT" occurs: the text after the qualifier's word into
// alphacommon::binfle.  False when nothing follows the word.
bool dat();

}  // namespace qualdata
