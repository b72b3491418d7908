// The two passes of aidlqual over one line: the data-file-line pass, which
// assigns every setting whether or not its qualifier is written, and the
// qualifier-line pass, which changes only the settings whose qualifiers
// stand on the line.  Each runs its tests in one fixed order, because a
// reader takes the first match anywhere on the line: a qualifier whose name
// begins another's is tested after it.
#pragma once

#include <cstdint>

#include "jobparse/qualists.h"

namespace aidlqual_pass {

// The data-file line in alphacommon::line: 0, or 1 when the reading fails.
int32_t data_line(const qualists::Workspace& w);

// One qualifier line in alphacommon::line: 0, or 1 when the reading fails.
int32_t qualifier_line(const qualists::Workspace& w);

}  // namespace aidlqual_pass
