// The state of one PREDICT statement while it is parsed, shared by the
// statement parser (zkvprs.cpp), its qualifier lists (qualifier_lists.cpp)
// and its plot options (plot_options.cpp).  Internal to this folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/text.h"
#include "predict/request.h"
#include "predict/zkvprs.h"

namespace kv::predict::detail {

// How a step of the statement ends.
enum class Flow {
  go,    // the scan goes on
  end,   // the statement ended: the scan reached its end (completion follows)
  s1,    // invalid argument: S1, then the skip
  s2,    // unexpected end: S2, then the skip
  skip,  // the skip, its reasons already written
};

inline kv::JobLine& line() { return alphacommon::line; }
inline constexpr int32_t kLine = kv::JobLine::size();

// A line to the .pvs stream.
void pvs(std::string_view text);

// The first w characters of s, blank-padded.
std::string pad(std::string_view s, size_t w);
// Blanks the word at p and returns the signed integer written after it
// (blanked too), or deflt when no number follows: a name after a flag
// qualifier stays where it is, to be read as a classify term.
int32_t word_flag(int32_t p, int32_t deflt);
// The first w characters of s, blank-padded.
std::string pad(std::string_view s, size_t w);
// Blanks the word at p (a qualifier without argument, or one whose list
// follows) and returns the position after it.
int32_t blank_word(int32_t p);
// The first occurrence of the first n characters of form: its position, or 0.
int32_t find_qualifier(std::string_view form, int32_t n);
// The word at p begins with prefix.
bool word_is(int32_t p, std::string_view prefix);
// End of the word at p (the position of the blank after it).
int32_t word_end(int32_t p);
// Next non-blank position at or after p (kLine + 1 when none).
int32_t next_nonblank(int32_t p);
// The rest of the line from p is a single "," (a continuation is due).
bool trailing_comma(int32_t p);
// Reads the next job line, upper-cases its qualifiers; false at the end.
bool continuation();
// The base record of the factor with factor-table entry t (its ADDR is
// the entry's third component + 1), or 0.
int32_t base_of(int32_t t);

struct StatementParse {
  const PredictArgs& a;
  int32_t n = 0;              // statement number
  int32_t nfact0 = 0;         // factor count when the statement began
  int32_t present = 0;        // !PRESENT counter
  int32_t cross = 0;          // cross switch
  int32_t scale = 0;          // marker scaling switch
  int32_t nclass = 0;         // classify factors read
  int32_t zero_class = 0;     // classify position of a factor whose field code is 0
  int32_t item = 1;           // start of the item being read (quoted by S1)
  int32_t p = 1;              // scan position

  Statement st() const { return Statement(n); }
  FactorRecord rec(int32_t k) const { return block_record(n, k); }
  bool debug_on() const;

  Flow classify_term();
  Flow qualifier();
  Flow default_values(int32_t k, int32_t t, const std::string& name, int32_t& count, bool& lent);
  Flow simple_levels(int32_t k, int32_t nl, int32_t& count, bool& lent);
  void check_values(int32_t t, bool changed, int32_t code, const std::string& name, int32_t first, int32_t count);
  Flow complete();
  // Reports and removes the factor-table entries the statement added.
  bool remove_added_entries();

  // Qualifier lists.
  Flow contrast_list();
  Flow association_list();
  Flow average_list();
  Flow present_list();
  Flow present_weights();
  Flow power();
  Flow parallel_list();
  Flow inclusion_list();
  // Plot options after "!PL".
  Flow plot_options();

  // A value list read at pos into the real pool from index `from`, at most
  // maxn values; the list is blanked.  1 on a reader failure.
  int32_t read_values(int32_t& pos, int32_t from, int32_t maxn, int32_t factor, int32_t& count);
  // The admission refusal text for reason.
  void refusal(std::string_view reason) const;
};

}  // namespace kv::predict::detail
