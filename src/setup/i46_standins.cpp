// Stand-ins for the PREDICT, "TP" and TABULATE statement readers and the
// quadrature set-up, for a build that does not have them.
#include "setup/i46_standins.h"

#include <string>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/messages.h"

namespace kv::setup::links {
namespace {

int32_t consume(std::string_view keyword) {
  zkverror(std::string(keyword) + " statements are not available in this build", 2);
  alphacommon::line.clear();
  facode::actuallineln = 0;
  return 0;
}

}  // namespace

int32_t predict_standin(Args&) { return consume("PREDICT"); }
int32_t tp_standin(Args&) { return consume("TP"); }
int32_t tabulate_standin(Args&) { return consume("TABULATE"); }

int32_t quinit_standin(Args&) {
  zkverror("Gaussian quadrature is not available in this build", 3);
  return 1;
}

}  // namespace kv::setup::links
