// The kept pattern of the residual cross-products; see asmpattern.h.
#include "mme/asmpattern.h"

#include "foundation/largepages.h"

#include <algorithm>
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
}

namespace {

// Room for n more in v without moving what it holds (fresh pages large).
template <class T>
void room(std::vector<T>& v, size_t n) {
  if (v.capacity() - v.size() >= n) return;
  std::vector<T> w;
  w.reserve(v.size() + n);
  kv::advise_large_pages(w.data(), (v.size() + n) * sizeof(T));
  w.assign(v.begin(), v.end());
  v.swap(w);
}

// Threads for n elements: below a million the sequence is short enough.
int threads_for(size_t n) {
  return n < (size_t{1} << 20) ? 1 : std::max(1, omp_get_max_threads());
}

// True when a pattern of lx nodes fits the area and its assembly limit.
bool holds(const EqArea& a, int64_t lx) {
  return lx <= a.maxlx / 3 && lx <= a.pairs.size() && lx <= a.nodes.size();
}

}  // namespace

// The recorded rows as the recording left them; every node starts as the
// insertion starts it: a diagonal appended at 0, any other element stored
// (-0 + v is v for every v, signed zeros included).
void AsmPattern::lay_out(EqArea& a) const {
  std::memcpy(&a.pairs(1, 1), pairs_.data(), pairs_.size() * sizeof(int32_t));
  const int32_t neqd = a.neqd;
  for (int64_t n = int64_t{a.neq} - neqd + 1; n <= lx_; ++n)
    a.nodes(n) = a.pairs(1, n) == row_of(n) + neqd ? 0.0 : -0.0;
}

void AsmPattern::begin(EqArea& a) {
  failed_ = plain_ = false;
  cursor_ = 0;
  const int64_t nheads = int64_t{a.neq} - a.neqd;
  if (lx_ > 0 && neq_ == a.neq && neqd_ == a.neqd && holds(a, lx_)) {
    lay_out(a);
    started_.assign(size_t(nheads) + 1, 0);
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
    if (failed_ || cursor_ != log_.size()) {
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
  nthreads_ = threads_for(n);
  if (narrow_) {
    number(reinterpret_cast<const uint32_t*>(log_.data()), colbits_, a);
  } else {
    log_.resize(n);
    number(wide_.data(), 32, a);
    wide_ = {};
  }
  if (lx_ == 0) {
    forget();
    plain_ = true;
    return false;
  }
  return false;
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
// the moves of one row in the order taken, with the successor found
// through a Fenwick tree over the row's final columns, gives every element
// its final node without walking a row.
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
  // 2. The elements of each row in the order added; column 1 to its head
  // (log_ may be where the keys are: each word is read before it is set).
  std::vector<uint32_t> byrow;
  kv::assign_large(byrow, size_t(first.back()), 0u);
  {
    std::vector<int64_t> at(first.begin(), first.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      const Key k = keys[i];
      const size_t r = size_t(k >> shift);
      if ((k & cmask) == 1)
        log_[i] = int32_t(r);
      else
        byrow[size_t(at[r]++)] = uint32_t(i);
    }
  }
  // 3. Each row's distinct columns in the order they first came, through a
  // marker per column, numbered g over all rows (row by row); every
  // element's word to -1 - g.  first: the elements that came first.
  std::vector<int32_t> dcol;
  room(dcol, byrow.size());
  std::vector<int64_t> doff(size_t(nheads) + 2, 0);
  std::vector<uint64_t> first_came;
  kv::assign_large(first_came, (n + 63) / 64, uint64_t{0});
  {
    std::vector<int32_t> mark(size_t(a.neq) + 1, 0), gof(size_t(a.neq) + 1, 0);
    for (int64_t r = 1; r <= nheads; ++r) {
      doff[size_t(r)] = int64_t(dcol.size());
      for (int64_t j = first[size_t(r)]; j < first[size_t(r) + 1]; ++j) {
        const uint32_t i = byrow[size_t(j)];
        const int32_t c = int32_t(keys[i] & cmask);
        if (mark[size_t(c)] != r) {
          mark[size_t(c)] = int32_t(r);
          gof[size_t(c)] = int32_t(dcol.size());
          first_came[i >> 6] |= uint64_t{1} << (i & 63);
          dcol.push_back(c);
        }
        log_[i] = -1 - gof[size_t(c)];
      }
    }
    doff[size_t(nheads) + 1] = int64_t(dcol.size());
  }
  byrow = {};
  const int64_t lx = nheads + int64_t(dcol.size());
  if (!holds(a, lx)) return;  // lx_ stays 0: the caller assembles plainly
  // 4. The node each distinct element took when it first came: LX + 1 then.
  std::vector<int32_t> node_of;
  kv::assign_large(node_of, dcol.size(), 0);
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
  kv::assign_large(pairs_, 2 * size_t(lx), 0);
  if (narrow_)
    kv::assign_large(keyof32_, size_t(lx) + 1, 0u);
  else
    kv::assign_large(keyof_, size_t(lx) + 1, uint64_t{0});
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
    std::vector<int32_t> ord, rank, fen, node;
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
      ord.resize(size_t(len));
      std::iota(ord.begin(), ord.end(), 0);
      std::sort(ord.begin(), ord.end(), [&](int32_t x, int32_t y) { return col[x] < col[y]; });
      rank.resize(size_t(len));
      for (int32_t q = 0; q < len; ++q) rank[size_t(ord[size_t(q)])] = q;
      fen.assign(size_t(len), 0);
      node.assign(size_t(len), 0);
      int32_t* f = fen.data();  // 1-based over ranks
      for (int32_t j = 0; j < len; ++j) {
        const int32_t p = rank[size_t(j)];
        if (col[j] != r + neqd) {
          // Elements present below p, then the first present rank above it.
          int32_t below = 0;
          for (int32_t i = p; i > 0; i -= i & -i) below += f[i - 1];
          int32_t q = 0, want = below + 1;
          for (int32_t step = int32_t(std::bit_floor(uint32_t(len))); step > 0; step >>= 1)
            if (q + step <= len && f[q + step - 1] < want) {
              q += step;
              want -= f[q - 1];
            }
          // q: the successor's rank (0-based).
          node[size_t(p)] = node[size_t(q)];
          node[size_t(q)] = tk[j];
        } else {
          node[size_t(p)] = tk[j];
        }
        for (int32_t i = p + 1; i <= len; i += i & -i) ++f[i - 1];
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
  int32_t* lg = log_.data();
#pragma omp parallel for if (nthreads_ > 1) num_threads(nthreads_) schedule(static)
  for (size_t i = 0; i < n; ++i) {
    const int32_t v = lg[i];
    if (v < 0) lg[i] = nof[size_t(-1 - v)];
  }
  lx_ = lx;
}
