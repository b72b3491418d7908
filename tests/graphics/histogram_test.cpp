// Text histograms printed to the residual stream, checked against texts
// worked by hand from the bins: the horizontal bars with their counts per
// star, the vertical columns with their groups of bins, the counts list,
// and prdist's bins, labels, skipped columns and summary line.
#include "graphics/histogram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/blocks/facode.h"
#include "foundation/kvconst.h"
#include "graphics/kit/kit.h"
#include "support/capture.h"

namespace units = kv::units;

namespace {

std::string print_hist(std::vector<int32_t> counts, double low, double high, const std::string& label = "Field") {
  kvtest::Capture cap{units::kRes};
  prhist(label, kv::IntView(counts.data(), static_cast<int64_t>(counts.size())), static_cast<int32_t>(counts.size()),
         units::kRes, false, low, high);
  return cap.take(units::kRes);
}

std::string blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }

}  // namespace

TEST(Prhist, GoldenTexts) {
  struct Case {
    const char* what;
    std::vector<int32_t> counts;
    double low, high;
    std::string expected;
  };
  std::vector<int32_t> wide(200, 0);
  wide[0] = 5;  // bins 1 and 2 share the first column
  wide[1] = 1;
  wide[199] = 3;  // bin 200 is column 67
  const std::string r67 = "*" + blanks(65) + "*";
  const Case cases[] = {
      {"all counts zero", {0, 0, 0}, 0, 1, ""},
      {"five bins, one count a star",
       {1, 3, 0, 2, 1},
       0,
       1,
       "\n Histogram of Field: MaxFreq 3, Range   0.0000      1.0000    \n"
       "  5     1 |*\n"
       "  4     2 |**\n"
       "  3     0 |\n"
       "  2     3 |***\n"
       "  1     1 |*\n"
       "   \n"},
      {"five bins, two counts a star",
       {3, 140, 0, 0, 1},
       -1.5,
       2.25,
       "\n Histogram of Field: MaxFreq 140, Range  -1.5000      2.2500    \n"
       "  5     1 |*\n"
       "  4     0 |\n"
       "  3     0 |\n"
       "  2   140 |" + std::string(70, '*') + "\n"
       "  1     3 |**\n"
       "   \n"},
      {"twelve bins, one count a row",
       {16, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 2},
       0.5,
       12.5,
       [] {
         std::string s = "\n Histogram of Field: MaxFreq 16, Range  0.50000      12.500    \n";
         s += blanks(13) + "\n";
         for (int level = 15; level >= 3; --level) s += " *" + blanks(11) + "\n";
         s += " * *" + blanks(9) + "\n";
         s += " * *        *\n";
         s += " * **       *\n";
         return s + "   \n";
       }()},
      {"two hundred bins, three to a column",
       wide,
       0,
       1,
       "\n Histogram of Field: MaxFreq 5, Range   0.0000      1.0000    \n" + blanks(67) + "\n" + "*" +
           blanks(66) + "\n" + "*" + blanks(66) + "\n" + r67 + "\n" + r67 + "\n" + r67 + "\n   \n"},
      {"a count above 1000 adds the list",
       {1001, 10, 0},
       0,
       1,
       "\n Histogram of Field: MaxFreq 1001, Range   0.0000      1.0000    \n"
       "  3     0 |\n"
       "  2    10 |*\n"
       "  1  1001 |" + std::string(67, '*') + "\n"
       "   \n"
       " Counts:    1001     10      0\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(print_hist(c.counts, c.low, c.high), c.expected) << c.what;
}

TEST(Prhist, CountsListTenToALine) {
  std::vector<int32_t> counts(12, 7);
  counts[11] = 2000;
  const std::string out = print_hist(counts, 0, 1);
  const std::string tail = " Counts: " + std::string("      7") + "      7      7      7      7      7      7      7"
                           "      7      7\n Counts:       7   2000\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

namespace {

std::string print_dist(const std::vector<double>& values, int32_t records, int32_t columns,
                       const std::string& name = "RvE_1") {
  kvtest::Capture cap{units::kRes};
  std::vector<double> v = values;
  prdist(kv::RealView(v.data(), static_cast<int64_t>(v.size())), records, columns, units::kRes, true, false, name);
  return cap.take(units::kRes);
}

// Lines of a text.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < s.size()) {
    const size_t e = s.find('\n', p);
    out.push_back(s.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

}  // namespace

// Values 0, 0, missing, 1, ..., 10: the zeros and the missing value are
// counted apart (3), the mean is 55 / 10; 13 records give 11 bins of width
// 1 centred on 0, 1, ..., 10, so bins 2 to 11 hold one each (columns 3 to
// 12 of the 12-character rows).
TEST(Prdist, ZerosCountedApartAndLeftOutOfTheMean) {
  std::vector<double> v = {0, 0, kv::kMissing};
  for (int i = 1; i <= 10; ++i) v.push_back(i);
  EXPECT_EQ(print_dist(v, 13, 1),
            "\n Histogram of RvE_1_A: MaxFreq 1, Range   0.0000      10.000    \n" + blanks(12) + "\n" + "  " +
                std::string(10, '*') + "\n   \n" +
                " Min Mean Max   0.0000      5.5000      10.000     omitting     3 zeros\n");
}

TEST(Prdist, BinsLabelsAndSkippedColumns) {
  // Nine present values among 109 records: nothing at all.
  std::vector<double> few(109, kv::kMissing);
  for (int i = 0; i < 9; ++i) few[static_cast<size_t>(i)] = i + 1;
  EXPECT_EQ(print_dist(few, 109, 1), "");
  // 40 records give 25 bins, 200 give 55: the rows are one wider.
  for (auto [records, bins] : {std::pair{40, 25}, std::pair{200, 55}}) {
    std::vector<double> v;
    for (int i = 0; i < records; ++i) v.push_back(1 + i % 7);
    const auto ls = lines_of(print_dist(v, records, 1));
    ASSERT_GE(ls.size(), 3u);
    EXPECT_EQ(ls[2].size(), static_cast<size_t>(bins + 1)) << records;
  }
  // Two columns, the first all equal: only the second, labelled _B.
  std::vector<double> two;
  for (int i = 0; i < 12; ++i) {
    two.push_back(5.0);
    two.push_back(i + 1.0);
  }
  const std::string out = print_dist(two, 12, 2);
  EXPECT_EQ(out.find("RvE_1_A"), std::string::npos);
  EXPECT_NE(out.find(" Histogram of RvE_1_B: MaxFreq"), std::string::npos) << out;
  EXPECT_EQ(lines_of(out).back().substr(0, 14), " Min Mean Max ");
  // A column with too few present values ends the summary there.
  std::vector<double> stop;
  for (int i = 0; i < 12; ++i) {
    stop.push_back(i < 3 ? i + 1.0 : kv::kMissing);
    stop.push_back(i + 1.0);
  }
  EXPECT_EQ(print_dist(stop, 12, 2), "");
}

TEST(Prdist, GraphicsDrawTheHistogramPage) {
  kvtest::Capture cap{units::kRes, units::kScreen};
  kv::kit::testing::reset();
  kv::kit::initialise();
  kv::kit::open_main(128);
  facode::onlyhard = 1;
  facode::grstate = 0;
  facode::gphsel = 15;
  std::vector<double> v;
  for (int i = 0; i < 20; ++i) v.push_back(i % 5 - 2.0);
  prdist(kv::RealView(v.data(), 20), 20, 1, units::kRes, false, true, "RvE_1");
  bool found = false;
  for (const auto& p : kv::kit::testing::last_page())
    found = found || (p.kind == kv::kit::PrimKind::text && p.text.find("RvE_1_A") != std::string::npos);
  EXPECT_TRUE(found);
  EXPECT_EQ(lines_of(cap.take(units::kRes)).back(), "   ");  // no summary line without print
}
