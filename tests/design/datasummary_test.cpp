// The data summary table: completed statistics against sums worked here,
// the header and one row of every layout against the field notation, the
// XML element parsed back, the brief switch and the table's warnings.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "design/datasummary.h"
#include "foundation/blocks/aixml.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "support/capture.h"

namespace {

namespace units = kv::units;
namespace ds = datasummary;

// The gathering rule of the data pass, for a column of values.
struct Gathered {
  // The members run min, mean, max, sd. The extremes start far outside any expected data so that
  // the first nonzero value replaces both. Until the column is completed, mean holds a plain sum
  // and sd a sum of squares.
  ds::ColumnStats s{1e24f, 0.0, -1e24f, 0.0};
  int32_t nmiss = 0, nzero = 0;
};
// Zeros count as present data but stay out of the extremes, so min and max describe the nonzero
// values only. Leaving them out of the two sums changes nothing. A column with no nonzero value
// keeps min at 1e24 and max at -1e24, which completion has to replace.
Gathered gather(const std::vector<double>& v) {
  Gathered g;
  for (double x : v) {
    if (x == kv::kMissing) {
      ++g.nmiss;
    } else if (x == 0.0) {
      ++g.nzero;
    } else {
      g.s.min = std::min(g.s.min, x);
      g.s.max = std::max(g.s.max, x);
      g.s.mean += x;
      g.s.sd += x * x;
    }
  }
  return g;
}

class DataSummary : public ::testing::Test {
 protected:
  // The writers read these blocks as shared state, so each test starts with XML output on, no open
  // tags, full listing output and ten retained records.
  void SetUp() override {
    aixml::xmlout = true;
    aixml::luxml = units::kXml;
    aixml::tags.clear();
    aixml::xmld = 0;
    aixml::xmlp = 1;
    workin::brief = 0;
    workin::nobs = 10;
    workdp::cyhld.fill(0);
  }
  // The blocks outlive the fixture. XML output is switched off and its tag state cleared here so
  // that later tests do not inherit them.
  void TearDown() override {
    aixml::xmlout = false;
    aixml::tags.clear();
    aixml::xmld = 0;
    aixml::xmlp = 1;
    workin::nobs = 0;
  }
  kvtest::Capture capture_{units::kListing, units::kXml, units::kScreen};
};

TEST_F(DataSummary, CompletedStatistics) {
  const double M = kv::kMissing;
  // The nonzero values are 1 to 6, with sum 21 and sum of squares 91. Ten records less two missing
  // leave n = 8, so the mean is 21/8 = 2.625 and the corrected sum of squares is 91 - 21 * 2.625 =
  // 35.875.
  Gathered g = gather({0, M, 1, 2, 0, 3, M, 4, 5, 6});
  EXPECT_EQ(g.nmiss, 2);
  EXPECT_EQ(g.nzero, 2);
  ds::complete_column(g.s, g.nmiss, 10);
  // The minimum is 1 although two zeros are present, because completion keeps the nonzero extremes
  // when there are any.
  EXPECT_EQ(g.s.min, 1.0);
  EXPECT_EQ(g.s.max, 6.0);
  EXPECT_DOUBLE_EQ(g.s.mean, 2.625);
  double ss = 0.0;  // the eight present values about their mean, divisor 7
  for (double x : {0.0, 0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) ss += (x - 2.625) * (x - 2.625);
  EXPECT_NEAR(g.s.sd, std::sqrt(ss / 7), 1e-12);

  // Only missing values and zeros: four zeros; through the block as well.
  Gathered z = gather({M, 0, 0, M});
  // The block holds four consecutive slots per column in the order min, mean, max, sd, so column 2
  // starts at slot 5. The missing count of column k sits in rlevel(k).
  smllcm::gcvlabequivsummry(5) = z.s.min;
  smllcm::gcvlabequivsummry(6) = z.s.mean;
  smllcm::gcvlabequivsummry(7) = z.s.max;
  smllcm::gcvlabequivsummry(8) = z.s.sd;
  smllcm::rlevel(2) = z.nmiss;
  Gathered a = gather({2, 4});
  smllcm::gcvlabequivsummry(1) = a.s.min;
  smllcm::gcvlabequivsummry(2) = a.s.mean;
  smllcm::gcvlabequivsummry(3) = a.s.max;
  smllcm::gcvlabequivsummry(4) = a.s.sd;
  smllcm::rlevel(1) = 0;
  // Column 2 has as many missing values as there are records, so no values are present. Its
  // results must be zeros, not the starting extremes or a division by zero.
  ds::complete_statistics(2, 2);
  const ds::ColumnStats c1 = ds::column_stats(1), c2 = ds::column_stats(2);
  EXPECT_EQ(c1.mean, 3.0);
  EXPECT_NEAR(c1.sd, std::sqrt(20.0 - 6.0 * 3.0), 1e-12);  // two records: not divided
  EXPECT_EQ(c2.min, 0.0);
  EXPECT_EQ(c2.mean, 0.0);
  EXPECT_EQ(c2.max, 0.0);
  EXPECT_EQ(c2.sd, 0.0);
}

TEST_F(DataSummary, HeaderAndRowLayouts) {
  // The name has 26 letters, longer than each layout can print, so every expected row also shows
  // where that layout cuts it.
  const std::string n = "abcdefghijklmnopqrstuvwxyz";
  const ds::ColumnStats s{1.0, 2.625, 6.0, 2.25};
  const std::string s4 = "  1.000      2.625      6.000      2.250    ";
  // The row is written through a stored call because the table must first be begun with the case's
  // record count, which decides the column widths.
  struct Row {
    const char* what;
    int32_t nobs;
    std::function<void()> write;
    std::string expected;
  };
  // Wider counts take their space from the name. In the first three rows the name, label and
  // counts fill 33 characters after the row number: 15+7+5+6, then 14+7+6+6, then 14+3+8+8, so the
  // statistics stay aligned. The interaction rows likewise keep name and size at 29 characters,
  // with 25, 23 and 21 letters of the name as the size grows.
  const std::vector<Row> rows = {
      {"variate", 10, [&] { ds::column_row(3, n, "Variate", 2, 2, s); },
       "   3 abcdefghijklmnoVariate    2     2" + s4},
      {"1500 missing", 10, [&] { ds::column_row(3, n, "Variate", 1500, 0, s); },
       "   3 abcdefghijklmnVariate  1500     0" + s4},
      {"99990 missing 20 zeros", 10, [&] { ds::column_row(3, n, "Variate", 99990, 20, s); },
       "   3 abcdefghijklmnVar   99990      20" + s4},
      {"covariate", 10, [&] { ds::column_row(3, n, "", 2, 2, s); },
       "   3 abcdefghijklmnopqrst      2     2" + s4},
      {"factor", 10, [&] { ds::factor_row(3, n, 6, 7, 2, 2, s); },
       "   3 abcdefghijklmno     7     2     2      1     2.6250          6"},
      {"factor wide", 100000, [&] { ds::factor_row(3, n, 6, 7, 2, 2, s); },
       "   3 abcdefghijklmno       7       2       2      1     2.6250          6"},
      {"large-mean factor", 10, [&] { ds::factor_row(3, n, 6, 7, 0, 0, {10000, 12345.6, 15000, 0}); },
       "   3 abcdefghijklmno     7     0     0  10000     12346.      15000"},
      {"factor size only", 10, [&] { ds::factor_row(3, n, 1, 7); }, "   3 abcdefghijklmno     7"},
      {"function", 10, [&] { ds::function_row(3, n, 7, 2, 2, 2, s); },
       "   3 abcdefghijklmno     2     2     2   1.000     2.625      6.000      2.250    "},
      {"function wide", 100000, [&] { ds::function_row(3, n, 6, 2, 2, 2, s); },
       "   3 abcdefghijklmno       2       2       2   1.000     2.625      6.000    "},
      {"text", 10, [&] { ds::text_row(3, n, 4, " Subset "); }, "   3 abcdefghijklmno     4 Subset"},
      {"text wide", 100000, [&] { ds::text_row(3, n, 4, " Subset "); }, "   3 abcdefghijklmno       4 Subset"},
      {"pedigree", 10, [&] { ds::pedigree_row(3, n, 120, 0, 3, {1, 60.4, 120, 0}); },
       "   3 abcdefghijkl!P    120     0     3      1         60        120"},
      {"keyword", 10, [&] { ds::keyword_row(3, n, 1, " Constant Term"); },
       "   3 abcdefghijklmnopqrstuvwxy   1 Constant Term"},
      {"interaction", 10, [&] { ds::interaction_row(3, n, 60, {1, "a", 12}, {2, "b", 5}); },
       "   3 abcdefghijklmnopqrstuvwxy  60  1 a         :  12   2 b              :    5"},
      {"interaction above 9999", 10, [&] { ds::interaction_row(3, n, 60000, {1, "a", 300}, {2, "b", 200}); },
       "   3 abcdefghijklmnopqrstuvw 60000  1 a       :   300   2 b              :   200"},
      {"interaction above 999999", 10,
       [&] { ds::interaction_row(3, n, 2000000, {1, "a", 2000}, {2, "b", 1000}); },
       "   3 abcdefghijklmnopqrstu 2000000  1 a       :   2000  2 b              :   1000"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The row writers are not passed a record count, so the block is set to the same value that
    // begin receives.
    workin::nobs = r.nobs;
    ds::begin(r.nobs);
    // The wide header, with two more characters for each of the three count columns, applies from
    // 100000 records.
    const std::string header = r.nobs < 100000
        ? "\n  Model term          Size #miss #zero   MinNon0    Mean      MaxNon0  StndDevn\n"
        : "\n  Model term            Size   #miss   #zero   MinNon0    Mean      MaxNon0  StndDevn\n";
    r.write();
    ds::end();
    // The whole listing is compared, so end must add no text of its own after the row.
    EXPECT_EQ(capture_.take(units::kListing), header + r.expected + "\n");
  }
}

// Elements of the report, in order, with their texts; nesting checked.
std::vector<std::pair<std::string, std::string>> parse(const std::string& xml) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> open;
  for (size_t p = xml.find('<'); p != std::string::npos; p = xml.find('<', p + 1)) {
    const size_t q = xml.find('>', p);
    if (q == std::string::npos) {
      // A failure is recorded without returning, since the fatal assertions need a void function.
      // The loop then stops because no tag name can be cut out.
      ADD_FAILURE() << "unclosed tag";
      break;
    }
    const bool closing = xml[p + 1] == '/';
    // The flag adds one to the offset to skip the slash: in "</A>" p is 0 and q is 3, giving one
    // character from position 2.
    const std::string name = xml.substr(p + 1 + closing, q - p - 1 - closing);
    if (closing) {
      EXPECT_FALSE(open.empty());
      // Calling back() on an empty stack is undefined, so a stray closing tag ends the parse after
      // its failure is recorded.
      if (open.empty()) break;
      EXPECT_EQ(open.back(), name);
      open.pop_back();
    } else {
      open.push_back(name);
      const size_t next = xml.find('<', q);
      std::string text = xml.substr(q + 1, next - q - 1);
      // For blank text the search returns npos, and adding one wraps to 0, so everything is
      // erased. Container elements therefore get an empty text. Leading blanks are kept.
      text.erase(text.find_last_not_of(" \n") + 1);
      out.emplace_back(name, text);
    }
  }
  EXPECT_TRUE(open.empty());
  return out;
}

TEST_F(DataSummary, XmlElementAndBriefOutput) {
  using P = std::vector<std::pair<std::string, std::string>>;
  // The brief switch must silence the listing, header included, while the XML stays the same.
  for (int32_t brief : {0, 1}) {
    SCOPED_TRACE(brief);
    workin::brief = brief;
    // Eight records retained out of ten read makes both counts appear in the element.
    workin::nobs = 8;
    ds::begin(10);
    ds::variable(1, "yield", 1);
    ds::column_row(1, "yield", "Variate", 2, 2, {1, 2.625, 6, 2.25});
    ds::variate_xml(1, 2, 2, {1, 2.625, 6, 2.25});
    ds::variable(2, "A.B", 0);
    ds::interaction_row(2, "A.B", 60, {3, "A", 12}, {4, "B", 5});
    ds::vlevel(60);
    ds::interaction_xml("A", "B");
    ds::end();
    const P got = parse(capture_.take(units::kXml));
    // The four statistics take their texts from the parsed result, so this comparison checks only
    // their names and positions and does not fix a number format. The size tests keep a short
    // result from being indexed past its end.
    const P want = {{"DataSummary", ""}, {"Records_retained", "8"}, {"Records_read", "10"},
                    {"Variable", ""}, {"Vnumber", "1"}, {"Vname", "yield"},
                    {"Variate", ""}, {"Position", "1"}, {"NumberMissing", "2"}, {"NumberZero", "2"},
                    {"Minimum", got.size() > 10 ? got[10].second : ""},
                    {"Mean", got.size() > 11 ? got[11].second : ""},
                    {"Maximum", got.size() > 12 ? got[12].second : ""},
                    {"StndDevn", got.size() > 13 ? got[13].second : ""},
                    {"Variable", ""}, {"Vnumber", "2"}, {"Vname", "A.B"}, {"Vlevel", "60"},
                    {"Iouter", "A"}, {"Iinner", "B"}};
    EXPECT_EQ(got, want);
    // The comparison above does not stop the test on failure, so this guard is needed before
    // elements 11 and 13 are read as numbers.
    ASSERT_GT(got.size(), 13u);
    EXPECT_DOUBLE_EQ(std::stod(got[11].second), 2.625);
    EXPECT_DOUBLE_EQ(std::stod(got[13].second), 2.25);
    const std::string listing = capture_.take(units::kListing);
    if (brief > 0)
      EXPECT_EQ(listing, "");
    else
      EXPECT_NE(listing.find("   1 yield"), std::string::npos) << listing;
  }
  // All records retained: no Records_read.
  workin::brief = 0;
  workin::nobs = 10;
  ds::begin(10);
  ds::end();
  EXPECT_EQ(capture_.take(units::kXml).find("Records_read"), std::string::npos);
}

TEST_F(DataSummary, Warnings) {
  ds::begin(10);
  // Discards the header so that the takes below see only what each call writes.
  capture_.take(units::kListing);
  const std::string suggestion = " Suggestion: Scale the Variate to have a variance closer to 1.";
  // The suggestion appears below 0.01 and from 1000 upwards. The value 0.01 itself is still
  // accepted.
  for (auto [sd, shown] : std::vector<std::pair<double, bool>>{
           {0.009, true}, {0.01, false}, {999.0, false}, {1000.0, true}}) {
    SCOPED_TRACE(sd);
    ds::column_row(1, "y", "Variate", 0, 0, {1, 2, 3, sd});
    EXPECT_EQ(capture_.take(units::kListing).find(suggestion) != std::string::npos, shown);
  }
  // A standard deviation of 0.001 would trigger the suggestion for a variate, but the label
  // "Weight" suppresses it.
  ds::column_row(1, "w", "Weight", 0, 0, {1, 2, 3, 0.001});
  EXPECT_EQ(capture_.take(units::kListing).find("Suggestion"), std::string::npos);

  const std::string centre = " Warning: If year is fitted as a covariate, it should be centred first.";
  struct Case {
    bool named;
    double c;
    int32_t nzero;
    ds::ColumnStats s;
    bool shown;
  };
  // With a zero coefficient the warning needs nonzero data all on one side of zero with some
  // spread. It is silent for a single zero value, for a range of -5 to 6, and for a constant 2000.
  for (const Case& c : std::vector<Case>{{false, 0, 0, {2000, 2005, 2010, 3}, true},
                                         {true, 0, 0, {2000, 2005, 2010, 3}, true},
                                         {true, 0, 1, {2000, 2005, 2010, 3}, false},
                                         {true, 0, 0, {-5, 0.5, 6, 3}, false},
                                         {true, 0, 0, {2000, 2000, 2000, 0}, false}}) {
    ds::covariate_warnings("year", c.named, c.c, c.nzero, c.s);
    EXPECT_EQ(capture_.take(units::kListing), c.shown ? centre + "\n" : "") << c.s.min << " " << c.nzero;
  }
  const std::string outside = " Warning: Centering coefficient [   1990.0000] appears outside range of data!\n";
  // The coefficient 1990 lies below the minimum of 2000. The exact comparison also shows that the
  // centring warning is not added, and the same text must reach both listing and screen.
  ds::covariate_warnings("year", true, 1990.0, 0, {2000, 2005, 2010, 3});
  EXPECT_EQ(capture_.take(units::kListing), outside);
  EXPECT_EQ(capture_.take(units::kScreen), outside);
  ds::covariate_warnings("year", true, 2005.0, 0, {2000, 2005, 2010, 3});
  EXPECT_EQ(capture_.take(units::kListing), "");
  ds::end();
}

}  // namespace
