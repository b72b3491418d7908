// Stand-ins for the report sections of later work; see aidrpt_standins.h.
// Each stores a Notice naming what is missing; none changes the workspace.
#include "report/aidrpt_standins.h"

#include <string>

#include "foundation/messages.h"
#include "report/displays.h"
#include "report/screen.h"

namespace {
void missing(std::string_view what) { zkverror(std::string(what) + " not in this build", 1); }
}  // namespace

AidrptCalls default_aidrpt_calls() {
  AidrptCalls c;
  c.wald_table = [](AidrptArgs&) { missing("The Wald F table is"); };
  c.wald_notes = [](AidrptArgs&) {};  // the notes belong to the table; it said so already
  c.matprt = &matprt_section;
  c.aiscrn = &aiscrn_section;
  c.gblupeffects = [](AidrptArgs&) { missing("The marker-effects report is"); };
  c.gbluppev = [](AidrptArgs&) { missing("The marker prediction-error report is"); };
  c.gblupreport = [](AidrptArgs&) { missing("The marker-effects file is"); };
  c.aixfad = [](int32_t) { missing("The XFA loadings display is"); };
  return c;
}

AidrptCalls& aidrpt_calls() {
  static AidrptCalls calls = default_aidrpt_calls();
  return calls;
}
