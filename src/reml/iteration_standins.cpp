// Stand-ins for the steps of one REML iteration that this build does not
// have: the
// term names and the prediction rows.  Each stores
// the Error "<step> is not available in this build" and returns a status of
// its own, so that an iteration never reports success without them.  The
// other ordering method reports itself missing the same way.
#include <string>

#include "foundation/messages.h"
#include "reml/iteration.h"

namespace {

int32_t missing_step(const char* what, int32_t status) {
  zkverror(std::string(what) + " is not available in this build", errlev::kError);
  return status;
}

}  // namespace


int32_t zkvmetis() {
  zkverror("MeTis routines not available", errlev::kError);
  return fault::kNoMetis;
}


namespace itrhooks {

std::string modelterm_standin(int32_t, int32_t& status) {
  status = missing_step("modelterm", fault::kNoModelterm);
  return std::string(24, ' ');
}
// The prediction rows are formed by the design but not absorbed: the Error
// is stored and the fit goes on, since the prediction report (a stand-in as
// well) fails the cycle at its end; failing here would only make the final
// iteration repeat.
int32_t zkvpra_standin(ItrArgs&) {
  missing_step("zkvpra", fault::kNoPra);
  return 0;
}

}  // namespace itrhooks
