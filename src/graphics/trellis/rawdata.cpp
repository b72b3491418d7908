// The trellis plot's raw data: every data record that belongs to the
// prediction becomes a point (one per response in multi-response models)
// with its response value, x position, group number and panel number,
// numbered as the predicted cells are, so that a point and a cell with the
// same levels share panel, place and colour; with its point label and the
// key of the line that joins it to its neighbours.
//
// Before: zkvprtsub and findTrait; the records in the record store
// (kv::graphics::record_store).  After: rawData with maxDatCnt rows in use,
// pointLabels, lineKeys, pointLine and nLines.
#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/diagtags.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/sorts.h"
#include "graphics/dataplot.h"
#include "graphics/trellis/trellis.h"

namespace kv::graphics {

namespace ffmt = kv::ffmt;

namespace {

bool missing(double v) { return v == kv::kMissing; }

std::string name_of(int32_t f) {
  return f >= 1 && f <= alphacommon::factor.size() ? std::string(alphacommon::factor(f).trimmed()) : std::string();
}

}  // namespace

void TrellisPlot::packlabel(std::string& out, std::string_view text, int32_t len, int32_t first) const {
  constexpr size_t kWidth = kPointLabelLength;
  if (out.size() < kWidth) out.resize(kWidth, ' ');
  // 1. Where this part starts: after a ":" put at the first blank.
  size_t at = 0;
  if (first != 1) {
    at = out.find(' ');
    if (at == std::string::npos || at >= kWidth) return;  // no room left
    out[at++] = ':';
  }
  // 2. The non-blank characters of the text's first len, cut at the label's end.
  const size_t start = at;
  const std::string_view used = kv::rtrim(text.substr(0, std::min(text.size(), static_cast<size_t>(std::max(len, 0)))));
  for (char ch : used)
    if (ch != ' ' && at < kWidth) out[at++] = ch;
  // 3. A decimal fraction loses its trailing zeros, and a bare point.
  const std::string_view part(out.data() + start, at - start);
  const size_t point = part.find('.');
  if (point != std::string_view::npos &&
      part.find_first_not_of("0123456789", point + 1) == std::string_view::npos) {
    while (at > start + 1 && out[at - 1] == '0') --at;
    if (at > start + 1 && out[at - 1] == '.') --at;
  }
  // 4. The rest of the label is blank.
  for (size_t i = at; i < kWidth; ++i) out[i] = ' ';
}

bool TrellisPlot::makeleveldata(int32_t start, int32_t count, int32_t column) {
  int64_t multiplier = 1;
  for (int32_t p = start + 2; p <= start + count + 1; ++p) {
    const int32_t c = xgcTab(3, p);
    const int32_t f = fieldOf(xgcTab(1, p));
    // 1. The record's level of this factor.
    int32_t l = 0;
    if (p == traitPos) {
      l = 1;
    } else if (xgcTab(4, p) >= labelkind::kAlpha) {
      l = static_cast<int32_t>(recordValue(f));
    } else if (xgcTab(4, p) == labelkind::kInteger) {
      // Integer labels number their levels by rank, as the cells do.
      const int32_t l0 = static_cast<int32_t>(recordValue(f));
      if (l0 < 1 || l0 > c || l0 > pncol) return false;
      std::vector<int32_t> intLabels, reOrdInt, rank;
      constexpr auto& tag = kv::diagtag::kTrellisIntegerRanks;
      if (!allocate(intLabels, static_cast<size_t>(c), tag) || !allocate(reOrdInt, static_cast<size_t>(c), tag) ||
          !allocate(rank, static_cast<size_t>(c), tag))
        return false;
      for (int32_t m = 1; m <= c; ++m) {
        double v = 0;
        intLabels[static_cast<size_t>(m - 1)] =
            m <= pncol && readNumber(levelLabels(p, m), v) ? static_cast<int32_t>(std::nearbyint(v)) : 0;
      }
      sortix(c, intLabels.data(), reOrdInt.data());
      sortix(c, reOrdInt.data(), rank.data());
      l = rank[static_cast<size_t>(l0 - 1)];
    } else {
      // Labels made from values: the first whose number is the record's.
      const double v = recordValue(f);
      for (int32_t m = 1; m <= c && m <= pncol && l == 0; ++m) {
        double label = 0;
        if (readNumber(levelLabels(p, m), label) && std::fabs(label - v) < double{0.0001f}) l = m;
      }
    }
    if (l < 1) return false;
    // 2. Combine: the first factor varies fastest.
    if (p == start + 2)
      rawData(maxDatCnt, column) = l;
    else
      rawData(maxDatCnt, column) += double(l - 1) * static_cast<double>(multiplier);
    multiplier *= std::max(c, 1);
  }
  return true;
}

bool TrellisPlot::takeRow(int32_t& q) {
  if (maxDatCnt == 0 || !missing(rawData(maxDatCnt, 1))) {
    if (maxDatCnt >= rawData.rows()) return false;
    ++maxDatCnt;
  }
  q = maxDatCnt;
  return true;
}

void TrellisPlot::addthedata() {
  // 1. Start the raw data afresh.
  if (!addData) return;
  rawData.clear();
  maxDatCnt = 0;
  nLines = 0;
  const int64_t R = std::max(workin::mrow, 0);
  const int64_t T = std::max(facode::ntrt, 1);
  const int32_t plotted = gcnt + 1 + ccnt;
  const bool traitPlotted = traitPos >= 1 && traitPos <= plotted;

  // 2. Storage.
  if (addLabels && !allocate(pointLabels, static_cast<size_t>(R * T), "PRTadd")) return;
  if (addLines && (!allocate(lineKeys, static_cast<size_t>(R * T), "PRT") ||
                   !allocate(pointLine, static_cast<size_t>(R * T), "PRT")))
    return;
  const int64_t rows = traitPos > plotted ? R : R * T;
  try {
    if (failAllocation == "PRT") throw std::bad_alloc();
    rawData.assign(rows, 4, 0.0);
  } catch (const std::bad_alloc&) {
    zkverror("ALLOCATE failure PRT", errlev::kError);
    rawData.clear();
    return;
  }
  dataRecord.assign(static_cast<size_t>(std::max(reord::lbin, 0)), 0.0);
  const kv::RealView record(dataRecord.data(), static_cast<int64_t>(dataRecord.size()), "data record");

  // 3. Records, with the filters of the prediction.
  for (int32_t n = 1; n <= R; ++n) {
    record_store(x, ix, record, -n);
    if (T == 1 && missing(responseValue(1))) continue;              // a.
    if (traitNo >= 1 && missing(responseValue(traitNo))) continue;  // b.
    bool deleteRow = false;
    trace("line=" + ffmt::list(n));
    for (int32_t j = 1; j <= ecnt && !deleteRow; ++j) {  // c. evaluated at one value
      if (gcnt + ccnt + 1 + j == traitPos) continue;
      const int32_t k = othfac[static_cast<size_t>(j - 1)];
      const int32_t at = npfact(2, tableEntry(k));
      const double required = at >= 1 && at <= workdp::pvals.size() ? workdp::pvals(at) : kv::kMissing;
      const double v = recordValue(fieldOf(k));
      trace("  only factor, data, required value=" + ffmt::list(name_of(fieldOf(k))) + ffmt::list(v) +
            ffmt::list(required));
      deleteRow = std::fabs(v - required) > double{0.001f};
    }
    if (!deleteRow) trace("line=" + ffmt::list(n));
    for (int32_t j = 1; j <= acnt && !deleteRow; ++j) {  // d. averaged over
      if (gcnt + ccnt + 1 + ecnt + j == traitPos) continue;
      const int32_t k = othfac[static_cast<size_t>(ecnt + j - 1)];
      if (npfact(3, k) != 0) continue;  // an averaged covariate is not tested
      const int32_t e = tableEntry(k);
      const int32_t l = static_cast<int32_t>(recordValue(fieldOf(k)));
      const int32_t w = npfact(4, e) + l - 1;
      // A level without a weight of its own carries none.
      const bool weighted = l >= 1 && l <= npfact(5, e) && w >= 1 && w <= workdp::pvals.size();
      const double weight = weighted ? workdp::pvals(w) : 0.0;
      trace("av:   factor, data, weights=" + ffmt::list(name_of(fieldOf(k))) + ffmt::list(double(l)) +
            ffmt::list(weight));
      deleteRow = weight < double{0.0001f};
    }
    trace("deleteRow=" + std::string(deleteRow ? " T" : " F"));
    if (deleteRow) continue;

    // 4. A row for the record.
    int32_t q = 0;
    if (!takeRow(q)) break;
    // 5. Response value.
    if (traitPos <= plotted) {
      rawData(q, 1) = responseValue(1);
    } else if (traitPos <= plotted + ecnt) {
      rawData(q, 1) = responseValue(traitNo);
    } else {
      double sum = 0;
      for (int32_t t = 1; t <= T; ++t) sum += double{traitWeights[static_cast<size_t>(t - 1)]} * responseValue(t);
      rawData(q, 1) = sum;
    }
    // 6. X position.
    bool placed = true;
    const int32_t xf = fieldOf(xgcTab(1, 1));
    if (xgcTab(4, 1) == labelkind::kInteger) {
      const int32_t l = static_cast<int32_t>(recordValue(xf));
      double v = 0;
      placed = l >= 1 && l <= pncol && readNumber(levelLabels(1, l), v);
      rawData(q, 2) = v;
    } else if (traitPos == 1) {
      rawData(q, 2) = 1;
    } else {
      rawData(q, 2) = recordValue(xf);
    }
    // 7. Group and panel numbers.
    if (gcnt > 0)
      placed = placed && makeleveldata(0, gcnt, 3);
    else
      rawData(q, 3) = 1;
    if (ccnt > 0)
      placed = placed && makeleveldata(gcnt, ccnt, 4);
    else
      rawData(q, 4) = 1;
    if (!placed) {
      // Not at any level of the plot: the row is free for the next record.
      rawData(q, 1) = kv::kMissing;
      continue;
    }
    // 8. Point label.
    if (addLabels) {
      std::string& label = pointLabels[static_cast<size_t>(q - 1)];
      label.assign(kPointLabelLength, ' ');
      for (size_t e = 1; e <= addLabelFacs.size(); ++e) {
        const int32_t f = addLabelFacs[e - 1];
        const double v = recordValue(f);
        const int32_t kind = labelKind(f);
        if (kind > 0) {
          labelText = padLabel("");
          findlabel(f, static_cast<int32_t>(v), labelText, kind);
        } else {
          const double w = std::nearbyint(v);
          labelText = std::fabs(v - w) < double{0.0001f} && std::fabs(w) <= 2147483647.0
                          ? ffmt::list(static_cast<int64_t>(w))
                          : ffmt::list(v);
        }
        packlabel(label, labelText, dataLabelLen, static_cast<int32_t>(e));
      }
    }
    // 9. Line key.
    if (addLines) {
      lineKey.assign(kLineKeyLength, ' ');
      for (size_t e = 1; e <= addLineFacs.size(); ++e) {
        labelText = ffmt::list(double{static_cast<float>(recordValue(addLineFacs[e - 1]))});
        packlabel(lineKey, labelText, dataLabelLen, static_cast<int32_t>(e));
      }
      int32_t found = 0;
      for (int32_t i = 1; i <= nLines && found == 0; ++i)
        if (lineKeys[static_cast<size_t>(i - 1)] == lineKey) found = i;
      if (found == 0) {
        lineKeys[static_cast<size_t>(nLines)] = lineKey;
        found = ++nLines;
      }
      pointLine[static_cast<size_t>(q - 1)] = found;
    }
    if (debug && q <= 10)
      trace(" **** line=" + ffmt::list(n) + " datarow=" + ffmt::list(q) + ffmt::list(rawData(q, 1)) +
            ffmt::list(rawData(q, 2)) + ffmt::list(rawData(q, 3)) + ffmt::list(rawData(q, 4)));

    // 10. Further responses of a plotted trait factor; with no trait factor
    // in the plot they count as the first group factor would.
    if (T > 1 && (traitPos == 0 || traitPlotted)) {
      const double x0 = rawData(q, 2), g0 = rawData(q, 3), p0 = rawData(q, 4);
      int64_t step = 1;
      if (traitPos >= 2) {
        const int32_t from = traitPos <= gcnt + 1 ? 2 : gcnt + 2;
        for (int32_t p = from; p < traitPos; ++p) step *= xgcTab(3, p);
      }
      for (int32_t t = 2; t <= T; ++t) {
        const double y = responseValue(t);
        if (missing(y)) continue;
        int32_t r = 0;
        if (!takeRow(r)) break;
        rawData(r, 1) = y;
        rawData(r, 2) = traitPos == 1 ? t : x0;
        rawData(r, 3) = g0;
        rawData(r, 4) = p0;
        if (traitPos == 0 || (traitPos >= 2 && traitPos <= gcnt + 1))
          rawData(r, 3) = g0 + double(t - 1) * static_cast<double>(step);
        else if (traitPos >= gcnt + 2)
          rawData(r, 4) = p0 + double(t - 1) * static_cast<double>(step);
        if (addLabels) pointLabels[static_cast<size_t>(r - 1)] = pointLabels[static_cast<size_t>(q - 1)];
        if (addLines) pointLine[static_cast<size_t>(r - 1)] = pointLine[static_cast<size_t>(q - 1)];
      }
    }
  }
  // A last row whose response is missing holds no point.
  if (maxDatCnt >= 1 && missing(rawData(maxDatCnt, 1))) --maxDatCnt;
}

}  // namespace kv::graphics
