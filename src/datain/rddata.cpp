// Reading one data record from a text data file.
//
// Before: see rddata.h.  Each line is taken through gtline, cleaned in place
// in alphacommon::line (comments, comma- and semicolon-separated layouts,
// quotes, empty fields, embedded blanks), cut into items or fixed columns,
// and each item is coded by the kind of its field.  Nothing is allocated per
// record: items are views into the line, numbers are read with from_chars.
// Reads and writes the blocks listed in rddata.h.
#include "datain/rddata.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <omp.h>

#include "datain/levellists.h"
#include "datain/shortdecimal.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/qualnotes.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/monday.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/records.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"

namespace {

namespace units = kv::units;
using kv::ffmt::I;
using kv::ffmt::I0;

auto& line = alphacommon::line;
constexpr int32_t kLineMax = kv::kJobLineLength;
constexpr int32_t kSkipFields = 2500;      // fields that may carry a skip count
constexpr int32_t kRun = 17;               // labels per block of the sort index
constexpr int32_t kPass = -90909;          // filter verdicts
constexpr int32_t kFail = -90999;
constexpr int32_t kIntegerItem = 11;       // longest integer label

char* buf() { return line.data(); }
char& ch(int32_t i) { return buf()[i - 1]; }
int32_t& L() { return facode::actuallineln; }
char at(int32_t i) { return (i >= 1 && i <= kLineMax) ? buf()[i - 1] : ' '; }
int32_t status_of(int32_t f, int32_t column) { return -(500 * f + column); }
bool numeric_kind(int32_t kind) { return kind == 0 || kind < -1000; }
bool alpha_kind(int32_t kind) {
  return kind >= 1 && kv::ListKey(reord::fllkey, kind).first() <= facode::maxfll;
}

// The line length after text was blanked: trimmed length plus one.
void reset_length() {
  int32_t n = std::min(L(), kLineMax);
  while (n > 0 && buf()[n - 1] == ' ') --n;
  L() = n + 1;
}

// First position of c in from..L (0 when absent).
int32_t find(char c, int32_t from = 1) {
  const int32_t n = std::min(L(), kLineMax);
  if (from > n) return 0;
  const void* p = std::memchr(buf() + from - 1, c, static_cast<size_t>(n - from + 1));
  return p == nullptr ? 0 : static_cast<int32_t>(static_cast<const char*>(p) - buf()) + 1;
}

void replace_all(char from, char to) {
  const int32_t n = std::min(L(), kLineMax);
  char* b = buf();
  for (int32_t i = 0; i < n; ++i) b[i] = b[i] == from ? to : b[i];
}

int32_t last_nonblank() {
  int32_t n = std::min(L(), kLineMax);
  while (n > 0 && buf()[n - 1] == ' ') --n;
  return n;
}

// ---------------------------------------------------------------------------
// Cleaning a line in place (steps 5 to 14).  Returns false when the line has
// no room for the missing-value markers it needs.
// ---------------------------------------------------------------------------

void strip_comment() {
  if (workin::specialchar != 0) return;
  const int32_t p = find('#');
  if (p == 0) return;
  if (workin::csv == 0 || p == 1) {
    line.blank_range(p, kLineMax);
    reset_length();
  } else {
    ch(p) = '_';
  }
}

// The first line of a comma-separated file shows whether it really is one.
// false: the line is to be read as free format without further cleaning.
bool layout_check(int32_t record, bool first_field) {
  if (record != 1 || !first_field || workin::csv < 1 || reord::lbin <= 1) return true;
  if (find(',') != 0) return true;
  const std::string head(line.sub(1, 60));
  if (find(';') != 0) {
    workin::csv = 12;
    units::write_line(units::kListing, " Notice: CSV file appears to be \";\" delimited by: " + head);
    units::write_line(units::kListing, std::string(10, ' ') + "Treated as DSV with , interpreted as .");
    return true;
  }
  workin::csv = 0;
  units::write_line(units::kListing, "");
  units::write_line(units::kListing, " *** Warning ***");
  units::write_line(units::kListing, " Line [" + head + " ...]");
  units::write_line(units::kListing, "      does not have CSV structure as expected.");
  return false;
}

// A blank before a comma: between two commas it marks an empty field,
// after a word it trades places with the comma.
void blank_before_comma() {
  int32_t from = 1;
  for (;;) {
    // The first blank followed by a comma in from..L-1 (blanks found by memchr).
    int32_t p = 0;
    const int32_t n = std::min(L(), kLineMax);
    for (int32_t i = std::max(from, 1); i < n;) {
      const void* q = std::memchr(buf() + i - 1, ' ', static_cast<size_t>(n - i));
      if (q == nullptr) break;
      i = static_cast<int32_t>(static_cast<const char*>(q) - buf()) + 1;
      if (ch(i + 1) == ',') {
        p = i;
        break;
      }
      ++i;
    }
    if (p == 0) return;
    if (p == 1 || ch(p - 1) == ',') {
      ch(p) = '*';
    } else if (ch(p - 1) == ' ') {
      ch(p - 1) = ',';
      ch(p) = ' ';
      ch(p + 1) = ' ';
    } else {
      ch(p) = ',';
      ch(p + 1) = ' ';
    }
    from = p - 2;
  }
}

bool mark_empty_fields() {
  if (ch(1) == ',' && !insertstar(1)) return false;
  const char* b = buf();
  int32_t n = std::min(L(), kLineMax);
  for (int32_t i = 2; i < n; ++i)
    if (b[i - 1] == ',' && b[i] == ',') {
      if (!insertstar(i + 1)) return false;
      n = std::min(L(), kLineMax);
    }
  if (!facode::incomplete) {
    const int32_t q = last_nonblank();
    if (q > 0 && ch(q) == ',') {
      if (q + 2 > kLineMax) return false;
      ch(q + 1) = '*';
      ch(q + 2) = ' ';
      L() = q + 2;
    }
  }
  return true;
}

void embedded_blanks() {
  const int32_t first = find(' ');
  const int32_t last = last_nonblank();
  if (first == 0 || first > last) return;
  for (int32_t i = first; i < last; ++i) {
    if (ch(i) != ' ' || i == 1) continue;
    const char before = ch(i - 1);
    if (before == ',' || before == ' ') continue;
    ch(i) = '_';
    if (workin::csv == 1) {
      zkvcormsg("Embedded blanks in data fields are converted to UNDERSCORE", 2);
      workin::csv = 2;
    }
  }
}

// Quoted texts become one item; a quote inside a word (O'Neil) stays.
void quotes() {
  for (const char q : {'\'', '"'}) {
    int32_t from = 1;
    for (;;) {
      const int32_t q1 = find(q, from);
      if (q1 == 0) break;
      if (q1 > 1 && ch(q1 - 1) != ',' && ch(q1 - 1) != ' ') break;
      const int32_t q2 = find(q, q1 + 1);
      if (q2 == q1 + 1) {
        ch(q1) = '*';
        ch(q2) = ' ';
      } else if (q2 > 0) {
        for (int32_t i = q1 + 1; i < q2; ++i)
          if (ch(i) == ' ') ch(i) = '_';
        for (int32_t i = q1 + 1; i < q2; ++i)
          if (ch(i) == ',') ch(i) = ';';
        ch(q2) = ' ';
        ch(q1) = ' ';
      } else {
        ch(q1) = ' ';
      }
      from = q1;
    }
  }
}

// A run of asterisks after a blank reads as one missing value.
void asterisk_runs() {
  const int32_t n = std::min(L(), kLineMax);
  // Runs start at an asterisk after a blank, at 2..n; asterisks are found by
  // memchr (most lines have none).
  for (int32_t q = 2; q <= n;) {
    const void* f = std::memchr(buf() + q - 1, '*', static_cast<size_t>(n - q + 1));
    if (f == nullptr) return;
    q = static_cast<int32_t>(static_cast<const char*>(f) - buf()) + 1;
    if (ch(q - 1) != ' ') {
      ++q;
      continue;
    }
    int32_t e = q;
    while (e <= n && ch(e) == '*') ++e;
    if (e - q >= 2 && at(e) == ' ')
      for (int32_t j = q + 1; j < e; ++j) ch(j) = ' ';
    q = e + 1;
  }
}

// The first item of the line written with a comma between two digits, as
// a decimal comma is ("4,52"): in a file that is not comma-separated the
// comma splits it into two values.  Empty when there is none.
std::string comma_item;

bool digit(char c) { return c >= '0' && c <= '9'; }

void find_comma_item() {
  comma_item.clear();
  const int32_t n = std::min(L(), kLineMax);
  for (int32_t p = find(','); p > 0 && p < n; p = find(',', p + 1)) {
    if (!digit(at(p - 1)) || !digit(at(p + 1))) continue;
    int32_t b = p, e = p;
    while (b > 1 && at(b - 1) != ' ') --b;
    while (e < n && at(e + 1) != ' ') ++e;
    comma_item = std::string(line.sub(b, e));
    return;
  }
}

bool clean_line(int32_t record, bool first_field) {
  strip_comment();
  if (workin::csv == 0) find_comma_item();
  if (!layout_check(record, first_field)) return true;
  if (workin::csv >= 1) {
    if (workin::csv > 10) {
      replace_all(',', '.');
      replace_all(';', ',');
    }
    blank_before_comma();
    if (!mark_empty_fields()) return false;
    embedded_blanks();
  }
  quotes();
  replace_all(',', ' ');
  asterisk_runs();
  return true;
}

// ---------------------------------------------------------------------------
// The sort index of a level list.
// ---------------------------------------------------------------------------

struct ListView {
  bool integer = false;
  int64_t first = 0;   // key's first position
  int64_t base = 0;    // index entry of label position first
  int32_t count = 0;
};

ListView list_view(int32_t k, const RddataArgs& a) {
  const kv::ListKey key(reord::fllkey, k);
  ListView v;
  v.first = key.first();
  v.count = static_cast<int32_t>(key.count());
  v.integer = v.first > facode::maxfll;
  v.base = v.integer ? facode::maxfll + v.first - a.floor : v.first;
  return v;
}

// Two slots of len characters in character-code order (as memcmp orders
// them), eight characters at a time.
int compare_text(const char* a, const char* b, int32_t len) {
  int32_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t x = 0;
    uint64_t y = 0;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    if (x != y) {
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
      return x < y ? -1 : 1;
    }
  }
  return i < len ? std::memcmp(a + i, b + i, static_cast<size_t>(len - i)) : 0;
}

// Comparison of two levels of a list by their labels.
struct LabelOrder {
  const ListView& v;
  const RddataArgs& a;
  int32_t len = facode::lablength;
  int compare(int32_t l1, int32_t l2) const {
    if (v.integer) {
      const int32_t x = a.integers(v.first + l1);
      const int32_t y = a.integers(v.first + l2);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    return compare_text(a.labels.data() + (v.first + l1 - 1) * len, a.labels.data() + (v.first + l2 - 1) * len, len);
  }
};

// Entries 1..m of the list's index put in label order from scratch.
void build_index(const ListView& v, RddataArgs& a, int32_t m) {
  if (m <= 0) return;
  int32_t* idx = &a.sortindex(v.base + 1);
  (void)a.sortindex(v.base + m);
  for (int32_t j = 1; j <= m; ++j) idx[j - 1] = j;
  const LabelOrder order{v, a};
  std::sort(idx, idx + m, [&](int32_t p, int32_t q) { return order.compare(p, q) < 0; });
}

// The list has reached 17q labels: the last 17 are ordered among themselves
// and merged into the ordered entries before them, each put in place by a
// bisection, the entries above it moved up in one piece.
void extend_index(const ListView& v, RddataArgs& a, int32_t q) {
  const int32_t top = kRun * q;
  const LabelOrder order{v, a};
  std::array<int32_t, kRun> block{};
  for (int32_t j = 0; j < kRun; ++j) block[static_cast<size_t>(j)] = top - kRun + 1 + j;
  std::sort(block.begin(), block.end(), [&](int32_t p, int32_t r) { return order.compare(p, r) < 0; });
  (void)a.sortindex(v.base + top);
  int32_t* idx = &a.sortindex(v.base + 1);
  int32_t old_end = top - kRun;  // ordered entries idx[0 .. old_end)
  for (int32_t b = kRun - 1; b >= 0; --b) {
    const int32_t level = block[static_cast<size_t>(b)];
    const int32_t* pos = std::upper_bound(idx, idx + old_end, level,
                                          [&](int32_t l, int32_t e) { return order.compare(l, e) < 0; });
    const auto at = static_cast<int32_t>(pos - idx);
    std::memmove(idx + at + b + 1, idx + at, static_cast<size_t>(old_end - at) * sizeof(int32_t));
    idx[at + b] = level;
    old_end = at;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Hash tables over the level lists.  A look-up through the sort index costs a
// bisection over labels spread through the table; the hash finds the same
// level in one or two probes.  The sort index is still kept as before (it
// gives the order of the levels).  A table answers only for a list whose
// labels are all different and whose index this reader has built or kept
// from empty; any other list is looked up through the index alone.
// ---------------------------------------------------------------------------

struct rddata_detail::LabelHashes {
  struct List {
    bool made = false;
    bool usable = false;
    int32_t covered = 0;             // levels 1..covered entered
    std::vector<uint64_t> slots;     // (hash high half << 32) | level; 0 empty
    // Labels of the data as long as the label length or longer, by level:
    // the whole item and where it was first read, so that two labels that
    // differ only beyond the length are not taken for one.
    struct Long {
      std::string item;
      std::string place;
    };
    std::unordered_map<int32_t, Long> long_items;
  };
  const char* labels = nullptr;      // the tables the lists were read from
  const int32_t* integers = nullptr;
  int32_t lablength = 0;
  int32_t maxfll = 0;
  std::vector<List> lists;           // by list number
  std::vector<char> indexed;         // by list number: the index was built here
};

namespace {

using rddata_detail::LabelHashes;

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

uint64_t hash_text(const char* p, int32_t len) {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  int32_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, sizeof w);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  if (i < len) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, static_cast<size_t>(len - i));
    h = (h ^ w) * 0x100000001b3ull;
  }
  return mix(h);
}

// hash_text of key blank-padded (or cut) to len characters.
uint64_t hash_padded(std::string_view key, int32_t len) {
  // Bytes i .. i+n-1 (n <= 8) of the padded key as hash_text reads them:
  // the key's bytes, blanks past its end, zeros past n.
  // (The words are read little-endian, as this program's processors are.)
  static_assert(std::endian::native == std::endian::little);
  auto word = [&](int32_t i, int32_t n) {
    const auto low = [](int64_t b) { return b >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * b)) - 1; };
    uint64_t w = 0x2020202020202020ull & low(n);
    const int64_t avail = static_cast<int64_t>(key.size()) - i;
    if (avail > 0) {
      const int64_t m = std::min<int64_t>(avail, n);
      uint64_t k = 0;
      std::memcpy(&k, key.data() + i, static_cast<size_t>(m));
      w = (w & ~low(m)) | k;
    }
    return w;
  };
  uint64_t h = 0x9e3779b97f4a7c15ull;
  int32_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w = 0;
    if (static_cast<size_t>(i) + 8 <= key.size()) {
      std::memcpy(&w, key.data() + i, sizeof w);
    } else {
      w = word(i, 8);
    }
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  if (i < len) h = (h ^ word(i, len - i)) * 0x100000001b3ull;
  return mix(h);
}

uint64_t hash_integer(int32_t v) { return mix(static_cast<uint64_t>(static_cast<uint32_t>(v)) + 0x9e3779b97f4a7c15ull); }

LabelHashes& hashes_of(RddataArgs& a) {
  if (!a.hashes) a.hashes = std::make_shared<LabelHashes>();
  LabelHashes& h = *a.hashes;
  // Other tables than the ones read before: start again.
  if (h.labels != a.labels.data() || h.integers != a.integers.data() || h.lablength != facode::lablength ||
      h.maxfll != facode::maxfll) {
    h.lists.clear();
    h.indexed.clear();
    h.labels = a.labels.data();
    h.integers = a.integers.data();
    h.lablength = facode::lablength;
    h.maxfll = facode::maxfll;
  }
  return h;
}

}  // namespace

namespace {

// Level of the label (found when above 0): the tail in order, then bisection
// of the indexed part.  cmp(level) compares the label of level with the item.
template <class Eq, class Cmp>
int32_t look_up(const ListView& v, const RddataArgs& a, Eq equal, Cmp cmp) {
  const int32_t m = kRun * (v.count / kRun);
  for (int32_t j = m + 1; j <= v.count; ++j)
    if (equal(j)) return j;
  int32_t lo = 1;
  int32_t hi = m;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const int32_t level = a.sortindex(v.base + mid);
    const int c = cmp(level);
    if (c == 0) return level;
    if (c < 0) lo = mid + 1;
    else hi = mid - 1;
  }
  return 0;
}

// The hash table of list k brought up to the list's count.  Returns the
// table, or nullptr when the list is to be looked up through its index.
// label_hash(level) hashes a level's label, same(l1, l2) compares two.
template <class Hash, class Same>
LabelHashes::List* sync_list(LabelHashes& h, int32_t k, const ListView& v, Hash label_hash, Same same) {
  if (static_cast<size_t>(k) >= h.lists.size()) h.lists.resize(static_cast<size_t>(k) + 1);
  LabelHashes::List& t = h.lists[static_cast<size_t>(k)];
  if (t.made && v.count < t.covered) t = LabelHashes::List{};  // the list was started again
  if (!t.made) {
    t.made = true;
    const bool indexed = static_cast<size_t>(k) < h.indexed.size() && h.indexed[static_cast<size_t>(k)] != 0;
    t.usable = v.count < kRun || indexed;
    t.covered = 0;
  }
  if (!t.usable) return nullptr;
  if (t.covered == v.count) return &t;
  // At most half the slots in use.
  size_t size = t.slots.size();
  const size_t need = 2 * static_cast<size_t>(v.count);
  if (size < need) {
    size = 64;
    while (size < need) size *= 2;
    t.slots.assign(size, 0);
    t.covered = 0;
  }
  const size_t mask = size - 1;
  for (int32_t level = t.covered + 1; level <= v.count; ++level) {
    const uint64_t hv = label_hash(level);
    size_t i = hv & mask;
    for (; t.slots[i] != 0; i = (i + 1) & mask) {
      if ((t.slots[i] >> 32) == (hv >> 32) && same(static_cast<int32_t>(t.slots[i] & 0xffffffffu), level)) {
        // Two levels with one label: the index decides which one is found.
        t.usable = false;
        t.slots = {};
        return nullptr;
      }
    }
    t.slots[i] = (hv & 0xffffffff00000000ull) | static_cast<uint32_t>(level);
  }
  t.covered = v.count;
  return &t;
}

// The level whose label matches (found(level) true), 0 when none.
template <class Found>
int32_t probe(const LabelHashes::List& t, uint64_t hv, Found found) {
  if (t.slots.empty()) return 0;
  const size_t mask = t.slots.size() - 1;
  for (size_t i = hv & mask; t.slots[i] != 0; i = (i + 1) & mask) {
    if ((t.slots[i] >> 32) != (hv >> 32)) continue;
    const auto level = static_cast<int32_t>(t.slots[i] & 0xffffffffu);
    if (found(level)) return level;
  }
  return 0;
}

// The sort indexes of the job's own labels, built before the first record.
void index_job_labels(int32_t nread, RddataArgs& a) {
  for (int32_t f = 1; f <= nread; ++f) {
    const int32_t k = facode::trbase(f);
    if (k < 1) continue;
    const ListView v = list_view(k, a);
    if (v.integer || v.count < kRun) continue;
    build_index(v, a, kRun * (v.count / kRun));
    LabelHashes& h = hashes_of(a);
    if (static_cast<size_t>(k) >= h.indexed.size()) h.indexed.resize(static_cast<size_t>(k) + 1, 0);
    h.indexed[static_cast<size_t>(k)] = 1;
    if (static_cast<size_t>(k) < h.lists.size()) h.lists[static_cast<size_t>(k)] = LabelHashes::List{};
  }
}

// ---------------------------------------------------------------------------
// Coding one item.
// ---------------------------------------------------------------------------

enum class Coded { ok, error };

bool is_missing_item(std::string_view s) { return s == "*" || s == "NA" || s == "." || s == "na"; }

// A real number: optional sign, digits, optional point, optional exponent.
bool read_real(std::string_view s, double& v) {
  if (kv::datain::read_short_decimal(s, v)) return true;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  std::array<char, 64> tmp{};
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // Fortran-style D exponents read as E (looked for in one pass: a search
  // for either letter costs a library call per letter on every number).
  bool fortran_exponent = false;
  for (const char c : s) fortran_exponent |= (c | 0x20) == 'd';
  if (fortran_exponent) {
    if (s.size() >= tmp.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) tmp[i] = (s[i] == 'd' || s[i] == 'D') ? 'E' : s[i];
    b = tmp.data();
    e = tmp.data() + s.size();
  }
  const auto r = std::from_chars(b, e, v, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == e && std::isfinite(v);
}

bool read_int(std::string_view s, int32_t& v) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

Coded code_integer(int32_t f, std::string_view item, RddataArgs& a, double& out) {
  int32_t v = 0;
  if (item.size() > static_cast<size_t>(kIntegerItem) || !read_int(item, v)) return Coded::error;
  const int32_t k = facode::trbase(f);
  ListView lv = list_view(k, a);
  const int32_t* labels = a.integers.data() + (lv.first - 1);  // labels[level]
  if (lv.count > 0) {  // the list lies within the table (checked once, read directly below)
    (void)a.integers(lv.first + 1);
    (void)a.integers(lv.first + lv.count);
  }
  const LabelHashes::List* t = sync_list(
      hashes_of(a), k, lv, [&](int32_t level) { return hash_integer(labels[level]); },
      [&](int32_t l1, int32_t l2) { return labels[l1] == labels[l2]; });
  const int32_t found =
      t != nullptr ? probe(*t, hash_integer(v), [&](int32_t level) { return labels[level] == v; })
                   : look_up(
                         lv, a, [&](int32_t level) { return a.integers(lv.first + level) == v; },
                         [&](int32_t level) {
                           const int32_t x = a.integers(lv.first + level);
                           return x < v ? -1 : (x > v ? 1 : 0);
                         });
  if (found > 0) {
    out = found;
    return Coded::ok;
  }
  // A new label: the list may move down with its index entries.
  const int64_t low_before = a.low;
  const int64_t first_before = lv.first;
  const int32_t n = lv.count;
  if (newintegr(v, a.integers, reord::fllkey, f, a.low, a.floor) != 0) {
    kv::ListKey(reord::fllkey, k).count() -= 1;
    return Coded::error;
  }
  const int64_t g = low_before - a.low;
  if (g > 0) {
    const int64_t off = facode::maxfll - a.floor;
    for (int64_t i = low_before + 1; i <= first_before + n; ++i) a.sortindex(off + i - g) = a.sortindex(off + i);
  }
  out = n + 1;
  if ((n + 1) % kRun == 0) extend_index(list_view(k, a), a, (n + 1) / kRun);
  return Coded::ok;
}

// The line of a record read ahead, which the line reader has not seen:
// unit 0 while the line reader hands out the lines.
struct AheadLine {
  int32_t unit = 0;
  int64_t line = 0;
};
AheadLine ahead_line;

// For messages: the file and the line the record being read stands on.
std::string place_of_line() {
  if (ahead_line.unit == 0) return gtline_place();
  return units::name(ahead_line.unit) + " line " + kv::ffmt::I0(ahead_line.line);
}

// The name of the factor read from field f, for messages.
std::string field_of(int32_t f) {
  for (int32_t t = 1; t <= facode::nfact; ++t)
    if (facode::nlev(t) >= 1 && facode::inter(3, t) + 1 == f) return std::string(alphacommon::factor(t).trimmed());
  return "field " + kv::ffmt::I0(f);
}

// The hash of a label item found while its line was read ahead: the item's
// text (where it lies in the line) and hash_padded of it.
struct KnownHash {
  const char* at = nullptr;
  size_t size = 0;
  int32_t len = 0;  // the width it was hashed at
  uint64_t hash = 0;
};

// An alphanumeric item: quoted items may hold blanks; pos is the item's first
// column and end (in/out) the column after it.  known: the hash of the item
// found ahead (used where it is the hash of the key looked up), or nullptr.
Coded code_alpha(int32_t f, std::string_view item, RddataArgs& a, double& out, const KnownHash* known) {
  if (!item.empty() && item.front() == '"') {
    if (item.size() >= 2 && item.back() == '"') item = item.substr(1, item.size() - 2);
  }
  const int32_t len = facode::lablength;
  const auto n_item = static_cast<int32_t>(item.size());
  const std::string_view key = item.substr(0, static_cast<size_t>(std::min(n_item, len)));
  const int32_t k = facode::trbase(f);
  const ListView lv = list_view(k, a);
  // The item blank-padded to the slot width, compared as the slots are.
  static std::string padded;
  padded.assign(key);
  padded.resize(static_cast<size_t>(len), ' ');
  const char* pk = padded.data();
  auto slot_of = [&](int32_t level) { return a.labels.data() + (lv.first + level - 1) * len; };
  const LabelHashes::List* t = sync_list(
      hashes_of(a), k, lv, [&](int32_t level) { return hash_text(slot_of(level), len); },
      [&](int32_t l1, int32_t l2) { return compare_text(slot_of(l1), slot_of(l2), len) == 0; });
  const int32_t found =
      t != nullptr ? probe(*t,
                           known != nullptr && known->at == key.data() && known->size == key.size() &&
                                   known->len == len
                               ? known->hash
                               : hash_padded(key, len),
                           [&](int32_t level) { return compare_text(slot_of(level), pk, len) == 0; })
                   : look_up(
                         lv, a, [&](int32_t level) { return compare_text(slot_of(level), pk, len) == 0; },
                         [&](int32_t level) { return compare_text(slot_of(level), pk, len); });
  LabelHashes::List& longs = hashes_of(a).lists[static_cast<size_t>(k)];
  if (found > 0) {
    // A label cut to the length that meets another one cut to the same
    // text: the two would be one level.  The run stops.
    const auto was = longs.long_items.find(found);
    const bool other = was != longs.long_items.end() ? was->second.item != item : n_item > len;
    if (other) {
      const std::string first = was != longs.long_items.end()
                                    ? "\"" + was->second.item + "\" (" + was->second.place + ")"
                                    : "\"" + std::string(kv::trim(std::string_view(slot_of(found), static_cast<size_t>(len)))) +
                                          "\" (given before the data)";
      const std::string text = " Error: the labels " + first + " and \"" + std::string(item) + "\" (" +
                               place_of_line() + ") of " + field_of(f) + " are the same in their first " +
                               kv::ffmt::I0(len) + " characters, the label length, and would be one level." +
                               " Set a longer label length with !LL n after the field's name.";
      units::write_line(units::kListing, text);
      units::write_line(units::kScreen, text);
      a.fault = "Labels of " + field_of(f) + " differ only after the label length; set !LL";
      return Coded::error;
    }
    out = found;
    return Coded::ok;
  }
  if (n_item > len) {
    const std::string w = " Warning: Truncating label \"" + std::string(item) + "\". Reset label length with !LL" +
                          I(n_item, 3);
    units::write_line(units::kListing, w);
    units::write_line(units::kScreen, w);
    // Where, and to what the label is cut: the item above may be too long
    // to read, and its length does not fit the three columns.
    const std::string where = "          " + place_of_line() + ": the label of " + field_of(f) + " has " +
                              kv::ffmt::I0(n_item) + " characters, more than the label length " +
                              kv::ffmt::I0(len) + "; it is kept as its first " + kv::ffmt::I0(len) +
                              " (!LL n after the field's name sets a longer length).";
    units::write_line(units::kListing, where);
    units::write_line(units::kScreen, where);
  }
  if (newalpha(key, reord::fllkey, f, a.labels, true, a.sortindex) != 0) {
    kv::ListKey(reord::fllkey, k).count() -= 1;
    return Coded::error;
  }
  const int32_t n = lv.count + 1;
  if (n_item >= len) hashes_of(a).lists[static_cast<size_t>(k)].long_items[n] = {std::string(item), place_of_line()};
  out = n;
  if (n % kRun == 0) extend_index(list_view(k, a), a, n / kRun);
  return Coded::ok;
}

Coded code_identifier(std::string_view item, int32_t column, RddataArgs& a, double& out) {
  if (a.identifiers == nullptr) {
    // No identifier table (no pedigree identities): no identifier is in it.
    zkverror(std::string(item) + " was not present in the pedigree", errlev::kError);
    return Coded::error;
  }
  (void)column;
  // The label with a blank after it, as the table's look-up reads it.
  std::array<char, 258> text{};
  const size_t n = std::min<size_t>(item.size(), 256);
  std::memcpy(text.data(), item.data(), n);
  std::fill(text.begin() + static_cast<std::ptrdiff_t>(n), text.end(), ' ');
  if (workin::upcasetag != 0)
    for (size_t i = 0; i < n; ++i) text[i] = kv::upper(text[i]);
  const int32_t before = a.identifiers->count();
  bool absent = false;
  const int32_t id = a.identifiers->lookup(std::span<char>(text.data(), 257), absent);
  if (!absent) {
    out = id;
    return Coded::ok;
  }
  const std::string shown(item);
  zkverror(shown + " was not present in the pedigree", errlev::kError);
  // The order of the sorted identifiers, to show a table that does not look up.
  workch::selectstrg.clear();
  std::string previous(24, ' ');
  int32_t prev_id = 0;
  for (int32_t i = 1; i <= before; ++i) {
    const int32_t id_i = a.identifiers->sorted(i);
    std::string lab = a.identifiers->label(id_i);
    lab.resize(std::max<size_t>(lab.size(), 24), ' ');
    if (previous > lab)
      units::write_line(units::kListing, I(i, 7) + I(prev_id, 7) + I(id_i, 7) + "  " + kv::ffmt::A(previous, 20) +
                                             kv::ffmt::A(lab, 20) + kv::ffmt::A(shown, 20));
    previous = lab;
    prev_id = id_i;
  }
  workch::selectstrg = previous;
  return Coded::error;
}

void date_failed(int32_t f, std::string_view item, int32_t record) {
  workin::neq += 1;
  if (workin::neq < 5)
    units::write_line(units::kListing, " Error parsing !DATE (!TIME) field " + I0(f) + " of record " + I0(record) +
                                           " \"" + std::string(item) + "\"");
}

void text_filter(int32_t f, std::string_view item) {
  if (f != workin::nfilc || workin::nselsl <= 0) return;
  workin::nselv = kFail;
  const bool equal = item.size() <= 24 && kv::rtrim(workch::selectstrg.view()) == item;
  if (equal != qualnotes::exctext) workin::nselv = kPass;
}

// Steps c and d for an item that is not "!".
Coded code_item(int32_t f, std::string_view item, int32_t column, RddataArgs& a, double& out,
                const KnownHash* known = nullptr) {
  if (is_missing_item(item)) {
    out = kv::kMissing;
    return Coded::ok;
  }
  const int32_t kind = facode::trbase(f);
  if (numeric_kind(kind)) {
    if (!item.empty() && item.front() > '9') {
      units::write_line(units::kListing, " Notice: Maybe you want !A !L qualifiers for this factor: " + std::string(item));
      return Coded::error;
    }
    return read_real(item, out) ? Coded::ok : Coded::error;
  }
  if (kind == -2 || kind == -3) {
    if (!read_date_item(item, kind, out)) {
      zkverror("Invalid DATE string " + std::string(item), errlev::kWarning);
      out = kv::kMissing;
      date_failed(f, item, a.record);
    }
    return Coded::ok;
  }
  if (kind == -1) return code_identifier(item, column, a, out);
  if (kind >= 1 && kv::ListKey(reord::fllkey, kind).first() > facode::maxfll) return code_integer(f, item, a, out);
  if (kind >= 1) return code_alpha(f, item, a, out, known);
  return read_real(item, out) ? Coded::ok : Coded::error;
}

// ---------------------------------------------------------------------------
// The record.
// ---------------------------------------------------------------------------

struct Reading {
  int32_t& unit;
  kv::RealView rec;
  int32_t nread;
  RddataArgs& a;
  int32_t status = 0;
  int32_t done = 0;       // fields read
  bool too_long = false;  // a line had no room for its markers
};

int32_t merge_unit() { return -facode::mmatch(4); }
bool merging() { return facode::mmatch(3) >= 2 && facode::mmatch(4) != 0; }

// The raw merge line, kept so that a line that waits can be cleaned again.
kv::Text<kLineMax> raw_merge;
int32_t raw_merge_len = 0;

// Step 4: the next line of the unit, cleaned.  false at the end of the file.
bool next_line(Reading& r) {
  if (r.done >= 1 && !facode::incomplete) r.a.extra += 1;
  if (gtline(r.unit) != 0) return false;
  if (!merging() || r.unit != merge_unit()) facode::mmatch(5) = r.unit;
  if (!clean_line(r.a.record, r.done == 0)) r.too_long = true;
  return true;
}

// The fields f..nread that a short end leaves unread are missing.
void fill_missing(Reading& r, int32_t from) {
  for (int32_t f = std::max(from, 1); f <= r.nread; ++f) r.rec(f) = kv::kMissing;
}

// The data or merge file ended inside a record.
int32_t cut_short(Reading& r) {
  if (r.done > 0) {
    fill_missing(r, r.done + 1);
    zkverror("A record was cut short by the end of its file: unread fields missing", errlev::kWarning);
  }
  if (merging() && facode::mmatch(5) != 0) r.unit = facode::mmatch(5);
  return r.done;
}

int32_t line_too_long(Reading& r) {
  zkverror("Data line too long to mark its empty fields: " + std::string(line.sub(1, 20)), errlev::kError);
  fill_missing(r, r.done + 1);
  return status_of(r.done + 1, kLineMax);
}

// Step 15: from field mmatch(3) on, the line comes from the merge file.
bool switch_to_merge(Reading& r) {
  facode::mmatch(5) = r.unit;
  r.unit = merge_unit();
  if (!alphacommon::mline.blank()) {
    line = alphacommon::mline;
    raw_merge = alphacommon::mline;
    alphacommon::mline.clear();
    L() = line.len_trim() + 1;
    raw_merge_len = L();
  } else {
    facode::mmatch(6) += 1;
    if (gtline(r.unit) != 0) return false;
    raw_merge.put(1, line.sub(1, L()));
    raw_merge_len = L();
  }
  if (!clean_line(r.a.record, false)) r.too_long = true;
  return true;
}

// End of a free-format record: the merge key check and the unit.
int32_t end_record(Reading& r) {
  if (merging() && r.unit == merge_unit()) {
    const int32_t k1 = facode::mmatch(1);
    const int32_t k2 = facode::mmatch(2);
    if (k1 < k2 && k1 >= 1 && k2 <= r.nread && r.rec(k1) != r.rec(k2)) {
      alphacommon::mline.clear();
      alphacommon::mline.put(1, raw_merge.sub(1, raw_merge_len));
      for (int32_t f = facode::mmatch(3); f <= r.nread; ++f) r.rec(f) = kv::kMissing;
    }
  }
  if (merging() && facode::mmatch(5) != 0) r.unit = facode::mmatch(5);
  return r.nread;
}

// Skips n items from pos; false when the text ends first.
bool skip_items(Reading& r, int32_t& pos, int32_t n) {
  while (n > 0) {
    while (pos <= L() && at(pos) == ' ') ++pos;
    if (pos > L() || pos > kLineMax) {
      if (!facode::incomplete) return false;
      if (!next_line(r)) return false;
      pos = 1;
      continue;
    }
    while (pos <= kLineMax && at(pos) != ' ') ++pos;
    --n;
  }
  return true;
}

// Starts fetching the hash slot that a label of list `kind` probes first,
// its hash asked of hash() only where the list is looked up by hashes.
template <class Hash>
void prefetch_slot(const LabelHashes& h, int32_t kind, Hash&& hash) {
  if (kind < 1 || static_cast<size_t>(kind) >= h.lists.size()) return;
  const LabelHashes::List& t = h.lists[static_cast<size_t>(kind)];
  if (t.usable && !t.slots.empty()) __builtin_prefetch(&t.slots[hash() & (t.slots.size() - 1)]);
}

// Starts fetching the hash slots of the label items of a fresh line, so
// that their look-ups need not wait for memory one after the other.  Only a
// hint: the items are taken as the fields in order (no skip counts, no
// quotes), and nothing is changed.  (Kept out of the compiler's
// whole-program analysis, which would take a function that only reads for
// one without effect and drop its call.)
[[gnu::noipa]] void prefetch_labels(const Reading& r) {
  if (!r.a.hashes) return;
  const LabelHashes& h = *r.a.hashes;
  const char* b = buf();
  const int32_t n = std::min(L(), kLineMax);
  const int32_t len = facode::lablength;
  int32_t p = 1;
  for (int32_t f = r.done + 1; f <= r.nread && f <= kSkipFields; ++f) {
    if (facode::rgmstr(f) != 0) return;
    while (p <= n && b[p - 1] == ' ') ++p;
    if (p > n) return;
    int32_t e = p;
    while (e <= n && b[e - 1] != ' ') ++e;
    const int32_t kind = facode::trbase(f);
    if (b[p - 1] != '"' && alpha_kind(kind))
      prefetch_slot(h, kind, [&] {
        return hash_padded(std::string_view(b + p - 1, static_cast<size_t>(std::min(e - p, len))), len);
      });
    p = e;
  }
}

// Items of the line after the record's last field, which ends before
// column from; a line that goes on in a further piece has one at least.
void count_surplus(Reading& r, int32_t from) {
  const int32_t end = std::min(L(), kLineMax);
  int32_t n = 0;
  for (int32_t p = from; p <= end;) {
    while (p <= end && at(p) == ' ') ++p;
    if (p > end) break;
    int32_t e = p;
    while (e <= end && at(e) != ' ') ++e;
    if (!is_missing_item(std::string_view(buf() + p - 1, static_cast<size_t>(e - p)))) ++n;
    p = e;
  }
  if (n == 0 && facode::incomplete) n = 1;
  r.a.surplus = n;
  if (n > 0) r.a.comma_item = comma_item;
}

// An item cut at the end of a piece of a long line, joined with its rest
// from the pieces that follow: item receives the whole item and end the
// column after it in the piece now held.  false for an item longer than
// kItemMax characters (or one that the end of the file cuts), with the
// message.
constexpr size_t kItemMax = 16 * kLineMax;
bool join_split_item(Reading& r, std::string_view& item, int32_t& end) {
  static std::string joined;
  joined.assign(item);
  const std::string place = gtline_place();
  for (;;) {
    if (!next_line(r)) break;
    const char* b = buf();
    int32_t n = std::min(L(), kLineMax);
    while (n > 0 && b[n - 1] == ' ') --n;
    int32_t q = 1;
    while (q <= n && b[q - 1] != ' ') ++q;
    if (joined.size() + static_cast<size_t>(q - 1) > kItemMax) break;
    joined.append(b, static_cast<size_t>(q - 1));
    end = q;
    // Ended within this piece, or at its end with nothing cut after it.
    if (q <= n || !gtline_piece_splits_field()) {
      item = joined;
      return true;
    }
  }
  const std::string msg = " Error: " + place + ": an item of the line is longer than " +
                          kv::ffmt::I0(static_cast<int64_t>(kItemMax)) + " characters: " + joined.substr(0, 60) +
                          "...";
  units::write_line(units::kListing, msg);
  units::write_line(units::kScreen, msg);
  return false;
}

int32_t read_free(Reading& r) {
  if (r.done == 0 && !merging()) prefetch_labels(r);
  int32_t pos = 1;
  int32_t placed = 0;   // the last field whose skip count has been applied
  bool fresh = true;    // nothing of the current line has been taken yet
  for (;;) {
    if (r.too_long) return line_too_long(r);
    const int32_t f = r.done + 1;
    // 15. The merge file takes over.
    if (merging() && f == facode::mmatch(3) && r.unit != merge_unit()) {
      if (!switch_to_merge(r)) return cut_short(r);
      pos = 1;
      fresh = true;
      continue;
    }
    // 16. End of the line.
    const int32_t end = std::min(L(), kLineMax);
    const char* b = buf();
    int32_t p = std::max(pos, 1);
    while (p <= end && b[p - 1] == ' ') ++p;
    if (p > end) {
      if (facode::incomplete || workin::csv == 0) {
        if (!next_line(r)) return cut_short(r);
        pos = 1;
        fresh = true;
        continue;
      }
      fill_missing(r, f);
      reord::mvappend += 1;
      if (merging() && facode::mmatch(5) != 0) r.unit = facode::mmatch(5);
      return r.nread;
    }
    // 17. Skip count: a new line, or items passed over.
    if (placed != f) {
      const int32_t k = f <= kSkipFields ? facode::rgmstr(f) : 0;
      placed = f;
      if (k < 0 && !fresh) {
        if (!next_line(r)) return cut_short(r);
        pos = 1;
        fresh = true;
        continue;
      }
      if (k > 0) {
        if (!skip_items(r, pos, k)) return facode::incomplete ? cut_short(r) : status_of(f, std::min(pos, kLineMax));
        fresh = false;
        continue;
      }
    }
    // 18. The item.
    pos = p;
    int32_t e = pos;
    while (e <= kLineMax && b[e - 1] != ' ') ++e;
    if (e > L() || e > kLineMax) {
      if (!facode::incomplete) return status_of(f, pos);
      if (!next_line(r)) return cut_short(r);
      pos = 1;
      fresh = true;
      continue;
    }
    fresh = false;
    bool joined = false;
    std::string_view item(buf() + pos - 1, static_cast<size_t>(e - pos));
    // A label that opens with a double quote the quote step left in place
    // runs, blanks included, to a closing double quote followed by a blank.
    if (at(pos) == '"' && alpha_kind(facode::trbase(f))) {
      int32_t q = pos + 1;
      while (q <= end && !(at(q) == '"' && at(q + 1) == ' ')) ++q;
      if (q > end) return status_of(f, pos);
      e = q + 1;
      item = std::string_view(buf() + pos - 1, static_cast<size_t>(e - pos));
    } else if (e >= end && gtline_piece_splits_field()) {
      // The item runs on in the next piece of the line: it is read whole,
      // so that its rest is not taken for the next field.
      const int32_t column = pos;
      if (!join_split_item(r, item, e)) return status_of(f, column);
      pos = 1;
      joined = true;
    }
    if (r.a.debug && r.a.record <= 1)
      units::write_line(r.a.debug_stream, "In RDDATA 2000" + kv::ffmt::list(f) + " [" + std::string(item) + "]");
    // a. The text filter.
    text_filter(f, item);
    // b. "!" moves the rest of the record to the next line.
    if (item == "!") {
      if (f == r.nread && !facode::incomplete) {
        r.rec(f) = kv::kMissing;
        r.done = f;
        return end_record(r);
      }
      line.blank_range(pos, kLineMax);
      reset_length();
      if (!next_line(r)) return cut_short(r);
      pos = 1;
      fresh = true;
      continue;
    }
    double v = 0;
    if (code_item(f, item, pos, r.a, v) == Coded::error) {
      // The message of a refused item reads it from the line, where a
      // joined one is put (as much as the line holds).
      if (joined) {
        const std::string whole(item.substr(0, kLineMax - 1));
        line.blank_range(1, kLineMax);
        line.put(1, whole);
        L() = static_cast<int32_t>(whole.size()) + 1;
        return status_of(f, 1);
      }
      return status_of(f, pos);
    }
    r.rec(f) = v;
    r.done = f;
    if (f >= r.nread) {
      count_surplus(r, e);
      return end_record(r);
    }
    pos = e;
  }
}

// The text of a fixed-column field when it stands for a missing value.
bool fixed_missing(std::string_view text, int32_t w, int32_t blank_mode, double& v, bool& other_na) {
  other_na = false;
  const std::string_view t = kv::rtrim(text);
  if (t.find_first_not_of(' ') == std::string_view::npos) {
    v = blank_mode == 0 ? 0.0 : kv::kMissing;
    return true;
  }
  if (text.find('*') != std::string_view::npos) return true;
  if (text.find("NA") == std::string_view::npos) return false;
  const bool ends_na = t.size() >= 3 && t.substr(t.size() - 3) == " NA";
  if (w == 2 || ends_na || t == "NA") return true;
  other_na = true;
  return false;
}

int32_t read_fixed(Reading& r) {
  std::array<char, 128> field{};
  for (int32_t f = 1; f <= r.nread; ++f) {
    const int32_t lines = workin::iform(2 * f - 1) / 10;
    const int32_t blank_mode = workin::iform(2 * f - 1) % 10;
    for (int32_t s = 0; s < lines; ++s)
      if (!next_line(r)) return cut_short(r);
    if (r.too_long) return line_too_long(r);
    const int32_t layout = workin::iform(2 * f);
    const int32_t c = layout / 10000;
    const int32_t w = std::min((layout / 100) % 100, 120);
    const int32_t d = layout % 100;
    const int32_t column = c + 1;
    // The field text is copied out, so the line keeps its columns for the next field.
    std::string_view text = line.sub(c + 1, c + w);
    std::memcpy(field.data(), text.data(), text.size());
    std::fill(field.begin() + static_cast<std::ptrdiff_t>(text.size()), field.begin() + w, ' ');
    int32_t n = w;
    r.rec(f) = kv::kMissing;
    double v = kv::kMissing;
    bool other_na = false;
    if (fixed_missing(std::string_view(field.data(), static_cast<size_t>(w)), w, blank_mode, v, other_na)) {
      r.rec(f) = v;
      r.done = f;
      continue;
    }
    const int32_t kind = facode::trbase(f);
    if (other_na && numeric_kind(kind)) {
      fill_missing(r, f);
      return status_of(f, column);
    }
    if (d > 0 && d < w && std::memchr(field.data(), '.', static_cast<size_t>(w)) == nullptr) {
      std::memmove(field.data() + (w - d) + 1, field.data() + (w - d), static_cast<size_t>(d));
      field[static_cast<size_t>(w - d)] = '.';
      n = w + 1;
    }
    std::string_view item = kv::trim(std::string_view(field.data(), static_cast<size_t>(n)));
    if (numeric_kind(kind)) {
      if (!read_real(item, v)) {
        fill_missing(r, f);
        return status_of(f, column);
      }
    } else {
      text_filter(f, item);
      if (code_item(f, item, column, r.a, v) == Coded::error) {
        fill_missing(r, f);
        return status_of(f, column);
      }
    }
    r.rec(f) = v;
    r.done = f;
  }
  return r.nread;
}

}  // namespace

bool insertstar(int32_t pos) {
  const int32_t n = std::min(L(), kLineMax);
  if (n >= kLineMax || pos < 1 || pos > n + 1) return false;
  std::memmove(buf() + pos, buf() + pos - 1, static_cast<size_t>(n - pos + 1));
  ch(pos) = '*';
  L() = n + 1;
  return true;
}

bool read_date_item(std::string_view t, int32_t kind, double& value) {
  // 1. The separator and the three parts.
  char sep = '/';
  size_t s1 = t.find('/');
  if (s1 == std::string_view::npos) {
    sep = ':';
    s1 = t.find(':');
  }
  if (s1 == std::string_view::npos) {
    sep = '-';
    s1 = t.find('-');
  }
  if (s1 == std::string_view::npos || s1 < 1) return false;
  const size_t s2 = t.find(sep, s1 + 1);
  if (s2 == std::string_view::npos || s2 < s1 + 2 || s2 + 1 >= t.size()) return false;
  int32_t a = 0;
  int32_t b = 0;
  int32_t c = 0;
  if (!read_int(t.substr(0, s1), a) || !read_int(t.substr(s2 + 1), c)) return false;
  const std::string_view middle = t.substr(s1 + 1, s2 - s1 - 1);
  if (middle.size() == 3) {
    constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const size_t p = kMonths.find(middle);
    b = p == std::string_view::npos ? 0 : static_cast<int32_t>(p + 1 + 2) / 3;
  } else if (!read_int(middle, b)) {
    return false;
  }
  // 3. A time.
  if (sep == ':') {
    value = (a * 60.0 + b) * 60.0 + c;
    if (a > 23 || b > 59 || c > 59) zkverror("Invalid TIME string " + std::string(t), errlev::kWarning);
    return true;
  }
  // 4. The order of the parts, reported per item.
  const std::string s(1, sep);
  int32_t day = 0;
  int32_t month = 0;
  int32_t year = 0;
  if (kind == -3) {
    month = a, day = b, year = c;
    zkverror("Using DATE format MM" + s + "DD" + s + "CCYY", errlev::kNotice);
  } else if (a < 32 || c > 31) {
    day = a, month = b, year = c;
    zkverror("Using DATE format DD" + s + "MM" + s + "CCYY", errlev::kNotice);
  } else {
    year = a, month = b, day = c;
    zkverror("Using DATE format CCYY" + s + "MM" + s + "DD", errlev::kNotice);
  }
  // 5. Validity; a day beyond the month's length is refused (every fourth
  // year counts as a leap year, 1900 included).
  if (month == 0) return false;
  if (year < 33) year += 100;
  if (year < 200) year += 1900;
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  static constexpr std::array<int32_t, 12> kLength{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year - 1900) % 4 == 0;
  const int32_t length = month == 2 ? (leap ? 29 : 28) : kLength[static_cast<size_t>(month - 1)];
  if (day > length) return false;
  // 6. The day number.
  int32_t dn = 365 * year - 693499 + monday::months(month) + day + (year - 1900) / 4;
  if (leap && month <= 2) dn -= 1;
  value = dn;
  return true;
}

namespace {

// Steps 1 and 2 of every call, before a line is taken.
void before_record(int32_t nread, RddataArgs& a) {
  a.extra = 0;
  a.surplus = 0;
  a.comma_item.clear();
  a.fault.clear();
  // 1. The end of the integer part of the sort index.
  if (facode::maxfll + a.reference - a.floor >= 1 && facode::maxfll + a.reference - a.floor <= a.sortindex.size())
    a.sortindex(facode::maxfll + a.reference - a.floor) = facode::maxfll;
  // 2. Before the first record: the index of the job's own labels.
  if (a.record <= 1) {
    if (a.debug)
      units::write_line(a.debug_stream, "In RDDATA" + kv::ffmt::list(facode::maxfll) +
                                            kv::ffmt::list(a.reference) + kv::ffmt::list(a.floor));
    index_job_labels(nread, a);
    if (a.debug)
      for (int32_t f = 1; f <= nread; ++f)
        if (facode::trbase(f) >= 1) {
          const kv::ListKey key(reord::fllkey, facode::trbase(f));
          units::write_line(a.debug_stream, " 2392:" + kv::ffmt::list(f) + kv::ffmt::list(key.first()) +
                                                kv::ffmt::list(key.count()) + kv::ffmt::list(key.sort()));
        }
  }
}

// Step 3 on: the line and its fields.
int32_t read_record(Reading& r) {
  // 3. The rest of a long physical line left by the previous record.
  if (facode::incomplete) facode::incomplete = false;
  if (!next_line(r)) return 0;
  if (workin::iform(2) > 0) return read_fixed(r);
  return read_free(r);
}

}  // namespace

int32_t rddata(int32_t& unit, kv::RealView record, int32_t nread, RddataArgs& a) {
  Reading r{unit, record, nread, a};
  before_record(nread, a);
  return read_record(r);
}

// ---------------------------------------------------------------------------
// Reading ahead.
// ---------------------------------------------------------------------------

struct ReadAhead {
  // A line of the current block: where it lies, its length in the reader's
  // line (facode::actuallineln) and what it is.
  enum Kind : uint8_t { record, blank, other };
  struct Line {
    uint32_t off = 0;
    uint32_t len = 0;
    int32_t ln = 0;
    Kind kind = other;
  };
  // A field's item: its column and length in the line; its value when read
  // here (ok), else it is coded as the line-by-line reader codes it.
  struct Item {
    double v = 0.0;
    uint64_t hash = 0;  // a label's hash_padded
    int16_t col = 0;
    int16_t len = 0;
    bool ok = false;
  };
  // The lines of a block in runs, one per thread, in file order.
  struct alignas(64) Part {  // one cache line each: the threads grow their own
    std::vector<Line> lines;
    std::vector<Item> items;  // nread per line
  };
  // A block: whole lines, then the start of the next one, and its lines.
  struct Block {
    std::vector<char> bytes;
    size_t filled = 0;       // bytes in use
    size_t whole = 0;        // bytes in whole lines
    bool file_done = false;  // the file has been read to its end with this block
    std::vector<Part> parts;
  };

  std::FILE* file = nullptr;
  int32_t nread = 0;
  std::vector<char> numeric;  // per field: its items are numbers (1), labels of a text list (2)
  int32_t lablength = 0;      // the width the labels are hashed at
  Block now;                  // the block whose lines are handed out
  size_t part = 0;            // the run and the line in it handed out next
  size_t next = 0;
  int64_t passed = 0;         // physical lines handed out or passed over
  int32_t skip = 0;           // lines the set-up read before the reader ahead
  bool fallen = false;        // the line-by-line reader has taken over
  int32_t shown = -1;         // extent of the text put in the line (-1: none yet)
  // With threads to spare, the block after `now` is read and cut on a
  // thread of its own while the lines of `now` are handed out.
  Block coming;
  std::thread reader;
  int64_t blocks = 0;  // blocks handed out so far

  ~ReadAhead() {
    wait();
    if (file != nullptr) std::fclose(file);
  }
  bool fill();
  void fall_back(int32_t unit);
  // The block after `from` into `to`: what `from` holds after its whole
  // lines, then the file's next bytes, cut into lines by `threads`.
  void read_after(const Block& from, Block& to, int threads);
  void wait() {
    if (reader.joinable()) reader.join();
  }
};

void ReadAheadClose::operator()(ReadAhead* r) const { delete r; }

namespace {

// Bytes read at a time: small enough that the block and its tables stay in
// cache and are reused from block to block (fresh memory costs a fault per
// page on its first write).
constexpr size_t kAheadBlock = size_t{512} << 10;
constexpr uint32_t kAheadLine = 999;             // longest line read ahead: shorter than a piece of gtline

// Characters of a line read ahead: printable ASCII and tabs, without those
// that the line reader or the cleaning gives a meaning ("!" "$" "#" quotes
// and commas).
struct PlainChars {
  std::array<bool, 256> ok{};
  constexpr PlainChars() {
    for (int c = 0x20; c <= 0x7e; ++c) ok[static_cast<size_t>(c)] = true;
    for (const char c : {'!', '$', '#', '"', '\'', ','}) ok[static_cast<unsigned char>(c)] = false;
    ok['\t'] = true;
  }
};
constexpr PlainChars kPlain;

bool blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// Cuts one line into the items of its nread fields and reads the numbers.
void parse_line(const char* p, ReadAhead::Line& l, int32_t nread, const char* numeric, int32_t lablength,
                ReadAhead::Item* it) {
  l.kind = ReadAhead::other;
  if (l.len > kAheadLine) return;
  const auto n = static_cast<int32_t>(l.len);
  int32_t last = 0;  // last character other than a blank (a tab counts)
  bool tab = false;
  for (int32_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (!kPlain.ok[static_cast<unsigned char>(c)]) return;
    tab |= c == '\t';
    if (c != ' ') last = i + 1;
  }
  if (last == 0) {
    l.kind = ReadAhead::blank;
    return;
  }
  if (tab) {
    bool any = false;
    for (int32_t i = 0; i < n && !any; ++i) any = !blank_or_tab(p[i]);
    if (!any) return;
  }
  // Lines that open statements of the line reader.
  const std::string_view text(p, static_cast<size_t>(n));
  if (text.starts_with("zir") || text.starts_with("ZIR") || text.starts_with("INCLUDE") ||
      text.starts_with("Include") || text.starts_with("include"))
    return;
  // The items; a run of asterisks alone is a missing value the cleaning
  // shortens, which is left to the line reader.
  int32_t f = 0;
  for (int32_t i = 0; i < n;) {
    while (i < n && blank_or_tab(p[i])) ++i;
    if (i >= n) break;
    int32_t e = i;
    bool stars = true;
    while (e < n && !blank_or_tab(p[e])) stars &= p[e++] == '*';
    if (stars && e - i >= 2) return;
    if (f < nread) {
      ReadAhead::Item& t = it[f];
      t.col = static_cast<int16_t>(i + 1);
      t.len = static_cast<int16_t>(e - i);
      t.ok = false;
      const std::string_view item(p + i, static_cast<size_t>(e - i));
      if (numeric[f] == 2) {
        t.hash = hash_padded(item.substr(0, std::min(item.size(), static_cast<size_t>(lablength))), lablength);
      } else if (numeric[f] != 0) {
        if (is_missing_item(item)) {
          t.v = kv::kMissing;
          t.ok = true;
        } else if (item.front() <= '9') {
          t.ok = read_real(item, t.v);
        }
      }
    }
    ++f;
    i = e;
  }
  // A line with items beyond its record's last field is the line reader's,
  // which reports them.
  if (f != nread) return;
  l.ln = last + 1;
  l.kind = ReadAhead::record;
}

}  // namespace

void ReadAhead::read_after(const Block& from, Block& to, int threads) {
  // What is left after the last whole line goes to the front (`to` may be
  // `from`).
  const size_t keep = from.filled - std::min(from.filled, from.whole);
  const bool done = from.file_done;
  if (to.bytes.size() < 2 * kAheadBlock) to.bytes.resize(2 * kAheadBlock);
  if (keep > 0) std::memmove(to.bytes.data(), from.bytes.data() + from.whole, keep);
  to.filled = keep;
  to.whole = 0;
  to.file_done = done;
  if (to.parts.size() != static_cast<size_t>(threads)) to.parts.resize(static_cast<size_t>(threads));
  for (Part& q : to.parts) {
    q.lines.clear();
    q.items.clear();
  }
  if (!to.file_done) {
    const size_t got = std::fread(to.bytes.data() + to.filled, 1, kAheadBlock, file);
    if (got < kAheadBlock) to.file_done = true;
    to.filled += got;
  }
  if (to.filled == 0) return;
  // The whole lines: up to the last newline, or to the end of the file.
  const char* block = to.bytes.data();
  const void* last = memrchr(block, '\n', to.filled);
  const size_t whole = to.file_done ? to.filled
                                    : (last == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(last) - block) + 1);
  to.whole = whole;
  if (whole == 0) {
    // A line longer than a block is not read ahead.
    to.parts[0].lines.push_back(Line{0, static_cast<uint32_t>(to.filled), 0, other});
    to.whole = to.filled;
    return;
  }
  // The lines cut into runs, one per thread, each starting after a newline.
  const int nth = static_cast<int>(std::clamp<size_t>(whole / (size_t{16} << 10), 1, to.parts.size()));
  std::vector<size_t> cut(static_cast<size_t>(nth) + 1, whole);
  cut[0] = 0;
  for (int t = 1; t < nth; ++t) {
    const size_t from_at = std::max(cut[static_cast<size_t>(t - 1)], whole / static_cast<size_t>(nth) * static_cast<size_t>(t));
    const void* nl = from_at < whole ? std::memchr(block + from_at, '\n', whole - from_at) : nullptr;
    cut[static_cast<size_t>(t)] = nl == nullptr ? whole : static_cast<size_t>(static_cast<const char*>(nl) - block) + 1;
  }
  const int32_t nr = nread;
  const char* num = numeric.data();
#pragma omp parallel for schedule(static, 1) num_threads(nth) if (nth > 1)
  for (int t = 0; t < nth; ++t) {
    Part& q = to.parts[static_cast<size_t>(t)];
    const size_t end = cut[static_cast<size_t>(t) + 1];
    std::vector<Line> lines = std::move(q.lines);
    std::vector<Item> items = std::move(q.items);
    // The tables keep their room from block to block: after the first
    // block they seldom grow.
    for (size_t at = cut[static_cast<size_t>(t)]; at < end;) {
      const void* nl = std::memchr(block + at, '\n', end - at);
      const size_t stop = nl == nullptr ? end : static_cast<size_t>(static_cast<const char*>(nl) - block);
      Line l{static_cast<uint32_t>(at), static_cast<uint32_t>(stop - at), 0, other};
      items.resize(items.size() + static_cast<size_t>(nr));
      parse_line(block + at, l, nr, num, lablength, items.data() + items.size() - static_cast<size_t>(nr));
      lines.push_back(l);
      at = stop + 1;
    }
    q.lines = std::move(lines);
    q.items = std::move(items);
  }
}

// The next block of lines: false when the file has no more.
bool ReadAhead::fill() {
  const int threads = std::max(omp_get_max_threads(), 1);
  part = 0;
  next = 0;
  if (reader.joinable()) {
    // Read on its thread while the last block was handed out.
    reader.join();
    std::swap(now, coming);
  } else {
    read_after(now, now, threads);
  }
  if (now.filled == 0) return false;
  // The block after this one, on a thread of its own, cut by the threads
  // but one (the caller hands the lines of this one out meanwhile); from
  // the third block on, so that a file of a few blocks is read as before
  // (its threads are better used on each block in turn).
  if (threads >= 2 && ++blocks >= 3 && !now.file_done && now.whole > 0)
    reader = std::thread([this, threads] { read_after(now, coming, threads - 1); });
  return true;
}

// The stream is moved past the lines handed out, for the line reader.
void ReadAhead::fall_back(int32_t unit) {
  wait();
  std::string skipped;
  for (int64_t k = 0; k < passed; ++k)
    if (units::read_line(unit, skipped) != 0) break;
  fallen = true;
  std::fclose(file);
  file = nullptr;
  now = Block{};
  coming = Block{};
}

void rddata_hand_over(ReadAhead& ahead, int32_t unit) {
  if (!ahead.fallen) ahead.fall_back(unit);
}

ReadAheadPtr rddata_read_ahead(const std::string& path, int32_t skip, int32_t unit, int32_t nread,
                               const RddataArgs& a) {
  if (unit == units::kJob || unit == units::kInclude || nread < 1 || nread > kSkipFields) return nullptr;
  if (workin::iform(2) > 0 || workin::csv != 0 || merging() || workin::extendp >= 1 || a.debug ||
      facode::incomplete || gtline_tracing() || (facode::part > 0 && facode::part != facode::dopart))
    return nullptr;
  std::vector<char> numeric(static_cast<size_t>(nread));
  for (int32_t f = 1; f <= nread; ++f) {
    const int32_t kind = facode::trbase(f);
    if (facode::rgmstr(f) != 0 || kind == -2 || kind == -3) return nullptr;
    numeric[static_cast<size_t>(f - 1)] = numeric_kind(kind) ? 1 : (alpha_kind(kind) ? 2 : 0);
  }
  // Only a regular file can be read twice (a pipe would lose what it hands here).
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  // Past the lines the set-up has read.
  for (int32_t k = 0; k < skip;) {
    const int c = std::getc(file);
    if (c == EOF) break;
    if (c == '\n') ++k;
  }
  ReadAheadPtr r(new ReadAhead);
  r->file = file;
  r->nread = nread;
  r->numeric = std::move(numeric);
  r->lablength = facode::lablength;
  r->skip = skip;
  return r;
}

int32_t rddata(ReadAhead& ra, int32_t& unit, kv::RealView record, int32_t nread, RddataArgs& a) {
  if (ra.fallen || nread != ra.nread) {
    if (!ra.fallen) ra.fall_back(unit);
    return rddata(unit, record, nread, a);
  }
  Reading r{unit, record, nread, a};
  before_record(nread, a);
  // The next line that holds a record; blank lines are passed over as the
  // line reader passes them.
  for (;;) {
    while (ra.part < ra.now.parts.size() && ra.next == ra.now.parts[ra.part].lines.size()) {
      ++ra.part;
      ra.next = 0;
    }
    if (ra.part == ra.now.parts.size() && !ra.fill()) return 0;
    if (ra.next == ra.now.parts[ra.part].lines.size()) continue;
    const ReadAhead::Line& l = ra.now.parts[ra.part].lines[ra.next];
    if (l.kind == ReadAhead::blank) {
      ++ra.next;
      ++ra.passed;
      continue;
    }
    if (l.kind == ReadAhead::other) {
      ra.fall_back(unit);
      return read_record(r);
    }
    break;
  }
  const ReadAhead::Part& q = ra.now.parts[ra.part];
  const ReadAhead::Line& l = q.lines[ra.next];
  const ReadAhead::Item* it = q.items.data() + ra.next * static_cast<size_t>(nread);
  ++ra.next;
  ++ra.passed;
  // The line as the line reader hands it out (tabs become blanks in the
  // cleaning), blank after its text.
  ++facode::lcount;
  if (ra.shown < 0) line.clear();
  char* b = buf();
  const char* p = ra.now.bytes.data() + l.off;
  const auto n = static_cast<int32_t>(l.len);
  for (int32_t i = 0; i < n; ++i) b[i] = p[i] == '\t' ? ' ' : p[i];
  if (ra.shown > n) std::memset(b + n, ' ', static_cast<size_t>(ra.shown - n));
  ra.shown = n;
  L() = l.ln;
  facode::alphacode = false;
  facode::mmatch(5) = r.unit;
  // The hash slots of the labels asked for (as prefetch_labels does, from
  // the hashes found ahead).
  if (r.a.hashes) {
    const LabelHashes& h = *r.a.hashes;
    for (int32_t f = 1; f <= nread; ++f)
      if (ra.numeric[static_cast<size_t>(f - 1)] == 2)
        prefetch_slot(h, facode::trbase(f), [&] { return it[f - 1].hash; });
  }
  // The fields, as read_free takes the items of a line that needs no cleaning.
  ahead_line = {unit, ra.skip + ra.passed};
  for (int32_t f = 1; f <= nread; ++f) {
    const ReadAhead::Item& t = it[f - 1];
    const std::string_view item(buf() + t.col - 1, static_cast<size_t>(t.len));
    text_filter(f, item);
    double v = 0;
    Coded coded = Coded::ok;
    if (t.ok) {
      v = t.v;
    } else {
      const KnownHash known{item.data(), std::min(item.size(), static_cast<size_t>(ra.lablength)), ra.lablength,
                            t.hash};
      coded = code_item(f, item, t.col, r.a, v, ra.numeric[static_cast<size_t>(f - 1)] == 2 ? &known : nullptr);
    }
    if (coded == Coded::error) {
      // A record that fails leaves the stream after its line, as the line
      // reader leaves it: the report of the failure may read on.
      ahead_line = {};
      const int32_t col = t.col;
      ra.fall_back(unit);
      return status_of(f, col);
    }
    r.rec(f) = v;
    r.done = f;
  }
  ahead_line = {};
  return end_record(r);
}
