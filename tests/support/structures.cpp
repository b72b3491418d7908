// Dense references for structure matrices; see structures.h.
#include "support/structures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "foundation/lapack.h"

namespace kvtest {

// Builds full matrices element by element and gets their determinants, inverses and eigenvalues
// through LAPACK, for comparison with structured storage. The LAPACK helpers factor a copy, so
// their arguments stay unchanged. Readers and writers of the packed and band layouts share tri and
// band_pos, so they agree on positions. Matrix indices are 1-based, and storage in w starts at o.
Dense Dense::identity(int n, double d) {
  Dense a(n);
  for (int i = 1; i <= n; ++i) a(i, i) = d;
  return a;
}

// Swapping the indices when i < j gives both triangles one position: tri(3, 2) and tri(2, 3) are
// 3*2/2 + 2 = 5. tri(n, n) is also the packed length.
int64_t tri(int64_t i, int64_t j) { return i >= j ? i * (i - 1) / 2 + j : j * (j - 1) / 2 + i; }

Dense multiply(const Dense& a, const Dense& b) {
  Dense c(a.n);
  for (int j = 1; j <= a.n; ++j)
    for (int k = 1; k <= a.n; ++k)
      for (int i = 1; i <= a.n; ++i) c(i, j) += a(i, k) * b(k, j);
  return c;
}

Dense scaled(const Dense& a, double s) {
  Dense c = a;
  for (double& x : c.v) x *= s;
  return c;
}

Dense add(const Dense& a, const Dense& b, double sb) {
  Dense c = a;
  for (size_t k = 0; k < c.v.size(); ++k) c.v[k] += sb * b.v[k];
  return c;
}

double maxdiff(const Dense& a, const Dense& b) {
  if (a.n != b.n) return std::numeric_limits<double>::infinity();
  double d = 0.0;
  for (size_t k = 0; k < a.v.size(); ++k) d = std::max(d, std::fabs(a.v[k] - b.v[k]));
  return d;
}

double maxabs(const Dense& a) {
  double d = 0.0;
  for (double x : a.v) d = std::max(d, std::fabs(x));
  return d;
}

double chol_logdet(const Dense& a) {
  Dense l = a;
  if (a.n == 0) return 0.0;
  if (kv::la::dpotrf('L', a.n, l.v.data(), a.n) != 0) return std::nan("");
  double s = 0.0;
  // With A = LL' this is twice the sum of log L(i, i): a diagonal of 4 and 9 gives 2(log 2 + log
  // 3) = log 36.
  for (int i = 1; i <= a.n; ++i) s += 2.0 * std::log(l(i, i));
  return s;
}

Dense chol_inverse(const Dense& a) {
  Dense x = a;
  // dpotri needs the factor that dpotrf leaves in x, and || runs it only after a successful
  // factorisation.
  if (kv::la::dpotrf('L', a.n, x.v.data(), a.n) != 0 ||
      kv::la::dpotri('L', a.n, x.v.data(), a.n) != 0)
    return Dense(a.n, std::nan(""));
  // LAPACK filled only the lower triangle; the upper one holds elements of a until mirrored here.
  for (int j = 1; j <= a.n; ++j)
    for (int i = 1; i < j; ++i) x(i, j) = x(j, i);
  return x;
}

std::vector<double> eigenvalues(const Dense& a) {
  Dense x = a;
  std::vector<double> w(size_t(a.n));
  kv::la::dsyev('N', 'L', a.n, x.v.data(), a.n, w.data());
  return w;
}

// Also serves indefinite matrices, where Cholesky fails: eigenvalues -2 and 3 give log 6 and one
// negative.
double log_abs_det(const Dense& a, int* negatives) {
  double s = 0.0;
  int neg = 0;
  for (double e : eigenvalues(a)) {
    s += std::log(std::fabs(e));
    if (e < 0) ++neg;
  }
  if (negatives) *negatives = neg;
  return s;
}

std::vector<double> pack(const Dense& a) {
  std::vector<double> p(size_t(tri(a.n, a.n)));
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= i; ++j) p[size_t(tri(i, j) - 1)] = a(i, j);
  return p;
}

Dense unpack(const double* p, int n) {
  Dense a(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) a(i, j) = a(j, i) = p[tri(i, j) - 1];
  return a;
}

Dense equicorrelation(int n, double d, double rho) {
  Dense a(n, d * rho);
  for (int i = 1; i <= n; ++i) a(i, i) = d;
  return a;
}

Dense random_spd(int n, double zero_fraction, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Dense a(n);
  // Each pair draws once to decide whether it is non-zero and, if so, again for its value, so the
  // order of draws fixes the matrix for a seed.
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j < i; ++j)
      if (u(gen) >= zero_fraction) a(i, j) = a(j, i) = u(gen) - 0.5;
  for (int i = 1; i <= n; ++i) {
    // The diagonal exceeds the row's absolute sum by at least 0.5: off-diagonals 0.3 and -0.2 give
    // s = 1.0 and a diagonal between 1 and 2.
    double s = 0.5;
    for (int j = 1; j <= n; ++j)
      if (j != i) s += std::fabs(a(i, j));
    a(i, i) = s * (1.0 + u(gen));
  }
  return a;
}

SparseLower SparseLower::from_dense(const Dense& a) {
  SparseLower s;
  s.n = a.n;
  for (int i = 1; i <= a.n; ++i) {
    // Taken before the row's entries are added, so it is their 0-based start. Rows (2), (0, 3),
    // (1, 0, 4) give ptr 0, 1, 2 and col 1, 2, 1, 3.
    s.ptr.push_back(int32_t(s.col.size()));
    for (int j = 1; j < i; ++j) {
      if (a(i, j) == 0.0) continue;
      s.col.push_back(j);
      s.val.push_back(a(i, j));
    }
    s.col.push_back(i);
    s.val.push_back(a(i, i));
  }
  return s;
}

Dense SparseLower::to_dense() const {
  Dense a(n);
  for (int i = 1; i <= n; ++i) {
    // The stored diagonal ends each row and stops the loop, so no closing entry in ptr is needed.
    for (size_t e = size_t(ptr[size_t(i - 1)]);; ++e) {
      a(i, col[e]) = a(col[e], i) = val[e];
      if (col[e] == i) break;
    }
  }
  return a;
}

Dense from_toeplitz(kv::RealView w, int64_t o, int n) {
  Dense a(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) a(i, j) = w(o + std::abs(i - j));
  return a;
}

namespace {
// Position of the element (m, m + lag) of a band, in the layout of the kinds
// 3, 4 and 5: the diagonal, then each off-diagonal after the one before.
int64_t band_pos(int64_t o, int64_t n, int lag, int64_t m) {
  // Each off-diagonal is one shorter than the last: with o = 1 and n = 5 the lags start at 1, 6,
  // 10 and 13. The default case fits lag 3, so half may not exceed 3.
  switch (lag) {
    case 0: return o - 1 + m;
    case 1: return o - 1 + n + m;
    case 2: return o - 2 + 2 * n + m;
    default: return o - 4 + 3 * n + m;
  }
}
}  // namespace

Dense from_band(kv::RealView w, int64_t o, int n, int half) {
  Dense a(n);
  for (int lag = 0; lag <= half; ++lag)
    for (int m = 1; m + lag <= n; ++m) a(m, m + lag) = a(m + lag, m) = w(band_pos(o, n, lag, m));
  return a;
}

Dense from_diagonal(kv::RealView w, int64_t o, int n) {
  Dense a(n);
  for (int i = 1; i <= n; ++i) a(i, i) = w(o - 1 + i);
  return a;
}

Dense from_packed(kv::RealView w, int64_t o, int n) {
  Dense a(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) a(i, j) = a(j, i) = w(o - 1 + tri(i, j));
  return a;
}

void store_toeplitz(kv::RealView w, int64_t o, const Dense& a) {
  for (int j = 1; j <= a.n; ++j) w(o + j - 1) = a(1, j);
}

void store_band(kv::RealView w, int64_t o, const Dense& a, int half) {
  for (int lag = 0; lag <= half; ++lag)
    for (int m = 1; m + lag <= a.n; ++m) w(band_pos(o, a.n, lag, m)) = a(m, m + lag);
}

void store_packed(kv::RealView w, int64_t o, const Dense& a) {
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= i; ++j) w(o - 1 + tri(i, j)) = a(i, j);
}

kv::StructEntry StructTable::set(int k, int32_t size, int32_t npar, int32_t model, int32_t first) {
  kv::StructEntry e = entry(k);
  e.size() = size;
  e.npar() = npar;
  e.model() = model;
  e.first() = first;
  return e;
}

bool ascending(const Gathered& g) {
  // is_sorted accepts equal neighbours, so adjacent_find is what rejects 1, 3, 3. An empty row
  // passes.
  for (const auto& row : g.cols)
    if (!std::is_sorted(row.begin(), row.end()) ||
        std::adjacent_find(row.begin(), row.end()) != row.end())
      return false;
  return true;
}

}  // namespace kvtest
