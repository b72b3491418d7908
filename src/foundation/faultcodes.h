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

// Errors were stored while the job was set up: the variance structures do
// not match the data.
inline constexpr int32_t kStructureMismatch = 44;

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
inline constexpr int32_t kWvSectionBase = 2000;    // + section structure: working variables cannot serve it
inline constexpr int32_t kXfaPlace = 3020;          // XFA not first or last of a product
inline constexpr int32_t kNoFreeNodes = 3035;       // too few free nodes for the XFA rows


// One REML iteration and its work areas.
inline constexpr int32_t kUserDense = 9;          // the user dense block does not fit the dense part
inline constexpr int32_t kListAlloc = 88;         // the iteration's list areas could not be allocated
inline constexpr int32_t kNotANumber = 999;       // the assembled y'R^-1 y is not a number
inline constexpr int32_t kGrowGinv = 966;         // the G-inverse update rows did not grow
inline constexpr int32_t kGrowCross = 1230;       // the cross-product rows did not grow
inline constexpr int32_t kGrowSection = 2200;     // record rows at a section start, or before a record
inline constexpr int32_t kOverRecords = 2240;     // record rows hold more nodes than their capacity
inline constexpr int32_t kOverCross = 2301;       // cross-product rows hold more than their capacity
inline constexpr int32_t kCrossListCorrupt = 2302; // cross-product list counts or links corrupt
inline constexpr int32_t kGrowRecord = 2400;      // record rows inside a section did not grow
inline constexpr int32_t kLagrangian = 2990;      // the Lagrangian equation order was not repaired
inline constexpr int32_t kOverLast = 3000;        // a list over its capacity after the last section
inline constexpr int32_t kXfaOrder = 3015;        // the XFA equation-order check failed
inline constexpr int32_t kNegativeNodes = 3016;   // a negative count of equation nodes
inline constexpr int32_t kWvaList = 2016;         // AI absorption: the cross-product list failed
inline constexpr int32_t kWvaInverse = 2020;      // sparse inverse: a node or the reordering failed
// The scores of the G and R structures.
inline constexpr int32_t kScoreTermBase = 3000;   // + term: a term that cannot be scored
inline constexpr int32_t kScoreCompBase = 3100;   // + dimension: a component row failed in a product
inline constexpr int32_t kScoreRelDim = 3123;     // fewer levels than the relationship matrix
inline constexpr int32_t kScoreRelKind = 3124;    // a relationship storage kind the contraction lacks
inline constexpr int32_t kScoreArea = 3125;       // S beyond its area, or a row read failed
inline constexpr int32_t kScoreRoom = 9;          // no room for the sparse R-score accumulation
// Steps that this build does not have (each ends the iteration).
inline constexpr int32_t kNoWva = 3984;        // AI matrix and sparse inverse
inline constexpr int32_t kStopBeforeUpd = 3987;  // a pass asked to stop before the update (tests that read its AI matrix)
inline constexpr int32_t kNoModelterm = 3989;  // names of model terms
inline constexpr int32_t kNoPra = 3990;        // prediction rows
inline constexpr int32_t kNoRie = 3991;        // residual outlier statistics
inline constexpr int32_t kNoGiua = 3992;       // random-effect outlier statistics (with G)
inline constexpr int32_t kNoGiud = 3993;       // random-effect outlier statistics (without G)
inline constexpr int32_t kNoWvr = 3994;        // the working-variable file
inline constexpr int32_t kNoMetis = 3995;      // the other ordering method
inline constexpr int32_t kNoEm = 3988;         // EM updates of US structures in the parameter update
inline constexpr int32_t kNoVcm = 3996;        // VCM constraint models in the parameter update

// The parameter update.
inline constexpr int32_t kVcmAlloc = 3456;     // the work arrays of a VCM model not allocated

// The iterative solver (each with an Error; its solutions are not used).
inline constexpr int32_t kSlvNoDf = 3971;        // no residual degrees of freedom left
inline constexpr int32_t kSlvBreakdown = 3972;   // conjugate gradients met a non-positive curvature
inline constexpr int32_t kSlvNotANumber = 3973;  // the convergence value is not a number

// The GLM record pass.
inline constexpr int32_t kGlmInvalidData = 3461;  // invalid responses at the first iteration
inline constexpr int32_t kGlmHglmFamily = 3462;   // a family the HGLM dispersion model cannot handle
inline constexpr int32_t kGlmRowMap = 3463;       // design rows that do not match the records
// The quadrature pass.
inline constexpr int32_t kQuadFamily = 3464;      // a family the quadrature cannot integrate
inline constexpr int32_t kQuadGrouping = 3465;    // records not grouped by the quadrature factor

}  // namespace fault

namespace kv {

// A PREDICT statement names a factor that is not in the model (the job goes
// on without the statement).
inline constexpr int32_t kPredictNotInModel = 64;
// A PREDICT statement repeats a term or has an argument it cannot read.
inline constexpr int32_t kPredictInvalid = 65;

}  // namespace kv
