// The model-term parser.
//
// One call reads one term of alphacommon::line: separators and a sign, then
// a number or a named term.  A named term is first looked up by its whole
// text (every term built keeps its written text as its name, so a term
// written again is found, not built twice); when it is new it is read by
// recursive descent: a function's first argument is read as a term of its
// own, an interaction inside an argument joins the terms on either side of
// its ".", and the function's entry is appended for the argument's entry.
// Each open parenthesis and each interaction step inside an argument takes
// one level of a stack of seven; a deeper term is refused.
//
// Before: the job line and facode::actuallineln as the job-line reader left
// them; the factor table as the field definitions and earlier terms left it.
// After: the entries the term needed are appended (facode::nfact raised).
#include "jobparse/pickds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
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
#include "jobparse/keywords.h"
#include "jobparse/nextfact.h"
#include "jobparse/readers.h"

namespace {
// The last name that was not a field, a term or a function.
std::string& unknown_name() {
  static std::string name;
  return name;
}
}  // namespace

const std::string& pickds_unknown_name() { return unknown_name(); }
void clear_pickds_unknown_name() { unknown_name().clear(); }

namespace {

namespace units = kv::units;

constexpr int32_t kLineLen = kv::kJobLineLength;
constexpr int32_t kNameLen = 48;
constexpr int32_t kLevels = 7;  // levels 0 (the whole term) to 6

kv::JobLine& line() { return alphacommon::line; }

char at(int32_t i) { return (i >= 1 && i <= kLineLen) ? alphacommon::line[i] : ' '; }
unsigned char uat(int32_t i) { return static_cast<unsigned char>(at(i)); }

std::string_view sub(int32_t s, int32_t e) { return alphacommon::line.sub(s, e); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int32_t& inter(int32_t k, int32_t t) { return facode::inter(k, t); }
std::string_view name_of(int32_t t) { return alphacommon::factor(t).trimmed(); }

// True when positions from..actuallineln hold only blanks.
bool rest_blank(int32_t from) {
  const int32_t last = std::min(facode::actuallineln, kLineLen);
  for (int32_t i = std::max(from, 1); i <= last; ++i)
    if (at(i) != ' ') return false;
  return true;
}

// First position of c in s..e at parenthesis depth 0 (0 when none).
int32_t find_outer(int32_t s, int32_t e, std::string_view chars) {
  int32_t nest = 0;
  for (int32_t i = s; i <= e; ++i) {
    const char c = at(i);
    if (c == '(')
      ++nest;
    else if (c == ')')
      --nest;
    else if (nest == 0 && chars.find(c) != std::string_view::npos)
      return i;
  }
  return 0;
}

// Next ")" after position i on the line (0 when none).
int32_t next_close(int32_t i) {
  for (int32_t j = i + 1; j <= kLineLen; ++j)
    if (at(j) == ')') return j;
  return 0;
}

void to_screen_and_listing(const std::string& s) {
  units::write_line(units::kScreen, s);
  units::write_line(units::kListing, s);
}

void failed_to_parse(std::string_view text) {
  zkvcormsg("Failed to parse model term: " + std::string(text), 4);
}

// ---------------------------------------------------------------- lookup

// The entry that text t denotes, by exact name or abbreviation.  Warnings
// about ambiguous abbreviations go to the screen and the listing, or to the
// listing only.
int32_t match_name(std::string_view t, int32_t mode, bool listing_only) {
  t = t.substr(0, std::min<size_t>(t.size(), kNameLen));
  const size_t n = t.size();
  if (n == 0) return 0;
  const bool has_dot = t.find('.') != std::string_view::npos;

  for (int32_t k = 1; k <= facode::nfact; ++k) {
    const std::string_view name = alphacommon::factor(k).view();
    if (name.substr(0, n) != t) continue;
    const std::string_view rest = name.substr(n);
    if (kv::rtrim(rest).empty()) return k;
    // t is only the first part of an interaction, or a function's argument.
    if (rest.find('.') != std::string_view::npos || rest[0] == '(') continue;

    if (has_dot) {
      // An interaction written with abbreviated parts: its last part must
      // abbreviate the candidate's own last component, not name another entry.
      if (t.back() != ')' && mode < 0) {
        const std::string_view last = t.substr(t.rfind('.') + 1);
        int32_t base = k;
        for (int32_t guard = 0;
             guard < kv::kMaxFactors && facode::nlev(base) == 0 && inter(1, base) > 0; ++guard) {
          const int32_t next = inter(2, base);
          if (next < 1 || next > facode::nfact) break;
          base = next;
        }
        bool pass = false;
        for (int32_t j = 1; j <= k; ++j) {
          const std::string_view nj = alphacommon::factor(j).view();
          if (last.empty() || nj.substr(0, last.size()) != last) continue;
          pass = alphacommon::factor(j) == last || j != base;
          break;
        }
        if (pass) continue;
        units::write_line(units::kScreen,
                          " " + std::string(t) + " taken as " + std::string(name_of(k)));
      }
      return k;
    }
    if (t == "mu") continue;  // never the start of a longer name
    if (t == "mv" && inter(1, k) != -4) continue;

    // A later exact name wins; other abbreviated names are ambiguous.
    for (int32_t j = k + 1; j <= facode::nfact; ++j)
      if (alphacommon::factor(j) == t) return j;
    for (int32_t j = k + 1; j <= facode::nfact; ++j) {
      const std::string_view nj = alphacommon::factor(j).view();
      if (nj.substr(0, n) != t || nj.substr(n).find('.') != std::string_view::npos) continue;
      const std::string msg = " Warning: Ambiguous model term '" + std::string(t) +
                              "' is taken as '" + std::string(name_of(k)) + "' and not '" +
                              std::string(name_of(j)) + "'";
      if (listing_only)
        units::write_line(units::kListing, msg);
      else
        to_screen_and_listing(msg);
    }
    return k;
  }
  return 0;
}

void make_trait(int32_t t) {
  alphacommon::factor(t) = "Trait";
  inter(1, t) = -8;
  inter(2, t) = 0;
  inter(3, t) = -1;
  inter(4, t) = 0;
  facode::flevel(t) = -8;
  facode::nlev(t) = 0;
}

// pickds::whereis: the entry named by t; "units" and "Trait" are appended
// on their first use.  0 when t names nothing.
int32_t whereis(std::string_view t, int32_t mode) {
  if (int32_t k = match_name(t, mode, false)) return k;
  if (t == "units") {
    const int32_t u = termtable::append("units");
    if (u > 0) {
      inter(1, u) = -9;
      facode::flevel(u) = -9;
    }
    return u;
  }
  if (t == "Trait") {
    const int32_t u = termtable::append("Trait");
    if (u > 0) make_trait(u);
    return u;
  }
  return 0;
}

// ---------------------------------------------------------------- one term

struct Level {
  int16_t start = 0;  // negative: an interaction inside an argument
  int16_t end = 0;
  int16_t entry = 0;
};

// The state of one call: the term being read and its argument stack.
struct Term {
  int32_t mode = 0;
  int32_t start = 0;
  int32_t end = 0;  // last character of the whole term as delimited
  std::string text;
  std::array<Level, kLevels> stack{};
  bool refused = false;  // the stack overflowed; said once
};

// A term nested too deeply for the stack.
void too_deep(Term& T) {
  if (T.refused) return;
  T.refused = true;
  units::write_line(units::kListing, " FAILED to PARSE " + T.text);
  std::string nums;
  for (const Level& l : T.stack)
    nums += kv::ffmt::I(l.start, 4) + kv::ffmt::I(l.end, 4) + kv::ffmt::I(l.entry, 4);
  units::write_line(units::kListing, nums);
}

// Opens stack level `level` for positions s..e; false when there is none left.
bool push(Term& T, int32_t level, int32_t s, int32_t e) {
  if (level >= kLevels) {
    too_deep(T);
    return false;
  }
  T.stack[static_cast<size_t>(level)] = {static_cast<int16_t>(s), static_cast<int16_t>(e), 0};
  return true;
}

void settle(Term& T, int32_t level, int32_t entry) {
  if (level < kLevels) T.stack[static_cast<size_t>(level)].entry = static_cast<int16_t>(entry);
}

int32_t read_term(Term& T, int32_t s, int32_t e, int32_t depth, bool looked_up = false);

// An integer (and its real value) read at position p; p is left where the
// number reader left it.
struct Number {
  int32_t ival = 0;
  double rval = 0.0;
  int32_t pos = 0;
};
Number read_number_at(int32_t p) {
  Number n;
  n.pos = p;
  inintr(alphacommon::line, n.pos, n.ival, n.rval);
  return n;
}

// pickds::endarg: last character of the argument that starts after the "("
// at `open`: the scan stops at ")", "," or a blank met outside nested
// parentheses; the argument's first character is never a stop.
int32_t endarg(int32_t open, int32_t rend) {
  int32_t nest = 0;
  for (int32_t q = open + 2; q <= rend; ++q) {
    const char c = at(q);
    if (c == '(') {
      ++nest;
    } else if (c == ')') {
      if (nest == 0) return q - 1;
      --nest;
    } else if ((c == ',' || c == ' ') && nest == 0) {
      return q - 1;
    }
  }
  return rend;
}

// Appends the interaction of entries p and q named name; 0 on a full table.
int32_t append_interaction(std::string_view name, int32_t p, int32_t q) {
  if (!termtable::prepare_next(name)) {
    termtable::table_full();
    return 0;
  }
  return nextfact(0, p, q, 0, 0, 0.0) == 0 ? facode::nfact : 0;
}

// An argument "A.B" whose parts are both named entries becomes their
// interaction.  -1 after the messages when a part names nothing.
int32_t argument_interaction(Term& T, int32_t s, int32_t e) {
  const std::string_view arg = sub(s, e);
  const int32_t dot = s + static_cast<int32_t>(arg.find('.'));
  const int32_t p = whereis(sub(s, dot - 1), T.mode);
  const int32_t q = p > 0 ? whereis(sub(dot + 1, e), T.mode) : 0;
  if (p == 0 || q == 0) {
    zkverror("You need to predefine " + std::string(arg), errlev::kError);
    zkvcormsg(" " + T.text + " is not successfully parsed.", 4);
    return -1;
  }
  const int32_t t = append_interaction(arg, p, q);
  return t > 0 ? t : -1;
}

// An interaction inside an argument, s..e with its first outer "." at dot:
// the part after the "." is read (it may hold further interactions, so
// A.B.C is A joined with B.C), then the part before it, and the two joined.
int32_t read_interaction(Term& T, int32_t s, int32_t dot, int32_t e, int32_t depth) {
  const int32_t level = depth + 1;
  if (!push(T, level, -(dot + 1), e)) return 0;
  const int32_t right = read_term(T, dot + 1, e, level);
  if (right == 0) return 0;
  int32_t left = whereis(sub(s, dot - 1), T.mode);
  if (left == 0) {
    // A function is read from its start; a plain name must exist already.
    if (sub(s, dot - 1).find('(') == std::string_view::npos) {
      zkverror("Cannot find " + std::string(sub(s, dot - 1)) + " to form " + std::string(sub(s, e)), errlev::kError);
      return 0;
    }
    left = read_term(T, s, dot - 1, level, true);
    if (left == 0) return 0;
  }
  const int32_t t = append_interaction(sub(s, e), left, right);
  settle(T, level, t);
  return t;
}

// A component selection "name[n]" (or "name{n}").
int32_t read_component(Term& T, int32_t s, int32_t e, int32_t depth) {
  const std::string_view text = sub(s, e);
  const size_t b = text.rfind(text.back() == ']' ? '[' : '{');
  if (b == std::string_view::npos || b == 0) {
    failed_to_parse(text);
    return 0;
  }
  const int32_t lb = s + static_cast<int32_t>(b);
  int32_t a = whereis(sub(s, lb - 1), T.mode);
  if (a == 0 && sub(s, lb - 1).find('(') != std::string_view::npos)
    a = read_term(T, s, lb - 1, depth, true);
  if (a == 0) {
    failed_to_parse(text);
    return 0;
  }
  const Number n = read_number_at(lb + 1);
  if (!termtable::prepare_next(text)) {
    termtable::table_full();
    failed_to_parse(text);
    return 0;
  }
  if (nextfact(-27, a, n.ival, 0, 0, 0.0) != 0) {
    failed_to_parse(text);
    return 0;
  }
  return facode::nfact;
}

// Reserved names, and names that are not recognised.
int32_t read_reserved(int32_t s, int32_t e) {
  const std::string_view text = sub(s, e);
  if (text == "mv") {
    const int32_t t = termtable::append("mv_estimates");
    if (t > 0) inter(1, t) = -4;
    return t;
  }
  if (text == "mu") {
    const int32_t t = facode::nfact + 1;
    if (t > kv::kMaxFactors) {
      termtable::table_full();
      return 0;
    }
    // The traits were counted up to this entry: what was held under its
    // number moves one place on.
    if (facode::ntrt == t && t < kv::kMaxFactors) {
      ++facode::ntrt;
      alphacommon::factor(t + 1) = alphacommon::factor(t);
      facode::flevel(t + 1) = facode::flevel(t);
      inter(1, t + 1) = inter(1, t);
      facode::nlev(t + 1) = 0;
    }
    termtable::append("mu");
    inter(1, t) = -8;
    inter(3, t) = -1;
    facode::flevel(t) = 1;
    if (facode::ntrt == 0) facode::ntrt = 1;
    return t;
  }
  if (text == "Zero" || text == "zero") {
    const int32_t t = termtable::append(text);
    if (t > 0) {
      inter(1, t) = -39;
      facode::flevel(t) = 1;
    }
    return t;
  }
  const std::string_view head = text.substr(0, 5);
  if (head == "Zero_" || head == "Zero(" || head == "zero_" || head == "zero(") {
    const Number n = read_number_at(s + 5);
    const int32_t t = termtable::append(text);
    if (t > 0) {
      inter(1, t) = -39;
      facode::flevel(t) = n.ival;
    }
    return t;
  }
  if (text == "ma1") {
    const int32_t t = termtable::append("Moving Average");
    if (t > 0) {
      inter(1, t) = -6;
      facode::flevel(t) = -6;
    }
    return t;
  }
  if (text.find('(', 1) != std::string_view::npos) {
    zkverror("Unrecognised function in model term " + std::string(text), errlev::kWarning);
    if (!(text[0] >= 'a' && text[0] <= 'z')) zkverror("Model functions are all lower case!", errlev::kWarning);
    return 0;
  }
  if (text.substr(0, 2) == "HS") return 0;
  zkverror("Variable " + std::string(text) + " not yet defined", errlev::kWarning);
  unknown_name() = std::string(text);
  return 0;
}

// A variance-model function such as ar1(row), us(Trait), xfa2(5).
int32_t read_model_function(Term& T, int32_t s, int32_t open, int32_t rend, int32_t e,
                            int32_t level, const keywords::ModelKeyword& vm, int32_t first_end,
                            int32_t first_entry) {
  const std::string_view text = sub(s, e);
  const int32_t model = vm.model;
  int32_t order = vm.order;
  const int32_t p0 = open + 1;

  // On a number: the size is the number.
  if (uat(p0) <= '@') {
    const Number n = read_number_at(p0);
    const int32_t t = termtable::append(text);
    if (t == 0) return 0;
    inter(1, t) = -40;
    inter(2, t) = model;
    inter(4, t) = order;
    facode::flevel(t) = model == 31 ? n.ival + order : n.ival;
    return t;
  }

  // On a term: without an order in the keyword, "name,k" gives the order.
  // Only a comma outside the argument's own parentheses counts, so that
  // us(fac(x,3).A) keeps its argument whole.
  int32_t aend = rend;
  bool comma_after = false;
  if (order == 0 && at(aend) != ')') {
    for (int32_t q = aend; q >= p0; --q) {
      if (at(q) == '(' || at(q) == ')') break;
      if (at(q) == ',') {
        order = read_number_at(q + 1).ival;
        aend = q - 1;
        comma_after = true;
        break;
      }
    }
  }
  const std::string_view arg = sub(p0, aend);
  int32_t a = (aend == first_end && first_entry > 0) ? first_entry : whereis(arg, T.mode);
  if (a == 0 &&
      (arg.find('(') != std::string_view::npos || arg.find('.') != std::string_view::npos ||
       (!arg.empty() && (arg.back() == ']' || arg.back() == '}')))) {
    a = read_term(T, p0, aend, level, true);
    if (a == 0) return 0;
  }
  if (a == 0) {
    const bool trait =
        !arg.empty() && arg.size() <= 5 && std::string_view("Trait").substr(0, arg.size()) == arg;
    a = termtable::append(arg);
    if (a == 0) return 0;
    if (trait)
      make_trait(a);
    else
      zkverror("Unrecognised argument in " + std::string(text), errlev::kError);
  }

  switch (model) {
    case 20: {  // relationship from a pedigree
      if (inter(1, a) != -1)
        zkverror(
            "nrm() may only be used on a factor defined with  !P; not " + std::string(name_of(a)), errlev::kError);
      const int32_t t = termtable::append(text);
      if (t == 0) return 0;
      for (int32_t k = 1; k <= 4; ++k) inter(k, t) = inter(k, a);
      facode::flevel(t) = facode::flevel(a);
      facode::nlev(t) = 1;
      return t;
    }
    case 21: {  // giv3(x): the third relationship matrix
      if (!termtable::prepare_next(text)) {
        termtable::table_full();
        return 0;
      }
      inter(4, facode::nfact + 1) = order;
      if (nextfact(-2, a, 0, 0, 0, 0.0) != 0) {
        failed_to_parse(text);
        return 0;
      }
      return facode::nfact;
    }
    default:
      break;
  }
  if (model == 31 && order == 0 && comma_after) {  // rr(x,0)
    if (!termtable::prepare_next(text)) {
      termtable::table_full();
      return 0;
    }
    if (nextfact(-11, a, 0, 0, 0, 0.0) != 0) {
      failed_to_parse(text);
      return 0;
    }
    inter(2, facode::nfact) = 31;
    return facode::nfact;
  }
  const int32_t t = termtable::append(text);
  if (t == 0) return 0;
  inter(1, t) = -40;
  inter(2, t) = model;
  inter(3, t) = a;
  inter(4, t) = order;
  facode::flevel(t) = model == 31 ? facode::flevel(a) + order : facode::flevel(a);
  facode::nlev(t) = facode::nlev(a);
  return t;
}

// A design function such as pol(x,2), at(site,3), giv(id): its further
// arguments are read, then its first argument as a term, and nextfact
// appends the function's entry.
int32_t read_design_function(Term& T, int32_t s, int32_t open, int32_t rend, int32_t e,
                             int32_t level, const keywords::DesignName& dn, int32_t first_end,
                             int32_t first_entry) {
  const std::string_view text = sub(s, e);
  const int32_t f = dn.fcode;
  if (rend < open + 1) return 0;  // nothing between the parentheses

  if (f == -28) {  // out(n) or out(n,m): an outlier entry
    Number n = read_number_at(open + 1);
    int32_t m = 1;
    int32_t q = n.pos;
    if (at(q) != ',' && at(q + 1) == ',') ++q;
    if (at(q) == ',') m = read_number_at(q).ival;
    const int32_t t = termtable::append(text);
    if (t == 0) return 0;
    inter(1, t) = -28;
    inter(2, t) = m;
    inter(4, t) = n.ival;
    facode::flevel(t) = 1;
    return t;
  }

  // The arguments, separated by the last two outer commas.
  int32_t c_last = 0;
  int32_t c_mid = 0;
  for (int32_t q = open + 1, nest = 0; q <= rend; ++q) {
    const char c = at(q);
    if (c == '(')
      ++nest;
    else if (c == ')')
      --nest;
    else if (c == ',' && nest == 0) {
      c_mid = c_last;
      c_last = q;
    }
  }
  const int32_t a1_end = (c_mid > 0 ? c_mid : (c_last > 0 ? c_last : rend + 1)) - 1;
  const bool has2 = c_last > 0;
  const bool has3 = c_mid > 0;
  const int32_t a2_s = has3 ? c_mid + 1 : c_last + 1;
  const int32_t a2_e = has3 ? c_last - 1 : rend;

  const int32_t index = dn.code / 4;
  int32_t pre3 = index == 12 ? 1 : 0;  // and(
  int32_t pre4 = index == 8 ? 1 : 0;   // giv(, grm(
  double fac = 0.0;
  int32_t n1 = 0;
  int32_t n2 = 0;
  int32_t n3 = 0;
  double r = 0.0;

  // Second argument: a number, a level label, or an entry.
  if (has2) {
    if (a2_e < a2_s) return 0;
    if (uat(a2_s) <= '@') {
      const Number n = read_number_at(a2_s);
      n1 = n.ival;
      r = n.rval;
      fac = r;
    } else if (f == -22 || f == -23 || f == -15) {
      n1 = 1;
      fac = kv::kMissing;  // a level given by its label, resolved later
    } else {
      n1 = whereis(sub(a2_s, a2_e), T.mode);
      if (n1 == 0) return 0;
    }
    if (f == -12) {
      // and(x,r) keeps r as an integer and a power of ten, both 32-bit.
      const double ar = std::fabs(r);
      if (!(ar > 0.01 && ar < 1e9)) {
        failed_to_parse(text);
        return 0;
      }
      pre4 = static_cast<int32_t>(8.0 - std::log10(ar));
      pre3 = static_cast<int32_t>(std::pow(10.0, pre4) * r);
    } else {
      pre4 = n1;
    }
  }

  // Third argument: a number or an entry.
  if (has3) {
    n3 = 1;
    if (c_last + 1 > rend) return 0;
    if (uat(c_last + 1) <= '@') {
      const Number n = read_number_at(c_last + 1);
      n2 = n.ival;
      r = n.rval;
    } else {
      n2 = match_name(sub(c_last + 1, rend), T.mode, true);
      if (n2 == 0) return 0;
    }
  }

  // First argument, as a term of its own.
  if (a1_end < open + 1) return 0;
  int32_t a = (a1_end == first_end && first_entry > 0) ? first_entry : 0;
  if (a == 0) a = read_term(T, open + 1, a1_end, level);
  if (a == 0) return 0;

  if (!termtable::prepare_next(text)) {
    termtable::table_full();
    failed_to_parse(text);
    return 0;
  }
  const int32_t t = facode::nfact + 1;
  facode::faconst(t) = fac;
  inter(3, t) = pre3;
  inter(4, t) = pre4;
  if (nextfact(f, a, n1, n2, n3, r) != 0) {
    failed_to_parse(text);
    return 0;
  }
  return facode::nfact;
}

// A term whose name is followed by "(" at `open`.
int32_t read_function(Term& T, int32_t s, int32_t open, int32_t e, int32_t depth) {
  const std::string_view text = sub(s, e);

  // The argument region runs to the ")" that closes `open`; without one (a
  // term taken as delimited) to the term's end.
  int32_t close = 0;
  for (int32_t q = open, nest = 0; q <= e; ++q) {
    if (at(q) == '(') ++nest;
    if (at(q) == ')' && --nest == 0) {
      close = q;
      break;
    }
  }
  if (close > 0 && close < e) {
    failed_to_parse(text);
    return 0;
  }
  const int32_t rend = close > 0 ? close - 1 : e;

  const int32_t level = depth + 1;
  if (!push(T, level, open + 1, rend)) return 0;

  // The first argument is looked up at once; an unknown "A.B" of two named
  // parts becomes their interaction.
  const int32_t first_end = endarg(open, rend);
  const std::string_view first = sub(open + 1, first_end);
  int32_t first_entry = first.empty() ? 0 : whereis(first, T.mode);
  if (first_entry == 0 && !first.empty() && static_cast<unsigned char>(first[0]) >= 'A' &&
      first.find('.') != std::string_view::npos &&
      first.find_first_of("(, ") == std::string_view::npos) {
    first_entry = argument_interaction(T, open + 1, first_end);
    if (first_entry < 0) return 0;
  }

  // Whether a separator of the outermost argument list decides the kind:
  // a function whose first argument is settled at once is recognised before
  // its further arguments are scanned.
  bool separator_at_level1 = false;
  if (level == 1) {
    const bool at_once =
        first_entry > 0 &&
        (first_end + 1 == T.end || (at(first_end + 1) == ',' &&
                                    sub(first_end + 1, T.end).find('.') == std::string_view::npos));
    separator_at_level1 = !at_once && find_outer(open + 1, rend, ", ") > 0;
  }

  // Which function: a short form, a name that is always a design function,
  // a variance-model keyword, then the other design-function names.
  keywords::DesignName dn;
  keywords::ModelKeyword vm;
  if (open == s + 1) dn = keywords::short_form(text);
  if (dn.code == 0) {
    if (!keywords::always_design(text)) {
      if (text.substr(0, 4) == "ma1(")
        zkverror("Design function ma1(.) is now treated as a Variance Function", errlev::kNotice);
      if (!separator_at_level1 && sub(s, e - 1).find('(') != std::string_view::npos)
        vm = keywords::model_keyword(text);
    }
    if (!vm.found) dn = keywords::design_name(text);
  }

  int32_t t = 0;
  if (vm.found && vm.paren == open - s)
    t = read_model_function(T, s, open, rend, e, level, vm, first_end, first_entry);
  else if (dn.code != 0 && dn.length == open - s + 1)
    t = read_design_function(T, s, open, rend, e, level, dn, first_end, first_entry);
  else
    t = read_reserved(s, e);
  settle(T, level, t);
  return t;
}

// Reads the term at s..e (already looked up when looked_up is true) and
// returns its entry, 0 when it cannot be read (the messages are out).
int32_t read_term(Term& T, int32_t s, int32_t e, int32_t depth, bool looked_up) {
  if (e < s || T.refused) return 0;
  if (!looked_up) {
    if (int32_t t = whereis(sub(s, e), T.mode)) return t;
  }
  // Inside an argument, "." before a name joins two terms.
  if (depth > 0) {
    for (int32_t q = s + 1, nest = 0; q < e; ++q) {
      const char c = at(q);
      if (c == '(')
        ++nest;
      else if (c == ')')
        --nest;
      else if (c == '.' && nest == 0 && uat(q + 1) >= 'A')
        return read_interaction(T, s, q, e, depth);
    }
  }
  const char last = at(e);
  if (last == ']' || last == '}') return read_component(T, s, e, depth);
  const std::string_view text = sub(s, e);
  const size_t open = text.find('(');
  if (open != std::string_view::npos && open > 0)
    return read_function(T, s, s + static_cast<int32_t>(open), e, depth);
  return read_reserved(s, e);
}

// ---------------------------------------------------------------- pickds steps

// Code of a term found by lookup, by mode.
int32_t found_code(int32_t t, int32_t mode) {
  if (mode == pickds_mode::kThird) return inter(3, t) + 1;
  if (mode == pickds_mode::kSize) return facode::flevel(t);
  return t;
}

int32_t with_sign(int64_t v, int32_t sign) {
  v *= sign;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// A number in place of a term.  Without isgamm it must be an
// integer; with it, a real is stored in gammas(2500) and code is 0.
int32_t read_number(int32_t& code, int32_t& pos, int32_t sign) {
  code = 0;
  if (!is_digit(at(pos))) return 1;
  int32_t p = pos;
  double v = 0.0;
  for (; is_digit(at(p)); ++p) v = 10.0 * v + (at(p) - '0');

  if (!facode::isgamm) {
    const char c = at(p);
    if (c == '.' || c == 'e' || c == 'E' || c == 'd' || c == 'D') {
      std::string ctx;
      for (int32_t i = p - 4; i <= p + 4; ++i) ctx += at(i);
      to_screen_and_listing(" Unexpected value [" + ctx +
                            "]. Maybe !r is missing from the model line.");
      return 1;
    }
    pos = p - 1;
    code = with_sign(static_cast<int64_t>(std::min(v + 1.0e-8, 2147483647.0)), sign);
    return 0;
  }

  int32_t decimals = 0;
  if (at(p) == '.') {
    for (++p; is_digit(at(p)); ++p) {
      v = 10.0 * v + (at(p) - '0');
      --decimals;
    }
  }
  const char c = at(p);
  if ((c == 'e' || c == 'E' || c == 'd' || c == 'D') &&
      (is_digit(at(p + 1)) || at(p + 1) == '+' || at(p + 1) == '-')) {
    int32_t esign = 1;
    int32_t ex = 0;
    for (++p; is_digit(at(p)) || at(p) == '+' || at(p) == '-'; ++p) {
      if (at(p) == '-')
        esign = -1;
      else if (is_digit(at(p)))
        ex = std::min(ex * 10 + (at(p) - '0'), 999);
    }
    v *= kv::sp(static_cast<float>(std::pow(10.0, esign * ex)));
  }
  pos = p - 1;
  facode::gammas(kv::kMaxGammas) = sign * v * std::pow(10.0, decimals);
  return 0;
}

void invalid_term(int32_t s, int32_t e) {
  units::write_line(units::kListing, " Error: \"" + std::string(sub(s, e)) +
                                         "\" is not a valid/complete model term");
}

// The term's extent.  end: last character of its text (at most 48
// characters, or further over blanks inside parentheses); last: where pos
// is left.  False after the message when its parentheses cannot be read.
bool delimit(int32_t pos, int32_t mode, int32_t& end, int32_t& last) {
  int32_t e = pos;
  while (e <= kLineLen && at(e) != ' ') ++e;
  --e;
  if (e > pos && at(e) == ',') --e;
  for (int32_t i = pos; i <= e; ++i)
    if (at(i) == '~') {
      e = std::max(pos, i - 1);
      break;
    }
  if (e > pos + kNameLen - 1)
    units::write_line(units::kListing, " Warning: Model term name \"" + std::string(sub(pos, e)) +
                                           "\" is too long.");
  end = std::min(e, pos + kNameLen - 1);

  if (sub(pos, e).find_first_of("()") != std::string_view::npos) {
    // Parentheses may enclose blanks: each "(" reaches to the next ")".
    int32_t nest = 0;
    for (int32_t i = pos; i <= end; ++i) {
      const char c = at(i);
      if (c == '(') {
        ++nest;
        const int32_t j = next_close(i);
        if (j == 0) {
          invalid_term(pos, e);
          return false;
        }
        end = std::max(end, j);
      } else if (c == ')') {
        --nest;
        if (nest > 0) end = std::max(end, next_close(i));
      }
    }
    if (nest != 0 && !(nest == 1 && at(end) == ')') && mode == pickds_mode::kModel) {
      if (whereis(sub(pos, end), mode) == 0) {
        // One level left open: what follows may close it, but not a name.
        bool closed = false;
        while (nest == 1 && end < kLineLen) {
          const char c = at(end + 1);
          if (is_letter(c)) break;
          ++end;
          if (c == ')') {
            closed = true;
            break;
          }
        }
        if (!closed) {
          invalid_term(pos, end);
          return false;
        }
      }
    }
  }
  last = std::max(e, end);

  // The first separator inside the parentheses, when it is a blank, becomes
  // a comma, so "fac(x 3)" is the term "fac(x,3)".
  for (int32_t i = pos; i <= end; ++i) {
    if (at(i) == ',') break;
    if (at(i) == ' ') {
      line()[i] = ',';
      break;
    }
  }
  return true;
}

}  // namespace

int32_t pickds(int32_t& code, int32_t& pos, int32_t mode) {
  code = 0;
  int32_t sign = 1;
  if (pos < 1) pos = 1;

  // 1. Separators and the sign.
  for (;; ++pos) {
    if (pos > kLineLen) {
      pos = kLineLen;
      return 0;
    }
    const char c = at(pos);
    if (c == ' ') {
      if (rest_blank(pos)) return 0;
      continue;
    }
    if (c == '~') return 0;
    if (c == ',') {
      if (rest_blank(pos + 1)) {
        // ", " at the end of the line: the list goes on on the next one.
        int32_t stream = units::kJob;
        if (kv::seam::gtline(stream) != 0) return 1;
        pos = 0;
      }
      continue;
    }
    if (c == '-') {
      sign = -1;
      continue;
    }
    if (c == '+') {
      line()[pos] = ' ';
      continue;
    }
    break;
  }

  // 2. A number.
  if (uat(pos) < '@') return read_number(code, pos, sign);

  // 3-4. The term's text; a structure keyword is decoded from it.
  if (mode == pickds_mode::kStructure) {
    int32_t e = pos;
    while (e <= kLineLen && at(e) != ' ' && at(e) != '~') ++e;
    --e;
    if (e > pos && at(e) == ',') --e;
    const keywords::StructureCode sc = keywords::structure_keyword(sub(pos, e));
    pos = e;
    code = with_sign(sc.code, sign);
    return sc.found ? 0 : 1;
  }
  int32_t end = 0;
  int32_t last = 0;
  if (!delimit(pos, mode, end, last)) return 1;

  Term T;
  T.mode = mode;
  T.start = pos;
  T.end = end;
  T.text = std::string(sub(pos, end));
  T.stack[0] = {static_cast<int16_t>(pos), static_cast<int16_t>(end), 0};

  // 5. The whole text may name an entry.
  if (int32_t t = whereis(T.text, mode)) {
    code = with_sign(found_code(t, mode), sign);
    pos = last;
    return 0;
  }
  if (mode == pickds_mode::kLookup) {
    zkvcormsg(" " + T.text + " is not successfully parsed.", 4);
    return 1;
  }

  // 6. An operator outside parentheses ends the term; the caller joins.
  int32_t e = end;
  if (const int32_t op = find_outer(pos + 1, end, "./|"); op > 0) {
    e = op - 1;
    last = e;
    if (int32_t t = whereis(sub(pos, e), mode)) {
      code = with_sign(found_code(t, mode), sign);
      pos = last;
      return 0;
    }
  }

  // 7-10. Build it.
  const int32_t t = read_term(T, pos, e, 0, true);
  if (t == 0) return 1;
  code = with_sign(t, sign);
  pos = last;
  return 0;
}
