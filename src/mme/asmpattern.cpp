// The kept pattern of the residual cross-products; see asmpattern.h.
#include "mme/asmpattern.h"

#include <algorithm>
#include <bit>
#include <cstring>

void AsmPattern::forget() {
  mode_ = Mode::none;
  failed_ = false;
  lx_ = 0;
  log_ = {};
  pairs_ = {};
  keyof_ = {};
  diag_ = {};
  started_ = {};
  keys_ = {};
  vals_ = {};
  mask_ = count_ = 0;
  shift_ = 64;
  cursor_ = 0;
}

void AsmPattern::begin(EqArea& a) {
  failed_ = false;
  cursor_ = 0;
  const int64_t nheads = int64_t{a.neq} - a.neqd;
  const bool fits = lx_ > 0 && neq_ == a.neq && neqd_ == a.neqd && lx_ <= a.maxlx / 3 &&
                    lx_ <= a.pairs.size() && lx_ <= a.nodes.size();
  if (fits) {
    // The recorded rows as the recording left them; every node starts as the
    // insertion starts it: a diagonal appended at 0, any other element
    // stored (-0 + v is v for every v, signed zeros included).
    std::memcpy(&a.pairs(1, 1), pairs_.data(), pairs_.size() * sizeof(int32_t));
    const int32_t neqd = a.neqd;
    for (int64_t n = nheads + 1; n <= lx_; ++n)
      a.nodes(n) = a.pairs(1, n) == int32_t(keyof_[size_t(n)] >> 32) + neqd ? 0.0 : -0.0;
    started_.assign(size_t(nheads) + 1, 0);
    mode_ = Mode::replay;
    return;
  }
  forget();
  neq_ = a.neq;
  neqd_ = a.neqd;
  mode_ = Mode::record;
  mask_ = 0;
  count_ = 0;
  // Room for about two elements per head before the first growth.
  size_t cap = 1024;
  while (cap < 4 * size_t(std::max<int64_t>(nheads, 1))) cap *= 2;
  keys_.assign(cap, 0);
  vals_.assign(cap, 0);
  mask_ = cap - 1;
  shift_ = 64 - std::countr_zero(cap);
}

void AsmPattern::insert(uint64_t k, int32_t n) {
  if (2 * (count_ + 1) > keys_.size()) grow();
  size_t s = slot(k);
  while (keys_[s] != 0) s = (s + 1) & mask_;
  keys_[s] = k;
  vals_[s] = n;
  ++count_;
}

void AsmPattern::grow() {
  std::vector<uint64_t> keys(2 * keys_.size(), 0);
  std::vector<int32_t> vals(keys.size(), 0);
  keys_.swap(keys);
  vals_.swap(vals);
  mask_ = keys_.size() - 1;
  shift_ = 64 - std::countr_zero(keys_.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == 0) continue;
    size_t s = slot(keys[i]);
    while (keys_[s] != 0) s = (s + 1) & mask_;
    keys_[s] = keys[i];
    vals_[s] = vals[i];
  }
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
  link(a);
  mode_ = Mode::none;
  return true;
}

// The recorded elements into sorted rows, in the node numbering of the
// sorted insertion.  That insertion takes node LX + 1 for every new
// element, but stores the element in the node of the first larger column
// of the row (its successor) and moves the successor to the new node; the
// diagonal is appended when a row is started.  Replaying those moves in
// the order the nodes were taken, with the successor found through a
// Fenwick tree over each row's final columns, gives every element its
// final node without walking a row.
void AsmPattern::link(EqArea& a) {
  const int32_t neqd = a.neqd;
  const int64_t nheads = int64_t{a.neq} - neqd;
  const int64_t lx = a.lx;
  const size_t m = size_t(lx - nheads);  // nodes taken behind the heads
  // Row and column of each node taken, by the order taken.
  std::vector<int32_t> row(m), col(m);
  for (size_t s = 0; s < keys_.size(); ++s) {
    if (keys_[s] == 0) continue;
    const size_t t = size_t(vals_[s] - nheads - 1);
    row[t] = int32_t(keys_[s] >> 32);
    col[t] = int32_t(uint32_t(keys_[s]));
  }
  keys_ = {};
  vals_ = {};
  count_ = 0;
  // Each row's elements, sorted by column; rank[t] the place of node t.
  std::vector<int64_t> first(size_t(nheads) + 2, 0);
  for (size_t t = 0; t < m; ++t) ++first[size_t(row[t]) + 1];
  for (size_t r = 1; r < first.size(); ++r) first[r] += first[r - 1];
  std::vector<int32_t> byrow(m);
  {
    std::vector<int64_t> at(first.begin(), first.end() - 1);
    for (size_t t = 0; t < m; ++t) byrow[size_t(at[size_t(row[t])]++)] = int32_t(t);
  }
  std::vector<int32_t> rank(m);
  for (int64_t r = 1; r <= nheads; ++r) {
    const auto b = byrow.begin() + first[size_t(r)], e = byrow.begin() + first[size_t(r) + 1];
    std::sort(b, e, [&](int32_t x, int32_t y) { return col[size_t(x)] < col[size_t(y)]; });
    for (auto it = b; it != e; ++it) rank[size_t(*it)] = int32_t(it - b);
  }
  // The moves of the insertion, node by node in the order taken.
  std::vector<int32_t> fen(m, 0), node(m, 0);
  for (size_t t = 0; t < m; ++t) {
    const int32_t r = row[t];
    const int64_t base = first[size_t(r)];
    const int32_t len = int32_t(first[size_t(r) + 1] - base);
    int32_t* f = fen.data() + base;  // Fenwick tree of the row, 1-based over ranks
    const int32_t p = rank[t];
    const int32_t taken = int32_t(nheads + 1 + int64_t(t));
    if (col[t] != r + neqd) {
      // Elements present below p, then the first present rank above it.
      int32_t below = 0;
      for (int32_t i = p; i > 0; i -= i & -i) below += f[i - 1];
      int32_t q = 0, want = below + 1;
      for (int32_t step = std::bit_floor(uint32_t(len)); step > 0; step >>= 1)
        if (q + step <= len && f[q + step - 1] < want) {
          q += step;
          want -= f[q - 1];
        }
      // q: the successor's rank (0-based).
      node[size_t(base + p)] = node[size_t(base + q)];
      node[size_t(base + q)] = taken;
    } else {
      node[size_t(base + p)] = taken;
    }
    for (int32_t i = p + 1; i <= len; i += i & -i) ++f[i - 1];
  }
  // Values to their final nodes, rows linked head, columns ascending, diagonal.
  std::vector<int32_t> dest(m);
  for (size_t t = 0; t < m; ++t) dest[t] = node[size_t(first[size_t(row[t])] + rank[t])];
  {
    std::vector<double> v(m);
    for (size_t t = 0; t < m; ++t) v[t] = a.nodes(nheads + 1 + int64_t(t));
    for (size_t t = 0; t < m; ++t) a.nodes(dest[t]) = v[t];
  }
  keyof_.assign(size_t(lx) + 1, 0);
  diag_.assign(size_t(nheads) + 1, 0);
  for (int64_t r = 1; r <= nheads; ++r) {
    keyof_[size_t(r)] = key(int32_t(r), 1);
    const int64_t b = first[size_t(r)], e = first[size_t(r) + 1];
    if (b == e) continue;  // never started: (1, -1) as cleared
    int32_t prev = int32_t(r);
    for (int64_t i = b; i < e; ++i) {
      const int32_t n = node[size_t(i)];
      a.pairs(2, prev) = n;
      a.pairs(1, n) = col[size_t(byrow[size_t(i)])];
      keyof_[size_t(n)] = key(int32_t(r), a.pairs(1, n));
      prev = n;
    }
    a.pairs(2, prev) = 0;
    diag_[size_t(r)] = prev;
  }
  // The order of the elements in the nodes they end in.
  for (int32_t& n : log_)
    if (n > nheads) n = dest[size_t(n - nheads - 1)];
  lx_ = lx;
  if (lx > 0) pairs_.assign(&a.pairs(1, 1), &a.pairs(1, 1) + 2 * lx);
}
