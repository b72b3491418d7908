// Steps of the set-up that this build does not have yet.  Each says so and
// fails the set-up, so that a job reaching it ends with the error report and
// a non-zero exit status, never as a success.  The first one reached passes
// over the rest of the job, so that the job driver still finds the next
// !JOB line.
#include <string>
#include <string_view>

#include "jobparse/gtline.h"
#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workin.h"
#include "setup/steps.h"

namespace kv::setup {
namespace {

Step not_in_this_build(std::string_view what) {
  workch::errtxt = std::string(what) + " is not available in this build";
  // The lines are consumed unread: blank each, so none is reported as
  // holding an unrecognised qualifier.
  do {
    alphacommon::line.clear();
    facode::actuallineln = 0;
  } while (gtline(workin::infile) == 0);
  return Step::error_exit;
}

}  // namespace

Step linear_model(Args&) { return not_in_this_build("Reading the linear model"); }
Step data_records(Args&) { return not_in_this_build("Reading the data records"); }
Step data_summary(Args&) { return not_in_this_build("The data summary and model checks"); }
Step variance_header(Args&) { return not_in_this_build("Reading the variance header"); }
Step design_matrices(Args&) { return not_in_this_build("Forming the design matrices"); }
Step quadrature_nesting_em(Args&) { return not_in_this_build("Quadrature, nesting and EM set-up"); }
Step packing_start_values(Args&) { return not_in_this_build("Packing the design and starting values"); }
Step r_structures(Args&) { return not_in_this_build("Setting up the R structures"); }
Step structure_closeout(Args&) { return not_in_this_build("Completing the structure table"); }

}  // namespace kv::setup
