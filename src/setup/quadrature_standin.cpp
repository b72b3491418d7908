// Stand-in for the quadrature set-up, for a build that does not have it.
#include "setup/quadrature_standin.h"

#include "foundation/messages.h"

namespace kv::setup::links {

int32_t quinit_standin(Args&) {
  zkverror("Gaussian quadrature is not available in this build", errlev::kError);
  return 1;
}

}  // namespace kv::setup::links
