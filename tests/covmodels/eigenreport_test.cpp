// The eigen report: the printed values and vectors are read back and checked
// against a symmetric eigen decomposition (dsyev) made here, and the line
// layout (labels, widths, wrapping at eight values) against the layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "covmodels/eigenreport.h"
#include "foundation/lapack.h"
#include "foundation/units.h"
#include "support/structures.h"

namespace {

using kvtest::Dense;

// One stream number serves for attaching, writing, taking and detaching, so the report text comes
// back as a string.
constexpr int kStream = 11;

// Runs the report on the packed form of m and returns its output split into lines. Output that is
// wholly empty gives an empty vector, while a leading blank line gives an empty first string. The
// default model and name end in blanks, which the title must not show.
std::vector<std::string> report(const Dense& m, double scale, std::string_view model = "US  ",
                                std::string_view name = "Trait.Site  ") {
  std::vector<double> packed = kvtest::pack(m);
  // The work array holds 17 n^2 + 1 values, 2058 for n = 11, and starts at -1 so that a result
  // relying on zeroed work would come out wrong.
  std::vector<double> work(size_t(17) * m.n * m.n + 1, -1.0);
  kv::units::attach_memory(kStream);
  zkveigmkl(kv::RealView(packed.data(), int64_t(packed.size())), m.n,
            kv::RealView(work.data(), int64_t(work.size())), kStream, model, name, scale);
  // The text is taken while the stream is still attached, and detached afterwards so the next call
  // can attach it anew.
  const std::string out = kv::units::take_memory(kStream);
  kv::units::detach_memory(kStream);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Eigenvalues (descending) and vectors (columns in that order) by dsyev.
struct Eigen {
  // values[j - 1] belongs to column j of vectors; both must be reordered together.
  std::vector<double> values;
  Dense vectors;
};
Eigen reference(const Dense& m) {
  // dsyev overwrites its input with the eigenvectors, so it works on a copy.
  Dense a = m;
  std::vector<double> w(size_t(m.n));
  EXPECT_EQ(kv::la::dsyev('V', 'L', m.n, a.v.data(), m.n, w.data()), 0);
  // dsyev returns eigenvalues in ascending order, so they are read backwards, and column j is
  // taken from column n + 1 - j. For n = 3, column 1 comes from column 3.
  Eigen e{std::vector<double>(w.rbegin(), w.rend()), Dense(m.n)};
  for (int j = 1; j <= m.n; ++j)
    for (int i = 1; i <= m.n; ++i) e.vectors(i, j) = a(i, m.n + 1 - j);
  return e;
}

// One printed row: the lead-in (13 or 14 columns) then the 10-column values
// of its first line and of the continuation lines that follow at `at`.
std::vector<double> read_row(const std::vector<std::string>& lines, size_t& at, int lead,
                             int count) {
  std::vector<double> v;
  // at moves on with each line read and ends on the first line after the row, where the next read
  // starts. A report that ends too early makes lines.at throw instead of reading past the end.
  for (int line = 0; v.size() < size_t(count); ++line, ++at) {
    const std::string& l = lines.at(at);
    const size_t from = line == 0 ? size_t(lead) : 14;
    if (line > 0) {
      EXPECT_EQ(l.substr(0, 14), std::string(14, ' '));
    }
    const size_t items = (l.size() - from) / 10;
    EXPECT_EQ((l.size() - from) % 10, 0u) << l;
    EXPECT_LE(items, 8u) << l;
    // Only the last line of a row may hold fewer than eight values. With count 11 the first line
    // must hold 8, since 0 + 8 < 11, and the second may hold 3.
    if (v.size() + items < size_t(count)) {
      EXPECT_EQ(items, 8u) << "short line before the last";
    }
    for (size_t k = 0; k < items; ++k) v.push_back(std::stod(l.substr(from + 10 * k, 10)));
  }
  return v;
}

// A symmetric matrix with well separated eigenvalues d(i): Q diag(d) Q' with
// Q from the eigenvectors of a random matrix.
Dense with_eigenvalues(const std::vector<double>& d, unsigned seed) {
  const int n = int(d.size());
  // Only the orthonormal vectors are used; the random matrix's own eigenvalues are dropped and d
  // takes their place, in whatever order it is given.
  const Eigen q = reference(kvtest::random_spd(n, 0.0, seed));
  Dense m(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j)
      for (int k = 1; k <= n; ++k)
        m(i, j) += q.vectors(i, k) * d[size_t(k - 1)] * q.vectors(j, k);
  return m;
}

// share and total stay empty when percentages is false, so tests check that flag before indexing
// them.
struct Parsed {
  std::vector<double> values, share, total;
  Dense vectors;
  bool percentages = false;
};

// Walks the report in print order with one shared position: values, the optional pair of
// percentage rows, then one row per variable.
Parsed parse(const std::vector<std::string>& lines, int n) {
  Parsed p;
  size_t at = 2;
  EXPECT_EQ(lines.at(at).substr(0, 13), " Eigen values");
  p.values = read_row(lines, at, 13, n);
  if (at < lines.size() && lines[at].substr(0, 13) == " Percentage  ") {
    p.percentages = true;
    p.share = read_row(lines, at, 13, n);
    EXPECT_EQ(lines.at(at).substr(0, 13), " Total %     ");
    p.total = read_row(lines, at, 13, n);
  }
  p.vectors = Dense(n);
  for (int i = 1; i <= n; ++i) {
    const std::string& l = lines.at(at);
    const std::string number = std::to_string(i);
    // The row number is right-aligned in seven columns and followed by seven blanks, which
    // together make the lead-in of 14. Row 11 therefore starts with five blanks.
    EXPECT_EQ(l.substr(0, 7), std::string(7 - number.size(), ' ') + number) << l;
    EXPECT_EQ(l.substr(7, 7), std::string(7, ' '));
    const std::vector<double> row = read_row(lines, at, 14, n);
    for (int j = 1; j <= n; ++j) p.vectors(i, j) = row[size_t(j - 1)];
  }
  // Nothing may follow the last vector row.
  EXPECT_EQ(at, lines.size());
  return p;
}

// The tolerance 0.6e-4 is just above the 0.5e-4 that rounding to four decimals can cost. The
// eigenvalues must be distinct, or the vectors would not be unique up to sign.
void expect_vectors(const Parsed& p, const Eigen& e, int n) {
  for (int j = 1; j <= n; ++j) {
    // A vector's sign is arbitrary: align on its largest component.
    int big = 1;
    for (int i = 2; i <= n; ++i)
      if (std::fabs(e.vectors(i, j)) > std::fabs(e.vectors(big, j))) big = i;
    // The largest component decides the sign because one near zero may print as zero and lose it.
    const double sign = (p.vectors(big, j) < 0) == (e.vectors(big, j) < 0) ? 1.0 : -1.0;
    for (int i = 1; i <= n; ++i)
      EXPECT_NEAR(p.vectors(i, j), sign * e.vectors(i, j), 0.6e-4) << "(" << i << "," << j << ")";
  }
}

TEST(EigenReport, ElevenVariablesWrapAtEightAndMatchReference) {
  const int n = 11;
  std::vector<double> d;
  // The eigenvalues run from 0.6 to 17.6 with gaps of at least 0.8, which keeps each vector well
  // determined.
  for (int i = 1; i <= n; ++i) d.push_back(0.5 * i + 0.1 * i * i);
  const Dense m = with_eigenvalues(d, 3u);
  const double scale = 2.5;
  const std::vector<std::string> lines = report(m, scale);

  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], " Eigen Analysis of US matrix for Trait.Site");
  // Every row of 11 values takes two lines: 8 then 3.
  EXPECT_EQ(lines.size(), 2u + 3 * 2 + n * 2);

  const Parsed p = parse(lines, n);
  // Scaling multiplies the eigenvalues by 2.5 but leaves the vectors and the shares as they were.
  const Eigen e = reference(kvtest::scaled(m, scale));
  double trace = 0.0;
  for (double x : e.values) trace += x;
  double cum = 0.0;
  ASSERT_TRUE(p.percentages);
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(p.values[size_t(i)], e.values[size_t(i)], 0.6e-4);
    EXPECT_NEAR(p.share[size_t(i)], 100.0 * e.values[size_t(i)] / trace, 0.6e-4);
    cum += e.values[size_t(i)];
    EXPECT_NEAR(p.total[size_t(i)], 100.0 * cum / trace, 0.6e-4);
  }
  EXPECT_NEAR(p.total.back(), 100.0, 0.6e-4);
  expect_vectors(p, e, n);
}

TEST(EigenReport, LargestAbove999PrintsOneDecimal) {
  const Dense m = with_eigenvalues({1500.25, 40.0, 3.0}, 9u);
  const std::vector<std::string> lines = report(m, 1.0);
  const Eigen e = reference(m);
  const std::string& l = lines.at(2);
  ASSERT_EQ(l.size(), 13u + 30u);
  for (int k = 0; k < 3; ++k) {
    const std::string item = l.substr(13 + 10 * size_t(k), 10);
    // Counts the characters after the point: in a 10-column item with the point at index 8, 10 - 8
    // - 1 = 1.
    EXPECT_EQ(item.size() - item.find('.') - 1, 1u) << item;
    EXPECT_NEAR(std::stod(item), e.values[size_t(k)], 0.051);
  }
  const Parsed p = parse(lines, 3);
  expect_vectors(p, e, 3);
}

// Indefinite: the values are the magnitudes, in descending order, and the
// shares still divide by the trace.
TEST(EigenReport, IndefiniteMatrixPrintsMagnitudesOverTheTrace) {
  // The trace is 3 - 5 + 1 + 0.5 = -0.5, so the shares are negative: magnitude 5 gives -1000
  // percent and 0.5 gives -100.
  const std::vector<double> d = {3.0, -5.0, 1.0, 0.5};
  const Dense m = with_eigenvalues(d, 17u);
  const Parsed p = parse(report(m, 1.0), 4);
  const std::vector<double> mags = {5.0, 3.0, 1.0, 0.5};
  ASSERT_TRUE(p.percentages);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(p.values[size_t(i)], mags[size_t(i)], 0.6e-4);
    EXPECT_NEAR(p.share[size_t(i)], 100.0 * mags[size_t(i)] / -0.5, 0.6e-4);
  }
}

TEST(EigenReport, ZeroTraceLeavesOutThePercentages) {
  Dense m(3);
  // The eigenvalues are 1, -1 and 0, so the trace is zero while two magnitudes tie at 1. The
  // vectors are not compared here.
  m(1, 2) = m(2, 1) = 1.0;
  m(3, 3) = 0.0;
  const std::vector<std::string> lines = report(m, 1.0);
  const Parsed p = parse(lines, 3);
  EXPECT_FALSE(p.percentages);
  // Dividing the zero eigenvalue by the zero trace would print a nan.
  for (const std::string& l : lines) EXPECT_EQ(l.find("nan"), std::string::npos) << l;
  EXPECT_NEAR(p.values[0], 1.0, 1e-12);
  EXPECT_NEAR(p.values[1], 1.0, 1e-12);
  EXPECT_NEAR(p.values[2], 0.0, 1e-12);
}

// For order one not even the blank line and the title are written.
TEST(EigenReport, OrderOneWritesNothing) {
  EXPECT_TRUE(report(Dense::identity(1, 4.0), 1.0).empty());
}

}  // namespace
