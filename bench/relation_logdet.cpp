// Benchmark of the sparse log-determinant of an inverse relationship matrix
// (zkvld7) on the simulated pedigrees of the factorisation and iteration
// benchmarks, at several sizes, so that its growth with the number of
// animals shows.  Prints per size the seconds, the nodes the elimination
// used, and the log-determinant with its pivot counts in full (hex), which
// must not change when the elimination is made faster.
//
//   bench_relation_logdet [n ...]     default 25000 50000 100000 200000
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <vector>

#include "linalg/zkvld7.h"
#include "animalsim.h"
#include "benchclock.h"

namespace {

using Rows = std::vector<std::map<int32_t, double>>;  // lower rows, 1-based

// The iteration benchmark's pedigree (the same draws from the same seed):
// dams among the last 4,000 dams, sires (95%) among the last 200 sires.
Rows iteration_pedigree(int32_t n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_int_distribution<int32_t> pick(1, std::max(10, n / 100));
  Rows ainv(size_t(n) + 1);
  std::vector<int32_t> dams, sires;
  for (int32_t a = 1; a <= n; ++a) {
    int32_t s = 0, d = 0;
    if (a > n / 10) {
      if (!dams.empty())
        d = dams[size_t(u(rng) * double(std::min<size_t>(dams.size(), 4000))) +
                 (dams.size() > 4000 ? dams.size() - 4000 : 0)];
      if (!sires.empty() && u(rng) < 0.95)
        s = sires[size_t(u(rng) * double(std::min<size_t>(sires.size(), 200))) +
                  (sires.size() > 200 ? sires.size() - 200 : 0)];
    }
    ainverse_cells(a, s, d, 1.0, [&](int32_t i, int32_t j, double v) { ainv[size_t(i)][j] += v; });
    if (u(rng) < 0.5) dams.push_back(a);
    else if (u(rng) < 0.03) sires.push_back(a);
    pick(rng);  // the herd and the record, drawn as that benchmark draws them
    z(rng);
  }
  return ainv;
}

Rows herd_pedigree(int32_t n, std::mt19937& rng) {
  Rows ainv(size_t(n) + 1);
  simulate_animals(n, std::max(1, n / 100), rng, [&](int32_t a, int32_t, int32_t s, int32_t d, double) {
    ainverse_cells(a, s, d, 1.0, [&](int32_t i, int32_t j, double v) { ainv[size_t(i)][j] += v; });
  });
  return ainv;
}

void run(const char* name, const Rows& rows, int64_t cap) {
  const int32_t n = static_cast<int32_t>(rows.size()) - 1;
  std::vector<double> vals;
  std::vector<int32_t> ptr(static_cast<size_t>(n)), col;
  for (int32_t i = 1; i <= n; ++i) {
    ptr[size_t(i) - 1] = static_cast<int32_t>(vals.size());
    for (const auto& [j, v] : rows[size_t(i)]) {
      col.push_back(j);
      vals.push_back(v);
    }
  }
  std::vector<double> work(static_cast<size_t>(cap));
  std::vector<int32_t> pairs(static_cast<size_t>(2 * cap)), count(static_cast<size_t>(n)), order(static_cast<size_t>(n));
  int32_t nn = n, nsing = 0, nneg = 0;
  double ld = 0.0;
  const auto t0 = Clock::now();
  const std::clock_t c0 = std::clock();
  const int32_t rc = zkvld7(nn, kv::RealView(vals.data(), int64_t(vals.size()), "values"),
                            kv::IntView(ptr.data(), n, "ptr"),
                            kv::IntView(col.data(), int64_t(col.size()), "col"),
                            kv::RealView(work.data(), cap, "work"), kv::IntView(count.data(), n, "count"),
                            kv::IntView(order.data(), n, "order"),
                            kv::IntView(pairs.data(), 2 * cap, "pairs"), ld, nsing, nneg, 0);
  const double secs = since(t0);
  const double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
  uint64_t bits = 0;
  std::memcpy(&bits, &ld, sizeof bits);
  std::printf("%-10s n %7d pool %9lld  %9.3f s (CPU %.3f s)  log-determinant %.15g (%016llx), negative %d, singular %d, "
              "return %d, peak %.0f MB\n",
              name, n, static_cast<long long>(cap), secs, cpu, ld, static_cast<unsigned long long>(bits), nneg, nsing, rc, peak_mb());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int32_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {25000, 50000, 100000, 200000};
  for (int32_t n : sizes) {
    // Node pools of 40 and of 80 nodes per row.
    for (const int64_t per : {40, 80}) {
      std::mt19937 r1(20261213), r2(20240611);
      const int64_t cap = per * int64_t{n} + 1000000;
      run("iteration", iteration_pedigree(n, r1), cap);
      run("herds", herd_pedigree(n, r2), cap);
    }
  }
  return 0;
}
