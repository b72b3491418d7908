// !ASSIGN strings and $ references of the job lines.
//
// The job-line reader stores a named text at each !ASSIGN line
// (gtline_setastrg) and replaces every $ reference of a line before any other
// check (dollarstr); the data-file-line parser calls dollarstr as well.
//
// Reads and writes: facode::numastrg, facode::locastrg, alphacommon::keyastrg
// and alphacommon::astrg (the store, emptied by the job driver at a job's
// start), alphacommon::line with facode::actuallineln.  Reads the command-line
// words alphacommon::cmdlns, the cycle values alphacommon::cyclestr(j,k,l),
// alphacommon::betasln, facode::turnpt and the part numbers.
#pragma once

#include <cstdint>

// Replaces the $ references of alphacommon::line until none is left, keeping
// facode::actuallineln up to date.  A reference that cannot be substituted
// (nothing matches, the line would pass 4096 characters, or the line keeps
// producing references, as a string that refers to itself does) becomes
// "00" with a message, so the line never holds a "$" on return.
void dollarstr();

// Stores the !ASSIGN string of alphacommon::line; the extended form
// («!ASSIGN name !<» ... «!>») collects its further lines through
// gtline_nextline().
void gtline_setastrg();
