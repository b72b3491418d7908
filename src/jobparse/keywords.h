// The fixed vocabulary of model terms: design-function names with their
// codes, the variance-model keywords of the model line, and the decoding of
// a structure keyword of the variance-structure lines.
//
// Pure look-ups on texts; nothing here reads or writes the global blocks.
// The term parser (pickds) uses them to tell what a term "name(...)" is.
#pragma once

#include <cstdint>
#include <string_view>

namespace keywords {

// A design-function name found at the start of a term.
struct DesignName {
  int32_t code = 0;    // position code in the name tables (0: not a design-function name)
  int32_t fcode = 0;   // the design-function code handed to nextfact
  int32_t length = 0;  // characters of the name including its "("
};

// Design-function name at the start of text: a two-letter name ("at(",
// "gt(", "hs(", ...) when "(" is the third character, a name of the 41-entry
// string when it is the fourth, else "sqrt(", "vect(", "vecp(", "satv(".
DesignName design_name(std::string_view text);

// The one-letter short form at the start of text ("s(", "@(", ...).
DesignName short_form(std::string_view text);

// The design-function code of a name code: minus its index, with the few
// names whose code differs (lin +1, smz -1, giv/grm -2, and -12).
int32_t function_code(int32_t code);

// True when the first four characters are one of the nine names that are
// always design functions, or the first three are "hs(".
bool always_design(std::string_view text);

// A variance-model keyword of the model line with its order suffix and the
// "(" after it, at the start of text.
struct ModelKeyword {
  bool found = false;
  int32_t model = 0;  // model code (VMCODE)
  int32_t order = 0;  // order code: digits, plus 1000..5000 per suffix letter v h l q c
  int32_t paren = 0;  // 0-based index of the "(" in text
};
ModelKeyword model_keyword(std::string_view text);

// Decodes a structure keyword (the whole word as written): 10000 times the
// class plus 100 times the order plus the model code, an older structure
// code 0..14, or a weight/relationship code -1..-10.  found is false (code
// 0) when nothing matched.
struct StructureCode {
  bool found = false;
  int32_t code = 0;
};
StructureCode structure_keyword(std::string_view word);

}  // namespace keywords
