// The plain A-inverse of the pedigree benchmarks: inbreeding by ancestor
// lists kept in a heap (Meuwissen and Luo), then Henderson's rules into a
// triplet list sorted into compressed rows.  The peer the kernels and the
// pedigree line are timed against.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <queue>
#include <tuple>
#include <vector>

#include "benchclock.h"

namespace {

struct Output {
  std::vector<double> f, val;
  std::vector<int32_t> idx;
  int64_t nnz = 0;
  double t_pass = 0, t_rows = 0, logdet = 0;
};

// Plain: Meuwissen and Luo with a heap of ancestors, then Henderson's rules.
Output run_plain(const std::vector<int32_t>& ped, int32_t n) {
  Output out;
  auto sire = [&](int32_t k) { return k > 0 ? ped[3 * int64_t(k) - 2] : 0; };
  auto dam = [&](int32_t k) { return k > 0 ? ped[3 * int64_t(k) - 1] : 0; };
  auto t0 = Clock::now();
  std::vector<double> f(n + 1, 0.0), d(n + 1, 0.0), l(n + 1, 0.0);
  f[0] = -1.0;
  std::priority_queue<int32_t> heap;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t s = sire(i), dm = dam(i);
    d[i] = 0.5 - 0.25 * (f[s] + f[dm]);
    if (s == 0 || dm == 0) {
      f[i] = 0.0;
      continue;
    }
    double fi = -1.0;
    l[i] = 1.0;
    heap.push(i);
    while (!heap.empty()) {
      const int32_t k = heap.top();
      heap.pop();
      while (!heap.empty() && heap.top() == k) heap.pop();
      const int32_t ks = sire(k), kd = dam(k);
      if (ks > 0) {
        heap.push(ks);
        l[ks] += 0.5 * l[k];
      }
      if (kd > 0) {
        heap.push(kd);
        l[kd] += 0.5 * l[k];
      }
      fi += l[k] * l[k] * d[k];
      l[k] = 0.0;
    }
    f[i] = fi;
  }
  out.t_pass = since(t0);
  out.f.assign(f.begin() + 1, f.end());

  t0 = Clock::now();
  std::vector<std::tuple<int32_t, int32_t, double>> t;
  t.reserve(6 * static_cast<size_t>(n));
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t s = sire(i), dm = dam(i);
    const double a = 1.0 / d[i];
    t.emplace_back(i, i, a);
    for (int32_t p : {s, dm})
      if (p > 0) {
        t.emplace_back(p, p, a / 4);
        t.emplace_back(i, p, -a / 2);
      }
    if (s > 0 && dm > 0) t.emplace_back(std::max(s, dm), std::min(s, dm), a / 4);
  }
  std::sort(t.begin(), t.end(), [](const auto& x, const auto& y) {
    return std::get<0>(x) != std::get<0>(y) ? std::get<0>(x) < std::get<0>(y) : std::get<1>(x) < std::get<1>(y);
  });
  out.idx.assign(n, 0);
  int32_t row = 0, col = 0;
  for (const auto& [r, c, v] : t) {
    if (r == row && c == col) {
      out.val.back() += v;
      continue;
    }
    while (row < r) out.idx[row++] = static_cast<int32_t>(out.val.size());
    col = c;
    out.val.push_back(v);
    out.idx.push_back(c);
  }
  while (row < n) out.idx[row++] = static_cast<int32_t>(out.val.size());
  out.nnz = static_cast<int64_t>(out.val.size());
  out.t_rows = since(t0);
  for (int32_t i = 1; i <= n; ++i) out.logdet += std::log(d[i]);
  return out;
}

}  // namespace
