// Distance-based components formed by zkvvsf, against references computed
// here: each family's correlation written out in closed form, its
// derivatives by central differences of that closed form, and the inverse,
// log-determinant, traces and sandwiches from dense Cholesky.  The matrices
// are read back through the row service, as the assembly and scores read
// them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "covmodels/distance.h"
#include "covmodels/zkvvsf.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "support/capture.h"
#include "support/structures.h"
#include "vsf_fixture.h"

namespace {

using kvtest::Dense;

constexpr int64_t kInfo = 1;     // integer position of the spatial record
constexpr int64_t kTable = 301;  // integer position of the point-block table

// One distance component (entry 1, record 1) over the points xy, whose
// spatial record sits at kInfo of the integer store.
class DistFormer : public vsftest::Former {
 public:
  std::vector<double>& store = relvals;  // the coordinates
  int n = 0, dims = 1;

  DistFormer(int family, int d, std::vector<double> xy, std::vector<double> par)
      : Former(6, int(xy.size()) / d, std::move(par), false, 60000), n(int(xy.size()) / d), dims(d) {
    one_int_store = true;
    relvals = std::move(xy);
    entry().qval() = -1;  // the record that holds the layout
    spatial().family() = family;
    spatial().dims() = dims;
    kv::ExtRecord rec(lcainv, 1);
    rec.size() = n;
    rec.form() = 6001;
    rec.first() = 1;
    rec.index() = kInfo;
    rec.groupsdf() = kInfo;
  }

  kv::SpatialRecord spatial() {
    return {kv::IntView(storeints.data(), int64_t(storeints.size())), kInfo};
  }

  // Sections of the given sizes, to be derived on the first formation: each
  // point's pair names the first point of its section.
  void sections(const std::vector<int>& sizes) {
    spatial().cache() = 1;
    spatial().sections() = int(sizes.size());
    int first = 1;
    for (int s : sizes) {
      for (int k = first; k < first + s; ++k) spatial().first_of(k) = first;
      first += s;
    }
    kv::ExtRecord(lcainv, 1).groupsdf() = kTable;
  }

  using Former::rows;
  Dense rows(kv::HandleTriple t) { return Former::rows(t, n); }
};

using Corr = std::function<double(double dx, double dy, const std::vector<double>& p)>;

// R of the points xy under corr, block diagonal by the sections given (one
// section of all points when none).
Dense reference(const std::vector<double>& xy, int dims, const std::vector<double>& p,
                const Corr& corr, std::vector<int> sizes = {}) {
  const int n = int(xy.size()) / dims;
  if (sizes.empty()) sizes = {n};
  std::vector<int> sec(size_t(n) + 1);
  int k = 1;
  for (size_t g = 0; g < sizes.size(); ++g)
    for (int i = 0; i < sizes[g]; ++i) sec[size_t(k++)] = int(g);
  Dense r(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      if (i == j) {
        r(i, j) = 1.0;
      } else if (sec[size_t(i)] == sec[size_t(j)]) {
        const double dx = dims == 2 ? xy[size_t(2 * i - 2)] - xy[size_t(2 * j - 2)]
                                    : xy[size_t(i - 1)] - xy[size_t(j - 1)];
        const double dy = dims == 2 ? xy[size_t(2 * i - 1)] - xy[size_t(2 * j - 1)] : 0.0;
        r(i, j) = corr(dx, dy, p);
      }
    }
  return r;
}

// dR/dp_k by central differences of the closed form.
Dense reference_derivative(const std::vector<double>& xy, int dims, std::vector<double> p,
                           const Corr& corr, int k, std::vector<int> sizes = {}) {
  const double h = 1e-6 * std::max(1.0, std::fabs(p[size_t(k - 1)]));
  std::vector<double> up = p, down = p;
  up[size_t(k - 1)] += h;
  down[size_t(k - 1)] -= h;
  return scaled(kvtest::add(reference(xy, dims, up, corr, sizes),
                            reference(xy, dims, down, corr, sizes), -1.0),
                1.0 / (2.0 * h));
}

double trace_of(const Dense& a) {
  double s = 0.0;
  for (int i = 1; i <= a.n; ++i) s += a(i, i);
  return s;
}

// Everything the component leaves, against the references.
void expect_component(DistFormer& f, const std::vector<double>& xy, const Corr& corr,
                      const std::vector<int>& sizes = {}) {
  const std::vector<double>& p = f.gam;
  const Dense r = reference(xy, f.dims, p, corr, sizes);
  const Dense ri = kvtest::chol_inverse(r);
  // (The circular family's 2/pi is that of a ten-digit pi: 1e-10 apart.)
  EXPECT_LT(kvtest::maxdiff(f.rows(f.comp().matrix()), r), 1e-9);
  EXPECT_LT(kvtest::maxdiff(f.rows(f.comp().inverse()), ri), 1e-8 * kvtest::maxabs(ri));
  EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(r), 1e-8);
  for (int k = 1; k <= int(p.size()); ++k) {
    SCOPED_TRACE("parameter " + std::to_string(k));
    const Dense dr = reference_derivative(xy, f.dims, p, corr, k, sizes);
    const Dense sand = kvtest::multiply(kvtest::multiply(ri, dr), ri);
    EXPECT_LT(kvtest::maxdiff(f.rows(f.param(k).matrix()), dr), 2e-8 * std::max(1.0, kvtest::maxabs(dr)));
    EXPECT_LT(kvtest::maxdiff(f.rows(f.param(k).inverse()), sand),
              2e-7 * std::max(1.0, kvtest::maxabs(sand)));
    const double tr = trace_of(kvtest::multiply(ri, dr));
    EXPECT_NEAR(f.trace[size_t(k - 1)], tr, 1e-7 * std::max(1.0, std::fabs(tr)));
  }
}

const std::vector<double> kLine = {0.0, 0.7, 1.5, 2.6, 4.0, 5.1};
const std::vector<double> kPlane = {0.0, 0.0, 0.5, 0.2, 1.3, -0.4, 0.2, 1.1, 2.0, 1.5, -0.7, 0.6};

class DistanceTest : public ::testing::Test {
 protected:
  void SetUp() override { zkvcormsg("", 0); }
  void TearDown() override { zkvcormsg("", 0); }

};

// ---------------------------------------------------------------------------
// Families.

TEST_F(DistanceTest, EveryFamilyMatchesItsClosedForm) {
  auto ad = [](double x) { return std::fabs(x); };
  auto pw = [](double x) { return std::pow(std::fabs(x), 1.5); };
  auto euc = [](double dx, double dy) { return std::sqrt(dx * dx + dy * dy); };
  auto sph = [](double d, double h) { return d < h ? 1.0 - 1.5 * d / h + 0.5 * std::pow(d / h, 3) : 0.0; };
  auto cir = [](double d, double h) {
    const double s = d / h;
    return d < h ? 1.0 - 2.0 / std::numbers::pi * (std::asin(s) + s * std::sqrt(1.0 - s * s)) : 0.0;
  };
  struct Case {
    const char* name;
    int code, dims;
    std::vector<double> par;
    int type1, type2;
    Corr f;
  };
  const std::vector<Case> cases = {
      {"EXP", 1, 1, {0.6}, 5, 0, [&](double dx, double, auto& p) { return std::pow(p[0], ad(dx)); }},
      {"IEXP", 1, 2, {0.6}, 5, 0,
       [&](double dx, double dy, auto& p) { return std::pow(p[0], ad(dx) + ad(dy)); }},
      {"AEXP", 1, 2, {0.6, 0.4}, 5, 5,
       [&](double dx, double dy, auto& p) { return std::pow(p[0], ad(dx)) * std::pow(p[1], ad(dy)); }},
      {"GAU", 2, 1, {0.7}, 5, 0, [&](double dx, double, auto& p) { return std::pow(p[0], dx * dx); }},
      {"IGAU", 2, 2, {0.7}, 5, 0,
       [&](double dx, double dy, auto& p) { return std::pow(p[0], dx * dx + dy * dy); }},
      {"AGAU", 2, 2, {0.7, 0.5}, 5, 5,
       [&](double dx, double dy, auto& p) { return std::pow(p[0], dx * dx) * std::pow(p[1], dy * dy); }},
      {"IEUC", 3, 2, {0.6}, 5, 0, [&](double dx, double dy, auto& p) { return std::pow(p[0], euc(dx, dy)); }},
      {"EXP power", 150, 1, {0.6}, 5, 0, [&](double dx, double, auto& p) { return std::pow(p[0], pw(dx)); }},
      {"IEXP power", 150, 2, {0.6}, 5, 0,
       [&](double dx, double dy, auto& p) { return std::pow(p[0], pw(dx) + pw(dy)); }},
      {"AEXP power", 150, 2, {0.6, 0.5}, 5, 5,
       [&](double dx, double dy, auto& p) { return std::pow(p[0], pw(dx)) * std::pow(p[1], pw(dy)); }},
      {"IEUC power", -150, 2, {0.6}, 5, 0,
       [&](double dx, double dy, auto& p) { return std::pow(p[0], std::pow(euc(dx, dy), 1.5)); }},
      {"SPH", 4, 2, {2.4}, 8, 0, [&](double dx, double dy, auto& p) { return sph(euc(dx, dy), p[0]); }},
      {"SPH scaled", 4, 2, {2.4, 0.9}, 8, 5,
       [&](double dx, double dy, auto& p) { return p[1] * sph(euc(dx, dy), p[0]); }},
      {"CIR", 5, 2, {2.4}, 8, 0, [&](double dx, double dy, auto& p) { return cir(euc(dx, dy), p[0]); }},
      {"LIN", 6, 1, {0.3, 0.8}, 8, 5,
       [&](double dx, double, auto& p) { return ad(dx) < 1.0 / p[0] ? p[1] * (1.0 - ad(dx) * p[0]) : 0.0; }},
      {"LVR", 7, 1, {3.0}, 8, 0,
       [&](double dx, double, auto& p) { return ad(dx) < p[0] ? 1.0 - ad(dx) / p[0] : 0.0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double>& xy = c.dims == 1 ? kLine : kPlane;
    DistFormer f(c.code, c.dims, xy, c.par);
    ASSERT_EQ(f.run(), 0);
    EXPECT_EQ(f.gam, c.par);  // nothing moved
    expect_component(f, xy, c.f);
    EXPECT_EQ(f.ptype[0], c.type1);
    if (c.par.size() > 1) {
      EXPECT_EQ(f.ptype[1], c.type2);
    }
    EXPECT_EQ(f.comp().matrix().kind(), 9);
    EXPECT_EQ(f.param(1).inverse().kind(), 9);
  }
}

// phi is used within [1e-7, 0.999]; the parameter keeps its value.
TEST_F(DistanceTest, ExponentialPhiOfOneIsUsedAs0999) {
  DistFormer f(1, 1, kLine, {1.0});
  ASSERT_EQ(f.run(), 0);
  EXPECT_EQ(f.gam[0], 1.0);
  const Dense r = f.rows(f.comp().matrix());
  EXPECT_DOUBLE_EQ(r(2, 1), std::pow(0.999, 0.7));
}

// ---------------------------------------------------------------------------
// Range check.

TEST_F(DistanceTest, RangeBelowTheSmallestDistanceIsMovedToThreeTimesIt) {
  const std::vector<double> xy = {0.0, 2.0, 5.0, 9.0};  // dmin 2
  auto sph = [](double dx, double, const std::vector<double>& p) {
    const double d = std::fabs(dx), h = p[0];
    return d < h ? 1.0 - 1.5 * d / h + 0.5 * std::pow(d / h, 3) : 0.0;
  };
  DistFormer f(4, 1, xy, {1.0});
  ASSERT_EQ(f.run(), 0);
  EXPECT_EQ(f.gam[0], 6.0);
  EXPECT_EQ(f.lowb[0], kv::sp(1.01f) * 2.0);
  expect_component(f, xy, sph);

  // A range that reaches a pair stays; the bound is set all the same.
  DistFormer g(4, 1, xy, {4.5});
  ASSERT_EQ(g.run(), 0);
  EXPECT_EQ(g.gam[0], 4.5);
  EXPECT_EQ(g.lowb[0], kv::sp(1.01f) * 2.0);

  // The slope form: a slope above 1/dmin becomes 1/(3 dmin).
  DistFormer l(6, 1, xy, {1.0});
  ASSERT_EQ(l.run(), 0);
  EXPECT_DOUBLE_EQ(l.gam[0], 1.0 / 6.0);
  EXPECT_EQ(l.lowb[0], kv::sp(1.01f) * 2.0);
}

// ---------------------------------------------------------------------------
// Sections.

TEST_F(DistanceTest, SectionsOfThreeAndTwoPointsFormTwoBlocks) {
  const std::vector<double> xy = {0.0, 0.0, 1.0, 0.5, 0.3, 1.2, 4.0, 4.0, 4.6, 3.1};
  auto iexp = [](double dx, double dy, const std::vector<double>& p) {
    return std::pow(p[0], std::fabs(dx) + std::fabs(dy));
  };
  DistFormer f(1, 2, xy, {0.55});
  f.sections({3, 2});
  for (int iter = 1; iter <= 2; ++iter) {  // derived, then from the cache
    SCOPED_TRACE("iteration " + std::to_string(iter));
    ASSERT_EQ(f.run(iter), 0);
    EXPECT_EQ(f.storeints[2], -9);  // t = 6 + 3
    EXPECT_EQ(f.storeints[size_t(kTable - 1)], 3);
    EXPECT_EQ(f.storeints[size_t(kTable)], 0);
    EXPECT_EQ(f.storeints[size_t(kTable + 1)], 2);
    EXPECT_EQ(f.storeints[size_t(kTable + 2)], 6);
    for (int k = 1; k <= 5; ++k) EXPECT_EQ(f.storeints[size_t(4 + 2 * (k - 1))], k <= 3 ? 1 : 2);
    expect_component(f, xy, iexp, {3, 2});
    const Dense b1 = reference({0.0, 0.0, 1.0, 0.5, 0.3, 1.2}, 2, f.gam, iexp);
    const Dense b2 = reference({4.0, 4.0, 4.6, 3.1}, 2, f.gam, iexp);
    EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(b1) + kvtest::chol_logdet(b2), 1e-12);
  }
}

// ---------------------------------------------------------------------------
// Repeated points.

std::vector<double> moved(std::vector<double> xy, const std::vector<std::pair<int, int>>& moves,
                          double step) {
  for (auto [point, times] : moves) {
    xy[size_t(2 * point - 2)] += times * step;
    xy[size_t(2 * point - 1)] += times * step;
  }
  return xy;
}

// A repeated point of a two-dimensional layout is moved by a hundredth of
// the smallest distance between distinct points, for the formation only:
// the coordinates in the store stay as given, and every iteration forms
// the same matrix.
TEST_F(DistanceTest, RepeatedPointInThePlaneIsMovedForTheFormationOnly) {
  const std::vector<double> xy = {0.0, 0.0, 1.0, 0.5, 0.3, 1.2, 1.0, 0.5, 2.0, 2.0};
  const double dmin = std::hypot(0.7, 0.7);  // points 2 and 3
  auto iexp = [](double dx, double dy, const std::vector<double>& p) {
    return std::pow(p[0], std::fabs(dx) + std::fabs(dy));
  };
  DistFormer f(1, 2, xy, {0.4});
  for (int iter = 1; iter <= 2; ++iter) {
    ASSERT_EQ(f.run(iter), 0);
    EXPECT_EQ(f.store, xy);
    expect_component(f, moved(xy, {{4, 1}}, kv::sp(0.01f) * dmin), iexp);
  }
  EXPECT_TRUE(kvtest::stored_starting(4, "Repeated point in spatial layout"));
  EXPECT_TRUE(kvtest::stored_starting(2, "Repeated spatial point 4 moved by"));
}

// Three points at one place: the third lands on the moved second and is
// moved again.
TEST_F(DistanceTest, ThreeCoincidentPointsAreSeparated) {
  const std::vector<double> xy = {0.0, 0.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 3.0, 0.0};
  auto iexp = [](double dx, double dy, const std::vector<double>& p) {
    return std::pow(p[0], std::fabs(dx) + std::fabs(dy));
  };
  DistFormer f(1, 2, xy, {0.3});
  ASSERT_EQ(f.run(), 0);
  const double step = kv::sp(0.01f) * std::sqrt(2.0);
  expect_component(f, moved(xy, {{3, 1}, {4, 2}}, step), iexp);
  EXPECT_TRUE(kvtest::stored_starting(2, "Repeated spatial point 4 moved by"));
}

// A layout without two distinct points has nothing to move by: the
// correlation of 1 stays and the inversion reports the layout.
TEST_F(DistanceTest, RepeatedPointsThatCannotBeSeparatedFailTheComponent) {
  struct Case {
    const char* name;
    int dims;
    std::vector<double> xy;
  };
  const Case cases[] = {
      {"line", 1, {0.0, 1.0, 1.0, 2.5}},
      {"plane, one place", 2, {1.0, 2.0, 1.0, 2.0, 1.0, 2.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zkvcormsg("", 0);
    DistFormer f(1, c.dims, c.xy, {0.5});
    EXPECT_EQ(f.run(), covmodels::kDistanceFailed);
    EXPECT_TRUE(kvtest::stored_starting(4, "Repeated point in spatial layout"));
    EXPECT_TRUE(kvtest::stored_starting(4, "Failed to invert spatial R matrix."));
    EXPECT_EQ(f.store, c.xy);
  }
}

TEST_F(DistanceTest, AFailedBlockNamesTheBlockedMatrix) {
  DistFormer f(1, 1, {0.0, 1.0, 3.0, 3.0}, {0.5});
  f.sections({2, 2});
  EXPECT_EQ(f.run(), covmodels::kDistanceFailed);
  EXPECT_TRUE(kvtest::stored_starting(4, "Failed to invert blocked spatial R matrix."));
}

// Debug lines: above 80 points the size of the inverse, its elements that
// are 0, below 1e-18 and below 1e-9, and the smallest distance; a failed
// block of a sectioned layout names itself, its status and its size.
TEST_F(DistanceTest, DebugRunListsTheInverseSparsityAndTheFailedBlock) {
  // 81 points one apart, spherical range 1.5: R is tridiagonal with
  // neighbour correlation r1, its inverse dense and decaying.
  std::vector<double> xy;
  for (int i = 0; i < 81; ++i) xy.push_back(double(i));
  DistFormer f(4, 1, xy, {1.5});
  f.a.debug = true;
  f.a.stream = 19;
  kv::units::attach_memory(19);
  ASSERT_EQ(f.run(), 0);
  std::string text = kv::units::take_memory(19);
  const double r1 = 1.0 - 1.5 / 1.5 + 0.5 * std::pow(1.0 / 1.5, 3);
  Dense r(81);
  for (int i = 1; i <= 81; ++i) {
    r(i, i) = 1.0;
    if (i < 81) r(i, i + 1) = r(i + 1, i) = r1;
  }
  const Dense ri = kvtest::chol_inverse(r);
  int64_t below18 = 0, below9 = 0;
  for (int i = 1; i <= 81; ++i)
    for (int j = 1; j <= i; ++j) {
      below18 += std::fabs(ri(i, j)) < 1e-18;
      below9 += std::fabs(ri(i, j)) < 1e-9;
    }
  bool found = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    double t = 0, zero = -1, b18 = -1, b9 = -1, dmin = -1;
    std::string rest;
    if (!(in >> t >> zero >> b18 >> b9 >> dmin) || (in >> rest) || t != 81 * 82 / 2) continue;
    found = true;
    EXPECT_EQ(zero, 0.0) << line;
    EXPECT_NEAR(b18, double(below18), 2.0) << line;  // elements near a bound may fall either side
    EXPECT_NEAR(b9, double(below9), 2.0) << line;
    EXPECT_GT(below9, 0);
    EXPECT_EQ(dmin, 1.0) << line;
  }
  EXPECT_TRUE(found) << text;

  // Two sections, the second holding one place twice.
  DistFormer g(1, 1, {0.0, 1.0, 3.0, 3.0}, {0.5});
  g.sections({2, 2});
  g.a.debug = true;
  g.a.stream = 19;
  EXPECT_EQ(g.run(), covmodels::kDistanceFailed);
  text = kv::units::take_memory(19);
  kv::units::detach_memory(19);
  const size_t at = text.find(" Block");
  ASSERT_NE(at, std::string::npos) << text;
  std::istringstream in(text.substr(at, text.find('\n', at) - at));
  std::string w1, w2, w3, w4, w5, w6, w7, w8;
  int block = 0, status = 0, size = 0;
  in >> w1 >> block >> w2 >> status >> w3 >> w4 >> w5 >> w6 >> w7 >> w8 >> size;
  EXPECT_EQ(w1 + " " + w2 + " " + w3 + " " + w4 + " " + w5 + " " + w6 + " " + w7 + " " + w8,
            "Block Singularities, Negative pivots. At row Block size");
  EXPECT_NE(text.find(" Negative pivots.  At row"), std::string::npos);
  EXPECT_EQ(block, 2);
  EXPECT_EQ(status, 2);  // the pivot of its second point fails
  EXPECT_EQ(size, 2);
}

// ---------------------------------------------------------------------------
// Small layouts and the rounding of the inverse.

TEST_F(DistanceTest, LayoutsOfOneToFourPointsForm) {
  auto exp1 = [](double dx, double, const std::vector<double>& p) {
    return std::pow(p[0], std::fabs(dx));
  };
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE("points " + std::to_string(n));
    const std::vector<double> xy(kLine.begin(), kLine.begin() + n);
    DistFormer f(1, 1, xy, {0.3});
    ASSERT_EQ(f.run(), 0);
    expect_component(f, xy, exp1);
  }
}

// ---------------------------------------------------------------------------
// Matern through the distance model.

TEST_F(DistanceTest, MaternParametersAndTypes) {
  // Two dimensions with five parameters: the metric power is fixed.
  DistFormer f(9, 2, kPlane, {1.3, 0.5, 1.0, 0.0, 2.0});
  zkverror("An unrelated earlier fault", 3);  // does not stop the component
  ASSERT_EQ(f.run(), 0);
  EXPECT_EQ(f.codes[4], 4);
  EXPECT_EQ(f.ptype, (std::vector<int32_t>{9, 10, 11, 12, 6}));
  auto mat = [](double dx, double dy, const std::vector<double>& p) {
    return std::exp(-std::sqrt(dx * dx + dy * dy) / p[0]);
  };
  const Dense r = reference(kPlane, 2, f.gam, mat);
  EXPECT_LT(kvtest::maxdiff(f.rows(f.comp().matrix()), r), 1e-12);
  EXPECT_NEAR(f.logdet[0], kvtest::chol_logdet(r), 1e-10);
  const Dense dphi = reference_derivative(kPlane, 2, f.gam, mat, 1);
  EXPECT_LT(kvtest::maxdiff(f.rows(f.param(1).matrix()), dphi), 1e-8);
  EXPECT_EQ(f.param(5).matrix().kind(), 9);
  EXPECT_EQ(f.trace[4], 0.0);

  // One dimension: only the range and the smoothness remain.
  DistFormer g(9, 1, kLine, {1.3, 1.5, 1.0, 0.0});
  ASSERT_EQ(g.run(), 0);
  EXPECT_EQ(g.entry().npar(), 2);
  EXPECT_EQ(g.entry().ncorr(), 2);
  EXPECT_EQ(g.ptype[0], 9);
  EXPECT_EQ(g.ptype[1], 10);
  auto m15 = [](double dx, double, const std::vector<double>& p) {
    const double x = std::fabs(dx) / p[0];
    return std::exp(-x) * (1.0 + x);
  };
  EXPECT_LT(kvtest::maxdiff(g.rows(g.comp().matrix()), reference(kLine, 1, {1.3}, m15)), 1e-12);
}

TEST_F(DistanceTest, WithoutItsCoordinateRecordTheComponentFails) {
  DistFormer f(1, 1, kLine, {0.5});
  kv::ExtRecord(f.lcainv, 1).form() = 6002;  // names another entry
  EXPECT_EQ(f.run(), 1006);
}

}  // namespace
