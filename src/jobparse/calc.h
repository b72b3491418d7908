// !IF tests and the compiling of !CALC definitions.
//
// The job-line reader hands every line beginning "!IF" to iftest.  A test
// that holds leaves the rest of the line to be read as an ordinary line; a
// line «!IF [schedule] !CALC definitions» is compiled into operation records
// of calcarray::calc, which docalc evaluates during the analysis.
//
// Reads and writes: alphacommon::line (facode::actuallineln keeps its value
// when the line is replaced by the rest), calcarray::calc, calcarray::ncalc,
// calcarray::getdata.  Reads facode::debug.
#pragma once

#include <cstdint>
#include <string_view>

// 1: the line is consumed (a !CALC line) or skipped (a failed or malformed
// test); 0: the test holds and alphacommon::line holds the rest of the line.
int32_t iftest();

// Compiles the definitions after the "!CALC" word of alphacommon::line into
// records of the schedule the word gives ("EVEN" 2, "ODD" 1, "EVERY" or
// "BOTH" 3, anything else 0).  0 after compiling, 1 after an error: the
// definition in error and those after it make no records.
int32_t ifcalc(std::string_view schedule_word);

// Operation codes of a record.
namespace calcop {
inline constexpr int8_t kNone = 0, kAdd = 1, kSub = 2, kMul = 3, kDiv = 4, kPow = 5;
inline constexpr int8_t kAbs = 11, kExp = 12, kLog = 13, kSqrt = 14, kMax = 15, kMin = 16;
inline constexpr int8_t kCos = 17, kAcos = 18, kSin = 19, kAsin = 20;
}  // namespace calcop
