// Families and links of the GLM layer: start values and descriptions
// (initql), the per-observation kernel (aiglms) and the quadrature grids
// (quinit).  Where a link would put the mean outside its family's domain
// (binomial identity, gamma identity and log, negative binomial LNR and
// INR) the mean is held inside and the hit counted, as for the other links.
//
// Needs: nothing but its arguments and the quadrature tables.
// Leaves: see glmkernel.h.
#include "analysis/glmkernel.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <cmath>
#include <vector>

#include "foundation/blocks/quadaw.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/probability.h"
#include "foundation/units.h"

namespace kv::glm {
namespace {

namespace units = kv::units;
using kv::ffmt::A;
using kv::ffmt::F;
using kv::ffmt::I;

bool missing(double v) { return v == kv::kMissing; }

std::string trimmed(const std::string& s) {
  const size_t e = s.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// Name tables of the HGLM report line.
std::string hglm_dist_name(int32_t d) {
  static const char* const names[] = {"Normal", "BetaBinomial", "Gamma", "InverseGamma"};
  return d >= 1 && d <= 4 ? names[d - 1] : "";
}
std::string hglm_link_name(int32_t l) {
  static const char* const names[] = {"Identity", "Logit", "Probit", "CompLogL", "LOGN", "", "Inverse"};
  return l >= 1 && l <= 7 ? names[l - 1] : "";
}
std::string left(const std::string& s, size_t w) { return s.size() >= w ? s.substr(0, w) : s + std::string(w - s.size(), ' '); }

// The start value on the linear scale: the link of the start mean m.  The
// probit takes the logit's value scaled down by 3.3, which is close to it
// where start values lie.
double start_of(int32_t link, double m) {
  switch (link) {
    case kLogit: return LogitLink::link(m);
    case kProbit: return LogitLink::link(m) / kF33;
    case kCompLogLog: return CompLogLogLink::link(m);
    case kLog: return LogLink::link(m);
    case kSqrt: return SqrtLink::link(m);
    case kInverse: return InverseLink::link(m);
    case kLnr: return LnrLink::link(m);
    case kInr: return InrLink::link(m);
    default: return m;  // identity, censored
  }
}

// A link a family offers and the description it prints.
struct LinkText {
  int32_t link;
  const char* desc;
};

// The family's link: the one asked for when the family offers it, else the
// family's default (the last offered); with its description and the start
// value from the start mean m.
void choose_link(InitqlCall& c, double m, std::initializer_list<LinkText> offered) {
  const LinkText* pick = std::prev(offered.end());
  for (const LinkText& l : offered)
    if (l.link == c.link) {
      pick = &l;
      break;
    }
  c.link = pick->link;
  c.desc = pick->desc;
  c.eta0 = start_of(c.link, m);
}

// Step 1 of initql: the start value and DESC/DESV.
void start_value(InitqlCall& c) {
  double m = c.mean;
  c.eta0 = m;
  c.desc = "Normal; Identity";
  c.desv.clear();
  // Means of the families on a positive scale start at 0.1 at the least;
  // a dispersion that is not positive starts at 1.
  const bool positive = c.dist == kNormal || c.dist == kPoisson || c.dist == kGamma || c.dist == kNegBinomial;
  if (positive && m < kF001) m = kF01;
  if (positive && c.dist != kPoisson && c.phi <= 0.0) c.phi = 1.0;
  switch (c.dist) {
    case kNormal:
      choose_link(c, m,
                  {{kIdentity, "Normal; Identity  Mu=XB, V=S2"},
                   {kInverse, "Normal; Inverse   Mu=1/XB, V=S2"},
                   {kCensored, "Normal; Censored"},
                   {kLog, "Normal; Log   Mu=exp(XB), V=S2"}});
      break;
    case kBinomial: {
      if (m > kF099) {
        m /= c.total;
        c.btotal = true;
      }
      const double p = kF06 * m + kF02;
      c.desv = "                 V=Mu(1-Mu)/N";
      choose_link(c, p,
                  {{kIdentity, "Binomial; Identity Mu=P=XB"},
                   {kProbit, "Binomial; Probit Mu=P=Normal Integral(XB)"},
                   {kCompLogLog, "Binomial; Compl Log Log  Mu=P = 1-exp(-exp(XB))"},
                   {kLogit, "Binomial; Logit  Mu=P=1/(1+exp(-XB))"}});
      break;
    }
    case kPoisson: {
      const int32_t asked = c.link;
      choose_link(c, m,
                  {{kIdentity, "Poisson; Identity  Mu=XB  V=Mu"},
                   {kSqrt, "Poisson; Square root   Mu=(XB)^2   V=Mu"},
                   {kLog, "Poisson; Log   Mu=exp(XB) V=Mu"}});
      // An HGLM link that followed the response's link follows it to the log.
      if (c.link == kLog && c.hlink == asked) c.hlink = kLog;
      break;
    }
    case kGamma:
      c.desv = "                 V=Mu^2/PHI/N=PHI/N/Gamma^2";
      choose_link(c, m,
                  {{kIdentity, "Gamma; Identity  Mu=XB=PHI/GAMMA"},
                   {kLog, "Gamma; Log  Mu=exp(XB)=PHI/GAMMA"},
                   {kInverse, "Gamma; Inverse   Mu=1/XB=PHI/GAMMA"}});
      break;
    case kNegBinomial:
      c.desv = "                 V=Mu(1+Mu/PHI)=PHI(1-P)/P^2";
      choose_link(c, m,
                  {{kIdentity, "Negative Binomial; Identity  Mu=XB=PHI(1-P)/P"},
                   {kLog, "Negative Binomial; Log  Mu=exp(XB)=PHI(1-P)/P"},
                   {kInverse, "Negative Binomial; Inverse   Mu=1/XB=PHI(1-P)/P"},
                   {kLnr, "Negative Binomial; LNR Mu=-1/(1-EXP(-XB))=PHI(1-P)/P"},
                   {kInr, "Negative Binomial; INR   Mu=1/XB-1=PHI(1-P)/P"}});
      break;
    case kCumMultinomial:
      if (m > kF099) m = 0.5;
      choose_link(c, m,
                  {{kIdentity, "Cum. Multinomial; Identity P=XB"},
                   {kProbit, "Cum. Multinomial; Probit P=Normal Integral(XB)"},
                   {kCompLogLog, "Cum. Multinomial; Compl Log Log  P = 1-exp(-exp(XB))"},
                   {kLogit, "Cum. Multinomial; Logit  P=1/(1+exp(-XB))"}});
      break;
    default:
      break;
  }
  c.mean = m;
}

}  // namespace

void initql(InitqlCall& c) {
  start_value(c);
  // Step 2: the report, once per family.
  const bool quiet = c.dist == kCumMultinomial ? c.index > 1 : (c.nhsect >= 1 && c.index >= 2);
  if (quiet) return;
  const int L = units::kListing;
  if (c.index == 1) units::write_line(L, "");
  const std::string d = " Distribution and link: " + trimmed(c.desc);
  units::write_line(units::kScreen, d);
  units::write_line(L, d);
  if (!trimmed(c.desv).empty()) units::write_line(L, std::string(25, ' ') + trimmed(c.desv));
  if (c.wcol > 0) units::write_line(L, std::string(24, ' ') + "using weights from variable: " + I(c.wcol, 4));
  if (c.npoints > 0) units::write_line(L, " Using" + I(c.npoints, 5) + " point Quadrature ");
  if (c.nhsect > 0) {
    units::write_line(L, " HGLM random terms: " + left(hglm_dist_name(c.hdist), 12) + " with " +
                             left(hglm_link_name(c.hlink), 8) + " link");
    units::write_line(L, " Dispersion model: Gamma with LOGN link");
    if (c.exact) units::write_line(L, " Using EXACT likelihood method");
  }
  if (c.scale < kF01) c.scale = kF01;
  if (std::lround(1000.0 * c.scale) != 1000) units::write_line(L, " Using Overdispersion factor of " + F(c.scale, 8, 4));
}

namespace {

double phi_lower(double x) { return ::alnorm(x, false); }

// Element (i, j) of the record's weight block.
double& wel(AiglmsCall& c, int32_t i, int32_t j) { return c.wblock((j - 1) * int64_t{c.ld} + i); }

void normal(AiglmsCall& c, GlmObservation& o) {
  double& eta = c.eta;
  double& W = wel(c, 1, c.k);
  const double y = o.yobs, w = o.wt, s = c.scale;
  if (c.link == kCensored) {
    const double cv = c.cens;
    if (cv == 0.0) {
      o.mu = eta;
      o.dmudy = 1.0;
      W = 1.0;
    } else if (c.phi == 1.0) {
      o.mu = eta;
      o.dmudy = 1.0;
      W = 0.5;
    } else {
      double t = (y - eta) / c.phi;
      if (std::abs(t) > 5.0) t = t >= 0.0 ? 5.0 : -5.0;
      const double lambda = cv * t > 12.0 ? cv * t + cv / t
                                          : kNormalDensity * std::exp(-t * t / 2.0) / phi_lower(-cv * t);
      o.mu = y + c.phi * (t - cv * lambda);
      W = (lambda - cv * t) * lambda;
    }
  } else {
    if (c.link <= kIdentity) {
      o.mu = eta;
      o.dmudy = 1.0;
    } else if (c.link <= kLog) {
      o.mu = LogLink::inverse(eta);
      o.dmudy = LogLink::dmu_of_mu(o.mu);
    } else {
      eta = std::max(eta, 1e-4);
      o.mu = InverseLink::inverse(eta);
      o.dmudy = InverseLink::dmu_of_mu(o.mu);
    }
    const double hw = c.hwt.size() >= c.k ? c.hwt(c.k) : 1.0;
    W = (w / s) * o.dmudy * o.dmudy * hw;
  }
  if (!missing(y)) NormalFamily::add_deviance(c.dev, y, o.mu, w);
}

void binomial(AiglmsCall& c, GlmObservation& o, GlmBounds& b) {
  double& eta = c.eta;
  constexpr double lo = 5e-5, hi = 0.99995;
  switch (c.link) {
    case kLogit:
      if (std::abs(eta) > 10.0) eta = eta > 0.0 ? 10.0 : -10.0;
      o.mu = LogitLink::inverse(eta);
      o.mu = std::max(std::min(o.mu, hi), lo);
      o.dmudy = LogitLink::dmu_of_mu(o.mu);
      break;
    case kProbit:
      if (eta < -5.0) {
        b.below(eta);
        eta = -5.0;
        o.mu = 1e-4;
        o.yobs = 1e-4;
      } else if (eta > 5.0) {
        b.above(eta);
        eta = 5.0;
        o.mu = 0.9999;
        o.yobs = 0.9999;
      } else {
        o.mu = std::min(std::max(ProbitLink::inverse(eta), 1e-4), 0.9999);
      }
      o.dmudy = ProbitLink::dmu(eta);
      break;
    case kCompLogLog:
      eta = std::min(std::max(eta, -10.0), 2.3);
      o.mu = CompLogLogLink::inverse(eta);
      o.dmudy = CompLogLogLink::dmu(eta, o.mu);
      break;
    default:
      // Identity: the mean is held inside (0, 1) as for the logit.
      o.mu = eta;
      o.dmudy = 1.0;
      if (eta < lo) {
        b.below(eta);
        o.mu = lo;
      } else if (eta > hi) {
        b.above(eta);
        o.mu = hi;
      }
      break;
  }
  const double y = o.yobs, w = o.wt, mu = o.mu;
  wel(c, 1, c.k) = o.dmudy * o.dmudy * w / BinomialFamily::variance(mu) / c.scale;
  if (missing(y)) return;
  BinomialFamily::add_deviance(c.dev, y, mu, w);
}

void poisson(AiglmsCall& c, GlmObservation& o, GlmBounds& b) {
  const double eta = c.eta;
  if (c.link <= kIdentity) {
    o.dmudy = 1.0;
    o.mu = eta;
    if (eta < o.ybmin) {
      b.below(eta);
      o.mu = o.ybmin;
    }
  } else if (c.link <= kLog) {
    if (eta < -15.0) {
      b.below(eta);
      o.mu = o.dmudy = o.ybmin;
    } else if (eta > o.etahi) {
      b.above(eta);
      o.mu = o.dmudy = o.etahi == kLogEtaHigh ? kExp15 : std::exp(o.etahi);
    } else {
      o.mu = o.dmudy = LogLink::inverse(eta);
    }
  } else {
    const double r = std::sqrt(o.ybmin);
    if (eta < r) {
      b.below(eta);
      o.mu = o.ybmin;
      o.dmudy = 2.0 * r;
    } else {
      o.mu = SqrtLink::inverse(eta);
      o.dmudy = SqrtLink::dmu(eta);
    }
  }
  const double y = o.yobs;
  wel(c, 1, c.k) = o.wt * o.dmudy * o.dmudy / PoissonFamily::variance(o.mu) / c.scale;
  if (missing(y)) return;
  PoissonFamily::add_deviance(c.dev, y, o.mu);
}

void gamma(AiglmsCall& c, GlmObservation& o, GlmBounds& b) {
  const double eta = c.eta;
  if (c.link <= kIdentity) {
    // The mean is held at or above 1e-4, where the inverse link holds it.
    o.mu = eta;
    o.dmudy = 1.0;
    if (eta < 1e-4) {
      b.below(eta);
      o.mu = 1e-4;
    }
  } else if (c.link <= kLog) {
    if (eta < -15.0) {
      b.below(eta);
      o.mu = o.dmudy = std::exp(-15.0);
    } else {
      o.mu = o.dmudy = LogLink::inverse(eta);
    }
  } else {
    if (eta < 1e-4) {
      b.below(eta);
      o.mu = 10000.0;
    } else {
      o.mu = InverseLink::inverse(eta);
    }
    o.dmudy = InverseLink::dmu_of_mu(o.mu);
  }
  const double y = o.yobs, w = o.wt, mu = o.mu, V = GammaFamily::variance(mu);
  wel(c, 1, c.k) = o.dmudy * o.dmudy * w / (V / c.phi) / c.scale;
  if (missing(y)) return;
  GammaFamily::add_deviance(c.dev, y, mu, w, c.phi);
}

void negative_binomial(AiglmsCall& c, GlmObservation& o, GlmBounds& b) {
  double& eta = c.eta;
  const int32_t l = c.link;
  if (l <= kIdentity) {
    o.mu = eta;
    o.dmudy = 1.0;
  } else if (l <= kLog) {
    o.mu = o.dmudy = LogLink::inverse(eta);
  } else if (l <= kInverse) {
    eta = std::max(eta, 1e-4);
    o.mu = InverseLink::inverse(eta);
    o.dmudy = InverseLink::dmu_of_mu(o.mu);
  } else if (l == kLnr || l >= 18) {
    // mu = e/(1-e) needs eta < 0: held at eta = -1e-4 (mu about 1e4).
    if (eta > -1e-4) {
      b.above(eta);
      eta = -1e-4;
    }
    const double e = std::exp(eta);
    o.mu = LnrLink::inverse_of_exp(e);
    o.dmudy = LnrLink::dmu_of_exp(e, o.mu);
  } else {
    // INR: mu = 1/eta - 1 needs 0 < eta < 1: held within [1e-4, 1 - 1e-4].
    if (eta < 1e-4) {
      b.below(eta);
      eta = 1e-4;
    } else if (eta > 1.0 - 1e-4) {
      b.above(eta);
      eta = 1.0 - 1e-4;
    }
    o.mu = InrLink::inverse(eta);
    o.dmudy = InrLink::dmu(eta);
  }
  const double y = o.yobs, mu = o.mu, phi = c.phi;
  wel(c, 1, c.k) = o.wt * o.dmudy * o.dmudy / NegBinomialFamily::variance(mu, phi) / c.scale;
  if (missing(y)) return;
  NegBinomialFamily::add_deviance(c.dev, y, mu, phi);
}

void cumulative_multinomial(AiglmsCall& c, GlmObservation& o) {
  double& eta = c.eta;
  const int32_t k = c.k, nc = c.c;
  // 1. Thresholds keep increasing.
  if (k > 1 && eta < o.prevybar) eta = o.prevybar;
  o.prevybar = eta + kF001;
  // 2. Mean and derivative.
  switch (c.link) {
    case kLogit: {
      const double B = (k + 36) * kF025;
      if (std::abs(eta) > B) eta = eta > 0.0 ? B : -B;
      o.mu = LogitLink::inverse(eta);
      o.dmudy = LogitLink::dmu_of_mu(o.mu);
      break;
    }
    case kProbit: {
      const double B = kF45 + k / 10.0;
      if (std::abs(eta) > B) eta = eta > 0.0 ? B : -B;
      o.mu = ProbitLink::inverse(eta);
      o.dmudy = ProbitLink::dmu(eta);
      break;
    }
    case kCompLogLog:
      if (std::abs(eta) > 10.0) eta = eta > 0.0 ? 10.0 : -10.0;
      o.mu = CompLogLogLink::inverse(eta);
      o.dmudy = CompLogLogLink::dmu(eta, o.mu);
      break;
    default:
      o.mu = eta;
      o.dmudy = 1.0;
      break;
  }
  // 3. The remaining proportion r lives in element (2, c) while the record runs.
  const double y = o.yobs, w = o.wt;
  if (k == 1) wel(c, 2, nc) = 1.0;
  double r = wel(c, 2, nc);
  if (!missing(y) && y > 0.0) {
    r -= y;
    const double p = k == 1 ? o.mu : o.mu - wel(c, 1, k - 1);
    c.dev += w * y * std::log(y / p);
  }
  if (!missing(y) && k == nc && r > 0.0) c.dev += r * w * std::log(r / (1.0 - o.mu));
  wel(c, 2, nc) = r;
  // 4. The cumulative observed proportion for the working variate.
  wel(c, 1, k) = o.mu;
  wel(c, 2, k) = o.dmudy;
  if (!missing(y)) o.yobs = 1.0 - r;
  // 5. The record's tridiagonal information matrix.
  if (k != nc) return;
  const double sw = std::sqrt(w);
  std::vector<double> p(size_t(nc) + 2), d(size_t(nc) + 1);
  for (int32_t j = 1; j <= nc; ++j) {
    p[size_t(j)] = j == 1 ? wel(c, 1, 1) : wel(c, 1, j) - wel(c, 1, j - 1);
    d[size_t(j)] = wel(c, 2, j) * sw;
  }
  p[size_t(nc) + 1] = 1.0 - wel(c, 1, nc);
  const double s = c.scale;
  for (int32_t j = 1; j <= nc; ++j) {
    const double pj = p[size_t(j)], pn = p[size_t(j) + 1], dj = d[size_t(j)];
    wel(c, 1, j) = dj * dj * (pj + pn) / (pj * pn) / s;
    wel(c, 2, j) = j < nc ? -dj * d[size_t(j) + 1] / pn / s : 0.0;
  }
}

}  // namespace

void aiglms(AiglmsCall& c, GlmObservation& o, GlmBounds& b) {
  o.mu = c.eta;
  o.dmudy = 1.0;
  switch (c.dist) {
    case kNormal: normal(c, o); break;
    case kBinomial: binomial(c, o, b); break;
    case kPoisson: poisson(c, o, b); break;
    case kGamma: gamma(c, o, b); break;
    case kNegBinomial: negative_binomial(c, o, b); break;
    case kCumMultinomial: cumulative_multinomial(c, o); break;
    default: break;  // no family: mean = linear predictor, no weight
  }
}

int32_t quinit(QuinitCall& c) {
  // 1. Dense random-coefficient rows from the design rows.
  int64_t holes = 0;
  const int32_t zc = c.zcol;
  for (int32_t i = 1; i <= c.ngroups && zc >= 1; ++i) {
    int64_t p = int64_t{c.starts(i)} + 2;  // past the response slot
    for (int32_t j = 1; j <= zc; ++j) {
      while (p <= c.cols.size() && c.cols(p) > 1 && c.cols(p) < j + 1) ++p;
      const bool found = p <= c.cols.size() && c.cols(p) == j + 1;
      c.zdense(int64_t{i - 1} * zc + j) = found ? c.values(p) : 0.0;
      if (!found) ++holes;
    }
  }
  if (holes > 0) units::write_line(units::kScreen, kv::ffmt::list(holes) + " Quadrature holes in design to fix");
  // 2. The rule: 10 points in table elements 1-10, 20 in 11-30.
  const int32_t n = c.qpoint;
  if (n <= 0 || n % 5 != 0) return 1;
  const int32_t off = 10 % n;
  if (off + n > 30) return 1;
  // 3. The product grid, the first coordinate fastest.
  int64_t size = 1;
  for (int32_t d = 1; d <= zc; ++d) size *= n;
  if (zc < 1 || zc > 3 || c.nqp != size) return 1;
  for (int64_t pt = 1; pt <= size; ++pt) {
    int64_t rest = pt - 1;
    double w = 1.0;
    for (int32_t d = 1; d <= zc; ++d) {
      const int32_t idx = static_cast<int32_t>(rest % n) + 1;
      rest /= n;
      c.nodes((pt - 1) * zc + d) = quadaw::qua(off + idx);
      w *= quadaw::quw(off + idx);
    }
    c.weights(pt) = w;
  }
  // 4. The working weights on the screen.
  std::string line = " W ";
  for (int64_t pt = 1; pt <= size; ++pt) line += kv::ffmt::list(c.weights(pt));
  units::write_line(units::kScreen, line);
  return 0;
}

}  // namespace kv::glm
