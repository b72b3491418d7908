// The trellis plot's panel arrangement and paging: which conditioning
// factors vary within a page and which from page to page, their order, the
// panel rows and columns of a page, its blank positions and the number of
// pages.  At most 12 panels go on a page; one factor of 13 to 18 levels
// still gets a page of its own, a larger one is spread over several pages.
//
// Before: the roles (xgcTab, gcnt, ccnt) and, when the layout is given, layN
// with blankPanels, extraBlanks and spanPage.  After: layN, blankPanels,
// ncombfac, extraBlanks, spanPage and the conditioning columns of xgcTab in
// their new order.  The real arithmetic is single precision throughout, so
// ties and thresholds fall as the layout table gives them.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "graphics/trellis/trellis.h"

namespace kv::graphics {

namespace ffmt = kv::ffmt;

int32_t TrellisPlot::spanPages(int32_t L) {
  const float span = (static_cast<float>(L) / 1.5f) / 12.0f + 0.999f;
  return static_cast<int32_t>(span);
}

void TrellisPlot::spreadFactor(int32_t L, int32_t& panelsPage) {
  spanPage = spanPages(L);
  panelsPage = L / spanPage + 1;
  extraBlanks = spanPage * panelsPage - L;
  ncombfac = 0;
  trace("spanPage, panelsPage," + ffmt::list(spanPage) + ffmt::list(panelsPage) + " extraBlanks=" +
        ffmt::list(extraBlanks));
}

void TrellisPlot::pagesRule(int32_t P, int32_t panelsPage) {
  const int32_t pages = (P - 1) / panelsPage + 1;
  if (extraBlanks >= 1)
    layN(3) = (P - 1 + extraBlanks * (pages / spanPage)) / panelsPage + 1;
  else
    layN(3) = pages;
}

void TrellisPlot::reorderConditioning(const std::vector<int32_t>& combfac, std::vector<int32_t>& cdef) {
  const int32_t first = gcnt + 2;
  Table2<int32_t> old(4, ccnt);
  for (int32_t j = 1; j <= ccnt; ++j)
    for (int32_t r = 1; r <= 4; ++r) old(r, j) = xgcTab(r, first + j - 1);
  std::vector<int32_t> oldDef = cdef;
  for (int32_t j = 1; j <= ccnt; ++j) {
    const int32_t from = combfac[static_cast<size_t>(j - 1)];
    for (int32_t r = 1; r <= 4; ++r) xgcTab(r, first + j - 1) = old(r, from);
    cdef[static_cast<size_t>(j - 1)] = oldDef[static_cast<size_t>(from - 1)];
  }
}

namespace {

// Step 8c: whole rows, and columns rounded up from half a panel.
void splitGrid(float rows, float columns, int32_t& layRows, int32_t& layColumns) {
  layRows = static_cast<int32_t>(rows);
  layColumns = static_cast<int32_t>(columns) + (columns - std::trunc(columns) >= 0.5f ? 1 : 0);
}

}  // namespace

void TrellisPlot::pageGrid(int32_t panelsPage, int32_t& rows, int32_t& columns) {
  // About a quarter of the panels as rows, more rows while the columns would
  // end in less than half a panel.
  float lR = std::floor(0.25f * static_cast<float>(panelsPage) + 0.9999f);
  float lC = static_cast<float>(panelsPage) / lR;
  auto fraction = [](float v) { return v - std::trunc(v); };
  while (fraction(lC) > 0.00001f && fraction(lC) < 0.5f) {
    lR += 1.0f;
    lC = static_cast<float>(panelsPage) / lR;
  }
  splitGrid(lR, lC, rows, columns);
}

bool TrellisPlot::arrangePanels() {
  // 1. No conditioning factor: one panel on one page.
  if (ccnt <= 0) {
    layN(1) = layN(2) = layN(3) = 1;
    return true;
  }
  // 2. Working arrays.
  std::vector<int32_t> cdef, comb, combfac;
  if (!allocate(cdef, static_cast<size_t>(ccnt), "PRTcdef")) return false;
  if (!allocate(comb, static_cast<size_t>(ccnt), "PRTcomb") || !allocate(combfac, static_cast<size_t>(ccnt), "PRTcomb"))
    return false;
  int64_t product = 1;
  for (int32_t j = 1; j <= ccnt; ++j) {
    cdef[static_cast<size_t>(j - 1)] = xgcTab(3, gcnt + 1 + j);
    product *= std::max(cdef[static_cast<size_t>(j - 1)], 1);
  }
  const int32_t P = static_cast<int32_t>(std::min<int64_t>(product, INT32_MAX));
  auto def = [&](int32_t j) { return cdef[static_cast<size_t>(j - 1)]; };

  // 3. A given layout keeps its rows, columns and blanks; one that leaves no
  // panel on a page, or adds extra blanks without a page span, cannot be
  // paged and is computed instead.
  if (layoutGiven) {
    const int64_t panelsPage = int64_t{layN(1)} * layN(2) - blankPanels;
    if (panelsPage >= 1 && (extraBlanks < 1 || spanPage >= 1)) {
      pagesRule(P, static_cast<int32_t>(panelsPage));
      ncombfac = ccnt;
      return true;
    }
    zkverror("Plot LAYOUT cannot be paged; the layout is computed instead", errlev::kWarning);
  }

  // 4. The combination factors in order.
  extraBlanks = 0;
  for (int32_t j = 1; j <= ccnt; ++j) combfac[static_cast<size_t>(j - 1)] = j;
  if (debug) {
    std::string line = "cdef=";
    for (int32_t j = 1; j <= ccnt; ++j) line += ffmt::list(def(j));
    trace(line + " ccnt=" + ffmt::list(ccnt) + " gcnt=" + ffmt::list(gcnt));
  }

  int32_t panelsPage = 1;
  if (P <= kMaxPanels) {
    // 5. One page.
    layN(3) = 1;
    ncombfac = ccnt;
    panelsPage = P;
  } else if (ccnt == 1) {
    // 6. One factor of more than 12 levels.
    if (P <= 18) {
      ncombfac = 1;
      panelsPage = P;
      layN(3) = 1;
    } else {
      spreadFactor(P, panelsPage);
      pagesRule(P, panelsPage);
    }
  } else {
    // 7. Several factors making more than 12 panels.
    trace("panels gt maxpanels and ccnt gt 1");
    ncombfac = ccnt;
    if (condOrderGiven) {
      // a. The leading factors whose panels fit on a page.
      int64_t run = 1;
      int32_t c = 1;
      while (c <= ccnt && run * def(c) <= kMaxPanels) run *= def(c++);
      ncombfac = c - 1;
      panelsPage = static_cast<int32_t>(run);
    } else if (ccnt <= 31) {
      // b. The subset with the largest product not above 12 (the first met).
      for (int64_t s = 1; s <= (int64_t{1} << ccnt) - 1; ++s) {
        int32_t ncomb = 0;
        grabcomb(ccnt, static_cast<int32_t>(s), comb, ncomb);
        int64_t panels = 1;
        for (int32_t j = 1; j <= ncomb; ++j) panels *= def(comb[static_cast<size_t>(j - 1)]);
        if (panels > panelsPage && panels <= kMaxPanels) {
          panelsPage = static_cast<int32_t>(panels);
          combfac = comb;
          ncombfac = ncomb;
        }
      }
    }
    // c. No factor fits: the first factor (order given) or the first with
    // the fewest levels fills the pages alone.
    if (panelsPage == 1) {
      if (condOrderGiven) {
        panelsPage = def(1);
      } else {
        int32_t m = 1;
        for (int32_t j = 2; j <= ccnt; ++j)
          if (def(j) < def(m)) m = j;
        panelsPage = def(m);
        combfac.clear();
        combfac.push_back(m);
        for (int32_t j = 1; j <= ccnt; ++j)
          if (j != m) combfac.push_back(j);
        ncombfac = 1;
      }
      if (panelsPage >= 19) spreadFactor(def(combfac[0]), panelsPage);
    }
    // d.
    reorderConditioning(combfac, cdef);
    pagesRule(P, panelsPage);
    if (debug) {
      std::string line = "cdef,combfac,ncombfac,panelspage=";
      for (int32_t j = 1; j <= ccnt; ++j) line += ffmt::list(def(j));
      for (int32_t j = 1; j <= ccnt; ++j) line += ffmt::list(combfac[static_cast<size_t>(j - 1)]);
      trace(line + ffmt::list(ncombfac) + ffmt::list(panelsPage));
    }
  }

  // 8. Rows and columns of a page.
  if (ncombfac >= 2) {
    // a. The split of the within-page factors into row and column factors
    // whose rows come nearest to 0.3 of the page.
    float best = 1.0f;
    int32_t bestRows = 1;
    std::vector<int32_t> order = combfac;
    for (int64_t s = 0; s <= (int64_t{1} << ncombfac) - 1; ++s) {
      int32_t ncomb = 0;
      grabcomb(ncombfac, static_cast<int32_t>(s), comb, ncomb);
      int32_t r = 1;
      for (int32_t j = 1; j <= ncomb; ++j) r *= def(comb[static_cast<size_t>(j - 1)]);
      const float ratioRtoT = static_cast<float>(r) / static_cast<float>(panelsPage);
      const float diffP = std::fabs(ratioRtoT - 0.3f);
      trace("rows=" + ffmt::list(r) + " ratioRtoT=" + ffmt::list(double{ratioRtoT}) + " diffP=" +
            ffmt::list(double{diffP}));
      if (diffP < best) {
        best = diffP;
        bestRows = r;
        int32_t at = 0;
        for (int32_t j = ncomb + 1; j <= ncombfac; ++j) order[static_cast<size_t>(at++)] = comb[static_cast<size_t>(j - 1)];
        for (int32_t j = 1; j <= ncomb; ++j) order[static_cast<size_t>(at++)] = comb[static_cast<size_t>(j - 1)];
        for (int32_t j = ncombfac + 1; j <= ccnt; ++j) order[static_cast<size_t>(at++)] = j;
      }
    }
    reorderConditioning(order, cdef);
    splitGrid(static_cast<float>(bestRows), static_cast<float>(panelsPage) / static_cast<float>(bestRows), layN(1),
              layN(2));
  } else {
    pageGrid(panelsPage, layN(1), layN(2));
  }
  blankPanels = layN(1) * layN(2) - panelsPage;
  trace("panelsPage,layN=" + ffmt::list(panelsPage) + ffmt::list(layN(1)) + ffmt::list(layN(2)) + ffmt::list(layN(3)));
  return true;
}

}  // namespace kv::graphics
