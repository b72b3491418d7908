// Transformations: what the reader stores for each written form, and what
// the stored list does to records in the data pass (expected values worked
// by hand, with std::chrono for day numbers and the closed form of Haldane's
// map for marker imputation, and the random streams drawn again here).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "datain/transform.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/zkkcrn.h"
#include "foundation/blocks/zkvcrv.h"
#include "foundation/kvconst.h"
#include "foundation/random.h"
#include "foundation/units.h"
#include "support/datapass.h"
#include "support/workfolder.h"

namespace {

// The tests compare it with ==, in the stored operands as well as in the records, so it has to be
// an ordinary number and not a NaN.
constexpr double M = kv::kMissing;
// A single-precision 2 pi widened to double. It differs from the double value by about 1.7e-7, and
// the stored operands of !C and !SIN are compared exactly, so a more precise constant would fail.
constexpr double kTwoPi = static_cast<double>(6.2831854820251465f);

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

using Entry = std::tuple<int32_t, int32_t, double>;  // code, column, operand

// Copies the list that the last pass_.run left in the global block, counting from 1. The next run
// replaces it, so call this before running again.
std::vector<Entry> stored_list() {
  std::vector<Entry> v;
  for (int32_t i = 1; i <= facode::ntrval; ++i) v.emplace_back(facode::trcode(i), facode::trcol(i), facode::trval(i));
  return v;
}

// Days since 30 December 1899, less one before 1 March 1900.
double day_number(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  const sys_days day = year{y} / month{m} / d;
  const double n = (day - sys_days(year{1899} / December / 30)).count();
  // The step leaves number 60 unused: 1 January 1900 is 2 days after the origin and becomes 1, 28
  // February becomes 59, and 1 March stays 61.
  return day < sys_days(year{1900} / March / 1) ? n - 1 : n;
}

// Puts the normal generator's state for streams 1 to 10 back to one fixed value. The seeded test
// does this before the data pass and again before its own draws, so that both start alike.
void forget_held_normals() {
  for (int s = 1; s <= 10; ++s) zkvcrv::state(s) = 2;
}

class Transform : public ::testing::Test {
 protected:
  // Declared before pass_, so the folder exists when the data pass is built and outlives it.
  kvtest::WorkFolder folder_{"kavrel-transform"};
  kvtest::DataPass pass_;
};

// The form under test always follows y, so the target column is 2, and the operand x or V1 is
// stored as column number 1. A field operand has its own code: !+ 3 is code 1 with operand 3, !+ x
// is code 17 with operand 1.
TEST_F(Transform, WrittenFormsTable) {
  struct Case {
    const char* written;
    std::vector<Entry> expected;
  };
  const double p = 2;  // first value-list position (nan starts at 1)
  // With !M and !D an inclusive comparison shares the code of the strict one and shifts the
  // operand by 1e-8: !M< 0 and !M<= 0 are both code 54, with 0 and 1e-8. A !D comparison also
  // stores two entries, first the one for missing values and then the comparison.
  const std::vector<Case> cases = {
      {"!+ 3", {{1, 2, 3}}},
      {"!-3", {{2, 2, 3}}},
      {"!* 2", {{3, 2, 2}}},
      {"!/ 4", {{4, 2, 4}}},
      {"!^ 0.5", {{5, 2, 0.5}}},
      {"!= 7", {{6, 2, 7}}},
      {"!< 1 !> 2 !<> 3 !== 4 !<= 5 !>= 6", {{7, 2, 1}, {8, 2, 2}, {9, 2, 3}, {10, 2, 4}, {11, 2, 5}, {12, 2, 6}}},
      {"!+ x", {{17, 2, 1}}},
      {"!* V1", {{19, 2, 1}}},
      {"!= x", {{22, 2, 1}}},
      {"!= N 2", {{52, 2, 2}}},
      {"!=U", {{53, 2, 1}}},
      {"!M 0 !M x", {{13, 2, 0}, {29, 2, 1}}},
      {"!MO 3 !MOD x !ABS", {{14, 2, 3}, {30, 2, 1}, {14, 2, 0}}},
      {"!MIN 2 !MAX x", {{42, 2, 2}, {49, 2, 1}}},
      {"!M< 0 !M<= 0 !M<> 1 !M> 1 !M>= 1",
       {{54, 2, 0}, {54, 2, 1e-8}, {55, 2, 1}, {56, 2, 1}, {56, 2, 1 - 1e-8}}},
      {"!D", {{15, 2, M}}},
      {"!D *", {{15, 2, M}}},
      {"!D 0", {{15, 2, M}, {15, 2, 0}}},
      {"!D0", {{15, 2, M}, {15, 2, 0}}},
      {"!DV 0 !Dv0", {{15, 2, 0}, {15, 2, 0}}},
      {"!D< 3 !D<= 3", {{15, 2, M}, {57, 2, 3}, {15, 2, M}, {57, 2, 3 + 1e-8}}},
      {"!D<> 3 !D> 3 !D>= 3", {{15, 2, M}, {58, 2, 3}, {15, 2, M}, {59, 2, 3}, {15, 2, M}, {59, 2, 3 - 1e-8}}},
      {"!D x", {{15, 2, M}, {31, 2, 1}}},
      {"!DO 3 !EN", {{63, 30, 0}, {63, 10, 0}}},
      {"!DO 3 2 1", {{63, 31, 1}}},
      {"!E", {{50, 2, 0}}},
      {"!NO 2 !NO", {{52, 2, 2}, {52, 2, 1}}},
      {"!N 5 !N x", {{51, 2, 5}, {62, 2, 1}}},
      {"!U 3 !U", {{53, 2, 3}, {53, 2, 1}}},
      {"!C !C 12 !SIN 6", {{40, 2, 1}, {40, 2, kTwoPi / 12}, {39, 2, kTwoPi / 6}}},
      {"!JDDMMYY !JYYMMDD !JMMDDYY !JYYDDD", {{33, 2, 1}, {34, 2, 2}, {34, 2, 2}, {35, 2, 3}}},
      {"!ARC 10 !ARC x", {{44, 2, 10}, {45, 2, 1}}},
      {"!FLOAT", {{38, 2, 0}}},
      {"!SEQ 4", {{41, 2, 4}}},
      {"!REP 1 2", {{61, 2, p}}},
      {"!RESCALE 1 2", {{69, 2, p}}},
      {"!SET 5 7 9", {{36, 2, p}}},
      {"!SUB 10 20 30", {{37, 2, p}}},
      {"!SPLIT x", {{71, 2, p}}},
      // Unusable operands are warned about and not stored.
      {"!+ * !* . !- V-1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // The single record has y = 0 and may be dropped or changed by the form under test. That does
    // not matter here, as only the definition status and the stored list are checked.
    const auto r = pass_.run(std::string("x y ") + c.written + "\n", "data.txt", "1 0\n");
    ASSERT_EQ(r.definitions, 0) << r.listing;
    EXPECT_EQ(stored_list(), c.expected);
  }
  // The value lists behind the list codes.
  auto r = pass_.run("x y !SET 5 7 9\n", "data.txt", "1 2\n");
  // Each run below puts its list at position 2 again, so the values are read before the next run
  // overwrites them.
  kv::RealView L = pass_.workspace();
  // The number of values comes first, here 3, and then the values themselves.
  EXPECT_EQ((std::vector<double>{L(2), L(3), L(4), L(5)}), (std::vector<double>{3, 5, 7, 9}));
  r = pass_.run("x y !REP 1 2\n", "data.txt", "1 2\n");
  L = pass_.workspace();
  EXPECT_EQ((std::vector<double>{L(2), L(3), L(4)}), (std::vector<double>{1, 1, 2}));
  r = pass_.run("x y !SPLIT x\n", "data.txt", "1 2\n");
  L = pass_.workspace();
  EXPECT_EQ((std::vector<double>{L(2), L(3)}), (std::vector<double>{1, 1}));
  // The table above shows that an unusable operand stores nothing; this checks that the warning
  // quotes both the operator and the operand.
  r = pass_.run("x y !+ * z\n", "data.txt", "1 2 3\n");
  EXPECT_TRUE(contains(r.listing, " Warning: Invalid argument. [!+ *] ignored on line: ")) << r.listing;
}

TEST_F(Transform, ReaderFailures) {
  struct Case {
    const char* fields;
    const char* listing;
  };
  // The transformation number in the last messages is the place in the stored list, where !DO has
  // an entry of its own: in !DO 1 !MAX V9 the !MAX is number 2.
  const std::vector<Case> cases = {
      {"x y !+\n", " Error: Failed to recognise a data file!"},
      {"x y !+ nosuch\n", " The variable/factor name argument [nosuch] is not recognised as already defined."},
      {"x y !SPLIT nosuch\n", " The variable/factor name argument [nosuch] is not recognised as already defined."},
      {"x y !JXYZ\n", "INVALID DATE FORMAT ddmmyy yymmdd yyddd"},
      {"x y !SETN 1\n", " Transformation syntax error: !SETN and !SETU  both require two arguments:"},
      {"x y !REP 1\n", " Error: Failed to recognise a data file!"},
      {"m !G 3 !MM 3 2 1\n", " Marker Map in error - must be increasing positions"},
      {"x y !DOM x\n", " Error:  Cound not find Additive marker map"},
      // Columns outside the record are refused once the record is known.
      {"x y !V 9 !* 2\n", " Error: Failed to recognise a data file!"},
      {"x y !* V7\n", " Error: Transformation 1 refers to a column outside the record of 2 columns"},
      {"x y !DO 1 !MAX V9\n", " Error: Transformation 2 refers to a column outside the record of 2 columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const auto r = pass_.run(c.fields, "data.txt", "1 2\n");
    EXPECT_EQ(r.definitions, 1);
    EXPECT_TRUE(contains(r.listing, c.listing)) << r.listing;
  }
}

struct ApplyCase {
  const char* fields;
  const char* data;
  // One inner vector for each record kept, with its columns in order; dropped records do not
  // appear.
  std::vector<std::vector<double>> expected;
  int32_t dropped = 0;
  // Counts values that !/ or !^ could not compute, such as 4 / 0 or the root of -4. Values set
  // missing by !M or by !ARC leave it at 0.
  int32_t made_missing = 0;
};

// The !D rows differ in what they discard: !D drops missing values, !D 0 drops missing values and
// zeros, and !DV 0 drops zeros but keeps missing values.
TEST_F(Transform, AppliedInOrder) {
  // A count of 0 out of 10 is taken as 0.25 and a count of 10 as 9.75, which keeps the ratio
  // finite and nonzero. The angles are in degrees, about 9.10 and 80.90. The records are compared
  // exactly, so the conversion factor must keep these digits.
  const double arc0 = std::atan(std::sqrt(0.25 / 9.75)) * static_cast<double>(57.295799255371094f);
  const double arc10 = std::atan(std::sqrt(9.75 / 0.25)) * static_cast<double>(57.295799255371094f);
  // Some rows worked out: !DO 3 1 1 !* 10 moves on one column and adds 1 to the operand each time,
  // giving 1*10, 2*11 and 3*12. !SEQ goes up at every change of value, so the return to 5 gets 3,
  // while 0 stays 0. !SPLIT parts 12 into 1 and 2, but 1203 into 12 and 3. !^ 0 takes the natural
  // logarithm. 290201 has no such day in 2001 and runs on to 1 March.
  const std::vector<ApplyCase> cases = {
      {"y !* 2 !+ 1\n", "3\n*\n", {{7}, {M}}},
      {"y !/ 0\n", "4\n0\n-2\n", {{M}, {0}, {M}}, 0, 2},
      {"y !^ 0.5\n", "-4\n4\n", {{M}, {2}}, 0, 1},
      {"y !^ 0\n", "5\n", {{std::log(5.0)}}},
      {"y !D\n", "1\n*\n0\n", {{1}, {0}}, 1},
      {"y !D 0\n", "1\n*\n0\n", {{1}}, 2},
      {"y !Dv 0\n", "1\n*\n0\n", {{1}, {M}}, 1},
      {"y !DV0\n", "1\n*\n0\n", {{1}, {M}}, 1},
      {"y !D< 0\n", "-1\n*\n0\n", {{0}}, 2},
      {"y !M< 0\n", "-1\n0\n1\n", {{M}, {0}, {1}}},
      {"y !M<= 0\n", "-1\n0\n1\n", {{M}, {M}, {1}}},
      {"a !G 3 !DO 3 !* 10\nb !* 2\n", "1 2 3 4\n", {{10, 20, 30, 8}}},
      {"a !G 3 !DO 3 1 1 !* 10\nb !* 2\n", "1 2 3 4\n", {{10, 22, 36, 8}}},
      {"y !SET 5 7 9\n", "1\n2\n3\n4\n2.9995\n", {{5}, {7}, {9}, {0}, {9}}},
      {"y !SUB 10 20 30\n", "20.00001\n25\n-10\n", {{2}, {0}, {0}}},
      {"g t !SPLIT g\n", "12\n1203\n*\n", {{1, 2}, {12, 3}, {M, M}}},
      {"y !ARC 10\n", "0\n10\n", {{arc0}, {arc10}}},
      {"y !ARC 0.2\n", "1\n", {{M}}},
      {"y !SEQ\n", "5\n5\n7\n7\n5\n0\n", {{1}, {1}, {2}, {2}, {3}, {0}}},
      {"y !MOD 3\n", "7\n-7\n", {{1}, {-1}}},
      {"y !ABS\n", "-7\n", {{7}}},
      {"x y !+ x\n", "1 2\n1 *\n* 2\n", {{1, 3}, {1, M}, {M, M}}},
      {"x y !N x\n", "1 2\n1 *\n", {{1, 2}, {1, 1}}},
      {"x y !M x\n", "1 2\n2 2\n", {{1, 2}, {2, M}}},
      {"y !JDDMMYY\n", "311299\n150733\n290201\n010301\n01011900\n",
       {{day_number(1999, 12, 31)}, {day_number(1933, 7, 15)}, {day_number(2001, 3, 1)}, {day_number(2001, 3, 1)},
        {1}}},
      {"y !JYYMMDD\n", "19000101\n991231\n", {{1}, {day_number(1999, 12, 31)}}},
      {"y !JYYDDD\n", "1900001\n99365\n", {{1}, {day_number(1999, 12, 31)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const auto r = pass_.run(c.fields, "data.txt", c.data);
    ASSERT_EQ(r.definitions, 0) << r.listing;
    EXPECT_EQ(r.records, c.expected);
    EXPECT_EQ(r.dropped, c.dropped);
    EXPECT_EQ(r.made_missing, c.made_missing);
  }
}

TEST_F(Transform, InvalidCodedDates) {
  // A month 0 and a day 32 are refused: the record comes back invalid.
  const auto r = pass_.run("y !JDDMMYY\n", "data.txt", "15001999\n320199\n");
  EXPECT_EQ(r.invalid, 2);
  EXPECT_TRUE(contains(r.listing, "Invalid date ")) << r.listing;
  EXPECT_TRUE(contains(r.screen, "Date error: ddmmccyy")) << r.screen;
}

TEST_F(Transform, MarkerImputationFollowsHaldane) {
  const auto r = pass_.run("m !G 4 !MM 0.1 0.2 0.3 0.45\n", "data.txt", "1 * 0.5 *\n* 1 * *\n");
  ASSERT_EQ(r.definitions, 0) << r.listing;
  // Haldane's recombination fraction for a distance in Morgans; 0.1 gives about 0.0906.
  auto haldane = [](double d) { return (1 - std::exp(-2 * d)) / 2; };
  // Both flanks: recombination fractions to the left and right scored markers.
  const double r1 = haldane(0.1);
  const double r2 = haldane(0.1);
  // The fraction between the two flanking markers, allowing for double recombination. It equals
  // haldane(0.2), about 0.1648.
  const double rr = r1 + r2 - 2 * r1 * r2;
  // Each flanking score has its own weight. Both distances are 0.1, so both weights are about
  // 0.490, and the scores 1 and 0.5 give about 0.735.
  const double both = (1 * r2 * (1 - r2) * (1 - 2 * r1) + 0.5 * r1 * (1 - r1) * (1 - 2 * r2)) / (rr * (1 - rr));
  // Fatal, because the checks below index both records.
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_NEAR(r.records[0][1], both, 1e-12);
  // Only a left flank: its score times exp(-2 d).
  EXPECT_NEAR(r.records[0][3], 0.5 * std::exp(-2 * 0.15), 1e-12);
  // Only a right flank.
  EXPECT_NEAR(r.records[1][0], 1 * std::exp(-2 * 0.1), 1e-12);
  // Marker 3 is missing too, so the distance runs back to marker 2: 0.45 - 0.2 = 0.25.
  EXPECT_NEAR(r.records[1][3], 1 * std::exp(-2 * 0.25), 1e-12);
  // Four positions for four columns: a fifth is appended, so no warning.
  EXPECT_FALSE(contains(r.listing, "values in !MM list"));
}

TEST_F(Transform, SeededTablesMatchTheStreams) {
  forget_held_normals();
  const auto r = pass_.run("g !SEED 1234 !SETN 2 3\nh !SETU 10 4\n", "data.txt", "1 4\n3 2\n");
  ASSERT_EQ(r.definitions, 0) << r.listing;
  EXPECT_TRUE(contains(r.listing, "         3 Normal     2.0000 random variables formed")) << r.listing;
  EXPECT_TRUE(contains(r.listing, "         4 Uniform   10.0000 random variables formed")) << r.listing;

  // The same draws again: every stream seeded as !SEED does, then the tables.
  forget_held_normals();
  int32_t seed = 1234;
  for (int32_t s = 1; s <= 10; ++s) {
    int32_t used = 0;
    // Seeds stream s with the current value; the value for the next stream is derived only
    // afterwards. From 1234 the next is 17 * 1234 - 1234 / 7 = 20978 - 176 = 20802.
    zkursi(seed, s, used);
    // 32-bit arithmetic that wraps: |17 seed| - seed div 7.
    const auto times17 = static_cast<int32_t>(static_cast<uint32_t>(17LL * seed));
    // Taken in 64 bits because the magnitude of the smallest 32-bit integer does not fit in 32
    // bits.
    const int64_t magnitude = std::abs(static_cast<int64_t>(times17));
    seed = static_cast<int32_t>(static_cast<uint32_t>(magnitude - seed / 7));
  }
  // zkvnrv is given no stream, so the sequence is chosen through the shared block before the first
  // draw.
  zkkcrn::irseq = 1;
  std::vector<double> normal;
  // The normals are drawn before the uniforms, in the order in which !SETN and !SETU stand in the
  // field lines.
  for (int i = 0; i < 3; ++i) normal.push_back(zkvnrv(2));
  std::vector<double> uniform(4);
  zkurnm(kv::RealView(uniform.data(), 4), 4, 1);
  for (double& u : uniform) u *= 10;
  // The data values are 1-based positions in the tables: the record 1 4 becomes normal[0] and
  // uniform[3], and 3 2 becomes normal[2] and uniform[1].
  EXPECT_EQ(r.records, (std::vector<std::vector<double>>{{normal[0], uniform[3]}, {normal[2], uniform[1]}}));
}

TEST_F(Transform, DerivedFieldsAndNotices) {
  // A derived last field is not read; it starts every record missing.
  auto r = pass_.run("x y !=x\n", "data.txt", "4\n5\n");
  // Only x is taken from the data line, which is why the lines hold one value each.
  EXPECT_EQ(workin::lread, 1);
  EXPECT_EQ(r.records, (std::vector<std::vector<double>>{{4, 4}, {5, 5}}));
  // Followed by a plain field, it is read from the data line too, and the
  // assignment overwrites what was read.
  r = pass_.run("x y !=x z\n", "data.txt", "4 9 6\n");
  EXPECT_EQ(workin::lread, 3);
  EXPECT_EQ(r.records, (std::vector<std::vector<double>>{{4, 4, 6}}));
  // Called after the run has returned, so its notice is taken from the listing unit and not from
  // r.listing. It looks at the definitions of the run just made and must come before the next one.
  checktrn();
  EXPECT_TRUE(contains(kv::units::take_memory(kv::units::kListing),
                       " Notice: A transformation is overwriting input variable 2"));
  // A derived random field is filled though it starts missing.
  r = pass_.run("x u !=U 10\n", "data.txt", "1\n2\n");
  for (const auto& rec : r.records) EXPECT_TRUE(rec[1] >= 0 && rec[1] < 10) << rec[1];

  // The drop notice follows a drop by a value written after the D, not !D 0.
  r = pass_.run("y !D0\n", "data.txt", "1\n");
  EXPECT_TRUE(contains(r.listing, " Notice: Use !D * to discard ONLY records containing a missing value."));
  r = pass_.run("y !D 0\n", "data.txt", "1\n");
  EXPECT_FALSE(contains(r.listing, " Notice: Use !D *"));
}

}  // namespace
