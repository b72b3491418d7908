// Working values of the present record during GLMM fitting; written and read
// only by the GLMM code of the analysis.
#pragma once

#include <cstdint>

namespace glmmcm {

inline double mu = 0.0;      // fitted mean
inline double dmudy = 0.0;   // derivative of the mean
inline double wt = 0.0;      // working weight
inline double yobs = 0.0;    // observed response
inline double ybmin = 0.0;
inline double prevybar = 0.0;
inline double smin = 0.0;
inline double smax = 0.0;
inline int32_t nmin = 0;
inline int32_t nmax = 0;
inline int32_t ir = 0;
inline int32_t passes = 0;   // GLM record passes of the present analysis cycle

}  // namespace glmmcm
