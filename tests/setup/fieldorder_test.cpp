// Field order of a residual section: sort keys from the records (inspat)
// and the permutation of the record-order map (srtseq), checked on small
// grids whose row-major order is written out by hand.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "foundation/blocks/all.h"
#include "setup/fieldorder.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;
using kv::setup::KeyRows;

// A section of n records with D dimensions, keys given per record.
struct Grid {
  int32_t D;
  std::vector<double> keys;  // (D + 1) per record, the section value last
  std::vector<int32_t> map, place;

  Grid(int32_t dims, const std::vector<std::vector<double>>& rows) : D(dims) {
    for (const auto& r : rows) {
      for (int32_t d = 0; d < D; ++d) keys.push_back(r[size_t(d)]);
      keys.push_back(r.size() > size_t(D) ? r[size_t(D)] : 0.0);
    }
    map.resize(rows.size());
    std::iota(map.begin(), map.end(), 101);  // design-row offsets, any values
    place.resize(rows.size());
  }
  int32_t n() const { return static_cast<int32_t>(map.size()); }
  int32_t sort(std::vector<int32_t> sizes, int32_t section_field, int32_t& fault) {
    KeyRows k{kv::RealView(keys.data(), static_cast<int64_t>(keys.size())), D};
    return kv::setup::srtseq(k, sizes, n(), kv::IntView(map.data(), n()), kv::IntView(place.data(), n()),
                             section_field, 1, fault);
  }
};

class FieldOrder : public SetupTest {};

TEST_F(FieldOrder, ShuffledGridComesOutRowMajorAndAnOrderedOneStays) {
  // Rows 1..3, columns 1..4; record k of the shuffled file holds cell k'
  // of the row-major order, so after the sort position i names the record
  // that holds cell i.
  const std::vector<int32_t> cell = {7, 2, 12, 5, 1, 9, 4, 11, 3, 6, 10, 8};
  std::vector<std::vector<double>> rows;
  for (int32_t c : cell) rows.push_back({double((c - 1) / 4 + 1), double((c - 1) % 4 + 1)});
  Grid g(2, rows);
  int32_t fault = -1;
  ASSERT_EQ(g.sort({3, 4}, 0, fault), 0);
  EXPECT_EQ(fault, 0);
  for (int32_t i = 1; i <= 12; ++i) {
    const int32_t record = int32_t(std::find(cell.begin(), cell.end(), i) - cell.begin()) + 1;
    EXPECT_EQ(g.map[size_t(i - 1)], 100 + record) << "position " << i;
  }
  EXPECT_FALSE(contains(listing(), "Warning"));

  std::vector<std::vector<double>> ordered;
  for (int32_t c = 1; c <= 12; ++c) ordered.push_back({double((c - 1) / 4 + 1), double((c - 1) % 4 + 1)});
  Grid h(2, ordered);
  ASSERT_EQ(h.sort({3, 4}, 0, fault), 0);
  for (int32_t i = 1; i <= 12; ++i) EXPECT_EQ(h.map[size_t(i - 1)], 100 + i);
}

TEST_F(FieldOrder, CoordinatesSpacedUnevenlyTakeTheRangeOverTheSize) {
  struct Case {
    std::vector<double> values;  // in file order
    std::vector<int32_t> places;
  };
  // 10, 20, 30: range 20 against 2, step 10.  10, 20, 40: step 15, so 20
  // lies at nint(0.667) + 1 = 2 and 40 at 3.
  const Case cases[] = {{{30, 10, 20}, {3, 1, 2}}, {{40, 20, 10}, {3, 2, 1}}};
  for (const Case& c : cases) {
    Grid g(1, {{c.values[0]}, {c.values[1]}, {c.values[2]}});
    int32_t fault = 0;
    ASSERT_EQ(g.sort({3}, 0, fault), 0);
    // The record with place p ends at position p.
    for (int32_t r = 1; r <= 3; ++r) EXPECT_EQ(g.map[size_t(c.places[size_t(r - 1)] - 1)], 100 + r);
    const std::string out = listing();
    EXPECT_TRUE(contains(out, " Warning: Spatial mapping information for side 1 of order   3")) << out;
    EXPECT_TRUE(contains(out, "          ranges from      10.0 to")) << out;
  }
}

TEST_F(FieldOrder, ClashesAndForeignSectionsFailTheSort) {
  // Cell (2, 1) twice, cell (2, 2) never: record 4 wants place 3, which
  // record 3 holds already.
  Grid g(2, {{1, 1}, {1, 2}, {2, 1}, {2, 1}});
  int32_t fault = 0;
  EXPECT_EQ(g.sort({2, 2}, 0, fault), 1);
  EXPECT_EQ(fault, 4);
  std::string out = listing();
  EXPECT_TRUE(contains(out, " Error:  Failed to sort data records: Sortkeys range   2   2")) << out;
  EXPECT_TRUE(contains(out, "    4    2    1\n")) << out;

  // A record coded for section 2 inside section 1.
  Grid h(1, {{1, 1}, {2, 2}, {3, 1}});
  EXPECT_EQ(h.sort({3}, 5, fault), 1);
  out = listing();
  EXPECT_TRUE(contains(out, " Data Error: At record    2 of section   1: Section level coded as       2")) << out;
  EXPECT_EQ(h.map, (std::vector<int32_t>{101, 102, 103}));
}

TEST_F(FieldOrder, ConstantDimensionsGiveOneDigit) {
  // Size 1 without a source column: keys 1.0, no warning, nothing moves.
  // All zeros of size 1 as well: range 0 must not divide by a zero step.
  for (double v : {1.0, 0.0}) {
    Grid g(2, {{v, 2}, {v, 1}});
    int32_t fault = 0;
    ASSERT_EQ(g.sort({1, 2}, 0, fault), 0) << v;
    EXPECT_EQ(g.map, (std::vector<int32_t>{102, 101}));
    EXPECT_FALSE(contains(listing(), "Warning"));
  }
  // The same zeros for a dimension of size 2: warned, and the places collide.
  Grid z(1, {{0}, {0}});
  int32_t fault = 0;
  EXPECT_EQ(z.sort({2}, 0, fault), 1);
  EXPECT_EQ(fault, 2);
  EXPECT_TRUE(contains(listing(), " Warning: Spatial mapping information for side 1 of order   2"));
}

TEST_F(FieldOrder, KeysComeFromTheSourceColumnOrAreConstant) {
  // Three records of four fields: field 2 a row number, field 4 the section.
  const double rec[3][4] = {{0, 3, 0, 1}, {0, 1, 0, 1}, {0, 2, 0, 2}};
  std::vector<double> keys(3 * 3, -5.0);
  KeyRows k{kv::RealView(keys.data(), 9), 2};
  auto fetch = [&](int32_t r) {
    for (int32_t c = 1; c <= 4; ++c) smllcm::dvec(c + 1) = rec[r - 1][c - 1];
  };
  // The whole job from record 1, then a later section from record 1 on.
  EXPECT_EQ(kv::setup::inspat(k, 1, 2, 0, 0, 3, 4, fetch), 3);
  EXPECT_EQ(kv::setup::inspat(k, 2, 0, 1, 1, 3, 4, fetch), 3);
  EXPECT_EQ(keys, (std::vector<double>{3, -5, 1, 1, 1, 1, 2, 1, 2}));
}

}  // namespace
