// Stores n records (default 1,000,000) of y, A (1,000 levels), B (50), C
// (40) and x in the record store and forms their design rows for
// mu + A + B.C + x through aidsgn; beside it, in the same run, a plain loop
// that fetches the same records and writes the same pairs, row starts and
// weights.  Each is timed three times and its best time kept (the machine
// may be shared).  Prints rows per second of each and the ratio of the
// times, and checks that both wrote the same rows.
//
//   bench_design_rows [n]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "benchclock.h"
#include "benchrng.h"
#include "datain/recordstore.h"
#include "design/designrows.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/ascratch.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workin.h"
#include "foundation/units.h"
#include "foundation/workspace.h"

namespace {

constexpr int32_t kLevelsA = 1000, kLevelsB = 50, kLevelsC = 40;

// One term entry of the table as the set-up leaves it.
void entry(int32_t t, const char* name, int32_t i1, int32_t i2, int32_t i3, int32_t i4, int32_t size, int32_t nlev) {
  alphacommon::factor(t) = name;
  facode::inter(1, t) = i1;
  facode::inter(2, t) = i2;
  facode::inter(3, t) = i3;
  facode::inter(4, t) = i4;
  facode::flevel(t) = size;
  facode::nlev(t) = nlev;
  facode::faconst(t) = 0.0;
}

struct Area {
  std::vector<double> coef;
  std::vector<int32_t> eqn, starts;
  std::vector<double> weights;
  explicit Area(int64_t cap, int32_t rows)
      : coef(static_cast<size_t>(cap + 1)),
        eqn(static_cast<size_t>(cap + 1)),
        starts(static_cast<size_t>(rows + 2)),
        weights(static_cast<size_t>(rows + 2)) {}
};

}  // namespace

int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  namespace units = kv::units;
  units::attach_memory(units::kListing);

  // The record store in the workspace.
  const int32_t lbin = 5;
  const int64_t lenx = 2 * (static_cast<int64_t>(n) * lbin) + 100000;
  std::unique_ptr<double[]> ws(new double[static_cast<size_t>(lenx)]);
  kv::RealView x(ws.get(), lenx);
  kv::IntView xi = kv::workspace::int_overlay(x);
  reord::lbin = lbin;
  reord::libfll = lenx - 1;
  reord::nfll = 0;
  ascratch::ludata = 0;
  Rng rng{20261214};
  std::vector<double> rec(lbin);
  kv::RealView buffer(rec.data(), lbin);
  for (int32_t r = 1; r <= n; ++r) {
    rec[0] = 10.0 + rng.uniform();
    rec[1] = 1 + rng.below(kLevelsA);
    rec[2] = 1 + rng.below(kLevelsB);
    rec[3] = 1 + rng.below(kLevelsC);
    rec[4] = rng.uniform() - 0.5;
    rstore(x, xi, buffer, r);
  }

  // Fields y A B C x, then mu and B.C.
  facode::nfact = 7;
  entry(1, "y", 1, 0, 0, 0, 1, 1);
  entry(2, "A", kLevelsA, 0, 1, 0, kLevelsA, 1);
  entry(3, "B", kLevelsB, 0, 2, 0, kLevelsB, 1);
  entry(4, "C", kLevelsC, 0, 3, 0, kLevelsC, 1);
  entry(5, "x", 1, 0, 4, 0, 1, 1);
  entry(6, "mu", -8, 0, -1, 0, 1, 0);
  entry(7, "B.C", 3, 4, kLevelsB, kLevelsC, kLevelsB * kLevelsC, 0);
  facode::ntrt = 1;
  const std::vector<int32_t> terms{6, 2, 7, 5};
  const std::vector<int32_t> ycol{1}, yterm{0};
  const int64_t cap = static_cast<int64_t>(n) * 6 + 10;

  // aidsgn.
  Area ours(cap, n);
  DesignArgs a;
  a.x = x;
  a.xi = xi;
  a.coef = kv::RealView(ours.coef.data(), cap + 1);
  a.eqn = kv::IntView(ours.eqn.data(), cap + 1);
  a.maxpos = cap;
  a.rowstart = kv::IntView(ours.starts.data(), n + 2);
  a.weights = kv::RealView(ours.weights.data(), n + 2);
  a.kwt = 0;
  a.kwtcol = 1;
  a.mrow = n;
  a.lbin = lbin;
  a.terms = terms;
  a.ycol = ycol;
  a.yterm = yterm;
  a.kzbkey = workin::kzbkey.view();
  a.summary = smllcm::gcvlabequivsummry.view();
  a.dvec = smllcm::dvec.view();
  double t_ours = 1e300;
  for (int rep = 0; rep < 3; ++rep) {
    a.lyxz = 0;
    a.nrow = 0;
    const auto t0 = Clock::now();
    aidsgn(a);
    t_ours = std::min(t_ours, since(t0));
  }
  if (a.ifault != 0) {
    std::printf("aidsgn fault %d: %s\n", a.ifault, a.fault_text.c_str());
    return 1;
  }

  // The plain loop: the same fetches, the same pairs.
  Area plain(cap, n);
  const auto plain_pass = [&] {
    int64_t p = 0;
    for (int32_t r = 1; r <= n; ++r) {
      rstore(x, xi, buffer, -r);
      plain.starts[static_cast<size_t>(r - 1)] = static_cast<int32_t>(p);
      plain.weights[static_cast<size_t>(r)] = 1.0;
      const auto put = [&](int32_t e, double v) {
        plain.coef[static_cast<size_t>(p)] = v;
        plain.eqn[static_cast<size_t>(p)] = e;
        ++p;
      };
      put(1, rec[0]);
      put(2, 1.0);
      put(2 + static_cast<int32_t>(rec[1]), 1.0);
      put(2 + kLevelsA + static_cast<int32_t>(rec[2]) + (static_cast<int32_t>(rec[3]) - 1) * kLevelsB, 1.0);
      if (rec[4] != 0.0) put(3 + kLevelsA + kLevelsB * kLevelsC, rec[4]);
    }
    return p;
  };
  double t_plain = 1e300;
  int64_t p = 0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = Clock::now();
    p = plain_pass();
    t_plain = std::min(t_plain, since(t0));
  }

  // Both wrote the same.
  bool same = p == a.lyxz && a.nrow == n;
  for (int64_t i = 0; same && i < p; ++i)
    same = plain.coef[static_cast<size_t>(i)] == ours.coef[static_cast<size_t>(i)] &&
           plain.eqn[static_cast<size_t>(i)] == ours.eqn[static_cast<size_t>(i)];
  for (int32_t r = 1; same && r <= n; ++r)
    same = plain.starts[static_cast<size_t>(r - 1)] == ours.starts[static_cast<size_t>(r - 1)];

  std::printf("design rows: %d records, mu + A(%d) + B.C(%d x %d) + x, %lld entries\n", n, kLevelsA, kLevelsB, kLevelsC,
              static_cast<long long>(p));
  std::printf("  aidsgn      %8.3f s  %10.0f rows/s\n", t_ours, n / t_ours);
  std::printf("  plain loop  %8.3f s  %10.0f rows/s\n", t_plain, n / t_plain);
  std::printf("  ratio aidsgn / plain: %.2f   same rows: %s   peak memory %.0f MB\n", t_ours / t_plain,
              same ? "yes" : "NO", peak_mb());
  units::detach_memory(units::kListing);
  return same ? 0 : 1;
}
