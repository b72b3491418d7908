// The services of the final directives that other parts of the system
// provide (see final_standins.h): the set-up's adapters and the parameter
// files where the routine is in this build, stand-ins for the others.  Each
// stand-in that a job actually uses says "... is not available in this
// build" and fails the set-up.
#include "setup/final_standins.h"

#include <string>
#include <string_view>

#include "foundation/blocks/workch.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "setup/final_adapters.h"
#include "setup/paramfiles.h"

namespace kv::setup {
namespace {

std::string not_available(std::string_view what) { return std::string(what) + " is not available in this build"; }

// A stored Error: the set-up goes on and stops at the closing error count.
void store_error(std::string_view what) { zkverror(not_available(what), errlev::kError); }

}  // namespace

FinalServices final_standins() {
  FinalServices s;
  s.aivcm = &vcm_model;
  s.aivcc = &vcc_line;
  s.tsvio = &paramfile_tsvio;
  s.aidcon = &paramfile_aidcon;
  // The PREDICT and "TP" parsers sit above the set-up: the program puts
  // them in place at start-up.
  s.zkvprs = nullptr;
  s.zkvpri = nullptr;
  s.aitabl = [](Args&, int64_t, int64_t) { store_error("Processing TABULATE statements"); };
  s.nestr = &nested_subsection;
  s.distance_subsection = &distance_sub_section;
  s.structurecheck = &structure_check;
  return s;
}

}  // namespace kv::setup
