// MBF covariate tables, family maps and the matching of records to rows.
//
// getmbf reads a side file of keyed covariates (text, single- or
// double-precision binary; dense, factor or sparse form) into a key-sorted
// table; getfam reads a family file into a list of codes; both run while the
// data-file line is read, before the data file is opened.  mbfzed and sbfzed
// run after the records are stored and leave, for every stored record, the
// row of its key, for the design rows to read.  Rows are collected whole in
// memory and written to the caller's area only when the whole file has been
// read, so a failed read never leaves a half-made table behind.
#include "datain/mbf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datain/recordstore.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/readers.h"

namespace {

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::G;
using kv::ffmt::I;
using kv::ffmt::I0;

constexpr double kKeyTolerance = 1e-7;
constexpr int32_t kMaxBinaryValues = 50000;
constexpr int32_t kMaxFirstLineFields = 10000;
constexpr int32_t kListedUnmatched = 49;
// A text line may use columns 1 to 4072; beyond them it was cut in the
// fixed-length line the file is read into.
constexpr size_t kLineColumns = 4072;
constexpr std::string_view kItemSeps = " ,\t\r";

void listing(std::string_view text) { units::write_line(units::kListing, text); }

// The file name: the first text from column first to column last, up to a
// run of three blanks (so single blanks may stand in it); a leading quote
// and the last character (its closing quote) are dropped.
std::string file_name(const kv::JobLine& line, int first, int last) {
  int s = first;
  while (s <= last && line[s] == ' ') ++s;
  if (s > last) return {};
  std::string_view rest = line.sub(s, kv::kJobLineLength);
  std::string name(rest.substr(0, std::min(rest.find("   "), rest.size())));
  if (!name.empty() && (name[0] == '"' || name[0] == '\'')) {
    name.erase(0, 1);
    if (!name.empty()) name.pop_back();
  }
  return name;
}

bool open_file(int stream, const std::string& name, units::Form form) {
  units::OpenOptions opts;
  opts.form = form;
  opts.status = units::Status::old;
  opts.readonly = true;
  return units::open(stream, name, opts) == 0;
}

// ---------------------------------------------------------------------------
// Qualifiers and the recode list.

struct Recode {
  std::vector<std::pair<double, double>> numeric;
  std::vector<std::pair<std::string, std::string>> text;
};

struct MbfOptions {
  int32_t skip = 0;
  int32_t key = 1;    // key field, 0: rows keyed by their number
  int32_t first = 2;  // first covariate field
  bool factor = false;
  bool sparse = false;
  Recode recode;
};

// The recode list after "!REC...": numeric pairs old=new or text pairs
// OLD=NEW, separated by ";", ended by a blank.  Blanks the word and the list.
// Returns false (messages written) when the list is absent or malformed.
bool read_recode(kv::JobLine& line, Recode& rec) {
  int at = line.index("!REC");
  if (at == 0) at = line.index("!rec");
  if (at == 0) return true;
  const int word_end = line.next_blank(at);
  line.blank_range(at, word_end - 1);
  if (line.blank_between(word_end, word_end + 10)) {
    listing(" Error: !RECODE needs a list of OLD=NEW pairs");
    return false;
  }
  int s = word_end;
  while (line[s] == ' ') ++s;
  const int e = line.next_blank(s);
  const std::string list(line.sub(s, e - 1));
  line.blank_range(s, e - 1);
  const bool numeric = list[0] < 'A';
  if (!numeric && list.size() > 200) {
    listing(" Error in alpha !MBF !RECODE string: longer than 200 characters");
    return false;
  }
  for (const std::string& pair : kv::items_of(list, ";")) {
    const size_t eq = pair.find('=');
    const std::string old = pair.substr(0, eq);
    const std::string now = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    if (numeric) {
      double a = 0.0, b = 0.0;
      if (eq == std::string::npos || !kv::free_real(old, a) || !kv::free_real(now, b)) {
        listing(" Error in numeric !MBF !RECODE string: " + pair + ";");
        return false;
      }
      rec.numeric.emplace_back(a, b);
    } else {
      if (eq == std::string::npos || old.empty() || old.size() != now.size()) {
        listing(" Error in alpha !MBF !RECODE string: " + pair + ";");
        listing(std::string(10, ' ') + " NEW string must be same length as OLD string");
        return false;
      }
      rec.text.emplace_back(old, now);
    }
  }
  return true;
}

bool read_options(kv::JobLine& line, MbfOptions& o) {
  if (!read_recode(line, o.recode)) return false;
  o.skip = aioptions::option("!SK!sk", 3, 1);
  const int32_t key = aioptions::option("!KEY!key", 4, 1);
  const bool nokey = aioptions::option("!NOK!nok", 4, 1) != 0;
  o.factor = aioptions::option("!FAC!fac", 4, 1) != 0;
  o.sparse = aioptions::option("!SP!sp", 3, 1) != 0;
  const int32_t rf = aioptions::option("!RF!rf", 3, 2);
  const int32_t f = aioptions::option("!F !f ", 3, 2);
  o.key = key > 0 ? key : (nokey ? 0 : 1);
  o.first = f > o.key ? f : o.key + 1;
  if (rf > 0) o.first = o.key + rf;
  return true;
}

// ---------------------------------------------------------------------------
// Dense rows.

struct Row {
  double key = 0.0;
  std::vector<double> cov;
};

// The fields of one text line: "NA" and fields beginning with "*" (and "."
// where the line marks missing values) are missing.  Returns false when a
// field is not a number.
bool line_fields(std::string_view text, size_t need, double missing, std::vector<double>& out) {
  const bool marked = text.find("NA") != std::string_view::npos || text.find('*') != std::string_view::npos;
  out.clear();
  for (const std::string& item : kv::items_of(text, kItemSeps)) {
    if (out.size() == need) break;
    double v = 0.0;
    if (item == "NA" || item[0] == '*' || (marked && item == "."))
      v = missing;
    else if (!kv::free_real(item, v))
      return false;
    out.push_back(v);
  }
  return out.size() == need;
}

void apply_text_recode(std::string& text, const Recode& rec) {
  for (const auto& [old, now] : rec.text)
    for (size_t p = text.find(old); p != std::string::npos; p = text.find(old, p + now.size()))
      text.replace(p, old.size(), now);
}

std::string first_chars(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

std::string begins_line(std::string_view which, const Row& r) {
  std::string out = " " + std::string(which) + " MBF line begins: " + F(r.key, 12, 3);
  for (size_t j = 0; j < r.cov.size() && j < 5; ++j) out += F(r.cov[j], 12, 3);
  return out;
}

class DenseReader {
 public:
  DenseReader(const MbfOptions& o, int32_t k, int32_t stream, int32_t kind, int64_t bound, double missing)
      : o_(o), k_(k), stream_(stream), kind_(kind), bound_(bound), missing_(missing) {}

  // Reads every row; false when the file cannot be read whole.
  bool read(std::vector<Row>& rows) {
    if (k_ < 1 && !width_from_first()) return false;
    std::vector<double> fields;
    for (int64_t r = 1;; ++r) {
      const int status = next_fields(fields);
      if (status < 0) return true;
      if (status > 0) return false;
      Row row;
      row.key = o_.key == 0 ? static_cast<double>(r) : fields[static_cast<size_t>(o_.key - 1)];
      row.cov.assign(fields.begin() + (o_.first - 1), fields.begin() + (o_.first - 1 + k_));
      for (double& v : row.cov)
        for (const auto& [old, now] : o_.recode.numeric)
          if (v == old) {
            v = now;
            break;
          }
      if (row.key == missing_) {
        listing(" Error: Missing value not permitted in KEY field.");
        listing(std::string(8, ' ') + "Record " + I0(r + 1) + ": " + std::string(kv::trim(text_)));
        return false;
      }
      if (static_cast<int64_t>(rows.size() + 1) * k_ > bound_) {
        listing(" Error: MBF file " + units::name(stream_) + " holds more values than the workspace allows");
        return false;
      }
      if (r == 1) listing(begins_line("First", row));
      rows.push_back(std::move(row));
    }
  }

  int32_t k() const { return k_; }

 private:
  size_t need() const { return static_cast<size_t>(std::max(o_.first + k_ - 1, o_.key)); }

  // The next non-blank text line in text_: 0, -1 at the end, 1 on failure.
  int next_line() {
    for (;;) {
      const int s = units::read_line(stream_, text_);
      if (s < 0) return -1;
      if (s > 0) {
        listing("  Bad data values found when reading MBF file line ");
        listing(std::string(kv::trim(text_)));
        return 1;
      }
      if (text_.size() > kLineColumns && text_.find_first_not_of(" \t\r", kLineColumns) != std::string::npos) {
        listing(" Failed to read MBF input file; line [" + first_chars(text_, 20) + " ...] is too long");
        listing(std::string(8, ' ') + "Convert file to BINARY.");
        zkverror("Failed to read MBF input", errlev::kWarning);
        return 1;
      }
      if (text_.find_first_not_of(" \t\r") != std::string::npos) return 0;
    }
  }

  // The next binary record in values_: 0, -1 at the end, 1 on failure.
  int next_record() {
    const int s = units::read_record(stream_, bytes_);
    if (s < 0) return -1;
    if (s > 0) {
      zkverror("Failed to read MBF file record", errlev::kError);
      return 1;
    }
    values_.clear();
    const size_t width = kind_ == 1 ? sizeof(float) : sizeof(double);
    if (bytes_.size() / width > static_cast<size_t>(kMaxBinaryValues)) {
      zkverror("Failed to read MBF input: too many fields (max 50000)", errlev::kWarning);
      return 1;
    }
    if (kind_ == 1) {
      std::vector<float> f(bytes_.size() / sizeof(float));
      if (!f.empty()) std::memcpy(f.data(), bytes_.data(), f.size() * sizeof(float));
      values_.assign(f.begin(), f.end());
    } else {
      values_.resize(bytes_.size() / sizeof(double));
      if (!values_.empty()) std::memcpy(values_.data(), bytes_.data(), values_.size() * sizeof(double));
    }
    return 0;
  }

  // k from the first row when the term gave none; the row is read again as
  // the first row.
  bool width_from_first() {
    int64_t fields = 0;
    if (kind_ == 0) {
      if (next_line() != 0) return false;
      std::string text = text_;
      apply_text_recode(text, o_.recode);
      int32_t missing = 0, invalid = 0;
      for (const std::string& item : kv::items_of(text, kItemSeps)) {
        if (fields == kMaxFirstLineFields) break;
        ++fields;
        double v = 0.0;
        if (item == "NA" || item[0] == '*')
          ++missing;
        else if (!kv::free_real(item, v))
          ++invalid;
      }
      if (invalid > 0) {
        listing(" Error: Failed to properly read first data line in MBF file.");
        listing(std::string(8, ' ') + "There were " + I0(missing) + " missing values and " + I0(invalid) +
                " characters which INVALID in");
        listing(" " + first_chars(text, 100));
        return false;
      }
      held_ = true;
    } else {
      if (next_record() != 0) return false;
      fields = static_cast<int64_t>(values_.size());
      held_ = true;
    }
    k_ = static_cast<int32_t>(fields) - o_.first + 1;
    if (k_ < 1) {
      listing(" Error: The first line of the MBF file holds no covariate after field " + I0(o_.first - 1));
      return false;
    }
    return true;
  }

  // The fields 1 to need() of the next row: 0, -1 at the end, 1 on failure.
  int next_fields(std::vector<double>& fields) {
    const bool held = held_;
    held_ = false;
    if (kind_ == 0) {
      if (!held) {
        const int s = next_line();
        if (s != 0) return s;
      }
      std::string text = text_;
      apply_text_recode(text, o_.recode);
      if (!line_fields(text, need(), missing_, fields)) {
        zkverror("Failed to read MBF file line " + first_chars(text_, 20), errlev::kError);
        return 1;
      }
      return 0;
    }
    if (!held) {
      const int s = next_record();
      if (s != 0) return s;
    }
    if (values_.size() < need()) {
      listing(" Error: MBF file record holds " + I0(static_cast<int64_t>(values_.size())) + " values; " +
              I0(static_cast<int64_t>(need())) + " are needed");
      return 1;
    }
    fields.assign(values_.begin(), values_.begin() + static_cast<int64_t>(need()));
    return 0;
  }

  const MbfOptions& o_;
  int32_t k_;
  int32_t stream_;
  int32_t kind_;  // 0 text, 1 single-precision binary, 2 double-precision binary
  int64_t bound_;
  double missing_;
  bool held_ = false;  // the first row was read to count its fields
  std::string text_;
  std::vector<char> bytes_;
  std::vector<double> values_;
};

// Sorts rows by key keeping file order among the rest; a later row with a
// key already placed is dropped with its message.
void sort_rows(std::vector<Row>& rows) {
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (Row& r : rows) {
    auto at = std::lower_bound(sorted.begin(), sorted.end(), r.key,
                               [](const Row& a, double key) { return a.key < key; });
    if (at != sorted.end() && at->key == r.key) {
      listing(kv::ffmt::list(" Error: Duplicated data in MBF file dropped") + kv::ffmt::list("KEY:") +
              kv::ffmt::list(r.key));
      continue;
    }
    sorted.insert(at, std::move(r));
  }
  rows = std::move(sorted);
}

// ---------------------------------------------------------------------------
// Sparse rows.

constexpr std::string_view kSparseError = " Error parsing !MBF !SPARSE input.";

struct SparseRow {
  double key = 0.0;
  std::vector<std::pair<int32_t, double>> cells;
};

// Reads the sparse file: key, then (column, value) pairs per line.  False
// when any line is in error (all messages written).
bool read_sparse(int32_t stream, int32_t k, int64_t room, std::vector<SparseRow>& rows) {
  int32_t errors = 0;
  int64_t parsed = 0;
  std::string text;
  for (;;) {
    const int s = units::read_line(stream, text);
    if (s < 0) break;
    if (s > 0) {
      listing("  Bad data values found when reading MBF file line ");
      return false;
    }
    const auto items = kv::items_of(text, kItemSeps);
    if (items.empty()) continue;
    std::vector<double> v(items.size());
    for (size_t i = 0; i < items.size(); ++i)
      if (!kv::free_real(items[i], v[i])) {
        zkverror("Failed to read MBF file line " + first_chars(text, 20), errlev::kError);
        return false;
      }
    parsed += 1 + static_cast<int64_t>(v.size());
    if (parsed > room / 2) {
      listing(" Error: !MBF !SPARSE input is too large for the workspace");
      return false;
    }
    SparseRow row;
    row.key = v[0];
    const int64_t r = static_cast<int64_t>(rows.size()) + 1;
    if (!rows.empty() && row.key <= rows.back().key) {
      listing(kSparseError);
      listing(std::string(7, ' ') + "Key Values and cell values must be order" + F(rows.back().key, 8, 1) +
              F(row.key, 8, 1));
      if (++errors > 10) return false;
    }
    if (v.size() % 2 == 0) {
      listing(kSparseError);
      listing(std::string(8, ' ') + "Column number without its value in row" + I(r, 5) + " (Key value" +
              F(row.key, 10, 2) + ")");
      ++errors;
    }
    int32_t last = 0;
    for (size_t i = 1; i + 1 < v.size(); i += 2) {
      const int32_t col = static_cast<int32_t>(v[i]);
      if (col < 1 || col > k || static_cast<double>(col) != v[i]) {
        listing(kSparseError);
        listing(std::string(8, ' ') + "Column number" + I(col, 5) +
                (col < 1 ? std::string(" is below 1") : " exceeds declared size (" + I(k, 5) + ")") + " in row" +
                I(r, 5) + " (Key value" + F(row.key, 10, 2) + ")");
        if (++errors > 10) return false;
        continue;
      }
      if (col <= last) {
        listing(kSparseError);
        listing(std::string(7, ' ') + "Key Values and cell values must be order" + F(row.key, 8, 1) +
                F(last, 8, 1) + F(col, 8, 1));
        if (++errors > 12) return false;
        continue;
      }
      last = col;
      row.cells.emplace_back(col, v[i + 1]);
    }
    rows.push_back(std::move(row));
  }
  return errors == 0 && !rows.empty();
}

void lay_out_sparse(const std::vector<SparseRow>& rows, kv::RealView values, kv::IntView ivalues) {
  SparseLayout l;
  l.n = static_cast<int64_t>(rows.size());
  for (const SparseRow& r : rows) l.cells += static_cast<int64_t>(r.cells.size());
  values(l.n + 1) = static_cast<double>(l.header());
  int64_t w = l.n + 1;  // the word before the next cell
  for (int64_t r = 1; r <= l.n; ++r) {
    const SparseRow& row = rows[static_cast<size_t>(r - 1)];
    values(r) = row.key;
    ivalues(l.bound(r)) = static_cast<int32_t>(w);
    for (const auto& [col, v] : row.cells) {
      ++w;
      values(w) = v;
      ivalues(l.column(w)) = col;
    }
  }
  ivalues(l.bound(l.n + 1)) = static_cast<int32_t>(w);
}

// ---------------------------------------------------------------------------
// Matching.

enum class Stop { match, below, above, between_down, between_up };

// Binary search of v among keys(1..n) with the key tolerance: the row l where
// it stopped and how.
Stop search(kv::RealView keys, int32_t n, double v, int32_t& l) {
  int32_t h = n / 2;
  l = h + 1;
  for (;;) {
    if (v + kKeyTolerance < keys(l)) {
      if (l == 1) return Stop::below;
      if (h == 0) return Stop::between_down;
      l -= (h + 1) / 2;
      h /= 2;
    } else if (v - kKeyTolerance > keys(l)) {
      if (l == n) return Stop::above;
      if (h == 0) return Stop::between_up;
      l += (h + 1) / 2;
      h /= 2;
    } else {
      return Stop::match;
    }
  }
}

void list_unmatched(double v, int32_t record, kv::RealView keys, int32_t l, Stop how) {
  listing(" Unmatched MBF data value" + G(v, 12, 5) + " in data record" + I(record, 7));
  std::string second = std::string(10, ' ') + I(l, 4) + G(keys(l), 12, 5);
  if (how == Stop::between_down) second += G(keys(l - 1), 12, 5);
  if (how == Stop::between_up) second += G(keys(l + 1), 12, 5);
  listing(second);
}

void match_records(bool nearest, kv::RealView buffer, int32_t key_field, kv::IntView match, kv::IntView xi,
                   int32_t nrec, kv::RealView keys, int32_t nrows, double missing, kv::RealView x,
                   int32_t& unmatched) {
  unmatched = 0;
  for (int32_t i = 1; i <= nrec; ++i) {
    const int32_t record = nrec + 1 - i;
    rstore(x, xi, buffer, -record);
    const double v = buffer(key_field);
    match(i) = 0;
    if (v == missing || nrows < 1) continue;
    int32_t l = 0;
    const Stop how = search(keys, nrows, v, l);
    if (how == Stop::match) {
      match(i) = l;
      continue;
    }
    ++unmatched;
    if (!nearest) {
      if (unmatched <= kListedUnmatched) list_unmatched(v, record, keys, l, how);
      continue;
    }
    list_unmatched(v, record, keys, l, how);
    int32_t row = l;
    if (how == Stop::between_down && keys(l) + keys(l - 1) > 2.0 * (v - kKeyTolerance)) row = l - 1;
    if (how == Stop::between_up && 2.0 * (v + kKeyTolerance) > keys(l) + keys(l + 1)) row = l + 1;
    match(i) = row;
  }
}

}  // namespace

int32_t getmbf(kv::RealView values, kv::IntView ivalues, int64_t room, const kv::Text<48>& name,
               kv::IntView inter, kv::JobLine& line, int32_t& ncz, int32_t& nux, kv::RealView /*work*/,
               int32_t brief, int32_t stream, double missing) {
  // 1-3. Qualifiers, recode list, file name.
  MbfOptions o;
  if (!read_options(line, o)) return 1;
  const std::string file = file_name(line, 12, 199);
  if (file.empty()) {
    listing(" Error: No MBF file name found");
    return 1;
  }

  // 4-5. Kind, then open.
  const std::string tail = file.size() >= 4 ? file.substr(file.size() - 4) : std::string();
  const int32_t kind = tail == ".bin" ? 1 : tail == ".dbl" ? 2 : 0;
  if (kind == 1) zkvcormsg(file + " assumed SP binary", 1);
  if (kind == 2) zkvcormsg(file + " assumed DP binary", 1);
  if (!open_file(stream, file, kind == 0 || o.sparse ? units::Form::formatted : units::Form::unformatted)) {
    listing(" Error: Unable to open MBF file " + file);
    return 1;
  }
  std::string skipped;
  if (kind == 0 || o.sparse)
    for (int32_t i = 0; i < o.skip; ++i)
      if (units::read_line(stream, skipped) != 0) break;

  // 6. Covariate columns.
  if (o.factor) inter(4) = 1;
  int32_t k = inter(4);
  if (o.sparse) {
    std::vector<SparseRow> rows;
    const bool ok = k >= 1 && read_sparse(stream, k, room, rows);
    units::close(stream);
    if (!ok) return 1;
    SparseLayout l;
    l.n = static_cast<int64_t>(rows.size());
    for (const SparseRow& r : rows) l.cells += static_cast<int64_t>(r.cells.size());
    if (l.words() > values.size() || 2 * l.words() > ivalues.size()) {
      listing(" Error: !MBF !SPARSE input is too large for the workspace");
      return 1;
    }
    lay_out_sparse(rows, values, ivalues);
    nux = static_cast<int32_t>(l.n);
    ncz = k;
    inter(1) = -34;
    return 0;
  }

  // 7-9. Rows, bounded by one part in 128 of the free workspace.
  const int64_t bound = room / 32;
  std::vector<Row> rows;
  DenseReader reader(o, k, stream, kind, bound, missing);
  const bool ok = reader.read(rows);
  units::close(stream);
  if (!ok) return 1;
  k = reader.k();
  if (rows.empty()) {
    listing(" Error: No data found in MBF file " + file);
    return 1;
  }

  // 10-13. Listing.
  const std::string term(name.trimmed());
  if (brief == 0)
    listing(" MBF factor " + term + I(static_cast<int64_t>(rows.size()), 5) + " of " + I(k, 4) + " fields");
  int64_t nmiss = 0;
  double largest = -1e300;
  for (const Row& r : rows)
    for (double v : r.cov) {
      if (v == missing)
        ++nmiss;
      else
        largest = std::max(largest, v);
    }
  if (nmiss > 0)
    listing(" Notice: The " + I0(nmiss) + " missing values in " + term + " which will be treated as ZEROs");
  listing(begins_line("Final", rows.back()));
  if (static_cast<int64_t>(rows.size()) * k > 2 * bound) zkverror("MBF data too large. Increase workspace", errlev::kError);

  // 14-16. Sort, lay out, set the term.
  sort_rows(rows);
  const int64_t n = static_cast<int64_t>(rows.size());
  if (n * (k + 1) > values.size()) {
    listing(" Error: MBF file " + file + " is too large for the workspace");
    return 1;
  }
  for (int64_t r = 1; r <= n; ++r) {
    const Row& row = rows[static_cast<size_t>(r - 1)];
    values(r) = row.key;
    for (int32_t j = 1; j <= k; ++j) values(j * n + r) = row.cov[static_cast<size_t>(j - 1)];
  }
  nux = static_cast<int32_t>(n);
  ncz = k;
  inter(4) = k;
  if (o.factor) {
    inter(1) = -35;
    ncz = static_cast<int32_t>(std::trunc(std::max(largest, 0.0)));
  }
  return 0;
}

int32_t getfam(kv::IntView codes, kv::IntView inter, kv::JobLine& line, int32_t& ncz, int32_t& nux,
               int32_t stream) {
  const int32_t skip = aioptions::option("!SKI!ski", 4, 0);
  const std::string file = file_name(line, 12, 99);
  if (file.empty()) return 1;
  line.set_sub(1, 100, file);
  if (!open_file(stream, file, units::Form::formatted)) return 1;
  std::string rec;
  for (int32_t i = 0; i < skip; ++i)
    if (units::read_line(stream, rec) != 0) break;

  const size_t c = static_cast<size_t>(std::max(1, inter(4)));
  nux = 0;
  ncz = 0;
  std::vector<std::string> pending;
  for (;;) {
    // One read of c numbers, over as many lines as it takes; the rest of its
    // last line is passed over.
    pending.clear();
    int s = 0;
    while (pending.size() < c && (s = units::read_line(stream, rec)) == 0)
      for (auto& it : kv::items_of(rec, kItemSeps))
        if (pending.size() < c) pending.push_back(it);
    if (s < 0) break;
    double v = 0.0;
    if (s > 0 || !kv::free_real(pending.back(), v)) {
      units::close(stream);
      listing(" Error: Failed to read FAM file " + file + " line: " + std::string(kv::trim(rec)));
      return 1;
    }
    if (nux >= codes.size()) {
      units::close(stream);
      zkverror("FAM data too large. Increase workspace", errlev::kError);
      return 1;
    }
    const int32_t code = static_cast<int32_t>(v);
    codes(++nux) = code;
    ncz = std::max(ncz, code);
  }
  units::close(stream);
  return 0;
}

void mbfzed(kv::RealView buffer, int32_t key_field, kv::IntView match, kv::IntView xi, int32_t nrec,
            kv::RealView keys, int32_t nrows, double missing, kv::RealView x, int32_t& unmatched) {
  match_records(false, buffer, key_field, match, xi, nrec, keys, nrows, missing, x, unmatched);
}

void sbfzed(kv::RealView buffer, int32_t key_field, kv::IntView match, kv::IntView xi, int32_t nrec,
            kv::RealView keys, int32_t nrows, double missing, kv::RealView x, int32_t& unmatched) {
  match_records(true, buffer, key_field, match, xi, nrec, keys, nrows, missing, x, unmatched);
}
