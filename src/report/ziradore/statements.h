// The ZIRADORE statement language: one statement evaluated on the working
// state.
//
// Before: component names in the statement have been replaced by their
// numbers.  After: the statement's components are appended (or discarded,
// or written to files), its results are on the .pvc file, the screen and the
// XML report, and the debug switch keeps what a "?" in it asked for.
#pragma once

#include <string_view>

#include "report/ziradore/session.h"

namespace ziradore {

// Evaluates one statement.  Returns false when it failed (its message is
// written); components it appended before failing stay.
bool vcfunc(Session& s, std::string_view statement);

}  // namespace ziradore
