// Lists of values written on job lines: numbers with ranges ("10 : 20",
// "1 ... 5"), repeats ("3*7"), scaled groups ("{1 2 3} / 4"), continuation
// lines (a trailing ", "), level labels in quotes, or a quoted file name from
// which the values are read.
//
// Reads alphacommon::line (blanking a secondary file's name and its column
// choice, turning "..." into ":" and commas before labels into blanks),
// reads continuation lines through the job-line reader, opens the secondary
// file on stream 8, stores notices and warnings, and writes syntax warnings
// to the listing or the caller's stream.
#pragma once

#include <cstdint>

#include "foundation/views.h"
#include "jobparse/levnum.h"

// Reads a list from position pos of the job line into values(1..count),
// at most maxn values.
//  instream:  the stream of the job file in use (continuation lines);
//  msgstream: where warnings about the list's syntax go;
//  pos:       in: where the list starts; out: the blank after the last item,
//             or the character before a letter or "!" that ended the list;
//  stepflag:  a range takes its step from the two values before it (a
//             number with a decimal point sets this too).
// Returns 0 when the list was read, 1 on a syntax error, a list too long, or
// the end of the job file where a continuation line was due.
int32_t zkvpvc(int32_t instream, int32_t msgstream, int32_t& pos, kv::RealView values, int32_t maxn,
               int32_t& count, bool stepflag);

// The same, where quoted level labels of factor stand for their level
// numbers (factor 0: none, as zkvpvc).
int32_t zkvpvclit(int32_t instream, int32_t msgstream, int32_t& pos, kv::RealView values,
                  int32_t maxn, int32_t& count, bool stepflag, int32_t factor,
                  levlabels::IntLabels intlabels, levlabels::TextLabels alphalabels);
