// Dates and cell texts of the data-file library: how a stored number is
// written (by representation), the date layouts, the two day-number bases
// and their conversions, the month look-ups, and the text of one factor
// level or one cell.
//
// A date is a real day number whose fraction is the time of day.  In the
// library base day 1 is 1 January 1900 and day 61 is 1 March 1900 (day 60
// stands for a 29 February 1900 that never was, and is shown as 28 February);
// in the Gregorian base 1 January 1900 is day 109514, and from 1 March 1900
// on the two differ by 109512.
//
// Nothing needs to run before.  The date settings a column carries (base
// and layout) are passed in explicitly (date_settings_of), so the routines
// keep no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

// Day numbers between the bases: from 1 March 1900 on they differ by this.
inline constexpr double kGregorianOffset = 109512;

// The base and layout a date is written in.
struct date_settings {
  std::int16_t gregorian = 0;  // 0 library base, otherwise Gregorian base
  std::int64_t layout = 1;     // 1-40
};
// A date column's own settings.
date_settings date_settings_of(const column& c);

// The fixed month tables: index 0 and 13 "***", 1-12 the months.
extern const char* const month_name[14];
extern const char* const month_name_3[14];

// The text of a number: "*" at or below `missing`; otherwise by
// representation 1 general (%.<decimals>g when the number's integer digits
// are fewer than the decimals, else %g), 2 exponent, 3 fixed, 4 %g, 5 the
// date text of zks_write_date; any other representation %g.
std::string write_num(double value, double missing, std::int32_t representation, std::int64_t decimals,
                      const date_settings& dates = {});

// The length of write_num's text, found without writing the text where
// the number's digits allow it (the text is written and measured where they
// do not): what column widths need.
std::size_t write_num_width(double value, double missing, std::int32_t representation, std::int64_t decimals,
                            const date_settings& dates = {});

// The length of the longest text write_num gives any of the values (0 for
// none), without looking closely at numbers that cannot be the longest.
std::size_t widest_num_width(std::span<const double> values, double missing, std::int32_t representation,
                             std::int64_t decimals, const date_settings& dates = {});

// The date text of x in the given base and layout ("*" for x below 0, and
// for a day number beyond 100 million, which no calendar text can hold).
// Layouts above 32 show the time of day, rounded to the hundredth of a
// second.
std::string zks_write_date(double x, int gregorian, std::int64_t layout);

// The day number of a date in the given base, or zks_missing for an
// impossible date (29 February is accepted in every year divisible by 4,
// 1900 included: in the library base it is day 60).  A year below 100 means
// 19yy.
double zks_day_number(std::int64_t day, std::int64_t month, std::int64_t year, int gregorian);

// Convert a day number between the bases in place; a value the target base
// cannot hold becomes `substitute`.  A null pointer does nothing.
void zks_date_1900_to_1600(double* value, double substitute);
void zks_date_1600_to_1900(double* value, double substitute);

// Month number 1-12 from a short (Jan) or full (January) month name,
// ignoring case and matching on leading characters; 0 for none.  The names
// are the fixed tables unless a defaults record gives its own.
int get_short_month_no(std::string_view text, const defaults_record* names = nullptr);
int get_long_month_no(std::string_view text, const defaults_record* names = nullptr);

// The text of level k of a factor: its value, ordinal or label by the
// column's factor_representation; "Margin" for k = nlevels + 1.  Returns 0
// (with an empty text, or "Margin") when the level does not exist.
int zks_write_factor_value(const column& c, double k, std::string& out);

// The text of the cell of column `position` in 0-based row `row` of the
// sheet, as a reader of the sheet sees it (blank above the diagonal of a
// symmetric matrix and beyond a column's cells).
std::string write_cell_item(const sheet& s, std::int64_t position, std::int64_t row);

// Reads a date written in `layout` (or a plain day number, or day, month
// and year split at / - : , backslash or blank) into its day number in the
// given base, with the time fraction for layouts above 32.  `result` gets
// `fallback` first; an empty text or "*" keeps it and returns 1.  Returns 0
// for an impossible date.
int zks_read_date(std::string_view text, double& result, int gregorian, std::int64_t layout, double fallback,
                  const defaults_record* names = nullptr);

}  // namespace kavrel::datafiles
