// Readers and writers of the relationship-matrix file layouts (see
// givfiles.h).
//
// Before: the caller has opened the file to read on its stream (formatted
// for text, unformatted for binary) and read what comes before the part a
// reader takes.  After: the values are stored in the packed destination, or
// a Fault says where the file broke its layout; writers leave a complete
// file or none.
#include "pedigree/givfiles.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "foundation/ffmt.h"
#include "foundation/packed.h"
#include "foundation/units.h"

namespace kv::givfiles {

namespace units = kv::units;
namespace ff = kv::ffmt;

namespace {

// Runs of separators count as one, so "1,,2" holds two numbers, not three with an empty one
// between. The carriage return is here so that lines ending in CR LF read like any others.
bool separator(char c) { return c == ' ' || c == ',' || c == '\t' || c == '\r'; }

// The whole item must be a finite number: "12x", "nan" and "1e999" all give false. A leading "+"
// is stepped over because from_chars does not accept one.
bool parse_real(std::string_view item, double& v) {
  const char* b = item.data();
  const char* e = b + item.size();
  if (b != e && *b == '+') ++b;
  auto r = std::from_chars(b, e, v);
  if (r.ec == std::errc() && r.ptr == e) return std::isfinite(v);
  // An exponent written with D.
  std::string s(item);
  for (char& c : s)
    if (c == 'D' || c == 'd') c = 'E';
  // Nothing was replaced, so the item has no D to blame and is no number. This test also ends the
  // recursion: the second call finds no D left and stops here. "1.5D3" fails first at the D,
  // becomes "1.5E3" and gives 1500.
  if (s == std::string(item)) return false;
  return parse_real(s, v);
}

// The bound keeps a row or column number within 32 bits, so the cast to an integer that follows in
// read_grm_triplets is exact.
bool whole(double v) { return v == std::floor(v) && std::fabs(v) < 2.0e9; }

// Fills in the kind, the offending line and the reason, but not the cell: callers set f.row and
// f.col themselves, before or after the call.
void format_fault(Fault& f, const TextSource& in, std::string why) {
  f.kind = Fault::kFormat;
  f.has_line = true;
  f.line = in.last();
  f.why = std::move(why);
}

// The text of a labelled row after its quoted label; false without one.
bool after_label(std::string_view line, std::string_view& rest) {
  // Blanks may precede the label, but its opening quote must be the first other character. The
  // label may hold up to 24 characters, blanks and commas included, which is why it is cut off
  // before numbers_of splits the line.
  const size_t a = line.find_first_not_of(" \t");
  if (a == std::string_view::npos || line[a] != '"') return false;
  const size_t b = line.find('"', a + 1);
  if (b == std::string_view::npos || b - a - 1 > 24) return false;
  rest = line.substr(b + 1);
  return true;
}

// Status is 0 for a record read, negative at the end of the file and positive for an error;
// read_binary_rows relies on the sign to tell a normal end from a failure.
bool record(int32_t unit, std::vector<char>& rec, int& status) {
  status = units::read_record(unit, rec);
  return status == 0;
}

// Copies the bytes out, since a value may start at an offset that does not suit its type. There is
// no bounds check: the caller must have compared rec.size() with at + sizeof(T) first.
template <class T>
T word(const std::vector<char>& rec, size_t at) {
  T v;
  std::memcpy(&v, rec.data() + at, sizeof(T));
  return v;
}

}  // namespace

// Four values go on a line, each line indented by 10 blanks; a row of 6 gives lines of 4 and 2. An
// empty row writes nothing.
void echo_row(const std::vector<double>& v) {
  std::string s(10, ' ');
  for (size_t k = 0; k < v.size(); ++k) {
    s += ff::G(v[k], 14, 6);
    if ((k + 1) % 4 == 0 || k + 1 == v.size()) {
      units::write_line(units::kListing, s);
      s.assign(10, ' ');
    }
  }
}

// Returns false both at the end of the file and on an error, so a caller must ask failed()
// afterwards to tell them apart. The caller's string is left as it was in either case.
bool TextSource::next(std::string& line) {
  const int s = units::read_line(unit_, buf_);
  if (s != 0) {
    failed_ = s > 0;
    return false;
  }
  ++lines_;
  // Swapping hands the text over without a copy and lets both buffers be used again. Only the
  // address of the caller's string is kept for last(), so that string must still exist, unchanged,
  // when a fault is reported.
  line.swap(buf_);
  last_ = &line;
  return true;
}

// On a bad item it returns false but leaves the numbers before it in out; callers use them to say
// which cell was bad. A blank line is not an error: it gives true with out empty.
bool numbers_of(std::string_view text, std::vector<double>& out) {
  out.clear();
  size_t p = 0;
  const size_t n = text.size();
  while (true) {
    while (p < n && separator(text[p])) ++p;
    if (p >= n) return true;
    size_t q = p;
    while (q < n && !separator(text[q])) ++q;
    double v;
    if (!parse_real(text.substr(p, q - p), v)) return false;
    out.push_back(v);
    p = q;
  }
}

// The keyword must be given in capitals, as it is sought in a capitalised copy of the text.
// Letters after it are passed over too, so a longer spelling of the keyword still leads to its
// value: "!LDET = -12.5" gives -12.5. False means that the keyword is absent or that no number
// follows it.
bool header_value(std::string_view text, std::string_view keyword, double& v) {
  const std::string up = [&] {
    std::string s(text);
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
  }();
  const size_t k = up.find(keyword);
  if (k == std::string::npos) return false;
  size_t p = k + keyword.size();
  while (p < up.size() && ((up[p] >= 'A' && up[p] <= 'Z') || up[p] == ' ' || up[p] == '=' || up[p] == '\t')) ++p;
  size_t q = p;
  while (q < up.size() && !separator(up[q]) && up[q] != '!') ++q;
  // Capitalising changes no lengths, so positions found in the copy hold in the original text.
  return q > p && parse_real(std::string_view(text).substr(p, q - p), v);
}

// Cells count from 1, so base is the word before the first cell. Nothing is written past limit or
// past the workspace; f.at then gives the word that was needed. The lower end is not tested: k
// must be at least 1.
bool Packed::put(int64_t k, double v, Fault& f) const {
  if (base + k > limit || base + k > x.size()) {
    f.kind = Fault::kSpace;
    f.at = base + k;
    return false;
  }
  x(base + k) = v;
  return true;
}

// --- Text readers -------------------------------------------------------------

bool read_dense_rows(TextSource& in, const Packed& to, bool labelled, bool echo, int64_t& n, Fault& f) {
  // On entry n is the number of rows already stored, and cells go on from there: with n = 2 the
  // cells 1 to 3 are taken and row 3 fills 4 to 6.
  int64_t k = kv::packed_size(n);
  std::string line;
  std::vector<double> v, row;
  while (in.next(line)) {
    const int64_t i = n + 1;
    f.row = i;
    std::string_view text = line;
    if (labelled && !after_label(line, text)) {
      format_fault(f, in, "a labelled row without its label");
      return false;
    }
    if (!numbers_of(text, v)) {
      format_fault(f, in, "not a number");
      return false;
    }
    // A labelled row must stand whole on one line. After this test the loop below ends on its
    // first pass, so a labelled row is never continued.
    if (labelled && int64_t(v.size()) != i) {
      format_fault(f, in, "a row of another length");
      f.col = int64_t(v.size());
      return false;
    }
    if (v.empty()) {
      format_fault(f, in, "an empty line inside the matrix");
      return false;
    }
    // Row i, continued over further lines as needed; its last line ends
    // with its last value.  A line that runs on into the next row's values
    // means the rows are ragged: read as one stream they would shift every
    // later cell and change the matrix's order.
    row.clear();
    while (true) {
      // For row 3 with 2 values held, a line of 2 more would make 4, and is refused instead of
      // letting the fourth value slip into row 4.
      if (int64_t(row.size() + v.size()) > i) {
        format_fault(f, in,
                     "row " + std::to_string(i) + " holds " + std::to_string(i) + " values, but this line takes it to " +
                         std::to_string(row.size() + v.size()) +
                         " (each row of the lower triangle begins on a new line and ends with its diagonal)");
        f.col = int64_t(row.size() + v.size());
        return false;
      }
      row.insert(row.end(), v.begin(), v.end());
      if (int64_t(row.size()) == i) break;
      if (!in.next(line)) {
        format_fault(f, in, "the file ends inside a row");
        f.col = int64_t(row.size());
        return false;
      }
      if (!numbers_of(line, v)) {
        format_fault(f, in, "not a number");
        // The values held from earlier lines, plus the good ones on this line, plus one: the
        // column of the bad item.
        f.col = int64_t(row.size()) + int64_t(v.size()) + 1;
        return false;
      }
    }
    // Storing waits until the row is known to be complete. If the space runs out part way, n is
    // not raised, so it still counts whole rows only.
    for (int64_t j = 1; j <= i; ++j) {
      f.col = j;
      f.value = row[size_t(j - 1)];
      if (!to.put(++k, row[size_t(j - 1)], f)) return false;
    }
    if (echo && i <= 4) echo_row(row);
    n = i;
  }
  if (in.failed()) {
    format_fault(f, in, "a read error");
    return false;
  }
  return true;
}

// For a matrix whose order n is known beforehand: the values are one stream and line breaks mean
// nothing. The numbers in first, already read by the caller, are used before any further line.
bool read_dense_order(TextSource& in, const Packed& to, const std::vector<double>& first, int64_t n, Fault& f) {
  const int64_t total = kv::packed_size(n);
  int64_t k = 0, i = 1, j = 0;
  auto take = [&](const std::vector<double>& v) {
    for (double a : v) {
      // Values beyond the last cell are ignored. For n = 3 the total is 6, so if the last line
      // carries the count from 5 to 7, its second value is dropped.
      if (k == total) return true;
      ++k;
      // Keeps row and column in step with k for the fault report: cells 1, 2, 3 and 4 are (1,1),
      // (2,1), (2,2) and (3,1).
      if (++j > i) {
        ++i;
        j = 1;
      }
      f.row = i;
      f.col = j;
      f.value = a;
      if (!to.put(k, a, f)) return false;
    }
    return true;
  };
  if (!take(first)) return false;
  std::string line;
  std::vector<double> v;
  while (k < total) {
    if (!in.next(line)) {
      // The row and column in f still name the last cell stored, which shows how far the file got.
      format_fault(f, in, in.failed() ? "a read error" : "end");
      return false;
    }
    if (!numbers_of(line, v)) {
      format_fault(f, in, "not a number");
      return false;
    }
    if (!take(v)) return false;
  }
  return true;
}

// Rows must come in ascending order without a gap, but the cells within a row may come in any
// order. Cells left out are zero. The caller has already read cell (1,1) and passes it as x11, so
// n starts at 1.
bool read_grm_triplets(TextSource& in, const Packed& to, double x11, int64_t& n, Fault& f) {
  n = 1;
  if (!to.put(1, x11, f)) return false;
  std::vector<char> given(2, 0);  // columns of the current row already given
  given[1] = 1;
  std::string line;
  std::vector<double> v;
  while (in.next(line)) {
    // Both indices must be whole numbers before they are cast. Numbers after the third on a line
    // are ignored.
    if (!numbers_of(line, v) || v.size() < 3 || !whole(v[0]) || !whole(v[1])) {
      format_fault(f, in, "not a triplet");
      if (!v.empty()) f.row = int64_t(v[0]);
      if (v.size() > 1) f.col = int64_t(v[1]);
      return false;
    }
    int64_t r = int64_t(v[0]), c = int64_t(v[1]);
    // Recorded before any transposing, so a report names the cell as the file gives it.
    f.row = r;
    f.col = c;
    f.value = v[2];
    // An upper-triangle cell of the current or the next row, transposed.
    if (r < c && (c == n || c == n + 1)) std::swap(r, c);
    // Only the current row n or the next one may be named. With n = 3, "2 4 0.1" has by now become
    // cell (4,2) and opens row 4, while "5 1 0.1" skips a row and is refused.
    if (c < 1 || r < n || r > n + 1 || c > r) {
      format_fault(f, in, "a cell outside the rows being read");
      return false;
    }
    if (r == n + 1) {  // a new row, zero until its cells come
      // The workspace may hold old values, so the new row is cleared at once; cells the file omits
      // must read as zero.
      for (int64_t j = 1; j <= r; ++j)
        if (!to.put(kv::packed_lower(r, j), 0.0, f)) return false;
      n = r;
      given.assign(size_t(r) + 1, 0);
    }
    // A cell and its mirror image count as the same cell, as the swap has already been made. A
    // file listing both triangles is therefore refused here.
    if (given[size_t(c)] != 0) {
      format_fault(f, in, "a cell given twice");
      return false;
    }
    given[size_t(c)] = 1;
    if (!to.put(kv::packed_lower(r, c), v[2], f)) return false;
  }
  if (in.failed()) {
    format_fault(f, in, "a read error");
    return false;
  }
  return true;
}

// Here the destination holds one word per row, not a triangle: diagonal i is word i. The first two
// values were read by the caller, and each further line must hold exactly one. On return n is the
// order.
bool read_diagonal(TextSource& in, const Packed& to, double x11, double x22, int64_t& n, Fault& f) {
  n = 0;
  if (!to.put(1, x11, f) || !to.put(2, x22, f)) return false;
  n = 2;
  std::string line;
  std::vector<double> v;
  while (in.next(line)) {
    f.row = f.col = n + 1;
    if (!numbers_of(line, v) || v.size() != 1) {
      format_fault(f, in, "not one value");
      return false;
    }
    f.value = v[0];
    if (!to.put(n + 1, v[0], f)) return false;
    ++n;
  }
  if (in.failed()) {
    format_fault(f, in, "a read error");
    return false;
  }
  return true;
}

// --- Binary readers ---------------------------------------------------------

bool read_head(int32_t unit, bool single, BinaryHead& h, Fault& f) {
  std::vector<char> rec;
  int st = 0;
  h = BinaryHead{};
  f.row = 1;
  const size_t r = single ? 4 : 8;
  if (!record(unit, rec, st) || rec.size() < r) {
    f.kind = Fault::kRecord;
    f.why = "record 1";
    return false;
  }
  h.x11 = single ? double(word<float>(rec, 0)) : word<double>(rec, 0);
  if (rec.size() >= 2 * r) {
    h.has_ldet = true;
    h.ldet = single ? double(word<float>(rec, r)) : word<double>(rec, r);
  }
  if (rec.size() >= 2 * r + 4) {
    h.has_groups = true;
    h.groups = word<int32_t>(rec, 2 * r);
  }
  // The test on single matters: a double precision head with groups is 20 bytes long too. Only the
  // type says that sparse rows follow, as h.n is filled from any single precision record of this
  // length.
  if (single && rec.size() == 20) {
    h.n = word<int32_t>(rec, 12);
    const int32_t type = word<int32_t>(rec, 16);
    if (type == 77 || (type == 7 && h.n >= 1)) h.type = type;
  }
  return true;
}

// Returns the order when the file starts as a diagonal one does, and 0 otherwise. A 4-byte first
// record could also be a lone real cell, but the range tells them apart: 1.0 seen as an integer is
// 1065353216, far above 29999.
int32_t sgrm_diagonal_order(int32_t unit) {
  std::vector<char> rec;
  int st = 0;
  int32_t n = 0;
  if (record(unit, rec, st) && rec.size() == 4) {
    const int32_t v = word<int32_t>(rec, 0);
    if (v >= 2 && v <= 29999) n = v;
  }
  // Whatever was found, the file goes back to its start, so the reader chosen next sees record 1
  // again.
  units::rewind(unit);
  return n;
}

bool read_binary_rows(int32_t unit, bool single, const Packed& to, int64_t& n, Fault& f) {
  std::vector<char> rec;
  const size_t r = single ? 4 : 8;
  // Cell 1 came from record 1 through read_head, so n must be 1 on entry; row 2 then starts at
  // cell 2.
  int64_t k = 1;
  while (true) {
    int st = 0;
    if (!record(unit, rec, st)) {
      // The end of the file is a good end only because it is met between rows; the rows read so
      // far give the order.
      if (st < 0) return true;
      f.kind = Fault::kRecord;
      f.row = n + 1;
      f.why = "a read error";
      return false;
    }
    const int64_t i = n + 1;
    f.row = i;
    // The exact length is the only check on the layout: row 3 must be 12 bytes in single precision
    // and 24 in double.
    if (rec.size() != size_t(i) * r) {
      f.kind = Fault::kRecord;
      f.why = "a record of another length";
      return false;
    }
    for (int64_t j = 1; j <= i; ++j) {
      const double v = single ? double(word<float>(rec, size_t(j - 1) * r)) : word<double>(rec, size_t(j - 1) * r);
      f.col = j;
      f.value = v;
      if (!to.put(++k, v, f)) return false;
    }
    n = i;
  }
}

// Expects the stream at its start, as sgrm_diagonal_order leaves it, and n as that function
// returned it. All n values stand in record 2 in single precision.
bool read_binary_diagonal(int32_t unit, const Packed& to, int32_t n, Fault& f) {
  std::vector<char> rec;
  int st = 0;
  record(unit, rec, st);  // record 1: n
  f.row = 2;
  if (!record(unit, rec, st) || rec.size() != size_t(n) * 4) {
    f.kind = Fault::kRecord;
    f.why = "a record of another length";
    return false;
  }
  for (int32_t i = 1; i <= n; ++i) {
    f.row = f.col = i;
    if (!to.put(i, double(word<float>(rec, size_t(i - 1) * 4)), f)) return false;
  }
  return true;
}

// The caller must ask for the rows in file order, as i is only checked against the record, not
// sought.
bool read_sparse_row(int32_t unit, int32_t type, int32_t i, std::vector<int32_t>& cols, std::vector<float>& vals,
                     Fault& f) {
  std::vector<char> rec;
  int st = 0;
  f.row = i;
  // The fault is set before anything is read, so each early return below reports it; it is cleared
  // only when the row has passed every test.
  f.kind = Fault::kRecord;
  f.why = "a short, long or unordered record";
  cols.clear();
  vals.clear();
  if (!record(unit, rec, st) || rec.size() < 4) return false;
  const int32_t ni = word<int32_t>(rec, 0);
  if (ni < 1 || ni > i) return false;
  // Type 77 keeps a row in one record of column and value pairs, so 2 cells take 4 + 16 = 20
  // bytes. The other type uses two records: the count with the columns, 12 bytes for 2 cells, and
  // then the values, 8 bytes.
  if (type == 77) {
    if (rec.size() != 4 + 8 * size_t(ni)) return false;
    for (int32_t k = 0; k < ni; ++k) {
      cols.push_back(word<int32_t>(rec, 4 + 8 * size_t(k)));
      vals.push_back(word<float>(rec, 8 + 8 * size_t(k)));
    }
  } else {
    if (rec.size() != 4 + 4 * size_t(ni)) return false;
    for (int32_t k = 0; k < ni; ++k) cols.push_back(word<int32_t>(rec, 4 + 4 * size_t(k)));
    if (!record(unit, rec, st) || rec.size() != 4 * size_t(ni)) return false;
    for (int32_t k = 0; k < ni; ++k) vals.push_back(word<float>(rec, 4 * size_t(k)));
  }
  // Columns must rise strictly from at least 1, which rules out duplicates. With the last one
  // equal to i, as tested next, no column can lie outside the row and the diagonal is present.
  for (int32_t k = 0; k < ni; ++k) {
    f.col = cols[size_t(k)];
    if (cols[size_t(k)] < 1 || (k > 0 && cols[size_t(k)] <= cols[size_t(k) - 1])) return false;
  }
  if (cols.back() != i) return false;
  f.kind = Fault::kNone;
  f.why.clear();
  return true;
}

// --- Rows of held matrices -------------------------------------------------

void Rows::sparse_row(int64_t i, double crit, std::vector<int32_t>& cols, std::vector<double>& vals) const {
  // General way for layouts without a quicker one: expand the row, then keep the cells larger in
  // size than crit. With crit 0 only exact zeros go. The diagonal is kept whatever its size and
  // comes last, as read_sparse_row requires.
  std::vector<double> v;
  dense_row(i, v);
  cols.clear();
  vals.clear();
  for (int64_t j = 1; j < i; ++j)
    if (std::fabs(v[size_t(j - 1)]) > crit) {
      cols.push_back(int32_t(j));
      vals.push_back(v[size_t(j - 1)]);
    }
  cols.push_back(int32_t(i));
  vals.push_back(v[size_t(i - 1)]);
}

void PackedRows::dense_row(int64_t i, std::vector<double>& v) const {
  v.resize(size_t(i));
  // first_ is the word of cell (1,1) itself, hence the - 1: cell (3,2) is the fifth of the
  // triangle and lies at first_ + 4.
  for (int64_t j = 1; j <= i; ++j) v[size_t(j - 1)] = x_(first_ + kv::packed_lower(i, j) - 1);
}

void DiagonalRows::dense_row(int64_t i, std::vector<double>& v) const {
  v.assign(size_t(i), 0.0);
  v[size_t(i - 1)] = x_(first_ + i - 1);
}

// The threshold is not used, as the diagonal is kept anyway, and the row is never expanded.
void DiagonalRows::sparse_row(int64_t i, double, std::vector<int32_t>& cols, std::vector<double>& vals) const {
  cols.assign(1, int32_t(i));
  vals.assign(1, x_(first_ + i - 1));
}

void SparseRows::dense_row(int64_t i, std::vector<double>& v) const {
  v.assign(size_t(i), 0.0);
  // ptr_(i) counts the entries before row i, so with pointers 0, 1, 3 row 2 owns entries 2 and 3.
  // The last row has no pointer after it and ends at the size of col_, which must therefore be
  // exactly the number of entries.
  const int64_t to = i < n_ ? int64_t{ptr_(i + 1)} : col_.size();
  for (int64_t e = int64_t{ptr_(i)} + 1; e <= to; ++e) v[size_t(col_(e) - 1)] = val_(e);
}

void SparseRows::sparse_row(int64_t i, double crit, std::vector<int32_t>& cols, std::vector<double>& vals) const {
  cols.clear();
  vals.clear();
  const int64_t to = i < n_ ? int64_t{ptr_(i + 1)} : col_.size();
  for (int64_t e = int64_t{ptr_(i)} + 1; e <= to; ++e) {
    // Off-diagonal cells at or below crit are dropped; the rest keep their stored order.
    if (col_(e) != i && std::fabs(val_(e)) <= crit) continue;
    cols.push_back(col_(e));
    vals.push_back(val_(e));
  }
}

// --- Writers ---------------------------------------------------------------

namespace {

// Groups are named only when there are some.
std::string header_line(double ldet, int64_t groups) {
  std::string s = " !LDET " + ff::list(ldet);
  if (groups != 0) s += " !GROUPSDF " + ff::I0(groups);
  return s;
}

int32_t finish(int32_t unit, bool ok) {
  units::close(unit, !ok);
  return ok ? 0 : 1;
}

// The type of v fixes the number of bytes added, so callers cast to float or int32_t on purpose; a
// missing cast would change the record length that the readers test.
template <class T>
void append(std::vector<char>& rec, T v) {
  const size_t at = rec.size();
  rec.resize(at + sizeof(T));
  std::memcpy(rec.data() + at, &v, sizeof(T));
}

}  // namespace

int32_t write_giv_sparse(int32_t unit, const std::string& path, const Rows& m, double ldet, int64_t groups,
                         double crit) {
  if (units::open(unit, path, {.atomic = true}) != 0) return 1;
  units::write_line(unit, header_line(ldet, groups));
  std::vector<int32_t> cols;
  std::vector<double> vals;
  std::string line;
  for (int64_t i = 1; i <= m.order(); ++i) {
    m.sparse_row(i, crit, cols, vals);
    for (size_t k = 0; k < cols.size(); ++k) {
      line = ff::I(i, 7) + ff::I(cols[k], 7) + ff::G(vals[k], 18, 9);
      units::write_line(unit, line);
    }
  }
  return finish(unit, true);
}

int32_t write_giv_dense(int32_t unit, const std::string& path, const Rows& m, double ldet, int64_t groups) {
  if (units::open(unit, path, {.atomic = true}) != 0) return 1;
  units::write_line(unit, header_line(ldet, groups));
  std::vector<double> v;
  for (int64_t i = 1; i <= m.order(); ++i) {
    m.dense_row(i, v);
    std::string line;
    for (size_t k = 0; k < v.size(); ++k) {
      line += ff::G(v[k], 18, 9);
      // At most 5 values go on a line, and each row starts a new one: row 7 gives lines of 5 and
      // 2. read_dense_rows needs rows to begin on their own line.
      if ((k + 1) % 5 == 0 || k + 1 == v.size()) {
        units::write_line(unit, line);
        line.clear();
      }
    }
  }
  return finish(unit, true);
}

int32_t write_giv_binary(int32_t unit, const std::string& path, const Rows& m, double ldet, int64_t groups,
                         bool single) {
  if (units::open(unit, path, {.form = units::Form::unformatted, .atomic = true}) != 0) return 1;
  std::vector<double> v;
  std::vector<char> rec;
  std::vector<std::string> start;  // rows 2 and 3 for the note
  bool ok = true;
  // Row 1 is a single cell and travels in the head record, so the matrix must have at least one
  // row and the loop starts at row 2. The order is not written: read_binary_rows finds it by
  // counting records.
  m.dense_row(1, v);
  if (single) {
    append(rec, float(v[0]));
    append(rec, float(ldet));
  } else {
    append(rec, v[0]);
    append(rec, ldet);
  }
  append(rec, int32_t(groups));
  ok = units::write_record(unit, rec.data(), rec.size()) == 0;
  for (int64_t i = 2; ok && i <= m.order(); ++i) {
    m.dense_row(i, v);
    rec.clear();
    for (double a : v) {
      if (single)
        append(rec, float(a));
      else
        append(rec, a);
    }
    ok = units::write_record(unit, rec.data(), rec.size()) == 0;
    if (i <= 3) {
      std::string s;
      // Shows the values as stored, after rounding to single precision where that applies.
      for (double a : v) s += ff::list(single ? double(float(a)) : a);
      start.push_back(s + (i == 2 ? " X(2,1:2)" : " X(3,1:3)"));
    }
  }
  // The file is closed before the notes are written, so a failed one is never announced.
  if (finish(unit, ok) != 0) return 1;
  m.dense_row(1, v);
  units::write_line(units::kListing, " Note: " + path + " has " + ff::I0(m.order()) + (single ? " sing" : " doub") +
                                         "le precision records starting:");
  units::write_line(units::kListing, ff::list(v[0]) + ff::list(ldet) + ff::list(groups) +
                                         "       X[1,1) Ldet, GenGroups");
  for (const std::string& s : start) units::write_line(units::kListing, s);
  return 0;
}

int32_t write_giv_split_sparse(int32_t unit, const std::string& path, const Rows& m, double ldet,
                               int64_t groups) {
  if (units::open(unit, path, {.form = units::Form::unformatted, .atomic = true}) != 0) return 1;
  std::vector<double> v;
  std::vector<int32_t> cols;
  std::vector<char> rec;
  m.dense_row(1, v);
  append(rec, float(v[0]));
  append(rec, float(ldet));
  append(rec, int32_t(groups));
  // The order and the type bring the head to 20 bytes, the length by which read_head knows a
  // sparse file.
  append(rec, int32_t(m.order()));
  append(rec, int32_t(7));
  bool ok = units::write_record(unit, rec.data(), rec.size()) == 0;
  for (int64_t i = 2; ok && i <= m.order(); ++i) {
    // A threshold of 0 leaves out exact zeros only. From here v holds just the kept values, in
    // step with cols, and no longer a full row.
    m.sparse_row(i, 0.0, cols, v);
    rec.clear();
    append(rec, int32_t(cols.size()));
    for (int32_t c : cols) append(rec, c);
    ok = units::write_record(unit, rec.data(), rec.size()) == 0;
    rec.clear();
    for (double a : v) append(rec, float(a));
    // A failed first record must not be hidden by a good second one, so ok is carried on; the loop
    // then stops.
    ok = ok && units::write_record(unit, rec.data(), rec.size()) == 0;
  }
  if (finish(unit, ok) != 0) return 1;
  // The loop has used v for other rows, so the first cell is fetched again for the note.
  m.dense_row(1, v);
  const int ku = units::kListing;
  units::write_line(ku, " Note: " + path + " holds the inverse in binary single precision form.");
  units::write_line(ku, "The first rows is " + ff::list(v[0]) + ff::list(ldet) + ff::list(groups) +
                            ff::list(m.order()) + ff::list(int64_t{7}) + ": X[1,1) Ldet GenGroups Rows 7");
  units::write_line(ku, "Each subsequent row written in 2 records as  Ni, COLi(1:ni) and VALi(1:Ni) ");
  units::write_line(ku, "where 7  indicates the matrix type/storage mod,");
  units::write_line(ku, "Ni is the number of non-zero cells in row i up to Xii,");
  units::write_line(ku, "COLi(1:Ni) is the non-zero cell numbers (last is i),");
  units::write_line(ku, "and VALi(1:Ni) is the corresponding non-zero values.");
  return 0;
}

}  // namespace kv::givfiles
