// The VCM constraint model: the line forms and their failures, the VCM file,
// the simplification into simple groups and free parameters with the
// compaction, and the check and fit, whose fit matrix and fitted values are
// compared with a dense LAPACK computation made here.  Simplified models are
// worked by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/lapack.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/workfolder.h"
#include "varstruct/vcm.h"

namespace {

using Matrix = std::vector<std::vector<double>>;  // rows

class VcmTest : public vstest::StructTest {
 protected:
  void SetUp() override {
    StructTest::SetUp();
    kv::units::attach_memory(kv::units::kRes);
    folder.emplace("kavrel-vcm");
    reset(12);
  }
  void TearDown() override {
    kv::units::close(kv::units::kVcm);
    kv::units::detach_memory(kv::units::kRes);
    folder.reset();
    workin::ngamma = 0;
    workin::nfrstg = 0;
    StructTest::TearDown();
  }
  // n parameters, parameter p holding p / 10; nothing linked.
  void reset(int32_t n) {
    workin::ngamma = n;
    workin::nfrstg = 2;
    for (int32_t p = 1; p <= kv::kMaxGammas; ++p) {
      facode::gammas(p) = p <= n ? p / 10.0 : 0.0;
      facode::rgmstr(p) = p <= n ? 1 : 0;
    }
    rpgn.assign(size_t(n), 0);
    rpscale.assign(size_t(n), 0.0);
    area.assign(4000, kUntouched);
    members.assign(400, -9);
    used = -1;
    listing();
    res();
  }

  // The VCM file holds the rows of b, one line each.
  int32_t run(const std::string& line, const Matrix& b) {
    std::ostringstream s;
    for (const auto& row : b) {
      for (double v : row) s << ' ' << v;
      s << '\n';
    }
    folder->write("b.vcm", s.str());
    return run(line);
  }
  int32_t run(const std::string& line) {
    jptest::set_line(line);
    const auto n = int64_t(rpgn.size());
    return aivcm(kv::RealView(rpscale.data(), n), kv::RealView(area.data(), int64_t(area.size())),
                 used, kv::IntView(rpgn.data(), n),
                 kv::IntView(members.data(), int64_t(members.size())));
  }

  int32_t gn(int32_t p) const { return rpgn[size_t(p - 1)]; }
  double scale(int32_t p) const { return rpscale[size_t(p - 1)]; }
  double a(int64_t i) const { return area[size_t(i - 1)]; }
  static std::string res() { return kv::units::take_memory(kv::units::kRes); }
  static std::string failure_listing(const std::string& line) {
    return "\n Error: Failed to parse/process VCM line\n" + line +
           "\nParameter numbers must be in the range 2 to 12\n";
  }

  static constexpr double kUntouched = -9.0;
  std::optional<kvtest::WorkFolder> folder;
  std::vector<int32_t> rpgn, members;
  std::vector<double> rpscale, area;
  int32_t used = -1;
};

// B (BᵀB)⁻¹ and B (BᵀB)⁻¹ Bᵀ γ by Cholesky, column-major.
struct DenseFit {
  std::vector<double> f;    // k x m, row by row
  std::vector<double> fit;  // k
};
DenseFit dense_fit(const Matrix& b, const std::vector<double>& g) {
  const int32_t k = int32_t(b.size()), m = int32_t(b[0].size());
  std::vector<double> bc(size_t(k * m)), a(size_t(m * m)), inv(size_t(m * m));
  for (int32_t r = 0; r < k; ++r)
    for (int32_t c = 0; c < m; ++c) bc[size_t(c * k + r)] = b[size_t(r)][size_t(c)];
  kv::la::dgemm('T', 'N', m, m, k, 1.0, bc.data(), k, bc.data(), k, 0.0, a.data(), m);
  EXPECT_EQ(kv::la::dpotrf('L', m, a.data(), m), 0);
  EXPECT_EQ(kv::la::dpotri('L', m, a.data(), m), 0);
  for (int32_t i = 0; i < m; ++i)
    for (int32_t j = 0; j <= i; ++j)
      inv[size_t(i * m + j)] = inv[size_t(j * m + i)] = a[size_t(j * m + i)];
  std::vector<double> fc(size_t(k * m)), btg(static_cast<size_t>(m)), out(static_cast<size_t>(k));
  kv::la::dgemm('N', 'N', k, m, m, 1.0, bc.data(), k, inv.data(), m, 0.0, fc.data(), k);
  kv::la::dgemv('T', k, m, 1.0, bc.data(), k, g.data(), 1, 0.0, btg.data(), 1);
  kv::la::dgemv('N', k, m, 1.0, fc.data(), k, btg.data(), 1, 0.0, out.data(), 1);
  DenseFit d;
  for (int32_t r = 0; r < k; ++r)
    for (int32_t c = 0; c < m; ++c) d.f.push_back(fc[size_t(c * k + r)]);
  d.fit = out;
  return d;
}

void expect_rel(double got, double want, const std::string& what) {
  EXPECT_LE(std::fabs(got - want), 1e-12 * std::max(1.0, std::fabs(want))) << what;
}

// Rows with at least two nonzero coefficients: nothing simplifies.
const Matrix kB53 = {{1, 2, 0}, {0, 1, 1}, {1, 0, 1}, {2, 1, 1}, {1, 1, 3}};
const Matrix kB32 = {{1, 1}, {1, -1}, {2, 1}};

TEST_F(VcmTest, LineFormsNameMembersAndColumns) {
  struct Case {
    std::string line;
    Matrix b;
    std::vector<int32_t> members;
  };
  const std::vector<Case> cases = {
      {"VCM 5 9 3 b.vcm", kB53, {5, 6, 7, 8, 9}},
      {"vcm 5 7 9 2  b.vcm  ", kB32, {5, 7, 9}},
  };
  for (const Case& c : cases) {
    reset(12);
    const int32_t k = int32_t(c.members.size()), m = int32_t(c.b[0].size());
    EXPECT_EQ(run(c.line, c.b), 0) << c.line;
    EXPECT_EQ(used, m * k + 1) << c.line;
    EXPECT_EQ(a(1), 1000.0 * m + k) << c.line;
    for (int32_t r = 0; r < k; ++r)
      for (int32_t j = 0; j < m; ++j) EXPECT_EQ(a(2 + r * m + j), c.b[size_t(r)][size_t(j)]);
    for (int32_t p = 1; p <= 12; ++p) {
      const bool member = std::count(c.members.begin(), c.members.end(), p) > 0;
      EXPECT_EQ(gn(p), member ? -5 : 0) << c.line << " parameter " << p;
    }
    EXPECT_EQ(listing(), "") << c.line;
  }
}

TEST_F(VcmTest, AcceptedModelHoldsTheFitMatrixAndFitsTheMembersValues) {
  for (const Matrix& b : {kB53, kB32}) {
    reset(12);
    const int32_t k = int32_t(b.size()), m = int32_t(b[0].size());
    std::vector<int32_t> mem;
    for (int32_t r = 0; r < k; ++r) mem.push_back(m == 3 ? 5 + r : 5 + 2 * r);
    std::vector<double> g;
    for (int32_t p : mem) g.push_back(facode::gammas(p));
    const DenseFit want = dense_fit(b, g);

    ASSERT_EQ(run(m == 3 ? "VCM 5 9 3 b.vcm" : "VCM 5 7 9 2 b.vcm", b), 0);
    for (int32_t i = 0; i < m * k; ++i)
      expect_rel(a(m * k + 2 + i), want.f[size_t(i)], "F element " + std::to_string(i + 1));
    for (int32_t r = 0; r < k; ++r)
      expect_rel(facode::gammas(mem[size_t(r)]), want.fit[size_t(r)],
                 "value of " + std::to_string(mem[size_t(r)]));
    // Parameters outside the model keep their values.
    EXPECT_EQ(facode::gammas(6 + (m == 3 ? 4 : 0)), (6 + (m == 3 ? 4 : 0)) / 10.0);
  }
}

TEST_F(VcmTest, ResStreamListsTheModelAndTheFitMatrix) {
  ASSERT_EQ(run("VCM 5 7 9 2 b.vcm", kB32), 0);
  const std::string out = res();
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string s; std::getline(in, s);) lines.push_back(s);
  ASSERT_EQ(lines.size(), 5u) << out;  // header, three rows, one line of six fit values
  EXPECT_EQ(lines[0], " Gamma Constraint model matrix 3  x 2");
  EXPECT_EQ(lines[1], "   5  0.5000       1.000       1.000    ");
  EXPECT_EQ(lines[2], "   7  0.7000       1.000      -1.000    ");
  EXPECT_EQ(lines[3], "   9  0.9000       2.000       1.000    ");
  // BᵀB = [6 2; 2 3], its inverse [3 -2; -2 6] / 14; F = B times it.
  const double f[6] = {1 / 14.0, 4 / 14.0, 5 / 14.0, -8 / 14.0, 4 / 14.0, 2 / 14.0};
  std::string want;
  for (double v : f) want += kv::ffmt::F(v, 12, 6);
  EXPECT_EQ(lines[4], want);
}

TEST_F(VcmTest, FitMatrixIsListedOnlyUpToNineColumns) {
  // Ten columns: 2 on the diagonal and 1 after it (cyclically), every row
  // with two nonzero coefficients, so nothing simplifies.
  Matrix b(10, std::vector<double>(10, 0.0));
  for (int32_t r = 0; r < 10; ++r) {
    b[size_t(r)][size_t(r)] = 2;
    b[size_t(r)][size_t((r + 1) % 10)] = 1;
  }
  ASSERT_EQ(run("VCM 2 11 10 b.vcm", b), 0);
  const std::string out = res();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 11) << out;  // header and ten rows
}

TEST_F(VcmTest, WideModelsListSparseRowsAsColumnCoefficientPairs) {
  reset(40);
  // Thirty columns; row 1 has three nonzero coefficients, row 2 has eleven
  // (more than 30 / 3, so all thirty are listed), the others two.
  Matrix b(30, std::vector<double>(30, 0.0));
  for (int32_t r = 0; r < 30; ++r) {
    b[size_t(r)][size_t(r)] = 2;
    b[size_t(r)][size_t((r + 1) % 30)] = 1;
  }
  b[0][4] = 0.5;
  for (int32_t c = 10; c < 19; ++c) b[1][size_t(c)] = 0.25;
  ASSERT_EQ(run("VCM 2 31 30 b.vcm", b), 0);
  std::istringstream in(res());
  std::vector<std::string> lines;
  for (std::string s; std::getline(in, s);) lines.push_back(s);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[1], "   2  0.2000    ");
  EXPECT_EQ(lines[2], "    1   2.000        2   1.000        5  0.5000    ");
  EXPECT_EQ(lines[3], "   3  0.3000    ");
  // Row 2 in full: records of ten.
  std::string first_ten = kv::ffmt::G(0, 12, 4) + kv::ffmt::G(2, 12, 4) + kv::ffmt::G(1, 12, 4);
  for (int32_t c = 4; c <= 10; ++c) first_ten += kv::ffmt::G(0, 12, 4);
  EXPECT_EQ(lines[4], first_ten);
  EXPECT_EQ(lines[5].size(), 120u);
  EXPECT_EQ(lines[6].size(), 120u);
  EXPECT_EQ(lines[7], "   4  0.4000    ");
}

TEST_F(VcmTest, LinesThatFailGiveTheFailureListing) {
  struct Case {
    std::string line, before;
  };
  const std::vector<Case> cases = {
      {"VCM 5 7 7 b.vcm", ""},           // k = 2 < m = 7
      {"VCM 1 5 2 b.vcm", ""},           // head below the first random parameter
      {"VCM 5 5 2 b.vcm", ""},           // second number not above the head
      {"VCM 5 13 2 b.vcm", ""},          // member beyond the last parameter
      {"VCM 13 14 2 b.vcm", ""},         // head beyond the last parameter
      {"VCM 5 9 b.vcm", ""},             // no m
      {"VCM 5 9 3", ""},                 // no file name
      {"VCM 5 9 3 missing.vcm", ""},     // no such file
  };
  for (const Case& c : cases) {
    reset(12);
    EXPECT_EQ(run(c.line, kB53), 1) << c.line;
    EXPECT_EQ(listing(), c.before + failure_listing(c.line)) << c.line;
    EXPECT_EQ(res(), "") << c.line;
  }
}

TEST_F(VcmTest, ShortOrUnreadableFilesFail) {
  for (const std::string text : {"1 2 3 4 5 6 7 8 9 10 11 12 13 14\n", "1 2 3 x 5 6 7 8 9 10 11 12 13 14 15\n"}) {
    reset(12);
    folder->write("b.vcm", text);
    EXPECT_EQ(run("VCM 5 9 3 b.vcm"), 1) << text;
    EXPECT_EQ(listing(), " Problem reading values in VCM file.\n" +
                             failure_listing("VCM 5 9 3 b.vcm"))
        << text;
  }
  // Spread over lines in any way, and more than needed: read as fifteen.
  reset(12);
  folder->write("b.vcm", "1 2 0 0\n1 1 1\n0 1 2 1 1\n1 1 3 99 99\n");
  EXPECT_EQ(run("VCM 5 9 3 b.vcm"), 0);
  for (int32_t i = 0; i < 15; ++i) EXPECT_EQ(a(2 + i), kB53[size_t(i / 3)][size_t(i % 3)]);
}

TEST_F(VcmTest, ModelBeyondTheWorkspaceFailsBeforeTheFileIsRead) {
  area.assign(size_t(vcm_area_need(3, 5) - 1), kUntouched);
  EXPECT_EQ(run("VCM 5 9 3 b.vcm", kB53), 1);
  EXPECT_EQ(listing(),
            " The VCM model of 5 rows and 3 columns does not fit in the workspace.\n" +
                failure_listing("VCM 5 9 3 b.vcm"));
  for (double v : area) EXPECT_EQ(v, kUntouched);
}

TEST_F(VcmTest, ColonIsBlankedWithAWarning) {
  kvtest::Capture capture{kv::units::kListing};
  EXPECT_EQ(run("VCM 5:9 3 b.vcm", kB53), 0);
  EXPECT_TRUE(kvtest::stored(3, "Unexpected :; I:J not permitted in VCM line."));
  EXPECT_EQ(gn(9), -5);
}

TEST_F(VcmTest, PreviouslyLinkedOrUndefinedMembersAreReportedAndJoin) {
  rpgn[6] = 6;                // parameter 7 is linked to 6
  facode::gammas(8) = 0.0;    // parameter 8 has no value
  ASSERT_EQ(run("VCM 5 7 8 9 3 b.vcm", {{1, 1, 0}, {0, 1, 1}, {1, 0, 1}, {1, 1, 1}}), 0);
  EXPECT_EQ(listing(),
            "VCM parameter 7 previously constrained: 6\n"
            " VCM Constraint not permitted on variance parameter 8\n");
  EXPECT_TRUE(kvtest::stored_starting(
      4, "VCM parameter list includes a previously constrained parameter"));
  EXPECT_EQ(gn(7), -5);
}

TEST_F(VcmTest, OneColumnMakesOneProportionalGroup) {
  struct Case {
    std::string line;
    Matrix b;
    std::vector<double> scales;
  };
  const std::vector<Case> cases = {
      {"VCM 5 7 1 b.vcm", {{1}, {2}, {4}}, {0.25, 0.5, 1.0}},
      {"VCM 5 6 1 b.vcm", {{-2}, {1}}, {1.0, -0.5}},
  };
  for (const Case& c : cases) {
    reset(12);
    EXPECT_EQ(run(c.line, c.b), 0) << c.line;
    EXPECT_EQ(used, 1) << c.line;
    EXPECT_EQ(a(1), double(c.b.size())) << c.line;
    for (size_t r = 0; r < c.scales.size(); ++r) {
      EXPECT_EQ(gn(5 + int32_t(r)), 5) << c.line;
      EXPECT_DOUBLE_EQ(scale(5 + int32_t(r)), c.scales[r]) << c.line;
    }
    EXPECT_EQ(listing(), "") << c.line;
    EXPECT_EQ(res(), "") << c.line;
  }
}

TEST_F(VcmTest, ProportionalColumnsLeaveTheModel) {
  // Column 3 only in the last row: its member becomes free; three rows and
  // two columns stay, headed by the first member.
  ASSERT_EQ(run("VCM 5 8 3 b.vcm", {{1, 1, 0}, {1, 2, 0}, {2, 1, 0}, {0, 0, 5}}), 0);
  EXPECT_EQ(a(1), 2003.0);
  EXPECT_EQ(used, 7);
  const double rows[6] = {1, 1, 1, 2, 2, 1};
  for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(a(2 + i), rows[i]);
  EXPECT_EQ(gn(5), -5);
  EXPECT_EQ(gn(6), -5);
  EXPECT_EQ(gn(7), -5);
  EXPECT_EQ(gn(8), 0);
  EXPECT_EQ(facode::gammas(8), 0.8);

  // Column 3 holding 3 and -6 in two rows without other coefficients: a
  // group headed by the first of them.
  reset(12);
  ASSERT_EQ(run("VCM 5 9 3 b.vcm", {{1, 1, 0}, {0, 0, 3}, {1, 2, 0}, {0, 0, -6}, {2, 1, 0}}), 0);
  EXPECT_EQ(a(1), 2003.0);
  EXPECT_EQ(gn(6), 6);
  EXPECT_EQ(gn(8), 6);
  EXPECT_DOUBLE_EQ(scale(6), 0.5);
  EXPECT_DOUBLE_EQ(scale(8), -1.0);
  for (int32_t p : {5, 7, 9}) EXPECT_EQ(gn(p), -5);

  // One coefficient per row: no model remains.
  reset(12);
  ASSERT_EQ(run("VCM 5 7 2 b.vcm", {{1, 0}, {0, 2}, {0, 3}}), 0);
  EXPECT_EQ(a(1), 3.0);
  EXPECT_EQ(used, 1);
  EXPECT_EQ(gn(5), 0);
  EXPECT_EQ(gn(6), 6);
  EXPECT_EQ(gn(7), 6);
  EXPECT_DOUBLE_EQ(scale(6), 2.0 / 3.0);
  EXPECT_EQ(res(), "");
}

TEST_F(VcmTest, RowsWithoutCoefficientsLeaveTheModelAtACompaction) {
  // Row 2 has no coefficient and row 5 alone holds column 3: both leave,
  // and only members 5, 7 and 8 are fitted.
  const Matrix b = {{1, 1, 0}, {0, 0, 0}, {1, 2, 0}, {2, 1, 0}, {0, 0, 4}};
  ASSERT_EQ(run("VCM 5 9 3 b.vcm", b), 0);
  EXPECT_EQ(a(1), 2003.0);
  EXPECT_EQ(gn(6), 0);
  EXPECT_EQ(gn(9), 0);
  EXPECT_EQ(facode::gammas(6), 0.6);
  EXPECT_EQ(facode::gammas(9), 0.9);
  const DenseFit want = dense_fit({{1, 1}, {1, 2}, {2, 1}}, {0.5, 0.7, 0.8});
  expect_rel(facode::gammas(5), want.fit[0], "value of 5");
  expect_rel(facode::gammas(7), want.fit[1], "value of 7");
  expect_rel(facode::gammas(8), want.fit[2], "value of 8");
}

TEST_F(VcmTest, ListingFollowsTheMembersWhenTheHeadLeaves) {
  ASSERT_EQ(run("VCM 5 8 3 b.vcm", {{0, 0, 4}, {1, 1, 0}, {1, 2, 0}, {2, 1, 0}}), 0);
  EXPECT_EQ(gn(5), 0);
  for (int32_t p : {6, 7, 8}) EXPECT_EQ(gn(p), -6);
  std::istringstream in(res());
  std::vector<std::string> lines;
  for (std::string s; std::getline(in, s);) lines.push_back(s);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1].substr(0, 4), "   6");
  EXPECT_EQ(lines[2].substr(0, 4), "   7");
  EXPECT_EQ(lines[3].substr(0, 4), "   8");
}

TEST_F(VcmTest, DependentColumnsAreRejectedAndValuesKept) {
  ASSERT_EQ(run("VCM 5 7 2 b.vcm", {{1, 1}, {2, 2}, {3, 3}}), 1);
  EXPECT_EQ(listing(),
            "\n Error: VCM Gamma Model not positive definite\n"
            "        The columns of the VCM matrix must be linearly independent.\n" +
                failure_listing("VCM 5 7 2 b.vcm"));
  EXPECT_EQ(facode::gammas(5), 0.5);
  EXPECT_EQ(facode::gammas(6), 0.6);
  EXPECT_EQ(facode::gammas(7), 0.7);
  // The model was listed; the fit matrix was not.
  const std::string out = res();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
}

}  // namespace
