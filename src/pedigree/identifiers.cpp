// The identifier table: reading and coding identifiers (aipack), the sorted
// index behind the look-ups, the text of an identity (aipstr), the identity
// of a numeric data value (pdcode) and the upper-casing of a first word
// (toupcase).  See identifiers.h for the layout of the caller's arrays.
//
// Before: the caller has sized the value table, the index and the counters
// (count 0, label words 0, label base = directory capacity for a new table).
// After: each call leaves the arrays in the layout of identifiers.h, the
// finishing call with the whole index sorted and the label words directly
// behind the directory; messages go to the listing (stream 7).
#include "pedigree/identifiers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/blocks/pedalfsize.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"

namespace {

constexpr int32_t kMaxKeyWords = 64;

// Words of a key, in key order: kind 1 one word, kind 2 (low, high), a label
// its packed words.
struct KeyRef {
  const int32_t* w = nullptr;
  int32_t len = 0;
};

// Signed word by word over the shorter key, then the shorter key first.
int compare(KeyRef a, KeyRef b) {
  const int32_t m = std::min(a.len, b.len);
  for (int32_t i = 0; i < m; ++i)
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
  return a.len < b.len ? -1 : (a.len > b.len ? 1 : 0);
}

// The caller's arrays as one call sees them.
struct Table {
  kv::IntView values;
  kv::IntView index;
  int32_t kind;
  int32_t base;

  bool labels() const { return kind >= 3; }

  // The key of identity j.
  KeyRef stored(int32_t j) const {
    if (kind == 2) return {&values(2 * int64_t{j} - 1), 2};
    if (!labels()) return {&values(j), 1};
    const int32_t dir = values(j);
    const int64_t at = int64_t{base} + dir / 128 + 1;
    const int32_t nw = dir % 128;
#if defined(KV_CHECK_BOUNDS)
    (void)values(at + nw - 1);
#endif
    return {&values(at), nw};
  }
  bool less(int32_t a, int32_t b) const { return compare(stored(a), stored(b)) < 0; }
};

uint64_t hash_of(KeyRef k) {
  uint64_t h = 0x9E3779B97F4A7C15ull * uint64_t(k.len + 1);
  for (int32_t i = 0; i < k.len; ++i) {
    h = (h ^ uint64_t(uint32_t(k.w[i]))) * 0xff51afd7ed558ccdull;
    h ^= h >> 29;
  }
  return h;
}

// Position among index entries 1..s of the identity with this key; 0 when
// there is none.
int32_t block_search(const Table& t, KeyRef key, int32_t s) {
  int32_t lo = 1, hi = s;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int32_t j = t.index(mid);
    const int c = compare(key, t.stored(j));
    if (c == 0) return j;
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return 0;
}

// Merges the sorted tail, index entries s+1..s+n (n <= 17), into the sorted
// block 1..s, from the top: the buffered entries are placed from the largest
// down, each above the run of block entries larger than it, which moves up.
void merge_tail(const Table& t, int32_t s, int32_t n) {
  int32_t buf[kv::kIdMergeRun];
  for (int32_t k = 1; k <= n; ++k) buf[k - 1] = t.index(s + k);
  int32_t top = s;  // block entries 1..top are not yet placed
  for (int32_t k = n; k >= 1; --k) {
    const int32_t e = buf[k - 1];
    int32_t lo = 1, hi = top;  // first block entry larger than e
    while (lo <= hi) {
      const int32_t mid = lo + (hi - lo) / 2;
      if (t.less(e, t.index(mid)))
        hi = mid - 1;
      else
        lo = mid + 1;
    }
    if (top >= lo) std::memmove(&t.index(lo + k), &t.index(lo), size_t(top - lo + 1) * sizeof(int32_t));
    t.index(lo + k - 1) = e;
    top = lo - 1;
  }
}

// aipack::sortp after the insertion of identity `count`: places it in the
// tail, and merges a tail of 17 into the block.
void sortp(const Table& t, int32_t count) {
  const int32_t s = kv::kIdMergeRun * ((count - 1) / kv::kIdMergeRun);
  if (count > s + 1) {
    const int32_t e = t.index(count);
    int32_t pos = count;
    while (pos > s + 1 && t.less(e, t.index(pos - 1))) {
      t.index(pos) = t.index(pos - 1);
      --pos;
    }
    t.index(pos) = e;
  }
  if (count - s == kv::kIdMergeRun && s > 0) merge_tail(t, s, kv::kIdMergeRun);
}

bool blank(char c) { return c == ' '; }

}  // namespace

// The accelerator's hash: open addressing over identity numbers, the keys
// read back from the table itself.
namespace kv {

struct IdTableAccess {
  static int32_t find(IdAccelerator& a, const Table& t, KeyRef key) {
    if (a.slots_.empty()) return 0;
    const size_t mask = a.slots_.size() - 1;
    for (size_t h = hash_of(key) & mask;; h = (h + 1) & mask) {
      const int32_t j = a.slots_[h];
      if (j == 0) return 0;
      if (compare(key, t.stored(j)) == 0) return j;
    }
  }
  // The accelerator holds every identity of a table of count identities
  // only when it has served the table from its first insertion on.
  static bool serves(const IdAccelerator* a, int32_t count) { return a != nullptr && a->used_ == count; }
  static void put(IdAccelerator& a, KeyRef key, int32_t j) {
    const size_t mask = a.slots_.size() - 1;
    size_t h = hash_of(key) & mask;
    while (a.slots_[h] != 0) h = (h + 1) & mask;
    a.slots_[h] = j;
  }
  // Adds identity j (already stored in the table).
  static void insert(IdAccelerator& a, const Table& t, int32_t j) {
    if (size_t(a.used_ + 1) * 2 > a.slots_.size()) {
      std::vector<int32_t> old;
      old.swap(a.slots_);
      a.slots_.assign(std::max<size_t>(64, old.size() * 2), 0);
      for (int32_t e : old)
        if (e != 0) put(a, t.stored(e), e);
    }
    put(a, t.stored(j), j);
    ++a.used_;
  }
};

IdAccelerator::IdAccelerator(int64_t expected) {
  size_t n = 64;
  while (int64_t(n) < 2 * expected + 2) n *= 2;
  slots_.assign(n, 0);
}

void IdAccelerator::clear() {
  std::fill(slots_.begin(), slots_.end(), 0);
  used_ = 0;
}

}  // namespace kv

void aipack(std::span<char> text, kv::IntView values, int32_t& words_used, int32_t& kind, int32_t& id,
            int32_t base, kv::IntView index, int32_t& count, int32_t& is_new, int32_t& control,
            kv::IdAccelerator* accel) {
  const Table t{values, index, kind, base};
  if (!kv::IdTableAccess::serves(accel, count)) accel = nullptr;

  // Finishing: the tail merged (or, behind an accelerator, the whole index
  // sorted), and the label words moved down behind the directory.
  if (control == -1) {
    const int32_t n = count;
    if (accel != nullptr && n > 1) {
      std::sort(&index(1), &index(1) + n, [&](int32_t a, int32_t b) { return t.less(a, b); });
    } else if (accel == nullptr) {
      const int32_t s = kv::kIdMergeRun * (n / kv::kIdMergeRun);
      if (s > 0 && s < n) merge_tail(t, s, n - s);
    }
    if (t.labels()) {
      const int32_t used = words_used;
      kind = std::max(3, used);
      if (used > 0 && base != n)
        std::memmove(&values(int64_t{n} + 1), &values(int64_t{base} + 1), size_t(used) * sizeof(int32_t));
    }
    return;
  }

  id = 0;
  is_new = 0;
  const int32_t len = static_cast<int32_t>(std::min<size_t>(text.size(), kv::kIdText));
  auto ch = [&](int32_t p) { return p <= len ? text[size_t(p - 1)] : ' '; };
  auto put = [&](int32_t p, char c) {
    if (p <= len) text[size_t(p - 1)] = c;
  };

  // 1-3. The first non-blank character; a quoted identifier has its blanks
  // turned into "_" and its quotes blanked, and the scan starts again.
  int32_t p = 1;
  for (;;) {
    while (p <= len && blank(ch(p))) ++p;
    if (p > len) return;  // all blank: the counters stay untouched
    const char q = ch(p);
    if (q != '"' && q != '\'') break;
    int32_t e = p + 1;
    while (e <= len && ch(e) != q) ++e;
    if (e <= len) {
      for (int32_t i = p + 1; i < e; ++i)
        if (blank(ch(i))) put(i, '_');
      put(e, ' ');
    }
    put(p, ' ');
  }

  // 4. The identifier ends at the first blank, or at a comma before it.
  int32_t b = p + 1;
  while (b <= len && !blank(ch(b))) ++b;
  for (int32_t c = p + 1; c < b; ++c)
    if (ch(c) == ',') {
      put(c, ' ');
      b = c;
      break;
    }

  // 5. Unknown parents.
  const int32_t n = b - p;
  if (n == 1 && (ch(p) == '0' || ch(p) == '*' || ch(p) == '.')) return;
  if (n == 2 && ch(p) == 'N' && ch(p + 1) == 'A') return;

  // The key.
  int32_t kw[kMaxKeyWords];
  KeyRef key{kw, 0};
  if (!t.labels()) {
    // Digits only, within the range of the kind (a longer number would wrap
    // and merge distinct animals, so it is refused like any other text).
    const uint64_t limit = kind == 2 ? uint64_t(INT64_MAX) : uint64_t(INT32_MAX);
    uint64_t v = 0;
    bool ok = true;
    int32_t i = p;
    for (; i < b; ++i) {
      const char c = ch(i);
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const uint64_t d = uint64_t(c - '0');
      if (v > (limit - d) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + d;
    }
    if (!ok) {
      if (kind == 1 && count <= 3) {
        kind = kv::kIdRestartAlpha;
        return;
      }
      std::string shown;
      for (int32_t j = p; j <= std::min(b, kv::kIdText); ++j) shown += ch(j);
      kv::units::write_line(kv::units::kListing, kv::ffmt::list("Invalid INTEGER Identifier: " + shown));
      ++control;
      return;
    }
    if (kind == 2) {
      kw[0] = static_cast<int32_t>(uint32_t(v & 0xffffffffu));
      kw[1] = static_cast<int32_t>(uint32_t(v >> 32));
      key.len = 2;
    } else {
      kw[0] = static_cast<int32_t>(v);
      key.len = 1;
    }
  } else {
    // Four unsigned bytes a word, the first most significant; bytes below
    // 33 become "!", the last word is padded with blanks.
    uint32_t w = 0;
    int32_t inword = 0;
    for (int32_t i = p; i < b; ++i) {
      uint32_t c = static_cast<unsigned char>(ch(i));
      if (c < 33) c = 33;
      w = (w << 8) | c;
      if (++inword == 4) {
        kw[key.len++] = static_cast<int32_t>(w);
        w = 0;
        inword = 0;
      }
    }
    if (inword > 0) {
      for (; inword < 4; ++inword) w = (w << 8) | uint32_t(' ');
      kw[key.len++] = static_cast<int32_t>(w);
    }
  }

  // Look-up.  A finished table (count equal to the label base) is searched
  // whole and never extended.
  const int32_t have = count;
  if (have == base) {
    const int32_t j = accel != nullptr ? kv::IdTableAccess::find(*accel, t, key) : block_search(t, key, have);
    if (j != 0)
      id = j;
    else
      ++control;
    return;
  }
  if (accel != nullptr) {
    const int32_t j = kv::IdTableAccess::find(*accel, t, key);
    if (j != 0) {
      id = j;
      return;
    }
  } else if (have > 0) {
    const int32_t s = kv::kIdMergeRun * (have / kv::kIdMergeRun);
    for (int32_t j = s + 1; j <= have; ++j)
      if (compare(key, t.stored(j)) == 0) {
        id = j;
        return;
      }
    if (s > 0) {
      const int32_t j = block_search(t, key, s);
      if (j != 0) {
        id = j;
        return;
      }
    }
  }

  // Insertion.
  if (t.labels() && int64_t{words_used} + key.len > kv::kIdMaxLabelWords) {
    kv::units::write_line(kv::units::kListing,
                          kv::ffmt::list("Identifier table full: labels take more than " +
                                         std::to_string(kv::kIdMaxLabelWords) + " words"));
    ++control;
    return;
  }
  const int32_t c = have + 1;
  count = c;
  id = c;
  is_new = -1;
  index(c) = c;
  if (kind == 2) {
    values(2 * int64_t{c} - 1) = kw[0];
    values(2 * int64_t{c}) = kw[1];
  } else if (!t.labels()) {
    values(c) = kw[0];
  } else {
    const int32_t used = words_used;
    values(c) = used * 128 + key.len;
    for (int32_t i = 0; i < key.len; ++i) values(int64_t{base} + used + 1 + i) = kw[i];
    words_used = used + key.len;
  }
  if (accel != nullptr)
    kv::IdTableAccess::insert(*accel, t, c);
  else
    sortp(t, c);
}

std::string aipstr(kv::IntView values, int32_t& len, int32_t i, int32_t kind) {
  std::string out(size_t(kv::kIdText), ' ');
  auto place = [&](const std::string& s) {
    out.replace(0, std::min(s.size(), out.size()), s, 0, out.size());
  };
  if (i > pedalfsize::numids) {
    place("Extra_" + std::to_string(int64_t{i} - kind));
    len = 10;
  } else if (i < 1) {
    out[0] = '0';
    len = 4;
  } else if (kind == 1) {
    place(kv::ffmt::I(values(i), 12));
    len = 12;
  } else if (kind == 2) {
    const uint64_t lo = uint32_t(values(2 * int64_t{i} - 1));
    const uint64_t hi = uint32_t(values(2 * int64_t{i}));
    place(kv::ffmt::I(static_cast<int64_t>((hi << 32) | lo), 16));
    len = 16;
  } else {
    const int32_t dir = values(i);
    // A directory entry that does not describe words of this table (a table
    // passed at the wrong place) gives no text rather than a write past it.
    const int32_t nw = dir < 0 ? 0 : std::min<int32_t>(dir % 128, kv::kIdText / 4);
    const int64_t at = int64_t{kind} + (dir < 0 ? 0 : dir / 128) + 1;
    if (at < 1 || at + nw - 1 > values.size()) {
      len = 0;
      return out;
    }
    for (int32_t k = 0; k < nw; ++k) {
      const uint32_t w = uint32_t(values(at + k));
      for (int32_t b = 0; b < 4; ++b) {
        const unsigned char c = static_cast<unsigned char>(w >> (8 * (3 - b)));
        out[size_t(4 * k + b)] = c < 32 ? ' ' : static_cast<char>(c);
      }
    }
    len = 4 * nw;
  }
  return out;
}

int32_t pdcode(double value, kv::IntView values, int32_t kind, int32_t, kv::IntView index, int32_t& n,
               int32_t& flag, int32_t& control) {
  if (value == kv::kMissing) {
    flag = 0;
    return 0;
  }
  flag = -1;
  // The whole range of the kind: a kind-1 table holds identifiers up to
  // 2^31 - 1, the others up to 2^63 - 1.
  const double t = std::trunc(value);
  const double limit = kind == 1 ? 2147483647.0 : 9223372036854775807.0;
  if (!(std::fabs(t) <= limit) || std::fabs(t) >= 9223372036854775808.0) return 0;
  char text[kv::kIdText];
  std::memset(text, ' ', sizeof text);
  const std::string digits = fmt::format("{:>15}", static_cast<int64_t>(t));
  std::memcpy(text, digits.data(), digits.size());
  int32_t k = kind, id = 0;
  aipack(std::span<char>(text, sizeof text), values, n, k, id, n, index, n, flag, control);
  return id;
}

int32_t toupcase(std::span<char> text) {
  const int32_t len = static_cast<int32_t>(std::min<size_t>(text.size(), kv::kIdText));
  for (int32_t p = 1; p <= len; ++p) {
    char& c = text[size_t(p - 1)];
    if (c == ' ') return p;
    // Bytes from 128 up belong to multi-byte characters and stay as they are.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 97 && u < 128) c = static_cast<char>(u - 32);
  }
  return len < kv::kIdText ? len + 1 : kv::kIdText + 1;
}
