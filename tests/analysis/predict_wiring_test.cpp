// What the analysis cycle hands to the prediction report besides the
// prediction area: the Wald tests' table with its count, the per-term lists,
// the transformation offsets and the association block the design handed
// back, laid out as the report reads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "analysis/cycle_links.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"

namespace {

namespace an = kv::analysis;

class PredictWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {workin::nfactp, workin::nfactd, workin::tyfact};
    saved_submds_ = workdp::submds;
    // Three model terms, the first two dense; their submodel codes at
    // integer positions 11..13, their types at 21..23.
    workin::nfactp = 3;
    workin::nfactd = 2;
    workdp::submds = 10;
    workin::tyfact = 20;
    ints_.assign(40, 0);
    ints_[10] = 0, ints_[11] = 2, ints_[12] = 0;  // submodels
    ints_[20] = 0, ints_[21] = 0, ints_[22] = 5;  // a random third term
    reals_.assign(30, 0.0);
    c_.xk = kv::RealView(reals_.data(), static_cast<int64_t>(reals_.size()));
    c_.xik = kv::IntView(ints_.data(), static_cast<int64_t>(ints_.size()));
    // F table: nfactp rows, columns F-con, F-inc and two DenDF columns.
    ftable_.assign(12, 0.0);
    t_.ftable = kv::RealView(ftable_.data(), 12);
    an::clear_association();
  }
  void TearDown() override {
    workin::nfactp = saved_[0];
    workin::nfactd = saved_[1];
    workin::tyfact = saved_[2];
    workdp::submds = saved_submds_;
    an::clear_association();
  }
  double& dendf(int32_t row) { return ftable_[static_cast<size_t>(3 * 3 + row - 1)]; }

  std::vector<int32_t> saved_;
  double saved_submds_ = 0.0;
  std::vector<int32_t> ints_;
  std::vector<double> reals_, ftable_;
  an::CycleArgs c_;
  an::ReportTables t_;
};

TEST_F(PredictWiring, WaldTableListsAndOffsets) {
  // The count is the number of dense terms with denominator df, and only
  // when the Wald tests kept their DDF area; a stratum row does not count.
  struct Case {
    int64_t ddf_offset;
    double d1, d2, d3;
    int32_t count;
  };
  const Case cases[] = {{100, 8.0, 24.0, 0.0, 2}, {100, 0.0, 24.0, 0.0, 1}, {100, 0.0, 0.0, 30.0, 0},
                        {0, 8.0, 24.0, 0.0, 0}};
  for (const Case& k : cases) {
    t_.ddf_offset = k.ddf_offset;
    dendf(1) = k.d1, dendf(2) = k.d2, dendf(3) = k.d3;
    const an::ReportInputs r = an::report_inputs(c_, t_);
    EXPECT_EQ(r.wald_count, k.count) << k.ddf_offset << " " << k.d1 << " " << k.d2 << " " << k.d3;
    EXPECT_EQ(r.wald.data(), ftable_.data());
    EXPECT_EQ(r.wald.size(), 12);
  }
  const an::ReportInputs r = an::report_inputs(c_, t_);
  ASSERT_EQ(r.submodels.size(), 3);
  EXPECT_EQ(r.submodels(2), 2);
  ASSERT_EQ(r.markers.size(), 3);
  EXPECT_EQ(r.markers(1), 0);
  EXPECT_EQ(r.markers(3), 5);
  // The offsets are the set-up area itself: element c + 1 is where the
  // parser found a marker factor's first position.
  EXPECT_EQ(r.offsets.data(), reals_.data());
  EXPECT_EQ(r.offsets.size(), c_.xk.size());
  EXPECT_EQ(r.assoc.size(), 0);
}

TEST_F(PredictWiring, AssociationBlockAsTheReportReadsIt) {
  // Two groups: A(3 levels) then C(4) nested in it; D(2) alone.  C's
  // nesting codes, one past 32 bits, are kept whole.
  const std::vector<int32_t> records = {5, 6, 7}, bases = {2, 5, 9}, levels = {3, 4, 2};
  const int32_t neq = 12;
  std::vector<int64_t> nest(static_cast<size_t>(neq) + 1, 0);
  nest[6] = 1, nest[7] = 2, nest[8] = 5000000000LL;
  an::keep_association(2, 1, records, bases, levels, nest, neq);
  const an::ReportInputs r = an::report_inputs(c_, t_);
  ASSERT_EQ(r.assoc.size(), 27 + neq);
  EXPECT_EQ(r.assoc(1), 8);
  EXPECT_EQ(r.assoc(2), 2);
  EXPECT_EQ(r.assoc(3), 1);
  for (int32_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(r.assoc(3 + i), records[static_cast<size_t>(i - 1)]);
    EXPECT_EQ(r.assoc(11 + i), bases[static_cast<size_t>(i - 1)]);
    EXPECT_EQ(r.assoc(19 + i), levels[static_cast<size_t>(i - 1)]);
  }
  EXPECT_EQ(r.assoc(4 + 3), 0);  // unused slots stay 0
  EXPECT_EQ(r.assoc(27 + 6), 1);
  EXPECT_EQ(r.assoc(27 + 8), 5000000000LL);
  EXPECT_EQ(r.assoc(27 + neq), 0);
  // A new design clears it.
  an::clear_association();
  EXPECT_EQ(an::report_inputs(c_, t_).assoc.size(), 0);
}

}  // namespace
