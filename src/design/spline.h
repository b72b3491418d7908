// Basis tables built once from all records of a term: the cubic smoothing
// spline (spl), the factor of a covariate's distinct values (fac), the
// orthogonal polynomial (pol) and the normalised Legendre polynomial (leg).
//
// spline collects the term's values, reduces them to sorted distinct design
// points (merging points closer than the resolution), chooses the knots and
// leaves, per design point, its row of basis values and, per record, the
// number of its design point.  The model-term set-up copies the table into
// the basis area for the design rows and predictions.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "foundation/views.h"

namespace splinekind {
inline constexpr int32_t kSpl = -3;
inline constexpr int32_t kFac = -5;
inline constexpr int32_t kPol = -7;
inline constexpr int32_t kLeg = -13;
}  // namespace splinekind

struct SplineInput {
  int32_t kind = splinekind::kSpl;  // facode::inter(1, t)
  int32_t column = 0;               // facode::inter(3, t): record value inter(3)+1; <= 0: points 1..|column|
  int32_t count = 0;                // facode::inter(4, t): knots (spl) or degree (pol, leg)
  std::string_view name;            // the term name as listed
  int32_t nrec = 0;                 // records stored
  // Fetches value `column + 1` of record r (1..nrec): the record store.
  std::function<double(int32_t r)> value;
  // fac( over two coordinates: the second value of record r, and the
  // prediction points (pairs x, y) that become design points when
  // use_prediction_points is set; without it they are left out with a
  // Notice on the listing.
  int32_t coords = 1;
  std::function<double(int32_t r)> value2;
  std::vector<double> prediction_points;
  bool use_prediction_points = false;
  double missing = 0.0;             // missing-value sentinel
  double resolution = 10000.0;      // workdp::splstp(min(7, -kind))
  double scale = 0.0;               // workdp::splscale; 0 or negative: automatic
  int32_t default_knots = 0;        // workin::knots; 0 for none
  std::vector<double> user_knots;   // knot points given for the term, empty for none
  int64_t work_len = 0;             // words of the work area for the tables
};

struct SplineTable {
  std::vector<int32_t> point_of_record;  // record r at r-1: its design point, 0 when missing
  std::vector<double> points;            // design points, ascending (two coordinates: by the
                                         // second coordinate, then the first)
  std::vector<double> points2;           // two coordinates: the second one of each point
  std::vector<double> knots;             // spl: the knot positions
  int32_t size = 0;                      // the term's size (columns, or levels for fac)
  double scale = 1.0;                    // spl: the scale factor used
  std::vector<double> rows;              // points.size() rows of `size` values, row by row
  bool user_knots_dropped = false;       // invalid user knots were ignored
  double row_value(int32_t point, int32_t col) const { return rows[(point - 1) * size + col - 1]; }
};

// Returns 0, or 1 when the term cannot be set up (workspace too small, QtQ
// not invertible); the tables, notes and headings go to stream 11, errors to
// stream 7.
int32_t spline(const SplineInput& in, SplineTable& out);

// Column of degree j (>= 2) of the polynomials orthogonal over x(1..n), from
// the columns of degrees j-1 (cur) and j-2 (prev), into next.  Status 1
// (no column) when two points coincide.  The columns may be scaled
// arbitrarily: the recurrence coefficients are projections.
void gorpol(int32_t j, kv::RealView x, kv::RealView cur, kv::RealView prev, int32_t n,
            kv::RealView next, int32_t& status);
