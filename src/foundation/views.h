// 1-based views and fixed arrays.
//
// The analysis indexes its arrays from 1, as the formulas it implements do,
// and keeps every large array as a slice of the one workspace.  These types
// let the code write a(i) and a(i, j) exactly as the formulas stand.
// Builds other than release check every index (KV_CHECK_BOUNDS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kv {

[[noreturn]] inline void bounds_failure(const char* what, int64_t index, int64_t extent) {
  std::fprintf(stderr, "kavrel: index %lld outside %s of extent %lld\n",
               static_cast<long long>(index), what, static_cast<long long>(extent));
  std::abort();
}

#if defined(KV_CHECK_BOUNDS)
#define KV_BOUNDS(name, i, n)                                         \
  do {                                                                \
    if ((i) < 1 || (i) > (n)) ::kv::bounds_failure((name), (i), (n)); \
  } while (0)
#else
#define KV_BOUNDS(name, i, n) \
  do {                        \
  } while (0)
#endif

// Non-owning 1-based view of n elements starting at p.
template <class T>
class View1 {
 public:
  View1() = default;
  View1(T* p, int64_t n, const char* name = "view") : p_(p), n_(n), name_(name) {}
  T& operator()(int64_t i) const {
    KV_BOUNDS(name_, i, n_);
    return p_[i - 1];
  }
  T* data() const { return p_; }
  int64_t size() const { return n_; }
  // The view from element i on (1-based), of length len (default: to the end).
  View1 sub(int64_t i, int64_t len = -1) const {
    if (len < 0) len = n_ - i + 1;
#if defined(KV_CHECK_BOUNDS)
    if (len > 0) {
      KV_BOUNDS(name_, i, n_);
      KV_BOUNDS(name_, i + len - 1, n_);
    }
#endif
    return View1(p_ + (i - 1), len, name_);
  }
  T* begin() const { return p_; }
  T* end() const { return p_ + n_; }

 private:
  T* p_ = nullptr;
  int64_t n_ = 0;
  const char* name_ = "view";
};

using RealView = View1<double>;
using IntView = View1<int32_t>;
using Int64View = View1<int64_t>;

// A 1-based array of pairs of 32-bit integers: element k holds the fields
// (1, k) and (2, k), stored next to each other.  The node pairs of the sparse
// rows (column, next) and the ordering's work arrays have this layout.
struct PairView {
  IntView w;  // 2 * size() integers
  int32_t& operator()(int f, int64_t k) const { return w(2 * (k - 1) + f); }
  int64_t size() const { return w.size() / 2; }
};

// Fixed-size 1-based array of a data block.
template <class T, int64_t N>
struct Fixed1 {
  T v[N]{};
  T& operator()(int64_t i) {
    KV_BOUNDS("fixed array", i, N);
    return v[i - 1];
  }
  const T& operator()(int64_t i) const {
    KV_BOUNDS("fixed array", i, N);
    return v[i - 1];
  }
  T* data() { return v; }
  const T* data() const { return v; }
  static constexpr int64_t size() { return N; }
  View1<T> view() { return View1<T>(v, N, "fixed array"); }
  void fill(const T& x) {
    for (auto& e : v) e = x;
  }
};

// Fixed-size two-dimensional array, stored column by column, indexed a(i, j) from 1.
template <class T, int64_t R, int64_t C>
struct Fixed2 {
  T v[R * C]{};
  T& operator()(int64_t i, int64_t j) {
    KV_BOUNDS("fixed table row", i, R);
    KV_BOUNDS("fixed table column", j, C);
    return v[(j - 1) * R + (i - 1)];
  }
  const T& operator()(int64_t i, int64_t j) const {
    KV_BOUNDS("fixed table row", i, R);
    KV_BOUNDS("fixed table column", j, C);
    return v[(j - 1) * R + (i - 1)];
  }
  T* data() { return v; }
  static constexpr int64_t rows() { return R; }
  static constexpr int64_t cols() { return C; }
  void fill(const T& x) {
    for (auto& e : v) e = x;
  }
};

// Storage for Grow1.  New elements are zero, as value-initialisation makes
// them, but the zeros come from calloc: a large block is fresh pages from
// the system, which are zero without being touched.  A pool sized for a big
// workspace request therefore costs only the memory that is used, and a
// request the machine cannot hold fails at the allocation instead of the
// process being killed while the pool is cleared.
// True when a value-initialised U is all zero bytes (a node of numbers with
// zero initialisers): such elements need not be written at all in memory
// that calloc gave.
template <class U>
bool zero_when_made() {
  if constexpr (!std::is_trivially_copyable_v<U> || !std::is_trivially_destructible_v<U>) {
    return false;
  } else {
    static const bool zero = [] {
      alignas(U) unsigned char buf[sizeof(U)] = {};
      ::new (static_cast<void*>(buf)) U();
      for (unsigned char b : buf)
        if (b != 0) return false;
      return true;
    }();
    return zero;
  }
}

template <class T>
struct ZeroPageAllocator {
  using value_type = T;
  ZeroPageAllocator() = default;
  template <class U>
  ZeroPageAllocator(const ZeroPageAllocator<U>&) {}
  T* allocate(size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  // An element made without arguments: the zeros calloc gave are its value
  // when a made element is all zero bytes (Grow1 keeps the storage beyond
  // its size zero); other types are value-initialised.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      if (zero_when_made<U>()) return;
      ::new (static_cast<void*>(p)) U();
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
  template <class U>
  bool operator==(const ZeroPageAllocator<U>&) const { return true; }
};

// Growable 1-based storage (node pools, iteration lists).  Growth failure is
// reported to the caller by grow() returning false, never by an exception.
template <class T>
class Grow1 {
 public:
  T& operator()(int64_t i) {
    KV_BOUNDS("growable array", i, static_cast<int64_t>(v_.size()));
    return v_[static_cast<size_t>(i - 1)];
  }
  const T& operator()(int64_t i) const {
    KV_BOUNDS("growable array", i, static_cast<int64_t>(v_.size()));
    return v_[static_cast<size_t>(i - 1)];
  }
  int64_t size() const { return static_cast<int64_t>(v_.size()); }
  T* data() { return v_.data(); }
  bool grow(int64_t n) {
    try {
      // Elements given up are cleared, so that the storage beyond the size
      // stays as calloc gave it for a later growth.
      if (zero_when_made<T>() && n >= 0 && static_cast<size_t>(n) < v_.size())
        std::memset(static_cast<void*>(v_.data() + n), 0, (v_.size() - static_cast<size_t>(n)) * sizeof(T));
      v_.resize(static_cast<size_t>(n));
      return true;
    } catch (...) {
      return false;
    }
  }
  void release() {
    std::vector<T, ZeroPageAllocator<T>>().swap(v_);
  }

 private:
  std::vector<T, ZeroPageAllocator<T>> v_;
};

}  // namespace kv
