// spline and gorpol: the basis tables of spl, fac, pol and leg terms.
//
// Before: the records are stored (the value fetcher reads the record
// store).  After: the table of the term (design points, per-record point
// numbers, basis rows, size); the Z matrix listing and the notes on .res.
//
// The spline basis is that of the cubic smoothing spline in its mixed-model
// form: with Q the second-difference matrix of the knots and R the
// tridiagonal band of the roughness penalty, Z = Q (Q'Q)^-1 L, L the lower
// Cholesky factor of R, gives the random coefficients an identity structure.
#include "design/spline.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/sorts.h"
#include "foundation/units.h"
#include "linalg/densinv.h"

namespace units = kv::units;
using kv::ffmt::F;
using kv::ffmt::I;
using kv::ffmt::I0;

namespace {

// Sorted design points from the records: merges values within tol of the
// first value of the current point; each point is the mean of its members.
void collect_points(const SplineInput& in, SplineTable& out, double& xmin, double& xmax,
                    int32_t& present) {
  out.point_of_record.assign(in.nrec, 0);
  std::vector<double> vals;
  std::vector<int32_t> recs;
  for (int32_t r = 1; r <= in.nrec; ++r) {
    const double v = in.value(r);
    if (v == in.missing) continue;
    vals.push_back(v);
    recs.push_back(r);
  }
  present = static_cast<int32_t>(vals.size());
  if (present == 0) return;
  std::vector<int32_t> index(present);
  sortd1(present, vals.data(), index.data());
  xmin = vals[index.front() - 1];
  xmax = vals[index.back() - 1];
  if (xmax == xmin) {
    // A single point of value 0: the term carries no shape.
    out.points.assign(1, 0.0);
    for (int32_t r : recs) out.point_of_record[r - 1] = 1;
    return;
  }
  const double tol = std::min(0.5, ((xmax - xmin) * 0.5) / in.resolution);
  double ref = 0.0, sum = 0.0;
  int32_t members = 0;
  for (int32_t k = 0; k < present; ++k) {
    const double v = vals[index[k] - 1];
    if (members == 0 || v > ref + tol + 1e-10) {
      if (members > 0) out.points.push_back(sum / members);
      ref = v;
      sum = 0.0;
      members = 0;
    }
    sum += v;
    ++members;
    out.point_of_record[recs[index[k] - 1] - 1] = static_cast<int32_t>(out.points.size()) + 1;
  }
  out.points.push_back(sum / members);
  if (static_cast<int32_t>(out.points.size()) < present) {
    units::write_line(units::kRes,
                      " Notice: Kavrel will have merged any design points closer than" + F(2.0 * tol, 12, 6));
    units::write_line(units::kRes, std::string("Use ") +
                                       (in.kind == splinekind::kSpl ? "!SPLINE" : "!POLPOINTS") +
                                       " 100000 on the data file line to increase the resolution.");
  }
}

// Design points of a two-coordinate fac( term: the second coordinate is
// merged on its own first (as one-coordinate points are), then the pairs are
// ordered on (merged second, first) with sortd2 and the first coordinate is
// merged within each group of equal second coordinates; each point is the
// mean of its members.  Prediction points take part like records without a
// record number.
void collect_pairs(const SplineInput& in, SplineTable& out, int32_t& present) {
  out.point_of_record.assign(in.nrec, 0);
  std::vector<double> xs, ys;
  std::vector<int32_t> recs;  // 0 for a prediction point
  for (int32_t r = 1; r <= in.nrec; ++r) {
    const double v = in.value(r), w = in.value2(r);
    if (v == in.missing || w == in.missing) continue;
    xs.push_back(v);
    ys.push_back(w);
    recs.push_back(r);
  }
  present = static_cast<int32_t>(xs.size());
  if (!in.prediction_points.empty()) {
    if (in.use_prediction_points) {
      for (size_t k = 0; k + 1 < in.prediction_points.size(); k += 2) {
        xs.push_back(in.prediction_points[k]);
        ys.push_back(in.prediction_points[k + 1]);
        recs.push_back(0);
      }
    } else {
      for (const char* line : {" Notice: Although !PVALS was set, !GKRIGE was not set and this is not a",
                               "FINAL run. Therefore the PVALS points are being ignored in this run.",
                               "Rerun the job with the FINAL flag set or explicitly set !GKRIGE",
                               "to have them included. Including them may seriously increase",
                               "iteration time when modeling spatial dependence."})
        units::write_line(units::kListing, line);
    }
  }
  const int32_t n = static_cast<int32_t>(xs.size());
  if (n == 0) return;
  auto tolerance = [&](const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return std::min(0.5, ((*hi - *lo) * 0.5) / in.resolution);
  };
  const double tolx = tolerance(xs), toly = tolerance(ys);
  // The second coordinate on its own.
  std::vector<int32_t> index(n);
  sortd1(n, ys.data(), index.data());
  std::vector<double> keys(2 * static_cast<size_t>(n));  // (first, merged second) per item
  {
    double ref = 0.0;
    bool open = false;
    for (int32_t k = 0; k < n; ++k) {
      const int32_t i = index[k] - 1;
      if (!open || ys[i] > ref + toly + 1e-10) {
        ref = ys[i];
        open = true;
      }
      keys[2 * i] = xs[i];
      keys[2 * i + 1] = ref;
    }
  }
  sortd2(n, keys.data(), index.data());
  double refx = 0.0, refy = 0.0, sumx = 0.0, sumy = 0.0;
  int32_t members = 0;
  auto close_point = [&]() {
    if (members == 0) return;
    out.points.push_back(sumx / members);
    out.points2.push_back(sumy / members);
  };
  for (int32_t k = 0; k < n; ++k) {
    const int32_t i = index[k] - 1;
    const double kx = keys[2 * i], ky = keys[2 * i + 1];
    if (members == 0 || ky != refy || kx > refx + tolx + 1e-10) {
      close_point();
      refx = kx;
      refy = ky;
      sumx = sumy = 0.0;
      members = 0;
    }
    sumx += xs[i];
    sumy += ys[i];
    ++members;
    if (recs[i] > 0) out.point_of_record[recs[i] - 1] = static_cast<int32_t>(out.points.size()) + 1;
  }
  close_point();
  if (static_cast<int32_t>(out.points.size()) < n) {
    units::write_line(units::kRes, " Notice: Kavrel will have merged any design points closer than" +
                                       F(2.0 * std::max(tolx, toly), 12, 6));
    units::write_line(units::kRes, "Use !POLPOINTS 100000 on the data file line to increase the resolution.");
  }
}

// Every record with a value must have a point, and no missing one.
void check_points(const SplineInput& in, const SplineTable& out) {
  bool failed = false;
  for (int32_t r = 1; r <= in.nrec; ++r) {
    double v = in.value(r);
    if (in.coords == 2 && in.value2(r) == in.missing) v = in.missing;
    const int32_t p = out.point_of_record[r - 1];
    if (v == in.missing && p != 0) {
      units::write_line(units::kLog, "ExpectMV" + I(r, 8) + I(p, 8) + F(out.points[p - 1], 14, 4));
      failed = true;
    } else if (v != in.missing && p == 0) {
      units::write_line(units::kLog, "NotMV" + I(r, 8) + I(0, 8) + F(v, 14, 4));
      failed = true;
    }
  }
  if (failed) zkverror("Failed to identify data points for " + std::string(in.name), errlev::kNotice);
}

// One knot row: position, seven values, then continuation lines of seven.
void list_row(double knot, const double* z, int32_t m) {
  std::string line = F(knot, 10, 2);
  for (int32_t c = 0; c < m; ++c) {
    if (c > 0 && c % 7 == 0) {
      units::write_line(units::kRes, line);
      line = std::string(10, ' ');
    }
    line += F(z[c], 10, 4);
  }
  units::write_line(units::kRes, line);
}

std::string five_per_line(const std::vector<double>& v) {
  std::string s;
  for (size_t k = 0; k < v.size(); ++k) {
    if (k > 0 && k % 5 == 0) s += "\n";
    s += F(v[k], 9, 2);
  }
  return s;
}

// The knot positions of a spline term; returns the heading's wording.
std::string choose_knots(const SplineInput& in, const std::vector<double>& pts, double xmin, double xmax,
                         double& s, SplineTable& out) {
  const int32_t p = static_cast<int32_t>(pts.size());
  const std::string name(in.name);
  std::vector<double> user = in.user_knots;
  if (!user.empty()) {
    bool valid = true;
    for (size_t k = 1; k < user.size(); ++k)
      if (!(s * (user[k] - user[k - 1]) > 0.0)) valid = false;
    if (!valid) {
      units::write_line(units::kRes, " Creating spline term " + name.substr(0, 32));
      units::write_line(units::kRes, " Ignore Invalid User Knot Points " + five_per_line(user));
      out.user_knots_dropped = true;
      user.clear();
    }
  }
  if (!user.empty()) {
    const double first = user.front(), last = user.back();
    if (first > xmin || last < xmax) {
      units::write_line(units::kRes, " Creating spline term " + name);
      units::write_line(units::kRes, " Warning: User specified spline points [" + F(first, 10, 3) +
                                         F(last, 10, 3) + "]");
      units::write_line(units::kRes, "do not adequately overlay X space [" + F(xmin, 10, 3) +
                                         F(xmax, 10, 3) + "]");
      for (double t : user) units::write_line(units::kLog, "Spline Z list" + F(static_cast<float>(t), 14, 6));
      for (double x : pts) units::write_line(units::kLog, "Spline Z list" + F(static_cast<float>(x), 14, 6));
      if (!(in.scale > 0.0)) {
        const double factor = (last - first) / (xmax - xmin);
        s *= factor;
        units::write_line(units::kRes, "They have been rescaled by" + F(factor, 10, 3));
      }
    }
    out.knots = user;
    return " Z matrix for specified KNOT points: Scale factor";
  }
  int32_t n = p;
  if (in.default_knots > 0) n = std::min(p, in.default_knots);
  if (in.count > 0) n = std::min(p, in.count);
  if (n == p) {
    out.knots = pts;
    return " Z matrix for data points: Scale factor";
  }
  out.knots.resize(n);
  if (p / 5 < n) {
    const double c = (n - 1) / (xmax - xmin);
    for (int32_t i = 1; i <= n; ++i) out.knots[i - 1] = xmin + (i - 1) / c;
    units::write_line(units::kRes, " Using " + I0(n) + " equal spaced Knot points for " + name);
    return " Z matrix for equispaced KNOT points: Scale factor";
  }
  out.knots[0] = pts[0];
  for (int32_t i = 1; i <= n - 1; ++i) {
    const int32_t rank = static_cast<int32_t>(std::lround(static_cast<double>(i) * p / (n - 1)));
    out.knots[i] = pts[std::clamp(rank, 1, p) - 1];
  }
  units::write_line(units::kRes, " Using " + I0(n) + " equal ranked Knot points for " + name);
  return " Z matrix for equiranked KNOT points: Scale factor";
}

// Z = Q (Q'Q)^-1 L at the knots (n x m, row by row), and the second
// derivatives gamma (n x m, zero at the end knots) of each column.
int32_t spline_basis(const std::vector<double>& t, double s, std::vector<double>& z,
                     std::vector<double>& gamma) {
  const int32_t n = static_cast<int32_t>(t.size());
  const int32_t m = n - 2;
  std::vector<double> h(n);  // h[i], i = 1..n-1
  for (int32_t i = 1; i <= n - 1; ++i) h[i] = s * (t[i] - t[i - 1]);
  // Q, n x m, column by column.
  std::vector<double> q(static_cast<size_t>(n) * m, 0.0);
  auto Q = [&](int32_t r, int32_t c) -> double& { return q[(c - 1) * static_cast<size_t>(n) + r - 1]; };
  for (int32_t j = 1; j <= m; ++j) {
    Q(j, j) = 1.0 / h[j];
    Q(j + 1, j) = -1.0 / h[j] - 1.0 / h[j + 1];
    Q(j + 2, j) = 1.0 / h[j + 1];
  }
  // L, the lower Cholesky factor of the tridiagonal R: diagonal d, below it e.
  std::vector<double> d(m + 1, 0.0), e(m + 1, 0.0);
  for (int32_t j = 1; j <= m; ++j) {
    d[j] = std::sqrt((h[j] + h[j + 1]) / 3.0 - (j > 1 ? e[j - 1] * e[j - 1] : 0.0));
    if (j < m) e[j] = (h[j + 1] / 6.0) / d[j];
  }
  // Q'Q packed (band of width 2), inverted in place.
  const int64_t np = kv::packed_size(m);
  std::vector<double> a(np + 3 * static_cast<size_t>(m) * m + 4 * m + 8, 0.0);
  for (int32_t i = 1; i <= m; ++i)
    for (int32_t k = std::max(1, i - 2); k <= i; ++k) {
      double sum = 0.0;
      for (int32_t r = i; r <= k + 2; ++r) sum += Q(r, i) * Q(r, k);
      a[kv::packed_lower(i, k) - 1] = sum;
    }
  const std::vector<double> band(a.begin(), a.begin() + np);
  std::vector<int32_t> order(m + 1), entry(m + 1);
  double logdet = 0.0;
  int32_t mode = 0, rank = m, nneg = 0;
  zkvsmi(kv::RealView(a.data(), static_cast<int64_t>(a.size())), 0, np,
         logdet, kv::IntView(order.data(), m), kv::IntView(entry.data(), m), mode, rank, nneg);
  if (mode != 0 || rank != m) return 1;
  // The inverse must reproduce the identity on the diagonal: knots too close
  // for double precision overflow Q'Q without the factorisation noticing.
  for (int32_t i = 1; i <= m; ++i) {
    double one = 0.0;
    for (int32_t k = std::max(1, i - 2); k <= std::min(m, i + 2); ++k)
      one += band[kv::packed_lower(std::max(i, k), std::min(i, k)) - 1] *
             a[kv::packed_lower(std::max(i, k), std::min(i, k)) - 1];
    if (!(std::abs(one - 1.0) <= 1e-6)) return 1;
  }
  // Z = Q * (Q'Q)^-1 * L.
  std::vector<double> cl(static_cast<size_t>(m) * m, 0.0);  // (Q'Q)^-1 L, m x m by columns
  auto inv = [&](int32_t i, int32_t k) { return a[(i >= k ? kv::packed_lower(i, k) : kv::packed_lower(k, i)) - 1]; };
  for (int32_t c = 1; c <= m; ++c)
    for (int32_t i = 1; i <= m; ++i) {
      double sum = inv(i, c) * d[c];
      if (c < m) sum += inv(i, c + 1) * e[c];
      cl[(c - 1) * static_cast<size_t>(m) + i - 1] = sum;
    }
  z.assign(static_cast<size_t>(n) * m, 0.0);
  for (int32_t r = 1; r <= n; ++r)
    for (int32_t c = 1; c <= m; ++c) {
      double sum = 0.0;
      for (int32_t j = std::max(1, r - 2); j <= std::min(m, r); ++j)
        sum += Q(r, j) * cl[(c - 1) * static_cast<size_t>(m) + j - 1];
      z[(r - 1) * static_cast<size_t>(m) + c - 1] = sum;
    }
  // Second derivatives: R g = Q'z per column, by the factor L.
  gamma.assign(static_cast<size_t>(n) * m, 0.0);
  std::vector<double> g(m + 1);
  for (int32_t c = 1; c <= m; ++c) {
    for (int32_t j = 1; j <= m; ++j) {
      double rhs = 0.0;
      for (int32_t r = j; r <= j + 2; ++r) rhs += Q(r, j) * z[(r - 1) * static_cast<size_t>(m) + c - 1];
      g[j] = (rhs - (j > 1 ? e[j - 1] * g[j - 1] : 0.0)) / d[j];
    }
    for (int32_t j = m; j >= 1; --j) g[j] = (g[j] - (j < m ? e[j] * g[j + 1] : 0.0)) / d[j];
    for (int32_t j = 1; j <= m; ++j) gamma[j * static_cast<size_t>(m) + c - 1] = g[j];
  }
  return 0;
}

// Row of the natural cubic spline at x: knot rows where x is a knot,
// straight lines with the end slopes beyond the end knots.
void spline_row(const std::vector<double>& t, double s, const std::vector<double>& z,
                const std::vector<double>& gamma, double x, double* row) {
  const int32_t n = static_cast<int32_t>(t.size());
  const int32_t m = n - 2;
  auto Z = [&](int32_t k, int32_t c) { return z[(k - 1) * static_cast<size_t>(m) + c - 1]; };
  auto G = [&](int32_t k, int32_t c) { return gamma[(k - 1) * static_cast<size_t>(m) + c - 1]; };
  const double eps = 1e-10 * (std::abs(t.back() - t.front()) + 1.0);
  for (int32_t k = 1; k <= n; ++k)
    if (std::abs(x - t[k - 1]) <= eps) {
      for (int32_t c = 1; c <= m; ++c) row[c - 1] = Z(k, c);
      return;
    }
  if (x < t.front()) {
    const double h = s * (t[1] - t[0]);
    for (int32_t c = 1; c <= m; ++c)
      row[c - 1] = Z(1, c) - s * (t[0] - x) * ((Z(2, c) - Z(1, c)) / h - h * G(2, c) / 6.0);
    return;
  }
  if (x > t.back()) {
    const double h = s * (t[n - 1] - t[n - 2]);
    for (int32_t c = 1; c <= m; ++c)
      row[c - 1] = Z(n, c) + s * (x - t[n - 1]) * ((Z(n, c) - Z(n - 1, c)) / h + h * G(n - 1, c) / 6.0);
    return;
  }
  int32_t k = 1;
  while (k < n - 1 && x > t[k]) ++k;  // t_k < x < t_{k+1}
  const double h = s * (t[k] - t[k - 1]);
  const double a = s * (t[k] - x), b = s * (x - t[k - 1]);
  for (int32_t c = 1; c <= m; ++c)
    row[c - 1] = (a * Z(k, c) + b * Z(k + 1, c)) / h -
                 (a * b / 6.0) * ((1.0 + a / h) * G(k, c) + (1.0 + b / h) * G(k + 1, c));
}

int32_t build_spline(const SplineInput& in, double xmin, double xmax, SplineTable& out) {
  const std::string name(in.name);
  double s = in.scale > 0.0 ? in.scale : 9.0 / (xmax - xmin);
  const std::string heading = choose_knots(in, out.points, xmin, xmax, s, out);
  out.scale = s;
  const int32_t n = static_cast<int32_t>(out.knots.size());
  const int32_t m = n - 2;
  const int32_t p = static_cast<int32_t>(out.points.size());
  if (m < 1) {
    out.size = 0;
    return 0;
  }
  const int64_t need = 3 * static_cast<int64_t>(n) * m + static_cast<int64_t>(p) * m + 4 * n;
  if (need > in.work_len || need <= n - 1) {
    units::write_line(units::kListing, " Error: Memory overflow calculating design matrix  for spline");
    units::write_line(units::kListing, I(m, 5) + " columns" + I(p, 8) + " rows. Increase workspace.");
    return 1;
  }
  std::vector<double> z, gamma;
  if (spline_basis(out.knots, s, z, gamma) != 0) {
    units::write_line(units::kListing, " Unable to form " + name);
    return 1;
  }
  units::write_line(units::kRes, " " + name + heading + F(s, 12, 4));
  for (int32_t k = 1; k <= n; ++k) list_row(out.knots[k - 1], &z[(k - 1) * static_cast<size_t>(m)], m);
  out.size = m;
  out.rows.assign(static_cast<size_t>(p) * m, 0.0);
  for (int32_t i = 1; i <= p; ++i)
    spline_row(out.knots, s, z, gamma, out.points[i - 1], &out.rows[(i - 1) * static_cast<size_t>(m)]);
  return 0;
}

// Columns of degrees lo..hi of pol (orthogonal over the points, each
// starting at +-1) or leg (normalised Legendre on [-1, 1]).
int32_t build_polynomial(const SplineInput& in, SplineTable& out) {
  const int32_t p = static_cast<int32_t>(out.points.size());
  const int32_t k = in.count;
  const int32_t lo = k < 0 ? 0 : 1;
  const int32_t hi = std::min(std::abs(k), p - 1);
  const int32_t ncol = std::max(0, hi - lo + 1);
  out.size = ncol;
  if (ncol == 0) return 0;
  std::vector<double> cols(static_cast<size_t>(hi + 1) * p);
  auto col = [&](int32_t j) { return kv::RealView(&cols[static_cast<size_t>(j) * p], p); };
  kv::RealView x(out.points.data(), p);
  if (in.kind == splinekind::kLeg) {
    const double xmin = out.points.front(), xmax = out.points.back();
    for (int32_t i = 1; i <= p; ++i) {
      const float u = p > 1 ? static_cast<float>(2.0 * (x(i) - xmin) / (xmax - xmin) - 1.0) : 0.0f;
      float pm2 = 1.0f, pm1 = u;
      for (int32_t j = 0; j <= hi; ++j) {
        float pj = j == 0 ? 1.0f : (j == 1 ? u : ((2 * j - 1) * u * pm1 - (j - 1) * pm2) / j);
        if (j >= 2) {
          pm2 = pm1;
          pm1 = pj;
        }
        col(j)(i) = pj * std::sqrt(static_cast<float>(j) + 0.5f);
      }
    }
  } else {
    double mean = 0.0;
    for (int32_t i = 1; i <= p; ++i) mean += x(i);
    mean /= p;
    for (int32_t i = 1; i <= p; ++i) {
      col(0)(i) = 1.0 / std::sqrt(static_cast<double>(p));
      if (hi >= 1) col(1)(i) = x(i) - mean;
    }
    for (int32_t j = 2; j <= hi; ++j) {
      int32_t status = 0;
      gorpol(j, x, col(j - 1), col(j - 2), p, col(j), status);
      if (status != 0) return 1;
    }
    for (int32_t j = 0; j <= hi; ++j) {
      const double first = std::abs(col(j)(1));
      if (first > 0.0)
        for (int32_t i = 1; i <= p; ++i) col(j)(i) /= first;
    }
  }
  out.rows.assign(static_cast<size_t>(p) * ncol, 0.0);
  for (int32_t i = 1; i <= p; ++i)
    for (int32_t j = lo; j <= hi; ++j) out.rows[(i - 1) * static_cast<size_t>(ncol) + (j - lo)] = col(j)(i);
  return 0;
}

}  // namespace

void gorpol(int32_t j, kv::RealView x, kv::RealView cur, kv::RealView prev, int32_t n,
            kv::RealView next, int32_t& status) {
  status = 0;
  for (int32_t i = 2; i <= n; ++i)
    if (x(i) == x(i - 1)) {
      status = 1;
      return;
    }
  // a = sum x P1^2 / sum P1^2; b = sum x P1 P2 / sum P2^2, which equals
  // sum P1^2 / sum P2^2 for the unscaled (monic) columns.
  double sxp1 = 0.0, sp1 = 0.0, sxp12 = 0.0, sp2 = 0.0;
  for (int32_t i = 1; i <= n; ++i) {
    sxp1 += x(i) * cur(i) * cur(i);
    sp1 += cur(i) * cur(i);
    sxp12 += x(i) * cur(i) * prev(i);
    sp2 += prev(i) * prev(i);
  }
  if (!(sp1 > 0.0) || !(sp2 > 0.0) || j < 2) {
    status = 1;
    return;
  }
  const double a = sxp1 / sp1, b = sxp12 / sp2;
  for (int32_t i = 1; i <= n; ++i) next(i) = (x(i) - a) * cur(i) - b * prev(i);
}

int32_t spline(const SplineInput& in, SplineTable& out) {
  out = SplineTable{};
  double xmin = 0.0, xmax = 0.0;
  if (in.column <= 0) {
    // No column of its own: the points are 1..|column|.
    for (int32_t i = 1; i <= -in.column; ++i) out.points.push_back(i);
    if (out.points.empty()) return 1;
    xmin = 1.0;
    xmax = static_cast<double>(out.points.size());
  } else if (in.coords == 2) {
    // Only fac( terms take two coordinates: the points are the levels.
    int32_t present = 0;
    collect_pairs(in, out, present);
    if (out.points.empty()) return 1;
    check_points(in, out);
    out.size = static_cast<int32_t>(out.points.size());
    return 0;
  } else {
    int32_t present = 0;
    collect_points(in, out, xmin, xmax, present);
    if (present == 0) return 1;
    check_points(in, out);
    if (xmax == xmin) {
      out.size = 1;
      if (in.kind != splinekind::kFac) out.rows.assign(1, 0.0);
      return 0;
    }
  }
  switch (in.kind) {
    case splinekind::kFac:
      out.size = static_cast<int32_t>(out.points.size());
      return 0;
    case splinekind::kSpl:
      return build_spline(in, xmin, xmax, out);
    default:
      return build_polynomial(in, out);
  }
}
