// plain_field_size and factor_field_size: the sizes of data fields.
//
// Before: completed column statistics.  After: sizes and listing messages.
#include "design/termsize.h"

#include <cmath>
#include <string>

#include "foundation/ffmt.h"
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
