// Status codes that the numerical routines hand back to the iteration, and
// the job-level codes beside them.  A routine returns 0 when it succeeded
// and one of these when it did not; the iteration keeps the first as the
// pass's fault (workin::ifault), the analysis cycle decides whether the run
// can go on, and the fault report prints the number with its text
// (driver/errtxt.cpp).  The numbers are seen by users, so none may change.
// Codes with a base are offset by the model code, component, section or
// mode that failed (base + n).  Nothing here ends the run itself.
//
// Grouped by the routines that set them; each group's heading says who
// reads them.  All codes are one vocabulary (they meet in workin::ifault):
// the block at the end checks that no two share a value unless listed there
// as sharing it on purpose.
#pragma once

#include <cstdint>

namespace kv {

// Job level, read by the analysis cycle and the fault report.
// The workspace (or a node list in it) cannot hold what was asked for; set
// by the set-up, the structure models and the iteration; the cycle reruns
// the first iteration with more workspace.
inline constexpr int32_t kInsufficientWorkspace = 6;
// Errors were stored while the job was set up: the variance structures do
// not match the data (setup/closing).
inline constexpr int32_t kStructureMismatch = 44;

// Set by the prediction statements (predict/zkvprs); the job goes on.
// A PREDICT statement names a factor that is not in the model (the job goes
// on without the statement).
inline constexpr int32_t kPredictNotInModel = 64;
// A PREDICT statement repeats a term or has an argument it cannot read.
inline constexpr int32_t kPredictInvalid = 65;

// The predictions asked for were not formed in the final iteration (the
// design stopped on a nesting error of !ASSOCIATE, say): the fit stands, the
// run ends with the fault report (analysis/cycle_postfit).
inline constexpr int32_t kPredictNotFormed = 51;

// Imputation asked for with fewer than two submodels (analysis/aiwork); the
// run ends with the fault report.
inline constexpr int32_t kTooFewSubmodels = 95;

}  // namespace kv

namespace fault {

// Rows of structure matrices and of their derivatives (covmodels/zkvvrw,
// derivrows, fa); read by the iteration's score and update passes.
inline constexpr int32_t kDerivDiagSingular = 108;  // derivative row of a singular DIAG component
inline constexpr int32_t kRowNotStored = 115;       // a plain kind whose rows are not stored
inline constexpr int32_t kRowOfUnknownForm = 116;   // external matrix of a form with no rows
inline constexpr int32_t kUndefinedStructure = 119; // a row asked of a matrix never formed

// Assembly of the coefficient matrix (mme/assemble, ginverse, eqarea) and
// the elimination (sparse/sparseelim); read by the iteration.
inline constexpr int32_t kEquationBeyondNeq = 130;  // a design row names an equation past the last
inline constexpr int32_t kAssemblyListFull = 136;   // the node list of the equations is full
inline constexpr int32_t kXfaTooManyFactors = 315;  // XFA substitution: order or list beyond its limit
inline constexpr int32_t kGinverseListFull = 333;   // no room for a relationship-inverse node
inline constexpr int32_t kPivotRowBase = 497;       // added to the pivot-row copy's own status (665 -> 1162)
inline constexpr int32_t kRowWalkFromZero = 2664;   // a row walk started at node 0

// The sparse absorption (sparse/zkvxxail.h and its row kernels).  Each ends
// the absorption and becomes the pass's fault.
// Set by the symbolic layout (sparse/symbolic); the iteration retries 1368
// with the node capacity the layout asked for.
inline constexpr int32_t kXxaiNoStructure = 498;      // the layout gave no sparse rows
inline constexpr int32_t kXxaiSetupOverflow = 1211;   // the small-problem layout ran out of nodes
inline constexpr int32_t kXxaiShuffleOverflow = 1368; // the symbolic layout ran out of nodes
// Set by the elimination (sparse/sparseelim).
inline constexpr int32_t kXxaiBlockScratch = 1180;    // the block kernel's scratch does not fit below the structure
// Set by the row kernels (sparse/rowkernels); the elimination passes them on
// unchanged, except 665, to which it adds kPivotRowBase.
inline constexpr int32_t kPivotRowOverlap = 665;  // single-row kernel: the factor area would reach the row copied
inline constexpr int32_t kTwoRowOverlap = 666;    // two-row kernel: no room below the cursor for the two-pivot row
// + the number of columns missed (at most 1000000): a target row lacks a
// column its structure must hold, so the factor is wrong (row kernels and
// elimination).  The same 1000 as kModelBase, from another routine.
inline constexpr int32_t kFillMissingBase = 1000;
// + the position being eliminated: the factor rows filled the node capacity
// (sparse/sparseelim).
inline constexpr int32_t kAbsorbNoRoomBase = 100000;

// The row store (sparse/rowstore, zkvxil): the status of a row taken out to
// the top region, read by zkvxil's caller.
inline constexpr int32_t kTakeOutOverlap = 666;  // the used part has reached the top region (the same
                                                 // 666 as kTwoRowOverlap, from another routine)
inline constexpr int32_t kTakeOutNoRoom = 667;   // packing could not make room for the row

// Formation of structure matrices (covmodels/; kModelBase + model code, or
// + component); read by the iteration and the analysis cycle (1006 prints
// its own error lines).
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

// The G update list (mme/compprod, gupdate, xfarel) and the working-variable
// sections (reml/wvsections); read by the iteration.
inline constexpr int32_t kXfaPartner = 2015;        // XFA x G term without its XFA partner
inline constexpr int32_t kNoSectionParams = 2111;   // multivariate section without parameters
inline constexpr int32_t kWvSectionBase = 2000;     // + section structure: working variables cannot serve it
inline constexpr int32_t kXfaPlace = 3020;          // XFA not first or last of a product
inline constexpr int32_t kNoFreeNodes = 3035;       // too few free nodes for the XFA rows

// The residual sum of squares is not positive; the analysis cycle prints
// it in an Error and goes on.
inline constexpr int32_t kNegativeResidualSS = 2130;

// One REML iteration and its work areas (reml/iteration, workareas, wvrows,
// sparseinv, aiabsorb); read by the analysis cycle.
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

// The scores of the G and R structures (reml/gscores, rscores, contract);
// read by the iteration.
inline constexpr int32_t kScoreTermBase = 3000;   // + term (from 1): a term that cannot be scored
inline constexpr int32_t kScoreCompBase = 3100;   // + dimension: a component row failed in a product
inline constexpr int32_t kScoreRelDim = 3123;     // fewer levels than the relationship matrix
inline constexpr int32_t kScoreRelKind = 3124;    // a relationship storage kind the contraction lacks
inline constexpr int32_t kScoreArea = 3125;       // S beyond its area, or a row read failed
inline constexpr int32_t kScoreRoom = 9;          // no room for the sparse R-score accumulation

// Steps that this build does not have (each ends the iteration); set by the
// iteration's stand-ins when a hook is not connected.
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

// The parameter update (update/zkvupd); read by the iteration.
inline constexpr int32_t kVcmAlloc = 3456;     // the work arrays of a VCM model not allocated

// The iterative solver (sparse/itsolve; each with an Error; its solutions
// are not used); read by the iteration.
inline constexpr int32_t kSlvNoDf = 3971;        // no residual degrees of freedom left
inline constexpr int32_t kSlvBreakdown = 3972;   // conjugate gradients met a non-positive curvature
inline constexpr int32_t kSlvNotANumber = 3973;  // the convergence value is not a number

// The GLM record pass (analysis/glm_wiring, aiquad_wiring); read by the
// analysis cycle.
inline constexpr int32_t kGlmInvalidData = 3461;  // invalid responses at the first iteration
inline constexpr int32_t kGlmHglmFamily = 3462;   // a family the HGLM dispersion model cannot handle
inline constexpr int32_t kGlmRowMap = 3463;       // design rows that do not match the records
// The quadrature pass (analysis/aiquad_wiring); read by the analysis cycle.
inline constexpr int32_t kQuadFamily = 3464;      // a family the quadrature cannot integrate
inline constexpr int32_t kQuadGrouping = 3465;    // records not grouped by the quadrature factor

// ---- One vocabulary: no value shared by accident ----
// Every code above, and the values that codes share on purpose with the
// number of codes that share each (the codes are documented where they are
// declared).  A code added above belongs in kAllCodes.
namespace vocabulary {

inline constexpr int32_t kAllCodes[] = {
    kv::kInsufficientWorkspace, kv::kStructureMismatch, kv::kPredictNotInModel, kv::kPredictInvalid,
    kv::kPredictNotFormed,
    kv::kTooFewSubmodels,
    kDerivDiagSingular, kRowNotStored, kRowOfUnknownForm, kUndefinedStructure,
    kEquationBeyondNeq, kAssemblyListFull, kXfaTooManyFactors, kGinverseListFull, kPivotRowBase,
    kRowWalkFromZero,
    kXxaiNoStructure, kXxaiSetupOverflow, kXxaiShuffleOverflow, kXxaiBlockScratch, kPivotRowOverlap,
    kTwoRowOverlap,
    kFillMissingBase, kAbsorbNoRoomBase, kTakeOutOverlap, kTakeOutNoRoom,
    kModelBase, kCorFailed, kDistanceFailed, kOwnFailed, kDiagSize, kUsFailed, kFaFailed, kSarFailed,
    kXfaFailed, kFaSingularBase, kCholSize, kCholNegative, kAnteBase, kAnteOrder,
    kXfaPartner, kNoSectionParams, kWvSectionBase, kXfaPlace, kNoFreeNodes, kNegativeResidualSS,
    kUserDense, kListAlloc, kNotANumber, kGrowGinv, kGrowCross, kGrowSection, kOverRecords, kOverCross,
    kCrossListCorrupt, kGrowRecord, kLagrangian, kOverLast, kXfaOrder, kNegativeNodes, kWvaList,
    kWvaInverse,
    kScoreTermBase, kScoreCompBase, kScoreRelDim, kScoreRelKind, kScoreArea, kScoreRoom,
    kNoWva, kStopBeforeUpd, kNoModelterm, kNoPra, kNoRie, kNoGiua, kNoGiud, kNoWvr, kNoMetis, kNoEm,
    kNoVcm, kVcmAlloc, kSlvNoDf, kSlvBreakdown, kSlvNotANumber,
    kGlmInvalidData, kGlmHglmFamily, kGlmRowMap, kQuadFamily, kQuadGrouping,
};

struct SharedValue {
  int32_t value;
  int codes;
};

inline constexpr SharedValue kSharedOnPurpose[] = {
    {kTwoRowOverlap, 2},  // 666 and kTakeOutOverlap: two-row kernel and row take-out, never one caller
    {kModelBase, 2},      // 1000 and kFillMissingBase: bases of two offset families
    {kUserDense, 2},      // 9 and kScoreRoom: no room in a dense or a score area, the same advice
    {kOverLast, 2},       // 3000 and kScoreTermBase: a base whose offsets start at 1
};

constexpr int codes_of_value(int32_t v) {
  int n = 0;
  for (const int32_t c : kAllCodes) n += c == v;
  return n;
}

constexpr int codes_allowed(int32_t v) {
  for (const SharedValue& s : kSharedOnPurpose)
    if (s.value == v) return s.codes;
  return 1;
}

// The codes whose value more codes hold than are allowed, and the listed
// values that fewer codes share than listed (a code since renumbered).
constexpr int faults_of_vocabulary() {
  int faults = 0;
  for (const int32_t c : kAllCodes) faults += codes_of_value(c) != codes_allowed(c);
  for (const SharedValue& s : kSharedOnPurpose) faults += codes_of_value(s.value) != s.codes;
  return faults;
}

static_assert(faults_of_vocabulary() == 0,
              "two status codes share a value: number the new one apart, or list the value in kSharedOnPurpose");

}  // namespace vocabulary

}  // namespace fault
