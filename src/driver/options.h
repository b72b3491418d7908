// The option letters as the job driver decodes them at every cycle.
//
// A letter is present when it occurs anywhere in the option string; a number
// belongs to it when it follows directly.  Every letter but Y is looked for
// in both cases.  The start-up decodes A, Q, W, S, P, G and H itself.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv::driver {

// Letters that the job driver keeps for itself during a cycle.
struct CycleLetters {
  bool log = false;      // L: screen output to the .kvl log
  bool no_redo = false;  // O: no repeat of the job file under R
  bool help = false;     // ?: the syntax summary in the listing
};
inline CycleLetters cycle_letters;

// Decodes the option string into the run settings: workin::nyfac, brief,
// redo; worklg::usetsv, usetrsv, restrt, final, debug2, testmode, resan;
// facode::debug and silent; aixml::xmlout; the fixed per-cycle values;
// cycle_letters.
void decode_options(std::string_view options);

// 1-based position of the first occurrence of the letter in either case
// (0 when absent).
int32_t letter_at(std::string_view options, char upper_case_letter);

}  // namespace kv::driver
