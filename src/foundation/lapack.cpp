// Thin typed wrappers over CBLAS and LAPACKE's _work entry points.
#include "foundation/lapack.h"

#include <cblas.h>
#include <lapacke.h>
#include <omp.h>

#include <vector>

namespace kv::la {
namespace {
// Only T and t transpose; every other letter, C included, is passed on as no transpose, with no
// error raised.
CBLAS_TRANSPOSE tr(char t) { return (t == 'T' || t == 't') ? CblasTrans : CblasNoTrans; }
// Any letter but U or u selects the lower triangle.
CBLAS_UPLO ul(char u) { return (u == 'U' || u == 'u') ? CblasUpper : CblasLower; }

// A product of fewer multiply-adds than this runs on one BLAS thread: a
// team costs more to wake than such a product takes, and far more when the
// machine is busy (the sparse inverse makes thousands of them per pass).
// BLAS of the OpenMP build takes its thread count from the caller's OpenMP
// setting, which is lowered for the call and put back.
constexpr double kSerialWork = 8.0 * 1024.0 * 1024.0;

// A scope guard: the constructor lowers the thread count and the destructor restores it. It must
// be a named local that outlives the BLAS call, since a temporary would restore the count before
// the call began.
class SerialBlas {
 public:
  explicit SerialBlas(double work) {
    // Inside a parallel region the setting is left alone. The comparison is strict: a square
    // product of order 203 (8365427) is below the limit of 8388608, one of order 204 (8489664) is
    // not.
    if (work < kSerialWork && !omp_in_parallel()) {
      saved_ = omp_get_max_threads();
      if (saved_ > 1) omp_set_num_threads(1);
    }
  }
  ~SerialBlas() {
    if (saved_ > 1) omp_set_num_threads(saved_);
  }
  SerialBlas(const SerialBlas&) = delete;
  SerialBlas& operator=(const SerialBlas&) = delete;

 private:
  // Stays 0 when the constructor changes nothing; 0 and 1 both tell the destructor there is
  // nothing to restore.
  int saved_ = 0;
};
}  // namespace

void dgemm(char transa, char transb, int32_t m, int32_t n, int32_t k, double alpha, const double* a,
           int32_t lda, const double* b, int32_t ldb, double beta, double* c, int32_t ldc) {
  // Each size is widened before multiplying, because a product such as 2000 * 2000 * 2000
  // overflows 32 bits.
  const SerialBlas serial(double(m) * double(n) * double(k));
  cblas_dgemm(CblasColMajor, tr(transa), tr(transb), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void dgemv(char trans, int32_t m, int32_t n, double alpha, const double* a, int32_t lda,
           const double* x, int32_t incx, double beta, double* y, int32_t incy) {
  const SerialBlas serial(double(m) * double(n));
  cblas_dgemv(CblasColMajor, tr(trans), m, n, alpha, a, lda, x, incx, beta, y, incy);
}

double ddot(int32_t n, const double* x, int32_t incx, const double* y, int32_t incy) {
  // No guard here, so the call runs under the caller's thread setting.
  return cblas_ddot(n, x, incx, y, incy);
}

void dsyrk(char uplo, char trans, int32_t n, int32_t k, double alpha, const double* a, int32_t lda,
           double beta, double* c, int32_t ldc) {
  // Halved because only one triangle of C is computed: n = k = 256 gives exactly 8388608 and keeps
  // the team.
  const SerialBlas serial(double(n) * double(n) * double(k) / 2.0);
  cblas_dsyrk(CblasColMajor, ul(uplo), tr(trans), n, k, alpha, a, lda, beta, c, ldc);
}

void dtrsm(char side, char uplo, char transa, char diag, int32_t m, int32_t n, double alpha,
           const double* a, int32_t lda, double* b, int32_t ldb) {
  const bool right = side == 'R' || side == 'r';
  // The triangle has order n on the right and m on the left, and its order counts squared. With m
  // = 100 and n = 1000, a left solve counts 5 million and runs on one thread; a right solve counts
  // 50 million and does not.
  const SerialBlas serial(right ? double(n) * double(n) * double(m) / 2.0 : double(m) * double(m) * double(n) / 2.0);
  cblas_dtrsm(CblasColMajor, (side == 'R' || side == 'r') ? CblasRight : CblasLeft, ul(uplo),
              tr(transa), (diag == 'U' || diag == 'u') ? CblasUnit : CblasNonUnit, m, n, alpha, a,
              lda, b, ldb);
}

int32_t dpotrf(char uplo, int32_t n, double* a, int32_t lda) {
  // The factor overwrites the chosen triangle of a. A positive info k means the leading minor of
  // order k is not positive definite and the factorisation stopped there.
  return LAPACKE_dpotrf_work(LAPACK_COL_MAJOR, uplo, n, a, lda);
}
int32_t dtrtri(char uplo, char diag, int32_t n, double* a, int32_t lda) {
  return LAPACKE_dtrtri_work(LAPACK_COL_MAJOR, uplo, diag, n, a, lda);
}
int32_t dlauum(char uplo, int32_t n, double* a, int32_t lda) {
  return LAPACKE_dlauum_work(LAPACK_COL_MAJOR, uplo, n, a, lda);
}
int32_t dpotri(char uplo, int32_t n, double* a, int32_t lda) {
  // Expects the Cholesky factor from dpotrf in a, with the same uplo, not the original matrix.
  return LAPACKE_dpotri_work(LAPACK_COL_MAJOR, uplo, n, a, lda);
}
int32_t dspev(char jobz, char uplo, int32_t n, double* ap, double* w, double* z, int32_t ldz) {
  std::vector<double> work(static_cast<size_t>(3 * (n > 0 ? n : 1)));
  // LAPACK rejects a leading dimension below 1 even when no vectors are wanted, so ldz is raised
  // to 1. The contents of ap are destroyed.
  return LAPACKE_dspev_work(LAPACK_COL_MAJOR, jobz, uplo, n, ap, w, z, ldz > 0 ? ldz : 1,
                            work.data());
}
int32_t dsytrf(char uplo, int32_t n, double* a, int32_t lda, int32_t* ipiv) {
  double q = 0;
  // A length of -1 only asks for the best workspace size, returned in q; a is not factorised yet.
  // If the query fails, q stays 0, one element is allocated and the second call reports the error.
  LAPACKE_dsytrf_work(LAPACK_COL_MAJOR, uplo, n, a, lda, ipiv, &q, -1);
  std::vector<double> work(static_cast<size_t>(q > 1 ? q : 1));
  return LAPACKE_dsytrf_work(LAPACK_COL_MAJOR, uplo, n, a, lda, ipiv, work.data(),
                             static_cast<int32_t>(work.size()));
}
int32_t dsytri(char uplo, int32_t n, double* a, int32_t lda, const int32_t* ipiv) {
  std::vector<double> work(static_cast<size_t>(n > 0 ? n : 1));
  // Both a and ipiv must come from dsytrf with the same uplo.
  return LAPACKE_dsytri_work(LAPACK_COL_MAJOR, uplo, n, a, lda, ipiv, work.data());
}
int32_t dgesvdx(char jobu, char jobvt, char range, int32_t m, int32_t n, double* a, int32_t lda,
                double vl, double vu, int32_t il, int32_t iu, int32_t* ns, double* s, double* u,
                int32_t ldu, double* vt, int32_t ldvt) {
  double q = 0;
  int32_t mn = m < n ? m : n;
  std::vector<int32_t> iwork(static_cast<size_t>(12 * (mn > 0 ? mn : 1)));
  // The size query takes the same arguments as the real call, since the best size depends on the
  // job letters and dimensions.
  LAPACKE_dgesvdx_work(LAPACK_COL_MAJOR, jobu, jobvt, range, m, n, a, lda, vl, vu, il, iu, ns, s, u,
                       ldu > 0 ? ldu : 1, vt, ldvt > 0 ? ldvt : 1, &q, -1, iwork.data());
  std::vector<double> work(static_cast<size_t>(q > 1 ? q : 1));
  return LAPACKE_dgesvdx_work(LAPACK_COL_MAJOR, jobu, jobvt, range, m, n, a, lda, vl, vu, il, iu, ns,
                              s, u, ldu > 0 ? ldu : 1, vt, ldvt > 0 ? ldvt : 1, work.data(),
                              static_cast<int32_t>(work.size()), iwork.data());
}
int32_t dsyev(char jobz, char uplo, int32_t n, double* a, int32_t lda, double* w) {
  double q = 0;
  LAPACKE_dsyev_work(LAPACK_COL_MAJOR, jobz, uplo, n, a, lda, w, &q, -1);
  std::vector<double> work(static_cast<size_t>(q > 1 ? q : 1));
  // With jobz V the eigenvectors replace a; otherwise the chosen triangle is destroyed.
  return LAPACKE_dsyev_work(LAPACK_COL_MAJOR, jobz, uplo, n, a, lda, w, work.data(),
                            static_cast<int32_t>(work.size()));
}

}  // namespace kv::la
