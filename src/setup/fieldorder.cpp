// Sort keys of the residual dimensions and the field-order sort of a
// section; see fieldorder.h.  Writes the listing lines of the sort.
#include "setup/fieldorder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "foundation/blocks/smllcm.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"

namespace kv::setup {

namespace {
namespace units = kv::units;
using kv::ffmt::I;
using kv::ffmt::I0;

// Rounds half away from zero.
int64_t nint(double v) { return static_cast<int64_t>(std::round(v)); }

void listing(const std::string& s) { units::write_line(units::kListing, s); }

}  // namespace

int64_t inspat(KeyRows keys, int32_t d, int32_t c, int64_t e0, int64_t r0, int32_t mrow, int32_t section_field,
               const RecordFetch& fetch) {
  const int64_t count = mrow - r0;
  for (int64_t k = 1; k <= count; ++k) {
    if (c > 0) {
      fetch(static_cast<int32_t>(r0 + k));
      keys(e0 + k, d) = smllcm::dvec(c + 1);
      keys.section(e0 + k) = smllcm::dvec(section_field + 1);
    } else {
      keys(e0 + k, d) = 1.0;
    }
  }
  return e0 + std::max<int64_t>(count, 0);
}

int32_t srtseq(KeyRows keys, std::span<const int32_t> sizes, int32_t n, kv::IntView map, kv::IntView place,
               int32_t section_field, int32_t s, int32_t& fault) {
  fault = 0;
  const int32_t D = static_cast<int32_t>(sizes.size());
  if (D < 1 || D > kMaxSectionDims || n < 1) return 1;
  double smn[kMaxSectionDims], smx[kMaxSectionDims], step[kMaxSectionDims];
  for (int32_t d = 0; d < D; ++d) {
    smn[d] = std::numeric_limits<double>::max();
    smx[d] = std::numeric_limits<double>::lowest();
  }

  // 1-2. Section codes, places, and the range of every dimension.
  for (int32_t r = 1; r <= n; ++r) {
    if (section_field > 0) {
      const int64_t code = static_cast<int64_t>(std::trunc(keys.section(r)));
      if (code != 0 && code != s) {
        listing(" Data Error: At record" + I(r, 5) + " of section" + I(s, 4) + ": Section level coded as" +
                I(code, 8));
        return 1;
      }
    }
    place(r) = r;
    for (int32_t d = 1; d <= D; ++d) {
      const double v = keys(r, d);
      if (v == kv::kMissing) {
        listing(" Error: Missing value in row/column indexing at record " + I0(r) + " index field " + I(d, 2) +
                " Section " + I0(s));
        continue;
      }
      smn[d - 1] = std::min(smn[d - 1], v);
      smx[d - 1] = std::max(smx[d - 1], v);
    }
  }

  // 3. The step of every dimension; a range that does not span the size is
  // reported.  A range of 0 takes the step 1, so every digit is 1.
  for (int32_t d = 1; d <= D; ++d) {
    const int32_t m = sizes[size_t(d - 1)];
    if (smn[d - 1] > smx[d - 1]) smn[d - 1] = smx[d - 1] = 0.0;  // every value missing
    const double range = smx[d - 1] - smn[d - 1];
    if (nint(range) != m - 1) {
      listing(" Warning: Spatial mapping information for side" + I(d, 2) + " of order" + I(m, 4));
      listing(std::string(10, ' ') + "ranges from" + kv::ffmt::F(smn[d - 1], 10, 1) + " to" +
              kv::ffmt::F(smx[d - 1], 10, 1));
    }
    step[d - 1] = smx[d - 1] > smn[d - 1] ? range / std::max(m - 1, 1) : 1.0;
  }

  // 4. Places, dimension 1 the most significant digit.
  auto digit = [&](int32_t r, int32_t d) { return nint((keys(r, d) - smn[d - 1]) / step[d - 1]) + 1; };
  bool ordered = true;
  for (int32_t r = 1; r <= n; ++r) {
    int64_t p = digit(r, 1);
    for (int32_t d = 2; d <= D; ++d) p = (p - 1) * sizes[size_t(d - 1)] + digit(r, d);
    place(r) = static_cast<int32_t>(std::clamp<int64_t>(p, -1, int64_t{n} + 1));
    if (place(r) != r) ordered = false;
  }
  // 5. Already in field order.
  if (ordered) return 0;

  // 6. The permutation, cycle by cycle.
  for (int32_t i = 1; i <= n; ++i) {
    while (place(i) != i) {
      const int32_t j = place(i);
      if (j < i || j > n || place(j) == j) {
        fault = i;
        break;
      }
      std::swap(place(i), place(j));
      std::swap(map(i), map(j));
    }
    if (fault != 0) break;
  }
  if (fault == 0) return 0;

  // 7. Where the sort failed.
  const int32_t i = fault;
  std::string s1 = " Error:  Failed to sort data records: Sortkeys range";
  for (int32_t d = 1; d <= D; ++d) {
    s1 += I(sizes[size_t(d - 1)], 4);
    if (d % 4 == 0 && d < D) {
      listing(s1);
      s1.clear();
    }
  }
  listing(s1);
  auto values = [&](int32_t r) {
    std::string t;
    for (int32_t d = 1; d <= D; ++d) t += I(nint(keys(r, d)), 5);
    return t;
  };
  listing(I(i, 5) + values(i));
  const int32_t largest = *std::max_element(sizes.begin(), sizes.end());
  for (int32_t k = 1; k <= std::min(n, largest); ++k) listing(I(k, 5) + values(k) + I(place(k), 5));
  return 1;
}

}  // namespace kv::setup
