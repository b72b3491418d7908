// Index sorts: quicksort on the index vector down to ranges of nine items,
// then one straight insertion pass over the whole vector.
//
// Each member supplies a key policy: gt(x, y) and lt(x, y) compare the keys of
// items x and y; set_pivot, pivot_gt, below_pivot and above_pivot compare with
// the pivot key, which the text sort keeps in a holder of 60 characters.  The
// steps, and so the order of equal keys, are fixed: callers and tests rely on
// them.
#include "foundation/sorts.h"

#include <cassert>
#include <cstring>
#include <utility>

namespace {

constexpr int32_t kThreshold = 9;  // ranges this short are left to the insertion pass
constexpr int kStack = 31;         // pending ranges; the smaller part is done first

// Pivot comparisons that are plain key comparisons.
template <class Derived>
struct PlainPivot {
  int32_t t = 0;
  void set_pivot(int32_t item) { t = item; }
  bool pivot_gt(int32_t y) const { return self().gt(t, y); }
  bool below_pivot(int32_t x) const { return self().lt(x, t); }
  bool above_pivot(int32_t x) const { return self().gt(x, t); }
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

template <class T>
struct ScalarKeys : PlainPivot<ScalarKeys<T>> {
  const T* k;
  explicit ScalarKeys(const T* keys) : k(keys) {}
  bool gt(int32_t x, int32_t y) const { return k[x - 1] > k[y - 1]; }
  bool lt(int32_t x, int32_t y) const { return k[x - 1] < k[y - 1]; }
};

struct PairKeys : PlainPivot<PairKeys> {
  const double* k;
  explicit PairKeys(const double* keys) : k(keys) {}
  double first(int32_t i) const { return k[2 * (i - 1)]; }
  double second(int32_t i) const { return k[2 * (i - 1) + 1]; }
  bool gt(int32_t x, int32_t y) const {
    if (second(x) != second(y)) return second(x) > second(y);
    return first(x) > first(y);
  }
  bool lt(int32_t x, int32_t y) const {
    if (second(x) != second(y)) return second(x) < second(y);
    return first(x) < first(y);
  }
};

struct ColumnKeys : PlainPivot<ColumnKeys> {
  const double* d;
  int64_t c, m;
  ColumnKeys(const double* data, int32_t col, int32_t ld) : d(data), c(col), m(ld) {}
  double key(int32_t i) const { return d[(i - 1) * m + (c - 1)]; }
  bool gt(int32_t x, int32_t y) const { return key(x) > key(y); }
  bool lt(int32_t x, int32_t y) const { return key(x) < key(y); }
};

// Texts: unsigned byte order.  The pivot text is copied into 60 characters,
// so comparisons with it look at no more than that.
struct TextKeys {
  static constexpr int32_t kHolder = 60;
  const char* k;
  int32_t len;
  int32_t plen;
  char pivot[kHolder];
  TextKeys(const char* keys, int32_t l) : k(keys), len(l), plen(l < kHolder ? l : kHolder) {}
  const char* key(int32_t i) const { return k + static_cast<int64_t>(i - 1) * len; }
  bool gt(int32_t x, int32_t y) const { return std::memcmp(key(x), key(y), len) > 0; }
  bool lt(int32_t x, int32_t y) const { return std::memcmp(key(x), key(y), len) < 0; }
  void set_pivot(int32_t item) { std::memcpy(pivot, key(item), plen); }
  bool pivot_gt(int32_t y) const { return std::memcmp(pivot, key(y), plen) > 0; }
  bool below_pivot(int32_t x) const { return std::memcmp(key(x), pivot, plen) < 0; }
  bool above_pivot(int32_t x) const { return std::memcmp(key(x), pivot, plen) > 0; }
};

// Runs of 8-byte words compared byte by byte in storage order.
struct WordRunKeys : PlainPivot<WordRunKeys> {
  const unsigned char* d;
  int64_t nwords;
  const int32_t* pos;
  WordRunKeys(const void* data, int64_t n, const int32_t* positions)
      : d(static_cast<const unsigned char*>(data)), nwords(n), pos(positions) {}
  // The run at word a is greater than the run at word b.
  bool agtb(int64_t a, int64_t b) const {
    if (a == b) return false;
    for (int64_t k = 0; a + k <= nwords && b + k <= nwords; ++k) {
      int c = std::memcmp(d + 8 * (a + k - 1), d + 8 * (b + k - 1), 8);
      if (c != 0) return c > 0;
    }
    return false;
  }
  bool gt(int32_t x, int32_t y) const { return agtb(pos[x - 1], pos[y - 1]); }
  bool lt(int32_t x, int32_t y) const { return agtb(pos[y - 1], pos[x - 1]); }
};

template <class Keys>
void index_sort(int32_t n, int32_t* index, Keys keys) {
  if (n < 1) return;
  auto ix = [index](int32_t i) -> int32_t& { return index[i - 1]; };

  for (int32_t i = 1; i <= n; ++i) ix(i) = i;

  if (n > kThreshold) {
    int32_t stack_l[kStack], stack_r[kStack];
    int top = 0;
    int32_t l = 1, r = n;
    for (;;) {
      // Median of three: left, middle and right in order, the middle one the pivot.
      int32_t p = (l + r) / 2;
      if (keys.gt(ix(l), ix(p))) std::swap(ix(l), ix(p));
      int32_t t = ix(p);
      keys.set_pivot(t);
      if (keys.pivot_gt(ix(r))) {
        if (keys.gt(ix(l), ix(r))) {
          ix(p) = ix(l);
          ix(l) = ix(r);
        } else {
          ix(p) = ix(r);
        }
        ix(r) = t;
        t = ix(p);
        keys.set_pivot(t);
      }

      // Partition around the pivot key; the ends act as sentinels.
      int32_t i = l, j = r;
      for (;;) {
        do ++i; while (keys.below_pivot(ix(i)));
        do --j; while (keys.above_pivot(ix(j)));
        if (i >= j) break;
        std::swap(ix(i), ix(j));
      }

      // Go on with the smaller part and push the larger one.
      if (r - j >= i - l && i - l > kThreshold) {
        assert(top < kStack);
        stack_l[top] = j + 1;
        stack_r[top] = r;
        ++top;
        r = i - 1;
      } else if (i - l > r - j && r - j > kThreshold) {
        assert(top < kStack);
        stack_l[top] = l;
        stack_r[top] = i - 1;
        ++top;
        l = j + 1;
      } else if (r - j > kThreshold) {
        l = j + 1;
      } else if (i - l > kThreshold) {
        r = i - 1;
      } else if (top > 0) {
        --top;
        l = stack_l[top];
        r = stack_r[top];
      } else {
        break;
      }
    }
  }

  // Straight insertion finishes the short ranges.
  for (int32_t i = 2; i <= n; ++i) {
    if (!keys.gt(ix(i - 1), ix(i))) continue;
    int32_t h = ix(i);
    int32_t p = i - 1;
    do {
      ix(p + 1) = ix(p);
      --p;
    } while (p > 0 && keys.gt(ix(p), h));
    ix(p + 1) = h;
  }
}

}  // namespace

void sortix(int32_t n, const int32_t* keys, int32_t* index) {
  index_sort(n, index, ScalarKeys<int32_t>(keys));
}

void sortrx(int32_t n, const float* keys, int32_t* index) {
  index_sort(n, index, ScalarKeys<float>(keys));
}

void sortd1(int32_t n, const double* keys, int32_t* index) {
  index_sort(n, index, ScalarKeys<double>(keys));
}

void sortd2(int32_t n, const double* keys, int32_t* index) {
  index_sort(n, index, PairKeys(keys));
}

void sortd3(int32_t n, int32_t c, int32_t m, const double* data, int32_t* index) {
  index_sort(n, index, ColumnKeys(data, c, m));
}

void sortax(int32_t n, const char* keys, int32_t len, int32_t* index) {
  index_sort(n, index, TextKeys(keys, len));
}

void sortav(int32_t n, const void* data, int64_t nwords, const int32_t* positions,
            int32_t* index) {
  index_sort(n, index, WordRunKeys(data, nwords, positions));
}
