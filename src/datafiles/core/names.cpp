// Repair of column names, default names, and unique names before a sheet
// is written.
//
// make_valid_dromax_name works on a std::string copy of the name and
// stores the result (at most 40 characters) back; its steps follow one
// another as numbered below.
#include "datafiles/core/names.h"

#include <algorithm>
#include <string>
#include <vector>

#include "datafiles/core/cformat.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/sheetedit.h"

namespace kavrel::datafiles {
namespace {

constexpr std::size_t kMaxName = kNameWidth;  // 40
// A quoted pointer must close within the first 37 characters to be kept.
constexpr std::size_t kQuotedPointerLimit = 37;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The next value of the pointer-number counter, which runs 1..99 and over.
long next_pointer_number(LoadContext& ctx) {
  const long n = static_cast<long>(ctx.library.pointer_number_counter);
  ctx.library.pointer_number_counter = n >= 99 ? 1 : n + 1;
  return n;
}

// Step 3: every character the language does not allow becomes '_'; an
// apostrophe after the first character that opens or closes a quoted
// pointer stays, and so does every later one.  Returns whether the name
// has a quoted pointer.
bool replace_illegal_characters(std::string& t, bool dot_allowed) {
  bool quoted = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char ch = t[i];
    if (ch == '\'' && i > 0 &&
        (quoted || (i + 1 < t.size() && t[i + 1] == ']') || t[i - 1] == '[')) {
      quoted = true;
      continue;
    }
    const bool legal = is_letter(ch) || is_digit(ch) || ch == '%' || ch == '_' || ch == '[' || ch == ']' ||
                       (dot_allowed && ch == '.');
    if (!legal || static_cast<unsigned char>(ch) > 'z') t[i] = '_';
  }
  return quoted;
}

// Step 5: runs of '_' after the first character shrink to one; a final '_'
// goes unless the name ended with one to begin with.
void shrink_underscores(std::string& t, bool ended_with_underscore) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i >= 2 && t[i] == '_' && out.back() == '_') continue;
    out += t[i];
  }
  if (out.size() >= 2 && out.back() == '_' && !ended_with_underscore) out.pop_back();
  t = out;
}

// Step 7: the brackets are made a pair in the right order.  Returns true
// when an empty pair was removed, after which the rest is looked at again
// (so that "w[]]" does not keep its last ']').
bool pair_brackets_once(std::string& t) {
  const std::size_t open = t.find('['), close = t.find(']');
  if (open != std::string::npos && close == std::string::npos) {
    if (t.size() < kMaxName) {
      t += ']';
    } else {
      t[open] = '_';
    }
  } else if (close != std::string::npos && open == std::string::npos) {
    t[close] = '_';
  } else if (open != std::string::npos) {
    if (open + 1 == close || close + 1 == open) {
      t.erase(std::max(open, close), 1);
      t.erase(std::min(open, close), 1);
      return true;
    }
    if (close < open) std::swap(t[open], t[close]);
    t.resize(std::max(open, close) + 1);
  }
  return false;
}

void pair_brackets(std::string& t) {
  while (pair_brackets_once(t)) {
  }
}

// Step 8: what the brackets hold becomes a pointer number, a quoted
// pointer, or its digits.
void repair_pointer_suffix(std::string& t, LoadContext& ctx) {
  const std::size_t open = t.find('[');
  if (open == std::string::npos) return;
  const std::size_t close = t.find(']', open);
  if (close == std::string::npos) {
    t.resize(open);
    return;
  }
  const std::string inner = t.substr(open + 1, close - open - 1);
  const bool begins_quoted = !inner.empty() && inner.front() == '\'';
  const bool ends_quoted = inner.size() >= 2 && inner.back() == '\'';
  std::string head = t.substr(0, open + 1);
  if (begins_quoted && (ends_quoted || close >= kQuotedPointerLimit)) {
    t = head + c_format("%li]", next_pointer_number(ctx));
  } else if (begins_quoted) {
    t = head + inner + "']";
  } else {
    std::string digits;
    for (char ch : inner)
      if (is_digit(ch)) digits += ch;
    t = head + (digits.empty() ? c_format("%li", next_pointer_number(ctx)) : digits) + "]";
  }
}

}  // namespace

std::string zks_def_column_name(std::int64_t n, LoadContext& ctx) {
  defaults_record& d = ctx.defaults;
  if (n <= 0) n = ++d.name_counter;
  if (d.bracketed_names) return c_format("%.8s[%li]", d.name_stem.c_str(), static_cast<long>(n));
  return c_format("%.6s%li", d.name_stem.c_str(), static_cast<long>(n));
}

void make_valid_dromax_name(name_text& name, LoadContext& ctx) {
  // 1. Blanks reduced; an empty name gets a default one.
  std::string t = zks_strip_blanks(name.view(), kMaxName);
  if (t.empty()) {
    name = zks_def_column_name(0, ctx);
    return;
  }

  // 2. Whether a prefix is needed, and whether the name ends with '_'.
  const bool needs_prefix = !(is_letter(t[0]) || t[0] == '_' || t[0] == '%');
  const bool ended_with_underscore = t.back() == '_';

  // 3. Illegal characters.
  const bool quoted = replace_illegal_characters(t, ctx.zks_dot_in_name != 0);

  // 4. The prefix (an empty one is replaced by "%" for good).
  if (needs_prefix) {
    if (ctx.defaults.name_prefix.empty()) ctx.defaults.name_prefix = "%";
    t = ctx.defaults.name_prefix.str() + t;
    if (t.size() > kMaxName) t.resize(kMaxName);
  }

  // 5. Runs of '_'.
  shrink_underscores(t, ended_with_underscore);

  // 6. A quoted pointer that cannot be kept becomes a number.
  const std::size_t first_quote = t.find('\'');
  if (quoted && first_quote != std::string::npos) {
    const auto quotes = std::count(t.begin(), t.end(), '\'');
    if (quotes >= 2 || first_quote < kQuotedPointerLimit) {
      t.resize(first_quote);
      t += c_format("%li]", static_cast<long>(++ctx.library.quoted_pointer_counter));
    }
  }

  // 7 and 8. Brackets and the pointer suffix.
  pair_brackets(t);
  repair_pointer_suffix(t, ctx);

  // 9. Nothing left but a '_'.
  if (t == "_") t = zks_def_column_name(0, ctx);
  name = t;
}

// ---- Unique names ----------------------------------------------------------------------

namespace {

// A name as the clash test sees it: the base (its first 32 characters, cut
// at '[') and the whole bracket part.
struct working_name {
  std::string base;
  std::string bracket;
  std::string whole() const { return base + bracket; }
};

working_name working_name_of(std::string_view name) {
  const std::size_t open = name.find('[');
  working_name w;
  if (open == std::string_view::npos) {
    w.base = std::string(name.substr(0, 32));
  } else {
    w.base = std::string(name.substr(0, std::min<std::size_t>(open, 32)));
    w.bracket = std::string(name.substr(open));
  }
  return w;
}

bool clash(const working_name& a, const working_name& b) {
  if (a.whole() == b.whole()) return true;
  return a.bracket.empty() != b.bracket.empty() && a.base == b.base;
}

bool clashes_with_any(const working_name& w, const std::vector<working_name>& earlier) {
  return std::any_of(earlier.begin(), earlier.end(), [&w](const working_name& e) { return clash(w, e); });
}

// Keeps the old name in the column's extra text.
void keep_old_name(column& c, const std::string& old_name) {
  const std::string extra = c.extra.str();
  if (extra.empty()) {
    c.extra = " " + old_name.substr(0, 39);
  } else if (extra.size() < 40 && old_name.size() > 43 - extra.size()) {
    c.extra = " " + old_name + ": " + extra;  // cut to 40
  }
}

}  // namespace

void zks_make_unique_column_names(sheet& s) {
  const bool one_way_table = s.sheet_type == kTableSheet && s.nclassifiers == 1;
  if (s.sheet_type != kVectorSheet && s.sheet_type != kScalarSheet && !one_way_table) return;

  std::vector<working_name> earlier;
  for (std::size_t p = 1; p < s.columns.size(); ++p) {
    column& c = *s.columns[p];
    working_name w = working_name_of(c.column_name.view());
    if (clashes_with_any(w, earlier)) {
      // The number goes after the base, behind a '_' of its own unless the
      // base already ends with '_' and one digit, which starts the count.
      std::string base = w.base;
      const std::size_t L = base.size();
      long number = 1;
      if (L < 3) {
        base += '_';
      } else if (L <= 29 && base[L - 2] == '_' && is_digit(base[L - 1])) {
        number = base[L - 1] - '0';
        base.pop_back();
      } else if (L <= 29 && base.back() != '_') {
        base += '_';
      }
      working_name candidate;
      candidate.bracket = w.bracket;
      for (;;) {
        const long cut = number < 10 ? 31 : number < 100 ? 30 : 29;
        candidate.base = c_format(c_format("%%.%lis%%li", cut).c_str(), base.c_str(), number);
        if (!clashes_with_any(candidate, earlier)) break;
        ++number;
      }
      const std::string old_name = c.column_name.str();
      keep_old_name(c, old_name);
      c.column_name = candidate.whole();
      w = candidate;
    }
    earlier.push_back(w);
  }
}

}  // namespace kavrel::datafiles
