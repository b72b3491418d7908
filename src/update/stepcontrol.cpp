// Step-size control of the variance-parameter update; see stepcontrol.h.
#include "update/stepcontrol.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/modelcodes.h"
#include "foundation/packed.h"
#include "foundation/units.h"

namespace stepctl {

namespace {

using kv::ffmt::list;
namespace units = kv::units;

// The code a position without parameter is treated as having (not free).
constexpr int32_t kNoPosition = 99;
constexpr double kSingularDiagonal = 1e-18;  // an AI diagonal below it is singular (response variance near 1)

// The factor of an inflation in percent, formed in single precision.
double factor_of(int32_t ifpct) {
  return static_cast<double>(static_cast<float>(ifpct + 100) * 0.01f);
}

}  // namespace

// Works out the inflation factor for the iteration, moving ifpct and s according to d. Iteration 1
// only resets the saved counter and step size. An ifpct of -1 keeps the factor at 1.0, and from
// iteration 2 it leaves s alone too.
double entry_schedule(int32_t nit, double d, double& s, int32_t& ifpct, UpdSaved& st) {
  const int32_t before = ifpct;
  if (nit == 1) {
    st.condtn = 0;
    st.prevstepsz = s;
  } else if (nit > 1) {
    if (ifpct == -1) return 1.0;
    if (d < -5.0) {
      s = std::min(kFallShrink * s, 0.4);
      ifpct = std::min(ifpct + 5, 50);
    } else if (d < -0.5) {
      ifpct = ifpct + 3 <= 10 ? ifpct + 3 : ifpct + 2;
      s = std::min(kFallShrink * s, 0.5);
    } else if (d <= 0.0) {
      ifpct += 7;
    } else if (d <= 5.0) {
      // Halving rounds up, so 7 goes to 4, 2, 1 and then stays at 1, while 0 stays 0. Resting at 1
      // is what brings in the decay below.
      ifpct = (ifpct + 1) / 2;
    } else {
      ifpct = (3 * ifpct + 1) / 4;
    }
  }
  if (ifpct <= 0) return 1.0;
  if (ifpct == 1 && before == 1) {
    // The factor decays halfway towards 1 from the one used last; before
    // any update has used one there is nothing to decay from.
    if (st.prevmaxif <= 1.0) return 1.0;
    // Each use halves the distance to 1.001 or, nearer to 1, to 1.0001, so the factor stays above
    // 1.
    return st.prevmaxif > kIf1002 ? (st.prevmaxif + 1.001) / 2.0 : (st.prevmaxif + 1.0001) / 2.0;
  }
  return 1.0 + 0.01 * ifpct;
}

// Puts the loading iteration off by one when it falls due while d is still above 1: 8 at iteration
// 8 becomes 9. Values up to 5 are not moved.
void loading_schedule(int32_t nit, double d, int32_t& loading_iter) {
  if (loading_iter > 5 && loading_iter == nit && d > 1.0) ++loading_iter;
}

void screen(ScreenArgs& a, UpdSaved& st) {
  auto el = [&](int32_t i, int32_t j) -> double& { return a.ai(kv::packed_sym(i, j)); };
  auto code_of = [&](int32_t k) { return a.parof(k) > 0 ? a.codes(a.parof(k)) : kNoPosition; };
  for (int32_t k = 1; k <= a.m; ++k) {
    const int32_t g = a.parof(k);
    if (!is_free(code_of(k))) continue;
    // The limit for variances and covariances shrinks with the square of the variance scale: a
    // scale of 100 lowers 1e-18 to 1e-22.
    const bool scaled = a.types(g) == ptype::kVariance || a.types(g) == ptype::kCovariance;
    const double v = std::max(1.0, a.variance_scale);
    if (std::fabs(el(k, k)) < (scaled ? kSingularDiagonal / (v * v) : kSingularDiagonal)) {
      a.codes(g) = pcode::kSingular;
      if (a.debug)
        units::write_line(a.unit, " AI singularity " + list(k) + list(g) + list(el(k, k)));
      continue;
    }
    if (k == 1) continue;
    for (int32_t j = 1; j < k; ++j) {
      if (!is_free(code_of(j))) continue;
      // This is the squared correlation of the two positions: 3 off the diagonal with diagonals 4
      // and 2 gives 9/8, which no positive definite matrix allows.
      const double r = std::fabs(el(k, j) * el(k, j) / el(k, k) / el(j, j));
      if (r > 1.000000001) {
        // Raising both diagonals divides the ratio by f squared; with f = 1.1, 9/8 falls to about
        // 0.93. Both positions stay free, and later pairs see the raised values.
        el(k, k) *= a.f;
        el(j, j) *= a.f;
        zkverror("AI matrix negative definite! diag increased!", errlev::kWarning);
        if (a.debug)
          units::write_line(a.unit, " AI singularity " + list(k) + list(j) + list(code_of(k)) +
                                        list(code_of(j)) + list(r) + list(el(k, j)));
      } else if (r > 0.999999999) {
        // A ratio of 1 within rounding means the two rows are proportional, so the later position
        // is dropped and the earlier one kept.
        --a.ifault;
        a.codes(g) = pcode::kSingular;
        if (a.debug)
          units::write_line(a.unit, " AI singularity " + list(k) + list(j) + list(code_of(k)) +
                                        list(code_of(j)) + list(r) + list(el(k, j)));
        break;
      }
    }
    const double sc = std::fabs(a.score(k));
    if (el(k, k) < kHundredth * sc) {
      ++st.condtn;
      if (a.unit == units::kLog)
        units::write_line(a.unit, "AI CONDITION" + list(st.condtn) + list(g) + list(k) +
                                      list(el(k, k)) + list(sc));
      // The free test matters because a position just marked singular above also gets here and
      // must keep that code.
      if (a.types(g) == ptype::kCorrelation && is_free(a.codes(g))) {
        a.codes(g) = pcode::kBoundary;
        zkverror("Correlation parameter fixed; little information", errlev::kWarning);
      }
    }
  }
}

// Acts only when r exceeds five times s. ifpct rises by 10 but to at least 40, so 20 gives 40 and
// 35 gives 45, and f is formed again from it.
void first_iteration_raise(double r, double& s, int32_t& ifpct, double& f) {
  if (r <= 5.0 * s) return;
  ifpct = std::max(ifpct + 10, 40);
  f = factor_of(ifpct);
  s = kXfaShrink * s;
}

void xfa_loadings(int32_t dsize, int32_t np, int32_t first, int32_t& k, int32_t& firstload,
                  int32_t& count) {
  k = dsize;
  // Takes the smallest t whose t(dsize - t) loadings cover the parameters left after dsize - t
  // others. With dsize 7 and np 15, t = 1 gives 6 against 9 and t = 2 gives 10 against 10, so k =
  // 2 and the loadings start 5 after first. If none fits, count is 0.
  for (int32_t t = 1; t <= dsize; ++t)
    if (int64_t{t} * (dsize - t) >= int64_t{np} - dsize + t) {
      k = t;
      break;
    }
  count = std::max(dsize - k, 0);
  firstload = first + dsize - k;
}

int32_t xfa_inflation(int32_t k, double a, double b, double r, double ref, int32_t& ifpct,
                      double& f, int32_t unit) {
  int32_t raised = 0;
  for (int32_t t = 1; t <= k; ++t) {
    // Only f changes between passes, so the raises end once it exceeds ref or after k passes.
    if (!((r > 1.0 || b < a) && f <= ref)) continue;
    ifpct = ifpct <= 0 ? 15 : static_cast<int32_t>((f - 1.0) * kIfScale + 10.0);
    f = factor_of(ifpct);
    if (unit == units::kLog)
      units::write_line(unit, " Increase XFAIF inflation factor " + list(f) + list(r));
    ++raised;
  }
  return raised;
}

void guards(double r, int32_t ifpct, double& f, double& s, bool em, int32_t limited, double d) {
  if (r > 3.0 && ifpct > 0) {
    f = std::max(f, 1.1);
    s = std::min(s, 0.75);
  }
  if (!em && limited > 2 && d > 1.0) s = std::min(s, 0.74);
}

// Looks for parameters that reverse direction with a growing move, and only after two full steps
// on an even iteration.
bool centre(const CentreArgs& a, double& s, const UpdSaved& st) {
  if (a.any_us || s != 1.0 || st.prevstepsz != 1.0 || a.nit % 2 != 0) return false;
  int32_t osc = 0, centred = 0;
  const bool log = a.unit == units::kLog;
  for (int32_t k = 1; k <= a.m; ++k) {
    const int32_t g = a.parof(k);
    if (g <= 0) continue;
    const double old = a.current(g), prev = a.prvgam(g), now = a.gammas(g);
    if (old <= 0.0 || a.types(g) == ptype::kLoading) continue;
    // Equated parameters end the centring where they stand.
    if (a.equate.size() >= g && a.equate(g) != 0) return false;
    bool centre_it = false;
    if (prev > old && now > kUp * old) {
      ++osc;
      // With previous 1.2, current 1.0 and next 1.5, the move of 0.5 exceeds the earlier 0.2, so
      // next becomes 1.25.
      centre_it = now - old > prev - old;
    } else if (prev < old && now < kDown * old) {
      ++osc;
      centre_it = old - now > old - prev;
    }
    if (!centre_it) continue;
    if (centred == 0 && log) {
      units::write_line(a.unit, "Oscillating and diverging variance parameters centred");
      units::write_line(a.unit, "Previous Current Next  ");
    }
    ++centred;
    a.gammas(g) = (old + now) / 2.0;
    if (log) units::write_line(a.unit, list(g) + list(a.codes(g)) + list(prev) + list(old) + list(now));
  }
  // A single centred parameter keeps its midpoint, but the step size is left alone.
  if (centred < 2) return false;
  if (log)
    units::write_line(a.unit, " Reset StepSz in AISCOR/zkvupd " + list(centred) + list(osc) + list(a.m));
  if (a.adjusted == 0) {
    s = 0.5;
    return true;
  }
  // Each centred parameter was also counted in osc, so a larger osc means some oscillate without
  // diverging.
  if (osc > centred) s = 0.25;
  return false;
}

double next_step_size(double s, int32_t slow, int32_t adjusted, int32_t change) {
  // A step above 1 is handled through its reciprocal and turned back at the end: 4 becomes 0.25,
  // then 0.5, and returns 2.
  double t = std::min(s, 1.0 / s);
  if (slow <= 0) {
    if (t > kFull || (t >= kAlmostFull && adjusted <= 1 && change <= 100))
      t = 1.0;
    else
      t = std::sqrt(t);
  } else {
    t = std::min(t + static_cast<double>(0.1f / static_cast<float>(slow)), 1.0);
  }
  return s <= 1.0 ? t : 1.0 / t;
}

}  // namespace stepctl
