#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/matprint.h"
#include "foundation/units.h"

namespace {

constexpr int kStream = 19;

struct Capture {
  Capture() { kv::units::attach_memory(kStream); }
  ~Capture() { kv::units::detach_memory(kStream); }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(kv::units::take_memory(kStream));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

std::vector<size_t> lengths(const std::vector<std::string>& lines) {
  std::vector<size_t> n;
  for (const auto& l : lines) n.push_back(l.size());
  return n;
}

}  // namespace

TEST(Zkvplt, FirstLinesAndLabel) {
  Capture cap;
  const double v[] = {1, 2, 3, 4, 5, 6, 7};
  zkvplt("ABC", v, 1, kStream);
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"   1.00000    ABC       "}));

  zkvplt("ABC", v, 6, kStream);
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"   1.00000    ABC       ",
                                                   "   2.0000      3.0000    ",
                                                   "   4.0000      5.0000      6.0000    "}));

  // Exponent form outside [0.1, 10**digits); a long label is cut to 10.
  const double w[] = {-0.05, 1e-5, -250000};
  zkvplt("LONGLABEL-XYZ", w, 3, kStream);
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{" -0.500000E-01LONGLABEL-",
                                                   "  0.10000E-04-0.25000E+06"}));
  zkvplt("X", v, 0, kStream);
  EXPECT_TRUE(cap.lines().empty());
}

TEST(Zkvplt, LineShapesOfRowsEightToThirteen) {
  std::vector<double> v(120);
  for (int k = 0; k < 120; ++k) v[k] = (k + 1) / 8.0 + 0.001;
  Capture cap;

  // A count above 91 prints 91 values: rows 2..10 one line each, rows 11..13
  // two lines (ten values, then the rest).
  zkvplt("T", v.data(), 120, kStream);
  auto lines = cap.lines();
  std::vector<size_t> expect = {24};
  for (size_t r = 2; r <= 7; ++r) expect.push_back(1 + 12 * r);
  expect.push_back(1 + 5 * 10 + 3 * 12);                 // row 8
  expect.push_back(1 + 7 * 9 + 2 * 12);                  // row 9
  expect.push_back(1 + 8 * 7 + 2 * 12);                  // row 10
  for (size_t rest = 1; rest <= 3; ++rest) {             // rows 11..13
    expect.push_back(1 + 8 * 7 + 2 * 12);
    expect.push_back(1 + 12 * rest);
  }
  EXPECT_EQ(lengths(lines), expect);

  // Row 10 holds values 46..55: eight in F7.2, two in G12.5.
  EXPECT_EQ(lines[9], "    5.75   5.88   6.00   6.13   6.25   6.38   6.50   6.63  6.7510    "
                      "  6.8760    ");
  // Row 8 (values 29..36): G10.3 then G12.5; row 9 (37..45): G9.2 then G12.5.
  EXPECT_EQ(lines[7].substr(0, 21), "   3.63      3.75    ");
  EXPECT_EQ(lines[7].substr(51, 12), "  4.2510    ");
  EXPECT_EQ(lines[8].substr(0, 19), "   4.6      4.8    ");
  // The last value printed is value 91 (11.376).
  EXPECT_EQ(lines.back(), "   11.126      11.251      11.376    ");

  // Output stops after the last value given, also inside rows 10 and 11.
  zkvplt("T", v.data(), 50, kStream);
  lines = cap.lines();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.back().size(), 1u + 5 * 7);
  zkvplt("T", v.data(), 66, kStream);
  lines = cap.lines();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.back().size(), 1u + 12);
  zkvplt("T", v.data(), 64, kStream);
  lines = cap.lines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.back().size(), 1u + 8 * 7 + 1 * 12);
}

TEST(Zkvpll, DenseBlockThenListedRows) {
  // Order 3 dense block, then rows 4..6 as lists with heads at nodes 1..3.
  std::vector<double> dense = {4, 0.5, 3, 0.25, 1, 2};
  std::vector<double> val = {0.5, 0.25, 9, 1.5, 2.5, -3};
  std::vector<int32_t> lnk = {1, 4, 1, 5, 1, 0, 2, 0, 3, 6, 4, 0};
  Capture cap;
  zkvpll("AI", kv::RealView(dense.data(), 6), kv::RealView(val.data(), 6),
         kv::IntView(lnk.data(), 12), 3, 6, 0, kv::IntView(), kStream);
  EXPECT_EQ(cap.lines(),
            (std::vector<std::string>{
                "   4.00000    AI        ",
                "   0.50000       3.0000    ",
                "   0.25000       1.0000       2.0000    ",
                "   4   1  0.50000       2   1.5000    ",
                "   5   1  0.25000       3   2.5000       4  -3.0000    ",
                // row 6 is a head in column 1 alone: not written
            }));

  // A negative mode prints the dense block only.
  zkvpll("AI", kv::RealView(dense.data(), 6), kv::RealView(val.data(), 6),
         kv::IntView(lnk.data(), 12), 3, 6, -1, kv::IntView(), kStream);
  EXPECT_EQ(cap.lines().size(), 3u);
}

TEST(Zkvpll, RowsReadDownwardsFromTheirPositions) {
  std::vector<double> dense = {1, 2, 3};
  // Positions 1..6: (column, value).  Row 3 starts at 3 and reads 3, 2 and
  // stops at 1 (column 5 not below the last one); row 4 starts at 6, reads
  // 6, 5 and stops at 4 (column 4 not below the row number).
  std::vector<int32_t> lnk = {5, 0, 1, 0, 2, 0, 4, 0, 1, 0, 3, 0};
  std::vector<double> val = {10, 11, 12, 13, 14, 15};
  std::vector<int32_t> starts = {3, 0, 6, 0};
  Capture cap;
  zkvpll("P", kv::RealView(dense.data(), 3), kv::RealView(val.data(), 6),
         kv::IntView(lnk.data(), 12), 2, 4, 1, kv::IntView(starts.data(), 4), kStream);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "   3   2   12.000       1   11.000    ");
  EXPECT_EQ(lines[3], "   4   3   15.000       1   14.000    ");
}

TEST(Zkvpll, CutDenseBlockLongRowsAndRowLimit) {
  // Order 16: rows 1..7 of the block, then its first column as the entries
  // of row 1 (columns 2..16, seven to a line).
  std::vector<double> dense(136);
  for (int k = 0; k < 136; ++k) dense[k] = k + 1;
  Capture cap;
  zkvpll("CUT", kv::RealView(dense.data(), 136), kv::RealView(), kv::IntView(), 16, 16, -1,
         kv::IntView(), kStream);
  auto lines = cap.lines();
  EXPECT_EQ(lengths(lines), (std::vector<size_t>{24, 27, 40, 53, 66, 79, 79, 14, 123, 123, 21}));
  EXPECT_EQ(lines[8].substr(0, 21), "   1   2   2.0000    ");
  EXPECT_EQ(lines[10], "   1  16   121.00    ");

  // Sparse rows after a 1 x 1 block: row 2 holds nine entries (two lines),
  // every other row its head only.  With 90 or more rows only 40 are shown.
  const int32_t d = 1, rows = 99;
  std::vector<double> val(rows + 8);
  std::vector<int32_t> lnk(2 * val.size());
  for (int32_t k = 1; k <= rows + 8; ++k) {
    val[k - 1] = k;
    lnk[2 * k - 2] = 2;  // column
    lnk[2 * k - 1] = 0;  // next
  }
  lnk[1] = rows + 1;  // row 2: head, then nodes rows+1 .. rows+8
  for (int32_t k = rows + 1; k < rows + 8; ++k) lnk[2 * k - 1] = k + 1;
  kv::RealView vv(val.data(), static_cast<int64_t>(val.size()));
  kv::IntView lv(lnk.data(), static_cast<int64_t>(lnk.size()));
  zkvpll("L", kv::RealView(dense.data(), 1), vv, lv, d, d + rows, 0, kv::IntView(), kStream);
  lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u + 40 + 1);
  EXPECT_EQ(lines[1].substr(0, 4), "   2");
  EXPECT_EQ(lines[1].size(), 4u + 7 * 17);
  EXPECT_EQ(lines[2].substr(0, 4), "   2");
  EXPECT_EQ(lines[2].size(), 4u + 2 * 17);
  EXPECT_EQ(lines.back().substr(0, 4), "  41");

  zkvpll("L", kv::RealView(dense.data(), 1), vv, lv, d, d + 89, 0, kv::IntView(), kStream);
  lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u + 89 + 1);
  EXPECT_EQ(lines.back().substr(0, 4), "  90");
}
