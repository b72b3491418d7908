// The compiled !CALC operations: compiled by the !CALC reader
// (jobparse/calc.cpp), run by the run-time !CALC (driver/docalc.cpp) and
// read by the set-up and the analysis cycle.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/views.h"

namespace calcarray {

// One compiled operation, 24 bytes.  Reference codes are letter number
// (A = 1 ... Z = 26) times 100 plus the number after the letter; an operand
// code of 0 means the record's constant.
struct record {
  double left_constant = 0.0;
  double right_constant = 0.0;
  int8_t schedule = 0;   // 0 first iteration, 1 odd, 2 even, 3 every iteration after the first
  int8_t operation = 0;  // 0 none, 1 add ... 5 power, 11 ABS ... 20 ASIN
  int16_t target = 0;
  int16_t left_operand = 0;
  int16_t right_operand = 0;
};

static_assert(sizeof(record) == 24, "a !CALC record is 24 bytes");

// Written by the !CALC reader; ncalc and getdata are cleared by the job driver at each cycle start.
KV_JOB_STATE(calc, kv::Fixed1<record, 100>);  // the compiled operations, records 1 to ncalc
KV_JOB_STATE(ncalc, int32_t);  // records in use
KV_JOB_STATE(getdata, bool);  // an operation reads a data field (V): the run-time !CALC fetches the record first

}  // namespace calcarray
