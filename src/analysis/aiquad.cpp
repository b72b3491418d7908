// The GLMM pass by Gauss-Hermite quadrature (see aiquad.h).  The likelihood
// of a group at a node is a product over all its records, which underflows
// for large groups: it is accumulated as a sum of logarithms and turned into
// posteriors by the log-sum-exp rule.  A binomial record of zero weight
// carries no weight and no working variate, and a Poisson mean on the
// identity or square-root link is held at the floor `ybmin`.
//
// Needs: see aiquad.h.  Writes the listing (7) and the screen log (19).
// Leaves: see aiquad.h.
#include "analysis/aiquad.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/probability.h"
#include "foundation/units.h"
#include "mme/nodelist.h"

namespace kv::glm {
namespace {

namespace units = kv::units;
using kv::ffmt::list;

bool missing(double v) { return v == kv::kMissing; }

// Probit and logit limits of a node mean, and the clamp of every binomial mean.
constexpr double kMuLow = 1e-4, kMuHigh = 0.9999;
constexpr double kMuFloor = 1e-6, kMuCeil = 0.999999;
// The first call's theta, given in single precision.
constexpr double kTheta0 = 0.13f;
// Above this iteration the extra rows carry the node weights.
constexpr int32_t kNodeRowMode = 555;

// One record's column values.
struct RecordValues {
  double y = 0.0, w = 1.0, o = 0.0;
};

class Pass {
 public:
  Pass(AiquadCall& a, AiquadSaved& s)
      : a_(a), s_(s), T_(std::max(a.ntrt, 1)), nth_(theta_count(a.zcol)), nqp_(a.nqp),
        buf_(size_t(std::max(a.lbin, 1)) + 1, 0.0), rec_(buf_.data() + 1, int64_t(buf_.size()) - 1, "record"),
        first_(a.first) {}

  int32_t run();

 private:
  // Column j of the record in the buffer; column 0 reads as 1.
  double column(int32_t j) const { return j >= 1 && j <= a_.lbin ? rec_(j) : 1.0; }
  RecordValues values();
  double& weight(int32_t i) { return a_.weights(i); }
  double& slot(int32_t i) { return a_.coef(int64_t{a_.start(i)} + 1); }
  // Element e of row q (0: the base row) of the block of the row b.
  double& block(int32_t b, int32_t q, int32_t e) {
    return a_.coef(int64_t{a_.start(b)} + int64_t{q} * a_.neq + e);
  }
  double eta_node(int32_t i, int32_t q, double eta_fix, double* c);
  int32_t family_stop();
  int32_t first_pass(bool& restart);
  bool check_data(const RecordValues& v, int32_t j, bool& restart);
  int32_t close_group();
  void second_pass_row(int32_t i, int32_t b);

  AiquadCall& a_;
  AiquadSaved& s_;
  const int32_t T_, nth_, nqp_;
  std::vector<double> buf_;
  kv::RealView rec_;
  const bool first_;
  // The open group.
  bool open_ = false;
  double gval_ = 0.0;
  int32_t gfirst_ = 0;   // its first design row
  int32_t groups_ = 0;   // groups closed in this pass
  int32_t ir_ = 0;       // the current design row
  std::vector<double> c_;  // theta covariates at a node
};

double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

RecordValues Pass::values() {
  RecordValues v;
  v.w = s_.wc > 0 ? column(s_.wc) : 1.0;
  if (missing(v.w)) v.w = 0.0;
  v.y = column(s_.yc);
  v.o = a_.offset > 0 ? column(a_.offset) : 0.0;
  return v;
}

// eta at node q of design row i; c receives the theta covariates.
double Pass::eta_node(int32_t i, int32_t q, double eta_fix, double* c) {
  const int32_t r = a_.zcol;
  const kv::RealView z = a_.zval.sub(int64_t{i - 1} * r + 1, r);
  const kv::RealView n = a_.zqa.sub(int64_t{q - 1} * r + 1, r);
  double eta = eta_fix;
  for (int32_t k = 1; k <= nth_; ++k) {
    c[k - 1] = theta_covariate(k, z, n);
    eta += s_.theta[size_t(k - 1)] * c[k - 1];
  }
  return eta;
}

int32_t Pass::family_stop() {
  switch (s_.id) {
    case kNormal: a_.message = "LogNormal Quadrature not enabled"; break;
    case kGamma: a_.message = "Gamma Quadrature not enabled"; break;
    case kNegBinomial: a_.message = "Negative Quadrature not enabled"; break;
    default: a_.message = "Threshold Quadrature not enabled"; break;
  }
  return kAiquadFamily;
}

// The data checks of the first iteration; false when the pass must start again.
bool Pass::check_data(const RecordValues& v, int32_t j, bool& restart) {
  const int L19 = units::kLog;
  if (s_.id == kBinomial || s_.id == kCumMultinomial) {
    if (!a_.btotal && v.y > 1.0) {
      a_.btotal = true;
      units::write_line(units::kListing, " Assuming binomial data expressed as counts");
      restart = true;
      return false;
    }
    if (v.y > v.w || v.y < 0.0) {
      units::write_line(L19, " Invalid Binomial/Threshold proportion " + list(v.y) + "/" + list(v.w) +
                                 " in record " + list(j));
      ++a_.invalid;
    }
  } else if ((s_.id == kPoisson || s_.id == kGamma || s_.id == kNegBinomial) && v.y < 0.0) {
    const char* what = s_.id == kPoisson ? " Invalid Poisson count "
                       : s_.id == kGamma ? " Invalid Gamma data "
                                         : " Invalid Negative Binomial count ";
    units::write_line(L19, std::string(what) + list(v.y) + " in record " + list(j));
    ++a_.invalid;
  }
  return true;
}

// Steps 4 and 5: one pass over the records; restart when counts mode is
// switched on.
int32_t Pass::first_pass(bool& restart) {
  restart = false;
  a_.bounds = GlmBounds{};
  ir_ = 1 - T_;
  const int64_t lq = int64_t{nth_ + 1} * (nth_ + 2) / 2;
  for (int64_t e = 1; e <= lq; ++e) a_.qzz(e) = 0.0;
  open_ = false;
  groups_ = 0;
  c_.assign(size_t(std::max(nth_, 1)), 0.0);
  for (int32_t j = 1; j <= a_.records; ++j) {
    a_.fetch(j, rec_);
    const double g = column(a_.gcol);
    if (open_ && g != gval_) {
      if (const int32_t r = close_group(); r != 0) return r;
      a_.fetch(j, rec_);  // the second pass used the buffer
    }
    if (!open_) {
      open_ = true;
      gval_ = g;
      for (int32_t q = 1; q <= nqp_; ++q) a_.zwrk(q) = std::log(a_.zqw(q));
      gfirst_ = ir_ + T_;
    }
    ir_ += T_;
    const int32_t i = ir_;
    const RecordValues v = values();
    a_.last.wt = v.w;
    a_.last.yobs = v.y;
    if (missing(v.y)) {
      weight(i) = 1.0;
      slot(i) = 0.0;
      continue;
    }
    double eta_fix = 0.0;
    if (first_) {
      eta_fix = s_.yb;
      if (!check_data(v, j, restart)) return 0;
    } else {
      eta_fix = zkvybr(a_.coef, a_.eqn, a_.sol, a_.neq, int64_t{a_.start(i)} + 1) + v.o;
    }
    weight(i) = eta_fix;  // held until the group closes
    a_.last.mu = eta_fix;
    a_.last.dmudy = 1.0;
    GlmObservation o = a_.last;
    for (int32_t q = 1; q <= nqp_; ++q) {
      double eta = eta_node(i, q, eta_fix, c_.data());
      const double lf = node_log_factor(s_.id, s_.lnk, a_.btotal, eta, eta_fix, s_.ybmin, o, a_.bounds);
      if (std::isnan(lf)) return family_stop();
      a_.zwrk(q) += lf;
    }
    a_.last = o;
  }
  if (open_) return close_group();
  return 0;
}

// Step 7: closes the open group (the groups_ + 1-th of the pass).
int32_t Pass::close_group() {
  const int32_t k = groups_ + 1;
  // The level count bounds the extra rows: check before anything is written.
  if (k > a_.levels) {
    a_.message = "Quadrature grouping factor invalid";
    return kAiquadGrouping;
  }
  groups_ = k;
  open_ = false;
  const int32_t b = a_.actrow + (k - 1) * (nqp_ + 1) + 1;
  if (a_.nit > kNodeRowMode) weight(b) = 1.0;
  for (int32_t q = 0; q <= nqp_; ++q)
    for (int32_t e = 1; e <= a_.neq; ++e) block(b, q, e) = 0.0;
  // Posteriors by log-sum-exp.
  double top = -std::numeric_limits<double>::infinity();
  for (int32_t q = 1; q <= nqp_; ++q) top = std::max(top, a_.zwrk(q));
  double S = 0.0;
  for (int32_t q = 1; q <= nqp_; ++q) S += std::exp(a_.zwrk(q) - top);
  for (int32_t q = 1; q <= nqp_; ++q) {
    a_.zwrk(q) = std::exp(a_.zwrk(q) - top) / S;
    if (a_.nit > kNodeRowMode) weight(b + q) = -a_.zwrk(q);
  }
  for (int32_t i = gfirst_; i <= ir_; i += T_) second_pass_row(i, b);
  // The base row is the posterior mean of the node rows.
  double e1 = 0.0;
  for (int32_t q = 1; q <= nqp_; ++q) {
    const double p = a_.zwrk(q);
    e1 += p * block(b, q, 1) * block(b, q, 1);
    for (int32_t e = 1; e <= a_.neq; ++e) block(b, 0, e) += p * block(b, q, e);
  }
  a_.qzz(1) += e1 - block(b, 0, 1) * block(b, 0, 1);
  return 0;
}

// Step 7.5 for design row i of the closing group with block row b.
void Pass::second_pass_row(int32_t i, int32_t b) {
  a_.fetch(i, rec_);
  const RecordValues v = values();
  if (missing(v.y)) return;  // keeps weight 1 and working variate 0
  const double eta_fix = weight(i);
  const int64_t s0 = int64_t{a_.start(i)} + 1;  // the response slot
  // A record of zero weight carries no weight and no working variate.
  if (s_.id == kBinomial && v.w <= 0.0) {
    weight(i) = 0.0;
    slot(i) = 0.0;
    for (int32_t k = 1; k <= nth_; ++k) a_.coef(s0 + k) = 0.0;
    return;
  }
  const int32_t n1 = nth_ + 1;
  double Sw = 0.0, Sz = 0.0, Szz = 0.0;
  std::vector<double> A(size_t(nth_), 0.0), B(size_t(nth_), 0.0), C(size_t(nth_) * nth_, 0.0);
  GlmObservation o;
  o.yobs = v.y;
  o.wt = v.w;
  for (int32_t q = 1; q <= nqp_; ++q) {
    double eta = eta_node(i, q, eta_fix, c_.data());
    node_log_factor(s_.id, s_.lnk, a_.btotal, eta, eta_fix, s_.ybmin, o, a_.bounds);
    const double y = o.yobs, w = o.wt;
    double R = 0.0, zq = eta - v.o, W = 1.0;
    if (s_.id == kBinomial) {
      const double mu = clamp(o.mu, kMuFloor, kMuCeil);
      o.mu = mu;
      R = a_.btotal ? y - w * mu : (y - mu) * w;
      const double D = w * o.dmudy;
      o.dmudy = D;
      zq = eta - v.o + R / D;
      W = D * D / (mu * (1.0 - mu) * w);
    } else if (s_.id == kPoisson) {
      R = y - o.mu;
      zq = eta - v.o + R / o.dmudy;
      W = o.dmudy * o.dmudy / o.mu;
    }
    const double P = a_.zwrk(q) * W;
    Sw += P;
    Sz += P * zq;
    Szz += P * zq * zq;
    for (int32_t k = 0; k < nth_; ++k) {
      A[size_t(k)] += P * c_[size_t(k)];
      B[size_t(k)] += P * zq * c_[size_t(k)];
      for (int32_t l = 0; l < nth_; ++l) C[size_t(k) * nth_ + l] += P * c_[size_t(k)] * c_[size_t(l)];
    }
    // Node row q of the group block: the score sums.
    if (a_.nit > kNodeRowMode) block(b, q, 1) = R * eta + block(b, q, 2);
    for (int32_t k = 1; k <= nth_; ++k) block(b, q, 1 + k) += R * c_[size_t(k - 1)];
    for (int64_t p = s0 + n1; a_.eqn(p) > 1 && a_.eqn(p) <= a_.neq; ++p)
      block(b, q, a_.eqn(p)) += R * a_.coef(p);
  }
  a_.last = o;
  // The averages over the nodes.
  weight(i) = Sw;
  const double zbar = Sz / Sw;
  slot(i) = zbar;
  for (int32_t k = 1; k <= nth_; ++k) a_.coef(s0 + k) = A[size_t(k - 1)] / Sw;
  // The spread over the nodes, packed by rows over v = (z, c_1 .. c_ntheta).
  a_.qzz(1) += Szz - Sz * zbar;
  for (int32_t k = 1; k <= nth_; ++k) {
    const int64_t row = int64_t{k + 1} * k / 2;  // elements (k+1, 1 .. k+1) follow position row
    a_.qzz(row + 1) += B[size_t(k - 1)] - zbar * A[size_t(k - 1)];
    for (int32_t l = 1; l <= k; ++l)
      a_.qzz(row + 1 + l) += C[size_t(k - 1) * nth_ + (l - 1)] - A[size_t(k - 1)] * A[size_t(l - 1)] / Sw;
  }
}

int32_t Pass::run() {
  // 1. and 2. Tables; the family report and start value at the first iteration.
  s_.id = a_.distbn;
  s_.lnk = a_.link;
  s_.yc = a_.nycol;
  s_.wc = a_.ncol;
  auto mean = [&](int32_t k) { return k >= 1 ? a_.summary(4 * int64_t{k - 1} + 2) : 0.0; };
  if (first_) {
    a_.trues2 = 0.0;
    InitqlCall q;
    q.dist = s_.id;
    q.link = s_.lnk;
    q.mean = mean(s_.yc);
    q.total = s_.wc > 0 ? mean(s_.wc) : 1.0;
    q.index = 1;
    q.npoints = a_.qpoint;
    q.scale = a_.scale;
    q.phi = a_.glmphi;
    q.btotal = a_.btotal;
    initql(q);
    s_.yb = q.eta0;
    s_.lnk = q.link;
    a_.glmphi = q.phi;
    a_.btotal = q.btotal;
    // The floor of a Poisson mean on links without bounds.
    s_.ybmin = std::max(q.mean / std::max(a_.records, 1), 1e-10);
  }
  // 10. The solutions before theta is taken from them.
  if (!first_ && a_.neq < 12) {
    std::string line = " SOLN ";
    for (int32_t e = 2; e <= a_.neq; ++e) {
      line += kv::ffmt::F(a_.sol(e), 8, 4);
      if ((e - 1) % 10 == 0 && e < a_.neq) {
        units::write_line(units::kLog, line);
        line = " SOLN ";
      }
    }
    units::write_line(units::kLog, line);
  }
  // 3. theta: the theta equations carry the whole new estimate after every
  // solve; the linear predictor leaves them out.
  s_.theta.resize(size_t(nth_), kTheta0);
  for (int32_t k = 1; k <= nth_; ++k) {
    s_.theta[size_t(k - 1)] = first_ ? kTheta0 : a_.sol(k + 1);
    a_.sol(k + 1) = 0.0;
  }
  a_.se = 0.0;
  a_.invalid = 0;
  // 4. - 8. The record passes (again after counts mode is switched on).
  for (bool restart = true; restart;)
    if (const int32_t r = first_pass(restart); r != 0) return r;
  // 9. End of the call.
  const GlmBounds& bd = a_.bounds;
  if (bd.nmin + bd.nmax > 0)
    units::write_line(units::kLog, " Bounds" + kv::ffmt::I(a_.nit, 4) + kv::ffmt::I(bd.nmin, 6) +
                                       kv::ffmt::F(bd.smin / std::max(bd.nmin, 1), 12, 2) +
                                       kv::ffmt::I(bd.nmax, 6) +
                                       kv::ffmt::F(bd.smax / std::max(bd.nmax, 1), 12, 2));
  if (ir_ + T_ - 1 != a_.actrow) {
    units::write_line(units::kLog, list(ir_ / T_) + " records transformed; " + list(a_.nrow / T_) + " expected.");
    a_.message = "GLM design rows do not match the data records";
    return kAiquadRowCount;
  }
  if (a_.invalid > 0) {
    units::write_line(units::kListing,
                      list(a_.invalid) + " INVALID data values for GLMM" + " NB. Express binomial data as proportions.");
    a_.message = "INVALID data values for GLMM";
    return kAiquadInvalid;
  }
  a_.se = -2.0 * a_.se;
  return 0;
}

}  // namespace

double theta_covariate(int32_t k, kv::RealView z, kv::RealView node) {
  int32_t row = 1;
  while (row * (row + 1) / 2 < k) ++row;
  const int32_t col = k - row * (row - 1) / 2;
  return z(row) * node(col);
}

double node_log_factor(int32_t dist, int32_t link, bool counts, double& eta, double eta0, double ybmin,
                       GlmObservation& o, GlmBounds& b) {
  if (dist == kBinomial) {
    double mu = 0.0;
    switch (link) {
      case kIdentity:
        mu = eta;
        o.dmudy = 1.0;
        break;
      case kProbit:
        if (eta < -5.0) {
          b.below(eta);
          eta = -5.0;
          mu = kMuLow;
          o.yobs = kMuLow;
        } else if (eta > 5.0) {
          b.above(eta);
          eta = 5.0;
          mu = kMuHigh;
          o.yobs = kMuHigh;
        } else {
          mu = clamp(alnorm(eta, false), kMuLow, kMuHigh);
        }
        o.dmudy = kNormalDensity * std::exp(-eta * eta / 2.0);
        break;
      case kCompLogLog:
        eta = clamp(eta, -10.0, 10.0);
        mu = 1.0 - std::exp(-std::exp(eta));
        o.dmudy = std::exp(eta) * (1.0 - mu);
        break;
      default:  // logit
        eta = clamp(eta, -10.0, 10.0);
        mu = clamp(1.0 / (1.0 + std::exp(-eta)), kMuLow, kMuHigh);
        o.dmudy = mu * (1.0 - mu);
        break;
    }
    mu = clamp(mu, kMuFloor, kMuCeil);
    o.mu = mu;
    const double y = o.yobs, w = o.wt;
    if (!(w > 0.0)) return 0.0;  // no weight: the node factor is 1
    return counts ? y * std::log(mu) + (w - y) * std::log1p(-mu)
                  : y * w * std::log(mu) + (w - y * w) * std::log1p(-mu);
  }
  if (dist == kPoisson) {
    const double floor = std::max(ybmin, 1e-10);
    double lratio = 0.0;
    if (link <= kIdentity) {
      eta = std::max(eta, floor);
      o.mu = eta;
      o.dmudy = 1.0;
      lratio = std::log(o.mu) - std::log(std::max(eta0, floor));
    } else if (link <= kLog) {
      eta = clamp(eta, -15.0, 15.0);
      o.mu = o.dmudy = std::exp(eta);
      lratio = eta - eta0;
    } else {
      eta = std::max(eta, std::sqrt(floor));
      o.mu = eta * eta;
      o.dmudy = 2.0 * eta;
      lratio = std::log(o.mu) - std::log(std::max(eta0 * eta0, floor));
    }
    return o.yobs * lratio - o.mu;
  }
  o.mu = eta;
  o.dmudy = 1.0;
  if (dist == kNormal || dist == kGamma || dist == kNegBinomial || dist == kCumMultinomial)
    return std::numeric_limits<double>::quiet_NaN();
  return 0.0;
}

int32_t aiquad(AiquadCall& a, AiquadSaved& s) {
  Pass p(a, s);
  return p.run();
}

}  // namespace kv::glm
