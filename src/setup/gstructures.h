// The G part of the set-up's structure step: the G structure lines, the
// completion that gives every other random term a definite structure, the
// purge of overlaid and empty positions, and the renumbering of the
// per-term parameters.  The step function is g_structures (steps.h); the
// routines it runs are declared here so that tests can drive each on tables
// they set.
//
// All of them work on the tables that the structure-table layout left in
// the set-up's integer view: the factor-type table from workin::tyfact + 1,
// the structure table from workin::kstruc + 1 (16 words per entry, up to the
// section table at workin::ksect), the section table from workin::ksect + 1
// and the parameter-type table from workdp::tgamma; and on the term list
// (workin::neword, smllcm::rlevel, smllcm::noeff, workin::nfactp) and the
// parameter vectors (facode::gammas, facode::rgmstr, workin::ngamma).
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/records.h"
#include "foundation/views.h"
#include "setup/steps.h"
#include "varstruct/params.h"

namespace kv::setup {

namespace gstruct {

// Views of the set-up's tables.
struct Tables {
  explicit Tables(Args& a);
  kv::IntView structs;  // the structure table, up to the section table
  kv::IntView tyfact;   // factor-type entry per position
  kv::IntView types;    // parameter-type code per parameter
  kv::RealView datamat; // the packed response (co)variance matrix at istar8::lai
  kv::StructEntry entry(int32_t s) const { return kv::StructEntry(structs, s); }
  varpar::Vectors params() const;
};

std::string_view term_name(int32_t t);
// Size of external-matrix record k, 0 when the table holds no such record.
int64_t matrix_size(int32_t k);

// The G structure headers and component lines.  Returns 0, or 1 for the
// set-up's error exit with workch::errtxt set.
int32_t read_g_structures(Args& a);

// The completion pass.  Returns 0, or 1 for the error exit.
int32_t complete_structures(Args& a);

// The purge from the last position backwards, then the renumbering when a
// position was removed.  Failures are stored as Errors; nothing stops here.
void purge_positions(Args& a);

}  // namespace gstruct

namespace aisetup {
// Empties the nc entries s .. s+nc-1 of structure code nc*10000 + s: their
// parameters become void (-1e-37) and fixed, and words 2 to 4 become 0.
void nullstr(int32_t code, kv::IntView structs);
}  // namespace aisetup

}  // namespace kv::setup
