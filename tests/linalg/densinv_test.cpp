// Dense inversion kernels against references computed here with LAPACK:
// inverses by dsytrf/dsytri or dpotrf/dpotri on the full matrix (or on the
// rows a kernel keeps), log-determinants, inertia and condition numbers from
// dsyev.  Tolerances are relative: 1e-12 times the condition number.
#include "linalg/densinv.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "foundation/kvconst.h"
#include "foundation/lapack.h"
#include "foundation/packed.h"
#include "foundation/units.h"

namespace {

using Mat = std::vector<double>;  // n x n, column-major, always full symmetric

// Rows and columns count from 1, as in the packed helpers, and storage is column-major: (2, 3) of
// a 4 x 4 matrix is element 2 * 4 + 1 = 9. The cast comes before the product, so the position is
// computed in size_t.
double& at(Mat& a, int n, int i, int j) { return a[size_t(j - 1) * n + (i - 1)]; }
double at(const Mat& a, int n, int i, int j) { return a[size_t(j - 1) * n + (i - 1)]; }

// Reads the lower triangle row by row, so the upper half of the argument has no effect. The matrix
// [4 2; 2 3] becomes 4, 2, 3, the form used by the literal cases further down.
std::vector<double> pack(const Mat& a, int n) {
  std::vector<double> p(size_t(kv::packed_size(n)));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) p[kv::packed_lower(i, j) - 1] = at(a, n, i, j);
  return p;
}

// Takes a pointer, not a vector, so that a triangle lying at an offset inside a longer array, with
// work space behind it, can be read directly. Both halves are filled, as the matrix comparisons
// look at the full square.
Mat unpack(const double* p, int n) {
  Mat a(size_t(n) * n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) at(a, n, i, j) = at(a, n, j, i) = p[kv::packed_lower(i, j) - 1];
  return a;
}

// The indices count from 1 and need not be ascending. A list of kept rows gives a principal
// submatrix; a permutation of 1..n gives the matrix with its rows and columns reordered, which is
// how the tests build a matrix in pivot order.
Mat submatrix(const Mat& a, int n, const std::vector<int>& idx) {
  const int m = int(idx.size());
  Mat s(size_t(m) * m);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= m; ++j) at(s, m, i, j) = at(a, n, idx[i - 1], idx[j - 1]);
  return s;
}

// The reverse of submatrix: row i of s goes to row idx[i - 1], and the rows not listed stay 0.
// With s = [5], idx = {2} and n = 3 the single non-zero is at (2, 2).
Mat embed(const Mat& s, const std::vector<int>& idx, int n) {
  const int m = int(idx.size());
  Mat a(size_t(n) * n, 0.0);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= m; ++j) at(a, n, idx[i - 1], idx[j - 1]) = at(s, m, i, j);
  return a;
}

Mat matmul(const Mat& a, const Mat& b, int n) {
  Mat c(size_t(n) * n);
  kv::la::dgemm('N', 'N', n, n, n, 1.0, a.data(), n, b.data(), n, 0.0, c.data(), n);
  return c;
}

double maxabs(const Mat& a) {
  double m = 0;
  for (double v : a) m = std::max(m, std::fabs(v));
  return m;
}

// The defaults describe a matrix of order 0: an empty product has logarithm 0, and a condition
// number of 1 keeps the tolerances finite. The tests reach this when no row of a matrix was
// eliminated.
struct Spectrum {
  double logdet = 0;  // ln |det|
  double cond = 1;
  int negatives = 0;
};

// The matrix is passed by value because dsyev overwrites it. The caller must pass a nonsingular
// one, since an eigenvalue of 0 would make the logarithm and the condition number infinite. For
// diag(2, -5) the result is logdet ln 10, cond 2.5 and one negative.
Spectrum spectrum(Mat a, int n) {
  Spectrum s;
  if (n == 0) return s;
  std::vector<double> w(n);
  EXPECT_EQ(kv::la::dsyev('N', 'L', n, a.data(), n, w.data()), 0);
  double lo = 1e300, hi = 0;
  for (double v : w) {
    s.logdet += std::log(std::fabs(v));
    s.negatives += v < 0;
    lo = std::min(lo, std::fabs(v));
    hi = std::max(hi, std::fabs(v));
  }
  s.cond = hi / lo;
  return s;
}

// Independent inverse of a nonsingular symmetric matrix (Bunch-Kaufman).
Mat ref_inverse(Mat a, int n) {
  // Order 0 is answered before LAPACK is called; it arises when the list of kept rows is empty.
  if (n == 0) return a;
  std::vector<int32_t> ipiv(n);
  EXPECT_EQ(kv::la::dsytrf('L', n, a.data(), n, ipiv.data()), 0);
  EXPECT_EQ(kv::la::dsytri('L', n, a.data(), n, ipiv.data()), 0);
  // dsytri with 'L' returns the lower triangle alone. It is copied upwards here because the
  // callers multiply and compare full squares.
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i < j; ++i) at(a, n, i, j) = at(a, n, j, i);
  return a;
}

// Inverse of the rows kept, zero elsewhere.
Mat ref_ginverse(const Mat& a, int n, const std::vector<int>& kept) {
  // The inverse is taken of the kept block by itself and then put back in place. This matches a
  // kernel that drops dependent rows and writes zeros for them, so the reference depends on which
  // rows the kernel reports as dropped.
  return embed(ref_inverse(submatrix(a, n, kept), int(kept.size())), kept, n);
}

// Compares the largest absolute difference with one bound for the whole matrix. With cond 50 and
// largest wanted entry 0.3 the bound is 1e-12 * 50 * 1 = 5e-11, as the scale is never taken below
// 1. A size mismatch ends this helper but not the test that called it.
void expect_near_rel(const Mat& got, const Mat& want, double cond, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double err = 0;
  for (size_t i = 0; i < got.size(); ++i) err = std::max(err, std::fabs(got[i] - want[i]));
  EXPECT_LE(err, 1e-12 * cond * std::max(1.0, maxabs(want))) << what;
}

// A G A = A for a generalised inverse G.
void expect_ginverse(const Mat& a, const Mat& g, int n, double cond, const std::string& what) {
  // Holds for any generalised inverse, whichever rows were dropped, so it checks the kernel
  // without relying on its list of singular rows.
  expect_near_rel(matmul(matmul(a, g, n), a, n), a, cond, what + ": A G A = A");
}

// Returns the numbers 1..n that are not in out, in ascending order whatever the order of out: n =
// 5 and out = {4, 2} give {1, 3, 5}. Callers that compare with it must sort their own list first.
std::vector<int> complement(int n, const std::vector<int>& out) {
  std::vector<int> kept;
  for (int i = 1; i <= n; ++i)
    if (std::find(out.begin(), out.end(), i) == out.end()) kept.push_back(i);
  return kept;
}

// Random symmetric matrices.
Mat random_spd(int n, unsigned seed) {
  // X X' / n has no negative eigenvalue, so after 0.5 is added to the diagonal the smallest one is
  // at least 0.5, up to rounding. That makes the matrix positive definite for any seed and bounds
  // how badly conditioned it can be.
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Mat x(size_t(n) * n), a(size_t(n) * n);
  for (double& v : x) v = u(g);
  kv::la::dgemm('N', 'T', n, n, n, 1.0 / n, x.data(), n, x.data(), n, 0.0, a.data(), n);
  for (int i = 1; i <= n; ++i) at(a, n, i, i) += 0.5;
  return a;
}

// One draw fills both (i, j) and (j, i), so the symmetry is exact and not merely within rounding.
Mat random_sym(int n, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  Mat a(size_t(n) * n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) at(a, n, i, j) = at(a, n, j, i) = u(g);
  return a;
}

// Indefinite, with diagonal entries of random sign large enough that
// elimination without exchanges stays stable.
Mat random_indef(int n, unsigned seed) {
  // The diagonal entries get a size between 2 and 3 times sqrt(n), for n = 9 between 6 and 9,
  // against off-diagonal entries below 1 in size. Both signs are likely but not forced, so the
  // tests take the number of negative pivots from the eigenvalues and not from the name.
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0, 1);
  Mat a = random_sym(n, seed);
  for (int i = 1; i <= n; ++i)
    at(a, n, i, i) = (u(g) < 0.5 ? -1 : 1) * (2 + u(g)) * std::sqrt(double(n));
  return a;
}

// X X' with small integer X of rank r: exact in floating point.
Mat low_rank(int n, int r, unsigned seed) {
  // The entries of X are whole numbers from -3 to 3, so the sums in X X' are small integers
  // without rounding. A dependent row then cancels to zero or nearly so in the kernels. The rank
  // is at most r, and the product has no negative eigenvalue, which is why the callers expect no
  // negative pivots.
  std::mt19937 g(seed);
  std::uniform_int_distribution<int> u(-3, 3);
  Mat x(size_t(n) * r), a(size_t(n) * n);
  for (double& v : x) v = u(g);
  kv::la::dgemm('N', 'T', n, n, r, 1.0, x.data(), n, x.data(), n, 0.0, a.data(), n);
  return a;
}

// A region of virtual memory that is only committed where it is touched, so
// that offsets and positions beyond 2^31 can be tested with small matrices.
struct Sparse64 {
  // Stays null when the mapping fails; the tests assert on it before use and the destructor then
  // has nothing to unmap. Pages that were not written read as 0.
  double* p = nullptr;
  size_t count = 0;
  explicit Sparse64(size_t n) : count(n) {
    void* m = mmap(nullptr, n * sizeof(double), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    p = m == MAP_FAILED ? nullptr : static_cast<double*>(m);
  }
  ~Sparse64() {
    if (p) munmap(p, count * sizeof(double));
  }
  kv::RealView view() const { return kv::RealView(p, int64_t(count), "sparse64"); }
};

// 2^31 + 5 = 2147483653 is just past the largest 32-bit signed integer, 2147483647. An offset cut
// to 32 bits anywhere in a kernel would turn negative and miss the data.
constexpr int64_t kBeyond32 = (int64_t{1} << 31) + 5;

// ---------------------------------------------------------------- smilm

struct SmilmRun {
  // Starts from -1 so that a status or log-determinant the kernel did not set is not mistaken for
  // the expected 0.
  std::vector<double> packed;
  double logdet = -1;
  int32_t status = -1;
};

// In place, the same view serves as triangle and as work, which is why the packed array is first
// enlarged to hold a full n x n square and cut back to the triangle afterwards. Otherwise the
// square has an array of its own and the triangle keeps its exact size.
SmilmRun run_smilm(const Mat& a, int n, bool in_place, bool logdet_only = false) {
  SmilmRun r;
  r.packed = pack(a, n);
  if (in_place) {
    r.packed.resize(size_t(n) * n + 1);
    kv::RealView v(r.packed.data(), int64_t(r.packed.size()));
    smilm(v, v, n, r.logdet, logdet_only, r.status);
    r.packed.resize(size_t(kv::packed_size(n)));
  } else {
    std::vector<double> work(size_t(n) * n + 1);
    smilm(kv::RealView(r.packed.data(), int64_t(r.packed.size())),
          kv::RealView(work.data(), int64_t(work.size())), n, r.logdet, logdet_only, r.status);
  }
  return r;
}

// Both storage forms are held to the same reference, with the orders running from the trivial 1 to
// 80. The logarithm of the determinant comes from the eigenvalues, so it does not share the
// Cholesky factor with the inverse it is checked beside.
TEST(Smilm, InverseAndLogdetMatchDenseCholeskyInverse) {
  for (int n : {1, 2, 3, 17, 80}) {
    const Mat a = random_spd(n, 100 + n);
    Mat want = a;
    ASSERT_EQ(kv::la::dpotrf('L', n, want.data(), n), 0);
    ASSERT_EQ(kv::la::dpotri('L', n, want.data(), n), 0);
    // dpotri writes the lower triangle, while the upper one still holds the input. Packing reads
    // the lower half and unpacking mirrors it, which gives a full symmetric reference.
    want = unpack(pack(want, n).data(), n);
    const Spectrum s = spectrum(a, n);
    for (bool in_place : {false, true}) {
      const std::string what = "n=" + std::to_string(n) + (in_place ? " in place" : " separate");
      SmilmRun r = run_smilm(a, n, in_place);
      EXPECT_EQ(r.status, 0) << what;
      EXPECT_NEAR(r.logdet, s.logdet, 1e-12 * s.cond * std::max(1.0, std::fabs(s.logdet)))
          << what;
      expect_near_rel(unpack(r.packed.data(), n), want, s.cond, what);
    }
  }
}

TEST(Smilm, EdgeCases) {
  kv::units::attach_memory(kv::units::kScreen);
  {  // n = 0: nothing changes.
    // The outputs start at 5 and the array at 7, so the checks show that order 0 sets the
    // log-determinant and status to 0 and leaves the data as it was.
    std::vector<double> p{7.0};
    double ld = 5;
    int32_t st = 5;
    smilm(kv::RealView(p.data(), 1), kv::RealView(p.data(), 1), 0, ld, false, st);
    EXPECT_EQ(ld, 0.0);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(p[0], 7.0);
  }
  {  // n = 1.
    SmilmRun r = run_smilm(Mat{4.0}, 1, true);
    EXPECT_EQ(r.packed[0], 0.25);
    EXPECT_DOUBLE_EQ(r.logdet, std::log(4.0));
  }
  {  // n = 2 in place: the expansion must not overwrite (2, 2) before it is read.
    // In packed form (2, 2) is element 3; in the 2 x 2 square it is element 4, and element 3
    // belongs to (1, 2). The determinant is 4 * 3 - 2 * 2 = 8 and the inverse [3 -2; -2 4] / 8.
    const Mat a{4, 2, 2, 3};
    SmilmRun r = run_smilm(a, 2, true);
    EXPECT_DOUBLE_EQ(r.packed[0], 3.0 / 8);
    EXPECT_DOUBLE_EQ(r.packed[1], -2.0 / 8);
    EXPECT_DOUBLE_EQ(r.packed[2], 4.0 / 8);
    EXPECT_DOUBLE_EQ(r.logdet, std::log(8.0));
  }
  kv::units::take_memory(kv::units::kScreen);
  {  // Not positive definite: status is the leading minor, input untouched.
    // The first leading minor is 1 and the second 1 - 4 = -3, so the factorisation fails at row 2.
    // The triangle must come back unchanged, so that a caller can still use the matrix after the
    // failure.
    const Mat a{1, 2, 2, 1};
    SmilmRun r = run_smilm(a, 2, false);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.logdet, 0.0);
    EXPECT_EQ(r.packed, pack(a, 2));
    const std::string screen = kv::units::take_memory(kv::units::kScreen);
    EXPECT_NE(screen.find("dpotrf_err"), std::string::npos) << screen;
  }
  {  // Log-determinant only: same value, input untouched.
    // The log-determinants are compared exactly, which requires the short form to take the same
    // arithmetic path as the full one up to that point. The triangle must still hold the matrix
    // and not its inverse.
    const Mat a = random_spd(6, 7);
    SmilmRun full = run_smilm(a, 6, false);
    SmilmRun only = run_smilm(a, 6, false, true);
    EXPECT_EQ(only.logdet, full.logdet);
    EXPECT_EQ(only.packed, pack(a, 6));
  }
  kv::units::detach_memory(kv::units::kScreen);
}

// A failed factorisation leaves, at the failing row's diagonal of the work
// array, the pivot met there: for A = L D L' (L unit lower triangular) the
// pivot of row k is D(k).  Order 300 takes the blocked factorisation.
TEST(Smilm, FailedFactorisationLeavesItsPivotInTheWork) {
  kv::units::attach_memory(kv::units::kScreen);
  // The matrix is built backwards from its factors so that the pivots are known in advance. The
  // ones before row 217 lie between 1 and 2, hence row 217 is the first that can fail.
  const int n = 300, k = 217;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-0.3, 0.3), d(1.0, 2.0);
  Mat l(size_t(n) * n, 0.0);
  std::vector<double> dg(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    l[size_t(i) * n + i] = 1.0;
    for (int j = 0; j < i; ++j) l[size_t(j) * n + i] = u(gen);
    dg[size_t(i)] = d(gen);
  }
  // One pivot is plainly negative and one just below zero. L and the other pivots are kept between
  // the two passes, so the matrices differ through D(k) alone.
  for (const double dk : {-2.0, -1e-6}) {
    dg[size_t(k - 1)] = dk;
    Mat a(size_t(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        double sum = 0;
        // Element (i, j) of L D L' with indices from 0. The sum stops at m = j because L is lower
        // triangular and j <= i, so later terms have a zero factor.
        for (int m = 0; m <= j; ++m) sum += l[size_t(m) * n + i] * dg[size_t(m)] * l[size_t(m) * n + j];
        a[size_t(j) * n + i] = a[size_t(i) * n + j] = sum;
      }
    std::vector<double> packed = pack(a, n), work(size_t(n) * n);
    double ld = 0;
    int32_t st = 0;
    smilm(kv::RealView(packed.data(), int64_t(packed.size())), kv::RealView(work.data(), int64_t(work.size())), n,
          ld, false, st);
    EXPECT_EQ(st, k) << dk;
    // Element (k - 1) * (n + 1) is the diagonal of row k in the full square: 216 * 301 = 65016.
    // The tolerance of 1e-9 is a thousand times smaller than the smaller pivot, so its sign and
    // size are both tested.
    EXPECT_NEAR(work[size_t(k - 1) * (n + 1)], dk, 1e-9) << dk;
  }
  kv::units::detach_memory(kv::units::kScreen);
}

// ---------------------------------------------------------------- zkvsmi

struct SmiRun {
  // The triangle and the work space share one array, as the kernel addresses both by offset: ia
  // for the triangle and iw for the work. On return mode and n have new meanings: the number of
  // singular rows and the order of the result.
  std::vector<double> arr;
  int64_t ia = 0, iw = 0;
  std::vector<int32_t> order, entry;
  int32_t mode = 0, n = 0, nneg = 0;
  double logdet = 0;
  Mat result(int m) const { return unpack(arr.data() + ia, m); }
  // k counts from 1, like the kernel's own positions, so work(1) is the element at offset iw.
  double work(int64_t k) const { return arr[size_t(iw + k - 1)]; }
};

// The work space follows the triangle directly. It is filled with -99 and the integer lists with
// -7, so a place the kernel leaves alone does not look like a valid result. The spare element in
// each list gives the views real storage even at order 0.
SmiRun run_smi(const std::vector<double>& packed, int n, int32_t mode) {
  SmiRun r;
  r.arr = packed;
  r.iw = int64_t(packed.size());
  r.arr.resize(packed.size() + size_t(n) * n + 2 * size_t(n) + 1, -99.0);
  r.order.assign(n + 1, -7);
  r.entry.assign(n + 1, -7);
  r.mode = mode;
  r.n = n;
  zkvsmi(kv::RealView(r.arr.data(), int64_t(r.arr.size())), r.ia, r.iw, r.logdet,
         kv::IntView(r.order.data(), n), kv::IntView(r.entry.data(), n), r.mode, r.n, r.nneg);
  return r;
}

// Covers the 49 pairs, including i = j, where nothing may change, and i > j. The comparison is
// exact because an exchange moves numbers without computing any. For i = 2 and j = 5 the expected
// order is 1 5 3 4 2 6 7.
TEST(Zkvsmp, ExchangeMatchesSymmetricPermutation) {
  const int n = 7;
  const Mat a = random_sym(n, 3);
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j <= n; ++j) {
      std::vector<double> p = pack(a, n);
      zkvsmp(kv::RealView(p.data(), int64_t(p.size())), 0, i, j, n);
      std::vector<int> perm(n);
      std::iota(perm.begin(), perm.end(), 1);
      std::swap(perm[i - 1], perm[j - 1]);
      EXPECT_EQ(unpack(p.data(), n), submatrix(a, n, perm)) << i << "," << j;
    }
  }
}

TEST(Zkvsmi, NonsingularInverseInEveryReturnOrder) {
  for (int n : {1, 4, 9, 33}) {
    const Mat a = random_indef(n, 200 + n);
    const Spectrum s = spectrum(a, n);
    const Mat want = ref_inverse(a, n);
    for (int32_t mode : {0, -100}) {
      const std::string what = "n=" + std::to_string(n) + " mode " + std::to_string(mode);
      SmiRun r = run_smi(pack(a, n), n, mode);
      EXPECT_EQ(r.mode, 0) << what;
      EXPECT_EQ(r.n, n) << what;
      // The count comes in two forms: a value v >= 0 is the number of negative pivots itself, a
      // value v < 0 stands for -1 - v of them. The small case [0 1; 1 1] below returns -2, which
      // is one negative pivot.
      EXPECT_EQ(r.nneg < 0 ? -1 - r.nneg : r.nneg, s.negatives) << what;
      EXPECT_NEAR(r.logdet, s.logdet, 1e-12 * s.cond * std::max(1.0, std::fabs(s.logdet)));
      expect_near_rel(r.result(n), want, s.cond, what);
      // Pivots may be taken in another order internally, but the rows must come back as 1..n,
      // since the inverse is compared with the matrix in its original order.
      for (int k = 1; k <= n; ++k) EXPECT_EQ(r.order[k - 1], k) << what;
    }
  }
}

// Mode -98 returns L with D on the diagonal, and mode -99 returns X = inv(L) with inv(D) there.
// Both runs must choose the same pivot order, because the two results are checked against one
// reordered copy of the matrix.
TEST(Zkvsmi, FactorsAndInverseFactorsRebuildTheMatrix) {
  const int n = 12;
  const Mat a = random_indef(n, 17);
  const Spectrum s = spectrum(a, n);
  SmiRun f = run_smi(pack(a, n), n, -98);
  SmiRun x = run_smi(pack(a, n), n, -99);
  ASSERT_EQ(f.n, n);
  EXPECT_EQ(f.order, x.order);
  // L D L' equals the matrix in pivot order; X' inv(D) X its inverse.
  Mat l(size_t(n) * n, 0.0), xm(size_t(n) * n, 0.0), ld(size_t(n) * n), xd(size_t(n) * n);
  // The unit diagonals of L and X are not stored, since those places hold D or its inverse. They
  // are put back here before the products are formed.
  for (int i = 1; i <= n; ++i) {
    at(l, n, i, i) = at(xm, n, i, i) = 1.0;
    for (int j = 1; j < i; ++j) {
      at(l, n, i, j) = f.arr[kv::packed_lower(i, j) - 1];
      at(xm, n, i, j) = x.arr[kv::packed_lower(i, j) - 1];
    }
  }
  double lsum = 0;
  for (int i = 1; i <= n; ++i) {
    // packed_size(i) is also the position of the diagonal of row i: 1, 3, 6, 10 and so on. The
    // pivots are therefore read without calling packed_lower.
    const double d = f.arr[kv::packed_size(i) - 1];
    lsum += std::log(std::fabs(d));
    EXPECT_DOUBLE_EQ(x.arr[kv::packed_size(i) - 1], 1.0 / d);
    for (int j = 1; j <= n; ++j) {
      at(ld, n, j, i) = at(l, n, j, i) * d;  // column i of L D ... transposed below
      at(xd, n, i, j) = at(xm, n, i, j) / d;
    }
  }
  EXPECT_DOUBLE_EQ(f.logdet, lsum);
  std::vector<int> perm(f.order.begin(), f.order.begin() + n);
  const Mat ap = submatrix(a, n, perm);
  Mat ldlt(size_t(n) * n), xtdx(size_t(n) * n);
  // Multiplying back gives the matrix in pivot order, not the original one, so both products are
  // compared with ap, the matrix reordered by f.order, or with its inverse.
  kv::la::dgemm('N', 'T', n, n, n, 1.0, ld.data(), n, l.data(), n, 0.0, ldlt.data(), n);
  kv::la::dgemm('T', 'N', n, n, n, 1.0, xm.data(), n, xd.data(), n, 0.0, xtdx.data(), n);
  expect_near_rel(ldlt, ap, s.cond, "L D L'");
  expect_near_rel(xtdx, ref_inverse(ap, n), s.cond, "X' inv(D) X");
  for (int k = 1; k <= n; ++k) EXPECT_EQ(x.entry[k - 1], x.order[k - 1]);
}

TEST(Zkvsmi, SingularRowsLeftOutWithTheirCoefficients) {
  const int n = 14, rank = 9;
  const Mat a = low_rank(n, rank, 5);
  for (int32_t mode : {0, -100}) {
    SmiRun r = run_smi(pack(a, n), n, mode);
    const int s = r.mode;
    ASSERT_EQ(s, n - rank);
    // With s singular rows, entry lists those s rows first and the kept ones after them in pivot
    // order. The sorted copy is needed both for complement and for the result, whose rows come
    // back in ascending order.
    std::vector<int> sing(r.entry.begin(), r.entry.begin() + s);
    std::vector<int> kept(r.entry.begin() + s, r.entry.begin() + n);
    std::vector<int> kept_sorted = kept;
    std::sort(kept_sorted.begin(), kept_sorted.end());
    EXPECT_EQ(complement(n, sing), kept_sorted);
    const Mat ak = submatrix(a, n, kept);
    const Spectrum sk = spectrum(ak, rank);
    EXPECT_NEAR(r.logdet, sk.logdet, 1e-12 * sk.cond * std::max(1.0, std::fabs(sk.logdet)));
    // Each singular row is its coefficients times the kept rows (pivot order).
    for (int t = 1; t <= s; ++t) {
      for (int i = 1; i <= rank; ++i) {
        double sum = 0;
        // The coefficients of singular row t take rank places in the work array, so those of row 2
        // start at work(10) when the rank is 9. They follow the pivot order of the kept rows,
        // which is why ak is built from kept and not from kept_sorted.
        for (int r2 = 1; r2 <= rank; ++r2) sum += r.work((t - 1) * rank + r2) * at(ak, rank, r2, i);
        EXPECT_NEAR(sum, at(a, n, sing[t - 1], kept[i - 1]), 1e-12 * sk.cond * maxabs(a));
      }
    }
    // Mode -100 keeps the full order 14, with zeros in the dropped rows. Mode 0 closes up the kept
    // rows into a triangle of order 9 in places 1..45 and must clear the rest, places 46..105.
    if (mode == -100) {
      EXPECT_EQ(r.n, n);
      const Mat g = r.result(n);
      expect_near_rel(g, ref_ginverse(a, n, kept_sorted), sk.cond, "mode -100");
      expect_ginverse(a, g, n, sk.cond, "mode -100");
    } else {
      EXPECT_EQ(r.n, rank);
      for (int k = 1; k <= rank; ++k) EXPECT_EQ(r.order[k - 1], kept_sorted[k - 1]);
      expect_near_rel(r.result(rank), ref_inverse(submatrix(a, n, kept_sorted), rank), sk.cond,
                      "mode 0");
      for (int64_t q = kv::packed_size(rank) + 1; q <= kv::packed_size(n); ++q)
        EXPECT_EQ(r.arr[q - 1], 0.0);
    }
  }
}

TEST(Zkvsmi, EdgeCases) {
  struct Case {
    const char* name;
    int n;
    std::vector<double> packed;
    int32_t mode;
    // expected
    int32_t n_out, s, nneg;
    double logdet;
    std::vector<double> result;  // packed, of order n_out
    std::vector<int32_t> order;
  };
  // The exchange case [0 1; 1 1] has determinant -1, so its log is 0 and its inverse [-1 1; 1 0].
  // In the negligible case diagonals up to 1e-7 count as singular, the negative one included, so
  // no negative pivot is reported. In the factors case L(2, 1) = 2 / 4 = 0.5 and the second pivot
  // is 3 - 0.5 * 2 = 2.
  const std::vector<Case> cases = {
      {"empty", 0, {}, 0, 0, 0, 0, 0.0, {}, {}},
      {"exchange", 2, {0, 1, 1}, -100, 2, 0, -2, 0.0, {-1, 1, 0}, {1, 2}},
      {"ones -100", 2, {1, 1, 1}, -100, 2, 1, 0, 0.0, {1, 0, 0}, {1, 2}},
      {"ones mode 0", 2, {1, 1, 1}, 0, 1, 1, 0, 0.0, {1, 0, 0}, {1, 2}},
      {"negligible", 3, {1e-7, 0, -5e-8, 0, 0, 1e-8}, -100, 3, 3, 0, 0.0, {0, 0, 0, 0, 0, 0},
       {1, 2, 3}},
      {"negative", 2, {-2, 0, -3}, 0, 2, 0, 2, std::log(6.0), {-0.5, 0, -1.0 / 3}, {1, 2}},
      {"factors", 2, {4, 2, 3}, -98, 2, 0, 0, std::log(8.0), {4, 0.5, 2}, {1, 2}},
  };
  for (const Case& c : cases) {
    SmiRun r = run_smi(c.packed, c.n, c.mode);
    EXPECT_EQ(r.n, c.n_out) << c.name;
    EXPECT_EQ(r.mode, c.s) << c.name;
    EXPECT_EQ(r.nneg, c.nneg) << c.name;
    EXPECT_NEAR(r.logdet, c.logdet, 1e-15) << c.name;
    // The loop runs over the listed values, not over the returned order. The mode 0 case of ones
    // returns order 1 but lists three values, so the cleared tail is checked as well.
    for (size_t q = 0; q < c.result.size(); ++q) EXPECT_NEAR(r.arr[q], c.result[q], 1e-15) << c.name;
    for (size_t k = 0; k < c.order.size(); ++k) EXPECT_EQ(r.order[k], c.order[k]) << c.name;
  }
  // The singular row's coefficient on the kept one.
  SmiRun r = run_smi({1, 1, 1}, 2, -100);
  // Row 2 equals 1 times row 1, hence the coefficient 1. The entry list reads 2, 1: the dropped
  // row first, then the kept one.
  EXPECT_EQ(r.work(1), 1.0);
  EXPECT_EQ(r.entry[0], 2);
  EXPECT_EQ(r.entry[1], 1);
}

// ---------------------------------------------------------------- zkvsmige1

struct Smige1Run {
  // events carries signed row numbers: k for a row found singular, -k for a row with a negative
  // pivot. The lists start at 0, which is no row number, so an unused place can be told from an
  // event.
  std::vector<double> arr;
  std::vector<int32_t> events;
  int32_t nsing = -1, nneg = -1;
  double logdet = -1;
};

Smige1Run run_smige1(const std::vector<double>& packed, int n) {
  Smige1Run r;
  r.arr = packed;
  const int64_t iw = int64_t(packed.size());
  r.arr.resize(packed.size() + 2 * size_t(n) + 1, -99.0);
  r.events.assign(size_t(n) + 1, 0);
  zkvsmige1(kv::RealView(r.arr.data(), int64_t(r.arr.size())), 0, iw, r.logdet,
            kv::IntView(r.events.data(), n), r.nsing, n, r.nneg);
  return r;
}

TEST(Zkvsmige1, InverseCountsAndEventsAgainstReference) {
  for (int n : {1, 3, 10, 41}) {
    const Mat a = random_indef(n, 300 + n);
    const Spectrum s = spectrum(a, n);
    Smige1Run r = run_smige1(pack(a, n), n);
    EXPECT_EQ(r.nsing, 0);
    EXPECT_EQ(r.nneg, s.negatives) << n;
    for (int k = 1; k <= r.nneg; ++k) EXPECT_LT(r.events[k - 1], 0);
    if (r.nneg > 1) {
      // A search from the last row up meets the larger row numbers first, and with the minus sign
      // they are the smaller values: row 10 before row 7 gives -10, -7.
      EXPECT_LT(r.events[0], r.events[1]);  // found from the last row up
    }
    EXPECT_NEAR(r.logdet, s.logdet, 1e-12 * s.cond * std::max(1.0, std::fabs(s.logdet)));
    expect_near_rel(unpack(r.arr.data(), n), ref_inverse(a, n), s.cond, "n=" + std::to_string(n));
  }
}

TEST(Zkvsmige1, SingularRowsGiveGeneralisedInverse) {
  const int n = 16, rank = 11;
  const Mat a = low_rank(n, rank, 9);
  Smige1Run r = run_smige1(pack(a, n), n);
  ASSERT_EQ(r.nsing, n - rank);
  EXPECT_EQ(r.nneg, 0);
  // As no negative pivot is expected here, the first nsing events are the singular rows. The check
  // that they are positive comes before they are used to find the kept rows.
  std::vector<int> sing(r.events.begin(), r.events.begin() + r.nsing);
  for (int k : sing) EXPECT_GT(k, 0);
  const std::vector<int> kept = complement(n, sing);
  const Spectrum sk = spectrum(submatrix(a, n, kept), rank);
  EXPECT_NEAR(r.logdet, sk.logdet, 1e-12 * sk.cond * std::max(1.0, std::fabs(sk.logdet)));
  const Mat g = unpack(r.arr.data(), n);
  expect_near_rel(g, ref_ginverse(a, n, kept), sk.cond, "kept rows");
  expect_ginverse(a, g, n, sk.cond, "zkvsmige1");
}

TEST(Zkvsmige1, EdgeCases) {
  struct Case {
    const char* name;
    int n;
    std::vector<double> packed;
    int32_t nsing, nneg;
    double logdet;
    std::vector<double> result;
    std::vector<int32_t> events;
  };
  // In the tiny diagonal case 1e-13 is dropped as row 2, leaving [2 1; 1 4] on rows 1 and 3 with
  // determinant 7. Its inverse 4/7, -1/7, 2/7 sits in the places of those rows, with zeros for row
  // 2.
  const std::vector<Case> cases = {
      {"empty", 0, {}, 0, 0, 0.0, {}, {}},
      {"4 2 3", 2, {4, 2, 3}, 0, 0, std::log(8.0), {0.375, -0.25, 0.5}, {}},
      {"2 -5", 2, {2, 0, -5}, 0, 1, std::log(10.0), {0.5, 0, -0.2}, {-2}},
      {"tiny diagonal", 3, {2, 0, 1e-13, 1, 0, 4}, 1, 0, std::log(7.0),
       {4.0 / 7, 0, 0, -1.0 / 7, 0, 2.0 / 7}, {2}},
  };
  for (const Case& c : cases) {
    Smige1Run r = run_smige1(c.packed, c.n);
    EXPECT_EQ(r.nsing, c.nsing) << c.name;
    EXPECT_EQ(r.nneg, c.nneg) << c.name;
    EXPECT_NEAR(r.logdet, c.logdet, 1e-15) << c.name;
    for (size_t q = 0; q < c.result.size(); ++q) EXPECT_NEAR(r.arr[q], c.result[q], 1e-15) << c.name;
    for (size_t k = 0; k < c.events.size(); ++k) EXPECT_EQ(r.events[k], c.events[k]) << c.name;
  }
}

// ---------------------------------------------------------------- zkvsmige

struct SmigeRun {
  // codes has two uses. If rows were singular or negative, its first nsing + nneg places list them
  // as signed row numbers; for a positive-definite matrix there is one code a row from 1 to 4,
  // where 1 is a single pivot and 2 or more a row taken in a block.
  std::vector<double> arr;
  std::vector<int32_t> codes;
  int32_t nsing = -1, nneg = -1;
  double logdet = -1;
  Mat result(int n) const { return unpack(arr.data(), n); }
  // Valid only after the kernel has set both counts: they start at -1, and a negative total would
  // make an invalid range.
  std::vector<int32_t> listed() const {
    return std::vector<int32_t>(codes.begin(), codes.begin() + nsing + nneg);
  }
};

SmigeRun run_smige(const std::vector<double>& packed, int n, int32_t unit = 6) {
  SmigeRun r;
  r.arr = packed;
  const int64_t c = int64_t(packed.size());
  r.arr.resize(packed.size() + std::max(2 * size_t(n), 5 * size_t(n)) + 1, -99.0);
  r.codes.assign(size_t(n) + 1, -7);
  zkvsmige(kv::RealView(r.arr.data(), int64_t(r.arr.size())), 0, c, r.logdet,
           kv::IntView(r.codes.data(), n), r.nsing, n, r.nneg, unit);
  return r;
}

TEST(Zkvsmige, InverseInertiaAndBlocksAgainstReference) {
  // Positive definite and indefinite, below and above the blocking threshold.
  // Blocks are taken only when positive definite, so the negative pivots are
  // the inertia of the matrix.
  for (int n : {1, 5, 9, 10, 13, 50}) {
    for (bool pd : {true, false}) {
      // random_spd does not use this seed, so one pass is enough for it. The indefinite matrices
      // take eight, because the signs on the diagonal decide which blocks can be formed.
      for (unsigned seed = 0; seed < (pd ? 1u : 8u); ++seed) {
        const Mat a = pd ? random_spd(n, 400 + n) : random_indef(n, 500 + 31 * n + seed);
        const std::string what = "n=" + std::to_string(n) + (pd ? " pd" : " seed ") +
                                 std::to_string(seed);
        const Spectrum s = spectrum(a, n);
        SmigeRun r = run_smige(pack(a, n), n);
        EXPECT_EQ(r.nsing, 0) << what;
        EXPECT_EQ(r.nneg, s.negatives) << what;
        EXPECT_NEAR(r.logdet, s.logdet, 1e-12 * s.cond * std::max(1.0, std::fabs(s.logdet)))
            << what;
        expect_near_rel(r.result(n), ref_inverse(a, n), s.cond, what);
        if (pd) {
          int blocked = 0;
          for (int i = 1; i <= n; ++i) {
            EXPECT_GE(r.codes[i - 1], 1) << what;
            EXPECT_LE(r.codes[i - 1], 4) << what;
            blocked += r.codes[i - 1] >= 2;
          }
          // Blocks must appear from order 13 and must not appear below 10. Nothing is asked of
          // order 10 itself, where it depends on the threshold and the matrix whether one is
          // formed.
          if (n >= 13) {
            EXPECT_GT(blocked, 0) << what;
          }
          if (n < 10) {
            EXPECT_EQ(blocked, 0) << what;
          }
        }
      }
    }
  }
}

TEST(Zkvsmige, BlockedAndSmallPathsAgree) {
  // A matrix of order 9 (single pivots only) and the same matrix as the
  // trailing block of an order-12 matrix, where rows 10..12 are blocked.
  const int m = 9, n = 12;
  for (bool pd : {true, false}) {
    const Mat a9 = pd ? random_spd(m, 77) : random_indef(m, 78);
    // The three leading identity rows have no link to the rest, so they add ln 1 = 0 to the
    // log-determinant and no negative pivot. Counts, log-determinant and the trailing 9 x 9 part
    // of the inverse must then equal those of the small matrix.
    Mat a(size_t(n) * n, 0.0);
    for (int i = 1; i <= 3; ++i) at(a, n, i, i) = 1.0;
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j <= m; ++j) at(a, n, 3 + i, 3 + j) = at(a9, m, i, j);
    SmigeRun small = run_smige(pack(a9, m), m);
    SmigeRun big = run_smige(pack(a, n), n);
    const Spectrum s = spectrum(a9, m);
    EXPECT_EQ(big.nsing, small.nsing);
    EXPECT_EQ(big.nneg, small.nneg);
    EXPECT_NEAR(big.logdet, small.logdet, 1e-12 * s.cond * std::max(1.0, std::fabs(s.logdet)));
    const Mat gb = big.result(n);
    Mat g9(size_t(m) * m);
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j <= m; ++j) at(g9, m, i, j) = at(gb, n, 3 + i, 3 + j);
    expect_near_rel(g9, small.result(m), s.cond, pd ? "pd" : "indefinite");
    if (pd) {
      bool blocked = false;
      for (int i = 10; i <= n; ++i) blocked = blocked || big.codes[i - 1] >= 2;
      EXPECT_TRUE(blocked);
    }
  }
}

TEST(Zkvsmige, SingularRowsGiveGeneralisedInverse) {
  const int n = 27, rank = 19;
  const Mat a = low_rank(n, rank, 11);
  SmigeRun r = run_smige(pack(a, n), n);
  ASSERT_EQ(r.nsing, n - rank);
  EXPECT_EQ(r.nneg, 0);
  const std::vector<int32_t> sing = r.listed();
  // The list is expected in ascending order of rows, unlike the events of zkvsmige1, which are in
  // the order found.
  EXPECT_TRUE(std::is_sorted(sing.begin(), sing.end()));
  const std::vector<int> kept = complement(n, std::vector<int>(sing.begin(), sing.end()));
  const Spectrum sk = spectrum(submatrix(a, n, kept), rank);
  EXPECT_NEAR(r.logdet, sk.logdet, 1e-12 * sk.cond * std::max(1.0, std::fabs(sk.logdet)));
  const Mat g = r.result(n);
  expect_near_rel(g, ref_ginverse(a, n, kept), sk.cond, "kept rows");
  expect_ginverse(a, g, n, sk.cond, "zkvsmige");
}

// Order 10: rows 1..6 the identity, rows 7..10 the 4x4 block [A B'; B I].
std::vector<double> quad_case(double a11, double a21, double a22, double b) {
  const int n = 10;
  Mat m(size_t(n) * n, 0.0);
  for (int i = 1; i <= 6; ++i) at(m, n, i, i) = 1.0;
  at(m, n, 7, 7) = a11;
  at(m, n, 8, 8) = a22;
  at(m, n, 7, 8) = at(m, n, 8, 7) = a21;
  at(m, n, 9, 9) = at(m, n, 10, 10) = 1.0;
  at(m, n, 9, 7) = at(m, n, 7, 9) = b;
  at(m, n, 10, 8) = at(m, n, 8, 10) = b;
  return pack(m, n);
}

TEST(Zkvsmige, QuadrupleBlockOnlyWhenPositiveDefinite) {
  // The pair's Schur complement S = A - b^2 I; det S = G.
  struct Case {
    const char* name;
    std::vector<double> packed;
    int32_t nsing, nneg;
  };
  const std::vector<Case> cases = {
      // G = 0: a singular block; taking it would divide by zero.
      {"G zero", quad_case(2, 1, 2, 1), 1, 0},
      // G slightly negative, inside the old acceptance band: a negative pivot.
      {"G in (-tol a, 0)", quad_case(2, 1 + 1.5e-10, 2, 1), 0, 1},
      // G > 0 but S negative definite: two negative pivots.
      {"S negative definite", quad_case(1, 0, 1, 2), 0, 2},
      // Positive definite: taken as one block.
      {"positive definite", quad_case(3, 0.5, 3, 1), 0, 0},
  };
  for (const Case& c : cases) {
    const int n = 10;
    const Mat a = unpack(c.packed.data(), n);
    SmigeRun r = run_smige(c.packed, n);
    EXPECT_EQ(r.nsing, c.nsing) << c.name;
    EXPECT_EQ(r.nneg, c.nneg) << c.name;
    const Mat g = r.result(n);
    // A division by a zero determinant would leave infinities or NaN in the result, so finiteness
    // is asked for directly.
    for (double v : g) EXPECT_TRUE(std::isfinite(v)) << c.name;
    std::vector<int> out;
    for (int32_t k : r.listed())
      if (k > 0) out.push_back(k);
    const std::vector<int> kept = complement(n, out);
    const Spectrum sk = spectrum(submatrix(a, n, kept), int(kept.size()));
    expect_near_rel(g, ref_ginverse(a, n, kept), sk.cond, c.name);
    expect_ginverse(a, g, n, sk.cond, c.name);
    // Code 4 on row 10 marks a row taken as part of the four-row block. It must appear exactly
    // when the matrix has neither a singular row nor a negative pivot.
    const bool quad = r.codes[9] == 4;
    EXPECT_EQ(quad, c.nsing + c.nneg == 0) << c.name;
  }
}

TEST(Zkvsmige, EdgeCases) {
  struct Case {
    const char* name;
    int n;
    std::vector<double> packed;
    int32_t nsing, nneg;
    double logdet;
    std::vector<double> result;
    std::vector<int32_t> codes;
  };
  // In the equal rows case the kept rows 2 and 3 form [2 1; 1 3] with determinant 5 and inverse
  // [0.6 -0.2; -0.2 0.4]. The last two cases stand on either side of the tolerance: 1e-12 is kept
  // and inverted to 1e12, 0.9e-12 is dropped and adds nothing to the log-determinant.
  const std::vector<Case> cases = {
      {"n = 1", 1, {-4}, 0, 1, std::log(4.0), {-0.25}, {-1}},
      {"zeros", 3, {0, 0, 0, 0, 0, 0}, 3, 0, 0.0, {0, 0, 0, 0, 0, 0}, {1, 2, 3}},
      {"negative diagonal", 3, {-1, 0, -2, 0, 0, -4}, 0, 3, std::log(8.0),
       {-1, 0, -0.5, 0, 0, -0.25}, {-1, -2, -3}},
      // Two equal rows and columns 1 and 2: row 2 is reduced first, row 1 drops.
      {"equal rows", 3, {2, 2, 2, 1, 1, 3}, 1, 0, std::log(5.0),
       {0, 0, 0.6, 0, -0.2, 0.4}, {1}},
      // |d| equal to its tolerance (at least 1e-12) is not singular.
      {"at tolerance", 2, {1, 0, 1e-12}, 0, 0, std::log(1e-12), {1, 0, 1e12}, {1, 1}},
      {"below tolerance", 2, {1, 0, 0.9e-12}, 1, 0, 0.0, {1, 0, 0}, {2}},
  };
  for (const Case& c : cases) {
    SmigeRun r = run_smige(c.packed, c.n);
    EXPECT_EQ(r.nsing, c.nsing) << c.name;
    EXPECT_EQ(r.nneg, c.nneg) << c.name;
    EXPECT_NEAR(r.logdet, c.logdet, 1e-14) << c.name;
    // The bound grows with the wanted value because one case has an entry of 1e12, where an
    // absolute 1e-15 would be far below the spacing of doubles.
    for (size_t q = 0; q < c.result.size(); ++q)
      EXPECT_NEAR(r.arr[q], c.result[q], 1e-15 * std::max(1.0, std::fabs(c.result[q]))) << c.name;
    for (size_t k = 0; k < c.codes.size(); ++k) EXPECT_EQ(r.codes[k], c.codes[k]) << c.name;
  }
}

TEST(Zkvsmige, PivotLinesOnTheLogStream) {
  kv::units::attach_memory(kv::units::kLog);
  // The matrix is diag(0, -2), so row 2 gives one negative line and row 1 one singular line. The
  // count of two newlines below then also shows that the second run added nothing to the log.
  run_smige({0, 0, -2}, 2, kv::units::kLog);
  run_smige({0, 0, -2}, 2, kv::units::kScreen);  // other units write nothing
  const std::string log = kv::units::take_memory(kv::units::kLog);
  kv::units::detach_memory(kv::units::kLog);
  EXPECT_NE(log.find(" SMIGE: Row 2 declared Negative with PIVOT of"), std::string::npos) << log;
  EXPECT_NE(log.find(" SMIGE: Row 1 declared singular with PIVOT of"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// ---------------------------------------------------------------- zkvsmisg

struct SmisgRun {
  // n goes in as the order of G and comes back as the order M of the result, which is larger if
  // rows were added. The outputs that start at -5 are expected to keep that value when there is
  // nothing to report.
  std::vector<double> arr;
  std::vector<int32_t> pos;
  int32_t n = 0, nneg = -1, count = -5, nsing_out = -5, nneg_out = -5;
  double logdet = -1;
  std::string listing;
  Mat result() const { return unpack(arr.data(), n); }
};

SmisgRun run_smisg(const Mat& g, int n, int32_t z, double tol, int32_t trace = 6) {
  SmisgRun r;
  r.arr = pack(g, n);
  // The order can grow to 2n, and a triangle of that order has 2n (2n + 1) / 2 = n (2n + 1)
  // elements: 21 for n = 3. The position list needs 2n places for the same reason.
  r.arr.resize(size_t(n) * (2 * size_t(n) + 1) + 1, -99.0);
  r.pos.assign(2 * size_t(n) + 1, -7);
  r.n = n;
  kv::units::attach_memory(kv::units::kListing);
  zkvsmisg(kv::RealView(r.arr.data(), int64_t(r.arr.size())), r.n,
           kv::IntView(r.pos.data(), 2 * n), r.logdet, r.nneg, trace, r.count, z, tol, r.nsing_out,
           r.nneg_out);
  r.listing = kv::units::take_memory(kv::units::kListing);
  kv::units::detach_memory(kv::units::kListing);
  return r;
}

// The rows of G named by the Lagrangian rows n+1..M.
std::vector<int> lagrangian(const SmisgRun& r, int ng) {
  // ng is the order of G before the call. Places ng + 1..M of pos give the row of G that each
  // added row belongs to; the list is empty when the order did not grow.
  return std::vector<int>(r.pos.begin() + ng, r.pos.begin() + r.n);
}

// Solving the result with right-hand side (b, 0) must give x = G b on the
// present rows, 0 on absent ones, and b of the named row in each Lagrangian
// place; the log-determinant is that of G on the rows eliminated.
void expect_solves_augmented_system(const Mat& g, int ng, const SmisgRun& r,
                                    const std::vector<int>& absent, const std::string& what) {
  const int m = r.n;
  // The augmented result is inverted by the reference routine, so this test works through the
  // equations it stands for and needs no knowledge of which rows the kernel chose. For G of ones
  // the result gives y = b1, x1 = x2 and x2 - y = b2, hence x = b1 + b2 on both rows, which is G
  // b.
  const Mat rinv = ref_inverse(r.result(), m);
  const double cr = spectrum(r.result(), m).cond;
  std::vector<double> b(ng);
  // The values differ from row to row for the orders used here, so an added row that names the
  // wrong row of G gives the wrong number.
  for (int i = 0; i < ng; ++i) b[i] = 1.0 + 0.37 * i - 0.05 * i * i;
  std::vector<double> sol(m, 0.0);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= ng; ++j) sol[i - 1] += at(rinv, m, i, j) * b[j - 1];
  double scale = 1;
  for (double v : b) scale = std::max(scale, std::fabs(v));
  for (int i = 1; i <= ng; ++i) {
    double want = 0;
    // An absent row holds the missing-value mark on its diagonal, which must not enter a sum. Both
    // the row and the column are skipped, and the wanted solution there stays 0.
    if (std::find(absent.begin(), absent.end(), i) == absent.end()) {
      for (int j = 1; j <= ng; ++j)
        if (std::find(absent.begin(), absent.end(), j) == absent.end())
          want += at(g, ng, i, j) * b[j - 1];
    }
    EXPECT_NEAR(sol[i - 1], want, 1e-12 * cr * scale * ng) << what << " x(" << i << ")";
  }
  const std::vector<int> lag = lagrangian(r, ng);
  for (int t = 1; t <= m - ng; ++t)
    EXPECT_NEAR(sol[ng + t - 1], b[lag[t - 1] - 1], 1e-12 * cr * scale) << what << " y" << t;
  std::vector<int> out = lag;
  // Rows of G named by an added row were not eliminated and contribute nothing to the
  // log-determinant. If that leaves no row, spectrum returns 0 for order 0.
  const std::vector<int> elim = complement(ng, out);
  const Spectrum se = spectrum(submatrix(g, ng, elim), int(elim.size()));
  EXPECT_NEAR(r.logdet, se.logdet, 1e-12 * se.cond * std::max(1.0, std::fabs(se.logdet))) << what;
}

TEST(Zkvsmisg, PositiveDefiniteGivesInverseWithoutNotice) {
  const int n = 12;
  const Mat g = random_spd(n, 900);
  SmisgRun r = run_smisg(g, n, 0, 1e-8);
  ASSERT_EQ(r.n, n);
  const Spectrum s = spectrum(g, n);
  expect_near_rel(r.result(), ref_inverse(g, n), s.cond, "top block");
  EXPECT_NEAR(r.logdet, s.logdet, 1e-12 * s.cond * std::max(1.0, std::fabs(s.logdet)));
  EXPECT_EQ(r.nneg, 0);
  // An empty listing and the starting value -5 in count and nsing_out show that the ordinary case
  // neither prints nor touches the report values.
  EXPECT_EQ(r.listing, "");
  EXPECT_EQ(r.count, -5);
  EXPECT_EQ(r.nsing_out, -5);
}

TEST(Zkvsmisg, IndefiniteNonsingularCountsItsNegativePivots) {
  for (unsigned seed = 0; seed < 10; ++seed) {
    const int n = 9;
    const Mat g = random_indef(n, 1000 + seed);
    SmisgRun r = run_smisg(g, n, 0, 1e-8);
    const Spectrum s = spectrum(g, n);
    ASSERT_EQ(r.n, n) << seed;
    // The number of negative pivots of a symmetric matrix equals its number of negative
    // eigenvalues, whatever the pivot order, so the eigenvalues give the reference for both
    // outputs.
    EXPECT_EQ(r.nneg, s.negatives) << seed;
    EXPECT_EQ(r.nneg_out, s.negatives) << seed;
    EXPECT_EQ(r.nsing_out, 0) << seed;
    expect_near_rel(r.result(), ref_inverse(g, n), s.cond, "seed " + std::to_string(seed));
  }
}

TEST(Zkvsmisg, SingularAndAbsentRowsSolveTheAugmentedSystem) {
  {  // Rank 7 of 11.
    const int n = 11;
    const Mat g = low_rank(n, 7, 21);
    SmisgRun r = run_smisg(g, n, 0, 1e-8);
    // Four rows depend on the other seven, and each adds one row to the result: 11 + 4 = 15.
    EXPECT_EQ(r.n, n + 4);
    EXPECT_EQ(r.nsing_out, 4);
    expect_solves_augmented_system(g, n, r, {}, "rank 7 of 11");
  }
  {  // Absent rows 3 and 8 of a positive-definite G, then a singular one.
    for (bool singular : {false, true}) {
      const int n = 10;
      Mat g = singular ? low_rank(n, 6, 22) : random_spd(n, 23);
      for (int k : {3, 8}) {
        // Clears the row and column, then puts the missing-value mark on the diagonal; in the
        // other order the loop would overwrite the mark. This is how a row is shown to be absent,
        // and the call below passes their number, 2, as Z.
        for (int j = 1; j <= n; ++j) at(g, n, k, j) = at(g, n, j, k) = 0.0;
        at(g, n, k, k) = kv::kMissing;
      }
      SmisgRun r = run_smisg(g, n, 2, 1e-8);
      const std::vector<int> lag = lagrangian(r, n);
      ASSERT_GE(lag.size(), 2u);
      // Absent rows are named first among the added ones, ahead of rows found singular during the
      // elimination.
      EXPECT_EQ(std::vector<int>(lag.begin(), lag.begin() + 2), (std::vector<int>{3, 8}));
      EXPECT_EQ(r.n, singular ? n + 2 + 2 : n + 2);  // rank 6 of the 8 present rows
      expect_solves_augmented_system(g, n, r, {3, 8}, singular ? "absent+singular" : "absent");
    }
  }
}

TEST(Zkvsmisg, EdgeCases) {
  {  // 2x2 ones: one singularity, order 3.
    SmisgRun r = run_smisg(Mat{1, 1, 1, 1}, 2, 0, 1e-8);
    ASSERT_EQ(r.n, 3);
    EXPECT_EQ(r.nsing_out, 1);
    EXPECT_EQ(r.nneg_out, 0);
    EXPECT_EQ(r.logdet, 0.0);
    // Packed rows of [0 0 1; 0 1 -1; 1 -1 0]. The last row states x1 - x2 = 0, the dependence
    // between the two equal rows of G. The added row belongs to row 1, as pos[2] shows.
    const std::vector<double> want{0, 0, 1, 1, -1, 0};
    for (size_t q = 0; q < want.size(); ++q) EXPECT_EQ(r.arr[q], want[q]) << q;
    EXPECT_EQ(r.pos[2], 1);
    EXPECT_EQ(r.listing,
              "\n"
              " Notice: 1 singularities and 0 negative pivots found inverting the GRM matrix.\n"
              "         The inverse matrix has been augmented to order 3\n"
              " Singularity declared when |pivot| <  0.1E-07\n");
  }
  {  // Absent row 2 with Z = 1.
    const int n = 3;
    Mat g{4, 0, 1, 0, kv::kMissing, 0, 1, 0, 2};
    SmisgRun r = run_smisg(g, n, 1, 1e-8);
    ASSERT_EQ(r.n, 4);
    const Mat res = r.result();
    // The 1 at (2, 2) and (4, 2) gives the equations x2 = 0 and x2 + y = b2, which hold the absent
    // row at 0 and leave b2 in the added place. Rows 1 and 3 form [4 1; 1 2] with determinant 7,
    // hence 2 / 7 at (1, 1).
    EXPECT_EQ(at(res, 4, 2, 2), 1.0);
    EXPECT_EQ(at(res, 4, 4, 2), 1.0);
    EXPECT_EQ(at(res, 4, 4, 1), 0.0);
    EXPECT_EQ(at(res, 4, 4, 3), 0.0);
    EXPECT_NEAR(at(res, 4, 1, 1), 2.0 / 7, 1e-15);
    EXPECT_NE(r.listing.find(" Notice: 1 singularities and 0 negative"), std::string::npos);
    EXPECT_NE(r.listing.find("          Includes the 1 zero rows.\n"), std::string::npos);
  }
  {  // Negative definite: every pivot negative, no singularity.
    const int n = 5;
    Mat g = random_spd(n, 31);
    for (double& v : g) v = -v;
    SmisgRun r = run_smisg(g, n, 0, 1e-8);
    EXPECT_EQ(r.n, n);
    EXPECT_EQ(r.nneg, n);
    EXPECT_EQ(r.nsing_out, 0);
    EXPECT_NE(r.listing.find(" Notice: 0 singularities and 5 negative"), std::string::npos);
  }
  {  // Z below the number of absent rows: an absent row is still never a pivot.
    const int n = 3;
    Mat g{4, 0, 1, 0, kv::kMissing, 0, 1, 0, 2};
    SmisgRun r = run_smisg(g, n, 0, 1e-8);
    ASSERT_EQ(r.n, 4);
    expect_solves_augmented_system(g, n, r, {2}, "Z = 0, one absent row");
  }
  {  // Z = n: nothing is eliminated and every augmented row stays.
    const Mat g = random_spd(2, 5);
    SmisgRun r = run_smisg(g, 2, 2, 1e-8);
    ASSERT_EQ(r.n, 4);
    expect_solves_augmented_system(g, 2, r, {}, "Z = n");
  }
  {  // Every row absent: nothing eliminated, order 2n.
    Mat g{kv::kMissing, 0, 0, kv::kMissing};
    // With both rows absent there is no pivot, so the log-determinant is that of an empty product,
    // 0, and each row gets an added one: 2 + 2 = 4.
    SmisgRun r = run_smisg(g, 2, 2, 1e-8);
    EXPECT_EQ(r.n, 4);
    EXPECT_EQ(r.logdet, 0.0);
  }
}

TEST(Zkvsmisg, OrderCountsOnlyRowsNeverEliminated) {
  // [1 1; 1 0]: the last pivot is negligible, the first search brings row 1
  // in, and row 2 is then eliminated after all: G is nonsingular with one
  // negative eigenvalue, so the order stays 2 and the top block is G's inverse.
  const Mat g{1, 1, 1, 0};
  SmisgRun r = run_smisg(g, 2, 0, 1e-8);
  ASSERT_EQ(r.n, 2);
  EXPECT_EQ(r.nneg, 1);
  EXPECT_EQ(r.nsing_out, 0);
  // The inverse of [1 1; 1 0] is [0 1; 1 -1]. The determinant -1 means one negative and one
  // positive eigenvalue, which agrees with the single negative pivot above.
  const std::vector<double> want{0, 1, -1};
  for (size_t q = 0; q < want.size(); ++q) EXPECT_DOUBLE_EQ(r.arr[q], want[q]);
}

TEST(Zkvsmisg, SecondSearchKeepsOrderAndCountsNegativePivots) {
  // In both matrices the second search brings in a pivot of the -G block
  // above the tolerance (a negative pivot of G); the first is nonsingular, so
  // the elimination goes on to the end and the order stays n.
  struct Case {
    const char* name;
    std::vector<double> packed;
    int32_t order;
  };
  // In the second matrix rows 1 and 2 are both (0, 0, 0, -1), so the rank is 3 and one added row
  // brings the order to 5. The first matrix keeps order 4.
  const std::vector<Case> cases = {
      {"nonsingular", {-1, 0, 0, 0, -1, -1, -1, -1, -1, -1}, 4},
      {"rank 3", {0, 0, 0, 0, 0, -1, -1, -1, -1, -1}, 5},
  };
  for (const Case& c : cases) {
    const int n = 4;
    const Mat g = unpack(c.packed.data(), n);
    kv::units::attach_memory(kv::units::kLog);
    SmisgRun r = run_smisg(g, n, 0, 1e-8, kv::units::kLog);
    const std::string log = kv::units::take_memory(kv::units::kLog);
    kv::units::detach_memory(kv::units::kLog);
    // The text on the log shows that the second search really ran; without this check the case
    // could pass by another path and no longer test it.
    EXPECT_NE(log.find("SmiSG-9"), std::string::npos) << c.name << log;
    EXPECT_EQ(r.n, c.order) << c.name;
    const std::vector<int> elim = complement(n, lagrangian(r, n));
    const Spectrum se = spectrum(submatrix(g, n, elim), int(elim.size()));
    EXPECT_EQ(r.nneg, se.negatives) << c.name;
    expect_solves_augmented_system(g, n, r, {}, c.name);
  }
}

// ---------------------------------------------------------------- 64-bit positions

TEST(DenseInverse64, OffsetsBeyond32Bits) {
  const int n = 12;
  const Mat a = random_spd(n, 41);
  const std::vector<double> p = pack(a, n);
  const int64_t len = kv::packed_size(n);
  Sparse64 mem(size_t(kBeyond32 + len + 6 * n + 16));
  ASSERT_NE(mem.p, nullptr);
  const kv::RealView v = mem.view();
  const int64_t ia = kBeyond32, iw = kBeyond32 + len;
  // Copies the matrix in again before each kernel, since each one overwrites the triangle with its
  // result. The work space behind it keeps what the last kernel left there.
  auto load = [&] { std::copy(p.begin(), p.end(), mem.p + ia); };
  auto result = [&] { return std::vector<double>(mem.p + ia, mem.p + ia + len); };

  {
    load();
    std::vector<int32_t> order(n), entry(n);
    int32_t mode = -100, nn = n, nneg = 0;
    double ld = 0;
    zkvsmi(v, ia, iw, ld, kv::IntView(order.data(), n), kv::IntView(entry.data(), n), mode, nn,
           nneg);
    const SmiRun ref = run_smi(p, n, -100);
    // The same kernel runs at offset 0 on the same input and must give identical bits. The offset
    // changes where the numbers lie and not how they are computed, so no tolerance is needed.
    EXPECT_EQ(result(), std::vector<double>(ref.arr.begin(), ref.arr.begin() + len));
  }
  {
    load();
    std::vector<int32_t> ev(n);
    int32_t ns = 0, nneg = 0;
    double ld = 0;
    zkvsmige1(v, ia, iw, ld, kv::IntView(ev.data(), n), ns, n, nneg);
    const Smige1Run ref = run_smige1(p, n);
    EXPECT_EQ(result(), std::vector<double>(ref.arr.begin(), ref.arr.begin() + len));
  }
  {
    load();
    std::vector<int32_t> codes(n);
    int32_t ns = 0, nneg = 0;
    double ld = 0;
    zkvsmige(v, ia, iw, ld, kv::IntView(codes.data(), n), ns, n, nneg, 6);
    const SmigeRun ref = run_smige(p, n);
    EXPECT_EQ(result(), std::vector<double>(ref.arr.begin(), ref.arr.begin() + len));
  }
}

TEST(DenseInverse64, ExchangeInATriangleBeyond32Bits) {
  // Order 65537: row 65537 starts at position 2^31 + 32769.  Exchanging the
  // last two rows touches only those rows.
  const int32_t n = 65537;
  Sparse64 mem(size_t(kv::packed_size(n)));
  ASSERT_NE(mem.p, nullptr);
  // Offsets from 0 of the last two rows: 2147450880 and 2147516416. Row n - 1 thus begins below
  // 2^31 and ends above it, while row n lies wholly above. The factors are widened before the
  // product, which would overflow 32 bits.
  const int64_t start1 = int64_t{n - 1} * (n - 2) / 2, start2 = int64_t{n} * (n - 1) / 2;
  ASSERT_GT(start2, int64_t{1} << 31);
  double* r1 = mem.p + start1;  // row n-1, column 1
  double* r2 = mem.p + start2;  // row n
  // Positive numbers mark row n - 1 and negative ones row n, with the column as the size, so after
  // the exchange a value tells both where it came from and whether its column is right.
  for (int32_t j = 1; j <= n - 1; ++j) r1[j - 1] = j;
  for (int32_t j = 1; j <= n; ++j) r2[j - 1] = -j;
  zkvsmp(mem.view(), 0, n - 1, n, n);
  for (int32_t j = 1; j <= n - 2; ++j) {
    // ASSERT stops at the first wrong element; with EXPECT a wrong offset could report a failure
    // for tens of thousands of columns.
    ASSERT_EQ(r1[j - 1], -j);
    ASSERT_EQ(r2[j - 1], j);
  }
  EXPECT_EQ(r2[n - 2], -(n - 1));  // (n, n-1) stays
  EXPECT_EQ(r1[n - 2], -n);        // the diagonals change places
  EXPECT_EQ(r2[n - 1], n - 1);
}

}  // namespace
