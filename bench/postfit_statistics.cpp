// Benchmark of the post-fit statistics on the simulated animal model of the
// factorisation benchmark (200,000 animals with a simulated pedigree, one
// record each, 2,000 herds as the fixed effect): one final REML iteration
// with the outlier statistics asked for, laid out with the iteration's test
// layout (tests/support/itfix).  Prints the factorisation time of that
// iteration beside the times of the residual statistics (zkvrie), of the
// random-effect statistics (zkvgiua), of the quadratic forms that those
// two leave for the sparse inverse, and of the leverages over the sparse
// inverse (airhat), each also as a multiple of the factorisation.
//
//   bench_postfit_statistics [scale]     scale < 1 shrinks the model (quick runs)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <omp.h>
#include <pmmintrin.h>
#include <xmmintrin.h>

#include "analysis/outliers.h"
#include "foundation/blocks/zkvxer.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/packed.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "mme/eqarea.h"
#include "reml/iteration.h"
#include "report/inverse_outputs.h"
#include "sparse/zkvxxail.h"
#include "support/itfix.h"
#include "animalsim.h"
#include "benchclock.h"

namespace {

// The animal model of the factorisation benchmark (animalsim.h) in the
// iteration's layout: herds fixed, animals random with the A-inverse,
// variance ratio 2 (animal variance 0.5, residual 1).
itfix::Builder animal(int32_t n, int32_t nherd, std::mt19937& rng) {
  itfix::Builder b;
  const int32_t h0 = 1, a0 = 1 + nherd;
  b.neq = a0 + n;
  std::vector<std::map<int32_t, double>> ainv(size_t(n) + 1);
  simulate_animals(n, nherd, rng, [&](int32_t a, int32_t herd, int32_t sire, int32_t dam, double y) {
    ainverse_cells(a, sire, dam, 1.0, [&](int32_t i, int32_t j, double v) { ainv[size_t(i)][j] += v; });
    b.y.push_back(y);
    b.rows.push_back({{h0 + herd + 1, 1.0}, {a0 + a, 1.0}});
  });
  itfix::Builder::Record rec = itfix::sparse_record(ainv);
  const int32_t r1 = b.add_record(std::move(rec));
  b.term_eqs = {nherd, n};
  b.term_code = {0, 10000 + 2};
  b.term_levels = {0, 0};
  b.add_param(kv::kMissing, 0);  // the fixed term
  b.add_param(0.0, 0);           // the structured term
  const int32_t pa = b.add_param(0.5, 2);
  b.section_param = b.add_param(1.0, 1);
  b.add_comp({n, 0, 0, 0, 0});
  b.add_comp({n, -r1, pa, 1, 0});
  return b;
}

// The hooks, timed.
double t_rie = 0.0, t_giua = 0.0;
int32_t timed_rie(ItrArgs& a, int32_t& sw) {
  const auto t0 = Clock::now();
  const int32_t st = outliers::zkvrie(a, sw);
  t_rie += since(t0);
  return st;
}
int32_t timed_giua(ItrArgs& a, int32_t& sw, double s) {
  const auto t0 = Clock::now();
  const int32_t st = outliers::zkvgiua(a, sw, s);
  t_giua += since(t0);
  return st;
}

void run(const itfix::Builder& b, int32_t threads) {
  std::printf("\nanimal model: %d equations, %zu records, %d thread(s)\n", b.neq, b.y.size(), threads);
  omp_set_num_threads(threads);
  itrhooks::zkvrie = &timed_rie;
  itrhooks::zkvgiua = &timed_giua;
  const int64_t l = std::max<int64_t>(int64_t(b.y.size()), b.neq);
  int64_t lx = 160 * int64_t(b.neq) + 4 * l + 24 * int64_t(b.y.size()) + 4000000;
  for (int attempt = 0; attempt < 6; ++attempt, lx *= 2) {
    itfix::Fixture f(b, lx);
    f.aiopt[optslot::kThreads - 1] = threads;
    f.aiopt[optslot::kFinal - 1] = 1;
    f.aiopt[optslot::kResCols - 1] = 4;
    f.aiopt[optslot::kOut - 1] = 3;
    const int32_t neq = f.a.eqs.neq, nrow = f.a.eqs.nrow;
    f.sol.assign(size_t(3 * neq), 0.0);
    f.a.results.sol = kv::RealView(f.sol.data(), 3 * int64_t{neq}, "sol");
    f.res.assign(size_t(4 * nrow), 0.0);
    f.a.results.res = kv::RealView(f.res.data(), 4 * int64_t{nrow}, "res");
    ItrTimes tm;
    f.a.times = &tm;
    t_rie = t_giua = 0.0;
    const int32_t st = f.run(1);
    if (st == 6 || st == fault::kXxaiShuffleOverflow || st == fault::kXxaiSetupOverflow) {
      zkverror("", 0);
      std::printf("  work area of %lld words too small: doubled\n", static_cast<long long>(lx));
      continue;
    }
    // The leverages over the sparse inverse the pass left (its status is
    // that of the first step of this build that is missing after it).
    const EqArea area = f.area_after_pass();
    InverseRows c{area.value.sub(1, area.ldense), area.nodes, area.pairs, f.a.eqs.rowptr.sub(1, neq),
                  area.neqd, neq};
    std::vector<double> hat(static_cast<size_t>(nrow)), res(static_cast<size_t>(nrow));
    const auto t0 = Clock::now();
    airhat(DesignRows{nrow, f.a.eqs.coef, f.a.eqs.eqn, f.a.eqs.key}, f.a.results.pev,
           kv::RealView(res.data(), nrow, "res"), kv::RealView(hat.data(), nrow, "hat"), 1.0,
           kv::kMissing, c);
    const double t_hat = since(t0);
    double hsum = 0.0;
    for (double h : hat) hsum += h;
    const double fac = std::max(tm.factorisation, 1e-9);
    std::printf("  pass status %d, outlier switch %lld\n", st,
                static_cast<long long>(f.aiopt[optslot::kOut - 1]));
    std::printf("  factorisation                 %8.3f s\n", tm.factorisation);
    std::printf("  leverages (airhat)            %8.3f s  %6.2f x factorisation (target 2)\n", t_hat,
                t_hat / fac);
    std::printf("  residual statistics (zkvrie)  %8.3f s  %6.2f x factorisation\n", t_rie, t_rie / fac);
    std::printf("  random-effect stats (zkvgiua) %8.3f s  %6.2f x factorisation\n", t_giua,
                t_giua / fac);
    std::printf("  their forms over the inverse  %8.3f s  %6.2f x factorisation\n", tm.later,
                tm.later / fac);
    const double both = t_rie + t_giua + tm.later;
    std::printf("  both outlier statistics       %8.3f s  %6.2f x factorisation (target 5)\n", both,
                both / fac);
    std::printf("  random-effect variances: %lld through G-inverse rows, %lld through W'R^-1W columns, %lld through the factor\n",
                static_cast<long long>(outliers::detail::counts.through_g),
                static_cast<long long>(outliers::detail::counts.through_m),
                static_cast<long long>(outliers::detail::counts.through_factor));
    std::printf("  sum of leverages %.6g (equations %d), peak %.0f MB\n", hsum, neq, peak_mb());
    break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  zkvtme(kv::units::kScreen, "Kavrel Started");
  const auto sz = [&](int32_t n) { return std::max<int32_t>(10, int32_t(n * scale)); };
  std::mt19937 rng(20240611);
  const itfix::Builder a = animal(sz(200000), sz(2000), rng);
  run(a, 1);
  const int32_t all = std::max(1, omp_get_num_procs());
  if (all > 1) run(a, std::min(all, 3));
  return 0;
}
