// The small routines the prediction design uses to step through the cells
// of a prediction table and to keep its present-cell counts: the cell walk
// (zkvprm, and zkvprm0 for the report), the step through a present list
// (setdvecp), the coding and ordering of present factors (setpres6), the
// sorted cell-count lists (zkvprds, zkvprdt, prnumber, getprwt), the
// splitting and reordering of cell numbers (zkvprdp, zkvprdtr) and the dump
// of the design rows (zkvpvd).
//
// Before: the prediction request is complete (statement records and factor
// records of workin::npfact, values in workdp::pvals).  These routines read
// and write only what they are handed; zkvprm and zkvprm0 step the level
// counters (field 6) of the statement's factor records.
#pragma once

#include <cstdint>

#include "foundation/blocks/tylinklist.h"
#include "foundation/views.h"

namespace kv::predict {

// The pair (key, count) k of a cell-count list sits at words 2k-1 and 2k.
// A list whose pair 1 holds -111 as its count is dense: the count of cell
// k is then the first word of pair k.
inline constexpr int32_t kDenseMark = -111;

// One present list as the cell walk sees it.
struct PresentList {
  kv::IntView counts;  // the cell-count list
  int32_t position = 0;  // in/out; negative or 0 restarts the list
  int32_t used = 0;      // used pairs
  int32_t index = 0;     // running cell index (setdvecp)
  int32_t stride = 0;    // running stride (setdvecp)
};

// Arguments of one step of the cell walk.
struct CellWalk {
  // Inputs.
  int32_t statement = 0;      // its factor records are block `statement`
  kv::RealView pvals;         // the prediction value list
  int32_t lead = 0;           // -1: the parallel walk
  int32_t nfactors = 0;       // workin::nfinmd
  int32_t stride1 = 0, stride2 = 0, table_stride = 0;  // strides of the present lists and the table
  // The present lists (npresent 0: none) and their records (6 words each).
  PresentList first, second;
  kv::IntView present;
  int32_t npresent = 0;
  // In/out: the prediction data record, element f + 1 holding data field f
  // (element 1 the trait).
  kv::RealView pdata;
  // Outputs.
  int32_t done = -1;   // 0 while cells follow, -1 after the last
  int64_t index = 0;   // the prediction index of the cell just written
};

// One step of the walk: writes the current cell into pdata, sets index and
// advances.  True when a walked factor has no levels.
bool zkvprm(CellWalk& w);
// The same walk without present lists (base index 1), for the report; it
// also walks the factors of the present lists.
bool zkvprm0(CellWalk& w);

// The next cell of a present list; selector 0 the first list, -1 the second.
void setdvecp(kv::RealView pdata, PresentList& list, kv::IntView present, int32_t npresent, int32_t statement,
              kv::RealView pvals, int32_t selector);

// Codes and orders the factors of the present lists of statement n; the
// level products of the first list, the second list and the other table
// factors come back (the third multiplies the value handed in).
struct PresentCounts {
  int64_t first = 1, second = 1, other = 1;
};
void setpres6(kv::IntView present, int32_t npresent, int32_t statement, int32_t nfactors, PresentList& l1,
              PresentList& l2, PresentCounts& counts);

// Adds count to key in a cell-count list of `capacity` pairs.  Returns 1,
// with nothing written, when the list is full.
int32_t zkvprds(kv::IntView list, int32_t& used, int32_t key, int32_t count, int32_t dense, int32_t& empty);
// Squeezes the empty pairs out of a list.
void zkvprdt(kv::IntView list, int32_t& used, int32_t empty);
// The count of key, 0 when absent.
int32_t prnumber(kv::IntView list, int32_t used, int32_t key);
// The weight 1/(n1 n2) of a cell of the two present lists (0-based keys).
double getprwt(kv::IntView list1, int32_t used1, int32_t key1, kv::IntView list2, int32_t used2, int32_t key2);

// Splits cell number `cell` (from 1) over the present records into the
// indices (from 1) of the first and of the second list.
void zkvprdp(kv::IntView present, int32_t npresent, int64_t cell, int64_t& first, int64_t& second);

// Reorders a table stored with dimension order(ndim) fastest into natural
// order (dimension ndim fastest).
void zkvprdtr(int32_t ndim, kv::IntView order, kv::IntView sizes, kv::RealView table);

// Writes the design rows of equations first..last of the pool to unit.
void zkvpvd(const kv::Grow1<tylinklist>& pool, int32_t first, int32_t last, int unit);

// The level counter (field 6) and the walk marks of factor record k of a
// statement block.
inline constexpr int32_t kCounterField = 6;
inline constexpr int32_t kFirstPresentMark = -99;
inline constexpr int32_t kSecondPresentMark = -98;

}  // namespace kv::predict
