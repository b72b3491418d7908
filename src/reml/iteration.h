// One REML iteration: the structure matrices of the current parameters,
// the assembly, ordering and absorption of the mixed-model equations, the
// solutions, log|C|, y'Py, the error degrees of freedom and the REML
// log-likelihood, then the working variables, AI matrix, scores and update.
//
// Before: the job set-up has laid the model out in the workspace (design
// rows, term, structure, section and parameter tables, relationship
// records) and the caller keeps W, the order work array and the factor row
// pointers from one call to the next.  After: the results in the argument
// struct, the option table copied back, the equation order and factor
// layout kept in W for the next call, the grown lists of ecode.
//
// The REML scores and the update run within the pass.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/blocks/kvr_constants.h"
#include "foundation/faultcodes.h"
#include "foundation/kvconst.h"
#include "foundation/records.h"
#include "foundation/units.h"
#include "foundation/views.h"
#include "mme/resrows.h"
#include "reml/ciquad.h"
#include "reml/wvkernels.h"

class AsmPattern;
struct RscoreKeep;

// Statuses: foundation/faultcodes.h (the iteration's own and the stand-ins').

// Wall-clock seconds of the phases of one call (the benchmark reads them).
struct ItrTimes {
  double structures = 0.0, assembly = 0.0, ordering = 0.0, factorisation = 0.0, rest = 0.0;
  // The G update list with the working variables, the AI absorption, the
  // sparse inverse.
  double working = 0.0, aiabsorb = 0.0, inverse = 0.0;
  // The parameter update.
  double update = 0.0;
  // The G and R scores.
  double scores = 0.0;
  // The outlier statistics' quadratic forms over the sparse inverse.
  double later = 0.0;
};

// What the outlier statistics of the final iteration read of the pass
// besides the arguments: the factored equations (1/pivot by position in
// fac.d), the elimination order (group code by equation, negative:
// dropped; equation by position), the structure rows and the weight offset
// that the residual rows take.  Valid only during those calls.  Quadratic
// forms whose elements lie on the factor's pattern may be left in `later`
// (when set): the pass applies them over the sparse inverse (AI matrix).
// The prediction rows read the same (with `codes`) during their call.
struct ItrFactor {
  FactorView fac;
  kv::PairView order;
  StructRows rows;
  int64_t weight_offset = 0;
  CiQuadratics* later = nullptr;
  // The sub-model code of each equation (second integers, equation order);
  // set around the prediction rows' call.
  kv::PairView codes;
};

// The arguments of one iteration, in named parts: the equations, the
// terms, the structures, the variance parameters and the results, then the
// work area and the options.

// The equations and the design rows they are built from.
struct ItrEquations {
  int32_t neq = 0;                 // NEQ: equations (1 the response)
  int32_t nrow = 0;                // NROW: data records
  int32_t neqd = 1;                // in/out: NEQD, the dense equations (1 when below 2)
  kv::RealView coef;               // design-row coefficients (records key into them)
  kv::IntView eqn;                 // design-row equation numbers, beside coef
  kv::Int64View key;               // position before each record's pairs
  double missing = kv::kMissing;   // the value that marks a missing response
  // Order work array (2 NEQ + 1: element 1 the validity flag of the
  // symbolic structure, then its row starts), kept by the caller.
  kv::Int64View ordwork;
  kv::Int64View rowptr;            // factor row pointers (NEQ + 1: the last the factor start), kept by the caller
};

// The model terms.
struct ItrTerms {
  int32_t nfactp = 0;    // terms
  kv::IntView rlevel;    // equations per term
  kv::IntView tyfact;    // structure code per term
  kv::IntView submds;    // in/out: sub-model code per term
  int32_t submod = 0;    // the current sub-model
  kv::IntView termsect;  // residual section of each term (below 1: all)
  kv::IntView levels;    // level count of each simple term
  kv::IntView noeff;     // out: effects per term (the absorption's counts)
  kv::RealView yssqu;    // out: sums of squares per term
};

// The residual sections, the relationship records and the structures.
struct ItrStructures {
  int32_t nspat = 1;     // components per residual section
  int32_t nsect = 1;     // residual sections
  kv::IntView sections;  // three integers per section (records, residual parameter, first structure)
  int32_t ntr = 1;       // traits
  int32_t necode = 0;    // in/out: missing-value patterns
  int32_t nainv = 0;     // relationship records
  kv::ExtRecord::Table* lcainv = &kvr_constants::lcainv;  // the relationship records
  // The workspace where the positions of the external-matrix records count
  // (the whole workspace, below x when the cycle works above the blocks of
  // the job's file lines); empty: x and xi of the arguments.
  kv::RealView recx;
  kv::IntView recxi;                         // recx as 32-bit integers
  int32_t nstruc = 0;                        // structure components
  kv::IntView struc;                         // the structure table, lstruc integers per component
  int32_t lstruc = kv::StructEntry::kWords;  // integers per structure entry
  kv::Int64View phandles;                    // six words per parameter (driver array)
  kv::Int64View chandles;                    // six words per structure (driver array)
};

// The variance parameters and what their update takes besides.
struct ItrParameters {
  int32_t ngamma = 0;     // parameters
  kv::RealView gammas;    // in/out: values
  kv::RealView prvgam;    // out: the values this pass used
  kv::IntView tgamma;     // in/out: type codes
  kv::IntView rgmstr;     // in/out: constraint codes
  double stepsz = 1.0;    // in/out: step size
  // Equated parameters and constraint models: equating codes, the
  // constraint table (leading dimension ngamma; empty views: no parameter
  // is equated) and its columns before the VCM block.
  kv::IntView geq;
  kv::RealView gmcon;
  int32_t ngmcon = 0;
  kv::RealView bound;     // lower bounds of type-8 parameters
  int32_t slow = 0;       // slow-update count
  int32_t count_offset = 0;  // count offset of the update's counted-parameter figure
  kv::IntView pcode;      // passed through to the update's EM step
  kv::RealView xbvrb;     // passed through to the update's EM step
};

// What the pass leaves.
struct ItrResults {
  double loglik = 0.0;  // out: REML log-likelihood (the accumulator during the pass)
  kv::RealView sol;     // out: solutions by equation (NEQ)
  kv::RealView pev;     // out: 1/pivot by position after the absorption
  kv::RealView res;     // out: residuals
  double sigma2 = 1.0;  // in: the last iteration's scale; out: this one's
  // out: the scale at the parameters the update left (sigma2 moved with them);
  // left as it came in by a pass that ends before the update
  double sigma2next = kv::kMissing;
  int32_t nedf = 0;     // out: error degrees of freedom
  kv::RealView ai;      // out: AI matrix (packed)
  int32_t nwv = 0;      // out: working variables
  int32_t nsing = 0;    // out: singularities
  double xdxdet = 0.0;  // out: log|C|
  int32_t scale_col = 0;  // out: the scale parameter's working variable
  // out, when bound (NGAMMA words): the parameter of each working variable
  // (row of the AI matrix) as this pass numbered them, before the update
  // took any out, 0 after the last.  Parameters that reach 0 later in the
  // pass (a term dropped as negligible) keep their rows in that matrix.
  kv::IntView wvpar;
  double wtsum = 0.0;     // out: the sum of the weights
  // When the symbolic layout ran out of nodes (status 1368) after the rows
  // were ordered: the work area LX, in words, that holds the layout and the
  // working variables' room below the factor (0 otherwise).  A larger area
  // can give another order, so this is the figure for this order.
  int64_t lx_needed = 0;
};

struct ItrArgs {
  ItrEquations eqs;       // the equations and design rows
  ItrTerms terms;         // the model terms
  ItrStructures structs;  // residual sections, relationship records, structures
  ItrParameters params;   // the variance parameters
  ItrResults results;     // what the pass leaves
  // The workspace.
  kv::RealView x;       // the workspace as reals (weights, relationship values)
  kv::IntView xi;       // the same as 32-bit integers
  int64_t lxbase = 1;   // position of W in x
  int64_t lx = 0;       // LX: words of the work area W
  kv::RealView w;       // W, LX reals
  kv::Int64View w64;    // the same words as 64-bit integers
  // Iteration, options.
  int32_t nit = 1;       // iteration number
  kv::Int64View aiopt;   // 80 option slots, copied in and back
  kv::RealView optvec;   // 20 real option slots
  kv::Int64View ladr;    // element 1: last free word of the layout
  int32_t ifault = 0;    // out: status
  // A term position put back into the model since the last pass (the
  // analysis of deviance), 0 none: the equations that earlier passes found
  // singular while it was left out are the term's again.
  int32_t released = 0;
  // The kept pattern of the residual cross-products (mme/asmpattern.h),
  // owned by the caller from one pass to the next, with the sums of the
  // sections where a later pass whose sections read the same may put them
  // back; null: every assembly inserts element by element.
  AsmPattern* pattern = nullptr;
  // The R scores' entries of the design kept from one pass to the next
  // (reml/rscores.h), owned by the caller; null: formed in every pass.
  RscoreKeep* rscore_keep = nullptr;
  // The places of the factor's entries in Ci's rows kept from one pass to
  // the next (reml/wvkernels.h), owned by the caller; null: found in every
  // pass.
  WviKeep* wvi_keep = nullptr;
  // Above 0: the pass ends before the update of the parameters
  // with this status, the AI matrix and the scores as the pass formed them
  // (the reruns of the denominator df, and tests that read them).
  int32_t stop_before_update = 0;
  ItrTimes* times = nullptr;  // when set, the phases' seconds are added
  const ItrFactor* factor = nullptr;  // set by the pass around the outlier calls
};

// One pass (with the restart after a Lagrangian count).  Status in
// a.ifault; the option table is copied back except after status 2990.
void zkvitr(ItrArgs& a);

// The AI rows of a pass, for the iteration and for those that read its AI
// matrix afterwards (the report).
namespace itrmap {
// The scale parameter found among the term parameters: in a model of
// several sections, the first unconstrained term parameter (type 0) whose
// value is 0; 0 when there is none (the first section's residual
// parameter scales the model then).
int32_t term_scale_parameter(kv::RealView gammas, kv::IntView tgamma, int32_t ngamma, int32_t nfactp,
                             int32_t nsect);
// Parameter k has AI row row(k) (0: not estimated), row r belongs to
// parameter par(r) (0 past the last row); returns the number of rows.  A
// parameter is estimated unless it is missing or a zero term parameter;
// the scale parameter always is.
int32_t ai_rows(kv::RealView gammas, int32_t ngamma, int32_t nfactp, int32_t scale_par, double missing,
                kv::IntView row, kv::IntView par);
// Row c leaves the maps of ai_rows (n rows): its parameter is no longer
// estimated and the later rows move up one place.  The update does this for
// a zero term parameter that served as the scale (optslot::kRemovedWv names
// the row afterwards), so that the maps follow the AI matrix it leaves.
void drop_row(int32_t c, int32_t ngamma, int32_t n, kv::IntView row, kv::IntView par);
}  // namespace itrmap

namespace zkvitr_detail {
// Under the detail switch: the row of the AI triangle that belongs to
// column c (columns 1..c of row c and column c of the rows below it).
void showycol(kv::RealView ai, int32_t c, int32_t nwv, int32_t unit);
// After the update of a completed final iteration (final_slot, the option
// optslot::kFinal, at least 1): with out_slot (optslot::kOut) at least 2
// and no structures, the
// random-effect outlier statistics through itrhooks::zkvgiud on `scale`.
// Returns its status (0 when it does not run).
int32_t outliers_without_structures(ItrArgs& a, int64_t final_slot, int32_t& out_slot,
                                    double scale);
}  // namespace zkvitr_detail

// ---------------------------------------------------------------------------
// Subsystems of other parts of the program that the iteration calls through
// replaceable pointers; the defaults of the term names and the prediction
// rows (iteration_standins.cpp) store the Error "<name> is not available in
// this build" and return a status of their own.
namespace itrhooks {

// The name of model term t (24 characters, blank-padded); status out.
using ModeltermFn = std::string (*)(int32_t t, int32_t& status);
// Prediction rows: 0 or a status.
using StepFn = int32_t (*)(ItrArgs& a);
// The outlier statistics of the final iteration: 0 or a status (the
// residual routine may also leave one in a.ifault).  `sw` is the pass's
// own option slot (50 for the residuals, 51 for the random effects), which
// the routine may change; the random-effect routines take the residual
// scale (1 when the residual parameter is fixed).
using RieFn = int32_t (*)(ItrArgs& a, int32_t& sw);
using GiuFn = int32_t (*)(ItrArgs& a, int32_t& sw, double scale);
// The working-variable file of one block (first..last rows).
using WvrFn = int32_t (*)(int32_t flag, int32_t first, int32_t last);

std::string modelterm_standin(int32_t t, int32_t& status);
int32_t zkvpra_standin(ItrArgs& a);

inline ModeltermFn modelterm = &modelterm_standin;
inline StepFn zkvpra = &zkvpra_standin;
// The outlier statistics and the working-variable file belong to the
// analysis and the report: the start-up connects them.  A call that finds
// one unconnected stores an Error and ends the pass with its status.
inline RieFn zkvrie = nullptr;
inline GiuFn zkvgiua = nullptr;
inline GiuFn zkvgiud = nullptr;
inline WvrFn aidwvr = nullptr;

}  // namespace itrhooks

// Not in this build (iteration_standins.cpp).
// The other ordering method: "MeTis routines not available" as an Error
// and a status instead of stopping the run.
int32_t zkvmetis();
