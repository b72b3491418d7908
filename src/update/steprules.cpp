// Step rules of the variance-parameter update; see steprules.h.
#include "update/steprules.h"

#include <algorithm>
#include <cmath>

namespace steprule {

namespace {

// The limited correlation step and the value it leads to.
double limited(double gamma, double& delta) {
  delta = std::clamp(delta, kCorLow, kCorHigh);
  return gamma + delta;
}

// A correlation that would pass (|old| + 2) / 3 goes a third of the way
// from old towards +-1 instead.
double third_of_the_way(double y, double old) {
  if (std::fabs(y) > (std::fabs(old) + 2.0) / 3.0) return y >= 0.0 ? (old + 2.0) / 3.0 : (old - 2.0) / 3.0;
  return y;
}

}  // namespace

double correlation1(double gamma, double& delta, Context& c) {
  double y = limited(gamma, delta);
  if (std::fabs(y) < kTiny5) y = kTenth * c.old;
  const double old = c.old;
  double g;
  // A reference of exactly 0 gives no sign to compare with: the step is
  // taken as it is limited (as the second rule does).
  if (old != 0.0 && y / old < -0.5) {
    c.s = c.prevstepsz;
    g = -old;
  } else if (std::fabs(y) > std::fabs(old) && std::fabs(old) >= std::fabs(c.prev) &&
             std::fabs(c.prev) >= kCorTop) {
    g = old;
    c.code = kCodeB;
  } else {
    g = third_of_the_way(y, old);
  }
  if (std::fabs(g) >= std::fabs(old) && std::fabs(old) == 0.995) c.code = kCodeB;
  return g;
}

double correlation2(double gamma, double& delta, Context& c) {
  const double y = limited(gamma, delta);
  const double old = gamma;
  if (old == 0.0) return y;
  if (y / old < -0.5) {
    c.s = c.prevstepsz;
    return (y + old) / 2.0;
  }
  return third_of_the_way(y, old);
}

double bounded(double gamma, double delta, Context& c) {
  const double x = gamma + delta;
  if (x > 0.999) {
    if (c.old > 0.999) c.code = kCodeB;
    return kTenth * c.old + kBoundedTop;
  }
  if (x < 0.0) {
    if (c.current < 2e-7) c.code = kCodeB;
    return kTenth * c.current;
  }
  return x;
}

double loading(double gamma, double delta, Context& c) {
  c.ratio = std::fabs(delta) / std::max(kThreeTenths * c.se, std::fabs(gamma));
  return gamma + delta;
}

double lower_bound(double gamma, double delta, const Context& c) {
  const double x = gamma + delta;
  return c.bound > x ? (2.0 * c.bound + gamma) / 3.0 : x;
}

double variance(double gamma, double delta, Context& c) {
  const double x = gamma + delta;
  if (gamma == 0.0) return delta / 3.0;
  if (gamma > 0.0) {
    if (delta > 0.0) return std::min(x, kSqrt250 * gamma);
    if (x > 0.0) return std::max(x, gamma / kSqrt250 * 1.5);
    // The step would cross zero.
    if (c.type == kTypeC) return std::max(x, -kThreeTenths * gamma);
    if (gamma > kTenth * c.se || (gamma > kTiny4 && c.s < kStepNearOne)) return gamma / kSqrt250 * 1.5;
    if (c.se > gamma && (c.type == kTypeT || c.code == kCodeU)) return -gamma * c.s;
    if (c.code == kCodeU || c.type >= kTypeR) return gamma + kFifth * std::max(delta, -0.5);
    if ((c.code == kCodeP || c.code == kCodeZ) && c.type <= kTypeG) {
      // The boundary: shrink towards zero, and hold at the boundary when
      // the parameter is already there.
      double g = gamma;
      if (c.old > 1e-9) g = gamma / kSqrt250 * 1.5;
      const double t = std::round(((c.prev / kSqrt250 - c.old) / c.se) * 10000.0);
      if ((t == 0.0 && c.old < kTiny4 * c.se) || c.old < 1e-6 || (c.code == kCodeZ && c.old < kTiny5)) {
        c.current = g;
        c.code = kCodeB;
      } else {
        c.code = kToZero;
      }
      return g;
    }
    return x;
  }
  // A negative value.
  if (c.type == kTypeV || c.type == kTypeG) {
    if (gamma > -0.99) {
      if (delta > gamma) return x;
      if (x < -0.99) return std::max(gamma + 0.5 * delta, -0.99);
      return std::max(gamma + 0.5 * delta, 10.0 * gamma);
    }
    if (delta >= 0.0) return x;
    return std::max(gamma + kSevenTenths * delta, 10.0 * gamma);
  }
  if (c.type >= kTypeC) return delta < 0.0 ? gamma + std::max(delta, 100.0 * gamma) : gamma + std::min(delta, -100.0 * gamma);
  return x;
}

double apply(double gamma, double& delta, int32_t equate, Context& c) {
  c.ratio = 0.0;
  if (equate < 0) return gamma + delta;
  if (c.type == kTypeR) return equate >= kSecondCorrelationRule ? correlation2(gamma, delta, c) : correlation1(gamma, delta, c);
  if (c.type == kTypeP) return bounded(gamma, delta, c);
  if (c.type == kTypeL) return loading(gamma, delta, c);
  if (c.type == kTypeBound) return lower_bound(gamma, delta, c);
  return variance(gamma, delta, c);
}

}  // namespace steprule
