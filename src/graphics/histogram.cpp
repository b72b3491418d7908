// Text histograms (see histogram.h).  prhist prints what its caller has
// counted; prdist counts each column of a matrix into at most 55 bins whose
// first and last are half as wide as the others (bin k is centred on
// least + (k - 1) / scale), then prints its histogram and summary line.
#include "graphics/histogram.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/ffmt.h"
#include "foundation/units.h"
#include "graphics/residplots.h"

namespace units = kv::units;
using kv::ffmt::G;
using kv::ffmt::I;

namespace {

constexpr int32_t kMaxBins = 55;
constexpr int32_t kMaxStars = 70;  // the longest horizontal bar
constexpr int32_t kMaxRows = 16;   // the tallest vertical histogram, in counts per row

}  // namespace

void prhist(std::string_view label, kv::IntView counts, int32_t n, int32_t stream, bool graphics, double low,
            double high) {
  namespace kept = kv::graphics::kept;
  // 1. The largest count; nothing to show without one.
  kept::FILE = "";
  int32_t M = 0;
  for (int32_t i = 1; i <= n; ++i) M = std::max(M, counts(i));
  if (M < 1) return;
  // 2. Heading.
  units::write_line(stream, "");
  units::write_line(stream, " Histogram of " + std::string(kv::rtrim(label)) + ": MaxFreq " + kv::ffmt::I0(M) +
                                ", Range " + G(low, 12, 5) + G(high, 12, 5));
  if (n <= 10) {
    // 3. One bar per bin, the last bin on top; u counts to a star.
    const int32_t u = (M + kMaxStars - 1) / kMaxStars;
    for (int32_t j = n; j >= 1; --j) {
      const int32_t stars = std::max(0, (counts(j) + u / 2) / u);
      units::write_line(stream, I(j, 3) + I(counts(j), 6) + " |" + std::string(static_cast<size_t>(stars), '*'));
    }
  } else {
    // 4. Columns of stars, g bins to a text column and v counts to a text
    // row; the stars stay set, so each column grows downwards.
    const int32_t g = n / 100 + 1;
    const int32_t v = (M + kMaxRows - 1) / kMaxRows;
    const int32_t R = M / v;
    int32_t level = v * R;
    const int32_t width = n / g + 1;
    for (int32_t row = 0; row <= R; ++row) {
      for (int32_t i = 1; i <= n; ++i)
        if (counts(i) > level) kept::FILE[i / g + 1] = '*';
      units::write_line(stream, kept::FILE.sub(1, width));
      level -= v;
    }
  }
  // 5-6. A closing line, and the counts themselves when the stars hide them.
  units::write_line(stream, "   ");
  if (M > 1000) {
    for (int32_t i = 1; i <= n; i += 10) {
      std::string line = " Counts: ";
      for (int32_t k = i; k <= std::min(n, i + 9); ++k) line += I(counts(k), 7);
      units::write_line(stream, line);
    }
  }
  // 7. The page.
  if (graphics) plothist(label, counts, n, M, low, high);
}

void prdist(kv::RealView values, int32_t records, int32_t columns, int32_t stream, bool print, bool graphics,
            std::string_view name) {
  namespace kept = kv::graphics::kept;
  // 1. Sizes that leave nothing to summarise.
  if (records < 10 || columns < 1 || stream < units::kScreen) return;
  const std::string base(kv::rtrim(name.substr(0, std::min<size_t>(name.size(), 8))));
  auto value = [&](int32_t l, int32_t i) { return values(static_cast<int64_t>(i - 1) * columns + l); };
  for (int32_t l = 1; l <= columns; ++l) {
    // 2a. The present values.
    int32_t present = 0;
    double least = 1e10, largest = -1e10, sum = 0;
    for (int32_t i = 1; i <= records; ++i) {
      const double x = value(l, i);
      if (x == kv::kMissing) continue;
      ++present;
      least = std::min(least, x);
      largest = std::max(largest, x);
      sum += x;
    }
    // 2b. Too few: this column and every later one go unsummarised.
    if (present < 10) return;
    // 2c-d. The bins; an empty range has none.
    const int32_t nb = std::min(records / 2 + 5, kMaxBins);
    for (int32_t k = 1; k <= nb; ++k) kept::HIST(k) = 0;
    int32_t zeros = 0;
    if (largest <= least) continue;
    // 2e-f. Counting; exact zeros (and missing values) are counted apart.
    const double scale = (nb - 1) / (largest - least);
    if (std::isnan(scale)) return;
    for (int32_t i = 1; i <= records; ++i) {
      const double x = value(l, i);
      if (std::fabs(x) < 1e-9) {
        ++zeros;
        continue;
      }
      const auto bin = static_cast<int32_t>((x - least) * scale + 1.5);
      ++kept::HIST(std::clamp(bin, 1, nb));
    }
    // 2g. The histogram of the column.
    const std::string label = base + "_" + static_cast<char>('A' + l - 1) + "  ";
    prhist(label, kept::HIST.view(), nb, stream, graphics, least, largest);
    // 2h. The summary line: the mean leaves out missing values and zeros.
    if (print) {
      double mean = sum / (records - zeros);
      if (std::fabs(mean / (largest - least)) < 1e-7) mean = 0;
      units::write_line(stream, " Min Mean Max " + G(least, 12, 5) + G(mean, 12, 5) + G(largest, 12, 5) +
                                    " omitting" + I(zeros, 6) + " zeros");
    }
  }
}
