// smilm: inverse and log-determinant of a positive-definite packed matrix.
//
// The packed lower triangle is expanded into the upper triangle of a square
// column-major array, factorised, inverted and multiplied out by LAPACK's
// blocked routines, and copied back.  Both copies are done in an order that
// lets the square array be the packed matrix's own storage.  Failures are
// reported by the status and one screen line; nothing else is stored.
#include <cassert>
#include <cmath>
#include <cstring>

#include "foundation/ffmt.h"
#include "foundation/lapack.h"
#include "foundation/timer.h"
#include "foundation/units.h"
#include "linalg/densinv.h"

namespace {

void failure_line(std::string_view what, int32_t n, bool with_n, int32_t info) {
  std::string line = kv::ffmt::list(what);
  if (with_n) line += kv::ffmt::list(n);
  line += kv::ffmt::list(info);
  kv::units::write_line(kv::units::kScreen, line);
}

}  // namespace

void smilm(kv::RealView packed, kv::RealView work, int32_t n, double& logdet, bool logdet_only,
           int32_t& status) {
  logdet = 0.0;
  status = 0;
  if (n <= 0) return;
  const int64_t nn = n;
  assert(packed.size() >= kv::packed_size(nn));
  assert(work.size() >= nn * nn);
  double* p = packed.data();
  double* w = work.data();

  // Packed row i becomes column i of the upper triangle, last column first:
  // each packed row starts at or before its target column, and the rows still
  // to move lie below the columns already written.
  for (int64_t i = nn; i >= 1; --i) {
    std::memmove(w + (i - 1) * nn, p + kv::packed_lower(i, 1) - 1,
                 static_cast<size_t>(i) * sizeof(double));
  }

  status = kv::la::dpotrf('U', n, w, n);
  if (n >= 2000) zkvtme(kv::units::kScreen, "SMI_BLAS_chol");
  if (status != 0) {
    failure_line("dpotrf_err", n, true, status);
    return;
  }

  double sum = 0.0;
  for (int64_t i = 1; i <= nn; ++i) sum += std::log(w[(i - 1) * nn + (i - 1)]);
  logdet = 2.0 * sum;
  if (logdet_only) return;

  status = kv::la::dtrtri('U', 'N', n, w, n);
  if (status != 0) {
    failure_line("dtrtri_err", n, false, status);
    return;
  }
  status = kv::la::dlauum('U', n, w, n);

  // Column i goes back to packed row i, first column first: a packed row ends
  // before the start of every column still to be read.
  for (int64_t i = 1; i <= nn; ++i) {
    std::memmove(p + kv::packed_lower(i, 1) - 1, w + (i - 1) * nn,
                 static_cast<size_t>(i) * sizeof(double));
  }
  if (status != 0) failure_line("dlauum_err", n, false, status);
}
