// The simulated pedigree of the pedigree benchmarks: n animals in 10
// generations of herds of 20; sires used across herds (20 of each generation
// widely), dams within their herd; about 5% of parents unknown; some matings
// of a sire with his daughter and some full sibs in a row.
// The dense-ancestry pedigree: the parents of every animal drawn from the
// animals just before it, so that its ancestors soon reach back to the first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "benchrng.h"

namespace {

// Records (mark, sire, dam) of n animals.
std::vector<int32_t> simulate(int32_t n) {
  const int gens = 10, herd = 20;
  const int per_gen = n / gens;
  std::vector<int32_t> ped(3 * int64_t{n} + 3, 0);
  Rng rng{20261213};
  auto sire_of = [&](int32_t k) -> int32_t& { return ped[3 * int64_t(k) - 2]; };
  auto dam_of = [&](int32_t k) -> int32_t& { return ped[3 * int64_t(k) - 1]; };
  int32_t id = 0;
  int32_t prev_first = 0, prev_count = 0;
  for (int g = 0; g < gens; ++g) {
    const int32_t first = id + 1;
    const int32_t count = g == gens - 1 ? n - id : per_gen;
    // Sires of this generation: 20 widely used, the rest herd sires.
    std::vector<int32_t> wide;
    for (int i = 0; i < 20 && prev_count > 0; ++i) wide.push_back(prev_first + rng.below(prev_count));
    for (int32_t i = 0; i < count; ++i) {
      const int32_t k = ++id;
      if (g == 0) continue;
      const int32_t h = i / herd;  // herd of k; the same herd one generation back
      const int32_t hb = prev_first + std::min<int32_t>(h * herd, prev_count - herd);
      int32_t s = rng.uniform() < 0.6 ? wide[rng.below(static_cast<int>(wide.size()))] : hb + rng.below(herd);
      int32_t d = hb + rng.below(herd);
      const double u = rng.uniform();
      if (u < 0.02 && sire_of(d) > 0) s = sire_of(d);  // sire mated to his daughter
      else if (u < 0.04 && k - 1 >= first && sire_of(k - 1) > 0 && sire_of(k - 1) < prev_first + prev_count) {
        // a full sib of the previous animal, in a row
        s = sire_of(k - 1);
        d = dam_of(k - 1);
      }
      if (rng.uniform() < 0.05) s = 0;
      if (rng.uniform() < 0.05) d = 0;
      if (s == d) d = 0;
      sire_of(k) = s;
      dam_of(k) = d;
    }
    prev_first = first;
    prev_count = count;
  }
  return ped;
}

// Records (mark, sire, dam) of n animals: the first `founders` without
// parents, every later animal with a sire and a dam drawn from the `window`
// animals before it (two distinct ones).
inline std::vector<int32_t> simulate_dense(int32_t n, int32_t window = 50000, int32_t founders = 100) {
  std::vector<int32_t> ped(3 * int64_t{n} + 3, 0);
  Rng rng{20261215};
  for (int32_t k = founders + 1; k <= n; ++k) {
    const int32_t lo = std::max(1, k - window), width = k - lo;
    const int32_t s = lo + static_cast<int32_t>(rng.below(width));
    int32_t d = lo + static_cast<int32_t>(rng.below(width - 1));
    if (d >= s) ++d;
    ped[3 * int64_t(k) - 2] = s;
    ped[3 * int64_t(k) - 1] = d;
  }
  return ped;
}

}  // namespace
