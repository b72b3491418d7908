// The analysis driver: one analysis cycle of a job.  The set-up of the
// analysis (threads, work areas, prediction design, denominator-df method,
// workspace check, GLMM margin, analysis of deviance, weight order,
// imputation stores), the REML iteration loop with its convergence rule,
// retry with reduced updates, abort path and stop files, and the post-fit
// phases in their fixed order.
//
// Before: the job set-up has filled the model, data and structure tables and
// left workin::ifault at 0 or 1.  After: the report and result files of the
// cycle; workch::errtxt the status text; result 1 when the cycle could not
// run (workin::ifault says why), or facode::memory > 0 asking the driver to
// run the job again with a larger workspace.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analysis/cycle_links.h"
#include "analysis/iteration_pass.h"
#include "foundation/views.h"

int32_t aiwork(kv::RealView x, kv::IntView xi, kv::RealView u, int64_t n, kv::RealView xk,
               kv::IntView xik, kv::IntView uk, int64_t nk, std::span<char> labels, int32_t one);

namespace kv::analysis {

class AnalysisCycle {
 public:
  AnalysisCycle(const CycleArgs& a, IterationPass& pass) : a_(a), pass_(pass) {}

  // The whole cycle: 0 or 1 as aiwork.
  int32_t run();

  // The three parts in order (tests drive them one by one).
  enum class Go { on, result0, result1 };
  Go setup();
  // The iteration loop with the end of the iterations; on: the post-fit
  // phases follow.
  Go iterate();
  // The end of a fit whose LogL is not a finite number: result1.
  Go loglik_not_finite();
  // 0 or 1.
  int32_t postfit();

  // Records shared by the parts.
  void xmlitrn();
  void xmlic();
  void snprof();
  void sortwts(kv::RealView src, kv::RealView dst, kv::IntView perm) const;

  // The cycle's state.
  double base = 0.0;         // LogL base (a multiple of 10000)
  // Imputation: each submodel's own LogL base, and the submodel whose base
  // is in `base`.
  std::vector<double> submodel_base;
  int32_t base_submodel = 0;
  double best = -1e62;       // best absolute LogL seen
  double s_prev = 1e-22;     // the convergence rule's remembered sum
  bool aborted = false;      // the abort flag
  int32_t xml_records = 0;   // Iteration records written in this cycle
  double bic = 0.0;
  int32_t npar = 0;          // parameter count of the information criteria
  double retry_factor = 1.0; // the last reduction factor of a retry
  int32_t pass_counter = 0;  // GLM passes left under one iteration number
  int32_t last_listed = 0;   // last parameter on the iteration lines
  int32_t ddf_method = 0;    // denominator-df method chosen by the set-up
  int64_t ddf_area = 0;      // first word of the derivative matrices (0: none reserved)
  bool predicting = false;   // predictions switched on in the final iteration
  bool predict_design_ok = false;
  int64_t pred_guard = 0;    // word below the prediction values (-123.987)
  double driver_seconds = 0.0;  // the driver's own steps and the post-fit phases
  double setup_seconds = 0.0;   // of which the set-up of the analysis
  double postfit_seconds = 0.0; // and the post-fit phases

 private:
  // Set-up steps.
  Go threads_and_areas();
  void ddf_rule();
  void prediction_design();
  Go workspace_check();
  // One pass; returns whether the loop goes on.
  enum class Next { pass, retry, end_report, end_plain, result0, result1 };
  Next one_pass();
  Next after_pass();
  Next retry();
  Next abort_path();
  Next singular_abort();
  Next convergence();
  Next stop_files(bool during_retry, bool fault_pending);
  void end_of_iterations();
  bool refit_for_deviance();
  // Equations of the terms an analysis of deviance leaves out of this fit.
  int32_t deviance_left_out() const;
  void deviance_table() const;
  void iteration_line(bool listing_only, int dfwidth);
  void write_params(int32_t unit, std::string head, kv::RealView v, int32_t from, int32_t to,
                    int32_t indent) const;
  void convergence_failed_text();
  // Post-fit phases.
  void cycle_line();
  void information_criteria();
  void inverse_outputs();
  void wald_tests();
  void residual_file();
  double scale_of_outputs() const;
  void close_convergence();
  // The parameters whose last changes alternate in sign while the last is
  // over 1% of the value, when the LogL rule ends the iterations.
  void still_moving_notice();

  CycleArgs a_;
  IterationPass& pass_;
  bool code11_ = false;
  // The variance parameters after each of the last three updates, oldest
  // first (still_moving_notice).
  std::vector<std::vector<double>> recent_;
  bool repeat_ = false;       // the next pass keeps the iteration number
  bool singular_abort_ = false;  // ended for AI singularities without !AISING
  bool prediction_unbuilt_ = false;  // the prediction design is not in this build
  int32_t nedf_prev_ = 0;
  int32_t maxit_start_ = 0;   // !MAXIT as the loop found it, for each refit
  bool deviance_fit_start_ = false;  // the next pass is the first of a deviance refit
  // Analysis of deviance: one fit per released term, in the order fitted;
  // `term` is the term released after the fit (0 after the full model).
  struct DevianceFit {
    int32_t term = 0;
    double deviance = 0.0;
    int32_t nedf = 0;
  };
  std::vector<DevianceFit> deviance_fits_;
  // The Wald tables handed to the report.
  std::vector<double> ftable_;
  std::vector<int32_t> margin_;
  ReportTables tables_;
};

// The times of the last cycle that aiwork ran (the benchmark reads them):
// seconds inside the iteration and in the cycle's own work.
struct CycleTimes {
  int32_t iterations = 0;      // the last iteration number
  double iteration = 0.0;      // inside zkvitr
  double setup = 0.0;          // the set-up of the analysis
  double loop = 0.0;           // the loop's own steps around the iteration
  double postfit = 0.0;        // the post-fit phases
};
inline CycleTimes last_cycle_times;

// Test hook: the stop files are looked for in this folder ("" the working folder).
inline std::string stop_folder;

}  // namespace kv::analysis
