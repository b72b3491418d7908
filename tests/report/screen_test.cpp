// The regression screen: the order of the models, the size rules and each
// model's sums of squares against a least-squares fit of that sub-model
// computed densely in the test; and the sparse cell list of TABULATE.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/packed.h"
#include "foundation/units.h"
#include "report/screen.h"
#include "report/tabulate.h"
#include "support/capture.h"

namespace {

namespace u = kv::units;

// The subsets the generator delivers, as lists of terms.
std::vector<std::vector<int>> models(int nt, int lo, int hi) {
  ScrgenState s;
  s.nt = nt, s.lo = lo, s.hi = hi;
  std::vector<std::vector<int>> out;
  int32_t drop = 0, add = 0;
  // The cap of 5000 only bounds the loop if the generator neither returns a negative size nor sets
  // last; the largest request below, sizes 2 to 4 of six terms, delivers 50 subsets.
  for (int guard = 0; guard < 5000; ++guard) {
    const int32_t size = scrgen(s, drop, add);
    if (size < 0) break;
    // Bit t - 1 of the mask stands for term t, so mask 5 (binary 101) becomes {1, 3}, with the
    // terms ascending.
    std::vector<int> m;
    for (int t = 1; t <= nt; ++t)
      if (s.mask & (uint64_t{1} << (t - 1))) m.push_back(t);
    out.push_back(m);
    // Tested after the push, because the subset that carries the last flag is itself a valid one
    // and must be kept.
    if (s.last) break;
  }
  return out;
}

// The expected order is that of k ^ (k >> 1) for k = 1, 2, 3, ...: k = 4 gives 6, that is {2, 3},
// and k = 5 gives 7, that is {1, 2, 3}. Neighbours differ by one term while no size is left out.
TEST(Scrgen, ReflectedGrayCodeOrderWithinTheSizes) {
  EXPECT_EQ(models(4, 1, 4), (std::vector<std::vector<int>>{{1}, {1, 2}, {2}, {2, 3}, {1, 2, 3}, {1, 3}, {3}, {3, 4},
                                                            {1, 3, 4}, {1, 2, 3, 4}, {2, 3, 4}, {2, 4}, {1, 2, 4},
                                                            {1, 4}, {4}}));
  // With one size allowed, the same sequence is filtered and keeps its order, so a step here
  // exchanges one term for another instead of adding or dropping one.
  EXPECT_EQ(models(5, 2, 2), (std::vector<std::vector<int>>{{1, 2}, {2, 3}, {1, 3}, {3, 4}, {2, 4}, {1, 4}, {4, 5},
                                                            {3, 5}, {2, 5}, {1, 5}}));
  EXPECT_EQ(models(1, 0, 1), (std::vector<std::vector<int>>{{}, {1}}));
  // Every subset of the sizes once.
  const auto all = models(6, 2, 4);
  // The numbers of ways to choose 2, 3 and 4 terms out of six.
  EXPECT_EQ(all.size(), 15u + 20u + 15u);
  EXPECT_EQ(all.front(), (std::vector<int>{1, 2}));
}

// A least-squares problem: n records, terms of given column counts.
struct Ols {
  int n = 0;
  std::vector<int> cols;                 // columns per term
  std::vector<std::vector<double>> X;    // n x p
  std::vector<double> y;
  int p() const {
    int s = 0;
    for (int c : cols) s += c;
    return s;
  }
};

// Column 0 is the constant and draws no random number; the others are standard normal. The true
// coefficient of column j is 0.4 j, around a mean of 10, with unit noise. Normal draws from one
// seed can differ between standard libraries, so the tests compare against fits made here and not
// against stored numbers.
Ols problem(const std::vector<int>& cols, int n, unsigned seed) {
  Ols o;
  o.n = n;
  o.cols = cols;
  std::mt19937 g(seed);
  std::normal_distribution<double> z;
  const int p = o.p();
  o.X.assign(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(p)));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) o.X[i][j] = j == 0 ? 1.0 : z(g);
  for (int i = 0; i < n; ++i) {
    double m = 10.0;
    for (int j = 1; j < p; ++j) m += 0.4 * j * o.X[i][j];
    o.y.push_back(m + z(g));
  }
  return o;
}

// Solves A b = r by Gaussian elimination with partial pivoting.
std::vector<double> solve(std::vector<std::vector<double>> A, std::vector<double> r) {
  // Both arguments are copies, so a caller can reuse its matrix after the elimination has
  // overwritten the copy. A must be nonsingular, since each pivot is used as a divisor.
  const size_t n = r.size();
  for (size_t k = 0; k < n; ++k) {
    size_t piv = k;
    for (size_t i = k + 1; i < n; ++i)
      if (std::fabs(A[i][k]) > std::fabs(A[piv][k])) piv = i;
    // The right-hand side moves with its row, or the equations would no longer match their values.
    std::swap(A[k], A[piv]);
    std::swap(r[k], r[piv]);
    for (size_t i = k + 1; i < n; ++i) {
      const double f = A[i][k] / A[k][k];
      for (size_t j = k; j < n; ++j) A[i][j] -= f * A[k][j];
      r[i] -= f * r[k];
    }
  }
  std::vector<double> b(n);
  // Back substitution from the last row. The decrement inside the test lets the unsigned index
  // reach 0 without wrapping, and n = 0 skips the loop.
  for (size_t k = n; k-- > 0;) {
    double s = r[k];
    for (size_t j = k + 1; j < n; ++j) s -= A[k][j] * b[j];
    b[k] = s / A[k][k];
  }
  return b;
}

// Residual sum of squares of the sub-model with the given columns.
double rss(const Ols& o, const std::vector<int>& columns) {
  double yy = 0;
  for (double v : o.y) yy += v * v;
  // The empty model leaves the whole of y'y, uncorrected for the mean; the constant counts as a
  // term like the others.
  if (columns.empty()) return yy;
  const size_t q = columns.size();
  std::vector<std::vector<double>> A(q, std::vector<double>(q, 0.0));
  std::vector<double> r(q, 0.0);
  // Accumulates the normal equations X'X b = X'y for the chosen columns alone.
  for (int i = 0; i < o.n; ++i)
    for (size_t a = 0; a < q; ++a) {
      r[a] += o.X[i][columns[a]] * o.y[i];
      for (size_t b = 0; b < q; ++b) A[a][b] += o.X[i][columns[a]] * o.X[i][columns[b]];
    }
  const auto b = solve(A, r);
  // At the least-squares solution the residual sum of squares equals y'y - b'X'y, so no second
  // pass over the records is needed.
  double s = yy;
  for (size_t a = 0; a < q; ++a) s -= b[a] * r[a];
  return s;
}

// The dense block the report leaves: the scale, the solutions and the
// inverse cross-product matrix, with the terms' tables.
struct Block {
  std::vector<double> m;
  std::vector<int32_t> neword, noeff, rlevel, nlev;
  // The views in here are built on the data pointers of the vectors above. Moving a Block keeps
  // those buffers, but a copy's views would still point into the original, and resizing a vector
  // after block() can invalidate them.
  ScreenInput in;
};

Block block(const Ols& o, const std::vector<int>& nlev_of_terms) {
  Block b;
  const int p = o.p();
  std::vector<std::vector<double>> XtX(static_cast<size_t>(p), std::vector<double>(static_cast<size_t>(p), 0.0));
  std::vector<double> Xty(static_cast<size_t>(p), 0.0);
  for (int i = 0; i < o.n; ++i)
    for (int a = 0; a < p; ++a) {
      Xty[a] += o.X[i][a] * o.y[i];
      for (int c = 0; c < p; ++c) XtX[a][c] += o.X[i][a] * o.X[i][c];
    }
  const auto sol = solve(XtX, Xty);
  std::vector<int> all(static_cast<size_t>(p));
  for (int j = 0; j < p; ++j) all[j] = j;
  const int nedf = o.n - p;
  b.m.assign(static_cast<size_t>(kv::packed_size(p + 1)), 0.0);
  // packed_sym counts from 1, hence the - 1. Row and column 1 belong to the scale and the
  // solutions, so column c of X (from 0) sits at c + 2.
  auto el = [&](int i, int j) -> double& { return b.m[static_cast<size_t>(kv::packed_sym(i, j) - 1)]; };
  el(1, 1) = rss(o, all) / nedf;
  for (int c = 0; c < p; ++c) {
    // Solving against a unit vector yields one column of the inverse. Storing rows from c down is
    // enough, as the packed form holds each symmetric pair once.
    std::vector<double> e(static_cast<size_t>(p), 0.0);
    e[c] = 1.0;
    const auto col = solve(XtX, e);
    for (int r = c; r < p; ++r) el(r + 2, c + 2) = col[r];
    el(c + 2, 1) = sol[c];
  }
  // One entry more than there are terms; the extra one stays 0 after the last term.
  b.neword.resize(o.cols.size() + 1);
  b.noeff.resize(o.cols.size() + 1);
  b.rlevel.resize(o.cols.size() + 1);
  // Indexed by term word less one: words start at 10, so term t (from 0) uses entry 9 + t. The
  // 21-term test reaches entry 29, the last of the 30; more terms need a larger table.
  b.nlev.assign(30, 1);
  for (size_t t = 0; t < o.cols.size(); ++t) {
    b.neword[t] = static_cast<int32_t>(10 + t);
    b.noeff[t] = o.cols[t];
    b.rlevel[t] = o.cols[t];
    b.nlev[9 + t] = nlev_of_terms[t];
  }
  b.in.m = kv::RealView(b.m.data(), static_cast<int64_t>(b.m.size()));
  b.in.neqdf = p + 1;
  b.in.nedf = nedf;
  b.in.neword = kv::IntView(b.neword.data(), static_cast<int64_t>(b.neword.size()));
  b.in.noeff = kv::IntView(b.noeff.data(), static_cast<int64_t>(b.noeff.size()));
  b.in.rlevel = kv::IntView(b.rlevel.data(), static_cast<int64_t>(b.rlevel.size()));
  b.in.nlev = kv::IntView(b.nlev.data(), static_cast<int64_t>(b.nlev.size()));
  return b;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

double d_number(std::string s) {
  // std::stod does not read a Fortran D exponent: 0.25D+03 has to become 0.25E+03 to give 250.
  std::replace(s.begin(), s.end(), 'D', 'E');
  return std::stod(s);
}

// The model lines of the listing: presence values and the printed numbers.
struct Line {
  int n, regdf, resdf;
  double regss, ms, r2, adj;
  std::vector<int> presence;
  bool starred = false;
};

std::vector<Line> model_lines(const std::string& listing, int nt) {
  std::vector<Line> out;
  for (const std::string& l : lines(listing)) {
    if (l.find("*****     *****") != std::string::npos) {
      // The row of stars follows the model it marks, so the flag goes to the line stored last.
      if (!out.empty()) out.back().starred = true;
      continue;
    }
    if (l.size() < 70 || l.find("LINE") != std::string::npos || l.find("NO   DF") != std::string::npos) continue;
    std::istringstream in(l);
    Line m{};
    // The sum of squares and the mean square are read as text first, because their D exponents
    // would stop a numeric read.
    std::string a, b;
    in >> m.n >> m.regdf >> a >> m.resdf >> b >> m.r2 >> m.adj;
    m.regss = d_number(a);
    m.ms = d_number(b);
    for (int t = 0; t < nt; ++t) {
      // Starts at 0, so a column absent from the line counts as a term not in the model.
      int v = 0;
      in >> v;
      m.presence.push_back(v);
    }
    out.push_back(m);
  }
  return out;
}

TEST(Aiscrn, EveryModelMatchesItsLeastSquaresFit) {
  kvtest::Capture capture{u::kListing, u::kScreen};
  // Four terms in equation order: a constant, then terms of 2, 1 and 2 columns.
  const Ols o = problem({1, 2, 1, 2}, 30, 7);
  Block b = block(o, {1, 1, 1, 1});
  // A minimum of 1 leaves out the empty model, hence the 15 lines expected from four terms.
  b.in.minin = 1;
  aiscrn(b.in);
  const std::string listing = capture.take(u::kListing);
  EXPECT_EQ(listing.find("Warning"), std::string::npos);
  const auto l = lines(listing);
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[2], "   NO   DF SUM OF SQUARES     DF    MEAN SQUARE R-SQUARED R-SQUARED    10 11 12 13");
  const auto ms = model_lines(listing, 4);
  ASSERT_EQ(ms.size(), 15u);
  double T = 0;
  for (double v : o.y) T += v * v;
  const std::vector<std::vector<int>> order = models(4, 1, 4);
  const int total = o.n;
  // Below any value possible here: with 30 records and at most 6 columns the adjusted R-squared is
  // at least 1 - 30/24 = -0.25, so the first model is expected to be starred.
  double best = -1;
  for (size_t k = 0; k < ms.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<int> columns;
    int df = 0;
    std::vector<int> pres(4, 0);
    for (int t : order[k]) {
      // A term's first column is the total width of the terms before it: with widths 1, 2, 1, 2
      // term 4 starts at column 3 + 1 = 4 and takes columns 4 and 5.
      int first = 0;
      for (int s = 1; s < t; ++s) first += o.cols[s - 1];
      for (int c = 0; c < o.cols[t - 1]; ++c) columns.push_back(first + c);
      df += o.cols[t - 1];
      // The listing shows a present term by its column count, not by 1.
      pres[t - 1] = o.cols[t - 1];
    }
    const double R = rss(o, columns);
    EXPECT_EQ(ms[k].n, static_cast<int>(k + 1));
    EXPECT_EQ(ms[k].presence, pres);
    EXPECT_EQ(ms[k].regdf, df);
    EXPECT_EQ(ms[k].resdf, total - df);
    EXPECT_NEAR(ms[k].regss, T - R, 1e-6 * T);
    EXPECT_NEAR(ms[k].ms, R / (total - df), 1e-6 * R / (total - df));
    EXPECT_NEAR(ms[k].r2, 1 - R / T, 5e-6);
    // The total degrees of freedom are n, not n - 1, since T is not corrected for the mean.
    const double adj = 1 - (R / T) * total / (total - df);
    EXPECT_NEAR(ms[k].adj, adj, 5e-6);
    // Starred where the adjusted R-squared is not below the best so far.
    EXPECT_EQ(ms[k].starred, adj >= best - 1e-12);
    best = std::max(best, adj);
  }
  EXPECT_EQ(b.in.minin, 1);
  // The screen shows the starred models.
  const auto screen = lines(capture.take(u::kScreen));
  ASSERT_FALSE(screen.empty());
  EXPECT_EQ(screen[0], " ADJ R-SQU  DF   MSE       FACTORS INCLUDED");
}

TEST(Aiscrn, SizeRulesAndASingleTerm) {
  // scr and smx are the minimum and maximum asked for. The results fit a minimum held to at most
  // nt - 1: 9 becomes 4 for five terms, and 1 becomes 0 for one. The first case lists 10 + 5 + 1 =
  // 16 models.
  struct Case {
    int nt, scr, smx, lines, first_size, min_after;
  } cases[] = {
      {5, 3, 2, 16, 3, 3},   // maximum below the minimum: min(3 + 5, 5); sizes 3 to 5
      {5, 9, 0, 6, 4, 4},    // minimum 4, maximum 5: five of size 4 and the whole
      {1, 1, 0, 2, 0, 0},    // the empty model and the term
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nt * 100 + c.scr);
    kvtest::Capture capture{u::kListing, u::kScreen};
    std::vector<int> cols(static_cast<size_t>(c.nt), 1);
    const Ols o = problem(cols, 20, 3);
    Block b = block(o, std::vector<int>(static_cast<size_t>(c.nt), 1));
    b.in.minin = c.scr;
    b.in.mxin = c.smx;
    aiscrn(b.in);
    const auto ms = model_lines(capture.take(u::kListing), c.nt);
    ASSERT_EQ(static_cast<int>(ms.size()), c.lines);
    // Each term has one column here, so the regression degrees of freedom equal the model size.
    EXPECT_EQ(ms[0].regdf, c.first_size);
    EXPECT_EQ(b.in.minin, c.min_after);
    if (c.nt == 1) {
      EXPECT_NEAR(ms[0].regss, 0.0, 1e-9 * ms[1].regss);
      EXPECT_EQ(ms[0].r2, 0.0);
      EXPECT_EQ(ms[0].adj, 0.0);
      EXPECT_EQ(ms[0].presence, std::vector<int>{0});
    }
  }
}

TEST(Aiscrn, MarginalityWarningAndTheTwentyTermLimit) {
  struct Case {
    std::vector<int> nlev;
    // The warning is expected when the nlev entries mix zero and nonzero, not when they agree.
    bool warned;
  } cases[] = {{{1, 1, 0}, true}, {{0, 0, 0}, false}, {{1, 1, 1}, false}};
  for (const auto& c : cases) {
    kvtest::Capture capture{u::kListing, u::kScreen};
    const Ols o = problem({1, 1, 1}, 15, 5);
    Block b = block(o, c.nlev);
    b.in.minin = 1;
    aiscrn(b.in);
    EXPECT_EQ(capture.take(u::kListing).find(" Warning: The following screen ignores marginality") != std::string::npos,
              c.warned);
  }
  kvtest::Capture capture{u::kListing, u::kScreen};
  const Ols o = problem(std::vector<int>(21, 1), 40, 9);
  Block b = block(o, std::vector<int>(21, 1));
  b.in.minin = 1;
  aiscrn(b.in);
  const std::string listing = capture.take(u::kListing);
  EXPECT_NE(listing.find(" Regression Screen was requested for  21 terms in DENSE equations\n"), std::string::npos)
      << listing;
  // Without the column heading no model was listed: past the limit the request is reported and the
  // screen is not run.
  EXPECT_EQ(listing.find("LINE"), std::string::npos);
}

TEST(CellList, SparseCellsEndAscendingWithTheirSlots) {
  std::mt19937 g(11);
  // 400 draws from 501 codes give both new codes and repeats, so both branches below are
  // exercised.
  std::uniform_int_distribution<int64_t> code(0, 500);
  aitabl_detail::CellList list;
  std::vector<std::pair<int64_t, int32_t>> seen;
  for (int i = 0; i < 400; ++i) {
    const int64_t c = code(g);
    bool fresh = false;
    const int32_t slot = list.find_or_add(c, fresh);
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == c; });
    if (it == seen.end()) {
      EXPECT_TRUE(fresh);
      seen.emplace_back(c, slot);
      // Slots count from 1 in order of first appearance, whatever the code's value.
      EXPECT_EQ(slot, static_cast<int32_t>(seen.size()));
    } else {
      EXPECT_FALSE(fresh);
      EXPECT_EQ(slot, it->second);
    }
  }
  aitabl_detail::spsmerge(list);
  // Codes in seen are distinct, so sorting the pairs orders them by code; each keeps the slot it
  // was first given, which the merge must preserve too.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(list.cells, seen);
}

}  // namespace
