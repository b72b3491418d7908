// The level argument of a condition term (at(, gt(, ge(, lt(, le(): the
// text between the first "," and the first ")" of the term name read as a
// level of the factor meant, stored as a real threshold.
//
// Before: the level lists are complete.  After: the threshold; an Error in
// the message store when the term names no factor.
#pragma once

#include <cstdint>
#include <string_view>

#include "jobparse/levnum.h"

// in   name (the 48-character term name), factor (facode::inter(3, t) + 1),
//      the label tables
// in/out faconst: left unchanged when factor is not positive; otherwise the
//      level, less 1e-5 for a name beginning "ge" and plus 1e-5 for "le", so
//      that a strict comparison means at least / at most.
void condition_level(std::string_view name, int32_t factor, levlabels::IntLabels intlabels,
                     levlabels::TextLabels alphalabels, double& faconst);
