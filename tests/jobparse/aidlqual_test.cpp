#include "jobparse/aidlqual.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

class Aidlqual : public jptest::QualifierTest {
 protected:
  void SetUp() override {
    QualifierTest::SetUp();
    plot = add_field("plot", 10);
    yield = add_field("yield", 1);
    variety = add_field("variety", 5);
  }
  // The data-file line and the job lines after it.
  int32_t run(const std::string& data_line, const std::vector<std::string>& after = {}) {
    return read_qualifiers(data_line, after);
  }
  static std::string current() { return std::string(alphacommon::line.trimmed()); }

  int32_t plot = 0, yield = 0, variety = 0;
};

TEST_F(Aidlqual, LaterLinesChangeOnlyTheirOwnSettings) {
  ASSERT_EQ(run("trial.csv !SKIP 2 !CSV", {"!SKIP 3", "yield ~ mu variety"}), 0);
  EXPECT_EQ(workin::skip, 3);
  EXPECT_EQ(workin::csv, 1);
  EXPECT_EQ(current(), "yield ~ mu variety");
  EXPECT_EQ(listing().find("Unrecognised"), std::string::npos);
}

TEST_F(Aidlqual, DataLineWithoutQualifiersSetsTheAbsentValues) {
  workin::skip = 9;
  workin::maxit = 9;
  ASSERT_EQ(run("trial.csv", {"yield ~ mu"}), 0);
  EXPECT_EQ(workin::skip, 0);
  EXPECT_EQ(workin::maxit, -2);
  EXPECT_EQ(workin::sortmd, 3);
  EXPECT_EQ(workdp::aiopt(57), 16);  // threads
  EXPECT_EQ(workdp::aiopt(64), 3);
  EXPECT_EQ(workin::knots, 50);
  EXPECT_EQ(workin::ppoints, 21);
  EXPECT_EQ(workin::aselv, -99);
  EXPECT_EQ(facode::gphsel, 9);
  EXPECT_EQ(workin::xfaaipenalty, 10);
  EXPECT_EQ(facode::exacthl, 0);
  EXPECT_TRUE(worklg::foflag);
  EXPECT_DOUBLE_EQ(workdp::hgpenalty, 1.0);
  EXPECT_DOUBLE_EQ(workdp::splstp(1), 100.0);
  EXPECT_DOUBLE_EQ(workdp::splstp(3), 10000.0);
}

TEST_F(Aidlqual, EnvironmentQualifiersAreTheFirstQualifierLine) {
  setenv("KAVREL_QUAL", "!MAXIT 5", 1);
  ASSERT_EQ(run("trial.csv", {"yield ~ mu"}), 0);
  EXPECT_EQ(workin::maxit, 5);

  // A following job line wins.
  setenv("KAVREL_QUAL", "!MAXIT 5", 1);
  ASSERT_EQ(run("trial.csv", {"!MAXIT 7", "yield ~ mu"}), 0);
  EXPECT_EQ(workin::maxit, 7);

  // Twenty blanks first: ignored.
  setenv("KAVREL_QUAL", (std::string(20, ' ') + "!MAXIT 5").c_str(), 1);
  ASSERT_EQ(run("trial.csv", {"yield ~ mu"}), 0);
  EXPECT_EQ(workin::maxit, -2);

  setenv("KAVREL_QUAL", "!DOPART 2 !CSV", 1);
  ASSERT_EQ(run("trial.csv", {"yield ~ mu"}), 0);
  EXPECT_EQ(facode::dopart, 2);
  EXPECT_EQ(workin::csv, 1);
}

TEST_F(Aidlqual, TextNoQualifierTookIsReported) {
  ASSERT_EQ(run("trial.csv", {"junk !SKIP 2", "yield ~ mu"}), 0);
  EXPECT_TRUE(has_stored(2, "Unexpected text left on line: junk"));
  EXPECT_EQ(workin::skip, 2);

  zkverror("", 0);
  ASSERT_EQ(run("trial.csv", {"!SKIP 2 junk", "yield ~ mu"}), 0);
  EXPECT_TRUE(stored().empty());
}

TEST_F(Aidlqual, UnrecognisedQualifierOnTheDataLineIsAWarning) {
  ASSERT_EQ(run("trial.csv !MBF mbf(x,2) f.txt", {"yield ~ mu"}), 0);
  const std::string warning = " Warning: Unrecognised qualifier at character  11 !MBF mbf(x";
  const std::string advice = std::string(10, ' ') + "It may need to be on the next line!";
  const std::string l = listing();
  EXPECT_NE(l.find(warning + "\n" + advice), std::string::npos) << l;
  EXPECT_NE(screen().find(warning), std::string::npos);

  // Brief output keeps it off the listing, not off the screen.
  workin::brief = 1;
  ASSERT_EQ(run("trial.csv !MBF", {"yield ~ mu"}), 0);
  EXPECT_EQ(listing().find("Unrecognised"), std::string::npos);
  EXPECT_NE(screen().find("Unrecognised"), std::string::npos);
}

TEST_F(Aidlqual, EndOfTheJobFileMakesUpAModelLine) {
  ASSERT_EQ(run("trial.csv !SKIP 1", {"!CSV"}), 0);
  EXPECT_EQ(current(), "yield ~ mu mv");
  EXPECT_EQ(facode::actuallineln, 14);
  const std::string ten(10, ' ');
  const std::string notice = " Notice: A dummy model statement has been generated as Kavrel needs\n" +
                             ten + "a valid model line before it will read the data.\n" + ten +
                             "yield ~ mu mv";
  EXPECT_NE(screen().find(notice), std::string::npos);
  EXPECT_NE(listing().find(notice), std::string::npos);
  EXPECT_EQ(workin::csv, 1);
}

TEST_F(Aidlqual, TabulateBeforeTheModelIsSetAside) {
  ASSERT_EQ(run("trial.csv", {" tabulate yield ~ variety", "TABULATE plot ~ variety",
                              "yield ~ mu variety"}),
            0);
  EXPECT_EQ(workin::tablu, 2);
  EXPECT_EQ(held(), "tabulate yield ~ variety\nTABULATE plot ~ variety\n");
  EXPECT_EQ(current(), "yield ~ mu variety");
}

TEST_F(Aidlqual, SharedPrefixesAreTakenByTheLongerNameFirst) {
  ASSERT_EQ(run("trial.csv !SMX 2", {"yield ~ mu"}), 0);
  EXPECT_EQ(workin::mxin, 2);
  EXPECT_EQ(workin::submod, 0);
}

TEST_F(Aidlqual, FinishingRules) {
  // An imputation without an iteration limit gets 11 per pass.
  ASSERT_EQ(run("trial.csv !IMPUTE 3", {"yield ~ mu"}), 0);
  EXPECT_EQ(workin::maxit, 33);
  ASSERT_EQ(run("trial.csv !IMPUTE 3 !MAXIT 4", {"yield ~ mu"}), 0);
  EXPECT_EQ(workin::maxit, 4);

  ASSERT_EQ(run("trial.csv !AIPENALTY 0", {"yield ~ mu"}), 0);
  EXPECT_EQ(workin::xfaaipenalty, -1);
}

TEST_F(Aidlqual, AFailingQualifierEndsTheReading) {
  // A bare !SPLINE on the data-file line; the !SKIP of the next line is not read.
  EXPECT_EQ(run("trial.csv !SPLINE", {"!SKIP 3", "yield ~ mu"}), 1);
  EXPECT_EQ(workin::skip, 0);
  // A qualifier line that fails stops at once.
  EXPECT_EQ(run("trial.csv", {"!DAT", "!SKIP 3", "yield ~ mu"}), 1);
  EXPECT_EQ(workin::skip, 0);
}

TEST_F(Aidlqual, GindexBlockIsReservedAtEntry) {
  workdp::kyxz = 100;
  jptest::set_line("trial.csv");
  jptest::pending_lines().push_back("yield ~ mu");
  ASSERT_EQ(aidlqual(x(), ix(), kWords), 0);
  EXPECT_EQ(workin::selindex, 102);
  EXPECT_EQ(workdp::kyxz, 142);
  EXPECT_EQ(x()(101), 0.0);
  EXPECT_EQ(x()(102), 0.0);
  EXPECT_EQ(x()(100), kUntouched);
}

}  // namespace
