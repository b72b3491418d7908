// Writes a 0/1/2 marker file of n genotypes by m markers (default 10,000 by
// 50,000), once with separated values and once as digit strings, and reads
// each through getmarkers at 2 and at 8 bits, as a job's marker-file line
// would.  Beside it, in the same run, a plain reader of the same file (whole
// file read, values into a byte matrix).  Prints the time and the peak
// resident memory of each.
//
//   bench_marker_file_read [n [m]]
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/units.h"
#include "markerline.h"
#include "pedigree/markers.h"
#include "pedigree/standins.h"

namespace {

namespace units = kv::units;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void write_file(const std::string& name, int32_t n, int32_t m, bool digits) {
  std::mt19937 rng(11);
  std::ofstream f(name, std::ios::binary);
  std::string line = "ID";
  if (!digits)
    for (int32_t j = 1; j <= m; ++j) line += " " + std::to_string(j);
  if (!digits) f << line << "\n";
  for (int32_t k = 1; k <= n; ++k) {
    line = std::to_string(k) + " ";
    for (int32_t j = 0; j < m; ++j) {
      line.push_back(static_cast<char>('0' + rng() % 3));
      if (!digits) line.push_back(' ');
    }
    if (digits) {
      line.push_back('\n');
    } else {
      line.back() = '\n';
    }
    f << line;
  }
}

// The plain reader: the whole file, then every value into a byte matrix.
double plain_read(const std::string& name, int32_t n, int32_t m, bool digits) {
  const auto t0 = Clock::now();
  std::ifstream f(name, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> g(static_cast<size_t>(n) * static_cast<size_t>(m));
  size_t p = 0;
  if (!digits) p = all.find('\n') + 1;
  for (int32_t k = 0; k < n && p < all.size(); ++k) {
    p = all.find(' ', p) + 1;
    size_t j = 0;
    while (p < all.size() && all[p] != '\n') {
      const char c = all[p++];
      if (c >= '0' && c <= '9') g[static_cast<size_t>(k) * static_cast<size_t>(m) + j++] = static_cast<uint8_t>(c - '0');
    }
    ++p;
  }
  return seconds_since(t0);
}

double marker_read(const std::string& name, int32_t n, int32_t m, int32_t smode, bool digits, bool& ok) {
  set_marker_line(name, n, m, smode, digits ? " !NOH" : "");
  // Room for the store and the dense matrices of the later steps; pages that
  // are never touched cost no memory.
  const int64_t nn = n, mm = m;
  const int64_t room = nn * mm + 3 * nn * (nn + 1) + 10 * mm + 1000;
  std::unique_ptr<double[]> ws(new double[static_cast<size_t>(room)]);
  kv::RealView x(ws.get(), room);
  kv::IntView xi(reinterpret_cast<int32_t*>(ws.get()), 2 * room);
  std::vector<char> labels;
  const auto t0 = Clock::now();
  int32_t status = 0;
  getmarkers(status, xi, xi, x, room, labels, 1);
  const double t = seconds_since(t0);
  ok = status == 0 && markercommon::nmkrids == n && markercommon::nmkrs == m;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int32_t m = argc > 2 ? std::atoi(argv[2]) : 50000;
  units::attach_memory(units::kListing);
  for (bool digits : {false, true}) {
    const std::string name = digits ? "bench_digits.grr" : "bench_separated.grr";
    write_file(name, n, m, digits);
    const double plain = plain_read(name, n, m, digits);
    std::printf("%s: %d genotypes x %d markers\n", digits ? "digit strings" : "separated", n, m);
    std::printf("  plain reader      %8.2f s  peak %8.0f MB\n", plain, peak_rss_mb());
    for (int32_t smode : {2, 8}) {
      bool ok = false;
      const double t = marker_read(name, n, m, smode, digits, ok);
      std::printf("  getmarkers %2d bit %8.2f s  peak %8.0f MB  ratio %.2f%s\n", smode, t, peak_rss_mb(), t / plain,
                  ok ? "" : "  (READ FAILED)");
      if (!ok) std::fputs(units::take_memory(units::kListing).c_str(), stdout);
      units::take_memory(units::kListing);
    }
    std::remove(name.c_str());
  }
  return 0;
}
