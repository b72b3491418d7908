// The R side of the structure step: the old-syntax R structure lines and
// the default residual (rstructures.cpp), the automatic AR1 x AR1 sections
// and the completion of a RESIDUAL line (rdefault.cpp).
//
// Before: the table layout (structtables.h).  After: the section table, the
// R entries, the section variances, external-matrix records of weights and
// nested components, the records in field order where that was asked for.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/views.h"
#include "setup/steps.h"
#include "varstruct/params.h"

namespace kv::setup {

// The job's parameter vectors with the set-up's type table.
varpar::Vectors parameters(Args& a);
// The response (co)variance matrix as the structure-line reader takes it
// (it may scale it in place and use the words after it as scratch).
kv::RealView data_matrix(Args& a);

// A line to the screen, to the .kvl log when that is the screen log, and
// optionally to the listing.
void screen_and_log(const std::string& line, bool listing);

// The label text of level `level` of the section factor for the section
// lines: the integer label (with no text) when the list holds integers,
// else the level number followed by two blanks and the label.  Empty when
// the factor has no label list.
std::string section_label(Args& a, int32_t level, int32_t& integer_label, bool& has_text);

// The old-syntax R lines or the default residual (header_nsect: sections
// on the header before defaults were applied).
Step r_structure_lines(Args& a, int32_t header_nsect);
// Automatic AR1 x AR1 sections from !SEC, !ROW and !COL.
Step automatic_sections(Args& a);
// Their sections, entries and field order; returns the fault code, 0 on
// success.
int32_t arars2(Args& a);
// The RESIDUAL line of the new syntax.
Step residual_line(Args& a);

// Model checks and the section listing of section s (old syntax and the
// default residual), records_before: records of the sections before it.
Step section_checks(Args& a, int32_t s, int64_t records_before, bool& compact);

}  // namespace kv::setup
