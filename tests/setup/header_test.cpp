// The variance header: the header line and its qualifiers, the lines that
// may stand before it, the replay of the held TABULATE and MODIFY lines,
// the iteration defaults and the reserve for GLM working weights.  Each
// test writes the rest of a job file and runs the header step on it, with
// the factor table that the model step would leave.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "foundation/workspace.h"
#include "setup/header.h"
#include "setup/heldlines.h"
#include "setup/final_standins.h"
#include "setup/steps.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;
using kv::setup::Step;

class Header : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    words_.assign(20000, 0.0);
    a_.x = kv::RealView(words_.data(), static_cast<int64_t>(words_.size()));
    a_.xi = kv::workspace::int_overlay(a_.x);
    a_.n = static_cast<int64_t>(words_.size());
    a_.xk = a_.x;
    a_.xik = a_.xi;
    a_.nk = a_.n;
    // Fields y, s (a five-level section factor), r, c, w; the model y ~ mu s.
    const char* names[] = {"y", "s", "r", "c", "w", "mu"};
    const int32_t levels[] = {1, 5, 1, 1, 1, 1};
    facode::nfact = 6;
    for (int32_t k = 1; k <= 6; ++k) {
      alphacommon::factor(k) = names[k - 1];
      facode::flevel(k) = levels[k - 1];
      facode::nlev(k) = k <= 5 ? 1 : 0;
      facode::inter(1, k) = levels[k - 1];
      facode::inter(2, k) = 0;
      facode::inter(3, k) = k <= 5 ? k - 1 : 0;
      facode::inter(4, k) = 0;
      facode::gammas(k) = 0.0;
      facode::rgmstr(k) = 0;
    }
    workin::nfactp = 2;
    workin::neword(1) = 6;
    workin::neword(2) = 2;
    facode::gammas(1) = 0.0;   // mu: fixed
    facode::gammas(2) = 0.1;   // s: random
    facode::ntrt = 1;
    reord::lbin = 5;
    workin::nrow = 40;
    workin::distbn = 1;
    workin::link = 1;
    workin::dist2 = 1;
    workin::link2 = 1;
    workin::ncol = workin::ncol2 = 0;
    workin::nhsect = 0;
    workin::quadgf = 0;
    workin::maxit = -2;
    workdp::stepsz = 0.0;
    workin::section = workin::rowfac = workin::colfac = 0;
    workin::ngmcon = 0;
    workin::fown = 0;
    workin::tablu = 0;
    facode::slashslash = false;
    alphacommon::slashline.clear();
    worklg::resan = true;
    workdp::kyxz = 1;
    worklg::stopsign = false;
    kv::setup::header_state = 0;
  }
  void TearDown() override {
    kv::setup::final_services = kv::setup::final_standins();
    SetupTest::TearDown();
  }

  // The rest of the job file after the model line, and the held lines.
  Step run(const std::string& job, const std::vector<std::string>& held = {}) {
    write("rest.kv", job);
    EXPECT_EQ(units::open(units::kJob, "rest.kv", {units::Form::formatted, units::Status::old}), 0);
    EXPECT_EQ(units::open(units::kShort, "trial.tmp", {}), 0);
    units::write_line(units::kShort, "# hold tabulate and modify statements");
    for (const auto& h : held) kv::setup::held::set_aside(h);
    return kv::setup::variance_header(a_);
  }
  static std::string stored() {
    zkverror("", -7);
    return listing();
  }

  std::vector<double> words_;
  kv::setup::Args a_;
};

TEST_F(Header, SectionRowAndColumnFactorsAskForAutomaticAr1Sections) {
  ASSERT_EQ(run("1 2 0 !SEC s !ROW r !COL c\n"), Step::next);
  EXPECT_EQ(workin::section, 2);
  EXPECT_EQ(workin::rowfac, 3);
  EXPECT_EQ(workin::colfac, 4);
  EXPECT_EQ(workin::nsect, 5);
  EXPECT_EQ(workin::nspat, 2);
  EXPECT_EQ(kv::setup::gstruct_count, 0);
  EXPECT_TRUE(worklg::autoar);
  EXPECT_EQ(kv::setup::header_state, -1);
  // Sections make the missing-value policy drop a record only when all of
  // its traits are missing; the records are counted again by the design.
  EXPECT_EQ(workin::mvmeth, -1);
  EXPECT_EQ(workin::mrow, 40);
  EXPECT_EQ(workin::nrow, 0);
  EXPECT_EQ(workch::errtxt.trimmed(), "Forming design matrices");
  EXPECT_TRUE(contains(listing(), " QUALIFIERS: 1 2 0 !SEC s !ROW r !COL c"));
}

TEST_F(Header, HeaderNumbersWithMissingTrailingOnesAndTheWeightsColumn) {
  struct Case {
    const char* line;
    int32_t nsect, nspat, ngs, ncol;
  } cases[] = {
      {"1\n", 1, 0, 0, 0},
      {"2 1 3\n", 2, 1, 3, 0},
      {"0 0 1 5\n", 0, 0, 1, 5},
      {"0 0 0 !WT w\n", 0, 0, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A model of three terms on 40 records (the header clears the record
    // count for the design): each term may have a G structure.
    workin::nfactp = 3;
    workin::nrow = 40;
    workin::ncol = 0;
    workin::mvmeth = 0;
    ASSERT_EQ(run(c.line), Step::next) << listing();
    EXPECT_EQ(workin::nsect, c.nsect);
    EXPECT_EQ(workin::nspat, c.nspat);
    EXPECT_EQ(kv::setup::gstruct_count, c.ngs);
    EXPECT_EQ(workin::ncol, c.ncol);
    EXPECT_FALSE(worklg::autoar);
    units::close(units::kJob);
    units::close(units::kShort);
  }
}

TEST_F(Header, UnreadableHeaderAndWeightsBeyondTheRecordFail) {
  EXPECT_EQ(run("1 xyz\n"), Step::error_exit);
  EXPECT_EQ(workch::errtxt.trimmed().substr(0, 31), "Error in variance header line: ");
  units::close(units::kJob);
  units::close(units::kShort);
  workin::ncol = 0;
  EXPECT_EQ(run("0 0 0 9\n"), Step::error_exit);
}

TEST_F(Header, EndOfInputReadsAsAnEmptyHeaderAndReplaysHeldLines) {
  // TABULATE goes to its reader; MODIFY sets the code and initial value of
  // the random term it names, and is refused for a fixed one; anything
  // else is reported.
  int32_t tabulated = 0;
  static int32_t* seen = nullptr;
  seen = &tabulated;
  kv::setup::final_services.aitabl = [](kv::setup::Args&, int64_t, int64_t) {
    EXPECT_EQ(alphacommon::line.sub(1, 2), "TA");
    ++*seen;
  };
  workin::tablu = 1;
  ASSERT_EQ(run("", {"TABULATE y ~ s", "MODIFY s;!GF !IN 0.25", "MODIFY mu;!GP", "what is this line doing here?? "
                                                                                 "it is far too long to keep"}),
            Step::next);
  EXPECT_EQ(tabulated, 1);
  EXPECT_EQ(workin::nsect, 0);
  EXPECT_EQ(workin::nspat, 0);
  EXPECT_EQ(kv::setup::gstruct_count, 0);
  EXPECT_EQ(workin::tablu, 0);
  EXPECT_EQ(facode::rgmstr(2), 4);  // F
  EXPECT_DOUBLE_EQ(facode::gammas(2), 0.25);
  EXPECT_EQ(facode::rgmstr(1), 0);
  const std::string out = stored();
  EXPECT_TRUE(contains(out, " Warning: Failed to parse MODIFY mu;!GP")) << out;
  EXPECT_TRUE(contains(out, " Ignoring unexpected text:what is this line doing here?? it is")) << out;
  EXPECT_FALSE(contains(out, "far too")) << out;
}

TEST_F(Header, AModelWithAnXfaTermKeepsItsHeldLines) {
  facode::nfact = 7;
  alphacommon::factor(7) = "xfa1";
  facode::inter(1, 7) = 0;
  ASSERT_EQ(run("", {"MODIFY s;!GF !IN 0.25"}), Step::next);
  EXPECT_EQ(kv::setup::header_state, 1);
  EXPECT_EQ(facode::rgmstr(2), 0);
  EXPECT_DOUBLE_EQ(facode::gammas(2), 0.1);
}

TEST_F(Header, TextAfterDoubleSlashIsReportedAndTheJobGoesOn) {
  // The job-line reader keeps the text after "//" for the next line read.
  ASSERT_EQ(run("1 0 0 //ar1(r)\n"), Step::next) << workch::errtxt.trimmed();
  EXPECT_EQ(workin::nsect, 1);
  const std::string out = listing();
  EXPECT_TRUE(contains(out, " Error: Problem parsing \"//ar1(r)\"\n        Move this text onto a separate line.\n"))
      << out;
}

TEST_F(Header, StatementsBeforeTheHeaderGoToTheirReaders) {
  // The prediction readers are the program's (recorders here); without the
  // tabulation reader its statement stores an Error.  The header after them
  // is read.
  kv::setup::FinalServices saved = kv::setup::final_services;
  static std::vector<std::string> seen;
  seen.clear();
  kv::setup::final_services.zkvprs = [](kv::setup::Args&) -> int32_t {
    seen.emplace_back(alphacommon::line.sub(1, 9));
    return 0;
  };
  kv::setup::final_services.zkvpri = [](kv::setup::Args&) { seen.emplace_back(alphacommon::line.sub(1, 6)); };
  ASSERT_EQ(run("predict s\nTP 1 2\ntabulate y ~ s\n2 0 0\n"), Step::next);
  kv::setup::final_services = saved;
  EXPECT_EQ(workin::nsect, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"PRedict s", "TP 1 2"}));
  EXPECT_TRUE(contains(stored(), "Processing TABULATE statements is not available in this build"));
}

TEST_F(Header, DirectiveLinesLeaveNoHeader) {
  // "mo" is taken as "VS"; the line stays for the final directives.
  for (const char* first : {"mo", "VS", "vc"}) {
    SCOPED_TRACE(first);
    workin::nsect = 7;
    ASSERT_EQ(run(std::string(first) + " s !GP\n"), Step::next);
    EXPECT_EQ(alphacommon::line.sub(1, 2), std::string(first) == "vc" ? "VC" : "VS");
    EXPECT_EQ(workin::nsect, 0);
    EXPECT_EQ(kv::setup::header_state, 1);
    EXPECT_EQ(workdp::rcov, 0);
    units::close(units::kJob);
    units::close(units::kShort);
  }
}

TEST_F(Header, RcLinesAreTheResidualLine) {
  workin::nrow = 40;
  const int64_t before = workdp::kyxz;
  run("rcov units\n");
  EXPECT_EQ(kv::setup::header_state, 1);
  EXPECT_EQ(workdp::rcov, before + 1);
}

TEST_F(Header, FownNamingATermNotInTheModelIsNotedAndConsumed) {
  ASSERT_EQ(run("!FOWN s\n!FOWN r.c\n1 0 0\n"), Step::next);
  const std::string out = listing();
  EXPECT_FALSE(contains(out, "         !FOWN s")) << out;
  EXPECT_TRUE(contains(out, " QUALIFIERS: !FOWN r.c")) << out;
  EXPECT_TRUE(contains(out, " Notice: This !FOWN statement refers to model terms not in model.\n         !FOWN r.c"))
      << out;
  EXPECT_EQ(workin::fown, 2);
  EXPECT_EQ(workin::lyxz, workdp::kyxz);
  EXPECT_EQ(workin::nsect, 1);
}

TEST_F(Header, PendingMarkAndHeldLines) {
  namespace held = kv::setup::held;
  alphacommon::line = "VS s !GP";
  EXPECT_FALSE(held::pending());
  held::mark_pending();
  EXPECT_TRUE(held::pending());
  EXPECT_EQ(alphacommon::line.trimmed().substr(0, 8), "VS s !GP");
  held::clear_pending();
  EXPECT_FALSE(held::pending());
  EXPECT_EQ(alphacommon::line.trimmed(), "VS s !GP");

  // Lines set aside are read back from the start of the hold file.
  EXPECT_FALSE(held::begin_replay());
  ASSERT_EQ(units::open(units::kShort, "trial.tmp", {}), 0);
  held::set_aside("first line");
  held::set_aside("second line");
  ASSERT_TRUE(held::begin_replay());
  std::string rec;
  ASSERT_EQ(units::read_line(units::kShort, rec), 0);
  EXPECT_EQ(rec, "first line");
  ASSERT_EQ(units::read_line(units::kShort, rec), 0);
  EXPECT_EQ(rec, "second line");
  EXPECT_EQ(units::read_line(units::kShort, rec), -1);
}

TEST_F(Header, IterationDefaults) {
  struct Case {
    int32_t distbn, dist2, ntrt, maxit;
    int32_t want_maxit;
    double want_step;
  } cases[] = {
      {1, 1, 1, -2, 10, static_cast<double>(0.316f)},
      {1, 1, 2, -2, 20, static_cast<double>(0.3f)},
      {2, 1, 1, -2, 100, static_cast<double>(0.01f)},
      {1, 1, 1, 2, 2, 1.0},
      {2, 3, 2, -2, 100, static_cast<double>(0.01f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.distbn << " " << c.dist2 << " " << c.ntrt << " " << c.maxit);
    workin::distbn = c.distbn;
    workin::dist2 = c.dist2;
    facode::ntrt = c.ntrt;
    workin::maxit = c.maxit;
    workdp::stepsz = 0.0;
    ASSERT_EQ(run("0 0 0\n"), Step::next);
    EXPECT_EQ(workin::maxit, c.want_maxit);
    EXPECT_EQ(workdp::stepsz, c.want_step);  // bit for bit
    EXPECT_EQ(workdp::trues2, c.distbn > 1 ? 1.0 : 0.0);
    units::close(units::kJob);
    units::close(units::kShort);
  }
}

TEST_F(Header, GlmWorkingWeightsAreReservedBelowTheDesign) {
  workin::distbn = 3;
  facode::ntrt = 1;
  workdp::kyxz = 100;
  ASSERT_EQ(run("0 0 0\n"), Step::next);
  // 40 records: the copy of the weights and the sort key.
  EXPECT_EQ(workdp::kwtao, 100);
  EXPECT_EQ(workdp::kwtskey, 2 * (100 + 40 + 1));
  EXPECT_EQ(workdp::kyxz, 100 + (3 * 40 + 3) / 2 + 3);
  EXPECT_EQ(workin::lyxz, workdp::kyxz);
}

TEST_F(Header, PositionBeyondA32BitWordIsRefusedAsAWorkspaceFault) {
  int32_t code = 0;
  static int32_t* got = nullptr;
  got = &code;
  kv::setup::driver_links.set_error_text = [](int32_t c, kv::Text<120>& t) {
    *got = c;
    t = "workspace text";
  };
  workdp::kyxz = (int64_t{1} << 31) + 5;
  EXPECT_EQ(run("0 0 0\n"), Step::error_exit);
  EXPECT_EQ(workin::ifault, 6);
  EXPECT_EQ(code, 6);
  EXPECT_EQ(workch::errtxt.trimmed(), "workspace text");
}

}  // namespace
