// Kind codes of the model-term table (facode::inter(1, t)): the code the
// term parser gives a design function or keyword term, minus its place in
// the parser's function table, with the parser's remaps (at( -15, gt( -22,
// lt( -23, snp( -38, hs( -42, ref( -44).  The design rows and the
// prediction design read them by these names; a positive code is a data
// field or a factor.  The numbers are fixed by the parser and the files
// that store the term table, so they never change.
#pragma once

#include <cstdint>

namespace tkind {
inline constexpr int32_t kPedigree = -1;       // con(, smz(: levels are identities
inline constexpr int32_t kIdentity = -2;       // ide(, giv(, grm(
inline constexpr int32_t kSpline = -3;         // spl(
inline constexpr int32_t kMissingTerm = -4;    // mv: no equations of its own in a prediction
inline constexpr int32_t kFacOf = -5;          // fac(: a covariate (or two coordinates) coded as a factor
inline constexpr int32_t kMovingAverage = -6;  // ma1(
inline constexpr int32_t kPolynomial = -7;     // pol(
inline constexpr int32_t kConstant = -8;       // mu, and the trait factor
inline constexpr int32_t kUnits = -9;          // uni(, units
inline constexpr int32_t kDeviation = -10;     // dev(
inline constexpr int32_t kAnd = -12;           // and(: a multiplier onto the term before it
inline constexpr int32_t kLegendre = -13;      // leg(
inline constexpr int32_t kAt = -15;            // at(, sat(, satv(, @(: the condition on a level
inline constexpr int32_t kSin = -16;
inline constexpr int32_t kCos = -17;
inline constexpr int32_t kSqrt = -18;          // sqr(, sqrt(
inline constexpr int32_t kExp = -19;
inline constexpr int32_t kInv = -20;
inline constexpr int32_t kLog = -21;
inline constexpr int32_t kGreater = -22;       // agt(, gt(, ge(
inline constexpr int32_t kLess = -23;          // alt(, lt(, le(
inline constexpr int32_t kUserBasis = -24;     // mbf(: covariates tabled by a key field
inline constexpr int32_t kContrast = -25;      // zzz(: a covariate tabled by the levels of a factor
inline constexpr int32_t kQtl = -26;           // qtl(: two flanking markers, interpolated
inline constexpr int32_t kSubset = -27;        // a factor's selected levels, name[...]
inline constexpr int32_t kOutlier = -28;       // out(
inline constexpr int32_t kHelmert = -29;       // hel(; also the Helmert coding of a factor (fourth field)
inline constexpr int32_t kPower = -30;         // pow(
inline constexpr int32_t kBisquare = -31;      // bis(
inline constexpr int32_t kVec = -32;           // vec(, vect(, vecp(
inline constexpr int32_t kFamily = -33;        // fam(
inline constexpr int32_t kBasisList = -34;     // mdz(: sparse basis rows found by the nearest key
inline constexpr int32_t kLevelMap = -35;      // mdf(
inline constexpr int32_t kAbs = -36;           // abs(
inline constexpr int32_t kGrouped = -37;       // a factor's levels mapped onto groups
inline constexpr int32_t kMarker = -38;        // grr(, snp(
inline constexpr int32_t kZero = -39;
inline constexpr int32_t kVarianceModel = -40; // a variance model applied to the term in its third field
inline constexpr int32_t kHsCondition = -42;   // hs(
inline constexpr int32_t kReference = -44;     // ref(: a factor with a reference level
}  // namespace tkind
