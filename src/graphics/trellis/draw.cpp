// The trellis plot's page and panel drawing: axis titles, main title,
// subtitle and page labels, then per panel its title, axes and scales and,
// per group, the raw data, the means, the standard-error bars or band and
// the group label.
//
// Before: the page is open (newplot) and the set-up has run (layout, limits,
// raw data).  After: the page's primitives in the kit's display list (and
// its hardcopy file).  All geometry is in graphics units 0 to 1.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/messages.h"
#include "foundation/sorts.h"
#include "graphics/kit/kit.h"
#include "graphics/kit/pgraph.h"
#include "graphics/trellis/trellis.h"

namespace kv::graphics {

namespace kit = kv::kit;

namespace {

// Field numbers count from 1. A number outside the factor table gives an empty name, so a title
// built from it keeps its fixed words and lacks the name.
std::string name_of(int32_t f) {
  return f >= 1 && f <= alphacommon::factor.size() ? std::string(alphacommon::factor(f).trimmed()) : std::string();
}

// Names or labels joined as "A,B" behind a heading ("Superimposing A,B").
std::string joined(std::string head, const std::vector<std::string>& parts) {
  // The first part follows a non-empty head after one blank and later parts follow a bare comma.
  // An empty head adds no leading blank, which is how combinedLabels and the page labels get a
  // plain list.
  for (size_t i = 0; i < parts.size(); ++i) head += (i == 0 ? (head.empty() ? "" : " ") : ",") + parts[i];
  return head;
}

}  // namespace

// Columns of xgcTab run x factor, gcnt grouping factors, then ccnt conditioning factors, and row 3
// holds level counts. The product covers the conditioning columns: counts 3 and 4 give 12 panels,
// and no conditioning factor leaves 1. It is formed in 64 bits and held at INT32_MAX for the
// narrower result.
int32_t TrellisPlot::totalPanels() const {
  int64_t P = 1;
  for (int32_t j = gcnt + 2; j <= gcnt + 1 + ccnt; ++j) P *= std::max(xgcTab(3, j), 1);
  return static_cast<int32_t>(std::min<int64_t>(P, INT32_MAX));
}

// Integer-labelled factors number their levels by rank, so L is first turned into the table
// position of the L-th smallest label. With labels 10, 5, 20 stored in that order, L = 1 becomes 2
// and gives "5". L is a copy, so the caller's level is unchanged.
std::string TrellisPlot::levelLabel(int32_t j, int32_t L) const {
  if (xgcTab(4, j) == labelkind::kInteger) getintindex(L, j);
  // Label rows are filled for at most pncol levels; a level beyond that gets an empty label
  // instead of an out-of-range read.
  if (L < 1 || L > pncol) return {};
  return std::string(kv::rtrim(kv::trim(levelLabels(j, L))));
}

// Undoes the numbering of makelevelslabels, where the first factor of the set varies fastest. With
// counts 3 and 2, q = 5 gives (4 / 1) % 3 + 1 = 2 and (4 / 3) % 2 + 1 = 2, and back again 2 + (2 -
// 1) * 3 = 5.
std::string TrellisPlot::combinedLabels(int32_t first, int32_t n, int32_t q, int32_t len) const {
  std::vector<std::string> parts;
  int64_t P = 1;
  for (int32_t j = first; j < first + n; ++j) {
    const int32_t c = std::max(xgcTab(3, j), 1);
    const int32_t level = static_cast<int32_t>(((q - 1) / P) % c) + 1;
    std::string label = levelLabel(j, level);
    // A len of 0 means no cut. Blanks exposed by the cut are trimmed, and labels that end up empty
    // are left out so that they leave no stray comma.
    if (len > 0 && static_cast<int32_t>(label.size()) > len) label = std::string(kv::rtrim(label.substr(0, size_t(len))));
    if (!label.empty()) parts.push_back(label);
    P *= c;
  }
  return joined("", parts);
}

// Positions here refer to the whole page: run calls this before drawPanel narrows the viewport,
// and sets the viewport back to 0 to 1 after the panels.
bool TrellisPlot::drawPage(int32_t p) {
  // 1. x-axis title.
  kit::colour_n(1);
  kit::char_size(1.1f, 1.1f);
  kit::char_justify('C');
  kit::char_out(0.5f, 0.03f, name_of(fieldOf(xgcTab(1, 1))));
  // 2. y-axis title.
  kit::char_direction('V');
  // This general wording stays when there are several traits and none is selected (traitNo below
  // 1).
  std::string ytitle = "Predicted Trait";
  if (facode::ntrt <= 1)
    ytitle = "Predicted " + name_of(respField);
  else if (traitNo >= 1)
    ytitle = "Predicted " + name_of(responseField(traitNo));
  kit::char_out(0.015f, 0.5f, ytitle);
  // 3. Main title.
  kit::char_size(1, 1);
  kit::char_direction('H');
  kit::char_rotate(0);
  kit::char_justify('C');
  kit::char_out(0.5f, 0.975f, std::string(TEMPTITLE.trimmed()));
  // 4. Subtitle texts.
  auto names = [&](int32_t from, int32_t to) {
    std::vector<std::string> v;
    for (int32_t j = from; j <= to; ++j) v.push_back(name_of(fieldOf(xgcTab(1, j))));
    return v;
  };
  // With three conditioning factors and ncombfac = 1, the first varies over the panels of a page
  // and the other two change from page to page.
  const int32_t within = std::min(ncombfac, ccnt);  // conditioning factors of a page
  GROUPTITLE = joined("Superimposing", names(2, gcnt + 1));
  CONDITTITLE = joined("Conditioning on", names(gcnt + 2, gcnt + 1 + within));
  const bool paging = within < ccnt;
  // PAGETITLE serves twice: here it holds the paging factors' names, which the subtitle must read
  // before step 6 overwrites it with their levels.
  if (paging) PAGETITLE = joined("Paging on", names(gcnt + 2 + within, gcnt + 1 + ccnt));
  // 5. The subtitle.
  std::vector<std::string> sub;
  if (ccnt >= 1 && paging) sub.emplace_back(PAGETITLE.trimmed());
  if (ccnt >= 1) sub.emplace_back(CONDITTITLE.trimmed());
  if (gcnt >= 1) sub.emplace_back(GROUPTITLE.trimmed());
  std::string subtitle;
  for (size_t i = 0; i < sub.size(); ++i) subtitle += (i ? ", " : "") + sub[i];
  if (!subtitle.empty()) kit::char_out(0.5f, 0.94f, subtitle);
  // 6. Page labels.
  if (paging) {
    // The count of panels on earlier pages is also the zero-based number of this page's first
    // panel, whose levels label the page.
    const int32_t p0 = panelsBefore(p);
    std::vector<std::string> labels;
    int64_t P = 1;
    // The loop also passes the factors that vary within the page, because P must include their
    // counts before a paging level can be read off. With counts 4 and 3, one factor within the
    // page and p0 = 8, the paging level is (8 / 4) % 3 + 1 = 3.
    for (int32_t j = gcnt + 2; j <= gcnt + 1 + ccnt; ++j) {
      const int32_t n = std::max(xgcTab(3, j), 1);
      if (j >= gcnt + 2 + within) {
        const std::string l = levelLabel(j, static_cast<int32_t>((p0 / P) % n) + 1);
        if (!l.empty()) labels.push_back(l);
      }
      P *= n;
    }
    PAGETITLE = joined("", labels);
    kit::char_out(0.85f, 0.94f, std::string(PAGETITLE.trimmed()));
  }
  return true;
}

// Row 1 is at the top and q is the combined panel number stored in row 5 of predTable. Needs the
// limits and panel sizes from setLimits. A false return means the cell copies could not be
// allocated; groups drawn before that stay on the page, and run stops there.
bool TrellisPlot::drawPanel(int32_t r, int32_t c, int32_t q) {
  const int32_t R = layN(1);
  // 1. The panel's viewport and graph area.
  const float left = c == 1 ? 0.025f : static_cast<float>(c - 1) * panelXsize + 0.075f;
  const float right = static_cast<float>(c) * panelXsize + 0.075f;
  const float bottom = r == R ? 0.05f : static_cast<float>(R - r) * panelYsize + 0.1f;
  const float top = static_cast<float>(R - r + 1) * panelYsize + 0.1f;
  kit::viewport(left, bottom, right, top);
  // The share of the viewport taken by that extra strip, so graph areas stay equal in size. With
  // two columns panelXsize is 0.4575, the first viewport is 0.5075 wide and xl is about 0.0985,
  // which puts the graph's left edge at 0.025 + 0.05 = 0.075.
  const float xl = c == 1 ? 0.05f / (panelXsize + 0.05f) : 0.0f;
  const float yl = r == R ? 0.05f / (panelYsize + 0.05f) : 0.0f;
  kit::pg_area(xl, yl, 1.0f, ccnt >= 1 ? 0.9f : 0.98f);
  // 3. Panel title.
  if (ccnt >= 1) {
    PANELTITLE = combinedLabels(gcnt + 2, std::min(ncombfac, ccnt), q, 0);
    kit::colour_n(1);
    kit::pg_title(std::string(PANELTITLE.trimmed()), 'C');
  }
  // 4. Axes.
  kit::colour_n(1);
  kit::pg_new_graph1(1, 1, 'X');
  // The groups below start further graphs without setting units again, so they rely on these
  // limits.
  kit::pg_units(xmin, ymin, xmax, ymax);
  kit::pg_axes_xy(xmin, ymin);
  kit::pg_border();
  kit::pg_y_tick_pos1(xmin, xmax);
  kit::pg_x_tick_pos1(ymin, ymin + 0.05f * yRange);
  kit::pg_y_scale_pos(0.52f);
  kit::pg_y_scale_left(c == 1 ? "IN" : "I");
  kit::pg_x_scale_pos(0.45f);
  // 5. x scale.
  const int32_t nx = xgcTab(3, 1);
  // xTicks is filled just for labelled x factors; otherwise the level number is its own position.
  auto tick = [&](int32_t L) {
    return L >= 1 && L <= static_cast<int32_t>(xTicks.size()) ? xTicks[size_t(L - 1)] : static_cast<float>(L);
  };
  if (r != R) {
    kit::pg_x_scale("I");
  } else if (xgcTab(4, 1) < labelkind::kAlpha) {
    kit::pg_x_scale("IN");
  } else if (vertXLabels) {
    kit::char_direction('V');
    kit::char_justify('L');
    kit::char_size(0.5f * textSize, 0.5f * textSize);
    for (int32_t L = 1; L <= nx; ++L) {
      float gx = 0, gy = 0;
      kit::pg_units_to_gr_units(tick(L), ymin - 0.01f * yRange, gx, gy);
      std::string label = levelLabel(1, L);
      // A negative length is held at 0, since converted to size_t it would become huge and leave
      // the label uncut.
      kit::char_out(gx, gy, label.substr(0, size_t(std::max(xLabelLen, 0))));
    }
    // Text state carries over between calls, so it is put back for the group labels and for later
    // panels.
    kit::char_justify('C');
    kit::char_direction('H');
    kit::char_size(textSize, textSize);
    kit::pg_x_scale("I");
  } else if (pncol >= nx) {
    std::vector<std::string> texts;
    size_t longest = 0;
    for (int32_t L = 1; L <= nx; ++L) {
      std::string t = levelLabel(1, L);
      t = std::string(kv::trim(t.substr(0, size_t(std::max(xLabelLen, 0)))));
      longest = std::max(longest, t.size());
      texts.push_back(t);
    }
    for (std::string& t : texts) t.resize(longest, ' ');
    kit::pg_x_text(texts);
    kit::pg_x_scale("I");
  } else {
    for (int32_t cell = 1; cell <= pncol; ++cell) {
      float gx = 0, gy = 0;
      kit::pg_units_to_gr_units(tick(static_cast<int32_t>(predTable(3, cell))), ymin - 0.01f * yRange, gx, gy);
      const std::string label = std::string(kv::trim(levelLabels(1, cell)));
      kit::char_out(gx, gy, label.substr(0, size_t(std::max(xLabelLen, 0))));
    }
    kit::pg_x_scale("I");
  }

  // 6. Groups.
  kit::char_direction('H');
  // Without grouping factors the product is 1, so the loop still runs once, for group 1.
  int64_t G = 1;
  for (int32_t j = 2; j <= gcnt + 1; ++j) G *= std::max(xgcTab(3, j), 1);
  const bool covariateX = npfact(3, xgcTab(1, 1)) != 0;
  for (int32_t g = 1; g <= G; ++g) {
    const int32_t dark = mean_colour(g), pale = pale_colour(g);
    // a. Group label.
    GLAB = combinedLabels(2, gcnt, g, groupLabelLen);
    // b. The group's cells in this panel.
    std::vector<int32_t> cells;
    for (int32_t cell = 1; cell <= pncol; ++cell)
      if (predTable(5, cell) == q && predTable(4, cell) == g) cells.push_back(cell);
    const int32_t colsNew = static_cast<int32_t>(cells.size());
    // Skips the whole group, its raw data included, when it has no predicted cell in this panel.
    if (colsNew == 0) continue;
    std::vector<float> colX, colY, colS;
    try {
      if (failAllocation == "PRTcols") throw std::bad_alloc();
      for (int32_t cell : cells) {
        colX.push_back(static_cast<float>(predTable(3, cell)));
        colY.push_back(static_cast<float>(predTable(1, cell)));
        colS.push_back(static_cast<float>(predTable(2, cell)));
      }
    } catch (const std::bad_alloc&) {
      zkverror("ALLOCATE failure PRTcols", errlev::kError);
      return false;
    }
    // c. Raw data.
    if (addData && maxDatCnt > 0) {
      // rawData columns are value, x, group and panel, in that order.
      std::vector<int32_t> dataSelect;
      for (int32_t i = 1; i <= maxDatCnt; ++i)
        if (rawData(i, 3) == g && rawData(i, 4) == q) dataSelect.push_back(i);
      kit::char_size(symbolSize * textSize, symbolSize * textSize);
      if (!dataSelect.empty()) {
        if (addLabels) {
          kit::colour_n(pale);
          for (int32_t i : dataSelect) {
            float gx = 0, gy = 0;
            // char_out places text in graphics units, so data positions must be converted first.
            kit::pg_units_to_gr_units(static_cast<float>(rawData(i, 2)), static_cast<float>(rawData(i, 1)), gx, gy);
            kit::char_out(gx, gy, std::string(kv::rtrim(pointLabels[size_t(i - 1)])));
          }
          kit::colour_n(1);
        } else {
          std::vector<float> dx, dy;
          for (int32_t i : dataSelect) {
            dx.push_back(static_cast<float>(rawData(i, 2)));
            dy.push_back(static_cast<float>(rawData(i, 1)));
          }
          kit::pg_new_graph1(1, static_cast<int32_t>(dx.size()), 'S');
          kit::pg_style(1, g + 1, 3, 0, pale, pale);
          kit::pg_scatter_plot(dx, dy);
        }
        if (addLines) {
          for (int32_t line = 1; line <= nLines; ++line) {
            std::vector<float> lx, ly;
            for (int32_t i : dataSelect)
              if (pointLine[size_t(i - 1)] == line) {
                lx.push_back(static_cast<float>(rawData(i, 2)));
                ly.push_back(static_cast<float>(rawData(i, 1)));
              }
            if (lx.empty()) continue;
            std::vector<int32_t> order(lx.size());
            // The sort returns one-based positions and leaves lx in place, hence the o - 1 below.
            // For x values 3, 1, 2 the order is 2, 3, 1, which keeps the line from doubling back.
            sortrx(static_cast<int32_t>(lx.size()), lx.data(), order.data());
            std::vector<float> sx, sy;
            for (int32_t o : order) {
              sx.push_back(lx[size_t(o - 1)]);
              sy.push_back(ly[size_t(o - 1)]);
            }
            kit::pg_new_graph1(1, static_cast<int32_t>(sx.size()), 'X');
            kit::pg_style(1, 2, 0, 0, pale, 150);
            kit::pg_xy_pairs(sx, sy);
          }
        }
      }
      kit::char_size(textSize, textSize);
    }
    // d. Means in x order.
    std::vector<int32_t> newOrder(static_cast<size_t>(colsNew));
    // Sorting an index leaves colX and colY in table order, which step f still needs.
    sortrx(colsNew, colX.data(), newOrder.data());
    std::vector<float> ox, oy, os;
    for (int32_t o : newOrder) {
      ox.push_back(colX[size_t(o - 1)]);
      oy.push_back(colY[size_t(o - 1)]);
      // The multiplier is applied once here; band and bars use os as the finished half-width.
      os.push_back(seMult * colS[size_t(o - 1)]);
    }
    if (joinMeans || covariateX) {
      kit::pg_new_graph1(1, colsNew, 'X');
      kit::pg_style(1, 0, 0, 0, dark, 150);
      kit::pg_xy_pairs(ox, oy);
    } else {
      kit::pg_new_graph1(1, colsNew, 'S');
      kit::char_size(textSize, 0.01f);
      kit::pg_style(1, 1, 3, 0, dark, dark);
      kit::pg_scatter_plot(ox, oy);
      kit::char_size(textSize, textSize);
    }
    // e. Standard errors: a band for a covariate, else bars with caps.
    if (!seBarsOff) {
      if (covariateX) {
        // Both edges go into one array, first the lower points and then the upper ones, to be read
        // as two series of colsNew points: with 3 cells, points 1 to 3 are the lower edge and 4 to
        // 6 the upper.
        std::vector<float> bx, by;
        for (size_t i = 0; i < ox.size(); ++i) {
          bx.push_back(ox[i]);
          by.push_back(oy[i] - os[i]);
        }
        for (size_t i = 0; i < ox.size(); ++i) {
          bx.push_back(ox[i]);
          by.push_back(oy[i] + os[i]);
        }
        kit::pg_new_graph1(2, colsNew, 'X');
        for (int32_t k = 1; k <= 2; ++k) kit::pg_style(k, 1 - g, 0, 0, pale, 150);
        kit::pg_xy_pairs(bx, by);
      } else {
        // Caps narrow as cells increase. For x levels 1 to 4 the widened range is 4 and capBase
        // 0.2, so four cells give caps reaching 0.05 to each side.
        const float w = capBase / static_cast<float>(colsNew);
        for (size_t i = 0; i < ox.size(); ++i) {
          const float x0 = ox[i], lo = oy[i] - os[i], hi = oy[i] + os[i];
          // Six points make three series of two: the upright, the lower cap and the upper cap.
          const std::vector<float> bx{x0, x0, x0 - w, x0 + w, x0 - w, x0 + w};
          const std::vector<float> by{lo, hi, lo, lo, hi, hi};
          kit::pg_new_graph1(3, 2, 'X');
          for (int32_t k = 1; k <= 3; ++k) kit::pg_style(k, 1 - g, 0, 0, pale, 150);
          kit::pg_xy_pairs(bx, by);
        }
      }
    }
    // f. Group label at the group's middle cell in table order.
    if (gcnt >= 1 && colsNew >= 2) {
      // Zero-based, so 5 cells give index 1, the second cell. The test for at least two cells
      // keeps the index from going negative.
      const size_t mid = size_t(colsNew / 2 - 1);
      float gx = 0, gy = 0;
      kit::pg_units_to_gr_units(colX[mid], colY[mid], gx, gy);
      kit::colour_n(dark);
      kit::char_out(gx, gy, std::string(GLAB.trimmed()));
      kit::colour_n(1);
    }
  }
  return true;
}

}  // namespace kv::graphics
