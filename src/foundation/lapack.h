// The one door to BLAS and LAPACK (OpenBLAS with LAPACKE).  Column-major,
// 32-bit integers: callers guard sizes that could pass 2^31.
#pragma once

#include <cstdint>

namespace kv::la {

// C = alpha*op(A)*op(B) + beta*C
void dgemm(char transa, char transb, int32_t m, int32_t n, int32_t k, double alpha, const double* a,
           int32_t lda, const double* b, int32_t ldb, double beta, double* c, int32_t ldc);
// y = alpha*op(A)*x + beta*y
void dgemv(char trans, int32_t m, int32_t n, double alpha, const double* a, int32_t lda,
           const double* x, int32_t incx, double beta, double* y, int32_t incy);
double ddot(int32_t n, const double* x, int32_t incx, const double* y, int32_t incy);
// Symmetric rank-k update C = alpha*op(A)*op(A)' + beta*C (uplo 'L' or 'U').
void dsyrk(char uplo, char trans, int32_t n, int32_t k, double alpha, const double* a, int32_t lda,
           double beta, double* c, int32_t ldc);
// Triangular solve with several right-hand sides.
void dtrsm(char side, char uplo, char transa, char diag, int32_t m, int32_t n, double alpha,
           const double* a, int32_t lda, double* b, int32_t ldb);

// LAPACK: the return value is LAPACK's info.
int32_t dpotrf(char uplo, int32_t n, double* a, int32_t lda);
int32_t dtrtri(char uplo, char diag, int32_t n, double* a, int32_t lda);
int32_t dlauum(char uplo, int32_t n, double* a, int32_t lda);
int32_t dpotri(char uplo, int32_t n, double* a, int32_t lda);
// Eigen decomposition of a packed symmetric matrix: w eigenvalues ascending,
// z (ldz x n) eigenvectors when jobz = 'V'.
int32_t dspev(char jobz, char uplo, int32_t n, double* ap, double* w, double* z, int32_t ldz);
// Symmetric indefinite factorisation and inverse (tests and references).
int32_t dsytrf(char uplo, int32_t n, double* a, int32_t lda, int32_t* ipiv);
int32_t dsytri(char uplo, int32_t n, double* a, int32_t lda, const int32_t* ipiv);
// Selected singular values and vectors (range 'A', 'V' or 'I').
int32_t dgesvdx(char jobu, char jobvt, char range, int32_t m, int32_t n, double* a, int32_t lda,
                double vl, double vu, int32_t il, int32_t iu, int32_t* ns, double* s, double* u,
                int32_t ldu, double* vt, int32_t ldvt);
// Symmetric eigen decomposition of a full matrix (tests and references).
int32_t dsyev(char jobz, char uplo, int32_t n, double* a, int32_t lda, double* w);

}  // namespace kv::la
