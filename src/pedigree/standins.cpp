// The head readers of the pedigree subsystem in their least form: none of
// them is available yet, so each leaves the reason as the error text and
// fails, and the job driver ends the cycle with that text.  They store
// nothing and leave workdp::kyxz and workin::nainv as they were.
#include "pedigree/standins.h"

#include "foundation/blocks/workch.h"

void aipeda(kv::RealView, kv::IntView, kv::RealView, int64_t, int32_t& nan, int32_t&, int32_t&, int32_t, bool,
            int32_t&, kv::Fixed1<kv::Text<12>, 128>&, int64_t&, int32_t&, kv::Text<80>&, int32_t&, int32_t,
            int32_t, int32_t&, int32_t& ifault, int32_t, int32_t) {
  nan = 0;
  workch::errtxt = "Reading a pedigree file is not available in this build";
  ifault = 1;
}

void getmarkers(int32_t& status, kv::IntView, kv::IntView, kv::RealView, int64_t, std::span<char>, int32_t) {
  workch::errtxt = "Reading a marker file is not available in this build";
  status = 1;
}

int32_t gblupgiv(kv::IntView, kv::RealView, kv::IntView, int64_t) {
  workch::errtxt = "Genomic relationship matrices are not available in this build";
  return 1;
}
