// Numbers read from text cells, and the text-to-number warnings every
// caller writes.
//
// zks_spread_read_num_from_text reads a number typed as text under one of
// five strictness modes (the load's zks_txt_to_num_mode) and reports
// whether it had to change or reject anything.  Numbers are read under the
// "C" locale whatever the process's locale.  The warnings go to the load
// context's warnings route (loadcontext.h), the heading before the first
// line of a load.  Nothing else is kept between calls.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavrel::datafiles {

struct LoadContext;

// The number in `text` (at most 90 characters looked at), or `fallback`.
// Absent or empty text: `fallback`, with *changed left as it was.
// Otherwise *changed (when given) becomes 1 when anything was replaced,
// dropped, rejected, capped or raised, else 0.  Modes: 0 the number alone;
// 1 one replaced character at most, nothing but blanks after the number;
// 2 no letters replaced but O, o, I, L, i, l, nothing but blanks after the
// number; 3 every replacement, the rest after the number ignored; 4 as 3,
// and every character that cannot belong to a number dropped first.  A
// comma before a later '.' is a thousands separator and is dropped; any
// other comma is the decimal point.
double zks_spread_read_num_from_text(const char* text, std::int16_t* changed, double fallback, int mode);

// One warning line of a column conversion, "Column %s Row %4li: %s read as
// %.12g" (or "read as *" at or below `missing`), or of a spreadsheet reader
// when `cell` is not empty, "Column %s Row %4li (From Cell %s): ...".  The
// first warning of a load is preceded by the heading.  `row` is 1-based.
void zks_warn_txt_to_num(LoadContext& ctx, std::string_view column_name, std::int64_t row, std::string_view cell,
                         std::string_view text, double value, double missing);

}  // namespace kavrel::datafiles
