// The texts of the job: the current job line, names, file names, loop strings.
#pragma once

#include "foundation/blocks/start.h"
#include "foundation/kvconst.h"
#include "foundation/text.h"
#include "foundation/views.h"

namespace alphacommon {

// Job lines, filled by the job-line reader (jobparse/gtline.cpp) and the job driver's own reading.
KV_JOB_STATE(line, kv::JobLine);  // the current logical job line; parsers blank what they consume
// A second line buffer: a saved copy of a job line (the set-up), the merge file's raw line (the data
// reader), the working text of !ASSIGN and $ substitution (jobparse/assign.cpp).
KV_JOB_STATE(mline, kv::JobLine);
KV_JOB_STATE(slashline, kv::Text<200>);  // the text after a "//" that split the last job line
KV_JOB_STATE(linetail, kv::Text<40>);  // partial field cut from the end of a long-record piece
KV_JOB_STATE(filename, kv::Text<200>);  // the !INCLUDE file being read (jobparse/directives.cpp)

// Written by the job-line reader's directives (jobparse/assign.cpp, directives.cpp).
KV_JOB_STATE(astrg, kv::Text<5000>);  // the !ASSIGN strings, one after another
KV_JOB_STATE(keyastrg, kv::Fixed1<kv::Text<8>, 50>);  // names of the !ASSIGN strings
// The !CYCLE value of the present cycle, or the first ";"-separated part of it (cleared by the job
// driver at each cycle start).
KV_JOB_STATE(cyclestr, kv::Text<32>);
KV_JOB_STATE(cyclestrj, kv::Text<32>);  // present value of $J: the second part of the !CYCLE value
KV_JOB_STATE(cyclestrk, kv::Text<32>);  // present value of $K: the third part
KV_JOB_STATE(cyclestrl, kv::Text<32>);  // present value of $L: the fourth part

// Names, written by the field definitions (datain/fields.cpp) and the term readers (jobparse/).
KV_JOB_STATE(factor, kv::Fixed1<kv::Text<48>, kv::kMaxFactors>);  // field and factor names by factor number

// Set by the job driver (driver/aidata.cpp) and the data-line qualifiers.
KV_JOB_STATE(title, kv::Text<60>);  // first 60 characters of the job's first line
// The .pin file to evaluate after the analysis: !PIN (jobparse/qualfiles.cpp, pinfile.cpp); the job
// driver runs it and clears it.
KV_JOB_STATE(pinfile, kv::Text<200>);

// Set by the analysis cycle (analysis/cycle_records.cpp).
KV_JOB_STATE(prevcyclestr, kv::Text<32>);  // cycle string of the local LogL peak so far

// Kept from job to job: holds the !OUT folder of the first line, which holds for every job of the file.
inline kv::Text<5000> tline;  // working text; its first 100 characters hold the !OUT folder
// Kept from job to job: the job name: a !JOB line names the next job before it starts.
inline kv::Text<200> ylabel;     // the job's base name
// Kept from job to job: the job file's name, for every job and cycle of it.
inline kv::Text<200> basename;   // the job file's name with its extension
// Kept from job to job: the option string: a !JOB line gives the next job its options before it starts.
inline kv::Text<200> binfle;     // the option string; later a file-name buffer
// Kept from job to job: the command-line arguments, for the whole run.
inline kv::Text<200> cmdlns;     // command-line arguments after the job name ($1, $2, ...)
// Kept from job to job: the option letters of the run, the options of a !JOB line that gives none.
inline kv::Text<20> cloption;    // the option string as the job driver first saw it
// Kept from job to job: set by the start-up.
// Path of the help file; also lent as a file-name buffer: the parameter file a job continues from
// (setup/directives.cpp, driver/jobfiles.cpp) and the prefix of solution labels (report/solutions.cpp).
inline kv::Text<200> helpfl;
// Kept from job to job: the date and time of the run, renewed at the end of each cycle.
inline kv::Text<24> dtetme;      // date and time of the run
// Kept from job to job: set by the start-up.
inline kv::Text<20> sysname;     // operating-system name of the banner
// Kept from job to job: set by the start-up and the cycle's file opener.
inline kv::Text<8> posi;         // "ASIS", or "APPEND" for a later cycle
// Kept from job to job: set by the start-up.
inline kv::Text<68> gphext;      // hardcopy extensions, three characters per driver
// Kept from job to job: $Beta and $Tau in a later job's lines give the
// coefficient an earlier job estimated.
inline kv::Text<16> betasln;  // printed value of the solution chosen by facode::betapos

}  // namespace alphacommon
