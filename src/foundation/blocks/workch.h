// Text settings of the running job.
#pragma once

#include "foundation/blocks/start.h"
#include "foundation/text.h"
#include "foundation/views.h"

namespace workch {

// Kept from job to job: the print names the start-up fills, for the whole run.
inline kv::Fixed1<kv::Text<12>, 128> smodel;  // print names of model terms and structures
KV_JOB_STATE(errtxt, kv::Text<120>);  // the current error text
KV_JOB_STATE(message, kv::Text<80>);  // the !FOL folder, ending in "/"; blank when none
// Kept from job to job: a parameter file named on the first line holds for every job of the file.
inline kv::Text<80> rsvfile;      // parameter file a job continues from
KV_JOB_STATE(traitnames, kv::Text<80>);  // names of the response variables
KV_JOB_STATE(myowngdg, kv::Text<80>);  // command of the user's program for OWN variance models
KV_JOB_STATE(merge, kv::Text<80>);  // merge file named on the data-file line
KV_JOB_STATE(selectstrg, kv::Text<24>);  // quoted text of !SELECT or !EXCLUDE
KV_JOB_STATE(strucstrg, kv::Fixed1<kv::Text<8>, 10>);  // names of saved structures
KV_JOB_STATE(topcycle, kv::Text<72>);  // description of the cycle with the best log-likelihood
KV_JOB_STATE(rstring, kv::Text<24>);  // text of !RSK
KV_JOB_STATE(saveplot, kv::Text<16>);  // used by the prediction set-up
KV_JOB_STATE(extenda, kv::Text<200>);  // value list of an active one-line loop
KV_JOB_STATE(extendc, kv::Text<200>);  // body of an active one-line loop

}  // namespace workch
