// The factor-table entry of a design function applied to an argument entry.
//
// The term parser has read the function's arguments into the prepared entry
// t = nfact + 1 (name, faconst, inter3/inter4 as the function takes them)
// and found the argument's entry a.  nextfact fills in t's size and
// components by function code; the model-term set-up reads them later to
// build the term's columns (for many functions flevel is left holding the
// function code for the set-up to replace).
#include "jobparse/nextfact.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;
using kv::ffmt::I;
using kv::ffmt::I0;

int32_t& inter(int32_t k, int32_t t) { return facode::inter(k, t); }

bool is_trait(int32_t a) { return inter(1, a) == -8; }

int32_t narrow(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

void check_definition(int32_t t) {
  units::write_line(units::kListing, " Warning: Check definition for model term " +
                                         std::string(alphacommon::factor(t).view()));
}

// "mbf(" terms may be renamed by "!REN word" on the job line; the next
// entry then carries "mbf(word" so that the parser, closing the level,
// compares against the new name.
void rename_mbf(int32_t t) {
  kv::JobLine& line = alphacommon::line;
  const int32_t k = line.index("!REN");
  if (k == 0 || alphacommon::factor(t).sub(1, 4) != "mbf(") return;
  line.blank_range(k, k + 4);
  const int32_t b = k + 4;  // the blank after "!REN"
  if (kv::trim(line.sub(b, b + 10)).empty()) return;
  int32_t s = b;
  while (s <= kv::kJobLineLength && line[s] == ' ') ++s;
  int32_t e = s;
  while (e <= kv::kJobLineLength && line[e] != ' ') ++e;
  const std::string word(line.sub(s, e - 1));
  alphacommon::factor(t) = word;
  if (t < kv::kMaxFactors) alphacommon::factor(t + 1) = "mbf(" + word;
  line.blank_range(s, e - 1);
}

}  // namespace

namespace termtable {

void table_full() {
  units::write_line(units::kListing, " Job aborted: No more than " + I0(kv::kMaxFactors) +
                                         " factors/covariates/ModelTerms/etc");
  units::write_line(units::kListing, std::string(14, ' ') + "may be declared.");
}

bool prepare_next(std::string_view name) {
  if (facode::nfact >= kv::kMaxFactors) return false;
  const int32_t t = facode::nfact + 1;
  for (int32_t k = 1; k <= 4; ++k) inter(k, t) = 0;
  facode::faconst(t) = 0.0;
  facode::gmcstr(t) = 1;
  alphacommon::factor(t) = name;
  return true;
}

int32_t append(std::string_view name) {
  if (!prepare_next(name)) {
    table_full();
    return 0;
  }
  const int32_t t = ++facode::nfact;
  facode::flevel(t) = 0;
  facode::nlev(t) = 0;
  return t;
}

}  // namespace termtable

int32_t nextfact(int32_t fcode, int32_t a, int32_t n1, int32_t n2, int32_t n3, double r) {
  const int32_t f = fcode;
  const int32_t t = facode::nfact + 1;
  if (t > kv::kMaxFactors) {
    termtable::table_full();
    return 1;
  }
  if (a < 1 || a > facode::nfact) return 1;
  if (f == 0 && (n1 < 1 || n1 > facode::nfact)) return 1;

  int32_t& flevel = facode::flevel(t);
  int32_t& nlev = facode::nlev(t);
  double& faconst = facode::faconst(t);
  flevel = f;
  nlev = facode::nlev(a);
  inter(1, t) = f;

  switch (f) {
    case 1:      // lin
    case -10: {  // dev
      inter(3, t) = a - 1;
      if (inter(1, a) <= 0) {
        inter(1, t) = inter(1, a);
        inter(3, t) = inter(3, a);
      }
      if (f == -10) flevel = 1;
      faconst = r;
      break;
    }
    case 0:  // interaction of a and n1
      inter(1, t) = a;
      inter(2, t) = n1;
      inter(3, t) = facode::flevel(a);
      inter(4, t) = facode::flevel(n1);
      flevel = narrow(static_cast<int64_t>(facode::flevel(a)) * facode::flevel(n1));
      nlev = 0;
      break;
    case -1:
    case -29:  // con, smz; hel
      flevel = facode::flevel(a) - 1;
      inter(1, t) = facode::flevel(a) - 1;
      nlev = 1;
      inter(3, t) = inter(3, a);
      inter(4, t) = f;
      break;
    case -2:  // ide, giv, grm
      inter(1, t) = -2;
      flevel = facode::flevel(a);
      inter(2, t) = inter(2, a);
      inter(3, t) = inter(3, a);
      if (inter(4, t) > 0) ++inter(4, t);
      break;
    case -3:
    case -5:
    case -7:
    case -13:
    case -24:
    case -31:
    case -33:
      // spl, fac, pol, leg, mbf, bis, fam: the argument must have levels, or be Trait.
      inter(3, t) = inter(3, a);
      if (n2 > 0) inter(2, t) = n2;
      if (facode::nlev(a) == 0) {
        if (!is_trait(a)) return 1;
        inter(3, t) = -1 - a;
      }
      break;
    case -9:  // uni
      flevel = n2;
      nlev = 1;
      inter(3, t) = inter(3, a);
      break;
    case -11: {  // xfa
      const int32_t m = std::max(1, n1);
      flevel = (facode::flevel(a) == -7 ? inter(4, a) : facode::flevel(a)) + m;
      for (int32_t k = 1; k <= 4; ++k) inter(k, t) = inter(k, a);
      faconst = m;
      if (inter(1, a) > 0) {
        inter(4, t) = m;
        if (facode::nlev(a) == 0) inter(3, t) = 0;
      }
      break;
    }
    case -12:  // and
      flevel = facode::flevel(a);
      inter(2, t) = a;
      nlev = 0;
      break;
    case -15: {  // sat, at, satv, @
      flevel = 1;
      inter(2, t) = facode::flevel(a);
      inter(3, t) = inter(3, a);
      const int32_t level = inter(4, t);
      const int32_t fa = facode::flevel(a);
      if (facode::nlev(a) == 1 && (level < 0 || (level > fa && fa > 2))) {
        check_definition(t);
        units::write_line(units::kListing, I(level, 10) + " is outside [0," + I(fa, 6) + "].");
      }
      break;
    }
    case -16:
    case -17:
    case -18:
    case -19:
    case -20:
    case -21:
    case -22:
    case -23: {
      // sin, cos, sqr, exp, inv, log, agt, alt
      flevel = std::max(1, facode::nlev(a));
      inter(3, t) = inter(3, a);
      inter(4, t) = 0;
      if (!is_trait(a) && facode::nlev(a) != 1) check_definition(t);
      if ((f == -16 || f == -17) && faconst == 0.0) faconst = 1.0;
      // ge( and le( include the value itself.
      const int32_t k = alphacommon::factor(t).index("e(");
      if (f == -22) faconst -= k * 1e-10;
      if (f == -23) faconst += k * 1e-10;
      break;
    }
    case -26:  // qtl
      inter(2, t) = a;
      flevel = 1;
      faconst = r;
      nlev = 1;
      inter(3, t) = inter(3, a);
      break;
    case -27:  // component selection
      if (n1 <= 0 || n1 > facode::nlev(a)) return 1;
      inter(4, t) = n1;
      inter(2, t) = 0;
      flevel = facode::flevel(a) / facode::nlev(a);
      inter(3, t) = inter(3, a);
      break;
    case -30: {  // pow; an exponent of 0 is the logarithm
      nlev = facode::nlev(a);
      flevel = facode::nlev(a);
      inter(3, t) = inter(3, a);
      const double p = faconst;
      if (p == 0.0) {
        inter(1, t) = -21;
        inter(2, t) = facode::flevel(a);
      } else {
        inter(4, t) =
            narrow(static_cast<int64_t>(std::trunc(std::clamp(1000.0 * p, -2.1e9, 2.1e9))));
      }
      faconst = n3 != 0 ? r : 0.0;
      break;
    }
    case -32: {  // vec, vect, vecp
      const int32_t nl = facode::nlev(a);
      if (nl != 0 && facode::flevel(a) % nl == 0) {
        flevel = alphacommon::factor(t)[4] == 'p' ? facode::ntrt : facode::flevel(a) / nl;
        inter(2, t) = facode::flevel(a);
        nlev = 0;
        inter(3, t) = inter(3, a);
      } else {
        units::write_line(units::kListing, " Error: Invalid argument for " +
                                               std::string(alphacommon::factor(t).trimmed()));
        units::write_line(units::kListing,
                          std::string(10, ' ') + std::string(alphacommon::factor(a).trimmed()) +
                              " does not contain " + I0(facode::ntrt) + " variables.");
      }
      break;
    }
    case -36:  // abs
      flevel = facode::nlev(a) == facode::flevel(a) ? facode::flevel(a) : 1;
      inter(3, t) = inter(3, a);
      break;
    case -38:  // grr, snp
      flevel = 1;
      inter(3, t) = inter(3, a);
      break;
    default:  // left for the model-term set-up
      inter(3, t) = inter(3, a);
      break;
  }

  facode::nfact = t;
  if (f == -24) rename_mbf(t);
  return 0;
}
