// Stand-ins for the services of the final directives that other parts of the
// system provide (see final_standins.h).  Each one that a job actually uses
// says "... is not available in this build" and fails the set-up; the
// closing structure check only says that it was not made, because the fit
// itself does not depend on it.  The parameter files (tsvio, aidcon) are the
// real routines.
#include "setup/final_standins.h"

#include <string>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/workch.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "setup/paramfiles.h"

namespace kv::setup {
namespace {

namespace units = kv::units;

std::string not_available(std::string_view what) { return std::string(what) + " is not available in this build"; }

// The error text of the failing step names what is missing.
int32_t fail_step(std::string_view what) {
  workch::errtxt = not_available(what);
  return 1;
}

// A stored Error: the set-up goes on and stops at the closing error count.
void store_error(std::string_view what) { zkverror(not_available(what), 3); }

bool predict_keyword(std::string_view s) {
  const std::string_view head = s.substr(0, 4);
  return head == "PRED" || head == "PRed" || head == "Pred" || head == "pred";
}

}  // namespace

FinalServices final_standins() {
  FinalServices s;
  s.aivcm = [](Args&, int64_t, int64_t, int32_t& rows) {
    rows = 0;
    return fail_step("The VCM constraint model");
  };
  s.aivcc = [](Args&) -> int32_t {
    store_error("Processing !VCC constraint lines");
    return 1;
  };
  // The parameter files are in this build.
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
  s.nestr = [](Args&, int32_t, int64_t&) -> int32_t {
    store_error("Coding the levels of a !SUBSECTION");
    return 1;
  };
  s.distance_subsection = [](Args&, int32_t) -> int32_t {
    store_error("A !SUBSECTION of a distance-based structure");
    return 1;
  };
  s.structurecheck = [](Args&) {
    units::write_line(units::kListing, " Notice: " + not_available("The check of the variance structures"));
  };
  return s;
}

}  // namespace kv::setup
