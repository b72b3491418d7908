// Diagnostic matrix prints: fixed line shapes that keep a triangle of up to
// order 13 (or a dense block of order 15) readable in an 80-column listing.
#include "foundation/matprint.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/packed.h"
#include "foundation/units.h"

namespace {

using kv::ffmt::F;
using kv::ffmt::G;
using kv::ffmt::I;

std::string label10(std::string_view label) {
  std::string s(label.substr(0, std::min<size_t>(label.size(), 10)));
  s.resize(10, ' ');
  return s;
}

int64_t row_start(int64_t r) { return kv::packed_lower(r, 1); }

// One value of row r at column j of the triangle print: its item text and
// whether it begins a new line (rows 11 to 13 carry their last values on a
// second line).
std::pair<std::string, bool> plt_item(int r, int j, double v) {
  if (r <= 7) return {G(v, 12, 5), false};
  if (r == 8) return {j <= 5 ? G(v, 10, 3) : G(v, 12, 5), false};
  if (r == 9) return {j <= 7 ? G(v, 9, 2) : G(v, 12, 5), false};
  if (j <= 8) return {F(v, 7, 2), false};
  return {G(v, 12, 5), j == 11};
}

// Sparse-row lines: the row number, then up to seven (column, value) entries
// per line.  A line that would hold a single entry in column 1 or below (a
// row head with nothing in it) is not written.
void write_list_row(int32_t stream, int32_t row, const std::vector<std::pair<int32_t, double>>& e) {
  for (size_t first = 0; first < e.size(); first += 7) {
    size_t last = std::min(e.size(), first + 7);
    if (last - first == 1 && e[first].first <= 1) continue;
    std::string line = I(row, 4);
    for (size_t k = first; k < last; ++k) line += I(e[k].first, 4) + " " + G(e[k].second, 12, 5);
    kv::units::write_line(stream, line);
  }
}

}  // namespace

void zkvplt(std::string_view label, const double* values, int32_t count, int32_t stream) {
  if (count < 1) return;
  kv::units::write_line(stream, " " + G(values[0], 13, 6) + label10(label));

  const int64_t last = std::min<int64_t>(count, 91);
  for (int r = 2; r <= 13 && row_start(r) <= last; ++r) {
    std::string line = " ";
    for (int j = 1; j <= r; ++j) {
      int64_t k = row_start(r) + j - 1;
      if (k > last) break;
      auto [item, new_line] = plt_item(r, j, values[k - 1]);
      if (new_line) {
        kv::units::write_line(stream, line);
        line = " ";
      }
      line += item;
    }
    kv::units::write_line(stream, line);
  }
}

void zkvpll(std::string_view label, kv::RealView dense, kv::RealView listval,
            kv::IntView listlnk, int32_t d, int32_t n, int32_t mode, kv::IntView rowstart,
            int32_t stream) {
  if (d >= 1) kv::units::write_line(stream, " " + G(dense(1), 13, 6) + label10(label));

  // The dense block: whole up to order 15, else its first seven rows.
  const int32_t shown = d <= 15 ? d : 7;
  for (int32_t r = 2; r <= shown; ++r) {
    const int64_t s = row_start(r);
    auto line_of = [&](int32_t from, int32_t to, int w, int dig) {
      std::string line = " ";
      for (int32_t j = from; j <= to; ++j) line += G(dense(s + j - 1), w, dig);
      kv::units::write_line(stream, line);
    };
    if (r <= 6) {
      line_of(1, r, 13, 5);
    } else if (r <= 12) {
      line_of(1, 6, 13, 5);
      line_of(7, r, 13, 5);
    } else {
      for (int32_t j = 1; j <= r; j += 7) line_of(j, std::min(r, j + 6), 11, 4);
    }
  }

  // A cut block shows its first column as the entries of row 1.
  if (d >= 16 && d <= 69) {
    std::vector<std::pair<int32_t, double>> e;
    for (int32_t r = 2; r <= d; ++r) e.emplace_back(r, dense(row_start(r)));
    write_list_row(stream, 1, e);
  }

  if (mode < 0) return;
  int32_t last = n;
  if (n - d >= 90) last = d + 40;
  std::vector<std::pair<int32_t, double>> e;
  for (int32_t row = d + 1; row <= last; ++row) {
    e.clear();
    if (mode == 0) {
      // The row's list from its head node.
      for (int32_t k = row - d; k >= 1; k = listlnk(2 * static_cast<int64_t>(k)))
        e.emplace_back(listlnk(2 * static_cast<int64_t>(k) - 1), listval(k));
    } else {
      // Stored downwards from the row's position, columns falling, all left
      // of the diagonal; the first entry that breaks this ends the row.
      for (int32_t p = rowstart(2 * static_cast<int64_t>(row - d) - 1); p >= 1; --p) {
        int32_t col = listlnk(2 * static_cast<int64_t>(p) - 1);
        if (col >= row || (!e.empty() && col >= e.back().first)) break;
        e.emplace_back(col, listval(p));
      }
    }
    write_list_row(stream, row, e);
  }
}
