// Status codes that the numerical routines hand back to the iteration.
// A routine returns 0 when it succeeded and one of these when it did not;
// the iteration prints the code with the fault text and decides whether the
// run can go on.  Codes with a base are offset by the model code, component
// or mode that failed (base + n).  Nothing here ends the run itself.
#pragma once

#include <cstdint>

namespace kv {

// The workspace (or a node list in it) cannot hold what was asked for.
inline constexpr int32_t kInsufficientWorkspace = 6;

}  // namespace kv

namespace fault {

// Rows of structure matrices and of their derivatives.
inline constexpr int32_t kDerivDiagSingular = 108;  // derivative row of a singular DIAG component
inline constexpr int32_t kRowNotStored = 115;       // a plain kind whose rows are not stored
inline constexpr int32_t kRowOfUnknownForm = 116;   // external matrix of a form with no rows
inline constexpr int32_t kUndefinedStructure = 119; // a row asked of a matrix never formed

// Assembly of the coefficient matrix.
inline constexpr int32_t kEquationBeyondNeq = 130;  // a design row names an equation past the last
inline constexpr int32_t kAssemblyListFull = 136;   // the node list of the equations is full
inline constexpr int32_t kXfaTooManyFactors = 315;  // XFA substitution: order or list beyond its limit
inline constexpr int32_t kGinverseListFull = 333;   // no room for a relationship-inverse node
inline constexpr int32_t kPivotRowBase = 497;       // added to the pivot-row copy's own status
inline constexpr int32_t kRowWalkFromZero = 2664;   // a row walk started at node 0

// Formation of structure matrices (kModelBase + model code, or + component).
inline constexpr int32_t kModelBase = 1000;         // the model cannot form this component
inline constexpr int32_t kCorFailed = 1005;         // CORU/CORB/CORG correlations not accepted
inline constexpr int32_t kDistanceFailed = 1006;    // distance model not formed
inline constexpr int32_t kOwnFailed = 1007;         // OWN matrix missing or not usable
inline constexpr int32_t kDiagSize = 1008;          // DIAG with parameters not matching its size
inline constexpr int32_t kUsFailed = 1009;          // US matrix that cannot be repaired
inline constexpr int32_t kFaFailed = 1010;          // FA or Matern form failed
inline constexpr int32_t kSarFailed = 1014;         // SAR with more than two parameters
inline constexpr int32_t kXfaFailed = 1015;         // XFA form failed
inline constexpr int32_t kFaSingularBase = 1100;    // + the inverter's mode: FA matrix singular
inline constexpr int32_t kCholSize = 1110;          // CHOL parameters not a whole triangle
inline constexpr int32_t kCholNegative = 1111;      // CHOL diagonal negative under a positive code
inline constexpr int32_t kAnteBase = 1120;          // ANTE parameters not a whole triangle (+ stage)
inline constexpr int32_t kAnteOrder = 1124;         // ANTE order beyond three

// The G update list.
inline constexpr int32_t kXfaPartner = 2015;        // XFA x G term without its XFA partner
inline constexpr int32_t kNoSectionParams = 2111;   // multivariate section without parameters
inline constexpr int32_t kXfaPlace = 3020;          // XFA not first or last of a product
inline constexpr int32_t kNoFreeNodes = 3035;       // too few free nodes for the XFA rows

}  // namespace fault
