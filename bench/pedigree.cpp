// Inbreeding by sire families against the Meuwissen and Luo builder, and the
// pedigree sort against GNU sort, on one simulated pedigree.
//
// The pedigree: n identities (default 1,000,000) in 10 overlapping
// generations; odd identities are males, even ones females.  Each
// generation's progeny have one of 200 sires chosen among the males of the
// three generations before (artificial insemination) and a dam drawn from
// the females of those generations; 5% of sires and of dams are unknown.
// Printed: the time of zkvaisic and of zkvaig (with the largest difference
// of their F), and the time of aipsrt on the pedigree written as a text
// file in shuffled line order against `sort -k1,1` of the same file.
//
//   bench_pedigree [n]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/osproc.h"
#include "foundation/units.h"
#include "pedigree/ainverse.h"
#include "pedigree/pedsort.h"
#include "pedigree/sirefamily.h"
#include "benchrng.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Records (mark, sire, dam) of identities 1..n.
std::vector<int32_t> simulate(int32_t n) {
  const int gens = 10, sires_per_gen = 200;
  const int32_t per = n / gens;
  std::vector<int32_t> ped(3 * size_t(n), 0);
  Rng rng{20261213};
  for (int g = 0; g < gens; ++g) {
    const int32_t first = g * per + 1, last = g == gens - 1 ? n : (g + 1) * per;
    if (g == 0) continue;
    const int32_t from = std::max(0, g - 3) * per + 1, to = g * per;  // parents' generations
    const int32_t span = to - from + 1;
    std::vector<int32_t> sires;
    for (int k = 0; k < sires_per_gen; ++k) sires.push_back((from + int32_t(rng.below(span))) | 1);
    for (int32_t i = first; i <= last; ++i) {
      int32_t s = sires[size_t(rng.below(sires_per_gen))];
      int32_t d = from + int32_t(rng.below(span));
      d += d & 1 ? 1 : 0;  // even: a female
      if (s > to) s = 0;
      if (d > to) d = 0;
      if (rng.uniform() < 0.05) s = 0;
      if (rng.uniform() < 0.05) d = 0;
      ped[3 * size_t(i - 1) + 1] = s;
      ped[3 * size_t(i - 1) + 2] = d;
    }
  }
  return ped;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  std::vector<int32_t> ped = simulate(n);
  const kv::IntView pv(ped.data(), 3 * int64_t{n}, "pedigree");

  // Sire families.
  kv::SireFamilyArgs a;
  kv::SireFamilyBuffers buf;
  a.ped = pv;
  a.n = n;
  buf.attach(a, n, 0);
  auto t0 = Clock::now();
  const int32_t st1 = zkvaisic(a);
  const double t_sic = seconds_since(t0);

  // Meuwissen and Luo on the same pedigree.
  const int64_t cap = 4 * int64_t{n};
  std::vector<int32_t> node(2 * size_t(cap)), diagonal(static_cast<size_t>(n));
  std::vector<double> value(static_cast<size_t>(cap));
  const kv::RowListStore st{kv::IntView(node.data(), 2 * cap), kv::RealView(value.data(), cap), cap,
                            kv::IntView(diagonal.data(), n)};
  std::vector<double> fgen(static_cast<size_t>(n)), diag(static_cast<size_t>(n)), f0(static_cast<size_t>(n) + 1),
      r(static_cast<size_t>(n)), d(static_cast<size_t>(n)), sc(1);
  std::vector<int32_t> link(static_cast<size_t>(n)), s1(1), s2(1), sex(static_cast<size_t>(n));
  const kv::AigArrays ar{kv::RealView(fgen.data(), n), kv::RealView(diag.data(), n),
                         kv::RealView(f0.data(), n + 1), kv::RealView(r.data(), n),
                         kv::RealView(d.data(), n), kv::IntView(link.data(), n),
                         kv::IntView(s1.data(), 1), kv::IntView(s2.data(), 1),
                         kv::RealView(sc.data(), 1), kv::IntView(sex.data(), n)};
  int64_t nused = 0;
  double logdet = 0.0;
  int32_t g = 0, st2 = 0;
  t0 = Clock::now();
  zkvaig(st, n, nused, logdet, kv::AigOptions{}, pv, g, ar, st2);
  const double t_ml = seconds_since(t0);
  double dmax = 0.0, fmax = 0.0;
  for (int32_t i = 1; i <= n; ++i) {
    dmax = std::max(dmax, std::abs(buf.f[size_t(i)] - f0[size_t(i)]));
    fmax = std::max(fmax, buf.f[size_t(i)]);
  }
  std::printf("pedigree of %d identities, 10 overlapping generations\n", n);
  std::printf("zkvaisic  %8.3f s  (status %d, log|A| %.6f, largest F %.4f)\n", t_sic, st1, a.logdet, fmax);
  std::printf("zkvaig    %8.3f s  (status %d, log|A| %.6f, largest |F difference| %.2e)\n", t_ml, st2, logdet,
              dmax);

  // The sort: the pedigree as text in shuffled order.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kavrel-bench-pedigree";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "sim.ped").string();
  std::vector<int32_t> order(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) order[size_t(i)] = i + 1;
  Rng rng{7};
  for (int32_t i = n - 1; i > 0; --i) std::swap(order[size_t(i)], order[size_t(rng.below(i + 1))]);
  {
    FILE* fp = std::fopen(file.c_str(), "w");
    auto id = [](int32_t k) { return k == 0 ? std::string("0") : "A" + std::to_string(k); };
    for (int32_t k : order)
      std::fprintf(fp, "%s %s %s %d\n", id(k).c_str(), id(ped[3 * size_t(k - 1) + 1]).c_str(),
                   id(ped[3 * size_t(k - 1) + 2]).c_str(), 1990 + k % 30);
    std::fclose(fp);
  }
  kv::PedigreeSortRequest req;
  req.pedigree = file;
  req.workspace = 400 * int64_t{n};
  req.msgstream = kv::units::kListing;  // the listing is not open: nothing printed
  t0 = Clock::now();
  const int32_t rs = aipsrt(req);
  const double t_sort = seconds_since(t0);
  t0 = Clock::now();
  const kv::os::ProgramEnd e = kv::os::run_program("sort", {"-k1,1", file, "-o", file + ".gnu"});
  const double t_gnu = seconds_since(t0);
  std::printf("aipsrt    %8.3f s  (result %d)\n", t_sort, rs);
  std::printf("sort -k1,1 %7.3f s  (%s)   ratio %.2f\n", t_gnu, kv::os::describe(e).c_str(), t_sort / t_gnu);
  std::filesystem::remove_all(dir);
  return 0;
}
