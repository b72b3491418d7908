// The data distribution summary (.kvs): for every data field of the job one
// section, in the order of the term table: a note for a constant field; per
// variate column a text histogram, simple statistics, the bin counts and
// the correlations with the variate columns before it; per factor field the
// records at each level, or for 40 levels and more how the level counts are
// distributed.
//
// Before: the records are stored (rstore), the term table is set up and
// the per-column extremes and means are complete in
// smllcm::gcvlabequivsummry (the data summary table has run).  After: the
// file is written whole (under a temporary name, renamed when complete) and
// alphacommon::line is blank.  Nothing else changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/views.h"

namespace kv::datain {

// The text-histogram printer: label, counts(1..n), output stream, graphics,
// and the range the bins cover.  The histogram lives with the graphics,
// which lie above this folder; the program start installs it here.
using PrhistFn = void (*)(std::string_view label, kv::IntView counts, int32_t n, int32_t stream, bool graphics,
                          double low, double high);

// Until the histogram is installed it writes one line saying that the
// histogram is not printed in this build.
void prhist_standin(std::string_view label, kv::IntView counts, int32_t n, int32_t stream, bool graphics,
                    double low, double high);

inline PrhistFn prhist = &prhist_standin;

// The summary file's name: alphacommon::ylabel up to its first run of three
// blanks, then ".kvs" (".kvs" alone when the name starts with three blanks
// or has no such run).
std::string kvs_name();

}  // namespace kv::datain

// x, xi: the workspace holding the records (passed on to rstore).
// zeros(k): the number of records whose data column k is exactly 0.
// An open or write failure of the file gives a Warning on the listing; the
// summary is then skipped and the run goes on.
void aiddis(kv::RealView x, kv::IntView xi, kv::IntView zeros);
