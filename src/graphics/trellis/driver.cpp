// The trellis plot's driver: the set-up (options, layout, trait factor,
// palette, limits, raw data), the pages with their titles and file names,
// the end-of-page keys, and the copy of the finished plot to the SAVEPLOT
// name.
//
// Before: plotio has set up the graphics of the run; the prediction table
// has been printed.  After: the pages on screen and in their hardcopy files;
// nothing of the plot's state is kept.  Every page is held by a guard that
// finishes its hardcopy file and closes its window however the page ends,
// so a failure never leaves a truncated file behind.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "graphics/kit/dialogs.h"
#include "graphics/kit/kit.h"
#include "graphics/kit/pgraph.h"
#include "graphics/plotpage.h"
#include "graphics/trellis/trellis.h"

namespace kv::graphics {

namespace kit = kv::kit;
namespace ffmt = kv::ffmt;

namespace {

constexpr int32_t kEsc = 27;

// A page's window and hardcopy file, finished and closed on every way out.
class PageGuard {
 public:
  PageGuard(std::string_view title, std::string_view plotname) { newplot(title, plotname, child_); }
  ~PageGuard() {
    if (open_) {
      kit::hardcopy("S");
      kit::close_child(child_);
    }
  }
  PageGuard(const PageGuard&) = delete;
  PageGuard& operator=(const PageGuard&) = delete;
  // The end of the page: grpause finishes the file (with every driver, 2
  // included, so that each page's file is whole before the next newplot
  // starts another) and, unless the window is to stay open for the key
  // handed back, closes it.
  int32_t pause(int32_t key) {
    bool first = true;
    grpause(key, child_, first);
    open_ = key == kRedraw || key == kEsc;
    if (key == kEsc) {
      kit::close_child(child_);
      open_ = false;
    }
    return key;
  }

 private:
  int32_t child_ = 0;
  bool open_ = true;
};

}  // namespace

int32_t TrellisPlot::panelsBefore(int32_t p) const {
  if (p <= 1) return 0;
  const int32_t extra = spanPage >= 1 ? ((p - 1) / spanPage) * extraBlanks : 0;
  return (p - 1) * (layN(1) * layN(2) - blankPanels) - extra;
}

std::vector<PanelPlace> TrellisPlot::pagePanels(int32_t p) const {
  // Row by row (column by column with colMajor), row 1 at the top; the
  // right end of the top row stays blank, with the extra blanks on every
  // spanPage-th page; the page ends after the plot's last panel.
  std::vector<PanelPlace> places;
  const int32_t P = totalPanels();
  int32_t q = panelsBefore(p);
  const int32_t rows = layN(1), cols = layN(2);
  const bool extraPage = extraBlanks >= 1 && spanPage >= 1 && p % spanPage == 0;
  for (int32_t a = 1; a <= (colMajor ? cols : rows) && q < P; ++a)
    for (int32_t b = 1; b <= (colMajor ? rows : cols) && q < P; ++b) {
      const int32_t r = colMajor ? b : a, c = colMajor ? a : b;
      if (r == 1 && (c > cols - blankPanels || (extraPage && c > cols - blankPanels - extraBlanks))) continue;
      places.push_back({r, c, ++q});
    }
  return places;
}

void TrellisPlot::pageTitles(int32_t p, int32_t n, int32_t s) {
  std::string title = "Predicted values plot: No" + ffmt::I(ipr, 3);
  if (s < n) title += ", page" + ffmt::I(p, 3) + " (of" + ffmt::I(n, 3) + " pages)";
  TEMPTITLE = title;
  std::string name = s == n ? "kvPVPV" + ffmt::I(ipr, 2) + ".ps" : "kvPV" + ffmt::I(ipr, 2) + ffmt::I(p, 2) + ".ps";
  for (size_t i : {size_t{4}, size_t{6}})
    if (i < name.size() && name[i] == ' ') name[i] = '_';
  PLOTTITLE = name;
}

void TrellisPlot::computeYLimits() {
  const float m = seBarsOff ? 0.0f : seMult;
  ymax = -1e30f;
  ymin = 1e30f;
  for (int32_t c = 1; c <= pncol; ++c) {
    const float v = static_cast<float>(predTable(1, c)), s = static_cast<float>(predTable(2, c));
    ymax = std::max(ymax, v + m * s);
    ymin = std::min(ymin, v - m * s);
  }
  if (addData)
    for (int32_t q = 1; q <= maxDatCnt; ++q) {
      ymax = std::max(ymax, static_cast<float>(rawData(q, 1)));
      ymin = std::min(ymin, static_cast<float>(rawData(q, 1)));
    }
  yRange = ymax - ymin;
  if (yRange <= 0) {
    // All values equal: a unit range around them, so the panels have a scale.
    ymin -= 0.5f;
    ymax += 0.5f;
    yRange = 1.0f;
  }
  ymin -= 0.05f * yRange;
  ymax += 0.05f * yRange;
  labelOffset = 0.01f * yRange;
}

bool TrellisPlot::setLimits() {
  // 6. Palette and geometry.
  for (const PaletteEntry& e : kTrellisPalette) kit::palette_hls(e.index, e.hue, e.lightness, e.saturation);
  panelXsize = 0.915f / static_cast<float>(std::max(layN(2), 1));
  panelYsize = 0.825f / static_cast<float>(std::max(layN(1), 1));
  kit::hardcopy_options(6, 0);
  kit::hardcopy_options(7, 0);
  kit::hardcopy_options(14, 1);
  kit::units(0, 0, 1, 1);
  kit::area(0, 0, 1, 1);
  kit::char_spacing('P');
  kit::char_font(1);
  // 7. x limits, widened by half a level step; one level gets half a unit
  // on each side.
  xmax = -1e30f;
  xmin = 1e30f;
  for (int32_t c = 1; c <= pncol; ++c) {
    xmax = std::max(xmax, static_cast<float>(predTable(3, c)));
    xmin = std::min(xmin, static_cast<float>(predTable(3, c)));
  }
  xRange = xmax - xmin;
  const int32_t nx = xgcTab(3, 1);
  const float half = nx > 1 ? (xmax - xmin) * 0.5f / static_cast<float>(nx - 1) : 0.0f;
  if (nx <= 1 || half <= 0) {
    xmin -= 0.5f;
    xmax += 0.5f;
  } else {
    xmin -= half;
    xmax += half;
  }
  capBase = 0.05f * (xmax - xmin);
  xTicks.clear();
  if (xgcTab(4, 1) >= 1) {
    try {
      if (failAllocation == "PRT_xaxis") throw std::bad_alloc();
      xTicks.resize(size_t(std::max(nx, 0)));
    } catch (const std::bad_alloc&) {
      zkverror("ALLOCATE failure PRT_xaxis", errlev::kError);
      return false;
    }
    for (int32_t L = 1; L <= nx; ++L) {
      double v = L;
      if (xgcTab(4, 1) == labelkind::kInteger && !(L <= pncol && readNumber(levelLabels(1, L), v))) v = L;
      xTicks[size_t(L - 1)] = static_cast<float>(v);
    }
  }
  kit::pg_x_user_scale(xTicks);
  // 8. Raw data.
  if (addData) addthedata();
  // 9. y limits.
  computeYLimits();
  return true;
}

void TrellisPlot::run() {
  // 1. Options.
  decodeOptions();
  // 3. At least three rows.
  if (pnrow < 3) {
    kv::units::write_line(workin::dvmdlu, "Programming error in ZKVPRT: expecting >=3 rows");
    return;
  }
  // 4. Layout.
  zkvprtsub();
  if (ncombfac == 0) ncombfac = 1;
  // 5. Trait factor.
  findTrait();
  if (!setLimits()) return;

  // The display.
  int32_t page = 1;
  for (;;) {
    kit::units(0, 0, 1, 1);
    kit::area(0, 0, 1, 1);
    if (gotoGiven) page = std::min(startPage, layN(3));
    if (rolesGiven || layoutGiven || condOrderGiven) page = 1;
    gotoGiven = false;
    displayStart = page;
    bool restart = false;
    for (int32_t p = page; p <= layN(3) && !restart; ++p) {
      currentPage = p;
      pageTitles(p, layN(3), displayStart);
      const std::string temp(TEMPTITLE.view());
      const size_t run4 = temp.find("    ");
      const std::string window = temp.substr(0, run4 == std::string::npos ? 10 : run4 + 11) + "Press <Esc> to modify  ";
      const std::string plotname = std::string(PLOTTITLE.sub(5, 8)) + "  ";
      const int32_t counter = facode::grstate;
      PageGuard guard(window, plotname);
      if (counter > 0) {
        const int32_t d = facode::gphdrvr;
        const std::string ext(d >= 1 && d <= 22 ? kv::trim(alphacommon::gphext.sub(3 * d - 2, 3 * d)) : "");
        pageFiles.push_back(page_file_name(alphacommon::ylabel.view(), plotname, counter, ext));
      }
      bool drawn = drawPage(p);
      for (const PanelPlace& place : pagePanels(p)) {
        drawn = drawn && drawPanel(place.row, place.column, place.panel);
        if (!drawn) break;
      }
      kit::viewport(0, 0, 1, 1);
      if (!drawn) return;  // the guard finishes the file
      const int32_t key = guard.pause(-kEsc);
      kit::units(0, 0, 1, 1);
      kit::area(0, 0, 1, 1);
      if (key == kRedraw) {
        page = p;
        restart = true;
      } else if (key == kEsc && kit::dialogs_available()) {
        // (Esc comes from a page on screen, where the dialogs are; a key
        // handed in without a screen or a dialog script goes on to the next
        // page like any other.)
        rolesGiven = layoutGiven = condOrderGiven = false;
        gotoGiven = false;
        if (menu() == MenuAnswer::kLeave) return;
        // The plot again from this page, with what the menu changed.
        if (addData) addthedata();
        if (rolesGiven) {
          zkvprtsub();
          if (ncombfac == 0) ncombfac = 1;
          findTrait();
          if (!setLimits()) return;
        } else {
          computeYLimits();
        }
        page = p;
        restart = true;
      }
    }
    if (!restart) break;
  }

  // After the last page: the copy to the SAVEPLOT name.
  copyPlot();
}

void zkvprt(const TrellisArgs& args) {
  TrellisPlot plot(args);
  plot.run();
}

}  // namespace kv::graphics
