// The residual analyses of the cycle: how each section is handed to the
// residual check (section codes by cycle, one column per trait or all
// values as one trait, the list switch), and that the check of a section
// sees that section's residuals and the fitted values the report printed,
// against the check run directly on matrices built here.
#include "analysis/residual_checks.h"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

#include "analysis/iteration_pass.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/istar8.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/kvconst.h"
#include "foundation/modelcodes.h"
#include "foundation/records.h"
#include "graphics/auto2d.h"
#include "graphics/polarvariogram.h"
#include "graphics/reschk.h"
#include "graphics/varres.h"
#include "support/capture.h"

namespace units = kv::units;
using kv::analysis::section_check;

// The expected code is the bare section number in cycle 1 of a job without cycles. Otherwise the
// cycle number stands in front of it: 10 * 2 + 2 = 22 for section 2 in cycle 2. With ten sections
// it moves up a digit, 100 * 1 + 3 = 103, so that cycle and section stay apart.
TEST(ResidualChecks, HowEachSectionIsChecked) {
  struct Case {
    const char* what;
    int32_t s, nsect, rows, nspat, ntr, ntrt, icycle;
    bool cycles;
    int32_t code, traits, records;
    bool list;
  };
  // Where values are split by trait, records is rows / traits: 40 / 2 = 20 and 48 / 12 = 4.
  // Thirteen traits fall back to one column, so its 52 rows count as 52 records. The list is off
  // in the rows with nspat 2, but on in the !ASUV row with nspat 3.
  const Case cases[] = {
      {"one trait, one dimension", 1, 1, 40, 1, 1, 1, 1, false, 1, 1, 40, true},
      {"one trait on a grid: the spatial check lists", 1, 1, 40, 2, 1, 1, 1, false, 1, 1, 40, false},
      {"second cycle of a job without cycles", 2, 3, 12, 1, 1, 1, 2, false, 22, 1, 12, true},
      {"cycles, ten sections", 3, 10, 12, 1, 1, 1, 1, true, 103, 1, 12, true},
      {"cycles, first cycle", 1, 1, 12, 1, 1, 1, 1, true, 11, 1, 12, true},
      {"two responses as one trait (!ASUV)", 1, 1, 40, 3, 1, 2, 1, false, 1, 2, 20, true},
      {"twelve traits, a column each", 1, 1, 48, 1, 12, 12, 1, false, 1, 12, 4, true},
      {"thirteen traits, one column", 1, 1, 52, 1, 13, 13, 1, false, 1, 1, 52, true},
      {"two traits on a grid of one trait", 1, 1, 40, 2, 1, 2, 1, false, 1, 1, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kv::analysis::SectionCheck k = section_check(c.s, c.nsect, c.rows, c.nspat, c.ntr, c.ntrt, c.icycle, c.cycles);
    EXPECT_EQ(k.code, c.code);
    EXPECT_EQ(k.traits, c.traits);
    EXPECT_EQ(k.records, c.records);
    EXPECT_EQ(k.list, c.list);
  }
}

namespace {

// Two sections of a two-trait residual: 6 and 4 records, trait fastest.
class TwoSections : public ::testing::Test {
 protected:
  // kRows is the two sections together, 12 + 8 values; kLstruc is the stride between structure
  // entries in xi.
  static constexpr int32_t kRows = 20, kLstruc = 16;
  std::vector<double> x;
  std::vector<int32_t> xi;
  kv::analysis::CycleArgs args;

  // The parameters are process-wide variables, so each one set here has to fit the layout of x and
  // xi: structure entries from xi[0], section records from xi[100], residuals from x[50].
  void SetUp() override {
    x.assign(200, 0.0);
    xi.assign(200, 0);
    workin::nrow = kRows;
    workin::nsect = 2;
    workin::nspat = 1;
    workin::kstruc = 0;
    workin::lstruc = kLstruc;
    workin::nstruc = 2;
    workin::ksect = 100;
    facode::ntr = facode::ntrt = 2;
    facode::icycle = 1;
    // With both at 0 and icycle at 1 the section code is just s, which is what the direct calls in
    // the test pass to reschk.
    facode::ncycle = workin::redo = 0;  // a job without cycles
    worklg::resan = false;
    for (int s = 1; s <= 2; ++s) {
      kv::StructEntry e(kv::IntView(xi.data(), 200), s, kLstruc);
      e.size() = s == 1 ? 12 : 8;
      e.model() = vmodel::kIdentity;
      kv::SectionRecord sr(kv::IntView(xi.data() + 100, 100), s);
      sr.records() = s == 1 ? 12 : 8;
      // Section s starts at structure s, whose size equals the number of values in the section.
      sr.first() = s;
    }
    // A zero-based offset: residual i sits at x[50 + i - 1].
    istar8::lres = 50;
    args.xk = kv::RealView(x.data(), 200);
    args.xik = kv::IntView(xi.data(), 200);
  }
  // Later tests in the same program read the same variables, so they go back to zero. The fitted
  // values came from a vector local to the test body, which is gone by now, hence the empty view.
  void TearDown() override {
    workin::nrow = workin::nsect = workin::nspat = workin::kstruc = workin::lstruc = workin::nstruc = 0;
    workin::ksect = 0;
    facode::ntr = facode::ntrt = facode::icycle = 0;
    istar8::lres = 0;
    kv::analysis::keep_fitted_values(kv::RealView());
  }
};

}  // namespace

TEST_F(TwoSections, EachSectionIsCheckedOnItsOwnResidualsAndFittedValues) {
  // Residual of row i: a pattern with some large values; fitted 10 + i;
  // row 3 without a value.
  std::vector<double> res(kRows), fitted(kRows), extra(kRows, 0.0);
  // Three columns of kRows follow each other in x: residuals at 50..69, then 70..89 and 90..109.
  // Row 9 gets the outlier: (0 - 1) * 0.5 * 9 + 25 = 20.5, while rows 1, 4, 7 and so on are 0.
  for (int i = 1; i <= kRows; ++i) {
    res[size_t(i - 1)] = (i % 3 - 1) * 0.5 * i + (i == 9 ? 25.0 : 0.0);
    fitted[size_t(i - 1)] = 10.0 + i;
    x[size_t(50 + i - 1)] = res[size_t(i - 1)];
    x[size_t(50 + kRows + i - 1)] = 100.0 + i;  // R-inverse residuals
    x[size_t(50 + 2 * kRows + i - 1)] = 200.0 + i;
  }
  res[2] = fitted[2] = kv::kMissing;
  // The loop has already copied row 3 into x, so the missing value must be set there as well as in
  // res.
  x[52] = kv::kMissing;
  kv::analysis::keep_fitted_values(kv::RealView(fitted.data(), kRows));

  kvtest::Capture cap{units::kRes, units::kListing, units::kScreen};
  EXPECT_EQ(kv::analysis::residual_analyses(args), 0);
  // Taken before the direct calls below capture the same units, so got holds the text of the
  // cycle's own run alone.
  const std::string got = cap.take(units::kRes);

  // The same checks on the sections cut out here: rows 1-12 and 13-20, two
  // columns each.
  std::string want;
  for (int s = 1; s <= 2; ++s) {
    // A zero-based start: section 2 covers indices 12..19, which are rows 13-20.
    const size_t from = s == 1 ? 0 : 12, rows = s == 1 ? 12 : 8;
    std::vector<double> r(res.begin() + long(from), res.begin() + long(from + rows));
    std::vector<double> f(fitted.begin() + long(from), fitted.begin() + long(from + rows));
    std::vector<double> e1(rows), e2(rows), work(1702, 0.0);
    for (size_t i = 0; i < rows; ++i) {
      // The numbering runs on across the sections, so section 2 starts at 113 and 213; a wrong
      // section offset would bring in other values.
      e1[i] = 100.0 + double(from + i + 1);
      e2[i] = 200.0 + double(from + i + 1);
    }
    kvtest::Capture direct{units::kRes, units::kListing, units::kScreen};
    // Half the rows are records because there are two traits: 6 by 2, then 4 by 2. The list is
    // switched on, as section_check expects for a section with nspat 1.
    reschk(s, kv::RealView(r.data(), long(rows)), kv::RealView(e1.data(), long(rows)),
           kv::RealView(e2.data(), long(rows)), kv::RealView(f.data(), long(rows)), int32_t(rows / 2), 2,
           kv::RealView(work.data(), 1702), units::kRes, false, true, kv::kMissing, false, 0);
    want += direct.take(units::kRes);
  }
  EXPECT_EQ(got, want);
  // Equal texts could both be empty; this makes sure that the second trait was really reported.
  EXPECT_NE(got.find("RvE_2"), std::string::npos) << got;
}

// A 3 x 4 grid section under an AR1 x AR1 residual, with !SPA: the
// covariance matrices (the fitted AR row read from the structure handles
// of the last pass, in the work area from workdp::lxbase), the residual
// check without its list, then the spatial diagnostics with the section's
// scale; the same as the three routines called directly.
TEST(GridSection, CovariancesCheckAndSpatialDiagnosticsInOrder) {
  std::vector<double> x(2000, 0.0);
  std::vector<int32_t> xi(200, 0);
  workin::nrow = 12;
  workin::nsect = 1;
  workin::nspat = 2;
  workin::kstruc = 0;
  workin::lstruc = 16;
  workin::nstruc = 2;
  workin::ksect = 100;
  workin::nedf = 10;
  facode::ntr = facode::ntrt = 1;
  facode::icycle = 1;
  facode::ncycle = workin::redo = 0;
  worklg::resan = false;
  worklg::spatial = true;
  workdp::sigma2 = 4.0;
  // Unlike lres, this is a one-based position: W(1) is x[499], so W(1001) is x[1499].
  workdp::lxbase = 500;
  // The two orders multiply to the 12 rows of the section, and nspat 2 makes it a grid.
  for (int s = 1; s <= 2; ++s) {
    kv::StructEntry e(kv::IntView(xi.data(), 200), s, 16);
    e.size() = s == 1 ? 3 : 4;
    e.model() = 1;  // AR
  }
  kv::SectionRecord sr(kv::IntView(xi.data() + 100, 100), 1);
  sr.records() = 12;
  sr.first() = 1;
  sr.var() = 1;
  istar8::lres = 50;
  // Row 1 is 0.3 * (5 - 3) = 0.6; row 6 is 0.3 * (2 - 3) + 2 = 1.7.
  for (int i = 1; i <= 12; ++i) x[size_t(50 + i - 1)] = 0.3 * ((5 * i) % 7 - 3) + (i == 6 ? 2.0 : 0.0);
  // The AR row for correlation 0.4: 1, 0.4, 0.16, 0.064, one value for each of the four levels of
  // the second structure.
  for (int k = 0; k < 4; ++k) x[size_t(500 + 1001 - 2 + k)] = std::pow(0.4, k);  // W(1001..1004)
  std::vector<int64_t> handles(12, 0);
  // Only the second handle is filled: a matrix of kind 2 at W(1001) and an inverse of kind 3 at
  // W(1005), just after the four values of the row. The first handle stays zero.
  kv::MatrixHandle(kv::Int64View(handles.data(), 12), 2).set(2, 0, 1001, 3, 0, 1005);
  // This global view points into a vector local to the test, so it has to be cleared before the
  // test returns.
  kv::analysis::last_structure_handles = kv::Int64View(handles.data(), 12);
  kv::analysis::CycleArgs args;
  args.xk = kv::RealView(x.data(), 2000);
  args.xik = kv::IntView(xi.data(), 200);

  kvtest::Capture cap{units::kRes, units::kListing, units::kScreen};
  EXPECT_EQ(kv::analysis::residual_analyses(args), 0);
  const std::string got = cap.take(units::kRes);

  std::vector<double> r(x.begin() + 50, x.begin() + 62);
  // The direct call names the same AR row by hand: kind 2 at position 1001 of a store that begins
  // at W(1), which is x[499].
  kv::graphics::VarresArgs v;
  v.section = 1;
  v.resid = kv::RealView(r.data(), 12);
  v.d1 = 3;
  v.d2 = 4;
  v.fitted_code = 2;
  v.fitted_pos = 1001;
  v.model = 1;
  v.store = kv::RealView(x.data() + 499, 1501);
  v.nedf = 10;
  v.label = "Residuals   ";
  varres(v);
  // No fitted values are kept in this test, so the direct check gets a column of missing values in
  // their place.
  std::vector<double> f(12, kv::kMissing), e(12, 0.0), work(1701, 0.0);
  // The columns at x[62] and x[74] follow the 12 residuals and were left at zero. The second
  // switch after the unit is the list, off here because the section is a grid.
  reschk(1, kv::RealView(r.data(), 12), kv::RealView(x.data() + 62, 12), kv::RealView(x.data() + 74, 12),
         kv::RealView(f.data(), 12), 12, 1, kv::RealView(work.data(), 1701), units::kRes, false, false, kv::kMissing,
         false, 0);
  // Passed by address, and equal to the sigma2 set above.
  double variance = 4.0;
  kv::graphics::Auto2dArgs g;
  g.section = 1;
  g.resid = kv::RealView(r.data(), 12);
  g.variance = &variance;
  g.nr = 3;
  g.nc = 4;
  g.nedf = 10;
  g.label = "Residuals";
  auto2d(g);
  // This second take must return only what was written since the first. The texts are compared
  // whole, so the order varres, reschk, auto2d is tested too.
  EXPECT_EQ(got, cap.take(units::kRes));
  EXPECT_NE(got.find(" Spatial diagnostic statistics of Residuals                   3    4"), std::string::npos) << got;
  EXPECT_NE(got.find("  Fitted Covariance/Variance matrix of Residuals    is "), std::string::npos) << got;

  // EXPECT failures do not leave the test, so this clean-up is reached even then; an ASSERT above
  // it would skip it.
  kv::analysis::last_structure_handles = kv::Int64View();
  workin::nrow = workin::nsect = workin::nspat = workin::kstruc = workin::lstruc = workin::nstruc = 0;
  workin::ksect = workin::nedf = 0;
  facode::ntr = facode::ntrt = facode::icycle = 0;
  worklg::spatial = false;
  workdp::sigma2 = 0;
  workdp::lxbase = 0;
  istar8::lres = 0;
}

// A distance-based section whose coordinates are registered (record 3,
// kind 6000 + 1, two coordinates per point): the polar variogram of its
// residuals, and no residual check.
TEST(DistanceSection, PolarVariogramOfTheResiduals) {
  std::vector<double> x(400, 0.0);
  std::vector<int32_t> xi(400, 0);
  workin::nrow = 4;
  workin::nsect = 1;
  workin::nspat = 1;
  workin::kstruc = 0;
  workin::lstruc = 16;
  workin::nstruc = 1;
  workin::ksect = 100;
  workin::nainv = 3;
  workin::vgsectors = 8;
  facode::ntr = facode::ntrt = 1;
  worklg::resan = false;
  kv::StructEntry e(kv::IntView(xi.data(), 400), 1, 16);
  e.size() = 4;
  e.model() = vmodel::kDistance;
  kv::SectionRecord sr(kv::IntView(xi.data() + 100, 100), 1);
  sr.records() = 4;
  sr.first() = 1;
  // The record below is written into this shared table, so its former state is kept and put back
  // at the end.
  const kv::ExtRecord::Table saved = kvr_constants::lcainv;
  kv::ExtRecord r(kvr_constants::lcainv, 3);
  r.size() = 4;
  r.form() = 6001;
  // One-based: the eight coordinates start at x[300]. The index 200 leads to the spatial record in
  // xi that holds the number of dimensions.
  r.first() = 301;
  r.index() = 200;
  kv::SpatialRecord{kv::IntView(xi.data(), 400), 200}.dims() = 2;
  // Stored point by point: (0,0), (1,0), (0,1), (2,2).
  const double xy[8] = {0, 0, 1, 0, 0, 1, 2, 2};
  for (int k = 0; k < 8; ++k) x[size_t(300 + k)] = xy[k];
  istar8::lres = 50;
  const double res[4] = {1, -1, 0.5, 2};
  for (int k = 0; k < 4; ++k) x[size_t(50 + k)] = res[k];
  kv::analysis::CycleArgs args;
  args.xk = kv::RealView(x.data(), 400);
  args.xik = kv::IntView(xi.data(), 400);
  args.x = args.xk;  // the analysis works from word 1 of the workspace here
  args.xi = args.xik;

  kvtest::Capture cap{units::kRes, units::kListing, units::kScreen};
  EXPECT_EQ(kv::analysis::residual_analyses(args), 0);
  const std::string got = cap.take(units::kRes);
  std::vector<double> c(xy, xy + 8), v(res, res + 4);
  // The expected text comes from spatvg on separate copies of the coordinates and residuals, with
  // the sector count set in vgsectors.
  kv::graphics::SpatvgArgs s;
  s.section = 1;
  s.coords = kv::RealView(c.data(), 8);
  s.points = 4;
  s.dims = 2;
  s.values = kv::RealView(v.data(), 4);
  s.sectors = 8;
  spatvg(s);
  EXPECT_EQ(got, cap.take(units::kRes));
  EXPECT_NE(got.find(" Spatial variogram for section   1\n"), std::string::npos) << got;
  // The absence of this heading shows that the ordinary residual check was left out for the
  // section.
  EXPECT_EQ(got.find("Plot of Residuals"), std::string::npos) << got;

  kvr_constants::lcainv = saved;
  workin::nrow = workin::nsect = workin::nspat = workin::kstruc = workin::lstruc = workin::nstruc = 0;
  workin::ksect = workin::nainv = workin::vgsectors = 0;
  facode::ntr = facode::ntrt = 0;
  istar8::lres = 0;
}
