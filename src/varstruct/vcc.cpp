// aivcc: one constraint line read into items (parameter, range end,
// coefficient) and applied once per repetition.  See vcc.h for what it
// reads and writes.
#include "varstruct/vcc.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/pickds.h"
#include "jobparse/readers.h"

namespace {

using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::I0;
using kv::units::kListing;

constexpr int32_t kLineLen = kv::kJobLineLength;

void listing(const std::string& s) { kv::units::write_line(kListing, s); }

char at(int32_t i) { return i >= 1 && i <= kLineLen ? alphacommon::line[i] : ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int32_t last_char() { return alphacommon::line.len_trim(); }

bool undefined_value(double v) { return v == kv::kMissing || v == 0.0; }

// The names shown beside a parameter in the failure listing: the random
// term, "Residual", or the structure and component that hold it; none when
// no record holds it.
std::optional<std::string> parameter_owner(const AivccArgs& a, int32_t i) {
  auto name = [](int32_t t) {
    return t >= 1 && t <= kv::kMaxFactors ? std::string(alphacommon::factor(t).trimmed())
                                          : std::string();
  };
  if (i <= workin::nfactp) return name(workin::neword(i));
  if (i == workin::nfactp + 1) return "Residual";
  for (int32_t k = 1; k <= a.nstruc; ++k) {
    const kv::StructEntry r(a.table, k, a.ld);
    if (r.npar() > 0 && r.first() > 0 && i >= r.first() && i < r.first() + r.npar())
      return name(r.sterm()) + ";" + name(r.cterm());
  }
  return std::nullopt;
}

// Every failure of a line ends here: the parameters that may be named, and
// the Error that marks the set-up as failed.
int32_t fail(const AivccArgs& a) {
  listing(" Defined parameter numbers are:");
  for (int32_t i = 1; i <= workin::ngamma; ++i) {
    const double v = facode::gammas(i);
    if (undefined_value(v) || facode::rgmstr(i) % 2 == 0) continue;
    std::string line = " Parameter numbered " + I0(i) + " has value " + F(v, 12, 4);
    if (const auto owner = parameter_owner(a, i)) line += kv::ffmt::X(3) + *owner;
    listing(line);
  }
  zkverror("Failed to process !VCC constraint lines ", errlev::kError);
  return 1;
}

// Reads a number at or after position p; false when none stands there.
// p is left after it.
bool read_number(int32_t& p, int32_t& ival, double& rval) {
  int32_t pos = p;
  inintr(alphacommon::line, pos, ival, rval);
  if (rval == kv::kMissing) return false;
  p = pos + 1;
  return true;
}

// Puts a blank before the next "*" after position p, so that the term
// before it is read alone.
void separate_star(int32_t p) {
  const int32_t star = alphacommon::line.view().find('*', static_cast<size_t>(p - 1)) + 1;
  if (star <= p || at(star - 1) == ' ') return;
  for (int32_t i = kLineLen; i > star; --i) alphacommon::line[i] = alphacommon::line[i - 1];
  alphacommon::line[star] = ' ';
  if (facode::actuallineln >= star && facode::actuallineln < kLineLen) ++facode::actuallineln;
}

// One item of the line.
struct Item {
  int32_t number = 0;  // signed parameter number
  int32_t end = 0;     // last parameter of its range
  double coef = 1.0;
};

enum class Read { item, end, fail };

// The parameter number of a model term: its place among the random terms.
Read term_item(int32_t& p, int32_t& number) {
  separate_star(p);
  int32_t code = 0;
  int32_t pos = p;
  if (kv::seam::pickds(code, pos, pickds_mode::kLookup) != 0) return Read::fail;
  code = std::abs(code);
  for (int32_t l = 1; l <= workin::nfactp && code >= 1; ++l) {
    if (workin::neword(l) == code) {
      number = l;
      p = pos + 1;
      return Read::item;
    }
  }
  const std::string name = code >= 1 && code <= kv::kMaxFactors
                               ? std::string(alphacommon::factor(code).trimmed())
                               : std::string(alphacommon::line.sub(p, pos));
  listing(" Error: Constraint term " + name + " is not in the model");
  return Read::fail;
}

// Reads the next item from p: separators, a sign, a number or a term, then
// its ":" and "*" suffixes.
Read next_item(int32_t& p, int32_t repeat, int32_t offset, Item& it) {
  int32_t sign = 1;
  for (; p <= last_char(); ++p) {
    const char c = at(p);
    if (c == '-')
      sign = -1;
    else if (c != ' ' && c != '+' && c != ',')
      break;
  }
  if (p > last_char()) return Read::end;

  // An offset shifts every parameter number written as a number.
  auto shifted = [offset](int32_t v) {
    if (offset == 0) return v;
    const int32_t s = v >= 0 ? v + offset : v - offset;
    if ((v >= 0 && s < 2) || (v < 0 && s > 0)) zkverror("VCC OFFSET too large!", errlev::kError);
    return s;
  };

  int32_t number = 0;
  if (is_digit(at(p))) {
    int32_t ival = 0;
    double rval = 0.0;
    if (!read_number(p, ival, rval)) return Read::fail;
    number = shifted(sign * ival);
  } else {
    const Read r = term_item(p, number);
    if (r != Read::item) return r;
    number *= sign;
  }
  it.number = number;
  it.end = std::abs(number) + repeat - 1;
  it.coef = 1.0;

  // Suffixes, blanks allowed before each.
  for (;;) {
    int32_t q = p;
    while (q <= last_char() && at(q) == ' ') ++q;
    const char c = at(q);
    if (c != ':' && c != '*') return Read::item;
    int32_t ival = 0;
    double rval = 0.0;
    p = q + 1;
    if (!read_number(p, ival, rval)) {
      listing(" Error: a number must follow \"" + std::string(1, c) + "\" in a VCC line");
      return Read::fail;
    }
    if (c == ':')
      it.end = shifted(ival);
    else
      it.coef = rval;
  }
}

// Item i of the line in the caller's work areas.
struct Items {
  AivccArgs& a;
  int32_t count = 0;
  int32_t& number(int32_t i) const { return a.items(2 * int64_t{i} - 1); }
  int32_t& end(int32_t i) const { return a.items(2 * int64_t{i}); }
  double& coef(int32_t i) const { return a.coefs(i); }
  bool room_for(int32_t i) const { return 2 * int64_t{i} <= a.items.size() && i <= a.coefs.size(); }
};

// (" Parameter Constraint: ",3(I4,2F10.4)) for the items of one constraint.
void res_line(const Items& items, int32_t n) {
  std::string line = " Parameter Constraint: ";
  for (int32_t i = 1; i <= items.count; ++i) {
    if (i > 1 && (i - 1) % 3 == 0) {
      kv::units::write_line(kv::units::kRes, line);
      line.clear();
    }
    const int32_t p = std::abs(items.number(i));
    const double v = p >= 1 && p <= n ? facode::gammas(p) : 0.0;
    line += I(items.number(i), 4) + F(items.coef(i), 10, 4) + F(v, 10, 4);
  }
  kv::units::write_line(kv::units::kRes, line);
}

// One constraint: weights from the items, checks, then the links.  Returns
// false when the line must fail.
bool apply(AivccArgs& a, const Items& items) {
  for (int64_t p = 1; p <= a.n; ++p) a.weight(p) = 0.0;
  res_line(items, a.n);

  for (int32_t i = 1; i <= items.count; ++i) {
    if (items.number(i) < 0) {
      items.number(i) = -items.number(i);
      items.coef(i) = -items.coef(i);
    }
    const int32_t p = items.number(i);
    if (p < 1 || p > a.n) {
      const std::string msg =
          I(p, 4) + " is invalid as the number of a variance parameter to be constrained.";
      listing(msg);
      kv::units::write_line(kv::units::kScreen, msg);
      return false;
    }
    a.weight(p) = items.coef(i);
  }

  // Every parameter is checked before any is linked, so that a constraint
  // that fails makes no link at all.
  int32_t h = 0;
  for (int32_t j = 1; j <= a.n; ++j) {
    if (a.weight(j) == 0.0) continue;
    if (h == 0) h = j;
    if (a.rpgn(j) != 0) {
      listing(" Error in Variance Parameter Constraint for parameter" + I(j, 4) + " [" +
              F(facode::gammas(j), 10, 4) + "] and coefficient " + F(a.weight(j), 10, 4));
      listing(kv::ffmt::X(10) + "It is already linked to parameter " + I0(a.rpgn(j)) +
              " with coefficient" + F(a.rpscale(j), 10, 4));
      return false;
    }
    if (undefined_value(facode::gammas(j))) {
      listing(" Error in Variance Parameter Constraint. Parameter " + I0(j) + " is undefined.");
      return false;
    }
  }
  for (int32_t j = h; h > 0 && j <= a.n; ++j) {
    if (a.weight(j) == 0.0) continue;
    if (j == h) {
      a.rpscale(j) = 1.0;
    } else {
      a.rpscale(j) = a.weight(j) / a.weight(h);
      facode::gammas(j) = facode::gammas(h) * a.rpscale(j);
    }
    a.rpgn(j) = h;
  }
  return true;
}

}  // namespace

int32_t aivcc(AivccArgs& a) {
  a.counter = 0;
  const int32_t start = alphacommon::line[1] == '+' ? 2 : 1;

  // Qualifiers: the repeat count and the offset.
  int32_t repeat = aioptions::option("!DO!BL", 3, 1);
  if (repeat < 1) repeat = 1;
  if (alphacommon::line.index("!OF") > 0) {
    a.offset = aioptions::option("!OF!of", 3, 0);
    listing(" Notice: VCC parameter numbers adjusted " + I0(a.offset) + " positions");
  }

  // The items.
  Items items{a};
  int32_t p = start;
  for (;;) {
    Item it;
    const Read r = next_item(p, repeat, a.offset, it);
    if (r == Read::end) break;
    if (r == Read::fail) return fail(a);
    // More items than parameters: the line cannot be a constraint.
    if (++items.count > a.n || !items.room_for(items.count)) return 1;
    items.number(items.count) = it.number;
    items.end(items.count) = it.end;
    items.coef(items.count) = it.coef;
  }
  if (items.count == 0) return 0;

  // The constraints: every item moves on by one parameter per repetition.
  for (;;) {
    ++a.counter;
    if (!apply(a, items)) return fail(a);
    if (items.number(1) >= items.end(1)) return 0;
    for (int32_t i = 1; i <= items.count; ++i) ++items.number(i);
  }
}
