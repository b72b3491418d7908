// The Wald F table of the report and its XML WaldFstats element, and the
// notes that follow the table.
//
// Before: the Wald tests (wald.h) have left F-con and F-inc in the report's
// per-term table, the margin codes and, with denominator df, the
// lambda/DenDF pairs at the offset the report was given; the report has
// filled column 1 of the dense block.  After: the table in the listing and
// on the screen, F-inc times lambda in smllcm::yssqu.
#pragma once

struct AidrptArgs;

namespace kv::wald {

void wald_table(AidrptArgs& a);
void wald_notes(AidrptArgs& a);

}  // namespace kv::wald
