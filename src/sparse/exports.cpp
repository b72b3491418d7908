// The coefficient-matrix exports; see exports.h.
//
// Runs inside the absorption driver of the first iteration: cwrite before
// the ordering, cpwrite and ceowrite after it, cawrite after the
// elimination.  Reads the equation area only; writes files and Notices.
#include "sparse/exports.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/openbin.h"
#include "foundation/packed.h"
#include "foundation/timer.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;

constexpr int64_t kCellsPerRecord = 1000;

// One record of ints and reals, packed without gaps as the readers expect.
class Record {
 public:
  Record& i4(int64_t v) {
    const int32_t x = static_cast<int32_t>(v);
    put(&x, 4);
    return *this;
  }
  Record& r8(double v) {
    put(&v, 8);
    return *this;
  }
  void clear() { b_.clear(); }
  const std::vector<char>& bytes() const { return b_; }

 private:
  void put(const void* p, size_t n) {
    const size_t at = b_.size();
    b_.resize(at + n);
    std::memcpy(b_.data() + at, p, n);
  }
  std::vector<char> b_;
};

// One export file on a stream: a write that fails abandons the file (its
// temporary name goes, an older file stays as it was) with an Error naming
// it; later writes are dropped.
class ExportFile {
 public:
  // Binary: through openbin.
  ExportFile(int unit, const char* tag) : unit_(unit), name_(binname(tag)) {
    ok_ = openbin(unit, tag) == 0;
  }
  // Text, under a fixed name in the working folder.
  ExportFile(int unit, const std::string& name, bool) : unit_(unit), name_(name) {
    units::OpenOptions o;
    o.atomic = true;
    const int st = units::open(unit, name, o);
    ok_ = st == 0;
    if (!ok_) zkverror("Could not open " + name + ": " + units::open_reason(st), errlev::kError);
  }
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;
  ~ExportFile() { close(); }

  bool ok() const { return ok_; }
  void write(const Record& r) {
    if (ok_ && units::write_record(unit_, r.bytes().data(), r.bytes().size()) != 0) failed();
  }
  void line(const std::string& text) {
    if (ok_) units::write_line(unit_, text);
  }
  void close() {
    if (!ok_) return;
    ok_ = false;
    if (units::close(unit_) != 0) zkverror("Could not write " + name_, errlev::kError);
  }
  // The export is left out: the file goes, an Error says which.
  void failed() {
    if (!ok_) return;
    ok_ = false;
    units::abandon(unit_);
    zkverror("Could not write " + name_, errlev::kError);
  }

 private:
  int unit_;
  std::string name_;
  bool ok_ = false;
};

void layout_notices() {
  zkverror("CMAT/CpMAT/CaMAT header: Dense_rows*4 All_rows*4 Number_of_elements*4 ", errlev::kNotice);
  zkverror("Lower triangle sparse rowwise: #cells*4 (Column*4 Value*8)", errlev::kNotice);
  zkverror("where *4 is a 4 byte integer and *8 is an 8 byte double precision value.", errlev::kNotice);
}

// R: the last equation whose assembled row has a coefficient cell, NEQD
// when none has.
int32_t exported_rows(kv::PairView pairs, int32_t neqd, int32_t neq) {
  int32_t r = neq;
  while (r > neqd && pairs(2, r - neqd) < 1) --r;
  return r;
}

int64_t element_count(int32_t neqd, int64_t lx) {
  return kv::packed_size(int64_t{neqd}) - neqd + lx;
}

// Records of at most 1000 cells, int count first, then (column, value).
class CellRecords {
 public:
  explicit CellRecords(ExportFile& f) : f_(f) {}
  void add(int64_t col, double v) {
    if (n_ == kCellsPerRecord) flush();
    cols_[size_t(n_)] = static_cast<int32_t>(col);
    vals_[size_t(n_)] = v;
    ++n_;
  }
  // The row's last record (the full one when the row has 1000 k cells).
  void flush() {
    if (n_ == 0) return;
    rec_.clear();
    rec_.i4(n_);
    for (int64_t k = 0; k < n_; ++k) rec_.i4(cols_[size_t(k)]).r8(vals_[size_t(k)]);
    f_.write(rec_);
    n_ = 0;
  }

 private:
  ExportFile& f_;
  int64_t n_ = 0;
  std::vector<int32_t> cols_ = std::vector<int32_t>(kCellsPerRecord);
  std::vector<double> vals_ = std::vector<double>(kCellsPerRecord);
  Record rec_;
};

// Values in records of at most 1000.
void write_values(ExportFile& f, const std::vector<double>& v) {
  Record r;
  for (size_t k = 0; k < v.size(); k += kCellsPerRecord) {
    r.clear();
    for (size_t j = k; j < v.size() && j < k + kCellsPerRecord; ++j) r.r8(v[j]);
    f.write(r);
  }
}

void header(ExportFile& f, int32_t neqd, int64_t rows, int64_t count) {
  Record r;
  r.i4(neqd - 1).i4(rows - 1).i4(count);
  f.write(r);
}

// Dense rows 2..NEQD: (i - 1, then the pairs (j, D(i, j + 1))), with the
// cell count after the row number when `counted`.
void dense_rows(ExportFile& f, kv::RealView dense, int32_t neqd, bool counted,
                std::vector<double>* rhs) {
  Record r;
  for (int32_t i = 2; i <= neqd; ++i) {
    if (rhs != nullptr) rhs->push_back(dense(kv::packed_lower(i, 1)));
    r.clear();
    r.i4(i - 1);
    if (counted) r.i4(i - 1);
    for (int32_t j = 1; j < i; ++j) r.i4(j).r8(dense(kv::packed_lower(i, j + 1)));
    f.write(r);
  }
}

void timing(int32_t unit, const char* what) {
  if (unit == units::kLog) zkvtme(unit, what);
}

// Text form: the value as 0.1234567890123456D+01 in 32 characters.
std::string dform(double v) {
  std::string s = kv::ffmt::E(v, 32, 16);
  const size_t e = s.find_last_of('E');
  if (e != std::string::npos) s[e] = 'D';
  return s;
}

void cwrite_text(kv::RealView dense, kv::RealView values, kv::PairView pairs, int32_t neqd,
                 int32_t neq, int64_t lx) {
  using kv::ffmt::I;
  ExportFile m(units::kExportA, kCmatText, true);
  if (!m.ok()) return;
  ExportFile y(units::kExportB, kRhsText, true);
  if (!y.ok()) {
    m.failed();
    return;
  }
  const int32_t r = exported_rows(pairs, neqd, neq);
  m.line(I(neqd - 1, 18) + I(r - 1, 18) + I(element_count(neqd, lx), 18) + I(-1, 18));
  y.line(dform(dense(1)));
  for (int32_t i = 2; i <= neqd; ++i) {
    y.line(dform(dense(kv::packed_lower(i, 1))));
    for (int32_t j = 1; j < i; ++j)
      m.line(I(i - 1, 8) + I(j, 8) + dform(dense(kv::packed_lower(i, j + 1))));
  }
  for (int32_t e = neqd + 1; e <= r; ++e) {
    for (int64_t k = e - neqd; k > 0; k = pairs(2, k)) {
      const int32_t c = pairs(1, k);
      if (c < 2)
        y.line(dform(values(k)));
      else
        m.line(I(e - 1, 8) + I(c - 1, 8) + dform(values(k)));
    }
  }
}

}  // namespace

int32_t cwrite(kv::RealView dense, kv::RealView values, kv::PairView pairs, int32_t neqd, int32_t neq,
               int64_t lx, int32_t unit, int32_t mode) {
  if (mode == 0) return 0;
  if (mode < 0) {
    cwrite_text(dense, values, pairs, neqd, neq, lx);
    timing(unit, " CMAT.RCV written");
    return 0;
  }
  ExportFile m(units::kExportA, "CMAT");
  if (!m.ok()) return 0;
  ExportFile y(units::kExportB, "CXY");
  if (!y.ok()) {
    m.failed();
    return 0;
  }
  layout_notices();
  const int32_t r = exported_rows(pairs, neqd, neq);
  header(m, neqd, r, element_count(neqd, lx));
  Record first;
  first.r8(dense(1));
  y.write(first);
  std::vector<double> rhs;
  dense_rows(m, dense, neqd, false, &rhs);
  CellRecords cells(m);
  for (int32_t e = neqd + 1; e <= r; ++e) {
    const int64_t h = e - neqd;
    rhs.push_back(values(h));
    if (pairs(2, h) == -1) {
      cells.add(e - 1, 0.0);
    } else {
      for (int64_t k = pairs(2, h); k > 0; k = pairs(2, k)) cells.add(pairs(1, k) - 1, values(k));
    }
    cells.flush();
  }
  write_values(y, rhs);
  timing(unit, " CMAT written");
  return 0;
}

int32_t cpwrite(const XxaiArgs& a, int64_t offset, int32_t mode) {
  if (mode < 1) return 0;
  const kv::RealView dense = a.dense, values = a.values;
  const kv::PairView pairs = a.pairs;
  const int32_t neqd = a.neqd, neq = a.neq;
  const RowStarts rp = a.rowstart;
  ExportFile m(units::kExportA, "CPMAT");
  if (!m.ok()) return 0;
  ExportFile y(units::kExportB, "CPXY");
  if (!y.ok()) {
    m.failed();
    return 0;
  }
  layout_notices();
  // The trailing positions whose structure rows hold no coefficient are
  // left out (the row heads of the assembled storage no longer tell).
  int32_t r = neq;
  while (r > neqd && rp(r) - rp(r - 1) < 2) --r;
  header(m, neqd, r, element_count(neqd, a.lx));
  Record first;
  first.r8(dense(1));
  y.write(first);
  std::vector<double> rhs;
  dense_rows(m, dense, neqd, false, &rhs);
  CellRecords cells(m);
  for (int32_t p = neqd + 1; p <= r; ++p) {
    const int64_t lead = offset + rp(p - 1), end = offset + rp(p);
    rhs.push_back(values(lead));
    for (int64_t k = lead + 1; k < end; ++k) cells.add(pairs(1, k) - 1, values(k));
    cells.flush();
  }
  write_values(y, rhs);
  timing(a.unit, " CPMAT written");
  return 0;
}

int32_t ceowrite(kv::PairView order, int32_t neq) {
  ExportFile f(units::kExportB, "CaEqnOrder");
  if (!f.ok()) return 0;
  Record r;
  for (int32_t p = 2; p <= neq; p += int32_t{kCellsPerRecord}) {
    r.clear();
    for (int32_t q = p; q <= neq && q < p + kCellsPerRecord; ++q) r.i4(order(2, q) - 1);
    f.write(r);
  }
  return 0;
}

int32_t cawrite(kv::RealView dense, kv::RealView values, kv::PairView pairs, int32_t neqd, int32_t neq,
                kv::Int64View factrow, int32_t unit) {
  ExportFile m(units::kExportA, "CaMAT");
  if (!m.ok()) return 0;
  layout_notices();
  const int64_t nodes = neq > neqd ? factrow(neq) - factrow(neqd) : 0;
  header(m, neqd, neq, kv::packed_size(int64_t{neqd}) + nodes);
  dense_rows(m, dense, neqd, true, nullptr);
  Record r;
  for (int32_t i = neqd + 1; i <= neq; ++i) {
    const int64_t pivot = factrow(i - 1) + 1, top = factrow(i);
    r.clear();
    r.i4(i - 1).i4(std::max<int64_t>(top - pivot, 0));
    for (int64_t k = pivot + 1; k <= top; ++k) r.i4(pairs(1, k) - 1).r8(values(k));
    m.write(r);
  }
  if (unit == units::kLog) units::write_line(unit, " CaMAT order" + kv::ffmt::list(neq - 1));
  timing(unit, " CaMAT written");
  return 0;
}
