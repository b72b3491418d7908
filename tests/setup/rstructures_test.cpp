// The R side of the structure step: the default residual, old-syntax R
// lines with their checks, listing and field order, and the automatic
// AR1 x AR1 sections with their .res lines.  Start values are recomputed in
// the test from the records it stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/kvconst.h"
#include "setup/response.h"
#include "setup/rstructures.h"
#include "setup/structtables.h"
#include "tables_fixture.h"

namespace {

using namespace setuptest;
using kv::setup::Step;
namespace st = kv::setup;

// The tests place records and header counts in the shared globals, call r_structures once and read
// back the section records, the entries and the gammas. The .res unit is held in memory, so its
// lines can be compared as text.
class RStructures : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    units::attach_memory(units::kRes);
  }
  // The .res unit is emptied and detached before the base fixture is torn down, the reverse of the
  // order in SetUp, so no text passes from one test to the next.
  void TearDown() override {
    units::take_memory(units::kRes);
    units::detach_memory(units::kRes);
    TablesTest::TearDown();
  }
  // The job lines that follow the header.
  void job(const std::string& lines) {
    // The job unit stays open after this. A test that calls job() a second time must first close
    // units::kJob and call gtline_reset(), as the loops below do.
    write("job.kv", lines);
    ASSERT_EQ(units::open(units::kJob, "job.kv", {units::Form::formatted, units::Status::old}), 0);
  }
  Step run() { return st::r_structures(a_); }
  kv::StructEntry entry(int32_t k) { return st::entry(a_, k); }
  kv::SectionRecord section(int32_t s) { return st::section(a_, s); }
  static std::string res() { return units::take_memory(units::kRes); }
};

// No job file is opened here: with no sections declared the step must build its structure from the
// record count alone.
TEST_F(RStructures, WithoutAHeaderOneSectionOfAllRecords) {
  records(12);
  ASSERT_EQ(run(), Step::next);
  EXPECT_EQ(workin::nsect, 1);
  EXPECT_EQ(st::entries_used(), 1);
  EXPECT_EQ(section(1).records(), 12);
  EXPECT_EQ(section(1).first(), 1);
  EXPECT_EQ(facode::gammas(section(1).var()), 1.0);
  EXPECT_EQ(entry(1).size(), 12);
  EXPECT_EQ(entry(1).model(), 0);
  EXPECT_EQ(entry(1).npar(), 0);
  EXPECT_EQ(workin::kag, 0);

  // With weights the component is the weights.  The section variance is
  // estimated (P, from 1 as every estimated single-section variance) when
  // the response line asks for the scale to be estimated, as for a weighted
  // normal trait; otherwise it is the dispersion, fixed.
  for (const bool estimated : {true, false}) {
    SCOPED_TRACE(estimated);
    records(12);
    // The run before left nsect at 1. It goes back to 0 so that this run takes the path without a
    // header again.
    workin::nsect = 0;
    workin::ncol = 4;
    // 2.5 differs from the estimated start of 1, so the two cases cannot be mistaken for each
    // other below.
    workdp::ovdisp = 2.5;
    st::residual_scale_estimated = estimated;
    ASSERT_EQ(run(), Step::next);
    EXPECT_EQ(facode::gammas(section(1).var()), estimated ? 1.0 : 2.5);
    // Type 1 marks a parameter that is estimated, type 4 one that is held fixed.
    EXPECT_EQ(facode::rgmstr(section(1).var()), estimated ? 1 : 4);
    // A negative model number points to an external record: -1 is record 1, here the weights,
    // where 0 was the plain identity.
    EXPECT_EQ(entry(1).model(), -1);
  }
  // This flag is a global of the set-up, so it is put back for the tests that follow.
  st::residual_scale_estimated = false;
}

// The 24 records are 12 units by 2 traits, which is why the first entry has size 12 and the second
// size 2.
TEST_F(RStructures, TwoTraitsWithoutAHeaderGetIdentityTimesUs) {
  records(24);
  facode::ntr = facode::ntrt = 2;
  const double cov[3] = {4.0, 1.5, 9.0};
  // The trait covariances are placed where the step looks for its US start values, as a lower
  // triangle by rows: (1,1) = 4, (2,1) = 1.5, (2,2) = 9.
  for (int i = 0; i < 3; ++i) a_.xk(kLai + 1 + i) = cov[i];
  ASSERT_EQ(run(), Step::next);
  EXPECT_EQ(st::entries_used(), 2);
  EXPECT_EQ(entry(1).size(), 12);
  const kv::StructEntry us = entry(2);
  EXPECT_EQ(us.size(), 2);
  EXPECT_EQ(us.model(), 9);
  EXPECT_EQ(us.npar(), 3);
  for (int i = 0; i < 3; ++i) {
    // The factor is the single-precision 0.33f widened to double. A plain 0.33 differs in the
    // later digits and would fail this exact comparison. The starts are about 1.32, 0.495 and
    // 2.97.
    EXPECT_EQ(facode::gammas(us.first() + i), double(0.33f) * cov[i]);
    EXPECT_EQ(facode::rgmstr(us.first() + i), 1);
  }
  EXPECT_TRUE(contains(listing(), " Assuming I x US, variance structure for Residual\n"));

  // A threshold model of three levels: a fixed identity, nothing listed.
  records(36);
  workin::nsect = 0;
  facode::ntr = facode::ntrt = 3;
  workin::thrlevels = 3;
  ASSERT_EQ(run(), Step::next);
  const kv::StructEntry t = entry(2);
  // The lower triangle of a 3 x 3 identity by rows: 1, then 0 1, then 0 0 1, which makes 3 * 4 / 2
  // = 6 values.
  const double want[6] = {1, 0, 1, 0, 0, 1};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(facode::gammas(t.first() + i), want[i]) << i;
    EXPECT_EQ(facode::rgmstr(t.first() + i), 4);
  }
  // This relies on listing() handing over only what was written since its last call; the first run
  // did write an "Assuming" line.
  EXPECT_FALSE(contains(listing(), "Assuming"));
}

TEST_F(RStructures, LinesThatDoNotFitTheAnalysisStop) {
  struct Case {
    int32_t traits, nspat;
    const char* lines;
    std::vector<std::string> expect;
    const char* errtxt;
  };
  // A structure line gives size, source field, model and start values. In the first case the sizes
  // fit (12 x 2 = 24 records) but DIAG is not US. The next two differ from a valid line only in
  // the source, -2 or 9. The last fails on its dimension count, so it needs no lines.
  const Case cases[] = {
      {2, 2, "12 0 ID\n2 0 DIAG 1 1\n",
       {"  The Residual variance structure specified is not I x US!",
        "  The Multivariate Structure assumes  I x US  R structure",
        "  Set the !ASUV qualifier to use any other R structure.",
        "  You probably also need  mv  in your model and  !S2==1  in your R structures"},
       " REQUIRE !ASUV qualifier for this R structure"},
      {1, 1, "12 -2 AR1 0.1\n", {}, "Invalid SOURCE in R structure definition"},
      {1, 1, "12 9 AR1 0.1\n", {}, "Invalid SOURCE in R structure definition"},
      {1, 6, "", {}, "R structures may have at most 5 dimensions"},
  };
  for (const Case& c : cases) {
    records(12 * c.traits);
    facode::ntr = facode::ntrt = c.traits;
    workin::nsect = 1;
    workin::nspat = c.nspat;
    job(c.lines);
    EXPECT_EQ(run(), Step::error_exit) << c.lines;
    const std::string out = listing();
    for (const std::string& line : c.expect) EXPECT_TRUE(contains(out, line + "\n")) << out;
    EXPECT_EQ(std::string(workch::errtxt.trimmed()), c.errtxt) << out;
    // The next case opens the same unit with new lines, so the unit is closed and the line reader
    // reset first.
    units::close(units::kJob);
    gtline_reset();
  }
}

TEST_F(RStructures, SectionsMustAddUpToTheRecords) {
  struct Case {
    const char* lines;
    const char* screen_line;
    bool mv_advice;
  };
  // 5 + 5 = 10 falls short of the 12 records and 8 + 8 = 16 exceeds them. Only the second gets the
  // advice on mv, since there the structures ask for cells that the data do not hold.
  const Case cases[] = {
      {"5 0 ID\n5 0 ID\n", " Error structures imply      10 data cells but the data has      12", false},
      {"8 0 ID\n8 0 ID\n", " R structures imply       8 +      8 records: only      12 exist", true},
  };
  for (const Case& c : cases) {
    records(12);
    for (int32_t r = 1; r <= 12; ++r) store(r, {double(r), 0, 0, 0});
    workin::nsect = 2;
    workin::nspat = 1;
    job(c.lines);
    EXPECT_EQ(run(), Step::error_exit);
    const std::string scr = screen();
    EXPECT_TRUE(contains(scr, std::string(c.screen_line) + "\n")) << scr;
    EXPECT_EQ(contains(scr, " Maybe you need to include 'mv' in the model"), c.mv_advice) << scr;
    units::close(units::kJob);
    gtline_reset();
  }
}

TEST_F(RStructures, SectionVariancesStartFromTheirOwnRecords) {
  // Two sections of six records; responses 0 are left out of the sums.
  const double y[12] = {3, 5, 0, 8, 2, 6, 10, 12, 9, 0, 15, 11};
  records(12);
  for (int32_t r = 1; r <= 12; ++r) store(r, {y[r - 1], 0, 0, 0});
  workdp::ybar = 6.0;
  workin::nsect = 2;
  workin::nspat = 1;
  job("6 0 ID\n6 0 ID\n");
  ASSERT_EQ(run(), Step::next);
  for (int32_t s = 1; s <= 2; ++s) {
    double s1 = 0, s2 = 0;
    int n = 0;
    for (int32_t r = 6 * (s - 1); r < 6 * s; ++r) {
      // The test is on the raw response, not on its deviation from ybar: the 6 in section 1 has
      // deviation 0 but still counts in n.
      if (y[r] == 0) continue;
      s1 += y[r] - 6.0;
      s2 += (y[r] - 6.0) * (y[r] - 6.0);
      ++n;
    }
    // Section 1 keeps 3, 5, 8, 2, 6: s1 = -6, s2 = 30, n = 5, so 0.4 * (30 - 7.2) / 5 = 1.824.
    // Section 2 has s1 = 27, s2 = 167, n = 5 and gives 1.696. The divisor is n, not n - 1.
    EXPECT_DOUBLE_EQ(facode::gammas(section(s).var()), double(0.4f) * (s2 - s1 * s1 / n) / n) << s;
  }
  const std::string out = listing();
  EXPECT_TRUE(contains(out, "       6 units in section   1; initial variance")) << out;

  // A section whose responses are all 0 or missing has nothing to start from.
  records(12);
  // Section 1 gets the usable responses 2 to 7; in section 2 zeros and missing values alternate,
  // so both kinds of unusable response are covered and only section 2 can cause the stop.
  for (int32_t r = 1; r <= 12; ++r) store(r, {r <= 6 ? 1.0 + r : (r % 2 ? 0.0 : kv::kMissing), 0, 0, 0});
  workin::nsect = 2;
  workin::nspat = 1;
  units::close(units::kJob);
  gtline_reset();
  job("6 0 ID\n6 0 ID\n");
  EXPECT_EQ(run(), Step::error_exit);
}

TEST_F(RStructures, RowsAndColumnsFromTheRecordsPutTheSectionInFieldOrder) {
  // A 3 x 4 trial stored column by column: record k holds row (k-1)%3+1,
  // column (k-1)/3+1 in fields 2 and 3.
  records(12);
  for (int32_t k = 1; k <= 12; ++k) store(k, {1.0 * k, double((k - 1) % 3 + 1), double((k - 1) / 3 + 1), 0});
  workin::nsect = 1;
  workin::nspat = 2;
  // The second number on each line is the field that holds the coordinate: field 2 for the 3 rows,
  // field 3 for the 4 columns. With both given, the step can sort the records itself.
  job("3 2 AR1 0.3\n4 3 AR1 0.2\n");
  ASSERT_EQ(run(), Step::next);
  EXPECT_EQ(section(1).records(), 12);
  EXPECT_EQ(entry(1).model(), 1);
  EXPECT_EQ(entry(2).size(), 4);
  // Row-major position (r, c) holds record (c-1)*3 + r.
  for (int32_t r = 1; r <= 3; ++r)
    for (int32_t c = 1; c <= 4; ++c) EXPECT_EQ(map((r - 1) * 4 + c), 1000 + (c - 1) * 3 + r);
  const std::string out = listing();
  EXPECT_TRUE(contains(out, "      3 AR          [  2:  2]     0.3000\n")) << out;
  EXPECT_TRUE(contains(out, "      4 AR          [  3:  3]     0.2000\n")) << out;
}

TEST_F(RStructures, ASecondDimensionWithoutASourceKeepsTheFileOrder) {
  records(12);
  // Field 2 runs 1 1 1 1 2 2 2 2 3 3 3 3, so the records already lie as 4 within 3, the order the
  // listing says it assumes.
  for (int32_t k = 1; k <= 12; ++k) store(k, {1.0, double((k - 1) / 4 + 1), 0, 0});
  workin::nsect = 1;
  workin::nspat = 2;
  // Source 0 on the second line names no field. One source alone cannot order the section, so the
  // step warns and leaves the map as it was.
  job("3 2 AR1 0.3\n4 0 AR1 0.2\n");
  ASSERT_EQ(run(), Step::next);
  const std::string out = listing();
  EXPECT_TRUE(contains(out, " Warning: Incomplete sorting request!\n")) << out;
  EXPECT_TRUE(contains(out, "          Sorting of records will not be performed. Line: 4 0 AR1 0.2")) << out;
  EXPECT_TRUE(contains(out, "      12 analysis records assumed pre-sorted    4 within 3\n")) << out;
  for (int32_t i = 1; i <= 12; ++i) EXPECT_EQ(map(i), 1000 + i);
}

TEST_F(RStructures, WeightsAndNestingMakeExternalRecords) {
  // Weights: section 1 uses record 1, section 2 a record of its own whose
  // weights follow the 6 of section 1.
  records(12);
  for (int32_t r = 1; r <= 12; ++r) store(r, {1.0 + r, 0, 0, 1.0});
  workin::ncol = 4;
  workdp::kwt = 500;
  workin::nsect = 2;
  workin::nspat = 1;
  job("6 0 ID\n6 0 ID\n");
  ASSERT_EQ(run(), Step::next);
  EXPECT_EQ(entry(1).model(), -1);
  EXPECT_EQ(kv::ExtRecord(kvr_constants::lcainv, 1).size(), 6);
  EXPECT_EQ(entry(2).model(), -2);
  const kv::ExtRecord w(kvr_constants::lcainv, 2);
  EXPECT_EQ(w.size(), 6);
  EXPECT_EQ(w.form(), 8);
  // The weights start after word kwt = 500. Section 1 takes words 501 to 506, so those of section
  // 2 begin at 507.
  EXPECT_EQ(w.first(), 6 + 500 + 1);
  EXPECT_EQ(st::record_name(2).trimmed(), st::record_name(1).trimmed());

  // A component nested in field 3: a "Nested R" record for the close-out.
  units::close(units::kJob);
  gtline_reset();
  // The external records are cleared and the count set to 1, so that the nested component must
  // take record 2; ncol = 0 then turns the weights off.
  kvr_constants::lcainv.fill(0);
  workin::nainv = 1;
  workin::ncol = 0;
  records(12);
  workin::nsect = 2;
  workin::nspat = 1;
  alphacommon::factor(3) = "block";
  job("6 0 AR1 0.2 !N 3\n6 0 ID\n");
  ASSERT_EQ(run(), Step::next);
  ASSERT_EQ(workin::nainv, 2);
  const kv::ExtRecord r(kvr_constants::lcainv, 2);
  EXPECT_EQ(r.form(), 10);
  EXPECT_EQ(r.size(), 6);
  // For a nested component this slot holds the number of the nesting field, 3 from "!N 3", and not
  // the position of stored values as it does for weights.
  EXPECT_EQ(r.first(), 3);
  EXPECT_EQ(r.index(), 0);
  EXPECT_EQ(r.groupsdf(), workin::kstruc + 1);
  EXPECT_EQ(std::string(st::record_name(2).trimmed()), "Nested R");
  EXPECT_TRUE(contains(listing(), "          Direct Sum structure nested in block\n"));
}

// Here no job lines are written: with autoar set, the structures come from the row and column
// fields of the records.
class Automatic : public RStructures {
 protected:
  // A rows x cols field; fields 1 row, 2 column, 3 yield, 4 section.
  void field(int32_t rows, int32_t cols, int32_t skip_row = 0, int32_t skip_col = 0) {
    // Cells are listed column by column, the opposite of the row-major order the step must
    // produce. A skipped cell leaves no record, so the count drops to rows * cols - 1.
    std::vector<std::pair<int32_t, int32_t>> cells;
    for (int32_t c = 1; c <= cols; ++c)
      for (int32_t r = 1; r <= rows; ++r)
        if (!(r == skip_row && c == skip_col)) cells.push_back({r, c});
    records(int32_t(cells.size()));
    for (size_t k = 0; k < cells.size(); ++k)
      store(int32_t(k + 1), {double(cells[k].first), double(cells[k].second), 1.0 + k % 7, 0});
    workin::nsect = 1;
    workin::nspat = 2;
    workin::rowfac = 1;
    workin::colfac = 2;
    workin::nycol = 3;
    worklg::autoar = true;
  }
};

TEST_F(Automatic, AFullFieldGetsAr1TimesAr1) {
  field(10, 12);
  ASSERT_EQ(run(), Step::next);
  EXPECT_EQ(workin::nstruc, 2);
  EXPECT_EQ(section(1).records(), 120);
  EXPECT_EQ(facode::gammas(section(1).var()), 1.0);
  for (int32_t k = 1; k <= 2; ++k) {
    EXPECT_EQ(entry(k).model(), 1);
    EXPECT_EQ(entry(k).npar(), 1);
    EXPECT_EQ(facode::gammas(entry(k).first()), double(0.1f));
    EXPECT_EQ(facode::rgmstr(entry(k).first()), 3);
    EXPECT_EQ(st::parameter_types(a_)(entry(k).first()), 3);
  }
  EXPECT_EQ(entry(1).size(), 10);
  EXPECT_EQ(entry(2).size(), 12);
  EXPECT_EQ(workdp::stepsz, 0.1);
  EXPECT_FALSE(contains(listing(), "units in section"));
  // The lines have the same form as job lines: size, source field, model, start value. The section
  // variance stands on the first line of the section only.
  EXPECT_EQ(res(), "  10   1 AR1 0.1 !S2=    1.0000   #Section  1\n  12   2 AR1 0.1\n");
  // The records were stored column by column; the map is row-major now.
  for (int32_t r = 1; r <= 10; ++r)
    for (int32_t c = 1; c <= 12; ++c) EXPECT_EQ(map((r - 1) * 12 + c), 1000 + (c - 1) * 10 + r);
}

TEST_F(Automatic, AShortDimensionIsAnIdentity) {
  field(10, 1);
  // With idlev at 1 the single column becomes an identity without a parameter, while the 10 rows
  // keep their AR1.
  workin::idlev = 1;
  ASSERT_EQ(run(), Step::next);
  EXPECT_EQ(entry(2).model(), 0);
  EXPECT_EQ(entry(2).npar(), 0);
  EXPECT_EQ(res(), "  10   1 AR1 0.1 !S2=    1.0000   #Section  1\n   1   2 ID\n");
}

TEST_F(Automatic, AMissingCellStopsTheJob) {
  // Leaving out row 3, column 5 gives 119 records for 120 cells; the step must both report the
  // count and name the cell.
  field(10, 12, 3, 5);
  EXPECT_EQ(run(), Step::error_exit);
  const std::string out = listing();
  EXPECT_TRUE(contains(out, " Error: Found  119 records in Section   1 when expecting  120\n")) << out;
  EXPECT_TRUE(contains(out, " Error: Coordinates     3     5 missing from section   1\n")) << out;
  EXPECT_EQ(std::string(workch::errtxt.trimmed()), " Sorting data by !Section !Row and !Column");
}

TEST_F(Automatic, SectionsStartFromTheResponseVarianceAndForeignCodesStop) {
  // Two sections of 2 x 3 in fields 4; the section variance starts at
  // 0.33 (S2 - S1^2/n)/n over all responses.
  records(12);
  double s1 = 0, s2 = 0;
  for (int32_t k = 1; k <= 12; ++k) {
    const double y = 2.0 + (k * 5) % 11;
    s1 += y;
    s2 += y * y;
    // The operators work from left to right. For k = 8 the row is 7 % 6 / 3 + 1 = 1, the column 7
    // % 3 + 1 = 2 and the section 7 / 6 + 1 = 2.
    store(k, {double((k - 1) % 6 / 3 + 1), double((k - 1) % 3 + 1), y, double((k - 1) / 6 + 1)});
  }
  workin::nsect = 2;
  workin::nspat = 2;
  workin::section = 4;
  workin::rowfac = 1;
  workin::colfac = 2;
  workin::nycol = 3;
  worklg::autoar = true;
  ASSERT_EQ(run(), Step::next);
  // The responses lie between 2 and 12, so none is left out. Here s1 = 84 and s2 = 698, giving
  // 0.33 * (698 - 588) / 12 = 3.025, the same start for both sections.
  const double O = double(0.33f) * (s2 - s1 * s1 / 12) / 12;
  for (int32_t s = 1; s <= 2; ++s) {
    EXPECT_DOUBLE_EQ(facode::gammas(section(s).var()), O);
    // Each section has two entries, rows and columns, so section 2 begins at entry 3.
    EXPECT_EQ(section(s).first(), 2 * s - 1);
    EXPECT_EQ(section(s).records(), 6);
  }
  EXPECT_TRUE(contains(listing(), "    2 x   3 units in section   2; initial variance"));

  // A record coded for section 3 of two.
  store(7, {1, 1, 5.0, 3});
  workin::nsect = 2;
  EXPECT_EQ(run(), Step::error_exit);
  EXPECT_TRUE(contains(listing(), " Warning: Unexpected section number    3 at record     7\n"));
}

}  // namespace

namespace {

// The model term list that a RESIDUAL line would leave behind is built by hand, so the step can be
// tested without reading a model.
class Residual : public RStructures {
 protected:
  // RESIDUAL units: one term, the units of the records.
  void units_term(int32_t mrow, int32_t nrow) {
    // mrow is the number of records the RESIDUAL model implies and nrow the number in the data;
    // the tests set them apart or equal.
    workin::mrow = mrow;
    workin::nrow = nrow;
    facode::nfact = 1;
    facode::inter(1, 1) = -9;
    facode::inter(2, 1) = facode::inter(3, 1) = facode::inter(4, 1) = 0;
    facode::flevel(1) = -9;
    facode::nlev(1) = 0;
    alphacommon::factor(1) = "units";
    workdp::rcov = 300;
    // xik counts integers, two to each word of xk, so word 300 covers integers 599 and 600. The
    // 300 here must agree with rcov.
    a_.xik(2 * 300 - 1) = 1;  // list: its length word, the count, the term
    a_.xik(2 * 300) = 1;
    a_.xik(2 * 300 + 1) = 1;
    workin::nsect = 1;
    workin::nspat = 1;
  }
};

TEST_F(Residual, ARecordCountOtherThanTheDataStops) {
  units_term(500, 498);
  EXPECT_EQ(run(), Step::error_exit);
  EXPECT_TRUE(contains(listing(), " Error: There are 498 data records but RESIDUAL model implies 500 data records.\n"));
  EXPECT_EQ(std::string(workch::errtxt.trimmed()), "RESIDUAL structure does not match records in data");

  // The same term with equal counts must pass, which shows that the count alone caused the stop
  // above.
  units_term(500, 500);
  ASSERT_EQ(run(), Step::next);
  EXPECT_EQ(st::entries_used(), 1);
  EXPECT_EQ(section(1).records(), 500);
}

TEST_F(Residual, TwoTraitsWithoutUsFallBackToOneAndNeedMv) {
  // The 1000 records are 500 units by 2 traits, while the term implies only 500 and has no US part
  // for the traits.
  units_term(500, 1000);
  facode::ntr = facode::ntrt = 2;
  EXPECT_EQ(run(), Step::error_exit);
  const std::string out = listing();
  EXPECT_TRUE(contains(out, " Notice: !ASUV must be set since the multivariate residual is not units.us(Trait).\n"))
      << out;
  EXPECT_TRUE(contains(out, "          Include mv in the model if there are any missing values in the data.\n"));
  // The fall-back changes the global ntr itself, from 2 to 1, and the change remains after the
  // error exit.
  EXPECT_EQ(facode::ntr, 1);
  EXPECT_EQ(std::string(workch::errtxt.trimmed()),
            "Missing values in the data are not accommodated in the model specified");
}

}  // namespace
