// The identifier table: identity numbers 1, 2, 3, ... for the identifiers of
// a pedigree (and of the data, GIV, GRM and marker records that name its
// individuals), in the order in which they were first met.
//
// The table lives in the caller's arrays (in a job: the integer view of the
// workspace, placed by the pedigree reader at workin::idbase) and the caller
// owns its counters, so that the reader, the A-inverse cache and the
// H-inverse can put it wherever their layout needs it.  Nothing here
// allocates.
//
// Kind codes (workin::pedalf): 1 integer identifiers (32 bits), 2 64-bit
// integers, 3 or more alphanumeric labels, the code being the label base of
// the table.  -5 is written back by aipack to ask its caller to start again
// with label coding.
//
// Value table (32-bit words from 1):
//   kind 1   word i: the identifier of identity i;
//   kind 2   words 2i-1, 2i: low and high 32 bits of identity i;
//   labels   word i: the directory word first*128 + nwords; the label's
//            packed words are words base+first+1 .. base+first+nwords.
// A packed word holds four bytes of the label, the first the most
// significant, each byte taken as unsigned (base 256, so that no two
// distinct labels share their words, whatever bytes they hold); bytes below
// 33 are stored as 33 ("!") and the unused places of the last word hold
// blanks.
//
// Sorted index (32-bit words from 1): the identity numbers in key order.
// With count identities and S = 17*floor(count/17), entries 1..S are
// identities 1..S sorted (the block) and entries S+1..count are identities
// S+1..count sorted among themselves (the tail).  A finished table has its
// whole index sorted.
//
// Key order: kind 1 by the signed value; kind 2 by the low word, ties by the
// high word, both signed; labels word by word as signed 32-bit words over
// the shorter label, the shorter label first when those words agree.
//
// Counters (the caller's 32-bit integers): count, label words used, and the
// label base: while building the capacity of the directory (packed words
// are kept above it); once finished equal to count.  Callers of a finished
// table pass one variable as all three.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/views.h"

namespace kv {
// Longest identifier text that is read (further characters are ignored).
inline constexpr int32_t kIdText = 256;
// Identities per merge of the index's tail into its sorted block.
inline constexpr int32_t kIdMergeRun = 17;
// Kind code that asks the caller to restart with label coding.
inline constexpr int32_t kIdRestartAlpha = -5;
// Most packed words one table's labels can take: the directory word keeps
// the offset of a label's first word times 128 in 32 bits.
inline constexpr int32_t kIdMaxLabelWords = 16777215;

// A hash of the identities beside the arrays of one table, so that a table
// of millions of identities is built and looked up without a search of the
// index per call.  It changes nothing a caller sees: identity numbers,
// counters, messages and the finished index are those of the plain table.
// While it serves a table that is being built, the index's entries are only
// appended, and the finishing call sorts them (the finished index is the
// same); the index of a table under construction is then not to be read.
// One accelerator serves one table in every call from its first insertion
// on; one that has not (it holds fewer identities than the table) is passed
// over.
class IdAccelerator {
 public:
  // expected: the number of identities the table will hold (a hint).
  explicit IdAccelerator(int64_t expected = 0);
  // Forgets every identity (for a table started again).
  void clear();

 private:
  friend struct IdTableAccess;
  std::vector<int32_t> slots_;  // identity numbers, 0 empty
  int64_t used_ = 0;
};

}  // namespace kv

// Reads one identifier from text and looks it up, adding it while the table
// is being built.
//  in/out  text: the identifier text (positions beyond 256 ignored, and a
//          shorter text counts as padded with blanks); quotes, blanks inside
//          quotes and a terminating comma are edited in place
//  in/out  values, words_used (label words used), kind
//  out     id: 0 for an unknown parent ("0", "*", ".", "NA"), an empty text,
//          an invalid identifier or one not found in a finished table
//  in      base: the label base
//  in/out  index, count
//  out     is_new: -1 when the call added an identity, else 0
//  in/out  control: -1 asks for the finishing step (no text is read); any
//          other value counts the identifiers rejected by the call
// An invalid integer identifier (a non-digit, or a value beyond the range of
// its kind) in kind 1 with at most 3 identities stored sets kind to -5 with
// no message; otherwise "Invalid INTEGER Identifier: " and the text go to
// the listing and control is raised.
// accel (optional): a hash serving this table (see kv::IdAccelerator).
void aipack(std::span<char> text, kv::IntView values, int32_t& words_used, int32_t& kind,
            int32_t& id, int32_t base, kv::IntView index, int32_t& count, int32_t& is_new,
            int32_t& control, kv::IdAccelerator* accel = nullptr);

// Text of identity i in a table of kind `kind` (for labels the finished
// table's base): 256 characters; len gets the number of leading characters
// the caller uses.  Identities above pedalfsize::numids are "Extra_" and
// i - kind (length 10); i below 1 is "0" (length 4); kind 1 takes 12
// columns, kind 2 16 columns (16 asterisks when the value needs more); a
// label takes 4 characters per packed word.
std::string aipstr(kv::IntView values, int32_t& len, int32_t i, int32_t kind);

// Identity of a numeric data value in a finished table of n identities.
//  flag (out): 0 for the missing value and after a look-up, -1 for a value
//  beyond the range of the kind; control (in/out) counts values not found.
// The value is truncated toward zero and looked up as the identifier made of
// its digits.
int32_t pdcode(double value, kv::IntView values, int32_t kind, int32_t unused, kv::IntView index,
               int32_t& n, int32_t& flag, int32_t& control);

// Upper-cases the first word of text: every byte from 97 to 127 before the
// first blank is lowered by 32 ("a".."z" to capitals, "{|}~" to "[\]^").
// Returns the position of that blank, or 257 when the first 256 positions
// hold none.
int32_t toupcase(std::span<char> text);
