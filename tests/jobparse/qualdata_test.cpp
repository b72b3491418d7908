// Qualifiers for data reading, selection, result files and resources, read
// through the whole data-file-line reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/qualnotes.h"
#include "jobparse/aidlqual.h"

namespace {

// Feeds a data-file line, optional qualifier lines and a closing model line through
// read_qualifiers, then looks at the global settings they leave behind. Much of the checking
// compares the two kinds of line, since the same qualifier can replace a value on one and only
// raise it, or take effect at all, on the other. The settings are globals shared by successive
// runs in a test, so a test that depends on a starting value sets it just before the run.
class QualData : public jptest::QualifierTest {
 protected:
  void SetUp() override {
    QualifierTest::SetUp();
    // The order of these calls fixes the field numbers: site comes third, which is the 3 expected
    // for "!FILTER site" below.
    add_field("plot", 10);
    yield = add_field("yield", 1);
    site = add_field("site", 4);
  }
  // The data-file line, then the qualifier lines, then a model line.
  int32_t run(const std::string& data_line, std::vector<std::string> after = {}) {
    // The list was passed by value, so the model line is added to a copy and the lists in the case
    // tables stay as written.
    after.push_back("yield ~ mu");
    return read_qualifiers(data_line, after);
  }
  int32_t yield = 0, site = 0;
};

TEST_F(QualData, IntegerSettingsOnBothKindsOfLine) {
  struct Case {
    std::string data_line;
    std::vector<std::string> later;
    // A pointer to the global lets one table check many settings; a line that changes two of them,
    // such as "!SCR 2 !SMX", appears once for each.
    int32_t* setting;
    int32_t expected;
  };
  // A missing !SKIP gives 0, as does a bare one, while other bare qualifiers have their own
  // defaults, such as -1 for !RR and 9999 for !CINV. Where both kinds of line give a value the
  // later one wins: !SKIP 2 and then !SKIP 3 leaves 3.
  const std::vector<Case> cases = {
      {"d.csv", {}, &workin::skip, 0},
      {"d.csv !SKIP 2", {}, &workin::skip, 2},
      {"d.csv !SKIP", {}, &workin::skip, 0},
      {"d.csv !SKIP 2", {"!SKIP 3"}, &workin::skip, 3},
      {"d.csv !CSV", {"!SKIP 3"}, &workin::csv, 1},
      {"d.csv !FILTER site", {}, &workin::nfilc, 3},
      {"d.csv !KCV", {}, &workin::kfldcrssvldtn, 1},
      {"d.csv !SAV", {}, &workin::nit, 3},
      {"d.csv !RR", {}, &workin::rrec, -1},
      {"d.csv", {"!RR 4"}, &workin::rrec, 4},
      {"d.csv !SLN 2", {"!YHT"}, &workin::slnform, 2},
      {"d.csv !SLN 2", {"!YHT"}, &workin::yhtform, 1},
      {"d.csv !VR", {}, &workin::vrb, 1},
      {"d.csv !CINV", {}, &workin::cinv, 9999},
      {"d.csv", {"!CINV 3"}, &workin::cinv, 3},
      {"d.csv !MVI !MVREMOVE", {}, &workin::mvinclude, -1},
      {"d.csv !MVI 1", {}, &workin::mvinclude, 1},
      {"d.csv !MVI 1", {"!MVE 0"}, &workin::mvinclude, -1},
      {"d.csv !MVM", {}, &workin::mvinclude, -2},
      {"d.csv !SPECIAL", {}, &workin::specialchar, 1},
      {"d.csv !NOSCRATCH", {}, &workin::noscratch, 1},
      {"d.csv !SCR 2 !SMX", {}, &workin::minin, 2},
      {"d.csv !SCR 2 !SMX", {}, &workin::mxin, 1},
  };
  // Each setting starts at -55, which no case expects, so a result of 0 has to come from the
  // reader and not from an earlier case.
  for (const auto& c : cases) {
    *c.setting = -55;
    ASSERT_EQ(run(c.data_line, c.later), 0) << c.data_line;
    EXPECT_EQ(*c.setting, c.expected) << c.data_line << " / " << c.later.size();
    EXPECT_EQ(listing().find("Unrecognised"), std::string::npos) << c.data_line;
    // The text after << is evaluated only when the check fails, so stored()[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(stored().empty()) << c.data_line << ": " << stored()[0].text;
    zkverror("", 0);
  }
}

TEST_F(QualData, RecordCountIsSixtyFourBit) {
  ASSERT_EQ(run("d.csv !REC 7"), 0);
  EXPECT_EQ(istar8::lai, 7);
}

// On the data-file line the number replaces the 5. On a later line the larger one stays: 3 against
// 5 leaves 5, and 8 against 5 gives 8. The 5 is put back each time because the run before may have
// changed it.
TEST_F(QualData, FieldCountIsTheLargerOnLaterLines) {
  workin::lread = 5;
  ASSERT_EQ(run("d.csv !READ 3"), 0);
  EXPECT_EQ(workin::lread, 3);
  workin::lread = 5;
  ASSERT_EQ(run("d.csv", {"!READ 3"}), 0);
  EXPECT_EQ(workin::lread, 5);
  workin::lread = 5;
  ASSERT_EQ(run("d.csv", {"!READ 8"}), 0);
  EXPECT_EQ(workin::lread, 8);
}

TEST_F(QualData, BriefOptionLetterWinsOnTheDataLine) {
  workin::brief = 1;
  ASSERT_EQ(run("d.csv !BR 2"), 0);
  EXPECT_EQ(workin::brief, 1);
  // The qualifier is still recognised on the data-file line; its number just does not displace the
  // value already set.
  EXPECT_EQ(screen().find("Unrecognised"), std::string::npos);
  // brief is still 1 here, so the 2 comes from the later line.
  ASSERT_EQ(run("d.csv", {"!BR 2"}), 0);
  EXPECT_EQ(workin::brief, 2);
}

TEST_F(QualData, Threads) {
  // Without a thread qualifier the setting is 16.
  ASSERT_EQ(run("d.csv"), 0);
  EXPECT_EQ(workdp::aiopt(57), 16);
  ASSERT_EQ(run("d.csv !SP"), 0);
  EXPECT_EQ(workdp::aiopt(57), 1);
  // !SPATIAL begins with the same letters as !SP but must not be read as it: the thread count
  // returns to 16 and a different flag is set.
  ASSERT_EQ(run("d.csv !SPATIAL"), 0);
  EXPECT_EQ(workdp::aiopt(57), 16);
  EXPECT_TRUE(worklg::spatial);
  ASSERT_EQ(run("d.csv !MP 4"), 0);
  EXPECT_EQ(workdp::aiopt(57), 4);
  ASSERT_EQ(run("d.csv", {"!MP 3"}), 0);
  EXPECT_EQ(workdp::aiopt(57), 3);
  // The number may follow the letters without a blank.
  ASSERT_EQ(run("d.csv", {"!MP6"}), 0);
  EXPECT_EQ(workdp::aiopt(57), 6);
}

TEST_F(QualData, SelectTextIsKeptWhenExcludeIsAbsent) {
  ASSERT_EQ(run("d.csv !SELECT 'abc'"), 0);
  EXPECT_EQ(workch::selectstrg, std::string_view("abc"));
  // nselsl is the length of the text, here 3, and nselv stays 0 because a quoted text names no
  // field.
  EXPECT_EQ(workin::nselsl, 3);
  EXPECT_EQ(workin::nselv, 0);
  EXPECT_EQ(workin::excfilter, 0);
  EXPECT_FALSE(qualnotes::exctext);

  // The text of !EXCLUDE names what is left out.
  ASSERT_EQ(run("d.csv !EXCLUDE 'xy'"), 0);
  EXPECT_EQ(workch::selectstrg, std::string_view("xy"));
  EXPECT_EQ(workin::nselsl, 2);
  EXPECT_TRUE(qualnotes::exctext);
  ASSERT_EQ(run("d.csv", {"!SELECT 'ab'"}), 0);
  EXPECT_FALSE(qualnotes::exctext);

  // A field name gives its field number; a later number clears the text.
  ASSERT_EQ(run("d.csv !SELECT 'abc'", {"!SELECT site"}), 0);
  EXPECT_EQ(workin::nselv, site);
  // The length goes from 3 to 0, so text and field number are not both in force.
  EXPECT_EQ(workin::nselsl, 0);
}

// The data-file line asks for workspace in gigabytes below 64 and in
// megabytes from 64 on (the first job line counts gigabytes up to 500).
TEST_F(QualData, WorkspaceRequestGigabytesBelow64) {
  struct Case {
    std::string data_line;
    std::vector<std::string> later;
    int32_t memory;  // megabytes recorded, 0 when nothing is asked
  };
  // A request is recorded only when it exceeds the present 2048 megabytes: !MEM 3 gives 3 * 1024 =
  // 3072 and is kept, while !WORKSPACE 499 is read as 499 megabytes and dropped.
  const std::vector<Case> cases = {
      {"d.csv !WORKSPACE 8", {}, 8192},
      {"d.csv !WORKSPACE 63", {}, 63 * 1024},
      {"d.csv !WORKSPACE 64", {}, 0},     // 64 megabytes: below the present 2048
      {"d.csv !WORKSPACE 499", {}, 0},    // megabytes
      {"d.csv !WORKSPACE 2.5", {}, 2560},
      {"d.csv !WORKSPACE 1", {}, 0},      // 1024: below the present 2048
      {"d.csv !WORKSPACE", {}, 0},        // bare: 64 megabytes
      {"d.csv !WORKSPACE 600", {}, 0},    // megabytes
      {"d.csv !WORKSPACE 4000", {}, 4000},
      {"d.csv !MEM 3", {}, 3072},
      {"d.csv", {"!WORKSPACE 4"}, 4096},
      {"d.csv", {"!WORKSPACE 5000"}, 5000},
      {"d.csv", {"!MEMORY 5"}, 5120},
      {"d.csv !WORKSPACE 8", {"!WORKSPACE 4"}, 8192},  // the larger request stays
  };
  for (const auto& c : cases) {
    // The larger request stays, so without this reset one case would hide a smaller one after it.
    facode::memory = 0;
    ASSERT_EQ(run(c.data_line, c.later), 0) << c.data_line;
    EXPECT_EQ(facode::memory, c.memory) << c.data_line;
    const std::string l = listing();
    EXPECT_EQ(l.find("Unrecognised"), std::string::npos) << c.data_line;
    // Compares two truth values: the notice has to appear when a request is recorded and be absent
    // when it is not.
    EXPECT_EQ(c.memory > 0, l.find("Mbyte requested") != std::string::npos) << c.data_line;
  }
}

TEST_F(QualData, DataFileNamedOnALaterLine) {
  // The blanks between the qualifier and the name are not part of the name.
  ASSERT_EQ(run("d.csv", {"!DATA   other.csv"}), 0);
  EXPECT_EQ(alphacommon::binfle.trimmed(), "other.csv");
  // The text runs to the end of the line; qualifiers before it are read first.
  ASSERT_EQ(run("d.csv", {"!SKIP 1 !DAT my data.csv"}), 0);
  EXPECT_EQ(alphacommon::binfle.trimmed(), "my data.csv");
  EXPECT_EQ(workin::skip, 1);
  // Nothing but blanks after the qualifier is an error, not an empty file name.
  EXPECT_EQ(run("d.csv", {"!DATA   "}), 1);
}

TEST_F(QualData, TestModeAndResultForms) {
  // Mixes bare qualifiers, which give 1, with numbered ones, so each has to take its own number
  // and leave the next qualifier alone.
  ASSERT_EQ(run("d.csv !TESTMODE !TXT 2 !TAB !PVS 3 !SUM !PRINT !SCO 2 !CD !DES !RES 2"), 0);
  EXPECT_TRUE(worklg::testmode);
  EXPECT_EQ(workin::txtform, 2);
  EXPECT_EQ(workin::tabform, 1);
  EXPECT_EQ(workin::pvsform, 3);
  EXPECT_EQ(workin::datsum, 1);
  EXPECT_EQ(workin::prdata, 1);
  EXPECT_EQ(workin::pscore, 2);
  EXPECT_EQ(workin::prntcdet, 1);
  EXPECT_EQ(workin::writedesign, 1);
  EXPECT_EQ(workin::binres, 2);
  EXPECT_EQ(listing().find("Unrecognised"), std::string::npos);
}

}  // namespace
