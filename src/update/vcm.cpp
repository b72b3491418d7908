// The VCM constraint models of the update; see vcm.h.
#include "update/vcm.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "foundation/faultcodes.h"
#include "foundation/ffmt.h"
#include "foundation/matprint.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"
#include "foundation/units.h"
#include "update/testseam.h"

namespace {

namespace units = kv::units;
using kv::ffmt::list;

constexpr int32_t kCodeBase = 1000;
constexpr double kSmallMean = static_cast<double>(0.005f);
constexpr double kJumpRatio = 10.0;

// Element k (1-based) of the model's column.
double model(const UpdArgs& a, int64_t k) { return a.gmcon(int64_t{a.ngmcon} * a.ngamma + k); }
// M is stored by row after the code element. With q = 2 and r = 3 it fills elements 2 to 7, so
// M(2, 1) is element 1 + 2 + 1 = 4.
double mel(const UpdArgs& a, const VcmWork& w, int32_t z, int32_t v) {
  return model(a, 1 + int64_t{z - 1} * w.q + v);
}
// P follows M, grouped by modelled parameter, so z selects the group and v the place in it. With q
// = 2 and r = 3 it fills elements 8 to 13, and P(2, 1) is element 9.
double pel(const UpdArgs& a, const VcmWork& w, int32_t v, int32_t z) {
  return model(a, 1 + int64_t{w.r} * w.q + int64_t{z - 1} * w.q + v);
}
int32_t L(const VcmWork& w, int32_t z) { return w.l[size_t(z - 1)]; }
// A value below 1 means that the modelled parameter has no AI position; callers test for this
// before they index scores or matrices with it.
int32_t A(const VcmWork& w, int32_t z) { return w.apos[size_t(z - 1)]; }

// sigma_n = P v into the anchors of x, zero in the other modelled slots.
void to_anchors(const UpdArgs& a, const VcmWork& w, kv::RealView x) {
  // The sums are collected apart from x because the anchors are themselves among the slots read.
  // Writing them at once would feed new values into later sums.
  std::vector<double> sn(size_t(w.q), 0.0);
  for (int32_t v = 1; v <= w.q; ++v)
    for (int32_t z = 1; z <= w.r; ++z) sn[size_t(v - 1)] += pel(a, w, v, z) * x(L(w, z));
  for (int32_t z = 1; z <= w.r; ++z) x(L(w, z)) = z <= w.q ? sn[size_t(z - 1)] : 0.0;
}

// M sigma_n from the anchors into every modelled slot of x.
void from_anchors(const UpdArgs& a, const VcmWork& w, kv::RealView x) {
  // As in to_anchors, the products are completed before x changes, since the first q slots are
  // both source and target.
  std::vector<double> t(size_t(w.r), 0.0);
  for (int32_t z = 1; z <= w.r; ++z)
    for (int32_t v = 1; v <= w.q; ++v) t[size_t(z - 1)] += mel(a, w, z, v) * x(L(w, v));
  for (int32_t z = 1; z <= w.r; ++z) x(L(w, z)) = t[size_t(z - 1)];
}

void score_lines(const UpdArgs& a, const char* tag) {
  std::string line = tag;
  for (int32_t k = 1; k <= a.m; ++k) {
    line += kv::ffmt::F(a.wscore(k), 10, 3);
    if (k % 10 == 0 || k == a.m) {
      units::write_line(a.unit, line);
      line = tag;
    }
  }
}

// A negative equating code marks a modelled parameter. The size test comes first because the
// equating table may be shorter than the parameter list.
bool modelled(const UpdArgs& a, int32_t g) { return a.geq.size() >= g && a.geq(g) < 0; }

}  // namespace

// Splits the code by truncation: 2005 gives q = 2 and r = 2005 - 2000 = 5. This works only while r
// stays below 1000.
void vcm_sizes(const UpdArgs& a, int32_t& q, int32_t& r) {
  const double code = model(a, 1);
  q = static_cast<int32_t>(code / kCodeBase);
  r = static_cast<int32_t>(code - double(kCodeBase) * q);
}

// q and r are stored on each call, but the lists are sized on the first one only, so the model
// must keep its size within an update. The allocated flag also tells the finish that there is a
// model to map back.
bool vcm_allocate(VcmWork& w, int32_t q, int32_t r) {
  w.q = q;
  w.r = r;
  if (w.allocated) return true;
  try {
    if (testseam::fail_vcm_allocation) throw std::bad_alloc();
    w.l.assign(size_t(std::max(r, 1)), 0);
    w.apos.assign(size_t(std::max(r, 1)), 0);
    w.corr.assign(size_t(std::max(q, 1)), 0);
  } catch (const std::bad_alloc&) {
    zkverror("ALLOCATE failure VCC_VCM", errlev::kError);
    return false;
  }
  w.allocated = true;
  return true;
}

// Rewrites the problem in terms of sigma_n before anything is eliminated. With M = (1, 2)', scores
// (3, 5) become 3 + 2 * 5 = 13 at the anchor and 0 at the other position.
void vcmcs(UpdArgs& a, VcmWork& w) {
  const int32_t q = w.q, r = w.r, m = a.m;
  if (m < 15) score_lines(a, "VCMS");
  // The modelled parameters in ascending order and their AI positions.
  int32_t found = 0;
  // Ascending parameter order defines the rows of M, and the first q parameters found become the
  // anchors. The code below uses all r entries, so r has to agree with the number of negative
  // equating codes.
  for (int32_t i = 1; i <= a.ngamma && found < r; ++i)
    if (modelled(a, i)) {
      w.l[size_t(found)] = i;
      w.apos[size_t(found)] = a.posof(i);
      ++found;
    }
  // The anchors take the type of the parameters they model.
  if (!w.types_adjusted) {
    std::fill(w.corr.begin(), w.corr.end(), 0);
    if (a.debug && a.unit == units::kLog)
      units::write_line(units::kLog, "In VCMCS" + list(q) + list(r) + list(m));
    int32_t mismatch = 0;
    // Each column of M takes its type from the first parameter with a nonzero element. Only the
    // difference is stored: an anchor of type 1 whose first linked parameter has type 3 gets a
    // correction of 2. Later parameters of another type are merely counted for the warning.
    for (int32_t v = 1; v <= q; ++v) {
      int32_t first = 0;
      for (int32_t z = 1; z <= r; ++z) {
        if (mel(a, w, z, v) == 0.0) continue;
        if (first == 0) {
          first = z;
          w.corr[size_t(v - 1)] = a.tgamma(L(w, z)) - a.tgamma(L(w, v));
        } else if (a.tgamma(L(w, z)) != a.tgamma(L(w, first))) {
          ++mismatch;
        }
      }
    }
    if (a.nit == 1 && mismatch > 0) zkverror("VCM constraints link parameters of different types!", errlev::kWarning);
    // Applied after all columns have been examined, because an anchor is also a modelled parameter
    // and a changed type would distort the comparisons of later columns.
    for (int32_t v = 1; v <= q; ++v) a.tgamma(L(w, v)) += w.corr[size_t(v - 1)];
    w.types_adjusted = true;
  }
  // Values, start values and previous values to the anchors.
  to_anchors(a, w, a.gammas);
  // This code is outside the free range, so the elimination passes over these positions and the
  // forward pass gives them a zero step.
  for (int32_t z = q + 1; z <= r; ++z) a.rgmstr(L(w, z)) = pcode::kConstrained;
  // The restarts begin from the current vector, so it follows the entry one.
  for (int32_t z = 1; z <= r; ++z) a.entry(L(w, z)) = a.current(L(w, z)) = a.gammas(L(w, z));
  to_anchors(a, w, a.prvgam);
  // Scores: M' s.
  std::vector<double> t(size_t(q), 0.0);
  for (int32_t v = 1; v <= q; ++v)
    for (int32_t z = 1; z <= r; ++z)
      if (A(w, z) >= 1) t[size_t(v - 1)] += mel(a, w, z, v) * a.wscore(A(w, z));
  // The stored score is changed along with the working one, since each later pass reloads the
  // working score from it and the fold is not repeated.
  for (int32_t z = 1; z <= r; ++z) {
    if (A(w, z) < 1) continue;
    a.wscore(A(w, z)) = z <= q ? t[size_t(z - 1)] : 0.0;
    a.score(A(w, z)) = a.wscore(A(w, z));
  }
  if (m < 15) score_lines(a, "VCMS");
  if (a.debug && m < 15) zkvplt(" AIvcm", &a.wai(1), static_cast<int32_t>(kv::packed_size(m)), a.unit);
  // AI: the anchor block M' H_mm M, the cross terms H_om M, the other
  // modelled rows and columns zero.
  auto h = [&](int32_t i, int32_t j) -> double& { return a.wai(kv::packed_sym(i, j)); };
  // T = H M is formed for every row from the untouched AI, because the write-back below overwrites
  // elements that these products need.
  std::vector<double> tm(size_t(m) * size_t(q), 0.0);  // T(j, v) at (v-1) m + j
  auto T = [&](int32_t j, int32_t v) -> double& { return tm[size_t(v - 1) * size_t(m) + size_t(j - 1)]; };
  for (int32_t j = 1; j <= m; ++j)
    for (int32_t v = 1; v <= q; ++v)
      for (int32_t z = 1; z <= r; ++z)
        if (A(w, z) >= 1) T(j, v) += h(j, A(w, z)) * mel(a, w, z, v);
  // The anchor block is M' T, with zero rows for u above q. For M = (1, 2)' and H = (4, 1; 1, 3),
  // T is (6, 7) and the anchor element is 6 + 2 * 7 = 20.
  std::vector<double> anchor(size_t(r) * size_t(q), 0.0);
  for (int32_t u = 1; u <= r; ++u)
    for (int32_t v = 1; v <= q; ++v) {
      double s = 0.0;
      if (u <= q)
        for (int32_t z = 1; z <= r; ++z)
          if (A(w, z) >= 1) s += mel(a, w, z, u) * T(A(w, z), v);
      anchor[size_t(v - 1) * size_t(r) + size_t(u - 1)] = s;
    }
  // Only now may the modelled rows of T be replaced, as the block above was computed from their
  // old contents. Afterwards column z of T is the final AI column of anchor z.
  for (int32_t u = 1; u <= r; ++u)
    if (A(w, u) >= 1)
      for (int32_t v = 1; v <= q; ++v) T(A(w, u), v) = anchor[size_t(v - 1) * size_t(r) + size_t(u - 1)];
  // The restart AI gets the same elements; otherwise a restart would copy back a matrix that still
  // belongs to sigma_m.
  for (int32_t z = 1; z <= r; ++z) {
    const int32_t az = A(w, z);
    if (az < 1) continue;
    for (int32_t j = 1; j <= m; ++j) {
      h(j, az) = z <= q ? T(j, z) : 0.0;
      a.rai(kv::packed_sym(j, az)) = h(j, az);
    }
  }
}

// Runs once per update, after the finish has copied the entry values into the previous vector. A
// second call would apply M again and take the type corrections off twice.
void vcminv(UpdArgs& a, VcmWork& w) {
  const int32_t q = w.q, r = w.r, m = a.m;
  // The previous values follow the model as well: the restraint compares
  // each modelled value with its own previous value.
  from_anchors(a, w, a.prvgam);
  from_anchors(a, w, a.gammas);
  for (int32_t z = 1; z <= r; ++z) a.entry(L(w, z)) = a.gammas(L(w, z));
  // The working score holds steps by now, not scores. They map through M like the values, because
  // the model is linear.
  std::vector<double> t(size_t(r), 0.0);
  for (int32_t z = 1; z <= r; ++z)
    for (int32_t v = 1; v <= q; ++v)
      if (A(w, v) >= 1) t[size_t(z - 1)] += mel(a, w, z, v) * a.wscore(A(w, v));
  for (int32_t z = 1; z <= r; ++z) {
    if (A(w, z) < 1) continue;
    a.wscore(A(w, z)) = t[size_t(z - 1)];
    a.score(A(w, z)) = t[size_t(z - 1)];
  }
  if (a.debug && m < 10) score_lines(a, "VCMI");
  // The returned inverse: R(A(Z), A(Y)) = M R_aa M', R(j, A(Z)) = M R(A, j).
  auto R = [&](int32_t i, int32_t j) -> double& { return a.ai(kv::packed_sym(i, j)); };
  // The anchor rows are copied first, since the loops below overwrite them in the inverse while
  // still needing the originals.
  std::vector<double> rows(size_t(q) * size_t(m), 0.0);  // R(A(v), j) at (v-1) m + j
  for (int32_t v = 1; v <= q; ++v)
    for (int32_t j = 1; j <= m; ++j)
      if (A(w, v) >= 1) rows[size_t(v - 1) * size_t(m) + size_t(j - 1)] = R(A(w, v), j);
  std::vector<double> anchor(size_t(q) * size_t(q));
  for (int32_t v = 1; v <= q; ++v)
    for (int32_t u = 1; u <= q; ++u)
      anchor[size_t(v - 1) * size_t(q) + size_t(u - 1)] = A(w, u) >= 1 ? rows[size_t(v - 1) * size_t(m) + size_t(A(w, u) - 1)] : 0.0;
  // Marks the modelled AI positions. Pairs with one modelled member need M on one side, pairs with
  // two need it on both, so the two kinds are filled separately.
  std::vector<char> in_model(size_t(m) + 1, 0);
  for (int32_t z = 1; z <= r; ++z)
    if (A(w, z) >= 1) in_model[size_t(A(w, z))] = 1;
  for (int32_t z = 1; z <= r; ++z) {
    const int32_t az = A(w, z);
    if (az < 1) continue;
    for (int32_t j = 1; j <= m; ++j) {
      if (in_model[size_t(j)]) continue;
      double s = 0.0;
      for (int32_t v = 1; v <= q; ++v) s += mel(a, w, z, v) * rows[size_t(v - 1) * size_t(m) + size_t(j - 1)];
      R(j, az) = s;
    }
    // With M = (1, 2)' and an anchor element of 0.05, the block becomes 0.05 and 0.2 on the
    // diagonal and 0.1 off it.
    for (int32_t y = 1; y <= r; ++y) {
      const int32_t ay = A(w, y);
      if (ay < 1) continue;
      double s = 0.0;
      for (int32_t v = 1; v <= q; ++v)
        for (int32_t u = 1; u <= q; ++u)
          s += mel(a, w, z, v) * anchor[size_t(v - 1) * size_t(q) + size_t(u - 1)] * mel(a, w, y, u);
      R(az, ay) = s;
    }
  }
  // The original types must be back before vcm_restrain, which chooses its limits by the type of
  // each modelled parameter.
  for (int32_t v = 1; v <= q; ++v) a.tgamma(L(w, v)) -= w.corr[size_t(v - 1)];
}

// Limits each modelled value against its previous one, then maps the limited set through P and M.
// The finish adds the returned count to the adjusted structures, which enters the choice of the
// next step size.
int32_t vcm_restrain(UpdArgs& a, VcmWork& w) {
  const bool log19 = a.unit == units::kLog;
  int32_t restrained = 0;
  bool jump = false;
  const int32_t f = L(w, 1);
  for (int32_t k = 1; k <= a.m; ++k) {
    const int32_t g = a.parof(k);
    if (g <= 0 || !modelled(a, g)) continue;
    const double now = a.gammas(g), old = a.prvgam(g);
    // Decided at the position of the first modelled parameter: a more than tenfold change there
    // halves the moves of it and of the positions after it, unless they are limited themselves.
    if (g == f && old != 0.0) jump = k < a.m && std::fabs(now / old) > kJumpRatio;
    // Without a previous value there is no ratio to judge by, so the new value stands.
    if (old == 0.0) continue;
    const double ratio = now / old;
    double value = now;
    if (a.tgamma(g) == ptype::kCorrelation && ratio >= 0.0) {
      const double ao = std::fabs(old);
      // From 0.6 the limit is 0.85, and 0.9 becomes 0.85. From 0.9 the limit is 0.999, and 1.2
      // becomes 2.9 / 3, about 0.967. The sign of the new value is kept.
      if (std::fabs(now) > std::min(ao + 0.25, 0.999)) value = std::copysign(std::min((ao + 2.0) / 3.0, ao + 0.25), now);
    } else if (a.tgamma(g) == ptype::kCorrelation) {
      // A change of sign goes to half the old size on the other side, whatever the step was: from
      // 0.4, both -0.1 and -0.3 give -0.2.
      value = -0.5 * old;
    } else if ((a.tgamma(g) == ptype::kVariance || a.tgamma(g) == ptype::kRatio) && now < 0.0 && old > 0.0) {
      // A variance ratio is a variance as well: the rules do not limit a
      // modelled parameter, so nothing else keeps it from crossing zero.
      value = 0.5 * std::fabs(old);
    } else if (std::fabs(ratio) > 5.0) {
      // Other values may grow at most fivefold in size: from 2, a step to 14 stops at 10.
      value = std::copysign(5.0 * std::fabs(old), now);
    }
    if (value != now) {
      ++restrained;
      zkverror("Some VCM constrained parameters restrained to parameter space", errlev::kWarning);
      if (log19) units::write_line(units::kLog, " VCM restrained" + list(g) + list(old) + list(now) + list(value));
      a.gammas(g) = value;
    } else if (jump) {
      a.gammas(g) = 0.5 * (value + old);
    }
  }
  // Halved moves are not counted, so they alone end here without being mapped back.
  if (restrained == 0) return 0;
  // The restrained values back onto the model.
  std::vector<double> sn(size_t(w.q), 0.0);
  // A value can move off its limit here, because M rebuilds all of them from sigma_n. With P = (1,
  // 0) and M = (1, 2)', limited values (1, 1.5) become (1, 2).
  for (int32_t v = 1; v <= w.q; ++v)
    for (int32_t z = 1; z <= w.r; ++z) sn[size_t(v - 1)] += pel(a, w, v, z) * a.gammas(L(w, z));
  for (int32_t z = 1; z <= w.r; ++z) {
    double s = 0.0;
    for (int32_t v = 1; v <= w.q; ++v) s += mel(a, w, z, v) * sn[size_t(v - 1)];
    a.gammas(L(w, z)) = s;
  }
  double sum = 0.0;
  int32_t n = 0;
  for (int32_t k = 1; k <= a.m; ++k) {
    const int32_t g = a.parof(k);
    if (g <= 0 || !modelled(a, g)) continue;
    const double change = a.gammas(g) - a.prvgam(g);
    a.wscore(k) = change;
    if (a.prvgam(g) != 0.0) {
      sum += std::fabs(change / a.prvgam(g));
      ++n;
    }
    if (log19) units::write_line(units::kLog, " VCM change" + list(g) + list(a.prvgam(g)) + list(a.gammas(g)) + list(change));
  }
  // Mean relative changes of 0.002 and 0.006 give 0.004, below 0.005: the restraint has all but
  // stopped the model, so its parameters are held. The test of n avoids dividing by zero when no
  // previous value is nonzero.
  if (n > 0 && sum / n < kSmallMean) {
    for (int32_t i = 1; i <= a.ngamma; ++i)
      if (modelled(a, i)) a.rgmstr(i) = pcode::kBoundary;
    for (const char* text : {"Modelled parameters, sigma_m, derived from the VCM parameters",
                             "using sigma_m = M sigma_n, are restrained to their parameter space",
                             "and the VCM parameters, sigma_n, are therefore now fixed;",
                             "but they and related parameters are probably not at optimum values.",
                             "The VCM model should be reparametrized using the restrained",
                             "parameters and fixing these."})
      zkverror(text, errlev::kWarning);
  }
  return restrained;
}
