// Column type conversions: between variate (4), text (3), factor (2),
// units variate (-4) and units text (-3), the dispatcher convert_column,
// and validate_cell, which stores one cell from a text.
//
// A conversion replaces the column's cells in place; the column keeps its
// name, position, width and identity.  Conversions read the load's
// defaults (sort_levels), its text-to-number mode, and write their
// warnings through the load (textnum.h).  Each returns 1 on success and 0
// when refused, leaving the column as it was.
#pragma once

#include <cstdint>
#include <string_view>

#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

struct LoadContext;

// A conversion to a factor collects at most this many distinct values.
inline constexpr std::int64_t kMaxFactorItems = 19'999'980;

int convert_text_to_variate(column* c, LoadContext& ctx);
int convert_variate_to_text(column* c);
int convert_text_to_factor(column* c, bool ignore_case, bool strip_blanks, LoadContext& ctx);
int convert_variate_to_factor(column* c, bool distinct, LoadContext& ctx);
int convert_factor_to_text(column* c);
int convert_factor_to_variate(column* c, bool use_level_values);
// The units conversions need a column with a sheet; a sheet holds one
// units column at most.
int convert_variate_to_units(column* c);
int convert_text_to_units(column* c);
int convert_units_to_variate(column* c);
int convert_units_to_text(column* c);

// Converts from `present` to `wanted` by the table in convert.cpp; does
// nothing for a null column, one without a sheet, a locked sheet or
// column, or equal types.  The caller sees the outcome in the column type.
void convert_column(column* c, std::int32_t present, std::int32_t wanted, bool ignore_case, bool strip_blanks,
                    LoadContext& ctx);

// Stores the cell of 0-based row `row` from a text: texts of text columns
// (90 characters; nlevels keeps the longest length), numbers read from the
// start of the text otherwise (missing for an empty text, one beginning
// with '*', or one without a number).  0 when refused.
int validate_cell(column* c, std::int64_t row, const char* text);

}  // namespace kavrel::datafiles
