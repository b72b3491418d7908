// Dense references for structure matrices, shared by the tests of every
// subsystem that reads structure components.
//
//  - Dense: a full n x n matrix (column-major) with LAPACK-based log-
//    determinant, inverse and inertia, computed independently of the code
//    under test.
//  - Builders of the dense matrix that a handle's storage describes (Toeplitz
//    first row, bands, diagonal, packed triangle, sparse lower triangle by
//    rows), following the storage layouts as written, not the row service.
//  - Hand-built structure tables and external-matrix records.
//  - The row gatherer: asks zkvvrw for rows 1..n in order and assembles the
//    dense matrix, checking the row protocol on the way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/records.h"
#include "foundation/views.h"

namespace kvtest {

// ---------------------------------------------------------------------------
// Dense matrices.

struct Dense {
  int n = 0;
  std::vector<double> v;
  explicit Dense(int order = 0, double fill = 0.0) : n(order), v(size_t(order) * order, fill) {}
  double& operator()(int i, int j) { return v[size_t(j - 1) * n + (i - 1)]; }
  double operator()(int i, int j) const { return v[size_t(j - 1) * n + (i - 1)]; }
  static Dense identity(int n, double d = 1.0);
};

// Position of (i, j) in a packed lower triangle, either triangle.
int64_t tri(int64_t i, int64_t j);

Dense multiply(const Dense& a, const Dense& b);
Dense scaled(const Dense& a, double s);
Dense add(const Dense& a, const Dense& b, double sb = 1.0);
// Largest |a - b| over all elements.
double maxdiff(const Dense& a, const Dense& b);
double maxabs(const Dense& a);

// Log-determinant of a positive-definite matrix by Cholesky (dpotrf); NaN
// when it is not positive definite.
double chol_logdet(const Dense& a);
// Inverse of a positive-definite matrix (dpotrf, dpotri).
Dense chol_inverse(const Dense& a);
// Eigenvalues ascending (dsyev).
std::vector<double> eigenvalues(const Dense& a);
// Sum of log|eigenvalue| and the number of negative eigenvalues.
double log_abs_det(const Dense& a, int* negatives = nullptr);

// Packed lower triangle of a symmetric matrix, and back.
std::vector<double> pack(const Dense& a);
Dense unpack(const double* p, int n);

// Equicorrelation matrix: d on the diagonal, d*rho elsewhere.
Dense equicorrelation(int n, double d, double rho);
// A random symmetric positive-definite matrix with roughly the given
// fraction of off-diagonal zeros (seeded; diagonally dominant).
Dense random_spd(int n, double zero_fraction, unsigned seed);

// ---------------------------------------------------------------------------
// Sparse lower triangle by rows, as relationship matrices are stored: row i
// holds its non-zero columns below the diagonal in ascending order, then its
// diagonal (always stored).  ptr has n entries (entries before each row).

struct SparseLower {
  int n = 0;
  std::vector<int32_t> ptr;  // n
  std::vector<int32_t> col;  // nnz
  std::vector<double> val;   // nnz
  static SparseLower from_dense(const Dense& a);
  Dense to_dense() const;
};

// ---------------------------------------------------------------------------
// Dense matrices described by the storage kinds of a matrix handle, read
// from w at position o (1-based) for a component of order n.

Dense from_toeplitz(kv::RealView w, int64_t o, int n);           // kind 2
Dense from_band(kv::RealView w, int64_t o, int n, int half);     // kinds 3, 4, 5
Dense from_diagonal(kv::RealView w, int64_t o, int n);           // kind 8
Dense from_packed(kv::RealView w, int64_t o, int n);             // kind 9
// Writes the storage of the same kinds from a dense matrix.
void store_toeplitz(kv::RealView w, int64_t o, const Dense& a);
void store_band(kv::RealView w, int64_t o, const Dense& a, int half);
void store_packed(kv::RealView w, int64_t o, const Dense& a);

// ---------------------------------------------------------------------------
// Hand-built tables.

// A structure table of nc entries of 16 words, all words 0 but word 15 = 1.
struct StructTable {
  std::vector<int32_t> words;
  explicit StructTable(int nc = 0) : words(size_t(nc) * 16, 0) {
    for (int k = 1; k <= nc; ++k) words[size_t(k - 1) * 16 + 14] = 1;
  }
  int nc() const { return int(words.size() / 16); }
  kv::IntView view() { return kv::IntView(words.data(), int64_t(words.size()), "struct table"); }
  kv::StructEntry entry(int k) { return kv::StructEntry(view(), k); }
  // Sets words 1 to 4 of entry k (size, parameters, model code, first parameter).
  kv::StructEntry set(int k, int32_t size, int32_t npar, int32_t model, int32_t first);
};

// Six-word handles of n components or parameters.
struct Handles {
  std::vector<int64_t> words;
  explicit Handles(int n = 0) : words(size_t(n) * 6, 0) {}
  kv::Int64View view() { return kv::Int64View(words.data(), int64_t(words.size()), "handles"); }
  kv::MatrixHandle at(int k) { return kv::MatrixHandle(view(), k); }
};

// ---------------------------------------------------------------------------
// The row gatherer.

struct RowSource {
  kv::StructEntry comp{nullptr};   // word 1: n
  kv::StructEntry block{nullptr};  // words 9 and 15
  kv::HandleTriple triple{nullptr};
  kv::RealView start;
  int32_t selector = 0;
  int32_t relref = 0;
  kv::ExtRecord::Table* lcainv = nullptr;
  kv::RealView relvals;
  kv::IntView relints;
};

struct Gathered {
  Dense m;
  std::vector<std::vector<int32_t>> cols;  // listed columns of each row, in order
  int32_t status = 0;                      // first failure's status, 0 when none
  int failed_row = 0;                      // 0 when every row succeeded
  std::string protocol;                    // first protocol error ("" when none)
};

// Rows 1..n in order, each asked for with the 0-based row number r-1 (and
// checked to write back 0); listed columns must be distinct and in 1..n;
// unlisted slots are filled with a sentinel beforehand and ignored.  Stops
// at the first failing row.
Gathered gather_rows(const RowSource& src, int n);

// True when every row's columns ascend.
bool ascending(const Gathered& g);

}  // namespace kvtest
