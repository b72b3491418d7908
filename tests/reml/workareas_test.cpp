// The work-area layout, LenWK and the working-variable space check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/blocks/ecode.h"
#include "foundation/blocks/linklists.h"
#include "foundation/messages.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "mme/nodelist.h"
#include "reml/workareas.h"
#include "support/capture.h"

namespace {

namespace units = kv::units;

// LenWK for a table of cases: the floor of 5100, the records, the
// equations, the parameter triangle and the largest structured component.
TEST(WorkAreas, LenWK) {
  struct Case {
    int32_t ng, nrow, neq, order, npar, model;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {2, 10, 10, 5, 0, 0, 5100},          // nothing large: the floor
      {2, 9000, 10, 5, 0, 0, 9000},        // the records
      {2, 10, 12000, 5, 0, 0, 12000},      // the equations
      {120, 10, 10, 5, 0, 0, 7260},        // the parameter triangle
      {2, 10, 10, 120, 1, 1, 7260},        // an AR1 of order 120: Q(Q+1)/2
      {2, 10, 10, 1000, 1, 1, 5100},       // order 1000: only Q itself
      {2, 10, 10, 6000, 1, 1, 6000},
      {2, 10, 10, 200, 0, 1, 5100},        // no parameters: not counted
      {2, 10, 10, 200, 1, 0, 5100},        // identity: not counted
  };
  for (const Case& c : cases) {
    std::vector<int32_t> struc(16, 0);
    kv::StructEntry e(kv::IntView(struc.data(), 16), 1);
    e.size() = c.order;
    e.npar() = c.npar;
    e.model() = c.model;
    EXPECT_EQ(lenwk({.ng = c.ng, .nrow = c.nrow, .neq = c.neq, .struc = kv::IntView(struc.data(), 16),
                     .lstruc = 16, .nstruc = 1, .nwv = 1, .unit = 6}),
              c.want)
        << c.order << " " << c.ng;
  }
}

// The layout words from the top, and the free top below the working blocks.
TEST(WorkAreas, LayoutFromTheTop) {
  kvtest::Capture capture{units::kScreen};
  kv::ExtRecord::Table lcainv{};
  kv::ExtRecord rec(lcainv, 2);
  rec.form() = 7;
  rec.size() = 30;
  WorkLayout w;
  const int64_t lx = 100000;
  const int32_t neq = 10, nrow = 10, ng = 4, ns = 3, na = 2;
  LayoutArgs in;
  in.lx = lx;
  in.neq = neq;
  in.nrow = nrow;
  in.ng = ng;
  in.ns = ns;
  in.na = na;
  in.lenwk = 5100;
  in.lcainv = &lcainv;
  in.unit = 6;
  ASSERT_EQ(work_layout(w, in), 0);
  EXPECT_EQ(w.ldcache, lx - na);
  EXPECT_EQ(w.s0, lx - na - ns);
  EXPECT_EQ(w.score, w.s0 - 2 * ng);
  EXPECT_EQ(w.p6, lx - na - 2 * ns - 2 * ng - ng * (ng + 1) / 2);
  EXPECT_EQ(w.op, w.p6 - ng - neq);
  EXPECT_EQ(w.f0, w.op - ng - 1);
  EXPECT_EQ(w.m, 5100);  // max(72 NEQD, 160 NEQ, slot 20, L)
  EXPECT_EQ(w.a, w.f0 - 5100);
  EXPECT_EQ(w.b, w.a - 5100);
  EXPECT_EQ(w.c, w.b - 5100 - 5100);
  EXPECT_EQ(w.r, 30);
  EXPECT_EQ(w.ft, w.c - 2 - 30);
  // Too small: "VITR_436" and status 6.
  in.lx = 20500;
  EXPECT_EQ(work_layout(w, in), kv::kInsufficientWorkspace);
  EXPECT_NE(capture.take(units::kScreen).find("VITR_436"), std::string::npos);
}

// Room for the working variables above the factor.
TEST(WorkAreas, WorkingVariableSpace) {
  kvtest::Capture capture{units::kScreen};
  std::vector<int64_t> p(6, 0);
  kv::Int64View rp(p.data(), 6);
  const WvSpaceArgs space{.rowptr = rp, .neq = 5, .neqd = 1, .ltri = 1, .lenwk = 5100, .top = 50,
                          .start = 300001, .h = 300000, .unit = 6};
  // NEQ 5, NEQD 1: the factor from node 200000 up to 200100.
  p[0] = 200000;
  p[4] = 200100;
  EXPECT_EQ(wv_space(space), 0);
  // A factor low in the area leaves too little below it.
  p[0] = 50000;
  p[4] = 50100;
  EXPECT_EQ(wv_space(space), kv::kInsufficientWorkspace);
  EXPECT_NE(capture.take(units::kScreen).find("VITR_1153"), std::string::npos);
}

}  // namespace

namespace growth {

int calls = 0;
int64_t last_n = 0, last_keep = -1;
bool refusing = false;
bool counted(NodeList& l, int64_t n, int64_t keep) {
  ++calls;
  last_n = n;
  last_keep = keep;
  return !refusing && l.grow(n, keep);
}

}  // namespace growth

// The growth points of the lists: the size each asks for, what it keeps,
// and the status of a refused growth (both points inside a section end the
// pass with a status of their own).
TEST(WorkAreas, GrowthPoints) {
  kvtest::Capture capture{units::kScreen};
  set_node_growth(&growth::counted);
  const auto reset = [] {
    growth::calls = 0;
    growth::refusing = false;
  };
  // Record rows inside a section: by NROW nodes, keeping those in use.
  reset();
  ecode::lbwvll.release();
  ASSERT_TRUE(ecode::lbwvll.grow(10));
  ecode::llbwvll = 10;
  ecode::lenwvs = 8;
  for (int i = 1; i <= 8; ++i) ecode::lbwvll(i) = {i, 0, 0.5 * i};
  EXPECT_EQ(grow_record(5, 2, 1, false, 6), 0);  // 10 >= 8 + 2: nothing to do
  EXPECT_EQ(growth::calls, 0);
  growth::refusing = true;
  EXPECT_EQ(grow_record(5, 4, 1, false, 6), fault::kGrowSection);
  EXPECT_EQ(grow_record(5, 4, 2, false, 6), fault::kGrowRecord);
  EXPECT_EQ(ecode::llbwvll, 10);
  growth::refusing = false;
  EXPECT_EQ(grow_record(5, 4, 2, true, 6), 0);
  EXPECT_EQ(growth::last_n, 15);
  EXPECT_EQ(growth::last_keep, 8);
  EXPECT_EQ(ecode::llbwvll, 15);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(ecode::lbwvll(i).column, i);
  EXPECT_NE(capture.take(units::kScreen).find("VITR 1382 Increase LBWV "), std::string::npos);
  // At a section start: 2 NROW nodes, nothing kept, NROW heads cleared.
  reset();
  growth::refusing = true;
  EXPECT_EQ(grow_section(8, false, 6), fault::kGrowSection);
  growth::refusing = false;
  EXPECT_EQ(grow_section(8, false, 6), 0);
  EXPECT_EQ(growth::last_n, 16);
  EXPECT_EQ(growth::last_keep, 0);
  EXPECT_EQ(ecode::lenwvs, 8);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(ecode::lbwvll(i).column, 0);
  // Cross-product rows: 2 NEQ + 10.
  reset();
  ecode::xdwwll.release();
  ASSERT_TRUE(ecode::xdwwll.grow(10));
  ecode::lxdwwll = 10;
  growth::refusing = true;
  EXPECT_EQ(grow_cross(5, false, 6), fault::kGrowCross);
  growth::refusing = false;
  EXPECT_EQ(grow_cross(5, false, 6), 0);
  EXPECT_EQ(ecode::lxdwwll, 20);
  // G-inverse update rows: NEQ int(sqrt(nwv + 10)), taken again also when
  // the capacity equals it, never when it is larger.
  reset();
  linklists::cnv.release();
  ASSERT_TRUE(linklists::cnv.grow(12));
  ecode::ldggiu = 12;  // 4 int(sqrt(6 + 10)) = 16
  EXPECT_EQ(grow_ginv(4, 6, false, 6), 0);
  EXPECT_EQ(growth::calls, 1);
  EXPECT_EQ(ecode::ldggiu, 16);
  EXPECT_EQ(linklists::lencnv, 16);
  EXPECT_EQ(grow_ginv(4, 6, false, 6), 0);  // equal: again
  EXPECT_EQ(growth::calls, 2);
  EXPECT_EQ(growth::last_keep, 0);
  ecode::ldggiu = 17;
  EXPECT_EQ(grow_ginv(4, 6, false, 6), 0);  // larger: kept
  EXPECT_EQ(growth::calls, 2);
  ecode::ldggiu = 16;
  growth::refusing = true;
  EXPECT_EQ(grow_ginv(4, 6, false, 6), fault::kGrowGinv);
  EXPECT_EQ(ecode::ldggiu, 16);
  EXPECT_TRUE(kvtest::stored_containing(0, "Failed to extend LinkList DGGIU"));
  set_node_growth(nullptr);
}
