/*
 * Checks the program's job-wide state: the memory layout of its records and tables, the workspace
 * that real and integer views share, the bookkeeping that divides such a workspace from both ends,
 * and the reset between jobs. The blocks are global variables, so a value written in one test is
 * still there in the next one run in the same process. The tests that write to them therefore undo
 * it at the end by zeroing, clearing or releasing. Subscripts written in parentheses start at one,
 * while raw pointers such as data() start at zero.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/blocks/all.h"
#include "foundation/workspace.h"

TEST(Blocks, RecordLayouts) {
  EXPECT_EQ(sizeof(tylinklist), 16u);
  // column and next take four bytes apiece, which puts value on an eight-byte boundary and leaves
  // no padding in the 16 bytes.
  EXPECT_EQ(offsetof(tylinklist, column), 0u);
  EXPECT_EQ(offsetof(tylinklist, next), 4u);
  EXPECT_EQ(offsetof(tylinklist, value), 8u);

  EXPECT_EQ(sizeof(calcarray::record), 24u);
  EXPECT_EQ(sizeof(calcarray::calc), 100 * 24u);
  // The five fields from here on fill bytes 16 to 23 exactly, so widening one of them moves its
  // successors or enlarges the record.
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
  // The sizes in bytes pin the element type: a wider or narrower one would still pass the zero
  // checks.
  EXPECT_EQ(sizeof(facode::trbase(1)), 2u);
  EXPECT_EQ(sizeof(workdp::kyxz), 8u);
  EXPECT_EQ(smllcm::dvec.size(), 50001);
}

TEST(Blocks, TablesAreColumnByColumnFromOne) {
  // inter(k, f): the four components of entry f lie together.
  facode::inter(1, 2) = 11;
  facode::inter(4, 2) = 14;
  // Entry (k, f) is at zero-based position 4 * (f - 1) + (k - 1), so (1, 2) lands on 4 and (4, 2)
  // on 7.
  EXPECT_EQ(facode::inter.data()[4], 11);
  EXPECT_EQ(facode::inter.data()[7], 14);
  facode::inter(1, 2) = facode::inter(4, 2) = 0;

  // The first argument is the column length, the stride between columns: element (2, 3) comes
  // after two full columns of 5, at one-based position 12 of v.
  ASSERT_TRUE(ecode::lecode.grow(5, 3));
  ecode::lecode(2, 3) = 42;
  EXPECT_EQ(ecode::lecode.v(2 * 5 + 2), 42);
  ecode::lecode.release();
  EXPECT_EQ(ecode::lecode.cols, 0);
}

TEST(Blocks, PoolRowWithHeadOnlyHoldsOneCoefficient) {
  ASSERT_TRUE(linklists::cnv.grow(4));
  // The fields are column, next and value. A next of 0 ends the chain, because rows count from one
  // and the loop below stops at the first p under 1.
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
  // memcpy reads the bytes of the real without accessing a double through an integer pointer,
  // which the aliasing rules forbid. With k = 3 the halves are integer elements 5 and 6.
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
  // Reals 6 to 10 remain from word 6 on, hence 10 integers; the first of them is element 2 * 6 - 1
  // = 11 of the whole integer view.
  EXPECT_EQ(ui.size(), 10);
  ui(1) = 123;
  EXPECT_EQ(xi(11), 123);

  // A second allocation replaces the first.
  ASSERT_TRUE(kv::workspace::allocate(3));
  EXPECT_EQ(aiworkspace::lenx, 3);
  kv::workspace::release();
  EXPECT_EQ(aiworkspace::x, nullptr);
  EXPECT_EQ(aiworkspace::lenx, 0);
  // A request for zero words is refused rather than giving an empty workspace.
  EXPECT_FALSE(kv::workspace::allocate(0));
}

TEST(Workspace, LayoutReportsOverlapAsStatusSix) {
  // The bottom grows upward from word 11 and the top downward from word 100. Both calls hand back
  // the lowest word of the region taken: 30 words from the bottom are 11 to 40, and 40 from the
  // top are 61 to 100.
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
  // A refused request changes neither the caller's start word nor the free count, so the caller
  // can go on with a smaller one.
  EXPECT_EQ(c, -1);
  EXPECT_EQ(lay.free_words(), 20);

  // Exactly the free words fit; then nothing more does.
  ASSERT_EQ(lay.take_bottom(20, c), 0);
  EXPECT_EQ(c, 41);
  EXPECT_EQ(lay.take_top(1, c), kv::kInsufficientWorkspace);

  // Giving regions back makes room again.
  lay.release_bottom_to(41);
  // The argument is the lowest word the top side keeps, here 81 to 100. With the bottom back at
  // 41, words 41 to 80 are free.
  lay.release_top_to(81);
  EXPECT_EQ(lay.free_words(), 40);
  ASSERT_EQ(lay.take_top(40, c), 0);
  EXPECT_EQ(c, 41);
}

// The reset at a job's start: every job-wide variable, from scalars to the
// last element of the large tables, back to its start value; what a later
// job inherits untouched.
TEST(Blocks, ResetPutsEveryJobVariableBackAndKeepsWhatTheRunCarries) {
  // The lambdas capture nothing, since they touch only globals, and so convert to plain function
  // pointers.
  struct Case {
    const char* name;
    void (*dirty)();
    bool (*at_start)();
  };
  // A new row must dirty its variable with something other than its start value, or it passes even
  // when the reset misses it. Last elements reveal a reset that stops short, and the two aixml
  // rows one that merely zeroes.
  const Case job_state[] = {
      {"workin::nrow", [] { workin::nrow = 12; }, [] { return workin::nrow == 0; }},
      {"workin::lenprc", [] { workin::lenprc = int64_t{1} << 40; }, [] { return workin::lenprc == 0; }},
      {"workin::npfact(8000)", [] { workin::npfact(8000) = 5; }, [] { return workin::npfact(8000) == 0; }},
      {"facode::inter(4, last)", [] { facode::inter(4, kv::kMaxFactors) = -40; },
       [] { return facode::inter(4, kv::kMaxFactors) == 0; }},
      {"facode::trbase(50000)", [] { facode::trbase(50000) = 7; }, [] { return facode::trbase(50000) == 0; }},
      {"facode::reread", [] { facode::reread = true; }, [] { return !facode::reread; }},
      {"alphacommon::factor(7500)", [] { alphacommon::factor(7500) = "yield"; },
       [] { return alphacommon::factor(7500).blank(); }},
      {"alphacommon::line", [] { alphacommon::line = "!JOB 2"; }, [] { return alphacommon::line.blank(); }},
      {"workdp::toplogl", [] { workdp::toplogl = -12.5; }, [] { return workdp::toplogl == 0.0; }},
      {"workdp::pvals(50000)", [] { workdp::pvals(50000) = 3.5; }, [] { return workdp::pvals(50000) == 0.0; }},
      {"workdp::cyhld(20)", [] { workdp::cyhld(20) = 2; }, [] { return workdp::cyhld(20) == 0; }},
      {"smllcm::gcvlabequivsummry(200000)", [] { smllcm::gcvlabequivsummry(200000) = 1.0; },
       [] { return smllcm::gcvlabequivsummry(200000) == 0.0; }},
      {"workch::message", [] { workch::message = "sub/"; }, [] { return workch::message.blank(); }},
      {"worklg::stopsign", [] { worklg::stopsign = true; }, [] { return !worklg::stopsign; }},
      {"reord::fllkey", [] { reord::fllkey(4, 3) = 9; }, [] { return reord::fllkey(4, 3) == 0; }},
      {"calcarray::calc(100)", [] { calcarray::calc(100).right_constant = 2.0; },
       [] { return calcarray::calc(100).right_constant == 0.0; }},
      {"markercommon::gscale", [] { markercommon::gscale = 0.5f; }, [] { return markercommon::gscale == 0.0f; }},
      {"kvr_constants::lcainv(5, 100)", [] { kvr_constants::lcainv(5, 100) = 11; },
       [] { return kvr_constants::lcainv(5, 100) == 0; }},
      {"istar8::lsoln", [] { istar8::lsoln = 400; }, [] { return istar8::lsoln == 0; }},
      // Start values other than zero.
      {"aixml::luxml", [] { aixml::luxml = 3; }, [] { return aixml::luxml == 29; }},
      {"aixml::xmlp", [] { aixml::xmlp = 40; }, [] { return aixml::xmlp == 1; }},
  };
  // All variables are dirtied before the single reset, so one call has to restore them together.
  for (const Case& c : job_state) c.dirty();
  // What the run carries from one job to the next.
  facode::job = 2;
  facode::icycle = 3;
  alphacommon::ylabel = "trial_2";
  alphacommon::betasln = "2.5";
  workin::infile = 25;
  zkkcrn::randic(4) = 1;
  zkkcrn::nrands(12) = 536;

  kv::blocks::reset_all();

  for (const Case& c : job_state) EXPECT_TRUE(c.at_start()) << c.name;
  EXPECT_EQ(facode::job, 2);
  EXPECT_EQ(facode::icycle, 3);
  EXPECT_TRUE(alphacommon::ylabel == "trial_2");
  EXPECT_TRUE(alphacommon::betasln == "2.5");
  EXPECT_EQ(workin::infile, 25);
  EXPECT_EQ(zkkcrn::randic(4), 1);
  EXPECT_EQ(zkkcrn::nrands(12), 536);

  // The reset leaves these alone by design, so they are put back by hand for tests that run later.
  facode::job = facode::icycle = workin::infile = 0;
  alphacommon::ylabel.clear();
  alphacommon::betasln.clear();
  zkkcrn::randic(4) = zkkcrn::nrands(12) = 0;
}
