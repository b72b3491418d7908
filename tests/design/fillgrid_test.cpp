// Spatial grid completion: keys collected from records of the data pass,
// grids completed by section, then column, then row; each made-up record and
// each refusal worked by hand.
#include "design/fillgrid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/datapass.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;
constexpr double M = kv::kMissing;
using Record = std::vector<double>;

class FillGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    worklg::debug2 = false;
    workin::section = 0;
    keys_.assign(3'000'000, -5);
  }
  void TearDown() override { workin::nrecsrc = -1; }

  // Stores the records through the data pass and collects their keys as the
  // job set-up does; returns the number of records.  fields: the field
  // lines; section, row, col: their field numbers.
  int32_t collect(const std::string& fields, const std::string& data, int32_t section, int32_t row, int32_t col) {
    const auto r = pass_.run(fields, "data.txt", data);
    EXPECT_EQ(r.definitions, 0) << r.listing;
    workin::section = section;
    workin::rowfac = row;
    workin::colfac = col;
    workin::nrecsrc = 0;
    int32_t n = 0;
    for (const auto& rec : r.records) {
      put(rec);
      EXPECT_EQ(fillgrid(keys(), ++n, -1), 0) << n;
    }
    return n;
  }
  // The current record as the set-up leaves it: element 1 the constant 1,
  // field c in element c + 1.
  static void put(const Record& rec) {
    smllcm::dvec(1) = 1.0;
    for (size_t c = 0; c < rec.size(); ++c) smllcm::dvec(static_cast<int32_t>(c) + 2) = rec[c];
  }
  static Record current() {
    Record r;
    for (int32_t c = 1; c <= reord::lbin; ++c) r.push_back(smllcm::dvec(c + 1));
    return r;
  }
  // Completes the grids and hands out every made-up record.
  std::vector<Record> complete(int32_t n, int32_t& first) {
    for (int32_t c = 1; c <= reord::lbin; ++c) smllcm::dvec(c + 1) = M;
    std::vector<Record> made;
    first = fillgrid(keys(), n, -2);
    if (first == 0) return made;
    int32_t count = n;
    do {
      made.push_back(current());
      ++count;
    } while (workin::nrecsrc > count && fillgrid(keys(), count, 0) == 1);
    EXPECT_EQ(fillgrid(keys(), count, 0), 0);
    return made;
  }
  kv::IntView keys() { return kv::IntView(keys_.data(), static_cast<int64_t>(keys_.size())); }

  kvtest::WorkFolder folder_{"kavrel-fillgrid"};
  kvtest::DataPass pass_;
  std::vector<int32_t> keys_;
};

TEST_F(FillGrid, FullGridInsertsNothing) {
  const int32_t n = collect("y\nrow\ncol\n", "1 1 1\n2 2 1\n3 1 2\n4 2 2\n", 0, 2, 3);
  kvtest::Capture capture{units::kListing};
  int32_t first = -1;
  EXPECT_TRUE(complete(n, first).empty());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(workin::nrecsrc, 4);
  EXPECT_EQ(capture.take(), "");
}

TEST_F(FillGrid, OneEmptyPlotOfSix) {
  // Rows 1 to 3, columns 1 and 2; row 2 of column 2 is empty.  Field A is a
  // factor of 4 declared levels, y a variate.
  const int32_t n = collect("y\nA\nrow\ncol\n", "1 3 1 1\n2 2 2 1\n3 1 3 1\n4 4 1 2\n5 2 3 2\n", 0, 3, 4);
  facode::flevel(2) = 4;
  facode::flevel(1) = 1;
  EXPECT_EQ(keys_[0], 1001001);  // section 1: element 0 holds 1
  EXPECT_EQ(keys_[4], 1003002);
  kvtest::Capture capture{units::kListing};
  int32_t first = 0;
  const auto made = complete(n, first);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(made, (std::vector<Record>{{M, 1, 2, 2}}));
  EXPECT_EQ(workin::nrecsrc, 6);
  EXPECT_EQ(keys_[5], 1002002);
  EXPECT_EQ(capture.take(),
            "         5 records obtained from the data file\n"
            "         6 records required to complete the spatial grid\n"
            "         1 records being inserted to complete the grid.\n");
}

TEST_F(FillGrid, SectionsByColumnThenRowWithinOwnRanges) {
  // Section 1: rows 1-2, columns 1-2, empty (2,1) and (1,2).  Section 3:
  // rows 5-6, columns 3-4, empty (6,4).  No record of section 2; a record of
  // section 0 (missing section) takes no part.
  const int32_t n = collect("y\nsite\nrow\ncol\n", "1 1 1 1\n2 1 2 2\n3 3 5 3\n4 3 6 3\n5 3 5 4\n6 NA 9 9\n", 2, 3, 4);
  facode::flevel(2) = 0;
  worklg::debug2 = true;
  const int32_t log = workin::dvmdlu = units::kLog;
  kvtest::Capture capture{units::kListing, log};
  int32_t first = 0;
  const auto made = complete(n, first);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(made, (std::vector<Record>{{M, 1, 2, 1}, {M, 1, 1, 2}, {M, 3, 6, 4}}));
  EXPECT_EQ(capture.take(log),
            " Grid ranges       1       2       1       2\n"
            " Grid ranges    1000       0    1000       0\n"
            " Grid ranges       5       6       3       4\n");
  worklg::debug2 = false;
}

TEST_F(FillGrid, RoomHoldsKeysRangeBlocksAndTheLargestGrid) {
  // Section 1: rows 1-2, columns 1-2; section 2: rows 1-3, columns 1-4, the
  // largest grid (12 cells).  5 records: 3 x 5 + 100 keys, 2 range blocks.
  const int32_t n = collect("y\nsite\nrow\ncol\n", "1 1 1 1\n2 1 2 2\n3 2 1 1\n4 2 3 4\n5 2 2 2\n", 2, 3, 4);
  const int64_t room = fillgrid_room(keys(), n);
  EXPECT_EQ(room, 15 + 100 + 8 + 12);
  for (const int64_t length : {room, room - 1}) {
    SCOPED_TRACE(length);
    workin::nrecsrc = 0;
    for (int32_t c = 1; c <= reord::lbin; ++c) smllcm::dvec(c + 1) = M;
    kvtest::Capture capture{units::kListing};
    const int32_t first = fillgrid(kv::IntView(keys_.data(), length), n, -2);
    if (length == room) {
      EXPECT_EQ(first, 1);
      EXPECT_EQ(workin::nrecsrc, 4 + 12);  // 2 + 9 cells empty
    } else {
      EXPECT_EQ(first, 0);
      EXPECT_EQ(capture.take(), " Notice: Too little workspace to fill out the grid of Section 2\n"
                                "          Aborting attempt to fillout data point grid.\n");
    }
  }
}

TEST_F(FillGrid, DuplicatePlotAbandonsEveryInsertion) {
  // Section 1 has an empty plot and is completed first; section 2 holds two
  // records on row 1, column 2.
  const int32_t n = collect("y\nsite\nrow\ncol\n", "1 1 1 1\n2 1 2 2\n3 2 1 1\n4 2 1 2\n5 2 1 2\n", 2, 3, 4);
  kvtest::Capture capture{units::kListing};
  int32_t first = -1;
  EXPECT_TRUE(complete(n, first).empty());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(workin::nrecsrc, n);
  EXPECT_EQ(capture.take(), " Notice: 2 instances of row 1, column 2 in Section 2\n"
                            "          Aborting attempt to fillout data point grid.\n");
}

TEST_F(FillGrid, TooManyGridPoints) {
  // Two records spanning 30 rows and 10 columns: 300 cells, 106 records at
  // most, so 104 are inserted before the refusal.
  const int32_t n = collect("y\nrow\ncol\n", "1 1 1\n2 30 10\n", 0, 2, 3);
  kvtest::Capture capture{units::kListing};
  int32_t first = -1;
  EXPECT_TRUE(complete(n, first).empty());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(workin::nrecsrc, 2);
  EXPECT_EQ(capture.take(), " Error: Failed attempting to insert too many grid points.\n"
                            "        Kavrel expects at least a third of cells have data!\n"
                            "         104 records inserted to Section  1\n");
}

TEST_F(FillGrid, InvalidKeysAreRefusedAtCollection) {
  workin::section = 1;
  workin::rowfac = 2;
  workin::colfac = 3;
  struct Case {
    Record rec;  // section, row, column
    std::string message;
  };
  const std::vector<Case> cases{
      {{2001, 1, 1}, "Error: Section2001 at record 7 too large for Filling out the Grid of plots\n"},
      {{1, 1000, 1}, "Error: Row1000 at record 7 too large for Filling out the Grid of plots\n"},
      {{1, 1, 999.6}, "Error: Column1000 at record 7 too large for Filling out the Grid of plots\n"},
      // Row 2, column -1 would pack to the key of row 1, column 999.
      {{1, 2, -1}, " ** Invalid Spatial Grid Values at record 7    1.    2.   -1.\n"},
      {{1, 0, 4}, " ** Invalid Spatial Grid Values at record 7    1.    0.    4.\n"},
      {{-1, 5, 5}, " ** Invalid Spatial Grid Values at record 7   -1.    5.    5.\n"},
  };
  for (const Case& c : cases) {
    put(c.rec);
    kvtest::Capture capture{units::kListing};
    EXPECT_EQ(fillgrid(keys(), 7, -1), 1) << c.message;
    EXPECT_EQ(capture.take(), c.message);
  }
  // Halves go away from zero; a missing section (0) is a valid key.
  put({2.5, 3.5, 1});
  EXPECT_EQ(fillgrid(keys(), 1, -1), 0);
  EXPECT_EQ(keys_[0], 3004001);
  put({M, 3, 1});
  EXPECT_EQ(fillgrid(keys(), 1, -1), 0);
  EXPECT_EQ(keys_[0], 3001);
}

}  // namespace
