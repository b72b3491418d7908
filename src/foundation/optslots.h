// Named slots of the option tables: the integer settings workdp::aiopt and
// the real settings workdp::optvec that the data-line qualifiers fill, and
// the hold numbers workdp::cyhld kept from one cycle of a job to the next.
// Code reaches a slot by its name, never by its bare number.
#pragma once

#include <cstdint>

namespace optslot {

// workdp::aiopt: integer settings of the analysis.
inline constexpr int kBend = 26;        // !BEN bending; 9 until its explanation is printed
inline constexpr int kNest = 28;        // !NEST factor number; the set-up's first equation of the nesting term
inline constexpr int kNestWord = 29;    // 1 for a nesting factor, else the nesting term's third component word
inline constexpr int kNestPosition = 30; // model position of the nesting term
inline constexpr int kLargeModel = 32;  // 15 for a large workspace or test mode, else 0
inline constexpr int kEm = 33;          // !EM / !PX updates
inline constexpr int kWvc = 34;         // !WVC
inline constexpr int kAiLoading = 38;   // !AIL
inline constexpr int kTolerance = 40;   // !TOL, first argument
inline constexpr int kTolerance2 = 41;  // !TOL, second argument
inline constexpr int kOut = 51;         // !OUT
inline constexpr int kThreads = 57;     // !MP thread count; 1 with !SP
inline constexpr int kAiWeights = 58;   // !AIW
// The inverse flags the set-up's close-out settles (the G slot shares !OUT's).
inline constexpr int kRInverse = 50;
inline constexpr int kGInverse = 51;
inline constexpr int kSn = 61;          // !SN
inline constexpr int kWvr = 63;         // !WVR
inline constexpr int kFre = 64;         // !FRE
inline constexpr int kCma = 65;         // !CMA
inline constexpr int kCpm = 66;         // !CPM
inline constexpr int kCam = 67;         // !CAM

// workdp::aiopt as the REML iteration reads and writes it.
inline constexpr int kDetail = 1;        // detail switch and second detail level
inline constexpr int kOrderMethod = 2;   // negative keeps the order; 0..6 ordering; 7+ the other method
inline constexpr int kExtendedAi = 3;    // extended AI matrix: its offset in the workspace
inline constexpr int kOrderCache = 4;    // 1: order cache allowed, log-only step-rule lines
inline constexpr int kItrMode = 5;       // 1..3 end the pass early; 4+ the iterative solver
inline constexpr int kWeights = 8;       // weights vector offset; on return the square roots
inline constexpr int kDfCorrection = 9;  // added to the error degrees of freedom
inline constexpr int kVsfCount = 10;     // count returned by the structure step
inline constexpr int kUserDense = 11;    // offset of a dense block copied into the dense part
inline constexpr int kLogLPrint = 12;    // LogL line and step rule
inline constexpr int kImpute = 13;       // first saved imputation word
inline constexpr int kDenseCopy = 15;    // offset receiving the absorbed dense block
inline constexpr int kTopTaken = 16;     // on return: LX minus the free top
inline constexpr int kTopZero = 17;      // on return: 0
inline constexpr int kZeroWeights = 18;  // on return: non-positive weights
inline constexpr int kUnit = 19;         // output unit of the iteration
inline constexpr int kPredictions = 20;  // prediction values
inline constexpr int kOrderWords = 27;   // words the equation order occupies at the top
inline constexpr int kDenseSize = 28;    // dense-block size for the ordering (with 29, 30)
inline constexpr int kWorkBelow = 31;    // on return: P6 of the work-area layout
inline constexpr int kImpute2 = 35;      // second saved imputation word
inline constexpr int kDdf = 42;          // denominator df by algebraic derivatives
inline constexpr int kDdfAdjust = 44;    // position of the adjustment area (<= 10: none)
inline constexpr int kSlices = 45;       // second slice count of the absorption
inline constexpr int kOrderArg1 = 46;    // passed to the ordering (with 47)
inline constexpr int kOrderArg2 = 47;    // the set-up leaves the integer offset of the free workspace
inline constexpr int kRemovedWv = 48;    // on return: working-variable column removed
inline constexpr int kResCols = 50;      // residual columns per record in the final iteration
inline constexpr int kFinal = 52;        // final iteration
inline constexpr int kGammaCount = 56;   // the set-up leaves the number of variance parameters + 1
inline constexpr int kTestMode = 68;     // test mode
// ... and as the parameter update reads and writes them.
inline constexpr int kScoreSave = 6;     // offset of the update's score save area
inline constexpr int kAiSave = 7;        // offset of the update's AI save area
inline constexpr int kChange = 23;       // on return: the update's change figure
inline constexpr int kAdjusted = 25;     // on return: the update's adjusted count
inline constexpr int kUpdSave = 62;      // save score, parameters and AI for the result files
inline constexpr int kUpdSingular = 36;  // positions whose parameter ends with code S
inline constexpr int kUpdStep = 37;      // 1000 times the effective step size
inline constexpr int kAiInflation = 39;  // XFA loading inflation in percent, -1 off
inline constexpr int kEmCount = 10;      // the update's count of EM-type updates of US blocks

// ... and as the analysis cycle keeps its own figures there.
inline constexpr int kPredictWords = 21;     // words of the prediction values (workin::lenpd)
inline constexpr int kPredictWordsMax = 22;  // their upper bound (workin::mxlenpd)
inline constexpr int kPredictTable = 24;     // words of the prediction variance table (workin::lenprc)
inline constexpr int kNegativePivots = 49;   // negative pivots of the last pass treated as singular
inline constexpr int kLogLFalls = 55;        // successive iterations whose LogL fell
inline constexpr int kGlmDense = 59;         // GLMM margin: dense equations
inline constexpr int kGlmSparse = 60;        // GLMM margin: sparse equations

// workdp::optvec: real settings.
inline constexpr int kArLimit = 7;   // !ARL
inline constexpr int kYss = 8;       // !YSS
inline constexpr int kDfAdjust = 9;  // !ADJ
inline constexpr int kAiValue = 19;  // !AIV
// ... and as the REML iteration keeps its results there.
inline constexpr int kStepCalls = 10;   // step-rule counter at entry
inline constexpr int kStepCalls2 = 11;  // step-rule counter (0 in iteration 1)
inline constexpr int kPrevLogL = 12;    // LogL of the previous iteration
inline constexpr int kLogDetC = 13;     // log|C|
inline constexpr int kLogDetRest = 14;  // the log-determinant terms before log|C|
inline constexpr int kLogLRest = 15;    // the rest of the accumulator
inline constexpr int kYPy = 16;         // absorbed y'Py
inline constexpr int kLogLChange = 18;  // change of LogL against the previous iteration
inline constexpr int kCounted = 20;     // the update's counted parameters

// workdp::cyhld: what a held cycle keeps of the one before.
inline constexpr int kHeld = 1;          // the hold switch in force for this cycle
inline constexpr int kFactors = 2;       // facode::nfact
inline constexpr int kRecords = 3;       // the records retained by the data stage (workin::nobs)
inline constexpr int kKyxz = 4;          // workdp::kyxz
inline constexpr int kLevelLists = 5;    // reord::nfll
inline constexpr int kPedigree = 6;      // workin::nan after the pedigree (2 or more: a pedigree)
inline constexpr int kPedigreeRead = 7;  // cleared when the pedigree has been read
inline constexpr int kHoldSwitch = 20;   // !CYCLE's hold switch (!H / !S)

// kItrMode at 4 or more selects the iterative solver, and the one option
// then carries two settings, as the set-up stores it and as the solver reads
// it: the method in its last digit (4 conjugate gradients, else Gauss-Seidel
// with a relaxation excess of a tenth of the digit) and, when the value is
// above 100, the cycle limit (the value itself, the method's digit and all).
// The option keeps this one-number form because the iteration compares it
// with the pass modes 1..3 and the solver hands back only the method.
namespace solver {
inline constexpr int32_t kDefaultCycles = 12000;  // the limit of an option of at most 100
inline constexpr int32_t kLimitAbove = 100;       // a cycle limit is carried only above this

// The option stored for a method option (!BLUP) and an iteration limit
// (!MAXIT): a limit above 100, rounded down to tens, joins the method.
constexpr int32_t pack(int32_t method_option, int32_t iteration_limit) {
  return iteration_limit > kLimitAbove ? 10 * (iteration_limit / 10) + method_option % 10 : method_option;
}

struct Setting {
  int32_t method = 0;       // the last digit: 4 conjugate gradients, else Gauss-Seidel
  int64_t cycle_limit = 0;  // cycles before the solver stops unconverged
};

constexpr Setting unpack(int32_t option) {
  return {option % 10, option <= kLimitAbove ? int64_t{kDefaultCycles} : int64_t{option}};
}
}  // namespace solver

}  // namespace optslot
