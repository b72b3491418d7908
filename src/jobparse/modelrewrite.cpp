// Model-line rewriting and term joining.
//
// The steps of rewrite run in a fixed order, each over the whole line, so
// that a later notation sees the output of an earlier one (a "+" is a blank
// before "*" is expanded; "A/B" is "A A.B" before ".(" lists are read).
// Positions inside this file are 0-based string offsets; the anchor and the
// positions handed back are 1-based like every position on the job line.
//
// Before: the statement reader has the line in alphacommon::line.
// After: the line holds plain terms, markers and qualifiers; dtslsh has
// appended the joined entries to the factor table.
#include "jobparse/modelrewrite.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/nextfact.h"
#include "jobparse/stripterm.h"

namespace {

namespace units = kv::units;
using modelrewrite::Outcome;
using modelrewrite::Result;

constexpr size_t kLineLen = kv::kJobLineLength;
constexpr size_t npos = std::string::npos;

// The line being rewritten with the reader's position riding on it.
struct Line {
  std::string& s;
  int32_t& anchor;

  char at(size_t i) const { return i < s.size() ? s[i] : ' '; }
  bool rest_blank(size_t i) const {
    for (; i < s.size(); ++i)
      if (s[i] != ' ') return false;
    return true;
  }
  // Replaces n characters at offset i by r; an edit wholly before the anchor
  // moves it.
  void replace(size_t i, size_t n, std::string_view r) {
    s.replace(i, n, r);
    if (static_cast<int64_t>(i + n) < anchor)
      anchor += static_cast<int32_t>(r.size()) - static_cast<int32_t>(n);
    if (s.size() > kLineLen) s.resize(kLineLen);
  }
  // Offset after the nearest blank before i (0 at the line start).
  size_t word_start(size_t i) const {
    const size_t b = i == 0 ? npos : s.rfind(' ', i - 1);
    return b == npos ? 0 : b + 1;
  }
};

Result failed_at(size_t i) { return {Outcome::fail, static_cast<int32_t>(i) + 1}; }

void to_screen_and_listing(const std::string& text) {
  units::write_line(units::kScreen, text);
  units::write_line(units::kListing, text);
}

// 1. "+" between terms is a blank; a "+" ending the line continues it.
void plus_signs(Line& L) {
  for (size_t i = 0; i < L.s.size(); ++i)
    if (L.s[i] == '+') L.s[i] = L.rest_blank(i + 1) ? ',' : ' ';
}

// 2. A:B is A.B; a range 1:3 stays.
void colons(Line& L) {
  for (size_t i = 0; i < L.s.size(); ++i)
    if (L.s[i] == ':' && static_cast<unsigned char>(L.at(i + 1)) >= 'A') L.s[i] = '.';
}

// 3. ",c(1,3)" is ",1,3".
void c_lists(Line& L) {
  for (size_t k = L.s.find(",c("); k != npos; k = L.s.find(",c(")) {
    const size_t close = L.s.find(')', k + 3);
    if (close != npos) L.replace(close, 1, "");
    L.replace(k + 1, 2, "");
  }
}

// 4. The first comma that joins two words (A,B C) becomes a blank; a comma
// inside an argument list (a ")" comes first) stays.
void joined_comma(Line& L) {
  for (size_t k = L.s.find(','); k != npos; k = L.s.find(',', k + 1)) {
    if (L.at(k + 1) == ' ') continue;
    size_t j = k + 1;
    while (j < L.s.size() && L.s[j] != ' ' && L.s[j] != '(' && L.s[j] != ')') ++j;
    if (L.at(j) != ')') {
      L.s[k] = ' ';
      return;
    }
  }
}

// 5. Nesting: W/R becomes "W W.R", so A/B/C gives A, A.B and A.B.C.
void nesting(Line& L) {
  for (size_t k = L.s.find('/'); k != npos; k = L.s.find('/')) {
    const size_t ws = L.word_start(k);
    const std::string word = L.s.substr(ws, k - ws);
    L.replace(k, 1, " " + word + ".");
  }
}

// 6. Factorial products A*B*C: main effects, then the interactions.
Result factorials(Line& L, bool trace, int32_t logunit) {
  for (size_t k = L.s.find('*'); k != npos; k = L.s.find('*')) {
    if (static_cast<unsigned char>(L.at(k + 1)) < '@') break;  // a number, not a product
    const size_t ts = L.word_start(k);
    size_t te = L.s.find(' ', k);
    if (te == npos) te = L.s.size();
    const std::string term = L.s.substr(ts, te - ts);

    std::vector<std::string> f;
    for (size_t a = 0;;) {
      const size_t b = term.find('*', a);
      f.push_back(term.substr(a, b == npos ? npos : b - a));
      if (b == npos) break;
      a = b + 1;
    }
    if (f.size() > 4) {
      to_screen_and_listing(" A*B*C*D*E interaction cannot be expanded: simplify");
      to_screen_and_listing(" " + term);
      return {Outcome::stop, 0};
    }

    // A ")" that closes more than the factors after the first open belongs
    // to an enclosing group and stays after the expansion.
    bool group_close = false;
    if (term.back() == ')') {
      int32_t open = 0;
      for (char c : term.substr(f[0].size())) open += c == '(' ? 1 : c == ')' ? -1 : 0;
      if (open < 0) {
        group_close = true;
        f.back().pop_back();
      }
    }

    const int64_t m = f.size() == 2 ? 2 : f.size() == 3 ? 4 : 8;
    const int64_t start = static_cast<int64_t>(ts) + 1;
    if (start + m + static_cast<int64_t>(term.size()) * m > 2048) {
      zkverror("Interaction " + term + " to big to expand inline", errlev::kError);
      zkverror("Shorten terms or put it on a shorter line.", errlev::kError);
      return {Outcome::stop, 0};
    }
    if (trace)
      units::write_line(units::kListing, " [" + f[0] + "|" + term.substr(f[0].size()) + "]");

    const auto dot = [&](std::initializer_list<int> idx) {
      std::string r;
      for (int i : idx) r += (r.empty() ? "" : ".") + f[static_cast<size_t>(i)];
      return r + " ";
    };
    std::string out;
    for (const auto& x : f) out += x + " ";
    if (f.size() == 2) {
      out += dot({0, 1});
    } else if (f.size() == 3) {
      out += dot({0, 1}) + dot({0, 2}) + dot({1, 2}) + dot({0, 1, 2});
    } else {
      out += dot({0, 1}) + dot({0, 2}) + dot({0, 3}) + dot({1, 2}) + dot({1, 3}) + dot({2, 3});
      out += dot({0, 1, 2}) + dot({0, 1, 3}) + dot({0, 2, 3}) + dot({1, 2, 3}) + dot({0, 1, 2, 3});
    }
    if (group_close) out += ")";
    L.replace(ts, te - ts, out);
    if (trace) units::write_line(logunit, " " + out);
  }
  return {};
}

// 7. The R-style parts: fixed=, random=~, sparse=~, hglm=~, rcov=~.
Result r_style(Line& L, bool mode) {
  const size_t eq = L.s.find('=');
  if (eq == npos) return {};
  // "=" inside a qualifier's word (!HDIST=G) is the qualifier's own.
  for (size_t i = L.word_start(eq); i < eq; ++i)
    if (L.s[i] == '!') return {};

  size_t a = eq + 1;
  while (a < L.s.size() && L.s[a] == ' ') ++a;
  L.replace(eq + 1, a - eq - 1, "");
  size_t b = eq;
  while (b > 0 && L.s[b - 1] == ' ') --b;
  L.replace(b, eq - b, "");

  const auto swap_all = [&](std::string_view from, std::string_view to) {
    for (size_t k = L.s.find(from); k != npos; k = L.s.find(from, k + to.size()))
      L.replace(k, from.size(), to);
  };
  swap_all("hglm=~", " !H   ");
  swap_all("random=~", " !R     ");
  swap_all("sparse=~", " !F     ");
  for (size_t k = L.s.find("fixed="); k != npos; k = L.s.find("fixed=")) {
    const size_t n = std::min<size_t>(7, L.s.size() - k);
    L.replace(k, n, std::string(7, ' '));
  }

  if (L.s.find("rcov=~") != npos) {
    if (!mode) zkverror("The rcov directive may not be included in the linear model", errlev::kError);
    const size_t first = L.s.find('=');
    L.s = "RESIDUAL " + (first + 2 < L.s.size() ? L.s.substr(first + 2) : std::string());
    if (L.s.size() > kLineLen) L.s.resize(kLineLen);
    L.anchor = 9;  // the blank after RESIDUAL, where a residual statement starts
    if (!mode) return {Outcome::end, 0};
  }
  if (L.s.find('=') != npos) {
    zkverror("Unexpected \"=\" in model specification", errlev::kError);
    return {Outcome::end, 0};
  }
  return {};
}

// 8. Tildes left over.
void tildes(Line& L) { std::replace(L.s.begin(), L.s.end(), '~', ' '); }

// 9. A prefix joined to a bracketed list: P.(B C -D) is "P.B P.C -P.D".
Result bracketed_lists(Line& L, bool trace, int32_t logunit) {
  for (size_t k = L.s.find(".("); k != npos; k = L.s.find(".(")) {
    // The prefix: back to a blank (or comma) outside parentheses, or to an
    // open parenthesis of an enclosing group.
    int32_t depth = 0;
    size_t ps = 0;
    for (size_t i = k; i-- > 0;) {
      const char c = L.s[i];
      if (c == ')') {
        ++depth;
      } else if (c == '(') {
        if (depth == 0) {
          ps = i + 1;
          break;
        }
        --depth;
      } else if (depth == 0 && (c == ' ' || c == ',')) {
        L.s[i] = ' ';
        ps = i + 1;
        break;
      }
    }
    if (depth > 0) return failed_at(ps);
    const std::string prefix = L.s.substr(ps, k - ps);

    // The items, up to the ")" that closes the list on this line.
    size_t i = k + 2;
    while (i < L.s.size() && (L.s[i] == ' ' || L.s[i] == ',')) ++i;
    if (i >= L.s.size() || L.s[i] == ')') return failed_at(ps);
    std::vector<std::string> items;
    std::vector<size_t> item_end;
    size_t close = npos;
    std::string item;
    depth = 0;
    for (; i < L.s.size(); ++i) {
      const char c = L.s[i];
      if (depth == 0 && c == ')') {
        close = i;
        break;
      }
      if (depth == 0 && (c == ' ' || c == ',')) {
        if (!item.empty()) {
          items.push_back(item);
          item_end.push_back(i);
        }
        item.clear();
        continue;
      }
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      item += c;
    }
    if (close == npos) return failed_at(ps);
    if (!item.empty()) {
      items.push_back(item);
      item_end.push_back(close);
    }

    std::string out;
    for (size_t n = 0; n < items.size(); ++n) {
      const std::string& it = items[n];
      const std::string gen = it[0] == '-' ? "-" + prefix + "." + it.substr(1) : prefix + "." + it;
      out += gen + " ";
      if (trace) units::write_line(logunit, " " + gen + " " + L.s.substr(item_end[n], 21));
    }
    L.replace(ps, close + 1 - ps, out);
  }
  return {};
}

// 10. Groups: str(A B us(2)) is " ![ A B us(2) !] ", and link( the same.
Result groups(Line& L, int32_t logunit) {
  for (;;) {
    const size_t kl = L.s.find("link(");
    const size_t ks = L.s.find("str(");
    if (kl == npos && ks == npos) return {};
    size_t k = 0;
    size_t i = 0;
    if (ks == npos || (kl != npos && kl < ks)) {
      L.replace(kl, 5, " ![  ");
      k = kl;
      i = kl + 5;
    } else {
      L.replace(ks, 4, " ![ ");
      k = ks;
      i = ks + 4;
    }
    int32_t depth = 0;
    size_t close = npos;
    for (; i < L.s.size(); ++i) {
      const char c = L.s[i];
      if (c == '~') L.s[i] = ' ';
      if (c == '(') ++depth;
      if (c == ')') {
        if (depth == 0) {
          close = i;
          break;
        }
        --depth;
      }
    }
    if (close == npos) return failed_at(k + 1);
    const bool set_off = L.at(close - 1) == ' ' || L.at(close + 1) == ' ' ||
                         (L.at(close + 1) == ',' && L.at(close + 2) == ' ');
    if (!set_off) {
      const std::string m1 = " Failed to parse   str(..) at character" +
                             kv::ffmt::I(static_cast<int64_t>(close) + 1, 4);
      const std::string m2 =
          std::string(20, ' ') + "A space is required after the closing parenthesis.";
      for (const std::string* m : {&m1, &m2}) {
        units::write_line(units::kListing, *m);
        units::write_line(units::kScreen, *m);
        if (logunit == units::kLog) units::write_line(units::kLog, *m);
      }
      return failed_at(k + 1);
    }
    L.replace(close, 1, " !] ");
  }
}

int32_t sign_of(int32_t v) { return v < 0 ? -1 : 1; }

int32_t narrow(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

namespace modelrewrite {

Result rewrite(std::string& text, int32_t& anchor, bool mode, bool trace, int32_t logunit) {
  Line L{text, anchor};
  plus_signs(L);
  colons(L);
  c_lists(L);
  joined_comma(L);
  nesting(L);
  if (Result r = factorials(L, trace, logunit); r.outcome != Outcome::go_on) return r;
  if (Result r = r_style(L, mode); r.outcome != Outcome::go_on) return r;
  tildes(L);
  if (Result r = bracketed_lists(L, trace, logunit); r.outcome != Outcome::go_on) return r;
  return groups(L, logunit);
}

Result rewrite_line(int32_t& anchor, bool mode, bool trace, int32_t logunit) {
  std::string text(alphacommon::line.trimmed());
  const Result r = rewrite(text, anchor, mode, trace, logunit);
  alphacommon::line = text;
  facode::actuallineln = alphacommon::line.len_trim() + 1;
  if (r.outcome == Outcome::go_on && !aimstrip()) return {Outcome::stop, 0};
  return r;
}

}  // namespace modelrewrite

// ---------------------------------------------------------------- dtslsh

namespace {

// Room for term slot k: in the list, its group numbers and, for the linear
// model, the initial values (whose last slot is the term parser's scratch).
bool slot_free(kv::IntView terms, kv::IntView grp, bool mode, int32_t k) {
  return k <= terms.size() && k <= grp.size() && (mode || k < kv::kMaxGammas);
}

bool valid_entry(int32_t code) { return code != 0 && std::abs(code) <= facode::nfact; }

// Appends an entry named name and returns it; 0 when the table is full.
int32_t new_entry(std::string_view name) {
  if (!termtable::prepare_next(name)) {
    termtable::table_full();
    return 0;
  }
  const int32_t e = ++facode::nfact;
  facode::nlev(e) = 0;
  facode::gmcstr(e) = 1;
  return e;
}

char lc(int32_t i) { return (i >= 1 && i <= kv::kJobLineLength) ? alphacommon::line[i] : ' '; }

// The dots-th "." of the word ws..e outside parentheses (e + 1 when there
// are fewer).
int32_t nth_dot(int32_t ws, int32_t e, int32_t dots) {
  int32_t depth = 0;
  for (int32_t i = ws; i <= e; ++i) {
    const char c = lc(i);
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == '.' && depth == 0 && --dots == 0) return i;
  }
  return e + 1;
}

// From the operator at sp back to the previous one (or the word's start):
// the position where the scan stopped, ws - 1 at the word's start.
int32_t previous_operator(int32_t ws, int32_t sp) {
  int32_t depth = 0;
  for (int32_t i = sp - 1; i >= ws; --i) {
    const char c = lc(i);
    if (c == ')') ++depth;
    if (c == '(') --depth;
    if (depth != 0) continue;
    if (c == '.' || c == '/' || c == ' ') return i;
    if (c == '-' && lc(i - 1) != ',' && lc(i - 1) != '(') return i;
  }
  return ws - 1;
}

}  // namespace

int32_t dtslsh(kv::IntView terms, int32_t& nterms, bool& dotflag, bool& slashflag, int32_t& dots,
               int32_t pos, kv::IntView grp, bool mode) {
  const auto done = [&](int32_t status) {
    dotflag = false;
    slashflag = false;
    dots = 0;
    return status;
  };
  const int32_t N = nterms;
  if (N < 2) return done(0);

  // The word the joined terms were written in.
  int32_t e = pos;
  if (lc(e) == ',') --e;
  int32_t ws = 1;
  for (int32_t i = e, count = 0; i >= 1; --i) {
    const char c = lc(i);
    if (c == ')') --count;
    if (c == '(' && ++count > 0) {
      ws = i + 1;
      break;
    }
    if (c == ' ' && count == 0) {
      ws = i + 1;
      break;
    }
  }
  if (lc(ws) == '-') ++ws;

  // The two terms leave the list; the joined entry takes the first slot.
  int32_t L = terms(N - 1);
  int32_t R = terms(N);
  if (!valid_entry(L) || !valid_entry(R)) return done(1);
  int32_t s = sign_of(L);
  if (!mode && facode::gammas(N - 1) == 0.0) facode::gammas(N - 1) = facode::gammas(N);
  nterms = N - 2;

  // Stores code in the next slot, taking the values of the slot before it
  // when copy is set.
  const auto store = [&](int32_t code, bool copy) {
    const int32_t k = nterms + 1;
    if (!slot_free(terms, grp, mode, k)) return false;
    terms(k) = code;
    if (copy && k > 1) {
      if (!mode) facode::gammas(k) = facode::gammas(k - 1);
      grp(k) = grp(k - 1);
    }
    nterms = k;
    return true;
  };

  if (dots >= 1) {
    // A.B.C: B.C from B and C, then A.B.C from A and B.C.
    int32_t sp = nth_dot(ws, e, dots);
    for (;;) {
      const int32_t stop = previous_operator(ws, sp);
      const int32_t l = std::abs(L);
      const int32_t r = std::abs(R);
      const int32_t E = new_entry(alphacommon::line.sub(stop + 1, e));
      if (E == 0) return done(1);
      facode::inter(1, E) = l;
      facode::inter(2, E) = r;
      facode::inter(3, E) = std::max(1, facode::flevel(l));
      facode::inter(4, E) = std::max(1, facode::flevel(r));
      facode::flevel(E) = narrow(static_cast<int64_t>(facode::flevel(r)) * facode::flevel(l));
      if (!store(s * E, false)) return done(1);

      const bool at_operator = stop >= ws && (lc(stop) == '.' || lc(stop) == '/');
      if (!at_operator || dots <= 1 || nterms < 2) {
        if (slashflag) {
          if (!store(L, true) || !store(s * r, true)) return done(1);
        }
        break;
      }
      --dots;
      sp = stop;
      L = terms(nterms - 1);
      R = terms(nterms);
      if (!valid_entry(L)) return done(1);
      s = sign_of(L);  // the joined term keeps the sign written before its first part
      nterms -= 2;
    }
    return done(0);
  }

  // The conditional form site|3.col: one entry per level of site, or the
  // one level written after the "|".
  const int32_t k0 = N + 4 <= terms.size() ? terms(N + 4) : 0;
  const int32_t l = std::abs(L);
  const int32_t r = std::abs(R);
  const std::string lname(alphacommon::factor(l).sub(1, 2));
  const std::string rname(alphacommon::factor(r).sub(1, 15));
  for (int32_t k = std::max(1, k0);; ++k) {
    std::string name = lname + kv::ffmt::I(k, 2) + "." + rname;
    if (k < 10) name[2] = '_';
    const int32_t E = new_entry(name);
    if (E == 0) return done(1);
    facode::inter(1, E) = l;
    facode::inter(2, E) = r;
    facode::inter(3, E) = -k;
    facode::inter(4, E) = std::max(1, facode::flevel(r));
    facode::flevel(E) = facode::flevel(r);
    if (!store(s * E, k > std::max(1, k0))) return done(1);
    if (k0 != 0 || k + 1 > facode::flevel(l)) break;
  }
  return done(0);
}
