// The !MERGE directive: joining two text data files on key fields into a new
// data file, before the job's own data are read.
//
// Called by the field-definition reader with the directive in
// alphacommon::line (length plus one in facode::actuallineln).  Leaves the
// new file (comma, tab or blank separated, with its own heading line) and
// its report on the listing; nothing else of the job changes.
#pragma once

#include <cstdint>

// Performs the directive in alphacommon::line.  infile: the job input, read
// (through gtline) for continuation lines.  work: the work size granted by
// the caller, in 32-bit entries; the names, record texts and index lists
// held in memory must fit in work 32-bit entries and 2*work/3 8-byte cells.
// Returns 0 when the new file was written (or shown on the listing with
// !TEST); 1 when the merge ended early: then no new file is left behind and
// workch::errtxt says so.
int32_t merge_new(int32_t& infile, int64_t work);
