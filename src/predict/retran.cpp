// UNFINISHED: placeholder bodies.
#include "predict/retran.h"

namespace kv::predict {

Retransformed retran(int32_t, double eta, double, double, double) { return {eta, 0.0, 0.0, false}; }
std::string_view retran_label(int32_t) { return ""; }
std::string power_heading(char, double, double) { return ""; }
void mmaptp(kv::RealView, int32_t, int32_t&, std::string_view, int32_t) {}
void mmquad(kv::RealView, int32_t, int32_t, int32_t& found, int32_t&, std::string_view, int32_t) { found = 0; }

}  // namespace kv::predict
