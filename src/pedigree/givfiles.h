// The files of relationship matrices and their inverses: every text and
// binary layout, read and written here and nowhere else.
//
// A file holds one symmetric matrix of order n as its lower triangle, row i
// being X(i,1:i).  Text files are free format (blanks, tabs or commas between
// numbers); binary files are sequential records framed by their byte count.
// Readers store into a packed destination inside the workspace and check the
// space before every value; a damaged file is refused with a Fault that says
// where, so that the caller can report it and record nothing.  Writers go to
// a temporary name that becomes the file only when it is complete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/views.h"

namespace kv::givfiles {

// Why a read stopped.
struct Fault {
  enum Kind { kNone, kFormat, kSpace, kRecord };
  Kind kind = kNone;
  int64_t row = 0;     // the matrix row being read
  int64_t col = 0;     // and the cell, as far as it was read
  double value = 0.0;
  int64_t at = 0;      // kSpace: the workspace position that would pass the limit
  bool has_line = false;
  std::string line;    // the faulty line (text files)
  std::string why;     // a short reason, for the listing
};

// A text file open on a stream, read line by line; counts the lines.
class TextSource {
 public:
  explicit TextSource(int32_t unit) : unit_(unit) {}
  // Next line into line; false at the end of the file (or on a read error,
  // see failed()).  last() is that line while the caller's string lives
  // unchanged.
  bool next(std::string& line);
  bool failed() const { return failed_; }
  int64_t lines() const { return lines_; }
  const std::string& last() const { return last_ != nullptr ? *last_ : empty_; }

 private:
  int32_t unit_;
  int64_t lines_ = 0;
  bool failed_ = false;
  const std::string* last_ = nullptr;
  std::string empty_;
  std::string buf_;  // read into here, so that the end of the file leaves the last line alone
};

// The free-form numbers of a text (blanks, tabs and commas separate; an
// exponent may be written with D).  Returns false when an item is not a
// number; out holds the numbers before it.
bool numbers_of(std::string_view text, std::vector<double>& out);
// The number written after a header keyword such as "!LDET" or "!GROUP"
// (letters, blanks and "=" between them skipped); false when the keyword is
// absent or no number follows.
bool header_value(std::string_view text, std::string_view keyword, double& v);

// Packed destination: value k (from 1) goes to x(base + k), which must not
// pass limit.
struct Packed {
  kv::RealView x;
  int64_t base = 0;
  int64_t limit = 0;
  bool put(int64_t k, double v, Fault& f) const;
};

// --- Text readers (the first data line has been read by the caller) -------

// Dense rows after the n rows already stored (n in, at least 1): row i =
// n+1, n+2, ... begins on a new line and holds i values, continuing on
// further lines, up to the end of the file; n out counts the rows.
// labelled: each row line begins with a quoted label and holds the row's i
// values whole.  Rows 2 to 4 are echoed to the listing when echo is set.
bool read_dense_rows(TextSource& in, const Packed& to, bool labelled, bool echo, int64_t& n, Fault& f);
// Dense of given order: the n(n+1)/2 values in one stream of numbers, from
// the numbers of the first line on.  Returns false at a bad number or when
// the file ends first (f.kind kFormat, f.why "end").
bool read_dense_order(TextSource& in, const Packed& to, const std::vector<double>& first, int64_t n, Fault& f);
// GRM triplets into the dense lower triangle: X(1,1) given; rows ascending,
// cells of a row in any column order, each at most once, an upper-triangle
// cell transposed when its column is the current row or the next one.
bool read_grm_triplets(TextSource& in, const Packed& to, double x11, int64_t& n, Fault& f);
// One diagonal value per line, X(1,1) and X(2,2) given.
bool read_diagonal(TextSource& in, const Packed& to, double x11, double x22, int64_t& n, Fault& f);

// Row values echoed to the listing, indented by 10, four to a line.
void echo_row(const std::vector<double>& v);

// --- Binary readers --------------------------------------------------------

// What record 1 of a binary file holds.
struct BinaryHead {
  double x11 = 0.0;
  bool has_ldet = false;
  double ldet = 0.0;
  bool has_groups = false;
  int32_t groups = 0;
  int32_t n = 0;     // sparse forms: the order
  int32_t type = 0;  // 77 compact sparse, 7 split sparse, 0 dense
};
// Record 1 of a dense or sparse binary file of the given precision.
bool read_head(int32_t unit, bool single, BinaryHead& h, Fault& f);
// The order of a single-precision diagonal GRM when record 1 (4 bytes) reads
// as an integer from 2 to 29999; else 0.  The file is rewound either way.
int32_t sgrm_diagonal_order(int32_t unit);
// Dense rows 2, 3, ... (record i holds X(i,1:i)) behind X(1,1), until the end
// of the file; a record of another length is refused.
bool read_binary_rows(int32_t unit, bool single, const Packed& to, int64_t& n, Fault& f);
// The n diagonal values of a single-precision diagonal GRM (record 2).
bool read_binary_diagonal(int32_t unit, const Packed& to, int32_t n, Fault& f);
// Row i (from 2) of a sparse form of the given type: its columns, ascending
// from 1 and ending with i, and its values.  Refuses a short or long record,
// Ni outside 1..i and columns out of order or range.
bool read_sparse_row(int32_t unit, int32_t type, int32_t i, std::vector<int32_t>& cols,
                     std::vector<float>& vals, Fault& f);

// --- Writers -----------------------------------------------------------------

// Rows of a held matrix, for the writers.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual int64_t order() const = 0;
  // X(i,1:i).
  virtual void dense_row(int64_t i, std::vector<double>& v) const = 0;
  // The cells of row i kept by a sparse writer: off-diagonals whose absolute
  // value exceeds crit, then the diagonal.
  virtual void sparse_row(int64_t i, double crit, std::vector<int32_t>& cols, std::vector<double>& vals) const;
};
// A packed lower triangle: x(first + i(i-1)/2 + j - 1) is X(i,j).
class PackedRows : public Rows {
 public:
  PackedRows(kv::RealView x, int64_t first, int64_t n) : x_(x), first_(first), n_(n) {}
  int64_t order() const override { return n_; }
  void dense_row(int64_t i, std::vector<double>& v) const override;

 private:
  kv::RealView x_;
  int64_t first_, n_;
};
// A diagonal: x(first + i - 1) is X(i,i).
class DiagonalRows : public Rows {
 public:
  DiagonalRows(kv::RealView x, int64_t first, int64_t n) : x_(x), first_(first), n_(n) {}
  int64_t order() const override { return n_; }
  void dense_row(int64_t i, std::vector<double>& v) const override;
  void sparse_row(int64_t i, double crit, std::vector<int32_t>& cols, std::vector<double>& vals) const override;

 private:
  kv::RealView x_;
  int64_t first_, n_;
};
// Sparse rows as the matrix table stores them: ptr(i) cells before row i,
// col and val of each cell, rows ascending to their diagonal.
class SparseRows : public Rows {
 public:
  SparseRows(kv::RealView val, kv::IntView ptr, kv::IntView col, int64_t n) : val_(val), ptr_(ptr), col_(col), n_(n) {}
  int64_t order() const override { return n_; }
  void dense_row(int64_t i, std::vector<double>& v) const override;
  void sparse_row(int64_t i, double crit, std::vector<int32_t>& cols, std::vector<double>& vals) const override;

 private:
  kv::RealView val_;
  kv::IntView ptr_, col_;
  int64_t n_;
};

// Each writer opens path on unit (any file there is replaced only when the
// new one is complete) and returns 0, or non-zero when the file could not be
// opened or written (nothing is left under path then).
//  .giv sparse triplets: " !LDET" header, then the cells of each row.
int32_t write_giv_sparse(int32_t unit, const std::string& path, const Rows& m, double ldet, int64_t groups,
                         double crit);
//  .giv dense: the header, X(1,1), then rows five values to a line.
int32_t write_giv_dense(int32_t unit, const std::string& path, const Rows& m, double ldet, int64_t groups);
//  .dgiv (double) or .sgiv/.bgiv (single) dense records, with the listing note.
int32_t write_giv_binary(int32_t unit, const std::string& path, const Rows& m, double ldet, int64_t groups,
                         bool single);
//  Split sparse single precision (type 7, as _Hinv.sgiv), with the listing note.
int32_t write_giv_split_sparse(int32_t unit, const std::string& path, const Rows& m, double ldet,
                               int64_t groups);

}  // namespace kv::givfiles
