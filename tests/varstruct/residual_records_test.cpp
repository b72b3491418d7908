// R-structure order of records stored by the data pass: a shuffled 4 x 5
// field trial read from a data file (the fixture fetches the stored records
// back through the record store), and the design-row index visiting them in
// row and column order.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "support/capture.h"
#include "support/datapass.h"
#include "support/workfolder.h"
#include "varstruct/residual.h"

namespace {

TEST(ResidualRecords, StoredGridSortedByRowAndColumn) {
  kvtest::WorkFolder folder("kavrel-rsort");
  kvtest::Capture capture{kv::units::kListing, kv::units::kScreen};
  // Plot yield 100 r + c at row r, column c, in a scrambled plot order.
  const int order[20] = {7, 19, 2, 14, 11, 0, 17, 5, 9, 13, 3, 16, 1, 18, 8, 12, 4, 15, 10, 6};
  std::string data;
  for (int k : order) {
    const int r = k / 5 + 1, c = k % 5 + 1;
    data += std::to_string(100 * r + c) + " " + std::to_string(r) + " " + std::to_string(c) + "\n";
  }
  kvtest::DataPass pass;
  const auto res = pass.run("y\nrow\ncol\n", "trial.txt", data);
  ASSERT_EQ(res.definitions, 0) << res.listing;
  ASSERT_EQ(res.records.size(), 20u);
  capture.take();

  // One two-way section, AR1 rows by AR1 columns; the factors are the
  // field numbers of row and col.
  std::vector<int32_t> table(32, 0), sections{20, 1, 1};
  kv::StructEntry R(table.data()), C(table.data() + 16);
  R.size() = 4, R.npar() = 1, R.model() = 1, R.first() = 2;
  C.size() = 5, C.npar() = 1, C.model() = 1, C.first() = 3;
  std::vector<double> val(10, 0.5);
  std::vector<int32_t> code(10, 1), type(10, 3), group(10, 0);
  int32_t count = 3;
  workin::section = 0;
  workin::rowfac = 2;
  workin::colfac = 3;
  workin::nspat = 2;
  workin::nsect = 1;
  workin::idlev = 1;
  workin::mrow = 20;
  workin::nrow = 20;
  facode::ntrt = 1;
  facode::ntr = 1;
  workdp::kwtskey = 0;
  std::vector<int32_t> rows(20);
  std::iota(rows.begin(), rows.end(), 1);
  std::vector<double> work(100);

  const auto& stored = res.records;
  SortrcovArgs a;
  a.work = kv::RealView(work.data(), 100);
  a.rows = kv::IntView(rows.data(), 20);
  a.sections = kv::IntView(sections.data(), 3);
  a.table = kv::IntView(table.data(), 32);
  a.par = {kv::RealView(val.data(), 10), kv::IntView(code.data(), 10), kv::IntView(type.data(), 10),
           kv::IntView(group.data(), 10), &count};
  a.buffer_words = reord::lbin;
  a.fetch = [&stored](int32_t r, kv::RealView buf) {
    for (size_t j = 0; j < stored[size_t(r - 1)].size(); ++j)
      buf(static_cast<int64_t>(j + 1)) = stored[size_t(r - 1)][j];
  };
  ASSERT_EQ(sortrcov(a), 0);
  EXPECT_EQ(capture.take(), " Sorting Section  1:      4 rows by   5 columns\n");

  std::vector<double> buf(static_cast<size_t>(reord::lbin));
  for (int32_t i = 1; i <= 20; ++i) {
    a.fetch(rows[size_t(i - 1)], kv::RealView(buf.data(), reord::lbin));
    EXPECT_EQ(buf[0], 100 * ((i - 1) / 5 + 1) + (i - 1) % 5 + 1) << i;
  }
  workin::rowfac = workin::colfac = 0;
}

}  // namespace
