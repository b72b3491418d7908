#include "jobparse/valuelist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "fixture.h"
#include "foundation/blocks/reord.h"
#include "jobparse/levnum.h"

namespace {

using jptest::set_line;

struct Result {
  int32_t status = 0;
  int32_t pos = 0;
  std::vector<double> values;
};

class ValueList : public jptest::ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    buf.assign(64, -99.0);
  }

  Result read(const std::string& text, bool stepflag = false, int32_t maxn = 50,
              int32_t factor = 0) {
    set_line(text);
    Result r;
    r.pos = 1;
    int32_t count = -1;
    kv::RealView v(buf.data(), static_cast<int64_t>(buf.size()));
    r.status = factor == 0 ? zkvpvc(25, 7, r.pos, v, maxn, count, stepflag)
                           : zkvpvclit(25, 7, r.pos, v, maxn, count, stepflag, factor, intlabels(),
                                       textlabels());
    r.values.assign(buf.begin(), buf.begin() + count);
    return r;
  }

  // Level lists for the label cases: list 1 alphanumeric ("Low", "Lower",
  // "High"), list 2 integer (101, 205, 333) with a sort map.
  void make_lists() {
    site = add_field("Site", 3);
    plot = add_field("Plot", 3);
    facode::maxfll = 10;
    facode::lablength = 8;
    labels.assign(static_cast<size_t>(facode::maxfll * facode::lablength), ' ');
    auto put = [&](int slot, const std::string& s) {
      std::memcpy(labels.data() + (slot - 1) * facode::lablength, s.data(), s.size());
    };
    // List 1: first slot 2, its labels in slots 3, 4, 5.
    reord::nfll = 2;
    reord::fllkey(1, 1) = 2;
    reord::fllkey(2, 1) = 3;
    reord::fllkey(3, 1) = 0;
    put(3, "Low");
    put(4, "Lower");
    put(5, "High");
    // List 2: integer labels from slot 21 on, a sort map at 64-bit word 40.
    ints.assign(200, -29283745);
    reord::fllkey(1, 2) = 20;
    reord::fllkey(2, 2) = 3;
    reord::fllkey(3, 2) = 40;
    ints[21 - 1] = 205;
    ints[22 - 1] = 101;
    ints[23 - 1] = 333;
    // Level j's label is at list position map(j): levels sorted 101, 205, 333.
    const int32_t map[3] = {2, 1, 3};
    for (int j = 1; j <= 3; ++j) {
      ints[static_cast<size_t>(2 * (40 + j) - 2)] = map[j - 1];  // low word first
      ints[static_cast<size_t>(2 * (40 + j) - 1)] = 0;
    }
    facode::trbase(facode::inter(3, site) + 1) = 1;
    facode::trbase(facode::inter(3, plot) + 1) = 2;
  }
  void TearDown() override {
    facode::trbase(1) = 0;
    facode::trbase(2) = 0;
    reord::nfll = 0;
    ParserTest::TearDown();
  }

  levlabels::IntLabels intlabels() { return {ints.data(), static_cast<int64_t>(ints.size())}; }
  levlabels::TextLabels textlabels() { return {labels.data(), labels.size()}; }

  std::vector<double> buf;
  std::vector<int32_t> ints;
  std::string labels;
  int32_t site = 0, plot = 0;
};

std::vector<double> range(double from, double to, double step = 1.0) {
  std::vector<double> v;
  for (int k = 0;; ++k) {
    const double x = from + k * step;
    if ((step > 0 && x > to + 1e-9) || (step < 0 && x < to - 1e-9)) break;
    v.push_back(x);
  }
  return v;
}

TEST_F(ValueList, ListsOnOneLine) {
  struct Case {
    std::string text;
    bool stepflag;
    std::vector<double> values;
    int32_t status;
    int32_t pos;  // 0: not checked
  };
  std::vector<double> scaled = {10, 12};
  for (double v = 13; v <= 20; ++v) scaled.push_back(v);
  for (double& v : scaled) v /= 3.0;
  std::vector<double> ten_twelve = {10};
  for (double v : range(12, 20)) ten_twelve.push_back(v);
  std::vector<double> by_two = {10};
  for (double v : range(12, 20, 2)) by_two.push_back(v);

  const std::vector<Case> cases = {
      {"10 12 : 20", false, ten_twelve, 0, 11},
      {"10 12 : 20", true, by_two, 0, 11},
      {"1.0 1.5 : 3", false, {1.0, 1.5, 2.0, 2.5, 3.0}, 0, 0},
      {"1 : 4.5", false, {1, 2, 3, 4}, 0, 0},
      {"1 : 4.995", false, {1, 2, 3, 4, 5}, 0, 0},
      {"5 : 1", false, {5, 4, 3, 2, 1}, 0, 0},
      {"3*7", false, {7, 7, 7}, 0, 0},
      {"2 3 * 7 9", false, {2, 7, 7, 7, 9}, 0, 0},
      {"{10 12 : 20} / 3", false, scaled, 0, 0},
      {"1 {2 3}*2", false, {1, 4, 6}, 0, 0},
      {"1 ... 5", false, {1, 2, 3, 4, 5}, 0, 0},
      {"6/2 3", false, {3, 3}, 0, 0},
      {"1,2,,3", false, {1, 2, 3}, 0, 0},
      {"1 2 !SKIP 3", false, {1, 2}, 0, 4},
      {"1 2 abc", false, {1, 2}, 0, 4},
      {"", false, {}, 0, 0},
      // Syntax that cannot be read.
      {": 5", false, {}, 1, 0},
      {"*3", false, {}, 1, 0},
      {"/3", false, {}, 1, 0},
      {"4/0", false, {4}, 1, 0},
      {"{1 2 3}", false, {1, 2, 3}, 1, 0},
      {"1 2}", false, {1, 2}, 1, 0},
      {"3 : 3", false, {3}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.stepflag ? " (steps from values)" : ""));
    zkverror("", 0);
    const Result r = read(c.text, c.stepflag);
    EXPECT_EQ(r.status, c.status);
    ASSERT_EQ(r.values.size(), c.values.size());
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_NEAR(r.values[i], c.values[i], 1e-12) << i;
    if (c.pos > 0) {
      EXPECT_EQ(r.pos, c.pos);
    }
  }
}

TEST_F(ValueList, MessagesAboutTheList) {
  // A step other than 1 is noted.
  Result r = read("1.0 1.5 : 3");
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].severity, 2);
  EXPECT_EQ(stored()[0].text.substr(0, 13), "Expanded ... ");
  EXPECT_NE(stored()[0].text.find(" with STEP of"), std::string::npos);
  EXPECT_NE(stored()[0].text.find("0.5000"), std::string::npos);

  // A step that points away from the end turns toward it, with a warning.
  r = read("1 3 : 0", true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.values, (std::vector<double>{1, 3, 2, 1, 0}));
  EXPECT_EQ(listing().substr(0, 61),
            " Warning: List step size changed from    2.00    3.00    0.00");

  // A repeat count below 1 drops the count, with the error on the listing.
  r = read("0*7 1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.values, (std::vector<double>{1}));
  EXPECT_NE(listing().find(" Error: Repeated values in list should be Count * Value; ..."),
            std::string::npos);
  // One that does not fit is refused.
  r = read("1 9*7", false, 5);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(listing().find("... seems wrong."), std::string::npos);

  // Brackets are ignored with a warning on the caller's stream.
  r = read("1 2 [3]");
  EXPECT_EQ(r.values, (std::vector<double>{1, 2, 3}));
  const std::string l = listing();
  EXPECT_NE(l.find(" Warning: Illegal character '[' in vector is ignored. "), std::string::npos);
  EXPECT_NE(l.find(" Warning: Illegal character ']' in vector is ignored. "), std::string::npos);
  EXPECT_NE(l.find("          Context: "), std::string::npos);

  // A group left open.
  r = read("{1 2");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(listing(),
            " Warning: Invalid syntax on predict statement weight/values list\n"
            "          Valid syntax example is {10 12 : 20} / 3\n");
}

TEST_F(ValueList, NeverMoreThanItsCapacity) {
  Result r = read("1 2 3", false, 2);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.values.size(), 2u);
  r = read("1 : 10", false, 5);
  EXPECT_EQ(r.status, 1);
  EXPECT_LE(r.values.size(), 5u);
  r = read("1 : 5", false, 5);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.values.size(), 5u);
}

TEST_F(ValueList, ContinuationLines) {
  jptest::pending_lines() = {"4 5"};
  Result r = read("1 2 3,");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.values, (std::vector<double>{1, 2, 3, 4, 5}));
  jptest::pending_lines() = {"3 ... 5"};
  r = read("1 2 , ");
  EXPECT_EQ(r.values, (std::vector<double>{1, 2, 3, 4, 5}));
  // The file ends where a line was due.
  jptest::pending_lines().clear();
  r = read("1 2 ,");
  EXPECT_EQ(r.status, 1);

  // Force mode: a list that must be read whole goes on while short.
  jptest::pending_lines() = {"3 4", "5 6"};
  set_line("1 2");
  alphacommon::line.put(facode::actuallineln, "FORCE");
  int32_t pos = 1;
  int32_t count = 0;
  kv::RealView v(buf.data(), 4);
  EXPECT_EQ(zkvpvc(25, 7, pos, v, 4, count, false), 0);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(std::vector<double>(buf.begin(), buf.begin() + 4), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(jptest::pending_lines().size(), 1u);
}

TEST_F(ValueList, SecondaryInputFile) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kv_jobparse_values-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "vals.txt").string();
  {
    std::ofstream f(file);
    f << "1 2   # a comment 99\n"
      << "3,4\t5\n"
      << "\n"
      << "a 7 x\n"
      << "# 100\n";
  }
  // All values of each record; a word is dropped with two warnings.
  Result r = read("'" + file + "' 42");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.values, (std::vector<double>{1, 2, 3, 4, 5, 7}));
  EXPECT_TRUE(has_stored(3, "Ignoring non-numeric value: a 7 x"));
  EXPECT_TRUE(has_stored(3, "in secondary input file: " + file));
  EXPECT_EQ(r.pos, static_cast<int32_t>(file.size()) + 2);
  EXPECT_EQ(alphacommon::line.trimmed(), std::string(file.size() + 2, ' ') + " 42");

  // One column of each record; records without it are passed.
  r = read("'" + file + "',2");
  EXPECT_EQ(r.values, (std::vector<double>{2, 4, 7}));
  EXPECT_EQ(alphacommon::line.trimmed(), "");

  // No room for more.
  zkverror("", 0);
  r = read("'" + file + "',*", false, 3);
  EXPECT_EQ(r.values, (std::vector<double>{1, 2, 3}));
  EXPECT_TRUE(has_stored(3, "Exhaused space for levels list:" + file.substr(0, 50)));

  // A file that cannot be opened: the list goes on after the name.
  zkverror("", 0);
  r = read("'nofile.txt' 3 4");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.values, (std::vector<double>{3, 4}));
  EXPECT_TRUE(has_stored(3, "Failed to open nofile.txt"));
  std::filesystem::remove_all(dir);
}

TEST_F(ValueList, LevelNumbersOfLabels) {
  make_lists();
  struct Case {
    std::string text;
    int32_t pos;
    int32_t factor;
    int32_t level;
    int32_t end;       // pos afterwards
    std::string line;  // the text afterwards
  };
  const int32_t S = 1, P = 2;
  const std::vector<Case> cases = {
      {"Lo x", 1, S, 1, 2, "   x"},  // abbreviated: the first level in list order
      {"Lowe x", 1, S, 2, 4, "     x"},
      {"'High' x", 1, S, 3, 5, "'      x"},  // the label and its closing quote go
      {"Hi) x", 1, S, 3, 2, "Hi) x"},        // before ")" the label stays
      {"  ,2 x", 1, S, 2, 4, "   2 x"},      // a number after a blank is the level
      {"  7", 1, S, 7, 3, "  7"},
      {"205", 1, P, 2, 3, "205"},  // integer labels, through the sort map
      {"101", 1, P, 1, 3, "101"},
      {"'333'", 1, P, 3, 4, "'333 "},
      {"Mid", 1, S, -1, 1, "Mid"},
      {"999", 1, P, -1, 1, "999"},
      {"abc", 1, P, -1, 1, "abc"},
      {"Lo", 1, 0, -1, 1, "Lo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    listing();
    kv::Text<40> text(c.text);
    int32_t pos = c.pos;
    EXPECT_EQ(levnum(text.data(), pos, c.factor, intlabels(), textlabels(), 40), c.level);
    EXPECT_EQ(text.trimmed(), kv::rtrim(c.line));
    if (c.level > 0) {
      EXPECT_EQ(pos, c.end);
      EXPECT_EQ(listing(), "");
    } else {
      EXPECT_NE(listing(), "");
    }
  }
  // The messages.
  kv::Text<40> text("x Mid");
  int32_t pos = 3;
  levnum(text.data(), pos, S, intlabels(), textlabels(), 40);
  EXPECT_EQ(listing(), "Error in list: Mid is not recognised as a level of Site\n x Mid   ...\n");
  text = "x abc";
  pos = 3;
  levnum(text.data(), pos, P, intlabels(), textlabels(), 40);
  EXPECT_EQ(listing(), "Error in list at position   3 (Only numbers are allowed!)\n x abc   ...\n");
}

TEST_F(ValueList, ListsOfLabels) {
  make_lists();
  Result r = read("1 'High' 'Lo' 2", false, 50, site);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.values, (std::vector<double>{1, 3, 1, 2}));
  // A range between labels steps by the difference of the two before it.
  r = read("1 'High' : 5", false, 50, site);
  EXPECT_EQ(r.values, (std::vector<double>{1, 3, 5}));
  // A quoted first item names a file; none here, so the list goes on.
  r = read("'Low' 'High'", false, 50, site);
  EXPECT_EQ(r.values, (std::vector<double>{3}));
  EXPECT_TRUE(has_stored(3, "Failed to open Low"));
  // An unknown label ends the list.
  r = read("1 'Mid'", false, 50, site);
  EXPECT_EQ(r.status, 1);
}

}  // namespace
