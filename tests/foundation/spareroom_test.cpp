#include "foundation/spareroom.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

enum class Kind { Real, Int32, Int64 };

void* take(kv::SpareRoom& room, Kind k, int64_t n) {
  switch (k) {
    case Kind::Real:
      return room.take<double>(n);
    case Kind::Int32:
      return room.take<int32_t>(n);
    case Kind::Int64:
      return room.take<int64_t>(n);
  }
  return nullptr;
}

size_t bytes(Kind k, int64_t n) { return size_t(n) * (k == Kind::Int32 ? 4 : 8); }

// Word offset of p in room, or -1 when p lies outside it.
int64_t offset_in(const std::vector<double>& room, const void* p) {
  const auto* b = reinterpret_cast<const char*>(room.data());
  const auto* c = static_cast<const char*>(p);
  if (c < b || c >= b + room.size() * sizeof(double)) return -1;
  EXPECT_EQ((c - b) % 8, 0);
  return (c - b) / 8;
}

}  // namespace

// Arrays come from the room one after another, each on a whole word; one
// that does not fit comes from storage of the room's own and takes nothing
// from the room, so later ones that fit still come from it.
TEST(SpareRoom, TakesArraysInOrderWhileTheyFit) {
  struct Step {
    Kind kind;
    int64_t n;
    int64_t at;    // word offset in the room, -1: storage of its own
    int64_t left;  // words left after it
  };
  const Step steps[] = {
      {Kind::Int32, 3, 0, 8},    // 12 bytes: two words
      {Kind::Real, 5, 2, 3},     //
      {Kind::Int64, 1, 7, 2},    //
      {Kind::Real, 3, -1, 2},    // too large: its own storage
      {Kind::Int32, 1, 8, 1},    // half a word, a whole one taken
      {Kind::Int32, 4, -1, 1},   // two words, one left
      {Kind::Int64, 0, 9, 1},    // nothing: the next word, nothing taken
      {Kind::Int32, 2, 9, 0},    // the last word
      {Kind::Real, 1, -1, 0},    //
  };
  std::vector<double> words(10);
  kv::SpareRoom room(words.data(), int64_t(words.size()));
  std::vector<std::pair<char*, size_t>> owned;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "step of " << s.n << " at " << s.at);
    void* p = take(room, s.kind, s.n);
    EXPECT_EQ(offset_in(words, p), s.at);
    EXPECT_EQ(room.words_left(), s.left);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    if (s.at < 0) owned.push_back({static_cast<char*>(p), bytes(s.kind, s.n)});
  }
  // Owned arrays are apart from each other: each can be written whole.
  for (size_t i = 0; i < owned.size(); ++i) std::memset(owned[i].first, int(i + 1), owned[i].second);
  for (size_t i = 0; i < owned.size(); ++i)
    for (size_t b = 0; b < owned[i].second; ++b) ASSERT_EQ(owned[i].first[b], char(i + 1));
}

// Without a room (none given, a null one, or no words) every array is of
// the room's own.
TEST(SpareRoom, NoRoomGivesStorageOfItsOwn) {
  double w[4];
  kv::SpareRoom rooms[] = {kv::SpareRoom(), kv::SpareRoom(nullptr, 4), kv::SpareRoom(w, 0),
                           kv::SpareRoom(w, -3)};
  for (kv::SpareRoom& room : rooms) {
    EXPECT_EQ(room.words_left(), 0);
    double* a = room.take<double>(3);
    int32_t* b = room.take<int32_t>(5);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const auto at = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
    EXPECT_TRUE(at(a + 3) <= at(b) || at(b + 5) <= at(a));
    EXPECT_TRUE(at(a + 3) <= at(w) || at(w + 4) <= at(a));
    EXPECT_TRUE(at(b + 5) <= at(w) || at(w + 4) <= at(b));
  }
}

// Values written through arrays of each type read back as written, and no
// array reaches into its neighbours (an int32 array of odd length leaves
// the rest of its last word alone).
TEST(SpareRoom, TypedArraysKeepTheirValues) {
  std::vector<double> words(16, 0.0);
  kv::SpareRoom room(words.data(), int64_t(words.size()));
  int32_t* i32 = room.take<int32_t>(3);
  int64_t* i64 = room.take<int64_t>(3);
  double* r = room.take<double>(3);
  int32_t* tail = room.take<int32_t>(1);
  const int32_t v32[] = {std::numeric_limits<int32_t>::min(), -1, std::numeric_limits<int32_t>::max()};
  const int64_t v64[] = {std::numeric_limits<int64_t>::min(), int64_t{1} << 40,
                         std::numeric_limits<int64_t>::max()};
  const double vr[] = {-0.0, 1.0e-300, -2.5};
  for (int i = 0; i < 3; ++i) {
    i32[i] = v32[i];
    i64[i] = v64[i];
    r[i] = vr[i];
  }
  *tail = 77;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(i32[i], v32[i]);
    EXPECT_EQ(i64[i], v64[i]);
    EXPECT_EQ(std::memcmp(&r[i], &vr[i], sizeof(double)), 0);
  }
  EXPECT_EQ(*tail, 77);
  // The unused half of the int32 array's last word is still zero.
  int32_t half;
  std::memcpy(&half, reinterpret_cast<char*>(words.data()) + 12, sizeof half);
  EXPECT_EQ(half, 0);
  EXPECT_EQ(room.words_left(), 16 - 2 - 3 - 3 - 1);
}

// Parts share the room out one after another; a part that does not fit is
// an empty room and takes nothing.
TEST(SpareRoom, PartsShareTheRoomOut) {
  std::vector<double> words(10);
  kv::SpareRoom room(words.data(), int64_t(words.size()));
  kv::SpareRoom a = room.part(4), b = room.part(2), c = room.part(5), d = room.part(0);
  EXPECT_EQ(room.words_left(), 4);
  EXPECT_EQ(a.words_left(), 4);
  EXPECT_EQ(b.words_left(), 2);
  EXPECT_EQ(c.words_left(), 0);
  EXPECT_EQ(d.words_left(), 0);
  EXPECT_EQ(offset_in(words, a.take<double>(4)), 0);
  EXPECT_EQ(offset_in(words, b.take<int32_t>(3)), 4);
  EXPECT_EQ(offset_in(words, c.take<double>(1)), -1);
  EXPECT_EQ(offset_in(words, room.take<int64_t>(4)), 6);
}

// reserve: the whole room while it holds the array, the same array again
// for every call it holds; past it storage of its own, kept for smaller
// calls (even those the room would hold) and replaced only by a larger one.
TEST(SpareRoom, ReserveKeepsOneArrayFromCallToCall) {
  std::vector<double> words(6);
  kv::SpareRoom room(words.data(), int64_t(words.size()));
  EXPECT_EQ(room.reserve<double>(0), nullptr);
  EXPECT_EQ(offset_in(words, room.reserve<double>(4)), 0);
  EXPECT_EQ(offset_in(words, room.reserve<double>(6)), 0);
  EXPECT_EQ(offset_in(words, room.reserve<double>(2)), 0);
  double* own = room.reserve<double>(9);
  EXPECT_EQ(offset_in(words, own), -1);
  EXPECT_EQ(room.reserve<double>(3), own);
  EXPECT_EQ(room.reserve<double>(9), own);
  double* grown = room.reserve<double>(12);
  EXPECT_EQ(offset_in(words, grown), -1);
  for (int i = 0; i < 12; ++i) grown[i] = i;
  EXPECT_EQ(room.reserve<double>(10), grown);

  // Integers count in whole words: 12 of them fill the room of six words.
  std::vector<double> iwords(6);
  kv::SpareRoom iroom(iwords.data(), int64_t(iwords.size()));
  EXPECT_EQ(offset_in(iwords, iroom.reserve<int32_t>(12)), 0);
  EXPECT_EQ(offset_in(iwords, iroom.reserve<int32_t>(13)), -1);
}
