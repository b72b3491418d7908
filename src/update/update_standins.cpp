// Stand-ins for the parts of the parameter update that this build does not
// have: the EM (and PX-EM) update of an unstructured block that a Newton step
// would leave without a positive-definite form, and the VCM constraint
// models.  Each stores the Error "<what> is not available in this build" and
// returns a status of its own, which ends the update and the iteration, so
// that a fit never goes on with values these steps should have set.
#include <string>

#include "foundation/faultcodes.h"
#include "foundation/messages.h"
#include "update/zkvupd.h"

int32_t zkvemu_standin(UpdArgs&, int32_t, int32_t) {
  zkverror("EM update of US structures is not available in this build", 3);
  return fault::kNoEm;
}

int32_t vcmcs_standin(UpdArgs&, int32_t) {
  zkverror("VCM constraint models are not available in this build", 3);
  return fault::kNoVcm;
}
