// zkvld7: log-determinant of a sparse symmetric relationship matrix.
//
// Called by the structure formation the first time it meets a sparse
// relationship matrix, and by the relationship-matrix reader.  Only pivots
// are used: the factor and the inverse are never formed.  The sparse form
// works on linked row lists (one node per entry of the full symmetric
// matrix, fill-in inserted in column order, dropped nodes reused through a
// free list) in a static order of increasing initial row degree.  Near the
// end of that order the rows left are nearly full; from there the same
// elimination runs on a dense block of those rows (see dense_tail), with
// the same operations in the same order on every entry.
#include "linalg/zkvld7.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/sorts.h"
#include "foundation/units.h"
#include "linalg/densinv.h"

namespace {

namespace ff = kv::ffmt;
using kv::units::write_line;

constexpr double kPivotTol = 1e-7;  // singular band and drop threshold
constexpr int32_t kLog = kv::units::kLog;

// The rows of the stored lower triangle.  Row i is entries ptr(i)+1 ... up to
// its diagonal.
struct Matrix {
  int32_t n;
  kv::RealView values;
  kv::IntView ptr;
  kv::IntView col;
};

// Every row must hold ascending columns ending with its diagonal, and the
// diagonal must be the last entry before the next row.  Returns the first
// row that breaks this, 0 when none.
int32_t bad_row(const Matrix& m) {
  const int64_t nent = std::min(m.values.size(), m.col.size());
  for (int32_t i = 1; i <= m.n; ++i) {
    int64_t e = int64_t{m.ptr(i)} + 1;
    int32_t prev = 0;
    for (;;) {
      if (e < 1 || e > nent) return i;
      const int32_t c = m.col(e);
      if (c <= prev || c > i) return i;
      if (c == i) break;
      prev = c;
      ++e;
    }
    if (i < m.n && e != m.ptr(i + 1)) return i;
  }
  return 0;
}

void list_bad_row(const Matrix& m, int32_t i) {
  write_line(kv::units::kScreen, " ZKVLD7: row" + ff::list(i) +
                                     " of the matrix is not in ascending column order"
                                     " ending with its diagonal");
  std::string line = " columns:";
  const int64_t nent = std::min(m.values.size(), m.col.size());
  for (int64_t e = int64_t{m.ptr(i)} + 1; e >= 1 && e <= nent; ++e) {
    line += ff::list(m.col(e));
    if (m.col(e) >= i || e - m.ptr(i) >= 64) break;
  }
  write_line(kv::units::kScreen, line);
}

// Average-(co)variance approximation: the determinant of a matrix with equal
// diagonals and equal correlations K, K the average correlation of the matrix.
// The off-diagonal sum is taken over the whole symmetric matrix (each stored
// lower entry twice), so that K is the correlation of an equicorrelation
// matrix itself.
void approximate(const Matrix& m, double& logdet, int32_t& nsing, int32_t& nneg) {
  nsing = 0;
  nneg = 0;
  zkverror("Not enough workspace to calculate LogDet of GIV matrix", errlev::kWarning);
  zkverror("Using an approximation based on average (co)variances", errlev::kWarning);
  zkverror("The reported Log Likelihood value will not be correct", errlev::kWarning);
  double offsum = 0.0, dsum = 0.0, lambda = 0.0;
  for (int32_t i = 1; i <= m.n; ++i) {
    for (int64_t e = int64_t{m.ptr(i)} + 1;; ++e) {
      const double v = m.values(e);
      if (m.col(e) == i) {
        dsum += std::fabs(v);
        if (std::fabs(v) > 1e-8) lambda += std::log(std::fabs(v));
        break;
      }
      offsum += 2.0 * v;
    }
  }
  const double n1 = m.n - 1;
  const double k = m.n > 1 ? offsum / n1 / dsum : 0.0;
  logdet = lambda + n1 * std::log(1.0 - k) + std::log(1.0 + n1 * k);
}

// Dense form: the packed lower triangle in work(1..P) and the work row of the
// elimination behind it.  zkvsmi's negative count carries -(count + 1) when
// rows were exchanged; it is decoded to the count itself.
void dense(const Matrix& m, int32_t& n, kv::RealView work, kv::IntView pairs, double& logdet,
           int32_t& nsing, int32_t& nneg) {
  const int64_t nn = m.n;
  const int64_t packed = kv::packed_size(nn);
  std::fill(work.data(), work.data() + packed, 0.0);
  for (int32_t i = 1; i <= m.n; ++i) {
    for (int64_t e = int64_t{m.ptr(i)} + 1;; ++e) {
      const int32_t c = m.col(e);
      work(kv::packed_lower(i, c)) = m.values(e);
      if (c == i) break;
    }
  }
  logdet = 0.0;
  int32_t mode = -98;
  int32_t raw = 0;
  zkvsmi(work, 0, packed, logdet, pairs.sub(1, nn), pairs.sub(2 * nn + 1, nn), mode, n, raw);
  nsing = mode;
  nneg = raw < 0 ? -raw - 1 : raw;
}

// The node pool of the sparse form: node k holds a value and a (column,
// next) pair; nodes 1..n are the heads of the row lists.
class Pool {
 public:
  Pool(kv::RealView work, kv::IntView pairs, int64_t cap)
      : work_(work), pairs_(pairs), cap_(cap) {}
  double& val(int32_t k) const { return work_(k); }
  int32_t& col(int32_t k) const { return pairs_(2 * int64_t{k} - 1); }
  int32_t& next(int32_t k) const { return pairs_(2 * int64_t{k}); }
  void start(int32_t heads) {
    top_ = heads;
    free_ = 0;
    in_use_ = heads;
  }
  // A free node, 0 when the pool is exhausted.
  int32_t take() {
    if (free_ != 0) {
      const int32_t k = free_;
      free_ = next(k);
      ++in_use_;
      return k;
    }
    if (top_ >= cap_) return 0;
    ++in_use_;
    return ++top_;
  }
  void give(int32_t k) {
    next(k) = free_;
    free_ = k;
    --in_use_;
  }
  int32_t top() const { return top_; }
  // Nodes in lists.  A take fails exactly when this has reached the capacity
  // (free nodes are reused before new ones are opened).
  int64_t in_use() const { return in_use_; }
  int64_t cap() const { return cap_; }

 private:
  kv::RealView work_;
  kv::IntView pairs_;
  int64_t cap_;
  int32_t top_ = 0;
  int32_t free_ = 0;
  int64_t in_use_ = 0;
};

// `hazard`: the dense block met a case it does not copy exactly (an entry
// dropped on one side of the diagonal only); the elimination is rerun on
// row lists alone.
enum class Sparse { done, exhausted, disorder, hazard };

void pivot_line(const char* label, int32_t step, int32_t row, int32_t cnt, double d) {
  write_line(kLog, ff::A(label, 16) + ff::I(step, 8) + ff::I(row, 8) + ff::I(cnt, 8) +
                       ff::I(row, 8) + ff::F(d, 10, 4));
}

// The running results of the elimination and how it reports a pivot.  A
// rerun after a hazard does not list again the pivots listed before it.
struct Pivots {
  double logdet = 0.0;
  int32_t nsing = 0;
  int32_t nneg = 0;
  int32_t stream = 0;
  int32_t quiet_until = 0;  // steps below this were listed by an earlier run
  // Takes pivot d of row p at the given step; true when it counts as singular.
  bool take(int32_t step, int32_t p, int32_t cnt, double d) {
    const bool singular = d >= -kPivotTol && d < kPivotTol;
    const bool list = stream == kLog && step >= quiet_until;
    if (d < -kPivotTol) {
      logdet += std::log(-d);
      ++nneg;
      if (list && nneg <= 32) pivot_line("GRM Neg pivot", step, p, cnt, d);
    } else if (singular) {
      ++nsing;
      if (list && nsing <= 10) pivot_line("GRM Singularity:", step, p, cnt, d);
    } else {
      logdet += std::log(d);
    }
    return singular;
  }
};

// The dense tail.  From step s0 on, the rows left (order(s0..n), local
// index i = step - s0) are held as a full square block, both sides of the
// diagonal kept apart as the row lists keep them (row c's update by pivot p
// uses row p's entries, which need not equal column p's by the last bit).
// Each pivot does what the list elimination does: drops the entries of its
// row below the tolerance, takes its pivot, and subtracts (w(p,c)/d) w(p,j)
// from entry (c, j) for every kept c and j.  Which entries the lists hold is
// followed too (`held`, and per row its entries in eliminated columns), so
// that the node count, and with it the point where the pool is exhausted,
// is the lists' own.  Entries of eliminated columns never feed back: every
// one of them is below the tolerance when the block is formed (checked) and
// stays so; an entry dropped from a pivot row while its mirror is not below
// the tolerance would break this, and ends the block with `hazard`.
class DenseTail {
 public:
  // Forms the block, or returns false (nothing changed) when it cannot be
  // formed exactly or its memory is not to be had.
  bool form(const Matrix& m, Pool& pool, kv::IntView order, int32_t s0) {
    n_ = m.n - s0 + 1;
    s0_ = s0;
    try {
      w_.assign(size_t(n_) * size_t(n_), 0.0);
      held_.assign(size_t(n_) * size_t(n_), 0);
      dead_.assign(size_t(n_), 0);
      local_.assign(size_t(m.n) + 1, -1);
      kept_.reserve(size_t(n_));
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (int32_t i = 0; i < n_; ++i) local_[size_t(order(s0 + i))] = i;
    for (int32_t i = 0; i < n_; ++i) {
      double* wi = &w_[size_t(i) * size_t(n_)];
      uint8_t* hi = &held_[size_t(i) * size_t(n_)];
      for (int32_t k = order(s0 + i); k != 0; k = pool.next(k)) {
        const int32_t j = local_[size_t(pool.col(k))];
        if (j < 0) {
          if (std::fabs(pool.val(k)) >= kPivotTol) return false;
          ++dead_[size_t(i)];
          continue;
        }
        wi[j] = pool.val(k);
        hi[j] = 1;
      }
    }
    in_use_ = pool.in_use();
    cap_ = pool.cap();
    return true;
  }

  Sparse run(kv::IntView order, kv::IntView count, Pivots& piv, int32_t& hazard_step) {
    const size_t n = size_t(n_);
    for (int32_t i = 0; i < n_; ++i) {
      const int32_t step = s0_ + i, p = order(step);
      const double* wi = &w_[size_t(i) * n];
      const uint8_t* hi = &held_[size_t(i) * n];
      // The walk of row p: entries of eliminated columns and those below the
      // tolerance go back to the pool.
      int64_t freed = dead_[size_t(i)];
      kept_.clear();
      for (int32_t j = i + 1; j < n_; ++j) {
        if (hi[j] == 0) continue;
        if (std::fabs(wi[j]) < kPivotTol) {
          if (std::fabs(w_[size_t(j) * n + size_t(i)]) >= kPivotTol) {
            hazard_step = step;
            return Sparse::hazard;
          }
          ++freed;
        } else {
          kept_.push_back(j);
        }
      }
      in_use_ -= freed;
      const double d = wi[i];
      const bool singular = piv.take(step, p, count(p), d);
      // Column i is eliminated in every row that holds it.
      for (int32_t c = i + 1; c < n_; ++c) dead_[size_t(c)] += held_[size_t(c) * n + size_t(i)];
      if (singular) continue;
      int64_t fill = 0;
      for (const int32_t c : kept_) {
        const double mult = wi[c] / d;
        double* wc = &w_[size_t(c) * n];
        uint8_t* hc = &held_[size_t(c) * n];
        for (const int32_t j : kept_) {
          if (hc[j] != 0) {
            wc[j] -= mult * wi[j];
          } else {
            wc[j] = -mult * wi[j];
            hc[j] = 1;
            ++fill;
          }
        }
      }
      if (in_use_ + fill > cap_) return Sparse::exhausted;
      in_use_ += fill;
    }
    return Sparse::done;
  }

 private:
  int32_t n_ = 0, s0_ = 0;
  std::vector<double> w_;
  std::vector<uint8_t> held_;
  std::vector<int64_t> dead_;    // per row, its held entries in eliminated columns
  std::vector<int32_t> local_;   // row -> local index, -1 when eliminated
  std::vector<int32_t> kept_;
  int64_t in_use_ = 0, cap_ = 0;
};

// Builds the row lists of the full symmetric matrix: row i holds its stored
// lower entries, its diagonal, then the entries taken over from later rows,
// so every list is in ascending column order.  `tail` (the order array,
// free until the sort) follows the end of each list.
bool build(const Matrix& m, Pool& pool, kv::IntView count, kv::IntView tail) {
  for (int32_t i = 1; i <= m.n; ++i) tail(i) = 0;
  pool.start(m.n);
  auto append = [&](int32_t row, int32_t c, double v) {
    int32_t k = row;
    if (tail(row) != 0) {
      k = pool.take();
      if (k == 0) return false;
      pool.next(tail(row)) = k;
    }
    pool.col(k) = c;
    pool.val(k) = v;
    pool.next(k) = 0;
    tail(row) = k;
    return true;
  };
  for (int32_t i = 1; i <= m.n; ++i) {
    for (int64_t e = int64_t{m.ptr(i)} + 1;; ++e) {
      const int32_t c = m.col(e);
      const double v = m.values(e);
      if (c == i) {
        if (!append(i, i, v)) return false;
        break;
      }
      if (!append(i, c, v) || !append(c, i, v)) return false;
      ++count(i);
      ++count(c);
    }
  }
  return true;
}

// The dense block takes over when the last pivot row held at least a
// sixteenth of the rows left, at least dense_min of them, and the block (one
// real per entry) is no larger than twice the node pool.  Before that the
// long rows of the tail make every list merge walk most of a row through
// scattered nodes; the block does the same work in place.

// hazard_step: in, 0 to allow the dense block, otherwise the step a dense
// block stopped at (the rerun lists no pivot before it); out, the step of a
// hazard.
Sparse sparse(const Matrix& m, Pool& pool, kv::IntView count, kv::IntView order, Pivots& piv,
              int32_t& hazard_step) {
  const bool allow_dense = hazard_step == 0;
  piv.quiet_until = hazard_step;
  if (!build(m, pool, count, order)) return Sparse::exhausted;
  if (piv.stream == kLog && allow_dense)
    write_line(kLog, " ZKVLD7 sparse order" + ff::list(m.n) + " nodes" + ff::list(pool.top()));
  sortix(m.n, count.data(), order.data());

  int64_t last_kept = 0;
  int32_t next_try = m.n;  // rows left at or below which a block is tried
  for (int32_t step = 1; step <= m.n; ++step) {
    const int32_t p = order(step);
    const int64_t left = m.n - step + 1;
    if (allow_dense && left >= zkvld7_detail::dense_min && left <= next_try &&
        16 * last_kept >= left &&
        left * left <= 2 * pool.cap()) {
      DenseTail tail;
      if (tail.form(m, pool, order, step)) return tail.run(order, count, piv, hazard_step);
      next_try = static_cast<int32_t>(left * 9 / 10);
    }
    last_kept = 0;

    // Walk row p: find its pivot, drop negligible off-diagonal nodes.  A
    // dropped head takes over the contents of the node after it.
    double d = 0.0;
    int32_t before = 0, lastcol = 0;
    for (int32_t k = p; k != 0;) {
      const int32_t c = pool.col(k);
      if (c <= lastcol) {
        write_line(kv::units::kScreen, " ZKVLD7 row out of order:" + ff::list(p) +
                                           ff::list(step) + ff::list(c) + ff::list(lastcol) +
                                           ff::list(k));
        for (int32_t j = p; j != 0; j = pool.next(j))
          write_line(kv::units::kScreen,
                     ff::list(pool.col(j)) + ff::list(pool.next(j)) + ff::list(pool.val(j)));
        return Sparse::disorder;
      }
      if (c != p && std::fabs(pool.val(k)) < kPivotTol) {
        if (before == 0) {
          const int32_t nx = pool.next(k);  // the diagonal follows, so nx != 0
          pool.col(k) = pool.col(nx);
          pool.val(k) = pool.val(nx);
          pool.next(k) = pool.next(nx);
          pool.give(nx);
        } else {
          pool.next(before) = pool.next(k);
          pool.give(k);
          k = pool.next(before);
        }
        continue;
      }
      if (c == p) d = pool.val(k);
      ++last_kept;
      lastcol = c;
      before = k;
      k = pool.next(k);
    }

    const bool singular = piv.take(step, p, count(p), d);

    // Eliminate row p from every row c it touches: row c -= (v/d) row p,
    // merged in column order.  A singular row is not eliminated: it counts
    // as a zero row and column, so only its column entries in the other rows
    // are cleared (they drop when those rows are walked).
    for (int32_t a = p; a != 0; a = pool.next(a)) {
      const int32_t c = pool.col(a);
      if (c == p) continue;
      const double mult = singular ? 0.0 : pool.val(a) / d;
      int32_t cur = c, prev = 0;
      for (int32_t b = p; b != 0; b = pool.next(b)) {
        const int32_t cb = pool.col(b);
        if (singular && cb != p) continue;
        while (cur != 0 && pool.col(cur) < cb) {
          prev = cur;
          cur = pool.next(cur);
        }
        if (cur != 0 && pool.col(cur) == cb) {
          if (cb == p)
            pool.val(cur) = 0.0;
          else
            pool.val(cur) -= mult * pool.val(b);
          continue;
        }
        if (cb == p) {
          write_line(kv::units::kScreen, " Drop Error" + ff::list(p) + ff::list(count(p)));
          continue;
        }
        const int32_t k = pool.take();
        if (k == 0) return Sparse::exhausted;
        if (prev == 0) {
          // New first entry: the head keeps its node number, its old
          // contents move to the new node.
          pool.col(k) = pool.col(c);
          pool.val(k) = pool.val(c);
          pool.next(k) = pool.next(c);
          pool.col(c) = cb;
          pool.val(c) = -mult * pool.val(b);
          pool.next(c) = k;
          prev = c;
          cur = k;
        } else {
          pool.col(k) = cb;
          pool.val(k) = -mult * pool.val(b);
          pool.next(k) = cur;
          pool.next(prev) = k;
          prev = k;
        }
      }
    }
  }
  return Sparse::done;
}

}  // namespace

namespace zkvld7_detail {
int32_t dense_min = 64;
}  // namespace zkvld7_detail

int32_t zkvld7(int32_t& n, kv::RealView values, kv::IntView ptr, kv::IntView col,
               kv::RealView work, kv::IntView count, kv::IntView order, kv::IntView pairs,
               double& logdet, int32_t& nsing, int32_t& nneg, int32_t stream) {
  const int32_t n0 = n;
  logdet = 0.0;
  nsing = 0;
  nneg = 0;
  if (n0 < 1) return 0;
  const Matrix m{n0, values, ptr, col};
  for (int32_t i = 1; i <= n0; ++i) count(i) = 1;
  if (const int32_t r = bad_row(m); r != 0) {
    list_bad_row(m, r);
    return 1;
  }

  // Dense when small and at least about two thirds full; factorised densely
  // when the work area holds the triangle and the elimination's work row.
  const int64_t nn = n0;
  const bool is_dense = n0 < 10000 && nn * (nn / 3) < ptr(n0);
  const int64_t wlen = work.size();
  if (is_dense) {
    const bool room =
        wlen / nn > nn / 2 && wlen >= kv::packed_size(nn) + 2 * nn - 1 && pairs.size() >= 3 * nn;
    if (room)
      dense(m, n, work, pairs, logdet, nsing, nneg);
    else
      approximate(m, logdet, nsing, nneg);
  } else {
    const int64_t cap = std::min<int64_t>({wlen, pairs.size() / 2,
                                           std::numeric_limits<int32_t>::max() - 1});
    Sparse result = Sparse::exhausted;
    if (cap >= nn) {
      Pool pool(work, pairs, cap);
      Pivots piv;
      piv.stream = stream;
      int32_t hazard_step = 0;
      result = sparse(m, pool, count, order, piv, hazard_step);
      if (result == Sparse::hazard) {
        // Rare: rerun on the row lists alone, from the start.
        for (int32_t i = 1; i <= n0; ++i) count(i) = 1;
        piv = Pivots{};
        piv.stream = stream;
        result = sparse(m, pool, count, order, piv, hazard_step);
      }
      logdet = piv.logdet;
      nsing = piv.nsing;
      nneg = piv.nneg;
    }
    if (result == Sparse::disorder) return 1;
    if (result == Sparse::exhausted) approximate(m, logdet, nsing, nneg);
  }

  if (stream == kLog)
    write_line(kLog, " Exit ZKVLD7" + ff::list(n) + ff::list(logdet) + ff::list(nneg) +
                         ff::list(nsing));
  if (nneg + nsing > 0) {
    write_line(kv::units::kListing, "");
    write_line(kv::units::kListing, " Note: GIV matrix of order " + ff::I0(n0) + " has LogDet " +
                                        ff::F0(logdet, 6) + ", " + ff::I0(nneg) +
                                        " negative pivots, " + ff::I0(nsing) + " singularities. ");
    write_line(kv::units::kListing,
               "       Negative pivots may result in NPD AI matrix and poor convergence.");
  }
  return 0;
}
