// Times the dense inversion kernels against LAPACK on the same matrix.
//
// For each order n (default 500, 2000, 5000) one positive-definite matrix is
// made; each kernel inverts it and the time is set against LAPACK's own
// inverse of the full matrix: dpotrf+dpotri for smilm and zkvsmisg (both
// need a positive-definite matrix to be compared fairly), dsytrf+dsytri for
// the symmetric kernels.  The ratio is kernel time / LAPACK time; the error
// column is the largest difference from the LAPACK inverse, relative to its
// largest element.  A kernel whose time, scaled by n^3 from the last order,
// would pass --limit seconds (default 300) is skipped at the larger order.
//
//   bench_dense_inverse_vs_lapack [--limit S] [n ...]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/lapack.h"
#include "foundation/units.h"
#include "linalg/densinv.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Column-major n x n positive-definite matrix: X X'/n + I/2.
std::vector<double> make_matrix(int n) {
  std::mt19937 g(12345u + n);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> x(size_t(n) * n), a(size_t(n) * n);
  for (double& v : x) v = u(g);
  kv::la::dgemm('N', 'T', n, n, n, 1.0 / n, x.data(), n, x.data(), n, 0.0, a.data(), n);
  for (int i = 0; i < n; ++i) a[size_t(i) * n + i] += 0.5;
  return a;
}

std::vector<double> pack(const std::vector<double>& a, int n) {
  std::vector<double> p(size_t(kv::packed_size(n)));
  for (int64_t i = 1; i <= n; ++i)
    for (int64_t j = 1; j <= i; ++j) p[kv::packed_lower(i, j) - 1] = a[size_t(j - 1) * n + (i - 1)];
  return p;
}

// LAPACK inverse in the lower triangle of a full copy; returns seconds.
double lapack_inverse(const std::vector<double>& a, int n, bool cholesky,
                      std::vector<double>& inv) {
  inv = a;
  auto t0 = Clock::now();
  if (cholesky) {
    kv::la::dpotrf('L', n, inv.data(), n);
    kv::la::dpotri('L', n, inv.data(), n);
  } else {
    std::vector<int32_t> ipiv(n);
    kv::la::dsytrf('L', n, inv.data(), n, ipiv.data());
    kv::la::dsytri('L', n, inv.data(), n, ipiv.data());
  }
  return seconds_since(t0);
}

double rel_error(const double* packed, int n, const std::vector<double>& inv) {
  double err = 0, big = 0;
  for (int64_t i = 1; i <= n; ++i) {
    for (int64_t j = 1; j <= i; ++j) {
      const double want = inv[size_t(j - 1) * n + (i - 1)];
      err = std::max(err, std::fabs(packed[kv::packed_lower(i, j) - 1] - want));
      big = std::max(big, std::fabs(want));
    }
  }
  return err / big;
}

struct Kernel {
  const char* name;
  bool cholesky_reference;
  // Inverts the packed matrix; returns seconds and leaves the inverse's
  // packed lower triangle at the start of out.
  std::function<double(const std::vector<double>&, int, std::vector<double>&)> run;
};

std::vector<Kernel> kernels() {
  std::vector<Kernel> k;
  k.push_back({"smilm", true, [](const std::vector<double>& p, int n, std::vector<double>& out) {
                 out = p;
                 out.resize(size_t(n) * n);
                 kv::RealView v(out.data(), int64_t(out.size()));
                 double ld = 0;
                 int32_t st = 0;
                 auto t0 = Clock::now();
                 smilm(v, v, n, ld, false, st);
                 return seconds_since(t0);
               }});
  k.push_back({"zkvsmi", false, [](const std::vector<double>& p, int n, std::vector<double>& out) {
                 out = p;
                 const int64_t iw = int64_t(out.size());
                 out.resize(out.size() + 2 * size_t(n));
                 std::vector<int32_t> order(n), entry(n);
                 int32_t mode = -100, nn = n, nneg = 0;
                 double ld = 0;
                 auto t0 = Clock::now();
                 zkvsmi(kv::RealView(out.data(), int64_t(out.size())), 0, iw, ld,
                        kv::IntView(order.data(), n), kv::IntView(entry.data(), n), mode, nn, nneg);
                 return seconds_since(t0);
               }});
  k.push_back({"zkvsmige1", false,
               [](const std::vector<double>& p, int n, std::vector<double>& out) {
                 out = p;
                 const int64_t iw = int64_t(out.size());
                 out.resize(out.size() + 2 * size_t(n));
                 std::vector<int32_t> ev(n);
                 int32_t ns = 0, nneg = 0;
                 double ld = 0;
                 auto t0 = Clock::now();
                 zkvsmige1(kv::RealView(out.data(), int64_t(out.size())), 0, iw, ld,
                           kv::IntView(ev.data(), n), ns, n, nneg);
                 return seconds_since(t0);
               }});
  k.push_back({"zkvsmige", false, [](const std::vector<double>& p, int n, std::vector<double>& out) {
                 out = p;
                 const int64_t c = int64_t(out.size());
                 out.resize(out.size() + 5 * size_t(n));
                 std::vector<int32_t> codes(n);
                 int32_t ns = 0, nneg = 0;
                 double ld = 0;
                 auto t0 = Clock::now();
                 zkvsmige(kv::RealView(out.data(), int64_t(out.size())), 0, c, ld,
                          kv::IntView(codes.data(), n), ns, n, nneg, 6);
                 return seconds_since(t0);
               }});
  k.push_back({"zkvsmisg", true, [](const std::vector<double>& p, int n, std::vector<double>& out) {
                 out = p;
                 out.resize(size_t(n) * (2 * size_t(n) + 1));
                 std::vector<int32_t> pos(2 * size_t(n));
                 int32_t nn = n, nneg = 0, count = 0, ns = 0, nn2 = 0;
                 double ld = 0;
                 auto t0 = Clock::now();
                 zkvsmisg(kv::RealView(out.data(), int64_t(out.size())), nn,
                          kv::IntView(pos.data(), 2 * n), ld, nneg, 6, count, 0, 1e-8, ns, nn2);
                 return seconds_since(t0);
               }});
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  double limit = 300;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
      limit = std::atof(argv[++i]);
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {500, 2000, 5000};
  // The kernels' notices and screen lines are not part of the timing output.
  kv::units::attach_memory(kv::units::kScreen);
  kv::units::attach_memory(kv::units::kListing);

  std::printf("%-10s %6s %11s %11s %8s %10s\n", "kernel", "n", "kernel s", "LAPACK s", "ratio",
              "rel.err");
  std::map<std::string, std::pair<int, double>> last;  // kernel -> (n, seconds)
  for (int n : sizes) {
    const std::vector<double> a = make_matrix(n);
    const std::vector<double> p = pack(a, n);
    std::vector<double> chol_inv, sym_inv, out;
    const double t_chol = lapack_inverse(a, n, true, chol_inv);
    const double t_sym = lapack_inverse(a, n, false, sym_inv);
    for (const Kernel& k : kernels()) {
      auto prev = last.find(k.name);
      if (prev != last.end()) {
        const double predicted = prev->second.second * std::pow(double(n) / prev->second.first, 3);
        if (predicted > limit) {
          std::printf("%-10s %6d    skipped: about %.0f s predicted from n=%d\n", k.name, n,
                      predicted, prev->second.first);
          std::fflush(stdout);
          continue;
        }
      }
      const double t = k.run(p, n, out);
      last[k.name] = {n, t};
      const double t_ref = k.cholesky_reference ? t_chol : t_sym;
      const double err = rel_error(out.data(), n, k.cholesky_reference ? chol_inv : sym_inv);
      std::printf("%-10s %6d %11.3f %11.3f %8.2f %10.1e  (vs %s)\n", k.name, n, t, t_ref,
                  t / t_ref, err, k.cholesky_reference ? "dpotrf+dpotri" : "dsytrf+dsytri");
      std::fflush(stdout);
    }
  }
  kv::units::take_memory(kv::units::kScreen);
  kv::units::take_memory(kv::units::kListing);
  return 0;
}
