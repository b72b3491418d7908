// The step rules of the variance-parameter update: how the plain Newton
// value gamma + delta of one free parameter is replaced when it would leave
// the parameter space or move too far, by the parameter's type (correlation,
// bounded, loading, bounded below, variance) and constraint code.
//
// Before: the update has the step and the standard error of the parameter's
// AI position.  After: the new value, and in the context the step size, the
// code and the current-vector value as the rule left them.  Pure functions:
// nothing here reads or writes anything outside its arguments, so each rule
// can be driven alone.
#pragma once

#include <cstdint>

#include "foundation/modelcodes.h"

namespace steprule {

// Constants that are single-precision literals, widened to double so that
// the arithmetic matches bit for bit.
inline constexpr double kSqrt250 = static_cast<double>(15.81138801574707f);  // float(sqrt(250))
inline constexpr double kCorLow = static_cast<double>(-0.12f);
inline constexpr double kCorHigh = static_cast<double>(0.2f);
inline constexpr double kFifth = static_cast<double>(0.2f);
inline constexpr double kTiny5 = static_cast<double>(1e-5f);
inline constexpr double kTenth = static_cast<double>(0.1f);
inline constexpr double kCorTop = static_cast<double>(0.994f);
inline constexpr double kPrevFactor = static_cast<double>(0.8f);
inline constexpr double kThreeTenths = static_cast<double>(0.3f);
inline constexpr double kTiny4 = static_cast<double>(1e-4f);
inline constexpr double kStepNearOne = static_cast<double>(0.99f);
inline constexpr double kSevenTenths = static_cast<double>(0.7f);
// 0.9999 times 0.9 (s): where a bounded parameter that steps past 0.999 goes.
inline constexpr double kBoundedTop = 0.8999099761605263;

// Constraint and type codes that the rules test.
inline constexpr int32_t kCodeP = pcode::kPositive, kCodeZ = pcode::kZero,
                         kCodeU = pcode::kUnconstrained, kCodeB = pcode::kBoundary,
                         kToZero = pcode::kToZero;
inline constexpr int32_t kTypeV = ptype::kVariance, kTypeG = ptype::kRatio,
                         kTypeR = ptype::kCorrelation, kTypeC = ptype::kCovariance,
                         kTypeP = ptype::kBounded, kTypeL = ptype::kLoading,
                         kTypeT = ptype::kSevenType, kTypeBound = ptype::kLowerBound;
// An equating code of this or more on a correlation selects the second rule.
inline constexpr int32_t kSecondCorrelationRule = 99991;

// What a rule reads and may change besides the value.
struct Context {
  double se = 0.0;          // standard error of the step
  double old = 0.0;         // reference value (the current vector, or gamma when equated)
  double prev = 0.0;        // previous-iteration reference (or 0.8 (s) gamma when equated)
  double s = 1.0;           // in/out: the step size as currently held
  double prevstepsz = 0.0;  // the step size of the previous update
  int32_t code = 1;         // in/out: constraint code
  int32_t type = 1;         // type code
  double current = 0.0;     // in/out: the current-vector value of the parameter
  double bound = 0.0;       // lower bound (type 8)
  double ratio = 0.0;       // out: relative loading change (type 6), else 0
};

// The correlation rules; delta is limited in place (the step of the position
// becomes the limited step).
double correlation1(double gamma, double& delta, Context& c);
double correlation2(double gamma, double& delta, Context& c);
// A parameter bounded above by 0.999 (type 5).
double bounded(double gamma, double delta, Context& c);
// A loading (type 6): the plain value; c.ratio receives |delta| / max(0.3 (s) SE, |gamma|).
double loading(double gamma, double delta, Context& c);
// A parameter with a lower bound (type 8).
double lower_bound(double gamma, double delta, const Context& c);
// Variances and everything else.
double variance(double gamma, double delta, Context& c);

// The rule for the type and equating code of the parameter (a negative
// equating code takes the plain value).  delta may be limited in place.
double apply(double gamma, double& delta, int32_t equate, Context& c);

}  // namespace steprule
