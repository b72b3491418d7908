// Statements that the job-line reader hands to other routines: $ references,
// !ASSIGN strings, !IF tests with !CALC definitions and the ZIRADORE section.
//
// The reader calls them at fixed points of its checks; what each does to
// alphacommon::line and facode::actuallineln is described with it.
#pragma once

#include <cstdint>

// Replace the first $ reference of alphacommon::line, keeping
// facode::actuallineln up to date.  The reader calls it while the line holds
// a "$"; every call removes one.
void dollarstr();

// Store the !ASSIGN string of alphacommon::line; the extended form collects
// its further lines through gtline_nextline().
void gtline_setastrg();

// A line beginning "!IF": 1 when the line is consumed (a !CALC definition)
// or skipped (a failed test); 0 when the test holds and alphacommon::line
// now holds the rest of the line.
int32_t iftest();

// A ZIRADORE line: names the .pin file, or copies the section that follows
// into it (reading whole records through gtline_read_record).  1 when the
// .pin file cannot be opened for writing (the job input ends), else 0.
int32_t defpinfile(int32_t& stream);
