// Factor table, variance parameters, job-reading state and run switches.
#pragma once

#include <cstdint>

#include "foundation/kvconst.h"
#include "foundation/views.h"

namespace facode {

// Factor table, one entry per field or model term.
inline int32_t nfact = 0;                               // entries in use (at most 7500)
inline kv::Fixed1<int32_t, kv::kMaxFactors> flevel;     // size of each entry
inline kv::Fixed1<int32_t, kv::kMaxFactors> nlev;       // a second count per entry
inline kv::Fixed2<int32_t, 4, kv::kMaxFactors> inter;   // inter(k, f): kind code and operands
inline kv::Fixed1<double, kv::kMaxFactors> faconst;     // numeric argument of each entry
inline kv::Fixed1<int32_t, kv::kMaxFactors> gmcstr;     // 1 when the entry is prepared
inline kv::Fixed1<int32_t, kv::kMaxFactors> plusnn;     // set by the job set-up
inline kv::Fixed1<int32_t, kv::kMaxFactors> flainv;     // per field, from the field definitions

// Transformations of the data fields.
inline int32_t ntr = 0;                                 // number of transformations
inline kv::Fixed1<int32_t, kv::kMaxFactors> trcode;     // code of each transformation
inline kv::Fixed1<int32_t, kv::kMaxFactors> trcol;      // field each one works on
inline kv::Fixed1<double, kv::kMaxFactors> trval;       // argument of each one
inline kv::Fixed1<int16_t, 50000> trbase;               // per field: base index; mod 1000 the level list
inline int32_t ntrval = 0;  // at start-up the workspace megabytes; later a count of values

// Level labels.
inline int32_t labfll = 0;     // label slots used
inline int32_t maxfll = 0;     // capacity of the label table in slots
inline int32_t lablength = 0;  // characters per label

// Responses.
inline int32_t ntrt = 0;     // response variables (at most 20)
inline int32_t ntrtf = 0;    // a second count of response variables
inline bool isgamm = false;  // read by the model-term parser

// Variance parameters.
inline kv::Fixed1<double, kv::kMaxGammas> gammas;   // the variance-parameter vector
inline kv::Fixed1<int32_t, kv::kMaxGammas> rgmstr;  // constraint code, letters of "aPZUFCSBH"

// Job-reading state of the job-line reader.
inline int32_t actuallineln = 0;  // one more than the last non-blank position of alphacommon::line
inline int32_t lcount = 0;        // job lines read
inline int32_t openlu = 0;        // stream to return to when an include file ends
inline bool reread = false;       // deliver the current line again
inline bool incomplete = false;   // the physical record is longer than what was read of it
inline bool slashslash = false;   // a "//" split the last line; its rest is in alphacommon::slashline
inline int32_t job = 0;           // 0 until a !JOB line; then the job number
inline int32_t part = 0;          // the job part being read
inline int32_t dopart = 0;        // the part chosen by !DOPART
inline int32_t icycle = 0;        // present cycle, from 1
inline int32_t ncycle = 0;        // cycles known so far
inline int32_t pcycle = 0;        // cycle recorded by the analysis driver
inline int32_t numastrg = 0;      // number of !ASSIGN strings
inline kv::Fixed2<int32_t, 2, 50> locastrg;  // (1, n) first and (2, n) last position of string n
inline int32_t numturnpt = 0;     // last turning-point slot in use
inline kv::Fixed2<double, 2, 26> turnpt;     // turning points: (1, n) x and (2, n) y of slot n
inline int32_t lenylb = 0;        // length of alphacommon::ylabel
inline int32_t betapos = 0;       // solution printed into alphacommon::betasln; < 0 a model term
inline kv::Fixed1<int32_t, 6> mmatch;  // merge settings
inline bool alphacode = false;    // the last qualifier argument was a name, not a number

// Run switches.
inline bool silent = false;      // no prompts and no screen questions
inline int32_t ask = 0;          // nonzero while asking; the first-line reader's reading position
inline bool debug = false;       // debug output
inline int32_t outfolder = 0;    // position of "!OUT" on the first job line, 0 when absent
inline int32_t exacthl = 0;      // set by !EXA and !EQL
inline int32_t memory = 0;       // workspace megabytes requested by the running job

// Graphics.
inline int32_t gphdrvr = 0;   // hardcopy driver 1 to 22, -1 unset
inline int32_t gphsel = 0;    // selection of plots (!DIS)
inline int32_t grstate = 0;   // -1 before set-up, 0 off, above 0 the hardcopy counter
inline int32_t onlyhard = 0;  // above 0: plots go to files only
inline int32_t syscode = 0;   // operating-system code, 4 for Linux

// Version.
inline int32_t kvrver = 0;   // version number times 100
inline bool newfrm = false;  // an alpha release
inline bool beta = false;    // a beta release

}  // namespace facode
