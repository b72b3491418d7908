// The RESIDUAL statement and R structures: the residual-term list, scale
// modes, section order and the acceptance checks; sections, their variances
// and factors; records checked against the sections and put in row and
// column order (fetched back through the design-row index); the section
// listing.  Expected sections, orders and parameters are worked by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/faultcodes.h"
#include "support/capture.h"
#include "varstruct/residual.h"
#include "varstruct/smtext.h"

namespace {

using Rec = std::vector<double>;  // y, row, col (, site)

// Fixture for the stages a statement goes through: get() parses the text into list, set() turns
// the list into sections, records and parameters, and sort() orders data records against them.
// Results stay in the members and global blocks, so each stage sees what the one before it left.
class ResidualTest : public vstest::StructTest {
 protected:
  void SetUp() override {
    StructTest::SetUp();
    smtext();
    // The filler -7 differs from the zero of an unused word, so a count that getrcov failed to
    // write does not look plausible.
    list.assign(200, -7);
    sections.assign(30, 0);
    // Equal rcov and kyxz mean that nothing stands in the workspace for the R structure yet. A
    // one-term statement moves kyxz from 10 to 12; tests that want a second statement accepted set
    // it back to rcov.
    workdp::rcov = 10;
    workdp::kyxz = 10;
    workdp::kwtskey = 0;
    workdp::ovdisp = 1.0;
    workin::ifault = 0;
    workin::section = workin::rowfac = workin::colfac = 0;
    workin::idlev = 0;
    workin::infile = kv::units::kJob;
    workin::mrow = workin::nrow = 20;
    facode::debug = false;
    y = add_field("y", 1);
    row = add_field("row", 4);
    col = add_field("col", 5);
    site = add_field("site", 2);
    blk = add_field("blk", 3);
  }
  void TearDown() override {
    workin::section = workin::rowfac = workin::colfac = 0;
    StructTest::TearDown();
  }
  // Made anew on each call, since tests assign and resize the vectors and an older view could
  // point at released storage.
  kv::IntView lst() { return kv::IntView(list.data(), static_cast<int64_t>(list.size())); }
  kv::IntView sect() {
    return kv::IntView(sections.data(), static_cast<int64_t>(sections.size()));
  }
  void get(const std::string& text) {
    jptest::set_line(text);
    getrcov(lst());
  }
  int32_t set() {
    // The arguments start from their defaults but live in a member, because setrcov also reports
    // through them: sa.total is read afterwards.
    sa = SetrcovArgs();
    sa.sections = sect();
    sa.table = tab();
    sa.list = lst();
    sa.par = par.v();
    sa.datamat = dm();
    return setrcov(sa);
  }
  std::vector<std::string> terms() {
    std::vector<std::string> out;
    // list[1] is the number of terms and the terms follow, so term i is list[i + 1]. An entry may
    // be negative; its sign is dropped before it serves as a factor number.
    for (int32_t i = 1; i <= list[1]; ++i)
      out.emplace_back(alphacommon::factor(std::abs(list[size_t(i + 1)])).trimmed());
    return out;
  }
  // Sorts the records through a fetch from the vector; rows(i) starts as
  // the first design row of record i.
  int32_t sort(const std::vector<Rec>& recs, int32_t ntrt = 1, size_t work = 1000) {
    facode::ntrt = ntrt;
    workin::mrow = static_cast<int32_t>(recs.size());
    // Each record owns ntrt consecutive design rows: 20 records with two traits need 40 entries in
    // rows, but 20 in sorted.
    workin::nrow = workin::mrow * ntrt;
    rows.resize(size_t(workin::nrow));
    std::iota(rows.begin(), rows.end(), 1);
    workspace.assign(work, 0.0);
    sorted.assign(recs.size(), 0);
    SortrcovArgs s;
    s.work = kv::RealView(workspace.data(), static_cast<int64_t>(work));
    s.rows = kv::IntView(rows.data(), static_cast<int64_t>(rows.size()));
    s.sections = sect();
    s.table = tab();
    s.par = par.v();
    s.buffer_words = 4;
    // Record numbers and buffer positions count from 1, the vectors from 0, so the y of record r
    // lands in buf(1). recs is captured by reference and must outlive the call.
    s.fetch = [&recs](int32_t r, kv::RealView buf) {
      for (size_t j = 0; j < recs[size_t(r - 1)].size(); ++j)
        buf(static_cast<int64_t>(j + 1)) = recs[size_t(r - 1)][j];
    };
    s.order = kv::IntView(sorted.data(), static_cast<int64_t>(sorted.size()));
    return sortrcov(s);
  }
  // A 4 x 5 grid (rows 1..4, columns 1..5) in shuffled order.
  static std::vector<Rec> grid(int32_t nr = 4, int32_t nc = 5, double site = 1) {
    std::vector<Rec> g;
    for (int32_t r = 1; r <= nr; ++r)
      for (int32_t c = 1; c <= nc; ++c) g.push_back({double(100 * r + c), double(r), double(c), site});
    // The seed is fixed, but std::shuffle may order differently in another standard library. A
    // record is therefore recognised by its y, 100 * row + column, and not by its place.
    std::mt19937 rng(7);
    std::shuffle(g.begin(), g.end(), rng);
    return g;
  }
  // The field number of a data field, as !ROWFAC and setstr give it.
  static int32_t colnum(int32_t t) { return facode::inter(3, t) + 1; }

  std::vector<int32_t> list, sections, rows, sorted;
  std::vector<double> workspace;
  SetrcovArgs sa;
  int32_t y = 0, row = 0, col = 0, site = 0, blk = 0;
};

TEST_F(ResidualTest, UnitsAloneIsOneSectionOfAllRecords) {
  kvtest::Capture cap;
  get("residual units");
  ASSERT_EQ(workin::ifault, 0);
  EXPECT_EQ(list[0], 3);
  EXPECT_EQ(list[1], 1);
  EXPECT_EQ(terms(), std::vector<std::string>{"units"});
  EXPECT_EQ(workin::nspat, 1);
  EXPECT_EQ(workin::nsect, 1);
  EXPECT_EQ(workdp::kyxz, 12);
  ASSERT_EQ(set(), 0);
  EXPECT_EQ(rsect::size(sect(), 1), 20);
  EXPECT_EQ(rsect::var(sect(), 1), 1);
  EXPECT_EQ(rsect::first(sect(), 1), 1);
  EXPECT_EQ(sa.total, 20);
  EXPECT_EQ(par.value(1), 1.0);
  EXPECT_EQ(par.code[0], 1);
  EXPECT_EQ(facode::flevel(std::abs(list[2])), 20);
  EXPECT_TRUE(kvtest::stored_messages().empty());
}

// Until setrcov knows the number of records, -9 holds the place of the size of units and runs
// through the products: -9 x 2 = -18 and 3 x -18 = -54. With 20 records the inner interaction must
// be redone first, 20 x 2 = 40, and then the outer, 3 x 40 = 120.
TEST_F(ResidualTest, RecordSizesOfUnitsInteractions) {
  const int32_t u = term("units");
  facode::flevel(u) = -9;
  const int32_t us = interaction(u, site);   // units.site: -9 x 2
  const int32_t bs = interaction(blk, us);   // blk.units.site
  facode::flevel(us) = -18;
  facode::inter(3, us) = -9;
  facode::inter(4, us) = 2;
  facode::flevel(bs) = -54;
  facode::inter(3, bs) = 3;
  facode::inter(4, bs) = -18;
  // The list is made without getrcov, so nsect and nspat are set by hand too. The assignment
  // shrinks the vector to three words, hence the resize.
  list = {3, 1, u};
  list.resize(100, 0);
  workin::nsect = 1;
  workin::nspat = 1;
  set();
  EXPECT_EQ(facode::flevel(u), 20);
  EXPECT_EQ(facode::flevel(us), 40);
  EXPECT_EQ(facode::inter(3, us), 20);
  EXPECT_EQ(facode::flevel(bs), 120);
  EXPECT_EQ(facode::inter(4, bs), 40);
}

// In !FIX !GAM the later qualifier wins. The plain statement starts from 2, a value that no
// qualifier here gives, to show that it leaves varscale alone.
TEST_F(ResidualTest, ScaleModes) {
  struct Case {
    const char* line;
    int32_t start, varscale;
  };
  const Case cases[] = {
      {"residual units !FIX", 0, 1},  {"residual units !SIG", 0, 1},
      {"residual units !S2=1", 0, 1}, {"residual units !VAR", 0, 1},
      {"residual units !GAM", 0, -1}, {"residual units !FIX !GAM", 0, -1},
      {"residual units !VAR 0", 0, 0}, {"residual units", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    workdp::kyxz = workdp::rcov;
    workin::varscale = c.start;
    get(c.line);
    EXPECT_EQ(workin::varscale, c.varscale);
    EXPECT_EQ(workin::ifault, 0);
  }
}

TEST_F(ResidualTest, SigmaAndGammaNotices) {
  kvtest::Capture cap;
  get("residual idv(units)");
  EXPECT_EQ(workin::varscale, 0);
  const auto msgs = kvtest::stored_messages();
  // Counted, not just looked for, so that a repeated notice fails too.
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [](const kvtest::StoredMessage& m) {
                            return m.text == "Specify !SIGMAP to allow the Sigma parameterization";
                          }),
            1);

  zkverror("", 0);
  // idh(row) has a variance for each row, so the gamma scale is refused: varscale becomes 1
  // instead of -1.
  workdp::kyxz = workdp::rcov;
  get("residual idh(row) !GAM");
  EXPECT_EQ(workin::varscale, 1);
  EXPECT_EQ(cap.take(),
            " Notice: Gamma Scale cannot be used when there are multiple error variances.\n");
}

// Sections of one factor are put in level order, so levels 2, 1 come back as 1, 2. Terms on two
// different factors share no level order; they stay as written and a notice is printed.
TEST_F(ResidualTest, AtSectionsInLevelOrderAndTheirChecks) {
  kvtest::Capture cap;
  get("residual at(site,2).units at(site,1).units");
  EXPECT_EQ(terms(), (std::vector<std::string>{"at(site,1).units", "at(site,2).units"}));
  EXPECT_EQ(workin::nspat, 1);
  EXPECT_EQ(workin::nsect, 2);
  EXPECT_EQ(cap.take(), "");
  EXPECT_TRUE(kvtest::stored_messages().empty());

  workdp::kyxz = workdp::rcov;
  get("residual at(site,2).units at(blk,1).units");
  EXPECT_EQ(terms(), (std::vector<std::string>{"at(site,2).units", "at(blk,1).units"}));
  EXPECT_EQ(cap.take(), " Notice: Failed to verify order of sections\n");

  // A second statement once the R structures stand beyond the list.
  const std::vector<int32_t> before = list;
  // Moving kyxz past the list makes the R structure count as defined. The list must then stay as
  // it is, because the structures lie behind it and a new list could run into them.
  workdp::kyxz += 5;
  const int64_t kyxz = workdp::kyxz;
  get("residual units");
  EXPECT_EQ(list, before);
  EXPECT_EQ(workdp::kyxz, kyxz);
  EXPECT_EQ(cap.take(), " Warning: This RESIDUAL statement: residual units\n"
                        "          is ignored because the R structure is already defined.\n");
}

// With nspat 2 from ar1(row).ar1(col), units is the term refused and the two-way term is not
// named. A plain row is unacceptable in itself and stores the mixing message as well.
TEST_F(ResidualTest, UnacceptableAndMixedTerms) {
  kvtest::Capture cap;
  get("residual row");
  EXPECT_TRUE(kvtest::stored(0, "Unacceptable RESIDUAL term row"));
  EXPECT_TRUE(kvtest::stored(0, "You may not mix 1-way and 2-way R structures."));
  EXPECT_TRUE(kvtest::stored(0, "row not permitted"));

  zkverror("", 0);
  workdp::kyxz = workdp::rcov;
  get("residual ar1(row).ar1(col) units");
  EXPECT_EQ(workin::nspat, 2);
  EXPECT_FALSE(kvtest::stored(0, "Unacceptable RESIDUAL term"));
  EXPECT_TRUE(kvtest::stored(0, "You may not mix 1-way and 2-way R structures."));
  EXPECT_TRUE(kvtest::stored(0, "units not permitted"));
  EXPECT_FALSE(kvtest::stored(0, "ar1(row).ar1(col) not permitted"));
}

// getrcov accepts both statements, and setrcov returns 0 although it finds the disagreement, so a
// caller has to look at the stored messages. In the second half the section factor is blk while
// the terms name site.
TEST_F(ResidualTest, SectionsDisagreeingInComponentsOrFactors) {
  kvtest::Capture cap;
  get("residual at(site,1).ar1(row).ar1(col) at(site,2).ar1(row)");
  ASSERT_EQ(workin::ifault, 0);
  ASSERT_EQ(set(), 0);
  EXPECT_TRUE(kvtest::stored_starting(0, "R structures inconsistent: at(site,2).ar1(row)"));

  zkverror("", 0);
  par = vstest::Pars();
  workdp::kyxz = workdp::rcov;
  workin::section = colnum(blk);
  get("residual at(site,1).ar1(row).ar1(col) at(site,2).ar1(row).ar1(col)");
  ASSERT_EQ(set(), 0);
  EXPECT_TRUE(kvtest::stored(0, "!SECTION confusion: blk != site"));
}

// Three traits for 20 records give 60 design rows. The parameters of the mthr(Trait) record are
// expected to be 0, and the 0.5 fillers in the data matrix would show if they were copied instead.
TEST_F(ResidualTest, MultinomialNeedsTheUsRecord) {
  kvtest::Capture cap;
  facode::ntrt = 3;
  facode::ntr = 3;
  workin::nrow = 60;
  workin::distbn = 9;
  datamat.assign(7, 0.5);
  datamat.push_back(starte_const::kSentinel);
  get("residual units.mthr(Trait)");
  ASSERT_EQ(workin::ifault, 0);
  ASSERT_EQ(set(), 0);
  EXPECT_EQ(rec(1).model(), -1);
  EXPECT_EQ(rec(2).model(), 9);
  for (int32_t i = rec(2).first(); i < rec(2).first() + rec(2).npar(); ++i)
    EXPECT_EQ(par.value(i), 0.0);
  EXPECT_FALSE(kvtest::stored_starting(0, "For multinomial"));

  par = vstest::Pars();
  workdp::kyxz = workdp::rcov;
  get("residual units");
  set();
  EXPECT_TRUE(kvtest::stored(0, "For multinomial write \"residual units.mthr(Trait)\""));
}

// Under the sigma scale the section variance is fixed at the dispersion and
// the unstructured trait matrix carries the scale: its parameters stay free.
// The scale comes either from the responses (varscale 1 before the
// statement) or from the US component itself (!ASUV: keep 1, varscale 0).
TEST_F(ResidualTest, SigmaScaleFixesTheSectionVarianceOnly) {
  struct Case {
    const char* what;
    int32_t keep, varscale;
  };
  const Case cases[] = {{"scale from the responses", 0, 1}, {"scale from the US component", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::Capture cap;
    par = vstest::Pars();
    workdp::kyxz = workdp::rcov;
    facode::ntrt = 2;
    facode::ntr = 2;
    workin::nrow = 40;
    workin::keep = c.keep;
    workin::varscale = c.varscale;
    workdp::ovdisp = 1.0;
    // A symmetric 2 x 2 matrix has 2 * 3 / 2 = 3 elements, so three start values precede the
    // sentinel.
    datamat = {0.5, 0.1, 0.3, starte_const::kSentinel};
    facode::flevel(term("Trait")) = 2;  // as the response set-up leaves it
    get("residual units.us(Trait)");
    ASSERT_EQ(workin::ifault, 0);
    ASSERT_EQ(set(), 0);
    EXPECT_EQ(workin::varscale, 1);
    // Parameter numbers count from 1, so the code of parameter l is at l - 1. Code 4 means fixed,
    // code 1 free.
    const int32_t l = rsect::var(sect(), 1);
    EXPECT_EQ(par.value(l), 1.0);
    EXPECT_EQ(par.code[size_t(l - 1)], 4);
    ASSERT_EQ(workin::nspat, 2);
    EXPECT_EQ(rec(2).model(), 9);
    ASSERT_EQ(rec(2).npar(), 3);
    for (int32_t i = rec(2).first(); i < rec(2).first() + 3; ++i) {
      EXPECT_EQ(par.code[size_t(i - 1)], 1) << "parameter " << i;
      EXPECT_GT(std::abs(par.value(i)), 0.0) << "parameter " << i;
    }
  }
}

// The same with the scale asked for on the statement: the variance of
// ar1v(row) and both correlations are estimated.
TEST_F(ResidualTest, SigmaScaleLeavesTheStructureParametersFree) {
  kvtest::Capture cap;
  get("residual ar1v(row).ar1(col) !SIGMAP");
  ASSERT_EQ(workin::ifault, 0);
  ASSERT_EQ(workin::varscale, 1);
  ASSERT_EQ(set(), 0);
  const int32_t l = rsect::var(sect(), 1);
  EXPECT_EQ(par.code[size_t(l - 1)], 4);
  ASSERT_EQ(rec(1).npar(), 2);
  ASSERT_EQ(rec(2).npar(), 1);
  // Four in all: the fixed section variance, two for ar1v(row), which has a variance besides its
  // correlation, and one for ar1(col).
  EXPECT_EQ(par.count, 4);
  for (int32_t i = l + 1; i <= par.count; ++i) EXPECT_EQ(par.code[size_t(i - 1)], 1) << "parameter " << i;
}

// Two-way sections made by hand: records R (rows) and C (columns).
class SortTest : public ResidualTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, because colnum needs the data fields it adds.
    ResidualTest::SetUp();
    workin::rowfac = colnum(row);
    workin::colfac = colnum(col);
    workin::section = colnum(site);
    workin::nspat = 2;
    workin::nsect = 1;
  }
  // Section k: records 2k-1 (AR1, rows) and 2k (AR1, columns), parameters
  // 3k-2 (variance), 3k-1 and 3k.
  void two_way(int32_t nsect, int32_t nr, int32_t nc) {
    workin::nsect = nsect;
    par.count = 3 * nsect;
    for (int32_t k = 1; k <= nsect; ++k) {
      rsect::size(sect(), k) = nr * nc;
      rsect::var(sect(), k) = 3 * k - 2;
      rsect::first(sect(), k) = 2 * k - 1;
      // q is 0 for rows and 1 for columns. Section 2 has records 3 and 4 with parameters 5 and 6,
      // and parameter 4 is its variance. par counts from 0, so parameter 3k - 1 + q sits at 3k - 2
      // + q. The entry is cleared first because tests call this again on a used table.
      for (int32_t q = 0; q < 2; ++q) {
        kv::StructEntry r = rec(2 * k - 1 + q);
        std::fill(r.data(), r.data() + 16, 0);
        r.size() = q == 0 ? nr : nc;
        r.npar() = 1;
        r.model() = 1;
        r.first() = 3 * k - 1 + q;
        r.option() = 1;
        par.val[size_t(3 * k - 2 + q)] = 0.5 + 0.1 * q;
        par.code[size_t(3 * k - 2 + q)] = 1;
      }
      par.val[size_t(3 * k - 3)] = 1.0;
      par.code[size_t(3 * k - 3)] = 1;
    }
  }
};

TEST_F(SortTest, ShuffledGridIsVisitedInRowThenColumnOrder) {
  kvtest::Capture cap;
  two_way(1, 4, 5);
  const auto recs = grid();
  workdp::kwtskey = 2;
  ASSERT_EQ(sort(recs), 0);
  EXPECT_EQ(cap.take(), " Sorting Section  1:      4 rows by   5 columns\n");
  EXPECT_TRUE(kvtest::stored_messages().empty());
  // Position i is row (i - 1) / 5 + 1 and column (i - 1) % 5 + 1: for i = 7 both are 2, so y must
  // be 202.
  for (int32_t i = 1; i <= 20; ++i) {
    const Rec& r = recs[size_t(rows[size_t(i - 1)] - 1)];
    EXPECT_EQ(r[0], 100 * ((i - 1) / 5 + 1) + (i - 1) % 5 + 1) << i;
    EXPECT_EQ(sorted[size_t(i - 1)], rows[size_t(i - 1)]);
  }
  EXPECT_EQ(rsect::size(sect(), 1), 20);

  // Two traits: the design rows move in blocks of two.
  two_way(1, 4, 10);
  // The column size counts both traits: 4 x 10 = 40 design rows for 20 records. A record's pair
  // starts on an odd row and stays together; first row 13 belongs to record (13 + 1) / 2 = 7.
  ASSERT_EQ(sort(recs, 2), 0);
  EXPECT_EQ(cap.take(), " Sorting Section  1:      4 rows by  10 columns\n");
  for (int32_t i = 1; i <= 20; ++i) {
    const int32_t first = rows[size_t(2 * i - 2)];
    EXPECT_EQ(first % 2, 1);
    EXPECT_EQ(rows[size_t(2 * i - 1)], first + 1);
    EXPECT_EQ(recs[size_t((first + 1) / 2 - 1)][0], 100 * ((i - 1) / 5 + 1) + (i - 1) % 5 + 1);
  }
}

// Without row 3, column 2 there are 19 records for 20 cells. sortrcov still returns 0 and reports
// by messages. Its listing is in row and column order, so the gap shows between 3 1 and 3 3.
TEST_F(SortTest, MissingCellIsALayoutErrorAndRowsKeepTheirOrder) {
  kvtest::Capture cap;
  two_way(1, 4, 5);
  std::vector<Rec> recs;
  for (const Rec& r : grid())
    if (!(r[1] == 3 && r[2] == 2)) recs.push_back(r);
  ASSERT_EQ(sort(recs), 0);
  std::vector<int32_t> same(19);
  std::iota(same.begin(), same.end(), 1);
  EXPECT_EQ(rows, same);
  EXPECT_EQ(cap.take(),
            " Layout error in Section 1\n"
            "    1   1    1   2    1   3    1   4    1   5    2   1    2   2    2   3\n"
            "    2   4    2   5    3   1    3   3    3   4    3   5    4   1    4   2\n"
            "    4   3    4   4    4   5\n"
            " Total Records defined: 20;  Records in data: 19\n"
            "     20\n");
  EXPECT_TRUE(kvtest::stored(0, "R structures do not match records in data."));
  EXPECT_TRUE(kvtest::stored(0, "Spatial Layout is not rectangular grid"));
}

TEST_F(SortTest, ShortRowsFixedAndMissingSections) {
  kvtest::Capture cap;
  // !IDLIM 1 with a one-row section.
  two_way(1, 4, 5);
  // Four rows are declared but the data have one. The row record takes the size found, and
  // parameter 2, its correlation, is fixed since a single row cannot determine it; parameter 3 for
  // the columns stays free.
  ASSERT_EQ(sort(grid(1, 5)), 0);
  EXPECT_EQ(rec(1).size(), 1);
  EXPECT_EQ(par.code[1], 4);
  EXPECT_EQ(par.code[2], 1);
  EXPECT_TRUE(kvtest::stored(0, "Short spatial dimension structure parameter fixed (!IDLIM)"));
  EXPECT_EQ(cap.take(), " Sorting Section  1:      1 rows by   5 columns\n");

  // Data that end after the first of two sections.
  zkverror("", 0);
  par = vstest::Pars();
  two_way(2, 4, 5);
  // The records fill just the first of two sections. Parameters 4 to 6 of the second become
  // missing, and its records 3 and 4 keep their size while the next five words are zeroed.
  ASSERT_EQ(sort(grid()), 0);
  EXPECT_TRUE(kvtest::stored(0, "Fewer sections of data than expected"));
  EXPECT_EQ(workin::nsect, 1);
  EXPECT_EQ(par.value(4), kv::kMissing);
  EXPECT_EQ(par.value(5), kv::kMissing);
  EXPECT_EQ(par.value(6), kv::kMissing);
  EXPECT_EQ(par.value(2), 0.5);
  for (int32_t q = 3; q <= 4; ++q) {
    EXPECT_EQ(rec(q).size(), q == 3 ? 4 : 5);
    for (int32_t w = 1; w <= 5; ++w) EXPECT_EQ(rec(q).data()[w], 0);
  }
}

TEST_F(SortTest, OneWayChecksAndPresortedData) {
  kvtest::Capture cap;
  // One-way without a row factor: the second section has no records.
  workin::nspat = 1;
  workin::rowfac = 0;
  workin::nsect = 2;
  for (int32_t k = 1; k <= 2; ++k) {
    rsect::first(sect(), k) = k;
    std::fill(rec(k).data(), rec(k).data() + 16, 0);
    rec(k).size() = 3;
  }
  ASSERT_EQ(sort({{1, 1, 1, 1}, {2, 1, 2, 1}, {3, 1, 3, 1}}), 0);
  EXPECT_TRUE(kvtest::stored(0, "Data does not have    2 sections"));
  EXPECT_EQ(workin::nsect, 1);
  EXPECT_EQ(rec(1).size(), 3);

  zkverror("", 0);
  workin::mrow = 20;
  workin::nrow = 19;
  facode::ntrt = 1;
  // 20 records with one trait do not give 19 design rows, so the order is taken as it stands. The
  // arguments keep their defaults, so this must be decided before a view or the fetch is used.
  SortrcovArgs s;
  EXPECT_EQ(sortrcov(s), 0);
  EXPECT_TRUE(kvtest::stored(0, "Data is assumed presorted to match R structure"));
}

TEST_F(SortTest, ShortWorkspaceChangesNothing) {
  two_way(1, 4, 5);
  // The workspace has to be checked before rows is first changed, so that a failed call leaves the
  // old order usable. For 20 records 85 words are too few and 90 enough.
  EXPECT_EQ(sort(grid(), 1, 85), kv::kInsufficientWorkspace);
  std::vector<int32_t> same(20);
  std::iota(same.begin(), same.end(), 1);
  EXPECT_EQ(rows, same);
  EXPECT_EQ(sort(grid(), 1, 90), 0);
}

TEST_F(SortTest, SectionLine) {
  kvtest::Capture cap;
  two_way(1, 4, 5);
  par.val[2] = -0.25;
  par.val[0] = 2.5;
  prarar(tab(), 1, 1, 1, par.v());
  // With two parameters in the column record both correlations print as 1.0, and the variance
  // keeps its value.
  rec(2).npar() = 2;
  prarar(tab(), 1, 1, 1, par.v());
  EXPECT_EQ(cap.take(),
            " Section   1[     4 x   5] AR( 0.50000    ) x AR(-0.25000    )  Variance   2.5000    \n"
            " Section   1[     4 x   5] AR(  1.0000    ) x AR(  1.0000    )  Variance   2.5000    \n");
}

}  // namespace
