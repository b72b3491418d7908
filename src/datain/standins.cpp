// The field reader in its least form: field names, sizes and pedigree marks.
//
// Reads job lines through gtline from the current one; writes the factor
// table entries of the fields (alphacommon::factor, facode::nfact, flevel,
// nlev, flainv), reord::lbin, workin::lread, and clears the level-list and
// label counts it does not fill.  Leaves the line that ends the fields (the
// pedigree or data-file line) in alphacommon::line.
#include "datain/standins.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/text.h"
#include "jobparse/gtline.h"

namespace {

auto& line = alphacommon::line;

// A line that starts with a file name (its first "." before its first blank),
// or with a quoted name, ends the field definitions.
bool names_a_file() {
  if (line[1] == '"' || line[1] == '\'') return true;
  const int dot = line.index(".");
  const int blank = line.index(" ");
  return dot > 0 && (blank == 0 || dot < blank);
}

using kv::words_of;

bool is_number(std::string_view w) {
  return !w.empty() && ((w[0] >= '0' && w[0] <= '9') || w[0] == '-' || w[0] == '+' || w[0] == '.');
}

int32_t integer_of(std::string_view w) {
  try {
    return static_cast<int32_t>(std::stol(std::string(w)));
  } catch (...) {
    return 0;
  }
}

int32_t fail(std::string_view why) {
  workch::errtxt = std::string(why);
  return 1;
}

int32_t parsing_error() { return fail("Error parsing " + std::string(line.sub(1, 50))); }

// One field line: names first, then the size, "*", !P, !A and !I of the field
// named last.  Other qualifiers and their arguments are passed over.
int32_t read_field_line(bool& pedigree, kv::IntView ivals) {
  std::string text(line.sub(1, facode::actuallineln - 1));
  for (char& c : text)
    if (c == ',') c = ' ';
  const std::vector<std::string> w = words_of(text);
  if (w.empty()) return 0;
  if (w[0][0] < 'A') return parsing_error();

  int32_t t = 0;
  bool qualified = false;
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& word = w[i];
    if (word[0] == '!') {
      qualified = true;
      const std::string q = kv::to_upper(word.substr(1));
      if (q.empty() || t == 0) continue;
      if (q[0] == 'P' && q.rfind("PR", 0) != 0) {
        facode::flevel(t) = -1;
        pedigree = true;
      } else if ((q[0] == 'A' && q.rfind("ABS", 0) != 0 && q.rfind("ARC", 0) != 0 && q.rfind("AS", 0) != 0) ||
                 q[0] == 'I') {
        if (facode::flevel(t) == -1) continue;
        if (facode::flevel(t) < 2) {
          const bool count = i + 1 < w.size() && is_number(w[i + 1]);
          facode::flevel(t) = count ? std::max(2, integer_of(w[i + 1])) : 2;
          if (count) ++i;
        }
      }
      continue;
    }
    if (qualified) continue;  // an argument of the qualifier before it
    if (word == "*") {
      if (t == 0) return parsing_error();
      if (facode::flevel(t) != -1) facode::flevel(t) = 2;
      continue;
    }
    if (is_number(word)) {
      if (t == 0) return parsing_error();
      const int32_t n = integer_of(word);
      if (facode::flevel(t) != -1) facode::flevel(t) = n;
      if (n == -1) pedigree = true;
      continue;
    }
    // A new field.
    t = facode::nfact + 1;
    if (t > kv::kMaxFactors) return fail("Too many field definitions");
    facode::nfact = t;
    alphacommon::factor(t) = word;
    facode::flainv(t) = static_cast<int32_t>(std::min<size_t>(word.size(), 48));
    facode::flevel(t) = 1;
    facode::nlev(t) = 1;
    if (t <= ivals.size()) ivals(t) = reord::prune;
    reord::lbin += 1;
    workin::lread = reord::lbin;
  }
  return 0;
}

}  // namespace

int32_t aidtin(bool& pedigree, kv::RealView /*x*/, int32_t& /*nan*/, kv::IntView ivals) {
  pedigree = false;
  workch::message.clear();
  reord::nfll = 0;
  reord::prune = 7500;
  facode::lablength = 16;
  facode::labfll = 0;
  facode::nfact = 0;
  reord::lbin = 0;
  workin::lread = 0;

  while (!names_a_file()) {
    if (line.index("~") > 0) return parsing_error();
    if (read_field_line(pedigree, ivals) != 0) return 1;
    // The line is consumed: nothing on it is left to be reported.
    line.clear();
    facode::actuallineln = 0;
    if (gtline(workin::infile) != 0) return 1;
  }
  return 0;
}

void initfll(std::span<char> /*labels*/, int32_t /*lablength*/, int32_t /*maxfll*/, int32_t /*nfll*/,
             kv::Fixed2<int64_t, 4, kv::kMaxLevelLists>& /*fllkey*/, int32_t /*lubdat*/) {
  // No level lists are made yet: the table stays as allocated (blank).
}
