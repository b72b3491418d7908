// The identifier table against a reference made in the test: identity
// numbers in order of first appearance, the sorted index after each
// insertion (block and tail) and when finished, equal to std::sort in key
// order over keys packed here independently; the edge cases of reading an
// identifier; the range of integer identifiers, bytes of 128 and above, and
// pdcode over the whole range of a kind.
#include "pedigree/identifiers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/blocks/pedalfsize.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;

// A table in the caller's arrays, as the pedigree reader sizes one.
struct Ids {
  int32_t kind;
  int32_t base;  // directory capacity while building
  std::vector<int32_t> values, index;
  int32_t count = 0, words = 0, control = 0;
  bool finished = false;
  kv::IdAccelerator* accel = nullptr;
  std::string text;  // the caller's text after the last call
  int32_t is_new = 0;
  int32_t finished_kind = 0;  // the kind the finishing call left

  explicit Ids(int32_t k, int32_t capacity = 64)
      : kind(k),
        base(2 * capacity),
        values(size_t(2 * capacity + 64 * capacity), -9),
        index(size_t(capacity), -9) {}

  kv::IntView V() { return {values.data(), int64_t(values.size()), "values"}; }
  kv::IntView I() { return {index.data(), int64_t(index.size()), "index"}; }

  int32_t code(const std::string& s) {
    text = s;
    text.resize(256, ' ');
    int32_t id = -1;
    if (finished)
      aipack(std::span<char>(text), V(), count, kind, id, count, I(), count, is_new, control, accel);
    else
      aipack(std::span<char>(text), V(), words, kind, id, base, I(), count, is_new, control, accel);
    return id;
  }
  void finish() {
    std::string blank(256, ' ');
    int32_t id = 0, fin = -1;
    aipack(std::span<char>(blank), V(), words, kind, id, base, I(), count, is_new, fin, accel);
    finished = true;
    finished_kind = kind;
    if (kind >= 3) kind = count;  // as the pedigree reader does
  }
  std::string str(int32_t i, int32_t* len = nullptr) {
    int32_t l = 0;
    const std::string s = aipstr(V(), l, i, kind);
    if (len != nullptr) *len = l;
    return s.substr(0, size_t(l));
  }
};

// Reference keys, packed here: kind 1 the value, kind 2 (low, high) as
// signed words, labels four unsigned bytes a word, the first most
// significant, bytes below 33 as 33, the last word padded with blanks.
using RefKey = std::vector<int32_t>;

RefKey ref_key(int kind, const std::string& id) {
  if (kind == 1) return {int32_t(std::stol(id))};
  if (kind == 2) {
    const uint64_t v = std::stoull(id);
    return {int32_t(uint32_t(v)), int32_t(uint32_t(v >> 32))};
  }
  RefKey k;
  for (size_t i = 0; i < id.size(); i += 4) {
    uint32_t w = 0;
    for (size_t j = i; j < i + 4; ++j) {
      uint32_t c = j < id.size() ? static_cast<unsigned char>(id[j]) : 32u;
      if (j < id.size() && c < 33) c = 33;
      w = w * 256 + c;
    }
    k.push_back(int32_t(w));
  }
  return k;
}

std::string random_id(int kind, std::mt19937_64& rng) {
  if (kind == 1) return std::to_string(rng() % 2147483648ull);
  if (kind == 2) return std::to_string(rng() >> (1 + rng() % 16));  // up to 2^63 - 1
  // Printable ASCII (no blank, quote or comma), a tab, and UTF-8 bytes.
  static const std::string pool =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.#/\t\xc3\xa9\xc3\xbc\xe2\x82\xac";
  std::string s(1 + rng() % 14, ' ');
  for (char& c : s) c = pool[rng() % pool.size()];
  return s;
}

bool unknown_parent(const std::string& s) { return s == "0" || s == "*" || s == "." || s == "NA"; }

// Entries 1..S in key order, S = 17 floor(count/17), and the tail sorted
// among itself.
void expect_index_invariant(Ids& t, const std::map<int32_t, RefKey>& key_of, const char* what) {
  const int32_t n = t.count, s = 17 * (n / 17);
  auto sorted = [&](int32_t lo, int32_t hi) {
    std::vector<int32_t> ids;
    for (int32_t j = lo; j <= hi; ++j) ids.push_back(j);
    std::sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) { return key_of.at(a) < key_of.at(b); });
    return ids;
  };
  const std::vector<int32_t> block = sorted(1, s), tail = sorted(s + 1, n);
  std::vector<int32_t> want = block;
  want.insert(want.end(), tail.begin(), tail.end());
  ASSERT_EQ(std::vector<int32_t>(t.index.begin(), t.index.begin() + n), want) << what << " count " << n;
}

TEST(Identifiers, IdentitiesAndIndexAgainstSortedKeys) {
  for (int kind : {1, 2, 3}) {
    std::mt19937_64 rng(77u + unsigned(kind));
    // 2000 distinct identifiers, each met a second time somewhere later.
    std::vector<std::string> distinct;
    std::map<RefKey, int> seen;
    while (distinct.size() < 2000) {
      const std::string s = random_id(kind, rng);
      if (unknown_parent(s) || !seen.emplace(ref_key(kind, s), 0).second) continue;
      distinct.push_back(s);
    }
    std::vector<std::string> stream;
    for (size_t i = 0; i < distinct.size(); ++i) {
      stream.push_back(distinct[i]);
      if (i % 4 == 3) stream.push_back(distinct[rng() % (i + 1)]);
    }

    // Finishing a table of 16, 17, 18 and 40 identities sorts it whole (the
    // last: a block of 34 and a tail of 6).
    for (int32_t n : {16, 17, 18, 40}) {
      Ids small(kind);
      std::vector<RefKey> keys;
      for (int32_t j = 0; j < n; ++j) {
        small.code(distinct[size_t(j)]);
        keys.push_back(ref_key(kind, distinct[size_t(j)]));
      }
      small.finish();
      std::vector<int32_t> want(static_cast<size_t>(n));
      for (int32_t j = 1; j <= n; ++j) want[size_t(j - 1)] = j;
      std::sort(want.begin(), want.end(),
                [&](int32_t a, int32_t b) { return keys[size_t(a - 1)] < keys[size_t(b - 1)]; });
      EXPECT_EQ(std::vector<int32_t>(small.index.begin(), small.index.begin() + n), want) << kind << " " << n;
    }

    Ids plain(kind, 2100);
    kv::IdAccelerator hash(100);
    Ids fast(kind, 2100);
    fast.accel = &hash;
    std::map<RefKey, int32_t> id_of;
    std::map<int32_t, RefKey> key_of;
    for (const std::string& s : stream) {
      const RefKey k = ref_key(kind, s);
      const bool first = !id_of.count(k);
      if (first) {
        const int32_t next = int32_t(id_of.size()) + 1;
        id_of[k] = next;
        key_of[next] = k;
      }
      const int32_t got = plain.code(s);
      ASSERT_EQ(got, id_of[k]) << kind << " " << s;
      EXPECT_EQ(plain.is_new, first ? -1 : 0);
      ASSERT_EQ(fast.code(s), got);
      EXPECT_EQ(fast.is_new, plain.is_new);
      if (first && (plain.count <= 40 || plain.count % 17 <= 1))
        expect_index_invariant(plain, key_of, "building");
    }
    EXPECT_EQ(plain.control, 0);
    EXPECT_EQ(fast.words, plain.words);

    plain.finish();
    fast.finish();
    std::vector<int32_t> want(2000);
    for (int32_t j = 1; j <= 2000; ++j) want[size_t(j - 1)] = j;
    std::sort(want.begin(), want.end(), [&](int32_t a, int32_t b) { return key_of[a] < key_of[b]; });
    EXPECT_EQ(std::vector<int32_t>(plain.index.begin(), plain.index.begin() + 2000), want) << kind;
    EXPECT_EQ(fast.index, plain.index) << kind;
    EXPECT_EQ(fast.kind, plain.kind);
    // The value tables agree up to the directory and the moved label words.
    const size_t used = kind == 2 ? 4000 : size_t(2000 + (kind >= 3 ? plain.words : 0));
    EXPECT_TRUE(std::equal(plain.values.begin(), plain.values.begin() + used, fast.values.begin())) << kind;

    // Every identifier is found again in the finished table, and comes back
    // as its text.
    pedalfsize::numids = 2000;
    for (const std::string& s : distinct) {
      const int32_t id = plain.code(s);
      ASSERT_EQ(id, id_of[ref_key(kind, s)]);
      EXPECT_EQ(fast.code(s), id);
      int32_t len = 0;
      const std::string back = plain.str(id, &len);
      if (kind >= 3) {
        std::string shown = s;
        std::replace_if(
            shown.begin(), shown.end(), [](char c) { return c == '\t'; }, '!');
        EXPECT_EQ(back.substr(0, shown.size()), shown);
        EXPECT_EQ(len, 4 * int32_t((s.size() + 3) / 4));
      } else if (s.size() > size_t(len)) {
        EXPECT_EQ(back, std::string(size_t(len), '*'));
      } else {
        EXPECT_EQ(back.find_first_not_of(' '), size_t(len) - s.size()) << back;
        EXPECT_EQ(back.substr(size_t(len) - s.size()), s);
      }
    }
    EXPECT_EQ(plain.control, 0);
    EXPECT_EQ(plain.count, 2000);
    pedalfsize::numids = 0;
  }
}

class IdEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    units::attach_memory(units::kListing);
    pedalfsize::numids = 1000;
  }
  void TearDown() override {
    units::detach_memory(units::kListing);
    pedalfsize::numids = 0;
  }
  std::string listing() { return units::take_memory(units::kListing); }
};

TEST_F(IdEdges, UnknownParentsBlanksQuotesAndCommas) {
  for (int kind : {1, 2, 3}) {
    Ids t(kind);
    t.code("7");
    for (const std::string s : {"0", "*", ".", "NA", "  0  ", "", "  NA,1"}) {
      EXPECT_EQ(t.code(s), 0) << kind << " '" << s << "'";
      EXPECT_EQ(t.count, 1);
      EXPECT_EQ(t.words, kind >= 3 ? 1 : 0);
      EXPECT_EQ(t.control, 0);
      EXPECT_EQ(t.is_new, 0);
    }
  }
  Ids k1(1);
  EXPECT_EQ(k1.code("00"), 1);
  EXPECT_EQ(k1.values[0], 0);
  EXPECT_EQ(k1.code("0000"), 1);  // the same value

  Ids lab(3);
  EXPECT_EQ(lab.code("  \"AB CD\" X"), 1);
  EXPECT_EQ(lab.text.substr(0, 11), "   AB_CD  X");
  EXPECT_EQ(lab.code("AB_CD"), 1);
  EXPECT_EQ(lab.code("'P Q"), 2);  // a quote without partner is blanked
  EXPECT_EQ(lab.code("P"), 2);

  EXPECT_EQ(k1.code("123,456"), 2);
  EXPECT_EQ(k1.values[1], 123);
  EXPECT_EQ(k1.text.substr(0, 8), "123 456 ");
  EXPECT_EQ(listing(), "");
}

TEST_F(IdEdges, InvalidIntegerIdentifiers) {
  struct Case {
    int kind;
    int stored;
    const char* text;
    int32_t kind_after;
    const char* line;
  };
  const Case cases[] = {
      {1, 2, "X17", kv::kIdRestartAlpha, ""},
      {1, 3, "12a", kv::kIdRestartAlpha, ""},
      {1, 4, "X17", 1, " Invalid INTEGER Identifier: X17 \n"},
      {1, 4, "-5,6", 1, " Invalid INTEGER Identifier: -5 \n"},
      {2, 1, "X17", 2, " Invalid INTEGER Identifier: X17 \n"},
      // Beyond the range of the kind: refused, never wrapped.
      {1, 4, "2147483648", 1, " Invalid INTEGER Identifier: 2147483648 \n"},
      {1, 4, "4294967297", 1, " Invalid INTEGER Identifier: 4294967297 \n"},
      {1, 2, "2147483648", kv::kIdRestartAlpha, ""},
      {2, 4, "12345678901234567890", 2, " Invalid INTEGER Identifier: 12345678901234567890 \n"},
      {2, 4, "9223372036854775808", 2, " Invalid INTEGER Identifier: 9223372036854775808 \n"},
  };
  for (const Case& c : cases) {
    Ids t(c.kind);
    for (int i = 1; i <= c.stored; ++i) t.code(std::to_string(100 + i));
    listing();
    EXPECT_EQ(t.code(c.text), 0) << c.text;
    EXPECT_EQ(t.kind, c.kind_after) << c.text;
    EXPECT_EQ(listing(), c.line) << c.text;
    EXPECT_EQ(t.control, c.line[0] != 0 ? 1 : 0) << c.text;
    EXPECT_EQ(t.count, c.stored) << c.text;
  }
  // The largest values of each kind are identifiers.
  Ids k1(1), k2(2);
  EXPECT_EQ(k1.code("2147483647"), 1);
  EXPECT_EQ(k1.values[0], 2147483647);
  EXPECT_EQ(k2.code("9223372036854775807"), 1);
  EXPECT_EQ(k2.code("4294967296"), 2);  // 2^32: low word 0, high word 1
  EXPECT_EQ(k2.values[2], 0);
  EXPECT_EQ(k2.values[3], 1);
  EXPECT_EQ(k2.code("4294967295"), 3);  // low word -1 as a signed word
  EXPECT_EQ(k2.values[4], -1);
  EXPECT_EQ(listing(), "");
}

TEST_F(IdEdges, FinishedTablesCountMisses) {
  for (int kind : {1, 3}) {  // an empty table finishes, with or without its accelerator
    kv::IdAccelerator hash;
    Ids none(kind, 0), fast(kind, 0);
    fast.accel = &hash;
    none.finish();
    fast.finish();
    EXPECT_EQ(fast.code("5"), 0);
    EXPECT_EQ(fast.control, 1);
    EXPECT_EQ(none.finished_kind, kind == 1 ? 1 : 3);
  }
  for (int kind : {1, 3}) {
    Ids t(kind);
    for (const char* s : {"31", "5", "17"}) t.code(s);
    t.finish();
    EXPECT_EQ(t.code("5"), 2);
    kv::IdAccelerator late;  // never saw the table: passed over
    t.accel = &late;
    EXPECT_EQ(t.code("31"), 1);
    t.accel = nullptr;
    EXPECT_EQ(t.code("6"), 0);
    EXPECT_EQ(t.control, 1);
    EXPECT_EQ(t.count, 3);
    EXPECT_EQ(t.is_new, 0);
    if (kind == 3) {
      EXPECT_EQ(t.str(3), "17  ");  // read from the label words moved down
    }
  }
}

TEST_F(IdEdges, LabelsAndTheirText) {
  Ids t(3);
  struct Case {
    const char* in;
    int32_t words;  // packed words of the label
    const char* out;
  };
  const Case cases[] = {
      {"ABCD", 1, "ABCD"},
      {"ABCDE", 2, "ABCDE   "},
      {"A\tB", 1, "A!B "},
      {"M\xc3\xbcller", 2, "M\xc3\xbcller "},
      {"M\xc3\xbbller", 2, "M\xc3\xbbller "},
      // One pair that base-128 packing with spilling bytes would merge.
      {"BA", 1, "BA  "},
      {"A\xc1", 1, "A\xc1  "},
  };
  int32_t id = 0;
  for (const Case& c : cases) {
    const int32_t before = t.words;
    EXPECT_EQ(t.code(c.in), ++id) << c.in;
    EXPECT_EQ(t.words - before, c.words) << c.in;
  }
  EXPECT_EQ(t.values[size_t(t.base + 2)], int32_t(uint32_t('E') << 24 | 0x202020u));  // ABCDE's second word
  EXPECT_EQ(t.code("A!B"), 3);  // a tab is stored as "!"
  t.finish();
  EXPECT_EQ(t.finished_kind, 10);  // the label words used
  pedalfsize::numids = 7;
  id = 0;
  for (const Case& c : cases) {
    int32_t len = 0;
    EXPECT_EQ(t.str(++id, &len), c.out);
    EXPECT_EQ(len, 4 * c.words);
  }
  int32_t len = 0;
  EXPECT_EQ(t.str(0, &len), "0   ");
  EXPECT_EQ(len, 4);
  EXPECT_EQ(t.str(10, &len).substr(0, 7), "Extra_3");
  EXPECT_EQ(len, 10);
}

TEST_F(IdEdges, IntegerTextsAndDataValues) {
  Ids k1(1), k2(2);
  for (const char* s : {"12", "150000000", "7"}) k1.code(s);
  for (const char* s : {"1234567890123456", "12345678901234567", "3"}) k2.code(s);
  k1.finish();
  k2.finish();
  pedalfsize::numids = 3;
  int32_t len = 0;
  EXPECT_EQ(k1.str(1, &len), "          12");
  EXPECT_EQ(len, 12);
  EXPECT_EQ(k2.str(1, &len), "1234567890123456");
  EXPECT_EQ(len, 16);
  EXPECT_EQ(k2.str(2), "****************");
  EXPECT_EQ(k2.str(3), "               3");
  EXPECT_EQ(k1.str(5, &len).substr(0, 7), "Extra_4");

  struct Case {
    Ids* t;
    double value;
    int32_t code, flag, misses;
  };
  const Case cases[] = {
      {&k1, 12.9, 1, 0, 0}, {&k1, -1e-37, 0, 0, 0}, {&k1, 150000000.0, 2, 0, 0},        {&k1, 13.0, 0, 0, 1},
      {&k1, 3e9, 0, -1, 0}, {&k2, 3.0, 3, 0, 0},    {&k2, 1234567890123456.0, 1, 0, 0}, {&k2, 1e19, 0, -1, 0},
  };
  for (const Case& c : cases) {
    const int32_t before = c.t->control;
    int32_t flag = 9, n = c.t->count;
    EXPECT_EQ(pdcode(c.value, c.t->V(), c.t->kind, 0, c.t->I(), n, flag, c.t->control), c.code) << c.value;
    EXPECT_EQ(flag, c.flag) << c.value;
    EXPECT_EQ(c.t->control - before, c.misses) << c.value;
    EXPECT_EQ(n, 3);
  }
  // In a label table the digits are the label.
  Ids lab(3);
  lab.code("A");
  lab.code("12");
  lab.code("B");
  lab.finish();
  int32_t flag = 0, n = 3;
  EXPECT_EQ(pdcode(12.0, lab.V(), lab.kind, 0, lab.I(), n, flag, lab.control), 2);
  EXPECT_EQ(listing(), "");
}

TEST(Identifiers, Toupcase) {
  struct Case {
    std::string in, out;
    int32_t at;
  };
  const Case cases[] = {
      {"abc def", "ABC def", 4},
      {"x{|}~ y", "X[\\]^ y", 6},
      {"m\xc3\xbcller x", "M\xc3\xbcLLER x", 8},  // multi-byte characters kept
      {std::string(256, 'a'), std::string(256, 'A'), 257},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(toupcase(std::span<char>(s)), c.at);
    EXPECT_EQ(s, c.out);
  }
}

}  // namespace
