// G-inverse assembly on its own: each term's block of the area against the
// dense G^-1 it should hold.
#include "mme/ginverse.h"

#include <gtest/gtest.h>

#include "assembly_fixture.h"
#include "foundation/messages.h"

namespace {

using asmfix::Area;
using asmfix::OneTerm;
using asmfix::Tables;
using kvref::Mat;

Mat term_block(const Area& area, int n) {
  const Mat d = area.dense();
  std::vector<int> idx;
  for (int e = 2; e <= 1 + n; ++e) idx.push_back(e);
  return kvref::select(d, idx, idx);
}

TEST(GInverse, SingleParameterAndSubModels) {
  OneTerm o(4);
  o.t.gammas = {2.0, 0.0};
  const StructRows src = o.t.source();
  {
    Area area(5, 1, 400);
    XxgArgs g = o.args(area, src, 1);
    zkvxxg(g);
    EXPECT_EQ(g.ifault, 0);
    EXPECT_EQ(kvref::maxabs_diff(term_block(area, 4), Mat::identity(4, 0.5)), 0.0);
  }
  for (auto [code, submodel] :
       {std::pair{2, 0}, std::pair{1, 3}}) {  // zero variance, other sub-model
    Area area(5, 1, 400);
    XxgArgs g = o.args(area, src, code, submodel);
    zkvxxg(g);
    EXPECT_EQ(area.a.lx, 4);
    EXPECT_EQ(kvref::maxabs(term_block(area, 4)), 0.0);
  }
}

// More levels than the relationship matrix (the extra levels unrelated),
// for the sparse, packed and diagonal storage kinds.
TEST(GInverse, RelationshipSmallerThanTerm) {
  kvref::Rng rng(3);
  const Mat a = kvref::relationship(kvref::random_pedigree(5, 2, 4));
  const Mat ai = kvref::inverse_spd(a);
  for (int64_t kind : {7, 9, 8}) {
    OneTerm o(7);
    const int32_t k = o.t.add_relationship(ai, kind);
    const int32_t s = o.t.add_struct(7, -k, 1, 1);
    o.t.set_scalar(s, 2.0);
    const StructRows src = o.t.source();
    Area area(8, 1, 800);
    XxgArgs g = o.args(area, src, 10000 + s);
    zkvxxg(g);
    ASSERT_EQ(g.ifault, 0);
    Mat want(7, 7);
    for (int i = 1; i <= 5; ++i)
      for (int j = 1; j <= 5; ++j) want(i, j) = (kind == 8 && i != j) ? 0.0 : ai(i, j) / 2.0;
    want(6, 6) = want(7, 7) = 0.5;
    EXPECT_LT(kvref::maxabs_diff(term_block(area, 7), want), 1e-15) << "kind " << kind;
  }
}

// A level of the leading factor without variance: its equations become null
// rows (head column -1, next -2).
TEST(GInverse, EmptyLeadingRowMakesNullEquations) {
  OneTerm o(6);
  const int32_t s = o.t.add_struct(3, 8);
  o.t.add_struct(2, 0);
  const int64_t pos = o.t.store({0.5, kv::kMissing, 0.25});
  o.t.handle(s).inverse().kind() = 8;
  o.t.handle(s).inverse().position() = pos;
  const StructRows src = o.t.source();
  Area area(7, 1, 400);
  XxgArgs g = o.args(area, src, 20000 + s);
  zkvxxg(g);
  ASSERT_EQ(g.ifault, 0);
  for (int e : {4, 5}) {
    EXPECT_EQ(area.a.pairs(1, e - 1), -1);
    EXPECT_EQ(area.a.pairs(2, e - 1), -2);
  }
  const Mat b = term_block(area, 6);
  EXPECT_EQ(b(1, 1), 0.5);
  EXPECT_EQ(b(2, 2), 0.5);
  EXPECT_EQ(b(5, 5), 0.25);
}

// A zero diagonal of a genomic matrix on an equation with data warns in the
// first iteration only.
TEST(GInverse, ZeroGenomicDiagonalWarnsWithData) {
  Mat k = Mat::identity(3);
  k(2, 2) = 0.0;
  for (int nit : {1, 2}) {
    for (bool data : {true, false}) {
      OneTerm o(3);
      const int32_t rec = o.t.add_relationship(k, 9);
      const int32_t s = o.t.add_struct(3, -rec, 1, 1);
      o.t.set_scalar(s, 1.0);
      const StructRows src = o.t.source();
      Area area(4, 1, 400);
      if (data) zkvlld(area.a.nodes, area.a.pairs, area.a.lx, 2, 3, 4.0);  // equation 3 has data
      zkvcormsg("", 0);
      XxgArgs g = o.args(area, src, 10000 + s);
      g.nit = nit;
      zkvxxg(g);
      // Store severities: 3 Warning, 4 Error.
      EXPECT_EQ(zkverrlev(4), 0);
      EXPECT_EQ(zkverrlev(3), nit == 1 && data ? 1 : 0) << nit << data;
    }
  }
  zkvcormsg("", 0);
}

}  // namespace
