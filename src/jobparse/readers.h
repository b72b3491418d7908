// The qualifier and number readers on which every job-line parser stands.
//
// The qualifier readers work on the current job line alphacommon::line: they
// find a qualifier ("!" and a name, written in either of two forms), read its
// argument, and blank both, so that whatever no parser consumed can be
// reported afterwards as unrecognised.  The number readers deliver the
// missing value kv::kMissing for an absent or missing number and never stop
// the run.
//
// A qualifier literal holds two forms of n characters one after the other
// ("!SKI!ski", n = 4).  A form holds the leading characters of the name, so
// "!SKIP" matches "!SKI"; a form ending in a blank demands that the name end
// there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/text.h"
#include "foundation/views.h"
#include "jobparse/levnum.h"

namespace aioptions {

// The arguments of option() that a caller may leave out.
struct OptionArgs {
  std::optional<int32_t> factor;     // a quoted argument is a level label of this factor
  kv::Text<24>* str = nullptr;       // receives a text argument (cut to 24 characters)
  int32_t* lenout = nullptr;         // receives the text argument's length; 0 on entry
  levlabels::IntLabels intlabels{};  // label tables handed to the level-number reader
  levlabels::TextLabels txtlabels{};
};

// Finds the qualifier in positions 1..facode::actuallineln and returns its
// argument: an integer, a factor number (facode::alphacode then true), a
// level number, or, for a text argument, the default; the default when the
// qualifier stands alone; 0 when it is absent.
int32_t option(std::string_view text, int32_t n, int32_t deflt, const OptionArgs& args = {});

// The argument of a qualifier as written on the line: the word after its
// name and separators, up to a blank or "!"; "" when the qualifier is absent
// or stands alone.  Reads nothing away.
std::string argument_text(std::string_view text, int32_t n);

// Ends the run: " Error: <file> line <n>: the value <value> of <name> is
// not <wanted>." on the screen and in the listing.
[[noreturn]] void refuse_value(std::string_view name, std::string_view value, std::string_view wanted);

// option() for a qualifier that counts: its argument, when written, must be
// a whole number of least or more, or the run ends with the qualifier, the
// value and the line (refuse_value).  name is the qualifier as the user
// knows it ("!MAXIT").  With once, a second one on the line ends the run
// too, rather than being left over.
int32_t count_option(std::string_view text, int32_t n, int32_t bare, int32_t least, std::string_view name,
                     bool once = false);

// option() for a qualifier whose number is a whole number: a number written
// with a fraction or an exponent ("2.5", "1e308"), or beyond the range of a
// 32-bit integer, ends the run as refuse_value does, naming the qualifier as
// written; so does a word when names is false (the qualifier takes no field
// or term name).
int32_t whole_option(std::string_view text, int32_t n, int32_t bare, bool names);

// The qualifier's name as written on the line, upper-cased ("!BLUP"); the
// first form when it is not on the line.
std::string written_name(std::string_view text, int32_t n);

// dpoptn() for a qualifier that gives a size: its argument, when written,
// must be a decimal number of 0 or more, or the run ends as above.
double size_option(std::string_view text, int32_t n, double bare, std::string_view name);

}  // namespace aioptions

// Up to two integer or factor arguments of one qualifier: returns the first
// (0 when absent or without a value), second receives the second (0 when none).
int32_t option2a(std::string_view text, int32_t n, int32_t deflt, int32_t& second);

// The real argument of a qualifier found anywhere on the line; the default
// when it stands alone or its value is 0 or missing; 0.0 when absent.
double dpoptn(std::string_view text, int32_t n, double deflt);

// Reads the next number of buf (len characters) from pos.  ival receives it
// truncated toward zero (0 when missing), rval its value or kv::kMissing.
// pos is left on the separator after the number, on its last character when
// another character follows at once, or just before a character that is not
// a number.  A comma ending the line continues the list on the next job line.
void inintr(char* buf, int32_t len, int32_t& pos, int32_t& ival, double& rval);
template <int N>
void inintr(kv::Text<N>& buf, int32_t& pos, int32_t& ival, double& rval) {
  inintr(buf.data(), N, pos, ival, rval);
}

// Reads the values written on the job lines after a variance-structure line
// into values(1..n), which it clears first.  A line that is not a value line
// is left to be read again (facode::reread).  Returns the number of values
// read, or n + 1 when more values stand on the line that gave the last.
int32_t indpv(kv::RealView values, int32_t n, int32_t& stream);

// Upper-cases the run of letters after each "!" within positions 1..n.
void upcase(char* text, int32_t n);
template <int N>
void upcase(kv::Text<N>& text, int32_t n) {
  upcase(text.data(), std::min(n, N));
}

// The number after an option letter, from at most 8 characters: an integer,
// or with a decimal point the value in thousandths ("1.5" gives 1500).
int32_t inhere(std::string_view text);
