// Component names in ZIRADORE statements replaced by the component numbers
// (or ranges of numbers) they denote, looked up in the component labels; in
// an M statement, K-vector names by K-vector numbers.
//
// Before: the working state holds the labels of components 1..n and of the
// K vectors.  After: the statement holds numbers only, or the lookup failed
// with its message on the .pvc file and the screen.
#pragma once

#include <cstdint>
#include <string>

#include "report/ziradore/session.h"

namespace ziradore {

// line: the statement, changed in place (its length follows the fields that
// widen or narrow); asread receives the statement as read, with column 1 in
// upper case.  0 when the statement is ready, 1 when a name has no match.
int32_t recode(Session& s, std::string& line, std::string& asread);

}  // namespace ziradore
