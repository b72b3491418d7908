// The export files of unformatted records that a job writes beside its
// results: named from the job's base name, "_", the export's tag and
// ".bin" (base name B, tag CMAT: B_CMAT.bin).
//
// Reads alphacommon::ylabel.  Leaves the file open on the stream, under a
// temporary name that the normal close renames into place.
#pragma once

#include <string>
#include <string_view>

// The file name of an export: trimmed base name, "_", trimmed tag, ".bin".
std::string binname(std::string_view tag);

// Reports the Notice "<tag> file is <name>" and opens the export on stream
// unit, replacing an older file of that name when it is closed.  Returns 0,
// or the open status; on failure an Error naming the file has been stored
// and nothing is open on the stream.
int openbin(int unit, std::string_view tag);
