// UNFINISHED: placeholder bodies.
#include "predict/sed.h"

namespace kv::predict {

FormSed formsed(int32_t decimals) { return decimals % 2 == 0 ? FormSed{18, 9} : FormSed{15, 6}; }
void zkvsed(SedArgs&) {}

}  // namespace kv::predict
