// The factor table, the record-column kinds and transformations, the
// variance parameters, the job-reading state and the run switches.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/kvconst.h"
#include "foundation/views.h"

namespace facode {

// The factor table: fields from the field definitions and the job reader, terms from the term readers.
KV_JOB_STATE(nfact, int32_t);  // entries in use (at most 7500)
KV_JOB_STATE(flevel, kv::Fixed1<int32_t, kv::kMaxFactors>);  // levels of a field; equations of a term (data summary)
KV_JOB_STATE(nlev, kv::Fixed1<int32_t, kv::kMaxFactors>);  // record columns of a field (usually 1); 0 for a term
// inter(1, f) kind code and inter(2..4, f) its operands; for a field (the job reader): its level count,
// -1 pedigree-coded or 0, the record column before its first, 1 when coded from the pedigree.
KV_JOB_STATE(inter, kv::Fixed2<int32_t, 4, kv::kMaxFactors>);
KV_JOB_STATE(faconst, kv::Fixed1<double, kv::kMaxFactors>);  // numeric argument of an entry (term readers, summary)
// Constraint code a term's parameter takes from the model line (1 P, 3 U, 4 F); 1 for every entry at the
// set-up's start (setup/aisetup.cpp), copied to rgmstr per model position (setup/equations.cpp).
KV_JOB_STATE(gmcstr, kv::Fixed1<int32_t, kv::kMaxFactors>);
// Length of a field's name (field definitions); the equations step zeroes entry i for model position i.
KV_JOB_STATE(flainv, kv::Fixed1<int32_t, kv::kMaxFactors>);
KV_JOB_STATE(isgamm, bool);  // the model reader (jobparse/readmd.cpp) is in the random part: terms get a parameter

// Record columns and transformations, from the field definitions (datain/fields.cpp, transform_read.cpp).
// Kind of each record column: 0 numeric, k level list k, -1000 - k numeric codes with the labels of list
// k, -1 pedigree identifier, -2 date or time, -3 date month first (the data summary may add -1000 - k).
KV_JOB_STATE(trbase, kv::Fixed1<int16_t, 50000>);
KV_JOB_STATE(trcode, kv::Fixed1<int32_t, kv::kMaxFactors>);  // code of transformation i, i = 1 .. ntrval
KV_JOB_STATE(trcol, kv::Fixed1<int32_t, kv::kMaxFactors>);  // record column it works on
KV_JOB_STATE(trval, kv::Fixed1<double, kv::kMaxFactors>);  // its argument (some keep their running state here)
// Kept from job to job: the start-up request; each job heading compares the workspace with it.
inline int32_t ntrval = 0;  // at start-up the workspace megabytes; from the field definitions the transformations

// The level-label tables (datain/fields.cpp, datain/levellists.cpp).
KV_JOB_STATE(labfll, int32_t);  // label slots used in the alphanumeric table
KV_JOB_STATE(maxfll, int32_t);  // its capacity in slots: the job driver sizes it, the job reader enlarges it
KV_JOB_STATE(lablength, int32_t);  // characters per label: 16, widened by long labels and pedigrees

// The responses, set by the set-up's response line (setup/response.cpp) and its term readers.
KV_JOB_STATE(ntrt, int32_t);  // traits of the response (at most 20; the thresholds of a threshold model)
KV_JOB_STATE(ntrtf, int32_t);  // response fields named on the response line
// Factor numbers of the response fields (1 .. ntrtf; 2 the HSection dispersion term) and from 50 + t the
// weight field of trait t.
KV_JOB_STATE(plusnn, kv::Fixed1<int32_t, kv::kMaxFactors>);
// Traits of the residual: ntrt, or 1 when the records are stacked per trait, or the !ASMV count (the
// set-up: setup/datarecords.cpp, design.cpp, rdefault.cpp); before the set-up the cycle's file opener
// (driver/jobfiles.cpp) keeps the length of the job name without its extension in it.
KV_JOB_STATE(ntr, int32_t);

// The variance parameters.
// One per parameter: start values from the model and structure lines (while the model line is read,
// entry p the start value of model position p, 0 a fixed term), then each iteration's values
// (analysis/), or a parameter file's (varstruct/restart.cpp).
KV_JOB_STATE(gammas, kv::Fixed1<double, kv::kMaxGammas>);
// Constraint code of each parameter, letters of "aPZUFCSBH" (the set-up, the parameter files); while the
// data are read, entry c is the skip count of record column c (datain/fields.cpp).
KV_JOB_STATE(rgmstr, kv::Fixed1<int32_t, kv::kMaxGammas>);

// Job-reading state, kept by the job-line reader (jobparse/); the job driver clears most at a cycle start.
KV_JOB_STATE(actuallineln, int32_t);  // one more than the last non-blank position of alphacommon::line
// Lines read through the job-line reader, data lines too (datain/rddata.cpp); after the data the set-up
// puts back the count before them (setup/datarecords.cpp).
KV_JOB_STATE(lcount, int32_t);
KV_JOB_STATE(openlu, int32_t);  // stream to return to when an include file ends
KV_JOB_STATE(reread, bool);  // deliver the current line again (a number list read ahead)
KV_JOB_STATE(incomplete, bool);  // the physical record is longer than what was read of it
KV_JOB_STATE(slashslash, bool);  // a "//" split the last line; its rest is in alphacommon::slashline
KV_JOB_STATE(part, int32_t);  // the job part whose lines are read (a !PART line); other parts than dopart are skipped
KV_JOB_STATE(dopart, int32_t);  // the part to run: !DOPART, on a job line or in KAVREL_QUAL; 1 once a !PART is met
KV_JOB_STATE(alphacode, bool);  // the last qualifier argument was a name, not a number
KV_JOB_STATE(numastrg, int32_t);  // number of !ASSIGN strings
KV_JOB_STATE(locastrg, kv::Fixed2<int32_t, 2, 50>);  // (1, n) first and (2, n) last position of string n

// The job driver (driver/).
// Kept from job to job: the driver counts the jobs of the file.
inline int32_t job = 0;           // 0 until a !JOB line; then the job number
// Kept from job to job: the driver counts the cycles of the run, and only the
// first cycle heads its listing with the start-up notices.
inline int32_t icycle = 0;        // present cycle, from 1
// Kept from job to job: the driver's count of the cycles of the file.
inline int32_t ncycle = 0;        // cycles known so far
KV_JOB_STATE(lenylb, int32_t);  // length of the cycle's base name in alphacommon::ylabel (driver/jobfiles.cpp)
// Kept from job to job: $Beta and $Tau in a later job's lines give the
// coefficient an earlier job estimated (with alphacommon::betasln).
inline int32_t betapos = 0;  // solution printed into alphacommon::betasln; < 0 a model term

// Set by the data-line qualifiers (jobparse/aidlqual*.cpp, qualfiles.cpp).
// !MERGE and !MATCH: 1, 2 the fields matched, 3 the first field from the merge file, 4 minus its stream;
// the data reader keeps 5 the stream of the present line and 6 the merged records (datain/rddata.cpp).
KV_JOB_STATE(mmatch, kv::Fixed1<int32_t, 6>);
KV_JOB_STATE(exacthl, int32_t);  // GLM likelihood: -1 the exact form (!EXA), 0 the approximate one (default, !EQL)
KV_JOB_STATE(gphsel, int32_t);  // !DIS: bits selecting the residual plots (9 by default)

// Set by the analysis cycle and the predictions.
KV_JOB_STATE(pcycle, int32_t);  // cycle of the local LogL peak so far (analysis/cycle_records.cpp)
KV_JOB_STATE(numturnpt, int32_t);  // last turning-point slot in use (predict/retran.cpp, predict/report.cpp)
// Turning points: (1, n) x and (2, n) y of slot n, for $TP; kv::kMissing from the job driver at a job's start.
KV_JOB_STATE(turnpt, kv::Fixed2<double, 2, 26>);

// Run switches.
// Kept from job to job: from the command line, for the whole run.
inline bool silent = false;      // no prompts and no screen questions
// Kept from job to job: the first-line qualifiers are read once, by the first cycle that has them.
inline int32_t ask = 0;          // nonzero while asking; the first-line reader's reading position
KV_JOB_STATE(debug, bool);  // debug output (option D)
// Kept from job to job: the !OUT folder of the first line holds for every job of the file.
inline int32_t outfolder = 0;    // position of "!OUT" on the first job line, 0 when absent
// Kept from job to job: the larger workspace a job asks for is granted after the last job.
inline int32_t memory = 0;       // workspace megabytes requested by the running job

// Graphics.
// Kept from job to job: from the start-up and the first line, for the whole run.
inline int32_t gphdrvr = 0;   // hardcopy driver 1 to 22, -1 unset
// Kept from job to job: the graphics state of the run.
inline int32_t grstate = 0;   // -1 before set-up, 0 off, above 0 the hardcopy counter
// Kept from job to job: from the start-up and the first line, for the whole run.
inline int32_t onlyhard = 0;  // above 0: plots go to files only
// Kept from job to job: set by the start-up.
inline int32_t syscode = 0;   // operating-system code, 4 for Linux

// Version.
// Kept from job to job: set by the start-up.
inline int32_t kvrver = 0;   // version number times 100
// Kept from job to job: set by the start-up.
inline bool newfrm = false;  // an alpha release
// Kept from job to job: set by the start-up.
inline bool beta = false;    // a beta release

}  // namespace facode
