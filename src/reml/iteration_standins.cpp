// Stand-ins for the steps of one REML iteration that this build does not
// have: the update, the
// term names, the prediction rows, the outlier statistics and the
// working-variable file.  Each stores
// the Error "<step> is not available in this build" and returns a status of
// its own, so that an iteration never reports success without them.  The
// other ordering method reports itself missing the same way, and the
// algebraic derivatives for the denominator df clear their request.
#include <string>

#include "foundation/messages.h"
#include "reml/iteration.h"

namespace {

int32_t missing_step(const char* what, int32_t status) {
  zkverror(std::string(what) + " is not available in this build", 3);
  return status;
}

}  // namespace

int32_t zkvupd_standin() { return missing_step("zkvupd", fault::kNoUpd); }

int32_t zkvmetis() {
  zkverror("MeTis routines not available", 3);
  return fault::kNoMetis;
}

void ddf_not_available() {
  zkverror("Algebraic derivatives for the denominator degrees of freedom are not available in "
           "this build",
           1);
}

namespace itrhooks {

std::string modelterm_standin(int32_t, int32_t& status) {
  status = missing_step("modelterm", fault::kNoModelterm);
  return std::string(24, ' ');
}
int32_t zkvpra_standin(ItrArgs&) { return missing_step("zkvpra", fault::kNoPra); }
int32_t zkvrie_standin(ItrArgs&, int32_t&) { return missing_step("zkvrie", fault::kNoRie); }
int32_t zkvgiua_standin(ItrArgs&, int32_t&, double) { return missing_step("zkvgiua", fault::kNoGiua); }
int32_t zkvgiud_standin(ItrArgs&, int32_t&, double) { return missing_step("zkvgiud", fault::kNoGiud); }
int32_t aidwvr_standin(int32_t, int32_t, int32_t) { return missing_step("aidwvr", fault::kNoWvr); }

}  // namespace itrhooks
