// Column statistics and the readable summary of a loaded sheet: minimum,
// maximum, mean and missing count of a column, the names of sheet and
// column types, the decimals that output option /f fixes, and a test
// whether a column looks like a factor.
//
// Works on a sheet as a reader or the load left it; changes nothing but
// what zks_fix_decimals sets.  The summary goes through the library's
// message sink (messages.h), standard error unless replaced.
#pragma once

#include <cstdint>
#include <string>

#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

struct LoadContext;

// Prints the summary of the sheet's columns, naming the output it goes to;
// 1, or 0 for an absent sheet.
int zks_output_column_summary(const sheet* s, const std::string& output_path);

// Fills the outputs given (null ones are skipped): smallest and largest
// present value, their mean (the sheet's missing value unless at least two
// values are present) and the number of missing cells.  1, or 0 for an
// absent column, one without a sheet, a text column, or no output asked for.
int zks_get_stats(const column* c, double* min, double* max, double* mean, std::int64_t* missing);

// The level value of ordinal v of a factor: v itself when the factor has no
// level values, the sheet's missing value below 0.9999 or past the levels;
// zks_missing for a column that is not a factor.
double zks_get_factor_level(const column* c, double v);

// The type's name written into `buffer` (left as it is for a type without
// one); returns `buffer`.
std::string& zks_get_sheet_type(const sheet* s, std::string& buffer);
std::string& zks_get_column_type(const column* c, std::string& buffer);

// Every data column written in general form gets the fixed form with as
// many decimals (at most 12) as its present values need.
void zks_fix_decimals(sheet* s);

// 1 when the column looks like a factor: few distinct items (at most the
// load's unique_items_limit), each repeated enough; 0 otherwise and for a
// factor.
int zks_column_unique_items(const column* c, const LoadContext& ctx);

}  // namespace kavrel::datafiles
