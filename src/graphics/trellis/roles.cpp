// The trellis plot's factor roles and cell table: which classifying factor
// goes on the x-axis and which condition the panels, the lists of factors the
// table is evaluated at or averaged over, the panel arrangement, and the cell
// table predTable with each cell's x position, group number and panel number,
// and the x-axis labels.
//
// Before: decodeOptions (the roles when an arrangement list was given); the
// table records of the PREDICT statement in workin::npfact.  After: xgcTab,
// predTable, the level labels, the counts and othfac, layN and the page
// layout.  Nothing survives from one call to the next but what is written.
#include <algorithm>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "graphics/trellis/trellis.h"

namespace kv::graphics {

int32_t level_list(int32_t column) {
  if (column < 1 || column > facode::trbase.size()) return 0;
  const int32_t code = facode::trbase(column);
  return code < 1 ? 0 : code % 1000;
}

namespace ffmt = kv::ffmt;

namespace {


std::string name_of(int32_t f) {
  return f >= 1 && f <= alphacommon::factor.size() ? std::string(alphacommon::factor(f).trimmed()) : std::string();
}

}  // namespace

int32_t TrellisPlot::labelKind(int32_t f) {
  const int32_t list = level_list(recordColumn(f));
  int32_t kind = labelkind::kNone;
  if (list >= 1 && list <= reord::fllkey.cols() - 1) {
    const int64_t first = reord::fllkey(1, list);
    if (first >= 0) kind = first > facode::maxfll ? labelkind::kInteger : labelkind::kAlpha;
  }
  if (f >= 1 && f <= facode::inter.cols() && facode::inter(1, f) == -8) kind = labelkind::kResponses;
  return kind;
}

int32_t TrellisPlot::needlabels(int32_t f) const {
  const int32_t kind = labelKind(f);
  trace("factor=" + name_of(f) + " needLabels=" + ffmt::list(kind));
  return kind;
}

void TrellisPlot::zkvprtsub() {
  findRoles();

  // Label rows of the group and conditioning factors whose labels are made
  // from the cells' values hold every distinct value.
  sizeLabelRows();

  // 5. Panel arrangement and pages.
  if (!arrangePanels()) return;
  numberCells();
}

void TrellisPlot::findRoles() {
  // 1. Cell values.
  for (int32_t c = 1; c <= pncol; ++c) {
    predTable(1, c) = oldpredTable(int64_t{c - 1} * pnrow + 1);
    predTable(2, c) = oldpredTable(int64_t{c - 1} * pnrow + 2);
  }

  // 2. Lists and roles.  The evaluated-at and averaged lists are built from
  // the table also when the roles are given, so the raw data keep their
  // filters.
  trace("   determine which vars to be x,group or cond");
  ecnt = acnt = 0;
  othfac.clear();
  int32_t cnt = 0;
  int32_t firstClassifying = 0;  // the x-axis when no factor has two or more levels
  if (!rolesGiven) gcnt = ccnt = 0;
  const int32_t base = ipr * workin::nfinmd;
  for (int32_t i = 1; i <= workin::nfinmd; ++i) {
    const int32_t k = npfact(8, base + i);
    const int32_t e = tableEntry(k);
    if (k < 1 || npfact(7, e) < 0) continue;  // a. left out
    const int32_t classifies = npfact(1, e), levels = npfact(3, e);
    if (classifies > 0 && firstClassifying == 0) firstClassifying = k;
    if (classifies > 0 && levels >= 2) {  // b. the x-axis contest
      ++cnt;
      if (rolesGiven || cnt > xgcTab.cols()) continue;
      trace("ipr,it,cnt=" + ffmt::list(ipr) + ffmt::list(i) + ffmt::list(cnt) + " " + name_of(fieldOf(k)) +
            " npfact(3,it)=" + ffmt::list(levels));
      if (cnt == 1) {
        xgcTab(1, 1) = k;
        xgcTab(2, 1) = 1;
        xgcTab(3, 1) = levels;
        continue;
      }
      // 3. A covariate beats a factor with levels; otherwise more levels win.
      const bool challengerCovariate = npfact(3, k) != 0;
      const bool incumbentCovariate = npfact(3, xgcTab(1, 1)) != 0;
      bool wins = false;
      if (challengerCovariate != incumbentCovariate)
        wins = challengerCovariate;
      else
        wins = levels > xgcTab(3, 1);
      std::array<int32_t, 3> FACTODO{k, cnt, levels};
      if (wins) {
        FACTODO = {xgcTab(1, 1), xgcTab(2, 1), xgcTab(3, 1)};
        xgcTab(1, 1) = k;
        xgcTab(2, 1) = cnt;
        xgcTab(3, 1) = levels;
      }
      ++ccnt;
      const int32_t col = gcnt + 1 + ccnt;
      for (int32_t r = 1; r <= 3; ++r) xgcTab(r, col) = FACTODO[static_cast<size_t>(r - 1)];
      xgcTab(4, col) = 0;
    } else if (classifies > 0 && levels == 1) {  // c. evaluated at one value
      ++ecnt;
      othfac.insert(othfac.begin() + (ecnt - 1), k);
    } else if (npfact(4, e) > 0) {  // d. averaged over
      ++acnt;
      othfac.push_back(k);
    }
  }
  if (!rolesGiven && cnt == 0 && firstClassifying != 0) {
    // No factor of two or more levels: the first classifying factor is the
    // x-axis, so the plot has one x position.
    xgcTab(1, 1) = firstClassifying;
    xgcTab(2, 1) = 1;
    xgcTab(3, 1) = std::max(npfact(3, tableEntry(firstClassifying)), 1);
  }

  // 4. Debug lines.
  if (debug) {
    trace("gcnt,ccnt,acnt,cnt=" + ffmt::list(gcnt) + ffmt::list(ccnt) + ffmt::list(acnt) + ffmt::list(cnt));
    std::string names = "x,g,c factors=";
    for (int32_t c = 1; c <= 1 + gcnt + ccnt && c <= xgcTab.cols(); ++c) names += " " + name_of(fieldOf(xgcTab(1, c)));
    trace(names);
    for (int32_t j = 1; j <= ecnt; ++j) {
      const int32_t k = othfac[static_cast<size_t>(j - 1)];
      const int32_t at = npfact(2, tableEntry(k));
      trace(name_of(fieldOf(k)) + " evaluated at " +
            ffmt::list(at >= 1 && at <= workdp::pvals.size() ? workdp::pvals(at) : 0.0));
    }
    for (int32_t j = 1; j <= acnt; ++j) {
      const int32_t k = othfac[static_cast<size_t>(ecnt + j - 1)];
      const int32_t e = tableEntry(k);
      trace("av:   factor, weights at, no of weights=" + ffmt::list(name_of(fieldOf(k))) + ffmt::list(npfact(4, e)) +
            ffmt::list(npfact(5, e)));
    }
    trace("   work out panel arrangement");
  }
}

void TrellisPlot::numberCells() {
  // 6. x-axis values.
  trace("   create x-axis, comb group, cond var in predtable");
  const int32_t w = xgcTab(2, 1);
  for (int32_t c = 1; c <= pncol; ++c)
    predTable(3, c) = w >= 1 && w + 2 <= pnrow ? oldpredTable(int64_t{c - 1} * pnrow + w + 2) : 1.0;

  // 7. x-axis labels.
  if (xgcTab(3, 1) > 0) {
    const int32_t f = fieldOf(xgcTab(1, 1));
    const int32_t kind = needlabels(f);
    xgcTab(4, 1) = kind;
    if (kind > 0) {
      if (xgcTab(3, 1) <= pncol) {
        for (int32_t m = 1; m <= xgcTab(3, 1); ++m) findlabel(f, m, levelLabels(1, m), kind);
      } else {
        for (int32_t c = 1; c <= pncol; ++c)
          findlabel(f, static_cast<int32_t>(predTable(3, c)), levelLabels(1, c), kind);
      }
      if (debug) {
        std::string line = "      xaxisLabels=";
        for (int32_t m = 1; m <= std::min(xgcTab(3, 1), pncol); ++m) line += " " + levelLabels(1, m);
        trace(line);
      }
    }
  }

  // 8. Group numbers.
  if (gcnt > 0) {
    trace("   call grouping makelevelslabels");
    makelevelslabels(2, gcnt, 4);
  } else {
    for (int32_t c = 1; c <= pncol; ++c) predTable(4, c) = 1.0;
  }
  // 9. Panel numbers.
  if (ccnt > 0) {
    trace(" call conditioning makelevelslabels");
    makelevelslabels(gcnt + 2, ccnt, 5);
  } else {
    for (int32_t c = 1; c <= pncol; ++c) predTable(5, c) = 1.0;
  }
  // 10. Trace the table.
  trace("xgcTab(4,1)=" + ffmt::list(xgcTab(4, 1)));
}

void TrellisPlot::sizeLabelRows() {
  for (int32_t p = 2; p <= 1 + gcnt + ccnt && p <= xgcTab.cols(); ++p) {
    if (labelKind(fieldOf(xgcTab(1, p))) > labelkind::kInteger) continue;
    const int32_t w = xgcTab(2, p);
    if (w < 1 || w + 2 > pnrow) continue;
    std::vector<std::string> seen;
    for (int32_t c = 1; c <= pncol; ++c) {
      std::string t = valueText(oldpredTable(int64_t{c - 1} * pnrow + w + 2));
      if (std::find(seen.begin(), seen.end(), t) == seen.end()) seen.push_back(std::move(t));
    }
    xgcTab(3, p) = std::max(xgcTab(3, p), static_cast<int32_t>(seen.size()));
  }
}

}  // namespace kv::graphics
