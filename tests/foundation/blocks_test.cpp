#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/blocks/all.h"
#include "foundation/workspace.h"

TEST(Blocks, RecordLayouts) {
  EXPECT_EQ(sizeof(tylinklist), 16u);
  EXPECT_EQ(offsetof(tylinklist, column), 0u);
  EXPECT_EQ(offsetof(tylinklist, next), 4u);
  EXPECT_EQ(offsetof(tylinklist, value), 8u);

  EXPECT_EQ(sizeof(calcarray::record), 24u);
  EXPECT_EQ(sizeof(calcarray::calc), 100 * 24u);
  EXPECT_EQ(offsetof(calcarray::record, schedule), 16u);
  EXPECT_EQ(offsetof(calcarray::record, operation), 17u);
  EXPECT_EQ(offsetof(calcarray::record, target), 18u);
  EXPECT_EQ(offsetof(calcarray::record, left_operand), 20u);
  EXPECT_EQ(offsetof(calcarray::record, right_operand), 22u);
}

TEST(Blocks, StartZeroOrBlankWithTheStatedShapes) {
  EXPECT_TRUE(alphacommon::line.blank());
  EXPECT_EQ(alphacommon::line.size(), 4096);
  EXPECT_EQ(alphacommon::tline.size(), 5000);
  EXPECT_TRUE(alphacommon::factor(7500).blank());
  EXPECT_EQ(alphacommon::factor(1).size(), 48);
  EXPECT_TRUE(workch::smodel(128).blank());
  EXPECT_EQ(workch::errtxt.size(), 120);
  EXPECT_EQ(workin::distbn, 0);
  EXPECT_EQ(workin::link, 0);
  EXPECT_EQ(workin::npfact.size(), 8000);
  EXPECT_EQ(workin::plotop(4100), 0);
  EXPECT_EQ(workdp::stepsz, 0.0);
  EXPECT_EQ(workdp::aiopt.size(), 80);
  EXPECT_EQ(zkkcrn::randic(10), 0);
  EXPECT_FALSE(worklg::final);
  EXPECT_EQ(sizeof(facode::trbase(1)), 2u);
  EXPECT_EQ(sizeof(workdp::kyxz), 8u);
  EXPECT_EQ(smllcm::dvec.size(), 50001);
}

TEST(Blocks, TablesAreColumnByColumnFromOne) {
  // inter(k, f): the four components of entry f lie together.
  facode::inter(1, 2) = 11;
  facode::inter(4, 2) = 14;
  EXPECT_EQ(facode::inter.data()[4], 11);
  EXPECT_EQ(facode::inter.data()[7], 14);
  facode::inter(1, 2) = facode::inter(4, 2) = 0;

  ASSERT_TRUE(ecode::lecode.grow(5, 3));
  ecode::lecode(2, 3) = 42;
  EXPECT_EQ(ecode::lecode.v(2 * 5 + 2), 42);
  ecode::lecode.release();
  EXPECT_EQ(ecode::lecode.cols, 0);
}

TEST(Blocks, PoolRowWithHeadOnlyHoldsOneCoefficient) {
  ASSERT_TRUE(linklists::cnv.grow(4));
  linklists::cnv(1) = {3, 0, 2.5};
  int count = 0;
  for (int64_t p = 1; p >= 1; p = linklists::cnv(p).next) ++count;
  EXPECT_EQ(count, 1);
  linklists::cnv.release();
}

TEST(Workspace, AllocatesAlignedAndOverlaysIntegersOnReals) {
  ASSERT_TRUE(kv::workspace::allocate(10));
  EXPECT_EQ(aiworkspace::lenx, 10);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aiworkspace::x) % 64, 0u);

  kv::RealView x = kv::workspace::real_view();
  kv::IntView xi = kv::workspace::int_view();
  EXPECT_EQ(x.size(), 10);
  EXPECT_EQ(xi.size(), 20);

  // Integer elements 2k-1 and 2k are the two halves of real element k.
  const int64_t k = 3;
  x(k) = 1.0;
  int32_t halves[2];
  std::memcpy(halves, &x(k), sizeof halves);
  EXPECT_EQ(xi(2 * k - 1), halves[0]);
  EXPECT_EQ(xi(2 * k), halves[1]);
  xi(2 * k - 1) = 7;
  xi(2 * k) = -9;
  std::memcpy(halves, &aiworkspace::x[k - 1], sizeof halves);
  EXPECT_EQ(halves[0], 7);
  EXPECT_EQ(halves[1], -9);

  // The overlay of a region starts on that region's first word.
  kv::IntView ui = kv::workspace::int_overlay(x.sub(6));
  EXPECT_EQ(ui.size(), 10);
  ui(1) = 123;
  EXPECT_EQ(xi(11), 123);

  // A second allocation replaces the first.
  ASSERT_TRUE(kv::workspace::allocate(3));
  EXPECT_EQ(aiworkspace::lenx, 3);
  kv::workspace::release();
  EXPECT_EQ(aiworkspace::x, nullptr);
  EXPECT_EQ(aiworkspace::lenx, 0);
  EXPECT_FALSE(kv::workspace::allocate(0));
}

TEST(Workspace, LayoutReportsOverlapAsStatusSix) {
  kv::WorkspaceLayout lay(100, 11);  // words 1..10 already taken
  int64_t a = 0, b = 0, c = 0;
  ASSERT_EQ(lay.take_bottom(30, a), 0);
  EXPECT_EQ(a, 11);
  ASSERT_EQ(lay.take_top(40, b), 0);
  EXPECT_EQ(b, 61);
  EXPECT_EQ(lay.free_words(), 20);  // words 41..60

  // One word too many from either end meets the other side.
  c = -1;
  EXPECT_EQ(lay.take_bottom(21, c), kv::kInsufficientWorkspace);
  EXPECT_EQ(lay.take_top(21, c), kv::kInsufficientWorkspace);
  EXPECT_EQ(c, -1);
  EXPECT_EQ(lay.free_words(), 20);

  // Exactly the free words fit; then nothing more does.
  ASSERT_EQ(lay.take_bottom(20, c), 0);
  EXPECT_EQ(c, 41);
  EXPECT_EQ(lay.take_top(1, c), kv::kInsufficientWorkspace);

  // Giving regions back makes room again.
  lay.release_bottom_to(41);
  lay.release_top_to(81);
  EXPECT_EQ(lay.free_words(), 40);
  ASSERT_EQ(lay.take_top(40, c), 0);
  EXPECT_EQ(c, 41);
}
