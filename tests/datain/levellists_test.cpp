// Level-label lists growing: text lists take free slots, or move the later
// lists up (with the array kept beside the table); integer lists take a free
// position, or move themselves and the later lists down; initfll loads the
// job's labels and marks the ends of the lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "datain/levellists.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/records.h"
#include "foundation/text.h"
#include "foundation/units.h"

namespace {

namespace units = kv::units;
using levellists::kFreeInteger;

constexpr int32_t kLen = 8;  // label width in these tables

kv::ListKey key(int32_t k) { return kv::ListKey(reord::fllkey, k); }

// Three text lists of 5 slots and an end mark each (slots 1-6, 7-12, 13-18)
// and an integer list between them in key order, loaded by initfll.
class TextLists : public ::testing::Test {
 protected:
  void SetUp() override { layout(40); }
  void layout(int32_t maxfll) {
    facode::lablength = kLen;
    facode::maxfll = maxfll;
    facode::labfll = 18;
    reord::nfll = 4;
    key(1).set(0, 0, -1, 1);
    key(2).set(6, 0, -1, 2);
    key(3).set(maxfll + 50, 0, -1, 3);
    key(4).set(12, 0, -1, 4);
    for (int32_t c = 1; c <= 4; ++c) facode::trbase(c) = static_cast<int16_t>(c);
    table_.assign(static_cast<size_t>(maxfll * kLen), '?');
    // Named for this process: the tests of this file may run at once.
    const std::string empty =
        (std::filesystem::temp_directory_path() / ("kavrel-nolabels-" + std::to_string(::getpid()) + ".txt")).string();
    std::FILE* f = std::fopen(empty.c_str(), "w");
    std::fclose(f);
    units::OpenOptions o;
    o.status = units::Status::old;
    ASSERT_EQ(units::open(units::kData, empty, o), 0);
    initfll(table_, kLen, maxfll, reord::nfll, reord::fllkey, units::kData);
    std::remove(empty.c_str());
    parallel_.assign(static_cast<size_t>(maxfll), 0);
    for (int32_t s = 1; s <= maxfll; ++s) parallel_[s - 1] = 100 + s;
  }
  int32_t add(std::string_view label, int32_t column, bool shift = true) {
    return newalpha(label, reord::fllkey, column, table_, shift, kv::IntView(parallel_.data(), facode::maxfll));
  }
  std::string slot(int64_t s) const { return std::string(kv::rtrim(levellists::slot(table_, kLen, s))); }

  std::vector<char> table_;
  std::vector<int32_t> parallel_;
};

TEST_F(TextLists, FreeSlotsFirstThenLaterListsMoveUp) {
  EXPECT_EQ(slot(7), "NA1NA1XX");  // the empty list's first slot
  EXPECT_EQ(slot(8), "NA");
  // The empty list takes its first label in its end-mark slot, then free slots.
  for (const char* l : {"L1", "L2", "L3", "L4", "L5", "L6"}) EXPECT_EQ(add(l, 2), 0);
  for (int s = 7; s <= 12; ++s) EXPECT_EQ(slot(s), "L" + std::to_string(s - 6));
  EXPECT_EQ(facode::labfll, 18);

  // The 7th label meets list 4's end mark: g = min(7/2 + 10, 40 - 18) = 13.
  EXPECT_EQ(add("L7", 2), 0);
  EXPECT_EQ(slot(13), "L7");
  for (int s = 14; s <= 25; ++s) EXPECT_EQ(slot(s), "NA") << s;
  EXPECT_EQ(slot(26), "NA1NA1XX");  // list 4's end mark, moved from 13
  EXPECT_EQ(facode::labfll, 31);
  EXPECT_EQ(key(1).first(), 0);   // before the growing list: kept
  EXPECT_EQ(key(2).first(), 6);
  EXPECT_EQ(key(2).count(), 7);
  EXPECT_EQ(key(3).first(), 90);  // the integer list: kept
  EXPECT_EQ(key(4).first(), 25);
  // The parallel array moved with slots 13..18.
  for (int s = 13; s <= 18; ++s) EXPECT_EQ(parallel_[s + 13 - 1], 100 + s) << s;
  EXPECT_EQ(parallel_[12 - 1], 112);

  // The last list fills its slots 26..31, then grows into the free end:
  // labfll moves on by c/2 = 3.
  for (const char* l : {"M1", "M2", "M3", "M4", "M5", "M6"}) EXPECT_EQ(add(l, 4), 0);
  EXPECT_EQ(slot(26), "M1");
  EXPECT_EQ(facode::labfll, 31);
  EXPECT_EQ(add("M7", 4), 0);
  EXPECT_EQ(slot(32), "M7");
  EXPECT_EQ(facode::labfll, 34);
}

TEST_F(TextLists, QuotesAndAFullTable) {
  EXPECT_EQ(add("'abc'  ", 1), 0);
  EXPECT_EQ(add("''", 1), 0);
  EXPECT_EQ(add("\"x y\"", 1), 0);
  EXPECT_EQ(add("'ab\"", 1), 0);
  EXPECT_EQ(add("a-very-long-label", 1), 0);
  EXPECT_EQ(slot(1), "abc");
  EXPECT_EQ(slot(2), "''");
  EXPECT_EQ(slot(3), "x y");
  EXPECT_EQ(slot(4), "'ab\"");
  EXPECT_EQ(slot(5), "a-very-l");

  // No free slot after the list and labfll at maxfll: full, count raised.
  layout(18);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(add("L", 2), 0);
  EXPECT_EQ(add("L7", 2), 1);
  EXPECT_EQ(key(2).count(), 7);
  EXPECT_EQ(slot(13), "NA1NA1XX");
  // The last list reaching past the table end is full as well.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(add("M", 4), 0);
  EXPECT_EQ(add("M6", 4), 0);
  EXPECT_EQ(add("M7", 4), 1);
}

TEST(IntegerLists, FreePositionOrMoveDown) {
  // 32-bit table of 100 positions; list 1 in 89..98, list 2 in 81..87.
  std::vector<int32_t> t(100, kFreeInteger);
  kv::IntView table(t.data(), 100);
  facode::maxfll = 10;
  reord::nfll = 2;
  key(1).set(88, 0, -1, 1);
  key(2).set(80, 0, -1, 2);
  key(3).set(10, 0, 0, 0);  // end marker
  facode::trbase(1) = 1;
  facode::trbase(2) = 2;
  table(88) = -1;
  table(80) = -1;
  table(99) = 11;
  int64_t low = 80;

  for (int32_t v = 1; v <= 7; ++v) EXPECT_EQ(newintegr(v * 10, table, reord::fllkey, 2, low, 50), 0);
  EXPECT_EQ(low, 80);
  for (int p = 81; p <= 87; ++p) EXPECT_EQ(table(p), (p - 80) * 10);

  // Position 88 holds list 1's mark: list 2 moves down by min(8/2 + 10, 30).
  EXPECT_EQ(newintegr(80, table, reord::fllkey, 2, low, 50), 0);
  EXPECT_EQ(low, 66);
  EXPECT_EQ(key(2).first(), 66);
  EXPECT_EQ(key(1).first(), 88);
  EXPECT_EQ(key(3).first(), 10);
  for (int p = 67; p <= 74; ++p) EXPECT_EQ(table(p), (p - 66) * 10) << p;
  for (int p = 75; p <= 87; ++p) EXPECT_EQ(table(p), kFreeInteger) << p;
  EXPECT_EQ(table(88), -1);
  EXPECT_EQ(table(99), 11);

  // The next value takes the free position after the list.
  EXPECT_EQ(newintegr(90, table, reord::fllkey, 2, low, 50), 0);
  EXPECT_EQ(table(75), 90);
  EXPECT_EQ(low, 66);

  // No room left below: full.
  key(1).count() = 10;
  int64_t at_floor = 50;
  EXPECT_EQ(newintegr(5, table, reord::fllkey, 1, at_floor, 50), 1);
}

TEST(JobLabels, InitfllLoadsSlotsAndMarksEnds) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("kavrel-joblabels-" + std::to_string(::getpid()) + ".txt")).string();
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("       2alpha\n       3beta gamma\n  xx    bad\n      99far\n       5toolonglabel\n", f);
  std::fclose(f);
  units::OpenOptions o;
  o.status = units::Status::old;
  ASSERT_EQ(units::open(units::kData, path, o), 0);
  reord::nfll = 2;
  key(1).set(1, 2, -1, 1);  // slots 2, 3
  key(2).set(4, 1, -1, 2);  // slot 5
  std::vector<char> table(10 * kLen, '?');
  initfll(table, kLen, 10, 2, reord::fllkey, units::kData);
  EXPECT_FALSE(units::is_open(units::kData));
  std::remove(path.c_str());
  const std::vector<std::string> want = {"NA", "alpha", "beta gam", "NA1NA1XX", "toolongl", "NA1NA1XX",
                                         "NA", "NA", "NA", "NA"};
  for (int s = 1; s <= 10; ++s)
    EXPECT_EQ(std::string(kv::rtrim(levellists::slot(table, kLen, s))), want[s - 1]) << s;
  EXPECT_EQ(key(3).first(), 10);
}

}  // namespace
