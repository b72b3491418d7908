// !PVAL: prediction values from the job line or from a values file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/blocks/workdp.h"
#include "foundation/kvconst.h"
#include "jobparse/qualfiles.h"

namespace {

namespace fs = std::filesystem;
using jptest::set_line;

// Runs rdpval on a !PVAL line against a private workspace and checks what it leaves there. A list
// on the line, or named columns of a values file, becomes one unbroken block per covariate after
// the mark kyxz. inter(2, t) then holds the block's 1-based start and inter(4, t) its length.
// Success returns 0 and moves the mark past the new blocks; the refusals tested here return 1 and
// leave the mark and the counts as they were. Reads within one test share x and kyxz, so their
// blocks pile up in order.
class Pval : public jptest::ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    age = add_field("age", 1);
    dose = add_field("dose", 1);
    block = add_field("block", 5);
    // None of the numbers in the lists and tables below is -5, so a slot that was not written
    // shows up.
    x.assign(3000, -5.0);
    // Ten words count as used, so the first value goes to word 11, which is x[10].
    kyxz = 10;
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kvpvalXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    fs::remove_all(dir);
    ParserTest::TearDown();
  }

  // The view is built anew on each call, so a test may resize x first and have the new size count
  // as the limit.
  int32_t read(const std::string& text) {
    set_line(text);
    return rdpval(kv::RealView(x.data(), static_cast<int64_t>(x.size())), kyxz, 25, false);
  }
  std::string file(const std::string& name, const std::string& content) {
    const fs::path p = dir / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p) << content;
    return p.string();
  }
  // The block recorded for covariate t.
  std::vector<double> block_of(int32_t t) {
    std::vector<double> v;
    // With start 11 and count 5 this reads x[10] to x[14]; a count of 0 gives an empty vector.
    for (int32_t i = 0; i < facode::inter(4, t); ++i)
      v.push_back(x[static_cast<size_t>(facode::inter(2, t) - 1 + i)]);
    return v;
  }

  int32_t age = 0, dose = 0, block = 0;
  std::vector<double> x;
  int64_t kyxz = 0;
  fs::path dir;
};

TEST_F(Pval, ListModeStoresValuesAfterTheMark) {
  // The two numbers before the colon set the step: 20 30 : 60 goes on by 10 to 40, 50 and 60, five
  // values in words 11 to 15.
  ASSERT_EQ(read("!PVAL age 20 30 : 60  !SKIP 2"), 0) << listing();
  EXPECT_EQ(facode::inter(2, age), 11);
  EXPECT_EQ(facode::inter(4, age), 5);
  EXPECT_EQ(kyxz, 15);
  EXPECT_EQ(block_of(age), (std::vector<double>{20, 30, 40, 50, 60}));
  EXPECT_TRUE(alphacommon::line.blank());  // the first 80 characters, other qualifiers too

  // A single number before the colon means a step of 1, so 20 : 60 is 41 values, and the mark goes
  // from 15 to 56.
  ASSERT_EQ(read("!PVAL dose 20 : 60"), 0);
  EXPECT_EQ(facode::inter(2, dose), 16);
  const std::vector<double> v = block_of(dose);
  ASSERT_EQ(v.size(), 41u);
  for (size_t i = 0; i < v.size(); ++i) EXPECT_DOUBLE_EQ(v[i], 20.0 + static_cast<double>(i));
  EXPECT_EQ(kyxz, 56);
}

TEST_F(Pval, ListModeRefusals) {
  ASSERT_EQ(read("!PVAL age 1 2"), 0);
  const int64_t mark = kyxz;
  // A second list for the same covariate, a factor, a name that is no field.
  for (const std::string text : {"!PVAL age 3 4", "!PVAL block 1 2", "!PVAL 3 4"}) {
    EXPECT_EQ(read(text), 1) << text;
    EXPECT_NE(listing().find(" Warning: !PVAL X k-points    is intended to specify k (max 1000) values"),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(kyxz, mark);
  // The argument must begin by column 80.
  EXPECT_EQ(read("!PVAL" + std::string(80, ' ') + "dose 1 2"), 1);
  // After five characters and 80 blanks the name starts at column 86, so no block was made for
  // dose.
  EXPECT_EQ(facode::inter(4, dose), 0);
}

TEST_F(Pval, ValuesFileKeepsNamedColumnsAsBlocks) {
  const std::string f = file("table.txt",
                             "age dose conc\n"
                             "years mg ml\n"
                             "20 1 0.5\n"
                             "30, 2, 1.5\n"
                             "40 3 2.5\n");
  // Columns are taken by position, not by the heading: "skip" passes the second column, and dose
  // receives the third.
  ASSERT_EQ(read("!PVAL " + f + " age skip dose"), 0) << listing();
  EXPECT_EQ(block_of(age), (std::vector<double>{20, 30, 40}));
  EXPECT_EQ(block_of(dose), (std::vector<double>{0.5, 1.5, 2.5}));
  EXPECT_EQ(facode::inter(2, age), 11);
  EXPECT_EQ(facode::inter(2, dose), 14);
  // Two blocks of three values make 16; the skipped column takes up no workspace.
  EXPECT_EQ(kyxz, 16);
  EXPECT_EQ(listing(), "");  // the headings pass silently
}

TEST_F(Pval, HeadingInsideTheFileIsReportedAndSkipped) {
  const std::string f = file("t.txt", "1 2\nage dose\n3 4\n");
  // A heading after the first numeric record is listed as an error, yet the read still returns 0
  // and goes on with the next record.
  ASSERT_EQ(read("!PVAL " + f + " age dose"), 0);
  const std::string out = listing();
  EXPECT_NE(out.find(" Error: !PVAL Couldn't parse line age dose"), std::string::npos) << out;
  EXPECT_NE(out.find(" of " + f + " age dose"), std::string::npos) << out;
  EXPECT_EQ(block_of(age), (std::vector<double>{1, 3}));
  EXPECT_EQ(block_of(dose), (std::vector<double>{2, 4}));
}

TEST_F(Pval, ShortRecordsAreFilledWithTheMissingValue) {
  // The middle row and the last row lack their second value: neither is
  // lost, nor do they take values from another row.
  const std::string f = file("short.txt", "1 10\n2\n3 30\n4\n");
  ASSERT_EQ(read("!PVAL " + f + " age dose"), 0);
  EXPECT_EQ(block_of(age), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(block_of(dose), (std::vector<double>{10, kv::kMissing, 30, kv::kMissing}));
  // Four records in two columns take 8 words, the filled places included.
  EXPECT_EQ(kyxz, 18);
  EXPECT_NE(listing().find("2 records with fewer values than columns"), std::string::npos);
  bool warned = false;
  for (const auto& m : stored()) warned |= m.severity == 3 && m.text.find("!PVAL") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(Pval, NamesContinueOnTheNextLine) {
  const std::string f = file("c.txt", "1 2\n");
  // The comma at the end of the names asks for another line, so that line has to be waiting before
  // the read starts.
  jptest::pending_lines().push_back("dose");
  ASSERT_EQ(read("!PVAL " + f + " age, "), 0) << listing();
  EXPECT_EQ(block_of(age), (std::vector<double>{1}));
  EXPECT_EQ(block_of(dose), (std::vector<double>{2}));
}

TEST_F(Pval, FileModeFailures) {
  const std::string f = file("v.txt", "1 2\n");
  // Both records are words, so the file has headings but no values.
  const std::string empty = file("e.txt", "a b\nc d\n");
  const int64_t mark = kyxz;
  EXPECT_EQ(read("!PVAL " + f), 1);                   // no column names
  EXPECT_EQ(read("!PVAL " + f + " !SKIP 1"), 1);      // a qualifier is no name
  EXPECT_EQ(read("!PVAL " + empty + " age dose"), 1); // no numeric record
  listing();

  // A name that is no entry.
  EXPECT_EQ(read("!PVAL " + f + " age nosuch"), 1);
  EXPECT_NE(listing().find(" FAILED to parse/process: !PVAL"), std::string::npos);

  // An entry that is no variable of the data.
  const int32_t g = add_field("grp", 3);
  // With no levels, grp is still found by name but does not count as a variable of the data.
  facode::nlev(g) = 0;
  EXPECT_EQ(read("!PVAL " + f + " age grp"), 1);
  EXPECT_TRUE(has_stored(4, "grp is not a variable in the data"));
  EXPECT_NE(listing().find(" at character"), std::string::npos);

  // More than 50 columns.
  std::string names;
  // "skip" counts towards the limit of 50 like a real name, so 51 of them are one too many.
  for (int i = 0; i < 51; ++i) names += " skip";
  EXPECT_EQ(read("!PVAL " + f + names), 1);
  EXPECT_NE(listing().find(" FAILED to parse/process"), std::string::npos);
  bool limit = false;
  for (const auto& m : stored()) limit |= m.severity == 4 && m.text.find("50") != std::string::npos;
  EXPECT_TRUE(limit);
  EXPECT_EQ(kyxz, mark);
  // Several refused lines named age correctly before the fault, and still no block was recorded
  // for it.
  EXPECT_EQ(facode::inter(4, age), 0);
}

TEST_F(Pval, ValuesThatDoNotFitTheWorkspaceFail) {
  std::string content;
  for (int i = 0; i < 40; ++i) content += std::to_string(i) + " " + std::to_string(i) + "\n";
  const std::string f = file("big.txt", content);
  x.resize(50);  // room for 40 words after the mark
  // Two columns of 40 records need 80 words; one column alone would just have fitted, but neither
  // is kept.
  EXPECT_EQ(read("!PVAL " + f + " age dose"), 1);
  EXPECT_EQ(kyxz, 10);
  EXPECT_EQ(facode::inter(4, age), 0);
  EXPECT_NE(listing().find("increase !WORKSPACE"), std::string::npos);
}

}  // namespace
