// The A-inverse kernels: zkvain (plain pedigree, inbreeding by columns of
// the Cholesky factor over progeny ranges), zkvaig (genetic groups and the
// variants, inbreeding by ancestor lists), zkvllin (one individual's
// contributions), zkvaia (one element), zkvaip (compressed rows) and
// reduceai (absorption of the identities not kept).
//
// Before: an ordered pedigree (see ainverse.h).  After: the store holds the
// lower triangle of the A-inverse row by row; nothing is allocated except by
// reduceai, whose pool grows with the fill-in, and by zkvaig when it finds
// the inbreeding on threads (the generation levels and each thread's
// ancestor list).
#include "pedigree/ainverse.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <omp.h>

#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "pedigree/progress.h"

namespace units = kv::units;
using kv::ffmt::list;

int64_t kv::RowListStore::nodes() const {
  return std::min({capacity, node.size() / 2, value.size()});
}

namespace {

// Walks row r from node k (a node of row r whose column is not above c) to
// the first node whose column is not below c, and adds value there,
// inserting a node in front when the column differs.  Returns the node that
// holds column c, or 0 when the store is full.  The diagonal is reached
// through the store's diagonal index when it has one.
int64_t add_from(const kv::RowListStore& st, int32_t r, int64_t k, int32_t c, double value,
                 int64_t& nused, int64_t limit) {
  const bool indexed = st.diagonal.size() >= r && st.diagonal(r) != 0;
  if (c == r && indexed) k = st.diagonal(r);
  while (st.col(k) < c) k = st.next(k);
  if (st.col(k) == c) {
    st.value(k) += value;
    return k;
  }
  if (nused >= limit) return 0;
  const int64_t t = ++nused;
  st.col(t) = st.col(k);
  st.next(t) = st.next(k);
  st.value(t) = st.value(k);
  st.col(k) = c;
  st.next(k) = static_cast<int32_t>(t);
  st.value(k) = value;
  if (indexed && st.col(t) == r) st.diagonal(r) = static_cast<int32_t>(t);  // the diagonal moved
  return k;
}

// Row r starts afresh as its diagonal alone.
void start_row(const kv::RowListStore& st, int32_t r, double value) {
  st.col(r) = r;
  st.next(r) = 0;
  st.value(r) = value;
  if (st.diagonal.size() >= r) st.diagonal(r) = r;
}

void sorting_error(int32_t j, int32_t s, int32_t d, const char* what, const char* set) {
  zkverror(what, errlev::kError);
  zkverror(set, errlev::kError);
  units::write_line(units::kListing, " Pedigree sorting error:" + kv::ffmt::I(j, 8) +
                                         kv::ffmt::I(s, 8) + kv::ffmt::I(d, 8));
}

}  // namespace

bool zkvaia(const kv::RowListStore& store, int32_t row, int32_t col, double value, int64_t& nused) {
  const int32_t r = std::max(row, col);
  const int32_t c = std::min(row, col);
  return add_from(store, r, r, c, value, nused, store.nodes()) != 0;
}

namespace {

// The mates' elements (hi, lo) of a pass, kept at the top of the store while
// it runs and added row by row at its end (add_mates): a much-used parent's
// row holds all its mates, and a walk along it for every offspring would
// make the pass grow with the square of its progeny.  Node t keeps lo in its
// column, hi in its next and the value; the k-th kept is node limit - k + 1.
struct MateElements {
  int64_t limit = 0;  // the store's last node
  int64_t top = 1;    // the lowest node kept (limit + 1: none)
};

// One individual's contributions (zkvllin); with mates, the element of the
// two parents is kept there instead of added.
bool contribute(const kv::RowListStore& st, int64_t& nused, int32_t j, int32_t& s, int32_t& d, double w1,
                double w2, double a, int32_t mgs, MateElements* mates) {
  // 1. Parents numbered above j are dropped.
  if (j < s) {
    sorting_error(j, s, d, "Pedigree (SIRE) sequence error. Use !SORT qualifier.", "SIRE set to unknown.");
    s = 0;
  }
  if (j < d) {
    sorting_error(j, s, d, "Pedigree (DAM) sequence error. Use !SORT qualifier", "DAM set to unknown.");
    d = 0;
  }
  // 2. The diagonal of j (set, not added).
  start_row(st, j, a);
  // 3. The parents' elements; a row's second element continues the walk of
  //    its first.
  const bool sk = s > 0, dk = d > 0;
  if (mates && sk && dk && s != d) {
    const int64_t t = --mates->top;
    st.col(t) = std::min(s, d);
    st.next(t) = std::max(s, d);
    st.value(t) = a * w1 * w2;
  }
  const int64_t lim = mates ? mates->top - 1 : st.nodes();
  auto ok = [](int64_t k) { return k != 0; };
  if (sk && dk && s != d) {
    const int32_t lo = std::min(s, d), hi = std::max(s, d);
    const double wlo = s < d ? w1 : w2, whi = s < d ? w2 : w1;
    if (!ok(add_from(st, lo, lo, lo, a * wlo * wlo, nused, lim))) return false;
    const int64_t k = mates ? hi : add_from(st, hi, hi, lo, a * w1 * w2, nused, lim);
    if (!ok(k) || !ok(add_from(st, hi, k, hi, a * whi * whi, nused, lim))) return false;
    const int64_t kj = add_from(st, j, j, lo, -a * wlo, nused, lim);
    return ok(kj) && ok(add_from(st, j, kj, hi, -a * whi, nused, lim));
  }
  if (sk && s == d) {
    const double w = mgs == 1 ? w1 + w2 : 1.0;
    return ok(add_from(st, s, s, s, a * w * w, nused, lim)) &&
           ok(add_from(st, j, j, s, -a * w, nused, lim));
  }
  if (sk)
    return ok(add_from(st, s, s, s, a * w1 * w1, nused, lim)) &&
           ok(add_from(st, j, j, s, -a * w1, nused, lim));
  if (dk)
    return ok(add_from(st, d, d, d, a * w2 * w2, nused, lim)) &&
           ok(add_from(st, j, j, d, -a * w2, nused, lim));
  return true;
}

// Adds the kept mates' elements, each row's in ascending columns with the
// elements of one column in the order they were kept, so that every
// element sums its terms in the order of the pass.  Two bucket passes
// through chains in the kept nodes: by column (heads in link, the chain in
// the column word), then by row (heads in r as whole numbers, the chain in
// the next word); link and r are work arrays of n, r left at zero.
bool add_mates(const kv::RowListStore& st, int64_t& nused, MateElements& m, kv::IntView link, kv::RealView r,
               int32_t n) {
  for (int32_t c = 1; c <= n; ++c) link(c) = 0;
  for (int64_t t = m.limit; t >= m.top; --t) {  // in the order kept
    const int32_t lo = st.col(t);
    st.col(t) = link(lo);
    link(lo) = static_cast<int32_t>(t);
  }
  for (int32_t lo = n; lo >= 1; --lo) {  // each chain holds its column in reverse
    for (int64_t t = link(lo); t != 0;) {
      const int64_t after = st.col(t);
      const int32_t hi = st.next(t);
      st.col(t) = lo;
      st.next(t) = static_cast<int32_t>(r(hi));
      r(hi) = static_cast<double>(t);
      t = after;
    }
  }
  const int64_t lim = m.top - 1;
  for (int32_t hi = 1; hi <= n; ++hi) {
    if (r(hi) == 0.0) continue;
    int64_t k = hi;
    for (int64_t t = static_cast<int64_t>(r(hi)); t != 0; t = st.next(t))
      if ((k = add_from(st, hi, k, st.col(t), st.value(t), nused, lim)) == 0) return false;
    r(hi) = 0.0;
  }
  m.top = m.limit + 1;
  return true;
}

}  // namespace

bool zkvllin(const kv::RowListStore& st, int64_t& nused, int32_t j, int32_t& s, int32_t& d,
             double w1, double w2, double a, int32_t mgs) {
  return contribute(st, nused, j, s, d, w1, w2, a, mgs, nullptr);
}

// ---------------------------------------------------------------------------
// zkvain

void zkvain(const kv::RowListStore& st, int32_t n, int64_t& nused, kv::RealView work,
            kv::IntView ped, int32_t process, int32_t errstream, double& logdet, int32_t& status) {
  const int64_t lim = st.nodes();
  nused = n;
  logdet = 0.0;
  if (n > lim) {
    status = n;
    return;
  }
  auto first_prog = [&](int32_t p) -> int32_t& { return st.col(p); };
  auto last_prog = [&](int32_t p) -> int32_t& { return st.next(p); };
  auto app = [&](int32_t p) -> double& { return work(2 * int64_t{p} - 1); };
  auto lcol = [&](int32_t p) -> double& { return work(2 * int64_t{p}); };

  // First pass: progeny ranges in the heads, order errors.
  for (int32_t j = 1; j <= n; ++j) {
    st.col(j) = 0;
    st.next(j) = 0;
    st.value(j) = 0.0;
    app(j) = 0.0;
    lcol(j) = 0.0;
    const int32_t par[2] = {kv::ped_parent1(ped, j), kv::ped_parent2(ped, j)};
    for (int32_t p : par) {
      if (p <= 0) continue;
      if (p >= j) {
        if (errstream > 0)
          units::write_line(errstream, list("Pedigree ERROR") + list(j) + list(p) +
                                           list(" PROGENY PRECEDES PARENT!"));
        if (++status >= kv::kAinvMaxOrderErrors) return;
        continue;  // p's head is cleared when its turn comes
      }
      if (first_prog(p) == 0) first_prog(p) = j;
      last_prog(p) = j;
    }
  }

  // A parent must precede its offspring; the second pass takes others as unknown.
  auto parent = [&](int32_t p, int32_t j) { return p > 0 && p < j ? p : 0; };

  // Second pass: one column of the factor per identity.
  for (int32_t j = 1; j <= process; ++j) {
    const int32_t b = first_prog(j);
    int32_t e = last_prog(j);
    start_row(st, j, st.value(j));
    const int32_t s = parent(kv::ped_parent1(ped, j), j);
    const int32_t d = parent(kv::ped_parent2(ped, j), j);
    double h = 1.0 - ((s > 0 ? app(s) : 0.0) + (d > 0 ? app(d) : 0.0)) / 4.0;
    if (h <= kv::kAinvSmallVariance) h = kv::kAinvReplacedVariance;
    app(j) += h;
    lcol(j) = std::sqrt(h);
    if (b > 0) {
      for (int32_t t = j + 1; t < b; ++t) lcol(t) = 0.0;
      for (int32_t t = b; t <= e; ++t) {
        const int32_t ts = kv::ped_parent1(ped, t), td = kv::ped_parent2(ped, t);
        const double ls = ts >= j && ts < t ? lcol(ts) : 0.0;
        const double ld = td >= j && td < t ? lcol(td) : 0.0;
        const double x = (ls + ld) / 2.0;
        if (x != 0.0) {
          app(t) += x * x;
          if (first_prog(t) != 0 && last_prog(t) > e) e = last_prog(t);
        }
        lcol(t) = x;
      }
    }
    logdet += std::log(h);
    const double a = 1.0 / h;
    bool ok = zkvaia(st, j, j, a, nused);
    if (s > 0 && s == d) {
      ok = ok && zkvaia(st, s, s, a, nused) && zkvaia(st, j, s, -a, nused);
    } else {
      if (s > 0) ok = ok && zkvaia(st, s, s, a / 4.0, nused) && zkvaia(st, j, s, -a / 2.0, nused);
      if (d > 0) {
        ok = ok && zkvaia(st, d, d, a / 4.0, nused) && zkvaia(st, j, d, -a / 2.0, nused);
        if (s > 0) ok = ok && zkvaia(st, d, s, a / 4.0, nused);
      }
    }
    if (!ok) {
      status = static_cast<int32_t>(std::min<int64_t>(nused, INT32_MAX));
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// zkvaig

namespace {

// Gametic weights of identity k (sire field, dam field), set afresh for
// every identity: the same weights serve its own contributions and the
// coefficients it passes to its parents in the ancestor lists.
struct Weights {
  double w1, w2;
};

Weights weights_of(const kv::AigOptions& o, kv::IntView ped, const kv::AigArrays& ar, int32_t k,
                   int32_t g) {
  if (o.xlink > 0 && k > g) return ar.sex(k) == 1 ? Weights{0.0, 0.5} : Weights{1.0, 0.5};
  if (o.ibl == 1) return {0.5, 0.5};
  const int32_t s = kv::ped_parent1(ped, k), d = kv::ped_parent2(ped, k);
  if (s > 0 && d <= 0 && o.pself > 0.0) return {(1.0 + o.pself) / 2.0, 0.5};
  return {0.5, o.mgs == 1 ? std::max(0.25, o.p) : 0.5};
}

double fgen_base(double x) {
  if (x <= 0.0) return 0.0;
  if (x <= 1.0) return x;
  const int m = std::min(static_cast<int>(x), 10);
  return 1.0 - std::ldexp(1.0, -m);
}

// Inbred-lines coancestry of parents s and d by tracing pairs.  Returns -1
// when the work stacks are too short.
double trace_lines(kv::IntView ped, int32_t s, int32_t d, const kv::AigArrays& ar) {
  const int64_t room = std::min({ar.stack1.size(), ar.stack2.size(), ar.stackc.size()});
  if (room < 1) return -1.0;
  int64_t top = 1;
  ar.stack1(1) = std::min(s, d);
  ar.stack2(1) = std::max(s, d);
  ar.stackc(1) = 1.0;
  double f = 0.0;
  while (top > 0) {
    const int32_t x = ar.stack1(top), y = ar.stack2(top);
    if (x == y) {
      f += ar.stackc(top--);
      continue;
    }
    const double c = ar.stackc(top) / 2.0;
    const int32_t p1 = std::max(kv::ped_parent1(ped, y), 0), p2 = std::max(kv::ped_parent2(ped, y), 0);
    if (p1 == 0 && p2 == 0) {
      --top;
      continue;
    }
    const int32_t big = std::max(p1, p2), small = std::min(p1, p2);
    ar.stack1(top) = std::min(x, big);
    ar.stack2(top) = std::max(x, big);
    ar.stackc(top) = c;
    if (small > 0) {
      if (top >= room) return -1.0;
      ++top;
      ar.stack1(top) = std::min(x, small);
      ar.stack2(top) = std::max(x, small);
      ar.stackc(top) = c;
    }
  }
  return f;
}

// The identities waiting in an ancestor list, taken highest first, kept in
// the link array.  While the list is sparse in the range of identities it
// spans it is a max-heap at the start of the array (log(list) per
// identity).  Once it holds at least one identity in kDenseSpan of that
// range (deep pedigrees with dense ancestry, where the list soon covers
// most identities before j) it moves into a bitmap of the identities with
// a summary bit per word, at the end of the array, swept downwards: a few
// word reads per identity and no ordering work.  Both take the same
// identities in the same descending order, so the sums are the same.
class AncestorList {
 public:
  AncestorList(kv::IntView link, int32_t n)
      : link_(link),
        words0_(int64_t{n} / 32 + 1),
        words1_(words0_ / 32 + 1),
        base1_(int64_t{n} - words1_ + 1),
        base0_(base1_ - words0_),
        dense_ok_(n >= 64 && link.size() >= n) {}

  // The list holds j alone.
  void start(int32_t j) {
    dense_ = false;
    size_ = 0;
    lowest_ = j;
    push(j);
  }

  // p enters the list (its coefficient was zero).
  void add(int32_t p) {
    if (!dense_) {
      push(p);
      lowest_ = std::min(lowest_, p);
      return;
    }
    if (p < lowest_) {
      // Words below the range cleared so far are cleared before use.
      const int64_t w = p >> 5, v = w >> 5;
      for (int64_t x = w; x < clear0_; ++x) word0(x) = 0;
      for (int64_t x = v; x < clear1_; ++x) word1(x) = 0;
      clear0_ = std::min(clear0_, w);
      clear1_ = std::min(clear1_, v);
      lowest_ = p;
    }
    set(p);
  }

  // The highest identity of the list, taken out of it; 0 when it is empty.
  int32_t take() {
    if (dense_) return take_dense();
    if (size_ == 0) return 0;
    const int32_t k = pop();
    if (dense_ok_ && size_ >= kDenseMin && size_ < base0_ && size_ * kDenseSpan >= int64_t{k} - lowest_)
      to_bitmap(k);
    return k;
  }

 private:
  static constexpr int64_t kDenseMin = 32;   // list size below which the heap stays
  static constexpr int64_t kDenseSpan = 64;  // identities in range per listed one

  void push(int32_t p) {
    int64_t at = ++size_;
    while (at > 1 && link_(at / 2) < p) {
      link_(at) = link_(at / 2);
      at /= 2;
    }
    link_(at) = p;
  }

  int32_t pop() {
    const int32_t top = link_(1);
    const int32_t last = link_(size_--);
    int64_t at = 1;
    for (;;) {
      int64_t c = 2 * at;
      if (c > size_) break;
      if (c < size_ && link_(c + 1) > link_(c)) ++c;
      if (link_(c) <= last) break;
      link_(at) = link_(c);
      at = c;
    }
    if (size_ > 0) link_(at) = last;
    return top;
  }

  // Bit i of word i/32 marks identity i; bit w of summary word w/32 marks a
  // non-zero word w.  Words are cleared as the range reaches them.
  int32_t& word0(int64_t w) const { return link_(base0_ + w); }
  int32_t& word1(int64_t v) const { return link_(base1_ + v); }

  void set(int32_t p) {
    const int64_t w = p >> 5;
    word0(w) = static_cast<int32_t>(static_cast<uint32_t>(word0(w)) | (1u << (p & 31)));
    word1(w >> 5) = static_cast<int32_t>(static_cast<uint32_t>(word1(w >> 5)) | (1u << (w & 31)));
  }

  // The heap (below base0_) moves into the bitmap; k has just been taken.
  void to_bitmap(int32_t k) {
    dense_ = true;
    clear0_ = lowest_ >> 5;
    clear1_ = clear0_ >> 5;
    for (int64_t x = clear0_; x <= (k >> 5); ++x) word0(x) = 0;
    for (int64_t x = clear1_; x <= (k >> 10); ++x) word1(x) = 0;
    for (int64_t e = 1; e <= size_; ++e)
      if (link_(e) < k) set(link_(e));
    size_ = 0;
    cursor_ = k;
  }

  // Bits 0 to b of a word.
  static uint32_t upto(int64_t b) { return b >= 31 ? ~0u : (1u << (b + 1)) - 1u; }

  int32_t take_dense() {
    const int64_t from = int64_t{cursor_} - 1;
    if (from < lowest_) return 0;
    int64_t w = from >> 5;
    uint32_t bits = static_cast<uint32_t>(word0(w)) & upto(from & 31);
    if (bits == 0) {
      // The next non-zero word below w, by the summary words.
      const int64_t below = w - 1, first = int64_t{lowest_} >> 5;
      if (below < first) return 0;
      int64_t v = below >> 5;
      uint32_t sum = static_cast<uint32_t>(word1(v)) & upto(below & 31);
      while (sum == 0) {
        if (--v < (first >> 5)) return 0;
        sum = static_cast<uint32_t>(word1(v));
      }
      w = v * 32 + 31 - std::countl_zero(sum);
      bits = static_cast<uint32_t>(word0(w));
    }
    const int32_t k = static_cast<int32_t>(w * 32 + 31 - std::countl_zero(bits));
    bits &= ~(1u << (k & 31));
    word0(w) = static_cast<int32_t>(bits);
    if (bits == 0) word1(w >> 5) = static_cast<int32_t>(static_cast<uint32_t>(word1(w >> 5)) & ~(1u << (w & 31)));
    cursor_ = k;
    return k;
  }

  kv::IntView link_;
  int64_t words0_, words1_;  // words of the bitmap (identities 0 to n) and of its summary
  int64_t base1_, base0_;    // link positions of word 0 of each
  bool dense_ok_;            // the link array holds the bitmap above a heap
  bool dense_ = false;
  int64_t size_ = 0;     // identities in the heap
  int32_t lowest_ = 0;   // no listed identity is below it
  int32_t cursor_ = 0;   // the identity taken last (bitmap)
  int64_t clear0_ = 0, clear1_ = 0;  // words from these on are cleared or in use
};

// The parents of identity j as the computations take them: a parent that
// does not precede j is unknown (zkvllin reports it and drops it from the
// contributions).
struct Parents {
  int32_t s, d;
};
Parents computed_parents(kv::IntView ped, int32_t j) {
  const int32_t s = std::max(kv::ped_parent1(ped, j), 0), d = std::max(kv::ped_parent2(ped, j), 0);
  return {s < j ? s : 0, d < j ? d : 0};
}

// Whether identity j has the parents of j - 1 (both fields as given), so
// that its F is that of j - 1 (not with X-linkage or base inbreeding, where
// it can differ).
bool follows_full_sib(const kv::AigOptions& o, kv::IntView ped, int32_t g, int32_t j) {
  return o.xlink <= 0 && o.fgen <= 0 && j - 1 > g && kv::ped_parent1(ped, j - 1) == kv::ped_parent1(ped, j) &&
         kv::ped_parent2(ped, j - 1) == kv::ped_parent2(ped, j);
}

// What the case table and the ancestor list made of one identity.
enum class Found {
  kDone,      // d and F are set
  kFailed,    // the pedigree does not fit the options: the pass stops here
  kAsPrevious  // full sib of the identity before it: F is that one's (d is set)
};

// d_j and F_j of identity j by the case table and, where the table asks for
// it, the ancestor list: d in ar.d(j), F (capped) in ar.f0(j + 1).  cs, cd
// are j's parents as the computations take them (0 unless they precede j);
// w its weights.  list and r are the ancestor list's work (r left at zero).
// A full sib of j - 1 takes F(j - 1) when prev_ready, else the caller does
// that once F(j - 1) is known.  Reads the d and F of j's ancestors only.
Found inbreeding_of(const kv::AigOptions& o, kv::IntView ped, const kv::AigArrays& ar, int32_t g,
                    int32_t j, int32_t cs, int32_t cd, const Weights& w, AncestorList& list,
                    kv::RealView r, bool prev_ready) {
  auto F = [&](int32_t k) -> double& { return ar.f0(int64_t{k} + 1); };
  const bool male = o.xlink > 0 && ar.sex(j) == 1;

  // d_j and F_j by the case table.
  double dj = 0.0, fj = 0.0;
  bool by_list = false;
  auto wrong_sex = [&](int32_t p, int32_t want) { return p > g && ar.sex(p) != want; };
  if (o.ibl == 1) {
    fj = o.dib;
    if (cs > 0 && cs == cd) return Found::kFailed;
    if (cs == 0 && cd == 0) {
      dj = 2.0;
    } else if (cs == 0 || cd == 0) {
      dj = 1.5;
    } else {
      const double f = trace_lines(ped, cs, cd, ar);
      if (f < 0.0) return Found::kFailed;
      dj = 1.0 - f;
    }
  } else if (o.xlink > 0) {
    const int32_t sx = ar.sex(j);
    if (sx != 1 && sx != 2) {
      zkverror("Invalid Sex Code in pedigree field 4", errlev::kError);
      return Found::kFailed;
    }
    if (cs == 0 && cd == 0) {
      dj = male ? 0.5 : 1.0;
    } else if (cd == 0) {
      if (wrong_sex(cs, 1)) return Found::kFailed;
      dj = 0.5;
    } else if (cs == 0 && !male) {
      if (wrong_sex(cd, 2)) return Found::kFailed;
      dj = (3.0 - F(cd)) / 4.0;
    } else {
      if ((cs > 0 && wrong_sex(cs, 1)) || wrong_sex(cd, 2)) return Found::kFailed;
      dj = (1.0 - F(cd)) / 4.0;
      by_list = cs > 0 && cd > 0;
    }
  } else if (cs == 0 && cd == 0) {
    if (o.fgen > 0) {
      fj = fgen_base(ar.fgen(j));
      dj = 1.0 + fj;
    } else {
      dj = 1.0;
    }
  } else if (cd == 0 && o.pself > 0.0) {
    dj = 1.0 - (1.0 + o.pself * o.pself) / 4.0 * (1.0 + F(cs));
    fj = o.pself * (1.0 + F(cs)) / 2.0;
  } else if (o.fgen > 0) {
    dj = 0.5 - (F(cs) + F(cd)) / 4.0;
    if (cs == 0 || cd == 0) {
      const int m = static_cast<int>(ar.fgen(j));
      fj = m >= 1 ? 1.0 - std::ldexp(1.0, -std::min(m, 1000)) : ar.fgen(j);
      dj += fj;
    } else {
      by_list = true;
    }
  } else if (o.mgs == 1 && o.p > 0.0) {
    if (cs > 0 && cd > 0) {
      dj = 1.0 - (1.0 + F(cs)) / 4.0 - (1.0 + F(cd)) * o.p * o.p;
      by_list = true;
    } else {
      dj = 1.0;
      fj = o.dib;
    }
  } else {
    dj = o.mgs == 1 ? (11.0 - F(cd) - 4.0 * F(cs)) / 16.0 : 0.5 - (F(cs) + F(cd)) / 4.0;
    if (cs > 0 && cd > 0)
      by_list = true;
    else
      fj = o.dib;
  }
  ar.d(j) = dj;

  // Inbreeding by the ancestor list.
  if (by_list) {
    if (follows_full_sib(o, ped, g, j)) {
      if (!prev_ready) return Found::kAsPrevious;
      fj = F(j - 1);
    } else {
      double sum = o.p > 0.0 ? -0.5 - o.p : (male ? -0.5 : -1.0);
      // An identity waits in the list while its coefficient is non-zero,
      // and once taken it is never entered again (parents are below
      // their offspring).
      auto addr = [&](int32_t p, double c) {
        if (r(p) == 0.0) list.add(p);
        r(p) += c;
      };
      r(j) = 1.0;
      list.start(j);
      for (int32_t k; (k = list.take()) != 0;) {
        const double rk = r(k);
        int32_t ks = k == j ? cs : std::max(kv::ped_parent1(ped, k), 0);
        int32_t kd = k == j ? cd : std::max(kv::ped_parent2(ped, k), 0);
        if (ks >= k) ks = 0;
        if (kd >= k) kd = 0;
        if (ks > 0 && ks == kd && o.mgs == 0) {
          addr(ks, rk);
        } else {
          const Weights wk = k == j ? w : weights_of(o, ped, ar, k, g);
          if (ks > 0 && wk.w1 != 0.0) addr(ks, rk * wk.w1);
          if (kd > 0 && wk.w2 != 0.0) addr(kd, rk * wk.w2);
        }
        sum += rk * rk * ar.d(k);
        r(k) = 0.0;
      }
      fj = sum;
      if (o.fgen > 0) {
        const int m = static_cast<int>(ar.fgen(j));
        if (m >= 1) {
          for (int i = 0; i < m && i < 1000; ++i) fj = (fj + 1.0) / 2.0;
        } else {
          fj = std::max(sum, ar.fgen(j));
        }
        dj = dj - sum + (1.0 - 2.0 * o.p) * fj;
        ar.d(j) = dj;
      }
    }
  }
  F(j) = std::min(fj, kv::kAigMaxInbreeding);
  return Found::kDone;
}

// The inbreeding pass on threads: d and F of identities g+1..n (as
// inbreeding_of leaves them) by threads that take identities a few at a
// time, each with an ancestor list of its own.  An identity is computed
// once its parents are (and, for a full sib taking F of the identity
// before it, that one), which makes every ancestor's d and F ready.  The
// identities are handed out by generation level (one above the parents'
// highest; no known parents and groups below level 1), ascending within a
// level, so that a thread seldom waits, and every identity waited for was
// handed out before: a thread takes its identities in order and waits only
// for earlier ones.  Every identity is computed as the serial pass does,
// with the same sums in the same order, whatever the thread count.
// Returns false, with nothing computed, when the pedigree has too few
// identities per level for threads to pay, or the work arrays cannot be had.
bool inbreeding_by_levels(const kv::AigOptions& o, kv::IntView ped, const kv::AigArrays& ar, int32_t g,
                          int32_t n, int threads) {
  try {
    // 1. Levels, and the identities of each in ascending order.
    std::vector<int32_t> level(static_cast<size_t>(n) + 1, 0);
    int32_t top = 0;
    for (int32_t j = g + 1; j <= n; ++j) {
      const Parents p = computed_parents(ped, j);
      int32_t lv = 1 + std::max(level[size_t(p.s)], level[size_t(p.d)]);
      if (follows_full_sib(o, ped, g, j)) lv = std::max(lv, level[size_t(j - 1)]);
      level[size_t(j)] = lv;
      top = std::max(top, lv);
    }
    if (int64_t{n - g} < kv::kAigLevelWidth * int64_t{top}) return false;
    std::vector<int32_t> first(static_cast<size_t>(top) + 2, 0), order(static_cast<size_t>(n - g));
    for (int32_t j = g + 1; j <= n; ++j) ++first[size_t(level[size_t(j)]) + 1];
    for (int32_t lv = 1; lv <= top; ++lv) first[size_t(lv) + 1] += first[size_t(lv)];
    for (int32_t j = g + 1; j <= n; ++j) order[size_t(first[size_t(level[size_t(j)])]++)] = j;
    // 2. Each thread's ancestor list and coefficients; the identities done
    //    (unknown parents and groups from the start).
    std::vector<std::vector<int32_t>> links(static_cast<size_t>(threads));
    std::vector<std::vector<double>> coefs(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      links[size_t(t)].assign(static_cast<size_t>(n), 0);
      coefs[size_t(t)].assign(static_cast<size_t>(n), 0.0);
    }
    std::vector<std::atomic<uint8_t>> done(static_cast<size_t>(n) + 1);
    for (int32_t k = 0; k <= n; ++k) done[size_t(k)].store(k <= g ? 1 : 0, std::memory_order_relaxed);
    auto wait_for = [&](int32_t k) {
      for (int spins = 0; done[size_t(k)].load(std::memory_order_acquire) == 0; ++spins)
        if (spins >= 64) std::this_thread::yield();  // its thread may be waiting for a core
    };

    // 3. The identities, a few at a time.
    constexpr int64_t kTake = 8;
    const int64_t total = n - g;
    std::atomic<int64_t> next{0};
#pragma omp parallel num_threads(threads)
    {
      const int t = omp_get_thread_num();
      AncestorList list(kv::IntView(links[size_t(t)].data(), n, "ancestor list"), n);
      const kv::RealView r(coefs[size_t(t)].data(), n, "ancestor coefficients");
      for (int64_t from; (from = next.fetch_add(kTake, std::memory_order_relaxed)) < total;) {
        for (int64_t i = from; i < std::min(from + kTake, total); ++i) {
          const int32_t j = order[size_t(i)];
          const Parents p = computed_parents(ped, j);
          wait_for(p.s);
          wait_for(p.d);
          const Weights w = weights_of(o, ped, ar, j, g);
          if (inbreeding_of(o, ped, ar, g, j, p.s, p.d, w, list, r, false) == Found::kAsPrevious) {
            wait_for(j - 1);
            ar.f0(int64_t{j} + 1) = std::min(ar.f0(j), kv::kAigMaxInbreeding);
          }
          done[size_t(j)].store(1, std::memory_order_release);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

void zkvaig(const kv::RowListStore& st, int32_t n, int64_t& nused, double& logdet,
            const kv::AigOptions& o, kv::IntView ped, int32_t& g, const kv::AigArrays& ar,
            int32_t& status) {
  status = 0;
  const int64_t lim = st.nodes();
  auto F = [&](int32_t k) -> double& { return ar.f0(int64_t{k} + 1); };

  // Set-up.
  for (int32_t k = 1; k <= n; ++k) {
    ar.diag(k) = 0.0;
    ar.r(k) = 0.0;
    ar.d(k) = 0.0;
    ar.link(k) = 0;
  }
  F(0) = -1.0;
  logdet = 0.0;
  nused = 0;
  if (n > lim) {
    status = g + 1;
    return;
  }
  for (int32_t h = 1; h <= g; ++h) {
    F(h) = -1.0;
    start_row(st, h, o.v > 0.0 ? o.v : 0.0);
    if (o.v <= 0.0 && ar.fgen.size() >= h) ar.fgen(h) = 1.0;
  }
  if (o.v > 0.0 && g > 0) logdet = -g * std::log(o.v);
  if (o.debug)
    units::write_line(units::kLog, list("ZKVAIG") + list(st.capacity) + list("#IDs=") + list(n) +
                                       list(" Pself=") + list(o.pself) + list(" MGS BeeP") +
                                       list(o.mgs) + list(o.p) + list(" IBL,DIB,METH") +
                                       list(o.ibl) + list(o.dib) + list(o.meth) + list("Group=") +
                                       list(g) + list(" Xlink=") + list(o.xlink));
  nused = n;
  AncestorList list(ar.link, n);
  // The mates' elements wait at the top of the store when it has room for
  // them beside the most the pass can take (a new node for each of three
  // elements per individual); otherwise each is added as it comes.
  MateElements mates{lim, lim + 1};
  const bool keep = lim <= INT32_MAX && lim - n >= 4 * int64_t{n - g} && ar.link.size() >= n && ar.r.size() >= n;
  kv::StageProgress progress(o.progress, "Forming the A-inverse", n, "identities");

  // d and F of a large pedigree on threads first, where no identity can
  // stop the pass (inbred lines and X-linkage can, and so can an identity
  // without a sire below groups); the pass below then adds the
  // contributions in identity order.
  bool computed = false;
  if (const int threads = omp_get_max_threads();
      threads > 1 && !omp_in_parallel() && n - g >= kv::seam::aig_threaded_from && o.ibl != 1 && o.xlink <= 0) {
    bool sires = true;
    for (int32_t j = g + 1; j <= n && g > 0; ++j) sires = sires && kv::ped_parent1(ped, j) > 0;
    computed = sires && inbreeding_by_levels(o, ped, ar, g, n, threads);
    if (computed) ++kv::seam::aig_threaded_passes;
  }

  for (int32_t j = g + 1; j <= n; ++j) {
    progress.at(j - 1);
    start_row(st, j, 0.0);
    int32_t s = std::max(kv::ped_parent1(ped, j), 0);
    int32_t dm = std::max(kv::ped_parent2(ped, j), 0);
    if (g > 0 && s == 0) {
      status = j;
      return;
    }
    if (std::max(s, dm) > j) zkverror("Pedigree not sorted properly, Use !SORT", errlev::kError);
    const Weights w = weights_of(o, ped, ar, j, g);
    if (!computed) {
      const Parents p = computed_parents(ped, j);
      ar.link(j) = 0;
      if (inbreeding_of(o, ped, ar, g, j, p.s, p.d, w, list, ar.r, true) == Found::kFailed) {
        status = j;
        return;
      }
    }

    // Store the diagonal and the contributions.
    ar.diag(j) = 1.0 + F(j);
    const double dc = std::max(ar.d(j), kv::kAigSmallVariance);
    logdet += std::log(dc);
    if (!contribute(st, nused, j, s, dm, w.w1, w.w2, 1.0 / dc, o.mgs, keep ? &mates : nullptr)) {
      status = j;
      return;
    }
  }
  if (keep && !add_mates(st, nused, mates, ar.link, ar.r, n)) {
    status = n;
    return;
  }

  // Empty groups and groups mated with groups.
  if (o.v > 0.0) return;
  const int32_t groups = g;
  int32_t last = 0;
  for (int32_t h = 1; h <= groups; ++h) {
    if (st.col(h) < h) {
      zkverror("Possible error in genetic group pedigree.", errlev::kNotice);
      const int64_t count = std::llround(4.0 * st.value(h));
      units::write_line(units::kListing, kv::ffmt::I(count, 7) + " direct progeny of groups " +
                                             kv::ffmt::I0(st.col(h)) + " and " + kv::ffmt::I0(h));
      continue;
    }
    if (st.value(h) != 0.0) continue;
    if (o.v < 0.0) {
      --g;
    } else if (h > last + 2) {
      int64_t k = h;
      for (int32_t c = last + 1; c <= h - 1; ++c) {
        k = add_from(st, h, k, c, 1.0, nused, lim);
        if (k == 0) {
          status = h;
          return;
        }
      }
      g -= 2;
      zkverror("Empty Genetic Group " + kv::ffmt::I0(h) + " generated a Constraint", errlev::kNotice);
      last = h;
    } else {
      zkvcormsg(" Empty Genetic Group " + kv::ffmt::I0(h), 1);
      --g;
    }
  }
}

// ---------------------------------------------------------------------------
// zkvaip

int64_t zkvaip(kv::RealView values, kv::IntView rows, const kv::RowListStore& st,
               kv::RealView wval, kv::IntView wint, int32_t n, int32_t choice, kv::RealView v,
               kv::RealView w, double b) {
  if (v.size() >= n && w.size() >= n)
    for (int32_t i = 1; i <= n; ++i) w(i) = v(i) - b < 1e-9 ? 0.0 : v(i) - b;
  int64_t nel = 0;
  for (int32_t r = 1; r <= n; ++r) {
    wint(r) = static_cast<int32_t>(nel);
    int64_t k = r, last = r;
    while (k != 0) {
      ++nel;
      wval(nel) = st.value(k);
      wint(n + nel) = st.col(k);
      last = k;
      k = st.next(k);
    }
    if (st.col(last) != r)
      units::write_line(units::kScreen, list("AINVOR") + list(r) + list(nel) +
                                            list(st.next(last)) + list(st.col(last)));
  }
  if (choice % 2 == 1)
    for (int64_t e = 1; e <= nel; ++e) values(e) = wval(e);
  if (choice == 2 || choice == 3)
    for (int64_t e = 1; e <= n + nel; ++e) rows(e) = wint(e);
  return nel;
}

// ---------------------------------------------------------------------------
// reduceai

namespace {

struct PoolNode {
  int32_t col;
  int32_t next;
  double value;
};
static_assert(sizeof(PoolNode) == 16);

// The working pool of reduceai: rows as in the row-list store, growing with
// the fill-in.
class Pool {
 public:
  std::vector<PoolNode> v;  // v[0] unused: nodes are numbered from 1
  // Adds value to (r, c) walking from node k of row r; returns the node
  // holding c.  Growth failure throws std::bad_alloc, caught by reduceai.
  int64_t add(int64_t k, int32_t c, double value) {
    while (v[k].col < c) k = v[k].next;
    if (v[k].col == c) {
      v[k].value += value;
      return k;
    }
    const PoolNode moved = v[k];
    v.push_back(moved);
    const int64_t t = static_cast<int64_t>(v.size()) - 1;
    if (t > INT32_MAX) throw std::bad_alloc();
    v[k] = PoolNode{c, static_cast<int32_t>(t), value};
    return k;
  }
};

}  // namespace

int32_t reduceai(kv::IntView ped, kv::RealView values, int64_t& nnz, kv::IntView rows, int32_t& n,
                 double& logdet, kv::IntView new_of, kv::IntView old_of) {
  const int32_t nn = n;
  // 3. New numbering: kept identities 1..m in input order; absorbed ones
  //    n, n-1, ... in input order.
  int32_t m = 0;
  for (int32_t k = 1; k <= nn; ++k)
    if (kv::ped_mark(ped, k) == 1) ++m;
  {
    int32_t kept = 0, gone = nn + 1;
    for (int32_t k = 1; k <= nn; ++k) {
      new_of(k) = kv::ped_mark(ped, k) == 1 ? ++kept : --gone;
      old_of(new_of(k)) = k;
    }
  }

  Pool pool;
  double ld = logdet;
  try {
    // 1-2. Row heads.
    pool.v.reserve(static_cast<size_t>(nn + nnz + 1));
    pool.v.resize(static_cast<size_t>(nn) + 1);
    for (int32_t r = 1; r <= nn; ++r) pool.v[r] = PoolNode{r, 0, 0.0};
    // 4. Copy the elements under the new numbers.
    for (int32_t r = 1; r <= nn; ++r) {
      const int64_t from = int64_t{rows(r)} + 1;
      const int64_t to = r < nn ? int64_t{rows(r + 1)} : nnz;
      for (int64_t e = from; e <= to; ++e) {
        const int32_t a = new_of(r), b = new_of(rows(nn + e));
        pool.add(std::max(a, b), std::min(a, b), values(e));
      }
    }
    // 5. Absorb from the highest new number down.
    std::vector<int32_t> cols;
    std::vector<double> xs;
    for (int32_t t = nn; t > m; --t) {
      cols.clear();
      xs.clear();
      int64_t k = t;
      while (pool.v[k].col != t) {
        cols.push_back(pool.v[k].col);
        xs.push_back(pool.v[k].value);
        k = pool.v[k].next;
      }
      const double u = pool.v[k].value;
      if (!(u > 0.0)) {
        zkverror("Reduced A inverse: pivot of identity " + std::to_string(old_of(t)) +
                     " is not positive", errlev::kError);
        return 2;
      }
      ld += std::log(u);
      for (size_t i = 0; i < cols.size(); ++i) {
        const double xi = xs[i] / u;
        int64_t at = cols[i];
        for (size_t jj = 0; jj <= i; ++jj) at = pool.add(at, cols[jj], -xi * xs[jj]);
      }
    }
  } catch (const std::bad_alloc&) {
    const std::string msg = " Warning: Failed to ALLOCATE  space to REDUCE the A inverse";
    units::write_line(units::kListing, msg);
    units::write_line(units::kScreen, msg);
    return 1;
  }

  // 6. Rows 1..m back into the compressed arrays, when they have room for
  //    the fill-in.
  int64_t nel = 0;
  for (int32_t r = 1; r <= m; ++r)
    for (int64_t k = r; k != 0; k = pool.v[k].next) ++nel;
  if (nel > values.size() || m + nel > rows.size()) {
    zkverror("Reduced A inverse: " + std::to_string(nel) + " elements do not fit in the " +
                 std::to_string(std::min(values.size(), rows.size() - m)) + " places of the full one", errlev::kError);
    return 3;
  }
  int64_t e = 0;
  for (int32_t r = 1; r <= m; ++r) {
    rows(r) = static_cast<int32_t>(e);
    for (int64_t k = r; k != 0; k = pool.v[k].next) {
      ++e;
      values(e) = pool.v[k].value;
      rows(m + e) = pool.v[k].col;
    }
  }
  n = m;
  nnz = nel;
  logdet = ld;
  return 0;
}
