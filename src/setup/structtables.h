// The integer tables of the set-up (factor types, structure entries,
// sections, parameter types, equated parameters), their layout, the one
// checked append of structure entries, the crossing of a relationship
// matrix with another factor, and the close-out after the R and G
// structures (external-matrix records of distance and OWN components,
// parameter types, nested coding, POWER coordinates, OWN space, the
// equation-count and step-size lines, inverse flags, scaled start values).
//
// Before: the design is packed and the start values set (workdp::lxbase,
// istar8::lai).  After the layout the table is empty; every step that
// writes entries appends them through append_entry, which moves the end
// mark tables::ll1.  The close-out leaves workin::nstruc, workin::nainv,
// workin::kgeq and workdp::lxbase past the coordinate and level area.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "foundation/text.h"
#include "foundation/views.h"
#include "setup/header.h"
#include "setup/steps.h"

namespace kv::setup {

// State of the structure table between the steps that fill it.
namespace tables {
// Integer position of the last word of the last entry written (the table
// is empty when it equals workin::kstruc): the next entry starts at ll1 + 1.
inline int64_t ll1 = 0;
// Number of G structures announced by the variance header (old syntax).
inline int32_t& ng = gstruct_count;
}  // namespace tables

// The integer view from the set-up base and the tables in it.
kv::IntView factor_types(Args& a);           // ix(tyfact + 1 ..), facode::nfact entries
kv::IntView structure_table(Args& a);        // ix(kstruc + 1 ..), up to the section table
kv::IntView section_table(Args& a);          // ix(ksect + 1 ..), 3 per section
kv::IntView parameter_types(Args& a);        // ix(tgamma ..), 2500 entries
kv::StructEntry entry(Args& a, int32_t k);   // structure entry k
int32_t entries_used();                      // (ll1 - kstruc) / lstruc
kv::SectionRecord section(Args& a, int32_t s);
// The response (co)variance matrix the start values left at istar8::lai.
kv::RealView response_covariance(Args& a);
// The print name slot of external-matrix record k.
kv::Text<12>& record_name(int32_t k);

// Record r of the record store into smllcm::dvec (field c at dvec(c + 1)).
void read_record(Args& a, int32_t r);
double field_value(int32_t c);

// The reserve and the layout of the tables (nr: 1 + the random terms with a
// scale parameter; ng: G structures of the header).  Returns 1 (with
// workin::ifault 6) when the tables do not fit in the workspace.
int32_t layout_tables(Args& a, int32_t nr, int32_t ng);
// 1 + the model-term positions holding a random term whose scale
// parameter is neither 0 nor missing.
int32_t random_terms_with_scale();

// Appends one structure entry, all words 0, and returns its number; 0 when
// the reserve below the section table is full, with the error text
// "Overflow structure table" (nothing is written).
int32_t append_entry(Args& a);

// A random term at position i (term t, e equations) with no G structure,
// linked to external-matrix record k + 1: the relationship component
// crossed with the term's other factor, or the scaled identity with the
// notice.  Returns 0, or 1 when the table is full.
int32_t relationship_crossing(Args& a, int32_t i, int32_t t, int32_t k);

// Codes the levels of a nested structure (external-matrix record k, its
// entry at integer position field 5); base (a real position) advances.
void nestr(Args& a, int32_t k, int64_t& base);

// The distance-based component at entry n (external-matrix record k):
// header, coordinates and, when word 9 names a group field, the group list,
// from workdp::lxbase, which advances.  false with workch::errtxt saying
// which step failed.
bool power_setup(Args& a, int32_t k, int32_t n);
// The same for a sub-section factor put in word 9 of entry n after the
// close-out: the coordinates and the sub-section levels collected again from
// the data records.  0, or 1 with workch::errtxt saying why (also when the
// coordinates do not come from data columns, which have no levels to note).
int32_t distance_subsection(Args& a, int32_t n);

// Reduces m coordinate sets of d values (coords(1 ..)) to q distinct points
// standing at the start, counts(1..q) the records at each.  Returns 1 after
// its explanation on the listing, else 0.
int32_t aidpow(kv::RealView coords, int32_t d, int32_t q, int32_t m, kv::IntView counts);

}  // namespace kv::setup
