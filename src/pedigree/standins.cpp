// The head readers of the pedigree subsystem that are not built yet, in their
// least form: each leaves the reason as the error text and fails, and the
// job driver ends the cycle with that text.  They store nothing and leave
// workdp::kyxz and workin::nainv as they were.
#include "pedigree/standins.h"

#include "foundation/blocks/workch.h"

int32_t gblupgiv(kv::IntView, kv::RealView, kv::IntView, int64_t) {
  workch::errtxt = "Genomic relationship matrices are not available in this build";
  return 1;
}
