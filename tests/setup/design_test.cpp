// The design step and what follows it: the design-matrix file of a small
// job, the checks that guard the residual, the quadrature pseudo-records,
// !NEST and !EM, the packing of the design, the residual-weights record and
// the starting variances.  Designs for the later steps are laid out by hand
// in the workspace as the design step leaves them (values X, column numbers
// C at the same positions, record keys pointing at the cell before each
// row), so that each expectation can be worked out on paper.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "design/aidsum.h"
#include "foundation/blocks/all.h"
#include "foundation/optslots.h"
#include "foundation/records.h"
#include "foundation/workspace.h"
#include "jobparse/readmd.h"
#include "setup/designchecks.h"
#include "setup/header.h"
#include "setup/quadrature_standin.h"
#include "setup/steps.h"
#include "setup_fixture.h"
#include "support/datapass.h"

namespace {

using namespace setuptest;
using kv::setup::Step;

// The four views of a workspace of n words, the set-up base at its start.
kv::setup::Args views_of(double* w, int64_t n) {
  // All the views share the storage at w and own none of it, so w must outlive them.
  kv::setup::Args a;
  a.x = kv::RealView(w, n);
  a.xi = kv::workspace::int_overlay(a.x);
  // The second half holds the column numbers. Two integers fit in one real, so its integer overlay
  // has about n places, and a value at xk(p) can have its column at uk(p) without the two areas
  // meeting while the values stay in the first half.
  a.u = a.x.sub(n / 2 + 1);
  a.n = n;
  a.xk = a.x;
  a.xik = a.xi;
  a.uk = kv::workspace::int_overlay(a.u);
  a.nk = n;
  return a;
}

// The counter is static inside a function because the lambda that raises it captures nothing and
// cannot reach a member of the fixture.
int32_t& fault_text_calls() {
  static int32_t n = 0;
  return n;
}

class Design : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    // Replaces the text lookup, so a test can read the fault code straight from errtxt ("fault 6")
    // and count how often a text was asked for.
    kv::setup::driver_links.set_error_text = [](int32_t code, kv::Text<120>& t) {
      ++fault_text_calls();
      t = "fault " + std::to_string(code);
    };
    fault_text_calls() = 0;
    // The size is part of the expectations: the packing test works out istar8::lai from 20000 / 2.
    // The vector must not be resized after this, as a_ points into it.
    words_.assign(20000, 0.0);
    a_ = views_of(words_.data(), static_cast<int64_t>(words_.size()));
    kv::setup::free_int_space = 0;
    // Weights start at real 11, keys at real 41 and the design at real 101. A test with many more
    // records would run the weights into the keys: there is room for 30.
    workdp::kyxz = 100;
    workdp::key = 80;  // integer words 81.. (reals 41..)
    workdp::kwt = 10;
    workdp::kwtao = 10;
    workdp::kwtskey = 0;
    workin::kwtcol = 1;
    workdp::aiopt.fill(0);
    // A mark that lets a test see whether a record was written here or the words were left alone.
    kvr_constants::lcainv.fill(-5);
    workin::distbn = 1;
    workin::link = 1;
    workin::dist2 = 1;
    workin::link2 = 1;
    workin::ncol = workin::ncol2 = 0;
    workin::nhsect = 0;
    workin::thrlevels = 0;
    workin::nsect = workin::nspat = 0;
    workin::keep = 0;
    workin::mvmeth = 0;
    workin::mvinclude = 0;
    workin::quadgf = 0;
    workin::writedesign = 0;
    workin::neqd = 0;
    facode::ntrt = 1;
    worklg::debug2 = false;
  }
  void TearDown() override {
    // Some tests put their own function in this global link; it is put back here so that the next
    // test does not inherit it.
    kv::setup::links::quinit = &kv::setup::links::quinit_standin;
    SetupTest::TearDown();
  }

  // Rows laid out from X(kyxz + 1): each record's row is its response,
  // then its (column, value) cells; the keys and unit weights are set.
  void lay_out(const std::vector<std::vector<std::pair<int32_t, double>>>& rows) {
    int64_t p = workdp::kyxz;
    int32_t r = 0;
    for (const auto& row : rows) {
      ++r;
      // A key counts the cells before its row, relative to kyxz: rows of 2, 3 and 2 cells get the
      // keys 0, 2 and 5.
      a_.xik(workdp::key + r) = static_cast<int32_t>(p - workdp::kyxz);
      a_.xk(workdp::kwt + r) = 1.0;
      for (const auto& [c, v] : row) {
        ++p;
        a_.xk(p) = v;
        a_.uk(p) = c;
      }
    }
    // The position of the last cell, counted from the start of the workspace and not from kyxz.
    // The packing step later turns it into a count of cells.
    workin::lyxz = static_cast<int32_t>(p);
    // The three counts are made equal, so a test that needs them to differ, as with two traits,
    // must set them after this call.
    workin::nrow = workin::actrow = workin::mrow = r;
    workin::ifault = 0;  // as the header step leaves it
  }

  // The message store written out and cleared.
  static std::string stored_messages() {
    zkverror("", -7);
    return listing();
  }

  // Storage behind a_, except in tests that point a_ at another workspace.
  std::vector<double> words_;
  kv::setup::Args a_;
};

// ------------------------------------------------------------ design file

// Six records of y, a three-level factor A and a covariate x, the model
// y ~ mu A x set up by the model reader and the term set-up.
TEST_F(Design, DesignFileOfASmallJobHoldsTheRowsWorkedByHand) {
  kvtest::DataPass pass;
  pass.options.lenx = 1 << 16;
  const auto r = pass.run("y\nA\nx\n", "data.txt", "1 1 0.5\n2 2 1\n3 3 1.5\n4 1 2\n5 2 2.5\n6 3 -3\n");
  ASSERT_EQ(r.definitions, 0) << r.listing;
  const int32_t nrec = static_cast<int32_t>(r.records.size());
  ASSERT_EQ(nrec, 6);
  // The running offset grows by the levels of the factor just handled, because the loop adds
  // nlev(k) before it raises k. Each factor so starts where the one before it ends.
  for (int32_t k = 1, offset = 0; k <= facode::nfact; offset += facode::nlev(k), ++k) {
    facode::inter(3, k) = offset;
    facode::inter(1, k) = facode::flevel(k);
    facode::inter(2, k) = facode::inter(4, k) = 0;
    facode::faconst(k) = 0.0;
  }
  std::vector<int32_t> zeros(static_cast<size_t>(reord::lbin) + 1, 0);
  // Four numbers are kept for each field: smallest, sum, largest and sum of squares. For x, field
  // 3, they are -3, 4.5, 2.5 and 22.75, at places 9 to 12.
  for (int32_t k = 1; k <= reord::lbin; ++k) {
    double lo = 1e300, hi = -1e300, sum = 0.0, ss = 0.0;
    for (const auto& rec : r.records) {
      const double e = rec[static_cast<size_t>(k - 1)];
      lo = std::min(lo, e), hi = std::max(hi, e), sum += e, ss += e * e;
    }
    smllcm::gcvlabequivsummry(4 * k - 3) = lo;
    smllcm::gcvlabequivsummry(4 * k - 2) = sum;
    smllcm::gcvlabequivsummry(4 * k - 1) = hi;
    smllcm::gcvlabequivsummry(4 * k) = ss;
  }
  workin::ncspln = 0;
  workin::kzbkey.fill(0);
  workdp::splstp.fill(0.0);
  aidsum_reset();
  alphacommon::line = "y ~ mu A x";
  // One past the text: the ten characters of the model give 11.
  facode::actuallineln = alphacommon::line.len_trim() + 1;
  std::vector<int32_t> terms(kv::kMaxFactors, 0), grp(kv::kMaxFactors, 0), sm(kv::kMaxFactors, 0);
  int32_t n = 0;
  int32_t unit = units::kJob;
  ASSERT_EQ(readmd(unit, kv::IntView(terms.data(), kv::kMaxFactors), n, kv::IntView(grp.data(), kv::kMaxFactors),
                   kv::IntView(sm.data(), kv::kMaxFactors), false, false, units::kScreen),
            0);
  workin::nfactp = n;
  // The model reader returns the terms in a local list; the later steps take them from neword and
  // nfactp, so they are copied before aidsum runs.
  for (int32_t k = 1; k <= n; ++k) workin::neword(k) = terms[static_cast<size_t>(k - 1)];
  std::vector<int32_t> response{1};
  AidsumArgs s;
  s.x = pass.workspace();
  s.xi = kv::workspace::int_overlay(s.x);
  s.basis_limit = pass.options.lenx / 4;
  s.records_read = nrec;
  s.zeros = kv::IntView(zeros.data(), reord::lbin);
  s.response_columns = kv::IntView(response.data(), 1);
  s.labels = pass.labels();
  std::string text;
  ASSERT_EQ(aidsum(s, text), 0) << text;

  // The set-up's state after the variance header.
  facode::ntrt = 1;
  facode::ntrtf = 1;
  facode::plusnn(1) = 1;
  workin::mrow = nrec;
  workin::nrow = 0;
  workin::actrow = 0;
  workin::neq = 6;  // y, mu, A1..A3, x
  workin::writedesign = 1;
  // The views move from words_ to the workspace of the data pass, which the term set-up worked in.
  // The key and weight positions set by the fixture apply there as well.
  a_ = views_of(pass.workspace().data(), pass.options.lenx);
  workdp::kyxz = 100;
  workin::lyxz = 100;
  // A recognisable text, to show further down that the step puts back the line it found.
  alphacommon::line = "the line in hand";

  // Writing the design file ends the job on purpose: the step returns no_analysis with ifault -1
  // although nothing failed.
  EXPECT_EQ(kv::setup::design_matrices(a_), Step::no_analysis) << workch::errtxt.trimmed();
  EXPECT_EQ(workin::ifault, -1);
  EXPECT_EQ(workin::nrow, 6);
  // One line a record, one number an equation: mu, A1..A3, x.
  const std::vector<std::vector<double>> want = {{1, 1, 0, 0, 0.5}, {1, 0, 1, 0, 1},   {1, 0, 0, 1, 1.5},
                                                 {1, 1, 0, 0, 2},   {1, 0, 1, 0, 2.5}, {1, 0, 0, 1, -3}};
  std::istringstream des(read("trial.des"));
  std::vector<std::vector<double>> got;
  for (std::string line; std::getline(des, line);) {
    std::istringstream fields(line);
    got.emplace_back(std::istream_iterator<double>(fields), std::istream_iterator<double>());
  }
  // An exact comparison of doubles is sound here, because 0.5, 1.5, 2.5 and the whole numbers have
  // exact binary forms and short decimal ones.
  EXPECT_EQ(got, want);
  EXPECT_TRUE(contains(listing(), " Notice: Design matrix written to trial.des"));

  // Without the file the step goes on, the line in hand is back and the
  // record keys count the cells before each row (four cells a row).
  workin::writedesign = 0;
  // The first run moved these counters on; without resetting them the second would not start from
  // the same state.
  workin::ifault = 0;
  workin::nrow = 0;
  workin::lyxz = 100;
  ASSERT_EQ(kv::setup::design_matrices(a_), Step::next) << workch::errtxt.trimmed();
  EXPECT_EQ(alphacommon::line.trimmed(), "the line in hand");
  EXPECT_EQ(workin::actrow, 6);
  // Zeros are not stored: a row keeps y, mu, the one level of A that applies and x. Six rows of
  // four cells after position 100 end at 124.
  EXPECT_EQ(workin::lyxz, 124);
  for (int32_t i = 1; i <= 6; ++i) EXPECT_EQ(a_.xik(workdp::key + i), 4 * (i - 1));
  // The factor and term counts are globals that the fixture does not reset, so the test clears
  // them itself.
  facode::nfact = 0;
  workin::nfactp = 0;
}

// A design that would start past the 32-bit positions is refused as the
// workspace fault, in a workspace that reaches that far.
TEST_F(Design, DesignStartingBeyond32BitPositionsIsAWorkspaceFault) {
  // Just over 2^31 reals, about 16 GiB of addresses. The mapping reserves no swap and a page takes
  // memory only once it is touched, so the test needs little real memory.
  const int64_t n = (int64_t{1} << 31) + (int64_t{1} << 20);
  void* m = mmap(nullptr, static_cast<size_t>(n) * sizeof(double), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  kv::setup::Args a = views_of(static_cast<double*>(m), n);
  // The largest 32-bit position is 2^31 - 1, so the first row would start past it even though the
  // workspace itself has room.
  workdp::kyxz = (int64_t{1} << 31) + 5;
  workin::nfactp = 0;
  EXPECT_EQ(kv::setup::design_matrices(a), Step::error_exit);
  EXPECT_EQ(workin::ifault, 6);
  // One call shows that the fault text was fetched once and not again on the way out.
  EXPECT_EQ(fault_text_calls(), 1);
  EXPECT_EQ(workch::errtxt.trimmed(), "fault 6");
  munmap(m, static_cast<size_t>(n) * sizeof(double));
}

// ------------------------------------------------------- residual checks

TEST_F(Design, ThresholdModelsMustFitTrait) {
  facode::nfact = 2;
  alphacommon::factor(1) = "mu";
  alphacommon::factor(2) = "Trait";
  workin::nfactp = 1;
  // The model holds mu alone. Trait exists as a factor of the job, which is not enough: it has to
  // be among the fitted terms.
  workin::neword(1) = 1;
  workin::distbn = 9;
  EXPECT_EQ(kv::setup::design_matrices(a_), Step::error_exit);
  EXPECT_EQ(workch::errtxt.trimmed(), "\"Trait\" is not in the model.");
  const std::string stars(66, '*');
  EXPECT_EQ(listing(), "\n" + stars + "\n Error: The model term \"Trait\" must be fitted in !MULTINOMIAL models\n" +
                           std::string(20, ' ') + "to model the Thresholds.\n" + stars + "\n\n");
  // Adding Trait to the model satisfies the check. The second half then removes it again under
  // distribution 1, where the check does not apply.
  workin::nfactp = 2;
  workin::neword(2) = 2;
  EXPECT_TRUE(kv::setup::trait_term_check());
  workin::distbn = 1;
  workin::nfactp = 1;
  EXPECT_TRUE(kv::setup::trait_term_check());
  facode::nfact = 0;
  workin::nfactp = 0;
}

TEST_F(Design, RecordsLeftInTheDesign) {
  struct Case {
    int32_t nrow;
    bool ok;
    const char* text;
  } cases[] = {
      {0, false, "   No records included in design matrix. Check !MVREMOVE"},
      // The first twelve characters become those of "Only 1 record".
      {1, false, "Only 1 recors included in design matrix. Check !MVREMOVE"},
      {2, true, ""},
  };
  for (const auto& c : cases) {
    // Cleared for every case, so that the empty text expected for two records cannot be hidden by
    // the text of the case before.
    workch::errtxt.clear();
    workin::nrow = c.nrow;
    EXPECT_EQ(kv::setup::records_left_check(), c.ok) << c.nrow;
    EXPECT_EQ(workch::errtxt.trimmed(), c.text);
  }
}

// A record counts as dropped when nrow is below mrow: 5 against 6 is refused, 12 against 6 is not.
// The refusal also needs mvinclude -1 and a distribution other than normal on either trait.
TEST_F(Design, MvremoveMayNotDropRecordsOfAGlm) {
  struct Case {
    int32_t mvinclude, distbn, dist2, mrow, nrow;
    bool ok;
  } cases[] = {
      {-1, 2, 1, 6, 5, false},   // a binomial record dropped
      {-1, 2, 1, 6, 12, true},   // two traits, none dropped
      {-1, 1, 1, 6, 5, true},    // normal responses may drop records
      {-1, 1, 3, 6, 5, false},   // a Poisson second trait
      {1, 2, 1, 6, 5, true},     // !MVINCLUDE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mvinclude << " " << c.distbn << " " << c.dist2 << " " << c.nrow);
    workin::mvinclude = c.mvinclude;
    workin::distbn = c.distbn;
    workin::dist2 = c.dist2;
    workin::mrow = c.mrow;
    workin::nrow = c.nrow;
    workch::errtxt.clear();
    EXPECT_EQ(kv::setup::mvremove_check(), c.ok);
    const std::string out = listing();
    if (!c.ok) {
      EXPECT_EQ(workch::errtxt.trimmed(), "Use transformations rather than !MVREMOVE to drop records");
      EXPECT_EQ(out, " Error: Sorry but !MVREMOVE may not be used with GL(M)M modls\n        Use transformations to "
                     "drop records with missing values in design variables.\n");
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

// ----------------------------------------------------------- quadrature

class Quadrature : public Design {
 protected:
  void SetUp() override {
    // Has to come first, since it sets quadgf back to 0 and gives the other globals their plain
    // values.
    Design::SetUp();
    // Model term 1 has zcol(zcol+1)/2 = 1 level; the grouping factor 4.
    facode::nfact = 2;
    alphacommon::factor(1) = "intercept";
    facode::flevel(1) = 1;
    alphacommon::factor(2) = "sire";
    facode::flevel(2) = 4;
    workin::nfactp = 1;
    workin::neword(1) = 1;
    workin::zcol = 1;
    // The number of the grouping factor, sire, whose four levels set how many pseudo-records are
    // made.
    workin::quadgf = 2;
    workin::nqp = 2;
    workin::neq = 3;
    lay_out({{{1, 5.0}, {2, 1.0}}, {{1, 6.0}, {2, 1.0}, {3, 1.0}}, {{1, 7.0}, {2, 1.0}}});
  }
  void TearDown() override {
    facode::nfact = 0;
    workin::nfactp = 0;
    Design::TearDown();
  }
};

TEST_F(Quadrature, PseudoRecordsAreAppendedWithZeroWeightAndZeroCells) {
  // Static because the lambda captures nothing; set to 0 below because a static keeps its value if
  // the test is repeated in one process.
  static int32_t calls = 0;
  calls = 0;
  kv::setup::links::quinit = [](kv::setup::Args&) -> int32_t {
    ++calls;
    return 0;
  };
  // Taken before the call, which moves lyxz on. The three data rows have 2 + 3 + 2 cells, so this
  // is 107.
  const int64_t end = workin::lyxz;
  ASSERT_EQ(kv::setup::quadrature_nesting_em(a_), Step::next);
  EXPECT_EQ(calls, 1);
  // (2 points + 1) x 4 levels.
  const int32_t count = 12;
  EXPECT_EQ(workin::nrow, 3 + count);
  // Each pseudo-record has a cell for every one of the three equations: 107 + 12 * 3 = 143.
  EXPECT_EQ(workin::lyxz, end + count * 3);
  // Only nrow grows; actrow still tells how many rows are data.
  EXPECT_EQ(workin::actrow, 3);
  for (int32_t p = 1; p <= count; ++p) {
    SCOPED_TRACE(p);
    // The first pseudo-record follows position 107 and has key 7, the twelfth follows 140 and has
    // key 40.
    const int64_t before = end + (p - 1) * 3;
    EXPECT_EQ(a_.xik(workdp::key + 3 + p), before - workdp::kyxz);
    EXPECT_EQ(a_.xk(workdp::kwt + 3 + p), 0.0);
    for (int32_t j = 1; j <= 3; ++j) {
      EXPECT_EQ(a_.xk(before + j), 0.0);
      EXPECT_EQ(a_.uk(before + j), j);
    }
  }
  // The data records are as they were.
  EXPECT_EQ(a_.xk(workdp::kyxz + 1), 5.0);
  EXPECT_EQ(a_.xik(workdp::key + 3), 5);
}

TEST_F(Quadrature, WithoutTheQuadratureTablesTheSetUpStops) {
  ASSERT_EQ(kv::setup::quadrature_nesting_em(a_), Step::error_exit);
  EXPECT_EQ(workch::errtxt.trimmed(), "Setting up quadrature points");
  EXPECT_TRUE(contains(stored_messages(), "Gaussian quadrature is not available in this build"));
}

TEST_F(Quadrature, TwoTraitsOrAWrongFirstTermCannotBeUsed) {
  // Each pass breaks one condition alone: first two traits with the right single level, then one
  // trait with three levels where zcol = 1 needs one. Both lines of the message are printed either
  // way.
  for (int32_t ntrt : {2, 1}) {
    facode::ntrt = ntrt;
    facode::flevel(1) = ntrt == 2 ? 1 : 3;
    ASSERT_EQ(kv::setup::quadrature_nesting_em(a_), Step::error_exit);
    EXPECT_EQ(workch::errtxt.trimmed(), "Unable to perform quadrature");
    EXPECT_EQ(listing(), " intercept            may not be correct for quadrature\n"
                         " Multivariate not permitted with quadrature\n");
    EXPECT_EQ(workin::nrow, 3);
  }
}

TEST_F(Quadrature, PseudoRecordsPastThe32BitPositionsAreRefused) {
  // The records end just below the largest 32-bit position, in a workspace
  // that reaches beyond it; nothing is appended.
  const int64_t n = (int64_t{1} << 32) + (int64_t{1} << 22);
  void* m = mmap(nullptr, static_cast<size_t>(n) * sizeof(double), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  kv::setup::Args a = views_of(static_cast<double*>(m), n);
  // Twenty positions are left below the limit, while the twelve pseudo-records need 36.
  workin::lyxz = std::numeric_limits<int32_t>::max() - 20;
  static int32_t calls = 0;
  calls = 0;
  kv::setup::links::quinit = [](kv::setup::Args&) -> int32_t {
    ++calls;
    return 0;
  };
  EXPECT_EQ(kv::setup::quadrature_nesting_em(a), Step::error_exit);
  EXPECT_EQ(workin::ifault, 6);
  EXPECT_EQ(workch::errtxt.trimmed(), "fault 6");
  EXPECT_EQ(workin::nrow, 3);
  // The refusal has to come before the quadrature set-up is called, not after it.
  EXPECT_EQ(calls, 0);
  munmap(m, static_cast<size_t>(n) * sizeof(double));
}

// ------------------------------------------------------------ !NEST, !EM

class Nesting : public Design {
 protected:
  void SetUp() override {
    Design::SetUp();
    // mu, A (3 levels), x, B (2 levels) and the interaction A.B.
    const char* names[] = {"mu", "A", "x", "B", "A.B"};
    facode::nfact = 5;
    for (int32_t k = 1; k <= 5; ++k) {
      alphacommon::factor(k) = names[k - 1];
      // The interaction alone gets 0 here, which sets it apart from the plain factors.
      facode::nlev(k) = k == 5 ? 0 : 1;
    }
    // The interaction refers to its parts by factor number, 2 for A and 4 for B. That is how a
    // search for B can end at A.B.
    facode::inter(1, 5) = 2;
    facode::inter(2, 5) = 4;
    facode::inter(3, 5) = 6;
    facode::inter(4, 5) = 2;
    // Left blank so that the warning test can see a made-up name for factor 8 and check that it
    // was not stored here.
    alphacommon::factor(8) = "";
  }
  void TearDown() override {
    facode::nfact = 0;
    workin::nfactp = 0;
    Design::TearDown();
  }
  // Takes pairs of factor number and number of levels in model order. The levels matter because
  // the first equation of a term follows from the levels of the terms before it.
  void model(const std::vector<std::pair<int32_t, int32_t>>& terms) {
    workin::nfactp = static_cast<int32_t>(terms.size());
    for (size_t i = 0; i < terms.size(); ++i) {
      workin::neword(static_cast<int32_t>(i + 1)) = terms[i].first;
      smllcm::rlevel(static_cast<int32_t>(i + 1)) = terms[i].second;
    }
  }
};

TEST_F(Nesting, AFactorOfTheModelGivesItsFirstEquationSilently) {
  model({{1, 1}, {2, 3}, {3, 1}});
  // The same slot carries a factor number in and an equation number out. Factor 3 is x; mu takes
  // equation 1 and A takes 2 to 4, so x begins at 5.
  workdp::aiopt(optslot::kNest) = 3;
  ASSERT_EQ(kv::setup::quadrature_nesting_em(a_), Step::next);
  EXPECT_EQ(workdp::aiopt(optslot::kNest), 5);
  EXPECT_EQ(workdp::aiopt(optslot::kNestWord), 1);
  EXPECT_EQ(workdp::aiopt(optslot::kNestPosition), 3);
  EXPECT_EQ(listing(), "");
}

TEST_F(Nesting, AFactorOnlyInsideAnInteractionNamesTheInteraction) {
  // B is not a term itself but is part of A.B. That term has 6 levels, begins at equation 2 after
  // mu and is second in the model, which gives the three results below.
  model({{1, 1}, {5, 6}});
  workdp::aiopt(optslot::kNest) = 4;
  ASSERT_EQ(kv::setup::quadrature_nesting_em(a_), Step::next);
  EXPECT_EQ(listing(), " Equation ordering: nesting on A.B                           6      2\n");
  EXPECT_EQ(workdp::aiopt(optslot::kNest), 2);
  EXPECT_EQ(workdp::aiopt(optslot::kNestWord), 6);
  EXPECT_EQ(workdp::aiopt(optslot::kNestPosition), 2);
}

TEST_F(Nesting, AFactorNotInTheModelIsWarnedAboutAndDropped) {
  struct Case {
    int64_t f;
    const char* shown;
  } cases[] = {
      {4, "B                   "},     // a field of the job, not in the model
      {8, "Factor   8          "},     // beyond the factors, inside the table
      {8000, "Factor8000          "},  // beyond the table
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f);
    // The model is laid out anew, with mu and A only, so none of the three numbers can be found
    // directly or inside an interaction.
    model({{1, 1}, {2, 3}});
    workdp::aiopt(optslot::kNest) = c.f;
    workdp::aiopt(optslot::kNestPosition) = 0;
    ASSERT_EQ(kv::setup::quadrature_nesting_em(a_), Step::next);
    EXPECT_EQ(listing(), std::string(" Warning: !NEST qualifier ignored. ") + c.shown + " was not found in the model\n");
    // A zero turns the request off, and the step still returns next: a wrong !NEST costs the
    // ordering, not the job.
    EXPECT_EQ(workdp::aiopt(optslot::kNest), 0);
    EXPECT_EQ(workdp::aiopt(optslot::kNestPosition), 0);
  }
  // The factor table is only read.
  EXPECT_TRUE(alphacommon::factor(8).blank());
  EXPECT_EQ(facode::nfact, 5);
}

TEST_F(Nesting, EmUpdatesAreAnnounced) {
  workdp::aiopt(optslot::kEm) = 1;
  ASSERT_EQ(kv::setup::quadrature_nesting_em(a_), Step::next);
  EXPECT_EQ(listing(), " Allowing EM updates on US x I structures\n");
}

// -------------------------------------------------------------- packing

class Packing : public Design {
 protected:
  void SetUp() override {
    Design::SetUp();
    // Three records: mu on 2, a factor on 3..4, a covariate on 5.
    lay_out({{{1, 1.0}, {2, 1.0}, {3, 1.0}},
             {{1, 2.0}, {2, 1.0}, {4, 1.0}},
             {{1, 6.0}, {2, 1.0}, {3, 1.0}, {5, 0.5}}});
    workin::neq = 5;
  }
};

TEST_F(Packing, ColumnNumbersFollowTheValuesClosedByAZero) {
  // Copied before the call, because the column numbers are about to move. The end pointer is one
  // past cell 110, so ten cells are taken.
  const std::vector<double> values(&a_.xk(101), &a_.xk(110) + 1);
  const std::vector<int32_t> columns(&a_.uk(101), &a_.uk(110) + 1);
  ASSERT_EQ(kv::setup::packing_start_values(a_), Step::next) << workch::errtxt.trimmed();
  EXPECT_EQ(std::vector<double>(&a_.xk(101), &a_.xk(110) + 1), values);
  // Counted in integer words: 110 reals cover 220 of them, so the column numbers start at word
  // 221, right behind the last value.
  EXPECT_EQ(istar8::kfbase, 2 * 110);
  for (int32_t j = 1; j <= 10; ++j) EXPECT_EQ(a_.xik(istar8::kfbase + j), columns[static_cast<size_t>(j - 1)]) << j;
  EXPECT_EQ(a_.xik(istar8::kfbase + 11), 0);
  // From here on lyxz is the number of cells, 10, and no longer the last position, 110. Code that
  // runs after the packing must not add kyxz twice or leave it out.
  EXPECT_EQ(workin::lyxz, 10);
  // Values up to 110, five reals for the ten column numbers and three more give 118.
  EXPECT_EQ(workdp::lxbase, 100 + 10 + 10 / 2 + 3);
  EXPECT_EQ(workin::nobs, 3);
  // A successful step still leaves ifault 1 and fills errtxt. The returned Step is what tells
  // success from failure here.
  EXPECT_EQ(workin::ifault, 1);
  EXPECT_EQ(workdp::loglik, -1.2e13);
  EXPECT_EQ(istar8::lai, 20000 / 2 - 2503);
  EXPECT_EQ(facode::ntr, 1);
  EXPECT_EQ(workch::errtxt.trimmed(), "Missing values in the data are not accommodated in the model specified.");
  // The starting variance of y = 1, 2, 6: 0.7 of its variance (divisor n),
  // then the mark of a data matrix.
  EXPECT_DOUBLE_EQ(a_.xk(istar8::lai + 1), 0.7 * 14.0 / 3.0);
  EXPECT_EQ(a_.xk(istar8::lai + 2), -0.000919191);
}

TEST_F(Packing, TooLittleRoomIsTheWorkspaceFault) {
  // One word short of three times the last design position, to test the limit itself. Only the
  // stated size shrinks; the storage and the place of the column numbers stay as they were.
  a_.nk = 3 * 110 - 1;
  EXPECT_EQ(kv::setup::packing_start_values(a_), Step::error_exit);
  EXPECT_EQ(workin::ifault, 6);
  EXPECT_EQ(workch::errtxt.trimmed(), "fault 6");
}

// A weights record is made for a distribution other than normal or when a weight column is given.
// Several thresholds change its form to 3 and store their number; a single threshold is treated
// like ordinary weights.
TEST_F(Packing, ResidualWeightsRecord) {
  struct Case {
    const char* what;
    int32_t distbn, ncol, thrlevels;
    bool made;
    int64_t kind, field5;
  } cases[] = {
      {"Poisson", 3, 0, 0, true, 8, 0},
      {"normal unweighted", 1, 0, 0, false, 0, 0},
      {"normal weighted", 1, 4, 0, true, 8, 0},
      {"three thresholds", 9, 0, 3, true, 3, 3},
      {"one threshold", 9, 0, 1, true, 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh marks for each case, since a record made by one case would otherwise look like the
    // work of the next.
    kvr_constants::lcainv.fill(-5);
    workdp::aiopt(optslot::kWeights) = -7;
    workin::distbn = c.distbn;
    workin::ncol = c.ncol;
    workin::kwtcol = 2;
    workin::thrlevels = c.thrlevels;
    workin::ifault = 0;
    // Real 31 onwards is free: the weights of the three records lie at 11 to 13 and the keys begin
    // at real 41. The record must then name 31 as its first position.
    workdp::kwtao = 30;
    workin::lyxz = 110;
    workin::actrow = 3;
    ASSERT_EQ(kv::setup::packing_start_values(a_), Step::next) << workch::errtxt.trimmed();
    const kv::ExtRecord r(kvr_constants::lcainv, 1);
    if (c.made) {
      // One weight for each of the three rows.
      EXPECT_EQ(r.size(), 3);
      EXPECT_EQ(r.form(), c.kind);
      EXPECT_EQ(r.first(), 31);
      EXPECT_EQ(r.index(), 2);
      EXPECT_EQ(r.groupsdf(), c.field5);
      EXPECT_EQ(workdp::aiopt(optslot::kWeights), 31);
    } else {
      for (int32_t k = 1; k <= 5; ++k) EXPECT_EQ(kvr_constants::lcainv(k, 1), -5);
      EXPECT_EQ(workdp::aiopt(optslot::kWeights), -7);
    }
    // Rebuild the layout the packing moved.
    lay_out({{{1, 1.0}, {2, 1.0}, {3, 1.0}},
             {{1, 2.0}, {2, 1.0}, {4, 1.0}},
             {{1, 6.0}, {2, 1.0}, {3, 1.0}, {5, 0.5}}});
  }
  EXPECT_EQ(stored_messages(), "");

  // Several thresholds need one section of at most two dimensions.
  workin::distbn = 9;
  workin::thrlevels = 3;
  // Two sections break that rule. The step reports it through the message store but still returns
  // next, so the message is the only sign.
  workin::nsect = 2;
  ASSERT_EQ(kv::setup::packing_start_values(a_), Step::next);
  EXPECT_TRUE(contains(stored_messages(), "Sorry. Multiple threshold model not allowed in this R structure"));
}

TEST_F(Packing, TwoTraitsStartFromTheirVariancesAndCovariance) {
  // Rows record by record, trait by trait: y1 = 1, 2, 6 and y2 = 2, 2, 5.
  facode::ntrt = 2;
  lay_out({{{1, 1.0}, {2, 1.0}}, {{1, 2.0}, {3, 1.0}}, {{1, 2.0}, {2, 1.0}}, {{1, 2.0}, {3, 1.0}},
           {{1, 6.0}, {2, 1.0}}, {{1, 5.0}, {3, 1.0}}});
  // lay_out counted six rows as six records; with two traits they are three, so mrow is corrected
  // afterwards.
  workin::mrow = 3;
  ASSERT_EQ(kv::setup::packing_start_values(a_), Step::next) << workch::errtxt.trimmed();
  // var y1 = 14/3, cov = (1*2 + 2*2 + 6*5 - 9*9/3)/3 = 3, var y2 = 2.
  EXPECT_DOUBLE_EQ(a_.xk(istar8::lai + 1), 0.7 * 14.0 / 3.0);
  // The covariance is halved while the variances keep 0.7. That pulls the starting correlation
  // from about 0.98 to 0.70, well away from the edge where the matrix is singular.
  EXPECT_DOUBLE_EQ(a_.xk(istar8::lai + 2), 0.5 * 3.0);
  EXPECT_DOUBLE_EQ(a_.xk(istar8::lai + 3), 0.7 * 2.0);
  EXPECT_EQ(facode::ntr, 2);
}

// The warning about missing values depends on records lost: six rows over two traits make 3,
// against mrow. The last two cases differ only in mrow, 4 and 3, and only the first of them warns.
TEST_F(Packing, AsmvWarnings) {
  struct Case {
    int32_t keep, ncol, nspat, mvmeth, mrow;
    int32_t ntr;
    std::string out;
  } cases[] = {
      {2, 4, 0, 0, 3, 2,
       " Warning: Kavrel may not converge correctly when !ASMV 2 is used with weights\n"
       "           that vary across traits.  Use  a univariate form instead.\n"},
      {2, 0, 2, 0, 4, 2, "\n Warning: You may need to explicitly fit missing values!\n"},
      {1, 0, 0, -2, 4, 1, "\n Warning: You may need to explicitly fit missing values!\n"},
      {1, 0, 0, -2, 3, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    facode::ntrt = 2;
    lay_out({{{1, 1.0}, {2, 1.0}}, {{1, 2.0}, {3, 1.0}}, {{1, 2.0}, {2, 1.0}}, {{1, 2.0}, {3, 1.0}},
             {{1, 6.0}, {2, 1.0}}, {{1, 5.0}, {3, 1.0}}});
    // Per trait 3 records; the data had mrow records.
    workin::keep = c.keep;
    workin::ncol = c.ncol;
    workin::nspat = c.nspat;
    workin::mvmeth = c.mvmeth;
    workin::mrow = c.mrow;
    workin::actrow = 6;
    // Discards text already in the listing, so that the comparison below sees only what the
    // packing step prints.
    listing();
    ASSERT_EQ(kv::setup::packing_start_values(a_), Step::next) << workch::errtxt.trimmed();
    EXPECT_EQ(facode::ntr, c.ntr);
    EXPECT_EQ(listing(), c.out);
  }
}

}  // namespace
