// The compiled !CALC operations.
#pragma once

#include <cstdint>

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

inline kv::Fixed1<record, 100> calc;
inline int32_t ncalc = 0;       // records in use
inline bool getdata = false;    // an operation reads data fields

}  // namespace calcarray
