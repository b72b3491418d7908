/*
 * Drives aidlqual, which reads the qualifiers on the data-file line and on the job lines after it
 * until a line that is not a qualifier line, such as the model. The tests pass those lines to
 * run() and then look at the settings left in the shared blocks, chiefly workin, workdp and
 * facode, at the line left current, and at the text sent to the listing, the screen and the stored
 * messages. The settings are globals that outlive a single reading, so several tests read twice to
 * show which values a fresh data-file line puts back. A reading that succeeds returns 0 and a
 * failing one returns 1.
 */
#include "jobparse/aidlqual.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/iterlimit.h"
#include "foundation/optslots.h"

namespace {

// Declares three data fields for each test, which is what makes 3 a usable field number for !KCV
// in the table test below. The field yield also names the response in the model line that the
// reader makes up when the job has none.
class Aidlqual : public jptest::QualifierTest {
 protected:
  // The base set-up has to come first, because the fields are added to the state it prepares.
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
  // The job line on which the reading stopped. The tests use it to show that the model line is
  // still there for whatever reads next.
  static std::string current() { return std::string(alphacommon::line.trimmed()); }

  int32_t plot = 0, yield = 0, variety = 0;
};

// The !SKIP 3 of the later line replaces the 2 of the data-file line, while csv stays 1 from the
// data-file line. A later line therefore must not reset what it does not mention.
TEST_F(Aidlqual, LaterLinesChangeOnlyTheirOwnSettings) {
  ASSERT_EQ(run("trial.csv !SKIP 2 !CSV", {"!SKIP 3", "yield ~ mu variety"}), 0);
  EXPECT_EQ(workin::skip, 3);
  EXPECT_EQ(workin::csv, 1);
  EXPECT_EQ(current(), "yield ~ mu variety");
  // The model line ends the qualifiers and must not itself be taken for an unknown one.
  EXPECT_EQ(listing().find("Unrecognised"), std::string::npos);
}

TEST_F(Aidlqual, DataLineWithoutQualifiersSetsTheAbsentValues) {
  // Both settings start at 9, so the checks below prove that the reading puts the absent values
  // back and does not merely leave them alone.
  workin::skip = 9;
  kv::set_iteration_limit(9);
  ASSERT_EQ(run("trial.csv", {"yield ~ mu"}), 0);
  EXPECT_EQ(workin::skip, 0);
  EXPECT_FALSE(kv::iteration_limit_given());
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
  // Neither line holds !MAXIT, so a limit of 5 can only have come from the environment.
  ASSERT_EQ(run("trial.csv", {"yield ~ mu"}), 0);
  EXPECT_EQ(kv::iteration_limit(), 5);

  // A following job line wins.
  setenv("KAVREL_QUAL", "!MAXIT 5", 1);
  // The environment text is read ahead of the job lines, so the 7 overwrites the 5. Reading it
  // last would let it override the job.
  ASSERT_EQ(run("trial.csv", {"!MAXIT 7", "yield ~ mu"}), 0);
  EXPECT_EQ(kv::iteration_limit(), 7);

  // Twenty blanks first: ignored.
  setenv("KAVREL_QUAL", (std::string(20, ' ') + "!MAXIT 5").c_str(), 1);
  ASSERT_EQ(run("trial.csv", {"yield ~ mu"}), 0);
  // This also shows that the 7 of the reading before does not carry over.
  EXPECT_FALSE(kv::iteration_limit_given());

  // The variable may hold more than one qualifier, and both must take effect.
  setenv("KAVREL_QUAL", "!DOPART 2 !CSV", 1);
  ASSERT_EQ(run("trial.csv", {"yield ~ mu"}), 0);
  EXPECT_EQ(facode::dopart, 2);
  EXPECT_EQ(workin::csv, 1);
}

TEST_F(Aidlqual, TextNoQualifierTookIsReported) {
  // Text in front of the first qualifier is reported, yet the qualifier behind it is still obeyed
  // and the status stays 0.
  ASSERT_EQ(run("trial.csv", {"junk !SKIP 2", "yield ~ mu"}), 0);
  EXPECT_TRUE(has_stored(2, "Unexpected text left on line: junk"));
  EXPECT_EQ(workin::skip, 2);

  // The message of the first reading has to be gone here, or the check for an empty store below
  // would find it.
  zkverror("", 0);
  // Here the stray word follows the number of a qualifier, and that position gives no message.
  ASSERT_EQ(run("trial.csv", {"!SKIP 2 junk", "yield ~ mu"}), 0);
  EXPECT_TRUE(stored().empty());
}

TEST_F(Aidlqual, UnrecognisedQualifierOnTheDataLineIsAWarning) {
  // The name trial.csv fills characters 1 to 9 and a blank is the 10th, so the "!" stands at
  // character 11, the position the warning gives. An unknown qualifier is no failure: the status
  // is still 0.
  ASSERT_EQ(run("trial.csv !MBF mbf(x,2) f.txt", {"yield ~ mu"}), 0);
  const std::string warning = " Warning: Unrecognised qualifier at character  11 !MBF mbf(x";
  // Ten blanks bring the advice under the text that follows " Warning: ", which is ten characters
  // long.
  const std::string advice = std::string(10, ' ') + "It may need to be on the next line!";
  const std::string l = listing();
  EXPECT_NE(l.find(warning + "\n" + advice), std::string::npos) << l;
  EXPECT_NE(screen().find(warning), std::string::npos);

  // Brief output keeps it off the listing, not off the screen.
  workin::brief = 1;
  // brief is set before the reading and has to survive it, unlike skip or the iteration limit,
  // which a data-file line puts back.
  ASSERT_EQ(run("trial.csv !MBF", {"yield ~ mu"}), 0);
  EXPECT_EQ(listing().find("Unrecognised"), std::string::npos);
  EXPECT_NE(screen().find("Unrecognised"), std::string::npos);
}

TEST_F(Aidlqual, EndOfTheJobFileMakesUpAModelLine) {
  // The job lines end after !CSV with no model among them. That is not an error, and the !CSV read
  // on the way must still count.
  ASSERT_EQ(run("trial.csv !SKIP 1", {"!CSV"}), 0);
  EXPECT_EQ(current(), "yield ~ mu mv");
  // The made-up line has 13 characters, and the stored length is one more than the last character,
  // hence 14.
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
  // The two tabulate lines differ in case and one has a leading blank. Both must be recognised,
  // and neither may be mistaken for the model line.
  ASSERT_EQ(run("trial.csv", {" tabulate yield ~ variety", "TABULATE plot ~ variety",
                              "yield ~ mu variety"}),
            0);
  EXPECT_EQ(workin::tablu, 2);
  // The lines are held in job order, each closed by a newline, with the leading blank dropped and
  // the capitals kept as written.
  EXPECT_EQ(held(), "tabulate yield ~ variety\nTABULATE plot ~ variety\n");
  EXPECT_EQ(current(), "yield ~ mu variety");
}

TEST_F(Aidlqual, SharedPrefixesAreTakenByTheLongerNameFirst) {
  ASSERT_EQ(run("trial.csv !SMX 2", {"yield ~ mu"}), 0);
  EXPECT_EQ(workin::mxin, 2);
  // If a shorter name with the same first letters were tried first, it would take the text and the
  // 2 would not reach mxin. Checking that submod is still 0 catches that case.
  EXPECT_EQ(workin::submod, 0);
}

TEST_F(Aidlqual, FinishingRules) {
  // An imputation without an iteration limit gets 11 per pass.
  ASSERT_EQ(run("trial.csv !IMPUTE 3", {"yield ~ mu"}), 0);
  // Three passes at 11 iterations each give 33.
  EXPECT_EQ(kv::iteration_limit(), 33);
  // A limit that is given stands, even when it is written after !IMPUTE, so the 33 is filled in
  // only when no limit was read.
  ASSERT_EQ(run("trial.csv !IMPUTE 3 !MAXIT 4", {"yield ~ mu"}), 0);
  EXPECT_EQ(kv::iteration_limit(), 4);

  ASSERT_EQ(run("trial.csv !AIPENALTY 0", {"yield ~ mu"}), 0);
  // A penalty of 0 is stored as -1. Leaving the qualifier out gives 10, and other numbers such as
  // 7 in the table below are kept as they are.
  EXPECT_EQ(workin::xfaaipenalty, -1);
}

TEST_F(Aidlqual, AFailingQualifierEndsTheReading) {
  // A bare !SPLINE on the data-file line; the !SKIP of the next line is not read.
  EXPECT_EQ(run("trial.csv !SPLINE", {"!SKIP 3", "yield ~ mu"}), 1);
  // Had the reading gone on after the failure, skip would be 3.
  EXPECT_EQ(workin::skip, 0);
  // A qualifier line that fails stops at once.
  EXPECT_EQ(run("trial.csv", {"!DAT", "!SKIP 3", "yield ~ mu"}), 1);
  // The failing line is now itself a later line, and the !SKIP behind it must again stay unread.
  EXPECT_EQ(workin::skip, 0);
}

TEST_F(Aidlqual, GindexBlockIsReservedAtEntry) {
  // A known starting value lets the reserved positions be worked out: from 100, selindex becomes
  // 102 and kyxz moves on by 42 to 142.
  workdp::kyxz = 100;
  // This test sets up the lines by hand and calls aidlqual directly, without run(), and then
  // inspects the work array it passed in.
  jptest::set_line("trial.csv");
  jptest::pending_lines().push_back("yield ~ mu");
  ASSERT_EQ(aidlqual(x(), ix(), kWords), 0);
  EXPECT_EQ(workin::selindex, 102);
  EXPECT_EQ(workdp::kyxz, 142);
  EXPECT_EQ(x()(101), 0.0);
  EXPECT_EQ(x()(102), 0.0);
  // Words 101 and 102 are cleared, but word 100 must keep its fill value, so the clearing may not
  // reach below the new block.
  EXPECT_EQ(x()(100), kUntouched);
}

// Each qualifier read in both passes, written with a number on the
// data-file line and on a qualifier line after it: the setting its table
// row names, the same both ways, and written bare, the value each pass gives
// a bare qualifier (where the two passes differ, as the tables say).
TEST_F(Aidlqual, BothPassesReadEachQualifierAsItsTableRowSays) {
  using Get = double (*)();
  // The two spellings are the same in most rows. They differ where a pass needs or allows another
  // form: !KA on the data-file line against !KAD later, and !MP 7 against !MP7.
  struct Row {
    const char* data;   // on the data-file line
    const char* later;  // on a qualifier line
    // A plain function pointer, which works because the lambdas capture nothing. It reads the
    // global when called, after the reading, and returns a double so that integer and real
    // settings fit one table.
    Get get;
    // Compared exactly, which is sound because small integers, 0.5 and 2.5 have exact binary
    // values.
    double want;
  };
  // The number 7 differs from the absent values checked earlier, such as 50 for knots, 21 for
  // ppoints and 16 for threads, so those rows cannot pass on a default. Some names share a
  // setting: !EM with !PX, !TYP with !FC, and !DDF with !KEN.
  const Row numbered[] = {
      {"!SKIP 7", "!SKIP 7", [] { return double(workin::skip); }, 7},
      {"!SAV 7", "!SAV 7", [] { return double(workin::nit); }, 7},
      {"!REC 7", "!REC 7", [] { return double(istar8::lai); }, 7},
      // A field number: one of the three fields.
      {"!KCV 3", "!KCV 3", [] { return double(workin::kfldcrssvldtn); }, 3},
      {"!SLN 7", "!SLN 7", [] { return double(workin::slnform); }, 7},
      {"!YHT 7", "!YHT 7", [] { return double(workin::yhtform); }, 7},
      {"!TXT 7", "!TXT 7", [] { return double(workin::txtform); }, 7},
      {"!TAB 7", "!TAB 7", [] { return double(workin::tabform); }, 7},
      {"!PVS 7", "!PVS 7", [] { return double(workin::pvsform); }, 7},
      {"!CSV 7", "!CSV 7", [] { return double(workin::csv); }, 7},
      {"!RR 7", "!RR 7", [] { return double(workin::rrec); }, 7},
      {"!MAXIT 7", "!MAXIT 7", [] { return double(kv::iteration_limit()); }, 7},
      {"!IMR 7", "!IMR 7", [] { return double(workin::imregress); }, 7},
      {"!WVC 7", "!WVC 7", [] { return double(workdp::aiopt(optslot::kWvc)); }, 7},
      {"!WVR 7", "!WVR 7", [] { return double(workdp::aiopt(optslot::kWvr)); }, 7},
      {"!FRE 7", "!FRE 7", [] { return double(workdp::aiopt(optslot::kFre)); }, 7},
      {"!CMA 7", "!CMA 7", [] { return double(workdp::aiopt(optslot::kCma)); }, 7},
      {"!CPM 7", "!CPM 7", [] { return double(workdp::aiopt(optslot::kCpm)); }, 7},
      {"!CAM 7", "!CAM 7", [] { return double(workdp::aiopt(optslot::kCam)); }, 7},
      {"!AKA 7", "!AKA 7", [] { return double(workin::akaike); }, 7},
      {"!AIPENALTY 7", "!AIPENALTY 7", [] { return double(workin::xfaaipenalty); }, 7},
      {"!BEND 7", "!BEND 7", [] { return double(workdp::aiopt(optslot::kBend)); }, 7},
      {"!SLOW 7", "!SLOW 7", [] { return double(workin::update); }, 7},
      {"!EM 7", "!EM 7", [] { return double(workdp::aiopt(optslot::kEm)); }, 7},
      {"!PX 7", "!PX 7", [] { return double(workdp::aiopt(optslot::kEm)); }, 7},
      {"!AIL 7", "!AIL 7", [] { return double(workdp::aiopt(optslot::kAiLoading)); }, 7},
      {"!AISING 7", "!AISING 7", [] { return double(workin::aising); }, 7},
      {"!OUT 7", "!OUT 7", [] { return double(workdp::aiopt(optslot::kOut)); }, 7},
      {"!OSC 7", "!OSC 7", [] { return double(workin::oscillate); }, 7},
      {"!SCR 7", "!SCR 7", [] { return double(workin::minin); }, 7},
      {"!SMX 7", "!SMX 7", [] { return double(workin::mxin); }, 7},
      {"!CINV 7", "!CINV 7", [] { return double(workin::cinv); }, 7},
      {"!CD 7", "!CD 7", [] { return double(workin::prntcdet); }, 7},
      {"!VR 7", "!VR 7", [] { return double(workin::vrb); }, 7},
      {"!SUM 7", "!SUM 7", [] { return double(workin::datsum); }, 7},
      {"!PRINT 7", "!PRINT 7", [] { return double(workin::prdata); }, 7},
      {"!SCO 7", "!SCO 7", [] { return double(workin::pscore); }, 7},
      {"!DENSE 7", "!DENSE 7", [] { return double(workin::nopt); }, 7},
      {"!GDENSE 7", "!GDENSE 7", [] { return double(workin::gdense); }, 7},
      {"!GKRIGE 7", "!GKRIGE 7", [] { return double(workin::gkrige); }, 7},
      {"!GLM 7", "!GLM 7", [] { return double(workin::glmminloop); }, 7},
      {"!KEE 7", "!KEE 7", [] { return double(workin::keep); }, 7},
      {"!IDLIM 7", "!IDLIM 7", [] { return double(workin::idlev); }, 7},
      {"!VCC 7", "!VCC 7", [] { return double(workin::ngmcon); }, 7},
      {"!BLUP 7", "!BLUP 7", [] { return double(workin::blup); }, 7},
      {"!NOC 7", "!NOC 7", [] { return double(workin::nocheck); }, 7},
      {"!KNOTS 7", "!KNOTS 7", [] { return double(workin::knots); }, 7},
      {"!PP 7", "!PP 7", [] { return double(workin::ppoints); }, 7},
      {"!MVI 7", "!MVI 7", [] { return double(workin::mvinclude); }, 7},
      {"!REP 7", "!REP 7", [] { return double(workin::forcer); }, 7},
      {"!NES 7", "!NES 7", [] { return double(workdp::aiopt(optslot::kNest)); }, 7},
      {"!FIX 7", "!FIX 7", [] { return double(workin::varscale); }, 7},
      {"!DIS 7", "!DIS 7", [] { return double(facode::gphsel); }, 7},
      {"!VGS 7", "!VGS 7", [] { return double(workin::vgsectors); }, 7},
      {"!RES 7", "!RES 7", [] { return double(workin::binres); }, 7},
      {"!DES 7", "!DES 7", [] { return double(workin::writedesign); }, 7},
      {"!DEV 7", "!DEV 7", [] { return workdp::splstp(5); }, 7},
      {"!POL 7", "!POL 7", [] { return workdp::splstp(7); }, 7},
      {"!DF 7", "!DF 7", [] { return double(workin::dfadj); }, 7},
      {"!EXT 7", "!EXT 7", [] { return double(workin::extra); }, 7},
      {"!TYP 7", "!TYP 7", [] { return double(workin::typeiii); }, 7},
      {"!FC 7", "!FC 7", [] { return double(workin::typeiii); }, 7},
      {"!AOD 7", "!AOD 7", [] { return double(workin::aodev); }, 7},
      {"!DDF 7", "!DDF 7", [] { return double(workin::kenwrd); }, 7},
      {"!KEN 7", "!KEN 7", [] { return double(workin::kenwrd); }, 7},
      {"!KA 7", "!KAD 7", [] { return double(workin::kenadj); }, 7},
      {"!MP 7", "!MP 7", [] { return double(workdp::aiopt(optslot::kThreads)); }, 7},
      {"!MP 7", "!MP7", [] { return double(workdp::aiopt(optslot::kThreads)); }, 7},
      {"!STEPSIZE 0.5", "!STEPSIZE 0.5", [] { return workdp::stepsz; }, 0.5},
      {"!SCA 2.5", "!SCA 2.5", [] { return workdp::splscale; }, 2.5},
      {"!YSS 2.5", "!YSS 2.5", [] { return workdp::optvec(optslot::kYss); }, 2.5},
      {"!ARL 0.5", "!ARL 0.5", [] { return workdp::optvec(optslot::kArLimit); }, 0.5},
      {"!ADJ 0.5", "!ADJ 0.5", [] { return workdp::optvec(optslot::kDfAdjust); }, 0.5},
  };
  for (const Row& r : numbered) {
    // Adds the qualifier to any failure message, since all rows share the same checks.
    SCOPED_TRACE(r.data);
    ASSERT_EQ(run(std::string("trial.csv ") + r.data, {"yield ~ mu"}), 0);
    EXPECT_EQ(r.get(), r.want) << "data-file line";
    // The data-file line is plain this time, so for a setting such as skip the 7 from the first
    // reading is put back to its absent value before the later line is read.
    ASSERT_EQ(run("trial.csv", {r.later, "yield ~ mu"}), 0);
    EXPECT_EQ(r.get(), r.want) << "qualifier line " << r.later;
  }
  // Bare: (data-file line, qualifier line, getter, data value, later value).
  const struct {
    const char* data;
    const char* later;
    Get get;
    // A bare qualifier need not mean the same in both passes, nor the same as leaving it out. For
    // example, knots is 50 when absent, 20 for a bare !KNOTS on the data-file line and 1 for one
    // on a later line.
    double on_data, on_later;
  } bare[] = {
      {"!KNOTS", "!KNOTS", [] { return double(workin::knots); }, 20, 1},
      {"!PP", "!PP", [] { return double(workin::ppoints); }, 21, 1},
      {"!KEN", "!KEN", [] { return double(workin::kenwrd); }, 1, 3},
      {"!KADJ", "!KADJ", [] { return double(workin::kenadj); }, 1, 3},
      {"!DDF", "!DDF", [] { return double(workin::kenwrd); }, 6, 6},
      {"!SAV", "!SAV", [] { return double(workin::nit); }, 3, 3},
      {"!CINV", "!CINV", [] { return double(workin::cinv); }, 9999, 9999},
      {"!AIL", "!AIL", [] { return double(workdp::aiopt(optslot::kAiLoading)); }, -1, -1},
      {"!ARL", "!ARL", [] { return workdp::optvec(optslot::kArLimit); }, 0.75, 0.75},
  };
  for (const auto& b : bare) {
    SCOPED_TRACE(b.data);
    // A status other than 0 ends the whole test here, while a wrong value below is only noted and
    // the next row still runs.
    ASSERT_EQ(run(std::string("trial.csv ") + b.data, {"yield ~ mu"}), 0);
    EXPECT_EQ(b.get(), b.on_data) << "data-file line";
    ASSERT_EQ(run("trial.csv", {b.later, "yield ~ mu"}), 0);
    EXPECT_EQ(b.get(), b.on_later) << "qualifier line";
  }
  // !KA alone on a qualifier line is not read there: it is left on the line.
  ASSERT_EQ(run("trial.csv", {"!KA 2", "yield ~ mu"}), 0);
  EXPECT_EQ(workin::kenadj, 0);
  // The number stays with the name in the reported text, so nothing of the qualifier was used up.
  EXPECT_TRUE(has_stored(2, "Unexpected text left on line: !KA 2"));
}

}  // namespace
