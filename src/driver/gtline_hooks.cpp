// Stand-ins for the statements the job-line reader hands on: $ references,
// !ASSIGN strings, !IF tests and the ZIRADORE section.  They keep the
// reader's protocol (every dollarstr call removes one "$"; an !IF line is
// skipped; a ZIRADORE line is passed over) until the routines themselves
// take their place in this file.
#include "driver/gtline_hooks.h"

#include <algorithm>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"

void dollarstr() {
  // A reference that nothing matches becomes "00".
  auto& line = alphacommon::line;
  const int32_t k = line.index("$");
  if (k == 0) return;
  line.put(k, "00");
  facode::actuallineln = std::max(facode::actuallineln, line.len_trim() + 1);
}

void gtline_setastrg() {}

int32_t iftest() { return 1; }

int32_t defpinfile(int32_t& /*stream*/) { return 0; }
