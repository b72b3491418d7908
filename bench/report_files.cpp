// Writing the result files of a fit: a .sln of n equations through the
// solutions pass and a .yht of n rows through the fitted-values writer,
// beside std::fprintf writing the same numbers with "%12.4g" in the same run
// (the figure to stay within: three times the fprintf time).
//
//   bench_report_files [n]        (default 1,000,000)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchclock.h"
#include "benchrng.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workin.h"
#include "foundation/units.h"
#include "report/fitted.h"
#include "report/resultfiles.h"
#include "report/solutions.h"

namespace u = kv::units;

// Sets up the global model description and a work vector by hand, so the two report writers can
// run without a fit, and then times four writes one after another. Each writer is followed by a
// plain fprintf loop over the same generated numbers, and each timing includes opening and closing
// its file. Both writers use unit kShort, so the .sln must be closed before the .yht is opened on
// it.
int main(int argc, char** argv) {
  const int32_t n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  // One random term of n levels, numbered labels.
  workin::nfactp = 1;
  workin::neq = n;
  workin::neword(1) = 1;
  smllcm::rlevel(1) = n;
  smllcm::noeff(1) = n;
  facode::flevel(1) = n;
  facode::nlev(1) = n;
  alphacommon::factor(1) = "Animal";
  // The cast comes before the multiplication so that 4 * n is formed in size_t and cannot overflow
  // int32_t.
  std::vector<double> x(static_cast<size_t>(4) * n + 10);
  Rng rng{61};
  // For draws uniform on 0 to 1, the sum of three has mean 1.5 and variance 3/12, so the result
  // has mean 0, variance 1 and stays within -3 to 3.
  auto normal = [&rng] { return 2.0 * (rng.uniform() + rng.uniform() + rng.uniform() - 1.5); };
  for (int32_t j = 1; j <= n; ++j) {
    x[static_cast<size_t>(j - 1)] = normal();
    x[static_cast<size_t>(3) * n + j - 1] = 0.1 + 0.01 * rng.uniform();
  }
  istar8::lsoln = 0;
  // Must match the offsets filled above: with n = 1,000,000, equation 1 has its effect at x[0] and
  // its second figure at x[3000000].
  istar8::lpev = 3 * int64_t{n};
  std::vector<int32_t> ints(8, 0), ids(8, 0);
  std::vector<double> vals(8, 0.0);
  std::vector<char> alpha(16, ' ');
  LabelTables t;
  t.alpha = alpha;
  t.lablength = 16;
  t.intlabels = kv::IntView(ints.data(), 8);
  t.values = kv::RealView(vals.data(), 8);
  t.identities = kv::IntView(ids.data(), 8);
  const kv::RealView xv(x.data(), static_cast<int64_t>(x.size()));

  // .sln through the solutions pass.
  auto t0 = Clock::now();
  Separator sep;
  // Comes before the heading and the pass, which both take the sep handed over here.
  opentxtcsv(u::kShort, "bench", "sln", 0, sep);
  u::write_line(u::kShort, sln_heading(sep, 0));
  SolutionsInput in;
  in.labels = &t;
  in.x = xv;
  in.form = 0;
  in.sep = sep;
  std::vector<int32_t> sub{0}, size{1};
  in.submodel = sub;
  in.sizecode = size;
  in.scale = 1.0;
  solutions_pass(in);
  u::close(u::kShort);
  const double sln = since(t0);

  t0 = Clock::now();
  {
    std::FILE* f = std::fopen("bench_plain.sln", "w");
    std::fprintf(f, "  Model_Term                Level                Effect    seEffect\n");
    for (int32_t j = 1; j <= n; ++j)
      std::fprintf(f, "  %-24s %8d %12.4g %12.4g\n", "Animal", j, x[static_cast<size_t>(j - 1)],
                   x[static_cast<size_t>(3) * n + j - 1]);
    // Closing inside the timed span counts the flush of buffered output.
    std::fclose(f);
  }
  const double sln_plain = since(t0);

  // .yht through the fitted-values writer.
  std::vector<int32_t> pos(static_cast<size_t>(n)), perm(static_cast<size_t>(n));
  // Only the first n elements of res are filled below; the other 2n, like off and perm, stay zero.
  std::vector<double> res(static_cast<size_t>(3) * n), hat(static_cast<size_t>(n)), y(static_cast<size_t>(n)),
      off(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    pos[static_cast<size_t>(i)] = i + 1;
    y[static_cast<size_t>(i)] = 10.0 + normal();
    res[static_cast<size_t>(i)] = normal();
    hat[static_cast<size_t>(i)] = 0.01 * rng.uniform();
  }
  // Copies taken before aidrst receives views of y and res, so the fprintf loop prints the
  // generated values whatever the call does to those arrays.
  const std::vector<double> y0 = y, r0(res.begin(), res.begin() + n);
  // Opened before the clock starts and closed after yht is taken, so neither step is timed.
  u::open(u::kRes, "bench.res");
  t0 = Clock::now();
  Separator ysep;
  opentxtcsv(u::kShort, "bench", "yht", 0, ysep);
  AidrstArgs a;
  a.pos = kv::IntView(pos.data(), n);
  a.perm = kv::IntView(perm.data(), n);
  a.n = n;
  a.res = kv::RealView(res.data(), 3 * int64_t{n});
  a.hat = kv::RealView(hat.data(), n);
  a.y = kv::RealView(y.data(), n);
  a.offsets = kv::RealView(off.data(), n);
  a.unit = u::kShort;
  a.sep = ysep;
  aidrst(a);
  u::close(u::kShort);
  const double yht = since(t0);
  u::close(u::kRes);

  t0 = Clock::now();
  {
    std::FILE* f = std::fopen("bench_plain.yht", "w");
    std::fprintf(f, "  Record        Yhat    Residual         Hat\n");
    for (int32_t i = 0; i < n; ++i)
      std::fprintf(f, "%8d    %12.4g%12.4g%12.4g\n", i + 1, y0[static_cast<size_t>(i)] - r0[static_cast<size_t>(i)],
                   r0[static_cast<size_t>(i)], hat[static_cast<size_t>(i)]);
    std::fclose(f);
  }
  const double yht_plain = since(t0);

  std::printf("%d equations / rows\n", n);
  // A ratio above 1 means the writer took longer than fprintf.
  std::printf(".sln  solutions pass %7.3f s   fprintf %%12.4g %7.3f s   ratio %5.2f\n", sln, sln_plain, sln / sln_plain);
  std::printf(".yht  aidrst         %7.3f s   fprintf %%12.4g %7.3f s   ratio %5.2f\n", yht, yht_plain, yht / yht_plain);
  std::printf("peak memory %.0f MB\n", peak_mb());
  for (const char* name : {"bench.sln", "bench_plain.sln", "bench.yht", "bench_plain.yht", "bench.res"}) std::remove(name);
  return 0;
}
