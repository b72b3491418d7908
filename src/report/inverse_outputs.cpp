// camat, aircinv and airhat; see inverse_outputs.h.  Read
// alphacommon::factor; write streams 7 and 22.
#include "report/inverse_outputs.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <string>
#include <vector>

#include <omp.h>

#include "foundation/blocks/alphacommon.h"
#include "foundation/bulkmem.h"
#include "foundation/ffmt.h"
#include "foundation/largepages.h"
#include "foundation/packed.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;
using kv::ffmt::A;
using kv::ffmt::G;
using kv::ffmt::I;
using kv::ffmt::I0;

std::string name_of(const InverseTerms& t, int32_t i) {
  return std::string(alphacommon::factor(t.neword(i)).view());
}

// A row or column number of .cii: six columns as far as they serve; a
// larger number takes as many as it needs and one blank before it, so that
// it is never lost to asterisks nor run into its neighbour.
std::string index_field(int64_t v) {
  if (v < 100000) return I(v, 6);
  return " " + I0(v);
}

}  // namespace

void camat(const InverseTerms& t) {
  units::write_line(units::kListing, " Model Term                  Size      First:Last");
  int64_t a = 1;
  for (int32_t i = 1; i <= t.nterms; ++i) {
    if (t.flags(i) == 0)
      units::write_line(units::kListing, " " + A(name_of(t, i).substr(0, 24), 24) + I(t.sizes(i), 8) +
                                             I(a + 1, 8) + I(a + t.sizes(i), 8));
    a += t.sizes(i);
  }
}

void aircinv(const InverseTerms& t, int32_t sel, double scale, const InverseRows& c,
             std::string_view base) {
  // 1-2. The range; nothing for a term in the dense part or beyond the terms.
  int64_t first = 0, last = 0;
  if (sel == 1) {
    first = int64_t{c.neqd} + 1;
    last = c.neq;
  } else {
    if (sel < 1 || sel > t.nterms) return;
    int64_t a = 1;
    for (int32_t i = 1; i < sel; ++i) a += t.sizes(i);
    first = a + 1;
    last = a + t.sizes(sel);
  }
  if (first <= c.neqd || first > last) return;
  // 3. The file.
  const std::string_view b = base.substr(0, std::min(base.find(' '), base.size()));
  units::OpenOptions o;
  o.atomic = true;
  if (units::open(units::kCii, std::string(b) + ".cii", o) != 0) return;
  // 4. The term cursor.
  int32_t term = 1;
  int64_t nxt = 2;
  while (term <= t.nterms && nxt < first) nxt += t.sizes(term++);
  // 5. The rows.
  for (int64_t e = first; e <= last; ++e) {
    if (e >= nxt && term <= t.nterms) {
      if (t.flags(term) == 0)
        units::write_line(units::kListing, " Equations " + I0(nxt - first + 1) + " to " +
                                               I0(nxt - first + t.sizes(term)) +
                                               " in the .cii file pertain to " +
                                               A(name_of(t, term), 48));
      nxt = term + 1 > t.nterms ? last + 1 : nxt + t.sizes(term);
      ++term;
    }
    for (int64_t q = c.ptr(e); q > c.ptr(e - 1); --q) {
      const int32_t col = c.pairs(1, q);
      if (col < first) continue;
      const double v = c.values(q);
      if (sel <= 1 && v == 0.0) continue;
      units::write_line(units::kCii, index_field(e - first + 1) + index_field(col - first + 1) +
                                         G(v * scale, 18, 9));
    }
  }
  units::close(units::kCii);
}

namespace {

// Whether the sparse row of e lists its columns rising as q falls from
// ptr(e) (the order the hat search relies on to stop early), found once per
// row on first use.  Rows that do not are searched one entry at a time.
bool rising_row(const InverseRows& c, int32_t e, std::vector<signed char>& known) {
  signed char& k = known[static_cast<size_t>(e)];
  if (k < 0) {
    bool ok = true;
    for (int64_t q = c.ptr(e); ok && q - 1 > c.ptr(e - 1); --q) ok = c.pairs(1, q) <= c.pairs(1, q - 1);
    k = ok ? 1 : 0;
  }
  return k != 0;
}

// From q down to stop + 1, the first entry whose column is at least cl (stop
// when none is).  On a rising row the entries that qualify are those from
// stop + 1 up to some point, so a search that doubles its step from q and
// then halves it finds the same entry as a walk, in logarithmic time.
// Where the row has no gap between one of its ends (low, its smallest
// column, or stop + 1, its largest) and cl, cl lies as far from that end
// as its column from the end's, and is taken from there at once.
int64_t first_at_least(const InverseRows& c, int64_t q, int64_t stop, int32_t cl, bool rising, int64_t low) {
  if (!rising) {
    while (q > stop && c.pairs(1, q) < cl) --q;
    return q;
  }
  if (q <= stop || c.pairs(1, q) >= cl) return q;
  // p is what the search finds when it holds cl and the entry above it a
  // smaller column: every entry above that one is smaller still.
  const auto found_at = [&](int64_t p) { return p > stop && p < q && c.pairs(1, p) == cl && c.pairs(1, p + 1) < cl; };
  const int64_t from_low = low - (int64_t{cl} - c.pairs(1, low));
  if (found_at(from_low)) return from_low;
  const int32_t largest = c.pairs(1, stop + 1);
  if (largest < cl) return stop;
  const int64_t from_top = stop + 1 + (int64_t{largest} - cl);
  if (found_at(from_top)) return from_top;
  // pairs(hi) < cl; find lo with pairs(lo) >= cl, or lo = stop.
  int64_t hi = q, step = 1, lo = q - 1;
  while (lo > stop && c.pairs(1, lo) < cl) {
    hi = lo;
    step *= 2;
    lo = hi - step;
  }
  if (lo < stop) lo = stop;
  // pairs(hi) < cl; lo == stop or pairs(lo) >= cl: close the gap.
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (c.pairs(1, mid) >= cl) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Where the columns of one rising sparse row lie, for the run of records
// that share it as their last equation: by column, the place of its entry
// above the row's start (the highest place when a column repeats, which is
// the one the search finds), 0 for a column the row does not hold.
struct RowMap {
  int32_t row = 0;  // 0: no row
  std::vector<int32_t> at;

  void set(const InverseRows& c, int32_t e) {
    clear(c);
    const int64_t stop = c.ptr(e - 1);
    if (c.ptr(e) - stop >= INT32_MAX) return;
    if (at.empty()) at.assign(static_cast<size_t>(c.neq) + 1, 0);
    for (int64_t q = stop + 1; q <= c.ptr(e); ++q) {
      const int32_t col = c.pairs(1, q);
      if (col >= 1 && col <= c.neq) at[static_cast<size_t>(col)] = static_cast<int32_t>(q - stop);
    }
    row = e;
  }
  void clear(const InverseRows& c) {
    if (row == 0) return;
    for (int64_t q = c.ptr(row - 1) + 1; q <= c.ptr(row); ++q) {
      const int32_t col = c.pairs(1, q);
      if (col >= 1 && col <= c.neq) at[static_cast<size_t>(col)] = 0;
    }
    row = 0;
  }
};

// The leverage of one design row starting at s, before the scale.  Each
// row's sum is formed alone, in the order of its entries, so that the rows
// can be shared among threads without changing a value.  The cells of the
// mapped row are read through the map, the same cells the search finds.
double row_leverage(const DesignRows& d, int64_t s, kv::RealView pev, const InverseRows& c,
                    std::vector<signed char>& rising, const RowMap& map) {
  const int64_t end = d.eqn.size();
  double h = 0.0;
  for (int64_t j = s + 2; j <= end && d.eqn(j) >= 2; ++j) {
    const int32_t cj = d.eqn(j);
    const double vj = d.coef(j);
    if (pev(cj) == 0.0) continue;
    if (cj <= c.neqd) {
      double cross = 0.0;
      for (int64_t l = s + 2; l < j; ++l) cross += d.coef(l) * c.dense(kv::packed_lower(cj, d.eqn(l)));
      h += vj * vj * c.dense(kv::packed_lower(cj, cj)) + 2.0 * vj * cross;
      continue;
    }
    if (cj == map.row) {
      const int64_t stop = c.ptr(cj - 1);
      for (int64_t l = s + 2; l <= j; ++l) {
        const int32_t cl = d.eqn(l);
        const int32_t at = cl <= c.neq ? map.at[static_cast<size_t>(cl)] : 0;
        if (at == 0) continue;
        h += (l == j ? 1.0 : 2.0) * vj * d.coef(l) * c.values(stop + at);
      }
      continue;
    }
    // The sparse row of cj, searched upwards in column from its smallest.
    const int64_t low = c.ptr(cj);
    int64_t q = low;
    const int64_t stop = c.ptr(cj - 1);
    const bool up = cj <= c.neq && rising_row(c, cj, rising);
    for (int64_t l = s + 2; l <= j; ++l) {
      const int32_t cl = d.eqn(l);
      q = first_at_least(c, q, stop, cl, up, low);
      if (q <= stop) break;
      if (c.pairs(1, q) != cl) continue;
      h += (l == j ? 1.0 : 2.0) * vj * d.coef(l) * c.values(q);
    }
  }
  return h;
}

// Starts fetching the ends of the sparse rows a later record will search
// (its smallest column and its diagonal), so that the searches of several
// records need not wait for memory one after the other.  Only a hint.
void prefetch_rows(const DesignRows& d, int64_t s, const InverseRows& c) {
  const int64_t end = d.eqn.size();
  for (int64_t j = s + 2; j <= end && d.eqn(j) >= 2; ++j) {
    const int32_t cj = d.eqn(j);
    if (cj <= c.neqd || cj > c.neq) continue;
    const int64_t q = c.ptr(cj);
    const int64_t top = c.ptr(cj - 1) + 1;
    if (q < top) continue;
    __builtin_prefetch(c.pairs.w.data() + 2 * (q - 1));
    __builtin_prefetch(c.values.data() + (q - 1));
    __builtin_prefetch(c.pairs.w.data() + 2 * (top - 1));
    __builtin_prefetch(c.values.data() + (top - 1));
  }
}

// The fewest records sharing a last equation for which its sparse row is
// mapped rather than searched (the map costs two passes over the row).
constexpr int64_t kMappedRun = 8;

// The records in the order of the last equation of their design rows (a
// counting sort, stable), so that the records that search the same sparse
// row of the inverse follow each other and find it in cache.  Records
// without a response keep the front in their own order.  Runs: the places
// in that order of the records whose last equation is a sparse one that
// kMappedRun records or more share.  Each record's last equation is held
// in held(i) meanwhile: the leverages' own storage, which they overwrite.
struct Run {
  int64_t begin, end;  // places begin .. end - 1 of the order
  int32_t row;
};
struct LeverageOrder {
  kv::LargeVector<int32_t> order;  // records count in 32 bits, as the data rows do
  std::vector<Run> runs;
};

LeverageOrder by_last_equation(const DesignRows& d, double missing, int32_t neqd, int32_t neq, kv::RealView held) {
  assert(d.n <= INT32_MAX);
  const int64_t end = d.eqn.size();
  std::vector<int64_t> start(static_cast<size_t>(std::max(neq, 0)) + 2, 0);
  for (int64_t i = 1; i <= d.n; ++i) {
    const int64_t s = d.key(i);
    int32_t e = 0;
    if (d.coef(s + 1) != missing)
      for (int64_t j = s + 2; j <= end && d.eqn(j) >= 2; ++j) e = d.eqn(j);
    if (e < 0 || e > neq) e = 0;
    held(i) = e;
    ++start[static_cast<size_t>(e) + 1];
  }
  for (size_t e = 1; e < start.size(); ++e) start[e] += start[e - 1];
  LeverageOrder r;
  for (int32_t e = std::max(neqd, 0) + 1; e <= neq; ++e) {
    const int64_t b = start[static_cast<size_t>(e)], f = start[static_cast<size_t>(e) + 1];
    if (f - b >= kMappedRun) r.runs.push_back(Run{b, f, e});
  }
  // A fresh table of a run's records: taken in large pages, and written
  // whole below.
  kv::bulk_resize(r.order, static_cast<size_t>(d.n));
  for (int64_t i = 1; i <= d.n; ++i) {
    int64_t& at = start[static_cast<size_t>(held(i))];
    r.order[static_cast<size_t>(at++)] = static_cast<int32_t>(i);
  }
  return r;
}

}  // namespace

void airhat(const DesignRows& d, kv::RealView pev, kv::RealView res, kv::RealView hat, double scale,
            double missing, const InverseRows& c) {
  // Each record's sum stands alone, so the order in which the records are
  // taken changes no value: they go by their last equation, in blocks, one
  // thread each; every thread keeps its own record of which sparse rows
  // rise and its own map of the row that a run of records shares, so that
  // no two write the same entry.
  const LeverageOrder lo = by_last_equation(d, missing, c.neqd, c.neq, hat);
  const kv::LargeVector<int32_t>& order = lo.order;
  constexpr int64_t kBlock = 4096;
  constexpr int64_t kAhead = 8;  // records between a prefetch and its search
  const int64_t nblocks = (d.n + kBlock - 1) / kBlock;
  const int nth = static_cast<int>(std::min<int64_t>(std::max(omp_get_max_threads(), 1), std::max<int64_t>(nblocks, 1)));
#pragma omp parallel num_threads(nth) if (nth > 1)
  {
    std::vector<signed char> rising(static_cast<size_t>(std::max(c.neq, 0)) + 1, -1);
    RowMap map;
#pragma omp for schedule(dynamic, 1)
    for (int64_t b = 0; b < nblocks; ++b) {
      const int64_t last = std::min(d.n, (b + 1) * kBlock);
      auto run = std::upper_bound(lo.runs.begin(), lo.runs.end(), b * kBlock,
                                  [](int64_t p, const Run& r) { return p < r.end; });
      for (int64_t p = b * kBlock; p < last; ++p) {
        while (run != lo.runs.end() && run->end <= p) ++run;
        if (run != lo.runs.end() && run->begin <= p && map.row != run->row && rising_row(c, run->row, rising))
          map.set(c, run->row);
        // Three steps ahead: the key, the design row, the inverse rows.
        if (p + 3 * kAhead < last) __builtin_prefetch(&d.key(order[static_cast<size_t>(p + 3 * kAhead)]));
        if (p + 2 * kAhead < last) {
          const int64_t s2 = d.key(order[static_cast<size_t>(p + 2 * kAhead)]);
          __builtin_prefetch(&d.coef(s2 + 1));
          if (s2 + 2 <= d.eqn.size()) __builtin_prefetch(&d.eqn(s2 + 2));
        }
        if (p + kAhead < last) prefetch_rows(d, d.key(order[static_cast<size_t>(p + kAhead)]), c);
        const int64_t i = order[static_cast<size_t>(p)];
        const int64_t s = d.key(i);
        if (d.coef(s + 1) == missing) {
          hat(i) = missing;
          res(i) = missing;
          continue;
        }
        hat(i) = row_leverage(d, s, pev, c, rising, map) * scale;
      }
    }
  }
}
