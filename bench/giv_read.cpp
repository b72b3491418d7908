// Reading relationship-matrix files through getgiv, beside a plain reader in
// the same run on the same files.
//
// Files: the A-inverse of the simulated pedigree of the A-inverse benchmark
// (n animals, default 1,000,000) as a sparse triplet GIV file, and a dense
// GRM of order m (default 5,000; an AR(1) correlation matrix, which is
// positive definite) as lower-triangle rows of text.  Each reader runs in a
// child process of its own, so that its peak memory is its own:
//   getgiv, GIV with !LDET given (reading only); with the argument "ldet"
//          also without it (log|G| by the sparse factorisation as well);
//   plain GIV: the whole file read at once, numbers by std::from_chars,
//          triplets turned into compressed rows;
//   getgiv, GRM: read, checked, inverted (Cholesky), checked again;
//   plain GRM: the whole file read at once, std::from_chars, then dpotrf
//          and dpotri.
//
//   bench_giv_read [n [m [ldet]]]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/workin.h"
#include "foundation/lapack.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "pedigree/ainverse.h"
#include "pedigree/giv.h"
#include "pedsim.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The A-inverse as compressed rows (n offsets, then the columns).
struct Rows {
  std::vector<double> val;
  std::vector<int32_t> idx;
  int64_t nnz = 0;
};

Rows a_inverse(int32_t n) {
  std::vector<int32_t> ped = simulate(n);
  const int64_t cap = 4 * int64_t{n};
  std::vector<int32_t> node(2 * cap), diagonal(n);
  std::vector<double> value(cap);
  const kv::RowListStore st{kv::IntView(node.data(), 2 * cap), kv::RealView(value.data(), cap), cap,
                            kv::IntView(diagonal.data(), n)};
  std::vector<double> fgen(n), diag(n), f0(n + 1), r(n), d(n), sc(1);
  std::vector<int32_t> link(n), s1(1), s2(1), sex(n);
  const kv::AigArrays ar{kv::RealView(fgen.data(), n), kv::RealView(diag.data(), n), kv::RealView(f0.data(), n + 1),
                         kv::RealView(r.data(), n),    kv::RealView(d.data(), n),    kv::IntView(link.data(), n),
                         kv::IntView(s1.data(), 1),    kv::IntView(s2.data(), 1),    kv::RealView(sc.data(), 1),
                         kv::IntView(sex.data(), n)};
  int64_t nused = 0;
  int32_t status = 0, g = 0;
  double logdet = 0;
  zkvaig(st, n, nused, logdet, kv::AigOptions{}, kv::IntView(ped.data(), 3 * int64_t{n}), g, ar, status);
  if (status != 0) {
    std::fprintf(stderr, "A-inverse status %d\n", status);
    std::exit(1);
  }
  Rows a;
  a.val.resize(nused);
  a.idx.resize(n + nused);
  std::vector<double> wv(nused);
  std::vector<int32_t> wi(n + nused);
  a.nnz = zkvaip(kv::RealView(a.val.data(), nused), kv::IntView(a.idx.data(), n + nused), st,
                 kv::RealView(wv.data(), nused), kv::IntView(wi.data(), n + nused), n, 3, {}, {}, 0.0);
  return a;
}

void write_giv(const Rows& a, int32_t n, const char* path) {
  FILE* f = std::fopen(path, "w");
  for (int32_t i = 1; i <= n; ++i) {
    const int64_t to = i < n ? a.idx[i] : a.nnz;
    for (int64_t e = a.idx[i - 1] + 1; e <= to; ++e)
      std::fprintf(f, "%d %d %.10g\n", i, a.idx[n + e - 1], a.val[e - 1]);
  }
  std::fclose(f);
}

void write_grm(int32_t m, const char* path) {
  FILE* f = std::fopen(path, "w");
  for (int32_t i = 1; i <= m; ++i) {
    for (int32_t j = 1; j <= i; ++j) std::fprintf(f, j < i ? "%.10g " : "%.10g\n", std::pow(0.9, i - j));
  }
  std::fclose(f);
}

std::string whole_file(const char* path) {
  std::string text;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) std::exit(1);
  std::fseek(f, 0, SEEK_END);
  text.resize(size_t(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  if (std::fread(text.data(), 1, text.size(), f) != text.size()) std::exit(1);
  std::fclose(f);
  return text;
}

// Numbers of a text, in order, through std::from_chars.
template <class F>
void each_number(const std::string& text, F&& take) {
  const char* p = text.data();
  const char* e = p + text.size();
  while (p < e) {
    while (p < e && (*p == ' ' || *p == '\n' || *p == ',' || *p == '\t' || *p == '\r')) ++p;
    if (p == e) break;
    double v = 0;
    auto r = std::from_chars(p, e, v);
    if (r.ec != std::errc()) {
      std::fprintf(stderr, "bad number\n");
      std::exit(1);
    }
    take(v);
    p = r.ptr;
  }
}

double plain_giv(const char* path, int32_t n) {
  const std::string text = whole_file(path);
  // Rows arrive in order, so the triplets fill compressed rows directly.
  std::vector<int32_t> ptr(n + 1, 0), col;
  std::vector<double> val;
  const size_t guess = text.size() / 16;
  col.reserve(guess);
  val.reserve(guess);
  int k = 0;
  int32_t row = 0;
  each_number(text, [&](double v) {
    if (k == 0) row = int32_t(v);
    if (k == 1) col.push_back(int32_t(v));
    if (k == 2) {
      val.push_back(v);
      ptr[row] = int32_t(val.size());
    }
    k = (k + 1) % 3;
  });
  double s = 0;
  for (double v : val) s += v;
  return s;
}

double plain_grm(const char* path, int32_t m) {
  const std::string text = whole_file(path);
  std::vector<double> full(size_t(m) * m);
  int64_t k = 0;
  int32_t i = 1, j = 1;
  each_number(text, [&](double v) {
    full[size_t(j - 1) * m + (i - 1)] = v;  // lower triangle, column-major
    ++k;
    if (++j > i) {
      ++i;
      j = 1;
    }
  });
  if (kv::la::dpotrf('L', m, full.data(), m) != 0 || kv::la::dpotri('L', m, full.data(), m) != 0) {
    std::fprintf(stderr, "plain GRM not positive definite\n");
    std::exit(1);
  }
  return full[0];
}

int32_t through_getgiv(const char* file, const char* qualifiers, int64_t lenx) {
  std::unique_ptr<double[]> w(new double[size_t(lenx)]);
  kv::RealView x(w.get(), lenx, "x");
  kvr_constants::lcainv.fill(0);
  workin::nainv = 2;
  workin::dvmdlu = kv::units::kScreen;
  alphacommon::line = std::string(file) + " " + qualifiers;
  facode::actuallineln = alphacommon::line.len_trim() + 1;
  alphacommon::binfle = file;
  int64_t kyxz = 1;
  int32_t counter = 1;
  return getgiv(counter, kv::units::kData, kyxz, x, kv::workspace::int_overlay(x));
}

struct Child {
  double seconds = 0;
  double peak_mb = 0;
};

template <class F>
Child in_child(F work) {
  int fd[2];
  if (pipe(fd) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    const auto t0 = Clock::now();
    const int st = work();
    const double s = seconds_since(t0);
    if (write(fd[1], &s, sizeof s) != sizeof s) _exit(2);
    _exit(st);
  }
  close(fd[1]);
  Child c;
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  if (read(fd[0], &c.seconds, sizeof c.seconds) != sizeof c.seconds || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "a reader failed (status %d)\n", st);
    std::exit(1);
  }
  close(fd[0]);
  c.peak_mb = double(ru.ru_maxrss) / 1024.0;
  return c;
}

void line(const char* name, const Child& c) {
  std::printf("  %-34s %9.2f s %9.0f MB\n", name, c.seconds, c.peak_mb);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int32_t m = argc > 2 ? std::atoi(argv[2]) : 5000;
  // A third argument "ldet": also the GIV read with log|G| from the sparse
  // factorisation (long for a large pedigree).
  const bool with_logdet = argc > 3 && std::string(argv[3]) == "ldet";
  std::printf("Writing the files: A-inverse of %d animals, GRM of order %d\n", n, m);
  int64_t nnz = 0;
  {
    const Rows a = a_inverse(n);
    nnz = a.nnz;
    write_giv(a, n, "bench_A.giv");
  }
  write_grm(m, "bench_G.grm");
  std::printf("  bench_A.giv: %lld cells\n", static_cast<long long>(nnz));
  std::fflush(stdout);

  const int64_t giv_lenx = 4 * (nnz + 64) + 8 * int64_t{n};
  const int64_t grm_lenx = int64_t{m} * (m + 1) / 2 + int64_t{m} * m + 3 * int64_t{m} + 64;
  std::printf("GIV, sparse triplets:\n");
  std::fflush(stdout);
  const Child g1 = in_child([&] { return through_getgiv("bench_A.giv", "!LDET 1.0", giv_lenx); });
  line("getgiv (log|G| given)", g1);
  const Child p1 = in_child([&] { return plain_giv("bench_A.giv", n) > 0 ? 0 : 1; });
  line("plain reader", p1);
  std::printf("  ratio getgiv / plain: time %.2f, memory %.2f (target: time at most 2)\n", g1.seconds / p1.seconds,
              g1.peak_mb / p1.peak_mb);
  std::printf("GRM, dense rows, inverted:\n");
  std::fflush(stdout);
  const Child g3 = in_child([&] { return through_getgiv("bench_G.grm", "", grm_lenx); });
  line("getgiv (read, check, invert)", g3);
  const Child p3 = in_child([&] { return plain_grm("bench_G.grm", m) > 0 ? 0 : 1; });
  line("plain reader + dpotrf/dpotri", p3);
  std::printf("  ratio getgiv / plain: time %.2f, memory %.2f (target: time at most 1.5)\n",
              g3.seconds / p3.seconds, g3.peak_mb / p3.peak_mb);
  if (with_logdet) {
    std::fflush(stdout);
    const Child g2 = in_child([&] { return through_getgiv("bench_A.giv", "", giv_lenx); });
    line("getgiv GIV, log|G| computed", g2);
  }
  std::remove("bench_A.giv");
  std::remove("bench_G.grm");
  return 0;
}
