// The linear-model statement reader.
//
// A position p runs along the job line; at each step the character after p
// decides: a separator, a marker or qualifier ("!r", "!GU", "!SM 2"), a group
// bracket, an operator between terms ("." joins, the older "|" and "/"
// forms), or a term, which the term parser reads.  Terms read separately but
// written as one (A.B, at(site,1).row) are joined by dtslsh once the
// separator after them is reached.  An at(site) term without a level is read
// once per level of site, with the level written into the line each time.
//
// Before: the response and its qualifiers have been read from the model
// line; the factor table holds the fields.  After: the term list, its groups,
// "!SM" values and initial values, with the entries the terms needed
// appended to the factor table; the line is blanked.
#include "jobparse/readmd.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "jobparse/hglm.h"
#include "jobparse/modelrewrite.h"
#include "jobparse/nextfact.h"
#include "jobparse/pickds.h"
#include "jobparse/readers.h"
#include "jobparse/stripterm.h"

namespace {

namespace units = kv::units;
using modelrewrite::Outcome;

constexpr int32_t kLineLen = kv::kJobLineLength;
constexpr int32_t kLastPos = 4095;         // the statement ends when p passes it
const double kRandomValue = kv::sp(0.1f);  // initial value of a random term
constexpr double kHglmValue = -78230000.0;

kv::JobLine& line() { return alphacommon::line; }
char at(int32_t i) { return (i >= 1 && i <= kLineLen) ? alphacommon::line[i] : ' '; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool rest_blank(int32_t from) {
  for (int32_t i = std::max(from, 1); i <= kLineLen; ++i)
    if (at(i) != ' ') return false;
  return true;
}

bool text_at(int32_t i, std::string_view t) {
  return line().sub(i, i + static_cast<int32_t>(t.size()) - 1) == t;
}

// Last position of the word from s: up to a blank or comma outside
// parentheses.
int32_t word_end(int32_t s) {
  int32_t depth = 0;
  int32_t i = s;
  for (; i <= kLineLen; ++i) {
    const char c = at(i);
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if ((c == ' ' || c == ',') && depth == 0) break;
  }
  return i - 1;
}

// First position of the word that holds position e.
int32_t word_start(int32_t e) {
  while (e > 1 && at(e - 1) != ' ') --e;
  return std::max(e, 1);
}

// Replaces positions s..e of the line by text.
void replace_on_line(int32_t s, int32_t e, const std::string& text) {
  std::string t(line().trimmed());
  const size_t a = static_cast<size_t>(s - 1);
  const size_t b = std::min(static_cast<size_t>(e), t.size());
  t = t.substr(0, std::min(a, t.size())) + text + (b < t.size() ? t.substr(b) : std::string());
  line() = t;
  facode::actuallineln = line().len_trim() + 1;
}

void to_screen_and_listing(const std::string& text) {
  units::write_line(units::kScreen, text);
  units::write_line(units::kListing, text);
}

void advice() {
  to_screen_and_listing("    Use at(site,3)      instead of  site|3");
  to_screen_and_listing("        at(site,3).col              site|3.col");
  to_screen_and_listing("        at(site,3).A.B              site|3.A.B (invalid)");
  to_screen_and_listing("        at(site).row    instead of  site/row");
  to_screen_and_listing("        at(site,1,3).row ==> at(site,1).row at(site,3).row)");
  to_screen_and_listing("        at(site).row     ==> at(site,1).row at(site,2).row) ...");
}

// The entry named by text on its own (the factor of an at() term), read
// with the term parser on a line of its own; 0 when it names none.
int32_t lookup_alone(const std::string& text) {
  const kv::JobLine saved = line();
  const int32_t saved_len = facode::actuallineln;
  line() = text;
  facode::actuallineln = line().len_trim() + 1;
  int32_t code = 0;
  int32_t pos = 1;
  const int32_t status = pickds(code, pos, pickds_mode::kModel);
  line() = saved;
  facode::actuallineln = saved_len;
  if (status != 0 || pos < static_cast<int32_t>(text.size())) return 0;
  return code > 0 && code <= facode::nfact ? code : 0;
}

int32_t digits_of(int32_t n) {
  int32_t d = 1;
  for (int64_t v = 10; v <= n; v *= 10) ++d;
  return d;
}

// What a step of the reading loop leaves to do.
enum class Step { next, finish, fail, stop };

class Reader {
 public:
  Reader(int32_t& unit, kv::IntView terms, int32_t& nterms, kv::IntView grp, kv::IntView sm,
         bool mode, bool trace, int32_t logunit)
      : unit_(unit),
        terms_(terms),
        nterms_(nterms),
        grp_(grp),
        sm_(sm),
        mode_(mode),
        trace_(trace),
        logunit_(logunit) {}

  int32_t run();

 private:
  Step rewritten(int32_t& anchor);
  Step continuation();
  Step separator(int32_t q);
  Step marker(int32_t q);
  Step close_paren(int32_t q);
  Step conditional(int32_t q);
  Step term(int32_t q);
  Step prepare_at(int32_t s, bool& reread);
  void write_level();
  void initial_value(double v);
  void constrain(char letter);
  bool room(int32_t k) const;
  int32_t finish();
  int32_t fail(int32_t pos);
  Step failing(int32_t pos) {
    fail_pos_ = pos;
    return Step::fail;
  }

  // Arguments.
  int32_t& unit_;
  kv::IntView terms_;
  int32_t& nterms_;
  kv::IntView grp_;
  kv::IntView sm_;
  bool mode_;
  bool trace_;
  int32_t logunit_;

  // Reading state.
  int32_t p_ = 0;
  bool after_term_ = false;
  double gamma0_ = 0.0;
  int32_t groups_ = 0;
  int32_t in_group_ = 0;
  int32_t smval_ = 0;
  bool dotflag_ = false;
  bool slashflag_ = false;
  int32_t dots_ = 0;
  bool advised_ = false;
  bool dedupe_ = true;
  int32_t fail_pos_ = 0;
  int32_t last_close_ = 0;
  int32_t term_end_ = 0;  // last character of the last term read, for a join at the end

  // The at(f) term being read once per level of f.
  bool at_running_ = false;
  int32_t at_start_ = 0;
  int32_t at_end_ = 0;
  int32_t at_field_ = 0;
  int32_t at_digits_ = 0;
  int32_t at_level_ = 0;
  int32_t at_levels_ = 0;
  int32_t at_first_ = 0;  // slots of the last expansion, for a "!G" after it
  int32_t at_last_ = -1;

  // The run of initial values after the last term.
  bool in_run_ = false;
  int32_t run_first_ = 0;
};

// Room for term slot k, with the scratch slot k + 5 behind it; for the
// linear model the initial values end before the term parser's scratch cell.
bool Reader::room(int32_t k) const {
  return k + 5 <= terms_.size() && k <= grp_.size() && k <= sm_.size() &&
         (mode_ || k < kv::kMaxGammas);
}

Step Reader::rewritten(int32_t& anchor) {
  const modelrewrite::Result r = modelrewrite::rewrite_line(anchor, mode_, trace_, logunit_);
  switch (r.outcome) {
    case Outcome::go_on:
      return Step::next;
    case Outcome::fail:
      return failing(r.pos);
    case Outcome::stop:
      return Step::stop;
    case Outcome::end:
      return Step::finish;
  }
  return Step::next;
}

// The statement goes on on the next line.
Step Reader::continuation() {
  if (facode::actuallineln > 1000) line().blank_range(1001, kLineLen);
  if (kv::seam::gtline(unit_) != 0) return Step::finish;
  p_ = 0;
  after_term_ = false;
  last_close_ = 0;
  term_end_ = 0;
  int32_t anchor = 0;
  return rewritten(anchor);
}

Step Reader::separator(int32_t q) {
  if (after_term_ && (dotflag_ || slashflag_)) {
    if (dtslsh(terms_, nterms_, dotflag_, slashflag_, dots_, p_, grp_, mode_) != 0)
      return failing(word_start(p_));
  }
  p_ = q;
  after_term_ = false;
  return Step::next;
}

// Markers and qualifiers among the terms.
Step Reader::marker(int32_t q) {
  const char c1 = at(q + 1);
  const char c2 = at(q + 2);
  after_term_ = false;
  if (c1 == 'f' || c1 == 'F') {
    gamma0_ = 0.0;
    facode::isgamm = false;
    line().blank_range(q, q + 1);
  } else if (c1 == 'r' || c1 == 'R') {
    gamma0_ = kRandomValue;
    facode::isgamm = true;
    line().blank_range(q, q + 1);
  } else if (c1 == 'H' && (c2 == 'D' || c2 == 'L')) {
    int32_t pos = q;
    if (gethglm(pos) != 0) return Step::finish;
    p_ = std::max(pos, q);
  } else if (c1 == 'h' || c1 == 'H') {
    gamma0_ = kHglmValue;
    facode::isgamm = true;
    line().blank_range(q, q + 1);
  } else if ((c1 == 'g' || c1 == 'G') && is_letter(c2)) {
    line().blank_range(q, q + 2);
    constrain(c2);
  } else if ((c1 == 's' && c2 == 'm') || (c1 == 'S' && c2 == 'M')) {
    if (trace_) units::write_line(logunit_, " " + std::string(line().sub(q, q + 10)));
    smval_ = aioptions::option("!SM!sm", 3, 0);
    if (at(q) == '!') line().blank_range(q, q + 2);
  } else if (c1 == '[' || c1 == '{') {
    line().put(q, "[ ");
  } else if (c1 == ']' || c1 == '}') {
    line().put(q, "] ");
  } else if (is_letter(c1)) {
    facode::isgamm = !facode::isgamm;
    gamma0_ = facode::isgamm ? kRandomValue : 0.0;
    line().blank_range(q, q + 1);
  } else {
    line().blank_range(q, q);
  }
  return Step::next;
}

// "!GU", "!GP", "!GF": the constraint of the last term read; after an
// at() expansion, of every term of that expansion.
void Reader::constrain(char letter) {
  if (nterms_ < 1) return;
  const int32_t e = std::abs(terms_(nterms_));
  if (e < 1 || e > facode::nfact) return;
  switch (letter) {
    case 'u':
    case 'U':
      facode::gmcstr(e) = 3;
      break;
    case 'p':
    case 'P':
      facode::gmcstr(e) = 1;
      break;
    case 'f':
    case 'F':
      facode::gmcstr(e) = 4;
      break;
    default:
      break;
  }
  if (facode::gmcstr(e) >= 2 && nterms_ == at_last_) {
    for (int32_t j = at_first_; j < at_last_; ++j) {
      const int32_t t = std::abs(terms_(j));
      if (t >= 1 && t <= facode::nfact) facode::gmcstr(t) = facode::gmcstr(e);
    }
  }
}

// A ")" where a term should start: back to where its term began.
Step Reader::close_paren(int32_t q) {
  if (q == last_close_) {  // read from its start once already: step over it
    p_ = q;
    return Step::next;
  }
  last_close_ = q;
  int32_t count = -1;
  for (int32_t i = q - 1; i >= 1; --i) {
    const char c = at(i);
    if (c == '(') {
      if (++count == 1) {
        p_ = i;
        return Step::next;
      }
    } else if (c == ')') {
      --count;
    } else if (c == ' ') {
      if (count == 0) {
        p_ = i;
        return Step::next;
      }
      if (static_cast<unsigned char>(at(i + 1)) < 'A') {
        zkverror("Failed to parse model: ..." + std::string(line().sub(i, q)), errlev::kError);
        p_ = q;
        return Step::next;
      }
    }
  }
  zkverror("Unmatched \")\" in model: ..." + std::string(line().sub(std::max(1, q - 12), q)), errlev::kError);
  return Step::finish;
}

// The older conditional form site|3 or site|3.col.
Step Reader::conditional(int32_t q) {
  to_screen_and_listing(" Warning: " + std::string(line().sub(q - 4, q + 4)) + " may be invalid");
  if (!advised_) {
    advice();
    advised_ = true;
  }
  int32_t i = q + 1;
  int32_t k = 0;
  for (; is_digit(at(i)); ++i) k = std::min(k * 10 + (at(i) - '0'), 99999999);
  after_term_ = false;
  if (nterms_ >= 1) terms_(nterms_ + 5) = k;

  const char after = at(i);
  if (after == ' ' || after == ',') {
    if (nterms_ >= 1) {
      const int32_t code = terms_(nterms_);
      if (!termtable::prepare_next("")) {
        termtable::table_full();
        return failing(q);
      }
      const int32_t E = ++facode::nfact;
      facode::flevel(E) = 1;
      facode::nlev(E) = 0;
      facode::inter(1, E) = std::abs(code);
      facode::inter(2, E) = 0;
      facode::inter(3, E) = -k;
      facode::inter(4, E) = 0;
      terms_(nterms_) = code < 0 ? -E : E;
    }
    p_ = i - 1;
  } else if (after == '.') {
    line()[i] = '/';
    slashflag_ = true;
    p_ = i;
  } else {
    p_ = i - 1;
  }
  return Step::next;
}

void Reader::write_level() {
  line().put(at_field_, kv::ffmt::I(at_level_, at_digits_, at_digits_));
}

// An at( term: without a level it is read once per level of its factor;
// a list of levels left in it is expanded in the line.
Step Reader::prepare_at(int32_t s, bool& reread) {
  reread = false;
  int32_t open = 0;
  if (text_at(s, "at("))
    open = s + 2;
  else if (text_at(s, "sat("))
    open = s + 3;
  else if (text_at(s, "satv("))
    open = s + 4;
  else if (text_at(s, "@("))
    open = s + 1;
  else
    return Step::next;
  int32_t close = 0;
  for (int32_t i = open + 1; i <= kLineLen; ++i)
    if (at(i) == ')') {
      close = i;
      break;
    }
  if (close == 0) return Step::next;  // the term parser reports it
  const std::string_view inside = line().sub(open + 1, close - 1);

  if (const size_t comma = inside.find(','); comma != std::string_view::npos) {
    if (inside.substr(comma + 1).find_first_of(",:") == std::string_view::npos)
      return Step::next;  // one level: one term
    const int32_t e = word_end(s);
    std::string out;
    switch (atlevels::expand(line().sub(s, e), s, out)) {
      case atlevels::Expansion::expanded:
        replace_on_line(s, e, out);
        reread = true;
        return Step::next;
      case atlevels::Expansion::failed:
        return Step::finish;
      case atlevels::Expansion::one:
        return Step::next;
    }
    return Step::next;
  }

  const std::string factor(kv::trim(inside));
  const int32_t f = factor.empty() ? 0 : lookup_alone(factor);
  if (f == 0) return failing(s);
  int32_t n = facode::flevel(f);
  if (n < 2) n = 2;
  if (n <= 2) {
    const std::string name(alphacommon::factor(f).trimmed());
    units::write_line(units::kListing, "");
    units::write_line(units::kListing, " Notice: In expanding at(" + name + "), " + name +
                                           " is assumed to have 2 levels. If");
    units::write_line(
        units::kListing,
        std::string(9, ' ') + "more, specify the number in the variable definition for " + name);
  }
  at_digits_ = digits_of(n);
  replace_on_line(s, close - 1,
                  "at(" + factor + "," + std::string(static_cast<size_t>(at_digits_), '0'));
  at_start_ = s;
  at_field_ = s + 3 + static_cast<int32_t>(factor.size()) + 1;
  at_end_ = word_end(s);
  at_level_ = 1;
  at_levels_ = n;
  at_first_ = nterms_ + 1;
  at_running_ = true;
  write_level();
  return Step::next;
}

// A value written after random terms: the run of values fills the terms
// before it in order.
void Reader::initial_value(double v) {
  const int32_t k = nterms_;
  if (!in_run_) {
    in_run_ = true;
    run_first_ = k;
  } else {
    for (int32_t j = std::max(run_first_, 2); j <= k; ++j)
      facode::gammas(j - 1) = facode::gammas(j);
    run_first_ = std::max(1, run_first_ - 1);
  }
  facode::gammas(k) = v;
}

// A term (or a number in place of one) at q.
Step Reader::term(int32_t q) {
  if (!at_running_) {
    bool reread = false;
    const Step st = prepare_at(q, reread);
    if (st != Step::next) return st;
    if (reread) return Step::next;  // p stays before the first generated word
  }

  int32_t pos = q;
  int32_t code = 0;
  if (pickds(code, pos, pickds_mode::kModel) != 0) return failing(q);
  p_ = std::max(pos, q);

  if (code != 0) {
    const int32_t k = nterms_ + 1;
    if (std::abs(code) > facode::nfact || !room(k)) return failing(q);
    nterms_ = k;
    terms_(k) = code;
    const int32_t kind = facode::inter(1, std::abs(code));
    if (gamma0_ == 0.0 && (kind == -40 || kind == -2 || kind == -1)) {
      gamma0_ = kRandomValue;  // a variance-model term is random wherever it stands
      facode::isgamm = true;
    }
    if (!mode_) facode::gammas(k) = gamma0_;
    sm_(k) = smval_;
    grp_(k) = groups_ * in_group_;
    terms_(k + 5) = 0;
    in_run_ = false;
    after_term_ = true;
    term_end_ = p_;
  } else {
    if (!mode_ && facode::isgamm && nterms_ >= 1) initial_value(facode::gammas(kv::kMaxGammas));
    after_term_ = false;
  }
  if (facode::nfact >= kv::kMaxFactors) return failing(q);
  return Step::next;
}

// A term that cannot be read: the statement fails.
int32_t Reader::fail(int32_t pos) {
  pos = std::max(pos, 1);
  int32_t e = pos;
  while (e <= kLineLen && at(e) != ' ') ++e;
  units::write_line(units::kListing, " Model term \"" + std::string(line().sub(pos, e - 1)) +
                                         "\" is not valid/recognised.");
  facode::isgamm = false;
  return 1;
}

// The finished list: positive codes in order, each once.
int32_t Reader::finish() {
  while (nterms_ > 1 && terms_(nterms_) <= 0) --nterms_;
  if (dotflag_ || slashflag_) {
    if (dtslsh(terms_, nterms_, dotflag_, slashflag_, dots_, term_end_, grp_, mode_) != 0)
      return fail(word_start(term_end_));
  }

  const int32_t old = nterms_;
  int32_t n = 0;
  for (int32_t k = 1; k <= old; ++k) {
    const int32_t code = terms_(k);
    if (code <= 0) continue;
    if (dedupe_) {
      bool seen = false;
      for (int32_t j = 1; j <= n && !seen; ++j) seen = terms_(j) == code;
      if (seen) continue;
    }
    ++n;
    terms_(n) = code;
    if (!mode_) facode::gammas(n) = facode::gammas(k);
    grp_(n) = grp_(k);
    sm_(n) = sm_(k);
  }
  if (n >= kv::kMaxFactors) return fail(p_);
  // The slots behind the list, with the scratch slot of the last term.
  for (int32_t k = n + 1; k <= std::min<int64_t>(terms_.size(), old + 5); ++k) terms_(k) = 0;
  nterms_ = n;
  facode::isgamm = false;
  line().clear();
  return 0;
}

int32_t Reader::run() {
  nterms_ = 0;
  facode::isgamm = false;
  dedupe_ = line().sub(1, 2) != "Re";

  // Where the terms start.
  int32_t start = 0;
  if (!mode_) {
    start = line().index("~");
    if (start > std::max(facode::actuallineln, 1)) start = 0;
  } else if (const int32_t f = line().index("!FOWN"); f > 0) {
    start = f + 5;
  } else {
    start = line().index(" ");
  }

  // The first line is rewritten before it is read.
  Step st = Step::next;
  if (start == 0) {
    st = continuation();
  } else {
    line()[start] = ' ';
    int32_t anchor = start;
    st = rewritten(anchor);
    p_ = anchor;
  }

  // The reading loop.
  for (;;) {
    switch (st) {
      case Step::next:
        break;
      case Step::finish:
        return finish();
      case Step::fail:
        return fail(fail_pos_);
      case Step::stop:
        facode::isgamm = false;
        return 1;
    }
    if (p_ > kLastPos) return finish();

    if ((after_term_ || dotflag_ || !at_running_) && p_ >= 1 && at(p_) == ',' &&
        rest_blank(p_ + 1)) {
      st = continuation();
      continue;
    }
    if (at_running_ && p_ > at_end_) {
      if (at_level_ < at_levels_) {
        ++at_level_;
        write_level();
        p_ = at_start_ - 1;
        last_close_ = 0;
      } else {
        at_running_ = false;
        at_last_ = nterms_;
      }
      st = Step::next;
      continue;
    }

    const int32_t q = p_ + 1;
    const char c = at(q);
    if (!at_running_ && rest_blank(q)) {
      // A model line longer than a piece of the line reader goes on in its
      // next piece, as after a trailing comma.
      if (facode::incomplete) {
        st = continuation();
        continue;
      }
      p_ = kLastPos + 1;
      st = Step::next;
      continue;
    }
    switch (c) {
      case ' ':
      case ',':
        st = separator(q);
        break;
      case ')':
        after_term_ = false;
        st = close_paren(q);
        break;
      case '!':
        st = marker(q);
        break;
      case '[':
        ++groups_;
        in_group_ = 1;
        gamma0_ = kRandomValue;
        facode::isgamm = true;
        p_ = q;
        after_term_ = false;
        st = Step::next;
        break;
      case ']':
        in_group_ = 0;
        p_ = q;
        after_term_ = false;
        st = Step::next;
        break;
      case '/':
      case '_':
        advice();
        if (dotflag_ || slashflag_) {
          st = failing(q);
          break;
        }
        slashflag_ = true;
        p_ = q;
        after_term_ = false;
        st = Step::next;
        break;
      case ';':
      case '|':
        if (mode_) {
          groups_ = 1;
          in_group_ = 1;
          p_ = q;
          after_term_ = false;
          st = Step::next;
        } else {
          st = conditional(q);
        }
        break;
      case '.':
        if (after_term_) {
          ++dots_;
          dotflag_ = true;
          after_term_ = false;
          p_ = q;
          st = slashflag_ ? failing(q) : Step::next;
          break;
        }
        st = term(q);
        break;
      default:
        st = term(q);
        break;
    }
  }
}

}  // namespace

int32_t readmd(int32_t& unit, kv::IntView terms, int32_t& nterms, kv::IntView grp, kv::IntView sm,
               bool mode, bool trace, int32_t logunit) {
  Reader reader(unit, terms, nterms, grp, sm, mode, trace, logunit);
  return reader.run();
}
