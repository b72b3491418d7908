// Factor table, variance parameters, job-reading state and run switches.
#pragma once

#include <cstdint>

#include "foundation/blocks/start.h"
#include "foundation/kvconst.h"
#include "foundation/views.h"

namespace facode {

// Factor table, one entry per field or model term.
KV_JOB_STATE(nfact, int32_t);  // entries in use (at most 7500)
KV_JOB_STATE(flevel, kv::Fixed1<int32_t, kv::kMaxFactors>);  // size of each entry
KV_JOB_STATE(nlev, kv::Fixed1<int32_t, kv::kMaxFactors>);  // a second count per entry
KV_JOB_STATE(inter, kv::Fixed2<int32_t, 4, kv::kMaxFactors>);  // inter(k, f): kind code and operands
KV_JOB_STATE(faconst, kv::Fixed1<double, kv::kMaxFactors>);  // numeric argument of each entry
KV_JOB_STATE(gmcstr, kv::Fixed1<int32_t, kv::kMaxFactors>);  // 1 when the entry is prepared
KV_JOB_STATE(plusnn, kv::Fixed1<int32_t, kv::kMaxFactors>);  // set by the job set-up
KV_JOB_STATE(flainv, kv::Fixed1<int32_t, kv::kMaxFactors>);  // per field, from the field definitions

// Transformations of the data fields.
KV_JOB_STATE(ntr, int32_t);  // number of transformations
KV_JOB_STATE(trcode, kv::Fixed1<int32_t, kv::kMaxFactors>);  // code of each transformation
KV_JOB_STATE(trcol, kv::Fixed1<int32_t, kv::kMaxFactors>);  // field each one works on
KV_JOB_STATE(trval, kv::Fixed1<double, kv::kMaxFactors>);  // argument of each one
KV_JOB_STATE(trbase, kv::Fixed1<int16_t, 50000>);  // per field: base index; mod 1000 the level list
// Kept from job to job: the start-up request; each job heading compares the workspace with it.
inline int32_t ntrval = 0;  // at start-up the workspace megabytes; later a count of values

// Level labels.
KV_JOB_STATE(labfll, int32_t);  // label slots used
KV_JOB_STATE(maxfll, int32_t);  // capacity of the label table in slots
KV_JOB_STATE(lablength, int32_t);  // characters per label

// Responses.
KV_JOB_STATE(ntrt, int32_t);  // response variables (at most 20)
KV_JOB_STATE(ntrtf, int32_t);  // a second count of response variables
KV_JOB_STATE(isgamm, bool);  // read by the model-term parser

// Variance parameters.
KV_JOB_STATE(gammas, kv::Fixed1<double, kv::kMaxGammas>);  // the variance-parameter vector
KV_JOB_STATE(rgmstr, kv::Fixed1<int32_t, kv::kMaxGammas>);  // constraint code, letters of "aPZUFCSBH"

// Job-reading state of the job-line reader.
KV_JOB_STATE(actuallineln, int32_t);  // one more than the last non-blank position of alphacommon::line
KV_JOB_STATE(lcount, int32_t);  // job lines read
KV_JOB_STATE(openlu, int32_t);  // stream to return to when an include file ends
KV_JOB_STATE(reread, bool);  // deliver the current line again
KV_JOB_STATE(incomplete, bool);  // the physical record is longer than what was read of it
KV_JOB_STATE(slashslash, bool);  // a "//" split the last line; its rest is in alphacommon::slashline
// Kept from job to job: the driver counts the jobs of the file.
inline int32_t job = 0;           // 0 until a !JOB line; then the job number
KV_JOB_STATE(part, int32_t);  // the job part being read
KV_JOB_STATE(dopart, int32_t);  // the part chosen by !DOPART
// Kept from job to job: the driver counts the cycles of the run, and only the
// first cycle heads its listing with the start-up notices.
inline int32_t icycle = 0;        // present cycle, from 1
// Kept from job to job: the driver's count of the cycles of the file.
inline int32_t ncycle = 0;        // cycles known so far
KV_JOB_STATE(pcycle, int32_t);  // cycle recorded by the analysis driver
KV_JOB_STATE(numastrg, int32_t);  // number of !ASSIGN strings
KV_JOB_STATE(locastrg, kv::Fixed2<int32_t, 2, 50>);  // (1, n) first and (2, n) last position of string n
KV_JOB_STATE(numturnpt, int32_t);  // last turning-point slot in use
KV_JOB_STATE(turnpt, kv::Fixed2<double, 2, 26>);  // turning points: (1, n) x and (2, n) y of slot n
KV_JOB_STATE(lenylb, int32_t);  // length of alphacommon::ylabel
// Kept from job to job: $Beta and $Tau in a later job's lines give the
// coefficient an earlier job estimated (with alphacommon::betasln).
inline int32_t betapos = 0;  // solution printed into alphacommon::betasln; < 0 a model term
KV_JOB_STATE(mmatch, kv::Fixed1<int32_t, 6>);  // merge settings
KV_JOB_STATE(alphacode, bool);  // the last qualifier argument was a name, not a number

// Run switches.
// Kept from job to job: from the command line, for the whole run.
inline bool silent = false;      // no prompts and no screen questions
// Kept from job to job: the first-line qualifiers are read once, by the first cycle that has them.
inline int32_t ask = 0;          // nonzero while asking; the first-line reader's reading position
KV_JOB_STATE(debug, bool);  // debug output
// Kept from job to job: the !OUT folder of the first line holds for every job of the file.
inline int32_t outfolder = 0;    // position of "!OUT" on the first job line, 0 when absent
KV_JOB_STATE(exacthl, int32_t);  // set by !EXA and !EQL
// Kept from job to job: the larger workspace a job asks for is granted after the last job.
inline int32_t memory = 0;       // workspace megabytes requested by the running job

// Graphics.
// Kept from job to job: from the start-up and the first line, for the whole run.
inline int32_t gphdrvr = 0;   // hardcopy driver 1 to 22, -1 unset
KV_JOB_STATE(gphsel, int32_t);  // selection of plots (!DIS)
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
