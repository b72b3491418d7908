// The RESIDUAL statement and the R structures: the residual-term list
// (getrcov), one section per term with its variance and structure records
// (setrcov), the data records checked and put in R-structure order
// (sortrcov), and the one-line listing of a two-dimensional section
// (prarar).
//
// The job set-up calls them in that order: getrcov on the statement's line,
// setrcov once the design rows are formed, sortrcov after it.  They leave
// the section table, the structure records, the section variances appended
// to the parameters, and a design-row index in the order of the sections.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/records.h"
#include "foundation/views.h"
#include "varstruct/params.h"

// Fields of one section-table record (three integers per section).
namespace rsect {
inline constexpr int32_t kWords = kv::SectionRecord::kWords;
inline int32_t& size(kv::IntView s, int32_t k) { return kv::SectionRecord(s, k).records(); }
inline int32_t& var(kv::IntView s, int32_t k) { return kv::SectionRecord(s, k).var(); }
inline int32_t& first(kv::IntView s, int32_t k) { return kv::SectionRecord(s, k).first(); }
}  // namespace rsect

// Reads the RESIDUAL statement in alphacommon::line into the residual-term
// list.  list(1) is the list's first 32-bit element, at eight-byte word
// workdp::rcov; the list may grow into the words behind it up to the end of
// the view.  Writes workin::nsect, workin::nspat, workin::varscale and
// workdp::kyxz; a parse failure sets workin::ifault = 1 and workch::errtxt.
void getrcov(kv::IntView list);

struct SetrcovArgs {
  kv::IntView sections;       // out: the section table, rsect::kWords per section
  kv::IntView table;          // out: the structure records
  int32_t ld = kv::StructEntry::kWords;
  kv::IntView list;           // in: the residual-term list of getrcov
  varpar::Vectors par;        // in/out: the parameters, workin::ngamma through par.count
  kv::RealView datamat;       // in: data (co)variance matrix of the traits
  int32_t total = 0;          // out: the sum of the section sizes
};
// Sizes that depend on the number of records, then the sections of the
// residual terms.  Returns 0, or 1 when the structures' parameters do not
// fit (workin::ifault = 1, workch::errtxt says why).
int32_t setrcov(SetrcovArgs& a);

// Fetches data record r (1-based) into buf(1..); the caller reads its
// record store.
using FetchRecord = std::function<void(int32_t r, kv::RealView buf)>;

struct SortrcovArgs {
  kv::RealView work;           // work words: the sort keys and the record order
  kv::IntView rows;            // in/out: the design-row index, workin::nrow entries
  kv::IntView sections;        // in/out: the section table
  kv::IntView table;           // in/out: the structure records
  int32_t ld = kv::StructEntry::kWords;
  varpar::Vectors par;         // in/out: initial values and codes
  FetchRecord fetch;           // reads a record
  int32_t buffer_words = 0;    // length of a record
  kv::IntView order;           // out: sign-free record order (workdp::kwtskey >= 2), or empty
};
// Checks the records against the sections, refits the structure dimensions
// and permutes the design-row index into section, row and column order.
// Returns 0, or kv::kInsufficientWorkspace when the keys and the record
// order do not fit in the work words (nothing is then changed).
int32_t sortrcov(SortrcovArgs& a);

// The listing line of a two-dimensional section: rec the section's first
// structure record (the second follows it), k the section number, var the
// index of its variance.
void prarar(kv::IntView table, int32_t rec, int32_t k, int32_t var, const varpar::Vectors& par,
            int32_t ld = kv::StructEntry::kWords);
