// The compiled !CALC operations.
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

KV_JOB_STATE(calc, kv::Fixed1<record, 100>);
KV_JOB_STATE(ncalc, int32_t);  // records in use
KV_JOB_STATE(getdata, bool);  // an operation reads data fields

}  // namespace calcarray
