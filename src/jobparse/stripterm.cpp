// Term stripping of a rewritten model line.
//
// The term parser reads a term up to its next blank and knows nothing of
// initial values or structure qualifiers: those are cut out here and handed
// to the variance-structure set-up as MODIFY records on the hold file, and
// level lists of at( terms become one word per level.  Positions inside this
// file are 0-based string offsets.
//
// Before: the operator rewriting has run on alphacommon::line.
// After: every word holding "(" is a plain term; the hold file (stream 8)
// has the MODIFY records of what was cut.
#include "jobparse/stripterm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/unitlines.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "jobparse/readers.h"

namespace {

namespace units = kv::units;

constexpr size_t kLineLen = kv::kJobLineLength;
constexpr size_t npos = std::string::npos;
constexpr int32_t kExpandedLimit = 4046;  // last position an expanded at( list may reach
constexpr int32_t kMaxLevel = 999;        // levels are written with at most 3 digits

char at(const std::string& s, size_t i) { return i < s.size() ? s[i] : ' '; }

void hold(const std::string& record) { units::write_line(units::kShort, record); }

// The next job line without trailing blanks; false at the end of the input.
bool next_line(std::string& text) {
  if (kv::seam::gtline(workin::infile) != 0) return false;
  text = std::string(alphacommon::line.trimmed());
  return true;
}

void cut_to_line(std::string& s) {
  if (s.size() > kLineLen) s.resize(kLineLen);
}

// A term whose "(" is closed on a later line: the lines are joined with
// no separator.  False when the input ended first.
bool join_continued_term(std::string& s) {
  const size_t open = s.rfind('(');
  if (open == npos || s.find(')', open) != npos) return true;
  std::string joined = s;
  for (;;) {
    std::string more;
    if (!next_line(more)) {
      units::write_line(units::kListing, " Error: Failed to match parentheses in model term");
      units::write_line(units::kListing, " " + joined);
      s = joined;
      cut_to_line(s);
      return false;
    }
    joined += more;
    if (more.find(')') != npos) break;
  }
  s = joined;
  cut_to_line(s);
  return true;
}

// "!<" ... "!>" blocks: qualifiers of the structure of the term before
// them, which may run over several lines.  A term written with "-" is not
// fitted, so its block is dropped without a record.
void structure_blocks(std::string& s) {
  for (size_t k = s.find("!<"); k != npos; k = s.find("!<")) {
    const size_t open = k == 0 ? npos : s.rfind('(', k - 1);
    std::string term;
    bool keep = false;
    if (open == npos) {
      zkverror(" !< needs to be preceded by a variance structure model term", errlev::kError);
    } else {
      const size_t b = open == 0 ? npos : s.rfind(' ', open - 1);
      const size_t ts = b == npos ? 0 : b + 1;
      term = s.substr(ts, k - ts);
      keep = s[ts] != '-';
    }

    const size_t close = s.find("!>", k + 2);
    if (close != npos) {
      if (keep) hold("MODIFY " + term + ";" + s.substr(k + 2, close - k - 2));
      s.erase(k, close + 2 - k);
      continue;
    }

    if (keep) hold("MODIFY " + term + ";" + s.substr(k + 2) + " ,");
    const std::string before = s.substr(0, k);
    s = before;
    std::string more;
    while (next_line(more)) {
      const size_t g = more.find("!>");
      if (g == npos) {
        if (keep) hold(" " + more + " ,");
        continue;
      }
      if (keep) hold(" " + more.substr(0, g));
      s = before + more.substr(g + 2);
      break;
    }
    cut_to_line(s);
  }
}

// Variance-model functions whose arguments after the first are initial
// values or qualifiers; design functions that share their first letters
// keep all their arguments (fam(x,k) is not the fa model: k is the column
// of its family file).
constexpr std::string_view kKeepWhole[] = {"xfa(", "grx(", "giv(", "fac(", "pow(", "and(",
                                           "cos(", "sin(", "uni(", "grr(", "lin(", "fam("};
constexpr std::string_view kModelHeads2 =
    "xf us ar ma ex ga eu co an ch fa pe id nr gr gi di ow id rr";
constexpr std::string_view kModelHeads3 = "mat lvr iex iga ieu sph cir aex aga cho sar";

bool is_model_function(std::string_view comp) {
  for (std::string_view k : kKeepWhole)
    if (comp.substr(0, k.size()) == k) return false;
  const auto listed = [&](std::string_view heads, size_t n) {
    if (comp.size() < n) return false;
    const std::string_view head = comp.substr(0, n);
    for (size_t i = 0; i + n <= heads.size(); i += n + 1)
      if (heads.substr(i, n) == head) return true;
    return false;
  };
  return listed(kModelHeads2, 2) || listed(kModelHeads3, 3);
}

// One component cut: its text up to the end of its first argument and what
// was removed after the separator.
struct Cut {
  size_t order;
  std::string head;
  std::string removed;
};

// Set when a value cut from a model function is refused; aimstrip then fails.
bool refused = false;

// The starting value of a first-order autoregressive correlation
// (ar1(row, 0.5), ar1v, ar1h) must lie strictly between -1 and 1: a value
// outside would be moved to the bound and held there, and the fit would end
// there as if it had converged.
void check_ar1_start(const Cut& c) {
  std::string head;
  for (char ch : c.head.substr(0, 4)) head += kv::lower(ch);
  if (head.substr(0, 3) != "ar1" || (head.size() > 3 && head[3] != '(' && head[3] != 'v' && head[3] != 'h'))
    return;
  const std::string_view values = kv::trim(c.removed);
  if (values.empty() || values[0] == '!') return;
  const std::string first(values.substr(0, values.find_first_of(" ,")));
  char* end = nullptr;
  const double v = std::strtod(first.c_str(), &end);
  if (end == first.c_str() || *end != '\0' || (std::isfinite(v) && std::abs(v) < 1.0)) return;
  const int32_t u = workin::infile == units::kInclude ? units::kInclude : units::kJob;
  const std::string msg = " Error: " + units::name(u) + " line " + kv::ffmt::I0(units::line_number(u)) +
                          ": the starting correlation " + first + " of " + c.head + ") is not between -1 and 1.";
  units::write_line(units::kScreen, msg);
  units::write_line(units::kListing, msg);
  refused = true;
}

// Cuts the extra arguments out of the variance-model functions of the
// word at ws..we (each component split at "." outside parentheses) and
// writes a MODIFY record for each.  Returns the offset after the word.
size_t strip_model_arguments(std::string& s, size_t ws, size_t we) {
  while (we > ws && (s[we - 1] == ' ' || s[we - 1] == ',')) --we;
  const std::string word = s.substr(ws, we - ws);

  std::vector<size_t> starts{0};
  for (size_t i = 0, depth = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == '.' && depth == 0) starts.push_back(i + 1);
  }
  if (starts.size() >= 4) {
    zkverror("Failed to parse " + word, errlev::kError);
    s.resize(ws);
    return ws;
  }

  std::string stripped = word;
  std::vector<Cut> cuts;
  for (size_t n = starts.size(); n-- > 0;) {
    size_t cs = starts[n];
    const size_t ce = n + 1 < starts.size() ? starts[n + 1] - 1 : word.size();
    if (cs < ce && stripped[cs] == '-') ++cs;
    const std::string comp = stripped.substr(cs, ce - cs);
    const size_t open = comp.find('(');
    if (open == npos) continue;

    // The first blank or comma directly inside the outer parentheses ends
    // the first argument.
    size_t sep = npos;
    size_t close = npos;
    for (size_t i = open + 1, depth = 1; i < comp.size(); ++i) {
      const char c = comp[i];
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) {
        close = i;
        break;
      }
      if (depth == 1 && sep == npos && (c == ' ' || c == ',')) sep = i;
    }
    if (sep == npos || close == npos || !is_model_function(comp)) continue;

    cuts.push_back({n, comp.substr(0, sep), comp.substr(sep + 1, close - sep - 1)});
    stripped.erase(cs + sep, close - sep);
  }

  if (!cuts.empty() && word[0] != '-') {
    std::sort(cuts.begin(), cuts.end(),
              [](const Cut& a, const Cut& b) { return a.order < b.order; });
    for (const Cut& c : cuts) {
      const std::string_view removed = kv::trim(c.removed);
      if (removed.empty()) continue;
      check_ar1_start(c);
      hold("MODIFY " + stripped + ";" + c.head + (removed[0] == '!' ? ") " : ") !IN ") + c.removed);
    }
  }
  s.replace(ws, we - ws, stripped);
  return ws + stripped.size();
}

// aimstrip::strip: one word holding "(" from offset ws.  Returns the offset
// after the word.
size_t strip(std::string& s, size_t ws) {
  for (;;) {
    // Parentheses: no blank right after "("; a ")" touching the next
    // term is set off from it.
    size_t i = ws;
    int32_t depth = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '(') {
        ++depth;
        if (at(s, i + 1) == ' ') {
          s.erase(i + 1, 1);
          if (s.find(')', i + 1) != npos) {
            i = ws - 1;
            depth = 0;
          }
        }
      } else if (c == ')') {
        --depth;
        const char n = at(s, i + 1);
        if (depth <= 0 && n != ' ' && n != '.' && n != ',' && n != ')') {
          zkverror("Badly formed model term " + s.substr(ws, i + 2 - ws) + "...", errlev::kError);
          s.insert(i + 1, " ");
          cut_to_line(s);
        }
      } else if ((c == ' ' || c == ',') && depth == 0) {
        break;
      }
    }
    const size_t we = i;

    // at(site,1,3) and at(site,1:3): one word per level.
    const std::string_view word(s.data() + ws, we - ws);
    const size_t first_close = word.find(')');
    const std::string_view head = word.substr(0, first_close);
    if ((word.substr(0, 4) == "sat(" || word.substr(0, 3) == "at(") &&
        head.find_first_of(" ,") != npos) {
      std::string out;
      if (atlevels::expand(word, static_cast<int32_t>(ws) + 1, out) ==
          atlevels::Expansion::expanded) {
        s = s.substr(0, ws) + out + s.substr(we);
        cut_to_line(s);
        continue;  // the first generated word is stripped from the start
      }
    }

    return strip_model_arguments(s, ws, we);
  }
}

}  // namespace

namespace atlevels {

Expansion expand(std::string_view word, int32_t start, std::string& out) {
  out.clear();
  if (word.size() > 190) zkverror("at() string is too long", errlev::kError);
  std::string copy(word.substr(0, 200));

  // Up to the first ")", levels may be separated by blanks or commas.
  size_t close = copy.find(')');
  if (close == npos) close = copy.size();
  for (size_t i = 0; i < close; ++i)
    if (copy[i] == ' ') copy[i] = ',';
  for (size_t i = copy.find(",,"); i != npos && i < close; i = copy.find(",,", i)) {
    copy.erase(i, 1);
    --close;
  }
  const size_t comma = copy.find(',');
  if (comma == npos || comma >= close) return Expansion::one;
  const std::string_view levels = std::string_view(copy).substr(comma + 1, close - comma - 1);
  if (levels.find_first_of(",:") == npos) return Expansion::one;

  const std::string head = copy.substr(0, comma) + ",";
  const std::string tail = copy.substr(close) + " ";
  const auto give_up = [&](const std::string& why) {
    zkverror(why, errlev::kError);
    zkverror("Failed to parse " + copy.substr(0, 20), errlev::kError);
    out.clear();
    return Expansion::failed;
  };

  // Buffer for the number reader, blank beyond the copy.
  std::string buf = copy;
  const int32_t len = static_cast<int32_t>(buf.size());
  const auto ch = [&](int32_t p) {
    return p >= 1 && p <= len ? buf[static_cast<size_t>(p - 1)] : ' ';
  };

  // Reads the number at q; q is left where the next separator is to be
  // looked for.  False when there is none.
  int32_t q = static_cast<int32_t>(comma) + 2;
  const auto number = [&](int32_t& k) {
    const int32_t at_q = q;
    int32_t ival = 0;
    double rval = kv::kMissing;
    inintr(buf.data(), len, q, ival, rval);
    if (rval == kv::kMissing) {
      std::string next;
      for (int32_t p = at_q; p < at_q + 11; ++p) next += ch(p);
      give_up("Expected a Number at " + next);
      return false;
    }
    k = ival;
    return true;
  };
  // The separator after the number just read, and where the next one starts.
  const auto separator = [&]() {
    if (ch(q) == ',') {
      ++q;
      return ',';
    }
    const char c = ch(q + 1);
    q += 2;
    return c;
  };
  const auto emit = [&](int32_t k) {
    if (k > kMaxLevel) {
      give_up("at() level " + kv::ffmt::I0(k) + " is above 999");
      return false;
    }
    const std::string text = head + kv::ffmt::I0(k) + tail;
    if (start - 1 + static_cast<int64_t>(out.size() + text.size()) > kExpandedLimit) {
      give_up("Expanded model line too long!");
      return false;
    }
    out += text;
    return true;
  };

  int32_t k = 0;
  if (!number(k) || !emit(k)) return Expansion::failed;
  for (char sep = separator(); sep == ',' || sep == ':'; sep = separator()) {
    int32_t next = 0;
    if (!number(next)) return Expansion::failed;
    if (sep == ',') {
      if (!emit(next)) return Expansion::failed;
    } else {
      for (int32_t j = k + 1; j <= next; ++j)
        if (!emit(j)) return Expansion::failed;
    }
    k = next;
  }
  return Expansion::expanded;
}

}  // namespace atlevels

bool aimstrip() {
  refused = false;
  std::string s(alphacommon::line.trimmed());
  const auto store = [&]() {
    alphacommon::line = s;
    facode::actuallineln = alphacommon::line.len_trim() + 1;
  };

  if (!join_continued_term(s)) {
    store();
    return true;
  }
  const size_t joined_length = s.size();

  structure_blocks(s);

  // Every word in which a "(" comes before the next blank.
  if (s.find('(') != npos) {
    for (size_t i = 0; i < s.size();) {
      if (s[i] == ' ' || s[i] == ',') {
        ++i;
        continue;
      }
      size_t b = s.find(' ', i);
      if (b == npos) b = s.size();
      const size_t open = s.find('(', i);
      i = (open != npos && open < b) ? std::max(strip(s, i), i + 1) : b;
    }
  }

  // What was cut is shown on the screen log.
  if (s.size() < joined_length) units::write_line(workin::dvmdlu, " " + s);
  store();
  return !refused;
}
