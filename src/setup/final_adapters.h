// The constraint readers, the structure check and the nested coding of a
// sub-section, as the final directives of the set-up call them: each takes
// the set-up's tables where the set-up keeps them and hands them to the
// routine of its own subsystem.
//
// Where the tables are (integer positions in Args::xik, real positions in
// Args::xk, both from the set-up base):
//  - RP_GN, the relationship heads: xik(workin::kgeq + j), j = 1..ngamma
//    (the equated-parameter table);
//  - RP_scale: xk(workin::gmcon + j - 1), j = 1..ngamma, followed by the VCM
//    model area (its mode 1000 m + k at RP_scale entry ngamma + 1);
//  - the parameter type codes from workdp::tgamma, the structure table at
//    workin::kstruc, the section table at workin::ksect and the factor-type
//    entries at workin::tyfact.
// Run during step 16, after the constraint coefficients are placed.
#pragma once

#include <cstdint>

#include "foundation/views.h"
#include "setup/steps.h"

namespace kv::setup {

// Reals of the VCM area in use behind RP_scale (rp_gn and rp_scale over the
// ngamma parameters, rp_scale followed by the area): 2 m k + 1 for a model
// of k members and m columns, 0 when no parameter belongs to one (a
// negative RP_GN marks its members).
int32_t vcm_area_words(kv::IntView rp_gn, kv::RealView rp_scale_and_area);

// The VCM constraint model of the line in the buffer: RP_scale at gmcon,
// the model area from lxbase; rows (out) is the used count, of which the
// caller keeps twice as many reals.  1 on failure.
int32_t vcm_model(Args& a, int64_t gmcon, int64_t lxbase, int32_t& rows);

// One !VCC line in the buffer; offset (the !OF shift) is kept by the caller
// from line to line.  1 on failure, after the Error is stored.
int32_t vcc_line(Args& a, int32_t& offset);

// The check of every structure's variance parameters, with the insertion
// of a missing G variance (RP_GN and RP_scale move with the parameters, the
// VCM area with RP_scale).  When the model has G structures, RP_GN and
// RP_scale are first moved to the free space at workdp::lxbase with room
// for one more entry per G structure (workin::kgeq, gmcon and
// workdp::lxbase change).
void structure_check(Args& a);

// The nested coding of the sub-section record k, from base (advanced).
int32_t nested_subsection(Args& a, int32_t k, int64_t& base);

// The sub-section of the distance-based component at entry e.  A failure
// stores its Error, so that the job stops at the closing error count.
int32_t distance_sub_section(Args& a, int32_t e);

}  // namespace kv::setup
