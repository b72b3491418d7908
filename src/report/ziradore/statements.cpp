// ZIRADORE statements: linear functions (F, P), ratios (H), correlations (R),
// square roots (S), structure expansions (V), products (X), copies (C),
// discards (D) and the W files of values and variance matrix.
//
// Before: the working state holds components 1..n; the statement's names are
// numbers.  After: see statements.h.
#include "report/ziradore/statements.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "jobparse/readers.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "report/ziradore/expansions.h"
#include "report/ziradore/functions.h"
#include "report/ziradore/kvectors.h"

namespace ziradore {

namespace f = kv::ffmt;
namespace units = kv::units;

namespace {

// Text beyond this column is dropped without a message when Stmt copies the statement.
constexpr int32_t kColumns = 2048;  // columns of a statement that are examined
constexpr size_t kMaxTerms = 200;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The statement being evaluated, 1-based, blank beyond its end.
class Stmt {
 public:
  explicit Stmt(std::string_view text) : buf_(text.substr(0, kColumns)) {
    // However long the text is, 64 blanks follow it, giving a size() of 2112. The search for the
    // label's end in prepare and for a run of blanks in fail therefore stop inside the buffer.
    buf_.resize(kColumns + 64, ' ');
  }
  // Columns outside the buffer read as blank, so callers may look one or twenty columns ahead
  // without a bounds test.
  char ch(int32_t i) const { return i >= 1 && i <= size() ? buf_[static_cast<size_t>(i - 1)] : ' '; }
  // Columns outside the buffer are ignored; prepare needs that when a "?" stands in column 1 and
  // it also blanks the column before.
  void set(int32_t i, char c) {
    if (i >= 1 && i <= size()) buf_[static_cast<size_t>(i - 1)] = c;
  }
  int32_t size() const { return static_cast<int32_t>(buf_.size()); }
  bool blank(int32_t from, int32_t to) const {
    for (int32_t i = from; i <= to; ++i)
      if (ch(i) != ' ') return false;
    return true;
  }
  bool rest_blank(int32_t from) const { return blank(from, size()); }
  // First column at or after from holding c, 0 when none.
  int32_t find(char c, int32_t from = 1) const {
    // 0 can mean "none" because columns count from 1. A from of 0 or less searches from column 1.
    const auto p = buf_.find(c, static_cast<size_t>(from > 0 ? from - 1 : 0));
    return p == std::string::npos ? 0 : static_cast<int32_t>(p) + 1;
  }
  std::string_view text(int32_t from, int32_t to) const {
    // An empty range returns before substr is reached. Otherwise from must lie between 1 and
    // size() + 1, or substr throws; to may run past the end. The view points into buf_, so a later
    // set() shows through it.
    if (to < from) return {};
    return std::string_view(buf_).substr(static_cast<size_t>(from - 1),
                                         static_cast<size_t>(to - from + 1));
  }

  // One number from pos on with the job-line number reader; pos is left on
  // the column where the statement's own scan goes on.  False when no number
  // stands there (value 0).
  bool number(int32_t& pos, int32_t& ival, double& rval) {
    int32_t p = pos;
    inintr(buf_.data(), size(), p, ival, rval);
    // On a blank pos stays there, so that range can still look for a colon one column on. Any
    // other column where the reader stops counts as used.
    pos = ch(p) == ' ' ? p : p + 1;
    return rval != kv::kMissing;
  }

  // I[:J]: the colon directly after I or after one blank; without it J = I.
  void range(int32_t& pos, int32_t& i, int32_t& j, bool& colon) {
    // A missing number is not reported here; it comes back as 0, and the callers refuse an i below
    // 1.
    double r = 0;
    number(pos, i, r);
    int32_t q = pos;
    // Only q looks ahead. Without a colon pos keeps its place directly after I, where callers test
    // whether more text follows.
    if (ch(q) == ' ' && ch(q + 1) == ':') ++q;
    colon = ch(q) == ':';
    if (colon) {
      pos = q + 1;
      number(pos, j, r);
    } else {
      j = i;
    }
  }

  std::string buf_;
};

struct Prepared {
  // This is the blank that ends the label; the fields themselves start after it.
  int32_t e = 0;        // first column of the fields
  kv::Text<20> label;   // the statement label
  char code = ' ';
};

// Commas, label, debug switch.
Prepared prepare(Session& s, Stmt& st) {
  Prepared p;
  // Commas go first, so that a comma ends the label just as a blank does.
  for (int32_t i = 1; i <= st.size(); ++i)
    if (st.ch(i) == ',') st.set(i, ' ');
  // In "F Vp 1 + 2" the first blank from column 4 on is column 5, so e = 5 and the label is
  // columns 3 to 4, "Vp". A one-letter label gives e = 4.
  p.e = st.find(' ', 4);
  int32_t start = 3;
  // A blank column 3 moves the label's start to column 4. When that is blank too, e is 4 and the
  // label stays empty.
  if (st.ch(3) == ' ') {
    start = 4;
    while (start < p.e && st.ch(start) == ' ') ++start;
  }
  p.label = start < p.e ? st.text(start, p.e - 1) : std::string_view{};
  if (int32_t q = st.find('?'); q > 0) {
    // A "?" after a blank turns debug on, after any other character off; without a "?" the earlier
    // setting stays. The character before it is part of the switch and is blanked with it.
    s.debug = q > 1 && st.ch(q - 1) == ' ';
    st.set(q, ' ');
    st.set(q - 1, ' ');
  }
  p.code = kv::upper(st.ch(1));
  return p;
}

void fail(Session& s, const Stmt& st) {
  std::string shown;
  // The text is shown up to its first long run of blanks, which the padding guarantees. It appears
  // as changed so far, with commas already blanked.
  if (int32_t q = static_cast<int32_t>(st.buf_.find("       ")); q >= 0)
    shown = std::string(st.text(1, q + 1));
  const std::string line = " Failed to parse ZIRADORE statement: " + shown;
  s.to_terminal(line);
  s.to_pvc(line);
  s.failed = true;
}

bool no_room(Session& s, int64_t count) { return !s.room_for(count); }

std::string se_text(double var) { return f::G(signed_root(var), 14, 5); }

// ---- F and P -------------------------------------------------------------

struct Term {
  // Component numbers; end equals cur unless a ":" follows the term.
  int32_t cur = 0, end = 0;
  double coef = 1.0;
  // Kept apart from coef because a "*" read later replaces coef and would lose the sign.
  bool negative = false;
};

// Scans the fields into terms, then appends one component per pass. Without braces the ranges step
// side by side: with n = 10, "1:3 + 4:6" appends 11 = 1 + 4, 12 = 2 + 5 and 13 = 3 + 6. With
// braces there is one pass and whole ranges are summed: "{1:3}" appends 1 + 2 + 3. The scan
// finishes before anything is appended, so a syntax error leaves the components as they were.
bool linear_statement(Session& s, Stmt& st, const Prepared& pr) {
  // Numbers are clamped against the count at the start, although s.n grows in the passes below.
  // With n0 = 6, a 9 is stored as 7.
  const int32_t n0 = s.n;
  std::vector<Term> terms;
  bool summing = false, negative_next = false;
  for (int32_t p = pr.e; p <= st.size();) {
    const char c = st.ch(p);
    if (c == ' ') {
      if (st.rest_blank(p)) break;
      ++p;
    } else if (c == '{') {
      // Summing holds for the whole statement, including terms before the brace. The closing brace
      // ends the scan, so text after it is not read.
      summing = true;
      ++p;
    } else if (c == '}') {
      break;
    } else if (c == '+') {
      ++p;
    } else if (c == '-' && st.ch(p + 1) == ' ') {
      // In "- 3" the sign stands apart and is remembered until the next number; in "-3" the number
      // reader takes it.
      negative_next = true;
      ++p;
    } else if (is_digit(c) || ((c == '-' || c == '.') && is_digit(st.ch(p + 1)))) {
      if (terms.size() == kMaxTerms) return false;
      int32_t ival = 0;
      double rval = 0;
      st.number(p, ival, rval);
      Term t;
      t.negative = ival < 0 || negative_next;
      // A number beyond the components stands for the constant term, n + 1;
      // the user is told, since it reads like a component.
      t.cur = t.end = std::min(std::abs(ival), n0 + 1);
      if (std::abs(ival) > n0 + 1 || (std::abs(ival) == n0 + 1 && st.ch(p + 1) != ':')) {
        const std::string note = " Notice: " + std::to_string(std::abs(ival)) + " is beyond the " +
                                 std::to_string(n0) + " components: it is taken as the constant term " +
                                 "(its coefficient is added to the value).";
        s.to_pvc(note);
        s.to_screen(note);
      }
      negative_next = false;
      terms.push_back(t);
      // Component numbers start at 1, so 0 is refused.
      if (t.cur < 1) {
        fail(s, st);
        return false;
      }
    } else {
      // ":" and "*" take the number that follows: the term's end, its coefficient.
      int32_t q = p + 1, ival = 0;
      double rval = 0;
      // Three cases end here: a character with no meaning in a sum, a ":" or "*" before any term,
      // and one with no number after it. The message shows the text up to the offending column.
      if ((c != ':' && c != '*') || terms.empty() || !st.number(q, ival, rval)) {
        s.to_pvc(f::list("Error at " + std::string(st.text(1, p))));
        s.to_screen(f::list("Error at " + std::string(st.text(1, p))));
        s.failed = true;
        return false;
      }
      // The end is not checked here but when it is used, because the passes may append the
      // components it reaches.
      if (c == ':') terms.back().end = std::abs(ival);
      else terms.back().coef = rval;
      p = q;
    }
  }
  if (terms.empty()) {
    fail(s, st);
    return false;
  }
  // Signs are applied once all coefficients are known: "-2*0.5" ends with -0.5 for component 2,
  // "-2" with -1.
  for (Term& t : terms)
    if (t.negative) t.coef = -t.coef;

  for (bool more = true; more;) {
    // Room is tested in each pass because s.n grows; a failure midway leaves the components of
    // earlier passes in place.
    if (no_room(s, 1)) {
      fail(s, st);
      return false;
    }
    // Coefficients left from the previous pass would otherwise enter this one. The count takes in
    // the constant's place, n + 1.
    s.clear_coef(s.n + 1);
    // Numbers count the components as they stand at this step: n + 1 is the
    // constant, so a range may also reach components this statement appended.
    for (const Term& t : terms) {
      // Starting from n = 6, number 7 is the constant in the first pass; in the second, 7 is the
      // component just appended and 8 the constant. In a sum, an end below cur makes the term
      // contribute nothing.
      const int32_t last = summing ? t.end : t.cur;
      for (int32_t k = t.cur; k <= last; ++k) {
        if (k > s.n + 1) {
          fail(s, st);
          return false;
        }
        // The coefficient is set, not added: when two terms name the same component, the later one
        // counts.
        s.coef(k) = t.coef;
      }
    }
    if (s.debug) {
      std::string line;
      for (int32_t k = 1; k <= s.n; ++k) {
        line += f::I(k, 5) + f::F(s.coef(k), 8, 2) + f::G(s.v(k), 12, 5);
        if (k % 3 == 0 || k == s.n) {
          s.to_screen(line);
          line.clear();
        }
      }
    }
    // The call appends the result and raises s.n, so the label and the report lines below must
    // follow it.
    vccalc(s, CalcType::linear, 0, 0, 0);
    s.label(s.n) = pr.label.view();
    if (pr.label.index(".") > 0)
      s.to_pvc(" Warning: The use of . in this name may cause problems. " +
               std::string(pr.label.trimmed()));
    const double var = s.V(s.n, s.n);
    // A variance of zero or less only adds this note; the component stays and can be used by later
    // statements.
    const char* note = var > 0 ? "" : " Non estimable";
    s.to_pvc(f::I(s.n, 4) + " " + f::A(pr.label.view(), 12) + f::X(10) + f::G(s.v(s.n), 14, 5) +
             se_text(var) + note);
    xmlvpr(s.n, s.label(s.n).view(), s.v(s.n), signed_root(var), note);

    more = false;
    // A range that has reached its end waits while longer ones go on: "1:3 + 4" gives 1 + 4, 2 + 4
    // and 3 + 4.
    if (!summing)
      for (Term& t : terms)
        if (t.cur < t.end) {
          ++t.cur;
          more = true;
        }
  }
  return true;
}

// ---- H and R -------------------------------------------------------------

// The integers of the fields read as a list: the first count of them.
bool list_integers(const Stmt& st, int32_t e, size_t count, std::vector<int32_t>& out) {
  out.clear();
  for (const std::string& w : kv::words_of(st.text(e, st.size()))) {
    // Words after the first count are not looked at.
    if (out.size() == count) break;
    int32_t x = 0;
    auto [ptr, ec] = std::from_chars(w.data(), w.data() + w.size(), x);
    // The whole word must be an integer that fits 32 bits: "4x", "4.5" and "+4" are refused.
    if (ec != std::errc() || ptr != w.data() + w.size()) return false;
    out.push_back(x);
  }
  return out.size() == count;
}

bool in_range(const Session& s, int32_t k) { return k >= 1 && k <= s.n; }

bool ratio_statement(Session& s, Stmt& st, const Prepared& pr) {
  std::vector<int32_t> x;
  // The first number is the numerator, the second the denominator; they must differ and both
  // exist.
  if (!list_integers(st, pr.e, 2, x) || x[0] == x[1] || !in_range(s, x[0]) || !in_range(s, x[1])) {
    fail(s, st);
    return false;
  }
  const int32_t num = x[0], den = x[1];
  const CalcResult r = vccalc(s, CalcType::ratio, 0, num, den);
  const char* note = r.out2 > 0 ? "" : " Not estimable";
  s.to_pvc(f::X(5) + f::A(pr.label.view(), 12) + " = " + f::A(s.label(num).view(), 8) +
           f::I(num, 4) + "/" + f::A(s.label(den).view(), 8) + f::I(den, 4) + "=" + f::X(6) +
           f::F(r.out, 10, 4) + f::F(r.out2, 10, 4) + note);
  // There is no component number to report, so -1 goes in its place.
  xmlvpr(-1, pr.label.view(), r.out, r.out2,
         r.out2 > 0 ? "Heritability " : "Heritability, Not estimable");
  s.to_screen(f::X(5) + f::A(pr.label.view(), 12) + " = " + f::A(s.label(num).view(), 12) + "/" +
              f::A(s.label(den).view(), 12) + "=" + f::X(6) + f::F(r.out, 10, 4) +
              f::F(r.out2, 10, 4));
  return true;
}

bool correlation_statement(Session& s, Stmt& st, const Prepared& pr) {
  std::vector<int32_t> x;
  if (int32_t colon = st.find(':', pr.e); colon > 0) {
    // The lower triangle held in components i..j, element (1,1) at i.
    st.set(colon, ' ');
    // The colon is blanked first because list_integers splits at blanks: "5:10" becomes the two
    // words 5 and 10.
    if (!list_integers(st, pr.e, 2, x) || x[0] < 1 || x[0] >= x[1] || x[1] > s.n) {
      fail(s, st);
      return false;
    }
    const int32_t i = x[0], j = x[1];
    // The triangle is stored by rows. With i = 5, (1,1) is 5, (2,1) 6, (2,2) 7, (3,1) 8, (3,2) 9
    // and (3,3) 10, so diagonal(3) = 5 + 6 - 1 = 10.
    auto diagonal = [&](int32_t r) { return i + r * (r + 1) / 2 - 1; };
    int32_t r = 1, c = 1;
    for (int32_t p = i; p <= j; ++p) {
      // A diagonal element yields no correlation; it closes its row, and the next component is
      // column 1 of the row below.
      if (c == r) {
        ++r;
        c = 1;
        continue;
      }
      // For element (3,2) at 9 in the example, the variances are components 7 and 10.
      const int32_t dc = diagonal(c), dr = diagonal(r);
      const CalcResult res = vccalc(s, CalcType::correlation, dc, p, dr);
      const bool ok = res.out2 > 0;
      s.to_pvc(f::X(5) + f::A(pr.label.view(), 6) + f::I(r, 3) + f::I(c, 3) + " = " +
               f::A(s.label(p).view(), 5) + f::I(p, 3) + "/SQR[" + f::A(s.label(dc).view(), 5) +
               f::I(dc, 3) + "*" + f::A(s.label(dr).view(), 5) + f::I(dr, 3) + "]=" +
               f::F(res.out, 10, 4) + f::F(res.out2, 10, 4) + (ok ? "" : " Not estimable"));
      // Row and column are packed into one number: (3,2) becomes 3002.
      xmlvpr(1000 * r + c, pr.label.view(), res.out, res.out2,
             ok ? "Correlation " : "Correlation, Not estimable ");
      ++c;
    }
    return true;
  }
  // The covariance stands in the middle: "1 2 3" gives component 2 over the root of 1 times 3.
  if (!list_integers(st, pr.e, 3, x) || x[0] == x[1] || x[0] == x[2] || x[1] == x[2] ||
      !in_range(s, x[0]) || !in_range(s, x[1]) || !in_range(s, x[2])) {
    fail(s, st);
    return false;
  }
  const int32_t a = x[0], ab = x[1], b = x[2];
  const CalcResult res = vccalc(s, CalcType::correlation, a, ab, b);
  const bool ok = res.out2 > 0;
  s.to_pvc(f::X(5) + f::A(pr.label.view(), 12) + " = " + f::A(s.label(ab).view(), 8) + "/SQR[" +
           f::A(s.label(a).view(), 8) + "*" + f::A(s.label(b).view(), 8) + "]=" +
           f::F(res.out, 10, 4) + f::F(res.out2, 10, 4) + (ok ? "" : " Not estimable"));
  xmlvpr(-1, pr.label.view(), res.out, res.out2,
         ok ? "Correlation " : "Correlation, No estimable ");
  return true;
}

// ---- S, V, X -------------------------------------------------------------

std::string first12(Session& s, int32_t k) { return std::string(kv::rtrim(s.label(k).sub(1, 12))); }

void structure_error(Session& s, int32_t i, int32_t j, std::string_view what) {
  // A number outside 1..n gives an empty name, so the message can also be written for a range that
  // does not exist.
  auto full = [&](int32_t k) {
    return k >= 1 && k <= s.n ? std::string(s.label(k).trimmed()) : std::string();
  };
  s.to_pvc(" Error: Components" + f::I(i, 4) + ":" + f::I(j, 4) + " [" + full(i) + ": " + full(j) +
           "]");
  s.to_pvc(f::X(8) + "are not recognised as a complete " + std::string(what) + " structure!");
}

bool sqrt_statement(Session& s, Stmt& st, const Prepared& pr) {
  int32_t pos = pr.e, i = 0, j = 0;
  bool colon = false;
  st.range(pos, i, j, colon);
  if (i < 1 || j < 1 || i > s.n || j > s.n) {
    fail(s, st);
    return false;
  }
  // Columns 41 to 47 of the first label decide the path: with this tag the range must be a
  // complete CORUH structure, otherwise plain square roots are taken.
  if (s.label(i).sub(41, 47) == "R    1 ") {
    if (j < i + 2 || !coruh_tags(s, i, j)) {
      structure_error(s, i, j, "CORUH");
      fail(s, st);
      return false;
    }
    if (!expand_coruh(s, i, j, pr.label.view())) {
      // The count is a lower triangle of order j - i: for 4:7 it is 3 * 4 / 2 = 6. The result is
      // dropped, so the call matters only through what room_for itself does.
      no_room(s, static_cast<int64_t>(j - i) * (j - i + 1) / 2);
      fail(s, st);
      return false;
    }
    return true;
  }
  // Room for the whole range is tested before the first root, so a shortage appends nothing. At
  // least one is counted because the loop below takes component i even when j is smaller.
  if (no_room(s, std::max(j - i + 1, 1))) {
    fail(s, st);
    return false;
  }
  for (int32_t m = i;; ++m) {
    // Each root goes to the next free number. The range ends at or below the starting n, so the
    // loop does not reach its own results.
    const bool estimable = vsqrt(s, s.n + 1, m);
    s.label(s.n) = pr.label.view();
    const double se = signed_root(s.V(s.n, s.n));
    const char* note = estimable ? "" : " Not estimable";
    s.to_pvc(f::I(s.n, 4) + " " + f::A(pr.label.view(), 12) + " = SQRT(" + first12(s, m) +
             f::I(m, 4) + ") = " + f::X(6) + f::F(s.v(s.n), 10, 4) + f::F(se, 10, 4) + note);
    xmlvpr(s.n, pr.label.view(), s.v(s.n), se,
           estimable ? "SquareRoot " : "SquareRoot, Not estimable");
    if (m >= j) break;
  }
  return true;
}

bool xfa_expansion(Session& s, Stmt& st, const Prepared& pr, int32_t i, int32_t j) {
  int32_t k = 0, n = 0;
  // Shared by V and by an X statement without a second operand. The block's k and n come back from
  // this call and are what expand_xfa needs.
  if (!xfa_block(s, i, j, k, n)) {
    structure_error(s, i, j, "XFA");
    fail(s, st);
    return false;
  }
  if (!expand_xfa(s, i, k, n, pr.label.view())) {
    no_room(s, static_cast<int64_t>(n) * (n + 1) / 2);
    fail(s, st);
    return false;
  }
  return true;
}

bool expand_statement(Session& s, Stmt& st, const Prepared& pr) {
  int32_t pos = pr.e, i = 0, j = 0;
  bool colon = false;
  st.range(pos, i, j, colon);
  if (i < 1 || j < 1) {
    fail(s, st);
    return false;
  }
  // The CORUH test comes first; a range that does not carry its tags falls through to the XFA
  // expansion.
  if (j > i && coruh_tags(s, i, j)) {
    if (!expand_coruh(s, i, j, pr.label.view())) {
      no_room(s, static_cast<int64_t>(j - i) * (j - i + 1) / 2);
      fail(s, st);
      return false;
    }
    return true;
  }
  if (!st.blank(pos, pos + 20)) return true;
  return xfa_expansion(s, st, pr, i, j);
}

bool product_statement(Session& s, Stmt& st, const Prepared& pr) {
  int32_t pos = pr.e, i = 0, ii = 0, j = 0, jj = 0;
  bool colon = false;
  st.range(pos, i, ii, colon);
  // Nothing after the range means there is no product to form: the range is expanded as an XFA
  // structure instead.
  if (st.blank(pos, pos + 20)) {
    if (i < 1 || ii < 1) {
      fail(s, st);
      return false;
    }
    return xfa_expansion(s, st, pr, i, ii);
  }
  // Without a "*", j stays 0 and the range test below ends the statement after this warning.
  if (int32_t star = st.find('*', pr.e); star == 0) {
    s.to_pvc(" Warning: Expected \"X label I[:II]*J[:JJ] but found: " + std::string(st.text(1, 10)));
  } else {
    pos = star + 1;
    st.range(pos, j, jj, colon);
  }
  if (ii > s.n || jj > s.n) {
    const bool first = ii > s.n;
    s.to_pvc(" Error: Invalid Range " + f::I0(first ? i : j) + ":" + f::I0(first ? ii : jj) +
             " extends beyond " + f::I0(s.n));
    return false;
  }
  if (!in_range(s, i) || !in_range(s, j)) {
    fail(s, st);
    return false;
  }
  // The first range sets the number of products, at least one.
  if (no_room(s, std::max(ii - i + 1, 1))) {
    fail(s, st);
    return false;
  }
  for (;;) {
    const CalcResult r = vccalc(s, CalcType::product, 0, i, j);
    s.label(s.n) = pr.label.view();
    s.to_pvc(f::I(s.n, 4) + " " + f::A(pr.label.view(), 12) + " = " + first12(s, i) + f::I(i, 4) +
             " x " + first12(s, j) + f::I(j, 4) + " = " + f::X(6) + f::F(s.v(s.n), 10, 4) +
             f::F(r.out2, 10, 4));
    xmlvpr(s.n, pr.label.view(), s.v(s.n), r.out2, "XFA=>US ");
    if (i >= ii) break;
    ++i;
    // The second operand stops at its end while the first goes on: "1:3*4" gives 1*4, 2*4, 3*4,
    // and "1:3*4:6" gives 1*4, 2*5, 3*6.
    if (j < jj) ++j;
  }
  return true;
}

// ---- C, D, W -------------------------------------------------------------

bool copy_statement(Session& s, Stmt& st, const Prepared& pr) {
  int32_t pos = pr.e, i = 0, ii = 0, j = 0, jj = 0;
  bool colon = false;
  st.range(pos, i, ii, colon);
  const int32_t eq = st.find('=', pr.e);
  if (eq == 0) {
    s.to_pvc(" Warning: Expected \"C label I[:II]=J[:JJ] but found: " + std::string(st.text(1, 10)));
    fail(s, st);
    return false;
  }
  pos = eq + 1;
  st.range(pos, j, jj, colon);
  if (i < 1 || j < 1) {
    fail(s, st);
    return false;
  }
  // The highest target is tested before the first copy, so a range beyond the table's limit
  // changes nothing.
  if (std::max(i, ii) > s.nmax) {
    no_room(s, std::max(i, ii) - s.n);
    fail(s, st);
    return false;
  }
  for (;;) {
    // A target may be an existing component, which is overwritten, or n + 1. Anything higher would
    // leave a gap. The test is repeated for each pair against s.n as it then stands.
    if (i > s.n + 1 || j > s.n) {
      vccalc(s, CalcType::copy, 0, i, j);  // writes why nothing is copied
      return true;
    }
    vccalc(s, CalcType::copy, 0, i, j);
    // The copy takes over its source's label; the statement's own label goes only to the XML
    // report.
    s.label(i) = s.label(j);
    const double se = signed_root(s.V(i, i));
    const std::string line =
        f::I(i, 4) + " " + f::A(s.label(i).view(), 12) + f::X(10) + f::G(s.v(i), 14, 5) + f::G(se, 14, 5);
    s.to_pvc(line);
    s.to_screen(line);
    xmlvpr(i, pr.label.view(), s.v(i), se, "Product ");
    // The target range sets how many are copied, and the source steps along with it.
    if (i >= ii) break;
    ++i;
    ++j;
  }
  return true;
}

bool discard_statement(Session& s, Stmt& st, const Prepared& pr) {
  int32_t pos = pr.e, n = 0;
  double r = 0;
  st.number(pos, n, r);
  if (n < 1) {
    fail(s, st);
    return false;
  }
  // Nothing stands at or above n, so there is nothing to discard, and that counts as success.
  if (n > s.n) return true;
  s.to_pvc(" Discard components " + f::I0(n) + " to " + f::I0(s.n));
  // Only the count is lowered, so the next appended component takes number n again.
  s.n = n - 1;
  return true;
}

// A W file name is a plain name in the working folder: no folder part, so a
// statement cannot create or replace files elsewhere.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name != "." && name != "..";
}

bool write_statement(Session& s, Stmt& st, const Prepared& pr) {
  // The name is cut from the statement itself rather than from pr.label, which is a 20-character
  // text.
  const std::string base(kv::trim(st.text(3, pr.e)));
  if (!plain_file_name(base)) {
    fail(s, st);
    return false;
  }
  int32_t i = 1, j = s.n;
  if (!st.blank(pr.e, pr.e + 20)) {
    int32_t pos = pr.e;
    bool colon = false;
    st.range(pos, i, j, colon);
    if (!colon) j = s.n;
    if (i < 1) {
      fail(s, st);
      return false;
    }
  }
  j = std::min(j, s.n);
  units::OpenOptions opts;
  opts.atomic = true;
  if (units::open(units::kVpc, base + ".vpc", opts) != 0 ||
      units::open(units::kVpv, base + ".vpv", opts) != 0) {
    // The .vpc file may already be open when opening the .vpv file fails, so it is closed here
    // too.
    units::close(units::kVpc, true);
    const std::string msg = " Error: Failed to open file " + std::string(pr.label.trimmed());
    s.to_pvc(msg);
    s.to_screen(msg);
    return false;
  }
  for (int32_t k = i; k <= j; ++k) {
    units::write_line(units::kVpc, f::G(s.v(k), 15, 6) + " " + std::string(s.label(k).trimmed()));
    std::string line;
    for (int32_t c = i; c <= k; ++c) {
      line += f::G(s.V(k, c), 15, 6);
      // Row k holds columns i to k, seven values to a line, and starts on a new line. With i = 1,
      // row 9 takes a line of seven and one of two; row 7 fills exactly one.
      if ((c - i + 1) % 7 == 0 || c == k) {
        units::write_line(units::kVpv, line);
        line.clear();
      }
    }
  }
  units::close(units::kVpc);
  units::close(units::kVpv);
  s.to_pvc(" VVP matrix for parameters " + f::I0(i) + " to " + f::I0(j) + " written to " + base +
           ".vpv");
  s.to_pvc(f::X(20) + "with values and labels in " + base + ".vpc");
  return true;
}

bool k_or_m_statement(Session& s, Stmt& st, const Prepared& pr) {
  const KOutcome r = pr.code == 'K' ? k_statement(s, st.buf_, pr.e, pr.label.view())
                                    : m_statement(s, st.buf_, pr.e, pr.label.view());
  if (r == KOutcome::failed) fail(s, st);
  // Any outcome but done returns false; the general failure message is written just for failed.
  return r == KOutcome::done;
}

}  // namespace

bool vcfunc(Session& s, std::string_view statement) {
  Stmt st(statement);
  const Prepared pr = prepare(s, st);
  // W may stand without fields, since it then writes every component. The others need a field
  // starting within 20 columns after the blank that ends the label.
  if (pr.code != 'W' && st.blank(pr.e, pr.e + 20)) {
    fail(s, st);
    return false;
  }
  switch (pr.code) {
    case 'F':
    case 'P': return linear_statement(s, st, pr);
    case 'H': return ratio_statement(s, st, pr);
    case 'R': return correlation_statement(s, st, pr);
    case 'S': return sqrt_statement(s, st, pr);
    case 'V': return expand_statement(s, st, pr);
    case 'X': return product_statement(s, st, pr);
    case 'C': return copy_statement(s, st, pr);
    case 'D': return discard_statement(s, st, pr);
    case 'W': return write_statement(s, st, pr);
    case 'K':
    case 'M': return k_or_m_statement(s, st, pr);
    default: fail(s, st); return false;
  }
}

}  // namespace ziradore
