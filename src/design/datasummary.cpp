// The data summary table: completion of the column statistics, the header,
// the row layouts, the XML DataSummary element and the table's warnings.
//
// Before: the data pass has gathered the column sums and counts.  After:
// the completed statistics in smllcm::gcvlabequivsummry; rows on the
// listing (when workin::brief is 0 or less) and the XML element.
#include "design/datasummary.h"

#include <cmath>
#include <string>

#include "foundation/blocks/smllcm.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/ffmt.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "foundation/xmlwriter.h"

namespace units = kv::units;
using kv::ffmt::A;
using kv::ffmt::F;
using kv::ffmt::G;
using kv::ffmt::I;
using kv::ffmt::X;

namespace datasummary {

namespace {

// These three flags are set by begin and shared by the row and XML functions, so begin must run
// before them.
bool g_table = false;
bool g_wide = false;
bool g_variable_open = false;

// Term names are 48 characters and kind texts 60, blank-padded: an A item
// narrower than that shows the leading part.
std::string padded(std::string_view s, size_t n) {
  // Cuts as well as pads, so the result has exactly n characters.
  std::string out(s.substr(0, std::min(s.size(), n)));
  out.resize(n, ' ');
  return out;
}
std::string nm(std::string_view name) { return padded(name, 48); }
std::string kd(std::string_view kind) { return padded(kind, 60); }

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
int64_t nearest(double v) { return std::llround(v); }

std::string head(int32_t t) { return I(t, 4) + X(1); }

std::string stats4(const ColumnStats& s) {
  return G(s.min, 11, 4) + G(s.mean, 11, 4) + G(s.max, 11, 4) + G(s.sd, 11, 4);
}

// The rows go through here, so callers need not test whether the table is wanted; the XML calls do
// not depend on the flag.
void put(const std::string& line) {
  if (g_table) units::write_line(units::kListing, line);
}

}  // namespace

// On entry s.mean holds the sum and s.sd the sum of squares of the values present; on return they
// hold the mean and standard deviation. It must run once per gathering, since a second call would
// take the mean for a sum.
void complete_column(ColumnStats& s, int32_t nmiss, int32_t nobs) {
  // A minimum above the maximum marks a column that received no value; its statistics are set to
  // the defaults.
  if (s.min > s.max) {
    s = ColumnStats{};
    return;
  }
  const int32_t n = nobs - nmiss;
  if (n <= 0) return;
  const double sum = s.mean, sumsq = s.sd;
  s.mean = sum / n;
  // Corrected sum of squares. Values 1, 2, 3 have sum 6 and squares 14, so v = 14 - 6 * 2 = 2,
  // then 2 / 2 = 1 and the deviation is 1.
  double v = sumsq - sum * s.mean;
  // With two values n - 1 is 1, so skipping the division changes nothing; with one it would divide
  // by zero.
  if (n >= 3) v /= (n - 1);
  // Rounding can leave v slightly negative for a constant column, which the square root could not
  // take.
  s.sd = v < 1e-12 ? 0.0 : std::sqrt(v);
}

// The block holds four consecutive entries for each column, counted from 1: minimum, mean,
// maximum, deviation. Column 3 is at entries 9 to 12.
ColumnStats column_stats(int32_t k) {
  const int32_t b = 4 * (k - 1);
  return {smllcm::gcvlabequivsummry(b + 1), smllcm::gcvlabequivsummry(b + 2),
          smllcm::gcvlabequivsummry(b + 3), smllcm::gcvlabequivsummry(b + 4)};
}

// Completes columns 1..lbin in place. Entries held over are not completed again, but the
// empty-column test still applies to them.
void complete_statistics(int32_t lbin, int32_t nobs) {
  const bool held = workdp::cyhld(1) >= 1;  // entries complete from the cycle before
  for (int32_t k = 1; k <= lbin; ++k) {
    ColumnStats s = column_stats(k);
    if (s.min > s.max) {
      s = ColumnStats{};
    } else if (!held) {
      // The column's rlevel entry is taken as its number of missing values.
      complete_column(s, smllcm::rlevel(k), nobs);
    }
    const int32_t b = 4 * (k - 1);
    smllcm::gcvlabequivsummry(b + 1) = s.min;
    smllcm::gcvlabequivsummry(b + 2) = s.mean;
    smllcm::gcvlabequivsummry(b + 3) = s.max;
    smllcm::gcvlabequivsummry(b + 4) = s.sd;
  }
}

bool table_on() { return g_table; }
bool wide() { return g_wide; }

void begin(int32_t records_read) {
  g_table = workin::brief <= 0;
  // From 100000 records the counts may need six digits, so the rows that test this flag widen
  // their count items from 6 to 8.
  g_wide = workin::nobs >= 100000;
  g_variable_open = false;
  put("");
  put("  Model term" + X(10) +
      (g_wide ? "  Size   #miss   #zero   MinNon0    Mean      MaxNon0  StndDevn"
              : "Size #miss #zero   MinNon0    Mean      MaxNon0  StndDevn"));
  aixml::xmla("DataSummary", "open");
  aixml::xmli("Records_retained", workin::nobs);
  // Written only when it differs from the number retained.
  if (records_read != workin::nobs) aixml::xmli("Records_read", records_read);
}

// A Variable element stays open until the next variable or this call, so the last one has to be
// closed before the DataSummary element.
void end() {
  if (g_variable_open) aixml::xmla("Variable", "close");
  g_variable_open = false;
  aixml::xmla("DataSummary", "close");
}

// Starts the element that the later variate_xml, vlevel and interaction_xml calls add to. It stays
// open on return, and g_variable_open tells the next call to ask for a reopen.
void variable(int32_t t, std::string_view name, int32_t nlev) {
  aixml::xmla("Variable", g_variable_open ? "reopen" : "open");
  g_variable_open = true;
  aixml::xmli("Vnumber", t);
  std::string n = nm(name);
  n[47] = ' ';  // the last character is never part of the name
  aixml::xmla("Vname", kv::rtrim(n));
  if (nlev > 1) aixml::xmli("Fields", nlev);
}

void variate_xml(int32_t column, int32_t nmiss, int32_t nzero, const ColumnStats& s) {
  aixml::xmla("Variate", "open");
  aixml::xmli("Position", column);
  aixml::xmli("NumberMissing", nmiss);
  aixml::xmli("NumberZero", nzero);
  aixml::xmlr("Minimum", s.min, false);
  aixml::xmlr("Mean", s.mean, false);
  aixml::xmlr("Maximum", s.max, false);
  aixml::xmlr("StndDevn", s.sd, false);
  aixml::xmla("Variate", "close");
}

void vlevel(int32_t size) { aixml::xmli("Vlevel", size); }

void interaction_xml(std::string_view outer, std::string_view inner) {
  aixml::xmla("Iouter", kv::rtrim(outer));
  aixml::xmla("Iinner", kv::rtrim(inner));
}

// Four-digit numbers need wider items. An index of 1000 or more leaves room for only the last two
// digits of the column: index 1200 with column 345 shows 45.
std::string column_label(int32_t index, int32_t column) {
  if (index >= 1000) return I(index, 5) + I(column % 100, 3);
  if (column >= 1000) return I(index, 5) + I(column, 5);
  return I(index, 4) + I(column, 4);
}

// In each layout the name, kind and counts take 33 characters together, so the four statistics
// stay aligned; larger counts take their room from the name and kind.
void column_row(int32_t t, std::string_view name, std::string_view kind, int32_t nmiss, int32_t nzero,
                const ColumnStats& s) {
  if (kind.empty()) {
    put(head(t) + A(nm(name), 20) + X(1) + I(nmiss, 6) + I(nzero, 6) + stats4(s));
    return;
  }
  // The sum is formed in 64 bits so that two large counts cannot overflow.
  if (static_cast<int64_t>(nmiss) + nzero >= 100000)
    put(head(t) + A(nm(name), 14) + A(kd(kind), 3) + I(nmiss, 8) + I(nzero, 8) + stats4(s));
  else if (nmiss >= 1000)
    put(head(t) + A(nm(name), 14) + A(kd(kind), 7) + I(nmiss, 6) + I(nzero, 6) + stats4(s));
  else
    put(head(t) + A(nm(name), 15) + A(kd(kind), 8) + I(nmiss, 4) + I(nzero, 6) + stats4(s));
  // Needs the exact kind text, so other kinds get no suggestion.
  if (kind == "Variate" && (s.sd < 0.01 || s.sd >= 1000.0))
    put(" Suggestion: Scale the Variate to have a variance closer to 1.");
}

// n sets how much of the row is shown: below 2 the size alone, from 2 the missing count too, from
// 6 the zeros and the statistics. A mean above 9999 drops its decimals to fit.
void factor_row(int32_t t, std::string_view name, int32_t n, int32_t size, int32_t nmiss, int32_t nzero,
                const ColumnStats& s) {
  const int w = g_wide ? 8 : 6;
  std::string line = head(t) + A(nm(name), 15) + I(size, w);
  if (n >= 2) line += I(nmiss, w);
  if (n >= 6)
    line += I(nzero, w) + I(nearest(s.min), 7) + F(s.mean, 11, s.mean > 9999.0 ? 0 : 4) +
            I(nearest(s.max), 11);
  put(line);
}

// Like factor_row, but the statistics keep their decimals; the counts appear from n = 6 and the
// deviation from n = 7.
void function_row(int32_t t, std::string_view name, int32_t n, int32_t size, int32_t nmiss, int32_t nzero,
                  const ColumnStats& s) {
  const int w = g_wide ? 8 : 6;
  std::string line = head(t) + A(nm(name), 15) + I(size, w);
  if (n >= 6)
    line += I(nmiss, w) + I(nzero, w) + G(s.min, 12, 4) + G(s.mean, 10, 4) + G(s.max, 11, 4);
  if (n >= 7) line += G(s.sd, 11, 4);
  put(line);
}

void text_row(int32_t t, std::string_view name, int32_t size, std::string_view text) {
  put(head(t) + A(nm(name), 15) + I(size, g_wide ? 8 : 6) + X(1) + std::string(kv::trim(text)));
}

void keyword_row(int32_t t, std::string_view name, int32_t size, std::string_view kind) {
  // A size of up to four digits fits the narrow item and leaves 25 characters for the name; a
  // larger one takes 7 and the name is cut to 14.
  if (size < 10000)
    put(head(t) + A(nm(name), 25) + I(size, 4) + A(kd(kind), 14));
  else
    put(head(t) + A(nm(name), 14) + I(size, 7) + A(kd(kind), 14));
}

void column_pair_row(int32_t t, std::string_view name, int32_t size, int32_t position,
                     std::string_view first, std::string_view second) {
  // The position packs two numbers as 1000 * second + first: 12005 prints 5 and then 12.
  put(head(t) + A(nm(name), 23) + I(size, 6) + I(position % 1000, 3) + I(position / 1000, 6) + X(1) +
      std::string(kv::rtrim(first)) + X(1) + std::string(kv::rtrim(second)));
}

void pedigree_row(int32_t t, std::string_view name, int32_t length, int32_t nmiss, int32_t nzero,
                  const ColumnStats& s) {
  const int w = g_wide ? 8 : 6;
  // The 12 characters of name and the 3 of the marker fill the same 15 that factor_row gives the
  // name, so the counts line up.
  put(head(t) + A(nm(name), 12) + "!P " + I(length, w) + I(nmiss, w) + I(nzero, w) + I(nearest(s.min), 7) +
      I(nearest(s.mean), 11) + I(nearest(s.max), 11));
}

void constant_row(int32_t t, std::string_view name, int32_t size, std::string_view kind, double value) {
  put(head(t) + A(nm(name), 25) + I(size, 4) + A(kd(kind), 14) + F(value, 10, 3));
}

void kind_row(int32_t t, std::string_view name, std::string_view kind) {
  put(head(t) + A(nm(name), 14) + A(kd(kind), 13));
}

void contrast_row(int32_t t, std::string_view name, std::string_view kind, int32_t nmiss, int32_t nzero,
                  const ColumnStats& s) {
  // Same widths as the last layout of column_row, but without the suggestion about scaling.
  put(head(t) + A(nm(name), 15) + A(kd(kind), 8) + I(nmiss, 4) + I(nzero, 6) + stats4(s));
}

void qtl_row(int32_t t, std::string_view name, int32_t left, double cl, int32_t right, double cr,
             double expected) {
  put(head(t) + A(nm(name), 20) + X(1) + I(left, 6) + G(cl, 11, 4) + I(right, 6) + G(cr, 11, 4) +
      G(expected, 11, 4));
}

// Name and size share 29 characters in all three layouts (21 + 8, 23 + 6, 25 + 4), so the
// component columns start at the same place however large the size is.
void interaction_row(int32_t t, std::string_view name, int32_t size, const Component& a, const Component& b) {
  if (size > 999999)
    put(head(t) + A(nm(name), 21) + I(size, 8) + I(a.term, 3) + X(1) + A(nm(a.name), 8) + ":" + I(a.size, 7) +
        I(b.term, 3) + X(1) + A(nm(b.name), 15) + ":" + I(b.size, 7));
  else if (size > 9999)
    put(head(t) + A(nm(name), 23) + I(size, 6) + I(a.term, 3) + X(1) + A(nm(a.name), 8) + ":" + I(a.size, 6) +
        I(b.term, 4) + X(1) + A(nm(b.name), 15) + ":" + I(b.size, 6));
  else
    put(head(t) + A(nm(name), 25) + I(size, 4) + I(a.term, 3) + X(1) + A(nm(a.name), 10) + ":" +
        I(a.size, 4) + I(b.term, 4) + X(1) + A(nm(b.name), 15) + ":" + I(b.size, 5));
}

void covariate_warnings(std::string_view name, bool named, double centre, int32_t nzero,
                        const ColumnStats& s) {
  // With the table off nothing is reported, not even on the screen.
  if (!g_table) return;
  if (!named || centre == 0.0) {
    // Looks for values far from zero compared with their spread: no zeros, some variation, and a
    // minimum above 99% of the mean. Mean 2000 and minimum 1990 qualify, since 1980 < 1990.
    if (nzero == 0 && s.mean * 0.99 < s.min && s.sd > 0.0)
      put(" Warning: If " + std::string(kv::rtrim(name)) + " is fitted as a covariate, it should be centred first.");
    return;
  }
  // A centre equal to the smallest or largest value counts as outside.
  if (centre <= s.min || centre >= s.max) {
    const std::string line = " Warning: Centering coefficient [" + F(centre, 12, 4) + "] appears outside range of data!";
    units::write_line(units::kScreen, line);
    put(line);
  }
}

}  // namespace datasummary
