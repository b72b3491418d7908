// Symbolic set-up of the absorption; see symbolic.h.
//
// Reads the assembled rows (heads at nodes 1..NEQ-NEQD, columns equation
// numbers, each row ascending with its diagonal last) and the equation
// records; leaves the structure rows in elimination order, the row-start
// table, the sparse thresholds in the pivot vector and the updated order.
#include "sparse/symbolic.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/diagtags.h"
#include "foundation/ffmt.h"
#include "foundation/bulkmem.h"
#include "foundation/largepages.h"
#include "foundation/messages.h"
#include "foundation/sorts.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "sparse/absorb_phases.h"

namespace diagtag = kv::diagtag;
namespace units = kv::units;
using kv::ffmt::I0;
using kv::ffmt::list;

namespace {

constexpr double kPlaceLimit = 1e-10;  // smaller misplaced coefficients are dropped
constexpr double kCouple = 1e-8;       // a Lagrangian coupling counts above this
constexpr int64_t kNodesPerThread = int64_t{1} << 18;  // node-by-node passes
constexpr int64_t kAdviseStretch = int64_t{1} << 20;   // nodes marked for large pages at once
constexpr int32_t kTakeAheadRows = 1 << 16;           // see lay_out

double threshold(double tol, double diag) { return std::max(tol, tol * std::fabs(diag)); }

// Positions m < s: the equations at m+1..s move down one and the equation
// at m takes s.  pos(field, e) follows every equation that moves.
void rotate(kv::PairView eqrec, int32_t m, int32_t s, kv::PairView pos, int field) {
  const int32_t partner = eqrec(2, m);
  for (int32_t q = m; q < s; ++q) {
    eqrec(2, q) = eqrec(2, q + 1);
    pos(field, eqrec(2, q)) = q;
  }
  eqrec(2, s) = partner;
  pos(field, partner) = s;
}

void swap_notice(int32_t unit, int32_t partner_pos, int32_t partner, int32_t cand,
                 int32_t cand_pos) {
  units::write_line(unit, "Notice: Lagrangian swap: " + I0(partner_pos) + " [" + I0(partner) +
                              "] absorbed into " + I0(cand) + " [" + I0(cand_pos) + "]");
}

// Overflow of the symbolic layout: d positions still to absorb.
void layout_overflow(int32_t unit, int32_t d, int64_t lx, int64_t k, int64_t maxlx,
                     int32_t& status) {
  const std::string line = "Error: Insufficient workspace for symbolic absorbtion. " + I0(d) +
                           " still to absorb. " + list(int64_t{0}) + list(lx) + list(k) +
                           list(maxlx);
  units::write_line(unit, line);
  if (unit != units::kListing) units::write_line(units::kListing, line);
  zkverror("Workspace overflow during shuffleE 2283", errlev::kError);
  status = fault::kXxaiShuffleOverflow;
}

// A row's nodes as the small-problem path handles them.
struct SmallRow {
  int32_t lead_col = 1;
  double lead_val = 0.0;
  std::vector<int32_t> cols;
  std::vector<double> vals;
};

// A row's fill columns (distinct, 1..NEQ) in ascending order.  A list
// that is dense in its range is put in order through a bit per column
// (`bits`, all clear on entry and on return), which the long lists of a
// crossed model's smaller terms are; others are sorted.  Both give the one
// ascending order of the same columns.
void ascending_columns(std::vector<int32_t>& v, std::vector<uint64_t>& bits) {
  constexpr size_t kLeast = 64;  // shorter lists are sorted
  if (v.size() < kLeast) {
    std::sort(v.begin(), v.end());
    return;
  }
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  const size_t w0 = static_cast<size_t>(*lo) >> 6, w1 = static_cast<size_t>(*hi) >> 6;
  if (w1 - w0 + 1 > v.size() / 4 || w1 >= bits.size()) {
    std::sort(v.begin(), v.end());
    return;
  }
  for (const int32_t c : v) bits[static_cast<size_t>(c) >> 6] |= uint64_t{1} << (c & 63);
  size_t n = 0;
  for (size_t w = w0; w <= w1; ++w) n += static_cast<size_t>(__builtin_popcountll(bits[w]));
  if (n != v.size()) {  // a column twice: left to the sort
    for (size_t w = w0; w <= w1; ++w) bits[w] = 0;
    std::sort(v.begin(), v.end());
    return;
  }
  n = 0;
  for (size_t w = w0; w <= w1; ++w) {
    for (uint64_t x = bits[w]; x != 0; x &= x - 1)
      v[n++] = static_cast<int32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(x)));
    bits[w] = 0;
  }
}

// The fill each sparse row waits for from its children, by head: first
// the columns already counted (distinct, none of them in the row's own
// chain), then those sent since and not yet compared with the row.  Each
// column counted is one node of LX, as the merge into the row's chain
// would have taken it.
class FillLists {
 public:
  FillLists(int32_t rows, int32_t neq)
      : cols_(static_cast<size_t>(rows) + 1),
        counted_(static_cast<size_t>(rows) + 1, 0),
        listed_(static_cast<size_t>(rows) + 1, 0),
        mark_(static_cast<size_t>(neq) + 1, 0),
        neq_(neq) {}

  // Columns sent and not yet counted (an upper bound of the nodes they add).
  int64_t pending() const { return pending_; }

  void send(int32_t h, int32_t col) {
    cols_[static_cast<size_t>(h)].push_back(col);
    ++pending_;
  }

  // After a child's columns: row h is unsettled; a long unsettled tail is
  // settled at once, which keeps the lists within twice the row's fill.
  template <class Rows>
  void sent(int32_t h, const Rows& rows, int64_t& lx) {
    const size_t i = static_cast<size_t>(h);
    if (listed_[i] == 0) {
      listed_[i] = 1;
      unsettled_.push_back(h);
    }
    const size_t tail = cols_[i].size() - counted_[i];
    if (tail > 1024 && tail > counted_[i]) settle(h, rows, lx);
  }

  // Counts the columns sent to row h: those neither in its chain nor
  // counted before add one node each to lx.  Returns the row's fill.
  template <class Rows>
  std::vector<int32_t>& settle(int32_t h, const Rows& rows, int64_t& lx) {
    const size_t i = static_cast<size_t>(h);
    std::vector<int32_t>& v = cols_[i];
    const size_t r = counted_[i];
    if (r == v.size()) return v;
    ++stamp_;
    rows.each(h, [&](int32_t c, int32_t, double) {
      if (c >= 1 && c <= neq_) mark_[static_cast<size_t>(c)] = stamp_;
    });
    for (size_t t = 0; t < r; ++t) mark_[static_cast<size_t>(v[t])] = stamp_;
    size_t w = r;
    for (size_t t = r; t < v.size(); ++t) {
      const int32_t c = v[t];
      if (mark_[static_cast<size_t>(c)] == stamp_) continue;
      mark_[static_cast<size_t>(c)] = stamp_;
      v[w++] = c;
    }
    pending_ -= static_cast<int64_t>(v.size() - r);
    lx += static_cast<int64_t>(w - r);
    v.resize(w);
    counted_[i] = w;
    return v;
  }

  // Settles every row with columns sent since: lx is then exact.
  template <class Rows>
  void settle_all(const Rows& rows, int64_t& lx) {
    for (const int32_t h : unsettled_) {
      settle(h, rows, lx);
      listed_[static_cast<size_t>(h)] = 0;
    }
    unsettled_.clear();
  }

  // Row h is laid out: its list is no longer needed.
  void release(int32_t h) {
    const size_t i = static_cast<size_t>(h);
    std::vector<int32_t>().swap(cols_[i]);
    counted_[i] = 0;
  }

 private:
  std::vector<std::vector<int32_t>> cols_;
  std::vector<size_t> counted_;
  std::vector<char> listed_;
  std::vector<int32_t> unsettled_;
  std::vector<int32_t> mark_;
  int32_t stamp_ = 0;
  int32_t neq_;
  int64_t pending_ = 0;
};

// The elements of the rows (column, node, value) as the layout reads them,
// in the order of each row's list.  The lists are not changed while the
// rows are laid out, so they are read ahead (by threads, a block of rows
// each, or by one thread when the lists are long) into arrays that the
// layout then reads in order; walking long lists node by node where they
// are read is the layout's main cost otherwise (each node a cache miss,
// and a row's list is read again whenever fill sent to it is counted).
class RowChains {
 public:
  // The lists are read ahead when `read` says so and there are enough
  // rows; else each walks them.  Without values, each element is read
  // with value 0 (only the columns and nodes are wanted; the values are
  // another cache miss a node).
  RowChains(kv::PairView pairs, kv::RealView values, int32_t rows, int32_t nthreads, bool read,
            bool with_values = true)
      : pairs_(pairs), values_(values), with_values_(with_values) {
    if (!read || rows < 2 * kMinRowsPerBlock) return;
    const int32_t nth = std::max(nthreads, 1);
    per_block_ = std::max(kMinRowsPerBlock, rows / (8 * nth));
    const int32_t blocks = (rows + per_block_ - 1) / per_block_;
    at_.resize(static_cast<size_t>(rows) + 1);
    block_.resize(static_cast<size_t>(blocks));
#pragma omp parallel for schedule(static, 1) num_threads(nth) if (nth > 1)
    for (int32_t b = 0; b < blocks; ++b) {
      const int32_t lo = b * per_block_ + 1, hi = std::min(rows, lo + per_block_ - 1);
      read_block(block_[static_cast<size_t>(b)], lo, hi);
    }
    read_ahead_ = true;
  }

  bool read_ahead() const { return read_ahead_; }

  // The first node of row h's list as read ahead (0: the list was empty).
  int32_t first_node(int32_t h) const {
    const auto [v, from, to] = span(h);
    return from < to ? (*v)[from].node : 0;
  }

  // f(column, node, value) for the elements of row h in list order.
  template <class F>
  void each(int32_t h, F&& f) const {
    if (!read_ahead_) {
      for (int32_t k = pairs_(2, h); k >= 1; k = pairs_(2, k)) f(pairs_(1, k), k, values_(k));
      return;
    }
    const auto [v, from, to] = span(h);
    for (size_t t = from; t < to; ++t) f((*v)[t].col, (*v)[t].node, (*v)[t].value);
  }

 private:
  static constexpr int32_t kMinRowsPerBlock = 256;
  static constexpr int32_t kSideBySide = 16;  // lists walked at once
  struct Element {
    int32_t col;
    int32_t node;
    double value;
  };

  // Row h's elements as read ahead: its block's array and its range there.
  struct Span {
    const std::vector<Element>* v;
    size_t from, to;
  };
  Span span(int32_t h) const {
    const size_t i = static_cast<size_t>(h), b = static_cast<size_t>((h - 1) / per_block_);
    const std::vector<Element>& v = block_[b];
    const bool last = h % per_block_ == 0 || i + 1 == at_.size();
    return {&v, at_[i], last ? v.size() : at_[i + 1]};
  }

  // Rows lo..hi into v, each row's elements together in list order.  The
  // lists of a few rows are walked side by side, a node of each in turn,
  // so that their cache misses overlap; each row's elements wait in its
  // own array until the row's turn to be appended.
  void read_block(std::vector<Element>& v, int32_t lo, int32_t hi) {
    std::vector<Element> row[kSideBySide];
    for (int32_t h0 = lo; h0 <= hi; h0 += kSideBySide) {
      const int32_t n = std::min(kSideBySide, hi - h0 + 1);
      int32_t k[kSideBySide];
      for (int32_t j = 0; j < n; ++j) {
        const int32_t first = pairs_(2, h0 + j);
        k[j] = first < 1 ? 0 : first;
        row[j].clear();
      }
      for (bool more = true; more;) {
        more = false;
        for (int32_t j = 0; j < n; ++j) {
          if (k[j] < 1) continue;
          const int32_t kk = k[j];
          row[j].push_back({pairs_(1, kk), kk, with_values_ ? values_(kk) : 0.0});
          k[j] = pairs_(2, kk);
          more = true;
        }
      }
      for (int32_t j = 0; j < n; ++j) {
        at_[static_cast<size_t>(h0 + j)] = v.size();
        v.insert(v.end(), row[j].begin(), row[j].end());
      }
    }
  }

  kv::PairView pairs_;
  kv::RealView values_;
  bool with_values_ = true;
  bool read_ahead_ = false;
  int32_t per_block_ = 1;  // rows of a block
  std::vector<size_t> at_;  // by row: its first element in its block's array
  std::vector<std::vector<Element>> block_;
};

}  // namespace

namespace {

// Bisection search of column among the structure nodes first..last (first
// fields ascending): its node, or 0 with lo and hi where the search ended.
int64_t find_column(int32_t column, kv::PairView pairs, int64_t first, int64_t last, int64_t& lo,
                    int64_t& hi) {
  lo = first;
  hi = last;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const int32_t cm = pairs(1, mid);
    if (cm == column) return mid;
    if (cm < column) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return 0;
}

// Where one reuse pass put every coefficient, kept for the calls after it.
// The assembled rows are laid out alike in every iteration (the same
// records in the same order), and so are the structure and the order: a
// later call then moves each value straight to its place, node after node,
// instead of walking the rows' lists and searching the rows.  The places
// hold only while all that they were found from is unchanged, which the
// call checks (the assembled nodes word for word); otherwise the pass runs
// as ever and keeps new places.  A layout notes them too where the pass
// would find the same (see lay_out), so that the call after it moves
// the values at once.
struct RefillIndex {
  bool valid = false;
  // What the places were found from.
  const double* values = nullptr;
  const int32_t* words = nullptr;
  int32_t neqd = 0, neq = 0;
  int64_t offset = 0, lx = 0;
  kv::LargeVector<int32_t> assembled;  // both fields of nodes 1..lx
  std::vector<int32_t> order;      // equation at positions neqd+1..neq
  std::vector<int64_t> starts;     // rp(neqd..neq)
  std::vector<uint8_t> leads;      // leading-cell states of positions neqd+1..neq
  // By assembled node 1..lx: the node its value went to, 0 for none, and
  // kDropped when it found no place and was negligible.  No node is the
  // place of two, so the moves may go in any order.
  kv::LargeVector<int64_t> place;
  // By position neqd+1..neq: the assembled node of its diagonal (0: none),
  // whose value sets the threshold.
  std::vector<int64_t> diag;
  std::vector<int32_t> blank;  // rows without coefficients

  // Notes what the places were found from besides the assembled nodes
  // (assembled and lx): the area, the equation at each position and the
  // row starts, and from `state` (by position; null: every leading cell
  // holds column 1 and no row is blank) the leading cells' states and the
  // blank rows.  The places hold from here on.
  void found_from(const XxaiArgs& a, RowStarts rp, int64_t o, const uint8_t* state);
};
constexpr int64_t kDropped = -1;

// A position's state as the reuse pass reads it from its table: the column
// of its leading cell as restored is 0 (kZero) or negative (kNeg); kBlank
// marks a row without coefficients, whose leading cell takes its own
// position.
constexpr uint8_t kZero = 1, kNeg = 2, kBlank = 4;

void RefillIndex::found_from(const XxaiArgs& a, RowStarts rp, int64_t o, const uint8_t* state) {
  const int32_t nd = a.neqd, n = a.neq;
  order.resize(static_cast<size_t>(n - nd));
  leads.assign(static_cast<size_t>(n - nd), 0);
  blank.clear();
  for (int32_t p = nd + 1; p <= n; ++p) {
    const size_t i = static_cast<size_t>(p - nd - 1);
    order[i] = a.eqrec(2, p);
    if (state == nullptr) continue;
    leads[i] = state[p] & (kZero | kNeg);
    if (state[p] & kBlank) blank.push_back(p);
  }
  starts.resize(static_cast<size_t>(n - nd) + 1);
  for (int32_t p = nd; p <= n; ++p) starts[static_cast<size_t>(p - nd)] = rp(p);
  values = a.values.data();
  words = a.pairs.w.data();
  neqd = nd;
  neq = n;
  offset = o;
  valid = true;
}

RefillIndex& kept_refill() {
  static RefillIndex kept;  // lives from the pass that finds it to the next layout
  return kept;
}

}  // namespace

// The storage stays for the places of the next layout or pass.
void xxai_forget_refill() { kept_refill().valid = false; }

int32_t putxij(int32_t column, double value, kv::PairView pairs, kv::RealView values, int64_t first,
               int64_t last, int32_t unit) {
  int64_t lo = 0, hi = 0;
  const int64_t at = find_column(column, pairs, first, last, lo, hi);
  if (at > 0) {
    values(at) = value;
    return 0;
  }
  const bool large = std::fabs(value) > kPlaceLimit;
  if (unit == units::kLog) {
    units::write_line(unit, "XXAI_PUTXij" + list(column) + list(pairs(1, last)) + list(value) +
                                " not in C matrix");
    if (large) {
      std::string line = " Remap" + list(lo) + list(hi);
      if (hi >= first) line += list(pairs(1, hi));
      if (lo <= last) line += list(pairs(1, lo));
      units::write_line(unit, line);
    }
  }
  return large ? 2 : 1;
}

int64_t xxai_reuse(XxaiArgs& a, XxaiCall& c) {
  const int32_t neqd = a.neqd, neq = a.neq;
  const RowStarts rp = a.rowstart;
  const int64_t o = c.offset;
  // Threads share the rows when the pass is large and writes no lines (a
  // coefficient missing from the structure is reported in row order).
  const int32_t nth =
      a.nthreads > 1 && a.unit != units::kLog && neq - neqd >= reuse_rows_per_thread
          ? std::min<int32_t>(a.nthreads, (neq - neqd) / reuse_rows_per_thread)
          : 1;
  // Step 1: the saved columns back into the working field, values cleared.
  // Node by node work (this and the kept places' refill) is shared by node
  // counts; it writes the same whatever the shares.
  const int64_t k0 = o + rp(neqd), k1 = o + rp(neq) - 1;
  const auto node_threads = [&](int64_t nodes) {
    return static_cast<int32_t>(std::clamp<int64_t>(nodes / kNodesPerThread, 1, a.nthreads));
  };
  const int32_t nth_clear = node_threads(k1 - k0 + 1);
#pragma omp parallel for schedule(static) num_threads(nth_clear) if (nth_clear > 1)
  for (int64_t k = k0; k <= k1; ++k) {
    a.pairs(1, k) = a.pairs(2, k);
    a.values(k) = 0.0;
  }
  // Step 2: the factor rows start where the structure rows do.
  for (int32_t p = neqd; p <= neq; ++p) a.factrow(p) = rp(p);
  // Step 3: every coefficient into the row of the larger of its positions;
  // a coupling with an emptied equation only into the emptied row (whose
  // leading cell takes the right-hand side).  A row without coefficients
  // gets its own position in its leading cell when its turn comes, so the
  // rows after it see it as it is then; the rows before it, as it was.
  // Each coefficient is one element of one row (a pair of equations is
  // held once), so rows can be taken by threads in any order.
  //
  // The leading cells' columns are read from a table (kZero, kNeg, kBlank),
  // not from the rows (that read would miss the cache for nearly every
  // coefficient).
  std::vector<uint8_t> state(static_cast<size_t>(neq) + 1, 0);
#pragma omp parallel for schedule(static) num_threads(nth) if (nth > 1)
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    const int32_t col = a.pairs(1, o + rp(p - 1));
    uint8_t st = col == 0 ? kZero : col < 0 ? kNeg : 0;
    if (nth > 1 && a.pairs(2, a.eqrec(2, p) - neqd) < 1) st |= kBlank;
    state[static_cast<size_t>(p)] = st;
  }
  const auto blank_row = [&](int32_t p) {
    const int64_t lead_p = o + rp(p - 1);
    a.pairs(1, lead_p) = p;
    a.values(lead_p) = 0.0;
    a.pivots(p) = 0.0;
  };

  // Step 3a: the places kept by an earlier pass, when they still hold.  The
  // values go where that pass put them (one value to a place, so in any
  // order), and the result is what the pass would give now; a value that
  // has become too large to drop sends the call on to the pass, which
  // reports it.
  RefillIndex& kept = kept_refill();
  const bool keep = a.unit != units::kLog;  // the pass writes a line for every miss
  const auto kept_holds = [&] {
    const RefillIndex& k = kept;
    if (!k.valid || k.values != a.values.data() || k.words != a.pairs.w.data() ||
        k.neqd != neqd || k.neq != neq || k.offset != o || k.lx != a.lx)
      return false;
    for (int32_t p = neqd + 1; p <= neq; ++p) {
      const size_t i = static_cast<size_t>(p - neqd - 1);
      if (k.order[i] != a.eqrec(2, p) ||
          k.leads[i] != (state[static_cast<size_t>(p)] & (kZero | kNeg)))
        return false;
    }
    for (int32_t p = neqd; p <= neq; ++p)
      if (k.starts[static_cast<size_t>(p - neqd)] != rp(p)) return false;
    return a.lx == 0 || kv::bulk_equal(k.assembled.data(), a.pairs.w.data(), k.assembled.size() * sizeof(int32_t));
  };
  if (keep && kept_holds()) {
    const int64_t lx = a.lx;
    const int64_t* place = kept.place.data();
    double* val = a.values.data();  // node n at val[n - 1]
    const int32_t nth_refill = node_threads(lx);
    bool grown = false;  // a dropped value is no longer negligible
#pragma omp parallel for schedule(static) num_threads(nth_refill) if (nth_refill > 1) \
    reduction(|| : grown)
    for (int64_t n = 1; n <= lx; ++n) {
      const int64_t to = place[n];
      if (to > 0)
        val[to - 1] = val[n - 1];
      else if (to == kDropped && std::fabs(val[n - 1]) > kPlaceLimit)
        grown = true;
    }
    if (!grown) {
      for (int32_t p = neqd + 1; p <= neq; ++p) {
        const int64_t n = kept.diag[static_cast<size_t>(p - neqd)];
        if (n > 0) a.pivots(p) = threshold(c.tol, a.values(n));
      }
      for (const int32_t p : kept.blank) blank_row(p);
      c.kept_places = true;
      return 0;
    }
  }
  // The pass: with keep, each coefficient's place is noted as it is found.
  kept.valid = false;
  if (keep) {
    kept.place.assign(static_cast<size_t>(a.lx) + 1, 0);
    kept.diag.assign(static_cast<size_t>(neq - neqd) + 1, 0);
  }
  int64_t* const place = keep ? kept.place.data() : nullptr;

  // Row q's leading cell as row p sees it: blank rows before p hold their
  // own position (never 0 nor negative), the others their restored column.
  const auto lead_state = [&](int32_t q, int32_t p) -> uint8_t {
    const uint8_t st = state[static_cast<size_t>(q)];
    return q < p && (st & kBlank) ? 0 : st & (kZero | kNeg);
  };
  const auto emptied = [&](int32_t q, int32_t p) {
    return q > neqd && lead_state(q, p) == kZero;
  };
  // The coefficients of a few rows are gathered (with the positions of
  // their columns and their nodes) and the rows they go to fetched, while
  // the rows gathered before are filled in: the puts are made in the same
  // order as one row at a time, and the lines of missing places come in
  // the same order.
  struct Coef {
    int32_t q;
    double v;
    int64_t node;
  };
  constexpr int32_t kRows = 16;  // rows gathered at a time
  struct Batch {
    std::vector<Coef> rowc[kRows];  // row lo + j's, in list order; none: a blank row
    int32_t lo = 0, hi = -1;
  };
  const auto fetch_row = [&](int32_t q) {
    const int64_t lead = o + rp(q - 1), last = o + rp(q) - 1;
    __builtin_prefetch(&a.pairs(1, lead));
    __builtin_prefetch(&a.pairs(1, last));
    __builtin_prefetch(&a.values(lead));
    __builtin_prefetch(&a.values(last));
  };
  // The rows' coefficients are linked lists all over the assembled area:
  // the lists of a batch are walked side by side, a node of each in turn,
  // so that their cache misses overlap.
  const auto gather = [&](Batch& b, int32_t lo, int32_t hi) {
    b.lo = lo;
    b.hi = hi;
    const int32_t n = hi - lo + 1;
    int32_t at[kRows];
    for (int32_t j = 0; j < n; ++j) {
      const int32_t head = a.eqrec(2, lo + j) - neqd;
      at[j] = a.pairs(2, head) < 1 ? 0 : head;
      b.rowc[j].clear();
    }
    for (bool more = true; more;) {
      more = false;
      for (int32_t j = 0; j < n; ++j) {
        const int32_t k = at[j];
        if (k < 1) continue;
        const int32_t col = a.pairs(1, k);
        const int32_t q = col <= neqd ? col : a.posrec(1, col);
        b.rowc[j].push_back({q, a.values(k), k});
        at[j] = a.pairs(2, k);
        more = true;
      }
    }
    for (int32_t j = 0; j < n; ++j)
      if (!b.rowc[j].empty()) fetch_row(lo + j);
    for (int32_t j = 0; j < n; ++j)
      for (const Coef& cf : b.rowc[j])
        if (cf.q > neqd && cf.q <= neq) fetch_row(cf.q);
  };
  // One coefficient into the row at first..last: 1 for a miss that
  // counts.  Its place (or that it was dropped) is noted when kept.
  const auto put = [&](int32_t col, const Coef& cf, int64_t first, int64_t last) -> int64_t {
    if (place == nullptr)
      return putxij(col, cf.v, a.pairs, a.values, first, last, a.unit) == 2 ? 1 : 0;
    int64_t lo = 0, hi = 0;
    const int64_t at = find_column(col, a.pairs, first, last, lo, hi);
    if (at > 0) {
      a.values(at) = cf.v;
      place[cf.node] = at;
      return 0;
    }
    const int32_t r = putxij(col, cf.v, a.pairs, a.values, first, last, a.unit);
    if (r == 1) place[cf.node] = kDropped;
    return r == 2 ? 1 : 0;
  };
  const auto fill = [&](const Batch& b) -> int64_t {
    int64_t misses = 0;
    for (int32_t p = b.lo; p <= b.hi; ++p) {
      const std::vector<Coef>& coefs = b.rowc[p - b.lo];
      if (coefs.empty()) {
        if (nth == 1) {
          blank_row(p);
          state[static_cast<size_t>(p)] |= kBlank;
        }
        continue;
      }
      const int64_t lead_p = o + rp(p - 1), last_p = o + rp(p) - 1;
      const bool emptied_p = emptied(p, p);
      for (const Coef& cf : coefs) {
        const int32_t q = cf.q;
        if (q > p) {
          if (emptied_p && !emptied(q, p)) continue;
          if (!(lead_state(q, p) & kNeg)) misses += put(p, cf, o + rp(q - 1), o + rp(q) - 1);
        } else {
          if (q == p) {
            a.pivots(p) = threshold(c.tol, cf.v);
            if (place != nullptr) kept.diag[static_cast<size_t>(p - neqd)] = cf.node;
          }
          if (emptied(q, p) && !emptied_p) continue;
          if (emptied_p && q == 1) {
            a.values(lead_p) = cf.v;
            if (place != nullptr) place[cf.node] = lead_p;
            continue;
          }
          if (!(lead_state(p, p) & kNeg)) misses += put(q, cf, lead_p, last_p);
        }
      }
    }
    return misses;
  };
  // Rows lo .. hi in order, a few at a time.
  const auto rows = [&](int32_t lo, int32_t hi) -> int64_t {
    Batch b[2];
    int64_t misses = 0;
    int32_t cur = 0;
    gather(b[cur], lo, std::min(hi, lo + kRows - 1));
    for (int32_t next = lo + kRows; next <= hi; next += kRows) {
      gather(b[1 - cur], next, std::min(hi, next + kRows - 1));
      misses += fill(b[cur]);
      cur = 1 - cur;
    }
    return misses + fill(b[cur]);
  };
  int64_t misses = 0;
  if (nth > 1) {
    // The rows without coefficients are written after the others: no row
    // puts a coefficient into their leading cells (which hold column 0 or
    // 1 until then), and the rows after them in order read them through
    // the table.
    constexpr int32_t kChunk = 1024;
    const int32_t nchunks = (neq - neqd + kChunk - 1) / kChunk;
#pragma omp parallel for schedule(dynamic, 1) num_threads(nth) reduction(+ : misses)
    for (int32_t t = 0; t < nchunks; ++t) {
      const int32_t lo = neqd + 1 + t * kChunk;
      misses += rows(lo, std::min(neq, lo + kChunk - 1));
    }
    for (int32_t p = neqd + 1; p <= neq; ++p)
      if (state[static_cast<size_t>(p)] & kBlank) blank_row(p);
  } else {
    misses = rows(neqd + 1, neq);
  }

  // Step 4: a pass that placed everything keeps its places for the next
  // call, unless a node took two values (then their order would matter).
  if (keep && misses == 0) {
    RefillIndex& k = kept;
    std::vector<uint8_t> taken(static_cast<size_t>(k1 - k0) + 2, 0);
    bool once = true;
    for (int64_t n = 1; n <= a.lx && once; ++n) {
      const int64_t to = k.place[static_cast<size_t>(n)];
      if (to <= 0) continue;
      uint8_t& t = taken[static_cast<size_t>(to - k0)];
      once = t == 0;
      t = 1;
    }
    if (once) {
      k.assembled.assign(a.pairs.w.data(), a.pairs.w.data() + 2 * a.lx);
      k.lx = a.lx;
      k.found_from(a, rp, o, state.data());
    }
  }
  return misses;
}

void xxai_apply_swaps(XxaiArgs& a) {
  const int32_t neqd = a.neqd, neq = a.neq;
  const int32_t n = std::min(a.lagr, neq);
  // The recorded positions all refer to the order of the call that found
  // them: name the equations first, then move them one swap at a time.
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t p = a.swaps(1, k), j = a.swaps(2, k);
    const bool valid = j > neqd && j < p && p <= neq;
    a.swaps(1, k) = valid ? a.eqrec(2, p) : 0;
    a.swaps(2, k) = valid ? a.eqrec(2, j) : 0;
  }
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t cand = a.swaps(1, k), partner = a.swaps(2, k);
    if (cand == 0) continue;
    const int32_t s = a.posrec(1, cand), m = a.posrec(1, partner);
    if (m >= s) continue;  // already eliminated before it
    if (a.verbose) swap_notice(a.unit, m, partner, cand, s);
    rotate(a.eqrec, m, s, a.posrec, 1);
  }
}

void xxai_lagrangian_prepass(XxaiArgs& a) {
  const int32_t neqd = a.neqd, neq = a.neq;
  kv::PairView sw = a.swaps, cand = a.posrec;  // cand(1, n) candidate, cand(2, n) partner
  // a. Candidates: diagonals that are exactly 0 in rows with a live head.
  int32_t ncand = 0;
  for (int64_t k = 1; k <= a.lx; ++k) {
    const int32_t c = a.pairs(1, k);
    if (a.pairs(2, k) != 0 || c <= neqd || c > neq || a.values(k) != 0.0) continue;
    if (a.pairs(1, c - neqd) == 0 || sw(1, c) == 1) continue;
    sw(1, c) = 1;
    ++ncand;
    cand(1, ncand) = c;
    cand(2, ncand) = 0;
  }
  // b. A candidate coupled to an equation at a lower position goes right
  // below the lowest of them.
  int32_t nmoved = 0;
  for (int32_t n = 1; n <= ncand; ++n) {
    const int32_t c = cand(1, n);
    const int32_t s = sw(2, c);
    int32_t m = s;
    for (int32_t k = a.pairs(2, c - neqd); k >= 1; k = a.pairs(2, k)) {
      const int32_t j = a.pairs(1, k);
      if (j <= neqd || j > neq) continue;
      if (sw(1, j) == 1) {
        cand(2, n) = -j;
      } else if (std::fabs(a.values(k)) > kCouple) {
        m = std::min(m, sw(2, j));
      }
    }
    if (m < s) {
      const int32_t partner = a.eqrec(2, m);
      cand(2, n) = partner;
      if (a.verbose) swap_notice(a.unit, m, partner, c, s);
      rotate(a.eqrec, m, s, sw, 2);
      ++nmoved;
    }
  }
  // c. The pending ones go behind a flagged partner or behind the lowest
  // partner of the moved ones.
  if (nmoved == 0 || nmoved == ncand) return;
  int32_t mlow = neq + 1;
  for (int32_t n = 1; n <= ncand; ++n)
    if (cand(2, n) > 0) mlow = std::min(mlow, sw(2, cand(2, n)));
  const int32_t e_low = a.eqrec(2, mlow);
  for (int32_t n = 1; n <= ncand; ++n) {
    if (cand(2, n) > 0) continue;
    const int32_t c = cand(1, n);
    int32_t p = -cand(2, n);
    if (p == c || p == 0) p = e_low;
    cand(2, n) = p;
    const int32_t pp = sw(2, p), s = sw(2, c);
    if (pp < s && sw(1, p) != 1) {
      if (a.verbose) swap_notice(a.unit, pp, p, c, s);
      rotate(a.eqrec, pp, s, sw, 2);
    }
  }
}

namespace {

// The layout of shufflee; with `noted`, the places of the assembled
// coefficients are noted there (noted->valid is left to the caller) when
// the reuse pass on the same assembled nodes would find the same: every
// sparse row started (a blank row's leading cell is laid out otherwise by
// the pass), none emptied by substitution or negated, each row's elements
// in strictly ascending columns above 1 with its diagonal among them, and
// every row laid out.  Then the pass would put each coefficient where the
// layout puts it (the element of the row of the later position in the
// column of the earlier one, the right-hand side in the leading cell) and
// set each threshold from the same diagonal; where any of that does not
// hold, nothing is noted (noted->place is emptied).
void lay_out(kv::PairView pairs, kv::RealView values, int32_t neqd, int32_t neq, int64_t& lx,
             int64_t maxlx, RowStarts rp, kv::RealView pivots, double tol, kv::PairView eqrec,
             kv::PairView swaps, bool verbose, int32_t unit, int32_t& status, LayoutNeed* need,
             int32_t nthreads, RefillIndex* noted) {
  xxai_forget_refill();
  const int64_t n64 = neq;
  const int64_t top = maxlx - 2 * n64;  // the layout starts here; values above are parked
  // The scratch below needs 2 NEQ free nodes above the nodes in use.
  if (top < 1 || lx + 2 * n64 > top) {
    layout_overflow(unit, neq - neqd, lx, top, maxlx, status);
    // The rows have not been ordered yet: only this much is known.
    if (need != nullptr) *need = {lx + 4 * n64, 0};
    return;
  }

  // The places are noted against the assembled nodes as they are now
  // (steps 2 and 4 relink them and move the heads).
  bool noting = noted != nullptr;
  for (int32_t e = neqd + 1; e <= neq && noting; ++e)
    noting = pairs(1, e - neqd) == 1 && pairs(2, e - neqd) >= 1;
  kv::LargeVector<int32_t> own;  // by place in the row in hand: its element's node, 0 for fill
  if (noted != nullptr) noted->place.clear();
  if (noting) {
    noted->assembled.assign(pairs.w.data(), pairs.w.data() + 2 * lx);
    kv::bulk_assign(noted->place, static_cast<size_t>(lx) + 1, 0);
    noted->diag.assign(static_cast<size_t>(neq - neqd) + 1, 0);
    noted->lx = lx;
    own.resize(static_cast<size_t>(neq) + 2);
  }

  // Scratch of 4 NEQ integers in the node pairs above LX; it is dead once
  // the layout (step 5) starts taking nodes at LX + 1.
  int32_t* base = &pairs.w(2 * lx + 1);
  kv::IntView posn(base, n64, "shufflee positions");
  kv::IntView colpos(base + n64, n64, "shufflee columns");
  kv::IntView nodelist(base + 2 * n64, n64, "shufflee nodes");
  kv::IntView marks(base + 3 * n64, n64, "shufflee marks");

  // Step 1: the position of every equation.
  for (int32_t i = 1; i <= neq; ++i) posn(eqrec(2, i)) = i;

  // Long lists (as a crossed model's few equations with many records
  // each have) are read ahead also with one thread, for the moves of
  // step 2 as well; short ones are cheaper walked where they are read.
  const bool long_lists = lx >= layout_long_lists * static_cast<int64_t>(neq - neqd);

  // Step 2: every element into the row of the later-eliminated of its two
  // equations, columns turned into positions, rows in ascending order.
  // Long lists are read ahead as they are before any element moves (see
  // RowChains); a row's list when its turn comes is the elements
  // moved into it (pushed in front, walked node by node) and then its own
  // list as read, of which only the row itself changes anything.
  {
    const RowChains before(pairs, values, neq - neqd, nthreads, long_lists, false);
    for (int32_t e = neq; e > neqd; --e) {
      const int32_t head = e - neqd;
      if (pairs(2, head) < 1) continue;
      const int32_t pe = posn(e);
      int32_t prev = head, n = 0;
      bool ascending = true;
      const auto take = [&](int32_t k) {
        const int32_t next = pairs(2, k);
        const int32_t col = pairs(1, k);
        // Dense columns stay equation numbers: the dense triangle is in
        // equation order until the dense phase reaches a swapped position.
        const bool sparse = col > neqd && col <= neq;
        const int32_t pc = sparse ? posn(col) : col;
        if (sparse && pc > pe) {
          // Belongs to row col: unlink, push behind col's head with column e.
          pairs(2, prev) = next;
          const int32_t hc = col - neqd;
          if (pairs(2, hc) >= 1) {
            pairs(1, k) = e;
            pairs(2, k) = pairs(2, hc);
            pairs(2, hc) = k;
          }
        } else {
          pairs(1, k) = pc;
          if (n > 0 && pc < colpos(n)) ascending = false;
          ++n;
          colpos(n) = pc;
          nodelist(n) = k;
          prev = k;
        }
        return next;
      };
      const int32_t own = before.read_ahead() ? before.first_node(head) : 0;
      int32_t k = pairs(2, head);
      while (k >= 1 && k != own) k = take(k);
      if (own > 0) before.each(head, [&](int32_t, int32_t kk, double) { take(kk); });
      if (!ascending) {
        // The marks serve as the index of the sort here; they are cleared next.
        sortix(n, &colpos(1), &marks(1));
        int32_t link = head;
        for (int32_t t = 1; t <= n; ++t) {
          pairs(2, link) = nodelist(marks(t));
          link = nodelist(marks(t));
        }
        pairs(2, link) = 0;
      }
    }
  }

  // Step 3: the marks, now free, serve the permutation of the heads.
  for (int32_t i = 1; i <= neq; ++i) marks(i) = 0;
  if (neq > 40000) zkvtme(unit, "ShuffleE 2500");

  // Step 4: the heads into position order, cycle by cycle.
  for (int32_t e = neqd + 1; e <= neq; ++e) {
    if (marks(e) != 0) continue;
    int32_t cur = e;
    int32_t col = pairs(1, e - neqd), next = pairs(2, e - neqd);
    double val = values(e - neqd);
    do {
      marks(cur) = 1;
      const int32_t dst = posn(cur);
      if (dst <= neqd || dst > neq) break;  // not a sparse position: left where it is
      const int32_t h = dst - neqd;
      std::swap(col, pairs(1, h));
      std::swap(next, pairs(2, h));
      std::swap(val, values(h));
      cur = dst;
    } while (cur != e);
  }

  // Step 5: layout from the last position down, with the fill of each row
  // merged into its parent row (its largest off-diagonal column).  The fill
  // a row sends its parent waits in the parent's list until the parent is
  // laid out; LX counts each new place as soon as it is sent, as if the
  // node had been taken then.
  //
  // When the nodes run out, the rest of the rows are only counted: nothing
  // more is written to the area (LX, the row-start table and the
  // thresholds stay as they were at the overflow), and *need receives the
  // node capacity with which the whole layout fits.  Row d fits when LX
  // (every fill element sent so far counted) plus NEQ stays below the
  // bottom of the rows laid out, top - used; both sides only grow, so the
  // last row's check decides.
  // The rows are written downward from top into nodes mostly never written
  // before: they are marked for large pages a stretch ahead of the writing
  // (a fault per 4 KB page costs more than the layout itself).
  const int64_t stretch = std::max(lx, kAdviseStretch);
  // Only a large system's stretches are taken ahead (many rows, or a
  // structure that fills a stretch by itself): a small one's would be
  // mostly memory it never uses, and threads it never opens otherwise.
  const bool take_ahead = nthreads > 1 && (neq - neqd >= kTakeAheadRows || lx >= kAdviseStretch);
  int64_t advised = top + 2 * n64 + 1;  // nodes advised..top + 2 NEQ are marked
  const auto advise_down_to = [&](int64_t node) {
    if (node >= advised) return;
    const int64_t from = std::max(lx + 1, std::min(node, advised - stretch));
    if (from >= advised) return;
    const size_t nodes = static_cast<size_t>(advised - from);
    kv::advise_large_pages(&pairs(1, from), nodes * 2 * sizeof(int32_t));
    kv::advise_large_pages(&values(from), nodes * sizeof(double));
    if (take_ahead) {
      kv::take_pages(&pairs(1, from), nodes * 2 * sizeof(int32_t), nthreads);
      kv::take_pages(&values(from), nodes * sizeof(double), nthreads);
    }
    advised = from;
  };
  kv::IntView buf = swaps.w;  // the collected columns of the row in hand
  FillLists fill(neq - neqd, neq);
  std::vector<uint64_t> colbits(static_cast<size_t>(neq) / 64 + 1, 0);  // see ascending_columns
  const RowChains chains(pairs, values, neq - neqd, nthreads, nthreads > 1 || long_lists);
  int64_t k_at = top;
  advise_down_to(top);
  rp(neq) = k_at + 1;
  int32_t report_at = neq - (neq - neqd) / 2;
  bool counting = false;
  int64_t lx_at_overflow = 0, needed = 0;
  for (int32_t d = neq; d > neqd; --d) {
    const int32_t head = d - neqd;
    if (verbose && !counting && neq > 40000 && d == report_at) {
      units::write_line(unit, diagtag::kSymbolicProgress + list(d));
      report_at = d - (d - neqd) / 2;
    }
    if (pairs(2, head) >= 1 && pairs(1, head) >= 0) {
      if (counting) {
        fill.settle_all(chains, lx);
        needed = std::max(needed, lx + 3 * n64 + (top - k_at) + 1);
      } else if (lx + fill.pending() + neq >= k_at) {
        fill.settle_all(chains, lx);
        if (lx + neq >= k_at) {
          layout_overflow(unit, d, lx, k_at, maxlx, status);
          if (need == nullptr) return;
          counting = true;
          lx_at_overflow = lx;
          needed = lx + 3 * n64 + (top - k_at) + 1;
        }
      }
      // d. Collect the columns, park the values by column.
      int32_t u = 0;
      chains.each(head, [&](int32_t col, int32_t k, double v) {
        const char* bad = col > neq         ? "ShuffleE_25_22958"
                          : col < 1         ? "ShuffleE_25_2298"
                          : col > neqd && eqrec(2, col) < 1 ? "ShuffleE_25_2301"
                                              : nullptr;
        if (bad) {
          if (!counting) units::write_line(unit, bad + list(d) + list(col) + list(int64_t{k}));
          noting = false;
          return;
        }
        if (noting) {
          if (col == 1 || (u > 0 && col <= buf(u))) noting = false;
          own[static_cast<size_t>(u) + 1] = k;
          if (col == d) noted->diag[static_cast<size_t>(d - neqd)] = k;
        }
        buf(++u) = col;
        if (counting) return;
        // A live row keeps no coupling with an emptied equation: that
        // coupling belongs to the emptied row alone (its multiplier).
        const bool to_emptied = col > neqd && pairs(1, col - neqd) == 0 && pairs(1, head) != 0;
        values(top + col) = to_emptied ? 0.0 : v;
      });
      // The fill sent by the row's children, in column order among its own
      // columns, each with value 0.
      std::vector<int32_t>& extra = fill.settle(head, chains, lx);
      if (!extra.empty()) {
        ascending_columns(extra, colbits);
        int32_t i = u, j = static_cast<int32_t>(extra.size()), w = u + j;
        while (j > 0) {
          if (i > 0 && buf(i) > extra[static_cast<size_t>(j - 1)]) {
            if (noting) own[static_cast<size_t>(w)] = own[static_cast<size_t>(i)];
            buf(w--) = buf(i--);
          } else {
            const int32_t col = extra[static_cast<size_t>(--j)];
            if (noting) own[static_cast<size_t>(w)] = 0;
            buf(w--) = col;
            if (!counting) values(top + col) = 0.0;
          }
        }
        u += static_cast<int32_t>(extra.size());
      }
      fill.release(head);
      // e. Fill: the row's columns below its parent go to the parent row.
      // Group code of the equation in column col (a position, or a dense
      // equation number).  An equation emptied by substitution (its head
      // carries column 0) counts as group 0 from the first call on, before
      // the numeric phase has recorded it so: it is never a pivot, so fill
      // must pass around it to the next live column, and the values in its
      // column are all 0, so it needs no place in the parent row.
      const auto group = [&](int32_t col) {
        if (col <= neqd) return eqrec(1, col);
        if (pairs(1, col - neqd) == 0) return 0;
        return eqrec(1, eqrec(2, col));
      };
      if (u > 1 && buf(u - 1) > neqd && pairs(1, head) > 0 && group(d) != 0) {
        int32_t at = 0;
        if (group(buf(u - 1)) != 0) {
          at = u - 1;
        } else {
          for (int32_t t = u - 2; t >= 2 && buf(t) > neqd; --t)
            if (group(buf(t)) != 0) {
              at = t;
              break;
            }
        }
        const int32_t ph = at > 0 ? buf(at) - neqd : 0;
        if (at > 0 && pairs(2, ph) >= 1 && pairs(1, ph) >= 0) {
          for (int32_t t = 1; t < at; ++t)
            if (group(buf(t)) != 0) fill.send(ph, buf(t));
          fill.sent(ph, chains, lx);
        }
      }
      // f. The row's nodes, its threshold, then its leading cell.
      k_at -= u;
      if (counting) {
        --k_at;
        continue;
      }
      advise_down_to(k_at);
      for (int32_t t = 1; t <= u; ++t) {
        pairs(1, k_at + t) = buf(t);
        pairs(2, k_at + t) = buf(t);
        values(k_at + t) = values(top + buf(t));
      }
      if (u > 0) pivots(d) = threshold(tol, values(k_at + u));
      if (noting) {
        for (int32_t t = 1; t <= u; ++t)
          if (const int32_t k = own[static_cast<size_t>(t)]; k > 0)
            noted->place[static_cast<size_t>(k)] = k_at + t;
        if (noted->diag[static_cast<size_t>(d - neqd)] == 0) noting = false;
      }
    } else {
      noting = false;
    }
    if (counting) {
      --k_at;
      continue;
    }
    advise_down_to(k_at);
    pairs(1, k_at) = pairs(1, head);
    pairs(2, k_at) = pairs(1, head);
    values(k_at) = values(head);
    // The head came from the node of the equation at position d.
    if (noting) noted->place[static_cast<size_t>(eqrec(2, d) - neqd)] = k_at;
    rp(d - 1) = k_at;
    --k_at;
  }
  if (noted != nullptr && (!noting || counting)) noted->place.clear();
  if (counting) {
    *need = {std::max(needed, lx_at_overflow + 4 * n64), top - k_at};
    lx = lx_at_overflow;
    return;
  }

  // Step 6: the structure is valid.
  rp(0) = 0;

  // Step 7: fill statistics.
  if (unit != units::kLog || neqd >= neq) return;
  int64_t count = 0, total = 0, longest = 0;
  double sumsq = 0.0;
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    const int64_t len = rp(p) - rp(p - 1);
    if (len <= 1) continue;
    ++count;
    total += len;
    longest = std::max(longest, len);
    sumsq += static_cast<double>(len) * static_cast<double>(len);
  }
  if (count <= 100) return;
  const int64_t nodes = rp(neq) - rp(neqd);
  const std::string line =
      " FILLIN " + list(lx) + " ==>> " + list(nodes) +
      list(static_cast<double>(nodes + 1) / static_cast<double>(std::max<int64_t>(lx, 1))) +
      ", #SR: " + list(count) +
      ", AvLen: " + list(static_cast<int64_t>(std::llround(static_cast<double>(total) / static_cast<double>(count)))) +
      ", MxLen: " + list(longest) +
      ", AvFlops: " + list(static_cast<int64_t>(std::llround(0.5 * sumsq / static_cast<double>(count))));
  units::write_line(units::kLog, line);
  units::write_line(units::kScreen, line);
}

}  // namespace

void shufflee(kv::PairView pairs, kv::RealView values, int32_t neqd, int32_t neq, int64_t& lx,
              int64_t maxlx, RowStarts rp, kv::RealView pivots, double tol, kv::PairView eqrec,
              kv::PairView swaps, bool verbose, int32_t unit, int32_t& status, LayoutNeed* need,
              int32_t nthreads) {
  lay_out(pairs, values, neqd, neq, lx, maxlx, rp, pivots, tol, eqrec, swaps, verbose, unit, status,
          need, nthreads, nullptr);
}

bool symbolicabs2(kv::PairView pairs, kv::RealView values, int64_t maxlx, int64_t& offset,
                  RowStarts rp, kv::Int64View factrow, int32_t neqd, int32_t neq) {
  if (neq <= neqd) return true;
  // Rows into buffers (leading cell, then elements), merged there and laid
  // out again from the same first node.
  const int64_t first = offset + rp(neqd);
  std::vector<SmallRow> rows(static_cast<size_t>(neq - neqd));
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    SmallRow& r = rows[static_cast<size_t>(p - neqd - 1)];
    const int64_t lead = offset + rp(p - 1), end = offset + rp(p);
    r.lead_col = pairs(1, lead);
    r.lead_val = values(lead);
    for (int64_t k = lead + 1; k < end; ++k) {
      r.cols.push_back(pairs(1, k));
      r.vals.push_back(values(k));
    }
  }
  for (int32_t p = neq; p > neqd; --p) {
    const SmallRow& r = rows[static_cast<size_t>(p - neqd - 1)];
    if (r.cols.size() < 2) continue;
    const int32_t v = r.cols[r.cols.size() - 2];
    if (v <= neqd) continue;
    SmallRow& t = rows[static_cast<size_t>(v - neqd - 1)];
    for (size_t i = 0; i + 2 < r.cols.size(); ++i) {
      const int32_t col = r.cols[i];
      const auto it = std::lower_bound(t.cols.begin(), t.cols.end(), col);
      if (it != t.cols.end() && *it == col) continue;
      const auto at = it - t.cols.begin();
      t.cols.insert(it, col);
      t.vals.insert(t.vals.begin() + at, 0.0);
    }
  }
  int64_t k = first;
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    const SmallRow& r = rows[static_cast<size_t>(p - neqd - 1)];
    if (k + static_cast<int64_t>(r.cols.size()) > maxlx) return false;
    rp(p - 1) = k - offset;
    factrow(p) = k;
    pairs(1, k) = r.lead_col;
    pairs(2, k) = r.lead_col;
    values(k) = r.lead_val;
    ++k;
    for (size_t i = 0; i < r.cols.size(); ++i, ++k) {
      pairs(1, k) = r.cols[i];
      pairs(2, k) = r.cols[i];
      values(k) = r.vals[i];
    }
  }
  rp(neq) = k - offset;
  return true;
}

namespace {

// The small-problem path (one or two equations): row starts from the row
// lengths, the coefficients laid out directly, then the symbolic merge.
void small_layout(XxaiArgs& a, XxaiCall& c) {
  const int32_t neqd = a.neqd, neq = a.neq;
  const RowStarts rp = a.rowstart;
  rp(0) = 0;
  startkeya(a.pairs, a.eqrec, a.posrec, neqd, neq, rp);
  const int64_t o = c.offset;
  for (int32_t p = neqd; p <= neq; ++p) a.factrow(p) = rp(p - 1) + o;
  // The layout overlays the assembled rows from node 1: read them first.
  std::vector<SmallRow> input(static_cast<size_t>(std::max(neq - neqd, 0)));
  std::vector<bool> empty(input.size(), false);
  for (int32_t e = neqd + 1; e <= neq; ++e) {
    const size_t i = static_cast<size_t>(e - neqd - 1);
    const int32_t head = e - neqd;
    empty[i] = a.pairs(2, head) < 0;
    if (empty[i]) continue;
    for (int32_t k = head; k >= 1; k = a.pairs(2, k)) {
      input[i].cols.push_back(a.pairs(1, k));
      input[i].vals.push_back(a.values(k));
    }
  }
  const auto put = [&](int64_t node, int32_t col, double v) {
    a.pairs(1, node) = col;
    a.pairs(2, node) = col;
    a.values(node) = v;
  };
  const auto overflow = [&](const char* text) {
    zkverror(text, errlev::kError);
    a.status = fault::kXxaiSetupOverflow;
  };
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    const size_t i = static_cast<size_t>(a.eqrec(2, p) - neqd - 1);
    int64_t& f = a.factrow(p);
    if (empty[i]) {
      put(f++, p, 0.0);
      a.pivots(p) = 0.0;
      continue;
    }
    for (size_t n = 0; n < input[i].cols.size(); ++n) {
      const int32_t col = input[i].cols[n];
      const double v = input[i].vals[n];
      const int32_t q = col <= neqd ? col : a.posrec(1, col);
      if (q > p) {
        int64_t& fq = a.factrow(q);
        if (fq >= rp(q) + o) return overflow("VVAO ABS Setup overflow A");
        put(fq++, p, v);
      } else {
        if (f >= rp(p) + o) return overflow("VVAO ABS Setup overflow B");
        put(f++, q, v);
        if (q == p) a.pivots(p) = threshold(c.tol, v);
      }
    }
  }
  if (!symbolicabs2(a.pairs, a.values, a.maxlx, c.offset, rp, a.factrow, neqd, neq))
    return overflow("VVAO ABS Setup overflow B");
  if (a.verbose) zkvtme(a.unit, " SYMBOLICABS");
  // A non-zero flag: this structure is never reused.  Two keys past the
  // last column close it.
  const int64_t end = c.offset + rp(neq);
  rp(0) = rp(neq) + 1;
  if (end + 1 <= a.maxlx) {
    put(end, neq + 1, 0.0);
    put(end + 1, neq + 1, 0.0);
  }
}

}  // namespace

void xxai_rebuild(XxaiArgs& a, XxaiCall& c) {
  const int32_t neqd = a.neqd, neq = a.neq;
  xxai_forget_refill();  // the places were those of the structure laid out before
  // Swaps recorded by the numeric phase of the previous call: without them
  // the rerun would meet the same zero pivots.
  if (a.lagr > 0) xxai_apply_swaps(a);
  // Step 1: every dense-part equation starts unswapped at its own position.
  for (int32_t p = neqd + 1; p <= neq; ++p) {
    const int32_t e = a.eqrec(2, p);
    a.swaps(1, e) = 0;
    a.swaps(2, e) = p;
  }
  // Step 2: the Lagrangian pre-pass (not on a rerun), then the position of each equation.
  if (a.lagr <= 0) xxai_lagrangian_prepass(a);
  for (int32_t p = 1; p <= neq; ++p) a.posrec(1, a.eqrec(2, p)) = p;
  // Steps 3 and 4: the structure rows laid out in elimination order.
  if (neq >= 3) {
    RefillIndex& kept = kept_refill();
    lay_out(a.pairs, a.values, neqd, neq, a.lx, a.maxlx, a.rowstart, a.pivots, c.tol, a.eqrec,
            a.swaps, a.verbose, a.unit, a.status, &a.need, a.nthreads, &kept);
    if (a.status > 0) return;
    if (a.rowstart(neqd) == 0) {
      a.status = fault::kXxaiNoStructure;
      return;
    }
    // The places the layout noted serve the next call as the pass's would:
    // every leading cell holds column 1, no row is blank.
    if (!kept.place.empty()) kept.found_from(a, a.rowstart, c.offset, nullptr);
    return;
  }
  small_layout(a, c);
}

bool xxai_same_emptied(const XxaiArgs& a, const XxaiCall& c) {
  for (int32_t p = a.neqd + 1; p <= a.neq; ++p) {
    const int32_t head = a.eqrec(2, p) - a.neqd;
    const bool now = a.pairs(1, head) == 0;
    const bool then = a.pairs(2, c.offset + a.rowstart(p - 1)) == 0;
    if (now != then) return false;
  }
  return true;
}

void xxai_symbolic(XxaiArgs& a, XxaiCall& c) {
  const bool imputing = a.impute.size() >= 1 && a.impute(1) > 0;
  if (!imputing && a.rowstart(0) == 0 && a.lagr <= 0 && !xxai_same_emptied(a, c)) {
    // A specific variance reached 0 (or left it) since the structure was
    // laid out: the fill runs around other equations now, and the leading
    // cells would mark the wrong rows as emptied.  Nothing is lost, so no
    // message.
    a.rowstart(0) = -1;
  }
  if (!imputing && a.rowstart(0) == 0 && a.lagr <= 0) {
    if (xxai_reuse(a, c) == 0) return;
    // The structure has no place for a coefficient of this iteration: build
    // it again from the same assembled rows, which the reuse left intact.
    zkverror("XXAI PutXij remap error", errlev::kWarning);
    c.remapped = true;
    a.rowstart(0) = -1;
  }
  xxai_rebuild(a, c);
}
