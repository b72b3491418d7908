// Calls the readers make into parts of the system that are built elsewhere:
// the job-line reader (continuation lines), the model-term parser (factor
// arguments of qualifiers) and the level-number reader (quoted level labels).
//
// Each is reached through a pointer so that tests of the readers can put
// small fakes in place; by default they are the real routines.
#pragma once

#include <cstdint>

#include "driver/gtline.h"
#include "foundation/text.h"
#include "foundation/views.h"
#include "jobparse/levnum.h"
#include "jobparse/pickds.h"

namespace kv::standin {

// Level-label tables handed on to the level-number reader: the integer
// labels, and the text labels of facode::lablength characters each.
using IntLabels = levlabels::IntLabels;
using TextLabels = levlabels::TextLabels;

// gtline(stream): 0 with the next logical line in alphacommon::line and its
// length plus one in facode::actuallineln; 1 when the input has ended.
using GtlineFn = int32_t (*)(int32_t& stream);
// pickds(code, pos, mode): reads one model term of alphacommon::line from
// pos; code the term's factor number; pos left on the term's last character.
// 0 a term was read, 1 no term.
using PickdsFn = int32_t (*)(int32_t& code, int32_t& pos, int32_t mode);
// levnum(text, pos, factor, intlabels, txtlabels, textlen): level number of
// the label starting at pos (left on its last character), -1 on an error.
using LevnumFn = int32_t (*)(const char* text, int32_t& pos, int32_t factor, IntLabels intlabels,
                             TextLabels txtlabels, int32_t textlen);

inline int32_t no_more_lines(int32_t& /*stream*/) { return 1; }
inline int32_t no_term(int32_t& code, int32_t& /*pos*/, int32_t /*mode*/) {
  code = 0;
  return 1;
}
inline int32_t no_level(const char* /*text*/, int32_t& /*pos*/, int32_t /*factor*/,
                        IntLabels /*intlabels*/, TextLabels /*txtlabels*/, int32_t /*textlen*/) {
  return -1;
}

// The readers hand levnum the job line itself, which it may blank.
inline int32_t levnum_on_line(const char* text, int32_t& pos, int32_t factor, IntLabels intlabels,
                              TextLabels txtlabels, int32_t textlen) {
  return ::levnum(const_cast<char*>(text), pos, factor, intlabels, txtlabels, textlen);
}

inline GtlineFn gtline = &::gtline;
inline PickdsFn pickds = &::pickds;
inline LevnumFn levnum = &levnum_on_line;

}  // namespace kv::standin
