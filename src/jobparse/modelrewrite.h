// The shorthand of the linear-model statement, expanded as text before any
// term is read, and the joining of terms that the statement reader read one
// by one.
//
// rewrite turns every accepted notation into the plain, blank-separated term
// list: "+" between terms, ":" for ".", ",c(" lists, a comma that joins two
// terms, nesting A/B, factorial A*B*C, the R-style parts "fixed=",
// "random=~", "sparse=~", "hglm=~", "rcov=~", "~", a term joined to a
// bracketed list "A.(B C)", and the groups "str(" and "link(".
//
// dtslsh joins the last two terms of the list into one factor-table entry:
// A.B (and A.B.C step by step), or the older conditional form site|3.col.
//
// Reads and writes alphacommon::line with facode::actuallineln (rewrite_line),
// the factor table and facode::gammas (dtslsh); stores messages and writes
// some to the screen, the listing and the log stream.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/views.h"

namespace modelrewrite {

// What a rewriting step leaves the statement reader to do.
enum class Outcome : int32_t {
  go_on,  // read the terms of the rewritten line
  fail,   // the statement fails: the reader's "not valid" message at pos
  stop,   // the reader returns status 1 at once (the messages are out)
  end,    // the statement ends with the terms read so far
};

struct Result {
  Outcome outcome = Outcome::go_on;
  int32_t pos = 0;  // fail: 1-based position of the construct that failed
};

// Rewrites one model line held in text (no trailing blanks needed).  anchor
// is a 1-based position that moves with the text inserted or removed before
// it, so that the reader's position stays on the same character.
//  mode:    true for a residual or !FOWN statement, false for the linear model;
//  trace:   echo the factorial and bracketed-list expansions;
//  logunit: the screen-log stream.
Result rewrite(std::string& text, int32_t& anchor, bool mode, bool trace, int32_t logunit);

// rewrite on alphacommon::line, then the term stripping (aimstrip) when the
// line is to be read.
Result rewrite_line(int32_t& anchor, bool mode, bool trace, int32_t logunit);

}  // namespace modelrewrite

// Joins terms(nterms-1) and terms(nterms) by the operator pending in the
// statement reader: dots "." operators (each join appends one entry), or,
// with dots 0, the conditional form whose level the reader left in
// terms(nterms+4).  pos: the last character of the joined word in
// alphacommon::line.  grp: group numbers, moved with the terms; mode: as
// readmd (false: facode::gammas follows the terms).
// On return dotflag, slashflag and dots are cleared.  Returns 0, or 1 when
// the factor table or the term list has no room for a new entry (the table's
// own message is on the listing then).
int32_t dtslsh(kv::IntView terms, int32_t& nterms, bool& dotflag, bool& slashflag, int32_t& dots,
               int32_t pos, kv::IntView grp, bool mode);
