// zkvslv: iterative solution of the assembled mixed-model equations.  See
// itsolve.h.
//
// Order of the work: a dense starting solution (exact elimination of the
// dense block, or one backward sweep when its triangle is larger than
// LenWK), the residual degrees of freedom, then Gauss-Seidel cycles or
// conjugate-gradient cycles until convergence, failure, the cycle limit or
// the stop file, then the finish (y'Py, sigma^2, per-term sums).
//
// Guards of our own, because the plain algorithm would go on with unusable
// numbers: a sparse row without a diagonal, or with a zero one, is left out
// (x = 0) with one Warning; a convergence value that is not a number, or
// solutions that overflowed, are a failure, unless every change and every
// solution is exactly 0 (then x = 0 is exact); conjugate gradients stop with an Error when the curvature p'Ap or
// rho is not positive; no degrees of freedom left is an Error.  A dense
// equation dropped as singular is held at 0 in the cycles too, as the
// absorption holds its singular equations.
#include "sparse/itsolve.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/optslots.h"
#include "foundation/packed.h"
#include "foundation/stopfiles.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::I;

constexpr double kSingular = 1e-9;   // pivot of a dropped dense equation
constexpr double kDiverged = 1.0;    // Gauss-Seidel: c above this after cycle 5
constexpr double kGsTarget = -10.0;  // Gauss-Seidel convergence
constexpr double kCgTarget = -9.0;   // conjugate-gradient convergence

// Message levels of the store.
constexpr int32_t kNote = 1, kNotice = 2, kWarning = 3, kError = 4;

class Solver {
 public:
  explicit Solver(SlvArgs& s) : s_(s) {}
  void run();

 private:
  double a(int64_t i, int64_t j) const { return s_.dense(kv::packed_lower(i, j)); }
  double val(int64_t node) const { return s_.values(node); }
  int32_t col(int64_t node) const { return s_.pairs(1, node); }
  int32_t next(int64_t node) const { return s_.pairs(2, node); }
  int32_t& code(int32_t e) const { return s_.eqrec(1, e); }
  kv::RealView S() const { return s_.w; }

  void start();
  void dense_start();
  void drop(int32_t r);
  bool degrees_of_freedom();
  void check_rows();
  // First node of row i's walk, 0 when the row takes no part in the cycles.
  int64_t walk_start(int32_t i) const;
  void announce();
  void gauss_seidel();
  void slvup(int32_t i, double v);
  void conjugate_gradients();
  void product();
  bool stop_file() const;
  std::string round_line(int64_t cycle, double c) const;
  void note(const std::string& line) const;
  void finish();

  SlvArgs& s_;
  int32_t m_ = 0;          // the method: 4 conjugate gradients, else Gauss-Seidel
  double omega_ = 0.0;     // relaxation excess
  int64_t limit_ = 0;      // cycle limit
  double sumd_ = 0.0, sumx_ = 0.0;
};

// Step 1: nothing solved yet; the option decoded.
void Solver::start() {
  for (int32_t i = 1; i <= s_.neq; ++i) {
    s_.x(i) = 0.0;
    s_.a(i) = 0.0;
  }
  for (int32_t t = 1; t <= s_.nt; ++t) s_.noeff(t) = s_.rlevel(t);
  const optslot::solver::Setting setting = optslot::solver::unpack(s_.option);
  limit_ = setting.cycle_limit;
  m_ = setting.method;
  omega_ = static_cast<double>(static_cast<float>(m_) * 0.1f);
  s_.option = m_;
  s_.status = 0;
}

void Solver::drop(int32_t r) {
  const int32_t g = code(r) < 0 ? -code(r) : code(r);
  code(r) = 0;
  if (g >= 1 && g <= s_.nt) --s_.noeff(g);
  s_.x(r) = 0.0;
}

// Step 2: the dense block, with every sparse solution at zero.
void Solver::dense_start() {
  const int32_t nd = s_.neqd;
  if (nd < 2) return;
  if (s_.ldense <= s_.lenwk) {
    kv::RealView w = s_.w;
    for (int64_t k = 1; k <= s_.ldense; ++k) w(k) = s_.dense(k);
    auto wl = [&w](int64_t i, int64_t j) -> double& { return w(kv::packed_lower(i, j)); };
    for (int32_t r = nd; r >= 3; --r) {
      const double d = wl(r, r);
      if (std::fabs(d) <= kSingular) {
        drop(r);
        continue;
      }
      for (int32_t k = 2; k < r; ++k) {
        const double f = wl(r, k) / d;
        if (f == 0.0) continue;
        for (int32_t j = 1; j <= k; ++j) wl(k, j) -= f * wl(r, j);
      }
    }
    if (std::fabs(wl(2, 2)) <= kSingular)
      drop(2);
    else
      s_.x(2) = wl(2, 1) / wl(2, 2);
    for (int32_t r = 3; r <= nd; ++r) {
      if (code(r) < 1) continue;
      double v = wl(r, 1);
      for (int32_t j = 2; j < r; ++j) v -= wl(r, j) * s_.x(j);
      s_.x(r) = v / wl(r, r);
    }
    return;
  }
  // Too large for the work array: one backward sweep over the triangle.
  for (int32_t r = nd; r >= 2; --r) {
    const double d = a(r, r);
    if (!(d > 0.0)) {
      drop(r);
      continue;
    }
    const double v = (a(r, 1) + s_.a(r)) / d;
    s_.x(r) = v;
    for (int32_t j = 2; j < r; ++j) s_.a(j) -= a(r, j) * v;
  }
}

// Step 4: the fixed terms of the current sub-model leave the degrees of
// freedom.  With none left, sigma^2 has no meaning: an Error and a status.
bool Solver::degrees_of_freedom() {
  for (int32_t t = 1; t <= s_.nt; ++t)
    if (s_.tyfact(t) == 0 && (s_.submds(t) <= 0 || s_.submds(t) == s_.submod))
      s_.df -= s_.noeff(t);
  if (s_.df > 0) return true;
  zkvcormsg(" No residual degrees of freedom are left for the iterative solution.", kError);
  s_.status = fault::kSlvNoDf;
  return false;
}

int64_t Solver::walk_start(int32_t i) const {
  const int64_t h = i - s_.neqd;
  if (next(h) <= 0 || col(h) <= 0 || s_.m(i) == 0.0) return 0;
  return col(h) == 1 ? next(h) : h;
}

// Every sparse row must end with its own non-zero diagonal; one that does
// not is left out of the cycles (its x stays 0) with a Warning.  The
// inverse diagonals go to M, where 0 marks a row left out.
void Solver::check_rows() {
  for (int32_t i = 2; i <= s_.neqd; ++i) {
    const double d = a(i, i);
    s_.m(i) = d != 0.0 && code(i) != 0 ? 1.0 / d : 0.0;
  }
  for (int32_t i = s_.neqd + 1; i <= s_.neq; ++i) {
    const int64_t h = i - s_.neqd;
    s_.m(i) = 0.0;
    if (next(h) <= 0 || col(h) <= 0) continue;
    int64_t k = col(h) == 1 ? next(h) : h;
    while (col(k) < i && next(k) > 0) k = next(k);
    if (col(k) == i && val(k) != 0.0) {
      s_.m(i) = 1.0 / val(k);
    } else {
      zkvcormsg(" Equation " + std::to_string(i) +
                    " has no diagonal: left out of the iterative solution.",
                kWarning);
    }
  }
}

// Step 5: the screen line that names the iterative method.
void Solver::announce() {
  if (m_ == 4) {
    zkvcormsg(" Solving mixed model equations by PCG iteration method", kNotice);
  } else {
    zkvcormsg(" Solving mixed model equations by Gauss Seidel iteration", kNotice);
    if (m_ != 0) zkvcormsg("   with relaxation factor" + F(1.0 + omega_, 4, 1), kNotice);
  }
  for (int32_t i = 1; i <= s_.neq; ++i) S()(i) = 0.0;
}

std::string Solver::round_line(int64_t cycle, double c) const {
  return " Round " + I(cycle, 6) + F(c, 10, 3);
}

void Solver::note(const std::string& line) const {
  zkvcormsg(line, kNote);
  if (s_.diag) units::write_line(s_.unit, line);
}

// The stop file is taken away as soon as it is seen, so that the next run
// is not stopped by it.
bool Solver::stop_file() const {
  return kv::stopfiles::take(kSlvStopFile);
}

// zkvslv::slvup: the new value v of equation i.
void Solver::slvup(int32_t i, double v) {
  kv::RealView S = this->S();
  s_.p(i) = S(i);
  S(i) = v - s_.x(i);
  s_.x(i) = v;
  sumx_ += v * v;
  sumd_ += S(i) * S(i);
}

// Step 6: backward Gauss-Seidel cycles.
void Solver::gauss_seidel() {
  kv::RealView A = s_.a, x = s_.x;
  for (int64_t cycle = 1;; ++cycle) {
    for (int32_t i = 1; i <= s_.neq; ++i) A(i) = 0.0;
    sumd_ = sumx_ = 0.0;
    // Sparse equations: gather the lower part of the row (the upper part
    // has been scattered into A by the rows after it), then scatter the new
    // value into the rows of the columns below.
    for (int32_t i = s_.neq; i > s_.neqd; --i) {
      const int64_t first = walk_start(i);
      if (first == 0) continue;
      const int64_t h = i - s_.neqd;
      if (col(h) == 1) A(i) += val(h);
      int64_t k = first;
      for (; col(k) != i; k = next(k)) A(i) -= x(col(k)) * val(k);
      if (A(i) == 0.0) {
        x(i) = 0.0;
        continue;
      }
      const double v = A(i) / val(k);
      slvup(i, v);
      for (int64_t n = first; col(n) < i; n = next(n)) A(col(n)) -= v * val(n);
    }
    // Dense equations.
    for (int32_t i = s_.neqd; i >= 2; --i) {
      if (s_.m(i) == 0.0) continue;
      double v = A(i) + a(i, 1);
      for (int32_t j = 2; j < i; ++j) v -= a(i, j) * x(j);
      A(i) = v;
      v /= a(i, i);
      slvup(i, v);
      for (int32_t j = 2; j < i; ++j) A(j) -= v * a(i, j);
    }
    // Acceleration by the previous cycle's change.
    if (omega_ > 0.0 && cycle >= 4)
      for (int32_t j = 2; j <= s_.neq; ++j)
        if (x(j) != 0.0) x(j) += omega_ * s_.p(j);
    if (stop_file()) return;
    // Every change and every solution exactly 0: every right-hand side is
    // zero and x = 0 is exact.
    if (sumd_ == 0.0 && sumx_ == 0.0) return;
    const double c = std::log10(sumd_ / sumx_);
    const std::string line = round_line(cycle, c);
    if ((cycle % 10 == 0 && cycle < 100) || cycle % 100 == 0) note(line);
    // A sweep that diverges runs into overflow long before c passes 1:
    // solutions that are no longer finite are a failure, not convergence.
    if (std::isnan(c) || !std::isfinite(sumx_)) {
      zkvcormsg(" Convergence failure.", kError);
      if (omega_ > 0.0) zkvcormsg(" Try reducing the acceleration factor.", kNotice);
      s_.status = fault::kSlvNotANumber;
      return;
    }
    if (c > kDiverged && cycle > 5) {
      zkvcormsg(" Convergence failure.", kError);
      if (omega_ > 0.0) zkvcormsg(" Try reducing the acceleration factor.", kNotice);
      return;
    }
    if (cycle >= limit_ || c <= kGsTarget) {
      zkvcormsg(line, kNote);
      return;
    }
  }
}

// A := K p, K the coefficient matrix without row and column 1, from the
// stored lower triangle.
void Solver::product() {
  kv::RealView A = s_.a, P = s_.p;
  for (int32_t i = 1; i <= s_.neq; ++i) A(i) = 0.0;
  for (int32_t i = s_.neq; i > s_.neqd; --i) {
    const int64_t first = walk_start(i);
    if (first == 0) continue;
    for (int64_t k = first;; k = next(k)) {
      const int32_t j = col(k);
      if (j == i) {
        A(i) += val(k) * P(i);
        break;
      }
      A(j) += val(k) * P(i);
      A(i) += val(k) * P(j);
    }
  }
  for (int32_t i = s_.neqd; i >= 2; --i) {
    if (a(i, i) == 0.0) continue;
    double sum = 0.0;
    for (int32_t j = 2; j <= i; ++j) sum += a(i, j) * P(j);
    A(i) += sum;
    for (int32_t j = 2; j < i; ++j) A(j) += a(i, j) * P(i);
  }
}

// Step 7: conjugate gradients with the inverse diagonal as preconditioner.
// S holds the right-hand sides and then the residual r; P the direction p.
// A row left out has M = 0, so its p and x stay 0.
void Solver::conjugate_gradients() {
  kv::RealView A = s_.a, P = s_.p, M = s_.m, x = s_.x, r = S();
  for (int32_t i = 1; i <= s_.neq; ++i) P(i) = x(i);
  for (int32_t i = s_.neqd + 1; i <= s_.neq; ++i)
    if (walk_start(i) != 0 && col(i - s_.neqd) == 1) r(i) = val(i - s_.neqd);
  for (int32_t i = 2; i <= s_.neqd; ++i) r(i) = a(i, 1);
  M(1) = 0.0;

  product();
  for (int32_t j = 2; j <= s_.neq; ++j) {
    r(j) -= A(j);
    P(j) = M(j) * r(j);
  }
  for (int64_t cycle = 2;; ++cycle) {
    product();
    double rho = 0.0, pap = 0.0;
    for (int32_t j = 2; j <= s_.neq; ++j) {
      rho += r(j) * r(j) * M(j);
      pap += A(j) * P(j);
    }
    // A residual of exactly zero: the solution is exact.
    if (rho == 0.0) return;
    if (!(rho > 0.0) || !(pap > 0.0)) {
      zkvcormsg(" PCG iteration stopped: the equations are not positive definite.", kError);
      s_.status = fault::kSlvBreakdown;
      return;
    }
    const double alpha = rho / pap;
    double sump = 0.0, sumx = 0.0, rz = 0.0;
    for (int32_t j = 2; j <= s_.neq; ++j) {
      sump += P(j) * P(j);
      x(j) += alpha * P(j);
      sumx += x(j) * x(j);
      r(j) -= alpha * A(j);
      A(j) = M(j) * r(j);
      rz += r(j) * A(j);
    }
    const double beta = rz / rho;
    for (int32_t j = 2; j <= s_.neq; ++j) P(j) = A(j) + beta * P(j);

    const double change = alpha * alpha * sump;
    if (change == 0.0 && sumx == 0.0) return;
    const double c = std::log10(change / sumx);
    const std::string line = round_line(cycle, c);
    if (cycle <= 9 || cycle % 10 == 0) zkvcormsg(line, kNote);
    if (s_.diag)
      units::write_line(s_.unit, I(cycle, 6) + kv::ffmt::list(c) + kv::ffmt::list(alpha) +
                                     kv::ffmt::list(beta));
    if (std::isnan(c) || !std::isfinite(sumx)) {
      zkvcormsg(" Convergence failure.", kError);
      s_.status = fault::kSlvNotANumber;
      return;
    }
    if (c <= kCgTarget || cycle >= limit_) {
      zkvcormsg(line, kNote);
      return;
    }
  }
}

// Step 9: y'Py, the per-term sums and sigma^2.
void Solver::finish() {
  double ypy = s_.dense(1);
  for (int32_t t = 1; t <= s_.nt; ++t) s_.yssqu(t) = 0.0;
  for (int32_t j = 2; j <= s_.neq; ++j) {
    const int32_t g = code(j);
    if (g <= 0) continue;
    const double b = j <= s_.neqd ? a(j, 1) : val(j - s_.neqd);
    ypy -= b * s_.x(j);
    if (g <= s_.nt) s_.yssqu(g) += b * s_.x(j);
  }
  s_.p(1) = ypy;
  if (s_.df > 0) s_.sigma2 = ypy / s_.df;
  if (!s_.diag) return;
  units::write_line(s_.unit, " YPY" + kv::ffmt::list(ypy) + " DF" + kv::ffmt::list(s_.df) +
                                 " SIGMA2" + kv::ffmt::list(s_.sigma2));
  for (int32_t t = 1; t <= std::min(s_.nt, 44); ++t)
    units::write_line(s_.unit, I(t, 6) + I(s_.noeff(t), 10) + kv::ffmt::list(s_.yssqu(t)));
}

void Solver::run() {
  start();
  dense_start();
  const bool iterate = degrees_of_freedom() && s_.neq > s_.neqd;
  if (iterate) {
    check_rows();
    announce();
    if (m_ == 4)
      conjugate_gradients();
    else
      gauss_seidel();
  }
  finish();
}

}  // namespace

void zkvslv(SlvArgs& s) {
  Solver v(s);
  v.run();
}
