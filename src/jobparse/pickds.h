// The model-term parser: every statement that names model terms reads each
// term through pickds.
//
// pickds reads one term of alphacommon::line from a position and returns
// its entry in the factor table (facode, alphacommon::factor), appending the
// entries the term needs on first use.  A term is a number, the name of a
// field or of an entry made earlier (names may be abbreviated), a design
// function (pol(x,2)), a variance-model function (ar1(row), us(Trait)), a
// component selection (Trait[2]), or a reserved name (mu, Trait, units, mv,
// Zero).  Operators between terms at the outer level (A.B, A/B, A|B) are
// left to the caller: the first term is returned.
//
// Reads and writes the factor table, facode::ntrt, facode::gammas(2500)
// (with facode::isgamm), and the job line (a "+" before a term, the first
// blank inside a term's parentheses, "!REN" with its word); reads
// continuation lines through the job-line reader (stream 25); stores
// messages and writes some to the screen and the listing.
#pragma once

#include <cstdint>
#include <string>

namespace pickds_mode {
inline constexpr int32_t kLookup = 0;     // existing entries only
inline constexpr int32_t kModel = -1;     // build; the linear model's extra rules
inline constexpr int32_t kThird = 1;      // build; a found term gives inter3 + 1
inline constexpr int32_t kSize = 2;       // build; a found term gives flevel
inline constexpr int32_t kStructure = 3;  // decode a structure keyword
inline constexpr int32_t kBuild = 4;      // build terms as needed
}  // namespace pickds_mode

// Reads one term from position pos of alphacommon::line.
//  code: the term's entry (negated after a "-"), the integer written in
//        place of a term, a structure code in mode 3, or 0 at the end of
//        the term list ("~", or nothing but blanks left);
//  pos:  in: where reading starts; out: the term's last character (the
//        last digit of a number, the blank or "~" that ended the list, or
//        the character before an outer-level ".", "/" or "|").  A term that
//        fails leaves pos on its first character.
// Returns 0 when a term, a number or the end of the list was read; 1 when
// there is no term at pos, the term cannot be read, or the job file ended
// while a continuation line was due.
int32_t pickds(int32_t& code, int32_t& pos, int32_t mode);

// The last name pickds could not take as a field, a term or a function
// ("" when none since the last clear), for the message of a statement that
// fails on it.
const std::string& pickds_unknown_name();
void clear_pickds_unknown_name();

// The qualifier readers and parsers reach the term parser only through this
// pointer, so that their tests can put a small fake in place; by default it
// is pickds.
namespace kv::seam {
using PickdsFn = int32_t (*)(int32_t& code, int32_t& pos, int32_t mode);
inline PickdsFn pickds = &::pickds;
}  // namespace kv::seam
