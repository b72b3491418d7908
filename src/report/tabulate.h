// TABULATE: summary tables of the stored data records.  One statement names
// response fields, "~", and up to six classifying factors; for each response
// the cells of the cross-classification get the weighted mean and, on
// request, the standard deviation, minimum, maximum and count, written to
// the job's .tab file.
//
// The job set-up calls aitabl once per TABULATE statement held in
// alphacommon::line, after the data records are stored and before the
// analysis.  It reads the factor table (facode, alphacommon::factor), the
// level lists (reord::fllkey, facode::trbase) and the records; it opens
// .tab on its own stream (units::kTab) at the first statement of a job and
// leaves it open for the later ones (workin::tablu holds the stream while
// it is open; the set-up's closing step closes it).  A statement that cannot
// be read is reported on the listing and skipped; the job goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "foundation/views.h"
#include "report/resultfiles.h"

namespace kv::setup {
struct Args;
}

struct TabulateArgs {
  // Fetches data record r (1..workin::mrow) into buf (reord::lbin values).
  std::function<void(int32_t r, kv::RealView buf)> fetch;
  kv::RealView maps;          // subset lists and group maps (term item 2 positions)
  kv::IntView imaps;          // family level maps (workin::kzbkey positions)
  const LabelTables* labels = nullptr;
  int64_t free = 0;           // free workspace words, for the size check
};

void aitabl(const TabulateArgs& a);

namespace aitabl_detail {
// The occupied-cell list of the sparse mode: (cell code, accumulator slot),
// a sorted prefix and a sorted tail of fewer than nine entries.
struct CellList {
  std::vector<std::pair<int64_t, int32_t>> cells;
  size_t prefix = 0;
  // The slot of a cell code; a new code gets slot size + 1 (fresh = true).
  int32_t find_or_add(int64_t code, bool& fresh);
};
// Merges the tail into the prefix, so that the whole list ascends.
void spsmerge(CellList& list);
}  // namespace aitabl_detail

// The set-up's entry: the statement in alphacommon::line, a work area of 2h
// reals at real offset work of the set-up's workspace.
void aitabl_setup(kv::setup::Args& a, int64_t work, int64_t h);
