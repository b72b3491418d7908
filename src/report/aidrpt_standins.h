// Sections of the fit report that other parts of the system supply: the
// Wald F table with its notes, the structure display, the regression screen,
// the genomic reports and the loadings display of extended factor-analytic
// structures.  The report reaches each through one entry of this table.  The
// Wald table (waldtable.h), the structure display (displays.h), the
// regression screen (screen.h) and the loadings display are built and are
// the defaults; the other defaults say in the message store that the section
// is not in this build and write nothing else, so the rest of the report
// stays right.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "foundation/records.h"

struct AidrptArgs;

struct AidrptCalls {
  std::function<void(AidrptArgs&)> wald_table;   // Wald F table and XML WaldFstats
  std::function<void(AidrptArgs&)> wald_notes;   // the notices after it
  std::function<void(AidrptArgs&, int32_t structure, std::string_view name)> matprt;
  std::function<void(AidrptArgs&)> aiscrn;       // regression screen
  std::function<void(AidrptArgs&)> gblupeffects; // may set markercommon::gblup to 0
  std::function<void(AidrptArgs&)> gbluppev;
  std::function<void(AidrptArgs&)> gblupreport;
  // The loadings display of the XFA structure-table entry given.
  std::function<void(const kv::StructEntry& structure)> aixfad;
};

// The table the report uses; tests and the integrator replace entries.
AidrptCalls& aidrpt_calls();
// The stand-in defaults.
AidrptCalls default_aidrpt_calls();
