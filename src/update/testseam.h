// The points of the parameter update where tests may step in.  Production
// code never sets them; only the .cpp that calls a seam and the tests
// include this header.
#pragma once

namespace testseam {

// When true, the allocation of the VCM work lists fails as if memory ran
// out (the update's "ALLOCATE failure VCC_VCM" path).
inline bool fail_vcm_allocation = false;

}  // namespace testseam
