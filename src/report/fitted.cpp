// The fitted-values writer; see fitted.h.  Reads nothing global; writes the
// caller's stream, stream 11 (.res) and the caller's residual and response
// arrays.
#include "report/fitted.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "foundation/ffmt.h"
#include "foundation/probability.h"
#include "foundation/units.h"

namespace f = kv::ffmt;
namespace u = kv::units;

void inverse_link(int32_t link, double eta, double& mu, double& dmu) {
  switch (link) {
    case 2:
      if (eta < -15.0) {
        mu = 3e-7;
      } else if (eta > 15.0) {
        mu = 0.9999997;
      } else {
        mu = 1.0 / (1.0 + std::exp(-eta));
      }
      dmu = mu * (1.0 - mu);
      return;
    case 3:
      mu = alnorm(eta, false);
      dmu = 0.3989422917366028 * std::exp(-eta * eta / 2.0);
      return;
    case 4: {
      const double e = std::exp(std::clamp(eta, -11.0, 2.5));
      mu = 1.0 - std::exp(-e);
      dmu = e * std::exp(-e);
      return;
    }
    case 5:
      mu = std::exp(std::clamp(eta, -15.0, 15.0));
      dmu = mu;
      return;
    case 6:
      mu = eta * eta;
      dmu = 2.0 * eta;
      return;
    case 7:
      mu = 1.0 / eta;
      dmu = -1.0 / (eta * eta);
      return;
    case 8:
      mu = alnorm(eta, false);
      dmu = 1.0;
      return;
    default:
      mu = eta;
      dmu = 1.0;
  }
}

std::string yht_heading(int32_t aom) {
  return aom > 2 ? "  Record        Yhat    Residual         Hat     RinvRes     AOMstat"
                 : "  Record        Yhat    Residual         Hat";
}

namespace {

// Deviance contribution of a row on the response scale.
double deviance(int32_t dist, double yr, double mup, double phi) {
  double d = 0.0;
  switch (dist) {
    case 2:
      if (yr > 1e-7) d += yr * std::log(yr / mup);
      if (yr < 0.9999999) d += (1.0 - yr) * std::log((1.0 - yr) / (1.0 - mup));
      return d;
    case 3:
      d = mup - yr;
      if (yr > 1e-8) d += yr * std::log(yr / mup);
      return d;
    case 4:
      d = phi * (yr / mup - 1.0);
      if (yr > 1e-8) d -= phi * std::log(yr / mup);
      return d;
    default:
      d = (yr + phi) * std::log((mup + phi) / (mup + yr));
      if (yr > 1e-8) d += yr * std::log(yr / mup);
      return d;
  }
}

}  // namespace

void aidrst(AidrstArgs& a) {
  const int32_t n = a.n;
  a.count = 0;
  a.trace = 0.0;
  const bool separated = !text_form(a.sep);
  auto put = [&](std::string& line) {
    if (a.form < 0) return;
    if (separated) gpack(line, static_cast<int32_t>(line.size()), a.sep);
    u::write_line(a.unit, kv::rtrim(line));
  };

  // Rows in data order (stable: equal positions keep their order).
  std::iota(a.perm.begin(), a.perm.end(), 1);
  const auto by_pos = [&a](int32_t p, int32_t q) { return a.pos(p) < a.pos(q); };
  if (!std::is_sorted(a.perm.begin(), a.perm.end(), by_pos)) std::stable_sort(a.perm.begin(), a.perm.end(), by_pos);

  std::string heading = yht_heading(a.aom);
  put(heading);
  std::string line;
  for (int32_t i = 1; i <= n; ++i) {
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
      if (a.link != 1 && !later_trait) inverse_link(a.link, eta, mu, dmu);
      const double yr = mu + dmu * r;
      const double mup = std::max(mu, 1e-5);
      bool use_mup = false;
      switch (a.restype) {
        case 1:
          resid = r;
          if (!(a.dist == 1 || a.dist == 9 || later_trait)) {
            use_mup = true;
            const double d = deviance(a.dist, yr, mup, a.phi);
            if (d > 0.0) resid = std::copysign(std::sqrt(2.0 * d) / a.scale, r);
          }
          break;
        case 2:
          resid = dmu * r;
          if (a.dist == 2) {
            resid /= std::sqrt(mup * (1.0 - mup));
            use_mup = true;
          } else if (a.dist == 3) {
            resid /= std::sqrt(mup);
            use_mup = true;
          } else if (a.dist == 5) {
            resid /= std::sqrt((mup / a.phi + 1.0) * mup);
            use_mup = true;
          } else if (a.dist == 4) {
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
    line = f::I(i, 8) + f::X(4) + f::G(fit, 12, 5) + f::G(resid, 12, 4) + f::G(hat, 12, 4);
    if (a.aom > 2) {
      const double v = a.res(2 * n + k);
      const double stat = v > 0.0 ? a.res(n + k) / std::sqrt(v) : 0.0;
      line += f::G(a.res(n + k), 12, 4) + f::G(stat, 12, 4);
      if (std::abs(stat) > 3.0) {
        if (a.count == 0) {
          u::write_line(u::kRes, "");
          u::write_line(u::kRes, " The following lines copied from the .yht file have large");
          u::write_line(u::kRes, " residuals according to the Alternative Outlier Method");
        }
        u::write_line(u::kRes, kv::rtrim(line));
        ++a.count;
      }
    }
    put(line);
    a.res(k) = resid;
    a.y(pk) = fit;
  }
  if (a.form >= 0) u::close(a.unit);
  u::write_line(u::kRes, std::string(10, ' ') + "Trace of W(W'R^W+G^)^W'" + f::G(a.trace, 15, 8));
}
