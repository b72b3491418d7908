// zkveigmkl; see eigenreport.h.
#include "covmodels/eigenreport.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/lapack.h"
#include "foundation/packed.h"
#include "foundation/text.h"
#include "foundation/units.h"

namespace {

namespace ff = kv::ffmt;

constexpr int kPerLine = 8;
constexpr int kWidth = 10;

// A row of values after its lead-in (13 or 14 columns): eight to a line, the
// lines after the first indented by 14 blanks.
void write_values(int32_t stream, const std::string& lead, const std::vector<double>& v,
                  int decimals) {
  std::string line = lead;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0 && i % kPerLine == 0) {
      kv::units::write_line(stream, line);
      line = ff::X(14);
    }
    line += ff::F(v[i], kWidth, decimals);
  }
  kv::units::write_line(stream, line);
}

// Labels are 12 characters, in columns 2 to 13.
std::string label(std::string_view text) { return " " + ff::A(text, 12); }

}  // namespace

void zkveigmkl(kv::RealView packed, int32_t n, kv::RealView work, int32_t stream,
               std::string_view model, std::string_view name, double scale) {
  if (n <= 1) return;
  const int64_t nn = n;
  assert(packed.size() >= kv::packed_size(nn));
  assert(work.size() >= 2 * nn * nn + nn);

  kv::units::write_line(stream, "");
  kv::units::write_line(stream, " Eigen Analysis of " + std::string(kv::rtrim(model)) +
                                    " matrix for " + std::string(kv::rtrim(name)));

  // The scaled matrix in full, its singular values and left vectors.
  double* a = work.data();
  double* s = a + nn * nn;
  double* u = s + nn;
  double trace = 0.0;
  int64_t p = 1;
  for (int64_t i = 1; i <= nn; ++i) {
    for (int64_t j = 1; j <= i; ++j, ++p) {
      const double x = packed(p) * scale;
      a[(i - 1) + (j - 1) * nn] = x;
      a[(j - 1) + (i - 1) * nn] = x;
    }
    trace += a[(i - 1) * (nn + 1)];
  }
  double vt = 0.0;
  int32_t ns = 0;
  if (kv::la::dgesvdx('V', 'N', 'A', n, n, a, n, 0.0, 0.0, 0, 0, &ns, s, u, n, &vt, 1) != 0)
    return;

  const std::vector<double> values(s, s + n);
  const double largest = *std::max_element(values.begin(), values.end());
  write_values(stream, label("Eigen values"), values, largest > 999.0 ? 1 : 4);
  // A matrix with zero trace has no shares of it to print.
  if (std::fabs(trace) > 0.0) {
    std::vector<double> share(values.size()), total(values.size());
    double sum = 0.0;
    for (size_t i = 0; i < values.size(); ++i) {
      share[i] = 100.0 * values[i] / trace;
      sum += values[i];
      total[i] = sum * 100.0 / trace;
    }
    write_values(stream, label("Percentage  "), share, 4);
    write_values(stream, label("Total %     "), total, 4);
  }
  std::vector<double> row(values.size());
  for (int64_t i = 1; i <= nn; ++i) {
    for (int64_t j = 1; j <= nn; ++j) row[size_t(j - 1)] = u[(i - 1) + (j - 1) * nn];
    write_values(stream, " " + ff::I(i, 6) + ff::X(7), row, 4);
  }
}
