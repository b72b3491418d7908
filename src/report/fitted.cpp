// The fitted-values writer; see fitted.h.  Reads nothing global; writes the
// caller's stream, stream 11 (.res) and the caller's residual and response
// arrays.
#include "report/fitted.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <omp.h>

#include "foundation/ffmt.h"
#include "foundation/glmfamily.h"
#include "foundation/units.h"

namespace f = kv::ffmt;
namespace u = kv::units;

void inverse_link(int32_t link, double eta, double& mu, double& dmu, double log_high) {
  using namespace kv::glm;
  switch (link) {
    case kLogit:
      if (eta < -15.0) {
        mu = 3e-7;
      } else if (eta > 15.0) {
        mu = 0.9999997;
      } else {
        mu = LogitLink::inverse(eta);
      }
      dmu = LogitLink::dmu_of_mu(mu);
      return;
    case kProbit:
      mu = ProbitLink::inverse(eta);
      dmu = ProbitLink::dmu(eta);
      return;
    case kCompLogLog: {
      const double held = std::clamp(eta, -11.0, 2.5);
      mu = CompLogLogLink::inverse(held);
      dmu = CompLogLogLink::dmu(held);
      return;
    }
    case kLog:
      mu = LogLink::inverse(std::clamp(eta, -15.0, std::max(log_high, 15.0)));
      dmu = LogLink::dmu_of_mu(mu);
      return;
    case kSqrt:
      mu = SqrtLink::inverse(eta);
      dmu = SqrtLink::dmu(eta);
      return;
    case kInverse:
      mu = InverseLink::inverse(eta);
      dmu = InverseLink::dmu(eta);
      return;
    case kCensored:
      mu = ProbitLink::inverse(eta);
      dmu = 1.0;
      return;
    default:
      mu = IdentityLink::inverse(eta);
      dmu = IdentityLink::dmu(eta);
  }
}

std::string yht_heading(int32_t aom) {
  return aom > 2 ? "  Record        Yhat    Residual         Hat     RinvRes     AOMstat"
                 : "  Record        Yhat    Residual         Hat";
}

namespace {

// Half deviance of a row on the response scale, as the fitted-values file
// forms it: with the mean held at 1e-5 or above by the caller, and the
// logarithms dropped near a bound of the observation's domain.
double deviance(int32_t dist, double yr, double mup, double phi) {
  using namespace kv::glm;
  double d = 0.0;
  switch (dist) {
    case kBinomial:
      if (yr > 1e-7) d += yr * std::log(yr / mup);
      if (yr < 0.9999999) d += (1.0 - yr) * std::log((1.0 - yr) / (1.0 - mup));
      return d;
    case kPoisson:
      d = mup - yr;
      if (yr > 1e-8) d += yr * std::log(yr / mup);
      return d;
    case kGamma:
      d = phi * (yr / mup - 1.0);
      if (yr > 1e-8) d -= phi * std::log(yr / mup);
      return d;
    default:
      // Negative binomial: y log(y/mu) - (y + phi) log((y + phi)/(mu + phi)).
      d = (yr + phi) * std::log((mup + phi) / (yr + phi));
      if (yr > 1e-8) d += yr * std::log(yr / mup);
      return d;
  }
}

// The printed figures of one row.
struct Printed {
  double fit, resid, hat, rinv, stat;
};
constexpr int kLineRoom = 8 + 4 + 5 * 12;

// The fixed-column line of row i (before any packing into separated
// fields) at p, which has room for kLineRoom characters; the end is
// returned.
char* row_line(char* p, int32_t i, const Printed& v, bool aom) {
  p = f::put_I(p, i, 8);
  std::memset(p, ' ', 4);
  p = f::put_G(p + 4, v.fit, 12, 5);
  p = f::put_G(p, v.resid, 12, 4);
  p = f::put_G(p, v.hat, 12, 4);
  if (aom) {
    p = f::put_G(p, v.rinv, 12, 4);
    p = f::put_G(p, v.stat, 12, 4);
  }
  return p;
}

// The R-inverse residual of row k and its outlier statistic.
void aom_figures(const AidrstArgs& a, int32_t k, Printed& v) {
  const double var = a.res(2 * a.n + k);
  v.rinv = a.res(a.n + k);
  v.stat = var > 0.0 ? v.rinv / std::sqrt(var) : 0.0;
}

// Rows of the .yht file formatted as one block, whose lines are written in
// one piece: a thread's block of text takes one large page and stays in
// cache.
constexpr int32_t kBlockRows = 16384;

}  // namespace

void aidrst(AidrstArgs& a) {
  const int32_t n = a.n;
  a.count = 0;
  a.trace = 0.0;
  const bool separated = !text_form(a.sep);
  const bool aom = a.aom > 2;

  // Rows in data order (stable: equal positions keep their order).
  std::iota(a.perm.begin(), a.perm.end(), 1);
  const auto by_pos = [&a](int32_t p, int32_t q) { return a.pos(p) < a.pos(q); };
  if (!std::is_sorted(a.perm.begin(), a.perm.end(), by_pos)) std::stable_sort(a.perm.begin(), a.perm.end(), by_pos);

  if (a.form >= 0) {
    std::string heading = yht_heading(a.aom);
    if (separated) gpack(heading, static_cast<int32_t>(heading.size()), a.sep);
    std::string text(kv::rtrim(heading));
    text += '\n';
    u::write_text(a.unit, text);
  }

  // 1. The figures of each row, in row order: the trace is summed in that
  // order, and a row reads the fitted value an earlier row of the same
  // position left.  The printed residual goes to res(k) and the printed
  // fitted value to y(pos(k)), where the lines below find them; the rows
  // without data are listed, and the fitted value of a row whose position
  // the next row takes over is kept aside.
  std::vector<int32_t> no_data;
  std::vector<std::pair<int32_t, double>> kept_fit;
  char line[kLineRoom];
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t k = a.perm(i);
    const int32_t pk = a.pos(k);
    const double yk = a.y(pk);
    double fit = a.missing, resid = a.missing, hat = a.missing;
    if (!(yk == a.missing || (a.res(k) == 0.0 && yk == 0.0))) {
      // Rounding noise against the response as the fit saw it: a response
      // held far from 0 and fitted centred keeps its residual.
      const double r = std::abs(yk - a.centre) * 1e-8 > std::abs(a.res(k)) ? 0.0 : a.res(k);
      hat = a.hat(k);
      a.trace += hat;
      double eta = yk - r;
      if (a.offflag > 0) eta += a.offsets(k);
      const bool later_trait = a.ntrt > 1 && pk % a.ntrt != 1;
      double mu = eta, dmu = 1.0;
      if (a.link != kv::glm::kIdentity && !later_trait) inverse_link(a.link, eta, mu, dmu, a.log_high);
      const double yr = mu + dmu * r;
      const double mup = std::max(mu, 1e-5);
      bool use_mup = false;
      switch (a.restype) {
        case 1:
          resid = r;
          if (!(a.dist == kv::glm::kNormal || a.dist == kv::glm::kCumMultinomial || later_trait)) {
            use_mup = true;
            resid = kv::glm::deviance_residual(deviance(a.dist, yr, mup, a.phi), r, a.scale);
          }
          break;
        case 2:
          resid = dmu * r;
          if (a.dist == kv::glm::kBinomial) {
            resid /= std::sqrt(kv::glm::BinomialFamily::variance(mup));
            use_mup = true;
          } else if (a.dist == kv::glm::kPoisson) {
            resid /= std::sqrt(kv::glm::PoissonFamily::variance(mup));
            use_mup = true;
          } else if (a.dist == kv::glm::kNegBinomial) {
            resid /= std::sqrt((mup / a.phi + 1.0) * mup);
            use_mup = true;
          } else if (a.dist == kv::glm::kGamma) {
            resid = std::sqrt(a.phi) * dmu * r / mu;
          }
          break;
        case 3:
          resid = dmu * r;
          break;
        default:
          resid = r;
      }
      fit = use_mup ? mup : mu;
      if (a.pvtype == 4) fit = eta;
    } else if (a.form >= 0) {
      no_data.push_back(i);
    }
    if (aom) {
      Printed v{fit, resid, hat, 0.0, 0.0};
      aom_figures(a, k, v);
      // Outlying rows are copied to .res as the fixed-column line.
      if (std::abs(v.stat) > 3.0) {
        if (a.count == 0) {
          u::write_line(u::kRes, "");
          u::write_line(u::kRes, " The following lines copied from the .yht file have large");
          u::write_line(u::kRes, " residuals according to the Alternative Outlier Method");
        }
        u::write_line(u::kRes, kv::rtrim(std::string_view(line, size_t(row_line(line, i, v, aom) - line))));
        ++a.count;
      }
    }
    a.res(k) = resid;
    a.y(pk) = fit;
    if (a.form >= 0 && i < n && a.pos(a.perm(i + 1)) == pk) kept_fit.emplace_back(i, fit);
  }

  // 2. The lines, formatted on threads by blocks of rows and written in row
  // order, each block in one piece.
  if (a.form >= 0) {
    const int32_t rows = kBlockRows;
    const int32_t blocks = n > 0 ? (n - 1) / rows + 1 : 0;
    const int nth = std::max(1, std::min(omp_get_max_threads(), blocks));
#pragma omp parallel num_threads(nth) if (nth > 1)
    {
      // A line packed into separated fields is never longer.  Ordinary
      // storage, not cleared: each thread's block comes from memory its
      // earlier steps freed, and only what the lines fill is touched.
      const auto text = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(std::min(rows, n)) * (kLineRoom + 1));
      std::string packed;
#pragma omp for ordered schedule(static, 1)
      for (int32_t b = 0; b < blocks; ++b) {
        const int32_t lo = b * rows + 1, hi = std::min(n, lo + rows - 1);
        char* p = text.get();
        auto kept = std::lower_bound(kept_fit.begin(), kept_fit.end(), std::make_pair(lo, -HUGE_VAL));
        auto empty = std::lower_bound(no_data.begin(), no_data.end(), lo);
        for (int32_t i = lo; i <= hi; ++i) {
          const int32_t k = a.perm(i);
          Printed v{a.y(a.pos(k)), a.res(k), a.hat(k), 0.0, 0.0};
          if (kept != kept_fit.end() && kept->first == i) v.fit = (kept++)->second;
          if (empty != no_data.end() && *empty == i) {
            v.hat = a.missing;
            ++empty;
          }
          if (aom) aom_figures(a, k, v);
          char* end = row_line(p, i, v, aom);
          if (separated) {
            packed.assign(p, end);
            gpack(packed, static_cast<int32_t>(packed.size()), a.sep);
            std::memcpy(p, packed.data(), packed.size());
            end = p + packed.size();
          }
          while (end > p && end[-1] == ' ') --end;
          *end++ = '\n';
          p = end;
        }
#pragma omp ordered
        u::write_text(a.unit, std::string_view(text.get(), static_cast<size_t>(p - text.get())));
      }
    }
    u::close(a.unit);
  }
  u::write_line(u::kRes, std::string(10, ' ') + "Trace of W(W'R^W+G^)^W'" + f::G(a.trace, 15, 8));
}
