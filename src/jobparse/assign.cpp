// !ASSIGN strings and $ substitution.
//
// Strings are kept one after another in alphacommon::astrg, their names in
// alphacommon::keyastrg and their first and last positions in
// facode::locastrg.  A name that begins with the whole of an earlier name is
// kept before it, so that "$ABC" finds "ABC" before "AB".
//
// dollarstr replaces one reference at a time and starts again from the
// line's beginning, because a substituted text may hold further references.
// The line and the store have fixed sizes (4096 and 5000 characters), and a
// string may refer to itself: every growth is checked, a string whose names
// lead back to itself is not substituted, and the number of substitutions in
// one line is capped.
#include "jobparse/assign.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/runstop.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"

namespace {

namespace units = kv::units;
auto& line = alphacommon::line;

constexpr int32_t kLineLen = kv::kJobLineLength;   // alphacommon::line
constexpr int32_t kWorkLen = kv::kJobLineLength;   // alphacommon::mline, where an extended text is assembled
constexpr int32_t kStoreLen = 5000;  // alphacommon::astrg
constexpr int32_t kMaxStrings = 50;
// Most substitutions made in one line: more means a reference that keeps
// coming back in a way the names' texts alone do not show.
constexpr int32_t kMaxDollarSubstitutions = 1000;

void listing(std::string_view s) { units::write_line(units::kListing, s); }

// An error both in the listing, where the line's context is, and in the store.
void report_error(const std::string& listing_text, const std::string& stored) {
  listing(" Error: " + listing_text);
  zkverror(stored, errlev::kError);
}

// ---- Replacing references ----

// Replaces len characters of the line from pos by text; what followed comes
// directly after the text.  false, with the line unchanged, when the line
// would become longer than it can be.
bool replace_in_line(int32_t pos, int32_t len, std::string_view text) {
  const int32_t end = line.len_trim();
  std::string s(line.sub(1, pos - 1));
  s.append(text);
  if (pos + len <= end) s.append(line.sub(pos + len, end));
  if (kv::len_trim(s) > kLineLen) return false;
  // A length that was one past the last character stays so; one that
  // reached further keeps its reach.
  const bool exact = facode::actuallineln == end + 1;
  line = s;
  const int32_t delta = static_cast<int32_t>(text.size()) - len;
  const int32_t now = line.len_trim() + 1;
  facode::actuallineln =
      exact ? now : std::min(std::max(facode::actuallineln + delta, now), kLineLen + 1);
  return true;
}

// The fallback of a reference that cannot be substituted: "00" over the "$"
// and the character after it.
void put_zeros(int32_t k) {
  line.put(k, "00");
  facode::actuallineln =
      std::min(std::max(facode::actuallineln, line.len_trim() + 1), kLineLen + 1);
}

// The six characters from the "$" at k, as the messages show a reference.
std::string shown_reference(int32_t k) { return std::string(line.sub(k, k + 5)); }

void substitute(int32_t pos, int32_t len, std::string_view text) {
  if (replace_in_line(pos, len, text)) return;
  const std::string ref = shown_reference(pos);
  report_error(
      "$ substitution would make the line longer than " + std::to_string(kLineLen) +
          " characters; \"00\" inserted for " + ref,
      "Line over " + std::to_string(kLineLen) + " characters after $ substitution of " + ref);
  put_zeros(pos);
}

// First blank-separated word of a text.
std::string_view first_word(std::string_view s) {
  s = kv::trim(s);
  return s.substr(0, std::min(s.find(' '), s.size()));
}

// Word i (from 1) of a blank-separated text; empty when there is none.
std::string_view word_of(std::string_view s, int32_t i) {
  size_t p = 0;
  for (int32_t w = 1;; ++w) {
    p = s.find_first_not_of(' ', p);
    if (p == std::string_view::npos) return {};
    const size_t e = std::min(s.find(' ', p), s.size());
    if (w == i) return s.substr(p, e - p);
    p = e;
  }
}

// The stored name that a "$" at position p of text refers to: the first in
// store order that follows it there; 0 for none.
int32_t name_at(std::string_view text, size_t p) {
  for (int32_t i = 1; i <= facode::numastrg; ++i) {
    const std::string_view key = alphacommon::keyastrg(i).trimmed();
    if (text.substr(p + 1, key.size()) == key) return i;
  }
  return 0;
}

std::string_view text_of(int32_t i) {
  const int32_t first = facode::locastrg(1, i);
  const int32_t last = facode::locastrg(2, i);
  return last >= first ? alphacommon::astrg.sub(first, last) : std::string_view();
}

// Strings whose substitution never ends: those that lead, through the names
// their texts refer to, back to a string on the way.
class Recursion {
 public:
  bool endless(int32_t i) {
    if (!known_) {
      known_ = true;
      for (int32_t j = 1; j <= facode::numastrg; ++j) visit(j);
    }
    return state_[static_cast<size_t>(i)] == kEndless;
  }

 private:
  enum State : int8_t { kNew, kOpen, kFinite, kEndless };
  bool known_ = false;
  State state_[51] = {};

  State visit(int32_t i) {
    State& s = state_[static_cast<size_t>(i)];
    if (s == kOpen) return kEndless;
    if (s != kNew) return s;
    s = kOpen;
    State result = kFinite;
    const std::string_view t = text_of(i);
    for (size_t p = t.find('$'); p != std::string_view::npos; p = t.find('$', p + 1)) {
      const int32_t j = name_at(t, p);
      if (j > 0 && visit(j) == kEndless) result = kEndless;
    }
    state_[static_cast<size_t>(i)] = result;
    return result;
  }
};

// Rule 1: "$" and a stored name, anywhere in the line's first
// facode::actuallineln characters.  true when one was replaced.
bool substitute_string(Recursion& recursion) {
  const size_t n = static_cast<size_t>(std::clamp(facode::actuallineln, 0, kLineLen));
  const std::string_view window = line.view().substr(0, n);
  for (int32_t i = 1; i <= facode::numastrg; ++i) {
    const std::string key = "$" + std::string(alphacommon::keyastrg(i).trimmed());
    const size_t m = window.find(key);
    if (m == std::string_view::npos) continue;
    const int32_t pos = static_cast<int32_t>(m) + 1;
    if (recursion.endless(i)) {
      report_error("Recursive $ reference " + key +
                       ": the !ASSIGN string leads back to itself; \"00\" inserted",
                   "Recursive $ reference " + key);
      put_zeros(pos);
      return true;
    }
    substitute(pos, static_cast<int32_t>(key.size()), std::string(text_of(i)));
    return true;
  }
  return false;
}

// Rule 2: $I, $J, $K, $L, the values of the present cycle.
bool substitute_cycle(int32_t k, char c) {
  if (alphacommon::cyclestr.blank()) return false;
  const kv::Text<32>* value = nullptr;
  switch (kv::upper(c)) {
    case 'I':
      value = &alphacommon::cyclestr;
      break;
    case 'J':
      value = &alphacommon::cyclestrj;
      break;
    case 'K':
      value = &alphacommon::cyclestrk;
      break;
    case 'L':
      value = &alphacommon::cyclestrl;
      break;
    default:
      return false;
  }
  if (value->blank()) return false;
  substitute(k, 2, first_word(value->view()));
  return true;
}

// Rule 3: $Beta, $Tau (the kept solution) and $TPc (a turning point).
bool substitute_result(int32_t k) {
  const std::string_view five = line.sub(k, k + 4);
  const std::string_view four = line.sub(k, k + 3);
  const int32_t len = (five == "$Beta" || five == "$beta") ? 5
                      : (four == "$Tau" || four == "$tau") ? 4
                                                           : 0;
  if (len > 0) {
    substitute(k, len, kv::trim(alphacommon::betasln.view()));
    return true;
  }
  const std::string_view three = line.sub(k, k + 2);
  if (three != "$TP" && three != "$tp") return false;
  const unsigned char c = static_cast<unsigned char>(line[std::min(k + 3, kLineLen)]);
  const int32_t n = c > '@' ? (c & 31) : (c & 15);
  if (n < 1 || n > facode::turnpt.cols()) return false;  // no such turning point
  const double v = facode::turnpt(1, n);
  // Only the missing value itself prints as missing; negative values are values.
  const bool missing = std::fabs(v - kv::kMissing) <= 1e-39;
  std::string text = missing ? std::string("-0.0") : kv::adjustl(kv::ffmt::F(v, 8, 4));
  substitute(k, 4, text);
  return true;
}

// True where a missing argument has its established meaning, "00": the
// test of an !IF line and the part chosen by !DOPART ("!DOPART $1" on the
// title line of a template job run without arguments).
bool missing_argument_allowed(int32_t k) {
  const std::string_view before = kv::trim(line.sub(1, k - 1));
  if (before.size() >= 3 && kv::upper(before[0]) == '!' && kv::upper(before[1]) == 'I' && kv::upper(before[2]) == 'F')
    return true;
  const size_t w = before.find_last_of(' ');
  const std::string_view last = w == std::string_view::npos ? before : before.substr(w + 1);
  std::string name;
  for (char ch : last.substr(0, 4)) name += kv::upper(ch);
  return name == "!DOP";
}

// Rule 4: $1 to $9 (and $0 for the first), the words after the job name.
// A reference to a word that was not given ends the run: "00" in its place
// would change the job without a word (!MAXIT $1 would run no iteration,
// "!r $9" would drop the term).
bool substitute_argument(int32_t k, char c) {
  if (c < '0' || c > '9') return false;
  const int32_t i = std::max(c - '0', 1);
  const std::string_view word = word_of(alphacommon::cmdlns.view(), i);
  if (word.empty()) {
    const bool read = facode::part <= 0 || facode::part == facode::dopart;
    if (!read || missing_argument_allowed(k)) return false;
    int32_t given = 0;
    while (!word_of(alphacommon::cmdlns.view(), given + 1).empty()) ++given;
    const std::string msg = gtline_error(
        std::string(line.sub(k, k + 1)) + " stands for argument " + std::to_string(i) +
        " after the job name on the command line, but " +
        (given == 0 ? std::string("no argument was given") : "only " + std::to_string(given) + " " +
                                                                 (given == 1 ? "was" : "were") + " given"));
    units::write_line(units::kScreen, msg);
    if (units::is_open(units::kListing)) listing(msg);
    stopnow(1);
  }
  substitute(k, 2, word);
  return true;
}

// Rule 5: nothing matches.  "00" takes the reference's place, with a warning
// unless the line belongs to a part of the job file that is not read.
void substitute_nothing(int32_t k) {
  const bool report = facode::part <= 0 || facode::part == facode::dopart;
  if (report) {
    const std::string ref = shown_reference(k);
    // A missing first argument ("!DOPART $1" without one) is common enough to
    // stay out of the store.
    if (line.sub(k, k + 2) != "$1 ") {
      if (facode::numastrg > 0) zkverror("No !ASSIGN string " + ref + "... found", errlev::kWarning);
      zkverror("No substitution string " + ref + "... found", errlev::kWarning);
    }
    listing(" Warning: failed to match $ string in line " +
            std::string(line.sub((k + 4) / 5, k + 8)));
    listing(std::string(10, ' ') + "\"00\" inserted");
  }
  put_zeros(k);
}

// Replaces one reference, the one that the first "$" at k starts unless a
// stored name occurs earlier.
void substitute_one(int32_t k, Recursion& recursion) {
  if (substitute_string(recursion)) return;
  const char c = k < kLineLen ? line[k + 1] : ' ';
  if (substitute_cycle(k, c)) return;
  if (substitute_result(k)) return;
  if (substitute_argument(k, c)) return;
  substitute_nothing(k);
}

// ---- Storing strings ----

// Step 8 of storing: the line is ignored.
void reject_line() {
  zkverror("Too many: Ignoring " + std::string(line.sub(1, 20)) + "...", errlev::kError);
  units::write_line(units::kScreen,
                    "  [" + std::string(kv::trim(line.sub(1, 60))) + "] line is ignored");
}

// The first position after the text of strings 1 to n - 1.
int32_t next_free_position(int32_t n) {
  int32_t hi = 0;
  for (int32_t i = 1; i < n; ++i) hi = std::max(hi, facode::locastrg(2, i));
  return hi + 1;
}

// Copies slot from's name and positions into slot to.
void copy_slot(int32_t to, int32_t from) {
  alphacommon::keyastrg(to) = alphacommon::keyastrg(from);
  facode::locastrg(1, to) = facode::locastrg(1, from);
  facode::locastrg(2, to) = facode::locastrg(2, from);
}

// The string just stored in slot n meets the names before it: a name equal
// to it is redefined; a name that begins it goes after it, so that the
// longer name is tried first.  The other names keep their order.
void place_new_string(int32_t n) {
  const std::string_view name = alphacommon::keyastrg(n).trimmed();
  for (int32_t i = 1; i < n; ++i) {
    const std::string_view earlier = alphacommon::keyastrg(i).trimmed();
    if (earlier == name) {
      facode::locastrg(1, i) = facode::locastrg(1, n);
      facode::locastrg(2, i) = facode::locastrg(2, n);
      facode::numastrg = n - 1;
      listing(" NB !ASSIGN " + std::string(name) + " redefined!");
      return;
    }
    if (name.substr(0, earlier.size()) == earlier) {
      const auto key = alphacommon::keyastrg(n);
      const int32_t first = facode::locastrg(1, n);
      const int32_t last = facode::locastrg(2, n);
      for (int32_t j = n; j > i; --j) copy_slot(j, j - 1);
      alphacommon::keyastrg(i) = key;
      facode::locastrg(1, i) = first;
      facode::locastrg(2, i) = last;
      return;
    }
  }
}

// Collects the lines of an extended text up to the one holding "!>" into
// text.  false when the input ended first.
bool read_extended_text(std::string& text) {
  for (;;) {
    if (gtline_nextline() != 0) return false;
    const int32_t n = facode::actuallineln;  // the line's text and one blank
    const int32_t c = line.index("!>");
    std::string part(line.sub(1, c == 0 ? n : c - 1));
    part.resize(static_cast<size_t>(std::max(n, 0)), ' ');
    // Past the working text's size only the end tag is still looked for, so
    // that the rest of the text is not read as job lines.
    if (static_cast<int32_t>(text.size()) <= kWorkLen) text += part;
    if (c > 0) return true;
  }
}

}  // namespace

void dollarstr() {
  Recursion recursion;
  for (int32_t done = 0;; ++done) {
    const int32_t k = line.index("$");
    if (k == 0) return;
    if (done == kMaxDollarSubstitutions) {
      const std::string ref = shown_reference(k);
      report_error("Recursive $ reference " + ref + "...: more than " +
                       kv::ffmt::I0(kMaxDollarSubstitutions) +
                       " substitutions in one line; \"00\" inserted for each $ left",
                   "Recursive $ reference " + ref + "... (over " +
                       kv::ffmt::I0(kMaxDollarSubstitutions) + " substitutions)");
      for (int32_t p = k; p > 0; p = line.index("$")) put_zeros(p);
      return;
    }
    substitute_one(k, recursion);
  }
}

void gtline_setastrg() {
  // 1-2. The name and the start of the text.
  const int32_t e0 = line.len_trim();
  const int32_t bang = std::max(line.index("!"), 1);
  int32_t p = bang;
  while (p <= e0 && line[p] != ' ') ++p;
  while (p <= e0 && line[p] == ' ') ++p;
  if (facode::numastrg >= kMaxStrings || p > e0) {
    reject_line();
    return;
  }
  int32_t q = p;
  while (q <= e0 && line[q] != ' ') ++q;
  const std::string name(line.sub(p, q - 1));
  int32_t t = q;
  while (t <= e0 && line[t] == ' ') ++t;
  if (t > e0) {
    reject_line();
    return;
  }

  // 3. The name takes the next slot.
  const int32_t n = facode::numastrg + 1;
  facode::numastrg = n;
  alphacommon::keyastrg(n) = name;
  const kv::Text<8>& key = alphacommon::keyastrg(n);
  if (name.size() > 8) {
    listing(" Warning: !ASSIGN string names are restricted to 8 characters");
    listing(std::string(10, ' ') + "Use \"" + key.str() + "\" rather than \"" + name + "\"");
  }

  // 4-7. The text: one line, one line between "!<" and "!>", or extended.
  std::string text;
  bool complete = true;
  if (line.sub(e0 - 1, e0) == "!>" && e0 - 1 >= t) {
    line.blank_range(e0 - 1, e0);
    if (line.sub(t, t + 1) == "!<") line.blank_range(t, t + 1);
    const int32_t e = line.len_trim();
    while (t <= e && line[t] == ' ') ++t;
    if (t <= e) text = line.sub(t, e);
  } else if (line.sub(t, t + 1) == "!<") {
    text = std::string(line.sub(t + 2, e0)) + " ";
    complete = read_extended_text(text);
  } else {
    text = line.sub(t, e0);
  }

  // The slot is given up again when the text cannot be kept.
  if (!complete) {
    listing(" Error in Extended !ASSIGN tag !< ... !>");
    listing(" Failed to detect closing !>");
    facode::numastrg = n - 1;
    reject_line();
    return;
  }
  if (static_cast<int32_t>(text.size()) > kWorkLen) {
    facode::numastrg = n - 1;
    report_error("!ASSIGN text of " + std::string(key.trimmed()) +
                     " is longer than " + std::to_string(kWorkLen) + " characters; ignored",
                 "!ASSIGN text of " + std::string(key.trimmed()) + " longer than " + std::to_string(kWorkLen) +
                     " characters");
    return;
  }
  const int32_t first = next_free_position(n);
  const int32_t last = first + static_cast<int32_t>(text.size()) - 1;
  if (last > kStoreLen) {
    facode::numastrg = n - 1;
    report_error(
        "No room for !ASSIGN string " + std::string(key.trimmed()) +
            ": the strings of a job hold at most 5000 characters; ignored",
        "No room for !ASSIGN string " + std::string(key.trimmed()) + " (5000 characters in all)");
    return;
  }
  alphacommon::astrg.put(first, text);
  facode::locastrg(1, n) = first;
  facode::locastrg(2, n) = last;
  listing(" !ASSIGN " + key.str() + " " + std::string(kv::rtrim(text)));

  // 9. Redefinitions and names that begin others.
  place_new_string(n);
}
