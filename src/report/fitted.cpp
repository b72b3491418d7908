// The fitted-values writer; see fitted.h.  Reads nothing global; writes the
// caller's stream, stream 11 (.res) and the caller's residual and response
// arrays.
#include "report/fitted.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include <omp.h>

#include "foundation/ffmt.h"
#include "foundation/glmfamily.h"
#include "foundation/units.h"

namespace f = kv::ffmt;
namespace u = kv::units;

void inverse_link(int32_t link, double eta, double& mu, double& dmu) {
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
      mu = LogLink::inverse(std::clamp(eta, -15.0, 15.0));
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

// The printed figures of one row, worked out in row order and formatted later.
struct Printed {
  double fit, resid, hat, rinv, stat;
};

// The fixed-column line of row i (before any packing into separated fields).
void row_line(std::string& line, int32_t i, const Printed& v, bool aom) {
  line.clear();
  f::append_I(line, i, 8);
  line.append(4, ' ');
  f::append_G(line, v.fit, 12, 5);
  f::append_G(line, v.resid, 12, 4);
  f::append_G(line, v.hat, 12, 4);
  if (aom) {
    f::append_G(line, v.rinv, 12, 4);
    f::append_G(line, v.stat, 12, 4);
  }
}

}  // namespace

void aidrst(AidrstArgs& a) {
  const int32_t n = a.n;
  a.count = 0;
  a.trace = 0.0;
  const bool separated = !text_form(a.sep);
  const bool aom = a.aom > 2;
  // A line as the file takes it: packed into separated fields where asked,
  // without trailing blanks, ended.
  auto append_put = [&](std::string& out, std::string& line) {
    if (separated) gpack(line, static_cast<int32_t>(line.size()), a.sep);
    out += kv::rtrim(line);
    out += '\n';
  };

  // Rows in data order (stable: equal positions keep their order).
  std::iota(a.perm.begin(), a.perm.end(), 1);
  const auto by_pos = [&a](int32_t p, int32_t q) { return a.pos(p) < a.pos(q); };
  if (!std::is_sorted(a.perm.begin(), a.perm.end(), by_pos)) std::stable_sort(a.perm.begin(), a.perm.end(), by_pos);

  if (a.form >= 0) {
    std::string heading = yht_heading(a.aom);
    std::string text;
    append_put(text, heading);
    u::write_text(a.unit, text);
  }
  // The rows go in groups: each group's figures are worked out in row order
  // (the trace is summed in that order, and a row reads the fitted value an
  // earlier row of the same position left), then its lines are formatted on
  // threads, each a run of consecutive rows, and written in row order.
  constexpr int32_t kGroup = 16384;
  const int nth = std::max(1, std::min(omp_get_max_threads(), (n + 1023) / 1024));
  std::vector<Printed> vals;
  vals.reserve(static_cast<size_t>(std::min(n, kGroup)));
  std::vector<std::string> texts(static_cast<size_t>(nth));
  std::string line;
  for (int32_t g0 = 1; g0 <= n; g0 += kGroup) {
    const int32_t g1 = std::min(n, g0 + kGroup - 1);
    vals.clear();
    for (int32_t i = g0; i <= g1; ++i) {
      const int32_t k = a.perm(i);
      const int32_t pk = a.pos(k);
      const double yk = a.y(pk);
      double fit = a.missing, resid = a.missing, hat = a.missing;
      if (!(yk == a.missing || (a.res(k) == 0.0 && yk == 0.0))) {
        const double r = std::abs(yk) * 1e-8 > std::abs(a.res(k)) ? 0.0 : a.res(k);
        hat = a.hat(k);
        a.trace += hat;
        double eta = yk - r;
        if (a.offflag > 0) eta += a.offsets(k);
        const bool later_trait = a.ntrt > 1 && pk % a.ntrt != 1;
        double mu = eta, dmu = 1.0;
        if (a.link != kv::glm::kIdentity && !later_trait) inverse_link(a.link, eta, mu, dmu);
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
      }
      Printed v{fit, resid, hat, 0.0, 0.0};
      if (aom) {
        const double var = a.res(2 * n + k);
        v.rinv = a.res(n + k);
        v.stat = var > 0.0 ? v.rinv / std::sqrt(var) : 0.0;
        // Outlying rows are copied to .res as the fixed-column line.
        if (std::abs(v.stat) > 3.0) {
          if (a.count == 0) {
            u::write_line(u::kRes, "");
            u::write_line(u::kRes, " The following lines copied from the .yht file have large");
            u::write_line(u::kRes, " residuals according to the Alternative Outlier Method");
          }
          row_line(line, i, v, aom);
          u::write_line(u::kRes, kv::rtrim(line));
          ++a.count;
        }
      }
      vals.push_back(v);
      a.res(k) = resid;
      a.y(pk) = fit;
    }
    if (a.form < 0) continue;
    const int32_t m = g1 - g0 + 1;
    const int parts = std::min(nth, std::max(1, m / 1024));
#pragma omp parallel num_threads(parts) if (parts > 1)
    {
      const int t = parts > 1 ? omp_get_thread_num() : 0;
      const int32_t lo = static_cast<int32_t>(int64_t{m} * t / parts);
      const int32_t hi = static_cast<int32_t>(int64_t{m} * (t + 1) / parts);
      std::string& out = texts[static_cast<size_t>(t)];
      out.clear();
      std::string l;
      for (int32_t r = lo; r < hi; ++r) {
        row_line(l, g0 + r, vals[static_cast<size_t>(r)], aom);
        append_put(out, l);
      }
    }
    for (int t = 0; t < parts; ++t) u::write_text(a.unit, texts[static_cast<size_t>(t)]);
  }
  if (a.form >= 0) u::close(a.unit);
  u::write_line(u::kRes, std::string(10, ' ') + "Trace of W(W'R^W+G^)^W'" + f::G(a.trace, 15, 8));
}
