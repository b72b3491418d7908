// Text settings of the running job.
#pragma once

#include "foundation/blocks/start.h"
#include "foundation/text.h"
#include "foundation/views.h"

namespace workch {

// Kept from job to job, filled at start-up and as relationship files are read.
// Print names: structure code c at c + 113 (the start-up's smtext); entry 112 - k names external
// matrix k when its pedigree, GIV or GRM file is read (pedigree/, driver/jobread.cpp).
inline kv::Fixed1<kv::Text<12>, 128> smodel;

// Kept from job to job: a parameter file named on the first line holds for every job of the file.
// Set from the first line (driver/aicmdl.cpp) and by !CONTINUE, !TSV, !MSV (jobparse/qualfit.cpp,
// qualists.cpp); "*DEFAULT*" in ask mode; read by the final directives (setup/directives.cpp).
inline kv::Text<80> rsvfile;      // parameter file a job continues from

// Written by any stage that meets a fault; the job driver reports it.
KV_JOB_STATE(errtxt, kv::Text<120>);  // the current error text

// Set by the job-line reader.
KV_JOB_STATE(extenda, kv::Text<200>);  // value list of an active one-line !FOR loop (jobparse/directives.cpp)
KV_JOB_STATE(extendc, kv::Text<200>);  // body (after !DO) of that loop (jobparse/directives.cpp)

// Set by the qualifiers of the data-file and field lines.
// The !FOL folder, ending in "/"; blank when none (datain/fields.cpp, jobparse/qualfiles.cpp).
KV_JOB_STATE(message, kv::Text<80>);
KV_JOB_STATE(merge, kv::Text<80>);  // !MERGE file of the data-file line (jobparse/qualfiles.cpp)
// Quoted text of !SELECT or !EXCLUDE (jobparse/qualdata.cpp); the data reader reuses it while it lists
// identifiers missing from the pedigree (datain/rddata.cpp).
KV_JOB_STATE(selectstrg, kv::Text<24>);
// Command of the user's program for OWN variance models: "MYOWNGDG" unless !OWN names one
// (jobparse/aidlqual.cpp, qualfiles.cpp); run by the analysis cycle.
KV_JOB_STATE(myowngdg, kv::Text<80>);
// Text of !RSK (jobparse/qualfiles.cpp), or the qualifier a structure line's value list follows
// (varstruct/modstr.cpp), for its messages.
KV_JOB_STATE(rstring, kv::Text<24>);

// Set by the set-up and the structure lines.
KV_JOB_STATE(traitnames, kv::Text<80>);  // names of the response variables (setup/modelterms.cpp)
// Names of the named structures, with workin::strucstrgs (varstruct/strline.cpp).
KV_JOB_STATE(strucstrg, kv::Fixed1<kv::Text<8>, 10>);

// Set by the prediction lines.
KV_JOB_STATE(saveplot, kv::Text<16>);  // SAVEPLOT file of the prediction plot (predict/plot_options.cpp)

// Set by the analysis cycle (analysis/cycle_postfit.cpp); the job driver lists it after the last cycle.
KV_JOB_STATE(topcycle, kv::Text<72>);  // LogL, sigma2, df, iterations and cycle value of the best cycle

}  // namespace workch
