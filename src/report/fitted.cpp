// The fitted-values writer; see fitted.h.  Reads nothing global; writes the
// caller's stream, stream 11 (.res) and the caller's residual and response
// arrays.
#include "report/fitted.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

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
    // Built in place: the line keeps its room from one record to the next.
    line.clear();
    line += f::I(i, 8);
    line.append(4, ' ');
    line += f::G(fit, 12, 5);
    line += f::G(resid, 12, 4);
    line += f::G(hat, 12, 4);
    if (a.aom > 2) {
      const double v = a.res(2 * n + k);
      const double stat = v > 0.0 ? a.res(n + k) / std::sqrt(v) : 0.0;
      line += f::G(a.res(n + k), 12, 4);
      line += f::G(stat, 12, 4);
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
