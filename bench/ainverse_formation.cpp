// The A-inverse of a large simulated pedigree by the two kernels, beside a
// plain implementation in the same run on the same pedigree.
//
// The pedigree: n animals (default 1,000,000) in 10 generations of herds;
// sires are used across herds (a few widely), dams within their herd; about
// 5% of parents unknown; some matings of a sire with his daughter and of
// full sibs, and some full sibs in a row.  Each method runs in a child
// process of its own, so that its peak memory is its own:
//   zkvaig (method 3, the default) + zkvaip;
//   zkvain (method 1) + zkvaip;
//   plain: inbreeding by ancestor lists kept in a heap (Meuwissen and Luo),
//          then Henderson's rules into a triplet list sorted into
//          compressed rows.
// Every method's F and compressed rows are compared with the plain ones
// (values relative to max(1, |value|): the diagonals of much-used sires sum
// thousands of terms, in another order in each method).
// Method 1 visits, for each animal, the range from its first progeny to the
// last progeny of its descendants, which here spans generations; it runs on
// a second, smaller pedigree of the same kind.
//
// A third pedigree has dense ancestry: the parents of every animal are drawn
// from the 50,000 animals before it (pedsim.h), so that the ancestor lists
// grow long (a few thousand animals at 200,000, over half of all the animals
// before it at 1,000,000: the work of every ancestor-list method grows with
// the square of n there); the default method and the plain one run on it
// at 30,000 and 1,000,000 animals.  The plain method takes hours at
// 1,000,000: pass 0 as nd2 to leave that size out.
//
//   bench_ainverse_formation [n [n1 [nd1 [nd2]]]]
#include "pedigree/ainverse.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <string>
#include <tuple>
#include <vector>

#include "pedsim.h"
#include "plainainv.h"

namespace {

Output run_kernel(std::vector<int32_t>& ped, int32_t n, bool groups_kernel) {
  Output out;
  const int64_t cap = 5 * int64_t{n} + 64;  // the store the pedigree reader gives the kernels
  std::vector<int32_t> node(2 * cap);
  std::vector<double> value(cap);
  std::vector<int32_t> diagonal(n);
  const kv::RowListStore st{kv::IntView(node.data(), 2 * cap), kv::RealView(value.data(), cap), cap,
                            kv::IntView(diagonal.data(), n)};
  const kv::IntView pv(ped.data(), 3 * int64_t{n});
  int64_t nused = 0;
  int32_t status = 0;
  std::vector<double> f0, work;
  auto t0 = Clock::now();
  if (groups_kernel) {
    std::vector<double> fgen(n), diag(n), r(n), d(n), sc(1);
    std::vector<int32_t> link(n), s1(1), s2(1), sex(n);
    f0.resize(n + 1);
    const kv::AigArrays ar{kv::RealView(fgen.data(), n), kv::RealView(diag.data(), n),
                           kv::RealView(f0.data(), n + 1), kv::RealView(r.data(), n),
                           kv::RealView(d.data(), n), kv::IntView(link.data(), n),
                           kv::IntView(s1.data(), 1), kv::IntView(s2.data(), 1),
                           kv::RealView(sc.data(), 1), kv::IntView(sex.data(), n)};
    int32_t g = 0;
    zkvaig(st, n, nused, out.logdet, kv::AigOptions{}, pv, g, ar, status);
    out.t_pass = since(t0);
    out.f.assign(f0.begin() + 1, f0.end());
  } else {
    work.resize(2 * int64_t{n});
    zkvain(st, n, nused, kv::RealView(work.data(), 2 * int64_t{n}), pv, n, 0, out.logdet, status);
    out.t_pass = since(t0);
    out.f.resize(n);
    for (int32_t j = 1; j <= n; ++j) out.f[j - 1] = work[2 * int64_t(j) - 2] - 1.0;
  }
  if (status != 0) {
    std::fprintf(stderr, "kernel status %d\n", status);
    std::exit(1);
  }
  t0 = Clock::now();
  out.val.resize(nused);
  out.idx.resize(n + nused);
  std::vector<double> wv(nused);
  std::vector<int32_t> wi(n + nused);
  out.nnz = zkvaip(kv::RealView(out.val.data(), nused), kv::IntView(out.idx.data(), n + nused), st,
                   kv::RealView(wv.data(), nused), kv::IntView(wi.data(), n + nused), n, 3, {}, {}, 0.0);
  out.t_rows = since(t0);
  return out;
}

// Runs one method in a child; the child writes its output to a file.
struct Child {
  Output out;
  double peak_mb = 0;
  double cpu_s = 0;  // processor time of the child (the method and writing out its results): steadier than the
                     // wall time on a busy machine
};

void save(const Output& o, const std::string& path) {
  FILE* fp = std::fopen(path.c_str(), "wb");
  const int64_t sizes[3] = {static_cast<int64_t>(o.f.size()), o.nnz, static_cast<int64_t>(o.idx.size())};
  const double times[3] = {o.t_pass, o.t_rows, o.logdet};
  std::fwrite(sizes, sizeof sizes, 1, fp);
  std::fwrite(times, sizeof times, 1, fp);
  std::fwrite(o.f.data(), sizeof(double), o.f.size(), fp);
  std::fwrite(o.val.data(), sizeof(double), o.nnz, fp);
  std::fwrite(o.idx.data(), sizeof(int32_t), o.idx.size(), fp);
  std::fclose(fp);
}

Output load(const std::string& path) {
  Output o;
  FILE* fp = std::fopen(path.c_str(), "rb");
  int64_t sizes[3];
  double times[3];
  if (!fp || std::fread(sizes, sizeof sizes, 1, fp) != 1 || std::fread(times, sizeof times, 1, fp) != 1) {
    std::fprintf(stderr, "no output in %s\n", path.c_str());
    std::exit(1);
  }
  o.f.resize(sizes[0]);
  o.nnz = sizes[1];
  o.val.resize(o.nnz);
  o.idx.resize(sizes[2]);
  size_t got = std::fread(o.f.data(), sizeof(double), o.f.size(), fp);
  got += std::fread(o.val.data(), sizeof(double), o.val.size(), fp);
  got += std::fread(o.idx.data(), sizeof(int32_t), o.idx.size(), fp);
  std::fclose(fp);
  if (got != o.f.size() + o.val.size() + o.idx.size()) std::exit(1);
  o.t_pass = times[0];
  o.t_rows = times[1];
  o.logdet = times[2];
  std::remove(path.c_str());
  return o;
}

template <class F>
Child in_child(F method, const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    save(method(), path);
    std::_Exit(0);
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "method failed\n");
    std::exit(1);
  }
  Child c;
  c.out = load(path);
  c.peak_mb = ru.ru_maxrss / 1024.0;
  c.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  return c;
}

// One comparison on a simulated pedigree of n animals; method 1 only when
// asked (its progeny ranges grow with the generation size, so its time
// grows with n times the generation size).
bool compare(const std::vector<int32_t>& pedigree, int32_t n, const char* shape, bool method1) {
  std::vector<int32_t> ped = pedigree;
  int64_t unknown = 0;
  for (int32_t k = 1; k <= n; ++k) unknown += (ped[3 * int64_t(k) - 2] == 0) + (ped[3 * int64_t(k) - 1] == 0);
  std::printf("Pedigree: %d animals %s; %.1f%% of parent fields unknown\n", n, shape,
              100.0 * unknown / (2.0 * n));
  std::fflush(stdout);
  const std::string tmp = "/tmp/bench_ainverse_formation." + std::to_string(getpid());
  const Child plain = in_child([&] { return run_plain(ped, n); }, tmp + ".plain");
  const Child aig = in_child([&] { return run_kernel(ped, n, true); }, tmp + ".aig");
  Child ain;
  if (method1) ain = in_child([&] { return run_kernel(ped, n, false); }, tmp + ".ain");

  int64_t inbred = 0;
  double fmean = 0;
  for (double x : plain.out.f) {
    inbred += x > 0;
    fmean += x;
  }
  std::printf("Inbred animals: %lld, mean F %.5f, nonzeros of the inverse %lld\n\n",
              static_cast<long long>(inbred), fmean / n, static_cast<long long>(plain.out.nnz));
  std::printf("%-34s %12s %12s %10s %10s %12s %10s %12s\n", "method", "F+contrib s", "rows s", "total s",
              "cpu s", "peak MB", "max|dF|", "rel|dA-1|");
  auto row = [&](const char* name, const Child& c) {
    double df = 0, dv = 0;
    for (int32_t i = 0; i < n; ++i) df = std::max(df, std::fabs(c.out.f[i] - plain.out.f[i]));
    const bool same = c.out.idx == plain.out.idx && c.out.nnz == plain.out.nnz;
    if (same)
      for (int64_t e = 0; e < c.out.nnz; ++e)
        dv = std::max(dv, std::fabs(c.out.val[e] - plain.out.val[e]) / std::max(1.0, std::fabs(plain.out.val[e])));
    char dvs[32];
    std::snprintf(dvs, sizeof dvs, "%.2e", dv);
    std::printf("%-34s %12.3f %12.3f %10.3f %10.3f %12.1f %10.2e %12s\n", name, c.out.t_pass, c.out.t_rows,
                c.out.t_pass + c.out.t_rows, c.cpu_s, c.peak_mb, df, same ? dvs : "rows differ");
    return df < 1e-12 && same && dv < 1e-12;
  };
  bool ok = row("zkvaig (method 3, default)", aig);
  if (method1) ok = row("zkvain (method 1)", ain) && ok;
  row("plain (ancestor heap + triplets)", plain);
  const double ta = aig.out.t_pass + aig.out.t_rows, tp = plain.out.t_pass + plain.out.t_rows;
  std::printf("\nlog|A|: zkvaig %.6f, plain %.6f", aig.out.logdet, plain.out.logdet);
  if (method1) std::printf(", zkvain %.6f", ain.out.logdet);
  std::printf("\nResults agree: %s; default method total / plain total = %.2f (processor time %.2f)\n\n",
              ok ? "yes" : "NO", ta / tp, aig.cpu_s / plain.cpu_s);
  return ok;
}

}  // namespace

// bench_ainverse_formation [n [n1 [nd1 [nd2]]]]: n animals for the default method and
// the plain one (default 1,000,000), then n1 animals (default 100,000) for
// all three; then the default method and the plain one on dense-ancestry
// pedigrees of nd1 and nd2 animals (default 30,000 and 1,000,000).  A size
// of 0 skips its comparison.
int main(int argc, char** argv) {
  auto arg = [&](int i, int32_t dflt) { return argc > i ? std::atoi(argv[i]) : dflt; };
  const int32_t n = arg(1, 1000000), n1 = arg(2, 100000);
  const int32_t dense[2] = {arg(3, 30000), arg(4, 1000000)};
  bool ok = true;
  if (n > 0) ok = compare(simulate(n), n, "in 10 generations", false) && ok;
  if (n1 > 0) ok = compare(simulate(n1), n1, "in 10 generations", true) && ok;
  for (int32_t nd : dense)
    if (nd > 0) ok = compare(simulate_dense(nd), nd, "with parents drawn from the 50,000 before", false) && ok;
  return ok ? 0 : 1;
}
