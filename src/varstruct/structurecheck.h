// The check of the finished variance structures: how many components of each
// R section and of each G structure carry a variance (scale) parameter.
// Normally exactly one does; other counts are reported, and a G structure
// without any gets a variance parameter inserted after the parameters of its
// last component that has parameters (or, when none has parameters, owned by
// its first component if that is an identity and by its last otherwise).  On the way it reports size-1
// components with more than one parameter and factor-analytic (XFA)
// components with more free parameters than can be identified.
//
// Runs once per job, when every R and G structure exists and the
// relationship vectors hold their final entries.  Reads the job's parameter
// vectors (facode::gammas, facode::rgmstr, smllcm::equalgam, workin::ngamma)
// and settings (facode::ntr, workin::link, workin::ncol, workin::dvmdlu,
// workin::xfaaipenalty, workin::nsect, workin::nspat, workin::nstruc,
// workin::nfactp, alphacommon::factor).  An insertion moves every
// parameter-indexed array and renumbers every stored parameter number
// (paraminsert.h), including workin::nfrstg.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "foundation/views.h"

struct StructureCheckArgs {
  kv::IntView table;     // structure table, workin::nstruc records
  int32_t ld = kv::StructEntry::kWords;
  kv::IntView sections;  // section table of the R structures, workin::nsect records
  kv::IntView terms;     // term structure list, workin::nfactp entries (workin::tyfact)
  kv::IntView rpgn;      // RP_GN vector
  kv::IntView types;     // type-code vector (workdp::tgamma)
  // RP_SCALE vector followed by the VCM model area: the area is found behind
  // the last scale, so an insertion moves it by one real.  Empty: no scales.
  kv::RealView rpscale;
  int32_t vcm_words = 0;  // reals of the VCM area in use: 2 x aivcm's used count - 1; 0 without
};

// Counts, reports and, for a G structure without a variance, inserts one.
// An insertion that does not fit stores an Error and leaves the structure
// as it is.
void structurecheck(const StructureCheckArgs& a);
