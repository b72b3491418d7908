// The simulated animal model of the factorisation benchmark: n animals in
// nherd herds, one record each; after the first tenth (founders) each
// animal gets a dam among the last 40 dams of its herd and, 95% of the
// time, a sire among the last 200 bulls; half the animals become dams, 3%
// of the rest bulls.  The benchmarks that time steps on this model share it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Calls visit(animal, herd (0-based), sire, dam, y) for animals 1..n in
// order (0: parent unknown).
template <class Visit>
void simulate_animals(int32_t n, int32_t nherd, std::mt19937& rng, Visit visit) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_int_distribution<int32_t> pick_herd(0, nherd - 1);
  std::vector<std::vector<int32_t>> dams(static_cast<size_t>(nherd));
  std::vector<int32_t> bulls;
  const int32_t nfounder = n / 10;
  for (int32_t a = 1; a <= n; ++a) {
    const int32_t herd = pick_herd(rng);
    int32_t sire = 0, dam = 0;
    if (a > nfounder) {
      auto& hd = dams[size_t(herd)];
      if (!hd.empty()) {
        const size_t lo = hd.size() > 40 ? hd.size() - 40 : 0;
        dam = hd[lo + size_t(u(rng) * double(hd.size() - lo))];
      }
      if (!bulls.empty() && u(rng) < 0.95) {
        const size_t lo = bulls.size() > 200 ? bulls.size() - 200 : 0;
        sire = bulls[lo + size_t(u(rng) * double(bulls.size() - lo))];
      }
    }
    if (u(rng) < 0.5)
      dams[size_t(herd)].push_back(a);
    else if (u(rng) < 0.03)
      bulls.push_back(a);
    visit(a, herd, sire, dam, 10.0 + z(rng));
  }
}

// The A-inverse contribution of an animal with the given parents by the
// rules for known parents (no inbreeding): calls add(i, j, v) for the
// lower-triangle cells (i >= j), with lambda the variance ratio.
template <class Add>
void ainverse_cells(int32_t a, int32_t sire, int32_t dam, double lambda, Add add) {
  const double delta = lambda * ((sire && dam) ? 2.0 : (sire || dam) ? 4.0 / 3.0 : 1.0);
  add(a, a, delta);
  for (int32_t p : {sire, dam})
    if (p) {
      add(a, p, -delta / 2);
      add(p, p, delta / 4);
    }
  if (sire && dam) add(std::max(sire, dam), std::min(sire, dam), delta / 4);
}

}  // namespace
