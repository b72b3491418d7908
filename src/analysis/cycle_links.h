// The routines of other parts of the system that one analysis cycle calls:
// the report of the fit, the parameter history, the inverse-matrix, leverage
// and score outputs, the restart files, and the work of later parts (GLM
// working variates, imputation passes, Wald F tests, predictions, residual
// diagnostics, genomic relationship matrices, OWN structures, !CALC).
//
// Each is reached through one pointer of `links`, so that the routine of its
// own part can be put in place at start-up and tests can put recorders there.
// The pointers start at stand-ins (cycle_links.cpp).  A stand-in is never
// silent: it says what is not in this build; where the fit or its results
// cannot be right without it, it returns 1 and the cycle ends with result 1
// and that text.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/text.h"
#include "foundation/views.h"

struct InverseRows;

namespace kv::analysis {

// The ten arguments of the analysis driver, handed on unchanged.
struct CycleArgs {
  kv::RealView x;     // the whole workspace
  kv::IntView xi;
  kv::RealView u;
  int64_t n = 0;
  kv::RealView xk;    // the workspace above the blocks (offsets count from here)
  kv::IntView xik;
  kv::IntView uk;
  int64_t nk = 0;     // words available to the analysis (L)
  std::span<char> labels;
  int32_t one = 1;
};

// The parameter history of one pass (record mode 0, print mode > 0, regress
// mode < 0); `result` receives the reduction factor of a regress.
struct KeepgmCall {
  kv::RealView prvgam;   // values used in the iteration
  kv::RealView gammas;   // updated values (in/out)
  int32_t n = 0;         // workin::ngamma
  int32_t nit = 0;
  double loglik = 0.0;
  int32_t change = 0;
  int32_t step = 0;      // optslot::kUpdStep: the step size in thousandths
  int32_t nadj = 0;
  int32_t mode = 0;
  int32_t unit = 0;      // stream of the regress-mode lines
};

// The tables of the Wald tests that the report reads: per model term the
// F-con, F-inc and two DenDF columns (nfactp x 4, column by column), the
// margin codes, the offset of the DenDF pairs in the workspace; and the
// identifier offset workin::idbase + workin::nan.
struct ReportTables {
  kv::RealView ftable;
  kv::IntView margin;
  int64_t ddf_offset = 0;  // the DDF area: the derivative slots, then the pairs over its start
  int64_t idnan = 0;
  // One more REML iteration at the current parameters (the Wald tests'
  // numerical derivatives): whole, or ending before the parameter update.
  std::function<void(bool whole)> rerun;
};

struct CycleLinks {
  // The error text of a fault code (the job driver's seterrtxt).
  void (*seterrtxt)(int32_t code, kv::Text<120>& text);
  // The report of the fit and its result files.  1 when the report could
  // not be written.
  int32_t (*aidrpt)(const CycleArgs& a, const ReportTables& t);
  // The parameter history.  0 or 1 (failed).
  int32_t (*keepgm)(const CycleArgs& a, KeepgmCall& c, double& result);
  // Equation ranges of the model terms (for the matrix exports).
  int32_t (*camat)(const CycleArgs& a);
  // The .cii part of the inverse for term position sel (1: all sparse
  // equations) on scale.
  int32_t (*aircinv)(const CycleArgs& a, int32_t sel, double scale);
  // Leverages (and fitted values) of the records on scale.
  int32_t (*airhat)(const CycleArgs& a, double scale);
  // The .sco and .aim files.
  int32_t (*prscore)(const CycleArgs& a);
  // The .rsv restart file (1: failed) and the .tsv table (mode 3).
  int32_t (*aidcon)(const CycleArgs& a);
  int32_t (*tsvio)(const CycleArgs& a, int32_t mode);

  // Later parts of the system.
  int32_t (*glm_working_variates)(const CycleArgs& a);  // GLM / GLMM working variates and weights
  int32_t (*impute_step)(const CycleArgs& a, int32_t stage);  // imputation: 1 responses, 2 accumulate, 3 store pass, 4 summaries
  int32_t (*docalc)(const CycleArgs& a);                // !CALC values
  int32_t (*aidown)(const CycleArgs& a, int32_t structure);  // OWN structure s
  int32_t (*gblupgiv)(const CycleArgs& a);              // genomic relationship matrix
  int32_t (*gblupeffects)(const CycleArgs& a);          // marker effects and weights
  // Wald F with denominator df or conditional tests into t; details on
  // stream `unit` (8: the .aov file, 11: the .res file).
  int32_t (*zkvaovcalc)(const CycleArgs& a, ReportTables& t, int32_t unit);
  int32_t (*zkvprd)(const CycleArgs& a, int64_t space); // prediction design
  // Prediction tables, with the Wald tests' table for the denominator df.
  int32_t (*zkvprr)(const CycleArgs& a, const ReportTables& t);
  int32_t (*residual_diagnostics)(const CycleArgs& a);  // residual analyses of the sections
  int32_t (*crossvalc)(const CycleArgs& a);             // k-fold cross-validation summary
  // One data record into buf (element j + 1 the data column j); 1 on failure.
  int32_t (*rstore)(const CycleArgs& a, int32_t record, kv::RealView buf);
};

CycleLinks cycle_standins();
// Points the report, history and parameter-file links at their routines
// (cycle_wiring.cpp); cycle_standins() calls it.
void wire_cycle_links(CycleLinks& s);
// The marker effects after an iteration, and the report's marker entries
// pointed at this cycle's fit (marker_wiring.cpp).
int32_t marker_effects_in_cycle(const CycleArgs& c);
void wire_marker_report(const CycleArgs& c);
// The prediction design with the PCODE limit (predict_wiring.cpp).
int32_t wired_zkvprd(const CycleArgs& c, int64_t limit);
// The PCODE table, the prediction vector and the variance profile in the
// cycle's prediction area, and the prediction report on them
// (predict_wiring.cpp).
struct PredictionArea {
  kv::IntView pcode;
  kv::RealView pvec;
  kv::RealView profile;
};
PredictionArea prediction_area(const CycleArgs& c);
int32_t wired_zkvprr(const CycleArgs& c, const ReportTables& t);
// The association the prediction design hands back, kept for the report of
// the same cycle as the report reads it (64-bit entries): 8, n1, n2, three
// lists of 8 slots (base factor records, base equations, numbers of
// levels), then the nesting code of equations 1..neq (nest[e]; nest[0] is
// not read).  Cleared when the design runs again.
void keep_association(int32_t n1, int32_t n2, std::span<const int32_t> records, std::span<const int32_t> bases,
                      std::span<const int32_t> levels, std::span<const int64_t> nest, int32_t neq);
void clear_association();
kv::Int64View kept_association();
// The inputs of the prediction report besides the prediction area: the
// Wald-test table and its count (positive when the denominator df were
// formed), the per-term marker and submodel lists, the
// transformation-offset list and the association block.
struct ReportInputs {
  kv::RealView wald;
  int32_t wald_count = 0;
  kv::IntView markers;
  kv::IntView submodels;
  kv::RealView offsets;
  kv::Int64View assoc;
};
ReportInputs report_inputs(const CycleArgs& c, const ReportTables& t);
// The inverse coefficient matrix the last pass left (cycle_wiring.cpp);
// false when no pass has left one.
bool stored_inverse_rows(const CycleArgs& c, InverseRows& r);
// The imputation steps (imputation_wiring.cpp).
int32_t wired_impute_step(const CycleArgs& c, int32_t stage);
inline CycleLinks links = cycle_standins();

// The text a stand-in gives: "<what> is not in this build".
std::string not_in_build(std::string_view what);

}  // namespace kv::analysis
