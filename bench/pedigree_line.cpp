// The whole pedigree line of a job (aipeda: read, check, code, form by the
// default method, write the cache; then again from the cache) on
// 1,000,000-line pedigree files, beside a plain reader in the same run: the
// file read in large blocks, fields split by hand, identifiers coded with
// std::unordered_map, then the plain A-inverse of plainainv.h.
//
// Two files of the simulated pedigree of pedsim.h: integer identifiers, and
// 12-character alphanumeric ones.  Each step runs in a child process of its
// own, which prints its wall time, its processor time (user and system, of
// every thread) and its own peak memory (the workspace of the job is
// allocated before the clocks start, and counts in the peak).
//
//   bench_pedigree_line [n]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/workch.h"
#include "foundation/units.h"
#include "pedigree/standins.h"
#include "pedsim.h"
#include "plainainv.h"

namespace {

std::string label(int32_t k, bool alpha) {
  if (!alpha) return std::to_string(k);
  char b[16];
  std::snprintf(b, sizeof b, "A%011d", k);
  return b;
}

void write_file(const std::string& path, const std::vector<int32_t>& ped, int32_t n, bool alpha) {
  std::ofstream out(path);
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t s = ped[3 * size_t(k) - 2], d = ped[3 * size_t(k) - 1];
    out << label(k, alpha) << ' ' << (s ? label(s, alpha) : "0") << ' ' << (d ? label(d, alpha) : "0") << '\n';
  }
}

// The job's workspace, allocated (and touched) before a step's clock starts,
// as the program has it before the pedigree line.
std::vector<double>& workspace() {
  static std::vector<double> ws;
  return ws;
}

// The pedigree line in-process; returns the stored elements of the A-inverse.
int64_t pedigree_line(const std::string& path, bool alpha) {
  std::vector<double>& ws = workspace();
  const int64_t words = static_cast<int64_t>(ws.size());
  kv::RealView x(ws.data(), words);
  kv::IntView xi(reinterpret_cast<int32_t*>(ws.data()), 2 * words);
  alphacommon::line = path + (alpha ? " !ALPHA" : "");
  facode::actuallineln = alphacommon::line.len_trim() + 1;
  alphacommon::ylabel = "bench";
  kvr_constants::lcainv.fill(0);
  int32_t nan = 0, work = 0, pedalf = 0, nainv = 2, idbase = 0, special = 0, up = 0, ifault = 0;
  int64_t kyxz = 2;
  aipeda(x, xi, x, words, nan, work, pedalf, kv::units::kPvs, false, nainv, workch::smodel, kyxz, idbase,
         workch::message, special, kv::units::kListing, kv::units::kListing, up, ifault, 12, 80);
  if (ifault != 0) {
    std::fprintf(stderr, "pedigree line failed (%d)\n", ifault);
    std::_Exit(1);
  }
  // index = 2 (first - 1) + 2 nnz + 1
  return (kvr_constants::lcainv(4, 1) - 1 - 2 * (kvr_constants::lcainv(3, 1) - 1)) / 2;
}

// The plain reader: blocks, hand-split fields, a hash map, the plain kernel;
// returns its stored elements.
int64_t plain_line(const std::string& path) {
  FILE* fp = std::fopen(path.c_str(), "rb");
  std::vector<char> buf(1 << 20);
  std::string carry;
  std::unordered_map<std::string, int32_t> code;
  std::vector<int32_t> ped(3, 0);
  auto id_of = [&](const std::string& w) -> int32_t {
    if (w == "0") return 0;
    const auto [it, added] = code.try_emplace(w, static_cast<int32_t>(code.size()) + 1);
    if (added) ped.insert(ped.end(), {0, 0, 0});
    return it->second;
  };
  auto take = [&](const std::string& l) {
    std::string w[3];
    size_t k = 0, i = 0;
    while (k < 3 && i < l.size()) {
      while (i < l.size() && l[i] == ' ') ++i;
      const size_t b = i;
      while (i < l.size() && l[i] != ' ') ++i;
      if (i > b) w[k++] = l.substr(b, i - b);
    }
    if (k < 3) return;
    const int32_t d = id_of(w[2]), s = id_of(w[1]), a = id_of(w[0]);
    ped[3 * size_t(a) - 2] = s;
    ped[3 * size_t(a) - 1] = d;
  };
  for (size_t got; (got = std::fread(buf.data(), 1, buf.size(), fp)) > 0;) {
    size_t from = 0;
    for (size_t i = 0; i < got; ++i)
      if (buf[i] == '\n') {
        carry.append(buf.data() + from, i - from);
        take(carry);
        carry.clear();
        from = i + 1;
      }
    carry.append(buf.data() + from, got - from);
  }
  std::fclose(fp);
  if (!carry.empty()) take(carry);
  const Output o = run_plain(ped, static_cast<int32_t>(code.size()));
  return o.nnz;
}

// User and system time of this process so far: on a busy machine a steadier
// figure than the wall time.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

template <class F>
void in_child(const char* what, F step, int64_t words = 0) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    kv::units::open(kv::units::kListing, "/dev/null");
    workspace().assign(static_cast<size_t>(words), 0.0);
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    const int64_t r = step();
    const double wall = since(t0), cpu = cpu_seconds() - c0;
    std::printf("  %-34s %9.2f s %9.2f s cpu %9.0f MB   (%lld)\n", what, wall, cpu, peak_mb(), static_cast<long long>(r));
    std::fflush(stdout);
    std::_Exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::printf("  %-34s failed\n", what);
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const std::vector<int32_t> ped = simulate(n);
  const std::string dir = std::filesystem::temp_directory_path() / ("kavrel-bench-pedline-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  std::printf("Pedigree line on %d simulated animals (wall time, processor time, peak memory of each step)\n", n);
  for (bool alpha : {false, true}) {
    const std::string path = alpha ? "alpha.ped" : "integer.ped";
    write_file(path, ped, n, alpha);
    std::filesystem::remove("ainverse.bin");
    const int64_t words = 40 * int64_t{n} + 1000000;
    std::printf("%s identifiers:\n", alpha ? "12-character" : "integer");
    in_child("plain reader + plain kernel", [&] { return plain_line(path); });
    in_child("aipeda, formed (cache written)", [&] { return pedigree_line(path, alpha); }, words);
    in_child("aipeda, from the cache", [&] { return pedigree_line(path, alpha); }, words);
  }
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(dir);
  return 0;
}
