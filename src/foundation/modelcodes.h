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
inline constexpr int32_t kBoundary = 7;       // B: held at a boundary
inline constexpr int32_t kHeld = 8;           // H: turns into P at a set iteration
inline constexpr int32_t kLoadingHeld = 11;   // an XFA loading held at its value for now
inline constexpr int32_t kHoldList = 14;      // on the hold list until the set-up closes
}  // namespace pcode
