// Dates and number texts: both day-number bases against std::chrono over
// three centuries, every layout on one date worked by hand, the number
// formats, month look-ups, factor-level and cell texts, and reading dates
// back.
#include "datafiles/core/dates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "sheetbuild.h"

namespace kavrel::datafiles {
namespace {

using namespace std::chrono;
using testing::BuiltSheet;

// Gives the same ten-character form as layout 27 of zks_write_date, so the loops below can compare
// the two texts directly. The calendar arithmetic comes from std::chrono and not from the library,
// which keeps the expected side independent.
std::string iso(sys_days d) {
  const year_month_day ymd{d};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return out;
}

// Library day n is 30 December 1899 plus n days from 1 March 1900 (day 61)
// on; Gregorian day g is 1 January 1900 plus (g - 109514) days.
TEST(DayNumbers, LibraryBaseRoundTripsAgainstTheCivilCalendar) {
  const sys_days origin = sys_days{1899y / December / 30};
  // Starts at 61 because the single origin holds only from there: origin plus 61 days is 1 March
  // 1900, but origin plus 1 day is 31 December 1899, while library day 1 is 1 January 1900.
  // Earlier days are checked by hand in a later test.
  for (int n = 61; n <= 109'574; ++n) {
    const sys_days d = origin + days{n};
    const std::string text = zks_write_date(n, 0, 27);
    // ASSERT rather than EXPECT: an error in the day arithmetic would usually hit long runs of
    // days, and the loop should stop at the first one.
    ASSERT_EQ(text, iso(d)) << n;
    const year_month_day ymd{d};
    // The arguments are day, month, year and then the base, 0 for the library's day numbers and 1
    // for the Gregorian ones.
    ASSERT_EQ(zks_day_number(static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()),
                             static_cast<int>(ymd.year()), 0),
              n)
        << text;
  }
  EXPECT_EQ(iso(origin + days{109'574}), "2199-12-31");
}

TEST(DayNumbers, GregorianBaseRoundTripsFromMarch1600) {
  const sys_days jan_1900 = sys_days{1900y / January / 1};
  // 1 March 1600 lies 109,513 days before 1 January 1900, so first comes to 109,514 - 109,513 = 1.
  // The expectation below pins that start of the base, since the loop would otherwise pass over a
  // wrong range unnoticed.
  const int first = 109'514 - (jan_1900 - sys_days{1600y / March / 1}).count();
  const int last = 109'514 + (sys_days{2199y / December / 31} - jan_1900).count();
  EXPECT_EQ(first, 1);
  for (int g = first; g <= last; ++g) {
    const sys_days d = jan_1900 + days{g - 109'514};
    const std::string text = zks_write_date(g, 1, 27);
    ASSERT_EQ(text, iso(d)) << g;
    const year_month_day ymd{d};
    const int y = static_cast<int>(ymd.year());
    if (y < 100) continue;
    ASSERT_EQ(zks_day_number(static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()), y, 1), g) << text;
  }
}

TEST(DayNumbers, TheDaysBeforeMarch1900AndImpossibleDates) {
  struct Case {
    double day;
    const char* text;
  };
  // The library's base gives a number to a 29 February 1900 that did not exist. Day 59 is 31 + 28,
  // the real 28 February; day 60 is written as that same date, so 60 does not survive being
  // written and read back.
  const Case cases[] = {{61, "01/03/1900"}, {60, "28/02/1900"}, {59, "28/02/1900"}, {1, "01/01/1900"}};
  for (const Case& c : cases) EXPECT_EQ(zks_write_date(c.day, 0, 2), c.text) << c.day;
  // Day numbers no calendar holds (a spreadsheet's date column may carry
  // any number up to 9.99999e307).
  for (double huge : {1.1e8, 9.99999e307, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(zks_write_date(huge, 0, 2), "*") << huge;

  EXPECT_EQ(zks_day_number(1, 1, 1900, 0), 1);
  EXPECT_EQ(zks_day_number(28, 2, 1900, 0), 59);
  EXPECT_EQ(zks_day_number(29, 2, 1900, 0), 60);  // the day that never was
  EXPECT_EQ(zks_day_number(29, 2, 0, 0), 60);     // two-digit years are 19yy
  EXPECT_EQ(zks_day_number(1, 3, 1900, 0), 61);
  EXPECT_EQ(zks_day_number(1, 3, 0, 0), 61);
  EXPECT_EQ(zks_day_number(1, 1, 1900, 1), 109'514);
  // Every March date has its own number: 31 March and 2 April 2023 differ.
  EXPECT_EQ(zks_day_number(31, 3, 2023, 0), 45'016);
  EXPECT_EQ(zks_day_number(2, 4, 2023, 0), 45'018);

  // Impossible dates give the missing value instead of rolling over into a neighbouring month. The
  // extra leap day belongs to 1900 alone: 29 February 1901 is refused.
  EXPECT_EQ(zks_day_number(29, 2, 1901, 0), zks_missing);
  EXPECT_EQ(zks_day_number(31, 4, 2020, 0), zks_missing);
  EXPECT_EQ(zks_day_number(0, 1, 2020, 0), zks_missing);
  EXPECT_EQ(zks_day_number(1, 13, 2020, 0), zks_missing);
  EXPECT_EQ(zks_write_date(-1, 0, 1), "*");
  EXPECT_EQ(zks_write_date(46'088, 0, 1), "07/03/2026");  // the full year outside the 1900s
}

// The bases differ by 109,512 from day 61 on (61 + 109,512 = 109,573) but by 109,513 before it,
// because the library counts the extra day 60. Thus 59 becomes 109,572, and 28 February and 1
// March are neighbours in the Gregorian base.
TEST(DayNumbers, ConversionsBetweenTheBases) {
  double v = 61;
  zks_date_1900_to_1600(&v, -5);
  EXPECT_EQ(v, 109'573);
  v = 59;
  zks_date_1900_to_1600(&v, -5);
  EXPECT_EQ(v, 109'572);
  // The second argument is what a day with no counterpart becomes: a negative library day here,
  // and below Gregorian day 100, which falls in 1600, long before library day 1.
  v = -1;
  zks_date_1900_to_1600(&v, -5);
  EXPECT_EQ(v, -5);
  v = 109'573;
  zks_date_1600_to_1900(&v, -5);
  EXPECT_EQ(v, 61);
  v = 100;
  zks_date_1600_to_1900(&v, -5);
  EXPECT_EQ(v, -5);
  // A null pointer has to be accepted by both conversions; there is no result to compare, so
  // returning at all is the check.
  zks_date_1600_to_1900(nullptr, 0);
  zks_date_1900_to_1600(nullptr, 0);
}

// 7 March 1972 at 09:05:00 (library day 26365), every layout, by hand.
TEST(DateLayouts, EveryLayoutOnOneDateAndTime) {
  // The time of day is the fraction of the day number: 9:05 is 32,700 seconds, and 32,700 / 86,400
  // is about 0.3785.
  const double morning = 26'365 + (9 * 3600 + 5 * 60) / 86'400.0;
  // Entry 0 is a filler so that the index is the layout number. Layouts 25, 26 and 28 to 32 give
  // the same text as layout 5. The last three are running totals: 26,365 x 24 + 9 = 632,769 hours,
  // 26,365 x 86,400 + 32,700 = 2,277,968,700 seconds, and the day number itself to one decimal.
  const char* expected[41] = {
      "",
      "07/03/72", "07/03/1972", "7/3/72", "7/3/1972", "070372", "07031972", "07Mar72", "07Mar1972",
      "07-Mar-72", "07-Mar-1972", "7Mar72", "7Mar1972", "7-Mar-72", "7-Mar-1972", "7-March-72",
      "7-March-1972", "720307", "19720307", "72/03/07", "1972/03/07", "030772", "03071972", "03/07/72",
      "03/07/1972", "070372", "070372", "1972-03-07", "070372", "070372", "070372", "070372", "070372",
      "07/03/72 09:05:00.00", "1972-03-07 09:05:00", "7-March-1972 9:05:00 am", " 9:05:00", " 9:05:00 am",
      "632769:05:00", "2277968700.000", "26365.4"};
  for (int layout = 1; layout <= 40; ++layout)
    EXPECT_EQ(zks_write_date(morning, 0, layout), expected[layout]) << "layout " << layout;

  const double evening = 26'365 + (21 * 3600 + 5 * 60) / 86'400.0;
  EXPECT_EQ(zks_write_date(evening, 0, 35), "7-Mar-1972 9:05:00 pm");
  EXPECT_EQ(zks_write_date(evening, 0, 37), " 9:05:00 pm");
  EXPECT_EQ(zks_write_date(evening, 0, 36), "21:05:00");
  // The fraction is about 86,399.9999 seconds. Seconds are cut, not rounded, as rounding would
  // give 24:00:00 or need the date to move to 8 March.
  EXPECT_EQ(zks_write_date(26'365 + 0.999999999, 0, 34), "1972-03-07 23:59:59");
  EXPECT_EQ(zks_write_date(26'365 + 0.5, 0, 37), "12:00:00 am");  // noon counts as am
}

TEST(NumberTexts, ByRepresentationAndDecimals) {
  struct Case {
    double value;
    std::int32_t representation;
    std::int64_t decimals;
    const char* text;
  };
  // What decimals means depends on the representation. Under 1 it counts significant digits
  // (123.456 at 5 gives 123.46), though at 2 all six digits still appear. Under 3 it counts places
  // after the point, and -1 gives six. Under 2 it does so in exponent form, where 0 gives six.
  // Representations 4 and 9 leave 123.456 as it is despite their decimals.
  const Case cases[] = {
      {123.456, 1, 2, "123.456"}, {123.456, 1, 5, "123.46"},   {123.456, 3, 0, "123"},
      {123.456, 3, -1, "123.456000"}, {123.456, 3, 2, "123.46"}, {123.456, 2, 0, "1.234560e+02"},
      {123.456, 2, 3, "1.235e+02"},   {123.456, 4, 9, "123.456"}, {123.456, 9, 2, "123.456"},
      {0.000123456, 1, 3, "0.000123"}, {2e13, 1, 20, "2e+13"},     {-7.25, 1, 3, "-7.25"},
      {1e-300, 1, 5, "1e-300"},       {zks_missing, 1, 2, "*"},   {-2e307, 3, 2, "*"},
      {61, 5, 0, "01/03/00"}};
  for (const Case& c : cases)
    EXPECT_EQ(write_num(c.value, zks_missing, c.representation, c.decimals), c.text)
        << c.value << " rep " << c.representation << " dec " << c.decimals;
  // The last argument pairs the day-number base with the layout, so 109,514 read in base 1 is the
  // same day as 1 in base 0.
  EXPECT_EQ(write_num(61, zks_missing, kDateRepresentation, 0, {0, 27}), "1900-03-01");
  EXPECT_EQ(write_num(109'514, zks_missing, kDateRepresentation, 0, {1, 2}), "01/01/1900");
  EXPECT_EQ(write_num(5, 10, 1, 2), "*");  // at or below the given missing value
}

// Values whose texts are hard to measure without writing them: powers of
// ten and their neighbours, numbers half-way between two roundings at every
// precision and their neighbours, integers, quotients, the extremes of the
// double range, and random numbers over the whole range.
std::vector<double> numbers_near_every_boundary() {
  std::vector<double> v;
  auto add = [&v](double x) {
    v.push_back(x);
    v.push_back(-x);
  };
  // Adds x and its two nearest doubles on each side, all with both signs, ten values in all. A
  // width worked out by comparing with a power of ten goes wrong first in these last bits. At zero
  // and infinity the steps simply repeat a value.
  auto around = [&](double x) {
    double lo = x, hi = x;
    add(x);
    for (int k = 0; k < 2; ++k) {
      lo = std::nextafter(lo, 0.0);
      hi = std::nextafter(hi, std::numeric_limits<double>::infinity());
      add(lo);
      add(hi);
    }
  };
  auto parsed = [](const std::string& text) { return std::strtod(text.c_str(), nullptr); };
  for (double x : {0.0, 0.5, 0.05, 0.95, 9.5, 99.5, 1e-5, 1e-4, 9.99995e-5, 123456.5, 1234565.0, 999999.5, 9999995.0,
                   99999.95, 1e-12, 1e12, 2e13, 1e15, 1e16, 1e22, 1e23, 9.99999e307, 1e307, 1e-300, 1e-310,
                   std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()})
    around(x);
  // The ends run past the double range on purpose: 1e-330 parses to zero and 1e310 to infinity.
  // Parsing each power gives the double nearest to it, without the error that repeated
  // multiplication would build up.
  for (int k = -330; k <= 310; ++k) around(parsed("1e" + std::to_string(k)));
  // d.dd...d5 x 10^k: where rounding to p significant digits turns, and
  // 10^D - 5 x 10^-(q+1): where rounding to q decimals gains a digit.
  std::uint64_t seed = 0x2545F4914F6CDD1Dull;
  // A xorshift generator with a fixed start, so a failure comes back on the next run. Its state
  // must not be zero, since it would then yield zeros for ever.
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int p = 1; p <= 17; ++p)
    for (int k = -26; k <= 26; k += 1)
      for (int trial = 0; trial < 2; ++trial) {
        std::string digits = std::to_string(1 + next() % 9);
        // The first trial fills up with nines so that rounding carries through the digits: with p
        // = 3 and a leading 9 the text is 9.995, which at three digits may turn into 10.0. The
        // second trial uses random digits.
        for (int j = 1; j < p; ++j) digits += trial == 0 ? '9' : static_cast<char>('0' + next() % 10);
        around(parsed(digits.substr(0, 1) + "." + digits.substr(1) + "5e" + std::to_string(k)));
      }
  for (int D = 0; D <= 16; ++D)
    for (int q = 0; q <= 23; ++q) around(parsed("1e" + std::to_string(D)) - 0.5 * parsed("1e-" + std::to_string(q)));
  for (int i = -1000; i <= 1000; ++i) {
    v.push_back(i);
    v.push_back(i / 7.0);
    v.push_back(i / 100.0);
    v.push_back(i * 1000.0 + 0.5);
  }
  for (int i = 0; i < 8000; ++i) {
    double x = 0;
    const std::uint64_t bits = next();
    // Copying the bytes is the defined way to turn a bit pattern into a double; a cast would
    // convert the integer's value instead.
    std::memcpy(&x, &bits, sizeof x);
    v.push_back(x);  // any bit pattern: every exponent, subnormals, NaNs
    v.push_back(static_cast<double>(next() % 1000000) / 7.0 - 5000.0);
    // The exponent is drawn evenly from -30 to just under 30, so small and large magnitudes are
    // equally frequent.
    v.push_back(std::pow(10.0, static_cast<double>(next() % 60000) / 1000.0 - 30.0) * ((next() & 1) ? 1 : -1));
  }
  return v;
}

TEST(NumberTexts, TheWidthWithoutTheTextIsTheLengthOfTheText) {
  struct Format {
    std::int32_t representation;
    std::int64_t decimals;
  };
  const Format formats[] = {{1, -1}, {1, 0},  {1, 1},  {1, 2},  {1, 3},  {1, 5},  {1, 6},  {1, 7},  {1, 10},
                            {1, 12}, {1, 13}, {1, 15}, {1, 16}, {1, 17}, {1, 20}, {2, -1}, {2, 0},  {2, 1},
                            {2, 3},  {2, 6},  {2, 16}, {2, 40}, {2, 101}, {3, -1}, {3, 0},  {3, 1},  {3, 2},
                            {3, 6},  {3, 10}, {3, 15}, {3, 22}, {3, 23}, {4, -1}, {4, 3},  {9, 2},  {5, -1}};
  const std::vector<double> values = numbers_near_every_boundary();
  for (const Format& f : formats) {
    std::vector<std::size_t> lengths;
    for (double v : values) {
      // Layout 33 takes effect only for the date representation 5 in the list; the other formats
      // ignore the pair.
      const std::size_t width = write_num_width(v, zks_missing, f.representation, f.decimals, {0, 33});
      const std::string text = write_num(v, zks_missing, f.representation, f.decimals, {0, 33});
      // Hexadecimal output shows the exact double, which matters because neighbouring values can
      // look identical in decimal.
      ASSERT_EQ(width, text.size()) << std::hexfloat << v << std::defaultfloat << " (" << text << ") representation "
                                    << f.representation << " decimals " << f.decimals;
      lengths.push_back(text.size());
    }
    // The widest of runs of neighbouring values (which are of like size,
    // where passing numbers by matters), and of all.
    for (std::size_t run : {std::size_t{5}, std::size_t{40}, values.size()}) {
      for (std::size_t at = 0; at < values.size(); at += run) {
        // The last run may be shorter than the others, but it holds at least one value, so
        // max_element never gets an empty range.
        const std::size_t n = std::min(run, values.size() - at);
        const std::size_t widest = *std::max_element(lengths.begin() + static_cast<std::ptrdiff_t>(at),
                                                     lengths.begin() + static_cast<std::ptrdiff_t>(at + n));
        ASSERT_EQ(widest_num_width(std::span<const double>(values.data() + at, n), zks_missing, f.representation,
                                   f.decimals, {0, 33}),
                  widest)
            << "values " << at << " to " << at + n << " representation " << f.representation << " decimals "
            << f.decimals;
      }
    }
  }
  // No values give width 0, whereas a single missing value gives 1 for its "*".
  EXPECT_EQ(widest_num_width({}, zks_missing, 1, -1), 0u);
  // At or below the missing value: "*".
  EXPECT_EQ(write_num_width(-5, -1, 1, 2), 1u);
  EXPECT_EQ(write_num_width(zks_missing, zks_missing, 3, 2), 1u);
}

TEST(Months, ShortAndLongNames) {
  struct Case {
    const char* text;
    int short_no, long_no;
  };
  // Case is ignored and a tie goes to the earlier month: "Ma" is March and not May, "Ju" and even
  // "Jux" are June. Text that fits no month gives 0, as does empty text.
  const Case cases[] = {{"Mar", 3, 3},  {"mar", 3, 3},       {"MAY", 5, 5},    {"Ma", 3, 3},  {"Ju", 6, 6},
                        {"Jul", 7, 7},  {"Sept", 9, 9},      {"December", 12, 12}, {"xyz", 0, 0}, {"", 0, 0},
                        {"Jux", 6, 6},  {"Octobre", 10, 10}};
  for (const Case& c : cases) {
    EXPECT_EQ(get_short_month_no(c.text), c.short_no) << c.text;
    EXPECT_EQ(get_long_month_no(c.text), c.long_no) << c.text;
  }
  defaults_record own;
  // Month names are indexed from 1, so entry 1 is January.
  own.month_names[1] = "Janvier";
  own.month_abbreviations[1] = "Jav";
  EXPECT_EQ(get_long_month_no("janvier", &own), 1);
  EXPECT_EQ(get_short_month_no("jav", &own), 1);
}

TEST(FactorTexts, LevelsByTheirRepresentation) {
  BuiltSheet b(3);
  // These references are used after further columns are added, so the builder has to keep existing
  // columns in place.
  column& ord = b.factor("o", {1, 2, zks_missing}, 2);
  column& val = b.factor("v", {1, 2, 3}, 3, {}, {0.5, 12, 61});
  column& lab = b.factor("l", {1, 2, 1}, 2, {"low", ""});
  std::string out;
  struct Case {
    const column* c;
    double k;
    int result;
    const char* text;
  };
  // The result is 1 for a level or a missing code and 0 beyond the levels, where the number just
  // after the last gives "Margin" and higher ones nothing. A missing code is "*" without labels
  // but empty with them.
  const Case cases[] = {{&ord, 2, 1, "2"},   {&ord, 0, 1, "*"},     {&ord, 3, 0, "Margin"}, {&ord, 4, 0, ""},
                        {&val, 2, 1, "12"},  {&val, -1, 1, "*"},    {&lab, 1, 1, "low"},    {&lab, 2, 1, ""},
                        {&lab, 0, 1, ""},    {&lab, 3, 0, "Margin"}};
  for (const Case& c : cases) {
    EXPECT_EQ(zks_write_factor_value(*c.c, c.k, out), c.result) << c.c->column_name << " " << c.k;
    EXPECT_EQ(out, c.text) << c.c->column_name << " " << c.k;
  }
  val.representation = kDateRepresentation;
  val.date_format = 2;
  zks_write_factor_value(val, 3, out);
  EXPECT_EQ(out, "01/03/1900");
}

TEST(CellTexts, WhatAReaderOfTheSheetSees) {
  // The arguments are column and then row. Rows count from 0, but matrix columns start at index 1,
  // so column 2 is the second one: row 1 is its diagonal cell 4 and row 2 holds 5.
  BuiltSheet b(3, kSymmetricMatrixSheet);
  testing::add_symmetric_columns(b, {{1, 2, 3}, {2, 4, 5}, {3, 5, 6}});
  EXPECT_EQ(write_cell_item(*b.s, 2, 0), "");  // above the diagonal
  EXPECT_EQ(write_cell_item(*b.s, 2, 1), "4");
  EXPECT_EQ(write_cell_item(*b.s, 2, 2), "5");
  EXPECT_EQ(write_cell_item(*b.s, 9, 0), "");

  BuiltSheet v(2);
  v.texts("t", {"abc", "d"});
  v.factor("f", {2, 1}, 2, {"x", "y"});
  column& d = v.numbers("d", {61, zks_missing});
  d.representation = kDateRepresentation;
  d.date_format = 0;  // no layout: the defaults' (1)
  EXPECT_EQ(write_cell_item(*v.s, 1, 1), "d");
  EXPECT_EQ(write_cell_item(*v.s, 2, 0), "y");
  EXPECT_EQ(write_cell_item(*v.s, 3, 0), "01/03/00");
  EXPECT_EQ(write_cell_item(*v.s, 3, 1), "*");
  // Column 0 is the row's own number, counted from 1, so row index 1 reads "2".
  EXPECT_EQ(write_cell_item(*v.s, 0, 1), "2");
}

TEST(ReadingDates, WhatTheWriterWritesReadsBack) {
  const double days[] = {61, 26'365, 46'088, 109'574};
  for (int layout : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 27}) {
    for (double n : days) {
      const std::string text = zks_write_date(n, 0, layout);
      const bool two_digits = text.find("19") == std::string::npos && text.find("20") == std::string::npos &&
                              text.find("21") == std::string::npos;
      // Day 36,525 is 31 December 1999, the last day that a year read as 19yy can reach.
      if (n > 36'525 && two_digits) continue;  // a two-digit year outside the 1900s cannot come back
      double got = 0;
      ASSERT_EQ(zks_read_date(text, got, 0, layout, -1), 1) << text << " layout " << layout;
      EXPECT_EQ(got, n) << text << " layout " << layout;
    }
  }
  // 13:07:30 is 47,250 / 86,400 = 0.546875, exactly 35/64, so the double holds it without error
  // and cutting to whole seconds loses nothing. The tolerance of 1e-9 days below is under a tenth
  // of a millisecond.
  const double with_time = 26'365 + (13 * 3600 + 7 * 60 + 30) / 86'400.0;
  for (int layout : {33, 34, 35}) {
    double got = 0;
    const std::string text = zks_write_date(with_time, 0, layout);
    ASSERT_EQ(zks_read_date(text, got, 0, layout, -1), 1) << text;
    EXPECT_NEAR(got, with_time, 1e-9) << text;
  }
  double got = 0;
  // Blank text and "*" count as successful reads that give the missing value passed last; only
  // text that cannot be understood, such as 31 February, returns 0.
  EXPECT_EQ(zks_read_date("  ", got, 0, 1, -7), 1);
  EXPECT_EQ(got, -7);
  EXPECT_EQ(zks_read_date("*", got, 0, 1, -7), 1);
  EXPECT_EQ(zks_read_date("31/02/2001", got, 0, 2, -7), 0);
  EXPECT_EQ(zks_read_date("4500", got, 0, 2, -7), 1);  // a plain day number
  EXPECT_EQ(got, 4500);
  EXPECT_EQ(zks_read_date("7 March 1972", got, 0, 27, -7), 1);  // day, month, year as a fallback
  EXPECT_EQ(got, 26'365);
  // The separator need not be the layout's own: layout 3 writes slashes yet reads dashes. Base 1
  // makes the result a Gregorian day.
  EXPECT_EQ(zks_read_date("1-1-1900", got, 1, 3, -7), 1);
  EXPECT_EQ(got, 109'514);
}

}  // namespace
}  // namespace kavrel::datafiles
