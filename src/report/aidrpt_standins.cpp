// Stand-ins for the report sections of later work; see aidrpt_standins.h.
// Each stores a Notice naming what is missing; none changes the workspace.
#include "report/aidrpt_standins.h"

#include <string>

#include "foundation/messages.h"
#include "report/waldtable.h"

namespace {
void missing(std::string_view what) { zkverror(std::string(what) + " not in this build", 1); }
}  // namespace

AidrptCalls default_aidrpt_calls() {
  AidrptCalls c;
  c.wald_table = kv::wald::wald_table;
  c.wald_notes = kv::wald::wald_notes;
  c.matprt = [](AidrptArgs&, int32_t, std::string_view) { missing("The structure display is"); };
  c.aiscrn = [](AidrptArgs&) { missing("The regression screen is"); };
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
