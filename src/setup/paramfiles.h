// The parameter files as the set-up uses them: the .tsv, .msv and .esv
// tables (tsvio) and the .rsv restart file (aidcon), called with the
// set-up's own tables.  final_services points at these.
#pragma once

#include <cstdint>

#include "setup/steps.h"

namespace kv::setup {

// kind 1 writes the job's .tsv table; kind 2 reads the .tsv named in
// alphacommon::helpfl, kind 4 the .msv or .esv.  Errors are stored (the
// closing error count stops the job); 0 is returned.
int32_t paramfile_tsvio(Args& a, int32_t kind);

// Reads the .rsv file opened on its stream back into the parameters.  1
// when it could not be read (nothing was taken; workch::errtxt says why).
int32_t paramfile_aidcon(Args& a);

// Writes the .rsv file (stream units::kRsv) with the equation order the
// ordering value places in the workspace.  1 when it could not be written.
int32_t paramfile_rsv_write(Args& a);

}  // namespace kv::setup
