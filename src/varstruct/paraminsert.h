// Inserting a variance parameter in the middle of the parameter vector.
//
// Every array indexed by parameter number moves up by one from the new
// parameter's place, and every stored parameter number at or after that
// place is raised by one, so that no later parameter is read under another
// one's number.  The insertion is all or nothing: when any of the arrays has
// no room for one more entry, nothing is changed.
//
// Needs the parameter vectors and, where they exist, the relationship
// vectors, the structure table, the section table and the term structure
// list.  Writes no message; the caller reports a failure.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "foundation/views.h"
#include "varstruct/params.h"

namespace varpar {

// Everything that holds a parameter in a slot or names one by number.
// Views left empty (and a null first_random) are not there.
struct ParameterIndex {
  Vectors par;             // values, codes, types, equate groups and the count
  kv::IntView rpgn;        // relationship heads: moved, and numbers in them renumbered
  kv::RealView rpscale;    // relationship scales, followed by the constraint-model area
  int32_t trailing = 0;    // reals of that area in use behind the scales (moved with them)
  kv::IntView table;       // structure records: first and scalep renumbered
  int32_t nstruc = 0;
  int32_t ld = kv::StructEntry::kWords;
  kv::IntView sections;    // section table: each section's variance renumbered
  int32_t nsect = 0;
  kv::IntView terms;       // term structure list: entries below 10000 are parameter numbers
  int32_t nterms = 0;
  int32_t* first_random = nullptr;  // lowest random parameter (workin::ngamma's companion)

  // How many parameters all the arrays can hold.
  int32_t capacity() const;
};

// Puts a parameter with the value, constraint code and type code at place q
// (1 <= q <= count + 1), no equate group and no relationship.  Returns 0, or
// 1 when it does not fit or q is outside the vector (nothing is changed).
int32_t insert_parameter(const ParameterIndex& x, int32_t q, double value, int32_t code,
                         int32_t type);

}  // namespace varpar
