// The GLMM pass by Gauss-Hermite quadrature (see aiquad.h).  The likelihood
// of a group at a node is a product over all its records, which underflows
// for large groups: it is accumulated as a sum of logarithms and turned into
// posteriors by the log-sum-exp rule.  A binomial record of zero weight
// carries no weight and no working variate, and a Poisson mean on the
// identity or square-root link is held at the floor `ybmin`.
//
// Speed: a node factor with small whole exponents (0/1 responses, counts)
// is multiplied into a mantissa with its own binary exponent instead of
// being taken through logarithms, and each record's node means from the
// first pass are kept for the second, which then needs no transcendental
// function; records whose nodes hit a probit bound are recomputed, so that
// the bounds are counted in both passes as the rule says.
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
  // The node coordinates' multipliers of design row i: eta_q = eta_fix +
  // sum_b g(b) n_b(q).
  void node_slopes(int32_t i, double* g) const;
  double eta_at(double eta_fix, const double* g, int32_t q) const {
    const double* n = &a_.zqa(int64_t{q - 1} * a_.zcol + 1);
    double eta = eta_fix;
    for (int32_t b = 0; b < a_.zcol; ++b) eta += g[b] * n[b];
    return eta;
  }
  int32_t family_stop();
  int32_t first_pass(bool& restart);
  bool check_data(const RecordValues& v, int32_t j, bool& restart);
  int32_t close_group();
  void second_pass_row(size_t m, int32_t b);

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
  std::vector<int32_t> zrow_, ncol_;  // theta_k = L(a, b): z index a-1, node index b-1
  // The node factors of the open group: a log part, and a mantissa with
  // its binary exponent for the factors multiplied directly.
  std::vector<double> lpart_, mant_;
  std::vector<int64_t> mexp_;
  // The open group's records, and the node values of the first pass
  // (eta, mu, d mu/d eta, observation at each node) of those kept.
  struct Member {
    int32_t i = 0;
    RecordValues v;
    bool skip = false;   // missing response
    int64_t kept = -1;   // first node value in `nodes_`, -1: recompute
  };
  std::vector<Member> members_;
  std::vector<double> nodes_;
  // The second pass's node arrays, and the node coordinates by dimension.
  std::vector<double> redo_, R_, Z_, P_, PZ_, PN_, nodes_by_dim_;
};

// Whole exponents up to this sum are multiplied; 1e-6^40 stays normal.
constexpr double kLargestPower = 40.0;
// Below this a mantissa is renormalised before the next factor.
constexpr double kRescaleBelow = 1e-60;

// Sums in four interleaved parts.
double dot4(const double* a, const double* b, size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  size_t q = 0;
  for (; q + 4 <= n; q += 4) {
    s0 += a[q] * b[q];
    s1 += a[q + 1] * b[q + 1];
    s2 += a[q + 2] * b[q + 2];
    s3 += a[q + 3] * b[q + 3];
  }
  for (; q < n; ++q) s0 += a[q] * b[q];
  return (s0 + s1) + (s2 + s3);
}
double sum4(const double* a, size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  size_t q = 0;
  for (; q + 4 <= n; q += 4) {
    s0 += a[q];
    s1 += a[q + 1];
    s2 += a[q + 2];
    s3 += a[q + 3];
  }
  for (; q < n; ++q) s0 += a[q];
  return (s0 + s1) + (s2 + s3);
}

double ipow(double x, int32_t n) {
  double r = 1.0;
  for (; n > 0; n >>= 1, x *= x)
    if (n & 1) r *= x;
  return r;
}

double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

RecordValues Pass::values() {
  RecordValues v;
  v.w = s_.wc > 0 ? column(s_.wc) : 1.0;
  if (missing(v.w)) v.w = 0.0;
  v.y = column(s_.yc);
  v.o = a_.offset > 0 ? column(a_.offset) : 0.0;
  return v;
}

void Pass::node_slopes(int32_t i, double* g) const {
  const double* z = &a_.zval(int64_t{i - 1} * a_.zcol + 1);
  for (int32_t b = 0; b < a_.zcol; ++b) g[b] = 0.0;
  for (int32_t k = 0; k < nth_; ++k) g[ncol_[size_t(k)]] += s_.theta[size_t(k)] * z[zrow_[size_t(k)]];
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
  lpart_.assign(size_t(nqp_), 0.0);
  mant_.assign(size_t(nqp_), 1.0);
  mexp_.assign(size_t(nqp_), 0);
  const size_t nq = size_t(nqp_), values_per_row = 4 * nq;
  double g[3] = {0.0, 0.0, 0.0};
  for (int32_t j = 1; j <= a_.records; ++j) {
    a_.fetch(j, rec_);
    const double gv = column(a_.gcol);
    if (open_ && gv != gval_)
      if (const int32_t r = close_group(); r != 0) return r;
    if (!open_) {
      open_ = true;
      gval_ = gv;
      for (int32_t q = 1; q <= nqp_; ++q) {
        lpart_[size_t(q - 1)] = std::log(a_.zqw(q));
        mant_[size_t(q - 1)] = 1.0;
        mexp_[size_t(q - 1)] = 0;
      }
      gfirst_ = ir_ + T_;
      members_.clear();
      nodes_.clear();
    }
    ir_ += T_;
    const int32_t i = ir_;
    Member m;
    m.i = i;
    m.v = values();
    const RecordValues& v = m.v;
    a_.last.wt = v.w;
    a_.last.yobs = v.y;
    if (missing(v.y)) {
      weight(i) = 1.0;
      slot(i) = 0.0;
      m.skip = true;
      members_.push_back(m);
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
    node_slopes(i, g);
    // Binomial factors mu^a (1 - mu)^c with small whole a and c are
    // multiplied; a probit bound changes the observation within the row.
    int32_t pa = 0, pc = 0;
    bool whole = false;
    if (s_.id == kBinomial && s_.lnk != kProbit && v.w > 0.0) {
      const double ea = a_.btotal ? v.y : v.y * v.w, ec = v.w - ea;
      whole = ea >= 0.0 && ec >= 0.0 && ea + ec <= kLargestPower && ea == std::floor(ea) && ec == std::floor(ec);
      if (whole) pa = int32_t(ea), pc = int32_t(ec);
    }
    const bool single = pa + pc == 1;
    const bool logit = s_.id == kBinomial && s_.lnk == kLogit;
    const GlmBounds before = a_.bounds;
    double* kept = nullptr;
    if (int64_t(nodes_.size() + values_per_row) <= a_.keep_limit) {
      m.kept = int64_t(nodes_.size());
      nodes_.resize(nodes_.size() + values_per_row);
      kept = &nodes_[size_t(m.kept)];
    }
    if (logit && whole && kept != nullptr) {
      // The common case in loops the compiler can vectorise: logit means
      // (no bounds are counted), factors with whole exponents, node values
      // kept.
      double* E = kept;
      double* MU = kept + nq;
      double* DM = kept + 2 * nq;
      double* Y = kept + 3 * nq;
      for (size_t q = 0; q < nq; ++q) E[q] = eta_fix;
      for (int32_t b = 0; b < a_.zcol; ++b) {
        const double* n = &nodes_by_dim_[size_t(b) * nq];
        const double gb = g[b];
        for (size_t q = 0; q < nq; ++q) E[q] += gb * n[q];
      }
      for (size_t q = 0; q < nq; ++q) E[q] = clamp(E[q], -10.0, 10.0);
      for (size_t q = 0; q < nq; ++q) MU[q] = std::exp(-E[q]);
      for (size_t q = 0; q < nq; ++q) {
        const double mu = clamp(LogitLink::inverse_of_exp(MU[q]), kMuLow, kMuHigh);
        MU[q] = mu;
        DM[q] = LogitLink::dmu_of_mu(mu);
        Y[q] = v.y;
      }
      for (size_t q = 0; q < nq; ++q) {
        double& mq = mant_[q];
        if (mq < kRescaleBelow) {
          int e = 0;
          mq = std::frexp(mq, &e);
          mexp_[q] += e;
        }
        mq *= single ? (pa == 1 ? MU[q] : 1.0 - MU[q]) : ipow(MU[q], pa) * ipow(1.0 - MU[q], pc);
      }
      o.mu = MU[nq - 1];
      o.dmudy = DM[nq - 1];
      a_.last = o;
      members_.push_back(m);
      continue;
    }
    for (int32_t q = 1; q <= nqp_; ++q) {
      double eta = eta_at(eta_fix, g, q);
      if (logit) {
        eta = clamp(eta, -10.0, 10.0);
        const double mu = clamp(LogitLink::inverse(eta), kMuLow, kMuHigh);
        o.dmudy = LogitLink::dmu_of_mu(mu);
        o.mu = mu;  // within the wider clamp of every binomial mean
      } else if (!node_mean(s_.id, s_.lnk, eta, s_.ybmin, o, a_.bounds)) {
        return family_stop();
      }
      const size_t iq = size_t(q - 1);
      if (whole) {
        double& mq = mant_[iq];
        if (mq < kRescaleBelow) {
          int e = 0;
          mq = std::frexp(mq, &e);
          mexp_[iq] += e;
        }
        mq *= single ? (pa == 1 ? o.mu : 1.0 - o.mu) : ipow(o.mu, pa) * ipow(1.0 - o.mu, pc);
      } else {
        lpart_[iq] += node_log(s_.id, s_.lnk, a_.btotal, eta, eta_fix, s_.ybmin, o);
      }
      if (kept != nullptr) {  // by kind: eta, mu, d mu/d eta, observation
        kept[iq] = eta;
        kept[nq + iq] = o.mu;
        kept[2 * nq + iq] = o.dmudy;
        kept[3 * nq + iq] = o.yobs;
      }
    }
    // A row whose nodes hit a bound is gone through again in the second
    // pass, which counts the bounds once more.
    if (kept != nullptr && (a_.bounds.nmin != before.nmin || a_.bounds.nmax != before.nmax)) {
      nodes_.resize(size_t(m.kept));
      m.kept = -1;
    }
    a_.last = o;
    members_.push_back(m);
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
  // The log node likelihoods, and the posteriors by log-sum-exp.
  constexpr double kLn2 = 0.693147180559945309417232121458;
  for (int32_t q = 1; q <= nqp_; ++q) {
    const size_t iq = size_t(q - 1);
    a_.zwrk(q) = lpart_[iq] + std::log(mant_[iq]) + static_cast<double>(mexp_[iq]) * kLn2;
  }
  double top = -std::numeric_limits<double>::infinity();
  for (int32_t q = 1; q <= nqp_; ++q) top = std::max(top, a_.zwrk(q));
  double S = 0.0;
  for (int32_t q = 1; q <= nqp_; ++q) S += std::exp(a_.zwrk(q) - top);
  for (int32_t q = 1; q <= nqp_; ++q) {
    a_.zwrk(q) = std::exp(a_.zwrk(q) - top) / S;
    if (a_.nit > kNodeRowMode) weight(b + q) = -a_.zwrk(q);
  }
  for (size_t m = 0; m < members_.size(); ++m)
    if (!members_[m].skip) second_pass_row(m, b);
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

// Step 7.5 for the m-th record of the closing group, block row b; a
// missing response keeps weight 1 and working variate 0.  The node loop is
// split into loops over the nodes that the compiler can vectorise: the
// node values, the working variates and weights, then the sums.  With
// c_k(q) = z_a n_b(q), the sums over c reduce to sums over the node
// coordinates times the row's z.
void Pass::second_pass_row(size_t m, int32_t b) {
  const Member& r = members_[m];
  const int32_t i = r.i;
  const RecordValues& v = r.v;
  const double eta_fix = weight(i);
  const int64_t s0 = int64_t{a_.start(i)} + 1;  // the response slot
  // A record of zero weight carries no weight and no working variate.
  if (s_.id == kBinomial && v.w <= 0.0) {
    weight(i) = 0.0;
    slot(i) = 0.0;
    for (int32_t k = 1; k <= nth_; ++k) a_.coef(s0 + k) = 0.0;
    return;
  }
  const size_t nq = size_t(nqp_);
  // 1. eta, mu, d mu/d eta and the observation at every node: kept from
  // the first pass, or formed again (counting the bounds again).
  const double *E = nullptr, *MU = nullptr, *DM = nullptr, *Y = nullptr;
  if (r.kept >= 0) {
    E = &nodes_[size_t(r.kept)];
  } else {
    redo_.resize(4 * nq);
    double g[3] = {0.0, 0.0, 0.0};
    node_slopes(i, g);
    GlmObservation o;
    o.yobs = v.y;
    o.wt = v.w;
    for (size_t q = 0; q < nq; ++q) {
      double eta = eta_at(eta_fix, g, int32_t(q) + 1);
      node_mean(s_.id, s_.lnk, eta, s_.ybmin, o, a_.bounds);
      redo_[q] = eta;
      redo_[nq + q] = o.mu;
      redo_[2 * nq + q] = o.dmudy;
      redo_[3 * nq + q] = o.yobs;
    }
    E = redo_.data();
  }
  MU = E + nq;
  DM = E + 2 * nq;
  Y = E + 3 * nq;
  // 2. Score R, working variate z and weight W at every node; P = p W.
  R_.resize(nq);
  Z_.resize(nq);
  P_.resize(nq);
  double* R = R_.data();
  double* Z = Z_.data();
  double* P = P_.data();
  const double* post = &a_.zwrk(1);
  const double w = v.w, off = v.o;
  double last_mu = 0.0, last_dm = 0.0;
  if (s_.id == kBinomial) {
    const bool counts = a_.btotal;
    for (size_t q = 0; q < nq; ++q) {
      const double mu = clamp(MU[q], kMuFloor, kMuCeil);
      const double Rq = counts ? Y[q] - w * mu : (Y[q] - mu) * w;
      const double D = w * DM[q];
      // One division: 1/D and D^2/(mu (1 - mu) w) from 1/(D mu (1 - mu) w).
      const double v2 = BinomialFamily::variance(mu) * w, t = 1.0 / (D * v2);
      R[q] = Rq;
      Z[q] = E[q] - off + Rq * (v2 * t);
      P[q] = post[q] * (D * D * D * t);
    }
    last_mu = clamp(MU[nq - 1], kMuFloor, kMuCeil);
    last_dm = w * DM[nq - 1];
  } else if (s_.id == kPoisson) {
    for (size_t q = 0; q < nq; ++q) {
      const double Rq = Y[q] - MU[q];
      R[q] = Rq;
      Z[q] = E[q] - off + Rq / DM[q];
      P[q] = post[q] * (DM[q] * DM[q] / MU[q]);
    }
    last_mu = MU[nq - 1];
    last_dm = DM[nq - 1];
  } else {
    for (size_t q = 0; q < nq; ++q) {
      R[q] = 0.0;
      Z[q] = E[q] - off;
      P[q] = post[q];
    }
    last_mu = MU[nq - 1];
    last_dm = DM[nq - 1];
  }
  a_.last.yobs = Y[nq - 1];
  a_.last.wt = w;
  a_.last.mu = last_mu;
  a_.last.dmudy = last_dm;
  // 3. The sums: S_w, S_z, S_zz, and over the node coordinates
  // sum P n_b, sum P z n_b and sum P n_b n_b'.
  // Each sum runs in four interleaved parts, so that the additions do not
  // wait on one another.
  PZ_.resize(nq);
  PN_.resize(nq);
  double* PZ = PZ_.data();
  double* PN = PN_.data();
  for (size_t q = 0; q < nq; ++q) PZ[q] = P[q] * Z[q];
  const double Sw = sum4(P, nq), Sz = sum4(PZ, nq), Szz = dot4(PZ, Z, nq);
  const int32_t rz = a_.zcol;
  double Sn[3] = {}, Szn[3] = {}, Snn[3][3] = {};
  for (int32_t bb = 0; bb < rz; ++bb) {
    const double* n = &nodes_by_dim_[size_t(bb) * nq];
    for (size_t q = 0; q < nq; ++q) PN[q] = P[q] * n[q];
    Sn[bb] = sum4(PN, nq);
    Szn[bb] = dot4(PZ, n, nq);
    for (int32_t cc = 0; cc <= bb; ++cc)
      Snn[bb][cc] = Snn[cc][bb] = dot4(PN, &nodes_by_dim_[size_t(cc) * nq], nq);
  }
  const double* z = &a_.zval(int64_t{i - 1} * rz + 1);
  double A[6] = {}, B[6] = {};
  for (int32_t k = 0; k < nth_; ++k) {
    const double za = z[zrow_[size_t(k)]];
    A[k] = za * Sn[ncol_[size_t(k)]];
    B[k] = za * Szn[ncol_[size_t(k)]];
  }
  // 4. The node rows of the group block: the score sums.
  double* const block0 = &block(b, 0, 1) - 1;  // element e of row q at block0[q neq + e]
  const int64_t ld = a_.neq;
  if (a_.nit > kNodeRowMode)
    for (size_t q = 0; q < nq; ++q) {
      double* row = block0 + int64_t(q + 1) * ld;
      row[1] = R[q] * E[q] + row[2];
    }
  for (int32_t k = 0; k < nth_; ++k) {
    const double za = z[zrow_[size_t(k)]];
    const double* n = &nodes_by_dim_[size_t(ncol_[size_t(k)]) * nq];
    double* col = block0 + ld + 2 + k;
    for (size_t q = 0; q < nq; ++q) col[int64_t(q) * ld] += R[q] * (za * n[q]);
  }
  const int32_t n1 = nth_ + 1;
  for (int64_t p = s0 + n1; a_.eqn(p) > 1 && a_.eqn(p) <= a_.neq; ++p) {
    const double x = a_.coef(p);
    double* col = block0 + ld + a_.eqn(p);
    for (size_t q = 0; q < nq; ++q) col[int64_t(q) * ld] += R[q] * x;
  }
  // The averages over the nodes.
  weight(i) = Sw;
  const double zbar = Sz / Sw;
  slot(i) = zbar;
  for (int32_t k = 1; k <= nth_; ++k) a_.coef(s0 + k) = A[k - 1] / Sw;
  // The spread over the nodes, packed by rows over v = (z, c_1 .. c_ntheta).
  a_.qzz(1) += Szz - Sz * zbar;
  for (int32_t k = 1; k <= nth_; ++k) {
    const int64_t row = int64_t{k + 1} * k / 2;  // elements (k+1, 1 .. k+1) follow position row
    a_.qzz(row + 1) += B[k - 1] - zbar * A[k - 1];
    const double zk = z[zrow_[size_t(k - 1)]];
    const int32_t bk = ncol_[size_t(k - 1)];
    for (int32_t l = 1; l <= k; ++l) {
      const double C = zk * z[zrow_[size_t(l - 1)]] * Snn[bk][ncol_[size_t(l - 1)]];
      a_.qzz(row + 1 + l) += C - A[k - 1] * A[l - 1] / Sw;
    }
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
    if (a_.neq < 8) {
      std::string count = kv::ffmt::I(nth_, 4);
      for (int32_t e = 2; e <= a_.neq; ++e) count += kv::ffmt::G(a_.sol(e), 11, 4);
      units::write_line(units::kLog, count);
    }
  }
  if (a_.debug && !first_ && a_.neq >= 12) {
    std::string line = " SOLN ";
    for (int32_t k = 1; k <= nth_ && k <= int32_t(s_.theta.size()); ++k) {
      line += kv::ffmt::F(s_.theta[size_t(k - 1)], 8, 4);
      if (k % 10 == 0 && k < nth_) {
        units::write_line(units::kLog, line);
        line = " SOLN ";
      }
    }
    units::write_line(units::kLog, line);
  }
  if (a_.debug && first_) {
    units::write_line(units::kLog, list(s_.id) + list(s_.lnk) + list(s_.yc) + list(s_.wc) + list(mean(s_.yc)) +
                                       list(s_.yb));
    for (const kv::RealView v : {a_.zqa.sub(1, int64_t{nqp_} * a_.zcol), a_.zqw.sub(1, nqp_)})
      for (int64_t i = 1; i <= v.size(); i += 8) {
        std::string line;
        for (int64_t j = i; j < i + 8 && j <= v.size(); ++j) line += kv::ffmt::F(v(j), 10, 2);
        units::write_line(units::kLog, line);
      }
  }
  // 3. theta: the theta equations carry the whole new estimate after every
  // solve; the linear predictor leaves them out.
  nodes_by_dim_.resize(size_t(nqp_) * size_t(a_.zcol));
  for (int32_t q = 1; q <= nqp_; ++q)
    for (int32_t d = 1; d <= a_.zcol; ++d)
      nodes_by_dim_[size_t(d - 1) * size_t(nqp_) + size_t(q - 1)] = a_.zqa(int64_t{q - 1} * a_.zcol + d);
  zrow_.assign(size_t(nth_), 0);
  ncol_.assign(size_t(nth_), 0);
  for (int32_t k = 1, row = 1; k <= nth_; ++k) {
    while (row * (row + 1) / 2 < k) ++row;
    zrow_[size_t(k - 1)] = row - 1;
    ncol_[size_t(k - 1)] = k - row * (row - 1) / 2 - 1;
  }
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

bool node_mean(int32_t dist, int32_t link, double& eta, double ybmin, GlmObservation& o, GlmBounds& b) {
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
          mu = clamp(ProbitLink::inverse(eta), kMuLow, kMuHigh);
        }
        o.dmudy = ProbitLink::dmu(eta);
        break;
      case kCompLogLog:
        eta = clamp(eta, -10.0, 10.0);
        mu = CompLogLogLink::inverse(eta);
        o.dmudy = CompLogLogLink::dmu(eta, mu);
        break;
      default:  // logit
        eta = clamp(eta, -10.0, 10.0);
        mu = clamp(LogitLink::inverse(eta), kMuLow, kMuHigh);
        o.dmudy = LogitLink::dmu_of_mu(mu);
        break;
    }
    o.mu = clamp(mu, kMuFloor, kMuCeil);
    return true;
  }
  if (dist == kPoisson) {
    const double floor = std::max(ybmin, 1e-10);
    if (link <= kIdentity) {
      eta = std::max(eta, floor);
      o.mu = eta;
      o.dmudy = 1.0;
    } else if (link <= kLog) {
      eta = clamp(eta, -15.0, 15.0);
      o.mu = o.dmudy = LogLink::inverse(eta);
    } else {
      eta = std::max(eta, std::sqrt(floor));
      o.mu = SqrtLink::inverse(eta);
      o.dmudy = SqrtLink::dmu(eta);
    }
    return true;
  }
  o.mu = eta;
  o.dmudy = 1.0;
  return !(dist == kNormal || dist == kGamma || dist == kNegBinomial || dist == kCumMultinomial);
}

double node_log(int32_t dist, int32_t link, bool counts, double eta, double eta0, double ybmin,
                const GlmObservation& o) {
  if (dist == kBinomial) {
    const double y = o.yobs, w = o.wt, mu = o.mu;
    if (!(w > 0.0)) return 0.0;  // no weight: the node factor is 1
    return counts ? y * std::log(mu) + (w - y) * std::log1p(-mu)
                  : y * w * std::log(mu) + (w - y * w) * std::log1p(-mu);
  }
  if (dist == kPoisson) {
    const double floor = std::max(ybmin, 1e-10);
    double lratio = 0.0;
    if (link <= kIdentity)
      lratio = std::log(o.mu) - std::log(std::max(eta0, floor));
    else if (link <= kLog)
      lratio = eta - eta0;
    else
      lratio = std::log(o.mu) - std::log(std::max(eta0 * eta0, floor));
    return o.yobs * lratio - o.mu;
  }
  return 0.0;
}

double node_log_factor(int32_t dist, int32_t link, bool counts, double& eta, double eta0, double ybmin,
                       GlmObservation& o, GlmBounds& b) {
  if (!node_mean(dist, link, eta, ybmin, o, b)) return std::numeric_limits<double>::quiet_NaN();
  return node_log(dist, link, counts, eta, eta0, ybmin, o);
}

int32_t aiquad(AiquadCall& a, AiquadSaved& s) {
  Pass p(a, s);
  return p.run();
}

}  // namespace kv::glm
