// The report driver on a small fit (mu fixed, Block random with three
// levels, an AR1 residual over six records): the order of its sections, the
// entry warning, the switches of the solutions and fitted-values files, the
// brief listing and the outlier notes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"
#include "foundation/optslots.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "labelfixture.h"
#include "report/aidrpt.h"
#include "report/aidrpt_standins.h"
#include "support/capture.h"
#include "support/workfolder.h"
#include "varstruct/smtext.h"

namespace {

namespace u = kv::units;

// Fixture that stands up a whole fit in global state. SetUp fills the shared blocks, lays out one
// workspace, points the argument views into the member vectors and replaces the driver's outside
// calls with recorders. A test then changes a switch or a few workspace words and calls run(). The
// views hold the address and length taken in SetUp, so a test may overwrite a vector's values but
// must not change its size.
class Report : public ::testing::Test {
 protected:
  kvtest::LabelFixture lf;
  LabelTables tables = lf.tables();
  kvtest::WorkFolder dir;
  std::vector<double> x = std::vector<double>(2000, 0.0);
  // Against the gammas set in SetUp (0.5, 1.0 and 0.3 from the second on), only the Block value
  // differs here, 0.4 against 0.5.
  std::vector<double> prev{0.0, 0.4, 1.0, 0.3}, response{3, 4, 5, 6, 7, 8}, offsets = std::vector<double>(6, 0.0);
  std::vector<int32_t> perm = std::vector<int32_t>(6), record{1, 2, 3, 4, 5, 6};
  std::vector<int32_t> submodel{0, 0}, sections{6, 3, 0}, structab = std::vector<int32_t>(16, 0);
  std::vector<int32_t> sizecode{0, 1}, type{0, 2, 1, 3}, linkno{0, 0, 0, 0};
  std::vector<int32_t> aiindex{0, 0, 1, 2, 2, 3, 3, 4}, margin{0, 0};
  std::vector<int64_t> display = std::vector<int64_t>(6, 0);
  std::vector<double> wald = std::vector<double>(4, 0.0);
  std::vector<std::string> calls;  // the stand-ins reached, in order
  std::string listing;             // the listing up to each call
  // Entry i is the length before call i printed anything, so listing.substr(0, at[i]) is exactly
  // the text written ahead of that call.
  std::vector<size_t> at;          // its length at each call
  AidrptArgs a;
  kvtest::Capture cap{u::kListing, u::kScreen, u::kRes};

  template <class T>
  static kv::View1<T> v(std::vector<T>& d) {
    return kv::View1<T>(d.data(), static_cast<int64_t>(d.size()));
  }
  // Taking the capture empties it, so the text has to be appended before the length is stored;
  // otherwise the position would miss what was printed since the previous call.
  void record_call(const std::string& name) {
    listing += cap.take(u::kListing);
    calls.push_back(name);
    at.push_back(listing.size());
  }

  void SetUp() override {
    smtext();
    // The label is also the stem of the output names, hence fit.sln and fit.yht in the tests.
    alphacommon::ylabel = "fit";
    alphacommon::posi = "ASIS";
    kvtest::LabelFixture::term(1, {0, 0, 0, 0}, 1, 1, "mu");
    kvtest::LabelFixture::term(2, {0, 0, 0, 0}, 3, 3, "Block");
    workin::nfactp = 2;
    workin::neword(1) = 1;
    workin::neword(2) = 2;
    // One level for mu and three for Block make up the four equations of neq; equation 1 is mu and
    // equations 2 to 4 are the Block levels.
    smllcm::rlevel(1) = 1;
    smllcm::noeff(1) = 1;
    smllcm::rlevel(2) = 3;
    smllcm::noeff(2) = 3;
    workin::neq = 4;
    workin::neqd = workin::neqdf = 2;
    workin::ngamma = 4;
    workin::nwv = 3;
    workin::nsect = workin::nspat = 1;
    workin::nstruc = 1;
    workin::lstruc = 16;
    workin::nobs = 6;
    workin::actrow = 6;
    workin::dvmdlu = u::kScreen;
    workin::distbn = workin::link = 1;
    facode::ntr = 1;
    facode::ntrt = 1;
    // mu is fixed and has no parameter, so its slot is missing. Slot 2 belongs to Block and slot 4
    // is the AR1 correlation that the structure entry below refers to.
    facode::gammas(1) = kv::kMissing;
    facode::gammas(2) = 0.5;
    facode::gammas(3) = 1.0;
    facode::gammas(4) = 0.3;
    facode::rgmstr(2) = facode::rgmstr(3) = 1;
    facode::rgmstr(4) = 3;
    workdp::sigma2 = workdp::sigma2next = 2.0;
    // The entry writes straight through to structab: six records, one parameter, model 1, with its
    // parameter at gamma 4.
    kv::StructEntry e(structab.data());
    e.size() = 6;
    e.npar() = 1;
    e.model() = 1;
    e.first() = 4;
    // Workspace: solutions and their G-inverse blocks, standard errors,
    // residuals, leverages, the dense block and the parameter variances.
    istar8::lsoln = 0;
    istar8::lpev = 20;
    // Three runs of six words start here: residuals in x[40] to x[45], R-inverse residuals from
    // x[46] and their variances from x[52]. They end at x[57], clear of the leverages at x[70].
    istar8::lres = 40;
    istar8::lhat = 70;
    // This base counts from one, unlike the offsets above: word 100 is x[99]. The packed 2 by 2
    // block therefore takes x[99] to x[101], in the order (1,1), (2,1), (2,2).
    workdp::lxbase = 100;
    workdp::lssp = 3;
    istar8::lai = 200;
    workin::lpv = 300;
    const double sol[4] = {5.0, 0.2, -0.1, 0.3};
    for (int j = 1; j <= 4; ++j) {
      x[static_cast<size_t>(j - 1)] = sol[j - 1];
      x[static_cast<size_t>(20 + j - 1)] = 0.09;
    }
    for (int i = 1; i <= 6; ++i) {
      x[static_cast<size_t>(40 + i - 1)] = 0.1 * i - 0.3;
      x[static_cast<size_t>(70 + i - 1)] = 0.25;
    }
    x[101] = 0.3;  // dense (2,2)
    // Packed lower triangle of a 3 by 3 matrix, one row per variance parameter. The diagonal sits
    // at 0, 2 and 5, so the standard errors are 0.2, 0.5 and 0.1.
    const double vm[6] = {0.04, 0.0, 0.25, 0.0, 0.0, 0.01};
    for (int i = 0; i < 6; ++i) x[static_cast<size_t>(200 + i)] = vm[i];

    a.x = v(x);
    a.lenx = static_cast<int64_t>(x.size());
    a.labels = &tables;
    a.perm = v(perm);
    a.response = v(response);
    a.record = v(record);
    a.offsets = v(offsets);
    a.submodel = v(submodel);
    a.sections = v(sections);
    a.prev = v(prev);
    a.structab = v(structab);
    a.display = v(display);
    a.sizecode = v(sizecode);
    a.type = v(type);
    a.linkno = v(linkno);
    a.aiindex = v(aiindex);
    a.waldstats = v(wald);
    a.margin = v(margin);

    // This is a reference to the global table, so each assignment takes effect for the driver at
    // once.
    AidrptCalls& c = aidrpt_calls();
    c.wald_table = [this](AidrptArgs&) { record_call("wald_table"); };
    c.wald_notes = [this](AidrptArgs&) { record_call("wald_notes"); };
    c.matprt = [this](AidrptArgs&, int32_t s, std::string_view name) {
      record_call("matprt " + std::to_string(s) + " " + std::string(name));
    };
    c.aiscrn = [this](AidrptArgs&) { record_call("aiscrn"); };
    c.gblupeffects = [this](AidrptArgs&) { record_call("gblupeffects"); };
    c.gbluppev = [this](AidrptArgs&) { record_call("gbluppev"); };
    c.gblupreport = [this](AidrptArgs&) { record_call("gblupreport"); };
    c.aixfad = [this](const kv::StructEntry&) { record_call("aixfad"); };
  }
  // The blocks outlive the fixture, so values left here would leak into the next test. The
  // recorders capture this, or locals of a test, and must be replaced before those are gone.
  void TearDown() override {
    aidrpt_calls() = default_aidrpt_calls();
    for (int k = 1; k <= 4; ++k) {
      facode::gammas(k) = 0.0;
      facode::rgmstr(k) = 0;
      workin::neword(k) = 0;
      smllcm::rlevel(k) = smllcm::noeff(k) = 0;
    }
    workin::nfactp = workin::neq = workin::neqd = workin::neqdf = workin::ngamma = workin::nwv = 0;
    workin::nsect = workin::nspat = workin::nstruc = workin::nobs = workin::actrow = 0;
    workin::ifault = workin::brief = workin::minin = workin::slnform = workin::yhtform = 0;
    workin::lpv = 0;
    facode::ntr = facode::ntrt = 0;
    istar8::lsoln = istar8::lpev = istar8::lres = istar8::lhat = istar8::lai = 0;
    workdp::lxbase = workdp::lssp = 0;
    workdp::aiopt(optslot::kRInverse) = workdp::aiopt(optslot::kGInverse) = 0;
    workdp::sigma2 = workdp::sigma2next = 0.0;
    markercommon::gblup = markercommon::mkrmethod = 0;
    alphacommon::ylabel = "";
    alphacommon::posi = "";
  }
  // The text after the last recorded call is only in the returned string; the member listing still
  // ends at that call.
  std::string run() {
    aidrpt(a);
    return listing + cap.take(u::kListing);
  }
};

TEST_F(Report, SectionsInTheirOrder) {
  markercommon::gblup = 1;
  workin::minin = 1;
  bool files_written = false;
  // Replaces the fixture's recorder to look at the folder in the middle of the run: both files
  // must already exist when the Wald table is reached.
  aidrpt_calls().wald_table = [&](AidrptArgs&) {
    record_call("wald_table");
    files_written = dir.exists("fit.sln") && dir.exists("fit.yht");
  };
  const std::string out = run();
  // The structure name arrives padded with blanks, which are part of the expected text.
  const std::vector<std::string> want = {"matprt 1 Residual            ", "gblupeffects", "gbluppev",
                                         "gblupreport", "wald_table", "wald_notes", "aiscrn"};
  EXPECT_EQ(calls, want);
  EXPECT_TRUE(files_written);
  // The table is written before the structure display, the summary before the screen.
  EXPECT_NE(listing.substr(0, at[0]).find(" Model_Term"), std::string::npos);
  // Calls 5 and 6 are wald_notes and aiscrn, so the summary has to be printed between them.
  EXPECT_EQ(listing.substr(0, at[5]).find("Solution       Standard Error"), std::string::npos);
  EXPECT_NE(listing.substr(0, at[6]).find("Solution       Standard Error"), std::string::npos);
  // Standard errors, the dense block's first column, responses copied.
  EXPECT_DOUBLE_EQ(x[20], 0.3);
  EXPECT_DOUBLE_EQ(x[99], 2.0);
  EXPECT_DOUBLE_EQ(x[100], 5.0);
  EXPECT_DOUBLE_EQ(a.se, std::sqrt(2.0));
  EXPECT_TRUE(a.gamma);
}

// ifault is used both ways: -3 on entry reports three singularities, and on return it holds the
// number of changed parameters. Here 0.4 became 0.5 and 0.2 became 0.3, giving 2; the missing
// first slot is not counted.
TEST_F(Report, SingularitiesOnEntryAndTheChangeCount) {
  workin::ifault = -3;
  prev = {0.0, 0.4, 1.0, 0.2};  // Block and the correlation changed
  const std::string out = run();
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), " Warning:  3 singularities in AI matrix.\n");
  EXPECT_EQ(workin::ifault, 2);
}

TEST_F(Report, NoSolutionsFileButFittedValues) {
  workin::slnform = -1;
  run();
  EXPECT_FALSE(dir.exists("fit.sln"));
  const std::string yht = dir.read("fit.yht");
  EXPECT_EQ(yht.substr(0, yht.find('\n')), "  Record        Yhat    Residual         Hat");
  EXPECT_NE(cap.take(u::kRes).find("Trace of W(W'R^W+G^)^W'"), std::string::npos);
}

// Without a residual vector nothing of the fitted values reaches .sln.
TEST_F(Report, NoResidualVectorLeavesTheSolutionsFileAlone) {
  // Zero means no vector here, although it is a valid offset for the solutions. The leverages stay
  // in place, so the residual offset alone decides.
  istar8::lres = 0;
  run();
  const std::string sln = dir.read("fit.sln");
  ASSERT_FALSE(sln.empty());
  EXPECT_EQ(sln.find("Record"), std::string::npos);
  EXPECT_EQ(sln.find("Trace"), std::string::npos);
  EXPECT_FALSE(dir.exists("fit.yht"));
  EXPECT_EQ(cap.take(u::kRes).find("Trace"), std::string::npos);
}

TEST_F(Report, NegativeFittedFormStillWritesTheResCopies) {
  workin::yhtform = -1;
  workdp::aiopt(optslot::kRInverse) = 3;
  // The statistic is -7 / sqrt(4) = -3.5, large enough to be listed; the other rows have zero
  // residuals in this run.
  x[46] = -7.0;  // R-inverse residual of row 1
  x[52] = 4.0;   // its variance
  const std::string out = run();
  EXPECT_FALSE(dir.exists("fit.yht"));
  const std::string res = cap.take(u::kRes);
  EXPECT_NE(res.find(" The following lines copied from the .yht file have large"), std::string::npos);
  EXPECT_NE(res.find("Trace of W(W'R^W+G^)^W'"), std::string::npos);
  EXPECT_NE(out.find(" The Alternative Outlier Method identified 1 possible outliers\n"
                     "          which are listed in the .res file.\n"),
            std::string::npos)
      << out;
}

// The Wald table is still reached, while wald_notes, the summary and aiscrn drop out.
TEST_F(Report, BriefSkipsNotesAndSummaryNotTheTable) {
  workin::brief = 1;
  const std::string out = run();
  EXPECT_EQ(calls, std::vector<std::string>({"matprt 1 Residual            ", "wald_table"}));
  EXPECT_EQ(out.find("Solution       Standard Error"), std::string::npos);
  EXPECT_EQ(out.find("effects fitted"), std::string::npos);
}

TEST_F(Report, OversizeRandomEffectsNote) {
  workdp::aiopt(optslot::kGInverse) = 2;
  // G-inverse effect 3 with variance 0.25 for the first Block level.
  x[static_cast<size_t>(workin::neq + 2 - 1)] = 3.0;
  x[static_cast<size_t>(2 * workin::neq + 2 - 1)] = 0.25;
  const std::string out = run();
  EXPECT_NE(out.find(" The Alternative Outlier Method identified 1 possibly oversize \n"
                     "          random effects which are listed in the .res file.\n"),
            std::string::npos)
      << out;
}

}  // namespace
