// Variance-structure lines (getstr) and the shared letter, equate, value
// and name readers; see strline.h.  Reads and blanks alphacommon::line,
// reads further value lines through indpv, reads the term tables through
// pickds, workin::ngamma (through the vectors), worklg::debug2,
// workin::dvmdlu and workch::smodel; writes the record, the parameter
// vectors (one append at the end of a line), the data matrix when it
// serves as scratch, the name store and workch::errtxt.
#include "varstruct/strline.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "covmodels/usmodels.h"
#include "jobparse/readers.h"
#include "jobparse/gtline.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "jobparse/pickds.h"
#include "varstruct/starte.h"

namespace {

using kv::sp;
using kv::ffmt::I;
using kv::ffmt::I0;
namespace units = kv::units;

constexpr int32_t kExamined = 2048;  // characters of a structure line looked at
constexpr int32_t kCodeFixed = 4;
constexpr int32_t kCodeZero = 2;
constexpr int32_t kCodeUnconstrained = 3;
constexpr int32_t kCodePositive = 1;
constexpr int32_t kTypeV = 1;
constexpr int32_t kTypeG = 2;

kv::JobLine& line() { return alphacommon::line; }
char at(int32_t i) { return i >= 1 && i <= kv::kJobLineLength ? line()[i] : ' '; }
int64_t tri(int64_t n) { return varpar::triangle(n); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void both(const std::string& s) {
  units::write_line(units::kScreen, s);
  units::write_line(units::kListing, s);
}

// Position of the first form of a qualifier, else of the second (0 absent).
int32_t find2(std::string_view a, std::string_view b) {
  const std::string_view head = line().sub(1, kExamined);
  auto p = head.find(a);
  if (p == std::string_view::npos) p = head.find(b);
  return p == std::string_view::npos ? 0 : static_cast<int32_t>(p) + 1;
}

// Letter codes after a two-character qualifier (setrgmstr, settgamma).
void letters(std::string_view map, kv::IntView codes, int32_t pos, int32_t& next,
             int32_t& last) {
  int32_t count = 0;
  int32_t p = pos + 2;
  for (;; ++p) {
    const char c = at(p);
    if (c == '!') {
      line().blank_range(pos, p - 1);
      return;
    }
    if (static_cast<unsigned char>(c) <= ' ') {
      line().blank_range(pos, p);
      return;
    }
    if (is_digit(c)) {
      count = std::min(count * 10 + (c - '0'), 100000);
      continue;
    }
    const auto m = map.find(c);
    if (m == std::string_view::npos) continue;
    const int32_t code = static_cast<int32_t>(m + 2) / 2;
    for (int32_t r = 0; r < std::max(count, 1); ++r, ++next)
      if (next >= 1 && next <= codes.size()) codes(next) = code;
    last = code;
    count = 0;
  }
}

}  // namespace

void setrgmstr(kv::IntView codes, int32_t pos, int32_t& next, int32_t& last) {
  if (at(pos + 2) != ' ') last = kCodePositive;
  letters("PpZzUuFfffffffHh", codes, pos, next, last);
}

void settgamma(kv::IntView codes, int32_t pos, int32_t& next, int32_t& last) {
  letters("VvGgRrCcPpLl", codes, pos, next, last);
}

int32_t equate_base(kv::IntView groups, int32_t ndefined) {
  int32_t base = 0;
  for (int32_t i = 1; i <= std::min<int64_t>(ndefined, groups.size()); ++i)
    base = std::max(base, groups(i));
  return base;
}

int32_t equate_string(kv::IntView groups, int32_t pos, int32_t next, int32_t base) {
  auto put = [&](int32_t g) {
    ++next;
    if (next >= 1 && next <= groups.size()) groups(next) = g;
  };
  int32_t p = pos + 2;
  if (at(p) == '%') {
    base = 0;
    ++p;
  }
  auto ends = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  if (at(p) == '*') {
    // Count form: counts and letters, "." for ungrouped parameters.
    ++p;
    int32_t count = 0;
    for (; !ends(at(p)); ++p) {
      const char c = at(p);
      if (is_digit(c)) {
        count = count * 10 + (c - '0');
        if (count >= 1000) break;
        continue;
      }
      const int32_t reps = std::max(count, 1);
      count = 0;
      int32_t g = -1;
      if (c == '.') g = 0;
      if (c >= 'A' && c <= 'Z') g = base + (c - 'A' + 1);
      if (c >= 'a' && c <= 'z') g = base + (c - 'a' + 1);
      if (g < 0) continue;
      for (int32_t r = 0; r < reps; ++r) put(g);
    }
  } else {
    // Character form: one character per parameter, ":" fills a range.
    char prev = 0;
    for (; !ends(at(p)); ++p) {
      const char c = at(p);
      if (c == ':' && prev != 0 && !ends(at(p + 1))) {
        const char to = at(++p);
        for (int32_t k = prev + 1; k <= to; ++k) put(k - 48 > 0 ? base + (k - 48) : 0);
        prev = to;
        continue;
      }
      put(c - 48 > 0 ? base + (c - 48) : 0);
      prev = c;
    }
  }
  line().blank_range(pos, std::min(p, kv::kJobLineLength));
  return next;
}

int32_t seteqgam(kv::IntView groups, int32_t pos, int32_t next, int32_t ndefined) {
  return equate_string(groups, pos, next, equate_base(groups, ndefined));
}

int32_t invals(kv::JobLine& ln, int32_t pos, kv::RealView values, int32_t& lastnz,
               int32_t count, int32_t* nread, int32_t end) {
  if (const int32_t bang = ln.index("!"); bang > 0) ln.blank_range(bang, kv::kJobLineLength);
  lastnz = 0;
  if (nread != nullptr) *nread = 0;
  const int32_t wanted = count;
  count = static_cast<int32_t>(std::min<int64_t>(count, values.size()));
  for (int32_t i = 1; i <= count; ++i) {
    if (pos > end || ln.blank_between(pos, end)) return 0;
    const int32_t before = pos;
    int32_t ival = 0;
    double rval = 0.0;
    inintr(ln, pos, ival, rval);
    int32_t w = before;
    while (w < end && (ln[w] == ' ' || ln[w] == ',')) ++w;
    const std::string_view word = ln.sub(w, ln.next_blank(w) - 1);
    // Not a number: nothing read, or a word read as a missing value that
    // is none of the marks of one.
    if (pos < before || (rval == kv::kMissing && word != "NA" &&
                         word.find_first_of("ABCDFGHIJKLMNOPQRSTUVWXYZabcdfghijklmnopqrstuvwxyz") != std::string_view::npos))
      return w;
    values(i) = rval;
    if (rval != 0.0) lastnz = i;
    if (nread != nullptr) *nread = i;
  }
  if (count == wanted && pos >= 0 && pos < end && ln.sub(pos + 1, end).find_first_not_of(" ,") != std::string_view::npos)
    return -1;
  return 0;
}

int32_t strstr(kv::IntView table, int32_t structno, const kv::Text<24>& name, int32_t ld) {
  kv::StructEntry rec(table, structno, ld);
  const std::string key(name.sub(1, 8));
  const kv::Text<8> key8(key);
  int32_t& count = workin::strucstrgs(1);
  if (rec.namemode() == -1) {
    for (int32_t i = 1; i <= count; ++i) {
      if (!(workch::strucstrg(i) == key8)) continue;
      const kv::StructEntry from(table, workin::strucstrgs(i + 1), ld);
      for (int32_t w = 0; w < 9; ++w) rec.data()[w] = from.data()[w];
      return 0;
    }
    workch::errtxt = "Structure name " + std::string(key8.trimmed()) + " not found";
    return 1;
  }
  if (count >= kMaxStructNames) {
    workch::errtxt = "Too many named structures: " + std::string(key8.trimmed());
    return 1;
  }
  ++count;
  workch::strucstrg(count) = key8;
  workin::strucstrgs(count + 1) = structno;
  return 0;
}

namespace {

// What the qualifiers of a line ask for.
struct Quals {
  bool forced_old = false;  // !B, !V or !S2= without a residual variance
  int32_t B = 0;            // band or factor count of !B / !V
  double P = 0.0;           // range value of !P
  int32_t m = 0;            // !+ : values on the following lines
  bool plus = false;
  bool s2 = false;          // !S2= given
  bool s2fixed = false;     // written "!S2=="
  double S = 0.0;           // the !S2= value when no residual variance takes it
  bool s2res = false;       // the !S2= value goes to the residual variance
  int32_t gnext = 1, glast = 0;  // !G letters: next slot, last code
  bool gseen = false;
  int32_t tnext = 1, tlast = 0;  // !T letters
  bool tseen = false;
  int32_t eqlast = 0;       // last slot given by the "!=" string
  int32_t given = 0;        // starting values written for the line (keyword form)
};

using Staged = varpar::Staging;

int32_t fail_text(const std::string& s) {
  workch::errtxt = s;
  return 1;
}

// Where the structure line being read stands, kept before the value lines
// after it are read.
std::string line_place;
// The last position of what the line itself gives (the reader pads it).
int32_t items_end = kv::kJobLineLength;

// " Error: <file> line <n>: <what>." for the structure line being read.
std::string located(const std::string& what) { return gtline_error(what, line_place); }

int32_t fail_both(const std::string& s) {
  both(s);
  return fail_text(s);
}

// Reads the next number of the line from pos; false when none stands there.
bool read_number(int32_t& pos, double& value) {
  const int32_t before = pos;
  int32_t ival = 0;
  inintr(line(), pos, ival, value);
  return pos >= before;
}

std::string line_text(int32_t n) { return std::string(line().sub(1, n)); }

// invals on the structure line: a word among the starting values that is
// not a number, or more values than the model takes, fails the line instead
// of leaving values to be taken from the lines after it, or dropped.
int32_t line_values(int32_t pos, kv::RealView values, int32_t& lastnz, int32_t count, int32_t* nread = nullptr) {
  const int32_t bad = invals(line(), pos, values, lastnz, count, nread, items_end);
  if (bad > 0)
    return fail_both(located("the starting value " + std::string(line().sub(bad, line().next_blank(bad) - 1)) +
                             " is not a number"));
  if (bad < 0)
    return fail_both(located("the structure line gives more starting values than the " + std::to_string(count) +
                             " its model takes"));
  return 0;
}

// Steps 1 to 17: the qualifiers, found, read and blanked.
int32_t scan_qualifiers(GetstrArgs& a, Quals& q, Staged& st, int32_t& end_items) {
  kv::StructEntry& r = a.rec;
  r.namelen() = 0;
  for (int32_t* w = r.data() + 12; w < r.data() + 16; ++w) *w = 0;
  if (a.name != nullptr) a.name->clear();
  int32_t text_end = line().index(std::string(13, ' '));
  if (text_end == 0 || text_end > kExamined) text_end = kExamined;
  end_items = text_end;
  auto lower = [&](int32_t p) { end_items = std::min(end_items, p); };
  const int32_t defined = a.par.defined();

  // 2. Equate string.
  if (const int32_t p = find2("!=", "!="); p > 0)
    q.eqlast = equate_string(st.blk.groups(), p, 0,
                             equate_base(a.par.groups, defined));

  // 3. !B n: a band or factor count, old form.
  if (const int32_t p = find2("!B", "!b"); p > 0) {
    lower(p);
    int32_t pos = p + 2;
    double v = 0.0;
    if (!read_number(pos, v) || v == kv::kMissing) return fail_text("Cannot read !B value");
    q.B = static_cast<int32_t>(v);
    line().blank_range(p, std::max(p + 3, pos));
    q.forced_old = true;
  }

  // 4. !USE name, else !NAM name.
  {
    int32_t len = 0;
    kv::Text<24> buf;
    aioptions::OptionArgs oa;
    oa.str = &buf;
    oa.lenout = &len;
    if (aioptions::option("!USE!use", 4, 1, oa) != 0) {
      r.namelen() = len;
      r.namemode() = -1;
    } else {
      len = 0;
      if (aioptions::option("!NAM!nam", 4, 1, oa) != 0) r.namelen() = len;
      r.namemode() = r.namelen();
    }
    if (a.name != nullptr) *a.name = buf;
  }

  // 5. !V n: old form with n + 1 factors.
  if (const int32_t p = find2("!V", "!v"); p > 0) {
    lower(p);
    int32_t pos = p + 2;
    double v = 0.0;
    if (!read_number(pos, v) || v == kv::kMissing) return fail_text("Cannot read !V value");
    q.B = static_cast<int32_t>(v) + 1;
    line().blank_range(p, std::max(p + 3, pos));
    q.forced_old = true;
  }

  // 6-7. Type and constraint letters.
  if (const int32_t p = find2("!T", "!t"); p > 0) {
    lower(p);
    q.tseen = true;
    settgamma(st.blk.types(), p, q.tnext, q.tlast);
  }
  if (const int32_t p = find2("!G", "!g"); p > 0) {
    lower(p);
    q.gseen = true;
    setrgmstr(st.blk.codes(), p, q.gnext, q.glast);
  }

  // 8-9. !A (factor values) and !C.
  auto flag = [&](std::string_view u, std::string_view l, int32_t& field) {
    if (const int32_t p = find2(u, l); p > 0) {
      lower(p);
      field = 1;
      line().blank_range(p, line().next_blank(p) - 1);
    }
  };
  flag("!A", "!a", r.fatype());
  flag("!C", "!c", r.qval());

  // 10-11. !N n and !SUB n.
  if (const int32_t p = find2("!N", "!n"); p > 0) {
    lower(p);
    r.qval() = aioptions::option("!N!n", 2, -1);
  }
  if (const int32_t p = find2("!SUB", "!SUB"); p > 0) {
    lower(p);
    r.qval() = aioptions::option("!SUB!SUB", 4, -1);
  }

  // 12-13. !P (range value and order digit) and !F (order digit).
  r.option() = 1;
  if (const int32_t p = find2("!P", "!p"); p > 0) {
    lower(p);
    if (at(p + 2) >= '1' && at(p + 2) <= '9') r.option() = at(p + 2) - '0';
    q.P = dpoptn("!P!p", 2, 0.5);
    line().blank_range(p, p + 2);
  }
  if (const int32_t p = find2("!F", "!f"); p > 0) {
    lower(p);
    if (at(p + 2) >= '1' && at(p + 2) <= '9') r.option() = at(p + 2) - '0';
    line().blank_range(p, p + 2);
  }

  // 14. !+ m: values on the following lines.
  if (const int32_t p = find2("!+", "!+"); p > 0) {
    lower(p);
    int32_t pos = p + 2;
    double v = 0.0;
    if (!read_number(pos, v) || v == kv::kMissing) return fail_text("Cannot read !+ value");
    q.m = std::max(static_cast<int32_t>(v), 0);
    q.plus = true;
    line().blank_range(p, std::max(p + 3, pos));
  }

  // 15. !S2= value: the residual variance, or the scale of the line.
  if (const int32_t p = find2("!S2=", "!s2="); p > 0) {
    lower(p);
    q.s2 = true;
    q.s2fixed = at(p + 4) == '=';
    int32_t pos = p + (q.s2fixed ? 5 : 4);
    double v = 0.0;
    if (!read_number(pos, v) || v == kv::kMissing) return fail_text("Cannot read !S2= value");
    q.S = v;
    if (a.residx >= 1) {
      q.s2res = true;
    } else {
      r.scalep() = q.s2fixed ? kCodeFixed : kCodePositive;
      q.forced_old = true;
    }
    line().blank_range(p, std::max(p + 3, pos));
  }

  // 16. !SIN n: the singular factor.
  {
    const int32_t n = aioptions::option("!SIN!sin", 4, 1);
    r.sfactor() = n != 0 ? n + 1 : 1;
  }

  // 17. Nothing else may be left.
  if (const int32_t p = line().sub(1, kExamined).find('!') != std::string_view::npos
                            ? line().index("!")
                            : 0;
      p > 0) {
    const std::string text = " Error: Unrecognised qualifier " +
                             std::string(line().sub(p, p + 3)) + " in Variance Structure line";
    units::write_line(units::kListing, text);
    units::write_line(units::kListing, "");
    units::write_line(units::kListing, line_text(76));
    units::write_line(units::kScreen, text);
    units::write_line(units::kScreen, "");
    units::write_line(units::kScreen, line_text(76));
    return fail_text(text);
  }
  return 0;
}

}  // namespace

namespace {

// " Invalid structure: " with the line read so far and words 1 to 3.
int32_t invalid_structure(const GetstrArgs& a, int32_t pos) {
  const std::string text = " Invalid structure: " + line_text(pos);
  units::write_line(units::kScreen, text);
  units::write_line(units::kScreen, I(a.rec.size(), 8) + I(a.rec.npar(), 8) +
                                        I(a.rec.model(), 8));
  return fail_text(text);
}

// A negative count of correlation parameters: words 1 to 6 and the line.
int32_t confused(const kv::StructEntry& r) {
  std::string text = " Confused in Variance Structure: ";
  for (int32_t w = 0; w < 6; ++w) text += I(r.data()[w], 6);
  return fail_both(text + std::string(line().sub(1, 60)));
}

int32_t s2_not_allowed() {
  return fail_both(" !S2= qualifier not allowed here: " + std::string(line().sub(1, 40)) +
                   " ...");
}

// Reads m values from the following job lines into slots from..from+m-1.
int32_t values_from_next_lines(GetstrArgs& a, Staged& st, int64_t from, int32_t m) {
  if (m <= 0) return 0;
  kv::RealView v = st.values_from(from, m);
  return v.size() > 0 ? indpv(v, static_cast<int32_t>(v.size()), a.infile) : 0;
}

// Keyword form: structure code, parameter count and option from the model
// code.  Returns -1 when the line fails, else 0 with k set, or 1 when the
// line goes on by the old-form rules (IDEN, AINV, GIV).
int32_t keyword_form(GetstrArgs& a, Quals& q, Staged& st, int32_t mcode, int32_t pos,
                     int32_t& k, int32_t n, int32_t N, int32_t& cls, int32_t& bp,
                     bool star) {
  kv::StructEntry& r = a.rec;
  cls = mcode / 10000;
  const int32_t order = (mcode / 100) % 100;
  const int32_t model = mcode % 100;
  const int32_t ord = order == 0 ? 1 : order;
  const int32_t b = cls == 2 ? 1 : cls == 3 ? n : cls == 4 ? 2 : cls == 5 ? 3 : cls == 6 ? 4 : 0;
  if (worklg::debug2)
    units::write_line(workin::dvmdlu, " AIDSTR model" + I(model, 4) + " order" + I(order, 4) +
                                          " class" + I(cls, 3));
  auto distance = [&](int32_t c, int32_t metric, bool negative) {
    r.model() = 6;
    k = b + c;
    if (q.P > sp(0.1f))
      r.option() = static_cast<int32_t>((negative ? -100.0 : 100.0) * q.P);
    else
      r.option() = metric;
  };
  auto kriging = [&](std::string_view word) {
    units::write_line(units::kListing, " Warning: Kriging Model " + std::string(word) +
                                           " does not have a smooth Likelihood function");
    units::write_line(units::kListing, "because of the range paramter.");
  };
  int32_t old = 0;  // 1: carry on with the old-form rules
  switch (model) {
    case 0:
      r.model() = cls == 3 ? 8 : 0;
      if (cls == 2) r.npar() = 1;  // the V mark
      old = 1;
      break;
    case 1: r.model() = 1; k = b + std::min(ord, 3); break;
    case 2: r.model() = 2; k = b + std::min(ord, 2); break;
    case 3: r.model() = 3; k = b + 2; break;
    case 4: r.model() = 5; k = b + 1; break;
    case 5: r.model() = 5; k = b + n - 1; break;
    case 6: r.model() = 5; k = b + static_cast<int32_t>(std::min<int64_t>(tri(n - 1), 99999)); break;
    case 7: r.model() = 7; k = b + ord; break;
    case 8: r.model() = 14; k = b + std::min(ord, 2); break;
    case 9: case 14: distance(1, 3, true); break;
    case 10: case 12: case 16: distance(model == 16 ? 2 : 1, 1, false); break;
    case 11: case 13: case 17: distance(model == 17 ? 2 : 1, 2, false); break;
    case 15: distance(std::min(ord, 2), 4, false); r.option() = 4; kriging("ISP"); break;
    case 18: distance(std::min(ord, 2), 6, false); r.option() = 6; kriging("LIN"); break;
    case 19: distance(std::min(ord, 2), 7, false); r.option() = 7; kriging("LVR"); break;
    case 22: distance(std::min(ord, 2), 5, false); r.option() = 5; kriging("SPH"); break;
    case 23: distance(std::min(ord, 5), 9, false); r.option() = 9; break;
    case 20: r.model() = -2; old = 1; break;
    case 21: r.model() = -(ord + 2); old = 1; break;
    case 24: r.model() = 8; k = n; r.option() = 1; break;
    case 25: r.model() = 9; k = static_cast<int32_t>(std::min<int64_t>(tri(n), 99999)); r.option() = 1; break;
    case 26: {
      const int32_t qq = std::min(N - 1, ord);
      r.model() = 10;
      r.fatype() = 1;
      k = N * (qq + 1);
      r.option() = qq;
      break;
    }
    case 27: {
      const int32_t o = order == 0 ? n : std::min(n - 1, ord) + 1;
      r.model() = 11;
      k = static_cast<int32_t>(std::min<int64_t>(tri(n), 99999));
      r.option() = cls == 6 && order != 0 ? -o : o;
      break;
    }
    case 28:
      r.model() = 12;
      k = static_cast<int32_t>(std::min<int64_t>(tri(n), 99999));
      r.option() = std::min(n - 1, ord) + 1;
      break;
    case 29: {
      const int32_t qq = std::min(n - 1, ord);
      r.model() = 13;
      r.fatype() = 1;
      k = N * (qq + 1);
      r.option() = qq;
      break;
    }
    case 31: {
      const int32_t qq = std::min(std::max(ord, 1), n);
      r.model() = 15;
      r.fatype() = 1;
      k = (N - qq) * (qq + 1);
      r.option() = qq;
      break;
    }
    case 32: r.model() = 0; k = 0; r.option() = std::min(n - 1, ord); break;
    case 33: r.model() = 0; k = 0; r.option() = 1; break;
    default:  // RRNK and numbers outside the list name no structure
      invalid_structure(a, pos);
      return -1;
  }

  // Field 5: the parameters that are not class variances.
  const int32_t bprime = cls == 2 ? 1 : cls == 3 ? n : cls == 4 ? 2 : cls == 5 ? 3 : 0;
  if (old) {
    // Counted by the old-form rules; field 5 follows from that count.
    if (model == 0 && cls == 1) st.val(1) = 0.0;
    bp = model == 0 && cls == 3 ? -1 : bprime;
    return 1;
  }
  r.ncorr() = cls >= 6 || (model >= 24 && model <= 32) ? 0 : k - bprime;
  if (r.ncorr() < 0) {
    confused(r);
    return -1;
  }
  // Initial values from the line, the rest from the following lines.
  if (k > a.par.room()) return 0;  // fails at the finish, before anything is read
  for (int32_t i = 1; i <= k; ++i) st.val(i) = 0.0;
  if (!star) {
    int32_t l = 0;
    int32_t nread = 0;
    if (line_values(pos + 1, st.values_from(1, k), l, k, &nread) != 0) return -1;
    if (st.val(1) == kv::kMissing) {
      st.val(1) = sp(0.1f);
    } else {
      int32_t m = q.m;
      if (l + m < k) m = k - l;
      m = std::min(m, k);
      if (l + m > k) l = k - m;
      const int32_t got = values_from_next_lines(a, st, l + 1, m);
      if (got > m) {
        fail_both(located("the structure line gives more starting values than the " + std::to_string(k) +
                          " its model takes"));
        return -1;
      }
      q.given = got > 0 ? l + got : nread;
    }
  }
  return 0;
}

}  // namespace

namespace {

// Old form: the parameter count of structure code `code` and its values
// from the line and the following lines.  Returns 1 when the line fails.
int32_t old_form(GetstrArgs& a, Quals& q, Staged& st, int32_t pos, int32_t code, bool star,
                 int32_t n, int32_t& k, bool keyword) {
  kv::StructEntry& r = a.rec;
  const bool held = r.scalep() > 0;  // a !S2= scale held for this line
  if (!star) {
    int32_t p = pos + 1;
    for (int32_t i = 1; i <= 3; ++i) {
      double v = 0.0;
      if (!read_number(p, v)) return fail_text("Cannot read the initial values");
      st.val(i) = v;
    }
  }
  const double v = a.datamat.size() >= 1 ? a.datamat(1) : 0.0;
  const double D = a.residx >= 1 ? v * sp(0.35f) : v * sp(0.02f);
  const double v1 = st.val(1), v2 = st.val(2), v3 = st.val(3);
  const int32_t room = a.par.room();

  if (code == 0 && r.npar() == 1) {  // identity with its own variance
    k = 1;
    if (v1 == 0.0) st.val(1) = D;
  } else if (code <= 0) {
    if (held) return s2_not_allowed();
    k = v1 == 0.0 ? 0 : 1;
  } else if (code <= 4 || code == 6) {
    bool drop = true;
    if (held) {
      k = v2 != 0.0 ? 3 : 2;
      drop = false;
    } else if (!q.plus) {
      if (v3 != 0.0) {
        k = n + 2;
        int32_t p = pos + 1;
        for (int32_t i = 1; i <= k; ++i) {
          double x = 0.0;
          if (!read_number(p, x)) {
            const std::string w =
                " Warning: failed to read initial values from " + std::string(line().sub(1, 60));
            units::write_line(units::kListing, w);
            units::write_line(units::kScreen, w);
            break;
          }
          st.val(i) = x;
        }
      } else {
        k = 2;
      }
    } else if (q.m > n) {
      k = q.m;
      values_from_next_lines(a, st, k - q.m + 1, q.m);
    } else if (q.m == n) {
      k = v2 == 0.0 ? q.m + 1 : q.m + 2;
      values_from_next_lines(a, st, k - q.m + 1, q.m);
    } else {
      k = v2 == 0.0 ? 1 : 2;
      drop = false;
    }
    if (drop && k >= 1 && st.val(k) == 0.0) --k;
  } else if (code == 5) {
    int32_t l = 0;
    const int32_t most = static_cast<int32_t>(std::min<int64_t>(tri(n), room + 1));
    if (!star && line_values(pos + 1, st.values_from(1, most), l, most) != 0) return 1;
    k = l;
    if (q.plus) {
      values_from_next_lines(a, st, k + 1, q.m);
      k += q.m;
    }
    const int64_t nn = n;
    if (held && (k == 1 || k == nn - 1 || k == nn + 1 || k == 2 * nn - 1 || k == tri(nn - 1) ||
                 k == tri(nn)))
      ++k;
  } else if (code == 7) {
    k = v1 != 0.0 ? 1 : 0;
  } else if (code == 8) {
    if (held) return s2_not_allowed();
    k = n;
    if (k > room) return 0;
    int32_t l = 0;
    if (!star && line_values(pos + 1, st.values_from(1, k), l, k) != 0) return 1;
    values_from_next_lines(a, st, l + 1, k - l);
  } else if (code >= 9 && code <= 14 && !keyword) {
    int64_t kk = tri(n);
    if (r.fatype() == 1) {
      if (q.B == 0) q.B = 2;
      if (code == 10 || code == 13 || code == 14) kk = int64_t{n} * q.B;
    }
    if (held) return s2_not_allowed();
    if (q.m > kk) {
      const std::string text = " !+" + I(q.m, 3) + " is too big: Expecting" + I(kk, 4) +
                               " initial values";
      units::write_line(workin::dvmdlu, text);
      units::write_line(workin::dvmdlu, line_text(line().len_trim()));
      units::write_line(units::kListing, text);
      units::write_line(units::kListing, line_text(line().len_trim()));
      return fail_text(text);
    }
    if (a.par.defined() + kk > a.par.capacity()) {
      const std::string text = varpar::capacity_text(
          static_cast<int32_t>(std::min<int64_t>(a.par.defined() + kk, 99999999)),
          a.par.capacity());
      both(text);
      both(I(std::min<int64_t>(kk, 99999), 5) + " variance parameters required for structure");
      both(line_text(line().len_trim()));
      return fail_text(text);
    }
    k = static_cast<int32_t>(kk);
    int32_t l = 0;
    if (!star && line_values(pos + 1, st.values_from(1, k - q.m), l, k - q.m) != 0) return 1;
    values_from_next_lines(a, st, k - q.m + 1, q.m);
  } else {
    return invalid_structure(a, pos);
  }

  // Field 6 of the factor-analytic and banded forms.
  if (!keyword) {
    if (code == 10 || code == 13 || code == 15) r.option() = std::max(q.B - 1, 1);
    if (code == 11) {
      r.option() = q.B >= 2 ? q.B : n;
      units::write_line(units::kScreen, " Old CHOL" + kv::ffmt::list(n) + kv::ffmt::list(q.B));
    }
    if (code == 12) r.option() = q.B >= 2 ? q.B : 2;
  }
  return 0;
}

// Default initial values of an unstructured-family line: a share of the data
// matrix (or of a made-up one) for every variance still 0, then the
// definiteness check.  Returns 1 when the line fails.
int32_t us_defaults(GetstrArgs& a, Staged& st, int32_t n, int32_t k) {
  kv::RealView M = a.datamat;
  if (M.size() < k + 1 || (M(k + 1) != starte_const::kSentinel && n > 100))
    return fail_both(" Initial values needed for a US structure of dimension" + I(n, 6));
  if (M(k + 1) != starte_const::kSentinel) {
    const double s = M.size() >= 2 && M(2) == starte_const::kSentinel ? M(1) : 1.0;
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= i; ++j) M(tri(i - 1) + j) = (i == j ? sp(0.2f) : sp(0.05f)) * s;
    M(k + 1) = starte_const::kSentinel;
  }
  for (int32_t i = 1; i <= k; ++i) M(i) *= sp(0.4f);
  for (int32_t row = 1; row <= n; ++row) {
    const int64_t d = tri(row);
    if (st.val(d) != 0.0) continue;
    if (M(d) == 0.0) M(d) = 1.0 + sp(0.1f) * row;
    if (st.code(d) != kCodeZero)
      for (int32_t j = 1; j <= row; ++j) st.val(tri(row - 1) + j) = M(tri(row - 1) + j);
    for (int32_t j = 1; j <= row; ++j) M(tri(row - 1) + j) *= 0.5;
  }
  int32_t repair = st.code(1);
  for (int32_t i = 1; i <= k; ++i)
    if (st.code(i) == kCodeFixed) repair = kCodeFixed;
  std::vector<double> work(static_cast<size_t>(2 * n * n + 6 * n + 2));
  int32_t result = 0;
  zkvvpd(st.values_from(1, k), kv::RealView(work.data(), static_cast<int64_t>(work.size()), "work"),
         n, result, repair, 0.99);
  if (result == 1)
    units::write_line(units::kListing, " Warning: US matrix was not positive definite: MODIFIED");
  else if (result > 1)
    units::write_line(units::kListing, " Warning: This US structure is not positive definite");
  else if (result < 0)
    units::write_line(units::kListing, " Warning: Eigen analysis check of US matrix skipped");
  return 0;
}

// Default initial values of the other lines.
void other_defaults(GetstrArgs& a, Staged& st, int32_t k) {
  kv::StructEntry& r = a.rec;
  const int32_t code = r.model();
  const double v = a.datamat.size() >= 1 ? a.datamat(1) : 0.0;
  if (code == 8 && r.sfactor() == 1) {
    for (int32_t i = 1; i <= k; ++i)
      if (st.val(i) == 0.0) st.val(i) = sp(0.01f) * v;
    return;
  }
  if (code == 12 && r.fatype() == 1) {
    // Banded antedependence: zeros inside the band are not allowed.
    int32_t p = 0;
    for (int32_t i = 1; p < k; ++i)
      for (int32_t j = 1; j <= i && p < k; ++j) {
        ++p;
        if (st.val(p) != 0.0) continue;
        st.code(p) = kCodeFixed;
        if (i - j >= r.option()) continue;
        st.val(p) = sp(0.001f);
        units::write_line(units::kListing,
                          " Warning: Invalid initial value for " +
                              kv::ffmt::A(workch::smodel(12 + 113).trimmed(), 10) + " parameter" +
                              I(p, 3) + " has been changed");
        units::write_line(units::kListing, std::string(10, ' ') +
                                               "to 0.001 and fixed.  The variance of" +
                                               " the data is around " +
                                               kv::ffmt::list(sp(0.1f) * v));
      }
    return;
  }
  if (code == 15) {
    double sum = 0.0;
    for (int32_t i = 1; i <= k; ++i) sum += st.val(i);
    if (sum == 0.0)
      for (int32_t i = 1; i <= k; ++i) st.val(i) = std::sqrt(sp(0.05f) * v);
    return;
  }
  if (code == 10 || code == 5 || code == 13 || code == 14 || code == 6) return;
  if (r.sfactor() != 1) return;
  for (int32_t i = 1; i <= k; ++i)
    if (st.val(i) == 0.0) st.val(i) = sp(0.1f);
}

}  // namespace

int32_t getstr(GetstrArgs& a) {
  kv::StructEntry& r = a.rec;
  line_place = gtline_place();
  Quals q;
  Staged st;
  {
    const auto size = static_cast<size_t>(std::max(a.par.room(), 3));
    st.blk.value.assign(size, 0.0);
    st.blk.code.assign(size, 0);
    st.blk.type.assign(size, 0);
    st.blk.group.assign(size, 0);
  }

  // Qualifiers, then the items before them.
  int32_t end_items = 0;
  if (scan_qualifiers(a, q, st, end_items) != 0) return 1;
  const bool star = line().sub(1, end_items - 1).find('*') != std::string_view::npos;
  items_end = end_items - 1;
  if (!star) {
    line().set_sub(end_items, kv::kJobLineLength, " 0 0 0 0 0");
    facode::actuallineln = line().len_trim() + 1;
  }
  int32_t pos = 1;
  int32_t item = 0;
  if (pickds(item, pos, pickds_mode::kSize) != 0) return fail_text("Cannot read the size");
  if (item < 0) return fail_both(located("the structure line gives the size " + std::to_string(item) +
                                         "; a size is 0 (the default) or more"));
  r.size() = item;
  ++pos;
  if (pickds(item, pos, pickds_mode::kThird) != 0) return fail_text("Cannot read the second item");
  r.npar() = item;
  ++pos;
  int32_t mcode = 0;
  if (pickds(mcode, pos, pickds_mode::kStructure) != 0)
    return fail_text("Cannot read the variance model");
  r.model() = mcode;
  if (worklg::debug2)
    units::write_line(workin::dvmdlu, "AIMODL " + line_text(pos) + kv::ffmt::list(mcode));

  // The size, the effective dimension, the second item.
  if (r.size() == 0) r.size() = a.size;
  const int32_t N = r.size();
  const int32_t n = N / r.sfactor();
  a.size = n;
  a.sizeprod *= std::abs(N);
  r.coord() = r.npar();
  r.npar() = 0;
  if (r.namemode() == -1) return 0;  // the named structure's fields are copied
  r.first() = a.par.defined() + 1;
  if (N % r.sfactor() != 0) {
    both(" Error: Singular G indicated but levels not doubled" + I(N, 4));
    both(" Use xfa(.,.) to set up the structure correctly.");
  }

  // The model: keyword form, or old form.
  const bool keyword = mcode >= 999 && !q.forced_old;
  int32_t k = 0;
  int32_t cls = 0;
  int32_t bp = 0;
  if (keyword) {
    const int32_t rc = keyword_form(a, q, st, mcode, pos, k, n, N, cls, bp, star);
    if (rc < 0) return 1;
    if (rc == 1) {
      if (old_form(a, q, st, pos, r.model(), star, n, k, true) != 0) return 1;
      r.ncorr() = bp < 0 ? 0 : k - bp;
      if (r.ncorr() < 0) return confused(r);
    }
  } else {
    if (worklg::debug2)
      units::write_line(workin::dvmdlu, " AIDSTR Old syntax " + line_text(line().len_trim()));
    if (mcode >= 10099) {
      units::write_line(units::kListing, kv::ffmt::list("DO not mix old and new G structure syntax"));
      return fail_text("DO not mix old and new G structure syntax");
    }
    int32_t code = mcode;
    if (code >= 100) {
      code -= 10000;
      // RRNK would land on the code of SAR: it names no structure here.
      if ((code >= 4 && code <= 23) || code == 30) return invalid_structure(a, pos);
      if (code >= 24) code -= 16;
    }
    r.model() = code;
    if (old_form(a, q, st, pos, code, star, n, k, false) != 0) return 1;
  }
  const int32_t code = r.model();
  const bool oldus = !keyword && code >= 9 && code <= 14;
  // A US list cut short would be filled with zeros from where it ends.
  if (keyword && code >= 9 && code <= 13 && q.given > 0 && q.given < k)
    return fail_both(located("the structure line gives " + std::to_string(q.given) + " starting values; its model takes " +
                             std::to_string(k)));

  // The count must fit before anything is kept.
  if (k > a.par.room()) {
    const std::string text = varpar::capacity_text(
        static_cast<int32_t>(std::min<int64_t>(int64_t{a.par.defined()} + k, 99999999)),
        a.par.capacity());
    return fail_both(text);
  }

  // Constraint codes, type codes, equate groups of the line's parameters.
  const int32_t gdefault = q.glast != 0 ? q.glast : kCodeUnconstrained;
  for (int32_t i = std::max(q.gnext, 1); i <= k; ++i) st.code(i) = gdefault;
  const int32_t tdefault = q.tlast != 0 ? q.tlast : oldus ? kTypeV : kTypeG;
  for (int32_t i = std::max(q.tnext, 1); i <= k; ++i) st.type(i) = tdefault;
  if (code == 9 && q.gnext - 1 == n && n >= 1) {
    std::vector<int32_t> var(static_cast<size_t>(n));
    for (int32_t i = 1; i <= n; ++i) var[size_t(i - 1)] = st.code(i);
    int32_t p = 0;
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= i; ++j) st.code(++p) = std::max(var[size_t(i - 1)], var[size_t(j - 1)]);
  }
  for (int32_t i = std::max(q.eqlast + 1, 1); i <= k; ++i) st.group(i) = 0;
  if (keyword && cls == 2) r.scalep() = gdefault;

  // Default initial values.
  if (code < 9 || code == 14 || r.fatype() == 1) {
    other_defaults(a, st, k);
  } else if ((code >= 9 && code <= 13) || code == 15) {
    if (us_defaults(a, st, n, k) != 0) return 1;
  }

  // Finish: the scale parameter, then the line's parameters kept.
  if (r.scalep() > 0 && k >= 1) {
    st.code(k) = r.scalep();
    if (!(keyword && cls == 2)) st.val(k) = q.S;
  }
  const int32_t first = k >= 1 ? varpar::append(a.par, st.blk, k) : 0;
  r.npar() = k;
  r.first() = first;
  r.scalep() = r.scalep() > 0 && k >= 1 ? first + k - 1 : 0;
  if (q.s2res) {
    a.par.values(a.residx) = q.S;
    if (q.s2fixed) a.par.codes(a.residx) = kCodeFixed;
  }
  return 0;
}
