// record_inverse: one entry of the matrix table, checked (see
// matrixtable.h).
//
// Before: the producer has stored the matrix's values (and for the sparse
// form its row offsets and column numbers) in the workspace.  After: the
// entry describes the matrix, the log-determinant sits in the word before
// the first value, and workin::nainv (the caller's counter) names the next
// free entry.
#include "pedigree/matrixtable.h"

#include <string>

#include "foundation/messages.h"

namespace {

std::string name_of(int32_t k) { return "Relationship matrix " + std::to_string(k); }

// Words first..last lie in a view of extent n.
bool inside(int64_t first, int64_t last, int64_t n) { return first >= 1 && last <= n && first <= last + 1; }

// Sparse rows: the first offset 0, every row non-empty, its columns
// ascending and ending with its diagonal.  Returns the first row that is
// not, 0 when all are.
int64_t bad_sparse_row(kv::IntView ptr, kv::IntView col, int64_t n, int64_t nnz) {
  if (ptr(1) != 0) return 1;
  for (int64_t r = 1; r <= n; ++r) {
    const int64_t from = int64_t{ptr(r)} + 1;
    const int64_t to = r < n ? int64_t{ptr(r + 1)} : nnz;
    if (from > to || to > nnz || col(to) != r) return r;
    for (int64_t e = from; e < to; ++e)
      if (col(e) < 1 || col(e) >= col(e + 1)) return r;
  }
  return 0;
}

}  // namespace

int32_t record_inverse(kv::ExtRecord::Table& table, int32_t& nainv, int32_t& entry,
                       const kv::StoredInverse& m, kv::RealView x, kv::IntView xi) {
  const bool pedigree = entry == kv::kPedigreeEntry;
  const int32_t k = pedigree ? kv::kPedigreeEntry : nainv;
  entry = 0;
  if (k < 1 || k > kv::kLastMatrixEntry) {
    zkverror("Too many relationship matrices: the table holds " + std::to_string(kv::kLastMatrixEntry), errlev::kError);
    return kv::kMatrixTableFull;
  }
  const int64_t n = m.size;
  if (n < 1 || m.groupsdf < 0 ||
      (m.form != kv::kFormSparse && m.form != kv::kFormDiagonal && m.form != kv::kFormDense) ||
      (m.form == kv::kFormSparse && m.nnz < n) || (m.form == kv::kFormDiagonal && m.index != 0)) {
    zkverror(name_of(k) + ": not a stored form", errlev::kError);
    return kv::kMatrixBadLayout;
  }

  // The block, with its log-determinant word, inside the workspace.
  int64_t values = n;
  if (m.form == kv::kFormSparse) values = m.nnz;
  if (m.form == kv::kFormDense) values = n * (n + 1) / 2;
  bool fits = inside(m.first - 1, m.first + values - 1, x.size());
  int64_t index = m.index;
  if (m.form == kv::kFormSparse) {
    // The integer tables must not share words with the values.
    const int64_t ilast = m.index + n + m.nnz - 1;
    fits = fits && inside(m.index, ilast, xi.size()) &&
           (ilast < 2 * (m.first - 1) - 1 || m.index > 2 * (m.first + values - 1));
  } else if (m.form == kv::kFormDense) {
    if (index == 0)
      index = m.first - 1;
    else
      fits = fits && inside(index, index + values - 1, x.size());
  }
  if (!fits) {
    zkverror(name_of(k) + " does not fit in the workspace", errlev::kError);
    return kv::kMatrixOutsideWorkspace;
  }
  if (m.form == kv::kFormSparse) {
    const int64_t r = bad_sparse_row(xi.sub(m.index, n), xi.sub(m.index + n, m.nnz), n, m.nnz);
    if (r != 0) {
      zkverror(name_of(k) + ": row " + std::to_string(r) + " not ascending to its diagonal", errlev::kError);
      return kv::kMatrixBadLayout;
    }
  }

  x(m.first - 1) = m.logdet;
  const kv::ExtRecord rec = kv::ExtRecord::of_matrix(table, k);
  rec.size() = n;
  rec.form() = m.form;
  rec.first() = m.first;
  rec.index() = index;
  rec.groupsdf() = m.groupsdf;
  if (!pedigree) nainv = k + 1;
  entry = k;
  return 0;
}
