// The single-step H-inverse: formhgiv against H-inverse = A-inverse +
// [0 0; 0 tau G-inverse - omega inv(A22)] formed densely here from the
// tabular A of a random pedigree (tests/support/refmodel), the weights
// taken as given (also 0), every identity genotyped, the ID-file cases, two
// GRMs in one job each with its own H-inverse, and _Hinv.sgiv read back.
#include "pedigree/hinverse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "pedigree/giv.h"
#include "pedigree/matrixtable.h"
#include "support/capture.h"
#include "support/refmodel.h"
#include "support/workfolder.h"

namespace {

namespace units = kv::units;
using kvref::Mat;

// Order of the random pedigree, and so of A, its inverse and each H-inverse tested here.
constexpr int kN = 20;
// The order is deliberately unsorted: GRM row 1 is identity 17 and row 2 is identity 3, so a block
// added without mapping rows to identities fails the comparison.
const std::vector<int> kGenotyped = {17, 3, 12, 20, 8, 15};  // GRM rows, in file order

// Identity 3 is written as "103", matching the 100 + i identifiers that SetUp puts in the table.
std::string ids_text(const std::vector<int>& ids) {
  std::string s;
  for (int i : ids) s += std::to_string(100 + i) + "\n";
  return s;
}

// A positive-definite G of order n.
Mat some_grm(int n, int seed) {
  Mat g(n, n);
  // The perturbation is unchanged when i and j swap, so g is symmetric. At order 6 a diagonal is
  // at least 0.95 and the rest of its row adds up to at most 0.25, so g is nonsingular and g g' is
  // positive definite.
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) g(i, j) = (i == j ? 1.0 : 0.0) + 0.05 * std::sin(seed * i + j) * std::sin(seed * j + i);
  return g * kvref::transpose(g);
}

// Holds one workspace that SetUp, add_grm and formhgiv fill in turn. kyxz marks how far it is
// used, and nainv the last record taken in lcainv.
class Hinv : public ::testing::Test {
 protected:
  kvtest::WorkFolder folder{"kv-hinv"};
  kvtest::Capture capture{units::kScreen, units::kListing};
  std::vector<double> ws = std::vector<double>(400000, 0.0);
  kv::RealView x{ws.data(), 400000};
  kv::IntView xi = kv::workspace::int_overlay(x);
  Mat a, ainv;
  int64_t kyxz = 10;
  int32_t counter = 1;
  std::string listing;

  void SetUp() override {
    a = kvref::relationship(kvref::random_pedigree(kN, 5, 42));
    ainv = kvref::inverse_spd(a);
    kvr_constants::lcainv.fill(0);
    workin::nainv = 2;
    // A-inverse as the pedigree leaves it: values, then the row table and
    // the columns.
    std::vector<int32_t> ptr, col;
    std::vector<double> val;
    for (int i = 1; i <= kN; ++i) {
      // Each row stores the number of cells before it, so row 1 holds 0 and its cells start at 1.
      ptr.push_back(int32_t(col.size()));
      // Near-zero cells are dropped, but the diagonal is kept whatever its size because it marks
      // the end of the row.
      for (int j = 1; j <= i; ++j)
        if (j == i || std::fabs(ainv(i, j)) > 1e-9) {
          col.push_back(j);
          val.push_back(ainv(i, j));
        }
    }
    const int64_t nnz = int64_t(val.size());
    for (int64_t e = 1; e <= nnz; ++e) x(kyxz + e) = val[size_t(e - 1)];
    // Converts a position in reals to one in integers, two to a real. With 50 cells the last value
    // is x(60), which covers xi(119) and xi(120), so ib = 120 and the row table starts at xi(121).
    const int64_t ib = 2 * (kyxz + nnz);
    for (int i = 1; i <= kN; ++i) xi(ib + i) = ptr[size_t(i - 1)];
    for (int64_t e = 1; e <= nnz; ++e) xi(ib + kN + e) = col[size_t(e - 1)];
    kv::StoredInverse m{kN, kv::kFormSparse, kyxz + 1, ib + 1, nnz, 0, 0.0};
    int32_t entry = kv::kPedigreeEntry;
    ASSERT_EQ(record_inverse(kvr_constants::lcainv, workin::nainv, entry, m, x, xi), 0);
    // The identifier table: identity i has the integer identifier 100 + i.
    workin::idbase = int32_t(ib + kN + nnz + 4);
    workin::nan = kN;
    workin::pedalf = 1;
    for (int i = 1; i <= kN; ++i) {
      // Two runs of kN words: first the identity numbers, then their integer identifiers in the
      // same order.
      xi(workin::idbase + i) = i;
      xi(workin::idbase + kN + i) = 100 + i;
    }
    // Back from integer to real positions, rounded past the identifier table so that later
    // matrices do not overwrite it.
    kyxz = (workin::idbase + 2 * kN) / 2 + 4;
  }

  // Records G's inverse as the next dense entry; returns the entry.
  int32_t add_grm(const Mat& g) {
    const Mat gi = kvref::inverse_spd(g);
    const int n = g.rows;
    // Packing starts at x(kyxz + 2), since packed_lower(1, 1) is 1. The word before it is left for
    // the log-determinant, which sits just ahead of the values.
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= i; ++j) x(kyxz + 1 + kv::packed_lower(i, j)) = gi(i, j);
    kv::StoredInverse m{n, kv::kFormDense, kyxz + 2, 0, 0, 0, 0.0};
    int32_t entry = 0;
    EXPECT_EQ(record_inverse(kvr_constants::lcainv, workin::nainv, entry, m, x, xi), 0);
    // One word for the log-determinant plus the triangle: 1 + 21 = 22 words at order 6.
    kyxz += 1 + kv::packed_size(n);
    return entry;
  }
  int32_t run(const std::string& ids, int32_t ginv, float omega, float tau, int32_t hskip = 0,
              const std::string& grm = "geno.grm") {
    folder.write("ids.txt", ids);
    const int32_t st = formhgiv("ids.txt", hskip, omega, tau, ginv, grm, counter, kyxz, x, xi);
    listing = capture.take(units::kListing);
    return st;
  }
  Mat stored(int32_t k) const {
    const kv::ExtRecord r = kv::ExtRecord::of_matrix(kvr_constants::lcainv, k);
    const int n = int(r.size());
    Mat h(n, n);
    // Each row's cells end with its diagonal.
    for (int i = 1; i <= n; ++i) {
      // The row table gives the cells before row i, hence the + 1. If row 1 has one cell, row 2
      // starts at e = 2. The loop stops only at the diagonal, so each row must hold one.
      for (int64_t e = xi(r.index() + i - 1) + 1;; ++e) {
        const int j = xi(r.index() + n + e - 1);
        h(i, j) = h(j, i) = x(r.first() + e - 1);
        if (j == i) break;
      }
    }
    return h;
  }
  // The expected H-inverse.
  Mat expected(const std::vector<int>& geno, const Mat& g, double omega, double tau) const {
    // inv(A22) is the inverse of the selected part of A, not the matching part of A-inverse; the
    // two differ unless everyone is genotyped.
    const Mat block = kvref::scaled(kvref::inverse_spd(g), tau) -
                      kvref::scaled(kvref::inverse_spd(kvref::select(a, geno, geno)), omega);
    Mat h = ainv;
    // Scatters the block from file order to identity order: block(1, 2) goes to h(17, 3).
    for (size_t p = 0; p < geno.size(); ++p)
      for (size_t q = 0; q < geno.size(); ++q) h(geno[p], geno[q]) += block(int(p) + 1, int(q) + 1);
    return h;
  }
  bool says(const std::string& t) const { return listing.find(t) != std::string::npos; }
};

double rel(const Mat& a, const Mat& b) { return kvref::maxabs_diff(a, b) / kvref::maxabs(b); }

TEST_F(Hinv, MatchesTheDenseFormulaForTheWeightsAsGiven) {
  const Mat g = some_grm(6, 3);
  const int32_t kg = add_grm(g);
  struct Case {
    float omega, tau;
  };
  // The last two cases switch off one term each: omega 0 drops inv(A22), tau 0 drops G-inverse.
  for (const Case c : {Case{1.0f, 1.0f}, Case{0.7f, 0.95f}, Case{0.0f, 1.0f}, Case{0.05f, 0.0f}}) {
    SCOPED_TRACE(::testing::Message() << c.omega << " " << c.tau);
    // Matrix k sits in record k + 1, so this makes the GRM the last record again and each case
    // writes its H-inverse to matrix kg + 1.
    workin::nainv = kg + 1;
    ASSERT_EQ(run(ids_text(kGenotyped), kg, c.omega, c.tau), 0) << listing;
    EXPECT_EQ(kv::ExtRecord::of_matrix(kvr_constants::lcainv, kg + 1).size(), kN);
    EXPECT_EQ(kv::ExtRecord::of_matrix(kvr_constants::lcainv, kg + 1).form(), kv::kFormSparse);
    EXPECT_LT(rel(stored(kg + 1), expected(kGenotyped, g, c.omega, c.tau)), 1e-10);
    EXPECT_TRUE(says("as Hinv = Ainv + ( 0    0  //  0   " + kv::ffmt::F(c.tau, 5, 3) + " Ginv - " +
                     kv::ffmt::F(c.omega, 5, 3) + " Ai_22 )"))
        << listing;
  }
}

TEST_F(Hinv, EveryIdentityGenotypedAddsTauGinvLessOmegaAinv) {
  std::vector<int> all;
  for (int i = kN; i >= 1; --i) all.push_back(i);
  const Mat g = some_grm(kN, 5);
  const int32_t kg = add_grm(g);
  ASSERT_EQ(run(ids_text(all), kg, 0.6f, 0.9f), 0) << listing;
  // In identity order: the GRM rows run backwards.
  Mat gi(kN, kN);
  const Mat gfile = kvref::inverse_spd(g);
  // File row 1 is identity 20, so gfile(1, 2) lands in gi(20, 19).
  for (int p = 1; p <= kN; ++p)
    for (int q = 1; q <= kN; ++q) gi(all[size_t(p - 1)], all[size_t(q - 1)]) = gfile(p, q);
  // A22 is the whole of A here, so its inverse is simply ainv. The weights are widened from float
  // because 0.9f differs from 0.9 by about 2e-8, more than the tolerance allows.
  const Mat h = ainv + kvref::scaled(gi, double(0.9f)) - kvref::scaled(ainv, double(0.6f));
  EXPECT_LT(rel(stored(kg + 1), h), 1e-10);
}

TEST_F(Hinv, SavedFileReadsBackThroughGetgiv) {
  const Mat g = some_grm(6, 7);
  const int32_t kg = add_grm(g);
  ASSERT_EQ(run(ids_text(kGenotyped), kg, 1.0f, 1.0f), 0) << listing;
  const Mat h = stored(kg + 1);
  const double ldet = x(kv::ExtRecord::of_matrix(kvr_constants::lcainv, kg + 1).first() - 1);
  // The stored value is the log-determinant of H, hence the minus sign against that of its
  // inverse.
  EXPECT_NEAR(ldet, -kvref::logdet_spd(h), 1e-8);

  std::vector<double> w(200000, 0.0);
  kv::RealView xx(w.data(), 200000);
  kv::IntView xxi = kv::workspace::int_overlay(xx);
  // With the table cleared and nainv back at 2, getgiv puts the file in record 3, which is matrix
  // 2 for stored().
  kvr_constants::lcainv.fill(0);
  workin::nainv = 2;
  alphacommon::line = "geno_Hinv.sgiv";
  facode::actuallineln = alphacommon::line.len_trim() + 1;
  alphacommon::binfle = "geno_Hinv.sgiv";
  int64_t k = 10;
  int32_t cnt = 1;
  ASSERT_EQ(getgiv(cnt, units::kData, k, xx, xxi), 0) << capture.take(units::kListing);
  const kv::ExtRecord r(kvr_constants::lcainv, 3);
  ASSERT_EQ(r.size(), kN);
  // stored() reads through the members x and xi, so they are pointed at the second workspace.
  // Swapping vectors exchanges their buffers without moving the data, which keeps xx and xxi
  // valid.
  std::swap(ws, w);
  x = xx;
  xi = xxi;
  const Mat back = stored(2);
  // The comparison is with h rounded to single precision.
  Mat single = h;
  for (double& v : single.v) v = std::fabs(v) > 0 ? double(float(v)) : 0.0;
  EXPECT_LT(kvref::maxabs_diff(back, single), 1e-6);
  std::swap(ws, w);
}

TEST_F(Hinv, IdentifierFileCases) {
  const Mat g = some_grm(6, 11);
  struct Case {
    std::string name, ids;
    std::string says;   // a line of the listing
    int32_t status;
    int32_t hskip = 0;
  };
  std::vector<int> dup = kGenotyped;
  // Row 4 becomes identity 3 again, so the line count stays right and only the repeat can cause
  // the failure.
  dup[3] = dup[1];
  std::vector<int> unknown = kGenotyped;
  // Identifier 155 lies outside the table's 101 to 120.
  unknown[2] = 55;
  const std::vector<Case> cases = {
      {"header without !HSKIP", "ID\n" + ids_text(kGenotyped), " Note: GRM identifier ID is not in the pedigree list.", 0},
      {"header skipped", "ID\n" + ids_text(kGenotyped), "as Hinv = Ainv", 0, 1},
      {"too few lines", ids_text({17, 3, 12, 20, 8}), "Insufficient identifiers in HINV ID file ids.txt", 1},
      {"unknown identifier", ids_text(unknown), "Invalid identifiers in HINV ID file ids.txt", 1},
      {"duplicated identifier", ids_text(dup), "Duplicate identifiers in HINV ID file ids.txt", 1},
  };
  const int32_t kg = add_grm(g);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workin::nainv = kg + 1;
    // Clears the record an earlier successful case filled; otherwise the check that a failure
    // leaves it at 0 would see old contents.
    kvr_constants::lcainv(1, kg + 2) = 0;
    EXPECT_EQ(run(c.ids, kg, 1.0f, 1.0f, c.hskip), c.status) << listing;
    EXPECT_TRUE(says(c.says)) << listing;
    if (c.status == 0) {
      EXPECT_EQ(workin::nainv, kg + 2);
      EXPECT_LT(rel(stored(kg + 1), expected(kGenotyped, g, 1.0, 1.0)), 1e-10);
      // An unskipped header must be noted exactly once and then passed over, with the six
      // identifiers after it still matched to the right rows.
      size_t notes = 0;
      for (size_t p = listing.find("is not in the pedigree list"); p != std::string::npos;
           p = listing.find("is not in the pedigree list", p + 1))
        ++notes;
      EXPECT_EQ(notes, c.hskip == 0 ? 1u : 0u);
    } else {
      EXPECT_EQ(workin::nainv, kg + 1);
      EXPECT_EQ(kvr_constants::lcainv(1, kg + 2), 0);
    }
  }
  // A pedigree with genetic groups is refused.
  kv::ExtRecord::of_matrix(kvr_constants::lcainv, 1).groupsdf() = 2;
  workin::nainv = kg + 1;
  // Runs last because the groups count set on the pedigree record would make the cases above fail
  // too.
  EXPECT_EQ(run(ids_text(kGenotyped), kg, 1.0f, 1.0f), 1);
  EXPECT_TRUE(says("Can't for HINV matrix with genetic groups!")) << listing;
}

TEST_F(Hinv, TwoGrmsEachGiveTheirOwnHinverse) {
  const Mat g1 = some_grm(6, 2), g2 = some_grm(4, 9);
  // Shares no identity with kGenotyped, so a block added for the wrong GRM shows up in different
  // rows.
  const std::vector<int> geno2 = {5, 19, 2, 11};
  const int32_t k1 = add_grm(g1);
  ASSERT_EQ(run(ids_text(kGenotyped), k1, 1.0f, 1.0f), 0) << listing;
  const int32_t k2 = add_grm(g2);
  // The first H-inverse took the entry between the two GRMs.
  EXPECT_EQ(k2, k1 + 2);
  ASSERT_EQ(run(ids_text(geno2), k2, 0.5f, 1.0f, 0, "second.grm"), 0) << listing;
  // Checked only after the second run, so it also shows that the later GRM and H-inverse did not
  // overwrite the first.
  EXPECT_LT(rel(stored(k1 + 1), expected(kGenotyped, g1, 1.0, 1.0)), 1e-10);
  EXPECT_LT(rel(stored(k2 + 1), expected(geno2, g2, 0.5, 1.0)), 1e-10);
  EXPECT_EQ(counter, 3);
}

}  // namespace
