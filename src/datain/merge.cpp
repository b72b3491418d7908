// Joining two text data files into a new one (the !MERGE directive).
//
// The directive names a first file, a second file and the new file, with
// key, skip, keep and no-duplicate lists.  Both files are read as text: each
// record becomes the text of its fields in the new file's column order (keys,
// then common fields, then its own), so that matching two records is
// comparing the start of two texts.  The second file (and with !SORT the
// first) is held in memory as blank-padded 8-byte cells and ordered by
// sortav; records of the first file then find their partners by bisection,
// or both sorted lists are walked side by side.
//
// Before: the field-definition reader has the directive line.  After: the
// new file written whole under its name (or nothing written at all), and
// the report on the listing.  The units 31 to 33 are closed again.
#include "datain/merge.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/ffmt.h"
#include "foundation/sorts.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"

namespace {

namespace units = kv::units;
using kv::ffmt::I;
using kv::ffmt::I0;

constexpr int32_t kMaxMismatch = 10;  // records with a wrong field count shown

// Column kinds of the new file.
constexpr int32_t kFirstOnly = 1;
constexpr int32_t kSecondOnly = 2;
constexpr int32_t kCommon = 3;
constexpr int32_t kKey = 4;
constexpr int32_t kOncePerRecord = 5;  // second-file field under !NODUP

void listing(std::string_view s) { units::write_line(units::kListing, s); }

// The end of a merge before its new file is complete.  The message goes to
// the listing where it is written; this only carries the outcome out.
struct MergeEnd {};

// One input file of the merge and the lists its qualifiers give.
struct InFile {
  int unit = 0;
  int32_t number = 0;                  // 1 or 2
  std::vector<std::string> names;      // heading line
  std::vector<int32_t> keys, skips;    // field numbers (1-based)
  bool keep = false;
  int32_t mismatches = 0;              // records with a wrong field count
  // Records held in memory, in file order: the first cell (1-based word
  // position in Cells) and the length of each record text.
  std::vector<int32_t> pos, len;
  std::vector<int32_t> order;          // file order -> sorted order (1-based record numbers)
  std::string na;                      // "NA " for each own column
  int32_t na_pos = 0;
};

// A column of the new file.
struct Column {
  std::string name;
  int32_t src1 = 0;  // field of the first file (0: none)
  int32_t src2 = 0;  // field of the second file (0: none; -t: t-th key of the first file, unpartnered)
  int32_t kind = 0;
};

// The work memory that the caller grants: record texts in 8-byte cells,
// positions, indexes and used flags in 32-bit entries.
class Cells {
 public:
  explicit Cells(int64_t work) : max_words_(2 * work / 3), ints_left_(work) {}

  // savecw: stores text blank-padded in whole cells; returns its first
  // cell, or 0 when the grant is exhausted.  ints: the 32-bit entries that
  // go with it.
  int32_t savecw(std::string_view text, int64_t ints) {
    const int64_t words = static_cast<int64_t>(text.size()) / 8 + 1;  // at least one blank behind
    const int64_t used = static_cast<int64_t>(bytes_.size()) / 8;
    if (used + words + charged_ > max_words_ || ints > ints_left_ || used + words > INT32_MAX) return 0;
    ints_left_ -= ints;
    bytes_.resize(static_cast<size_t>((used + words) * 8), ' ');
    std::memcpy(bytes_.data() + used * 8, text.data(), text.size());
    return static_cast<int32_t>(used + 1);
  }
  // Names are held too, but only counted.
  bool charge(int64_t chars) {
    const int64_t words = chars / 8 + 1;
    if (static_cast<int64_t>(bytes_.size()) / 8 + words + charged_ > max_words_) return false;
    charged_ += words;
    return true;
  }
  // packcw: the text held from cell pos on.
  std::string_view packcw(int32_t pos, int32_t len) const {
    return std::string_view(bytes_.data() + (static_cast<size_t>(pos) - 1) * 8, static_cast<size_t>(len));
  }
  // Overwrites the text at pos with a text no longer than the old one.
  void rewrite(int32_t pos, int32_t old_len, std::string_view text) {
    char* p = bytes_.data() + (static_cast<size_t>(pos) - 1) * 8;
    std::memset(p, ' ', static_cast<size_t>(old_len));
    std::memcpy(p, text.data(), text.size());
  }
  const char* data() const { return bytes_.data(); }
  int64_t words() const { return static_cast<int64_t>(bytes_.size()) / 8; }

 private:
  std::vector<char> bytes_;
  int64_t max_words_;
  int64_t ints_left_;
  int64_t charged_ = 0;
};

// The settings of one merge.
struct TableNew {
  int out = units::kMergeNew;  // or the listing with !TEST
  char sep = ' ';
  bool check = false, sort = false, test = false, nodup = false;
  std::vector<int32_t> nodup_list;  // empty with !NODUP alone: all own fields
  int64_t written = 0;
  std::vector<Column> cols;         // table order
  std::vector<int32_t> order;       // column order: indices into cols
  int32_t nkey = 0, ncommon = 0, nown1 = 0, nown2 = 0;
};

// ---------------------------------------------------------------------------
// Reading the input files.
// ---------------------------------------------------------------------------

// The fields of one text line: "#" comments dropped, a carriage return
// blanked, empty comma-separated fields given "*"; blanks, tabs and commas
// separate fields.
std::vector<std::string> fields_of(std::string raw) {
  if (const size_t h = raw.find('#'); h != std::string::npos) raw.erase(h);
  for (char& c : raw)
    if (c == '\r') c = ' ';
  const std::string_view t = kv::rtrim(raw);
  std::string s;
  s.reserve(t.size() + 8);
  if (!t.empty() && t.front() == ',') s += '*';
  for (size_t i = 0; i < t.size(); ++i) {
    s += t[i];
    if (t[i] == ',' && i + 1 < t.size() && t[i + 1] == ',') s += '*';
  }
  if (!t.empty() && t.back() == ',') s += '*';
  return kv::items_of(s, " \t,");
}

// getheader: the next line of the file that holds a field.  1 at the end of
// the file.
int32_t getheader(int unit, std::vector<std::string>& fields, std::string& raw) {
  for (;;) {
    if (units::read_line(unit, raw) != 0) return 1;
    fields = fields_of(raw);
    if (!fields.empty()) return 0;
  }
}

// The texts joined by single blanks.
std::string joined(const std::vector<std::string>& f) {
  std::string s;
  for (const auto& x : f) {
    if (!s.empty()) s += ' ';
    s += x;
  }
  return s;
}

// mmmess: a record with a wrong field count.
void mmmess(const InFile& f, int64_t rec, const std::string& raw) {
  listing("Number of fields missmatch reading File " + I(f.number, 2) + I(rec, 6) + " " +
          std::string(kv::trim(raw)));
}

// ---------------------------------------------------------------------------
// The column table.
// ---------------------------------------------------------------------------

bool in_list(const std::vector<int32_t>& l, int32_t j) { return std::find(l.begin(), l.end(), j) != l.end(); }

// newheader: the columns of the new file.  1 when a key of either file
// finds no partner column.
int32_t newheader(const InFile& f1, const InFile& f2, TableNew& tn) {
  auto& cols = tn.cols;
  cols.clear();
  for (int32_t j = 1; j <= static_cast<int32_t>(f1.names.size()); ++j) {
    if (in_list(f1.skips, j)) continue;
    const auto k = std::find(f1.keys.begin(), f1.keys.end(), j);
    if (k != f1.keys.end())
      cols.push_back({f1.names[j - 1], j, -static_cast<int32_t>(k - f1.keys.begin() + 1), kKey});
    else
      cols.push_back({f1.names[j - 1], j, 0, kFirstOnly});
  }
  for (int32_t j = 1; j <= static_cast<int32_t>(f2.names.size()); ++j) {
    if (in_list(f2.skips, j)) continue;
    const std::string& name = f2.names[j - 1];
    const auto k = std::find(f2.keys.begin(), f2.keys.end(), j);
    if (k != f2.keys.end()) {
      // The t-th key of the second file partners the t-th key of the first,
      // whatever their names.
      const int32_t t = static_cast<int32_t>(k - f2.keys.begin() + 1);
      auto c = std::find_if(cols.begin(), cols.end(), [&](const Column& c) { return c.src2 == -t; });
      if (c == cols.end()) {
        listing(" Error: key field " + name + " of the second file has no partner key in the first file");
        return 1;
      }
      c->src2 = j;
      continue;
    }
    auto same = std::find_if(cols.begin(), cols.end(), [&](const Column& c) { return c.name == name; });
    if (same != cols.end() && same->src2 <= 0 &&
        (tn.check || f1.keys.empty() || same->src2 < 0)) {
      same->src2 = j;
      if (same->kind != kKey) same->kind = kCommon;
      continue;
    }
    const bool once = tn.nodup && (tn.nodup_list.empty() || in_list(tn.nodup_list, j));
    cols.push_back({same != cols.end() ? name + "_2" : name, 0, j, once ? kOncePerRecord : kSecondOnly});
  }
  // A key of the first file left without a partner would join texts of
  // different fields: refused.
  for (const Column& c : cols)
    if (c.src2 < 0) {
      listing(" Error: key field " + c.name + " of the first file has no partner in the second file");
      return 1;
    }
  if (f1.keys.empty())
    for (Column& c : cols)
      if (c.kind == kCommon) c.kind = kKey;

  std::string heading;
  for (const Column& c : cols) heading += " " + c.name;
  listing(heading);
  if (tn.test) {
    for (int32_t what = 1; what <= 3; ++what) {
      std::string row;
      for (size_t i = 0; i < cols.size(); ++i) {
        const Column& c = cols[i];
        row += I(what == 1 ? c.kind : what == 2 ? c.src1 : c.src2, 4);
        if ((i + 1) % 20 == 0 || i + 1 == cols.size()) {
          listing(row);
          row.clear();
        }
      }
    }
  }
  return 0;
}

// neworder: keys, then common fields, then the rest, each in table order.
void neworder(TableNew& tn) {
  tn.order.clear();
  tn.nkey = tn.ncommon = tn.nown1 = tn.nown2 = 0;
  for (int32_t pass = 1; pass <= 3; ++pass)
    for (size_t i = 0; i < tn.cols.size(); ++i) {
      const int32_t k = tn.cols[i].kind;
      const int32_t group = k == kKey ? 1 : k == kCommon ? 2 : 3;
      if (group != pass) continue;
      tn.order.push_back(static_cast<int32_t>(i));
      if (k == kKey) ++tn.nkey;
      else if (k == kCommon) ++tn.ncommon;
      else if (k == kFirstOnly) ++tn.nown1;
      else ++tn.nown2;
    }
}

// shuffle: the record text of a file's record, its fields in column order.
std::string shuffle(const TableNew& tn, int32_t file, const std::vector<std::string>& fields) {
  std::string s;
  for (int32_t i : tn.order) {
    const int32_t src = file == 1 ? tn.cols[i].src1 : tn.cols[i].src2;
    if (src <= 0) continue;
    if (!s.empty()) s += ' ';
    s += fields[src - 1];
  }
  return s;
}

// shufflehead: the heading line of the new file.
void shufflehead(const TableNew& tn) {
  std::string s;
  for (int32_t i : tn.order) {
    if (!s.empty()) s += tn.sep;
    s += tn.cols[i].name;
  }
  units::write_line(tn.out, s);
}

// savenas: c copies of "NA ".
std::string savenas(int32_t c) {
  std::string s;
  for (int32_t i = 0; i < c; ++i) s += "NA ";
  return s;
}

// ---------------------------------------------------------------------------
// Records in memory.
// ---------------------------------------------------------------------------

// The start of text through the blank after its n-th field ("" for n = 0).
std::string_view lead(std::string_view text, int32_t n, std::string& padded) {
  if (n <= 0) return {};
  padded.assign(text);
  padded += ' ';
  size_t p = 0;
  for (int32_t k = 0; k < n; ++k) {
    p = padded.find(' ', p);
    if (p == std::string::npos) return padded;
    ++p;
  }
  return std::string_view(padded).substr(0, p);
}

// Reads the rest of a file into memory as record texts, then places its NA
// text behind them and sorts them.
void read_records(InFile& f, const TableNew& tn, Cells& cells) {
  std::vector<std::string> fields;
  std::string raw;
  int64_t n = 0;
  while (getheader(f.unit, fields, raw) == 0) {
    ++n;
    if (fields.size() != f.names.size()) {
      mmmess(f, n, raw);
      if (++f.mismatches > kMaxMismatch) throw MergeEnd{};
      continue;
    }
    const std::string text = shuffle(tn, f.number, fields);
    const int32_t p = cells.savecw(text, 3);  // position, index and used flag
    if (p == 0) {
      listing(" Error: the records of file " + I0(f.number) +
              " need more work memory than the workspace leaves; the merge is not done.");
      throw MergeEnd{};
    }
    f.pos.push_back(p);
    f.len.push_back(static_cast<int32_t>(text.size()));
  }
  listing(I(n, 10) + " records read from file" + I(f.number, 2));
  if (f.mismatches > 0) throw MergeEnd{};
  f.na = savenas(f.number == 1 ? tn.nown1 : tn.nown2);
  f.na_pos = cells.savecw(f.na, 0);
  if (f.na_pos == 0) {
    listing(" Error: the records of file " + I0(f.number) +
            " need more work memory than the workspace leaves; the merge is not done.");
    throw MergeEnd{};
  }
  f.order.assign(f.pos.size(), 0);
  sortav(static_cast<int32_t>(f.pos.size()), cells.data(), cells.words(), f.pos.data(), f.order.data());
}

// ---------------------------------------------------------------------------
// Writing the new file.
// ---------------------------------------------------------------------------

struct Writer {
  TableNew& tn;
  Cells& cells;
  InFile& f2;
  std::vector<int32_t> used;         // per second-file record (file order)
  std::vector<int32_t> once_fields;  // fields of kind 5 in a second-file record text (0-based)
  std::string pad1, pad2;

  Writer(TableNew& t, Cells& c, InFile& f) : tn(t), cells(c), f2(f), used(f.pos.size(), 0) {
    int32_t k = 0;
    for (int32_t i : tn.order) {
      if (tn.cols[i].src2 <= 0) continue;
      if (tn.cols[i].kind == kOncePerRecord) once_fields.push_back(k);
      ++k;
    }
  }

  std::string_view text2(int32_t r) const { return cells.packcw(f2.pos[r - 1], f2.len[r - 1]); }

  // writeout: blanks after fields become the separator; the line is
  // written trimmed.
  void writeout(std::string line) {
    const size_t n = kv::rtrim(line).size();
    line.resize(n);
    if (tn.sep != ' ')
      for (size_t i = 1; i < n; ++i)
        if (line[i] == ' ' && line[i - 1] != ' ') line[i] = tn.sep;
    units::write_line(tn.out, line);
    ++tn.written;
  }

  // A line using second-file record r (file order) marks it used; its
  // once-only fields show "*" from then on.
  void mark_used(int32_t r) {
    if (used[r - 1]++ > 0 || !tn.nodup || once_fields.empty()) return;
    std::vector<std::string> f = kv::items_of(text2(r), " ");
    for (int32_t k : once_fields)
      if (k < static_cast<int32_t>(f.size())) f[k] = "*";
    const std::string t = joined(f);
    cells.rewrite(f2.pos[r - 1], f2.len[r - 1], t);
    f2.len[r - 1] = static_cast<int32_t>(t.size());
  }

  void pair(std::string_view t1, int32_t r) {
    const std::string_view t2 = text2(r);
    const int32_t kc = tn.nkey + tn.ncommon;
    const std::string kc1(lead(t1, kc, pad1));
    const std::string_view kc2 = lead(t2, kc, pad2);
    const std::string_view same2 = std::string_view(pad2).substr(0, std::min(pad2.size(), kc1.size()));
    if (kc > 0 && (kc2.size() < kc1.size() || same2 != kc1)) {
      listing(" Check: " + kc1 + " differs from");
      listing("        " + std::string(same2));
    }
    const std::string_view rest = kc2.size() >= t2.size() ? std::string_view() : t2.substr(kc2.size());
    writeout(std::string(t1) + " " + std::string(rest));
    mark_used(r);
  }
  // A record without partner: "NA" in the other file's own columns, the
  // parts joined by single blanks.
  void alone1(std::string_view t1) { writeout(std::string(t1) + " " + f2.na); }
  void alone2(int32_t r, const std::string& na1) {
    const std::string_view t2 = text2(r);
    const std::string kc2(lead(t2, tn.nkey + tn.ncommon, pad2));
    const std::string_view own = kc2.size() >= t2.size() ? std::string_view() : t2.substr(kc2.size());
    writeout(kc2 + na1 + std::string(own));
    mark_used(r);
  }
};

// Compares the key text k with the start of record r's padded text.
int compare_key(Writer& w, std::string_view k, int32_t r) {
  std::string s(w.text2(r));
  s.resize(std::max(s.size(), k.size()), ' ');
  return std::string_view(s).substr(0, k.size()).compare(k);
}

// writenew with !SORT: both sorted lists walked side by side.
void merge_sorted(Writer& w, InFile& f1, const std::string& na1) {
  const int32_t n1 = static_cast<int32_t>(f1.order.size());
  const int32_t n2 = static_cast<int32_t>(w.f2.order.size());
  std::string pad;
  int32_t j = 1;
  for (int32_t i = 1; i <= n1; ++i) {
    const int32_t r1 = f1.order[i - 1];
    const std::string_view t1 = w.cells.packcw(f1.pos[r1 - 1], f1.len[r1 - 1]);
    const std::string k1(lead(t1, w.tn.nkey, pad));
    for (;;) {
      if (j > n2) {
        if (f1.keep) w.alone1(t1);
        break;
      }
      const int32_t r2 = w.f2.order[j - 1];
      const int c = compare_key(w, k1, r2);
      if (c > 0) {  // first-file key below the second's
        if (f1.keep) w.alone1(t1);
        break;
      }
      if (c < 0) {
        if (w.f2.keep && w.used[r2 - 1] == 0) w.alone2(r2, na1);
        ++j;
        continue;
      }
      for (int32_t jj = j; jj <= n2 && compare_key(w, k1, w.f2.order[jj - 1]) == 0; ++jj)
        w.pair(t1, w.f2.order[jj - 1]);
      break;
    }
  }
  for (; j <= n2; ++j) {
    const int32_t r2 = w.f2.order[j - 1];
    if (w.f2.keep && w.used[r2 - 1] == 0) w.alone2(r2, na1);
  }
}

// writenew without !SORT: the first file in its own order.
void merge_in_order(Writer& w, InFile& f1, const std::string& na1) {
  const int32_t n2 = static_cast<int32_t>(w.f2.order.size());
  std::vector<std::string> fields;
  std::string raw, pad;
  int64_t n = 0;
  while (getheader(f1.unit, fields, raw) == 0) {
    ++n;
    if (fields.size() != f1.names.size()) {
      mmmess(f1, n, raw);
      if (++f1.mismatches > kMaxMismatch) throw MergeEnd{};
      continue;
    }
    const std::string t1 = shuffle(w.tn, 1, fields);
    if (w.tn.nkey == 0) {  // no key at all: pasted line by line
      if (n <= n2) w.pair(t1, static_cast<int32_t>(n));
      else if (f1.keep) w.alone1(t1);
      continue;
    }
    const std::string k1(lead(t1, w.tn.nkey, pad));
    // Bisection for the first sorted record not below the key.
    int32_t lo = 1, hi = n2 + 1;
    while (lo < hi) {
      const int32_t mid = (lo + hi) / 2;
      if (compare_key(w, k1, w.f2.order[mid - 1]) < 0) lo = mid + 1;
      else hi = mid;
    }
    bool any = false;
    for (int32_t j = lo; j <= n2 && compare_key(w, k1, w.f2.order[j - 1]) == 0; ++j) {
      w.pair(t1, w.f2.order[j - 1]);
      any = true;
    }
    if (!any && f1.keep) w.alone1(t1);
  }
  listing(I(n, 10) + " lines read from file 1");
  if (f1.mismatches > 0) throw MergeEnd{};
  if (w.f2.keep)
    for (int32_t r = 1; r <= n2; ++r)
      if (w.used[r - 1] == 0) w.alone2(r, na1);
}

// ---------------------------------------------------------------------------
// The directive.
// ---------------------------------------------------------------------------

// getlist: the field names after a qualifier word, up to the next "!" item
// (an item starting with a comma or a tab is blanked and ends the list).
// 1 when a name is not among the file's heading names.
int32_t getlist(std::string& line, size_t& p, std::vector<int32_t>& list, const std::vector<std::string>& names) {
  list.clear();
  p = line.find(' ', p);  // past the qualifier word
  for (;;) {
    if (p == std::string::npos) return 0;
    p = line.find_first_not_of(' ', p);
    if (p == std::string::npos) return 0;
    if (line[p] == '!') return 0;
    if (line[p] == ',' || line[p] == '\t') {
      line[p] = ' ';
      return 0;
    }
    const size_t e = std::min(line.find(' ', p), line.size());
    const std::string name = line.substr(p, e - p);
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) {
      listing(" Error: " + name + " does not appear in the valid list of field names");
      p = e;
      return 1;
    }
    list.push_back(static_cast<int32_t>(it - names.begin() + 1));
    p = e;
  }
}

// The directive line as the scan sees it: a comma ending it becomes a
// continuation mark.
std::string scan_text() {
  std::string s(alphacommon::line.sub(1, std::max(facode::actuallineln - 1, 0)));
  s.resize(kv::rtrim(s).size());
  if (!s.empty() && s.back() == ',') {
    s.back() = ' ';
    s += '!';
  }
  return s;
}

void echo(const std::string& s) {
  listing("");
  listing(" " + std::string(kv::rtrim(s)));
}

// The separator of the new file, from the last three characters of its name.
char form_of_name(const std::string& name) {
  const std::string t = name.size() >= 3 ? name.substr(name.size() - 3) : name;
  return (t == "csv" || t == "CSV") ? ',' : (t == "txt" || t == "TXT") ? '\t' : ' ';
}

// Reads the directive and performs the merge; MergeEnd when it ends early.
void perform(int32_t& infile, Cells& cells) {
  InFile f1, f2;
  f1.unit = units::kMergeFirst;
  f1.number = 1;
  f2.unit = units::kMergeSecond;
  f2.number = 2;
  TableNew tn;
  std::string newname;

  std::string text = scan_text();
  echo(text);
  size_t p = text.find(' ');
  int32_t files = 0;
  InFile* current = nullptr;
  auto wrong = [&](size_t at) {
    listing(" Something wrong at " + text.substr(0, std::min(at, text.size())));
    throw MergeEnd{};
  };
  auto starts = [&](size_t at, std::string_view q) { return text.compare(at, q.size(), q) == 0; };

  while (p != std::string::npos) {
    p = text.find_first_not_of(' ', p);
    if (p == std::string::npos) break;
    if (text[p] == ',' || text[p] == '\t') {
      text[p] = ' ';
      continue;
    }
    const size_t e = std::min(text.find(' ', p), text.size());
    if (text[p] == '!' && e == p + 1 && text.find_first_not_of(' ', e) == std::string::npos) {
      if (gtline(infile) != 0) wrong(p);
      text = scan_text();
      echo(text);
      p = 0;
      continue;
    }
    if (text[p] == '!') {
      if (starts(p, "!KEY") || starts(p, "!SKI")) {
        if (current == nullptr) wrong(e);
        if (getlist(text, p, starts(p, "!KEY") ? current->keys : current->skips, current->names) != 0) wrong(p);
        continue;
      }
      if (starts(p, "!KEE")) {
        if (current == nullptr) wrong(e);
        current->keep = true;
      } else if (starts(p, "!NOD")) {
        if (current != &f2) {
          listing(" !NoDup and !Check MUST be specified BEFORE the !TO qualifier");
          wrong(e);
        }
        tn.nodup = true;
        if (getlist(text, p, tn.nodup_list, f2.names) != 0) wrong(p);
        continue;
      } else if (starts(p, "!CHE")) {
        tn.check = true;
      } else if (starts(p, "!SOR")) {
        tn.sort = true;
      } else if (starts(p, "!TE")) {
        tn.test = true;
      } else if (!(starts(p, "!SAV") || starts(p, "!TO") || starts(p, "!WI"))) {
        listing(" Error: " + (text + std::string(11, ' ')).substr(p, 11) + " is an invalid qualifier");
        wrong(e);
      }
      p = e;
      continue;
    }

    // A file name.
    const std::string name = text.substr(p, e - p);
    ++files;
    if (files <= 2) {
      InFile& f = files == 1 ? f1 : f2;
      units::OpenOptions ro;
      ro.status = units::Status::old;
      ro.readonly = true;
      if (units::open(f.unit, name, ro) != 0) {
        listing(" Error: Unable to open file " + name);
        throw MergeEnd{};
      }
      std::string raw;
      if (getheader(f.unit, f.names, raw) != 0 || !cells.charge(static_cast<int64_t>(raw.size()))) wrong(e);
      current = &f;
    } else if (files == 3) {
      newname = name;
      current = nullptr;
      if (text.find("!CHE", e) != std::string::npos) tn.check = true;
      if (text.find("!TES", e) != std::string::npos) tn.test = true;
      tn.sep = form_of_name(name);
      if (!f2.keys.empty() && f2.keys.size() != f1.keys.size()) {
        listing(" Error in !KEY fields");
        wrong(e);
      }
      if (newheader(f1, f2, tn) != 0) wrong(e);
    } else {
      wrong(e);
    }
    p = e;
  }
  if (files < 3) wrong(text.size());

  // Column order, then the records in memory.
  neworder(tn);
  if (f1.keys.empty()) tn.sort = false;
  read_records(f2, tn, cells);
  if (tn.sort) read_records(f1, tn, cells);

  if (tn.test) {
    tn.out = units::kListing;
  } else {
    units::OpenOptions wo;
    wo.atomic = true;
    if (units::open(units::kMergeNew, newname, wo) != 0) {
      listing(" Error: Unable to open file " + newname);
      throw MergeEnd{};
    }
  }
  shufflehead(tn);

  Writer w(tn, cells, f2);
  const std::string na1 = savenas(tn.nown1);
  if (tn.sort) merge_sorted(w, f1, na1);
  else merge_in_order(w, f1, na1);
  listing(I(tn.written, 10) + " lines written to new file");
}

}  // namespace

int32_t merge_new(int32_t& infile, int64_t work) {
  Cells cells(work);
  int32_t status = 0;
  try {
    perform(infile, cells);
  } catch (const MergeEnd&) {
    status = 1;
  }
  units::close(units::kMergeFirst);
  units::close(units::kMergeSecond);
  // A new file is kept only when it was written whole.
  if (status != 0) units::abandon(units::kMergeNew);
  else units::close(units::kMergeNew);
  if (status != 0) workch::errtxt = "Failed to merge data files: no new file written";
  return status;
}
