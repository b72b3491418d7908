// Shared pieces of the final directives of the set-up (directives.cpp,
// termqualifiers.cpp, closing.cpp): the views of the set-up's integer
// tables, the read-ahead mark of the job line, reading the next directive
// line across the replay of stream 8, and the handlers and steps that the
// three files call in one another.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/records.h"
#include "foundation/views.h"
#include "setup/steps.h"

namespace kv::setup::finaldirs {

// ---- The set-up's integer tables (offsets from the set-up base) ----------
inline kv::StructEntry structure(Args& a, int32_t k) {
  return kv::StructEntry(a.xik.sub(workin::kstruc + 1), k, workin::lstruc);
}
// Word w (1 records, 2 variance parameter, 3 first structure entry) of
// section s.
inline int32_t& section(Args& a, int32_t s, int32_t w) { return a.xik(workin::ksect + 3 * (s - 1) + w); }
// Factor-type entry of model-term position q.
inline int32_t& factor_type(Args& a, int32_t q) { return a.xik(workin::tyfact + q); }
// Type code of parameter j (1 V, 2 G, 3 R, ...); the table starts at tgamma.
inline int32_t& parameter_type(Args& a, int32_t j) {
  return a.xik(static_cast<int64_t>(workdp::tgamma) + j - 1);
}
inline kv::IntView parameter_types(Args& a) {
  return a.xik.sub(static_cast<int64_t>(workdp::tgamma), kv::kMaxGammas);
}
// Equated-parameter entry of parameter j: the first parameter of its group.
inline int32_t& equated(Args& a, int32_t j) { return a.xik(workin::kgeq + j); }

// ---- The read-ahead mark ----------------------------------------------------
// Character 1999 of the job line: "Z" while the line in the buffer has been
// read but not consumed.
inline constexpr int kPendingMark = 1999;
inline bool pending() { return alphacommon::line[kPendingMark] == 'Z'; }
inline void set_pending() { alphacommon::line[kPendingMark] = 'Z'; }
inline void clear_pending() { alphacommon::line[kPendingMark] = ' '; }

inline bool starts(std::string_view s) { return alphacommon::line.sub(1, static_cast<int>(s.size())) == s; }
// The line as read: its first actuallineln - 1 characters.
std::string_view line_text();

// The next directive line: the pending line when there is one, else the
// next line of the input.  When the replay of stream 8 ends, stream 8 is
// closed and deleted and reading goes on in the job file.  0 a line, 1 the
// end of the input.
int32_t take_or_read();

// ---- Handlers of the directive loop (termqualifiers.cpp) -----------------
void tabulate_line(Args& a);
void tp_line(Args& a);
void predict_line(Args& a);
// A model-term variance qualifier line; error_exit or next.
Step qualifier_line(Args& a);

// ---- Pieces of directives.cpp that tests drive -----------------------------
// The hold list: code 14 for the parameters it names.
void mark_held(Args& a);
// Ranks of n keys: ranks(i) is the position of key i in ascending order.
void keynkey(kv::IntView keys, kv::IntView ranks, int32_t n);
// Voided parameters removed, equated groups, constraint coefficients.
void settle_parameters(Args& a, bool header_state_one);
// Dispersion of the sections of a generalised linear model.
void glm_dispersion(Args& a);
// The continuation file and the parameter files; error_exit or next.
Step continuation(Args& a);

// ---- The closing steps (closing.cpp) ---------------------------------------
Step closing_steps(Args& a);

}  // namespace kv::setup::finaldirs
