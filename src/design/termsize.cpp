// Size rules of the model-term set-up: data fields, declared factors,
// interactions, keyword terms, simple column terms, and the basis pre-pass
// checks (similar terms, the limit on bases).
//
// Before: completed column statistics and the term table.  After: sizes in
// facode::flevel (or returned), listing messages and stored Errors.
#include "design/termsize.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "design/datasummary.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace units = kv::units;
using kv::ffmt::I0;

int32_t plain_field_size(bool special_column, bool named, double smallest, double largest) {
  if (special_column || !named) return 1;
  if (!(largest > 1.0 && largest < 1000000.0)) return 1;
  const double k = std::round(largest);
  // Both ends must look like level numbers: 1 and 4.0000001 give 4, while 1 and 3.5 round to k =
  // 4, miss it by 0.5 and give 1.
  if (std::abs(smallest - 1.0) > 1e-6 || std::abs(largest - k) > 1e-6) return 1;
  return static_cast<int32_t>(k);
}

int32_t factor_field_size(int32_t& size, int32_t n, int32_t m, bool below_ivals, bool labels_supplied,
                          std::string_view name) {
  const std::string nm(name);
  // Tested against the declared size before the rules below can change it: when labels were
  // supplied, surplus levels stop the job and size is left as it came in.
  if (labels_supplied && n > size) {
    std::string padded = nm.substr(0, std::min<size_t>(nm.size(), 20));
    padded.resize(20, ' ');
    units::write_line(units::kListing, " Error: Factor " + padded + " has more levels (" + I0(n) + ")");
    units::write_line(units::kListing,
                      std::string(10, ' ') + "in the data than level names supplied(" + I0(size) + ")");
    return 1;
  }
  // A declared size of 2 grows to the data without a Warning: size 2 and n = 7 give 7, so neither
  // branch of the comparison below applies. The next rule cannot fire after it, as n is then no
  // longer above size.
  if (size == 2 && n >= 3) size = n;
  if (size == m + 2 && n > size) size = n + m;
  if (size < n) {
    units::write_line(units::kListing, "  Warning: More levels found in " + nm + " than specified");
    size = n;
  } else if (size > n) {
    // Surplus declared levels survive only for terms below ivals: 6 declared with 4 in the data
    // stays 6 with a Warning there, and elsewhere drops to 4 silently.
    if (below_ivals)
      units::write_line(units::kListing, "  Warning: Fewer levels found in " + nm + " than specified");
    else
      size = n;
  }
  return 0;
}

void interaction_size(int32_t t) {
  const int32_t a = facode::inter(1, t);
  const int32_t b = facode::inter(2, t);
  auto name = [](int32_t k) { return std::string(alphacommon::factor(k).trimmed()); };
  if (facode::inter(3, t) == 0) {
    if (a == 0 || b == 0) {
      zkverror("Illegally defined term: " + name(t), errlev::kError);
      return;
    }
    facode::flevel(t) = facode::flevel(a) * facode::flevel(b) + facode::inter(4, t);
    datasummary::vlevel(facode::flevel(t));
    datasummary::interaction_xml(name(a), name(b));
    // A later term built on this one as its second component cannot be formed.
    for (int32_t j = t + 1; j <= facode::nfact; ++j) {
      // The loop goes on after a hit, so each later term with t as its second component gets its
      // own pair of messages, and the size of t stands. The suggested spelling puts t first, where
      // this test does not catch it.
      if (facode::nlev(j) != 0 || facode::inter(2, j) != t) continue;
      zkverror("Sorry but Kavrel cannot form " + name(j) + " properly.", errlev::kError);
      zkverror("Specify this interaction as " + name(t) + "." + name(facode::inter(1, j)), errlev::kError);
    }
    return;
  }
  if (b <= 0) {
    facode::inter(2, t) = 0;
    facode::inter(4, t) = 1;
    facode::flevel(t) = facode::flevel(a);
    return;
  }
  // The negative third entry is kept only if a has nlev 1 and enough levels and the fourth entry
  // already equals the size of b. With -2, flevel(a) = 5 and a matching fourth entry the size is
  // 1; with flevel(a) = 1 both entries are overwritten below.
  const bool nested = facode::inter(3, t) < 0 && facode::nlev(a) == 1 &&
                      facode::flevel(a) >= -facode::inter(3, t) && facode::inter(4, t) == facode::flevel(b);
  if (!nested) {
    facode::inter(4, t) = facode::flevel(b);
    facode::inter(3, t) = facode::flevel(a);
  }
  facode::flevel(t) = facode::inter(3, t) > 0 ? facode::inter(3, t) * facode::inter(4, t) : 1;
}

void keyword_term_size(int32_t t, std::string& kind) {
  const int32_t code = facode::inter(1, t);
  // A reference into facode::flevel: assignments below change the term table at once, and a case
  // that assigns nothing leaves the size as it was.
  int32_t& size = facode::flevel(t);
  const std::string name(alphacommon::factor(t).trimmed());
  kind.clear();
  switch (code) {
    case -2:
      kind = " Second effect";
      break;
    case -3: case -5: case -7: case -10: case -13: case -31:
      break;  // sized by the basis pre-pass
    case -4:
      kind = " Missing values";
      break;
    case -6:
      kind = " Moving Average";
      size = workin::nrow + 1;
      break;
    case -8:
      // A size equal to the term's own code, -8, is replaced here; another value is kept. The kind
      // text is picked afterwards because it depends on the resulting size.
      if (size == -8) size = name == "mu" ? 1 : facode::ntrt;
      kind = size > 1 ? " Traits/Variates" : " Constant Term";
      break;
    case -9:
      kind = " Units";
      if (size < 2) size = workin::nrow;
      break;
    case -12:
      size = facode::flevel(facode::inter(2, t));
      break;
    case -15:
      kind = " True If trait";
      size = 1;
      if (facode::inter(4, t) < 1 || facode::inter(4, t) > facode::ntrt) {
        const std::string line =
            " Notice: " + name + " condition value " + I0(facode::inter(4, t)) + " is outside range of data";
        units::write_line(units::kListing, line);
        units::write_line(units::kScreen, line);
      }
      break;
    case -32:
      kind = "vec()";
      break;
    case -39:
      kind = " Zero";
      break;
    case -40: {
      // A model on a number (us(2)) keeps the size the parser gave it: the
      // design rows give it no equations, but a structure built on it (the
      // variance model of a str() group) is sized from it and overlays the
      // group's terms by that size.
      const int32_t arg = facode::inter(3, t);
      if (arg < 1) break;
      size = facode::flevel(arg);
      // Added to the size just copied, so a repeated call does not accumulate. At least one level
      // is added: flevel(arg) = 10 gives 11 for inter(4, t) = 0 and 13 for 3.
      if (facode::inter(2, t) == 31) size += std::max(1, facode::inter(4, t));
      break;
    }
    default:
      kind = " Mystery";
      break;
  }
}

int32_t similar_terms(int32_t t) {
  auto name = [](int32_t k) { return std::string(alphacommon::factor(k).trimmed()); };
  int32_t base = t;
  for (int32_t k = 1; k < t; ++k) {
    if (facode::inter(3, k) != facode::inter(3, t)) continue;
    if (facode::inter(1, k) == facode::inter(1, t)) {
      const std::string first = " Notice: Model term " + name(k) + " is not the same term as " + name(t) +
                                " but appears to be";
      const std::string second = std::string(9, ' ') + " similar. Was it meant to be the same term?";
      for (int u : {units::kListing, units::kScreen, workin::dvmdlu}) {
        if (u == units::kScreen && workin::dvmdlu == units::kScreen) continue;  // once on the screen
        if (u <= 0) continue;
        units::write_line(u, "");
        units::write_line(u, first);
        units::write_line(u, second);
      }
    }
    // This test does not need the codes to match, only the column. A later match replaces an
    // earlier one: if fields 2 and 5 both fit, 5 is returned.
    if (facode::nlev(k) == 1 && facode::inter(1, k) == 1 && facode::inter(4, k) > 0) base = k;
  }
  return base;
}

int32_t count_basis(std::string& text) {
  // Counted before the test: the 250th basis passes and the 251st fails. The counter is not taken
  // back, so further calls fail too until ncspln is reset.
  ++workin::ncspln;
  if (workin::ncspln <= kMaxBases) return 0;
  text = "Too many splines attempted";
  units::write_line(units::kListing, kv::ffmt::list(text) + kv::ffmt::list(" Maximum allowed is") +
                                         kv::ffmt::list(static_cast<int64_t>(kMaxBases)));
  return 1;
}

bool column_term_size(int32_t t, int32_t position, double largest, std::string& kind) {
  int32_t& size = facode::flevel(t);
  const std::string name(alphacommon::factor(t).trimmed());
  kind.clear();
  switch (facode::inter(1, t)) {
    case -5:
      kind = " Factor(Y)";
      return true;
    case -31:
      kind = " Bisquare";
      return true;
    case -7: case -24: case -34:
      kind = " MyBasisF";
      return true;
    case -6:
      if (size == -6) size = facode::flevel(position) + 1;
      return true;
    case -9:
      if (size < 2) size = workin::nrow;
      return true;
    case -16:
      kind = " Sine";
      size = 1;
      return true;
    case -17:
      kind = " Cosine";
      size = 1;
      return true;
    case -30:
      kind = " Offset";
      size = 1;
      return true;
    case -42:
      kind = "HS Condition";
      size = 1;
      return true;
    case -38:
      kind = " SNP";
      size = 1;
      // Both failures only store an Error: the size stays 1 and the function still returns true,
      // so the return value does not show them.
      if (markercommon::mkrdta <= 50)
        zkverror("No Marker data available for evaluating " + name, errlev::kError);
      else if (facode::inter(2, t) > markercommon::nmkrs || facode::inter(4, t) <= 0)
        zkverror("No such marker in marker data! " + name, errlev::kError);
      return true;
    case -44:
      kind = "Ref Factor";
      // The cast drops any fraction, 4.7 giving 4. It must come before the next test, which checks
      // the reference level against the new size: 6 against 4 falls back to 1.
      size = static_cast<int32_t>(largest);
      if (facode::inter(4, t) < 1 || facode::inter(4, t) > size) facode::inter(4, t) = 1;
      return true;
    default:
      return false;
  }
}
