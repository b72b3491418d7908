// Services that the final directives of the set-up call in other parts of
// the system: the constraint readers, the parameter files, the PREDICT, "TP"
// and TABULATE parsers, the nested coding of a sub-section and the closing
// structure check.  Each is reached through a pointer of final_services, so
// that the routine of its own subsystem can be put in place (and tests can
// put recorders there).
//
// The pointers start at the set-up's adapters (final_adapters.h) and the
// parameter files (paramfiles.h) where the routine is in this build, and at stand-ins otherwise.  A stand-in is never
// silent: when a job uses the feature it says that it is not in this build
// and makes the set-up fail (an error exit, or a stored Error that the
// closing error count turns into fault 44); a job that does not use the
// feature is not touched.
#pragma once

#include <cstdint>

#include "setup/steps.h"

namespace kv::setup {

struct FinalServices {
  // Reads the VCM constraint model from the line in alphacommon::line on:
  // the coefficients at real offset gmcon, free reals from lxbase, the
  // number of constraint rows (out).  1 on failure (workch::errtxt says why).
  int32_t (*aivcm)(Args& a, int64_t gmcon, int64_t lxbase, int32_t& rows);
  // Processes the !VCC line in alphacommon::line; offset (the !OF shift)
  // is kept by the caller from line to line.  1 on failure, after storing
  // its Error.
  int32_t (*aivcc)(Args& a, int32_t& offset);
  // kind 2 reads the .tsv named in alphacommon::helpfl back into the
  // parameters, kind 4 a .msv or .esv; kind 1 writes the job's .tsv.
  // 1 on failure (workch::errtxt says why).
  int32_t (*tsvio)(Args& a, int32_t kind);
  // Reads the .rsv values of a continued job back (after aiopenrsv).
  // 1 on failure.
  int32_t (*aidcon)(Args& a);
  // Parses the PREDICT statement in alphacommon::line; 1 when the line is
  // not one (after the " Skipping: " lines on the listing) or was skipped.
  // This and zkvpri are the prediction parsers, which the program puts in
  // place at start-up (null until then).
  int32_t (*zkvprs)(Args& a);
  // Reads the "TP" statement in alphacommon::line into the selection-index
  // area.
  void (*zkvpri)(Args& a);
  // One TABULATE statement with its continuation lines; work: real offset of
  // a work area of 2h reals.
  void (*aitabl)(Args& a, int64_t work, int64_t h);
  // Codes the nested levels of external-matrix record k (kind 10) from the
  // record store, taking space from base (a real offset, advanced).
  // 1 on failure.
  int32_t (*nestr)(Args& a, int32_t k, int64_t& base);
  // The record coordinates of a distance-based sub-section for structure
  // entry e, sub-section field in its word 9.  1 on failure.
  int32_t (*distance_subsection)(Args& a, int32_t e);
  // Checks every structure for its variance-scale parameters.
  void (*structurecheck)(Args& a);
};

// The adapters and the stand-ins (see above).
FinalServices final_standins();

inline FinalServices final_services = final_standins();

}  // namespace kv::setup
