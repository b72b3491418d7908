// Stand-ins for the report sections of later work; see aidrpt_standins.h.
// Each stores a Notice naming what is missing; none changes the workspace.
// The XFA loadings display is the real one.
#include "report/aidrpt_standins.h"

#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "graphics/xfadisplay.h"
#include "report/displays.h"
#include "report/screen.h"
#include "report/waldtable.h"

namespace {
void missing(std::string_view what) { zkverror(std::string(what) + " not in this build", errlev::kNotice); }

// The XFA display of one structure: its parameters (psi of the L levels,
// then the loadings factor by factor) from its first parameter on, its
// size L + K and its K factors, under the name of its factor.
void xfa_display(const kv::StructEntry& e) {
  const int64_t k = e.option(), levels = int64_t{e.size()} - k, first = e.first();
  const int64_t count = levels * (k + 1);
  if (k < 1 || levels < 1 || first < 1 || first + count - 1 > facode::gammas.view().size()) return;
  const int32_t f = e.cterm() > 0 ? e.cterm() : e.sterm();
  const std::string name = f >= 1 && f <= kv::kMaxFactors ? std::string(alphacommon::factor(f).view()) : "";
  aixfad(facode::gammas.view().sub(first, count), e.size(), e.option(), kv::units::kRes, name);
}
}  // namespace

AidrptCalls default_aidrpt_calls() {
  AidrptCalls c;
  c.wald_table = kv::wald::wald_table;
  c.wald_notes = kv::wald::wald_notes;
  c.matprt = &matprt_section;
  c.aiscrn = &aiscrn_section;
  // The analysis cycle points these at its fit (wire_marker_report) before
  // a report with marker effects; a report reached otherwise has no fit.
  c.gblupeffects = [](AidrptArgs&) { missing("The marker-effects report without the analysis cycle is"); };
  c.gbluppev = [](AidrptArgs&) {};
  c.gblupreport = [](AidrptArgs&) {};
  c.aixfad = xfa_display;
  return c;
}

AidrptCalls& aidrpt_calls() {
  static AidrptCalls calls = default_aidrpt_calls();
  return calls;
}
