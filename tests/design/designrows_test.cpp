// Design rows: records from a real data pass, terms from the real term
// parser or filled in as the model-term set-up leaves them, and every
// expected row worked by hand from the data below.  The cross-product of
// the rows through the assembly is checked against one formed densely here.
#include "design/designrows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "design/qtlinterval.h"
#include "foundation/blocks/markercommon.h"
#include "foundation/blocks/smllcm.h"
#include "foundation/workspace.h"
#include "jobparse/fixture.h"
#include "jobparse/nextfact.h"
#include "jobparse/pickds.h"
#include "mme/assembly_fixture.h"
#include "support/capture.h"
#include "support/datapass.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;
using Entry = std::pair<int32_t, double>;
using Row = std::vector<Entry>;
constexpr double M = kv::kMissing;

bool contains(const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; }

// Fields: y A x B z k w, in record columns 1..7.  Record 3 has no
// response; record 4 has no x.
const char* kFields = "y A 3 x B 4 z k w\n";
// The cells are picked for edge cases: x is 0 in record 2 and missing in records 3 and 4, k has
// levels 0 and 4 next to ordinary ones, B reaches 4, z has a negative value, and w is missing in
// record 2. Expected rows throughout the tests below depend on these numbers, so changing a cell
// means reworking them.
const char* kData =
    "5  2 1.5 3 0.25 0 2\n"
    "7  3 0   1 -2   4 NA\n"
    "NA 1 NA  2 4    1 1\n"
    "9  1 NA  4 1    2 1\n";
// Field numbers counted from 1. Term slot 3 wants a zero-based offset into the record instead,
// which is why the tests write kX - 1 there; the two differ by one only because each field here
// takes a single record column.
enum Col { kY = 1, kA, kX, kB, kZ, kK, kW };

// Fixture that forms design rows for a list of terms. SetUp() loads the records, a test then makes
// its terms with term(), interaction() or fill(), and form() runs aidsgn() and copies the result
// out. The term table, kzbkey and the marker settings are shared global state, so tables must be
// in place before form() is called.
class Rows : public jptest::ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    load(kFields, kData);
  }
  // These two globals outlive the fixture. ContributionOfEachKind sets the marker offset and
  // FaultsAndSortMarks sets nfll; left as they are, they would reach into whichever test runs
  // next.
  void TearDown() override {
    markercommon::mkrdta = 0;
    reord::nfll = 0;
    ParserTest::TearDown();
  }

  // Stores the records and places the fields in the record as the job
  // set-up does: column offsets, kinds from the declared sizes.
  void load(const std::string& fields, const std::string& data) {
    // Can be called again within a test to swap the data: the fields are laid out anew and ntrt
    // goes back to 1. The ASSERT leaves only this function, so a failed pass does not stop the
    // calling test by itself.
    const auto r = pass_.run(fields, "data.txt", data);
    ASSERT_EQ(r.definitions, 0) << r.listing;
    nrec_ = static_cast<int32_t>(r.records.size());
    records_ = r.records;
    int32_t offset = 0;
    for (int32_t k = 1; k <= facode::nfact; ++k) {
      // Slot 3 is the number of record columns before the field, so the first field gets 0 and its
      // value is at offset + 1.
      facode::inter(3, k) = offset;
      facode::inter(1, k) = facode::flevel(k);
      facode::inter(2, k) = facode::flevel(k) == -1 ? -1 : 0;
      facode::inter(4, k) = 0;
      facode::faconst(k) = 0.0;
      // A field moves the next one on by the columns it occupies (nlev), not by its number of
      // levels (flevel).
      offset += facode::nlev(k);
    }
    facode::ntrt = 1;
    reord::nfll = 0;
    // The results are dropped on purpose: this drains the text of the data pass, so the listing
    // that form() takes later holds only what the design step wrote.
    listing();
    screen();
  }
  // A term as the parser builds it from its text.
  static int32_t term(const std::string& text) {
    // Parsing starts at position 1 of the line just set. The check is an EXPECT because gtest's
    // ASSERT macros cannot be used in a function that returns a value; on failure t may still be
    // 0.
    jptest::set_line(text);
    int32_t pos = 1;
    int32_t t = 0;
    EXPECT_EQ(pickds(t, pos, pickds_mode::kBuild), 0) << text;
    return t;
  }
  // The interaction a.b as the linear-model reader makes it.
  static int32_t interaction(int32_t a, int32_t b) {
    // Factor names come back padded, so both are trimmed before being joined with the dot. The new
    // term is the last one in the table, hence nfact as its index.
    const std::string nm =
        std::string(alphacommon::factor(a).trimmed()) + "." + std::string(alphacommon::factor(b).trimmed());
    EXPECT_TRUE(termtable::prepare_next(nm));
    EXPECT_EQ(nextfact(0, a, b, 0, 0, 0.0), 0);
    return facode::nfact;
  }
  // A term filled in as the model-term set-up leaves it.
  static int32_t fill(const std::string& name, int32_t i1, int32_t i2, int32_t i3, int32_t i4, int32_t size,
                      int32_t nlev, double c = 0.0) {
    // The first argument after the name is the kind code, the third the zero-based record offset
    // or -1 when no column is read, and size is the number of equations in the term's block. The
    // remaining slots change meaning with the kind. The term is appended, so earlier indices stay
    // valid.
    const int32_t t = termtable::append(name);
    facode::inter(1, t) = i1;
    facode::inter(2, t) = i2;
    facode::inter(3, t) = i3;
    facode::inter(4, t) = i4;
    facode::flevel(t) = size;
    facode::nlev(t) = nlev;
    facode::faconst(t) = c;
    return t;
  }

  // A copy of one result, which stays usable after the next form() has overwritten the shared
  // buffers. Each row leaves out its response, which goes to y, so rows[i][0] is the second stored
  // entry of the row.
  struct Design {
    std::vector<Row> rows;
    std::vector<double> y;
    std::vector<double> weights;
    int32_t ifault = 0;
    std::string fault;
    std::string listing, log;
    int32_t lyxz = 0;
  };

  // Forms the rows of the term list; cap: positions of the design area.
  Design form(std::vector<int32_t> terms, std::function<void(DesignArgs&)> adjust = {}, int64_t cap = 4000) {
    // The buffers are refilled on each call with values no expected row contains (-77 and -1), so
    // a position that was never written shows up in a comparison. They are two longer than the
    // limit handed over in maxpos, which keeps the limit below the real end of the vectors.
    terms_ = std::move(terms);
    coef_.assign(static_cast<size_t>(cap + 2), -77.0);
    eqn_.assign(static_cast<size_t>(cap + 2), -77);
    starts_.assign(100, 0);
    weights_.assign(100, -1.0);
    a_ = DesignArgs{};
    a_.x = pass_.workspace();
    // The integer view lies over the same storage as x, so a table written through one view can
    // overwrite a table written through the other.
    a_.xi = kv::workspace::int_overlay(a_.x);
    a_.coef = kv::RealView(coef_.data(), cap + 2);
    a_.eqn = kv::IntView(eqn_.data(), cap + 2);
    // The base offsets (kyxz, key, kwt) are all 0 here, so position 1 of each area is the first
    // element of its vector. The read-back below still adds them, which keeps it right if adjust
    // changes one.
    a_.kyxz = 0;
    a_.maxpos = cap;
    a_.rowstart = kv::IntView(starts_.data(), 100);
    a_.key = 0;
    a_.weights = kv::RealView(weights_.data(), 100);
    a_.kwt = 0;
    a_.kwtcol = 1;
    a_.mrow = nrec_;
    a_.lbin = reord::lbin;
    a_.terms = terms_;
    ycol_ = {kY};
    yterm_ = {0};
    a_.ycol = ycol_;
    a_.yterm = yterm_;
    a_.kzbkey = workin::kzbkey.view();
    a_.summary = smllcm::gcvlabequivsummry.view();
    a_.dvec = smllcm::dvec.view();
    a_.dvmdlu = units::kLog;
    a_.lyxz = 0;
    a_.nrow = 0;
    // The marker offset is copied at this point; a test must set the global before calling form(),
    // or set a_.mkrdta in adjust.
    a_.mkrdta = markercommon::mkrdta;
    // adjust runs after the defaults, so what it sets wins. It can change a_ directly and also the
    // members ycol_ and yterm_.
    if (adjust) adjust(a_);
    // Taken a second time because adjust may have given ycol_ and yterm_ new contents, as the
    // two-trait and response-function tests do. Without this a_ would still go by what was there
    // before.
    a_.ycol = ycol_;
    a_.yterm = yterm_;
    // The log is held in memory only around aidsgn(), so d.log has the text of this one call.
    units::attach_memory(units::kLog);
    aidsgn(a_);
    Design d;
    d.log = units::take_memory(units::kLog);
    units::detach_memory(units::kLog);
    d.listing = listing();
    d.ifault = a_.ifault;
    d.fault = a_.fault_text;
    d.lyxz = a_.lyxz;
    // nrow counts the rows that were completed, so after a fault the rows formed before it are
    // still returned.
    for (int32_t i = 1; i <= a_.nrow; ++i) {
      const int64_t first = a_.kyxz + a_.rowstart(a_.key + i) + 1;
      // A row ends where the next begins; the last row has no successor in the table and is closed
      // by lyxz. With starts 0, 4, 7 and lyxz 10 the rows are positions 1..4, 5..7 and 8..10.
      const int64_t last = i < a_.nrow ? a_.kyxz + a_.rowstart(a_.key + i + 1) : a_.lyxz;
      // Each row must open with its response, stored under equation 1. The model terms therefore
      // start at equation 2, and a term listed first has base 1.
      EXPECT_EQ(a_.eqn(first), 1);
      d.y.push_back(a_.coef(first));
      Row row;
      for (int64_t p = first + 1; p <= last; ++p) row.push_back({a_.eqn(p), a_.coef(p)});
      d.rows.push_back(row);
      d.weights.push_back(a_.weights(a_.kwt + i * a_.kwtcol));
    }
    return d;
  }

  // Equation numbers must match exactly. Coefficients may differ by 1e-15, scaled up by the
  // expected value when that exceeds 1. The entry number in the message is i + 2 since the
  // response is entry 1 and indices start at 0.
  static void expect_row(const Row& got, const Row& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << what << " entry " << i + 2;
      EXPECT_NEAR(got[i].second, want[i].second, 1e-15 * std::max(1.0, std::abs(want[i].second)))
          << what << " entry " << i + 2;
    }
  }

  // Members are built in this order and destroyed in reverse, so the folder is there before pass_
  // and outlasts it.
  kvtest::WorkFolder folder_{"kavrel-designrows"};
  kvtest::DataPass pass_;
  std::vector<std::vector<double>> records_;
  int32_t nrec_ = 0;
  std::vector<int32_t> terms_, ycol_, yterm_;
  std::vector<double> coef_, weights_;
  std::vector<int32_t> eqn_, starts_;
  // Kept as a member so that a test can look at the row starts after form(). Its views point into
  // the vectors above and hold only until the next form().
  DesignArgs a_;
};

// mu, a three-level factor and a covariate: (1, y), (b1 + l, 1), (b2 + 1, x)
// with the bases 1, 2 and 5; x = 0 gives no entry; the record without a
// response goes, with its Notice.
TEST_F(Rows, FactorAndCovariateRowsAndWeights) {
  const int32_t mu = term("mu");
  // With mvinclude 1 a missing x counts as zero, so record 4 stays in with no entry for x. Record
  // 3 is dropped regardless, because its response is missing, which leaves records 1, 2 and 4.
  const Design d = form({mu, kA, kX}, [](DesignArgs& a) { a.mvinclude = 1; });
  ASSERT_EQ(d.ifault, 0) << d.fault;
  ASSERT_EQ(d.rows.size(), 3u);
  EXPECT_EQ(d.y, (std::vector<double>{5, 7, 9}));
  expect_row(d.rows[0], {{2, 1.0}, {4, 1.0}, {6, 1.5}}, "record 1");
  expect_row(d.rows[1], {{2, 1.0}, {5, 1.0}}, "record 2: x = 0");
  expect_row(d.rows[2], {{2, 1.0}, {3, 1.0}}, "record 4: x missing");
  EXPECT_EQ(d.weights, (std::vector<double>{1, 1, 1}));
  EXPECT_TRUE(contains(d.listing,
                       " Notice: 1 analysis records were dropped because the\n"
                       "response variable was missing."))
      << d.listing;
  // The row-start table counts the entries before each row.
  EXPECT_EQ(a_.rowstart(1), 0);
  // Row 1 has four entries (response, mu, A, x). Rows 2 and 3 have three each because x gives
  // none, so the starts run 0, 4, 7 and the last used position is 10.
  EXPECT_EQ(a_.rowstart(2), 4);
  EXPECT_EQ(a_.rowstart(3), 7);
  EXPECT_EQ(d.lyxz, 10);

  // The weight column: its value, 0.0 where it is missing.
  const Design w = form({mu, kA}, [](DesignArgs& a) { a.ncol = kW; });
  // Column w holds 2, missing, 1, 1. The missing one becomes 0 and record 3 is gone, which leaves
  // 2, 0, 1.
  EXPECT_EQ(w.weights, (std::vector<double>{2, 0, 1}));
}

// The debug traces: weights and components of the first rows, and the
// listing of a row with its weight and (coefficient, equation) pairs.
TEST_F(Rows, DebugTraces) {
  const int32_t mu = term("mu");
  const Design d = form({mu, kA, kX}, [](DesignArgs& a) {
    a.mvinclude = 1;
    a.debug = true;
  });
  ASSERT_EQ(d.ifault, 0);
  EXPECT_TRUE(contains(d.log, "Factor Weight ")) << d.log;
  EXPECT_TRUE(contains(d.log, "    1    2    1      3      3      0      1      0     1.000")) << d.log;
  // Row 1 with weight 1.0, followed by the pairs: response 5.0 on equation 1, mu on 2, level 2 of
  // A on 4 and x = 1.5 on 6.
  EXPECT_TRUE(contains(d.log, "        1    1.0    5.0      1    1.0      2    1.0      4    1.5      6\n")) << d.log;
}

// Two traits (z, then y): rows follow each other, trait 1 first; the trait
// factor puts each row on its own equation; the second trait's weights come
// from ncol2 under method -2; trait 2 of record 3 is dropped out of order.
TEST_F(Rows, TwoTraitsWeightsAndUnevenDrops) {
  // Needs no reset at the end of the test, as load() sets it to 1 in the next SetUp().
  facode::ntrt = 2;
  // Offset -1 means that no record column is read: the level is the trait number itself. The block
  // is equations 2 and 3, so x follows on 4.
  const int32_t tr = fill("Trait", -8, 0, -1, 0, 2, 0);
  const Design d = form({tr, kX}, [&](DesignArgs& a) {
    ycol_ = {kZ, kY};
    yterm_ = {0, 0};
    a.ncol = kW;
    a.ncol2 = kK;
    a.mvmeth = -2;
    a.mvinclude = 1;
  });
  ASSERT_EQ(d.ifault, 0) << d.fault;
  // Four records of two traits would give eight rows. Only trait 2 (y) of record 3 is missing, so
  // one row goes and seven remain.
  ASSERT_EQ(d.rows.size(), 7u);
  EXPECT_EQ(d.y, (std::vector<double>{0.25, 5, -2, 7, 4, 1, 9}));
  expect_row(d.rows[0], {{2, 1.0}, {4, 1.5}}, "record 1 trait 1");
  expect_row(d.rows[1], {{3, 1.0}, {4, 1.5}}, "record 1 trait 2");
  // The rows run record by record, so index 4 is trait 1 of record 3. Its x is missing and counts
  // as zero, leaving the trait entry alone.
  expect_row(d.rows[4], {{2, 1.0}}, "record 3 trait 1");
  expect_row(d.rows[6], {{3, 1.0}}, "record 4 trait 2");
  // w for trait 1, k for trait 2.
  EXPECT_EQ(d.weights, (std::vector<double>{2, 0, 0, 4, 1, 1, 2}));
  // Losing one trait of a record and keeping the other breaks the regular pattern of traits within
  // records, which is what brings up this warning; a record dropped whole would not.
  EXPECT_TRUE(contains(d.listing,
                       " Warning: Dropped records were not evenly distributed across the traits.\n"
                       "This will miss-align the residuals to any\n"
                       "multivariate R structure that might be fitted. [1]\n"
                       "Include the model term \"mv\" to restore the balance by\n"
                       "estimating these missing values."))
      << d.listing;
  // Without method -2 the second trait keeps the first weight column.
  const Design e = form({tr}, [&](DesignArgs& a) {
    ycol_ = {kZ, kY};
    yterm_ = {0, 0};
    a.ncol = kW;
    a.ncol2 = kK;
  });
  // Index 1 is trait 2 of record 1. It carries w = 2 here, where method -2 above gave it k = 0.
  EXPECT_EQ(e.weights[1], 2.0);
}

// One case per kind of term contribution, each alone in the term list
// (base 1), on records 1 and 2; worked by hand from the data.
TEST_F(Rows, ContributionOfEachKind) {
  kv::RealView ws = pass_.workspace();
  kv::IntView wi = kv::workspace::int_overlay(ws);
  // Tables and maps in free words of the workspace.
  // Polynomial (map 1): 3 points, 2 columns by columns; rows of records.
  workin::kzbkey(1) = 100;
  // Map m owns three consecutive entries of kzbkey, 3m - 2 to 3m, so map 2 uses 4..6 and map 5
  // uses 13..15. Only the entries that a kind needs are filled in.
  workin::kzbkey(2) = 103;
  workin::kzbkey(3) = 2000;
  // The values begin just after word 103 and run down the columns: words 104..106 are column 1 and
  // 107..109 column 2. Row 3 is therefore (1, 1).
  for (int i = 1; i <= 3; ++i) ws(103 + i) = 1.0;
  ws(107) = -1.0, ws(108) = 0.0, ws(109) = 1.0;
  // One row number per record. Record 1 takes row 3. Record 2 has 0, which stands for no row, and
  // the expected result is then a 1 on the first column only.
  wi(2001) = 3, wi(2002) = 0, wi(2003) = 1, wi(2004) = 2;
  // Spline (map 2): rows of 2 values from word 200; record 1 by its level.
  workin::kzbkey(5) = 200;
  workin::kzbkey(6) = 2100;
  // Stored by rows, unlike the polynomial: row 1 is (0, 0.5) and row 2 is (0.25, 0).
  ws(201) = 0.0, ws(202) = 0.5, ws(203) = 0.25, ws(204) = 0.0;
  // The -1 sends record 1 to the row given by its level of A, which is 2, so it gets (0.25, 0).
  // Record 2 names row 1 directly and gets (0, 0.5).
  wi(2101) = -1, wi(2102) = 1, wi(2103) = 0, wi(2104) = 0;
  // Value-to-level (map 3).
  workin::kzbkey(9) = 2200;
  // Record 1 maps to level 2, giving equation 3; record 2 maps to 0 and gives no entry.
  wi(2201) = 2, wi(2202) = 0, wi(2203) = 1, wi(2204) = 1;
  // Real level map (map 4): n = 3 rows, mapped levels after word 603.
  workin::kzbkey(10) = 600, workin::kzbkey(11) = 603, workin::kzbkey(12) = 3;
  // Indexed by the level of A and cut to a whole number: level 2 reads 1.0 and lands on equation
  // 2, level 3 reads 3.7 and lands on equation 4 as level 3.
  ws(604) = 2.0, ws(605) = 1.0, ws(606) = 3.7;
  // Family map (map 5) in the integer view.
  workin::kzbkey(13) = 5000, workin::kzbkey(14) = 5003, workin::kzbkey(15) = 3;
  // Level 2 of A reads code 3 and so gets equation 4; level 3 reads 0 and gets nothing.
  wi(5001) = 2, wi(5002) = 3, wi(5003) = 0;
  // Group map, subset list and contrast values.
  ws(300) = 2.0, ws(301) = 1.4, ws(302) = 2.5;
  // Here the start word itself holds the first element. B = 3 is found first in the list and
  // becomes level 1, B = 1 is second and becomes level 2.
  ws(400) = 3.0, ws(401) = 1.0;
  // Level 2 of A reads 20. The contrast is declared over two levels, so level 3 in record 2 gives
  // no entry although a third value is present.
  ws(500) = 10.0, ws(501) = 20.0, ws(502) = 30.0;
  // Marker values, 32 bits each: identity p, marker q.
  markercommon::mkrdta = 3000;
  // Three identities by two markers, laid out identity by identity. Identity 2 with marker 2 is
  // the fourth value, 0.5; identity 3 with marker 2 is 0, which is not stored.
  markercommon::nmkrids = 3, markercommon::nmkrs = 2, markercommon::nmkrse = 2;
  markercommon::smode = 32, markercommon::sbits = 1;
  const float mk[6] = {0.1f, -1.0f, 0.3f, 0.5f, 1.0f, 0.0f};
  // The floats are copied bit for bit into the integer words. Assigning them through wi would
  // convert them to integers and lose the fractions.
  std::memcpy(&wi(3000), mk, sizeof mk);

  // Two pi rounded to single precision, held in a double. The sin( and cos( rows are expected to
  // use this rounding; the double-precision constant would shift them by some 1e-8, far outside
  // the 1e-15 tolerance.
  const double s_two_pi = 6.2831854820251465;
  BisquareLayout layout;
  {
    int32_t size = 0;
    kvtest::Capture cap{units::kRes};
    bisquare(size, 4, true, FieldRange{0.0, 1.0, 2.0}, FieldRange{-2.0, 1.0, 4.0}, layout);
  }
  std::vector<double> bis(static_cast<size_t>(layout.total));
  // The expected values come from the basis function itself, so the bis( case checks which
  // equations the values are placed on and that zeros are left out, not the basis values.
  bisqubasisfun(layout, 1.5, 0.25, kv::RealView(bis.data(), layout.total));
  Row bis_row;
  for (int k = 1; k <= layout.total; ++k)
    if (bis[size_t(k - 1)] != 0.0) bis_row.push_back({1 + k, bis[size_t(k - 1)]});
  ASSERT_FALSE(bis_row.empty());

  // make is a function rather than a ready term because building one appends to the global table;
  // it is called just before its rows are formed. r1 and r2 are the rows of records 1 and 2.
  struct Case {
    std::string what;
    std::function<int32_t()> make;
    Row r1, r2;
  };
  // Zero-based record offsets for slot 3, as opposed to the field numbers kA, kX and so on, which
  // serve directly as terms.
  const int32_t a0 = kA - 1, x0 = kX - 1, b0 = kB - 1, z0 = kZ - 1, k0 = kK - 1;
  // Each term is alone in the list, so its first equation is 2. Some worked rows: the factor
  // spread over x and B has three equations per column, so x = 1.5 counts as level 1 on equation 2
  // and B = 3 goes to 1 + 3 + 3 = 7. Helmert level 3 puts 2 on its second column and -1 on the
  // third. The qtl( term weighs the adjacent columns x and B: 0.75 * 1.5 + 0.25 * 3 = 1.875 in
  // record 1, and 0.25 * 1 in record 2.
  const std::vector<Case> cases = {
      {"factor", [] { return int32_t(kA); }, {{3, 1}}, {{4, 1}}},
      {"factor: level 0, level above its size",
       [&] { return fill("kf", 3, 0, k0, 0, 3, 1); },
       {},
       {{2, -1}, {3, -1}, {4, -1}}},
      {"reference factor, level 2", [&] { return fill("ref(A)", -44, 0, a0, 2, 3, 1); }, {}, {{4, 1}}},
      {"identity factor", [&] { return term("ide(A)"); }, {{3, 1}}, {{4, 1}}},
      {"identity factor, levels 0 and 4 of 4", [&] { return fill("ide(k)", -2, 0, k0, 0, 4, 1); }, {}, {{5, 1}}},
      {"trait factor", [&] { return fill("Trait", -8, 0, -1, 0, 2, 0); }, {{2, 1}}, {{2, 1}}},
      {"mu", [&] { return term("mu"); }, {{2, 1}}, {{2, 1}}},
      {"covariate", [] { return int32_t(kX); }, {{2, 1.5}}, {}},
      {"covariate centred on 0.5", [&] { return fill("xc", 1, 0, x0, 0, 1, 1, 0.5); }, {{2, 1.0}}, {{2, -0.5}}},
      {"factor spread over x and B", [&] { return fill("xB2", 6, 0, x0, 0, 6, 2); }, {{2, 1}, {7, 1}}, {{5, 1}}},
      {"sin(x, 4)",
       [&] { return fill("sin(x,4)", -16, 0, x0, 0, 1, 1, 4.0); },
       {{2, std::sin(s_two_pi * 1.5 / 4)}},
       {{2, 0.0}}},
      {"cos(x, 4)",
       [&] { return fill("cos(x,4)", -17, 0, x0, 0, 1, 1, 4.0); },
       {{2, std::cos(s_two_pi * 1.5 / 4)}},
       {{2, 1.0}}},
      {"log(z): z = -2 outside", [&] { return fill("log(z)", -21, 0, z0, 0, 1, 1); }, {{2, std::log(0.25)}}, {}},
      {"sqr(z)", [&] { return fill("sqr(z)", -18, 0, z0, 0, 1, 1); }, {{2, 0.5}}, {}},
      {"inv(x): x = 0 outside", [&] { return fill("inv(x)", -20, 0, x0, 0, 1, 1); }, {{2, 1 / 1.5}}, {}},
      {"exp(z + 36): 36.25 outside",
       [&] { return fill("exp(z)", -19, 0, z0, 0, 1, 1, 36.0); },
       {},
       {{2, std::exp(34.0)}}},
      {"agt(x, 1)", [&] { return fill("gt(x,1)", -22, 0, x0, 0, 1, 1, 1.0); }, {{2, 1.0}}, {{2, 0.0}}},
      {"alt(x, 1)", [&] { return fill("lt(x,1)", -23, 0, x0, 0, 1, 1, 1.0); }, {{2, 0.0}}, {{2, 1.0}}},
      {"pow 1000", [&] { return fill("pow(z)", -30, 0, z0, 1000, 1, 1); }, {{2, 0.25}}, {{2, -2}}},
      {"pow 1000 offset -0.25: 0 not stored",
       [&] { return fill("pow(z)", -30, 0, z0, 1000, 1, 1, -0.25); },
       {},
       {{2, -2.25}}},
      {"pow 2000", [&] { return fill("pow(z)", -30, 0, z0, 2000, 1, 1); }, {{2, 0.0625}}, {{2, 4}}},
      {"pow 3000", [&] { return fill("pow(z)", -30, 0, z0, 3000, 1, 1); }, {{2, 0.015625}}, {{2, -8}}},
      {"pow -1000", [&] { return fill("pow(z)", -30, 0, z0, -1000, 1, 1); }, {{2, 4}}, {}},
      {"pow 500", [&] { return fill("pow(z)", -30, 0, z0, 500, 1, 1); }, {{2, 0.5}}, {}},
      {"pow 500 offset 2.75",
       [&] { return fill("pow(z)", -30, 0, z0, 500, 1, 1, 2.75); },
       {{2, std::sqrt(3.0)}},
       {{2, std::sqrt(0.75)}}},
      {"Helmert of B",
       [&] { return fill("hel(B)", 3, 0, b0, -29, 3, 1); },
       {{3, 2}, {4, -1}},
       {{2, -1}, {3, -1}, {4, -1}}},
      {"polynomial rows 3 and 0", [&] { return fill("pol(x,1)", -7, 1, x0, 1, 2, 0); }, {{2, 1}, {3, 1}}, {{2, 1}}},
      {"spline rows -1 (level 2) and 1, zeros kept",
       [&] { return fill("spl(A)", -3, 2, a0, 0, 2, 0); },
       {{2, 0.25}, {3, 0.0}},
       {{2, 0.0}, {3, 0.5}}},
      {"fac( of one column", [&] { return fill("fac(x)", -5, 3, x0, 0, 3, 0); }, {{3, 1}}, {}},
      {"fac( of two columns", [&] { return fill("fac(x,z)", -5, 3, 1000 * kX + z0, 0, 3, 0); }, {{3, 1}}, {}},
      {"mv: no missing response", [&] { return fill("mv", -4, 0, 0, 0, 1, 0); }, {}, {}},
      {"uni(: running count", [&] { return fill("units", -9, 0, 0, 0, 3, 0); }, {{2, 1}}, {{3, 1}}},
      {"ma1(", [&] { return fill("ma1", -6, 0, 0, 0, 4, 0); }, {{2, 1}, {3, 1}}, {{3, 1}, {4, 1}}},
      {"out(2)", [&] { return fill("out(2)", -28, 1, 0, 2, 1, 0); }, {}, {{2, 1}}},
      {"snp( marker 2 of A's identity", [&] { return fill("snp(A,2)", -38, 0, a0, 2, 1, 1); }, {{2, 0.5}}, {}},
      {"grouped factor", [&] { return fill("grp(A)", -37, 300, a0, 3, 3, 1); }, {{2, 1}}, {{4, 1}}},
      {"subset factor", [&] { return fill("sub(B)", -27, 400, b0, 2, 2, 1); }, {{2, 1}}, {{3, 1}}},
      {"subset of variables: x of (x, B)", [&] { return fill("xB[1]", -27, 0, x0, 1, 1, 2); }, {{2, 1.5}}, {}},
      {"contrast", [&] { return fill("con(A)", -25, 500, a0, 2, 1, 1); }, {{2, 20}}, {}},
      {"qtl(",
       [&] { return fill("qtl(x)", -26, real_in_slot(0.75f), x0, real_in_slot(0.25f), 1, 1); },
       {{2, 1.875}},
       {{2, 0.25}}},
      {"vec( of size 1", [&] { return fill("vec(x)", -32, 0, x0, 0, 1, 0); }, {{2, 1.5}}, {}},
      {"vec( of size 3", [&] { return fill("vec(A)", -32, 0, a0, 0, 3, 0); }, {{3, 1}}, {{4, 1}}},
      {"mdf( map", [&] { return fill("mdf(A)", -35, 4, a0, 0, 3, 1); }, {{2, 1}}, {{4, 1}}},
      {"fam( map", [&] { return fill("fam(A)", -33, 5, a0, 0, 3, 1); }, {{4, 1}}, {}},
      {"at(A, 2)", [&] { return fill("at(A,2)", -15, 3, a0, 2, 1, 1); }, {{2, 1}}, {}},
      {"sat( trait 1", [&] { return fill("at(Trait,1)", -15, 0, -1, 1, 1, 0); }, {{2, 1}}, {{2, 1}}},
      {"HS condition, level 3 or 1", [&] { return fill("hs(B,3)", -42, 0, b0, 3, 1, 1); }, {{2, 1}}, {{2, 1}}},
      {"Zero", [&] { return fill("Zero", -39, 0, 0, 0, 2, 0); }, {}, {}},
  };
  for (const Case& c : cases) {
    const int32_t t = c.make();
    const Design d = form({t}, [&](DesignArgs& a) {
      // Terms on x would otherwise fault on record 4, where x is missing.
      a.mvinclude = 1;
      a.bisquare_layout = [&](int32_t) { return &layout; };
    });
    ASSERT_EQ(d.ifault, 0) << c.what << ": " << d.fault;
    // Must be an ASSERT, since the next checks index rows 0 and 1.
    ASSERT_GE(d.rows.size(), 2u) << c.what;
    expect_row(d.rows[0], c.r1, c.what + ", record 1");
    expect_row(d.rows[1], c.r2, c.what + ", record 2");
  }
  // The bisquare basis at (x, z) of record 1.
  const int32_t bt = fill("bis(x,z)", -31, 4, x0, kZ, layout.total, 0);
  // The bisquare term names its first variable by offset (x0) in slot 3 and its second by field
  // number (kZ) in slot 4. The layout callback is asked with a term index and answers only for
  // this term.
  const Design d = form({bt}, [&](DesignArgs& a) {
    a.mvinclude = 1;
    a.bisquare_layout = [&](int32_t t) { return t == bt ? &layout : nullptr; };
  });
  ASSERT_EQ(d.ifault, 0) << d.fault;
  expect_row(d.rows[0], bis_row, "bis(");
}

// The response functions, on y = 5 and 7.
TEST_F(Rows, ResponseFunctions) {
  // Pi rounded to single precision, for the same reason as in the sin( and cos( model terms.
  const double s_pi = 3.1415927410125732;
  smllcm::gcvlabequivsummry(2) = 6.0;  // mean of y
  struct Case {
    std::string what;
    int32_t kind, fourth;
    double c;
    double y1, y2;
  };
  // The constant c is added to y before the power or exponential is taken, is the threshold for
  // alt and agt, and is the period for sin and cos. For pow 500 with offset -5, y = 5 becomes 0
  // and is kept as a genuine response, whereas a zero coefficient in a model term is usually not
  // stored.
  const std::vector<Case> cases = {
      {"pow 1000 offset 1", -30, 1000, 1.0, 6, 8},
      {"pow 2000", -30, 2000, 0.0, 25, 49},
      {"pow 3000", -30, 3000, 0.0, 125, 343},
      {"pow 500 offset -5: 0 and 2", -30, 500, -5.0, 0.0, std::sqrt(2.0)},
      {"alt 6", -23, 0, 6.0, 1, 0},
      {"agt 6", -22, 0, 6.0, 0, 1},
      {"log", -21, 0, 0.0, std::log(5.0), std::log(7.0)},
      {"inv", -20, 0, 0.0, 0.2, 1.0 / 7},
      {"exp offset -5", -19, 0, -5.0, 1.0, std::exp(2.0)},
      {"cos period 20", -17, 0, 20.0, std::cos(2 * s_pi * 5 / 20), std::cos(2 * s_pi * 7 / 20)},
      {"sin period 20", -16, 0, 20.0, std::sin(2 * s_pi * 5 / 20), std::sin(2 * s_pi * 7 / 20)},
      {"abs", -36, 0, 0.0, 5, 7},
      {"trait indicator 7", -15, 7, 0.0, 0, 1},
      {"dev from mean 6", -10, 0, 0.0, 1.0 / 3, 1.0 / 3},
  };
  for (const Case& c : cases) {
    const int32_t yt = fill("f(y)", c.kind, 0, kY - 1, c.fourth, 1, 1, c.c);
    const Design d = form({kX}, [&](DesignArgs& a) {
      // The function term is attached to the response through yterm_ and is not in the model list,
      // so it takes no equations.
      yterm_ = {yt};
      a.mvinclude = 1;
    });
    ASSERT_EQ(d.ifault, 0) << c.what;
    EXPECT_NEAR(d.y[0], c.y1, 1e-14) << c.what;
    EXPECT_NEAR(d.y[1], c.y2, 1e-14) << c.what;
  }
  // sqr of a negative value and an invalid power: missing, the row goes.
  const int32_t sq = fill("sqr(y)", -18, 0, kY - 1, 0, 1, 1, -6.0);
  // With offset -6 the response 5 becomes -1, which has no square root, so record 1 is dropped
  // along with record 3. Records 2 and 4 give the roots of 1 and 3.
  Design d = form({kX}, [&](DesignArgs& a) {
    yterm_ = {sq};
    a.mvinclude = 1;
  });
  EXPECT_EQ(d.y, (std::vector<double>{1.0, std::sqrt(3.0)}));
  const int32_t pw = fill("pow(y)", -30, 0, kY - 1, 500, 1, 1, -6.0);
  d = form({kX}, [&](DesignArgs& a) {
    yterm_ = {pw};
    a.mvinclude = 1;
  });
  EXPECT_EQ(d.y, (std::vector<double>{1.0, std::sqrt(3.0)}));
  // The count is 1: only record 1 has a negative argument, and record 3, missing from the start,
  // is not counted.
  EXPECT_TRUE(contains(d.listing,
                       " Warning: In 1 instances the pow() terms have generaed\n"
                       "missing values which are treated as ZERO"))
      << d.listing;
}

// A.B: b + lA + (lB - 1) nA; a condition switches the term off and its
// missing values go unnoted; a component of several entries replicates;
// a -40 component without argument takes no equations; Zero keeps its.
TEST_F(Rows, Interactions) {
  const int32_t ab = interaction(kA, kB);
  // No mvinclude is needed, as A and B have no missing values.
  Design d = form({ab});
  ASSERT_EQ(d.ifault, 0) << d.fault;
  // The first component runs fastest: A = 2 with B = 3 is level 2 + 2 * 3 = 8 of twelve, on
  // equation 9.
  expect_row(d.rows[0], {{1 + 2 + 2 * 3, 1}}, "A=2 B=3");
  expect_row(d.rows[1], {{1 + 3 + 0, 1}}, "A=3 B=1");
  expect_row(d.rows[2], {{1 + 1 + 3 * 3, 1}}, "A=1 B=4");

  // at(A,2).x: record 4 (x missing, A = 1) is switched off, so no fault.
  const int32_t at = fill("at(A,2)", -15, 3, kA - 1, 2, 1, 1);
  const int32_t atx = interaction(at, kX);
  // The policy is left at its default, under which a missing x is a fault, so a clean result shows
  // that the condition is applied before the missing value is counted.
  d = form({atx});
  EXPECT_EQ(d.ifault, 0) << d.fault;
  expect_row(d.rows[0], {{2, 1.5}}, "at(A,2).x on");
  expect_row(d.rows[1], {}, "at(A,2).x off");
  EXPECT_FALSE(contains(d.listing, "missing value(s)"));

  // A.pol(x): the polynomial's two entries replicate A's entry.
  kv::RealView ws = pass_.workspace();
  kv::IntView wi = kv::workspace::int_overlay(ws);
  workin::kzbkey(1) = 100, workin::kzbkey(2) = 103, workin::kzbkey(3) = 2000;
  for (int i = 1; i <= 3; ++i) ws(103 + i) = 1.0;
  ws(107) = -1.0, ws(108) = 0.0, ws(109) = 1.0;
  // Differs from the table in ContributionOfEachKind: record 2 now uses row 1, whose values are
  // (1, -1).
  wi(2001) = 3, wi(2002) = 1, wi(2003) = 1, wi(2004) = 2;
  const int32_t pol = fill("pol(x,1)", -7, 1, kX - 1, 1, 2, 0);
  const int32_t apol = interaction(kA, pol);
  d = form({apol}, [](DesignArgs& a) { a.mvinclude = 1; });
  ASSERT_EQ(d.ifault, 0) << d.fault;
  // Each polynomial column has its own set of three A equations. A = 2 gives equation 3 for the
  // first column and 3 + 3 = 6 for the second.
  expect_row(d.rows[0], {{1 + 2, 1}, {1 + 2 + 3, 1}}, "A=2, pol row 3");
  expect_row(d.rows[1], {{1 + 3, 1}, {1 + 3 + 3, -1}}, "A=3, pol row 1");

  // A variance-model component with argument 0: no equations; x follows at 2.
  const int32_t vm = fill("ar1(0)", -40, 1, 0, 0, 0, 0);
  const int32_t vma = interaction(vm, kA);
  // The interaction is given a size of 3 and must still take no equations; if the size were used,
  // x would move from equation 2 to 5.
  facode::flevel(vma) = 3;
  const int32_t zero = fill("Zero", -39, 0, 0, 0, 2, 0);
  // x is listed twice to show where the blocks fall: the excluded term takes none, x is on 2, Zero
  // keeps 3 and 4 without storing anything, and the second x is on 5.
  d = form({vma, kX, zero, kX}, [](DesignArgs& a) { a.mvinclude = 1; });
  ASSERT_EQ(d.ifault, 0) << d.fault;
  expect_row(d.rows[0], {{2, 1.5}, {5, 1.5}}, "x after the excluded term and after Zero");

  // An entry beyond the term's block.
  facode::flevel(ab) = 5;
  // The declared size is cut from 12 to 5. Record 1 needs level 8, so the fault comes on the very
  // first record.
  d = form({ab});
  EXPECT_EQ(d.ifault, 9);
  // The message may sit at either of two depths in the error store, so both are accepted.
  EXPECT_TRUE(has_stored(4, "Failed to properly form design for A.B") ||
              has_stored(3, "Failed to properly form design for A.B"));
  EXPECT_TRUE(contains(d.listing,
                       " Error:   Misspecification of model term A.B\n"
                       "Actual number of levels exceeds the number declared [5]\n"
                       "after processing 1 of 4 records."))
      << d.listing;
}

// and(: the weighted term merges into the preceding term's equations;
// actrow puts equations 2..4 after the response.
TEST_F(Rows, WeightedAdditionAndLeadingBlock) {
  const int32_t b3 = fill("B3", 3, 0, kB - 1, 0, 3, 1);  // B as a factor of 3
  // Slot 2 names the term to add. The weight is slot 3 times ten to the power of minus slot 4,
  // here 5 and 1, giving 0.5.
  const int32_t w = fill("and(B3,5,1)", -12, b3, 5, 1, 3, 0);
  Design d = form({kA, w});
  ASSERT_EQ(d.ifault, 0) << d.fault;
  const double h = 0.5;  // 5 x 10^-1
  expect_row(d.rows[0], {{3, 1}, {4, h}}, "A=2, B=3");
  expect_row(d.rows[1], {{2, h}, {4, 1}}, "A=3, B=1: reordered");
  // B = 4 is above the three levels of B3 and so contributes -0.5 to each of them. On equation 2
  // this meets the 1 from A = 1 and the two are summed to 0.5 in a single entry.
  expect_row(d.rows[2], {{2, 1 - h}, {3, -h}, {4, -h}}, "A=1, B=4: coinciding added");

  d = form({kA, kX}, [](DesignArgs& a) {
    a.actrow = 3;
    a.mvinclude = 1;
  });
  ASSERT_EQ(d.ifault, 0) << d.fault;
  // Equations inside the leading block are stored even when zero, so each row has the same three
  // positions there; x on equation 5 lies beyond the block and follows the usual rule.
  expect_row(d.rows[0], {{2, 0}, {3, 1}, {4, 0}, {5, 1.5}}, "record 1");
  expect_row(d.rows[2], {{2, 1}, {3, 0}, {4, 0}}, "record 4");

  // Random models: every row rises strictly from entry 2.
  std::mt19937 gen(20261214);
  // A.B and B.A both have twelve levels, so one can be merged into the equations of the other. In
  // the loop each and( term is pushed directly after a term of its own size.
  const int32_t ab = interaction(kA, kB);
  const int32_t ba = interaction(kB, kA);
  const int32_t a12 = fill("and(AB)", -12, ba, 7, 1, 12, 0);
  const int32_t wa = fill("and(B3)", -12, b3, 3, 0, 3, 0);
  for (int rep = 0; rep < 40; ++rep) {
    std::vector<int32_t> terms;
    const int n = 1 + int(gen() % 5);
    for (int i = 0; i < n; ++i) {
      switch (gen() % 5) {
        case 0:
          terms.push_back(kA);
          if (gen() % 2) terms.push_back(wa);
          break;
        case 1:
          terms.push_back(ab);
          if (gen() % 2) terms.push_back(a12);
          break;
        case 2:
          terms.push_back(kX);
          break;
        case 3:
          terms.push_back(kB);
          break;
        default:
          terms.push_back(kZ);
          break;
      }
    }
    const int32_t act = int32_t(gen() % 4);
    d = form(terms, [&](DesignArgs& a) {
      a.actrow = act;
      a.mvinclude = 1;
    });
    ASSERT_EQ(d.ifault, 0) << d.fault;
    // rows leave out the response, so the comparison starts with the model entries. Strictly
    // rising also rules out a repeated equation, which would mean that two coinciding
    // contributions were not summed.
    for (const Row& r : d.rows)
      for (size_t i = 1; i < r.size(); ++i) ASSERT_GT(r[i].first, r[i - 1].first) << "model " << rep;
  }
}

// Terms made only of mu, factors and covariates reading one column take a
// shorter path than the general walk, which the debug traces always take:
// over random models and policies both must give the same design, listing
// and fault (the data hold missing values, zeros, and levels of B above the
// three that B3 declares).
TEST_F(Rows, CommonTermsMatchTheGeneralWalk) {
  const int32_t mu = fill("mu", -8, 0, -1, 0, 1, 0);
  const int32_t b3 = fill("B3", 3, 0, kB - 1, 0, 3, 1);
  const int32_t xc = fill("xc", 1, 0, kX - 1, 0, 1, 1, 1.5);  // x centred on 1.5
  const int32_t ab = interaction(kA, kB);
  const int32_t ba = interaction(kB, kA);
  const int32_t axz = interaction(ab, kZ);
  const int32_t b3x = interaction(b3, kX);
  const int32_t a12 = fill("and(AB)", -12, ba, 7, 1, 12, 0);
  const int32_t wa = fill("and(B3)", -12, b3, 3, 0, 3, 0);
  const std::vector<int32_t> pool{mu, kA, kX, kB, kZ, kK, b3, xc, ab, axz, b3x, a12, wa};
  // The seed is fixed and the generator's output is set by the C++ standard, so the same models
  // come up on each run and a failing model number can be reproduced.
  std::mt19937 gen(20261215);
  for (int rep = 0; rep < 60; ++rep) {
    std::vector<int32_t> terms;
    const int n = 1 + int(gen() % 5);
    for (int i = 0; i < n; ++i) {
      const int32_t t = pool[gen() % pool.size()];
      // An and( term merges into the one before it, so it cannot open the list. Skipping it can
      // leave the list empty, in which case mu is put in below.
      if ((t == a12 || t == wa) && terms.empty()) continue;
      terms.push_back(t);
    }
    if (terms.empty()) terms.push_back(mu);
    const int32_t act = int32_t(gen() % 3);
    // Gives -1, 0 or 1: drop the records with missing values, fault on them, or treat them as
    // zeros.
    const int32_t mvinclude = int32_t(gen() % 3) - 1;
    // Forms the same model twice with debug as the only difference. Faulty models are welcome
    // here, since the fault must agree as well.
    auto with = [&](bool debug) {
      return form(terms, [&](DesignArgs& a) {
        a.actrow = act;
        a.mvinclude = mvinclude;
        a.debug = debug;
      });
    };
    // Both results are copies, so the second call cannot disturb the first. The log is left out of
    // the comparison because only the debug run writes the traces.
    const Design general = with(true);
    const Design common = with(false);
    const std::string what = "model " + std::to_string(rep);
    ASSERT_EQ(common.ifault, general.ifault) << what;
    EXPECT_EQ(common.fault, general.fault) << what;
    EXPECT_EQ(common.listing, general.listing) << what;
    EXPECT_EQ(common.y, general.y) << what;
    EXPECT_EQ(common.weights, general.weights) << what;
    ASSERT_EQ(common.rows.size(), general.rows.size()) << what;
    // Exact equality, without a tolerance: both paths must arrive at the same bits or at least
    // equal values, not merely close ones.
    for (size_t i = 0; i < common.rows.size(); ++i) EXPECT_EQ(common.rows[i], general.rows[i]) << what << " row " << i;
  }
}

// The missing-value policies.
TEST_F(Rows, MissingValues) {
  // An "mv" term: record 3 keeps its row with (b + 1, -1).
  const int32_t mu = term("mu");
  const int32_t mv = fill("mv_estimates", -4, 0, 0, 0, 1, 0);
  // mvmeth takes the index of the mv term. mu is on equation 2 and the single missing-value
  // equation on 3.
  Design d = form({mu, mv}, [&](DesignArgs& a) { a.mvmeth = mv; });
  ASSERT_EQ(d.ifault, 0) << d.fault;
  ASSERT_EQ(d.rows.size(), 4u);
  EXPECT_EQ(d.y[2], M);
  expect_row(d.rows[2], {{2, 1}, {3, -1}}, "record 3");
  expect_row(d.rows[1], {{2, 1}}, "record 2");
  // The size of the mv term is the number of missing responses it has room for. With 0, the one in
  // record 3 is one too many and gives the miscount fault.
  facode::flevel(mv) = 0;
  d = form({mu, mv}, [&](DesignArgs& a) { a.mvmeth = mv; });
  EXPECT_EQ(d.fault, "Missing Value Miscount forming design");
  EXPECT_EQ(d.ifault, 2);
  EXPECT_TRUE(contains(d.listing, " Record NMISS,FLEVEL         3         1         0")) << d.listing;

  // !MVINCLUDE: record 4 keeps its row without x.
  d = form({mu, kX}, [](DesignArgs& a) { a.mvinclude = 1; });
  ASSERT_EQ(d.ifault, 0);
  expect_row(d.rows[2], {{2, 1}}, "record 4");
  // x is missing in records 3 and 4, but the count is 1 because record 3 has already left for want
  // of a response.
  EXPECT_TRUE(contains(d.listing,
                       " Notice: 1 missing value(s) detected in the design variables:  x\n"
                       "They were treated as zeros.\n"
                       "This may be reasonable if all covariates involved are centred."))
      << d.listing;

  // No qualifier: the fault, with the count.
  d = form({mu, kX});
  EXPECT_EQ(d.fault, "Missing values in design variables/factors");
  EXPECT_EQ(d.ifault, 1);
  EXPECT_TRUE(contains(d.listing,
                       "         You must either insert the !MVINCLUDE qualifier\n"
                       "         for Kavrel to treat missing values as zeros\n"
                       "         or delete the records with these missing values (!MVREMOVE)."))
      << d.listing;
  EXPECT_TRUE(contains(d.log, " Missing Value in Design: record       4 Field   3  x")) << d.log;

  // !MVREMOVE: the row goes.
  d = form({mu, kX}, [](DesignArgs& a) { a.mvinclude = -1; });
  ASSERT_EQ(d.ifault, 0);
  // Record 3 goes for its response and record 4 for its x, which leaves records 1 and 2.
  EXPECT_EQ(d.rows.size(), 2u);
  EXPECT_TRUE(contains(d.listing,
                       "The analysis records involved have been excluded from analysis\n"
                       "because !MVREMOVE was specified.\n"
                       " Warning:       1 records were dropped from the analysis because\n"
                       "of missing values in design variables and !MVREMOVE was specified."))
      << d.listing;

  // !MVREMOVE with two traits and method -1: rows annulled, kept.
  facode::ntrt = 2;
  d = form({mu, kX}, [&](DesignArgs& a) {
    ycol_ = {kY, kZ};
    yterm_ = {0, 0};
    a.mvinclude = -1;
    a.mvmeth = -1;
  });
  ASSERT_EQ(d.ifault, 0);
  ASSERT_EQ(d.rows.size(), 8u);
  // Rows 6 and 7 are the two traits of record 4. Both responses are replaced by the missing value
  // so that the eight rows keep their regular order.
  EXPECT_EQ(d.y[6], M);
  EXPECT_EQ(d.y[7], M);
  EXPECT_TRUE(contains(d.listing,
                       "The analysis records involved have been annulled by converting\n"
                       "the response (Y) to a missing value."))
      << d.listing;
  // Missing x only where the response is missing too (record 4 left out).
  facode::ntrt = 1;
  // In the second record both y and x are missing. Method -1 keeps that row, and no !MVINCLUDE is
  // needed because the missing x belongs to a response that is missing too.
  load(kFields, "5 2 1.5 3 0.25 0 2\nNA 1 NA 2 4 1 1\n");
  const int32_t mu2 = term("mu");
  d = form({mu2, kX}, [&](DesignArgs& a) { a.mvmeth = -1; });
  EXPECT_EQ(d.ifault, 0);
  EXPECT_EQ(d.rows.size(), 2u);
  EXPECT_FALSE(contains(d.listing, "missing value(s) detected")) << d.listing;
  EXPECT_TRUE(contains(d.listing,
                       " Warning:   Missing values were detected in the design variables\n"
                       "and were treated as zeros.  They were all associated with missing\n"
                       "values in the response variable."))
      << d.listing;
}

// Faults: a full design area, a recoded identifier past the pedigree, an
// unsorted list.
TEST_F(Rows, FaultsAndSortMarks) {
  const int32_t mu = term("mu");
  Design full = form({mu, kA, kX}, [](DesignArgs& a) { a.mvinclude = 1; });
  ASSERT_EQ(full.ifault, 0);
  Design d = form(
      {mu, kA, kX}, [](DesignArgs& a) { a.mvinclude = 1; }, full.lyxz - 1);
  EXPECT_EQ(d.fault, "Out of memory: forming design");
  EXPECT_EQ(d.rows.size(), 2u);
  EXPECT_TRUE(contains(d.log, "Increase workspace [-Ss option]: at data line 4 ")) << d.log;

  // A pedigree factor and an identity term on it: identifier 3 of record 2.
  for (const int32_t id : {fill("id", 3, -1, kA - 1, 0, 3, 1), fill("ide(id)", -2, -1, kA - 1, 0, 3, 1)}) {
    // nan is the highest identifier allowed, and -1 in slot 2 marks a term on a pedigree factor.
    // Record 1 has identifier 2 and passes, record 2 has 3 and stops the pass after one row.
    d = form({id}, [](DesignArgs& a) { a.nan = 2; });
    EXPECT_EQ(d.ifault, 1);
    EXPECT_EQ(d.rows.size(), 1u);
    EXPECT_TRUE(contains(d.listing,
                         "Recoded pedigree identifier 3 in data record 2 exceeds maximum (2) "
                         "Maybe you should use the DATA_FILE_NAME line option !RECODE"))
        << d.listing;
  }

  reord::nfll = 1;
  kv::ListKey(reord::fllkey, 1).set(1, 0, 5, kA);
  zkverror("", 0);
  d = form({kA});
  // Over the kept records A runs 2, 3, 1, so the order breaks at record 4 and the list's sort mark
  // ends at 0.
  EXPECT_EQ(kv::ListKey(reord::fllkey, 1).sort(), 0);
  EXPECT_TRUE(has_stored(2, "Sorting classes not possible for A") ||
              has_stored(1, "Sorting classes not possible for A"));
}

// The rows of two factors and a covariate through the assembly with R = I
// give [y X]'[y X] formed densely from the same data.
TEST_F(Rows, CrossProductThroughTheAssembly) {
  const int32_t mu = term("mu");
  const Design d = form({mu, kA, kB, kZ});
  ASSERT_EQ(d.ifault, 0) << d.fault;
  // Records 1, 2, 4 (record 3 has no response): X = [1 | A | B | z].
  const int neq = 1 + 1 + 3 + 4 + 1;
  std::vector<std::vector<double>> yx;
  // Zero-based positions of records 1, 2 and 4 in the data; the order must be that of the design
  // rows.
  for (int r : {0, 1, 3}) {
    const auto& rec = records_[size_t(r)];
    std::vector<double> row(size_t(neq), 0.0);
    row[0] = rec[kY - 1];
    row[1] = 1.0;
    // Levels count from 1, so A fills columns 2..4 and B columns 5..8 of the dense row, with y in
    // 0, mu in 1 and z in 9.
    row[size_t(1 + rec[kA - 1])] = 1.0;
    row[size_t(4 + rec[kB - 1])] = 1.0;
    row[9] = rec[kZ - 1];
    yx.push_back(row);
  }
  kvref::Model m;
  m.theta = {1.0};
  // Only the length matters here; the responses used are those in the design rows copied into the
  // tables below.
  m.y = {0, 0, 0};
  m.x = kvref::Mat(3, neq - 1);
  m.r.scale = 1;
  m.r.comps.push_back(kvref::Component::identity(3));
  asmfix::Tables t(m);
  // Only the lyxz positions in use are copied, not the filler after them. The rows replace what
  // the tables built from the model, and one closing entry with equation 0 is put after them.
  t.coef.assign(coef_.begin(), coef_.begin() + d.lyxz);
  t.eqn.assign(eqn_.begin(), eqn_.begin() + d.lyxz);
  t.coef.push_back(0.0);
  t.eqn.push_back(0);
  t.recpos.clear();
  for (int32_t i = 1; i <= int32_t(d.rows.size()); ++i) t.recpos.push_back(a_.rowstart(i));
  const int32_t rs = t.add_struct(3, 0);
  const StructRows src = t.source();
  asmfix::Area area(neq, 1, 20 * neq * neq + 1000);
  asmfix::Work w(4 * (neq + 3) + 100);
  XxsArgs x = asmfix::section_args(t, area, w, src, 1, 3, rs, 1, 1.0);
  zkvxxs(x);
  ASSERT_EQ(x.ifault, 0);
  const kvref::Mat c = area.dense();
  // The largest element of the cross-product sets the tolerance, so small elements are judged
  // against the rounding error of the whole matrix.
  double scale = 0.0;
  for (int i = 0; i < neq; ++i)
    for (int j = 0; j < neq; ++j) {
      double s = 0.0;
      for (const auto& row : yx) s += row[size_t(i)] * row[size_t(j)];
      scale = std::max(scale, std::abs(s));
    }
  for (int i = 0; i < neq; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0.0;
      for (const auto& row : yx) s += row[size_t(i)] * row[size_t(j)];
      EXPECT_NEAR(c(i + 1, j + 1), s, 1e-13 * scale) << i + 1 << "," << j + 1;
    }
}

}  // namespace

// The small routines and the .des file.
namespace {

TEST(DesignEntries, FactorHelmertSubsetGroup) {
  std::vector<double> c(20);
  std::vector<int32_t> e(20);
  kv::RealView cv(c.data(), 20);
  kv::IntView ev(e.data(), 20);
  // Runs one routine from an empty list and returns just the n entries it added. The buffers are
  // not cleared between calls, so anything past n is left over from before.
  auto run = [&](auto f) {
    int32_t n = 0;
    f(n);
    Row r;
    for (int i = 0; i < n; ++i) r.push_back({e[size_t(i)], c[size_t(i)]});
    return r;
  };
  EXPECT_EQ(run([&](int32_t& n) { aixfac(cv, ev, n, 1, -1, 2, 3, 0.5, 10); }), (Row{{12, 0.5}}));
  // Base 10 and three levels: an ordinary level l goes to equation 10 + l, a level above the size
  // gives -1 on all three, and level 0 gives nothing.
  EXPECT_EQ(run([&](int32_t& n) { aixfac(cv, ev, n, 1, -1, 4, 3, 1.0, 10); }), (Row{{11, -1}, {12, -1}, {13, -1}}));
  EXPECT_EQ(run([&](int32_t& n) { aixfac(cv, ev, n, 1, -1, 0, 3, 1.0, 10); }), (Row{}));
  EXPECT_EQ(run([&](int32_t& n) { aixfac(cv, ev, n, 2, -1, 2, 3, 1.0, 10); }), (Row{{15, 1}}));
  EXPECT_EQ(run([&](int32_t& n) { aixfac(cv, ev, n, 2, 1, 2, 3, 1.0, 10); }), (Row{{12, -1}}));
  // A zero weight adds no entry at all, rather than an entry with coefficient 0.
  EXPECT_EQ(run([&](int32_t& n) { aixfac(cv, ev, n, 1, -1, 2, 3, 0.0, 10); }), (Row{}));
  // Level l puts l - 1 on column l - 1 and -1 on the columns from l on. Level 2 of this
  // three-column form gives 1, -1, -1.
  EXPECT_EQ(run([&](int32_t& n) { aihelm(cv, ev, n, 2, 3, 1.0, 0); }), (Row{{1, 1}, {2, -1}, {3, -1}}));
  EXPECT_EQ(run([&](int32_t& n) { aihelm(cv, ev, n, 0, 3, 1.0, 0); }), (Row{}));

  std::vector<double> shortl{5, 2, 9};
  // The result is the position in the list, not the value, and 0 means not found. A difference of
  // 5e-8 still matches. The short list is in no particular order.
  EXPECT_EQ(subsetfac(9.00000005, kv::RealView(shortl.data(), 3), 3), 3);
  EXPECT_EQ(subsetfac(4, kv::RealView(shortl.data(), 3), 3), 0);
  std::vector<double> longl;
  for (int i = 1; i <= 40; ++i) longl.push_back(3.0 * i);
  kv::RealView lv(longl.data(), 40);
  // The longer list is ascending. Each member must be found at its own position; 31 falls between
  // two members, 200 above the last and 1 below the first, and all three give 0.
  for (int i = 1; i <= 40; ++i) EXPECT_EQ(subsetfac(3.0 * i, lv, 40), i) << i;
  EXPECT_EQ(subsetfac(31, lv, 40), 0);
  EXPECT_EQ(subsetfac(200, lv, 40), 0);
  EXPECT_EQ(subsetfac(1, lv, 40), 0);

  std::vector<double> map{2.0, 1.5, -0.5};
  kv::RealView mv(map.data(), 3);
  // The mapped value is rounded to the nearest whole number with halves going away from zero: 1.5
  // gives 2 and -0.5 gives -1. An argument below 1 or past the end of the map gives 0.
  EXPECT_EQ(groupfac(1.9, mv, 3), 2);
  EXPECT_EQ(groupfac(2, mv, 3), 2);
  EXPECT_EQ(groupfac(3, mv, 3), -1);
  EXPECT_EQ(groupfac(0.5, mv, 3), 0);
  EXPECT_EQ(groupfac(4, mv, 3), 0);
}

TEST(DesignFile, FieldsAndFile) {
  struct Case {
    double v;
    const char* field;
  };
  // Whole numbers are written without a decimal point, and very small or very large ones in
  // exponent form. The widths vary, but each field ends in a blank that separates it from the
  // next.
  for (const Case& c : std::vector<Case>{{1.0, " 1 "},
                                         {0.5, " 0.5 "},
                                         {-0.25, "-0.25 "},
                                         {25.0, "    25 "},
                                         {0.0001, "   0.10000E-03 "},
                                         {1.0e9, "   0.10000E+10 "},
                                         {0.0, "    0 "}})
    EXPECT_EQ(des_field(c.v), c.field) << c.v;

  kvtest::WorkFolder folder("kavrel-des");
  // Two rows over equations 2..5: (1, 3), (2, 1), (4, 25) and (1, 4), (3, 0.5).
  std::vector<double> coef{3, 1, 25, 4, 0.5};
  std::vector<int32_t> eqn{1, 2, 4, 1, 3};
  // Entries before each row: row 1 is positions 1..3 and row 2 is 4..5, closed by the total of 5
  // passed below.
  std::vector<int32_t> starts{0, 3};
  // This test has no fixture, so it attaches the listing itself and must detach it again.
  units::attach_memory(units::kListing);
  ASSERT_EQ(writedesignmat("job", kv::RealView(coef.data(), 5), kv::IntView(eqn.data(), 5), 0,
                           kv::IntView(starts.data(), 2), 0, 2, 5, 5),
            0);
  const std::string listing = units::take_memory(units::kListing);
  units::detach_memory(units::kListing);
  EXPECT_TRUE(contains(listing, " Notice: Design matrix written to job.des")) << listing;
  std::ifstream in("job.des");
  std::stringstream s;
  s << in.rdbuf();
  // The response on equation 1 is not written. Row 1 has 1 on equation 2 and 25 on 4, row 2 has
  // 0.5 on 3. Cells without an entry appear as a bare 0 and a blank, shorter than the field
  // des_field() gives for a stored 0.0.
  EXPECT_EQ(s.str(), " 1 0     25 0 \n0  0.5 0 0 \n");
}

}  // namespace
