// Absorption of the prediction rows (see absorb.h).
//
// Reads the factor (rows by position: the diagonal first, the off-diagonal
// columns descending, the absorbed right-hand side, column 1, last; a last
// column 0 marks a void row) and 1/pivot by position.  Consumes the pool:
// rows are released to a free list as they are passed on, and the block
// method leaves its compacted blocks above the design's nodes.
#include "predict/absorb.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/comcount.h"
#include "foundation/ffmt.h"
#include "foundation/lapack.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "linalg/xfarows.h"

namespace kv::predict {
namespace {

using kv::ffmt::list;
namespace units = kv::units;

// A coefficient of at most this size on an aliased equation leaves the
// prediction estimable.
constexpr double kAliasTol = 1e-5;
// Scaled coefficients below this add nothing to the variances.
constexpr double kTiny = 1e-11;

// Takes a node: from the free list while its head has a successor, else at
// used + 1.  0 when the pool is full (used is then left above capacity).
int32_t take(NodeList& pl, int32_t& used, int32_t& freehead, int32_t capacity) {
  if (freehead >= 1 && pl(freehead).next >= 1) {
    const int32_t n = freehead;
    freehead = pl(n).next;
    return n;
  }
  if (used >= capacity) {
    used = capacity + 1;
    return 0;
  }
  return ++used;
}

// One call's shared state.
struct Absorber {
  PraArgs& a;
  NodeList& pl;
  const FactorView& f;
  int32_t freehead = 0;
  // The current equation's list: prediction numbers and scaled coefficients.
  std::vector<int32_t> num;
  std::vector<double> wt;
  std::vector<int32_t> lost;

  Absorber(PraArgs& args, NodeList& pool)
      : a(args), pl(pool), f(args.fac), num(size_t(std::max(args.n, 1))), wt(size_t(std::max(args.n, 1))) {}

  int32_t first_abs(int32_t p) const { return std::abs(pc_first(a.pcode, p)); }
  // Profile position of (p, q), q <= p, or 0 when p keeps only its diagonal
  // and q != p.
  int64_t at(int32_t p, int32_t q) const {
    const int32_t fp = first_abs(p);
    const bool band = fp >= 1 && fp <= p - 1;
    if (q != p && (!band || q < fp)) return 0;
    return int64_t{pc_base(a.pcode, p)} + q;
  }
  void mark(int32_t p, double c, int32_t i) {
    int32_t& fp = pc_first(a.pcode, p);
    fp = -std::abs(fp);
    if (a.debug) units::write_line(a.unit, " ZKVPRV ALIASED" + list(i) + list(c) + list(p) + list(fp));
  }
  void abort_run() {
    a.status = kPredictNoRoom;
    pc_base(a.pcode, 1) = kPredictAbort;
  }
  bool sparse(int32_t i) const { return i > f.neqd; }
  // The factor row of sparse equation i carries its right-hand side.
  bool carries_rhs(int32_t i) const { return f.last(i) > f.first(i) && f.pairs(1, f.last(i)) != 0; }
  bool void_row(int32_t i) const { return f.last(i) >= f.first(i) && f.pairs(1, f.last(i)) == 0; }
  // Right-hand side of equation i.
  double rhs(int32_t i) const {
    if (!sparse(i)) return f.dense(kv::packed_lower(i, 1));
    return carries_rhs(i) ? f.values(f.last(i)) : 0.0;
  }

  bool xfa_rewrite();
  bool one_prediction();
  bool block_method();
  int32_t tail_start() const;
  void dense_tail(int32_t t, const std::vector<int64_t>& bs, const std::vector<int64_t>& be);
};

// The position T from which down the factor is dense enough for the dense
// finish: the largest T (within the size limit) whose rows 2..T hold at
// least 40% of the lower triangle of order T - 1.
int32_t Absorber::tail_start() const {
  if (a.dense_tail_min <= 0) return 0;
  constexpr int32_t kLargest = 4096;
  int64_t nnz = 0;
  int32_t best = 0;
  for (int32_t i = 2; i <= std::min(f.neq, kLargest); ++i) {
    if (!sparse(i)) {
      nnz += i - 2;
    } else if (!void_row(i)) {
      for (int64_t q = f.first(i) + 1; q <= f.last(i); ++q)
        if (f.pairs(1, q) >= 1 && f.row_of(f.pairs(1, q)) >= 2) ++nnz;
    }
    const double tri = 0.5 * double(i - 1) * double(i - 2);
    if (i >= a.dense_tail_min && double(nnz) >= 0.4 * tri) best = i;
  }
  return best;
}

// The dense finish of positions t..2: with C0 the blocks' coefficients
// (position by prediction) and V the factor elements among these
// positions, the coefficients as elimination leaves them solve
// (I + V' D) C = C0; the values gain r' D C, the variances C' D C.  An
// aliased position marks as in the block method.
void Absorber::dense_tail(int32_t t, const std::vector<int64_t>& bs, const std::vector<int64_t>& be) {
  const int32_t nt = t - 1;  // positions 2..t as rows 0..nt-1
  std::vector<int32_t> col(size_t(a.n) + 1, -1), preds;
  for (int32_t i = 2; i <= t; ++i)
    for (int64_t q = bs[size_t(i)]; q < be[size_t(i)]; ++q) {
      const int32_t p = pl(q).column;
      if (col[size_t(p)] < 0) {
        col[size_t(p)] = 0;
        preds.push_back(p);
      }
    }
  std::sort(preds.begin(), preds.end());
  const int32_t np = static_cast<int32_t>(preds.size());
  if (np == 0) return;
  for (int32_t k = 0; k < np; ++k) col[size_t(preds[size_t(k)])] = k;
  const auto at = [nt](int32_t r, int32_t c) { return size_t(c) * size_t(nt) + size_t(r); };
  std::vector<double> c(size_t(nt) * size_t(np), 0.0), m(size_t(nt) * size_t(nt), 0.0);
  for (int32_t i = 2; i <= t; ++i)
    for (int64_t q = bs[size_t(i)]; q < be[size_t(i)]; ++q)
      c[at(i - 2, col[size_t(pl(q).column)])] = pl(q).value;
  // M(j, k) = v(k, j) d(k) above the unit diagonal.
  for (int32_t k = 3; k <= t; ++k) {
    const double dk = f.d(k);
    if (dk == 0.0) continue;
    if (!sparse(k)) {
      for (int32_t j = 2; j < k; ++j) m[at(j - 2, k - 2)] = f.dense(kv::packed_lower(k, j)) * dk;
    } else if (!void_row(k) && carries_rhs(k)) {
      for (int64_t q = f.first(k) + 1; q <= f.last(k) - 1; ++q) {
        const int32_t j = f.row_of(f.pairs(1, q));
        if (j >= 2 && j < k) m[at(j - 2, k - 2)] = f.values(q) * dk;
      }
    }
  }
  kv::la::dtrsm('L', 'U', 'N', 'U', nt, np, 1.0, m.data(), nt, c.data(), nt);
  m.clear();
  m.shrink_to_fit();
  // U = D C, with the marks of the aliased positions and the small scaled
  // coefficients dropped as the block method drops them.
  std::vector<double> u(c.size(), 0.0), r(size_t(nt), 0.0);
  for (int32_t i = 2; i <= t; ++i) {
    const double d = f.d(i);
    if (d == 0.0) {
      const bool more = !sparse(i) || f.last(i) > f.first(i);
      const bool sub = a.eqcodes.size() >= a.order(2, i) && a.eqcodes(2, a.order(2, i)) == a.submod;
      if (more || sub)
        for (int64_t q = bs[size_t(i)]; q < be[size_t(i)]; ++q) {
          const double v = c[at(i - 2, col[size_t(pl(q).column)])];
          if (v != 0.0 && std::fabs(v) > kAliasTol) mark(pl(q).column, v, i);
        }
      continue;
    }
    if (!sparse(i) || (!void_row(i) && carries_rhs(i))) r[size_t(i - 2)] = rhs(i);
    for (int32_t k = 0; k < np; ++k) {
      const double w = c[at(i - 2, k)] * d;
      if (std::fabs(w) >= kTiny) u[at(i - 2, k)] = w;
    }
  }
  // Values and the diagonal variances.
  for (int32_t k = 0; k < np; ++k) {
    const int32_t p = preds[size_t(k)];
    double val = 0.0, var = 0.0;
    for (int32_t i = 0; i < nt; ++i) {
      val += u[at(i, k)] * r[size_t(i)];
      var += u[at(i, k)] * c[at(i, k)];
    }
    a.pv(p) += val;
    a.profile(int64_t{pc_base(a.pcode, p)} + p) += var;
  }
  // The bands: predictions grouped by first(p), the products of each group.
  std::vector<std::pair<int32_t, int32_t>> groups;  // (first, last prediction)
  for (int32_t p : preds) {
    const int32_t fp = first_abs(p);
    if (fp < 1 || fp > p - 1) continue;
    if (!groups.empty() && groups.back().first == fp) {
      groups.back().second = p;
    } else {
      groups.push_back({fp, p});
    }
  }
  for (const auto& [fp, last] : groups) {
    const auto lo = std::lower_bound(preds.begin(), preds.end(), fp) - preds.begin();
    const auto hi = std::upper_bound(preds.begin(), preds.end(), last) - preds.begin();
    const int32_t s = static_cast<int32_t>(hi - lo);
    if (s < 2) continue;
    std::vector<double> g(size_t(s) * size_t(s), 0.0);
    kv::la::dgemm('T', 'N', s, s, nt, 1.0, &u[at(0, int32_t(lo))], nt, &c[at(0, int32_t(lo))], nt, 0.0,
                  g.data(), s);
    for (int32_t x = 0; x < s; ++x) {
      const int32_t p = preds[size_t(lo + x)];
      if (first_abs(p) != fp) continue;
      for (int32_t y = 0; y < x; ++y) {
        const int32_t q = preds[size_t(lo + y)];
        if (q >= fp)
          a.profile(int64_t{pc_base(a.pcode, p)} + q) += 0.5 * (g[size_t(y) * s + x] + g[size_t(x) * s + y]);
      }
    }
  }
}

// Step 3: the design rows of XFA traits with a zero specific variance onto
// their factors, when the factor left those traits' rows void.
bool Absorber::xfa_rewrite() {
  const int32_t neq = f.neq;
  if (neq <= f.neqd || !void_row(neq)) return true;
  return kv::xfarows::xfa_moves(a.nfactp, a.rlevel, a.tyfact, a.struc, a.lstruc, [&](const kv::xfarows::XfaTerm& x) {
    if (zkvprb(pl, a.used, a.capacity, x.h, x.levels, x.size, x.layout, x.factors, a.gammas.sub(x.first),
               x.traits()) == 0)
      return true;
    abort_run();
    return false;
  });
}

// One prediction: the rows are merged node by node as they are passed on.
bool Absorber::one_prediction() {
  for (int32_t k = 1; k <= 5; ++k) comcount::lcount(k) = 0;
  const float limit = 0.995f * static_cast<float>(a.capacity);
  const auto room_left = [&] { return static_cast<float>(a.n) + static_cast<float>(a.used) < limit; };
  for (int32_t i = f.neq; i >= 2; --i) {
    if (pl(i).column == 0) continue;
    const double d = f.d(i);
    // An aliased equation: its loads mark the predictions; nothing passes on.
    if (d == 0.0) {
      for (int32_t q = i; q >= 1; q = pl(q).next) {
        const double c = pl(q).value;
        if (c != 0.0 && std::fabs(c) > kAliasTol && pl(q).column >= 1 && pl(q).column <= a.n)
          mark(pl(q).column, c, i);
        if (pl(q).next < 1) break;
      }
      continue;
    }
    int32_t m = 0, tail = i;
    for (int32_t q = i; q >= 1; q = pl(q).next) {
      const int32_t p = pl(q).column;
      if (p < 1 || p > a.n) {
        if (a.debug) units::write_line(a.unit, "PRA 100 " + list(i) + list(p) + list(a.n));
        abort_run();
        return false;
      }
      const double w = pl(q).value * d;
      num[size_t(m)] = p;
      wt[size_t(m)] = w;
      ++m;
      if (std::fabs(w) >= kTiny) {
        const int32_t lo = first_abs(p);
        for (int32_t r = i; r >= 1; r = pl(r).next) {
          const int32_t qn = pl(r).column;
          if (qn > p) break;
          if (qn >= lo || qn == p) {
            if (const int64_t pos = at(p, qn); pos >= 1) a.profile(pos) += pl(r).value * w;
          }
          if (pl(r).next < 1) break;
        }
      }
      tail = q;
      if (pl(q).next < 1) break;
    }
    // Release the row.
    pl(tail).next = freehead;
    freehead = i;
    const kv::RealView wv(wt.data(), m, "pra weights");
    const kv::IntView nv(num.data(), m, "pra numbers");
    const auto pass = [&](int32_t row, double v) {
      if (v != 0.0) {
        zkvprv(pl, a.used, freehead, a.capacity, row, -v, wv, nv, m);
        if (a.used > a.capacity) {
          abort_run();
          return false;
        }
      }
      if (!room_left()) {
        abort_run();
        return false;
      }
      return true;
    };
    if (sparse(i)) {
      if (void_row(i) || !carries_rhs(i)) continue;
      const double r = rhs(i);
      for (int32_t k = 0; k < m; ++k) a.pv(num[size_t(k)]) += wt[size_t(k)] * r;
      for (int64_t q = f.last(i) - 1; q >= f.first(i) + 1; --q)
        if (!pass(f.row_of(f.pairs(1, q)), f.values(q))) return false;
    } else {
      const double r = rhs(i);
      for (int32_t k = 0; k < m; ++k) a.pv(num[size_t(k)]) += wt[size_t(k)] * r;
      for (int32_t j = 2; j <= i - 1; ++j)
        if (!pass(j, f.dense(kv::packed_lower(i, j)))) return false;
    }
  }
  return true;
}

// Several predictions: a symbolic pass lays out one contiguous block per
// equation holding every prediction that reaches it; the numeric pass adds
// into those blocks without creating nodes.
bool Absorber::block_method() {
  const int32_t neq = f.neq;
  std::vector<int64_t> bs(size_t(neq) + 2, 0);
  // B(i) is bs[i], i = 1..neq + 1.
  const kv::Int64View B(bs.data() + 1, int64_t(bs.size()) - 1, "block starts");
  const auto bstart = [&](int32_t i) -> int64_t& { return bs[size_t(i)]; };
  // Block i: nodes bstart(i) .. bend(i) - 1, then its column-0 end node when
  // not empty; bstart(i - 1) follows.
  std::vector<int64_t> be(size_t(neq) + 2, 0);
  const int64_t sentinel = a.used;
  int64_t top = sentinel;
  bstart(neq + 1) = a.used + 2;
  be[size_t(neq + 1)] = a.used + 2;
  const auto overflow = [&](int32_t i) {
    units::write_line(units::kLog,
                      "Predict overflow" + list(i) + list(a.used) + list(top) + list(a.n) + list(a.capacity));
    zkverror("Out of PREDICT workspace!", errlev::kWarning);
    abort_run();
    return false;
  };
  const auto put = [&](int32_t p, double v) {
    if (int64_t{a.n} + top + 1 > a.capacity) return false;
    ++top;
    pl(top) = tylinklist{p, 0, v};
    return true;
  };
  // Insertion into a parent row: nodes only from the free list.
  const auto take_free = [&]() -> int32_t {
    if (freehead >= 1 && pl(freehead).next >= 1) {
      const int32_t n = freehead;
      freehead = pl(n).next;
      return n;
    }
    return 0;
  };
  const auto parent_of = [&](int32_t i, bool& bad) -> int32_t {
    bad = false;
    if (!sparse(i) || f.last(i) - f.first(i) + 1 <= 1) return i - 1;
    const int64_t second = f.first(i) + 1;
    if (second > a.npos) {
      bad = true;
      return i - 1;
    }
    const int32_t c = f.pairs(1, second);
    return c >= 1 ? f.row_of(c) : i - 1;
  };
  std::vector<int32_t> parent(size_t(neq) + 2, 0);
  for (int32_t i = neq; i >= 2; --i) {
    bstart(i) = top + 1;
    const bool prev_nonempty = be[size_t(i + 1)] > bstart(i + 1);
    const bool child = i + 1 <= neq && parent[size_t(i + 1)] == i && prev_nonempty;
    if (pl(i).column == 0) {
      if (child)
        for (int64_t q = bstart(i + 1); q < be[size_t(i + 1)]; ++q)
          if (!put(pl(q).column, 0.0)) return overflow(i);
    } else {
      // Merge row i (with its coefficients) and the previous block (zeros).
      int64_t q = child ? bstart(i + 1) : 0;
      const int64_t qend = child ? be[size_t(i + 1)] : 0;
      int32_t r = i, tail = i;
      while (r >= 1 || q < qend) {
        const int32_t rc = r >= 1 ? pl(r).column : INT32_MAX;
        const int32_t bc = q < qend ? pl(q).column : INT32_MAX;
        if (rc <= bc) {
          if (!put(rc, pl(r).value)) return overflow(i);
          if (bc == rc) ++q;
          tail = r;
          r = pl(r).next >= 1 ? pl(r).next : 0;
        } else {
          if (!put(bc, 0.0)) return overflow(i);
          ++q;
        }
      }
      pl(tail).next = freehead;
      freehead = i;
    }
    be[size_t(i)] = top + 1;
    if (be[size_t(i)] > bstart(i)) {
      // The end node of the block.
      if (!put(0, 0.0)) return overflow(i);
    }
    bool bad = false;
    const int32_t par = parent_of(i, bad);
    parent[size_t(i)] = par;
    if (bad)
      units::write_line(units::kListing, " aiprv_356 error " + list(i) + list(f.first(i) + 1) + list(a.npos));
    // Every number of block i into the parent's row.
    if (!bad && par > 1 && be[size_t(i)] > bstart(i)) {
      int32_t cur = par;
      for (int64_t q = bstart(i); q < be[size_t(i)]; ++q) {
        const int32_t p = pl(q).column;
        if (pl(par).column == 0) {
          pl(par) = tylinklist{p, 0, 0.0};
          cur = par;
          continue;
        }
        while (pl(cur).column < p && pl(cur).next >= 1 && pl(pl(cur).next).column <= p) cur = pl(cur).next;
        if (pl(cur).column == p) continue;
        const int32_t nn = take_free();
        if (nn == 0) return overflow(i);
        if (pl(cur).column > p) {
          pl(nn) = pl(cur);
          pl(cur) = tylinklist{p, nn, 0.0};
        } else {
          pl(nn) = tylinklist{p, pl(cur).next >= 1 ? pl(cur).next : 0, 0.0};
          pl(cur).next = nn;
          cur = nn;
        }
      }
    }
  }
  bstart(1) = top + 1;
  a.block_nodes = top - sentinel;
  if (a.unit == units::kLog)
    units::write_line(
        a.unit, " Predict workspace LL, IL, ML" + list(sentinel) + list(a.block_nodes) + list(a.capacity));

  // Numeric pass, down to the dense finish when the factor's last
  // positions are dense and enough predictions reach them.
  int32_t tail = tail_start();
  if (tail >= 2) {
    std::vector<char> seen(size_t(a.n) + 1, 0);
    int64_t np = 0;
    for (int32_t i = 2; i <= tail; ++i)
      for (int64_t q = bstart(i); q < be[size_t(i)]; ++q)
        if (seen[size_t(pl(q).column)] == 0) {
          seen[size_t(pl(q).column)] = 1;
          ++np;
        }
    if (np < std::min(32, a.dense_tail_min) || np * (tail - 1) > (int64_t{1} << 24)) tail = 0;
  }
  a.dense_tail = tail;
  std::vector<std::pair<int32_t, int32_t>> errors;  // (code, equation) per failed add
  std::vector<int64_t> errpos;
  // A failed add (code c, miss mk) of the m-number list into block j: the
  // log line and the message; every number of the list that block j lacks
  // has lost its share.
  const auto add_failed = [&](int32_t c, int32_t j, int32_t mk, int32_t m) {
    units::write_line(units::kLog, (c == 1 ? "PRV21 error 1" : "PRV21 error IB") + list(j) + list(mk));
    zkverror(c == 1 ? "Internal Predict Absorb error A; please report."
                    : "Internal Predict Absorb error B; please report.", errlev::kWarning);
    for (int32_t t = 0; t < m; ++t) {
      bool found = false;
      for (int64_t r = bstart(j); r < be[size_t(j)] && !found; ++r) found = pl(r).column == num[size_t(t)];
      if (!found) lost.push_back(num[size_t(t)]);
    }
  };
  for (int32_t i = neq; i >= std::max(tail + 1, 2); --i) {
    const int64_t b0 = bstart(i), b1 = be[size_t(i)];
    if (b1 <= b0) continue;
    const double d = f.d(i);
    if (d == 0.0) {
      const bool more = !sparse(i) || f.last(i) > f.first(i);
      const bool sub = a.eqcodes.size() >= a.order(2, i) && a.eqcodes(2, a.order(2, i)) == a.submod;
      if (more || sub)
        for (int64_t q = b0; q < b1; ++q) {
          const double c = pl(q).value;
          if (c != 0.0 && std::fabs(c) > kAliasTol) mark(pl(q).column, c, i);
        }
      continue;
    }
    int32_t m = 0;
    for (int64_t q = b0; q < b1; ++q) {
      const int32_t p = pl(q).column;
      const double w = pl(q).value * d;
      if (std::fabs(w) < kTiny) continue;
      num[size_t(m)] = p;
      wt[size_t(m)] = w;
      ++m;
      // Variances: the block's nodes from the first numbered |first(p)| or
      // more (only p itself for a diagonal-only row) up to p.
      const int32_t fp = first_abs(p);
      const bool band = fp >= 1 && fp <= p - 1;
      int64_t s = q;
      if (band) {
        const auto it = std::lower_bound(&pl(b0), &pl(q) + 1, fp,
                                         [](const tylinklist& x, int32_t v) { return x.column < v; });
        s = b0 + (it - &pl(b0));
      }
      const int64_t base = pc_base(a.pcode, p);
      for (int64_t r = s; r <= q; ++r) a.profile(base + pl(r).column) += pl(r).value * w;
    }
    if (m == 0) continue;
    const kv::RealView wv(wt.data(), m, "pra weights");
    const kv::IntView nv(num.data(), m, "pra numbers");
    if (sparse(i)) {
      if (void_row(i) || !carries_rhs(i)) continue;
      const double r = rhs(i);
      for (int32_t k = 0; k < m; ++k) a.pv(num[size_t(k)]) += wt[size_t(k)] * r;
      const int64_t hi = f.last(i) - 1, lo = f.first(i) + 1;
      const int64_t cnt = hi - lo + 1;
      if (cnt <= 0) continue;
      std::vector<int32_t> code(size_t(cnt), 0), miss(size_t(cnt), 0);
      const bool parallel = f.last(i) - f.first(i) + 1 > a.parallel_above;
#pragma omp parallel for schedule(static) if (parallel)
      for (int64_t k = 0; k < cnt; ++k) {
        const int64_t q = hi - k;
        const double v = f.values(q);
        if (v == 0.0) continue;
        code[size_t(k)] = zkvprv21(pl, B, f.row_of(f.pairs(1, q)), -v, wv, nv, m, miss[size_t(k)]);
      }
      for (int64_t k = 0; k < cnt; ++k)
        if (code[size_t(k)] != 0) {
          const int32_t j = f.row_of(f.pairs(1, hi - k));
          errors.push_back({code[size_t(k)], i});
          add_failed(code[size_t(k)], j, miss[size_t(k)], m);
        }
    } else {
      const double r = rhs(i);
      for (int32_t k = 0; k < m; ++k) a.pv(num[size_t(k)]) += wt[size_t(k)] * r;
      for (int32_t j = 2; j <= i - 1; ++j) {
        const double v = f.dense(kv::packed_lower(i, j));
        if (v == 0.0) continue;
        int32_t mk = 0;
        const int32_t c = zkvprv21(pl, B, j, -v, wv, nv, m, mk);
        if (c != 0) add_failed(c, j, mk, m);
      }
    }
  }
  if (tail >= 2) dense_tail(tail, bs, be);
  return true;
}

}  // namespace

void zkvprv(NodeList& pl, int32_t& used, int32_t& freehead, int32_t capacity, int32_t head, double scale,
            kv::RealView values, kv::IntView numbers, int32_t count) {
  int32_t cur = head;
  for (int32_t k = 1; k <= count; ++k) {
    const double v = values(k);
    if (v == 0.0) continue;
    const int32_t p = numbers(k);
    const double add = scale * v;
    if (pl(head).column == 0) {
      pl(head) = tylinklist{p, 0, add};
      cur = head;
      continue;
    }
    while (pl(cur).column < p && pl(cur).next >= 1 && pl(pl(cur).next).column <= p) cur = pl(cur).next;
    if (pl(cur).column == p) {
      pl(cur).value += add;
      continue;
    }
    const int32_t nn = take(pl, used, freehead, capacity);
    if (nn == 0) return;
    if (pl(cur).column > p) {
      // Before cur: cur's contents move to the new node behind it.
      pl(nn) = pl(cur);
      pl(cur) = tylinklist{p, nn, add};
    } else {
      pl(nn) = tylinklist{p, pl(cur).next >= 1 ? pl(cur).next : 0, add};
      pl(cur).next = nn;
      cur = nn;
    }
  }
}

int32_t zkvprv21(NodeList& pl, kv::Int64View blockstart, int32_t target, double scale, kv::RealView values,
                 kv::IntView numbers, int32_t count, int32_t& missing) {
  // The block runs from its start to its end node (column 0), which is the
  // node before the next block's start (blocks are laid out downwards).
  int64_t at = blockstart(target);
  const int64_t end = target >= 2 ? blockstart(target - 1) - 1 : at;
  int32_t code = 0;
  const auto col = [&](int64_t q) { return pl(q).column; };
  for (int32_t k = 1; k <= count; ++k) {
    const double v = values(k);
    if (v == 0.0) continue;
    const int32_t p = numbers(k);
    // Gallop from the last match, then bisect: the numbers ascend in both.
    if (at < end && col(at) < p) {
      int64_t lo = at, step = 1;
      while (lo + step < end && col(lo + step) < p) {
        lo += step;
        step *= 2;
      }
      int64_t hi = std::min(lo + step, end);  // col(lo) < p <= col(hi), or hi == end
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (col(mid) < p) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      at = hi;
    }
    if (at < end && col(at) == p) {
      pl(at).value += scale * v;
      continue;
    }
    if (code == 0) {
      code = at >= end ? 1 : 2;
      missing = p;
    }
  }
  return code;
}

int32_t zkvprb(NodeList& pl, int32_t& used, int32_t capacity, int32_t e, int32_t levels, int32_t s,
               int32_t layout, int32_t k, kv::RealView par, int32_t t) {
  const auto specific = [&](int32_t j, int32_t m) {
    return layout == 1 ? e + (j - 1) * levels + m : e + (m - 1) * s + j;
  };
  const auto factor = [&](int32_t l, int32_t m) {
    return layout == 1 ? e + (t + l - 1) * levels + m : e + (m - 1) * s + t + l;
  };
  int32_t nofree = 0;
  for (int32_t j = 1; j <= t; ++j) {
    if (par(j) != 0.0) continue;
    for (int32_t m = 1; m <= levels; ++m) {
      const int32_t row = specific(j, m);
      if (pl(row).column == 0) continue;
      for (int32_t q = row; q >= 1; q = pl(q).next) {
        const double c = pl(q).value;
        const int32_t p = pl(q).column;
        for (int32_t l = 1; l <= k; ++l) {
          const double lam = par(int64_t{l} * t + j);
          double v = lam * c;
          const kv::RealView vv(&v, 1, "xfa value");
          int32_t pn = p;
          const kv::IntView pv(&pn, 1, "xfa number");
          zkvprv(pl, used, nofree, capacity, factor(l, m), 1.0, vv, pv, 1);
          if (used > capacity) return 1;
        }
        pl(q).value = 0.0;
        if (pl(q).next < 1) break;
      }
    }
  }
  return 0;
}

int32_t zkvpra(PraArgs& a) {
  a.status = 0;
  a.lost.clear();
  a.block_nodes = 0;
  // 1. Once per laid-out prediction area.
  if (a.n < 1 || a.pv(1) != kPredictSentinel) return 0;
  for (int64_t i = 1; i <= a.profile.size(); ++i) a.profile(i) = 0.0;
  for (int32_t p = 1; p <= a.n; ++p) a.pv(p) = 0.0;
  NodeList& pl = *a.pool;
  a.capacity = static_cast<int32_t>(std::min<int64_t>(a.capacity, pl.size()));
  Absorber s(a, pl);
  // 2. base(p) and the profile size.
  int64_t c = 0;
  for (int32_t p = 1; p <= a.n; ++p) {
    const int32_t fp = pc_first(a.pcode, p);
    pc_base(a.pcode, p) = static_cast<int32_t>(c - fp + 1);
    c += fp >= 1 && fp <= p - 1 ? p - fp + 1 : 1;
  }
  if (c > a.profile.size()) {
    s.abort_run();
    return a.status;
  }
  // 3 - 4. The XFA rows onto their factors, then the row heads into
  // elimination order.
  if (!s.xfa_rewrite()) return a.status;
  kv::xfarows::heads_into_order(pl, a.order, s.f.neq);
  // 5. The free list's sentinel node.
  if (a.used >= a.capacity) {
    s.abort_run();
    return a.status;
  }
  ++a.used;
  pl(a.used) = tylinklist{0, 0, 0.0};
  s.freehead = a.used;
  // 6. One prediction alone, or the block method.
  if (a.n == 1) {
    s.one_prediction();
  } else {
    s.block_method();
  }
  if (!s.lost.empty()) {
    std::sort(s.lost.begin(), s.lost.end());
    s.lost.erase(std::unique(s.lost.begin(), s.lost.end()), s.lost.end());
    for (int32_t p : s.lost) {
      int32_t& fp = pc_first(a.pcode, p);
      fp = -std::abs(fp);
    }
    a.lost = s.lost;
  }
  return a.status;
}

}  // namespace kv::predict
