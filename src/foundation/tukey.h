// Two-sided critical values for comparing all pairs of a table's predicted
// values, at level 1 (5%), 2 (1%) or 3 (0.1%), for a number of groups and the
// table's denominator degrees of freedom.  No state, no messages.
#pragma once

#include <cstdint>

// Studentized-range value interpolated in the qtukey table (linear in groups
// and df, held at the last grid value beyond 75 groups or 200 df).
float tukey(int32_t level, int32_t groups, float df);
// Bonferroni-adjusted t value for groups (groups - 1) / 2 comparisons; 0 when
// there is no pair to compare or df is not positive.
float bfcv(int32_t level, int32_t groups, float df);
