// Distance-based spatial components (model code 6): a correlation matrix
// among points in one or two dimensions, each correlation a function of the
// distance between two points (exponential, Gaussian and Euclidean families
// with or without a power, spherical, circular, the two linear models and
// the Matern family).
//
// The job set-up leaves for each such component an external-matrix record of
// kind 6000 + s (s the component's entry) whose field 3 is the real position
// of the coordinates in the analysis store, field 4 the integer position of
// the spatial record and field 5 that of the point-block table.  The spatial
// record holds, in order: the family code, the number of coordinate
// dimensions, the packed-size cache, the number of sections, and one pair
// per point (block number, first point of its block).
//
// zkvvdg forms R (block diagonal by section), its derivatives, its inverse,
// the traces and the sandwiched derivatives in blocks taken from the top of
// W, and writes kind-9 handles for the component and its parameters.
#pragma once

#include <cstdint>

#include "covmodels/vsfmodel.h"
#include "foundation/faultcodes.h"
#include "foundation/records.h"

namespace covmodels {

// Status of a distance-based component that cannot be formed: no coordinate
// record, an inconsistent section layout, or an R that cannot be inverted.
inline constexpr int32_t kDistanceFailed = fault::kDistanceFailed;

// Code 6 of the dispatch: finds the component's coordinate record and forms
// the component.  kFormed, or 6, 1006 or 1010 (Matern).
int32_t form_distance(VsfArgs& a, Component& comp, Blocks& blocks);

// The component with its coordinate record rec.  Reads the coordinates and
// the spatial record from the analysis store (a.store, a.storeints); writes
// the derived section layout back there (pairs, cache, point-block table).
// May write back a moved range (spherical family and its kin) and the
// range's lower bound (a.lowbound), and the parameter type codes.  The
// user's coordinates are never changed.
int32_t zkvvdg(VsfArgs& a, Component& comp, Blocks& blocks, const kv::ExtRecord& rec);

}  // namespace covmodels
