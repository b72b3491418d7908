// The design-file readers of the data input as the !MBF and !FAMILY
// qualifiers call them, in a least form until the data-input subsystem
// builds them: getmbf reads a dense text table (key and covariates per row,
// !SKIP honoured; no binary, sparse, factor or recode forms); getfam reads a
// family file as the data input does.  Both open their file on the given
// stream and close it before they return.
#pragma once

#include <cstdint>

#include "foundation/text.h"
#include "foundation/views.h"

// MBF file: the file named on line (after the qualifier and the term, which
// the caller has blanked).  values/ivalues: the workspace from the first free
// word (reals / the same memory as 32-bit integers); size: the room it may
// use, in words, divided by 4; name: the mbf( term's name; inter: its four
// inter values (in and out); ncz, nux (out): columns and rows read; work:
// scratch; brief: workin::brief; stream: the stream to read on; missing: the
// missing value.  Leaves the keys in the first nux words of values and the
// covariates after them column by column, (ncz + 1) x nux words in all.
// Returns 0, or 1 on failure (messages stored).
int32_t getmbf(kv::RealView values, kv::IntView ivalues, int64_t size, const kv::Text<48>& name,
               kv::IntView inter, kv::Text<4096>& line, int32_t& ncz, int32_t& nux,
               kv::RealView work, int32_t brief, int32_t stream, double missing);

// Family file: "!SKIP n" on line gives the leading records to pass; the file
// name is the first text in columns 12 to 99 (ending at three blanks) and is
// copied over the line's first 100 characters.  Every record gives
// max(1, inter(4)) numbers of which the last, truncated, is the next code in
// values.  nux (out): the codes read; ncz (out): the largest code (0 when
// none is above 0).  Returns 0, or 1 when there is no name, the file cannot
// be opened, or values is too short for the file.
int32_t getfam(kv::IntView values, kv::IntView inter, kv::Text<4096>& line, int32_t& ncz,
               int32_t& nux, int32_t stream);
