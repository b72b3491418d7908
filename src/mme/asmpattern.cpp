// The kept pattern of the residual cross-products; see asmpattern.h.
#include "mme/asmpattern.h"

#include "foundation/bulkmem.h"
#include "foundation/largepages.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <numeric>

#include <omp.h>

void AsmPattern::forget() {
  mode_ = Mode::none;
  failed_ = plain_ = false;
  lx_ = 0;
  log_ = {};
  pairs_ = {};
  keyof_ = {};
  keyof32_ = {};
  diag_ = {};
  started_ = {};
  wide_ = {};
  nthreads_ = 1;
  cursor_ = 0;
  lane_at_ = {};
  lane_cur_ = {};
  lane_eq_ = {};
  laneable_ = true;
  dense_ = {};
  drop_sums();
}

void AsmPattern::drop_sums() {
  sums_ = {};
  sums_inputs_ = {};
  sums_results_ = {};
}

namespace {

// Room for n more in v without moving what it holds (fresh pages large).
template <class V>
void room(V& v, size_t n) {
  if (v.capacity() - v.size() >= n) return;
  V w;
  w.reserve(v.size() + n);
  kv::advise_large_pages(w.data(), (v.size() + n) * sizeof(typename V::value_type));
  w.assign(v.begin(), v.end());
  v.swap(w);
}

// v as n elements in fresh memory marked for large pages, not yet written.
template <class T>
void fresh(AsIsVector<T>& v, size_t n) {
  v = {};
  v.reserve(n);
  kv::advise_large_pages(v.data(), n * sizeof(T));
  v.resize(n);
}

// True when a pattern of lx nodes fits the area and its assembly limit.
bool holds(const EqArea& a, int64_t lx) {
  return lx <= a.maxlx / 3 && lx <= a.pairs.size() && lx <= a.nodes.size();
}

}  // namespace

// The recorded rows as the recording left them; every node starts as the
// insertion starts it: a diagonal appended at 0, any other element stored
// (-0 + v is v for every v, signed zeros included).
// (By stretches of nodes, one per thread, where the pattern is kept in lanes.)
void AsmPattern::lay_out(EqArea& a) const {
  const int32_t neqd = a.neqd;
  const int64_t heads = int64_t{a.neq} - neqd;
  const int nt = lanes() > 0 ? lanes() : 1;
  int32_t* pr = &a.pairs(1, 1);
  double* nd = &a.nodes(1);
#pragma omp parallel for if (nt > 1) num_threads(nt) schedule(static)
  for (int t = 0; t < nt; ++t) {
    const int64_t lo = lx_ / nt * t + std::min<int64_t>(lx_ % nt, t);
    const int64_t hi = lx_ / nt * (t + 1) + std::min<int64_t>(lx_ % nt, t + 1);
    std::memcpy(pr + 2 * lo, pairs_.data() + 2 * lo, size_t(hi - lo) * 2 * sizeof(int32_t));
    for (int64_t n = std::max(lo, heads) + 1; n <= hi; ++n)
      nd[n - 1] = pr[2 * (n - 1)] == row_of(n) + neqd ? 0.0 : -0.0;
  }
}

bool AsmPattern::fits(const EqArea& a) const {
  return lx_ > 0 && neq_ == a.neq && neqd_ == a.neqd && holds(a, lx_);
}

void AsmPattern::begin(EqArea& a) {
  failed_ = plain_ = false;
  cursor_ = 0;
  const int64_t nheads = int64_t{a.neq} - a.neqd;
  if (fits(a)) {
    lay_out(a);
    started_.assign(size_t(nheads) + 1, 0);
    lane_cur_.assign(lane_at_.begin(), lane_at_.end() - (lane_at_.empty() ? 0 : 1));
    mode_ = Mode::replay;
    return;
  }
  forget();
  neq_ = a.neq;
  neqd_ = a.neqd;
  mode_ = Mode::record;
  colbits_ = std::bit_width(uint32_t(std::max(a.neq, 1)));
  narrow_ = std::bit_width(uint64_t(std::max<int64_t>(nheads, 1))) + colbits_ <= 32;
  started_.assign(size_t(std::max<int64_t>(nheads, 0)) + 1, 0);
  dense_.assign(size_t(std::max(a.neqd, 0)) + 1, 0);
}

void AsmPattern::expect(int64_t more) {
  if (mode_ != Mode::record || more <= 0) return;
  if (narrow_)
    room(log_, size_t(more));
  else
    room(wide_, size_t(more));
}

bool AsmPattern::end(EqArea& a) {
  if (mode_ == Mode::replay) {
    bool whole = cursor_ == log_.size();
    if (lanes() > 0) {
      whole = true;
      for (int t = 0; t < lanes(); ++t) whole = whole && lane_cur_[size_t(t)] == lane_at_[size_t(t) + 1];
    }
    if (failed_ || !whole) {
      forget();
      return false;
    }
    a.lx = lx_;
    started_ = {};
    return true;
  }
  if (mode_ != Mode::record) return true;
  mode_ = Mode::none;
  started_ = {};
  lane_at_ = {};
  lane_eq_ = {};
  const size_t n = narrow_ ? log_.size() : wide_.size();
  // No sparse element: the area is already as the insertion leaves it.
  if (n == 0) {
    forget();
    return true;
  }
  // Element numbers pass through 32-bit words (as -1 - number).
  if (n >= size_t(INT32_MAX)) {
    forget();
    plain_ = true;
    return false;
  }
  // Threads of the numbering: below lanes_from_ (a million) the sequence
  // is short enough for one.
  nthreads_ = int64_t(n) < lanes_from_ ? 1 : std::max(1, omp_get_max_threads());
  if (narrow_) {
    number(reinterpret_cast<const uint32_t*>(log_.data()), colbits_, a);
  } else {
    log_.resize(n);
    number(wide_.data(), 32, a);
    wide_ = {};
  }
  dense_ = {};
  if (lx_ == 0) {
    forget();
    plain_ = true;
    return false;
  }
  return false;
}

int AsmPattern::record_threads(int32_t n) const {
  if (mode_ != Mode::record) return 1;
  const int64_t fewest = std::max<int64_t>(lanes_from_ / 16, 1);
  return int(std::clamp<int64_t>(n / fewest, 1, std::max(1, omp_get_max_threads())));
}

// Lanes for a recording of n elements (1: kept in one sequence).
int AsmPattern::lanes_for(size_t n) const {
  if (!laneable_ || int64_t(n) < lanes_from_) return 1;
  return std::max(1, want_lanes_ > 0 ? want_lanes_ : omp_get_max_threads());
}

// The equations cut into `lanes` ranges of about equal work: the elements
// of each sparse row (first: their running count, column 1 aside) and of
// each dense equation, an element of a sparse row (a node looked up far
// away) weighing as much as four of the dense triangle (nearby).
void AsmPattern::lane_bounds(const std::vector<int64_t>& first, int lanes, int32_t neqd) {
  const int32_t neq = neq_;
  auto weight = [&](int32_t e) {
    return e <= neqd ? dense_[size_t(e)]
                     : 4 * (first[size_t(e - neqd) + 1] - first[size_t(e - neqd)]);
  };
  int64_t total = 0;
  for (int32_t e = 1; e <= neq; ++e) total += weight(e);
  lane_eq_.assign(size_t(lanes) + 1, neq + 1);
  lane_eq_[0] = 1;
  int64_t sum = 0;
  int t = 1;
  for (int32_t e = 1; e <= neq && t < lanes; ++e) {
    sum += weight(e);
    // Equation e closes lane t-1 once the lanes so far hold their share.
    while (t < lanes && sum * lanes >= total * t) lane_eq_[size_t(t++)] = e + 1;
  }
}

// The recorded elements into sorted rows, in the node numbering of the
// sorted insertion, and log_ from notes to nodes.
//
// The insertion takes node LX + 1 for every new element, but stores the
// element in the node of the first larger column of the row (its
// successor) and moves the successor to the new node; the diagonal is
// appended when a row is started.  So the node a row's element ends in
// depends only on the order in which the row's columns first came, and on
// the order in which the nodes were taken over all rows: the rank of the
// element's first coming among the first comings of every row.  Replaying
// the moves of one row in the order taken, with each successor found
// beforehand (backwards in time, over the row's final columns), gives
// every element its final node without walking a row.
template <class Key>
void AsmPattern::number(const Key* keys, int shift, EqArea& a) {
  const int32_t neqd = a.neqd;
  const int64_t nheads = int64_t{a.neq} - neqd;
  const size_t n = log_.size();
  const Key cmask = (Key(1) << shift) - 1;
  // 1. Elements per row; column 1 is the head, where no node is taken.
  std::vector<int64_t> first(size_t(nheads) + 2, 0);
  for (size_t i = 0; i < n; ++i)
    if ((keys[i] & cmask) != 1) ++first[size_t(keys[i] >> shift) + 1];
  for (size_t r = 1; r < first.size(); ++r) first[r] += first[r - 1];
  int lanes = lanes_for(n);
  // In lanes, the lane of each row's elements (lane_bounds needs no more
  // than the counts), so that the elements of each lane are counted where
  // they are placed (step 2) and not in a pass of their own (step 6).
  std::vector<int32_t> lane_of_row;
  if (lanes > 1) {
    lane_bounds(first, lanes, neqd);
    lane_of_row.assign(size_t(nheads) + 1, 0);
    for (int t = 1; t < lanes; ++t) {
      const int64_t r0 = std::clamp<int64_t>(lane_eq_[size_t(t)] - int64_t{neqd}, 1, nheads + 1);
      for (int64_t r = r0; r <= nheads; ++r) lane_of_row[size_t(r)] = t;
    }
  }
  // Elements of each stretch of step 2 in each lane: [stretch * lanes + lane].
  std::vector<int64_t> in_lane;
  // 2. The elements of each row in the order added: byrow holds each one's
  // column, and the element's word of log_ its place j in byrow, as
  // -1 - j; column 1 goes to its head, the word then holding the row
  // (log_ may be where the keys are: each word is read before it is set).
  // (In lanes, byrow's words take the lanes' elements in step 6.)
  AsIsVector<int32_t> byrow;
  fresh(byrow, lanes > 1 ? n : size_t(first.back()));
  int32_t* lg = log_.data();
  int32_t* br = byrow.data();
  const auto place = [&](size_t i, int64_t*& at) {
    const Key k = keys[i];
    const size_t r = size_t(k >> shift);
    const int32_t c = int32_t(k & cmask);
    if (c == 1) {
      lg[i] = int32_t(r);
    } else {
      const int64_t j = at[r]++;
      br[j] = c;
      lg[i] = int32_t(-1 - j);
    }
  };
  // Elements i0 .. i1-1 placed through the row places p, the place of an
  // element some way ahead asked for now (for writing: the rows' places
  // lie far apart).
  const auto place_run = [&](size_t i0, size_t i1, int64_t* p) {
    const size_t lead = i1 > i0 + kAhead ? i1 - kAhead : i0;
    for (size_t i = i0; i < lead; ++i) {
      __builtin_prefetch(&br[p[size_t(keys[i + kAhead] >> shift)]], 1);
      place(i, p);
    }
    for (size_t i = lead; i < i1; ++i) place(i, p);
  };
  // Threads take consecutive stretches of the elements, each its own
  // places in every row (where their counts take little room).
  const int nst = nthreads_ > 1 && (nheads + 2) * nthreads_ <= int64_t(n / 4) ? nthreads_ : 1;
  if (nst == 1) {
    std::vector<int64_t> at(first.begin(), first.end() - 1);
    place_run(0, n, at.data());
  } else {
    const size_t rows = size_t(nheads) + 1;
    const auto stretch = [&](int ch) {
      return n / size_t(nst) * size_t(ch) + std::min(n % size_t(nst), size_t(ch));
    };
    std::vector<int64_t> at(size_t(nst) * rows, 0);
    if (lanes > 1) in_lane.assign(size_t(nst) * size_t(lanes), 0);
#pragma omp parallel for num_threads(nst) schedule(static)
    for (int ch = 0; ch < nst; ++ch) {
      int64_t* k = at.data() + size_t(ch) * rows;
      if (lanes > 1) {
        std::vector<int64_t> m(size_t(lanes), 0);
        for (size_t i = stretch(ch); i < stretch(ch + 1); ++i) {
          const size_t r = size_t(keys[i] >> shift);
          if ((keys[i] & cmask) != 1) ++k[r];
          ++m[size_t(lane_of_row[r])];
        }
        std::copy(m.begin(), m.end(), in_lane.begin() + ptrdiff_t(ch) * lanes);
      } else {
        for (size_t i = stretch(ch); i < stretch(ch + 1); ++i)
          if ((keys[i] & cmask) != 1) ++k[size_t(keys[i] >> shift)];
      }
    }
    for (size_t r = 1; r < rows; ++r) {
      int64_t p = first[r];
      for (int ch = 0; ch < nst; ++ch) {
        const int64_t k = at[size_t(ch) * rows + r];
        at[size_t(ch) * rows + r] = p;
        p += k;
      }
    }
#pragma omp parallel for num_threads(nst) schedule(static)
    for (int ch = 0; ch < nst; ++ch) {
      place_run(stretch(ch), stretch(ch + 1), at.data() + size_t(ch) * rows);
    }
  }
  // 3. Each row's distinct columns in the order they first came, through a
  // marker per column, numbered g over all rows (row by row): each
  // element's word of byrow to 2g, plus 1 for the element that came first.
  // A row's elements lie together in byrow, so a thread that takes a range
  // of rows writes only its own stretch of it.
  std::vector<int32_t> dcol;
  room(dcol, byrow.size());
  std::vector<int64_t> doff(size_t(nheads) + 2, 0);
  uint32_t* bw = reinterpret_cast<uint32_t*>(br);
  // Rows r0 .. r1-1 into dl (numbered from 0 there).
  const auto number_rows = [&](int64_t r0, int64_t r1, std::vector<int32_t>& dl) {
    std::vector<int32_t> mark(size_t(a.neq) + 1, 0), gof(size_t(a.neq) + 1, 0);
    for (int64_t r = r0; r < r1; ++r) {
      doff[size_t(r)] = int64_t(dl.size());
      for (int64_t j = first[size_t(r)]; j < first[size_t(r) + 1]; ++j) {
        const int32_t c = int32_t(bw[j]);
        if (mark[size_t(c)] != r) {
          mark[size_t(c)] = int32_t(r);
          gof[size_t(c)] = int32_t(dl.size());
          dl.push_back(c);
          bw[j] = (uint32_t(gof[size_t(c)]) << 1) | 1u;
        } else {
          bw[j] = uint32_t(gof[size_t(c)]) << 1;
        }
      }
    }
  };
  if (nthreads_ == 1) {
    number_rows(1, nheads + 1, dcol);
    doff[size_t(nheads) + 1] = int64_t(dcol.size());
  } else {
    // Threads take ranges of rows of about equal elements and number their
    // distinct columns from 0; then each range's numbers are moved up by
    // the distinct columns of the ranges before it.
    const int nt = nthreads_;
    std::vector<int64_t> rb(size_t(nt) + 1, nheads + 1), base(size_t(nt) + 1, 0);
    rb[0] = 1;
    for (int t = 1; t < nt; ++t)
      rb[size_t(t)] = std::lower_bound(first.begin() + 1, first.begin() + nheads + 1,
                                       first[size_t(nheads) + 1] / nt * t) - first.begin();
    std::vector<std::vector<int32_t>> part(static_cast<size_t>(nt));
#pragma omp parallel for num_threads(nt) schedule(static, 1)
    for (int t = 0; t < nt; ++t) {
      std::vector<int32_t>& dl = part[size_t(t)];
      dl.reserve(size_t(first[size_t(rb[size_t(t) + 1])] - first[size_t(rb[size_t(t)])]));
      kv::advise_large_pages(dl.data(), dl.capacity() * sizeof(int32_t));
      number_rows(rb[size_t(t)], rb[size_t(t) + 1], dl);
    }
    for (int t = 0; t < nt; ++t) base[size_t(t) + 1] = base[size_t(t)] + int64_t(part[size_t(t)].size());
    kv::bulk_resize(dcol, size_t(base[size_t(nt)]));
#pragma omp parallel for num_threads(nt) schedule(static, 1)
    for (int t = 0; t < nt; ++t) {
      const int64_t b = base[size_t(t)];
      std::copy(part[size_t(t)].begin(), part[size_t(t)].end(), dcol.begin() + b);
      part[size_t(t)] = {};
      for (int64_t r = rb[size_t(t)]; r < rb[size_t(t) + 1]; ++r) doff[size_t(r)] += b;
      if (b > 0)
        for (int64_t j = first[size_t(rb[size_t(t)])]; j < first[size_t(rb[size_t(t) + 1])]; ++j)
          bw[j] += uint32_t(2 * b);
    }
    doff[size_t(nheads) + 1] = base[size_t(nt)];
  }
  // Every element's word of log_ from its place in byrow to -1 - g, and
  // first: the elements that came first, marked in the order added (by
  // whole words of the marks, one thread each).
  AsIsVector<uint64_t> first_came;
  fresh(first_came, (n + 63) / 64);
  {
    uint64_t* fc = first_came.data();
    const int64_t nwords = int64_t(first_came.size());
    const int nt = std::max(1, nthreads_);
#pragma omp parallel for if (nt > 1) num_threads(nt) schedule(static, 1)
    for (int t = 0; t < nt; ++t) {
      const int64_t w1 = nwords * (t + 1) / nt;
      const size_t end = std::min(n, size_t(64 * w1));
      for (int64_t w = nwords * t / nt; w < w1; ++w) {
        uint64_t bits = 0;
        const size_t i1 = std::min(n, size_t(64 * w + 64));
        for (size_t i = size_t(64 * w); i < i1; ++i) {
          // The place of an element some way ahead is asked for now.
          if (i + kAhead < end) {
            const int32_t ahead = lg[i + kAhead];
            if (ahead < 0) __builtin_prefetch(&bw[-1 - int64_t{ahead}]);
          }
          const int32_t v = lg[i];
          if (v >= 0) continue;
          const uint32_t x = bw[-1 - int64_t{v}];
          lg[i] = int32_t(-1 - int64_t{x >> 1});
          bits |= uint64_t{x & 1u} << (i & 63);
        }
        fc[w] = bits;
      }
    }
  }
  const int64_t lx = nheads + int64_t(dcol.size());
  // Lanes only over as many nodes too: where the nodes fit the caches, the
  // threads would fight over the lines that hold nodes of several lanes.
  if (lx < lanes_from_) {
    lanes = 1;
    lane_eq_ = {};
  }
  if (lanes <= 1) byrow = {};
  if (!holds(a, lx)) return;  // lx_ stays 0: the caller assembles plainly
  // 4. The node each distinct element took when it first came: LX + 1 then.
  AsIsVector<int32_t> node_of;  // every distinct element came first once
  fresh(node_of, dcol.size());
  {
    int32_t next = int32_t(nheads);
    for (size_t w = 0; w < first_came.size(); ++w)
      for (uint64_t b = first_came[w]; b != 0; b &= b - 1) {
        const size_t i = 64 * w + size_t(__builtin_ctzll(b));
        node_of[size_t(-1 - log_[i])] = ++next;
      }
  }
  first_came = {};
  // 5. Each row's moves in the order taken, then the row linked: head,
  // columns ascending, diagonal.  node_of from the node taken to the node
  // the element ends in.
  // Every node's pair and key is set below, each row's by its thread.
  fresh(pairs_, 2 * size_t(lx));
  if (narrow_) {
    fresh(keyof32_, size_t(lx) + 1);
    keyof32_[0] = 0;
  } else {
    fresh(keyof_, size_t(lx) + 1);
    keyof_[0] = 0;
  }
  diag_.assign(size_t(nheads) + 1, 0);
  const int32_t* dc = dcol.data();
  int32_t* nof = node_of.data();
  int32_t* pr = pairs_.data();
  uint64_t* ko = keyof_.data();
  uint32_t* ko32 = keyof32_.data();
  const int cb = colbits_;
  const bool narrow = narrow_;
  const auto set_key = [=](int32_t nd, int64_t r, int32_t c) {
    if (narrow)
      ko32[nd] = (uint32_t(r) << cb) | uint32_t(c);
    else
      ko[nd] = key(int32_t(r), c);
  };
  int32_t* dg = diag_.data();
#pragma omp parallel if (nthreads_ > 1) num_threads(nthreads_)
  {
    std::vector<int32_t> ord, rank, nxt, succ, node;
    std::vector<uint64_t> sorted;
#pragma omp for schedule(dynamic, 64)
    for (int64_t r = 1; r <= nheads; ++r) {
      pr[2 * size_t(r - 1)] = 1;
      pr[2 * size_t(r - 1) + 1] = -1;  // never started, as cleared
      set_key(int32_t(r), r, 1);
      const int64_t b = doff[size_t(r)];
      const int32_t len = int32_t(doff[size_t(r) + 1] - b);
      if (len == 0) continue;
      const int32_t* col = dc + b;
      int32_t* tk = nof + b;  // in the order first came, so taken
      // The row's columns ascending (distinct: sorted with their places).
      sorted.resize(size_t(len));
      for (int32_t j = 0; j < len; ++j) sorted[size_t(j)] = (uint64_t(uint32_t(col[j])) << 32) | uint32_t(j);
      std::sort(sorted.begin(), sorted.end());
      ord.resize(size_t(len));
      rank.resize(size_t(len));
      for (int32_t q = 0; q < len; ++q) {
        ord[size_t(q)] = int32_t(uint32_t(sorted[size_t(q)]));
        rank[size_t(ord[size_t(q)])] = q;
      }
      // Each element's successor when it came: the first rank above its
      // own among the elements that came before it.  Found backwards, the
      // elements leaving one by one, through a "next present rank" forest
      // (nxt[x] = x while rank x is present; rank len stays, as an end).
      nxt.resize(size_t(len) + 1);
      std::iota(nxt.begin(), nxt.end(), 0);
      succ.resize(size_t(len));
      int32_t* nx = nxt.data();
      for (int32_t j = len - 1; j >= 0; --j) {
        const int32_t p = rank[size_t(j)];
        nx[p] = p + 1;
        int32_t x = p + 1;
        while (nx[x] != x) {
          nx[x] = nx[nx[x]];
          x = nx[x];
        }
        succ[size_t(j)] = x;
      }
      node.assign(size_t(len), 0);
      for (int32_t j = 0; j < len; ++j) {
        const int32_t p = rank[size_t(j)];
        if (col[j] != r + neqd) {
          const int32_t q = succ[size_t(j)];
          node[size_t(p)] = node[size_t(q)];
          node[size_t(q)] = tk[j];
        } else {
          node[size_t(p)] = tk[j];
        }
      }
      for (int32_t j = 0; j < len; ++j) tk[j] = node[size_t(rank[size_t(j)])];
      int32_t prev = int32_t(r);
      for (int32_t q = 0; q < len; ++q) {
        const int32_t nd = node[size_t(q)];
        const int32_t c = col[ord[size_t(q)]];
        pr[2 * size_t(prev - 1) + 1] = nd;
        pr[2 * size_t(nd - 1)] = c;
        set_key(nd, r, c);
        prev = nd;
      }
      pr[2 * size_t(prev - 1) + 1] = 0;
      dg[size_t(r)] = prev;
    }
  }
  // 6. Every element to the node it ends in.
  if (lanes <= 1) {
#pragma omp parallel for if (nthreads_ > 1) num_threads(nthreads_) schedule(static)
    for (size_t i = 0; i < n; ++i) {
      const int32_t v = lg[i];
      if (v < 0) lg[i] = nof[size_t(-1 - v)];
    }
    lx_ = lx;
    return;
  }
  // In lanes: each lane's elements together, in the order added.  A word
  // holds a head (column 1: its row) or -1 - g, and the rows of a lane
  // hold a contiguous range of g.
  std::vector<int64_t> rowb(size_t(lanes) + 1), gb(size_t(lanes) + 1);
  for (int t = 0; t <= lanes; ++t) {
    rowb[size_t(t)] = std::clamp<int64_t>(lane_eq_[size_t(t)] - int64_t{neqd}, 1, nheads + 1);
    gb[size_t(t)] = doff[size_t(rowb[size_t(t)])];
  }
  // The lane of a word, without a branch per bound (the bounds ascend).
  const int64_t* const rbp = rowb.data();
  const int64_t* const gbp = gb.data();
  const auto lane_of = [&](int32_t v) {
    const int64_t x = v >= 0 ? int64_t{v} : int64_t{-1} - v;
    const int64_t* const bb = v >= 0 ? rbp : gbp;
    int t = 0;
    for (int u = 1; u < lanes; ++u) t += x >= bb[u];
    return t;
  };
  const int nch = std::max(1, nthreads_);
  const auto chunk = [&](int ch) { return n / size_t(nch) * size_t(ch) + std::min(n % size_t(nch), size_t(ch)); };
  std::vector<int64_t> at(size_t(nch) * size_t(lanes), 0);
  // Counted in step 2 when its stretches are these chunks.
  if (nst == nch && in_lane.size() == at.size()) {
    at.swap(in_lane);
  } else {
#pragma omp parallel for if (nch > 1) num_threads(nch) schedule(static)
    for (int ch = 0; ch < nch; ++ch) {
      std::vector<int64_t> k(size_t(lanes), 0);
      for (size_t i = chunk(ch); i < chunk(ch + 1); ++i) ++k[size_t(lane_of(lg[i]))];
      std::copy(k.begin(), k.end(), at.begin() + ptrdiff_t(ch) * lanes);
    }
  }
  lane_at_.assign(size_t(lanes) + 1, 0);
  int64_t sum = 0;
  for (int t = 0; t < lanes; ++t) {
    lane_at_[size_t(t)] = sum;
    for (int ch = 0; ch < nch; ++ch) {
      const int64_t k = at[size_t(ch) * size_t(lanes) + size_t(t)];
      at[size_t(ch) * size_t(lanes) + size_t(t)] = sum;
      sum += k;
    }
  }
  lane_at_[size_t(lanes)] = sum;
  int32_t* o = byrow.data();
#pragma omp parallel for if (nch > 1) num_threads(nch) schedule(static)
  for (int ch = 0; ch < nch; ++ch) {
    std::vector<int64_t> k(at.begin() + ptrdiff_t(ch) * lanes, at.begin() + ptrdiff_t(ch + 1) * lanes);
    const size_t i1 = chunk(ch + 1);
    for (size_t i = chunk(ch); i < i1; ++i) {
      // The node of an element some way ahead is asked for now.
      if (i + kAhead < i1) {
        const int32_t w = lg[i + kAhead];
        if (w < 0) __builtin_prefetch(&nof[size_t(-1 - w)]);
      }
      const int32_t v = lg[i];
      o[k[size_t(lane_of(v))]++] = v < 0 ? nof[size_t(-1 - v)] : v;
    }
  }
  log_.swap(byrow);
  lx_ = lx;
}

void AsmPattern::keep_sums(const EqArea& a, std::vector<uint64_t>&& inputs, const SectionResults& r) {
  if (mode_ != Mode::replay || !fits(a) || a.lx != lx_) {
    drop_sums();
    return;
  }
  const size_t n = size_t(a.ldense + lx_);
  if (sums_.size() != n) fresh(sums_, n);
  kv::bulk_copy(sums_.data(), &a.value(1), n * sizeof(double));
  sums_inputs_ = std::move(inputs);
  sums_results_ = r;
}

bool AsmPattern::put_back_sums(EqArea& a, const std::vector<uint64_t>& inputs, SectionResults& r) {
  if (sums_.empty() || mode_ != Mode::replay || !fits(a) || sums_.size() != size_t(a.ldense + lx_) ||
      inputs.size() != sums_inputs_.size() ||
      !kv::bulk_equal(inputs.data(), sums_inputs_.data(), inputs.size() * sizeof(uint64_t)))
    return false;
  // The rows as lay_out() gives them, every value as the replay left it.
  kv::bulk_copy(&a.pairs(1, 1), pairs_.data(), size_t(lx_) * 2 * sizeof(int32_t));
  kv::bulk_copy(&a.value(1), sums_.data(), sums_.size() * sizeof(double));
  a.lx = lx_;
  failed_ = plain_ = false;
  r = sums_results_;
  ++put_backs_;
  return true;
}
