// Factor levels and labels: building and replacing a factor's level-value
// and label lists, adding a level, reordering levels (cells follow), and
// the orders the library gives labels: plain text order, and the calendar
// and compass lists (compass points, day names, month abbreviations, month
// names) recognised in them.
//
// Works on columns of a sheet built by sheet.h; the day and month texts are
// those of the load's defaults record.  Nothing is kept between calls: the
// sort keys of one label sort live only in that call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

struct LoadContext;

// The reference lists labels are ordered by.
enum class label_kind : int {
  compass_points = 0,
  day_names = 1,
  month_abbreviations = 2,
  month_names = 3,
};

extern const char* const zks_compass_points[16];

// Gives the factor nlevels level values (values[i-1], or i without an
// array); factor_representation 1, representation 1.  1 on success, 0 for
// a column that is not a factor, has no sheet or no levels.
int zks_fac_default_levels(column* c, const double* values = nullptr);

// Gives the factor nlevels labels: the decimal ordinal without level
// values, else the level's text as the factor writes it (date columns
// without their own layout take the load's date settings), cut to 40
// characters.  factor_representation 2, representation 4.  1 / 0 as above.
int zks_fac_default_labels(column* c, LoadContext& ctx);

// Adds a level at the end and returns the new nlevels (0 for a column that
// is not a factor).  With labels the text (40 characters) is the new label;
// with level values the new value is the text read as a number when
// `numeric`, else the new ordinal.  With neither, a text reading as an
// integer v with nlevels + 1 < v <= 200 makes nlevels v.
std::int64_t zks_add_new_factor_item(column* c, std::string_view text, bool numeric);

// New level k takes old level perm[k]; level values, labels and cells
// follow.  1 on success (also for one level or the identity); 0, with
// nothing changed, for a column that is not a factor or has no sheet, a
// locked sheet or column, or a permutation that is not one of
// 0..nlevels-1.  Cells that name no level become missing, except the
// margin level nlevels + 1 of a table sheet with margins.
int zks_factor_reorder(column* c, std::span<const std::int64_t> perm);

// 1 when every label matches an entry of the kind's list (also without
// labels); 0 otherwise, for a column that is not a factor, or another kind.
int zks_fac_labels_of_type(const column* c, int kind, const LoadContext& ctx);

// Reorders the levels so that the labels follow the kind's list: labels
// recognised in list order (ties in their former order), then the others
// in their former order.  The result of zks_factor_reorder; 0 for another
// kind.
int zks_fac_sort_labels(column* c, int kind, const LoadContext& ctx);

// The ordering of a new factor's labels: the first of compass points, day
// names, month names and month abbreviations that recognises every label
// is applied.  Returns what zks_fac_sort_labels returned, or 1 when no kind
// applies.
int zks_fac_order_by_calendar(column* c, const LoadContext& ctx);

// Comparisons for sorting: negative, zero or positive.
int double_compare(double a, double b);
int string_compare(std::string_view a, std::string_view b);  // bytes, at most 90 characters
int string_compare_ignoring_case(std::string_view a, std::string_view b);

// A stable sort of the indices 0..n-1 of `keys` ascending by key, equal
// keys keeping their former order; returns the sorted indices.
std::vector<std::int64_t> xsort_order(const std::vector<double>& keys);

}  // namespace kavrel::datafiles
