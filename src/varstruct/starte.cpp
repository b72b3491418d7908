// Starting values: the data (co)variance matrix of the traits.  Needs the
// records' trait values and their positions; leaves the scaled packed matrix
// and the sentinel after it for the structure readers.
#include "varstruct/starte.h"

#include <string>
#include <vector>

#include "foundation/packed.h"
#include "foundation/runstop.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace {

using kv::ffmt::G;
using kv::ffmt::I0;
namespace units = kv::units;

void listing(const std::string& s) { units::write_line(units::kListing, s); }

}  // namespace

void starte(kv::RealView data, kv::IntView index, kv::RealView mat, int32_t nv, int32_t t,
            int32_t nrec, double diag, double offd, int32_t distbn, double missing) {
  // 1. Arguments, the matrix cleared, the factors checked.
  if (t < 0 || static_cast<int64_t>(nv) != kv::packed_lower(t, t) || mat.size() < nv + 1) {
    units::write_line(units::kScreen, "starte arg");
    listing("starte arg");
    stopnow(1);
  }
  for (int32_t i = 1; i <= nv; ++i) mat(i) = 0.0;
  if (diag > 1.0 || diag < 0.5) diag = kv::sp(0.9f);
  if (offd > diag || offd < kv::sp(0.1f)) offd = kv::sp(0.9f) * diag;

  std::vector<double> raw(static_cast<size_t>(nv) + 1, 0.0);  // unscaled copy
  auto value = [&](int32_t r, int32_t k) { return data(index((int64_t)(r - 1) * t + k)); };

  for (int32_t i = 1; i <= t; ++i) {
    // 2. Row i over the records that have both traits.
    int64_t ni = 0;
    for (int32_t j = 1; j <= i; ++j) {
      int64_t n = 0;
      double sx = 0.0, sz = 0.0, sxz = 0.0;
      for (int32_t r = 1; r <= nrec; ++r) {
        const double x = value(r, i);
        const double z = value(r, j);
        if (x == missing || z == missing) continue;
        ++n;
        sx += x;
        sz += z;
        sxz += x * z;
      }
      if (j == i) ni = n;
      if (n > 0) {
        const double c = (sxz - sx * sz / static_cast<double>(n)) / static_cast<double>(n);
        raw[static_cast<size_t>(kv::packed_lower(i, j))] = c;
        mat(kv::packed_lower(i, j)) = c * (i == j ? diag : offd);
      }
    }

    // 3. The trait's own variance and its count of records.
    const double v = raw[static_cast<size_t>(kv::packed_lower(i, i))];
    if (v <= starte_const::kTiny) {
      listing(" Warning: Variance of Trait " + I0(i) + " is " + G(v, 15, 6));
      listing(std::string(10, ' ') + "The analysis is likely to fail.");
      mat(kv::packed_lower(i, i)) = starte_const::kTiny;
    }
    if (ni == 0) {
      listing(" Error: All data is missing for trait " + I0(i));
      zkverror("All data is missing for trait " + I0(i), errlev::kError);
    } else if (static_cast<float>(ni) < 0.01f * static_cast<float>(nrec)) {
      listing(" Warning: For trait " + I0(i) + ", only " + I0(ni) + " records have data.");
    }
  }

  // 4. Each trait's variance given the later traits, from the last trait up.
  for (int32_t m = t; m >= 1; --m) {
    const double p = raw[static_cast<size_t>(kv::packed_lower(m, m))];
    if (p <= starte_const::kTiny) {
      if (distbn != 9) {
        listing(" Warning: Variance of Trait " + I0(m) + " adjusted for other traits is " +
                G(p, 15, 6));
        listing(std::string(10, ' ') + "Standard multivariate analysis may fail.");
      }
      // Nothing to adjust by: the trait stays in the matrix.
      continue;
    }
    for (int32_t u = 1; u < m; ++u)
      for (int32_t j = 1; j <= u; ++j)
        raw[static_cast<size_t>(kv::packed_lower(u, j))] -=
            raw[static_cast<size_t>(kv::packed_sym(u, m))] * raw[static_cast<size_t>(kv::packed_sym(j, m))] / p;
  }

  // 5. The sentinel marks the elements before it as a data matrix.
  mat(nv + 1) = starte_const::kSentinel;
}
