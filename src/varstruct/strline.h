// Variance-structure lines: one line of a G or R structure (size, second
// item, variance model, initial values and qualifiers) becomes one record of
// the structure table and a run of variance parameters with their
// constraint, type and equate codes.  Also the small readers that other
// structure readers share: constraint letters (setrgmstr), type letters
// (settgamma), equate strings (seteqgam), initial values (invals) and the
// structure-name store (strstr).
//
// Needs the data (co)variance matrix of starte, the term tables and the job
// line in alphacommon::line.  A line's parameters are staged and appended
// only when the whole line has been read and they fit.
#pragma once

#include <cstdint>

#include "foundation/kvconst.h"
#include "foundation/records.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "foundation/views.h"
#include "varstruct/params.h"

// Saved structure names: at most this many.
inline constexpr int32_t kMaxStructNames = 10;

// The arguments of getstr.
struct GetstrArgs {
  int32_t infile = kv::units::kJob;  // stream that further value lines come from
  varpar::Vectors par;               // the parameter vectors
  kv::StructEntry rec{nullptr};      // the component's record
  int32_t size = 0;       // in: default size; out: the effective dimension
  int32_t sizeprod = 1;   // in/out: multiplied by the absolute declared size
  kv::RealView datamat;   // data (co)variance matrix with its sentinel; also
                          // the scratch of default US matrices (room for
                          // n(n+1)/2 + 1 values)
  int32_t residx = 0;     // R: index of the section's residual variance; G: 0
  kv::Text<24>* name = nullptr;  // receives the !NAM / !USE name
};

// Reads the structure line in alphacommon::line.  Returns 0, or 1 when the
// line fails (its text is written to the screen and the listing, and kept
// in workch::errtxt); a failed line appends nothing.
int32_t getstr(GetstrArgs& a);

// Up to count numbers of the line from pos into values(1..), after blanking
// everything from the first "!" on; stops early at a blank rest of line.
// lastnz: index of the last nonzero value read (0 when none).  Returns 0;
// the position of a word among the values that is not a number; or -1 when
// more values stand on the line than count.  nread, when given, receives
// the number of values read.  Values are read up to position end: what
// follows is padding of the structure-line reader.
int32_t invals(kv::JobLine& line, int32_t pos, kv::RealView values, int32_t& lastnz,
               int32_t count, int32_t* nread = nullptr, int32_t end = kv::kJobLineLength);

// Constraint letters (P Z U F H) and type letters (V G R C P L) after the
// two-character qualifier at pos: codes written from codes(next) on, never
// beyond the view; next is advanced past them and last gets the last
// letter's code.  setrgmstr sets last to 1 first when a character follows
// the qualifier.  The letters and the qualifier are blanked.
void setrgmstr(kv::IntView codes, int32_t pos, int32_t& next, int32_t& last);
void settgamma(kv::IntView codes, int32_t pos, int32_t& next, int32_t& last);

// The equate string after "!=" at pos, into groups(next+1 ..), never beyond
// the view; group numbers start above base (or above 0 after "%").
// Returns the index of the last group written (next when none).
int32_t equate_string(kv::IntView groups, int32_t pos, int32_t next, int32_t base);
// The largest group among groups(1..ndefined), 0 when none.
int32_t equate_base(kv::IntView groups, int32_t ndefined);
// equate_string with the base taken from the first ndefined groups.
int32_t seteqgam(kv::IntView groups, int32_t pos, int32_t next, int32_t ndefined);

// Registers (word 10 > 0, word 11 the name length) or looks up (word 11 -1)
// the name of structure-table record structno of table.  A looked-up name
// copies words 1 to 9 of the named record.  Returns 0, or 1 when the name is
// not stored or the store is full.
int32_t strstr(kv::IntView table, int32_t structno, const kv::Text<24>& name,
               int32_t ld = kv::StructEntry::kWords);
