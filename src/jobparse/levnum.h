// Level number of a level label (or level number) of a factor.
//
// Reads the level lists that the data input left: facode::trbase (the list
// of each record column), reord::fllkey (first label slot, count, sort map
// of each list), facode::maxfll and facode::lablength; and the factor table.
// Writes error messages to the listing.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/views.h"

namespace levlabels {
// The integer label table (one 32-bit word per slot; read as 64-bit words
// it also holds the sort maps) and the alphanumeric label table
// (facode::maxfll labels of facode::lablength characters, one after another).
using IntLabels = kv::IntView;
using TextLabels = std::span<const char>;
}  // namespace levlabels

// Level number of the label or number that starts at pos in text (textlen
// characters): a number written after a blank is the level itself; a label
// (in quotes, or up to the next blank) is looked up among the levels of
// factor, where it may be abbreviated.  pos is left on the label's last
// character.  The closing quote, and an unquoted label that does not end in
// ")", are blanked in text; commas before the label become blanks.
// Returns -1 after a message on the listing when there is no such level.
int32_t levnum(char* text, int32_t& pos, int32_t factor, levlabels::IntLabels intlabels,
               levlabels::TextLabels alphalabels, int32_t textlen);

// The qualifier readers reach the level-number reader only through this
// pointer, so that their tests can put a small fake in place.  They hand it
// the job line itself, which it may blank.
namespace kv::seam {
using LevnumFn = int32_t (*)(const char* text, int32_t& pos, int32_t factor,
                             levlabels::IntLabels intlabels, levlabels::TextLabels txtlabels,
                             int32_t textlen);
inline int32_t levnum_on_line(const char* text, int32_t& pos, int32_t factor,
                              levlabels::IntLabels intlabels, levlabels::TextLabels txtlabels,
                              int32_t textlen) {
  return ::levnum(const_cast<char*>(text), pos, factor, intlabels, txtlabels, textlen);
}
inline LevnumFn levnum = &levnum_on_line;
}  // namespace kv::seam
