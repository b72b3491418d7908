// The final directives of the set-up: the directive loop and its replay of
// stream 8, the held parameters, the settling of the parameter vector, the
// !VCC lines, the record-key ranks, the GLM dispersion, the continuation
// file, and the stand-ins of the services the directives call.
//
// The tables are laid out in a small workspace as the structure steps leave
// them; the services are recorders, so that what the directives hand over,
// and in which order, is seen.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "final_fixture.h"

namespace {

using namespace setuptest;
using kv::setup::Step;
namespace fd = kv::setup::finaldirs;

class Directives : public FinalFixture {};

TEST_F(Directives, PredictBetweenTwoTabulatesIsHandledInPlace) {
  job("tabulate angle ~ recipe\npredict recipe\ntabulate angle ~ temp\n");
  EXPECT_EQ(run(), Step::next);
  EXPECT_EQ(calls(), (std::vector<std::string>{"aitabl tabulate angle ~ recipe", "zkvprs predict recipe",
                                               "aitabl tabulate angle ~ temp", "tsvio 1", "open_rsv 1",
                                               "structurecheck"}));
}

TEST_F(Directives, JobEndingAfterItsStructuresPassesEverySettlingStep) {
  // Two parameters: the scale of term 1 (0: fixed term) and a random one.
  param(0.0, 1);
  param(0.1, 1);
  workin::nfactp = 2;
  workin::nfrstg = 1;
  workdp::lxbase = 2000;
  job("");
  EXPECT_EQ(run(), Step::next);
  // Constraint coefficients at 2000 (2 reals); the history area 24 reals on
  // with 8*2 + 8 reals; then the coefficients reserved again (closing step 1
  // does not apply: gmcon is no longer lxbase).
  EXPECT_EQ(workin::gmcon, 2000);
  EXPECT_EQ(workin::gmkeep, 2000 + 2 + 24);
  EXPECT_EQ(workdp::lxbase, 2026 + 8 * 2 + 8);
  EXPECT_EQ(workdp::aiopt(56), 3);
  EXPECT_EQ(workin::ngmcon, 1);
  // The first random parameter is the first non-zero one.
  EXPECT_EQ(workin::nfrstg, 2);
  EXPECT_EQ(workdp::aiopt(47), 2 * workdp::lxbase - 1);
}

TEST_F(Directives, TooFewVccLinesStopWithTheConstraintText) {
  workin::ngmcon = 2;
  job("!VCC 1 2\n");
  EXPECT_EQ(run(), Step::error_exit);
  EXPECT_EQ(workch::errtxt.trimmed(), "Error setting constraints (!VCC) on variance components");
  EXPECT_EQ(calls(), (std::vector<std::string>{"aivcc !VCC 1 2"}));
  EXPECT_TRUE(contains(listing(), " For setting !VCC constraints, use the variance parameter numbers"));
}

TEST_F(Directives, PredictRightAfterTheLastVccLineIsNotLost) {
  workin::ngmcon = 1;
  job("!VCC 1 2\npredict recipe\n");
  EXPECT_EQ(run(), Step::next);
  EXPECT_EQ(calls(), (std::vector<std::string>{"aivcc !VCC 1 2", "tsvio 1", "open_rsv 1", "zkvprs predict recipe",
                                               "structurecheck"}));
}

TEST_F(Directives, FailedVccLineLeavesTheRestUnreadAndStopsAtTheErrorCount) {
  workin::ngmcon = 2;
  fail_vcc = true;
  job("!VCC 1 2\n!VCC 3 4\n");
  EXPECT_EQ(run(), Step::error_exit);
  EXPECT_EQ(workin::ifault, 44);
  EXPECT_EQ(workch::errtxt.trimmed(), "Variance structure does not match data");
  // The second !VCC line is not processed; the closing steps see it as text
  // that is not a PREDICT statement.
  EXPECT_EQ(calls()[0], "aivcc !VCC 1 2");
  EXPECT_TRUE(contains(listing(), " Warning: Extra lines on the end of the input file are ignored from\n !VCC 3 4"));
}

TEST_F(Directives, VcmLineGoesToTheConstraintModel) {
  job("VCM 2\npredict recipe\n");
  EXPECT_EQ(run(), Step::next);
  EXPECT_EQ(calls()[0], "aivcm VCM 2");
  // Two constraint rows: two reals each.
  EXPECT_EQ(workin::gmcon, 2000);
  EXPECT_EQ(workin::gmkeep, 2000 + 4 + 24);
  EXPECT_EQ(calls()[3], "zkvprs predict recipe");
}

TEST_F(Directives, HeaderStateOneReplaysTheLinesSetAside) {
  kv::setup::header_state = 1;
  ASSERT_EQ(units::open(units::kShort, "trial.tmp"), 0);
  units::write_line(units::kShort, "# hold tabulate and modify statements");
  units::write_line(units::kShort, "tabulate angle ~ recipe");
  // A line that is no directive is set aside behind the saved lines; the
  // replay hands the saved TABULATE over and leaves that line pending.
  job("predict recipe\nVCM 1\npredict temp\n");
  EXPECT_EQ(run(), Step::next);
  EXPECT_EQ(calls(), (std::vector<std::string>{"zkvprs predict recipe", "aitabl tabulate angle ~ recipe",
                                               "aivcm VCM 1", "tsvio 1", "open_rsv 1", "zkvprs predict temp",
                                               "structurecheck"}));
  EXPECT_FALSE(units::is_open(units::kShort));
  EXPECT_EQ(workin::infile, units::kJob);
}

TEST_F(Directives, HeldParametersByTheHoldList) {
  struct Case {
    std::vector<int32_t> list;
    int32_t nsect;
    std::vector<int32_t> held;
  } cases[] = {
      {{2, 4, 0}, 1, {2, 4}},
      {{-4, 0}, 1, {1, 2, 4}},    // parameter 3 is the only section's variance
      {{-4, 0}, 2, {1, 2, 3, 4}},
      {{3, -5, 0}, 1, {3, 4}},     // a number, then a range; 5 is fixed
      {{6, 0}, 1, {}},            // beyond the parameters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.list));
    workin::ngamma = 0;
    for (int i = 1; i <= 5; ++i) param(0.1 * i, i == 5 ? 4 : 1);  // parameter 5 fixed
    workin::nfrstg = 1;
    workin::nsect = c.nsect;
    fd::section(a_, 1, 2) = 3;
    workin::holdgam = 5001;
    for (size_t i = 0; i < c.list.size(); ++i) a_.xik(5001 + static_cast<int64_t>(i)) = c.list[i];
    fd::mark_held(a_);
    std::vector<int32_t> held;
    for (int32_t i = 1; i <= 5; ++i)
      if (facode::rgmstr(i) == 14) held.push_back(i);
    EXPECT_EQ(held, c.held);
  }
}

TEST_F(Directives, KeynkeyRanksKeysAndLeavesOrderedKeysAlone) {
  struct Case {
    std::vector<int32_t> keys, ranks;
  } cases[] = {
      {{30, 10, 20}, {3, 1, 2}},
      {{40, 10, 50, 20, 30}, {4, 1, 5, 2, 3}},
      {{5, 4, 3, 2, 1, 0}, {6, 5, 4, 3, 2, 1}},
      {{7, 7, 9}, {1, 2, 3}},  // ascending with a tie: not sorted, so no reordering
      {{11}, {1}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    const int32_t n = static_cast<int32_t>(c.keys.size());
    std::vector<int32_t> ranks(c.keys.size(), 0);
    fd::keynkey(kv::IntView(c.keys.data(), n), kv::IntView(ranks.data(), n), n);
    EXPECT_EQ(ranks, c.ranks);
  }
}

TEST_F(Directives, RecordKeysAreRankedAfterThem) {
  workdp::key = 6000;
  workdp::keyn = 6003;
  a_.xik(6001) = 30;
  a_.xik(6002) = 10;
  a_.xik(6003) = 20;
  job("");
  EXPECT_EQ(run(), Step::next);
  EXPECT_EQ(a_.xik(6004), 3);
  EXPECT_EQ(a_.xik(6005), 1);
  EXPECT_EQ(a_.xik(6006), 2);
}

TEST_F(Directives, VoidedParametersAreClosedUpAndEquatedGroupsLinked) {
  // Scale parameters 1 and 2, then a voided pair and a structure of two
  // parameters (5, 6) that moves down to 3.
  param(0.0, 1);
  param(0.1, 1);
  param(kv::kMissing, 1);
  param(kv::kMissing, 1);
  param(0.5, 3);
  param(0.6, 4);
  workin::nfactp = 2;
  const int32_t e = entry(4, 2, 0, 5, 2, 2);
  const int32_t e2 = entry(4, 0, 0, 5, 2, 2);  // a second entry sharing them
  smllcm::equalgam(2) = 7;
  smllcm::equalgam(6) = 7;
  fd::parameter_type(a_, 5) = 3;
  fd::parameter_type(a_, 6) = 1;
  fd::settle_parameters(a_, true);
  EXPECT_EQ(workin::ngamma, 4);
  EXPECT_DOUBLE_EQ(facode::gammas(3), 0.5);
  EXPECT_DOUBLE_EQ(facode::gammas(4), 0.6);
  EXPECT_EQ(facode::rgmstr(3), 3);
  EXPECT_EQ(facode::rgmstr(4), 4);
  EXPECT_EQ(fd::parameter_type(a_, 3), 3);
  EXPECT_EQ(fd::parameter_type(a_, 4), 1);
  EXPECT_EQ(fd::structure(a_, e).first(), 3);
  EXPECT_EQ(fd::structure(a_, e2).first(), 3);
  // Parameter 4 (was 6) joins the group of parameter 2.
  EXPECT_EQ(fd::equated(a_, 2), 2);
  EXPECT_EQ(fd::equated(a_, 4), 2);
  EXPECT_EQ(fd::equated(a_, 3), 0);
  // Constraint coefficients: 1 for the members of a group.
  const std::vector<double> coef = {a_.xk(2000), a_.xk(2001), a_.xk(2002), a_.xk(2003)};
  EXPECT_EQ(coef, (std::vector<double>{0.0, 1.0, 0.0, 1.0}));
  EXPECT_EQ(workdp::lxbase, 2004);
}

TEST_F(Directives, VoidedParametersStayWithoutHeaderStateOne) {
  param(0.1, 1);
  param(kv::kMissing, 1);
  param(0.5, 1);
  fd::settle_parameters(a_, false);
  EXPECT_EQ(workin::ngamma, 3);
  EXPECT_EQ(facode::gammas(2), kv::kMissing);
}

TEST_F(Directives, GlmSectionsTakeTheDispersion) {
  struct Case {
    int32_t distbn, link;
    bool estimated;
    int32_t code;  // 0: untouched
  } cases[] = {
      {2, 1, true, 3},    // binomial, dispersion estimated (!DIS): U
      {2, 1, false, 4},   // held, the default: F
      {1, 2, false, 4},   // normal with a log link
      {1, 1, true, 0},    // normal identity: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distbn * 10 + c.link);
    workin::ngamma = 0;
    param(0.1, 1);
    param(1.0, 1);
    param(2.0, 1);
    workin::nsect = 2;
    fd::section(a_, 1, 2) = 2;
    fd::section(a_, 2, 2) = 3;
    workin::distbn = c.distbn;
    workin::link = c.link;
    workdp::ovdisp = 1.7;
    workdp::trues2 = 0.0;
    kv::setup::residual_scale_estimated = c.estimated;
    fd::glm_dispersion(a_);
    for (int32_t p : {2, 3}) {
      EXPECT_EQ(facode::rgmstr(p), c.code == 0 ? 1 : c.code);
      EXPECT_DOUBLE_EQ(facode::gammas(p), c.code == 0 ? p - 1.0 : 1.7);
    }
    EXPECT_DOUBLE_EQ(facode::gammas(1), 0.1);
    EXPECT_DOUBLE_EQ(workdp::trues2, c.code == 0 ? 0.0 : 1.7);
  }
}

TEST_F(Directives, ContinuationFileChoosesHowParametersAreRead) {
  struct Case {
    const char* rsvfile;
    bool restrt;
    const char* present;  // file written beforehand ("" none)
    std::vector<std::string> calls;
    const char* helpfl;
    bool usetsv, usetrsv, warned;
  } cases[] = {
      {"*DEFAULT*", true, "trial.rsv", {"open_rsv 1", "aidcon", "tsvio 1"}, "trial.rsv", false, false, false},
      {"old.tsv", true, "old.tsv", {"tsvio 2", "open_rsv 1"}, "old.tsv", true, false, false},
      {"old", true, "old.tsv", {"open_rsv 1", "aidcon", "tsvio 1"}, "trial.rsv", false, false, true},
      {"old.esv", true, "old.esv", {"tsvio 4", "tsvio 1", "open_rsv 1"}, "old.esv", false, true, false},
      {"old.msv", true, "old.msv", {"tsvio 4", "tsvio 1", "open_rsv 1"}, "old.msv", false, true, false},
      {"gone.rsv", true, "", {"open_rsv 1", "aidcon", "tsvio 1"}, "trial.rsv", false, false, true},
      {"old.rsv", false, "old.rsv", {"tsvio 1", "open_rsv 1"}, "old.rsv", false, false, false},
      {"*DEFAULT*", false, "", {"tsvio 1", "open_rsv 1"}, "trial.rsv", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rsvfile);
    calls().clear();
    listing();
    for (const char* f : {"trial.rsv", "old.tsv", "old.esv", "old.msv", "old.rsv"})
      if (exists(f)) std::filesystem::remove(f);
    if (*c.present != '\0') write(c.present, "1\n");
    workch::rsvfile = c.rsvfile;
    worklg::restrt = c.restrt;
    worklg::usetsv = false;
    worklg::usetrsv = false;
    EXPECT_EQ(fd::continuation(a_), Step::next);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(alphacommon::helpfl.trimmed(), c.helpfl);
    EXPECT_EQ(worklg::usetsv, c.usetsv);
    EXPECT_EQ(worklg::usetrsv, c.usetrsv);
    const std::string l = listing();
    EXPECT_EQ(contains(l, " Warning: Failed to find file "), c.warned) << l;
  }
  // The name in the warning is the one looked for.
  workch::rsvfile = "gone.rsv";
  worklg::restrt = true;
  fd::continuation(a_);
  EXPECT_TRUE(contains(listing(), "\n Warning: Failed to find file gone.rsv\n\n"));
}

// The parameter files through the set-up's own tables: one random term
// (Variety, parameter 1) and one section (variance 2, an identity record).
class ParameterFiles : public Directives {
 protected:
  void SetUp() override {
    Directives::SetUp();
    facode::nfact = 1;
    alphacommon::factor(1) = "Variety";
    workin::neword(1) = 1;
    workin::nfactp = 1;
    workin::ngamma = 2;
    workin::nstruc = 1;
    workin::ngmcon = 1;
    workin::gmcon = 2000;
    fd::factor_type(a_, 1) = 1;
    fd::section(a_, 1, 1) = 10;
    fd::section(a_, 1, 2) = 2;
    fd::section(a_, 1, 3) = 1;
    kv::StructEntry e = fd::structure(a_, 1);
    e.size() = 5;
    e.model() = 1;
    fd::parameter_type(a_, 1) = 2;
    fd::parameter_type(a_, 2) = 1;
    facode::gammas(1) = 0.5;
    facode::gammas(2) = 1.5;
    facode::rgmstr(1) = 1;
    facode::rgmstr(2) = 1;
    kv::setup::final_services.tsvio = kv::setup::final_standins().tsvio;
    kv::setup::final_services.aidcon = kv::setup::final_standins().aidcon;
  }
  void TearDown() override {
    kv::units::close(kv::units::kRsv);
    Directives::TearDown();
  }
};

TEST_F(ParameterFiles, TsvWrittenAndReadBack) {
  EXPECT_EQ(fd::continuation(a_), Step::next);
  const std::string t = read("trial.tsv");
  EXPECT_TRUE(contains(t, "\n   1, \"Variety\", G, P,   0.50000000    ,    1,    1\n")) << t;
  EXPECT_TRUE(contains(t, "\n   2, \"Variance 1\", V, P,    1.5000000    ,    2,    1\n")) << t;
  // An edited copy asked for by name.
  std::string edited = t;
  edited.replace(edited.find("0.50000000"), 10, "0.75000000");
  write("old.tsv", edited);
  workch::rsvfile = "old.tsv";
  worklg::restrt = true;
  EXPECT_EQ(fd::continuation(a_), Step::next);
  EXPECT_EQ(facode::gammas(1), 0.75);
  EXPECT_EQ(zkverrlev(4), 0);
  // A table that cannot be read stores an Error: the closing count stops the job.
  write("old.tsv", "1\n");
  EXPECT_EQ(fd::continuation(a_), Step::next);
  EXPECT_GE(zkverrlev(4), 1);
}

TEST_F(ParameterFiles, RsvReadBackOrRefused) {
  worklg::restrt = true;
  write("trial.rsv",
        " 10 2 0 0\n"
        "RSTRUCTURE               1    1    3\n"
        " VARIANCE 1 1 0\n"
        "   2, V, P, 2.5, 0, 0\n"
        " STRUCTURE 5 0 1\n"
        "Variety      1    1\n"
        "   1, G, P, 0.9, 0, 0\n");
  ASSERT_EQ(kv::units::open(kv::units::kRsv, "trial.rsv"), 0);
  EXPECT_EQ(fd::continuation(a_), Step::next);
  EXPECT_EQ(facode::gammas(1), 0.9);
  EXPECT_EQ(facode::gammas(2), 2.5);
  // A file that cannot be read takes the error exit with nothing taken.
  write("trial.rsv", "garbage\n");
  ASSERT_EQ(kv::units::open(kv::units::kRsv, "trial.rsv"), 0);
  EXPECT_EQ(fd::continuation(a_), Step::error_exit);
  EXPECT_EQ(facode::gammas(1), 0.9);
  EXPECT_TRUE(contains(std::string(workch::errtxt.trimmed()), "Failed to read the .rsv file"));
}

TEST_F(Directives, StandInsRefuseWhatTheJobUses) {
  const kv::setup::FinalServices s = kv::setup::final_standins();
  // The PREDICT and "TP" parsers are the program's to put in place.
  EXPECT_EQ(s.zkvprs, nullptr);
  EXPECT_EQ(s.zkvpri, nullptr);
  // The .tsv table every job writes is written by its routine.
  EXPECT_EQ(s.tsvio(a_, 1), 0);
  EXPECT_TRUE(exists("trial.tsv"));
  EXPECT_EQ(zkverrlev(4), 0);
}

}  // namespace
