// The dense reference mixed model; see refmodel.h.
#include "support/refmodel.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "foundation/kvconst.h"
#include "foundation/lapack.h"
#include "foundation/packed.h"

namespace kvref {

// ---------------------------------------------------------------------------
// Matrices.

Mat Mat::identity(int n, double d) {
  // The sized constructor leaves every element zero, so only the diagonal is written; diagonal,
  // kron, blockdiag and the derivatives below rely on the same zero start.
  Mat a(n, n);
  for (int i = 1; i <= n; ++i) a(i, i) = d;
  return a;
}

Mat Mat::diagonal(const std::vector<double>& d) {
  Mat a(int(d.size()), int(d.size()));
  for (int i = 1; i <= a.rows; ++i) a(i, i) = d[size_t(i - 1)];
  return a;
}

// Storage is by columns, so a vector can be taken over unchanged as the elements of an n by 1
// matrix.
Mat Mat::column(const std::vector<double>& x) {
  Mat a(int(x.size()), 1);
  a.v = x;
  return a;
}

Mat operator*(const Mat& a, const Mat& b) {
  assert(a.cols == b.rows);
  Mat c(a.rows, b.cols);
  // BLAS wants leading dimensions of at least 1, so empty operands stop here. An n by 0 matrix
  // times a 0 by n one gives n by n zeros, the value of an empty sum; a model without random terms
  // needs this when fit forms Z G Z'.
  if (a.rows == 0 || b.cols == 0 || a.cols == 0) return c;
  kv::la::dgemm('N', 'N', a.rows, b.cols, a.cols, 1.0, a.v.data(), a.rows, b.v.data(), b.rows, 0.0,
                c.v.data(), c.rows);
  return c;
}

Mat operator+(const Mat& a, const Mat& b) {
  assert(a.rows == b.rows && a.cols == b.cols);
  Mat c = a;
  for (size_t k = 0; k < c.v.size(); ++k) c.v[k] += b.v[k];
  return c;
}

Mat operator-(const Mat& a, const Mat& b) { return a + scaled(b, -1.0); }

Mat scaled(const Mat& a, double s) {
  Mat c = a;
  for (double& x : c.v) x *= s;
  return c;
}

Mat transpose(const Mat& a) {
  Mat t(a.cols, a.rows);
  for (int j = 1; j <= a.cols; ++j)
    for (int i = 1; i <= a.rows; ++i) t(j, i) = a(i, j);
  return t;
}

// The index of b runs fastest. With b 3 by 3, the product a(2,1) * b(3,2) lands in row (2-1)*3+3 =
// 6 and column (1-1)*3+2 = 2. The columns of each Z and the order of the records have to follow
// this rule.
Mat kron(const Mat& a, const Mat& b) {
  Mat k(a.rows * b.rows, a.cols * b.cols);
  for (int ja = 1; ja <= a.cols; ++ja)
    for (int ia = 1; ia <= a.rows; ++ia) {
      const double s = a(ia, ja);
      if (s == 0.0) continue;
      for (int jb = 1; jb <= b.cols; ++jb)
        for (int ib = 1; ib <= b.rows; ++ib)
          k((ia - 1) * b.rows + ib, (ja - 1) * b.cols + jb) = s * b(ib, jb);
    }
  return k;
}

// Blocks may be rectangular and are placed corner to corner. A zero block is used by fit as
// padding, to put G inverse under the fixed effects; an empty list gives a 0 by 0 matrix.
Mat blockdiag(const std::vector<Mat>& blocks) {
  int r = 0, c = 0;
  for (const Mat& b : blocks) r += b.rows, c += b.cols;
  Mat d(r, c);
  int r0 = 0, c0 = 0;
  for (const Mat& b : blocks) {
    for (int j = 1; j <= b.cols; ++j)
      for (int i = 1; i <= b.rows; ++i) d(r0 + i, c0 + j) = b(i, j);
    r0 += b.rows;
    c0 += b.cols;
  }
  return d;
}

Mat hcat(const Mat& a, const Mat& b) {
  // An operand without columns is dropped before the row counts are compared, so that present_part
  // can build Z term by term starting from an empty matrix.
  if (a.cols == 0) return b;
  if (b.cols == 0) return a;
  assert(a.rows == b.rows);
  Mat c(a.rows, a.cols + b.cols);
  // With storage by columns, the elements of b simply follow those of a.
  std::copy(a.v.begin(), a.v.end(), c.v.begin());
  std::copy(b.v.begin(), b.v.end(), c.v.begin() + long(a.v.size()));
  return c;
}

// The lists hold 1-based numbers and their order is kept, so the same list for rows and columns
// gives a principal submatrix that stays symmetric.
Mat select(const Mat& a, const std::vector<int>& rows, const std::vector<int>& cols) {
  Mat s(int(rows.size()), int(cols.size()));
  for (int j = 1; j <= s.cols; ++j)
    for (int i = 1; i <= s.rows; ++i) s(i, j) = a(rows[size_t(i - 1)], cols[size_t(j - 1)]);
  return s;
}

Mat select_rows(const Mat& a, const std::vector<int>& rows) {
  std::vector<int> all(size_t(a.cols));
  for (int j = 1; j <= a.cols; ++j) all[size_t(j - 1)] = j;
  return select(a, rows, all);
}

double trace(const Mat& a) {
  double t = 0.0;
  for (int i = 1; i <= std::min(a.rows, a.cols); ++i) t += a(i, i);
  return t;
}

double maxabs(const Mat& a) {
  double d = 0.0;
  for (double x : a.v) d = std::max(d, std::fabs(x));
  return d;
}

double maxabs_diff(const Mat& a, const Mat& b) {
  // Different shapes give infinity, so that a tolerance test on the result fails and no unrelated
  // elements are compared.
  if (a.rows != b.rows || a.cols != b.cols) return std::numeric_limits<double>::infinity();
  double d = 0.0;
  for (size_t k = 0; k < a.v.size(); ++k) {
    const double e = std::fabs(a.v[k] - b.v[k]);
    if (!(e <= d)) d = e;  // a NaN makes the difference NaN
  }
  return d;
}

// Sums the logs of the Cholesky diagonal and doubles them: for diag(4, 9) the factor has 2 and 3,
// giving 2 log 2 + 2 log 3 = log 36. An empty matrix gives 0, the log of a determinant of 1, and a
// failed factorisation gives NaN. Only the lower triangle of a takes part.
double logdet_spd(const Mat& a) {
  assert(a.rows == a.cols);
  if (a.rows == 0) return 0.0;
  Mat l = a;
  if (kv::la::dpotrf('L', a.rows, l.v.data(), a.rows) != 0) return std::nan("");
  double s = 0.0;
  for (int i = 1; i <= a.rows; ++i) s += 2.0 * std::log(l(i, i));
  return s;
}

namespace {
// True when a is not positive definite or its Cholesky pivots fall below
// 1e-12 of the largest (a semidefinite matrix factorised through rounding).
bool singular_spd(const Mat& a) {
  if (a.rows == 0) return false;
  Mat l = a;
  if (kv::la::dpotrf('L', a.rows, l.v.data(), a.rows) != 0) return true;
  // The squares of the diagonal of L are the pivots on the scale of a. For diag(1, 1e-13) the
  // factorisation succeeds, but the ratio 1e-13 is under the limit and the matrix counts as
  // singular.
  double lo = l(1, 1) * l(1, 1), hi = lo;
  for (int i = 2; i <= a.rows; ++i) {
    lo = std::min(lo, l(i, i) * l(i, i));
    hi = std::max(hi, l(i, i) * l(i, i));
  }
  return lo <= 1e-12 * hi;
}
}  // namespace

// Inverts through the Cholesky factor. If either step fails the whole result is NaN, which then
// spreads into whatever is computed from it, so a failure shows up in the final numbers.
Mat inverse_spd(const Mat& a) {
  assert(a.rows == a.cols);
  Mat x = a;
  if (a.rows == 0) return x;
  if (kv::la::dpotrf('L', a.rows, x.v.data(), a.rows) != 0 ||
      kv::la::dpotri('L', a.rows, x.v.data(), a.rows) != 0)
    return Mat(a.rows, a.cols, std::nan(""));
  // dpotri fills the lower triangle only; the upper one still holds elements of a and has to be
  // overwritten before the inverse is used in full products.
  for (int j = 1; j <= a.rows; ++j)
    for (int i = 1; i < j; ++i) x(i, j) = x(j, i);
  return x;
}

// Packs the lower triangle row by row: (1,1), (2,1), (2,2), (3,1) and so on. Element (i,j) becomes
// number i(i-1)/2 + j, so (3,2) is the fifth. Component::us reads its parameters from theta in
// this same order.
std::vector<double> pack_lower(const Mat& a) {
  std::vector<double> p;
  p.reserve(size_t(a.rows) * size_t(a.rows + 1) / 2);
  for (int i = 1; i <= a.rows; ++i)
    for (int j = 1; j <= i; ++j) p.push_back(a(i, j));
  return p;
}

// ---------------------------------------------------------------------------
// Random numbers.

uint64_t Rng::next() {
  // This is the SplitMix64 step: the state advances by a fixed odd amount and a mixed copy is
  // returned. It uses 64-bit unsigned arithmetic only, so a seed gives the same sequence on every
  // platform, and with it the same test models.
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The top 53 bits fill the mantissa of a double exactly, so the result lies in [0, 1): 0 can
// occur, 1 cannot.
double Rng::uniform() { return double(next() >> 11) * 0x1.0p-53; }
double Rng::uniform(double a, double b) { return a + (b - a) * uniform(); }

double Rng::normal() {
  // Box-Muller transform, of which only the cosine half is used. A zero draw is repeated because
  // its logarithm is infinite. Each call takes at least two numbers from the stream, so adding a
  // call shifts all later draws.
  double u = uniform();
  while (u <= 0.0) u = uniform();
  return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * uniform());
}

// Gives 0 to n - 1, and n must be positive; callers that need a 1-based level or animal add 1.
int Rng::below(int n) { return int(next() % uint64_t(n)); }

// ---------------------------------------------------------------------------
// Pedigrees.

std::vector<Animal> random_pedigree(int n, int founders, uint64_t seed) {
  Rng rng(seed);
  std::vector<Animal> ped(static_cast<size_t>(n));
  // Parents are drawn from the animals numbered before i, which gives the order that relationship
  // asserts. At least one founder is needed, since the first draw is below(founders).
  for (int i = founders + 1; i <= n; ++i) {
    Animal& a = ped[size_t(i - 1)];
    a.sire = 1 + rng.below(i - 1);
    a.dam = 1 + rng.below(i - 1);
    // The same animal drawn twice is kept as sire only, so no animal has one parent in both roles.
    if (a.dam == a.sire) a.dam = 0;
    if (rng.uniform() < 0.15) a.sire = 0;  // some unknown parents
  }
  return ped;
}

// Tabular method, one animal at a time, with 0 for an unknown parent. Let 1 and 2 be founders, 3
// the offspring of 1 and 2, and 4 that of 1 and 3. Then a(3,1) = 0.5, a(4,1) = 0.5 * (1 + 0.5) =
// 0.75, and a(4,4) = 1 + 0.5 * a(1,3) = 1.25, an inbreeding of 0.25 for animal 4.
Mat relationship(const std::vector<Animal>& ped) {
  const int n = int(ped.size());
  Mat a(n, n);
  auto at = [&](int i, int j) { return (i == 0 || j == 0) ? 0.0 : a(i, j); };
  for (int i = 1; i <= n; ++i) {
    const int s = ped[size_t(i - 1)].sire, d = ped[size_t(i - 1)].dam;
    assert(s < i && d < i);
    // Both parents and j come before i, so the elements read here are already final. The mirrored
    // element is stored at once because later rows look up either triangle.
    for (int j = 1; j < i; ++j) {
      a(i, j) = 0.5 * (at(j, s) + at(j, d));
      a(j, i) = a(i, j);
    }
    a(i, i) = 1.0 + 0.5 * at(s, d);
  }
  return a;
}

std::vector<double> inbreeding(const Mat& a) {
  std::vector<double> f(size_t(a.rows));
  for (int i = 1; i <= a.rows; ++i) f[size_t(i - 1)] = a(i, i) - 1.0;
  return f;
}

// ---------------------------------------------------------------------------
// Components and structures.

Component Component::identity(int n) {
  Component c;
  c.kind = Kind::identity;
  c.n = n;
  return c;
}

Component Component::fixed(Mat m) {
  Component c;
  c.kind = Kind::fixed;
  c.n = m.rows;
  c.known = std::move(m);
  return c;
}

// first is the 1-based position in theta of element (1,1); the rest of the lower triangle follows
// by rows. For n = 2 and first = 4, theta 4, 5 and 6 are the elements (1,1), (2,1) and (2,2).
Component Component::us(int n, int first) {
  Component c;
  c.kind = Kind::us;
  c.n = n;
  c.first = first;
  return c;
}

Component Component::diag(int n, int first) {
  Component c;
  c.kind = Kind::diag;
  c.n = n;
  c.first = first;
  return c;
}

// Holds a correlation matrix only, with one parameter; a variance comes from the scale of the
// Structure around it.
Component Component::ar1(int n, int param) {
  Component c;
  c.kind = Kind::ar1;
  c.n = n;
  c.first = param;
  return c;
}

// In theta the n specific variances come first, then the n loadings of factor 1, then those of
// factor 2. For n = 3, nfac = 2 and first = 4, the variances are 4 to 6 and the loadings 7 to 9
// and 10 to 12, nine parameters together.
Component Component::xfa(int n, int nfac, int first) {
  Component c;
  c.kind = Kind::xfa;
  c.n = n;
  c.nfac = nfac;
  c.first = first;
  return c;
}

int Component::nparams() const {
  switch (kind) {
    case Kind::xfa:
      return n * (1 + nfac);
    case Kind::us:
      return kv::packed_size(n);
    case Kind::diag:
      return n;
    case Kind::ar1:
      return 1;
    default:
      return 0;
  }
}

namespace {
// Parameters are numbered from 1. The checked access throws for number 0 as well as for one past
// the end, since 0 - 1 wraps to a huge index.
double th(const std::vector<double>& theta, int k) { return theta.at(size_t(k - 1)); }
}  // namespace

Mat Component::matrix(const std::vector<double>& theta) const {
  switch (kind) {
    case Kind::identity:
      return Mat::identity(n);
    case Kind::fixed:
      return known;
    case Kind::us: {
      Mat a(n, n);
      int k = first;
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j) a(i, j) = a(j, i) = th(theta, k++);
      return a;
    }
    case Kind::diag: {
      Mat a(n, n);
      for (int i = 1; i <= n; ++i) a(i, i) = th(theta, first + i - 1);
      return a;
    }
    case Kind::ar1: {
      Mat a(n, n);
      const double rho = th(theta, first);
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) a(i, j) = std::pow(rho, std::abs(i - j));
      return a;
    }
    case Kind::xfa: {
      Mat a(n, n);
      for (int i = 1; i <= n; ++i) {
        // The specific variance is assigned before the factor products are added to row i; in the
        // other order it would wipe out their share of the diagonal. A variance of 0.5 with a
        // single loading of 0.8 gives 0.5 + 0.64 = 1.14.
        a(i, i) = th(theta, first + i - 1);
        for (int j = 1; j <= n; ++j)
          for (int f = 1; f <= nfac; ++f)
            a(i, j) += th(theta, first + f * n + i - 1) * th(theta, first + f * n + j - 1);
      }
      return a;
    }
  }
  return Mat();
}

// Derivative of matrix(theta) with respect to parameter k, numbered in the whole of theta. A
// parameter that belongs elsewhere gives a zero matrix.
Mat Component::derivative(const std::vector<double>& theta, int k) const {
  Mat d(n, n);
  if (!owns(k)) return d;
  switch (kind) {
    case Kind::us: {
      int kk = first;
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j, ++kk)
          if (kk == k) d(i, j) = d(j, i) = 1.0;
      break;
    }
    case Kind::diag:
      d(k - first + 1, k - first + 1) = 1.0;
      break;
    case Kind::ar1: {
      const double rho = th(theta, first);
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) {
          const int l = std::abs(i - j);
          // The diagonal is constant, and is set apart because at rho = 0 the general formula
          // would be 0 times infinity. At lag 2 and rho = 0.6 the value is 2 * 0.6 = 1.2.
          d(i, j) = l == 0 ? 0.0 : l * std::pow(rho, l - 1);
        }
      break;
    }
    case Kind::xfa: {
      const int m = k - first;  // 0-based within the component
      if (m < n) {
        d(m + 1, m + 1) = 1.0;
        break;
      }
      // d(Lambda Lambda')/d lambda(j, f) = e_j lambda_f' + lambda_f e_j'.
      const int f = m / n, j = m % n + 1;
      for (int i = 1; i <= n; ++i) {
        const double l = th(theta, first + f * n + i - 1);
        // Both lines add, because for i = j they hit the same element, which must end as twice the
        // loading.
        d(j, i) += l;
        d(i, j) += l;
      }
      break;
    }
    default:
      break;
  }
  return d;
}

int Structure::order() const {
  int n = 1;
  for (const Component& c : comps) n *= c.n;
  return n;
}

bool Structure::owns(int k) const {
  // A scale of 0 means that the structure has no scale parameter, so k = 0 must not match it.
  if (scale == k && k > 0) return true;
  for (const Component& c : comps)
    if (c.owns(k)) return true;
  return false;
}

// Kronecker product of the components from left to right, so the levels of the last one run
// fastest. Starting from a 1 by 1 identity makes an empty list a plain scale, in line with order()
// giving 1.
Mat Structure::matrix(const std::vector<double>& theta) const {
  Mat a = Mat::identity(1);
  for (const Component& c : comps) a = kron(a, c.matrix(theta));
  return scale > 0 ? scaled(a, th(theta, scale)) : a;
}

Mat Structure::derivative(const std::vector<double>& theta, int k) const {
  if (!owns(k)) return Mat(order(), order());
  // The matrix is linear in its scale, so this derivative is the same product with the scale left
  // out.
  if (scale == k) return Structure{0, comps}.matrix(theta);
  Mat a = Mat::identity(1);
  for (const Component& c : comps)
    a = kron(a, c.owns(k) ? c.derivative(theta, k) : c.matrix(theta));
  return scale > 0 ? scaled(a, th(theta, scale)) : a;
}

// ---------------------------------------------------------------------------
// The model.

int Model::q() const {
  int q = 0;
  for (const RandomTerm& t : terms) q += t.z.cols;
  return q;
}

int Model::term_first_eq(int j) const {
  // Equation 1 is the response and 2 to 1 + p are the fixed effects, so random effects start at 2
  // + p. With p = 3 and terms of 5 and 15 columns, term 1 starts at 5 and term 2 at 10.
  int e = 2 + p();
  for (int k = 1; k < j; ++k) e += terms[size_t(k - 1)].z.cols;
  return e;
}

std::vector<int> Model::present() const {
  std::vector<int> p;
  for (int r = 1; r <= nrec(); ++r)
    if (y[size_t(r - 1)] != kv::kMissing) p.push_back(r);
  return p;
}

std::vector<std::pair<int, double>> Model::design_row(int r) const {
  // The response comes first even when it is zero. Zero design elements are left out, but e still
  // advances over them, so the equation numbers agree with term_first_eq and with the order of
  // Fit::m.
  std::vector<std::pair<int, double>> row{{1, y[size_t(r - 1)]}};
  int e = 1;
  for (int j = 1; j <= x.cols; ++j) {
    ++e;
    if (x(r, j) != 0.0) row.emplace_back(e, x(r, j));
  }
  for (const RandomTerm& t : terms)
    for (int j = 1; j <= t.z.cols; ++j) {
      ++e;
      if (t.z(r, j) != 0.0) row.emplace_back(e, t.z(r, j));
    }
  return row;
}

namespace {

// The model cut down to the records with a response, at one theta. w is X and Z side by side, rp
// the part of R for these records, and g and ginv are block diagonal with one block per term.
struct Dense {
  std::vector<int> pres;
  Mat x, z, w, rp, rinv, g, ginv;
  std::vector<double> y;
  double logdet_r = 0, logdet_g = 0;
  bool singular_g = false;
};

Dense present_part(const Model& model, const std::vector<double>& theta) {
  Dense s;
  s.pres = model.present();
  for (int r : s.pres) s.y.push_back(model.y[size_t(r - 1)]);
  s.x = select_rows(model.x, s.pres);
  std::vector<Mat> gs, gis;
  for (const RandomTerm& t : model.terms) {
    s.z = hcat(s.z, select_rows(t.z, s.pres));
    Mat g = t.g.matrix(theta);
    assert(g.rows == t.z.cols);
    // Terms are tested one by one, so one singular block marks the whole G. Its inverse and log
    // determinant may then be NaN or meaningless, and callers must look at singular_g before using
    // them.
    s.singular_g = s.singular_g || singular_spd(g);
    s.logdet_g += logdet_spd(g);
    gis.push_back(inverse_spd(g));
    gs.push_back(std::move(g));
  }
  // Z needs the right number of rows even with no columns, so that Z G Z' comes out as n by n
  // zeros and can be added to R.
  if (model.terms.empty()) s.z = Mat(int(s.pres.size()), 0);
  s.g = blockdiag(gs);
  s.ginv = blockdiag(gis);
  s.w = hcat(s.x, s.z);
  Mat rfull = model.r.matrix(theta);
  assert(rfull.rows == model.nrec());
  // R is cut to the present records first and inverted after. With correlated residuals, the
  // matching part of the full inverse would be a different matrix.
  s.rp = select(rfull, s.pres, s.pres);
  s.rinv = inverse_spd(s.rp);
  s.logdet_r = logdet_spd(s.rp);
  return s;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

}  // namespace

Fit fit(const Model& model) { return fit(model, model.theta); }

// Computes the fit by two routes, the mixed-model equations and the marginal variance V. With a
// regular G, loglik and loglik_projection must agree up to rounding, as must ypy and
// ypy_projection, which lets a test check the reference against itself. Both leave out the
// constant in log 2 pi.
Fit fit(const Model& model, const std::vector<double>& theta) {
  Fit f;
  Dense s = present_part(model, theta);
  const int p = model.p();
  const int n = int(s.pres.size());
  f.y = s.y;
  f.xz = s.w;
  f.rinv = s.rinv;
  f.ginv = s.ginv;
  f.logdet_r = s.logdet_r;
  f.logdet_g = s.logdet_g;

  // Mixed-model equations (not with a singular G).
  if (!s.singular_g) {
    const Mat wt = transpose(s.w);
    const Mat wtr = wt * s.rinv;
    f.c = wtr * s.w + blockdiag({Mat(p, p), s.ginv});
    const Mat yw = hcat(Mat::column(s.y), s.w);
    // The same equations with the response as first row and column, hence the padding of 1 + p.
    // Eliminating the effects from this matrix leaves y'Py in the corner.
    f.m = transpose(yw) * s.rinv * yw + blockdiag({Mat(1 + p, 1 + p), s.ginv});
    f.rhs = (wtr * Mat::column(s.y)).v;
    f.cinv = inverse_spd(f.c);
    f.sol = (f.cinv * Mat::column(f.rhs)).v;
    f.logdet_c = logdet_spd(f.c);
    // y'Py as the weighted sum of squares of y less the part explained by the solutions.
    f.ypy = dot(s.y, (s.rinv * Mat::column(s.y)).v) - dot(f.sol, f.rhs);
    f.loglik = -0.5 * (f.logdet_c + f.logdet_r + f.logdet_g + f.ypy);
  } else {
    // G inverse does not exist here, so what depends on it is emptied or set to NaN; the marginal
    // form below still gives a likelihood.
    f.ginv = Mat();
    f.logdet_g = f.logdet_c = f.loglik = std::nan("");
  }

  // Marginal form.
  f.v = s.z * s.g * transpose(s.z) + s.rp;
  f.vinv = inverse_spd(f.v);
  f.logdet_v = logdet_spd(f.v);
  const Mat vx = f.vinv * s.x;
  const Mat xvx = transpose(s.x) * vx;
  f.logdet_xvx = logdet_spd(xvx);
  // P removes the fixed effects, so P X = 0. X must have full column rank on the present records;
  // otherwise X' V^-1 X cannot be inverted reliably.
  f.p = f.vinv - vx * inverse_spd(xvx) * transpose(vx);
  const std::vector<double> py = (f.p * Mat::column(s.y)).v;
  f.ypy_projection = dot(s.y, py);
  f.loglik_projection = -0.5 * (f.logdet_v + f.logdet_xvx + f.ypy_projection);

  // Derivatives, working variables, scores.
  const int k = model.nparams();
  f.wv = Mat(n, k);
  f.score.assign(size_t(k), 0.0);
  for (int kk = 1; kk <= k; ++kk) {
    Mat dv = select(model.r.derivative(theta, kk), s.pres, s.pres);
    // Contributions are added up, so a parameter shared by several terms, or by a term and the
    // residual, gets its full derivative of V.
    for (const RandomTerm& t : model.terms)
      if (t.g.owns(kk)) {
        const Mat zt = select_rows(t.z, s.pres);
        dv = dv + zt * t.g.derivative(theta, kk) * transpose(zt);
      }
    const std::vector<double> q = (dv * Mat::column(py)).v;
    for (int i = 1; i <= n; ++i) f.wv(i, kk) = q[size_t(i - 1)];
    // REML score for parameter kk: half of y'P dV P y less half the trace of P dV. loglik_fd gives
    // a numerical value to compare it with.
    f.score[size_t(kk - 1)] = -0.5 * trace(f.p * dv) + 0.5 * dot(py, q);
    f.dv.push_back(std::move(dv));
  }
  // Element (i,j) is y'P dV_i P dV_j P y. The average information matrix is half of this, and the
  // factor is not applied here.
  f.wpw = transpose(f.wv) * f.p * f.wv;
  return f;
}

// The likelihood alone, without the derivatives. It takes the mixed-model route where G is regular
// and the marginal one where it is singular, so it stays usable on that boundary.
double loglik(const Model& model, const std::vector<double>& theta) {
  Dense s = present_part(model, theta);
  if (s.singular_g) {
    const Mat v = s.z * s.g * transpose(s.z) + s.rp;
    const Mat vinv = inverse_spd(v);
    const Mat vx = vinv * s.x;
    const Mat xvx = transpose(s.x) * vx;
    const Mat pm = vinv - vx * inverse_spd(xvx) * transpose(vx);
    const double ypy = dot(s.y, (pm * Mat::column(s.y)).v);
    return -0.5 * (logdet_spd(v) + logdet_spd(xvx) + ypy);
  }
  const int p = model.p();
  const Mat wtr = transpose(s.w) * s.rinv;
  const Mat c = wtr * s.w + blockdiag({Mat(p, p), s.ginv});
  const std::vector<double> rhs = (wtr * Mat::column(s.y)).v;
  const std::vector<double> sol = (inverse_spd(c) * Mat::column(rhs)).v;
  const double ypy = dot(s.y, (s.rinv * Mat::column(s.y)).v) - dot(sol, rhs);
  return -0.5 * (logdet_spd(c) + s.logdet_r + s.logdet_g + ypy);
}

// Central difference in parameter k, with an error of order h squared. theta must be valid at both
// k + h and k - h, so h has to be smaller than the distance to a bound.
double loglik_fd(const Model& model, int k, double h) {
  std::vector<double> up = model.theta, dn = model.theta;
  up[size_t(k - 1)] += h;
  dn[size_t(k - 1)] -= h;
  return (loglik(model, up) - loglik(model, dn)) / (2.0 * h);
}

// ---------------------------------------------------------------------------
// Building blocks and canned models.

Mat random_fixed(int nrec, int p, Rng& rng) {
  Mat x(nrec, p);
  for (int r = 1; r <= nrec; ++r) {
    x(r, 1) = 1.0;
    for (int j = 2; j <= p; ++j) x(r, j) = rng.normal();
  }
  return x;
}

Mat random_factor(int nrec, int q, Rng& rng, std::vector<int>* level, bool cover) {
  Mat z(nrec, q);
  if (level) level->assign(size_t(nrec), 0);
  for (int r = 1; r <= nrec; ++r) {
    // With cover set, the first q records take levels 1 to q in turn, so every level occurs if
    // nrec is at least q. These records draw no random number, so the flag also changes what later
    // draws give.
    const int l = (cover && r <= q) ? r : 1 + rng.below(q);
    z(r, l) = 1.0;
    if (level) (*level)[size_t(r - 1)] = l;
  }
  return z;
}

// The response is built from random fixed effects and noise only; the random terms of a model add
// nothing to it. That is enough for comparing computations at a given theta, but the theta of a
// model is not what generated its data.
std::vector<double> random_response(const Mat& x, Rng& rng, double noise) {
  std::vector<double> b(size_t(x.cols));
  for (double& v : b) v = rng.normal();
  std::vector<double> y(size_t(x.rows));
  for (int r = 1; r <= x.rows; ++r) {
    double s = noise * rng.normal();
    for (int j = 1; j <= x.cols; ++j) s += x(r, j) * b[size_t(j - 1)];
    y[size_t(r - 1)] = s;
  }
  return y;
}

namespace {

// Residual sigma^2 I over n records (parameter 1).
Structure iid_residual(int n) { return Structure{1, {Component::identity(n)}}; }

// Two traits per unit: nunits units, X = trait intercepts and trait slopes on
// one covariate; responses missing at random (unit `allmissing` loses both).
Model bivariate_base(int nunits, Rng& rng, int allmissing) {
  Model m;
  m.ntr = 2;
  const int nrec = 2 * nunits;
  m.x = Mat(nrec, 4);
  for (int u = 1; u <= nunits; ++u) {
    const double cov = rng.normal();
    for (int t = 1; t <= 2; ++t) {
      const int r = (u - 1) * 2 + t;
      m.x(r, t) = 1.0;
      m.x(r, 2 + t) = cov;
    }
  }
  m.y = random_response(m.x, rng);
  for (int u = 1; u <= nunits; ++u) {
    if (u == allmissing) {
      // Unit u has records 2u - 1 and 2u, at indices 2u - 2 and 2u - 1: unit 5 loses indices 8 and
      // 9. Among the others about one in four loses one trait, picked at random.
      m.y[size_t(2 * u - 2)] = m.y[size_t(2 * u - 1)] = kv::kMissing;
    } else if (rng.uniform() < 0.25) {
      m.y[size_t(2 * u - 2 + rng.below(2))] = kv::kMissing;
    }
  }
  return m;
}

}  // namespace

Model canned_away(Canned which) {
  Model m = canned(which, 3);
  // Each parameter moves by its own fraction, up to 7 percent for the last. Of four, the factors
  // are 1.0175, 1.035, 1.0525 and 1.07, so -0.4 becomes -0.428 and signs are kept.
  for (size_t k = 0; k < m.theta.size(); ++k)
    m.theta[k] *= 1.0 + 0.07 * double(k + 1) / double(m.theta.size());
  return m;
}

Model canned(Canned which, uint64_t seed) {
  // The model's number enters the seed, so models made with the same seed still draw from
  // different streams.
  Rng rng(seed * 7919 + uint64_t(which));
  Model m;
  m.name = canned_name(which);
  switch (which) {
    case Canned::scalar_diag:
    case Canned::weighted_diag: {
      const int n = 36, q = 7;
      m.x = random_fixed(n, 3, rng);
      m.terms.push_back({random_factor(n, q, rng), Structure{2, {Component::identity(q)}}, "u"});
      m.y = random_response(m.x, rng);
      m.theta = {1.3, 0.7};
      if (which == Canned::scalar_diag) {
        m.r = iid_residual(n);
      } else {
        std::vector<double> inv_w(static_cast<size_t>(n));
        for (double& v : inv_w) v = 1.0 / rng.uniform(0.5, 2.0);
        m.r = Structure{1, {Component::fixed(Mat::diagonal(inv_w))}};
      }
      break;
    }
    case Canned::us_term: {
      const int n = 40, q = 6;
      m.x = random_fixed(n, 3, rng);
      std::vector<int> level;
      Mat z1 = random_factor(n, q, rng, &level);
      Mat z(n, 2 * q);
      for (int r = 1; r <= n; ++r) {
        // Intercepts take columns 1 to q and slopes q + 1 to 2q, as us(2) times identity(q)
        // requires with the levels running fastest. A record of level 3 with q = 6 fills columns 3
        // and 9.
        z(r, level[size_t(r - 1)]) = 1.0;
        z(r, q + level[size_t(r - 1)]) = m.x(r, 2);
      }
      m.terms.push_back({z, Structure{0, {Component::us(2, 2), Component::identity(q)}}, "grp"});
      m.y = random_response(m.x, rng);
      m.r = iid_residual(n);
      m.theta = {1.0, 1.2, 0.3, 0.5};
      break;
    }
    case Canned::ar1_term: {
      const int n = 40, q = 8;
      m.x = random_fixed(n, 2, rng);
      m.terms.push_back({random_factor(n, q, rng), Structure{2, {Component::ar1(q, 3)}}, "time"});
      m.y = random_response(m.x, rng);
      m.r = iid_residual(n);
      m.theta = {0.9, 1.1, 0.6};
      break;
    }
    case Canned::pedigree_term: {
      const int n = 36, animals = 20, founders = 6;
      const Mat a = relationship(random_pedigree(animals, founders, seed + 11));
      m.x = random_fixed(n, 2, rng);
      // Records only on animals 5..20, so the first four are known only
      // through their offspring.
      Mat zr = random_factor(n, animals - 4, rng);
      Mat z(n, animals);
      for (int r = 1; r <= n; ++r)
        for (int j = 1; j <= animals - 4; ++j) z(r, 4 + j) = zr(r, j);
      m.terms.push_back({z, Structure{2, {Component::fixed(a)}}, "animal"});
      m.y = random_response(m.x, rng);
      m.r = iid_residual(n);
      m.theta = {1.0, 0.8};
      break;
    }
    case Canned::two_terms: {
      const int n = 45;
      m.x = random_fixed(n, 3, rng);
      m.terms.push_back({random_factor(n, 5, rng), Structure{2, {Component::identity(5)}}, "a"});
      // The 15 columns are 5 autoregressive steps of 3 levels each, with the 3 running fastest;
      // both counts must multiply to the columns of Z.
      m.terms.push_back({random_factor(n, 15, rng),
                         Structure{3, {Component::ar1(5, 4), Component::identity(3)}}, "b"});
      m.y = random_response(m.x, rng);
      m.r = iid_residual(n);
      m.theta = {1.0, 0.5, 0.9, -0.4};
      break;
    }
    case Canned::ar1xar1: {
      const int nr = 6, nc = 7, n = nr * nc;
      m.x = random_fixed(n, 2, rng);
      m.terms.push_back(
          {random_factor(n, 10, rng), Structure{2, {Component::identity(10)}}, "var"});
      m.y = random_response(m.x, rng);
      // The residual covers all 42 records, with the second component running fastest: record (i -
      // 1) * 7 + j is at place i of the first and j of the second.
      m.r = Structure{1, {Component::ar1(nr, 3), Component::ar1(nc, 4)}};
      m.theta = {1.2, 0.6, 0.5, 0.3};
      break;
    }
    case Canned::bivariate_us: {
      const int nunits = 24, q = 6;
      m = bivariate_base(nunits, rng, 5);
      // bivariate_base returned a fresh model, which replaced the name set above.
      m.name = canned_name(which);
      std::vector<int> level;
      random_factor(nunits, q, rng, &level);
      Mat z(2 * nunits, 2 * q);
      for (int u = 1; u <= nunits; ++u)
        for (int t = 1; t <= 2; ++t) z((u - 1) * 2 + t, (t - 1) * q + level[size_t(u - 1)]) = 1.0;
      m.terms.push_back({z, Structure{0, {Component::us(2, 4), Component::identity(q)}}, "grp"});
      // Records run by trait within unit, so the unit identity comes first and the 2 by 2 matrix
      // last. Parameters 1 to 3 belong to the residual and 4 to 6 to the random term.
      m.r = Structure{0, {Component::identity(nunits), Component::us(2, 1)}};
      m.theta = {1.0, 0.4, 1.5, 0.8, 0.2, 0.6};
      break;
    }
    case Canned::bivariate_ped: {
      const int animals = 24, nunits = 20;
      m = bivariate_base(nunits, rng, 9);
      m.name = canned_name(which);
      const Mat a = relationship(random_pedigree(animals, 6, seed + 23));
      Mat z(2 * nunits, 2 * animals);
      // Unit u is animal 4 + u, so the 20 units are animals 5 to 24. Unit 9, without any response,
      // leaves animal 13 to be predicted through its relatives and its parameters alone.
      for (int u = 1; u <= nunits; ++u)
        for (int t = 1; t <= 2; ++t) z((u - 1) * 2 + t, (t - 1) * animals + 4 + u) = 1.0;
      m.terms.push_back({z, Structure{0, {Component::us(2, 4), Component::fixed(a)}}, "animal"});
      m.r = Structure{0, {Component::identity(nunits), Component::us(2, 1)}};
      m.theta = {1.0, 0.3, 1.2, 0.7, 0.25, 0.5};
      break;
    }
  }
  return m;
}

// Tests that loop over the models see only those listed here, so a new enumerator needs an entry
// as well as its cases in canned and canned_name.
std::vector<Canned> all_canned() {
  return {Canned::scalar_diag, Canned::weighted_diag, Canned::us_term,
          Canned::ar1_term,    Canned::pedigree_term, Canned::two_terms,
          Canned::ar1xar1,     Canned::bivariate_us,  Canned::bivariate_ped};
}

const char* canned_name(Canned which) {
  switch (which) {
    case Canned::scalar_diag:
      return "scalar_diag";
    case Canned::weighted_diag:
      return "weighted_diag";
    case Canned::us_term:
      return "us_term";
    case Canned::ar1_term:
      return "ar1_term";
    case Canned::pedigree_term:
      return "pedigree_term";
    case Canned::two_terms:
      return "two_terms";
    case Canned::ar1xar1:
      return "ar1xar1";
    case Canned::bivariate_us:
      return "bivariate_us";
    case Canned::bivariate_ped:
      return "bivariate_ped";
  }
  return "?";
}

}  // namespace kvref
