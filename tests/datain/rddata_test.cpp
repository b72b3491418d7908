// The data-file reader driven through the data pass of the job set-up: each
// test writes its field lines and data file and states the records expected.
// Layouts (free, comma-separated, semicolon-delimited, fixed columns),
// missing-value forms, quotes, skip counts, long lines, dates and times,
// level labels and their sort index, the data-line merge and the filter.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "datain/rddata.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/zkvxer.h"
#include "foundation/kvconst.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "support/datapass.h"
#include "support/workfolder.h"

namespace {

constexpr double M = kv::kMissing;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// severity as the store keeps it: 2 Notice, 3 Warning, 4 Error.
bool stored(int32_t severity, const std::string& text) {
  for (int i = 1; i <= 20 && zkvxer::sever(i) != 0; ++i)
    if (zkvxer::sever(i) == severity && zkvxer::errstr(i).trimmed() == text) return true;
  return false;
}

std::string show(const std::vector<std::vector<double>>& recs) {
  std::string s;
  for (const auto& r : recs) {
    s += "{";
    for (double v : r) s += (v == M ? std::string("M") : std::to_string(v)) + " ";
    s += "} ";
  }
  return s;
}

class Reader : public ::testing::Test {
 protected:
  kvtest::WorkFolder folder_{"kavrel-rddata"};
  kvtest::DataPass pass_;
};

struct LayoutCase {
  const char* what;
  const char* fields;
  int32_t csv;
  const char* data;
  std::vector<std::vector<double>> expected;
  int32_t status = 0;           // final status of the pass (0: end of data)
  int32_t mvappend = 0;
  std::vector<int32_t> extra{};  // extra lines of the first records
  const char* listing = "";     // a text the listing must hold
};

TEST_F(Reader, LayoutsTable) {
  const std::vector<LayoutCase> cases = {
      {"csv empty middle", "a b c\n", 1, "1,,3\n", {{1, M, 3}}},
      {"csv empty first", "a b c\n", 1, ",2,3\n", {{M, 2, 3}}},
      {"csv trailing comma", "a b c\n", 1, "1,2,\n", {{1, 2, M}}},
      {"csv blank before comma", "a b\n", 1, "1 ,2\n", {{1, 2}}},
      {"csv short record", "a b c\n", 1, "1,2\n", {{1, 2, M}}, 0, 1},
      {"free commas only separate", "a b c\n", 0, "1,,3\n4\n", {{1, 3, 4}}, 0, 0, {1}},
      {"free short record continues", "a b c\n", 0, "1,2\n3\n", {{1, 2, 3}}, 0, 0, {1}},
      {"dsv", "a !A b c\n", 1, "A;1;2\nB;2,25;3\n", {{1, 1, 2}, {2, 2.25, 3}}, 0, 0, {},
       " Notice: CSV file appears to be \";\" delimited by: A;1;2"},
      {"csv that is not", "a b c\n", 1, "1 2 3\n4 5 6\n", {{1, 2, 3}, {4, 5, 6}}, 0, 0, {},
       "      does not have CSV structure as expected."},
      {"missing items", "a b\n", 0, "* NA\n. na\n", {{M, M}, {M, M}}},
      {"asterisk run after an item", "a b c\n", 0, "1 ** 3\n1 *** 3\n", {{1, M, 3}, {1, M, 3}}},
      {"csv asterisk run", "a b c\n", 1, "1,**,3\n", {{1, M, 3}}},
      {"bang moves on", "a b c\n", 0, "1 ! 9\n2 3\n", {{1, 2, 3}}},
      {"bang as last item", "a b c\n", 0, "1 2 !\n", {{1, 2, M}}},
      {"skip count", "a b c !SKIP 2\n", 0, "1 2 x y 5\n", {{1, 2, 5}}},
      {"new line for a field", "a b c !SKIP -1\n", 0, "1 2 8 9\n3\n", {{1, 2, 3}}},
      {"free comment", "a b\n", 0, "1 2 # 3 4\n", {{1, 2}}},
      {"numbers", "a b c\n", 0, "-1.5e2 +3 .25\n1D2 7. -0\n", {{-150, 3, 0.25}, {100, 7, 0}}},
      {"word in a numeric field", "a b\n", 0, "1 Na\n", {}, -(500 * 2 + 3), 0, {},
       " Notice: Maybe you want !A !L qualifiers for this factor: Na"},
      {"bad number", "a b\n", 0, "1 2x\n", {}, -(500 * 2 + 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pass_.options = {};
    pass_.options.csv = c.csv;
    const auto r = pass_.run(c.fields, "data.txt", c.data);
    ASSERT_EQ(r.definitions, 0) << r.listing;
    EXPECT_EQ(r.records, c.expected) << show(r.records);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(reord::mvappend, c.mvappend);
    for (size_t i = 0; i < c.extra.size(); ++i) EXPECT_EQ(r.extra.at(i), c.extra[i]);
    EXPECT_TRUE(contains(r.listing, c.listing)) << r.listing;
  }
  // The short comma-separated record comes back with the full count.
  pass_.options = {};
  pass_.options.csv = 1;
  EXPECT_EQ(pass_.run("a b c\n", "data.txt", "1,2\n").statuses, std::vector<int32_t>{3});
}

TEST_F(Reader, QuotesAndEmbeddedBlanks) {
  pass_.options.csv = 1;
  auto r = pass_.run("town !A n\n", "data.txt", "'New York',3\n\"New York\",4\nO'Neil,5\n'',6\nNew York,7\n");
  ASSERT_EQ(r.definitions, 0);
  EXPECT_EQ(r.records, (std::vector<std::vector<double>>{{1, 3}, {1, 4}, {2, 5}, {M, 6}, {1, 7}})) << show(r.records);
  EXPECT_EQ(pass_.label(1, 1), "New_York");
  EXPECT_EQ(pass_.label(1, 2), "O'Neil");
  EXPECT_EQ(workin::csv, 2);
  EXPECT_TRUE(stored(2, "Embedded blanks in data fields are converted to UNDERSCORE"));

  // A double quote inside a word leaves the later quotes of the line alone:
  // a label that opens with one runs to its closing quote, blanks included.
  pass_.options.csv = 0;
  r = pass_.run("a !A b !A c\n", "data.txt", "O\"Neil \"New York\" 3\n");
  EXPECT_EQ(r.records, (std::vector<std::vector<double>>{{1, 1, 3}})) << show(r.records);
  EXPECT_EQ(pass_.label(1, 1), "O\"Neil");
  EXPECT_EQ(pass_.label(2, 1), "New York");
  r = pass_.run("a !A b !A c\n", "data.txt", "O\"Neil \"New York 3\n");
  EXPECT_EQ(r.status, -(500 * 2 + 8));

  // A "#" inside quotes of a comma-separated line is kept as "_".
  pass_.options.csv = 1;
  r = pass_.run("n town !A\n", "data.txt", "1,\"a#b\"\n");
  EXPECT_EQ(r.records, (std::vector<std::vector<double>>{{1, 1}}));
  EXPECT_EQ(pass_.label(1, 1), "a_b");
}

TEST_F(Reader, MissingFormsInEveryKind) {
  // Numeric, date, class and identifier fields alike.
  const auto r = pass_.run("n d !DATE c !A p !P\n", "data.txt", "* NA . na\nna . NA *\n");
  ASSERT_EQ(r.definitions, 0);
  EXPECT_EQ(r.records, (std::vector<std::vector<double>>{{M, M, M, M}, {M, M, M, M}}));
}

TEST_F(Reader, IdentifiersNeedTheTableOfTheSetUp) {
  const auto r = pass_.run("p !P n\n", "data.txt", "A7 1\n");
  EXPECT_EQ(r.status, -(500 * 1 + 1));
  EXPECT_TRUE(stored(4, "A7 was not present in the pedigree"));
}

TEST_F(Reader, FixedColumns) {
  // Field 1: columns 1-4 with 2 implied decimals; field 2: columns 5-7 blank
  // mode 0 (blank is 0); field 3: columns 8-10 blank mode 1 (missing); field
  // 4: a label in columns 11-13.
  pass_.options.iform = {0, 0 * 10000 + 4 * 100 + 2, 0, 4 * 10000 + 3 * 100, 1, 7 * 10000 + 3 * 100,
                         0, 10 * 10000 + 3 * 100};
  auto r = pass_.run("a b c d !A\n", "data.txt",
                     "1234  5 12ABC\n"
                     "12.5      BCD\n"
                     "  NA *  NAABC\n");
  ASSERT_EQ(r.definitions, 0);
  EXPECT_EQ(r.records, (std::vector<std::vector<double>>{{12.34, 5, 12, 1}, {12.5, 0, M, 2}, {M, M, M, 1}}))
      << show(r.records);

  // "NA" in another form in a numeric field is refused, and so is a bad
  // number: status -(500 f + c + 1), the rest of the record missing.
  pass_.options.iform = {0, 0 * 10000 + 4 * 100, 0, 4 * 10000 + 3 * 100};
  r = pass_.run("a b\n", "data.txt", "1   NAx\n");
  EXPECT_EQ(r.status, -(500 * 2 + 4 + 1));
  r = pass_.run("a b\n", "data.txt", "1x  2\n");
  EXPECT_EQ(r.status, -(500 * 1 + 0 + 1));
}

TEST_F(Reader, LongLines) {
  // 300 items on one line of 1500 characters, delivered in pieces.
  std::string fields;
  std::string data;
  std::vector<double> expected;
  for (int i = 1; i <= 300; ++i) {
    fields += "f" + std::to_string(i) + "\n";
    data += std::to_string(1000 + i) + " ";
    expected.push_back(1000 + i);
  }
  auto r = pass_.run(fields, "data.txt", data + "\n");
  ASSERT_EQ(r.definitions, 0);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0], expected);
  EXPECT_EQ(r.extra[0], 0);

  // A record that ends early in a long line: the rest of that line is dropped.
  r = pass_.run("a b\n", "data.txt", data + "\n7 8\n");
  EXPECT_EQ(r.records, (std::vector<std::vector<double>>{{1001, 1002}, {7, 8}}));
}

TEST_F(Reader, CutShortByTheEndOfTheFile) {
  const auto r = pass_.run("a b c\n", "data.txt", "1 2 3\n4 5\n");
  ASSERT_EQ(r.read, 2);
  EXPECT_EQ(r.statuses[1], 2);
  EXPECT_EQ(r.records[1], (std::vector<double>{4, 5, M}));
  EXPECT_TRUE(stored(3, "A record was cut short by the end of its file: unread fields missing"));
}

// ---------------------------------------------------------------------------
// Dates and times.
// ---------------------------------------------------------------------------

TEST_F(Reader, DatesAndTimes) {
  const auto r = pass_.run("d !DATE m !MDY\n", "data.txt",
                           "01/02/2003 02/01/2003\n"
                           "2003-02-01 02/01/2003\n"
                           "1/Feb/2003 02/01/2003\n"
                           "29/02/1900 02/01/2003\n"
                           "12:30:15 02/01/2003\n"
                           "25:00:00 02/01/2003\n"
                           "32/13/2003 02/01/2003\n"
                           "31/02/2003 02/01/2003\n"
                           "x/y/z 02/01/2003\n"
                           "1/1/19 02/01/2003\n"
                           "1/1/1 02/01/2003\n");
  ASSERT_EQ(r.definitions, 0);
  ASSERT_EQ(r.records.size(), 11u);
  const std::vector<double> first = {37653, 37653, 37653, 60, 45015, 90000, M, M, M};
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(r.records[i][0], first[i]) << i;
  EXPECT_EQ(r.records[0][1], 37653);
  EXPECT_TRUE(stored(2, "Using DATE format DD/MM/CCYY"));
  EXPECT_TRUE(stored(2, "Using DATE format CCYY-MM-DD"));
  EXPECT_TRUE(stored(2, "Using DATE format MM/DD/CCYY"));
  EXPECT_TRUE(stored(3, "Invalid TIME string 25:00:00"));
  EXPECT_TRUE(stored(3, "Invalid DATE string 32/13/2003"));
  EXPECT_TRUE(stored(3, "Invalid DATE string 31/02/2003"));
  // Only the first four unreadable items are listed; all are counted.
  EXPECT_TRUE(contains(r.listing, " Error parsing !DATE (!TIME) field 1 of record 7 \"32/13/2003\""));
  EXPECT_TRUE(contains(r.listing, " Error parsing !DATE (!TIME) field 1 of record 9 \"x/y/z\""));
  EXPECT_EQ(workin::neq, 3);
  // Two-digit years: 19 is 2019, 1 is 2001.
  double d2019 = 0;
  double d2001 = 0;
  ASSERT_TRUE(read_date_item("1/1/2019", -2, d2019));
  ASSERT_TRUE(read_date_item("1/1/2001", -2, d2001));
  EXPECT_EQ(r.records[9][0], d2019);
  EXPECT_EQ(r.records[10][0], d2001);
}

TEST(DateItems, EveryDayFrom1900To2099AgainstTheCalendar) {
  using namespace std::chrono;
  const sys_days epoch = year{1899} / December / 30;
  const sys_days march1900 = year{1900} / March / 1;
  for (sys_days d = year{1900} / January / 1; d <= sys_days(year{2099} / December / 31); d += days{1}) {
    const year_month_day ymd(d);
    const std::string item = std::to_string(static_cast<unsigned>(ymd.day())) + "/" +
                             std::to_string(static_cast<unsigned>(ymd.month())) + "/" +
                             std::to_string(static_cast<int>(ymd.year()));
    double v = 0;
    ASSERT_TRUE(read_date_item(item, -2, v)) << item;
    const double expected = (d - epoch).count() - (d < march1900 ? 1 : 0);
    ASSERT_EQ(v, expected) << item;
  }
}

// ---------------------------------------------------------------------------
// Level labels.
// ---------------------------------------------------------------------------

TEST_F(Reader, RandomLabelsGetTheirFirstAppearanceLevels) {
  std::mt19937 gen(20261213);
  std::uniform_int_distribution<int> pick(0, 399);
  std::vector<std::string> items;
  std::string data;
  for (int i = 0; i < 1000; ++i) {
    items.push_back("L" + std::to_string(pick(gen) * 7919 % 100003));
    data += items.back() + " " + std::to_string(i) + "\n";
  }
  const auto r = pass_.run("lab !A n\n", "data.txt", data);
  ASSERT_EQ(r.definitions, 0);
  ASSERT_EQ(r.records.size(), items.size());
  std::map<std::string, int> first;
  for (size_t i = 0; i < items.size(); ++i) {
    const int level = static_cast<int>(first.size()) + 1;
    const int expected = first.emplace(items[i], level).first->second;
    ASSERT_EQ(r.records[i][0], expected) << i << " " << items[i];
  }
  for (const auto& [label, level] : first) EXPECT_EQ(pass_.label(1, level), label);
}

TEST_F(Reader, RandomIntegerLabelsWithAListShiftedBelow) {
  // Two integer lists with room for 2 labels each: the second (lower) list
  // is moved down as the first grows, with its index entries.
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> pick(-5000, 5000);
  std::vector<int> a;
  std::vector<int> b;
  std::string data;
  for (int i = 0; i < 1000; ++i) {
    a.push_back(pick(gen) % 300);
    b.push_back(pick(gen));
    data += std::to_string(a.back()) + " " + std::to_string(b.back()) + "\n";
  }
  const auto r = pass_.run("p !I 2 q !I 2\n", "data.txt", data);
  ASSERT_EQ(r.definitions, 0);
  ASSERT_EQ(r.records.size(), a.size());
  std::map<int, int> fa;
  std::map<int, int> fb;
  for (size_t i = 0; i < a.size(); ++i) {
    const int la = fa.emplace(a[i], static_cast<int>(fa.size()) + 1).first->second;
    const int lb = fb.emplace(b[i], static_cast<int>(fb.size()) + 1).first->second;
    ASSERT_EQ(r.records[i][0], la) << i;
    ASSERT_EQ(r.records[i][1], lb) << i;
  }
  for (const auto& [v, level] : fa) EXPECT_EQ(pass_.label(1, level), std::to_string(v));
  for (const auto& [v, level] : fb) EXPECT_EQ(pass_.label(2, level), std::to_string(v));
}

TEST_F(Reader, LongLabelsAndIntegerLimits) {
  // A long label is cut to the label length, with one warning; the same
  // label again is the same level.
  auto r = pass_.run("lab !A n\n", "data.txt", "abcdefghijklmnopQRST 1\nabcdefghijklmnopQRST 2\nshort 3\n");
  ASSERT_EQ(r.definitions, 0);
  EXPECT_EQ(r.records, (std::vector<std::vector<double>>{{1, 1}, {1, 2}, {2, 3}})) << show(r.records);
  const std::string warn = " Warning: Truncating label \"abcdefghijklmnopQRST\". Reset label length with !LL 20";
  EXPECT_TRUE(contains(r.listing, warn)) << r.listing;
  EXPECT_EQ(r.listing.find(warn), r.listing.rfind(warn));
  // Another label with the same first 16 characters, longer or exactly 16
  // long, would be the same level: the item cannot be coded.
  for (const char* other : {"abcdefghijklmnopXYZW", "abcdefghijklmnop"}) {
    r = pass_.run("lab !A n\n", "data.txt", std::string("abcdefghijklmnopQRST 1\n") + other + " 2\n");
    EXPECT_EQ(r.read, 1) << other;
    EXPECT_EQ(r.status, -(500 * 1 + 1)) << other;
    EXPECT_TRUE(contains(r.listing, std::string(" Error: the labels \"abcdefghijklmnopQRST\" (") )) << r.listing;
    EXPECT_TRUE(contains(r.listing, std::string("and \"") + other + "\" (")) << r.listing;
  }

  r = pass_.run("p !I\n", "data.txt", "-1234567890\n123456789012\n");
  EXPECT_EQ(r.read, 1);
  EXPECT_EQ(r.status, -(500 * 1 + 1));
  r = pass_.run("p !I\n", "data.txt", "12x\n");
  EXPECT_EQ(r.status, -(500 * 1 + 1));
}

TEST_F(Reader, JobLabelsAreIndexedBeforeTheFirstRecord) {
  // 20 labels of the job (17 of them indexed), then the data adds more.
  std::string labels;
  for (int i = 20; i >= 1; --i) labels += " z" + std::to_string(i);
  const auto r = pass_.run("lab !A !L" + labels + "\n", "data.txt", "z3\nz20\nnew\nz17\nnew\n");
  ASSERT_EQ(r.definitions, 0);
  EXPECT_EQ(r.records, (std::vector<std::vector<double>>{{18}, {1}, {21}, {4}, {21}})) << show(r.records);
}

TEST_F(Reader, AJobLabelGivenTwiceIsFoundAsTheIndexFindsIt) {
  // z5 is given twice: level 5 (indexed) and level 18 (after the 17 indexed
  // ones).  The unindexed tail is searched first, so z5 reads as 18; the
  // other labels keep their own levels and a new label comes after both.
  std::string labels;
  for (int i = 1; i <= 17; ++i) labels += " z" + std::to_string(i);
  labels += " z5";
  const auto r = pass_.run("lab !A !L" + labels + "\n", "data.txt", "z5\nz1\nz17\nnew\nz5\nnew\n");
  ASSERT_EQ(r.definitions, 0);
  EXPECT_EQ(r.records, (std::vector<std::vector<double>>{{18}, {1}, {17}, {19}, {18}, {19}})) << show(r.records);
}

// ---------------------------------------------------------------------------
// The data-line merge and the text filter.
// ---------------------------------------------------------------------------

TEST_F(Reader, MergeWaitsForTheMatchingKey) {
  pass_.options.mmatch = {1, 3, 3, -kv::units::kMerge, 0, 0};
  pass_.options.merge_name = "merge.txt";
  pass_.options.merge_text = "1 10\n3 30\n4 40\n";
  const auto r = pass_.run("id y mid z\n", "data.txt", "1 5\n2 6\n3 7\n4 8\n");
  ASSERT_EQ(r.definitions, 0);
  EXPECT_EQ(r.records, (std::vector<std::vector<double>>{{1, 5, 1, 10}, {2, 6, M, M}, {3, 7, 3, 30}, {4, 8, 4, 40}}))
      << show(r.records);
  EXPECT_EQ(facode::mmatch(6), 3);
}

TEST_F(Reader, TextFilterVerdicts) {
  pass_.options.nfilc = 2;
  pass_.options.select = "B";
  auto r = pass_.run("n g !A\n", "data.txt", "1 A\n2 B\n3 BB\n");
  EXPECT_EQ(r.verdicts, (std::vector<int32_t>{-90999, -90909, -90999}));
  pass_.options.excfilter = 1;
  r = pass_.run("n g !A\n", "data.txt", "1 A\n2 B\n3 BB\n");
  EXPECT_EQ(r.verdicts, (std::vector<int32_t>{-90909, -90999, -90909}));
}

TEST(InsertStar, ShiftsTheRestAndRefusesAFullLine) {
  alphacommon::line = "1,,3";
  facode::actuallineln = 5;
  ASSERT_TRUE(insertstar(3));
  EXPECT_EQ(alphacommon::line.trimmed(), "1,*,3");
  EXPECT_EQ(facode::actuallineln, 6);
  alphacommon::line = std::string(4096, 'x');
  facode::actuallineln = 4096;
  EXPECT_FALSE(insertstar(1));
  EXPECT_EQ(alphacommon::line[1], 'x');
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading ahead: the same records, statuses, messages, lines and labels as
// the line-by-line reader, whether it reads the whole file ahead or hands
// over at a line that needs the line reader.
// ---------------------------------------------------------------------------

class ReadAheadPass : public Reader {
 protected:
  // Both readers on one file: everything they leave must agree.
  void same(const char* fields, const std::string& data, bool engaged, int32_t lists) {
    pass_.options.read_ahead = false;
    const auto line = pass_.run(fields, "data.txt", data);
    std::vector<std::string> labels;
    for (int32_t k = 1; k <= lists; ++k)
      for (int32_t j = 1; j <= kv::ListKey(reord::fllkey, k).count(); ++j) labels.push_back(pass_.label(k, j));
    pass_.options.read_ahead = true;
    const auto ahead = pass_.run(fields, "data.txt", data);
    ASSERT_EQ(line.definitions, 0) << line.listing;
    EXPECT_EQ(ahead.ahead, engaged);
    EXPECT_EQ(ahead.records, line.records) << show(ahead.records) << "\n" << show(line.records);
    EXPECT_EQ(ahead.status, line.status);
    EXPECT_EQ(ahead.statuses, line.statuses);
    EXPECT_EQ(ahead.extra, line.extra);
    EXPECT_EQ(ahead.verdicts, line.verdicts);
    EXPECT_EQ(ahead.lines, line.lines);
    EXPECT_EQ(ahead.listing, line.listing);
    EXPECT_EQ(ahead.screen, line.screen);
    EXPECT_EQ(ahead.rest, line.rest);
    std::vector<std::string> again;
    for (int32_t k = 1; k <= lists; ++k)
      for (int32_t j = 1; j <= kv::ListKey(reord::fllkey, k).count(); ++j) again.push_back(pass_.label(k, j));
    EXPECT_EQ(again, labels);
  }
};

TEST_F(ReadAheadPass, AgreesWithTheLineReader) {
  struct Case {
    const char* what;
    const char* data;
  };
  // Fields: a real, a text label, an integer label, a real.
  const char* fields = "y town !A herd !I 4 w\n";
  const std::vector<Case> cases = {
      {"plain", "1.5 a 10 2\n-3e2 b 20 4\n7 a 10 .5\n"},
      {"blank lines and no last newline", "\n1 a 10 2\n   \n\n2 b 20 3\n  \n3 c 30 4"},
      {"tabs and leading blanks", "1\ta\t10\t2\n  2 b\t20 3\t\n\t3 c 30 4\n"},
      {"missing forms", "* NA . na\n. b * 3\nNA na NA *\n"},
      {"items beyond the fields", "1 a 10 2 99 zz\n2 b 20 3 x\n"},
      {"word in a numeric field", "1 a 10 2\nNa b 20 3\n3 c 30 4\n"},
      {"bad number", "1 a 10 2\n2 b 20 3x\n3 c 30 4\n"},
      {"bad integer label", "1 a 10 2\n2 b 2.5 3\n"},
      {"long label", "1 abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnop 10 2\n2 b 20 3\n"},
      {"comment hands over", "1 a 10 2\n2 b 20 3 # note\n3 c 30 4\n"},
      {"quotes hand over", "1 a 10 2\n2 'b c' 20 3\n3 c 30 4\n"},
      {"commas hand over", "1 a 10 2\n2,b,20,3\n3 c 30 4\n"},
      {"asterisk run hands over", "1 a 10 2\n2 b ** 3\n3 c 30 4\n"},
      {"short record hands over", "1 a 10 2\n2 b\n20 3\n3 c 30 4\n"},
      {"bang hands over", "1 a 10 2\n2 b ! 7\n20 3\n3 c 30 4\n"},
      {"carriage returns hand over", "1 a 10 2\r\n2 b 20 3\r\n"},
      {"other bytes hand over", "1 a 10 2\n2 \xc3\xa9t\xc3\xa9 20 3\n3 c 30 4\n"},
      {"first line hands over", "1,a,10,2\n2 b 20 3\n"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    same(fields, c.data, true, 2);
  }
}

TEST_F(ReadAheadPass, OnlyLayoutsItCanTake) {
  // A comma-separated file, a skip count and a date field keep the line
  // reader throughout (and read as it reads).
  pass_.options.csv = 1;
  same("y town !A\n", "1,a\n2,b\n", false, 1);
  pass_.options.csv = 0;
  same("y town !A !SKIP 1 w\n", "1 a x 2\n2 b y 3\n", false, 1);
  same("d !DATE y\n", "1/2/2003 4\n", false, 0);
  // The text filter reads the item wherever it comes from.
  pass_.options.nfilc = 2;
  pass_.options.select = "b";
  same("y town !A w\n", "1 a 2\n2 b 3\n3 b 4\n", true, 1);
}

TEST_F(ReadAheadPass, ManyBlocksWithAHandOverLate) {
  // Lines enough for several blocks of the reader ahead and several threads
  // each, labels of both kinds met in random order, blank lines and tabs;
  // then a line with a comment well past the first blocks, and more lines.
  std::mt19937 gen(20261216);
  std::uniform_int_distribution<int> pick(0, 999);
  std::string data;
  auto line = [&](int i) {
    const int k = pick(gen);
    data += std::to_string(i) + ".25" + (k % 7 == 0 ? "\t" : " ") + "T" + std::to_string(k % 97) + " " +
            std::to_string(k % 31 * 1000 - 7) + " " + (k % 13 == 0 ? std::string("*") : std::to_string(k)) + "\n";
    if (k % 101 == 0) data += "\n";
  };
  for (int i = 0; i < 90000; ++i) line(i);
  const std::string whole = data;
  same("y town !A herd !I 4 w\n", whole, true, 2);
  data += "5 T1 -7 3 # a comment\n";
  for (int i = 0; i < 2000; ++i) line(i);
  same("y town !A herd !I 4 w\n", data, true, 2);
}
