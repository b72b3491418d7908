// Term stripping: makes the terms of a rewritten model line plain for the
// term parser.
//
// aimstrip joins a parenthesised term continued over several lines, takes
// "!<" ... "!>" blocks (qualifiers of the variance structure of the term
// before them) out of the line, expands at(f,1,3) and at(f,1:3) into one
// word per level, and cuts initial values and qualifiers out of
// variance-model functions written inside a term (ar1(row,0.5) becomes
// ar1(row)).  What it takes out is written as MODIFY records to the .tmp hold
// file (stream 8) for the variance-structure set-up.
//
// Reads and writes alphacommon::line with facode::actuallineln; reads
// continuation lines from workin::infile; echoes a shortened line to
// workin::dvmdlu; stores messages.  Returns false when a value cut out is
// refused (a starting correlation outside (-1, 1)), its Error written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

bool aimstrip();

namespace atlevels {

enum class Expansion : int32_t {
  one,       // the word names one level (or none): it stays as written
  expanded,  // out holds one word per level, each followed by a blank
  failed,    // a level could not be read or written; the messages are stored
};

// The level list of an at( word (at(site,1,3).row, at(site,2:4)): the word
// once for every level, in the order written.  start: the word's 1-based
// position on the line, for the limit of the expanded line.
Expansion expand(std::string_view word, int32_t start, std::string& out);

}  // namespace atlevels
