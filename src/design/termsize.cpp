// plain_field_size and factor_field_size: the sizes of data fields.
//
// Before: completed column statistics.  After: sizes and listing messages.
#include "design/termsize.h"

#include <cmath>
#include <string>

#include "design/datasummary.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace units = kv::units;
using kv::ffmt::I0;

int32_t plain_field_size(bool special_column, bool named, double smallest, double largest) {
  if (special_column || !named) return 1;
  if (!(largest > 1.0 && largest < 1000000.0)) return 1;
  const double k = std::round(largest);
  if (std::abs(smallest - 1.0) > 1e-6 || std::abs(largest - k) > 1e-6) return 1;
  return static_cast<int32_t>(k);
}

int32_t factor_field_size(int32_t& size, int32_t n, int32_t m, bool below_ivals, bool labels_supplied,
                          std::string_view name) {
  const std::string nm(name);
  if (labels_supplied && n > size) {
    std::string padded = nm.substr(0, std::min<size_t>(nm.size(), 20));
    padded.resize(20, ' ');
    units::write_line(units::kListing, " Error: Factor " + padded + " has more levels (" + I0(n) + ")");
    units::write_line(units::kListing,
                      std::string(10, ' ') + "in the data than level names supplied(" + I0(size) + ")");
    return 1;
  }
  if (size == 2 && n >= 3) size = n;
  if (size == m + 2 && n > size) size = n + m;
  if (size < n) {
    units::write_line(units::kListing, "  Warning: More levels found in " + nm + " than specified");
    size = n;
  } else if (size > n) {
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
      zkverror("Illegally defined term: " + name(t), 3);
      return;
    }
    facode::flevel(t) = facode::flevel(a) * facode::flevel(b) + facode::inter(4, t);
    datasummary::vlevel(facode::flevel(t));
    datasummary::interaction_xml(name(a), name(b));
    // A later term built on this one as its second component cannot be formed.
    for (int32_t j = t + 1; j <= facode::nfact; ++j) {
      if (facode::nlev(j) != 0 || facode::inter(2, j) != t) continue;
      zkverror("Sorry but Kavrel cannot form " + name(j) + " properly.", 3);
      zkverror("Specify this interaction as " + name(t) + "." + name(facode::inter(1, j)), 3);
    }
    return;
  }
  if (b <= 0) {
    facode::inter(2, t) = 0;
    facode::inter(4, t) = 1;
    facode::flevel(t) = facode::flevel(a);
    return;
  }
  const bool nested = facode::inter(3, t) < 0 && facode::nlev(a) == 1 &&
                      facode::flevel(a) >= -facode::inter(3, t) && facode::inter(4, t) == facode::flevel(b);
  if (!nested) {
    facode::inter(4, t) = facode::flevel(b);
    facode::inter(3, t) = facode::flevel(a);
  }
  facode::flevel(t) = facode::inter(3, t) > 0 ? facode::inter(3, t) * facode::inter(4, t) : 1;
}
