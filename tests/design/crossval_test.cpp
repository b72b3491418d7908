// k-fold cross-validation: the records of a small data file go through the
// real data pass; the KCV factor is the field "lev" and the filter field
// "fold" (both coded in order of first appearance, so the data list fold 1
// first, then 2).  Effects are handed to crossvalb as the report would hand
// a cycle's solutions, and the .kcv table and correlation are checked
// against values worked in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "design/crossval.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "support/capture.h"
#include "support/datapass.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::I;

class Crossval : public ::testing::Test {
 protected:
  void SetUp() override { kcv_reset(); }
  void TearDown() override {
    kcv_reset();
    workin::kfldcrssvldtn = workin::nfilc = workin::excfilter = 0;
    workin::nrow = 0;
    facode::icycle = facode::ncycle = 0;
    facode::nfact = 0;
    workdp::kyxz = workdp::kcvbase = workdp::kcvkey = 0;
    units::close(units::kShort);
  }

  // Fields y, lev, fold; rows of (level, fold) with y = row number.
  void job(const std::vector<std::pair<int, int>>& rows) {
    std::string data;
    for (size_t r = 0; r < rows.size(); ++r)
      data += std::to_string(r + 1) + " " + std::to_string(rows[r].first) + " " + std::to_string(rows[r].second) + "\n";
    const auto res = pass_.run("y\nlev !I\nfold !I\n", "data.txt", data);
    ASSERT_EQ(res.definitions, 0) << res.listing;
    for (int32_t k = 1, offset = 0; k <= facode::nfact; offset += facode::nlev(k), ++k) facode::inter(3, k) = offset;
    // Term sizes as the model-term set-up fixes them for the two factors:
    // their numbers of distinct levels.
    std::set<int> levels, folds;
    for (const auto& [l, f] : rows) {
      levels.insert(l);
      folds.insert(f);
    }
    facode::flevel(2) = static_cast<int32_t>(levels.size());
    facode::flevel(3) = static_cast<int32_t>(folds.size());
    workin::nrow = static_cast<int32_t>(res.records.size());
    workin::kfldcrssvldtn = 2;
    workin::nfilc = 3;
    workin::excfilter = 1;
    capture_.take(units::kListing);
  }
  void setup_cycle(int32_t cycle) {
    facode::icycle = cycle;
    kv::RealView x = pass_.workspace();
    crossvala(x, kv::workspace::int_overlay(x), workin::nrow);
  }
  // Hands effects(level) to crossvalb as the report hands a cycle's
  // solutions, from a position inside a larger vector.
  static void effects(const std::vector<double>& e) {
    std::vector<double> v(e.size() + 5, 99.0);
    std::copy(e.begin(), e.end(), v.begin() + 3);
    crossvalb(kv::RealView(v.data(), static_cast<int64_t>(v.size())), 4);
  }
  std::string kcv_file() {
    units::OpenOptions o;
    EXPECT_EQ(units::open(units::kShort, "job.kcv", o), 0);
    crossvalc();
    std::ifstream in("job.kcv");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  kvtest::WorkFolder folder_;
  kvtest::Capture capture_{units::kListing, units::kScreen};
  kvtest::DataPass pass_;
};

TEST_F(Crossval, WithoutFilterOrExcludeAndCycleItIsIgnored) {
  job({{1, 1}, {2, 2}});
  struct Case {
    int32_t nfilc, excfilter, cycle;
  };
  for (const Case c : {Case{0, 1, 1}, Case{3, 0, 0}}) {
    workin::kfldcrssvldtn = 2;
    workin::nfilc = c.nfilc;
    workin::excfilter = c.excfilter;
    setup_cycle(c.cycle);
    EXPECT_EQ(workin::kfldcrssvldtn, 0);
    EXPECT_EQ(capture_.take(units::kListing),
              " Warning: !KCV ignored because !FILTER, !EXCLUDE and !CYCLE are not set.\n");
  }
}

TEST_F(Crossval, FoldMapFollowsTheFirstRecordOfEachLevelAndMovesTheLayout) {
  // Level 3 changes from fold 1 to 2, level 1 from 2 to 1 (level codes are
  // 1, 2, 3 in order of appearance).
  job({{1, 1}, {2, 2}, {1, 2}, {3, 1}, {2, 2}, {3, 2}, {1, 1}});
  workdp::kyxz = 500;
  setup_cycle(1);
  // 3 levels, 7 records read and stored: table at 500 + 0 + 3 + 100.
  EXPECT_EQ(workdp::kcvbase, 603);
  EXPECT_EQ(workdp::kcvkey, 2 * (603 + 6));
  EXPECT_EQ(workdp::kyxz, 603 + 12);
  EXPECT_EQ(kcv_area().fold, (std::vector<int32_t>{1, 2, 1}));
  EXPECT_EQ(workin::kfldcrssvldtn, 2);
  EXPECT_EQ(capture_.take(units::kListing),
            " Error: Invalid KCV mapping of lev to fold at data record 3. \n"
            "        Level 1 was previously associated with fold 1 and now fold 2\n"
            " Error: Invalid KCV mapping of lev to fold at data record 6. \n"
            "        Level 3 was previously associated with fold 1 and now fold 2\n");
  // A later cycle moves the design area by 4d only.
  setup_cycle(2);
  EXPECT_EQ(workdp::kyxz, 615 + 12);
  EXPECT_EQ(workdp::kcvbase, 603);
  EXPECT_EQ(capture_.take(units::kListing), "");

  // A fold 2 seen first and then 1.
  kcv_reset();
  job({{1, 1}, {2, 2}, {2, 1}});
  setup_cycle(1);
  EXPECT_EQ(kcv_area().fold, (std::vector<int32_t>{1, 2}));
  EXPECT_NE(capture_.take(units::kListing).find("Level 2 was previously associated with fold 2 and now fold 1"),
            std::string::npos);
}

TEST_F(Crossval, TenMappingErrorsCancelAndTheEleventhEndsThePass) {
  for (const int errors : {9, 10, 12}) {
    SCOPED_TRACE(errors);
    kcv_reset();
    std::vector<std::pair<int, int>> rows = {{1, 1}, {2, 2}};
    for (int e = 0; e < errors; ++e) rows.push_back({1, 2});
    job(rows);
    setup_cycle(1);
    EXPECT_EQ(workin::kfldcrssvldtn, errors >= 10 ? 0 : 2);
    const std::string out = capture_.take(units::kListing);
    size_t n = 0;
    for (size_t p = out.find("Invalid KCV"); p != std::string::npos; p = out.find("Invalid KCV", p + 1)) ++n;
    EXPECT_EQ(n, static_cast<size_t>(std::min(errors, 11)));
  }
}

TEST_F(Crossval, EffectsFillByCycleAndSurviveAnOverwrittenWorkspace) {
  // Levels 1, 2 in fold 1, level 3 in fold 2; two folds, then a full fit.
  job({{1, 1}, {2, 1}, {3, 2}, {1, 1}});
  setup_cycle(1);
  effects({1.5, 2.5, 3.5});
  // Everything in the workspace after the records changes between cycles.
  kv::RealView x = pass_.workspace();
  for (int64_t k = 1; k <= x.size() / 2; ++k) x(k) = -7.0;
  setup_cycle(2);
  effects({10.0, 20.0, 30.0});
  setup_cycle(3);
  effects({-1.0, -2.0, -3.0});
  EXPECT_EQ(capture_.take(units::kListing), "");
  const KcvArea& a = kcv_area();
  EXPECT_EQ(a.table, (std::vector<double>{1.5, -1.0, 2.5, -2.0, 30.0, -3.0}));
}

TEST_F(Crossval, AnAreaNotBuiltForThisFactorSizeIsCancelled) {
  job({{1, 1}, {2, 2}});
  workdp::kyxz = 50;
  setup_cycle(2);  // no first cycle
  EXPECT_EQ(workin::kfldcrssvldtn, 0);
  const std::string t = " Notice: KCV workspace out of Kilter, KCV cancelled:";
  EXPECT_EQ(capture_.take(units::kListing),
            t + I(50, 8) + I(0, 8) + I(50 - 0 - 100, 8) + "\n" + t + I(0, 8) + I(2, 8) + I(2, 8) + "\n");
  EXPECT_EQ(workdp::kyxz, 58);
}

TEST_F(Crossval, TableAndCorrelation) {
  // n levels alternating over two folds, plus a level with no records in
  // the fold cycles' effects (level n + 1 only in the full fit) and one
  // whose standard effect stays missing.
  for (const int pairs : {10, 11}) {
    SCOPED_TRACE(pairs);
    kcv_reset();
    std::vector<std::pair<int, int>> rows;
    const int d = pairs + 1;  // level d: cross-validation effect, no standard one
    for (int l = 1; l <= d; ++l) rows.push_back({l, l % 2 == 1 ? 1 : 2});
    job(rows);
    std::vector<double> cv(static_cast<size_t>(d)), st(static_cast<size_t>(d));
    for (int l = 1; l <= d; ++l) {
      cv[static_cast<size_t>(l - 1)] = std::sin(l) * 3.0 + (l == 2 ? 9500.0 : 0.0);
      st[static_cast<size_t>(l - 1)] = std::cos(l * 0.7) + 0.5 * l;
    }
    setup_cycle(1);
    effects(cv);
    setup_cycle(2);
    effects(cv);
    setup_cycle(3);
    std::vector<double> full = st;
    full[static_cast<size_t>(d - 1)] = kv::kMissing;
    effects(full);
    workin::kfldcrssvldtn = 2;
    const std::string file = kcv_file();
    std::string want = "lev fold CVeffect StndEffect\n";
    double n = 0, sc = 0, ss = 0, scc = 0, scs = 0, sss = 0;
    for (int l = 1; l <= d; ++l) {
      const double c = cv[static_cast<size_t>(l - 1)], s = full[static_cast<size_t>(l - 1)];
      const int dec = std::fabs(c) + std::fabs(s) > 9000 ? 1 : 4;
      want += I(l, 6) + I(l % 2 == 1 ? 1 : 2, 6) + F(c, 12, dec) + F(s, 12, dec) + "\n";
      if (l == d) continue;
      n += 1;
      sc += c;
      ss += s;
      scc += c * c;
      scs += c * s;
      sss += s * s;
    }
    EXPECT_EQ(file, want);
    EXPECT_NE(want.find("     2     2      9502.7         1.2\n"), std::string::npos);  // one decimal
    const std::string screen = capture_.take(units::kScreen);
    if (pairs == 10) {
      EXPECT_EQ(screen, "");
      continue;
    }
    const double a = scc - sc * sc / n, b = scs - sc * ss / n, c = sss - ss * ss / n;
    const double r = b / std::sqrt(a * c);
    const std::string notice = " Notice: k-fold Cross Validation for lev\n         Correlation: " + F(r, 7, 4) +
                               " based on 11 predicted values\n";
    EXPECT_EQ(screen, notice);
    EXPECT_EQ(capture_.take(units::kListing), notice);
  }
}

TEST_F(Crossval, LevelsWithoutCrossValidationEffectAreLeftOut) {
  // Three folds but only the first two cycles run before the full fit:
  // level 3 (fold 3) gets no cross-validation effect.
  job({{1, 1}, {2, 2}, {3, 3}});
  setup_cycle(1);
  effects({1.0, 2.0, 3.0});
  setup_cycle(2);
  effects({4.0, 5.0, 6.0});
  setup_cycle(4);
  effects({7.0, 8.0, 9.0});
  EXPECT_EQ(kcv_file(), "lev fold CVeffect StndEffect\n" + I(1, 6) + I(1, 6) + F(1.0, 12, 4) + F(7.0, 12, 4) +
                            "\n" + I(2, 6) + I(2, 6) + F(5.0, 12, 4) + F(8.0, 12, 4) + "\n");
}

}  // namespace
