// CORUH and XFA blocks of components written out as the unstructured (US)
// covariance matrix they imply: n(n + 1)/2 new components in packed
// lower-triangle order, each with its delta-method row.
//
// Before: the block's components carry the tags of their results-file lines
// in label positions 41-48.  After: the new components are appended under the
// statement label and listed on the .pvc file, the screen and the XML report.
#pragma once

#include <cstdint>
#include <string_view>

#include "report/ziradore/session.h"

namespace ziradore {

// CORUH: I the correlation ("R    1 "), I + 1 the first variance ("V    1 "),
// J a variance ("V ").
bool coruh_tags(Session& s, int32_t i, int32_t j);
// XFA: I the first specific variance ("V  0  1 "), J the last loading, its tag
// "L" and the counts k (factors) and n (rows), with J - I + 1 = (k + 1) n.
bool xfa_block(Session& s, int32_t i, int32_t j, int32_t& k, int32_t& n);

// Both return false, appending nothing, when the block would take the
// component count past the capacity.
bool expand_coruh(Session& s, int32_t i, int32_t j, std::string_view label);
bool expand_xfa(Session& s, int32_t i, int32_t k, int32_t n, std::string_view label);

}  // namespace ziradore
