// The constraint readers and the structure check reached from the final
// directives through the set-up's own tables: RP_GN in the equated-parameter
// table at workin::kgeq, RP_scale from workin::gmcon with the VCM area
// behind it, the parameter types from workdp::tgamma.  The directives run
// with the real routines in place of the recorders, so that what they leave
// in the tables the analysis reads is seen; expected values are worked by
// hand in the comments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "final_fixture.h"
#include "foundation/kvconst.h"
#include "foundation/modelcodes.h"
#include "setup/final_adapters.h"

namespace {

using namespace setuptest;
using kv::setup::Step;
namespace fd = kv::setup::finaldirs;

class Adapters : public FinalFixture {
 protected:
  int32_t& rp_gn(int32_t j) { return a_.xik(workin::kgeq + j); }
  double& rp_scale(int32_t j) { return a_.xk(workin::gmcon + j - 1); }
  // n random parameters with distinct values, after one fixed term.
  void parameters(int32_t n) {
    position(factor("mu", 1), 0.0);
    for (int32_t j = 1; j <= n; ++j) param(0.5 * j, 1);
    workin::nfrstg = 2;
  }
};

TEST_F(Adapters, VccLinesLinkParametersAndKeepTheOffsetFromLineToLine) {
  parameters(6);  // parameters 2..7 hold 0.5, 1.0, ..., 3.0
  kv::setup::final_services.aivcc = &kv::setup::vcc_line;
  workin::ngmcon = 3;
  // Line 1: 3 half of 2.  Line 2: !OF 2 shifts 2 and 3 to 4 and 5, with 5
  // at minus 4.  Line 3: the offset still in force, 4 and 5 name 6 and 7.
  job("2 3 * 0.5\n!OF 2 2 -3\n4 5\n");
  EXPECT_EQ(run(), Step::next) << listing();
  EXPECT_TRUE(contains(listing(), " Notice: VCC parameter numbers adjusted 2 positions"));
  const std::vector<int32_t> gn = {0, 2, 2, 4, 4, 6, 6};
  const std::vector<double> scale = {0.0, 1.0, 0.5, 1.0, -1.0, 1.0, 1.0};
  for (int32_t j = 1; j <= 7; ++j) {
    EXPECT_EQ(rp_gn(j), gn[size_t(j - 1)]) << j;
    EXPECT_EQ(rp_scale(j), scale[size_t(j - 1)]) << j;
  }
  // The linked parameters take their values at once: 0.5 x 0.5, -1 x 1.5,
  // 1 x 2.5.
  EXPECT_EQ(facode::gammas(3), 0.25);
  EXPECT_EQ(facode::gammas(5), -1.5);
  EXPECT_EQ(facode::gammas(7), 2.5);
  EXPECT_EQ(zkverrlev(4), 0);
}

TEST_F(Adapters, FailedVccLineStoresItsErrorAndStopsTheJob) {
  parameters(3);
  kv::setup::final_services.aivcc = &kv::setup::vcc_line;
  workin::ngmcon = 1;
  job("2 9\n");
  EXPECT_EQ(run(), Step::error_exit);
  EXPECT_EQ(workin::ifault, 44);
  EXPECT_TRUE(contains(listing(), "9 is invalid as the number of a variance parameter to be constrained."));
  EXPECT_EQ(rp_gn(2), 0);
}

TEST_F(Adapters, VcmModelIsPlacedBehindTheScales) {
  parameters(4);  // parameters 2..5
  kv::setup::final_services.aivcm = &kv::setup::vcm_model;
  // Members 2, 3 and 4 on two columns: B = [1 0; 0 1; 1 1].
  write("b.vcm", "1 0\n0 1\n1 1\n");
  job("VCM 2 3 4 2 b.vcm\n");
  EXPECT_EQ(run(), Step::next) << listing();
  const int32_t n = workin::ngamma;
  ASSERT_EQ(n, 5);
  EXPECT_EQ(workin::gmcon, 2000);
  for (int32_t j : {2, 3, 4}) EXPECT_EQ(rp_gn(j), -2) << j;
  EXPECT_EQ(rp_gn(5), 0);
  // The area: the mode 1000 m + k, B row by row, then F = B (B'B)^-1 with
  // (B'B)^-1 = [2 -1; -1 2] / 3: rows [2 -1]/3, [-1 2]/3, [1 1]/3.
  EXPECT_EQ(rp_scale(n + 1), 2003.0);
  const std::vector<double> b = {1, 0, 0, 1, 1, 1};
  for (int32_t i = 1; i <= 6; ++i) EXPECT_EQ(rp_scale(n + 1 + i), b[size_t(i - 1)]) << i;
  const std::vector<double> f = {2, -1, -1, 2, 1, 1};
  for (int32_t i = 1; i <= 6; ++i) EXPECT_NEAR(rp_scale(n + 7 + i), f[size_t(i - 1)] / 3.0, 1e-14) << i;
  // Used count m k + 1 = 7: 14 reals kept, then the 24-real gap and the
  // parameter history.
  EXPECT_EQ(workin::gmkeep, 2000 + n + 14 + 24);
}

TEST_F(Adapters, BadVcmFileTakesTheErrorExit) {
  parameters(3);
  kv::setup::final_services.aivcm = &kv::setup::vcm_model;
  job("VCM 2 3 1 none.vcm\n");
  EXPECT_EQ(run(), Step::error_exit);
  EXPECT_EQ(workch::errtxt.trimmed(), "VCM Gamma Constraint READ error");
  EXPECT_TRUE(contains(listing(), " Error: Failed to parse/process VCM line"));
}

// G structures AR(4) x ID(3) whose only parameter is the correlation: the
// check inserts a variance right after it.  Before, with n terms: 1..n the
// terms' scales (void), n+1..2n the correlations, 2n+1 the residual
// variance, 2n+2 tied to it by half (RP_GN 2n+1, RP_scale 0.5).
class StructureCheck : public Adapters {
 protected:
  void build(int32_t terms) {
    std::vector<int32_t> t;
    for (int32_t i = 1; i <= terms; ++i) {
      t.push_back(factor("plot" + std::to_string(i), 12));
      position(t.back(), kv::kMissing);
    }
    for (int32_t i = 1; i <= terms; ++i) param(0.3, 1);
    const int32_t resid = param(1.5, 1);
    param(0.75, 1);
    fd::settle_parameters(a_, false);
    rp_gn(resid) = resid;
    rp_gn(resid + 1) = resid;
    rp_scale(resid) = 1.0;
    rp_scale(resid + 1) = 0.5;
    for (int32_t j = 1; j <= workin::ngamma; ++j) fd::parameter_type(a_, j) = 2;
    fd::parameter_type(a_, resid) = 1;
    // The residual: one section of 12 records, its variance, an identity.
    const int32_t r = entry(12, 0, 0, 0, 0, 0);
    fd::section(a_, 1, 1) = 12;
    fd::section(a_, 1, 2) = resid;
    fd::section(a_, 1, 3) = r;
    for (int32_t i = 1; i <= terms; ++i) {
      const int32_t g = entry(4, 1, vmodel::kAr, terms + i, t[size_t(i - 1)], t[size_t(i - 1)]);
      fd::structure(a_, g).ncorr() = 1;
      entry(3, 0, 0, 0, t[size_t(i - 1)], t[size_t(i - 1)]);
      fd::factor_type(a_, i) = 20000 + g;
    }
  }
};

TEST_F(StructureCheck, MissingVarianceMovesTheRelationshipTablesWithTheParameters) {
  build(1);
  workin::nfrstg = 1002;  // the first random parameter, 2, with 1000 added
  const int64_t free = workdp::lxbase;
  kv::setup::structure_check(a_);
  EXPECT_EQ(workin::ngamma, 5);
  EXPECT_EQ(facode::gammas(3), static_cast<double>(0.1f));
  EXPECT_EQ(facode::rgmstr(3), 1);
  EXPECT_EQ(fd::parameter_type(a_, 3), 2);
  EXPECT_EQ(fd::structure(a_, 2).npar(), 2);
  EXPECT_EQ(fd::structure(a_, 2).scalep(), 3);
  EXPECT_EQ(fd::section(a_, 1, 2), 4);
  // The tables stand in the space that was free (RP_GN from its first
  // integer, RP_scale after it), with room for one more entry each, and
  // move up from 3.
  EXPECT_EQ(workin::kgeq, 2 * free - 2);
  EXPECT_EQ(workin::gmcon, free + (4 + 1 + 1) / 2 + 1);
  EXPECT_EQ(workdp::lxbase, workin::gmcon + 4 + 1 + 1);
  const std::vector<int32_t> gn = {0, 0, 0, 4, 4};
  const std::vector<double> scale = {0.0, 0.0, 0.0, 1.0, 0.5};
  for (int32_t j = 1; j <= 5; ++j) {
    EXPECT_EQ(rp_gn(j), gn[size_t(j - 1)]) << j;
    EXPECT_EQ(rp_scale(j), scale[size_t(j - 1)]) << j;
  }
  EXPECT_EQ(facode::gammas(5), 0.75);
  // 2 lies before the new parameter: still 2, with the 1000 kept.
  EXPECT_EQ(workin::nfrstg, 1002);
  EXPECT_TRUE(contains(listing(), " Warning: G structure for plot1 has 0 variance scale parameters to estimate"));
}

TEST_F(StructureCheck, TwoStructuresWithoutVarianceGetOneEach) {
  build(2);
  const int64_t free = workdp::lxbase;
  kv::setup::structure_check(a_);
  // After 3 (at 4), and after the second correlation, moved to 5 (at 6).
  EXPECT_EQ(workin::ngamma, 8);
  const std::vector<double> values = {kv::kMissing, kv::kMissing, 0.3, 0.1f, 0.3, 0.1f, 1.5, 0.75};
  for (int32_t j = 1; j <= 8; ++j) EXPECT_EQ(facode::gammas(j), values[size_t(j - 1)]) << j;
  EXPECT_EQ(fd::structure(a_, 4).first(), 5);
  EXPECT_EQ(fd::structure(a_, 4).npar(), 2);
  EXPECT_EQ(fd::section(a_, 1, 2), 7);
  // The tables in the space that was free, with room for two more each.
  EXPECT_EQ(workin::kgeq, 2 * free - 2);
  EXPECT_EQ(workin::gmcon, free + (6 + 2 + 1) / 2 + 1);
  EXPECT_EQ(workdp::lxbase, workin::gmcon + 6 + 2 + 1);
  const std::vector<int32_t> gn = {0, 0, 0, 0, 0, 0, 7, 7};
  const std::vector<double> scale = {0, 0, 0, 0, 0, 0, 1.0, 0.5};
  for (int32_t j = 1; j <= 8; ++j) {
    EXPECT_EQ(rp_gn(j), gn[size_t(j - 1)]) << j;
    EXPECT_EQ(rp_scale(j), scale[size_t(j - 1)]) << j;
  }
  EXPECT_EQ(zkverrlev(4), 0);
}

}  // namespace
