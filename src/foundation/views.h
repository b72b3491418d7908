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
  // Field f of the elements for an inner loop: field(f)[k] is (f, k), read
  // through a pointer held by value (no bounds check, and no reload of the
  // view after every store).
  struct Field {
    const int32_t* p;  // (f, k) at p[2 k]
    int32_t operator[](int64_t k) const { return p[2 * k]; }
  };
  Field field(int f) const { return {w.data() + (f - 3)}; }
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

// Growable 1-based storage (node pools, iteration lists).  Growth failure is
// reported to the caller by grow() returning false, never by an exception.
// Growth copies the elements the owner says are in use and leaves the new
// ones uninitialised: a pool of millions of nodes is never zero-filled, its
// owner sets the nodes it uses (types that need a constructor to be valid,
// such as blank texts, are still constructed).
template <class T>
class Grow1 {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "growable storage is copied as raw bytes");

 public:
  Grow1() = default;
  Grow1(const Grow1&) = delete;
  Grow1& operator=(const Grow1&) = delete;
  ~Grow1() { std::free(p_); }

  T& operator()(int64_t i) {
    KV_BOUNDS("growable array", i, n_);
    return p_[i - 1];
  }
  const T& operator()(int64_t i) const {
    KV_BOUNDS("growable array", i, n_);
    return p_[i - 1];
  }
  int64_t size() const { return n_; }
  T* data() { return p_; }
  // Makes the storage n elements long, keeping elements 1..keep (all that
  // fit when keep is negative).  False, with nothing changed, when the
  // storage cannot be had.
  bool grow(int64_t n, int64_t keep = -1) {
    if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX / sizeof(T)) return false;
    if (keep < 0 || keep > n_) keep = n_;
    if (keep > n) keep = n;
    T* q = n > 0 ? static_cast<T*>(std::malloc(static_cast<size_t>(n) * sizeof(T))) : nullptr;
    if (n > 0 && q == nullptr) return false;
    if (keep > 0) std::memcpy(q, p_, static_cast<size_t>(keep) * sizeof(T));
    if constexpr (!std::is_aggregate_v<T> && !std::is_trivially_default_constructible_v<T>)
      for (int64_t i = keep; i < n; ++i) new (q + i) T();
    std::free(p_);
    p_ = q;
    n_ = n;
    return true;
  }
  void release() {
    std::free(p_);
    p_ = nullptr;
    n_ = 0;
  }

 private:
  T* p_ = nullptr;
  int64_t n_ = 0;
};

}  // namespace kv
