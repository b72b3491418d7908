// UNFINISHED: placeholder bodies; the absorption follows.
#include "predict/absorb.h"

namespace kv::predict {

int32_t zkvpra(PraArgs& a) {
  a.status = kPredictNoRoom;
  return a.status;
}
void zkvprv(NodeList&, int32_t&, int32_t&, int32_t, int32_t, double, kv::RealView, kv::IntView, int32_t) {}
int32_t zkvprv21(NodeList&, kv::Int64View, int32_t, double, kv::RealView, kv::IntView, int32_t, int32_t) {
  return 1;
}
int32_t zkvprb(NodeList&, int32_t&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, kv::RealView,
               int32_t) {
  return 1;
}

}  // namespace kv::predict
