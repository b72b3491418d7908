// The linear-model statement, and the other statements that are lists of
// model terms (the residual statement, !FOWN).
//
// readmd reads the terms after the "~" of the model line (or after the
// statement's keyword), with the random part after "!r", the sparse part
// after "!f", the HGLM part after "!h", groups in [ ] (or str( ), initial
// values written after random terms, constraint letters !GU !GP !GF, and
// continuation lines, into an ordered list of factor-table entries.  Each
// line is first rewritten (modelrewrite.h) and stripped (stripterm.h).
//
// Reads and writes alphacommon::line (blanked on success), the factor table,
// facode::gammas (linear model), facode::gmcstr and facode::isgamm; reads
// continuation lines through the job-line reader; stores messages and writes
// some to the screen and the listing.
#pragma once

#include <cstdint>

#include "foundation/views.h"

// Reads the statement on the current job line into terms(1..nterms).
//  unit:   the job input stream for continuation lines (workin::infile);
//  terms:  out: the entry of each term (negative when written with "-", so
//          dropped from the finished list); the slots after the list are
//          used as scratch;
//  nterms: out: the number of terms;
//  grp:    out: the group of each term (0 outside groups);
//  sm:     out: the "!SM" value in force at each term;
//  mode:   false for the linear model (facode::gammas receives the initial
//          value of each term), true for a residual or !FOWN statement;
//  trace:  echo the expansions and "!SM" qualifiers (worklg::debug2);
//  logunit: the screen-log stream (workin::dvmdlu).
// Returns 0, also when the statement ended early on a stored error or at the
// end of the input; 1 when a term could not be read (the listing says which)
// or an expansion could not be made.
int32_t readmd(int32_t& unit, kv::IntView terms, int32_t& nterms, kv::IntView grp, kv::IntView sm,
               bool mode, bool trace, int32_t logunit);
