// VCM constraint models inside the parameter update: r modelled parameters
// sigma_m tied to q model parameters sigma_n by sigma_m = M sigma_n.  The
// update estimates sigma_n in the slots of the first q modelled parameters
// (the anchors), the other r - q held at zero with code C:
//   vcmcs   before the first solve: values, previous values, scores and the
//           working AI moved to the anchors (P = left inverse of M for the
//           values, M' for scores and AI);
//   vcminv  at the finish: the new values, the changes and the returned
//           inverse moved back through M, and the temporary type codes undone;
//   vcm_restrain  then keeps the modelled values inside their parameter
//           space and maps the restrained values back onto the model.
//
// The model is the constraint table's column ngmcon + 1: element 1 the code
// q*1000 + r, then M (r groups of q values) and P (r groups of q values).
// Before: the update's entry (zkvupd.h).  After: as above; the work lists
// live for one update call.
#pragma once

#include <cstdint>
#include <vector>

#include "update/zkvupd.h"

struct VcmWork {
  int32_t q = 0, r = 0;
  std::vector<int32_t> l, apos, corr;  // the modelled parameters, their AI positions, type corrections
  bool allocated = false;
  bool types_adjusted = false;  // cleared at the start of every update call
};

// The model's q and r from its code.
void vcm_sizes(const UpdArgs& a, int32_t& q, int32_t& r);
// The work lists for the model; false after the Error "ALLOCATE failure
// VCC_VCM" (the caller sets status 3456 and returns).
bool vcm_allocate(VcmWork& w, int32_t q, int32_t r);
void vcmcs(UpdArgs& a, VcmWork& w);
void vcminv(UpdArgs& a, VcmWork& w);
// The restraint of the modelled values (after vcminv, the previous vector
// holding the entry values).  Returns the number of values restrained.
int32_t vcm_restrain(UpdArgs& a, VcmWork& w);
