// Benchmark of the elimination ordering (zkveorb) on realistic equation
// structures: ordering time, and the fill (nonzeros of the factor, found by
// symbolic elimination here) beside the fill of the natural order.
//
//   bench_ordering_time_and_fill [scale]     scale < 1 shrinks every structure (quick runs)
//   bench_ordering_time_and_fill 1 N         instead, N random structures of every kind (small
//                             ones, some running out of node space): two
//                             builds order alike when every line but the
//                             times is equal
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "mme/eqorder.h"
#include "plainorder.h"

namespace {

// The mixed-model equations as a pattern: neqd dense equations (1 is the
// response), the rest sparse; off-diagonal pairs are collected per row.
struct Structure {
  std::string name;
  int32_t neq = 0;
  int32_t neqd = 0;
  std::vector<std::vector<int32_t>> lower;  // lower[e]: columns c < e, c >= 2
  std::vector<char> started;                // row e has a diagonal
  std::vector<double> rhs;

  Structure(std::string n, int32_t neq_, int32_t neqd_)
      : name(std::move(n)), neq(neq_), neqd(neqd_), lower(neq_ + 1), started(neq_ + 1, 0),
        rhs(neq_ + 1, 1.0) {}
  void diag(int32_t e) { started[e] = 1; }
  void pair(int32_t a, int32_t b) {
    if (a == b) {
      diag(a);
      return;
    }
    if (a < b) std::swap(a, b);
    if (b == 1) return;  // the response column is the right-hand side, held in the head
    started[a] = started[b] = 1;
    lower[a].push_back(b);
  }
  // Every pair of the equations of one record (the cross-product pattern).
  void record(const std::vector<int32_t>& eqs) {
    for (size_t i = 0; i < eqs.size(); ++i) {
      for (size_t j = 0; j <= i; ++j) pair(eqs[i], eqs[j]);
    }
  }
  void finish() {
    for (auto& r : lower) {
      std::sort(r.begin(), r.end());
      r.erase(std::unique(r.begin(), r.end()), r.end());
    }
  }
  int64_t offdiag() const {
    int64_t n = 0;
    for (int32_t e = 2; e <= neq; ++e) n += static_cast<int64_t>(lower[e].size());
    return n;
  }
};

// The sparse rows as the assembly leaves them: row e starts at node e - neqd
// with the right-hand side (column 1), then ascending columns, diagonal last.
struct Rows {
  std::vector<double> values;
  std::vector<int32_t> pairs;
  int64_t used = 0;
};

Rows build_rows(const Structure& s) {
  Rows r;
  const int32_t nsp = s.neq - s.neqd;
  int64_t nodes = nsp;
  for (int32_t e = s.neqd + 1; e <= s.neq; ++e) {
    if (s.started[e]) nodes += static_cast<int64_t>(s.lower[e].size()) + 1;
  }
  r.values.assign(static_cast<size_t>(nodes), 0.0);
  r.pairs.assign(static_cast<size_t>(2 * nodes), 0);
  auto colp = [&](int64_t n) -> int32_t& { return r.pairs[static_cast<size_t>(2 * (n - 1))]; };
  auto nxtp = [&](int64_t n) -> int32_t& { return r.pairs[static_cast<size_t>(2 * (n - 1) + 1)]; };
  int64_t used = nsp;
  for (int32_t e = s.neqd + 1; e <= s.neq; ++e) {
    const int64_t h = e - s.neqd;
    colp(h) = 1;
    nxtp(h) = -1;
    r.values[static_cast<size_t>(h - 1)] = s.rhs[e];
    if (!s.started[e]) continue;
    int64_t last = h;
    auto append = [&](int32_t c, double v) {
      const int64_t n = ++used;
      colp(n) = c;
      nxtp(n) = 0;
      r.values[static_cast<size_t>(n - 1)] = v;
      nxtp(last) = static_cast<int32_t>(n);
      last = n;
    };
    for (int32_t c : s.lower[e]) append(c, -1.0);
    append(e, 4.0);
  }
  r.used = used;
  return r;
}

// Nonzeros of the Cholesky factor of the equations 2..neq (the response row
// is the right-hand side) when equation e is eliminated as number order[e]:
// elimination tree and row subtrees, in time proportional to the result.
int64_t factor_nonzeros(const Structure& s, const std::vector<int32_t>& order) {
  const int32_t n = s.neq;
  // Symmetric adjacency in elimination numbering.
  std::vector<int64_t> start(static_cast<size_t>(n) + 2, 0);
  for (int32_t e = 2; e <= n; ++e) {
    for (int32_t c : s.lower[e]) {
      if (c < 2) continue;
      ++start[static_cast<size_t>(order[e])];
      ++start[static_cast<size_t>(order[c])];
    }
  }
  std::vector<int64_t> ptr(static_cast<size_t>(n) + 2, 0);
  for (int32_t i = 1; i <= n; ++i) ptr[static_cast<size_t>(i) + 1] = ptr[static_cast<size_t>(i)] + start[static_cast<size_t>(i)];
  std::vector<int32_t> adj(static_cast<size_t>(ptr[static_cast<size_t>(n) + 1]));
  std::vector<int64_t> fillp(ptr.begin(), ptr.end());
  for (int32_t e = 2; e <= n; ++e) {
    for (int32_t c : s.lower[e]) {
      if (c < 2) continue;
      const int32_t a = order[e], b = order[c];
      adj[static_cast<size_t>(fillp[static_cast<size_t>(a)]++)] = b;
      adj[static_cast<size_t>(fillp[static_cast<size_t>(b)]++)] = a;
    }
  }
  // Elimination tree (with path compression through ancestors).
  std::vector<int32_t> parent(static_cast<size_t>(n) + 1, 0), anc(static_cast<size_t>(n) + 1, 0);
  for (int32_t i = 1; i <= n; ++i) {
    for (int64_t k = ptr[static_cast<size_t>(i)]; k < ptr[static_cast<size_t>(i) + 1]; ++k) {
      int32_t j = adj[static_cast<size_t>(k)];
      if (j >= i) continue;
      while (j != 0 && j < i) {
        const int32_t next = anc[static_cast<size_t>(j)];
        anc[static_cast<size_t>(j)] = i;
        if (next == 0) parent[static_cast<size_t>(j)] = i;
        j = next;
      }
    }
  }
  // Row counts by walking each row's subtree.
  std::vector<int32_t> mark(static_cast<size_t>(n) + 1, 0);
  int64_t nnz = 0;
  for (int32_t i = 1; i <= n; ++i) {
    ++nnz;  // diagonal
    mark[static_cast<size_t>(i)] = i;
    for (int64_t k = ptr[static_cast<size_t>(i)]; k < ptr[static_cast<size_t>(i) + 1]; ++k) {
      int32_t j = adj[static_cast<size_t>(k)];
      while (j < i && mark[static_cast<size_t>(j)] != i) {
        mark[static_cast<size_t>(j)] = i;
        ++nnz;
        j = parent[static_cast<size_t>(j)];
        if (j == 0) break;
      }
    }
  }
  // Equation 1 is not part of the count.
  return nnz - 1;
}

// Elimination numbers from an order: the absorption takes positions from neq
// down to neqd + 1, the dense block last.
std::vector<int32_t> from_positions(const std::vector<int32_t>& ipos, int32_t neq) {
  std::vector<int32_t> order(static_cast<size_t>(neq) + 1, 0);
  for (int32_t e = 1; e <= neq; ++e) order[e] = neq + 1 - ipos[static_cast<size_t>(2 * (e - 1))];
  return order;
}

// Natural order: sparse equations in their numbering, the dense ones last.
std::vector<int32_t> natural(const Structure& s) {
  std::vector<int32_t> order(static_cast<size_t>(s.neq) + 1, 0);
  int32_t k = 0;
  for (int32_t e = s.neqd + 1; e <= s.neq; ++e) order[e] = ++k;
  for (int32_t e = 1; e <= s.neqd; ++e) order[e] = ++k;
  return order;
}

struct Run {
  double seconds = 0;
  int64_t fill = 0;
  int64_t nodes = 0;
  int32_t status = 0;
  uint64_t order_hash = 0;  // fingerprint of the positions (equal orders, equal hashes)
};

Run order_with(const Structure& s, const Rows& rows, int32_t method) {
  const int32_t n = s.neq;
  const int64_t completed = rows.used + 1 + s.offdiag();
  const int64_t capacity = std::max<int64_t>(12 * completed, 4000000);
  std::vector<int32_t> pairs = rows.pairs;
  std::vector<double> values = rows.values;
  PlainOrder o(n, capacity);
  auto t0 = std::chrono::steady_clock::now();
  EorbArgs a = o.args(kv::RealView(values.data(), static_cast<int64_t>(values.size())),
                      kv::PairView{kv::IntView(pairs.data(), static_cast<int64_t>(pairs.size()))}, s.neqd,
                      rows.used, method);
  zkveorb(a);
  const int64_t used = a.used;
  const int32_t status = a.status;
  auto t1 = std::chrono::steady_clock::now();
  Run r;
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.status = status;
  r.nodes = used;
  r.fill = factor_nonzeros(s, from_positions(o.ipos, n));
  uint64_t h = 1469598103934665603ULL;
  for (int32_t e = 1; e <= n; ++e) {
    h ^= static_cast<uint32_t>(o.ipos[static_cast<size_t>(2 * (e - 1))]);
    h *= 1099511628211ULL;
  }
  r.order_hash = h;
  return r;
}

// A field trial laid out on a rows x cols grid: fixed replicates, random
// genotypes and a spatial field effect per plot whose inverse covariance is
// the separable first-order autoregressive one (a 9-point stencil).
Structure field_trial(int32_t rows, int32_t cols, int32_t ngeno, int32_t nrep, std::mt19937& rng) {
  const int32_t neqd = 2 + nrep;
  const int32_t g0 = neqd, p0 = neqd + ngeno;
  Structure s("field trial " + std::to_string(rows) + "x" + std::to_string(cols), p0 + rows * cols,
              neqd);
  const int32_t plots_per_rep = rows * cols / nrep;
  std::vector<int32_t> geno(static_cast<size_t>(rows) * cols);
  for (int32_t rep = 0; rep < nrep; ++rep) {
    std::vector<int32_t> g(static_cast<size_t>(plots_per_rep));
    for (int32_t i = 0; i < plots_per_rep; ++i) g[static_cast<size_t>(i)] = i % ngeno;
    std::shuffle(g.begin(), g.end(), rng);
    for (int32_t i = 0; i < plots_per_rep; ++i) geno[static_cast<size_t>(rep * plots_per_rep + i)] = g[static_cast<size_t>(i)];
  }
  auto plot = [&](int32_t r, int32_t c) { return p0 + r * cols + c + 1; };
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < cols; ++c) {
      const int32_t k = r * cols + c;
      const int32_t rep = std::min(k / plots_per_rep, nrep - 1);
      s.record({1, 2, 3 + rep, g0 + geno[static_cast<size_t>(k)] + 1, plot(r, c)});
      for (int32_t dr = -1; dr <= 1; ++dr) {
        for (int32_t dc = -1; dc <= 1; ++dc) {
          const int32_t rr = r + dr, cc = c + dc;
          if (rr >= 0 && rr < rows && cc >= 0 && cc < cols) s.pair(plot(r, c), plot(rr, cc));
        }
      }
    }
  }
  s.finish();
  return s;
}

// A random pedigree of n animals in herds: dams from their own herd, sires
// from a pool of proven bulls used across herds; the inverse relationship
// matrix couples each animal with its parents and the parents with each other.
// Animals after the founders have a record in their herd.
Structure pedigree(int32_t n, int32_t nherd, std::mt19937& rng) {
  const int32_t neqd = 2;
  const int32_t h0 = neqd, a0 = neqd + nherd;
  Structure s("pedigree " + std::to_string(n) + " animals, " + std::to_string(nherd) + " herds",
              a0 + n, neqd);
  const int32_t nfounder = n / 10;
  std::vector<int32_t> herd(static_cast<size_t>(n) + 1), sex(static_cast<size_t>(n) + 1);
  std::vector<std::vector<int32_t>> dams(static_cast<size_t>(nherd));
  std::vector<int32_t> bulls;
  std::uniform_int_distribution<int32_t> pick_herd(0, nherd - 1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int32_t a = 1; a <= n; ++a) {
    herd[static_cast<size_t>(a)] = pick_herd(rng);
    sex[static_cast<size_t>(a)] = u(rng) < 0.5 ? 1 : 2;
    int32_t sire = 0, dam = 0;
    if (a > nfounder) {
      auto& hd = dams[static_cast<size_t>(herd[static_cast<size_t>(a)])];
      // Parents come from the recent generations.
      if (!hd.empty()) {
        const size_t lo = hd.size() > 40 ? hd.size() - 40 : 0;
        dam = hd[lo + static_cast<size_t>(u(rng) * static_cast<double>(hd.size() - lo))];
      }
      if (!bulls.empty() && u(rng) < 0.95) {
        const size_t lo = bulls.size() > 200 ? bulls.size() - 200 : 0;
        sire = bulls[lo + static_cast<size_t>(u(rng) * static_cast<double>(bulls.size() - lo))];
      }
    }
    const int32_t ea = a0 + a;
    s.diag(ea);
    if (sire) s.pair(ea, a0 + sire);
    if (dam) s.pair(ea, a0 + dam);
    if (sire && dam) s.pair(a0 + sire, a0 + dam);
    if (sex[static_cast<size_t>(a)] == 2) {
      dams[static_cast<size_t>(herd[static_cast<size_t>(a)])].push_back(a);
    } else if (u(rng) < 0.03) {
      bulls.push_back(a);
    }
    if (a > nfounder) s.record({1, 2, h0 + herd[static_cast<size_t>(a)] + 1, ea});
  }
  s.finish();
  return s;
}

// Two crossed random factors with nb and nc levels over n records.
Structure crossed(int32_t nb, int32_t nc, int32_t n, std::mt19937& rng) {
  const int32_t neqd = 2;
  Structure s("crossed " + std::to_string(nb) + " x " + std::to_string(nc) + ", " +
                  std::to_string(n) + " records",
              neqd + nb + nc, neqd);
  // Uneven use of the levels, as in real data.
  std::gamma_distribution<double> gb(1.5, 1.0), gc(1.5, 1.0);
  std::vector<double> wb(static_cast<size_t>(nb)), wc(static_cast<size_t>(nc));
  for (auto& w : wb) w = gb(rng);
  for (auto& w : wc) w = gc(rng);
  std::discrete_distribution<int32_t> db(wb.begin(), wb.end()), dc(wc.begin(), wc.end());
  for (int32_t r = 0; r < n; ++r) {
    s.record({1, 2, neqd + db(rng) + 1, neqd + nb + dc(rng) + 1});
  }
  s.finish();
  return s;
}

void report(const Structure& s) {
  const Rows rows = build_rows(s);
  const int64_t nat = factor_nonzeros(s, natural(s));
  std::printf("\n%s: %d equations (%d dense), %lld off-diagonal entries\n", s.name.c_str(), s.neq,
              s.neqd, static_cast<long long>(s.offdiag()));
  std::printf("  %-22s %12s %14s %12s\n", "order", "time (s)", "factor nnz", "vs natural");
  std::printf("  %-22s %12s %14lld %12.4g\n", "natural", "-", static_cast<long long>(nat), 1.0);
  const char* names[] = {"method 0 (as placed)", "method 1", "method 2", "method 3 (groups)"};
  for (int32_t m = 0; m <= 3; ++m) {
    const Run r = order_with(s, rows, m);
    std::printf("  %-22s %12.4f %14lld %12.4g", names[m], r.seconds, static_cast<long long>(r.fill),
                static_cast<double>(r.fill) / static_cast<double>(nat));
    if (r.status != 0) std::printf("   status %d", r.status);
    std::printf("   (nodes used %lld, order %016llx)\n", static_cast<long long>(r.nodes),
                static_cast<unsigned long long>(r.order_hash));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  auto sz = [&](int32_t n) { return std::max<int32_t>(10, static_cast<int32_t>(n * scale)); };
  std::mt19937 rng(20240611);
  if (argc > 2) {
    for (int rep = 0; rep < std::atoi(argv[2]); ++rep) {
      std::uniform_int_distribution<int32_t> kind(0, 3);
      const int kd = kind(rng);
      if (kd == 0) {
        std::uniform_int_distribution<int32_t> nn(20, 3000), nd(1, 6), rs(2, 7);
        const int32_t neq = nn(rng), neqd = std::min(nd(rng), neq - 1);
        Structure s("random " + std::to_string(rep), neq, neqd);
        std::uniform_int_distribution<int32_t> eq(1, neq);
        const int32_t nrec = neq * rs(rng);
        for (int32_t r = 0; r < nrec; ++r) {
          std::vector<int32_t> e = {1};
          const int32_t len = rs(rng);
          for (int32_t q = 0; q < len; ++q) e.push_back(eq(rng));
          std::sort(e.begin(), e.end());
          e.erase(std::unique(e.begin(), e.end()), e.end());
          s.record(e);
        }
        s.finish();
        report(s);
      } else if (kd == 1) {
        std::uniform_int_distribution<int32_t> nn(50, 5000), nh(2, 100);
        report(pedigree(nn(rng), nh(rng), rng));
      } else if (kd == 2) {
        std::uniform_int_distribution<int32_t> a(5, 40), b(5, 40), g(5, 100);
        report(field_trial(a(rng), b(rng), g(rng), 2, rng));
      } else {
        std::uniform_int_distribution<int32_t> a(10, 300), b(10, 100), n(100, 5000);
        report(crossed(a(rng), b(rng), n(rng), rng));
      }
    }
    return 0;
  }
  report(field_trial(sz(120), 80, sz(600), 4, rng));
  report(pedigree(sz(10000), sz(200), rng));
  report(pedigree(sz(100000), sz(2000), rng));
  report(crossed(sz(3000), sz(1000), sz(70000), rng));
  return 0;
}
