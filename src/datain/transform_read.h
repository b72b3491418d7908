// Reading the transformation qualifiers of the field-definition lines into
// the transformation list (facode::trcode, facode::trcol, facode::trval,
// facode::ntrval) and the value list (the workspace from workin::nan + 1).
// The field reader (fields.cpp) calls these; aidtrn (transform.h) applies
// the list to every record.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/views.h"

namespace aidtin_detail {

// Appends a transformation: the code, the column and the operand pending in
// the reader.  Returns 1 (nothing stored) when the list is full.
int32_t settrn(int32_t code, int32_t column);

}  // namespace aidtin_detail

// The transformation whose "!" stood at pos of alphacommon::line (already
// blanked), on field t with current column `column`.  x is the workspace
// (the value list), nan (in/out) its last word in use; derived (out) is set
// when the transformation makes the field a derived one.  pos is left after
// the text read.  Returns 0 read (or ignored after a warning), 1 when the
// definitions fail, 2 when they fail with workch::errtxt already set.
int32_t read_transformation(int32_t& pos, int32_t t, int32_t column, kv::RealView x, int32_t& nan, bool& derived);

// Start of a job's definitions: no repetition, no drop notice pending.
void transform_reader_start();
// Before a new field name: ends a repetition of two or more columns.
// Returns 1 when the list is full.
int32_t transform_field_change();
// End of the definitions: the drop notice, and every column named by the
// list checked against the record width x(1..reord::lbin) and the value
// list.  Returns 0, or 1 with workch::errtxt set.
int32_t transform_reader_finish(kv::RealView x);

// The four-character name of a transformation code (debug listings).
std::string transform_name(int32_t code);
