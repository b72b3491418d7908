// The iteration work area W: how one REML iteration divides it at the start
// of every pass, the length of its working vectors (LenWK), the run's node
// lists of the iteration (first allocation and growth points) and the check
// that the working variables still fit above the factor.
//
// Before: the caller knows LX and the model's counts.  After: the layout
// words (optslot::kWorkBelow, the free top, the reserved blocks) are known; the lists
// of ecode are allocated for the run and only ever grow.
//
// W from the top down (word numbers 1-based):
//   LX-na .. LX-1         one word per relationship record (log-determinant cache)
//   S0 = LX-na-ns         log-determinant of each structure
//   S0-ng                 trace terms of each parameter
//   S0-2ng                scores (nwv reals)
//   S0-2ng-T              packed triangle over the parameters
//   P6 = S0-2ng-T-ns      ns words (returned in optslot::kWorkBelow)
//   P6-ng                 ng words
//   OP = P6-ng-NEQ        the order area: one pair per equation
//   OP-ng                 the maps parameter <-> working variable
//   F0 = OP-ng-1          last free word (returned in ladr(1))
// and below F0 the working vectors (L = LenWK words at A = F0-L), a block of
// M words at B = A-M, L words at B-L, L/nt words at C = B-L-L/nt, and the
// dense relationship reservation of R words; the free top is FT = C-2-R.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/faultcodes.h"
#include "foundation/records.h"
#include "foundation/views.h"
#include "mme/nodelist.h"

struct WorkLayout {
  // Counts it was made for.
  int64_t lx = 0;
  int32_t neq = 0, neqd = 1, nrow = 0, ng = 0, ns = 0, na = 0, nt = 1;
  // From the top.
  int64_t ldcache = 0;  // first of the na relationship words
  int64_t s0 = 0;       // log-determinants of the structures
  int64_t trace = 0;    // trace terms
  int64_t score = 0;    // scores
  int64_t tri = 0;      // parameter triangle
  int64_t p6 = 0;       // returned in optslot::kWorkBelow
  int64_t p7 = 0;
  int64_t op = 0;       // order area
  int64_t maps = 0;     // parameter <-> working-variable maps
  int64_t f0 = 0;       // last free word
  // Below F0.
  int64_t lenwk = 0;    // L
  int64_t m = 0;        // M
  int64_t a = 0;        // working vectors (L words)
  int64_t b = 0;        // prediction and working-variable block (M words)
  int64_t b2 = 0;       // a further L words
  int64_t c = 0;        // L/nt words
  int64_t r = 0;        // dense relationship reservation below C-1
  int64_t ft = 0;       // free top
};

// LenWK: the largest of T, 5100, NROW, NEQ and Q(Q+1)/2 (Q itself once Q
// is 1000 or more), Q the largest order of the structures whose parameter
// count and model code are both at least 1.  With `detail`, the figures
// are written to `unit` ("!TESTMODE" first when `testmode`).
struct LenwkArgs {
  int32_t ng = 0;         // variance parameters
  int32_t nrow = 0;       // data records
  int32_t neq = 0;        // equations
  kv::IntView struc;      // the structure table
  int32_t lstruc = 0;     // integers per structure record
  int32_t nstruc = 0;     // structures
  int32_t nwv = 0;        // working variables (only written with the figures)
  bool detail = false;    // write the figures
  bool testmode = false;  // write "!TESTMODE" before them
  int32_t unit = 0;       // where the figures go
};
int64_t lenwk(const LenwkArgs& a);

// The split of W: the blocks from the top, the work blocks below them and
// the largest order reserved for dense relationship matrices from the
// records of kind 7 (R of the layout).  Returns 0, or kv::kInsufficientWorkspace after writing diagtag::kWorkAreasShort
// when 5 NEQ is at least the free top.
struct LayoutArgs {
  int64_t lx = 0;       // words of W
  int32_t neq = 0, neqd = 1, nrow = 0;
  int32_t ng = 0;       // variance parameters
  int32_t ns = 0;       // structures
  int32_t na = 0;       // relationship records
  int32_t nt = 1;       // threads
  int64_t lenwk = 0;    // LenWK (lenwk above)
  int64_t predictions = 0;  // words of the prediction values, or the assembly's scratch if larger
  kv::ExtRecord::Table* lcainv = nullptr;
  int32_t unit = 0;     // where a shortage is written
};
int32_t work_layout(WorkLayout& w, const LayoutArgs& in);
// The user's message when the work areas are `words` words short: the
// workspace needed and the workspace there is, in the Mbyte of -S and
// !WORKSPACE, and how to give more (screen and listing).
void workspace_short(int64_t words);

// First allocation of the run's list areas (when the set-up sizes the work areas): when
// ecode::xdwwll is not allocated, both lists get int((NROW + 2 NEQ)
// sqrt(nwv + 3)) and half that many nodes.  Returns 0, or fault::kListAlloc
// after the messages of a failed allocation.
int32_t alloc_lists(int32_t nrow, int32_t neq, int32_t nwv, bool detail, int32_t unit);
// The two Errors that every failed allocation of the iteration's arrays ends with.
void report_list_alloc_failure();

// Where the list areas come from; tests put a failing one in place
// (nullptr restores the system's own).
using ListAllocation = bool (*)(NodeList& list, int64_t n);
void set_list_allocation(ListAllocation f);
bool allocate_list(NodeList& list, int64_t n);

// Growth points.  Each returns 0, or its status after growll's Errors.
// Cross-product rows before the working variables: at least 2 NEQ + 10.
int32_t grow_cross(int32_t neq, bool log, int32_t unit);
// Record rows at a section start: at least 2 NROW (used count NROW after).
int32_t grow_section(int32_t nrow, bool log, int32_t unit);
// Record rows before a record's working variables: by NROW nodes when fewer
// than nwv are free, keeping those in use.  point 1 or 2 names the two
// places (lines "VITR 1327" and "VITR 1382"); a failure at the first gives
// fault::kGrowSection, at the second fault::kGrowRecord.
int32_t grow_record(int32_t nrow, int32_t nwv, int32_t point, bool log, int32_t unit);
// G-inverse update rows after the absorption: NEQ int(sqrt(nwv + 10))
// nodes, re-allocated without copying whenever ecode::ldggiu is not larger
// (equal included); linklists::lencnv and ecode::ldggiu take the capacity.
int32_t grow_ginv(int32_t neq, int32_t nwv, bool log, int32_t unit);

// The node capacity of the equation area with which wv_space passes for a
// factor of `nodes` nodes laid out from 2 NEQ nodes below the capacity
// down (a bound: a few NEQ to spare).
int64_t wv_capacity(int64_t nodes, int32_t neq, int64_t lenwk);

// Room for the working variables above the factor (the iteration asks after
// the degrees of freedom).  Returns 0 or kv::kInsufficientWorkspace after the messages.
struct WvSpaceArgs {
  kv::Int64View rowptr;  // the factor's row pointers (NEQ)
  int32_t neq = 0;       // equations
  int32_t neqd = 0;      // dense equations
  int64_t ltri = 0;      // Td: words of the dense triangle
  int64_t lenwk = 0;     // LenWK
  int64_t top = 0;       // the equation-head count a (element NEQ+1 of the order work array)
  int64_t start = 0;     // the factor start
  int64_t h = 0;         // half of the free words
  bool detail = false;   // write the figures of the room found
  int32_t unit = 0;      // where the figures and the shortage go
};
int32_t wv_space(const WvSpaceArgs& a);
