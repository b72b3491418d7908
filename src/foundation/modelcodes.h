// Codes that the structure table, the parameter vector and the distance
// models carry as plain integers.  Code compares and stores them by these
// names; the numbers are those the job files, the continuation files and
// the printed tables use, so they never change.
#pragma once

#include <cstdint>

// Variance-model code of a structure component (word 3 of its entry).
// Zero is the identity; a negative code -m names relationship matrix m.
namespace vmodel {
inline constexpr int32_t kIdentity = 0;
inline constexpr int32_t kAr = 1;        // AR1, AR2, AR3
inline constexpr int32_t kMa = 2;        // MA1, MA2
inline constexpr int32_t kArma = 3;      // ARMA(1,1)
inline constexpr int32_t kCor = 5;       // CORU, CORB, CORG and their heterogeneous forms
inline constexpr int32_t kDistance = 6;  // distance-based spatial models
inline constexpr int32_t kOwn = 7;
inline constexpr int32_t kDiag = 8;
inline constexpr int32_t kUs = 9;
inline constexpr int32_t kFa = 10;
inline constexpr int32_t kChol = 11;
inline constexpr int32_t kAnte = 12;
inline constexpr int32_t kFacv = 13;
inline constexpr int32_t kSar = 14;
inline constexpr int32_t kXfa = 15;
}  // namespace vmodel

// Family of a distance model (word 6 of its entry); a magnitude above 10 is
// a power of distance times 100.
namespace dfamily {
inline constexpr int32_t kExponential = 1;
inline constexpr int32_t kGaussian = 2;
inline constexpr int32_t kEuclidean = 3;
inline constexpr int32_t kSpherical = 4;
inline constexpr int32_t kCircular = 5;
inline constexpr int32_t kLinear = 6;
inline constexpr int32_t kLinearRange = 7;
inline constexpr int32_t kMatern = 9;
inline constexpr int32_t kPowerAbove = 10;
}  // namespace dfamily

// Constraint code of a variance parameter (facode::rgmstr), printed with
// the letters of "aPZUFCSBH" (S is not
// tested by code).
namespace pcode {
inline constexpr int32_t kPositive = 1;       // P
inline constexpr int32_t kZero = 2;           // Z: held at zero
inline constexpr int32_t kUnconstrained = 3;  // U
inline constexpr int32_t kFixed = 4;          // F
inline constexpr int32_t kConstrained = 5;    // C: tied by a constraint model
inline constexpr int32_t kSingular = 6;       // S: singular or collinear in the AI matrix
inline constexpr int32_t kBoundary = 7;       // B: held at a boundary
inline constexpr int32_t kHeld = 8;           // H: turns into P at a set iteration
inline constexpr int32_t kLoadingHeld = 11;   // an XFA loading held at its value for now
inline constexpr int32_t kHoldList = 14;      // on the hold list until the set-up closes
// Transient marks of the parameter update: 50 plus a code below 10 holds a
// parameter whose step a rule limited; 77 sends one towards zero (Z next).
inline constexpr int32_t kHeldMark = 50;
inline constexpr int32_t kToZero = 77;
}  // namespace pcode

// Type code of a variance parameter (workdp::tgamma).
namespace ptype {
inline constexpr int32_t kVariance = 1;     // V
inline constexpr int32_t kRatio = 2;        // G: variance ratio
inline constexpr int32_t kCorrelation = 3;  // R
inline constexpr int32_t kCovariance = 4;   // C
inline constexpr int32_t kBounded = 5;      // P: bounded above by 0.999
inline constexpr int32_t kLoading = 6;      // L: factor loading
inline constexpr int32_t kSevenType = 7;    // may take either sign under the variance rules
inline constexpr int32_t kLowerBound = 8;   // bounded below by a value of its own
}  // namespace ptype
