// Statements that the job-line reader hands to other routines: $ references,
// !ASSIGN strings, !IF tests with !CALC definitions and the ZIRADORE section.
//
// The reader calls them at fixed points of its checks; what each does to
// alphacommon::line and facode::actuallineln is described with it.
#pragma once

#include "jobparse/assign.h"   // dollarstr, gtline_setastrg
#include "jobparse/calc.h"     // iftest
#include "jobparse/pinfile.h"  // defpinfile
