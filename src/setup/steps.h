// The steps of the job set-up, each a function of its own, run in their
// fixed order by aisetup.  Tests drive single steps through this header.
//
// Each step first copies a short description of what it does into
// workch::errtxt, so that the one error exit reports the step that failed.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/views.h"

namespace kv::setup {

// The fields a data record may have (the record buffer smllcm::dvec holds
// one more word).
inline constexpr int32_t kMaxFields = 50000;

// The arguments of aisetup, passed to every step.
struct Args {
  kv::RealView x;    // whole workspace as reals
  kv::IntView xi;    // the same as 32-bit integers
  kv::RealView u;    // from word n/2 + 1
  int64_t n = 0;     // total length
  kv::RealView xk;   // from the set-up base
  kv::IntView xik;
  kv::IntView uk;
  int64_t nk = 0;    // length available from the set-up base
  std::span<char> labels;
  int32_t one = 1;
};

// How a step ends.
enum class Step {
  next,         // go on with the next step
  error_exit,   // the one error exit
  no_analysis,  // return at once; workin::ifault (-1) says no analysis runs
};

// Before the first step: the cross-validation key block of an earlier cycle
// is moved down to the set-up base, and the debug line.
void entry_adjustments(Args& a);

// The steps, in the order the set-up runs them.
Step data_line_qualifiers(Args& a);     // the qualifiers of the data file
Step data_file(Args& a);                // the data file (only when no data are held)
Step xml_cycle_header(Args& a);         // the cycle's opening in the XML report
Step seed_line(Args& a);                // the seed line of imputation
Step response_line(Args& a);            // the response line: responses, distribution, link
Step linear_model(Args& a);             // the terms of the linear model
Step data_records(Args& a);             // the records (only when no data are held)
Step data_plots(Args& a);               // the data plots once the records are read
Step data_summary(Args& a);             // the model terms with the data summary
Step variance_header(Args& a);          // the variance header: sections and G structures
Step design_matrices(Args& a);          // the design matrices of the terms
Step quadrature_nesting_em(Args& a);    // quadrature, nesting and the EM notice
Step packing_start_values(Args& a);     // the design packed, and the start values
Step r_structures(Args& a);             // the table layout and the R structures
Step g_structures(Args& a);             // the G structures
Step structure_closeout(Args& a);       // the structures checked and closed
Step analysis_areas(Args& a);           // the work areas of the analysis
// The lowest first word of the analysis areas (istar8): the iteration's
// work area ends just below it, and an equation order kept for the
// iteration lies below that end.
int64_t analysis_areas_bottom();
// Lays the areas out again when the final directives added parameters.
Step analysis_areas_for_added_parameters(Args& a);
Step final_directives(Args& a);         // the directives after the model

// The error exit: the error report, the stored messages to the listing and
// the screen, workin::redo 0, workin::ifault -1, and the cycle marked failed.
void error_exit(Args& a);

// The end after the last step: the code the steps left, or -1 / the error
// exit when the available length has reached the total length.
void normal_end(Args& a);

}  // namespace kv::setup
