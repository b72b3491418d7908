// matprt, aiduus and strend; see displays.h.  Reads workch::smodel,
// worklg::resan, facode::debug and workin::lstruc; writes streams 7 and 11
// (or the stream given).
#include "foundation/termcode.h"
#include "report/displays.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "covmodels/eigenreport.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/packed.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "foundation/blocks/kvr_constants.h"
#include "foundation/modelcodes.h"
#include "graphics/gridvariogram.h"
#include "graphics/polarvariogram.h"
#include "graphics/residplots.h"
#include "report/aidrpt.h"

namespace f = kv::ffmt;
namespace u = kv::units;

namespace {

// One record of values under a repeated item: `per` items to a line, a
// record with more values goes on in the next line.
template <class Item>
void write_record(int stream, const std::vector<double>& v, size_t per, Item item) {
  // The break comes before an item, not after it, so 8 values at 8 to a line give one line and 9
  // give two, with no blank line at the end. An empty v still writes one empty line.
  std::string line;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0 && i % per == 0) {
      u::write_line(stream, line);
      line.clear();
    }
    line += item(v[i]);
  }
  u::write_line(stream, line);
}

void g12(int stream, const std::vector<double>& v) {
  write_record(stream, v, 8, [](double x) { return f::G(x, 12, 4); });
}

// Model codes are shifted by 113 into a table of 128 names, so codes -112 to 15 can have a name;
// others give an empty string.
std::string model_name(int32_t c) {
  const int32_t k = c + 113;
  return k >= 1 && k <= 128 ? std::string(workch::smodel(k).trimmed()) : std::string();
}

void title(int32_t c, std::string_view name) {
  u::write_line(u::kListing, " Covariance/Variance/Correlation Matrix " + model_name(c) + " " +
                                 std::string(kv::rtrim(name)));
}

// Scale factors 1/sqrt|m(i,i)|, or 0 for a zero diagonal.
std::vector<double> inverse_roots(const std::vector<double>& m, int32_t n) {
  std::vector<double> s(static_cast<size_t>(n));
  for (int32_t i = 1; i <= n; ++i) {
    const double a = std::sqrt(std::fabs(m[static_cast<size_t>(kv::packed_lower(i, i) - 1)]));
    // A diagonal that is 0 or not a number is passed on as it is, which lets covariance_row
    // recognise it by a scale that is not above 0.
    s[static_cast<size_t>(i - 1)] = a > 0.0 ? 1.0 / a : a;
  }
  return s;
}

// Rows of a covariance matrix: covariances times sigma2 on and below the
// diagonal, correlations above it; a row of zeros for a zero variance.
void covariance_row(const std::vector<double>& m, const std::vector<double>& s, int32_t n, int32_t i, double sigma2,
                    std::vector<double>& row) {
  row.assign(static_cast<size_t>(n), 0.0);
  const double si = s[static_cast<size_t>(i - 1)];
  if (!(si > 0.0)) {
    std::fill(row.begin(), row.end(), si);
    return;
  }
  // With m = (4, 2, 9) packed and sigma2 = 2, row 1 prints 8 and the correlation 2 * 1/2 * 1/3 =
  // 0.333, and row 2 prints 4 and 18. Only covariances carry sigma2, since it cancels in a
  // correlation.
  for (int32_t j = 1; j <= i; ++j) row[static_cast<size_t>(j - 1)] = m[static_cast<size_t>(kv::packed_lower(i, j) - 1)] * sigma2;
  for (int32_t j = i + 1; j <= n; ++j)
    row[static_cast<size_t>(j - 1)] = m[static_cast<size_t>(kv::packed_lower(j, i) - 1)] * si * s[static_cast<size_t>(j - 1)];
}

void eigen(const std::vector<double>& m, int32_t n, int32_t c, std::string_view name, double sigma2) {
  // The eigen entry gets a view of a copy, so whatever it does to the values, the caller's matrix
  // stays as it was.
  std::vector<double> copy(m);
  display_calls().eigen(kv::RealView(copy.data(), static_cast<int64_t>(copy.size())), n,
                        workch::smodel(std::clamp(c + 113, 1, 128)).view(), name, sigma2);
}

// The parameter display of an unstructured matrix held in the parameters.
void parameter_display(const MatprtArgs& a, int32_t c, int32_t N, int32_t g) {
  const int64_t len = kv::packed_size(N);
  if (g < 1 || g - 1 + len > a.gammas.size()) return;
  std::vector<double> v(static_cast<size_t>(len));
  double sum = 0.0;
  for (int64_t p = 1; p <= len; ++p) {
    v[static_cast<size_t>(p - 1)] = a.gammas(g - 1 + p);
    sum += v[static_cast<size_t>(p - 1)];
  }
  // The identity (a correlation model's placeholder) is not shown.
  const bool leading_identity = v[0] == 1.0 && (N < 2 || (v[1] == 0.0 && v[2] == 1.0));
  // Only the leading two rows and the total are tested, both exactly: for N = 3 the triangle 1, 0,
  // 1, 0, 0, 1 sums to 3 and is left out.
  if (leading_identity && sum == static_cast<double>(N)) return;
  title(c, a.name);
  const std::vector<double> s = inverse_roots(v, N);
  std::vector<double> row;
  for (int32_t i = 1; i <= N; ++i) {
    covariance_row(v, s, N, i, a.sigma2, row);
    g12(u::kListing, row);
  }
  eigen(v, N, c, a.name, a.sigma2);
}

// The display of a matrix of order n at z(q) described by the descriptor.
void descriptor_display(const MatprtArgs& a, int32_t c, int32_t n, int32_t p, int64_t d, int64_t q) {
  const int64_t len = kv::packed_size(n);
  if (n < 1 || q < 1 || q - 1 + len > a.z.size()) return;
  std::vector<double> m(static_cast<size_t>(len));
  for (int64_t k = 1; k <= len; ++k) m[static_cast<size_t>(k - 1)] = a.z(q - 1 + k);
  title(c, a.name);
  std::vector<double> row(static_cast<size_t>(n));
  if (d > 1) {
    // Correlations stored above the diagonal, scaled to covariances on and below.
    if (d - 1 + n > a.z.size()) return;
    for (int32_t i = 1; i <= n; ++i) {
      // d is the position of n scale values in z, so a correlation of 0.5 with scales 2 and 3 and
      // sigma2 = 1.5 prints as the covariance 0.5 * 2 * 3 * 1.5 = 4.5.
      const double di = a.z(d + i - 1);
      for (int32_t j = 1; j <= i; ++j)
        row[static_cast<size_t>(j - 1)] = m[static_cast<size_t>(kv::packed_lower(i, j) - 1)] * di * a.z(d + j - 1) * a.sigma2;
      for (int32_t j = i + 1; j <= n; ++j) row[static_cast<size_t>(j - 1)] = m[static_cast<size_t>(kv::packed_lower(j, i) - 1)];
      g12(u::kListing, row);
    }
  } else {
    const std::vector<double> s = inverse_roots(m, n);
    // An extended factor-analytic matrix: the variates first, then the
    // factor rows with their loadings; a count that fits no factor number
    // is shown as a plain covariance matrix.
    const int32_t k = c == 15 ? xfa_factors(n, p) : 0;
    const int32_t t = k > 0 ? n - k : n;
    // Loadings are covariances of a variate with a factor, and only the variate carries sigma2, so
    // they scale by its root: 0.5 with sigma2 = 4 prints as 1. Factor-by-factor values on and
    // below the diagonal are printed unscaled.
    const double root = std::sqrt(a.sigma2);
    for (int32_t i = 1; i <= n; ++i) {
      if (i <= t) {
        covariance_row(m, s, n, i, a.sigma2, row);
      } else {
        for (int32_t j = 1; j <= i; ++j) {
          const double mij = m[static_cast<size_t>(kv::packed_lower(i, j) - 1)];
          row[static_cast<size_t>(j - 1)] = j <= t ? mij * root : mij;
        }
        for (int32_t j = i + 1; j <= n; ++j)
          row[static_cast<size_t>(j - 1)] =
              m[static_cast<size_t>(kv::packed_lower(j, i) - 1)] * s[static_cast<size_t>(i - 1)] * s[static_cast<size_t>(j - 1)];
      }
      g12(u::kListing, row);
    }
  }
  eigen(m, n, c, a.name, a.sigma2);
}

// A position outside the view reads as 0 instead of failing, so a short parameter vector gives
// zeros in aiduus.
double at(kv::RealView v, int64_t i) { return i >= 1 && i <= v.size() ? v(i) : 0.0; }

}  // namespace

DisplayCalls default_display_calls() {
  DisplayCalls c;
  // Effects equal to 0 are left out; the chart and the table are printed.
  c.s2dsvg = [](std::string_view label, std::string_view name, kv::RealView u, int32_t nr, int32_t nc) {
    kv::graphics::S2dsvgArgs v;
    v.plotname = label;
    v.label = name;
    v.y = u.sub(1, int64_t{nr} * nc);
    v.nr = nr;
    v.nc = nc;
    v.sigma = 1.0;
    v.stream = u::kRes;
    v.graphics = &worklg::resan;
    v.missing = 0.0;
    v.spatial = true;
    v.twoway = worklg::twoway;
    s2dsvg(v);
  };
  c.plotres = [](std::string_view label, std::string_view name, kv::RealView v, int32_t q, int32_t r) {
    plotres(label, name, v, q, r, 0.0, worklg::resan);
  };
  c.eigen = [](kv::RealView packed, int32_t n, std::string_view model, std::string_view name, double sigma2) {
    std::vector<double> work(static_cast<size_t>(2 * int64_t{n} * n + n));
    zkveigmkl(packed, n, kv::RealView(work.data(), static_cast<int64_t>(work.size())), u::kRes, model, name,
              sigma2);
  };
  return c;
}

DisplayCalls& display_calls() {
  // Built on the first call and shared from then on, so an entry replaced through the returned
  // reference stays replaced for later displays.
  static DisplayCalls calls = default_display_calls();
  return calls;
}

int32_t xfa_factors(int32_t n, int32_t p) {
  if (n < 2) return 0;
  // Takes the smallest k, from p / n up, whose (n - k)(k + 1) parameters, psi and loadings
  // together, reach p. For n = 6 and p = 12 the search starts at 2, where 4 * 3 = 12, and returns
  // 2; for n = 3 and p = 10 it starts at 3, past n - 1, and returns 0.
  for (int32_t k = std::max(p / n, 1); k <= n - 1; ++k)
    if (int64_t{n - k} * (k + 1) >= p) return k;
  return 0;
}

void matprt(const MatprtArgs& a) {
  const kv::StructEntry e(const_cast<int32_t*>(a.column.data()));
  const int32_t N = e.size(), p = e.npar(), c = e.model(), g = e.first();
  const int32_t m = std::max(e.data()[14], 1);
  const auto& d = a.descriptor;
  // The first three descriptor words take precedence; the second three are looked at only when m
  // is 2, and the parameters only when neither case applies. With m equal to 2 and no 9 in d[0] or
  // d[3] nothing is shown, even for model 9.
  if (d[0] == 9) {
    if (c < 9 && d[1] <= 1) return;
    descriptor_display(a, c, N / m, p, d[1], d[2]);
  } else if (m == 2) {
    if (d[3] == 9) descriptor_display(a, c, N / 2, p, d[4], d[5]);
  } else if (c == 9) {
    parameter_display(a, c, N, g);
  }
}

void aiduus(const AiduusArgs& a) {
  const int32_t n1 = a.n1, n2 = a.n2, z = a.z;
  if (n1 <= 1 || z <= 1) return;
  auto column = [&](int32_t s) { return a.structab.sub(int64_t{s - 1} * a.lstruc + 1, kv::StructEntry::kWords); };
  auto model = [&](int32_t s) { return kv::StructEntry(const_cast<int32_t*>(column(s).data())).model(); };
  const int32_t s = kv::termcode::first(z);
  // A two-dimensional spatial term goes to the variogram and the field plot.
  if (kv::termcode::count(z) == 2) {
    const int32_t m1 = model(s), m2 = model(s + 1);
    if ((m1 >= 1 && m1 <= 3) || (m2 >= 1 && m2 <= 3)) {
      if (worklg::resan) {
        // Factor 7 gives the label MT-7 and factor 12 gives MT12, between blanks: the leading
        // blanks of the number field become T and a dash.
        std::string label = "  M" + f::I(a.f, 3) + "  ";
        if (label[3] == ' ') label[3] = 'T';
        if (label[4] == ' ') label[4] = '-';
        // A field of more than 10000 cells writes nothing at all, since the return also skips the
        // covariance tables below.
        if (int64_t{n1} * n2 > 10000) return;
        const int32_t q = kv::StructEntry(const_cast<int32_t*>(column(s + 1).data())).size();
        const int32_t r = kv::StructEntry(const_cast<int32_t*>(column(s).data())).size();
        display_calls().s2dsvg(label, a.name, a.u, r, q);
        display_calls().plotres(label, a.name, a.u, q, r);
        return;
      }
    }
  }
  // Written before the length test, so a term with too few columns for a covariance still leaves
  // its KRIGE line.
  if (kv::termcode::count(z) == 1) {
    const kv::IntView col = column(s);
    std::string line = "KRIGE";
    for (int32_t i = 1; i <= 6; ++i) line += f::I(col(i), 6);
    u::write_line(a.stream, line);
  }
  // With n1 = 3 rows at least 14 columns are needed; fewer give too little to estimate the
  // covariances from.
  if (n2 <= n1 + 10) return;

  // Fitted variances.
  std::vector<double> v(static_cast<size_t>(n1), 1.0);
  auto vi = [&](int32_t i) -> double& { return v[static_cast<size_t>(i - 1)]; };
  const std::string name48 = std::string(a.name.substr(0, std::min<size_t>(a.name.size(), 48))) +
                             std::string(48 - std::min<size_t>(a.name.size(), 48), ' ');
  if (!kv::termcode::names_structures(z)) {
    // Without structures z is itself the number of the parameter, and its one variance serves
    // every level.
    std::fill(v.begin(), v.end(), at(a.gammas, z));
  } else if (z > 20000) {
    const kv::StructEntry e(const_cast<int32_t*>(column(s).data()));
    const int32_t g = e.first(), l = e.ncorr(), p = e.npar();
    if (e.model() == 8) {
      for (int32_t i = 1; i <= n1; ++i) vi(i) = at(a.gammas, g + i - 1);
    } else if (e.model() == 9) {
      for (int32_t i = 1; i <= n1; ++i) {
        const double d = at(a.gammas, g - 1 + kv::packed_lower(i, i));
        // The floor keeps the correlations' divisor above 0; a negative value of larger size is
        // kept, and its absolute value is used there.
        vi(i) = std::fabs(d) > 1e-12 ? d : 1e-12;
      }
      u::write_line(a.stream, "");
      u::write_line(a.stream, " Covariance \\\\ Variance \\\\ Correlation matrix from " + name48 + "[FITTED]");
      for (int32_t i = 1; i <= n1; ++i) {
        std::vector<double> row(static_cast<size_t>(n1));
        for (int32_t j = 1; j <= i; ++j) row[static_cast<size_t>(j - 1)] = at(a.gammas, g - 1 + kv::packed_lower(i, j));
        for (int32_t j = i + 1; j <= n1; ++j)
          row[static_cast<size_t>(j - 1)] =
              at(a.gammas, g - 1 + kv::packed_lower(j, i)) / std::sqrt(std::fabs(vi(i) * vi(j)));
        write_record(a.stream, row, 8, [](double x) { return f::G(x, 10, 3); });
      }
    } else if (l < p) {
      // The variances follow the l correlation parameters, so with g = 10 and l = 2 level 1 reads
      // parameter 12.
      for (int32_t i = 1; i <= n1; ++i) vi(i) = at(a.gammas, g + l + i - 1);
    }
  }

  // Empirical covariances of the rows of the table (no mean removed).
  std::vector<double> P(static_cast<size_t>(kv::packed_size(n1)), 0.0);
  auto pij = [&](int32_t i, int32_t j) -> double& { return P[static_cast<size_t>(kv::packed_sym(i, j) - 1)]; };
  for (int32_t i = 1; i <= n1; ++i)
    for (int32_t j = 1; j <= i; ++j) {
      double sum = 0.0;
      for (int32_t t = 1; t <= n2; ++t) sum += a.u(int64_t{i - 1} * n2 + t) * a.u(int64_t{j - 1} * n2 + t);
      pij(i, j) = sum / (n2 - 1);
    }
  // A variance that is 0 or not a number becomes 1e-12, so the divisions below have a positive
  // divisor; its row then fails the 1e-6 test of the rescaled table.
  for (int32_t i = 1; i <= n1; ++i)
    if (!(pij(i, i) > 0.0)) pij(i, i) = 1e-12;
  u::write_line(a.stream, "");
  u::write_line(a.stream, " Covariance \\\\ Variance \\\\ Correlation matrix from " + name48 + "[BLUPS]");
  for (int32_t i = 1; i <= n1; ++i) {
    std::vector<double> row(static_cast<size_t>(n1));
    for (int32_t j = 1; j <= i; ++j) row[static_cast<size_t>(j - 1)] = pij(i, j);
    for (int32_t j = i + 1; j <= n1; ++j)
      row[static_cast<size_t>(j - 1)] = pij(j, i) / std::sqrt(pij(i, i) * pij(j, j));
    write_record(a.stream, row, 8, [](double x) { return f::G(x, 10, 3); });
  }

  // Rescaled to the fitted variances.  Every level's factor is formed before
  // the rows, so that a level without a row of its own (empirical variance
  // too small) still scales its covariances with the others to its fitted
  // variance.
  u::write_line(a.stream, "");
  u::write_line(a.stream, " Rescaled Covariance \\\\ Variance matrix from " + name48);
  std::vector<double> w(static_cast<size_t>(n1));
  // The factor turns the empirical variance into the fitted one: 4 against a fitted 9 gives 1.5,
  // and 4 * 1.5 * 1.5 = 9. A negative fitted variance enters by its absolute value.
  for (int32_t i = 1; i <= n1; ++i) w[static_cast<size_t>(i - 1)] = std::sqrt(std::fabs(vi(i)) / pij(i, i));
  for (int32_t i = 1; i <= n1; ++i) {
    // The note is given for zero and tiny positive variances too and does not stop the row; only
    // the empirical variance, tested next, decides whether it is printed.
    if (vi(i) < 1e-6)
      u::write_line(a.stream, " NEGATIVE ON DIAGONAL " + f::I(i, 3) + " [" + f::G(vi(i), 14, 6) + "] IGNORED");
    if (pij(i, i) <= 1e-6) continue;
    std::vector<double> row(static_cast<size_t>(i));
    for (int32_t j = 1; j <= i; ++j)
      row[static_cast<size_t>(j - 1)] = pij(i, j) * w[static_cast<size_t>(i - 1)] * w[static_cast<size_t>(j - 1)];
    write_record(a.stream, row, 6, [](double x) { return f::G(x, 13, 5); });
  }
}

void strend(std::span<const double> y, int32_t stream, int32_t mode) {
  const auto n = static_cast<int32_t>(y.size());
  if (n < 1) return;
  const double ymax = *std::max_element(y.begin(), y.end());
  const double ymin = *std::min_element(y.begin(), y.end());
  // The largest absolute value picks one format for the whole series, trading decimals for digits
  // within ten characters: a largest value of 1234.5 gives two decimals, 12.5 gives four.
  const double e = std::max(std::fabs(ymax), std::fabs(ymin));
  if (mode == 0 || facode::debug) {
    std::function<std::string(double)> item;
    if (e > 99999) item = [](double x) { return f::F(x, 10, 0); };
    else if (e > 9999) item = [](double x) { return f::F(x, 10, 1); };
    else if (e > 999) item = [](double x) { return f::F(x, 10, 2); };
    else if (e > 99) item = [](double x) { return f::F(x, 10, 3); };
    else if (e >= 10) item = [](double x) { return f::F(x, 10, 4); };
    else if (e >= 1) item = [](double x) { return f::F(x, 10, 5); };
    else if (e >= static_cast<double>(0.0001f)) item = [](double x) { return f::F(x, 10, 6); };
    else item = [](double x) { return f::G(x, 10, 2); };
    write_record(stream, std::vector<double>(y.begin(), y.end()), 8, item);
  }
  if (mode == 0) return;
  // The trend plot: eight bands of width 2h from the top, at most 71 columns.
  const double h = (ymax - ymin) / 15 + static_cast<double>(0.001f);
  // h is a fifteenth of the range plus about 0.001, so a constant series still has bands of some
  // width. Values from 0 to 15 give h = 1.001 and levels from 14.4995 down to 0.4855, and the
  // bands, each reaching h to either side of its level, take in both ends.
  double level = ymax - h / 2;
  const int32_t r = n / 71 + 1;
  // Every r-th value is drawn and the last column is held to the last value: n = 100 gives r = 2
  // and L = 51, where column 51 would point at 101 and takes 100 instead.
  const int32_t L = (n + 2 * (r - 1)) / r;
  std::string line(static_cast<size_t>(L), ' ');
  for (int32_t band = 1; band <= 8; ++band) {
    for (int32_t k = 1; k <= L; ++k) {
      const double v = y[static_cast<size_t>(std::min(1 + (k - 1) * r, n) - 1)];
      char& ch = line[static_cast<size_t>(k - 1)];
      // The line is reused between bands. A value still below the band leaves its column blank,
      // one inside it sets a mark for the upper or lower half, and one above it must clear the
      // mark left from the band before.
      if (v > level + h) ch = ' ';
      else if (v > level) ch = '\'';
      else if (v > level - h) ch = ',';
    }
    u::write_line(stream, " " + line + f::F(level, 8, 2));
    level -= 2 * h;
  }
}

void matprt_section(AidrptArgs& a, int32_t s, std::string_view name) {
  const int32_t ld = workin::lstruc > 0 ? workin::lstruc : kv::StructEntry::kWords;
  MatprtArgs m;
  // z starts at the workspace word lxbase, so descriptor positions count from there. With lxbase
  // outside the workspace z keeps its default.
  if (workdp::lxbase > 0 && workdp::lxbase <= a.x.size()) m.z = a.x.sub(workdp::lxbase, a.x.size() - workdp::lxbase + 1);
  m.gammas = facode::gammas.view();
  m.column = a.structab.sub(int64_t{s - 1} * ld + 1, kv::StructEntry::kWords);
  // A structure with no descriptor stored gets zeros, which match no descriptor case in matprt, so
  // at most its parameters are shown.
  for (int k = 0; k < 6; ++k) {
    const int64_t i = int64_t{s - 1} * 6 + k + 1;
    m.descriptor[static_cast<size_t>(k)] = i <= a.display.size() ? a.display(i) : 0;
  }
  m.name = name;
  m.sigma2 = workdp::sigma2;
  matprt(m);
}

void aiduus_term(kv::RealView x, kv::IntView structab, int32_t fk, int64_t first, int32_t z) {
  AiduusArgs d;
  d.n1 = facode::inter(3, fk);
  d.n2 = facode::inter(4, fk);
  if (d.n1 <= 1 || d.n2 < 1) return;
  // The table is shown as n1 blocks of n2 values; the term's equations run
  // with the first factor fastest.
  const kv::RealView sol = x.sub(first, int64_t{d.n1} * d.n2);
  std::vector<double> table(static_cast<size_t>(int64_t{d.n1} * d.n2));
  // For n1 = 2 and n2 = 3 the equations 1 to 6 land in the table in the order 1, 3, 5, 2, 4, 6.
  for (int32_t i = 1; i <= d.n1; ++i)
    for (int32_t t = 1; t <= d.n2; ++t)
      table[static_cast<size_t>(int64_t{i - 1} * d.n2 + t - 1)] = sol(i + int64_t{d.n1} * (t - 1));
  d.u = kv::RealView(table.data(), static_cast<int64_t>(table.size()));
  d.structab = structab;
  d.lstruc = workin::lstruc > 0 ? workin::lstruc : kv::StructEntry::kWords;
  d.stream = u::kRes;
  d.z = z;
  d.gammas = facode::gammas.view();
  d.name = alphacommon::factor(fk).view();
  d.f = fk;
  // Without a structure table only the displays of a term with its own
  // variance can be formed.
  if (z > kv::termcode::kBase && structab.size() == 0) return;
  aiduus(d);
}

void term_variogram(kv::RealView x, kv::RealView records, kv::IntView structab, int32_t term, int32_t s,
                    int64_t first) {
  const int32_t ld = workin::lstruc > 0 ? workin::lstruc : kv::StructEntry::kWords;
  if (s < 1 || int64_t{s} * ld > structab.size()) return;
  const kv::StructEntry e(structab, s, ld);
  if (e.model() != vmodel::kDistance) return;
  const int32_t n = e.size();
  for (int32_t k = 3; k <= std::min(workin::nainv, 100); ++k) {
    const kv::ExtRecord r(kvr_constants::lcainv, k);
    // A form of 6000 + s ties the record to structure s, so structure 4 looks for 6004. The first
    // record that matches in form and size settles the outcome: it is drawn, or a failed range
    // test ends the search.
    if (r.size() != n || r.form() != 6000 + s) continue;
    // The workspace's integers overlay its reals: the header's dimension.
    const kv::IntView xi(reinterpret_cast<int32_t*>(records.data()), 2 * records.size(), "workspace integers");
    if (r.index() < 1 || r.index() + 1 > xi.size()) return;
    const int32_t dims = kv::SpatialRecord{xi, r.index()}.dims();
    if (n < 1 || dims < 1 || r.first() < 1 || r.first() + int64_t{n} * dims - 1 > records.size() ||
        first < 1 || first + n - 1 > x.size())
      return;
    kv::graphics::SpatvgArgs v;
    v.section = term;
    v.coords = records.sub(r.first(), int64_t{n} * dims);
    v.points = n;
    v.dims = dims;
    v.values = x.sub(first, n);
    v.stream = u::kRes;
    v.graphics = worklg::resan;
    // A term number of -4 takes the name of factor 4; 0 or a positive number falls back to factor
    // 1.
    v.name = alphacommon::factor(std::clamp(-term, 1, int32_t(alphacommon::factor.size()))).view();
    v.sectors = workin::vgsectors;
    spatvg(v);
    return;
  }
}
