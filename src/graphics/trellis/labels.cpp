// The trellis plot's level labels and cell numbers: the label of one level of
// a factor from the job's level lists, the labels and combined group (or
// panel) numbers of a set of factors, the rank order of integer-labelled
// factors, and the subset splitter of the panel arrangement.
//
// Before: the level lists (reord::fllkey, facode::trbase), the label tables
// handed to the plot, and the roles in xgcTab.  After makelevelslabels: row 4
// of the set's xgcTab columns, their label rows and one row of predTable.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/sorts.h"
#include "graphics/trellis/trellis.h"

namespace kv::graphics {

namespace ffmt = kv::ffmt;

namespace {

// A label read back as an integer (0 when it holds no number).
int32_t label_integer(std::string_view label) {
  double v = 0;
  if (!kv::free_real(label, v)) return 0;
  v = std::nearbyint(v);
  return static_cast<int32_t>(std::clamp(v, double{std::numeric_limits<int32_t>::min()},
                                         double{std::numeric_limits<int32_t>::max()}));
}

}  // namespace

void TrellisPlot::findlabel(int32_t f, int32_t level, std::string& outLabel, int32_t kind) const {
  if (kind >= labelkind::kResponses) {
    const int64_t w = istar8::kplusn + level;
    if (level >= 1 && w >= 1 && w <= ix.size()) {
      const int32_t field = ix(w);
      if (field >= 1 && field <= alphacommon::factor.size()) outLabel = padLabel(alphacommon::factor(field).view());
    }
  } else if (kind >= labelkind::kInteger) {
    const int32_t list = level_list(recordColumn(f));
    if (list >= 1) {
      const kv::ListKey key(reord::fllkey, list);
      int64_t m = level;
      // A sorted list maps the level to its label's place (the low half of
      // the map's 64-bit word).
      if (key.sort() > 0) {
        const int64_t w = 2 * (key.sort() + level) - 1;
        m = w >= 1 && w <= ix.size() ? ix(w) : 0;
      }
      const int64_t s = key.first() + m;
      if (m >= 1 && kind == labelkind::kInteger) {
        if (s >= 1 && s <= ix.size()) outLabel = padLabel(ffmt::list(ix(s)));
      } else if (m >= 1) {
        const int64_t len = std::max(facode::lablength, 1);
        if (s >= 1 && s * len <= static_cast<int64_t>(labelTable.size()))
          outLabel = padLabel(std::string_view(labelTable.data() + (s - 1) * len, static_cast<size_t>(len)));
      }
    }
  }
  // Quotes around a label are not part of it.
  if (!outLabel.empty() && outLabel.front() == '"') outLabel = outLabel.substr(1) + " ";
  const size_t last = outLabel.find_last_not_of(' ');
  if (last != std::string::npos && outLabel[last] == '"') outLabel[last] = ' ';
  trace("findLabel:  outLabel=" + outLabel);
}

void TrellisPlot::makelevelslabels(int32_t first, int32_t n, int32_t numbersRow) {
  trace("      grabbing labels using findlabel");
  // 1. Label kinds, listed labels and the multipliers.
  std::vector<int32_t> kind(static_cast<size_t>(n) + 1), count(static_cast<size_t>(n) + 1),
      mult(static_cast<size_t>(n) + 1);
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t p = first + i - 1;
    const int32_t f = fieldOf(xgcTab(1, p));
    kind[i] = needlabels(f);
    xgcTab(4, p) = kind[i];
    count[i] = xgcTab(3, p);
    trace("        i,var(i),needLab(i)=" + ffmt::list(i) + ffmt::list(xgcTab(1, p)) + ffmt::list(kind[i]));
    if (kind[i] >= labelkind::kAlpha)
      for (int32_t m = 1; m <= count[i] && m <= pncol; ++m) findlabel(f, m, levelLabels(p, m), kind[i]);
    mult[i] = i == 1 ? count[1] : mult[i - 1] * count[i];
  }

  // 2. Cell levels and numbers.
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t p = first + i - 1;
    const int32_t w = xgcTab(2, p);
    trace("          i=" + ffmt::list(i) + ",wherePred(i)=" + ffmt::list(w));
    int32_t nlab = 1;
    for (int32_t r = 1; r <= pncol; ++r) {
      const double v = w >= 1 && w + 2 <= pnrow ? oldpredTable(int64_t{r - 1} * pnrow + w + 2) : 1.0;
      int32_t level = 1;
      if (kind[i] >= labelkind::kAlpha) {
        level = static_cast<int32_t>(v);
      } else {
        // Levels of values are numbered in the order they first appear.
        const std::string text = valueText(v);
        level = 0;
        for (int32_t m = 1; m < nlab; ++m)
          if (kv::same_text(levelLabels(p, m), text)) {
            level = m;
            break;
          }
        if (level == 0 && nlab <= pncol) {
          levelLabels(p, nlab) = text;
          level = nlab++;
        }
        if (level == 0) level = nlab - 1;
      }
      if (i == 1)
        predTable(numbersRow, r) = level;
      else
        predTable(numbersRow, r) += static_cast<double>(level - 1) * mult[i - 1];
    }
    if (kind[i] != labelkind::kInteger) continue;

    // 3. Integer labels number their levels by rank.
    std::vector<int32_t> intLabels, reOrdInt, rank;
    const int32_t c = count[i];
    if (!allocate(intLabels, static_cast<size_t>(std::max(c, 1)), "PRTreord") ||
        !allocate(reOrdInt, static_cast<size_t>(std::max(c, 1)), "PRTreord") ||
        !allocate(rank, static_cast<size_t>(std::max(c, 1)), "PRTreord"))
      return;
    for (int32_t m = 1; m <= c; ++m) intLabels[static_cast<size_t>(m - 1)] = label_integer(levelLabels(p, std::min(m, pncol)));
    sortix(c, intLabels.data(), reOrdInt.data());
    sortix(c, reOrdInt.data(), rank.data());
    std::vector<int32_t> renumbered;
    if (!allocate(renumbered, static_cast<size_t>(std::max(pncol, 1)), "PRTnew")) return;
    for (int32_t r = 1; r <= pncol; ++r) {
      const int32_t number = static_cast<int32_t>(predTable(numbersRow, r));
      const int32_t l = i == 1 ? number : (number - 1) / mult[i - 1] + 1;
      const int32_t rl = l >= 1 && l <= c ? rank[static_cast<size_t>(l - 1)] : l;
      predTable(numbersRow, r) = i == 1 ? rl : (number - 1) % mult[i - 1] + 1 + (rl - 1) * mult[i - 1];
    }
  }
  if (debug) {
    double lo = 0, hi = 0;
    for (int32_t r = 1; r <= pncol; ++r) {
      lo = r == 1 ? predTable(numbersRow, r) : std::min(lo, predTable(numbersRow, r));
      hi = r == 1 ? predTable(numbersRow, r) : std::max(hi, predTable(numbersRow, r));
    }
    trace("min, max =" + ffmt::list(lo) + ffmt::list(hi));
  }
}

void TrellisPlot::getintindex(int32_t& idx, int32_t p) const {
  const int32_t c = xgcTab(3, p);
  if (c < 1 || idx < 1 || idx > c) return;
  std::vector<int32_t> labels(static_cast<size_t>(c)), order(static_cast<size_t>(c));
  for (int32_t m = 1; m <= c; ++m) labels[static_cast<size_t>(m - 1)] = label_integer(levelLabels(p, std::min(m, pncol)));
  sortix(c, labels.data(), order.data());
  idx = order[static_cast<size_t>(idx - 1)];
}

void TrellisPlot::grabcomb(int32_t n, int32_t mask, std::span<int32_t> list, int32_t& nsel) {
  nsel = 0;
  if (n < 1) return;
  int32_t at = 0;
  for (int32_t pass = 1; pass >= 0; --pass)
    for (int32_t i = 1; i <= n; ++i)
      if (((mask >> (i - 1)) & 1) == pass) {
        list[static_cast<size_t>(at++)] = i;
        if (pass == 1) ++nsel;
      }
}

}  // namespace kv::graphics
