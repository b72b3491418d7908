// Back-transformation of predicted values and the turning points of a
// one-way table over a covariate, for the prediction report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/views.h"

namespace kv::predict {

// Result of a back-transformation: eta (clipped under code 4), the
// back-transformed value mu and its approximate standard error a.
struct Retransformed {
  double eta = 0.0;
  double mu = 0.0;
  double a = 0.0;
  bool done = false;  // false: the code has no back-transformation
};

// retran: code c (2..7, 11), predicted value eta, standard error s, power
// exponent p and offset o (code 11).  Divisions by zero (code 7 at 0, power
// ratios) give 0 instead of Inf or NaN.
Retransformed retran(int32_t code, double eta, double s, double p = 0.0, double o = 0.0);

// The 11-character heading label of a code ("" when it has none).
std::string_view retran_label(int32_t code);

// The power heading line of code 11 (sep: the field separator).
std::string power_heading(char sep, double o, double p);

// mmaptp: turning points of the rows (y, s, x) of a one-way table (3n
// reals).  field3: the statement's first slot of facode::turnpt (set when
// 0).  name: the table's first factor; unit: the prediction stream.
// Notices go to unit; points to facode::turnpt / numturnpt.
void mmaptp(kv::RealView rows, int32_t n, int32_t& field3, std::string_view name, int32_t unit);

// mmquad: one window of m rows (3m reals), end code e (0 at the table's
// last row).  found: 1 when a point was reported.
void mmquad(kv::RealView win, int32_t m, int32_t e, int32_t& found, int32_t& field3, std::string_view name,
            int32_t unit);

}  // namespace kv::predict
