// Stand-ins for the routines that one analysis cycle calls in other parts of
// the system (see cycle_links.h).  The history, leverage and restart-file
// writers only say, once per run, that their output was not made: the fit
// itself does not depend on them.  The record store and the residual
// analyses are real routines already.  Everything else fails the cycle with its
// text when a job reaches it: the run cannot be right without it.
#include "analysis/cycle_links.h"

#include <set>
#include <string>

#include "analysis/residual_checks.h"
#include "datain/recordstore.h"
#include "foundation/blocks/workch.h"
#include "foundation/ffmt.h"
#include "foundation/messages.h"
#include "foundation/units.h"

namespace kv::analysis {
namespace {

namespace units = kv::units;

// The cycle ends with result 1 and this text.
int32_t fail(std::string_view what) {
  workch::errtxt = not_in_build(what);
  zkverror(not_in_build(what), errlev::kError);
  return 1;
}

// A Notice on the listing, once per distinct text in a run.
int32_t notice(std::string_view what) {
  static std::set<std::string> said;
  const std::string text = not_in_build(what);
  if (said.insert(text).second) units::write_line(units::kListing, " Notice: " + text);
  return 0;
}

}  // namespace

std::string not_in_build(std::string_view what) { return std::string(what) + " is not in this build"; }

CycleLinks cycle_standins() {
  CycleLinks s{};
  s.seterrtxt = [](int32_t code, kv::Text<120>& text) { text = " Fault: [" + kv::ffmt::I0(code) + "]"; };
  s.aidrpt = [](const CycleArgs&, const ReportTables&) { return fail("The report of a fit (.vvp, .sln, .yht)"); };
  s.keepgm = [](const CycleArgs&, KeepgmCall&, double& r) {
    r = 1.0;
    return notice("The parameter history (.res convergence sequence)");
  };
  s.aidcon = [](const CycleArgs&) { return notice("Writing the .rsv restart file"); };
  s.tsvio = [](const CycleArgs&, int32_t) { return notice("Writing the .tsv parameter table"); };
  s.glm_working_variates = [](const CycleArgs&) { return fail("Fitting generalized linear models"); };
  s.docalc = [](const CycleArgs&) { return fail("!CALC definitions"); };
  s.aidown = [](const CycleArgs&, int32_t) { return fail("OWN variance structures"); };
  s.gblupgiv = [](const CycleArgs&) { return fail("The genomic relationship matrix from markers"); };
  s.gblupeffects = [](const CycleArgs&) { return fail("Marker effects (GBLUP)"); };
  s.zkvaovcalc = [](const CycleArgs&, ReportTables&, int32_t) { return fail("Wald F tests with denominator df or conditional tests"); };
  s.zkvprd = [](const CycleArgs&, int64_t) { return fail("PREDICT"); };
  s.residual_diagnostics = residual_analyses;
  s.rstore = [](const CycleArgs& a, int32_t record, kv::RealView buf) {
    ::rstore(a.x, a.xi, buf, -record);
    return 0;
  };
  wire_cycle_links(s);
  return s;
}

}  // namespace kv::analysis
