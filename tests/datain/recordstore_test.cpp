// The record store: records in the workspace and in a direct-access scratch
// file come back bit for bit; the area's bounds and the scratch-file errors
// stop the run with their messages; sorted lists are remapped on every fetch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "datain/recordstore.h"
#include "foundation/blocks/ascratch.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/kvconst.h"
#include "foundation/records.h"
#include "foundation/runstop.h"
#include "foundation/units.h"
#include "foundation/workspace.h"

namespace {

namespace fs = std::filesystem;
namespace units = kv::units;

constexpr int kScratch = 21;

class RecordStore : public ::testing::Test {
 protected:
  void SetUp() override {
    units::attach_memory(units::kListing);
    units::attach_memory(units::kScreen);
    ascratch::ludata = -1;
    reord::nfll = 0;
    reord::reordl = 0;
  }
  void TearDown() override {
    units::close(kScratch, true);
    units::detach_memory(units::kListing);
    units::detach_memory(units::kScreen);
    ascratch::ludata = 0;
    reord::nfll = 0;
    reord::reordl = 0;
  }
  // A workspace of lenx words; libfll at lenx - 1 as the job driver sets it.
  void workspace(int64_t lenx, int32_t lbin) {
    x_.assign(static_cast<size_t>(lenx), 0.0);
    reord::lbin = lbin;
    reord::libfll = lenx - 1;
  }
  kv::RealView x() { return kv::RealView(x_.data(), static_cast<int64_t>(x_.size())); }
  kv::IntView xi() { return kv::workspace::int_overlay(x()); }
  void put(std::vector<double>& rec, int32_t n) { rstore(x(), xi(), kv::RealView(rec.data(), reord::lbin), n); }
  std::vector<double> get(int32_t m) {
    std::vector<double> rec(static_cast<size_t>(reord::lbin), -7.0);
    rstore(x(), xi(), kv::RealView(rec.data(), reord::lbin), -m);
    return rec;
  }
  // Stores record n and expects the run to stop.
  bool stops(std::vector<double>& rec, int32_t n) {
    try {
      put(rec, n);
    } catch (const kv::RunStop& s) {
      return s.exit_code != 0;
    }
    return false;
  }

  std::vector<double> x_;
};

std::vector<std::vector<double>> random_records(int n, int width) {
  std::mt19937_64 gen(20261213);
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  std::vector<std::vector<double>> r(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(width)));
  for (auto& rec : r)
    for (auto& v : rec) v = u(gen);
  return r;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST_F(RecordStore, RecordsComeBackBitForBitInMemoryAndInTheScratchFile) {
  auto records = random_records(1000, 7);
  for (const bool scratch : {false, true}) {
    SCOPED_TRACE(scratch ? "scratch file" : "memory");
    workspace(20000, 7);
    if (scratch) {
      units::OpenOptions o;
      o.form = units::Form::direct;
      o.status = units::Status::scratch;
      o.recl = 7 * 8;
      ASSERT_EQ(units::open(kScratch, "", o), 0);
      ascratch::ludata = kScratch;
    }
    for (int32_t n = 1; n <= 1000; ++n) put(records[n - 1], n);
    for (int32_t n = 1000; n >= 1; --n) EXPECT_TRUE(same_bits(get(n), records[n - 1])) << n;
    if (!scratch) {
      // Record 1 just below word libfll + 1, record 2 below it.
      const int64_t top = reord::libfll;
      EXPECT_EQ(std::memcmp(&x_[top - 7], records[0].data(), 56), 0);
      EXPECT_EQ(std::memcmp(&x_[top - 14], records[1].data(), 56), 0);
    } else {
      for (double v : x_) EXPECT_EQ(v, 0.0);  // nothing was put in memory
    }
  }
}

TEST_F(RecordStore, AreaFullStopsWithTheFourLines) {
  std::vector<double> rec(7, 1.5);
  workspace(100, 7);  // libfll 99: record n fits while 7n < 92
  for (int32_t n = 1; n <= 13; ++n) put(rec, n);
  EXPECT_TRUE(stops(rec, 14));
  EXPECT_EQ(units::take_memory(units::kListing),
            " Fatal Error: Insufficent memory to hold data and scratch file not available.\n"
            "        14 records read.  Check TEMP directory (e.g. /tmp) is not full (df -k;ls -lt /tmp)\n"
            "        Try !NOSCRATCH     to hold data in core, or\n"
            "            !NOSCRATCH 2   to put scratch file in current folder.\n");

  // Integer labels at 32-bit positions 91..99 hold words 46..50: records of
  // 5 words from word 90 down must stop above them (record 8 ends at word 51).
  workspace(100, 5);
  reord::libfll = 90;
  for (int32_t n = 1; n <= 8; ++n) put(rec, n);
  EXPECT_TRUE(stops(rec, 9));
  EXPECT_EQ(x_[45], 0.0);  // word 46 untouched
}

TEST_F(RecordStore, ScratchFileErrorsStopTheRun) {
  std::vector<double> rec(4, 2.0);
  workspace(100, 4);
  // A file that cannot be written.
  const fs::path p = fs::temp_directory_path() / ("kavrel-ro-" + std::to_string(::getpid()) + ".scr");
  units::OpenOptions w;
  w.form = units::Form::direct;
  w.status = units::Status::unknown;
  w.recl = 32;
  ASSERT_EQ(units::open(kScratch, p.string(), w), 0);
  units::close(kScratch);
  units::OpenOptions ro = w;
  ro.status = units::Status::old;
  ro.readonly = true;
  ASSERT_EQ(units::open(kScratch, p.string(), ro), 0);
  ascratch::ludata = kScratch;
  EXPECT_TRUE(stops(rec, 3));
  const std::string screen = units::take_memory(units::kScreen);
  // The file, the record and the system's reason for the failed write.
  EXPECT_EQ(screen.rfind(" Can't write scratch file " + p.string() + ", record 3: Invalid argument\n", 0), 0u) << screen;
  EXPECT_NE(screen.find("\nSCRATCH FILE DATA STORAGE ERROR\n"), std::string::npos) << screen;
  EXPECT_NE(units::take_memory(units::kListing).find("         3 records read."), std::string::npos);
  units::close(kScratch, true);

  // A record that cannot be read back stops the run too.
  units::OpenOptions s = w;
  s.status = units::Status::scratch;
  ASSERT_EQ(units::open(kScratch, "", s), 0);
  put(rec, 1);
  try {
    get(5);
    ADD_FAILURE() << "no stop";
  } catch (const kv::RunStop& stop) {
    EXPECT_NE(stop.exit_code, 0);
  }
  EXPECT_EQ(units::take_memory(units::kScreen).rfind(" Can't read scratch file (a temporary file in /tmp), record 5: Input/output error\n", 0), 0u);
}

// Three labels that came b, c, a: the map puts a first.
class SortedLists : public RecordStore {
 protected:
  void SetUp() override {
    RecordStore::SetUp();
    workspace(400, 3);
    labels_ = std::string("NA      ") + "b       c       a       " + "NA1NA1XX";
    facode::maxfll = 5;
    reord::nfll = 2;
    kv::ListKey(reord::fllkey, 1).set(1, 3, 0, 2);  // text labels in slots 2..4, column 2
    // An integer list: labels 30, 10, 20 at 32-bit positions 301..303.
    kv::ListKey(reord::fllkey, 2).set(300, 3, 0, 3);
    xi()(301) = 30;
    xi()(302) = 10;
    xi()(303) = 20;
  }
  void sort(int64_t top) { reordd(x(), top, xi(), std::span<const char>(labels_.data(), labels_.size()), 8, 5); }
  std::string labels_;
};

TEST_F(SortedLists, FetchesMapCodesToTheSortedOrder) {
  const double miss = kv::kMissing;
  std::vector<std::vector<double>> stored = {{9.5, 1, 1}, {9.5, 3, 3}, {9.5, 0, 2}, {9.5, miss, 0}, {9.5, 2, miss}};
  for (int32_t n = 1; n <= 5; ++n) put(stored[n - 1], n);

  // Before the sort, and with reordl below 2, records come back as stored.
  for (const int64_t state : {-1, 0, 1}) {
    reord::reordl = state;
    for (int32_t n = 1; n <= 5; ++n) EXPECT_TRUE(same_bits(get(n), stored[n - 1])) << state << " " << n;
  }

  sort(100);
  EXPECT_EQ(reord::reordl, 100 - 3 - 3);
  EXPECT_EQ(kv::ListKey(reord::fllkey, 1).sort(), 97);
  EXPECT_EQ(kv::ListKey(reord::fllkey, 2).sort(), 94);
  // b c a -> a b c: old 1 is new 2, old 2 new 3, old 3 new 1.
  // 30 10 20 -> 10 20 30: old 1 is new 3, old 2 new 1, old 3 new 2.
  const std::vector<std::vector<double>> sorted = {{9.5, 2, 3}, {9.5, 1, 2}, {9.5, 0, 1}, {9.5, miss, 0},
                                                   {9.5, 3, miss}};
  for (int32_t n = 1; n <= 5; ++n) EXPECT_TRUE(same_bits(get(n), sorted[n - 1])) << n;
  // Both directions of one map: word 97 + j holds new->old low, old->new high.
  int32_t halves[2];
  std::memcpy(halves, &x_[97 + 1 - 1], 8);
  EXPECT_EQ(halves[0], 3);  // new level 1 is old level 3 (a)
  EXPECT_EQ(halves[1], 2);  // old level 1 (b) is new level 2
}

TEST_F(SortedLists, TooLittleRoomLeavesLaterListsUnsorted) {
  kv::ListKey(reord::fllkey, 1).sort() = -1;  // kept in order of appearance
  reord::nfll = 3;
  kv::ListKey(reord::fllkey, 3).set(1, 3, 0, 2);
  sort(8);  // list 2's map fits (words 6..8 above 5); list 3's would not
  EXPECT_EQ(reord::reordl, -1);
  EXPECT_EQ(kv::ListKey(reord::fllkey, 1).sort(), -1);
  EXPECT_EQ(kv::ListKey(reord::fllkey, 2).sort(), 5);
  EXPECT_EQ(kv::ListKey(reord::fllkey, 3).sort(), 2);

  // Maps are kept clear of the integer labels (32-bit positions from
  // libfll + 1 up lie in words from (libfll + 2) / 2 up).
  kv::ListKey(reord::fllkey, 2).sort() = 0;
  kv::ListKey(reord::fllkey, 3).sort() = -1;
  reord::libfll = 390;  // integer labels in words 196..200
  sort(198);
  EXPECT_EQ(reord::reordl, -1);
  sort(195);
  EXPECT_EQ(reord::reordl, 192);
}

}  // namespace
