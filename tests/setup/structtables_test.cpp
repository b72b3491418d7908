// The structure tables: the reserve and the checked append, the crossing of
// a relationship matrix with another factor, and the close-out (overflow,
// external-matrix records, parameter types, nested coding, distance
// coordinates, OWN space, the count and step lines, scaled start values).
// Tables are built in the test; expected values are worked by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/kvconst.h"
#include "foundation/optslots.h"
#include "setup/structtables.h"
#include "tables_fixture.h"

namespace {

using namespace setuptest;
using kv::setup::Step;
namespace st = kv::setup;

class Tables : public TablesTest {
 protected:
  // The layout of a univariate job of n records with nfactp model terms.
  void lay(int32_t n, int32_t nfactp = 0) {
    records(n);
    workin::nfactp = nfactp;
    facode::nfact = std::max(nfactp, 1);
    ASSERT_EQ(st::layout_tables(a_, st::random_terms_with_scale(), 0), 0);
  }
  kv::ExtRecord ext(int32_t k) { return kv::ExtRecord(kvr_constants::lcainv, k); }
  Step closeout() { return st::structure_closeout(a_); }
};

TEST_F(Tables, TheAppendStopsAtTheReserveAndLeavesTheSectionsAlone) {
  lay(12);
  // No sections on the header: one section of one dimension.
  EXPECT_EQ(workin::nsect, 1);
  EXPECT_EQ(workin::nspat, 1);
  EXPECT_EQ(workin::nstruc, 3 * 1 + 1 * 1 + 5);
  st::section(a_, 1).records() = 12;
  st::section(a_, 1).var() = 7;
  st::section(a_, 1).first() = 1;
  for (int32_t k = 1; k <= workin::nstruc; ++k) {
    ASSERT_EQ(st::append_entry(a_), k);
    st::entry(a_, k).size() = -1;  // every word written
    for (int w = 0; w < 16; ++w) st::entry(a_, k).data()[w] = -1;
  }
  EXPECT_EQ(st::append_entry(a_), 0);
  EXPECT_EQ(std::string(workch::errtxt.trimmed()), "Overflow structure table");
  EXPECT_EQ(st::section(a_, 1).records(), 12);
  EXPECT_EQ(st::section(a_, 1).var(), 7);
  EXPECT_EQ(st::section(a_, 1).first(), 1);
}

TEST_F(Tables, TheCloseOutCountsTheEntriesUsedAndWritesTheLines) {
  struct Case {
    double step;
    const char* line;  // nullptr: no step line
    int64_t g_inverse;  // the option slot on entry
    int32_t rinv, ginv;
  };
  const Case cases[] = {{10.0, " Initial updates will be shrunk by factor    0.100 SC", 0, 1, 1},
                        {kv::sp(0.316f), " Initial updates will be shrunk by factor    0.316", 2, 4, 3},
                        {1.0, nullptr, 0, 1, 1}};
  for (const Case& c : cases) {
    lay(12);
    ASSERT_GT(st::append_entry(a_), 0);
    ASSERT_GT(st::append_entry(a_), 0);
    workin::neq = workin::neqd = 6;
    workdp::stepsz = c.step;
    workdp::aiopt(optslot::kGInverse) = c.g_inverse;
    ASSERT_EQ(closeout(), Step::next);
    EXPECT_EQ(workin::nstruc, 2);
    const std::string out = listing();
    EXPECT_TRUE(contains(out, " Forming        5 equations:     5 dense.\n")) << out;
    EXPECT_TRUE(contains(screen(), " Forming        5 equations:     5 dense."));
    if (c.line != nullptr)
      EXPECT_TRUE(contains(out, std::string(c.line) + "\n")) << out;
    else
      EXPECT_FALSE(contains(out, "shrunk")) << out;
    EXPECT_EQ(workin::rinvflag, c.rinv);
    EXPECT_EQ(workin::ginvflag, c.ginv);
  }
}

TEST_F(Tables, ParameterTypesAndEquatedParameters) {
  lay(12, 2);
  facode::gammas(1) = 0.0;  // a fixed term: no type
  facode::gammas(2) = 0.5;
  workin::ngamma = 4;
  smllcm::equalgam(2) = 7;
  smllcm::equalgam(4) = 7;
  st::section(a_, 1).var() = 3;
  ASSERT_EQ(closeout(), Step::next);
  const kv::IntView types = st::parameter_types(a_);
  // One section and one trait: G by default; the section variance is V.
  EXPECT_EQ(types(1), 0);
  EXPECT_EQ(types(2), 2);
  EXPECT_EQ(types(3), 1);
  EXPECT_EQ(types(4), 2);
  EXPECT_EQ(a_.xik(workin::kgeq + 4), 2);
  EXPECT_EQ(a_.xik(workin::kgeq + 2), 0);
  EXPECT_EQ(workdp::lxbase, (workin::kgeq + 4 + 3) / 2);
}

TEST_F(Tables, TheHundredAndFirstExternalRecordStops) {
  lay(12);
  const int32_t n = st::append_entry(a_);
  st::entry(a_, n).model() = 7;
  st::entry(a_, n).size() = 2;
  workin::nainv = 100;
  EXPECT_EQ(closeout(), Step::error_exit);
  EXPECT_EQ(std::string(workch::errtxt.trimmed()), " Out of space for Special Structures");
  EXPECT_EQ(workin::nainv, 100);
}

TEST_F(Tables, AnOwnComponentReservesItsMatrixAndDerivatives) {
  lay(12);
  st::append_entry(a_);
  const int32_t n = st::append_entry(a_);
  st::entry(a_, n).model() = 7;
  st::entry(a_, n).size() = 4;
  st::entry(a_, n).npar() = 2;
  ASSERT_EQ(closeout(), Step::next);
  ASSERT_EQ(workin::nainv, 2);
  EXPECT_EQ(ext(2).form(), 7000 + n);
  EXPECT_EQ(ext(2).size(), 4);
  EXPECT_EQ(std::string(st::record_name(2).trimmed()), "OWN");
  const int64_t L = ext(2).first() - 1;
  EXPECT_EQ(ext(2).index(), 2 * L - 1);
  EXPECT_EQ(a_.xik(2 * L - 1), 1);
  EXPECT_EQ(a_.xik(2 * L), 1);
  // 1 + 10 * (2 + 1) reals.
  EXPECT_EQ(workdp::lxbase - L, 31);
}

TEST_F(Tables, NestedCodingPairsEachRecordWithTheStartOfItsRun) {
  lay(6);
  const int32_t n = st::append_entry(a_);
  st::entry(a_, n).size() = 6;
  const double values[] = {5, 5, 7, 7, 7, 9};
  for (int32_t r = 1; r <= 6; ++r) store(r, {0, 0, values[r - 1], 0});
  workin::nainv = 2;
  ext(2).size() = 6;
  ext(2).form() = 10;
  ext(2).first() = 3;  // the nesting field
  ext(2).index() = 0;  // no records before
  ext(2).groupsdf() = workin::kstruc + 1;
  ASSERT_EQ(closeout(), Step::next);
  EXPECT_EQ(st::entry(a_, n).qval(), -2);
  const int64_t list = ext(2).index();
  const int32_t want[6][2] = {{5, 1}, {5, 1}, {7, 3}, {7, 3}, {7, 3}, {9, 6}};
  for (int32_t j = 0; j < 6; ++j) {
    EXPECT_EQ(a_.xik(list + 2 * j), want[j][0]) << j;
    EXPECT_EQ(a_.xik(list + 2 * j + 1), want[j][1]) << j;
  }
  EXPECT_EQ(ext(2).first(), 0);  // word 7 is 0: no level list
}

TEST_F(Tables, DistancesOnAJobLineMustMatchTheSize) {
  lay(12);
  const int32_t n = st::append_entry(a_);
  st::entry(a_, n).model() = 6;
  st::entry(a_, n).size() = 5;
  st::entry(a_, n).option() = 1;
  write("job.kv", "1 2 3 4\n");
  ASSERT_EQ(units::open(units::kJob, "job.kv", {units::Form::formatted, units::Status::old}), 0);
  EXPECT_EQ(closeout(), Step::error_exit);
  const std::string out = listing();
  EXPECT_TRUE(contains(out, " Expected ") && contains(out, " 5 distances but ") && contains(out, " 4 were read."))
      << out << "|" << workch::errtxt.trimmed() << "|" << screen();
  EXPECT_EQ(std::string(workch::errtxt.trimmed()), "Read POWER model distances");

  // In the model-term form the coordinates are 1 .. q and nothing is read.
  lay(12);
  const int32_t m = st::append_entry(a_);
  st::entry(a_, m).model() = 6;
  st::entry(a_, m).size() = 5;
  workdp::rcov = 77;
  workin::nainv = 1;
  ASSERT_EQ(closeout(), Step::next);
  const int64_t at = ext(2).first();
  for (int32_t i = 1; i <= 5; ++i) EXPECT_EQ(a_.xk(at + i - 1), i);
  EXPECT_EQ(st::entry(a_, m).coordpos(), at);
  EXPECT_EQ(std::string(st::record_name(2).trimmed()), "Spatial");
}

TEST_F(Tables, DistinctPointsFromTwoColumns) {
  // Four points, three records at each, given point by point.
  const double pts[4][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};
  std::vector<double> c;
  for (const auto& p : pts)
    for (int r = 0; r < 3; ++r) c.insert(c.end(), {p[0], p[1]});
  std::vector<int32_t> counts(4);
  ASSERT_EQ(st::aidpow(kv::RealView(c.data(), 24), 2, 4, 12, kv::IntView(counts.data(), 4)), 0);
  EXPECT_EQ(counts, (std::vector<int32_t>{3, 3, 3, 3}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(c[size_t(2 * i)], pts[i][0]);
    EXPECT_EQ(c[size_t(2 * i + 1)], pts[i][1]);
  }
  EXPECT_EQ(listing(), "");

  // Point after point in turn: a new point turns up inside a block.
  std::vector<double> d;
  for (int r = 0; r < 3; ++r)
    for (const auto& p : pts) d.insert(d.end(), {p[0], p[1]});
  EXPECT_EQ(st::aidpow(kv::RealView(d.data(), 24), 2, 4, 12, kv::IntView(counts.data(), 4)), 1);
  const std::string out = listing();
  EXPECT_TRUE(contains(out, " Error sorting X[,Y] values for Spatial structure")) << out;
  EXPECT_TRUE(contains(out, "        Expected to find 3 repeats of 4 coordinates.")) << out;
}

TEST_F(Tables, CoordinatesFromTheRecordsOfAPowerComponent) {
  lay(6);
  const int32_t n = st::append_entry(a_);
  kv::StructEntry e = st::entry(a_, n);
  e.model() = 6;
  e.size() = 3;
  e.option() = 1;
  e.coord() = 203;  // columns 2 (x) and 3 (y)
  // Three points, two records at each, point by point.
  const double xy[3][2] = {{0, 0}, {0, 5}, {4, 0}};
  for (int32_t r = 1; r <= 6; ++r) store(r, {1.5, xy[(r - 1) / 2][0], xy[(r - 1) / 2][1], 0});
  ASSERT_EQ(closeout(), Step::next);
  ASSERT_EQ(ext(2).form(), 6000 + n);
  const int64_t at = ext(2).first();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a_.xk(at + 2 * i), xy[i][0]);
    EXPECT_EQ(a_.xk(at + 2 * i + 1), xy[i][1]);
  }
  const kv::SpatialRecord h{a_.xik, ext(2).index()};
  EXPECT_EQ(h.family(), 1);
  EXPECT_EQ(h.dims(), 2);
  EXPECT_EQ(e.qval(), -2);
  // Nothing after the coordinates is handed out again.
  EXPECT_GT(workdp::lxbase, at + 2 * 3 - 1);
}

TEST_F(Tables, ASubSectionOfAPowerComponentCollectsItsRecordsAgain) {
  lay(6);
  const int32_t n = st::append_entry(a_);
  kv::StructEntry e = st::entry(a_, n);
  e.model() = 6;
  e.size() = 3;
  e.option() = 1;
  e.coord() = 203;
  // Column 4 is the sub-section factor: 7 on the first two records, 9 on
  // the others.
  const double xy[3][2] = {{0, 0}, {0, 5}, {4, 0}};
  for (int32_t r = 1; r <= 6; ++r) store(r, {1.5, xy[(r - 1) / 2][0], xy[(r - 1) / 2][1], r <= 2 ? 7.0 : 9.0});
  ASSERT_EQ(closeout(), Step::next);
  // The sub-section factor named after the close-out.
  e.qval() = 4;
  const int64_t L = workdp::lxbase;
  ASSERT_EQ(st::distance_subsection(a_, n), 0) << workch::errtxt.trimmed();
  const kv::SpatialRecord h{a_.xik, ext(2).index()};
  EXPECT_EQ(ext(2).index(), 2 * L - 1);
  EXPECT_EQ(h.cache(), 4);
  EXPECT_EQ(e.qval(), -2);
  // One (level, run) pair per record, after the 4-integer header.
  const int32_t pairs[6][2] = {{7, 1}, {7, 1}, {9, 2}, {9, 2}, {9, 2}, {9, 2}};
  for (int m = 0; m < 6; ++m) {
    EXPECT_EQ(a_.xik(2 * L + 3 + 2 * m), pairs[m][0]) << m;
    EXPECT_EQ(a_.xik(2 * L + 4 + 2 * m), pairs[m][1]) << m;
  }
  // The coordinates again, after room for the pairs; two groups leave room
  // for their point-block table.
  const int64_t at = ext(2).first();
  EXPECT_EQ(at, L + 6 + 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a_.xk(at + 2 * i), xy[i][0]);
    EXPECT_EQ(a_.xk(at + 2 * i + 1), xy[i][1]);
  }
  EXPECT_GT(ext(2).groupsdf(), 2 * (at + 5));
  EXPECT_GT(workdp::lxbase, at + 2 * 3 - 1);

  // Coordinates that do not come from the records have no levels to note.
  e.coord() = 0;
  e.qval() = 4;
  EXPECT_EQ(st::distance_subsection(a_, n), 1);
  EXPECT_EQ(std::string(workch::errtxt.trimmed()), "!SUBSECTION needs distance coordinates from data columns");
}

TEST_F(Tables, ARelationshipMatrixCrossedWithTheOtherFactor) {
  struct Case {
    int32_t first_levels, second_levels;
    bool crossed;
    bool relationship_first;
  };
  // The equations run with the first factor fastest and the first entry is
  // the slowest component: the second factor's entry comes first.
  const Case cases[] = {{50, 3, true, false}, {3, 50, true, true}, {10, 15, false, false}};
  for (const Case& c : cases) {
    lay(12, 2);
    facode::nfact = 8;
    const int32_t t = 8;  // the term: factors 5 and 6
    facode::nlev(t) = 0;
    facode::inter(1, t) = 5;
    facode::inter(2, t) = 6;
    facode::inter(3, t) = c.first_levels;
    facode::inter(4, t) = c.second_levels;
    alphacommon::factor(t) = "animal.site";
    smllcm::rlevel(2) = 150;
    workin::nainv = 2;
    ext(2).size() = 50;
    ASSERT_EQ(st::relationship_crossing(a_, 2, t, 1), 0);
    const kv::IntView types = st::factor_types(a_);
    if (!c.crossed) {
      EXPECT_EQ(types(2), 2);
      EXPECT_EQ(st::entries_used(), 0);
      zkverror("", units::kListing);
      EXPECT_TRUE(contains(listing(), "Check IDV structure is correct for animal.site"));
      continue;
    }
    ASSERT_EQ(st::entries_used(), 2);
    EXPECT_EQ(types(2), 20001);
    const kv::StructEntry rel = st::entry(a_, c.relationship_first ? 1 : 2);
    const kv::StructEntry id = st::entry(a_, c.relationship_first ? 2 : 1);
    EXPECT_EQ(rel.size(), 50);
    EXPECT_EQ(rel.model(), -2);
    EXPECT_EQ(rel.npar(), 0);
    EXPECT_EQ(rel.cterm(), c.relationship_first ? 6 : 5);
    EXPECT_EQ(id.size(), 3);
    EXPECT_EQ(id.npar(), 1);
    EXPECT_EQ(id.model(), 0);
    EXPECT_EQ(id.first(), 2);
    EXPECT_EQ(id.cterm(), c.relationship_first ? 5 : 6);
    EXPECT_EQ(id.sterm(), t);
  }
}

TEST_F(Tables, OnlyTheSinglePrecisionTenthIsScaled) {
  lay(12, 3);
  workin::varscale = 1;
  a_.xk(kLai + 1) = 4.0;  // response variance
  facode::gammas(1) = kv::sp(0.1f);
  facode::gammas(2) = 0.1;
  facode::gammas(3) = 0.2;
  ASSERT_EQ(closeout(), Step::next);
  EXPECT_EQ(facode::gammas(1), kv::sp(0.1f) * 4.0);
  EXPECT_EQ(facode::gammas(2), 0.1);
  EXPECT_EQ(facode::gammas(3), 0.2);
}

}  // namespace
