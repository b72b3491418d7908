// Qualifiers for fitting, tests, model options and graphics, read through
// the whole data-file-line reader.
#include "jobparse/qualfit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "jobparse/aidlqual.h"

namespace {

// Reads fitting, model and graphics qualifiers through read_qualifiers and checks the settings,
// messages and return code that follow. A qualifier can mean different things by place: a bare one
// may have one default on the data-file line and another on a later line, and some numbers are
// adjusted on the first but kept as given on the second. Settings are globals that outlast a run,
// so the tests put a flag or number back wherever an earlier run could account for the result.
class QualFit : public jptest::QualifierTest {
 protected:
  void SetUp() override {
    QualifierTest::SetUp();
    // Added in this order the fields are numbered 1, 2 and 3, which is why the plot tests can
    // write 3 for variety and 2 for yield.
    add_field("plot", 10);
    yield = add_field("yield", 1);
    variety = add_field("variety", 5);
  }
  int32_t run(const std::string& data_line, std::vector<std::string> after = {}) {
    after.push_back("yield ~ mu");
    return read_qualifiers(data_line, after);
  }
  int32_t yield = 0, variety = 0;
};

TEST_F(QualFit, IntegerSettings) {
  struct Case {
    std::string data_line;
    std::vector<std::string> later;
    int32_t* setting;
    int32_t expected;
  };
  // Several pairs differ only in the kind of line: !KNOTS 2 gives 50 on the data-file line but 2
  // later, a bare !PP gives 21 or 1, and !GAM 2 gives -1 or -2. Others combine: !IMPUTE 3 with
  // !RBGIBBS gives 13, and !ASUV raises a !KEEP of 0 to 1 but leaves 2 alone.
  const std::vector<Case> cases = {
      {"d.csv !KNOTS 2", {}, &workin::knots, 50},
      {"d.csv !KNOTS 7", {}, &workin::knots, 7},
      {"d.csv", {"!KNOTS 2"}, &workin::knots, 2},
      {"d.csv !PP", {}, &workin::ppoints, 21},
      {"d.csv", {"!PP"}, &workin::ppoints, 1},
      {"d.csv !DDF", {}, &workin::kenwrd, 6},
      {"d.csv !DDF 1 !KEN", {}, &workin::kenwrd, 1},
      {"d.csv !KEN", {}, &workin::kenwrd, 1},
      {"d.csv", {"!KEN"}, &workin::kenwrd, 3},
      {"d.csv !TYP 2 !FA 1", {}, &workin::typeiii, 2},
      {"d.csv !TYP 2 !FC 3", {}, &workin::typeiii, 3},
      {"d.csv !GAM 2", {}, &workin::varscale, -1},
      {"d.csv", {"!GAM 2"}, &workin::varscale, -2},
      {"d.csv !SIGMA 3", {}, &workin::varscale, 1},
      {"d.csv !MAXIT", {}, &workin::maxit, 1},
      {"d.csv !IMPUTE 3 !RBGIBBS", {}, &workin::impute, 13},
      {"d.csv !GLM", {}, &workin::glmminloop, 2},
      {"d.csv", {"!GLMM 4"}, &workin::glmminloop, 4},
      {"d.csv !KEEP 0 !ASUV", {}, &workin::keep, 1},
      {"d.csv !KEEP 2 !ASUV", {}, &workin::keep, 2},
      {"d.csv !SORT", {}, &workin::sortmd, -1},
      {"d.csv !EQO 2", {}, &workin::sortmd, 2},
      {"d.csv", {"!SORT 2"}, &workin::sortmd, 2},
      {"d.csv !IDLIM", {}, &workin::idlev, 4},
      {"d.csv !DIS", {}, &facode::gphsel, 15},
      {"d.csv !VGS", {}, &workin::vgsectors, 6},
      {"d.csv !SLOW 2", {"!UPD"}, &workin::update, 1},
  };
  // The setting is first put to -55, which no case expects, so an untouched setting cannot pass.
  for (const auto& c : cases) {
    *c.setting = -55;
    ASSERT_EQ(run(c.data_line, c.later), 0) << c.data_line;
    EXPECT_EQ(*c.setting, c.expected) << c.data_line << " / " << c.later.size();
    EXPECT_EQ(listing().find("Unrecognised"), std::string::npos) << c.data_line;
    EXPECT_TRUE(stored().empty()) << c.data_line << ": " << stored()[0].text;
    zkverror("", 0);
  }
}

TEST_F(QualFit, FinalIteration) {
  // The number chooses the source of the values: 2 sets usetsv and 3 sets usetrsv, each leaving
  // the other off.
  ASSERT_EQ(run("d.csv !FIN 2"), 0);
  EXPECT_TRUE(worklg::final);
  EXPECT_TRUE(worklg::usetsv);
  EXPECT_FALSE(worklg::usetrsv);
  // Cleared by hand so that what is found after the second run comes from the later line.
  worklg::final = worklg::usetsv = false;
  ASSERT_EQ(run("d.csv", {"!FIN 3"}), 0);
  EXPECT_TRUE(worklg::final);
  EXPECT_TRUE(worklg::usetrsv);
  EXPECT_FALSE(worklg::usetsv);
}

TEST_F(QualFit, ContinuationOnTheDataLine) {
  ASSERT_EQ(run("d.csv !CONTINUE"), 0);
  EXPECT_TRUE(worklg::restrt);
  EXPECT_FALSE(worklg::usetsv);
  ASSERT_EQ(run("d.csv !TSV"), 0);
  // !TSV and !MSV are continuations in their own right, so neither needs !CONTINUE beside it.
  EXPECT_TRUE(worklg::restrt);
  EXPECT_TRUE(worklg::usetsv);
  ASSERT_EQ(run("d.csv !MSV"), 0);
  EXPECT_TRUE(worklg::usetrsv);

  // «!CONTINUE 0» cancels a continuation asked for by an option letter.
  worklg::restrt = true;
  ASSERT_EQ(run("d.csv !CONTINUE 0"), 0);
  EXPECT_FALSE(worklg::restrt);
  worklg::restrt = true;
  // Without the qualifier an earlier request stands; only the explicit 0 above takes it back.
  ASSERT_EQ(run("d.csv"), 0);
  EXPECT_TRUE(worklg::restrt);

  // The file to continue from, longer than the reader's own text.
  ASSERT_EQ(run("d.csv !CONTINUE results_of_the_first_long_run"), 0);
  EXPECT_TRUE(worklg::restrt);
  EXPECT_EQ(workch::rsvfile.trimmed(), "results_of_the_first_long_run");
  // Earlier runs in this test turned the flag on, so it is cleared to show that the later line
  // sets it.
  worklg::usetsv = false;
  ASSERT_EQ(run("d.csv", {"!TSV the_saved_parameters_of_trial_4"}), 0);
  EXPECT_TRUE(worklg::usetsv);
  EXPECT_EQ(workch::rsvfile.trimmed(), "the_saved_parameters_of_trial_4");
  // A quoted name is kept whole too; the qualifier then yields 0.
  worklg::usetsv = false;
  ASSERT_EQ(run("d.csv", {"!TSV 'the_saved_parameters_of_trial_5'"}), 0);
  EXPECT_FALSE(worklg::usetsv);
  EXPECT_EQ(workch::rsvfile.trimmed(), "the_saved_parameters_of_trial_5");
}

TEST_F(QualFit, EquationOrdering) {
  ASSERT_EQ(run("d.csv !SORT 5"), 0);
  // Outside test mode a request for 5 is replaced by 3.
  EXPECT_EQ(workin::sortmd, 3);
  listing();
  // !TESTMODE stands after !SORT and still counts, so the order on the line does not decide which
  // value is kept.
  ASSERT_EQ(run("d.csv !SORT 5 !TESTMODE"), 0);
  EXPECT_EQ(workin::sortmd, 5);
  const std::string notice = " Notice: Testing MetisNode ordering algorithm\n" +
                             std::string(10, ' ') + "Specify  !SORT 1  to revert to old algorithm";
  EXPECT_NE(listing().find(notice), std::string::npos);
  // The notice goes to the listing and to the screen, with the same text in both.
  EXPECT_NE(screen().find(notice), std::string::npos);
}

TEST_F(QualFit, RealSettings) {
  // !HPE and !HGP set the same value: 80 ends up as 0.5, and the bare form gives 0.9.
  ASSERT_EQ(run("d.csv !HPE 80"), 0);
  EXPECT_DOUBLE_EQ(workdp::hgpenalty, 0.5);
  ASSERT_EQ(run("d.csv !HGP"), 0);
  EXPECT_DOUBLE_EQ(workdp::hgpenalty, 0.9);
  ASSERT_EQ(run("d.csv !STEP 0.5 !ARL !SCA 2"), 0);
  EXPECT_DOUBLE_EQ(workdp::stepsz, 0.5);
  EXPECT_DOUBLE_EQ(workdp::optvec(7), 0.75);
  EXPECT_DOUBLE_EQ(workdp::splscale, 2.0);
  // One qualifier takes two numbers, which go to neighbouring places in aiopt.
  ASSERT_EQ(run("d.csv !TOL 3 4"), 0);
  EXPECT_EQ(workdp::aiopt(40), 3);
  EXPECT_EQ(workdp::aiopt(41), 4);
}

TEST_F(QualFit, AiviIsReadOnlyWithAiw) {
  // Starts from 0 so that a value taken from the refused !AIV 2 would be seen.
  workdp::optvec(19) = 0.0;
  ASSERT_EQ(run("d.csv", {"!AIV 2"}), 0);
  EXPECT_DOUBLE_EQ(workdp::optvec(19), 0.0);  // absent from the data-file line
  // Without !AIW before it the text stays on the line and is reported with severity 2, but the
  // reading as a whole still succeeds.
  EXPECT_TRUE(has_stored(2, "Unexpected text left on line: !AIV 2"));
  ASSERT_EQ(run("d.csv", {"!AIW 3 !AIV 2"}), 0);
  EXPECT_EQ(workdp::aiopt(58), 3);
  EXPECT_DOUBLE_EQ(workdp::optvec(19), 2.0);
}

TEST_F(QualFit, GraphicsDrivers) {
  struct Case {
    std::string qualifiers;
    int32_t driver;
  };
  // With !PNG and !EPS together the result is 22 in either order, so the last one named does not
  // simply win. !PNG 3 leaves the driver at -1, and !HPG 2 gives 12 where the bare form gives 1.
  const std::vector<Case> cases = {
      {"", -1},          {"!PNG", 21},      {"!PNG !EPS", 22}, {"!EPS !PNG", 22},
      {"!PNG 3", -1},    {"!HPG", 1},       {"!HPG 2", 12},    {"!BMP !WMF", 11},
      {"!PS", 2},
  };
  for (const auto& c : cases) {
    // Put back each time because a line without a graphics qualifier leaves the driver as it was,
    // which the first case relies on.
    facode::gphdrvr = -1;
    ASSERT_EQ(run("d.csv " + c.qualifiers), 0) << c.qualifiers;
    EXPECT_EQ(facode::gphdrvr, c.driver) << c.qualifiers;
    EXPECT_EQ(listing().find("Unrecognised"), std::string::npos) << c.qualifiers;
  }
  facode::gphdrvr = -1;
  ASSERT_EQ(run("d.csv", {"!PNG"}), 0);
  EXPECT_EQ(facode::gphdrvr, 21);
}

TEST_F(QualFit, SplineResolutionOnTheDataLine) {
  listing();
  // A bare !SPLINE on this line fails with the long warning, yet the resolution is still set, to
  // 100.
  EXPECT_EQ(run("d.csv !SPLINE"), 1);
  const std::string ten(10, ' ');
  const std::string warning =
      " Warning: The !SPLINE qualifier was redefined in 2001.\n" + ten +
      "It must appear on a separate line to explicitly set  knot points\n" + ten +
      "e.g.  !SPLINE spl(X,5) 1 3 5 7 9\n" + ten +
      "Use !KNOTS to specify the general maximum number of knot points\n";
  EXPECT_NE(listing().find(warning), std::string::npos);
  EXPECT_DOUBLE_EQ(workdp::splstp(3), 100.0);

  // A large value is accepted, with a notice instead of the warning.
  ASSERT_EQ(run("d.csv !SPLINE 20000"), 0);
  EXPECT_DOUBLE_EQ(workdp::splstp(3), 20000.0);
  EXPECT_NE(listing().find(" Notice: The SPLINE resolution reset to RANGE/20000"),
            std::string::npos);

  // Brief output: the reading still fails, quietly.
  workin::brief = 1;
  EXPECT_EQ(run("d.csv !SPLINE 50"), 1);
  EXPECT_EQ(listing().find("Warning"), std::string::npos);
}

TEST_F(QualFit, BendExplanation) {
  // The bare form sets 1 and prints the explanation; giving a number, as in the next run, leaves
  // it out.
  ASSERT_EQ(run("d.csv !BEND"), 0);
  EXPECT_EQ(workdp::aiopt(26), 1);
  EXPECT_NE(listing().find(" Warning: The !BEND qualifier controls the strategy used when"),
            std::string::npos);
  ASSERT_EQ(run("d.csv !BEND 2"), 0);
  EXPECT_EQ(workdp::aiopt(26), 2);
  EXPECT_EQ(listing().find("!BEND qualifier"), std::string::npos);
}

TEST_F(QualFit, PlotSlots) {
  // Axes on the data-file line fill slot 1 (a name there needs a second
  // blank: the blank after the letter belongs to the qualifier).
  ASSERT_EQ(run("d.csv !X 3 !Y  yield !JO"), 0);
  // An axis may be given by number, as here, or by name, as for the other axis.
  EXPECT_EQ(workin::plotx(1), variety);
  EXPECT_EQ(workin::ploty(1), yield);
  // With axes present !JO belongs to their slot, not to the general plot options.
  EXPECT_EQ(workin::plotj(1), 1);
  EXPECT_EQ(workin::nxyplt, 1);

  // A later line opens the next slot.
  ASSERT_EQ(run("d.csv !X 3 !Y 2", {"!X plot !Y yield"}), 0);
  EXPECT_EQ(workin::nxyplt, 2);
  EXPECT_EQ(workin::plotx(2), 1);
  EXPECT_EQ(workin::ploty(2), yield);

  // !JO without axes asks for the plot option instead.
  alphacommon::cloption = "L";
  ASSERT_EQ(run("d.csv !JO"), 0);
  // The slot is left at 0 and a J is added to the option letters already there, so L becomes LJ.
  EXPECT_EQ(workin::plotj(1), 0);
  EXPECT_EQ(alphacommon::cloption.trimmed(), "LJ");

  // An axis qualifier with nothing after it is ignored with a notice and does not make the reading
  // fail.
  ASSERT_EQ(run("d.csv", {"!X"}), 0);
  EXPECT_NE(listing().find(" Notice: !X (plotting) qualifier ignored."), std::string::npos);
}

TEST_F(QualFit, AdjustmentAndDfAgree) {
  ASSERT_EQ(run("d.csv !ADJ -2.5"), 0);
  // dfadj is an integer, so -2.5 loses its fraction and is kept as -2.
  EXPECT_EQ(workin::dfadj, -2);
  ASSERT_EQ(run("d.csv !DF -3"), 0);
  // !DF stores its number as a real value in optvec, sign included.
  EXPECT_DOUBLE_EQ(workdp::optvec(9), -3.0);
}

}  // namespace
