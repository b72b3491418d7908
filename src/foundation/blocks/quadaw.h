// Gauss-Hermite rules for the standard normal density, used by GLMM
// quadrature: positions 1-10 the 10-point rule, 11-30 the 20-point rule.
// Stored to the digits shown; the weights sum to 1 to those digits.
#pragma once

#include "foundation/views.h"

namespace quadaw {

// Abscissae.
inline const kv::Fixed1<double, 30> qua{{
    -4.85946, -3.58182, -2.48432, -1.46599, -0.48493,
    0.48493, 1.46599, 2.48432, 3.58182, 4.85946,
    -7.6190485, -6.5105902, -5.5787388, -4.7345813, -3.9439674,
    -3.1890148, -2.4586636, -1.7452473, -1.0429453, -0.3469642,
    0.3469642, 1.0429453, 1.7452473, 2.4586636, 3.1890148,
    3.9439674, 4.7345813, 5.5787388, 6.5105902, 7.6190485}};

// Weights, in the same positions.
inline const kv::Fixed1<double, 30> quw{{
    4.3106e-06, 0.00075805, 0.019111, 0.13548, 0.34464,
    0.34464, 0.13548, 0.019111, 0.00075805, 4.3106e-06,
    1.257801e-13, 2.482062e-10, 6.12749e-08, 4.402121e-06, 0.0001288268,
    0.001830103, 0.01399784, 0.06150637, 0.1617393, 0.2607931,
    0.2607931, 0.1617393, 0.06150637, 0.01399784, 0.001830103,
    0.0001288268, 4.402121e-06, 6.12749e-08, 2.482062e-10, 1.257801e-13}};

}  // namespace quadaw
