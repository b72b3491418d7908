// The services of the final directives that other parts of the system
// provide (see final_standins.h): the set-up's adapters and the parameter
// files where the routine is in this build, stand-ins for the others.  Each
// stand-in that a job actually uses says "... is not available in this
// build" and fails the set-up.
#include "setup/final_standins.h"

#include <string>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/workch.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "setup/final_adapters.h"
#include "setup/paramfiles.h"

namespace kv::setup {
namespace {

namespace units = kv::units;

std::string not_available(std::string_view what) { return std::string(what) + " is not available in this build"; }

// A stored Error: the set-up goes on and stops at the closing error count.
void store_error(std::string_view what) { zkverror(not_available(what), 3); }

bool predict_keyword(std::string_view s) {
  const std::string_view head = s.substr(0, 4);
  return head == "PRED" || head == "PRed" || head == "Pred" || head == "pred";
}

}  // namespace

FinalServices final_standins() {
  FinalServices s;
  s.aivcm = &vcm_model;
  s.aivcc = &vcc_line;
  s.tsvio = &paramfile_tsvio;
  s.aidcon = &paramfile_aidcon;
  s.zkvprs = [](Args&) -> int32_t {
    // A line that is not a PREDICT statement is refused as the parser does.
    const std::string_view line = alphacommon::line.view();
    if (!predict_keyword(line)) {
      units::write_line(units::kListing, " Skipping: " + std::string(line.substr(0, 60)));
      units::write_line(units::kListing, std::string(10, ' ') + "Expected a PREDICT statement");
      return 1;
    }
    store_error("Parsing PREDICT statements");
    return 0;
  };
  s.zkvpri = [](Args&) { store_error("Parsing TP statements"); };
  s.aitabl = [](Args&, int64_t, int64_t) { store_error("Processing TABULATE statements"); };
  s.nestr = &nested_subsection;
  s.distance_subsection = &distance_sub_section;
  s.structurecheck = &structure_check;
  return s;
}

}  // namespace kv::setup
