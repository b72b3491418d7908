// Forms the genomic relationship matrix and its inverse through gblupgiv
// for n genotypes by m 0/1/2 markers (default 5,000 by 20,000), read into
// 2-bit and 8-bit stores, and beside it, in the same run and on the same
// threads, a plain computation: the store decoded into centred blocks,
// G by cblas_dsyrk, inverted by dpotrf/dpotri.  Prints the times, the
// peak resident memory and the ratio of the totals.
//
//   bench_grm_formation [n [m]]
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchclock.h"
#include "markerline.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/lapack.h"
#include "foundation/units.h"
#include "pedigree/markers.h"
#include "pedigree/standins.h"

namespace {

namespace units = kv::units;
namespace mc = markercommon;

void write_file(const std::string& name, int32_t n, int32_t m) {
  std::mt19937 rng(11);
  std::ofstream f(name, std::ios::binary);
  std::string line = "ID";
  for (int32_t j = 1; j <= m; ++j) line += " " + std::to_string(j);
  f << line << "\n";
  for (int32_t k = 1; k <= n; ++k) {
    line = std::to_string(k);
    for (int32_t j = 0; j < m; ++j) {
      line.push_back(' ');
      line.push_back(static_cast<char>('0' + rng() % 3));
    }
    f << line << "\n";
  }
}

// The plain computation from the same store: centred 256-marker blocks,
// dsyrk, then dpotrf/dpotri.  Returns formation and inversion seconds.
void plain(const kv::RealView x, const kv::IntView xi, int32_t n, double& form_s, double& inv_s) {
  const int32_t m = mc::nmkrs, b = 256;
  const auto t0 = Clock::now();
  std::vector<double> g(static_cast<size_t>(n) * n, 0.0), z(static_cast<size_t>(n) * b);
  const auto* rows = reinterpret_cast<const uint32_t*>(&xi(mc::mkrdta));
  for (int32_t j0 = 1; j0 <= m; j0 += b) {
    const int32_t cnt = std::min(b, m - j0 + 1);
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < n; ++i)
      for (int32_t c = 0; c < cnt; ++c) {
        const int32_t j = j0 + c;
        const uint32_t code = kv::markers::unpack_code(rows + static_cast<int64_t>(i) * mc::nmkrse, j, mc::smode, mc::sbits);
        z[static_cast<size_t>(c) * n + i] =
            std::sqrt(x(mc::mkrwts + j - 1)) * (static_cast<double>(code) * mc::sscale - x(mc::mkrmean + j - 1));
      }
    kv::la::dsyrk('U', 'N', n, cnt, 1.0, z.data(), n, 1.0, g.data(), n);
  }
  for (int64_t i = 0; i < static_cast<int64_t>(n) * n; i += n + 1) g[static_cast<size_t>(i)] += 1e-5;
  form_s = since(t0);
  const auto t1 = Clock::now();
  kv::la::dpotrf('U', n, g.data(), n);
  kv::la::dpotri('U', n, g.data(), n);
  inv_s = since(t1);
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int32_t m = argc > 2 ? std::atoi(argv[2]) : 20000;
  units::attach_memory(units::kListing);
  const std::string name = "bench_grm_formation.grr";
  write_file(name, n, m);
  std::printf("%d genotypes x %d markers\n", n, m);
  for (int32_t smode : {2, 8}) {
    set_marker_line(name, n, m, smode);
    workin::nit = 0;
    workch::smodel(112 - 2) = name;
    const int64_t nn = n, mm = m;
    // The inversion asks for ten times n^2 words of room.
    const int64_t room = nn * mm / 2 + 12 * nn * (nn + 1) + 10 * mm + 1000;
    std::unique_ptr<double[]> ws(new double[static_cast<size_t>(room)]);
    kv::RealView x(ws.get(), room);
    kv::IntView xi(reinterpret_cast<int32_t*>(ws.get()), 2 * room);
    std::vector<char> labels;
    int32_t status = 0;
    getmarkers(status, xi, xi, x, room, labels, 1);
    if (status != 0) {
      std::fputs(units::take_memory(units::kListing).c_str(), stdout);
      return 1;
    }
    double pf = 0, pi = 0;
    plain(x, xi, n, pf, pi);
    std::printf("  %d-bit store\n", smode);
    std::printf("    plain   form %8.2f s  invert %8.2f s  total %8.2f s  peak %8.0f MB\n", pf, pi, pf + pi, peak_mb());
    const auto t0 = Clock::now();
    const int32_t st = gblupgiv(xi, x, xi, room);
    const double t = since(t0);
    std::printf("    gblupgiv form + invert                     total %8.2f s  peak %8.0f MB  ratio %.2f%s\n", t,
                peak_mb(), t / (pf + pi), st == 0 ? "" : "  (FAILED)");
    units::take_memory(units::kListing);
  }
  std::remove(name.c_str());
  return 0;
}
