// The texts of the job: the current job line, names, file names, loop strings.
#pragma once

#include "foundation/kvconst.h"
#include "foundation/text.h"
#include "foundation/views.h"

namespace alphacommon {

inline kv::JobLine line;   // the current logical job line; parsers blank what they consume
inline kv::JobLine mline;  // a saved job line; working text of !ASSIGN and substitution
inline kv::Text<5000> tline;  // working text; its first 100 characters hold the !OUT folder
inline kv::Text<5000> astrg;  // the !ASSIGN strings, one after another
inline kv::Fixed1<kv::Text<8>, 50> keyastrg;            // names of the !ASSIGN strings
inline kv::Fixed1<kv::Text<48>, kv::kMaxFactors> factor;  // field and factor names by factor number
inline kv::Text<200> ylabel;     // the job's base name
inline kv::Text<200> basename;   // the job file's name with its extension
inline kv::Text<200> binfle;     // the option string; later a file-name buffer
inline kv::Text<200> cmdlns;     // command-line arguments after the job name ($1, $2, ...)
inline kv::Text<20> cloption;    // the option string as the job driver first saw it
inline kv::Text<200> filename;   // the !INCLUDE file being read
inline kv::Text<200> pinfile;    // the .pin file to evaluate after the analysis
inline kv::Text<200> helpfl;     // path of the help file
inline kv::Text<200> slashline;  // the text after a "//" that split the last job line
inline kv::Text<40> linetail;    // partial field cut from the end of a long-record piece
inline kv::Text<60> title;       // first 60 characters of the job's first line
inline kv::Text<24> dtetme;      // date and time of the run
inline kv::Text<20> sysname;     // operating-system name of the banner
inline kv::Text<8> posi;         // "ASIS", or "APPEND" for a later cycle
inline kv::Text<68> gphext;      // hardcopy extensions, three characters per driver
inline kv::Text<32> cyclestr;    // value of the present cycle
inline kv::Text<32> cyclestrj;   // present value of $J
inline kv::Text<32> cyclestrk;   // present value of $K
inline kv::Text<32> cyclestrl;   // present value of $L
inline kv::Text<32> prevcyclestr;  // cycle string of the previous cycle
inline kv::Text<16> betasln;     // printed value of the solution chosen by facode::betapos

}  // namespace alphacommon
