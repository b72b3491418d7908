// Spatial grid completion: collects a grid key per data record, finds each
// section's row and column ranges once the data are read, and hands out one
// made-up record per empty cell, by section, then column, then row.
//
// Reads and writes workin::nrecsrc; reads workin::section, rowfac, colfac,
// facode::flevel (a field with more than one level is a factor),
// reord::lbin, worklg::debug2 and workin::dvmdlu; reads the current record
// from smllcm::dvec and writes each made-up record there.
#include "design/fillgrid.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::I0;

constexpr int32_t kMaxSection = 2000;
constexpr int32_t kMaxIndex = 999;
constexpr int32_t kNoRow = 1000;  // smallest row of a section without records
const std::string kAborting = std::string(10, ' ') + "Aborting attempt to fillout data point grid.";

void listing(const std::string& s) { units::write_line(units::kListing, s); }

// Field c of the current record (field 0 is the constant 1).
double& field(int32_t c) { return smllcm::dvec(c + 1); }

int64_t nearest(double v) { return std::isfinite(v) && std::abs(v) < 1e15 ? std::llround(v) : 1000000000; }

int32_t key_of(int64_t s, int64_t r, int64_t c) { return static_cast<int32_t>(s * 1000000 + r * 1000 + c); }

// Widens a section's range block (smallest and largest row, smallest and
// largest column) to take in the cell of row r and column c.
void widen(int32_t& rmin, int32_t& rmax, int32_t& cmin, int32_t& cmax, int32_t r, int32_t c) {
  rmin = std::min(rmin, r);
  rmax = std::max(rmax, r);
  cmin = std::min(cmin, c);
  cmax = std::max(cmax, c);
}

// Fills the current record for key entry k of the area.
void made_up_record(kv::IntView keys, int32_t k) {
  for (int32_t f = 1; f <= reord::lbin; ++f)
    field(f) = f <= kv::kMaxFactors && facode::flevel(f) > 1 ? 1.0 : kv::kMissing;
  const int32_t key = keys(k);
  if (workin::section > 0) field(workin::section) = key / 1000000;
  field(workin::rowfac) = (key / 1000) % 1000;
  field(workin::colfac) = key % 1000;
}

int32_t collect(kv::IntView keys, int32_t nrec) {
  const double sv = field(workin::section), rv = field(workin::rowfac), cv = field(workin::colfac);
  const int64_t s = nearest(sv), r = nearest(rv), c = nearest(cv);
  keys(nrec) = 0;
  auto too_large = [&](const char* what, int64_t v) {
    listing(std::string("Error: ") + what + I0(v) + " at record " + I0(nrec) +
            " too large for Filling out the Grid of plots");
    return 1;
  };
  if (s > kMaxSection) return too_large("Section", s);
  if (r > kMaxIndex) return too_large("Row", r);
  if (c > kMaxIndex) return too_large("Column", c);
  // Each part is checked on its own: a negative row or column would give a
  // key that decodes as another cell.  A section of 0 (a missing section)
  // is valid and keeps the record out of every grid.
  if (s < 0 || r < 1 || c < 1) {
    listing(" ** Invalid Spatial Grid Values at record " + I0(nrec) + F(sv, 6, 0) + F(rv, 6, 0) + F(cv, 6, 0));
    return 1;
  }
  keys(nrec) = key_of(s, r, c);
  return 0;
}

// Abandons the completion: nothing is inserted, also for sections done.
int32_t abandon(int32_t n) {
  workin::nrecsrc = n;
  return 0;
}

int32_t complete(kv::IntView keys, int32_t n) {
  workin::nrecsrc = n;
  const int64_t limit = 3 * static_cast<int64_t>(n) + 100;
  // Range block of section s: entries block + 1 .. block + 4.
  auto block = [&](int32_t s) { return limit + 4 * static_cast<int64_t>(s - 1); };
  int32_t sections = 0;
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t key = keys(k);
    const int32_t s = key / 1000000, r = (key / 1000) % 1000, c = key % 1000;
    if (s < 1) continue;
    for (; sections < s; ++sections) {
      const int64_t b = block(sections + 1);
      keys(b + 1) = kNoRow;
      keys(b + 2) = 0;
      keys(b + 3) = kNoRow;
      keys(b + 4) = 0;
    }
    const int64_t b = block(s);
    widen(keys(b + 1), keys(b + 2), keys(b + 3), keys(b + 4), r, c);
  }
  if (worklg::debug2)
    for (int32_t s = 1; s <= sections; ++s) {
      const int64_t b = block(s);
      units::write_line(workin::dvmdlu, " Grid ranges" + I(keys(b + 1), 8) + I(keys(b + 2), 8) +
                                            I(keys(b + 3), 8) + I(keys(b + 4), 8));
    }

  const int64_t cells = block(sections + 1);  // cell counts follow the last block
  for (int32_t s = 1; s <= sections; ++s) {
    const int64_t b = block(s);
    const int32_t r0 = keys(b + 1), r1 = keys(b + 2), c0 = keys(b + 3), c1 = keys(b + 4);
    if (r0 == kNoRow) continue;
    if (r0 < 1 || c0 < 1) {
      listing(" Notice: Row index " + I0(r0) + " or column index " + I0(c0) + " in Section " + I0(s) +
              " is invalid");
      listing(std::string(10, ' ') + "Indexes need to be positive integers 1:9999 for filling out the grid.");
      listing(kAborting);
      return abandon(n);
    }
    const int64_t nrows = r1 - r0 + 1, ncols = c1 - c0 + 1;
    if (cells + nrows * ncols > keys.size()) {
      listing(" Notice: Too little workspace to fill out the grid of Section " + I0(s));
      listing(kAborting);
      return abandon(n);
    }
    for (int64_t i = 1; i <= nrows * ncols; ++i) keys(cells + i) = 0;
    for (int32_t k = 1; k <= n; ++k) {
      const int32_t key = keys(k);
      if (key / 1000000 != s) continue;
      ++keys(cells + 1 + ((key / 1000) % 1000 - r0) + (key % 1000 - c0) * nrows);
    }
    for (int32_t c = c0; c <= c1; ++c)
      for (int32_t r = r0; r <= r1; ++r) {
        const int32_t count = keys(cells + 1 + (r - r0) + static_cast<int64_t>(c - c0) * nrows);
        if (count == 1) continue;
        if (count > 1) {
          listing(" Notice: " + I0(count) + " instances of row " + I0(r) + ", column " + I0(c) + " in Section " +
                  I0(s));
          listing(kAborting);
          return abandon(n);
        }
        if (workin::nrecsrc + 1 > limit) {
          listing(" Error: Failed attempting to insert too many grid points.");
          listing(std::string(8, ' ') + "Kavrel expects at least a third of cells have data!");
          listing(I(workin::nrecsrc - n, 12) + " records inserted to Section" + I(s, 3));
          return abandon(n);
        }
        ++workin::nrecsrc;
        keys(workin::nrecsrc) = key_of(s, r, c);
      }
  }
  if (workin::nrecsrc == n) return 0;
  listing(I(n, 10) + " records obtained from the data file");
  listing(I(workin::nrecsrc, 10) + " records required to complete the spatial grid");
  listing(I(workin::nrecsrc - n, 10) + " records being inserted to complete the grid.");
  made_up_record(keys, n + 1);
  return 1;
}

}  // namespace

int64_t fillgrid_room(kv::IntView keys, int32_t n) {
  std::vector<std::array<int32_t, 4>> box;  // per section, as the range blocks
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t key = keys(k);
    const int32_t s = key / 1000000;
    if (s < 1) continue;
    if (static_cast<size_t>(s) > box.size()) box.resize(static_cast<size_t>(s), {kNoRow, 0, kNoRow, 0});
    auto& b = box[static_cast<size_t>(s - 1)];
    widen(b[0], b[1], b[2], b[3], (key / 1000) % 1000, key % 1000);
  }
  int64_t cells = 0;
  for (const auto& b : box)
    if (b[0] != kNoRow) cells = std::max(cells, int64_t{b[1] - b[0] + 1} * (b[3] - b[2] + 1));
  return 3 * static_cast<int64_t>(n) + 100 + 4 * static_cast<int64_t>(box.size()) + cells;
}

int32_t fillgrid(kv::IntView keys, int32_t nrec, int32_t mode) {
  switch (mode) {
    case -1:
      return collect(keys, nrec);
    case -2:
      return complete(keys, nrec);
    default:
      if (nrec >= workin::nrecsrc) return 0;
      made_up_record(keys, nrec + 1);
      return 1;
  }
}
