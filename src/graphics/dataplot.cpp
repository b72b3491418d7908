// Data plots (see dataplot.h).  The work table, statistics and raster are
// in single precision, so the positions drawn and the numbers printed are
// those of 32-bit reals.
#include "graphics/dataplot.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "datain/recordstore.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "graphics/kit/kit.h"
#include "graphics/plotpage.h"

namespace units = kv::units;
namespace kit = kv::kit;

namespace kv::graphics {
// aidplt reads each record through this pointer, so pointing it at another function of the same
// signature changes where the records come from.
RecordStoreFn record_store = &::rstore;
}

namespace {

// The raster is kCols by kRows cells. write_character_plot folds 4 columns and 8 rows into one
// character, giving 28 lines of 80, so the sizes must stay multiples of 4 and 8.
constexpr int kCols = 320, kRows = 224;
// Overlapping points then share one circle per occupied cell, which bounds the drawing work
// however many records there are.
constexpr int32_t kRasterLimit = 2000;  // above it, points go through the raster

// Running statistics of one variable. add() leaves mean alone: aidplt sets it once the records are
// read. With nothing added min stays above max, so the range comes out negative.
struct Stat {
  float min = 1e25f, max = -1e25f, n = 0, sum = 0, mean = 0;
  void add(float v) {
    min = std::min(min, v);
    max = std::max(max, v);
    n += 1;
    sum += v;
  }
};

// Everything one drawing of the page needs.
struct Plot {
  bool multi = false, freq = false, freq_on_y = false;
  int32_t nt = 1, ij = 0, nrec = 0;
  int32_t usable = 0;
  std::vector<float> table;  // usable rows of nt + 2: x, g, y...
  float missing = 0;
  Stat sx, sg, sy;
  int32_t ng = 1, cols = 1, rows = 1;
  // gbase is the truncated smallest g. M and W are 1.1 times the y and x ranges, which leaves a
  // margin inside each panel.
  float gbase = 0, M = 1, W = 1;
  std::vector<int32_t> raster;  // counts by cell, column fastest

  // Rows r count from 0, but traits t in yv count from 1, so the first y stands at offset 2 of its
  // row.
  float xv(int32_t r) const { return table[static_cast<size_t>(r) * (nt + 2)]; }
  float gv(int32_t r) const { return table[static_cast<size_t>(r) * (nt + 2) + 1]; }
  float yv(int32_t r, int32_t t) const { return table[static_cast<size_t>(r) * (nt + 2) + 1 + t]; }
  bool present(float v) const { return v != missing; }
  // Zero-based panel: with gbase 2, a g of 4.7 falls in panel 2. Panels run along the columns
  // first, then up the rows.
  int32_t panel(int32_t r) const { return static_cast<int32_t>(gv(r) - gbase); }
  // One panel is one unit wide. The smallest x lands at 0.05 and the largest at 0.05 + 1/1.1,
  // about 0.96; py does the same for y.
  float px(int32_t p, float x) const { return static_cast<float>(p % cols) + 0.05f + (x - sx.min) / W; }
  float py(int32_t p, float y) const { return static_cast<float>(p / cols) + 0.05f + (y - sy.min) / M; }
  // Works without the 0.05 inset, which raster_circles adds back. With one column the largest x
  // gives 319/1.1, so cell column 290. Positions off the raster are dropped. With count false the
  // cell is only a flag.
  void mark(int32_t p, float x, float y, bool count) {
    const int c = static_cast<int>(319.0f * (static_cast<float>(p % cols) + (x - sx.min) / W) / cols);
    const int r = static_cast<int>(223.0f * (static_cast<float>(p / cols) + (y - sy.min) / M) / rows);
    if (c < 0 || c >= kCols || r < 0 || r >= kRows) return;
    int32_t& cell = raster[static_cast<size_t>(r) * kCols + c];
    cell = count ? cell + 1 : 1;
  }
  void raster_circles() const {
    // The radius grows with the number of columns because the page then spans more units; the
    // circles keep their size on paper.
    const float rad = 0.0022f * cols;
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kCols; ++c)
        if (raster[static_cast<size_t>(r) * kCols + c] > 0)
          kit::circle(0.05f + static_cast<float>(c) * cols / kCols, 0.05f + static_cast<float>(r) * rows / kRows,
                      rad);
  }
};

std::string name_of(int32_t f, size_t w) {
  if (f < 1) return std::string(w, ' ');
  return std::string(alphacommon::factor(f).view().substr(0, w));
}

// The names line, 50 characters, built in the job-line buffer.
std::string names_line(int32_t ix, int32_t iy, int32_t ig) {
  // The branches depend on which fields are zero: names get shorter as more of them share the
  // line, and a missing x is shown as the trait or traits.
  std::string s;
  if (iy == 0 && ig != 0) s = "X=" + name_of(ix, 20) + "  G=" + name_of(ig, 48);
  else if (iy == 0) s = name_of(ix, 48);
  else if (ig == 0 && ix != 0) s = "Y=" + name_of(iy, 20) + "  X=" + name_of(ix, 48);
  else if (ig == 0) s = "Y=" + name_of(iy, 20) + "  X=Trait ";
  else if (ix == 0) s = "Y=" + name_of(iy, 13) + "  X=Traits  " + "  G=" + name_of(ig, 48);
  else s = "Y=" + name_of(iy, 13) + "  X=" + name_of(ix, 13) + "  G=" + name_of(ig, 48);
  s.resize(50, ' ');
  // The caller gets the line back, but the shared job-line buffer is overwritten as well.
  alphacommon::line = s;
  return s;
}

// An axis whose values are all equal gets 30 blanks, so the other half keeps its place in the 60
// characters.
std::string range_line(const Plot& p) {
  using kv::ffmt::F;
  std::string a = p.sy.min != p.sy.max ? "Y-axis:" + F(p.sy.min, 10, 4) + F(p.sy.max, 10, 4) : "";
  std::string b = p.sx.min != p.sx.max ? "X-axis:" + F(p.sx.min, 10, 4) + F(p.sx.max, 10, 4) : "";
  a.resize(30, ' ');
  b.resize(30, ' ');
  return a + b;
}

// Chooses the drawing from multi, freq and ij: points or joined profiles, for several traits or
// one, or else frequency polygons. Rows with a missing value to plot are skipped.
void draw_points(Plot& p) {
  const float rad = 0.0033f * p.cols;
  // A redraw comes through here again, and without the clearing the counts would double.
  std::fill(p.raster.begin(), p.raster.end(), 0);
  const bool through_raster = p.usable > kRasterLimit;
  if (p.multi && p.ij < 1) {
    for (int32_t r = 0; r < p.usable; ++r)
      for (int32_t t = 1; t <= p.nt; ++t) {
        const float y = p.yv(r, t);
        if (!p.present(y)) continue;
        const float x = static_cast<float>(t);
        if (through_raster) p.mark(p.panel(r), x, y, false);
        else kit::circle(p.px(p.panel(r), x), p.py(p.panel(r), y), rad);
      }
    if (through_raster) p.raster_circles();
  } else if (p.multi) {
    // Each record a profile across its traits, starting at its first
    // present value.
    for (int32_t r = 0; r < p.usable; ++r) {
      // The first present value is only circled and later ones are joined to it, so a missing
      // trait is bridged by the line and does not break the profile.
      bool started = false;
      for (int32_t t = 1; t <= p.nt; ++t) {
        const float y = p.yv(r, t);
        if (!p.present(y)) continue;
        const float u = p.px(p.panel(r), static_cast<float>(t)), v = p.py(p.panel(r), y);
        if (started) kit::line_to(u, v);
        kit::circle(u, v, rad);
        started = true;
      }
    }
  } else if (!p.freq && p.ij < 1) {
    for (int32_t r = 0; r < p.usable; ++r) {
      const float y = p.yv(r, 1);
      if (!p.present(y)) continue;
      // The cell is counted even when the circle is drawn directly, because the character plot
      // prints these counts.
      p.mark(p.panel(r), p.xv(r), y, true);
      if (!through_raster) kit::circle(p.px(p.panel(r), p.xv(r)), p.py(p.panel(r), y), rad);
    }
    if (through_raster) p.raster_circles();
  } else if (!p.freq) {
    // Starting from the largest x makes the first record begin with a circle. After that a rising
    // x continues the line and any other starts a new profile: x of 1, 2, 3, 1, 2 gives two
    // profiles.
    float prev = p.sx.max;
    for (int32_t r = 0; r < p.usable; ++r) {
      const float x = p.xv(r), y = p.yv(r, 1);
      if (p.present(y)) {
        const float u = p.px(p.panel(r), x), v = p.py(p.panel(r), y);
        if (x > prev) kit::line_to(u, v);
        else kit::circle(u, v, rad);
      }
      prev = x;
    }
  } else {
    // Frequency polygons, one per panel.
    const int32_t nb = std::min(p.nrec / p.ng + 1, 33);
    // The number of bins follows the records per panel: 100 records in 4 panels give 26 bins, and
    // 33 is the most.
    std::vector<int32_t> counts(static_cast<size_t>(p.ng) * nb, 0);
    for (int32_t r = 0; r < p.usable; ++r) {
      const float v = p.freq_on_y ? p.yv(r, 1) : p.xv(r);
      if (!p.present(v)) continue;
      // The same 0.05 inset as in px. With 33 bins the smallest value falls in bin 2 and the
      // largest in bin 32, so the polygon starts and ends at a zero count.
      const int32_t b = static_cast<int32_t>((0.05f + (v - p.sx.min) / p.W) * nb) + 1;
      if (b >= 1 && b <= nb) ++counts[static_cast<size_t>(p.panel(r)) * nb + (b - 1)];
    }
    // The tallest bin over all panels sets one common height scale, so panels can be compared. The
    // floor of 1 prevents a division by zero when nothing was counted.
    const int32_t h = std::max(1, *std::max_element(counts.begin(), counts.end()));
    for (int32_t q = 0; q < p.ng; ++q) {
      for (int32_t b = 1; b <= nb; ++b) {
        const float u = static_cast<float>(b) * 0.9f / nb + static_cast<float>(q % p.cols);
        const float v = (static_cast<float>(counts[static_cast<size_t>(q) * nb + (b - 1)]) + 0.05f) /
                            (1.1f * static_cast<float>(h)) + static_cast<float>(q / p.cols);
        if (b == 1) kit::move_to(u, v);
        else kit::line_to(u, v);
      }
    }
  }
}

void write_statistics(const Plot& p, const std::string& title, const std::string& names) {
  using kv::ffmt::list;
  auto out = [](const std::string& s) { units::write_line(units::kRes, std::string(10, ' ') + std::string(kv::rtrim(s))); };
  out("");
  out(title);
  out(names);
  // Position of the mean within the first panel, with 1 - 0.95 as the 0.05 inset; it equals the
  // height of the mean line aidplt draws there.
  const float ry = 1.0f - 0.95f + (p.sy.mean - p.sy.min) / p.M;
  const float rx = 1.0f - 0.95f + (p.sx.mean - p.sx.min) / p.W;
  units::write_line(units::kRes, list(ry) + list(p.sx.min) + list(p.sx.max) + list(p.sx.n) + list(p.sx.mean));
  units::write_line(units::kRes, list(rx) + list(p.sy.min) + list(p.sy.max) + list(p.sy.n) + list(p.sy.mean));
}

// Prints the raster as draw_points left it, so it must follow a drawing that counted its points.
void write_character_plot(const Plot& p) {
  units::write_line(units::kRes, std::string(10, ' ') + std::string(kv::rtrim(range_line(p))));
  // Character column of the mean of x, counted from 1; the floor of 1 keeps the index bar - 1
  // inside the text.
  const int bar = std::max(1, static_cast<int>(0.25f * 319.0f * (p.sx.mean - p.sx.min) / p.W));
  const int mean_row = std::max(1, 223 - static_cast<int>(223.0f * (p.sy.mean - p.sy.min) / p.M));
  bool dashed = false;
  for (int first = 0; first < kRows; first += 8) {  // rows counted from the top
    std::string text(80, ' ');
    for (int t = first; t < first + 8; ++t) {
      // Raster row 0 holds the smallest y, so the rows are taken in reverse to print the largest y
      // first.
      const int row = kRows - 1 - t;
      for (int k = 0; k < kCols; ++k) {
        const int32_t c = p.raster[static_cast<size_t>(row) * kCols + k];
        if (c < 1) continue;
        char& ch = text[static_cast<size_t>(k / 4)];
        // A digit is the count of the only occupied cell in its 4 by 8 block. A second occupied
        // cell, or a count above 9, gives X: cells of 3 and 1 print X, not 4.
        ch = (c > 9 || ch != ' ') ? 'X' : static_cast<char>('0' + c);
      }
    }
    if (text[static_cast<size_t>(bar - 1)] == ' ') text[static_cast<size_t>(bar - 1)] = '|';
    // The first line whose eight rows reach the mean of y is filled with dashes, once. With
    // mean_row 120 that is the line starting at row 120, as the one before ends at 119.
    if (!dashed && first + 7 >= mean_row) {
      std::replace(text.begin(), text.end(), ' ', '-');
      dashed = true;
    }
    units::write_line(units::kRes, " " + std::string(kv::rtrim(text)));
  }
  std::string ruler = " ";
  for (int i = 0; i < 8; ++i) ruler += "|----+----";
  units::write_line(units::kRes, ruler);
  units::write_line(units::kRes, "");
}

}  // namespace

// Field numbers count from 1 and 0 means not given. The records are read once into the table;
// statistics, layout and every redraw then work from it alone.
void aidplt(kv::RealView x, kv::IntView xi, kv::RealView dvec, int32_t lbin, int32_t nrec, int32_t ix, int32_t iy,
            int32_t ig, int32_t ij, int32_t iplot, double missing) {
  Plot p;
  p.multi = ix == 0 && facode::ntrt > 1;
  p.nt = p.multi ? facode::ntrt : 1;
  p.ij = ij;
  p.nrec = nrec;
  p.missing = static_cast<float>(missing);
  // 1. The fields.
  auto in_range = [&](int32_t f) { return f >= 0 && f <= lbin; };
  // Unusable field numbers end the call silently, before anything is allocated or drawn.
  if (!in_range(ix) || !in_range(iy) || !in_range(ig) || ix + iy + ig == 0 || ix < 0) return;
  // The traits stand in consecutive fields: with 3 traits and iy = 5, fields 5 to 7 must exist.
  if (p.multi && (iy < 1 || iy + p.nt - 1 > lbin)) return;
  if (dvec.size() < static_cast<int64_t>(lbin) + 1) return;
  // 2. The work table.
  try {
    // Reserving room for every record here makes a shortage of memory show up in this try block;
    // the later push_back calls never need to grow the table.
    p.table.reserve(static_cast<size_t>(std::max(nrec, 0)) * (p.nt + 2));
    p.raster.assign(static_cast<size_t>(kCols) * kRows, 0);
  } catch (const std::bad_alloc&) {
    zkverror("Failed to allocate workspace needed for Scatter Plot", errlev::kWarning);
    return;
  }
  // 3. The usable records and the statistics.
  kv::RealView buffer = dvec.sub(2, lbin);
  // A field not given reads as the constant 1, so without G all records share one panel.
  auto field = [&](int32_t f) { return f == 0 ? 1.0f : static_cast<float>(buffer(f)); };
  for (int32_t r = 1; r <= nrec; ++r) {
    kv::graphics::record_store(x, xi, buffer, -r);
    const float xv = field(ix), gv = field(ig);
    // A missing x or g drops the whole record. A missing y is still stored below, so that each row
    // keeps its nt + 2 values.
    if (!p.present(xv) || !p.present(gv)) continue;
    p.table.push_back(xv);
    p.table.push_back(gv);
    p.sx.add(xv);
    p.sg.add(gv);
    for (int32_t t = 0; t < p.nt; ++t) {
      const float yv = field(iy == 0 ? 0 : iy + t);
      p.table.push_back(yv);
      if (p.present(yv)) p.sy.add(yv);
    }
    ++p.usable;
  }
  // 4. Too little to plot.
  if (p.usable < 2) {
    units::write_line(units::kListing, " Warning: !X !Y !G ignored. There is no data to plot");
    return;
  }
  if (p.sx.n > 0) p.sx.mean = p.sx.sum / p.sx.n;
  if (p.sg.n > 0) p.sg.mean = p.sg.sum / p.sg.n;
  if (p.sy.n > 1) p.sy.mean = p.sy.sum / p.sy.n;
  if (p.multi) {
    // Here x is the trait number, with half a unit on each side: 3 traits give 0.5 to 3.5 and mean
    // 2.
    p.sx.min = 0.5f;
    p.sx.max = static_cast<float>(p.nt) + 0.5f;
    p.sx.mean = static_cast<float>(p.nt + 1) / 2.0f;
  }
  p.freq = !p.multi && (ix == 0 || iy == 0);
  if (p.freq && iy != 0) {
    // The polygon of Y: its range and scale stand in for those of x.
    p.sx = p.sy;
    p.freq_on_y = true;
  }
  // 5. The layout.
  p.gbase = std::trunc(p.sg.min);
  // Each whole number in the range of g gets a panel, used or not: groups 2, 3 and 5 give 4 panels
  // with the third empty.
  p.ng = static_cast<int32_t>(std::trunc(p.sg.max) - p.gbase) + 1;
  p.cols = static_cast<int32_t>(std::ceil(std::sqrt(static_cast<double>(p.ng))));
  const int32_t fl = static_cast<int32_t>(std::floor(std::sqrt(static_cast<double>(p.ng))));
  // A nearly square layout with room for all: 5 panels take 3 columns by 2 rows, 7 take 3 by 3.
  p.rows = fl + (fl * p.cols < p.ng ? 1 : 0);
  p.M = 1.1f * (p.sy.max - p.sy.min);
  p.W = 1.1f * (p.sx.max - p.sx.min);
  // Equal values, or none at all, give no positive range; a scale of 1 keeps the divisions by M
  // and W valid.
  if (!(p.M > 0)) p.M = 1;
  if (!(p.W > 0)) p.W = 1;
  const float O = static_cast<float>(p.cols), N = static_cast<float>(p.rows);
  const std::string title = kv::graphics::title_line();
  const std::string names = names_line(ix, iy, ig);
  // 6. The page, drawn again while the pause asks for it.
  int32_t child = 0;
  // The last letter comes from iplot held to 1 to 26, so 2 gives b and anything above 26 gives z.
  const std::string plotname = std::string("_XYG_") + static_cast<char>('a' + std::clamp(iplot, 1, 26) - 1);
  newplot("Trellis plot", plotname, child);
  bool first = true;
  int32_t key = 0;
  do {
    // One unit per panel, with room above the top row for the title and names lines.
    kit::units(-0.05f, -0.05f, O + 0.05f, 1.05f * N + 0.1f);
    kit::char_justify('C');
    kit::char_out(O / 2, 1.06f * N, kv::rtrim(title));
    kit::char_out(O / 2, 1.03f * N, kv::rtrim(names));
    for (int32_t y = 1; y <= p.rows - 1; ++y) kit::join(0, static_cast<float>(y), O, static_cast<float>(y));
    for (int32_t c = 1; c <= p.cols - 1; ++c) kit::join(static_cast<float>(c), 0, static_cast<float>(c), N);
    kit::line_type(1);
    for (int32_t r = 1; r <= p.rows; ++r)
      for (float v : {p.sy.mean, p.sy.min, p.sy.max}) {
        // Subtracting 0.95 from the row number r gives the panel's lower edge plus 0.05, so these
        // lines agree with the points placed by py.
        const float h = static_cast<float>(r) - 0.95f + (v - p.sy.min) / p.M;
        kit::join(0.05f, h, O - 0.05f, h);
      }
    for (int32_t c = 1; c <= p.cols; ++c)
      for (float v : {p.sx.mean, p.sx.min, p.sx.max}) {
        const float u = static_cast<float>(c) - 0.95f + (v - p.sx.min) / p.W;
        kit::join(u, 0.05f, u, N - 0.05f);
      }
    kit::line_type(0);
    kit::char_justify('L');
    // The label is the panel's position, not its g value: if g starts at 5, that panel is still
    // labelled 1.
    if (p.ng > 1)
      for (int32_t q = 0; q < p.ng; ++q)
        kit::char_out(static_cast<float>(q % p.cols) + 0.1f, static_cast<float>(q / p.cols) + 0.93f,
                      kv::ffmt::I(q + 1, 3));
    kit::char_justify('C');
    kit::char_out(O / 2, N, range_line(p));
    draw_points(p);
    // 8-9. The text copy, with the first drawing only.
    if (first) {
      write_statistics(p, title, names);
      // Only this combination takes the branch of draw_points that counts points in the raster,
      // and the text has room for one panel.
      if (p.ng == 1 && !p.multi && !p.freq && p.ij < 1) write_character_plot(p);
    }
    grpause(key, child, first);
  } while (key == kv::graphics::kRedraw);
}
