// Column statistics and the column summary.
#include "datafiles/core/summary.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "datafiles/core/cformat.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/messages.h"

namespace kavrel::datafiles {
namespace {

// Start value of the running minimum in zks_get_stats. If it is still standing after the loop, the
// minimum is reported as the sheet's missing value instead.
constexpr double kNoMinimum = 9.99999e307;

// A column not attached to a sheet falls back to the library-wide missing value, so the level
// lookup and the unique-item test also work on a loose column, whereas zks_get_stats refuses one.
double missing_of(const column& c) { return c.sheet ? c.sheet->missing_value : zks_missing; }

// One factor's lines: the heading and one line per level with its count.
std::string factor_lines(long i, const column& c) {
  const std::int64_t levels = std::max<std::int64_t>(c.nlevels, 0);
  // Slot 0 stays unused so that level k is counted at count[k]. The clamp above keeps a negative
  // nlevels from turning into a huge size.
  std::vector<long> count(static_cast<std::size_t>(levels) + 1, 0);
  long missing = 0;
  for (double v : c.cells) {
    // Written as a negated test so that a NaN counts as missing along with 0 and negative
    // ordinals.
    if (!(v >= 1)) {
      ++missing;
    } else if (v < static_cast<double>(levels) + 1) {
      // The ordinal is truncated: with 3 levels, 3.7 counts for level 3, while 4 is past the
      // levels and is not counted at all.
      ++count[static_cast<std::size_t>(v)];
    }
  }
  std::string out = c_format("%4li: %s - Factor, %li Levels, NMV: %li\n", i, c.column_name.c_str(),
                             static_cast<long>(c.nlevels), missing);
  for (std::int64_t k = 1; k <= levels; ++k) {
    // Levels count from 1, labels and level values from 0. Either list may be shorter than
    // nlevels, so each is checked on its own before it is indexed.
    const auto at = static_cast<std::size_t>(k - 1);
    const bool label = at < c.labels.size();
    const bool value = at < c.level_values.size();
    const long n = count[static_cast<std::size_t>(k)];
    out += "      ";
    if (label && value) {
      out += c_format("%4li: %s, %.12g (x %li)", static_cast<long>(k), c.labels[at].c_str(), c.level_values[at], n);
    } else if (label) {
      out += c_format("%4li: %s (x %li)", static_cast<long>(k), c.labels[at].c_str(), n);
    } else if (value) {
      out += c_format("%4li: %.12g (x %li)", static_cast<long>(k), c.level_values[at], n);
    } else {
      out += c_format("%4li: (x %li)", static_cast<long>(k), n);
    }
    out += "\n";
  }
  return out;
}

// Digits after the decimal point of a value written with 12 decimals.
std::int64_t decimals_needed(double v) {
  // 0.125 is written as 0.125000000000; stripping the zeros leaves 0.125, which gives 3. For 100
  // the stripping stops at the point, leaving "100." and 0 decimals.
  std::string t = c_format("%.12f", v);
  const std::size_t point = t.find('.');
  // Infinity and NaN are written without a point.
  if (point == std::string::npos) return 0;
  while (!t.empty() && t.back() == '0') t.pop_back();
  return static_cast<std::int64_t>(t.size() - point - 1);
}

}  // namespace

double zks_get_factor_level(const column* c, double v) {
  if (!c || c->column_type != kFactorColumn) return zks_missing;
  if (c->level_values.empty()) return v;
  const double missing = missing_of(*c);
  // A NaN is turned away here too. 0.99995 passes but truncates to 0, so the k < 1 test below is
  // still needed to keep the index from going under zero.
  if (!(v >= 0.9999)) return missing;
  const double k = std::trunc(v);
  if (k < 1 || k > static_cast<double>(c->level_values.size())) return missing;
  return c->level_values[static_cast<std::size_t>(k) - 1];
}

// One pass over the cells. A factor is measured by its level values, not its ordinals: with level
// values 10, 20, 40 and the cells 1, 3, 0, the minimum is 10, the maximum 40, the mean 25 and the
// missing count 1.
int zks_get_stats(const column* c, double* min, double* max, double* mean, std::int64_t* missing) {
  if (!c || !c->sheet || holds_texts(c->column_type) || (!min && !max && !mean && !missing)) return 0;
  const double sheet_missing = c->sheet->missing_value;
  double lo = kNoMinimum, hi = zks_missing, sum = 0;
  std::int64_t nmv = 0;
  const bool factor = c->column_type == kFactorColumn;
  for (double v : c->cells) {
    double x = 0;
    if (factor) {
      // A factor marks a missing cell by an ordinal of 0 or less, so the sheet's missing value
      // plays no part in this test.
      if (!(v > 0)) {
        ++nmv;
        continue;
      }
      x = zks_get_factor_level(c, std::trunc(v));
    } else {
      // Anything at or below the missing value is missing, and the negated form catches NaN as
      // well.
      if (!(v > sheet_missing)) {
        ++nmv;
        continue;
      }
      x = v;
    }
    lo = std::min(lo, x);
    hi = std::max(hi, x);
    sum += x;
  }
  if (lo == kNoMinimum) lo = sheet_missing;
  const std::int64_t present = c->nvalues() - nmv;
  if (min) *min = lo;
  if (max) *max = hi;
  if (mean) *mean = present > 1 ? sum / static_cast<double>(present) : sheet_missing;
  if (missing) *missing = nmv;
  return 1;
}

// The result refers to the caller's own buffer, which lets the summary use it inside an
// expression.
std::string& zks_get_sheet_type(const sheet* s, std::string& buffer) {
  if (!s) return buffer;
  switch (s->sheet_type) {
    case kVectorSheet: buffer = "Vector"; break;
    case kMatrixSheet: buffer = "Matrix"; break;
    case kSymmetricMatrixSheet: buffer = "Symmetric Matrix"; break;
    case kDiagonalMatrixSheet: buffer = "Diagonal Matrix"; break;
    case kTableSheet: buffer = c_format("%li-way Table", static_cast<long>(s->nclassifiers)); break;
    case kScalarSheet: buffer = "Scalar"; break;
    default: break;
  }
  return buffer;
}

std::string& zks_get_column_type(const column* c, std::string& buffer) {
  if (!c) return buffer;
  switch (c->column_type) {
    case kScalarColumn: buffer = "Scalar"; break;
    case kFactorColumn: buffer = "Factor"; break;
    case kTextColumn: buffer = "Text"; break;
    case kVariateColumn: buffer = "Variate"; break;
    case kMatrixColumn: buffer = "Matrix"; break;
    case kDiagonalMatrixColumn: buffer = "Diagonal Matrix"; break;
    case kSymmetricMatrixColumn: buffer = "Symmetric Matrix"; break;
    case kTableColumn: buffer = "Table"; break;
    case kTableMarginColumn: buffer = "Table Margin"; break;
    case kUnitsTextColumn: buffer = "Units Text"; break;
    case kUnitsVariateColumn: buffer = "Units Variate"; break;
    default: break;
  }
  return buffer;
}

// The whole text is gathered first and handed to the message sink in a single call. The output
// path is only printed; nothing is opened or written there.
int zks_output_column_summary(const sheet* s, const std::string& output_path) {
  if (!s) return 0;
  std::string type;
  std::string out = c_format("\nSummary of Columns output to: %s", output_path.c_str());
  out += c_format("\nSheet of type: %s\n\n", zks_get_sheet_type(s, type).c_str());

  // The description lines, each ended by a NUL in the sheet.
  if (s->description_lines > 0 && !s->description.empty()) {
    out += "Sheet Title:\n";
    std::size_t at = 0;
    while (at < s->description.size()) {
      std::size_t end = s->description.find('\0', at);
      if (end == std::string::npos) end = s->description.size();
      out += s->description.substr(at, end - at) + "\n";
      // Steps over the NUL. Two NULs in a row give a blank line, and a last line without a NUL
      // ends at the end of the text.
      at = end + 1;
    }
    out += "\n";
  }

  // Column 0 is the row column, so data columns start at 1 and the printed number is the index
  // itself.
  for (std::size_t p = 1; p < s->columns.size(); ++p) {
    const column& c = *s->columns[p];
    const long i = static_cast<long>(p);
    if (c.column_type == kFactorColumn) {
      out += factor_lines(i, c);
    } else if (holds_texts(c.column_type)) {
      // For a text column nlevels holds the width, not a number of levels.
      out += c_format("%4li: %s - Text  Maximum width: %li\n", i, c.column_name.c_str(), static_cast<long>(c.nlevels));
    } else {
      double lo = 0, hi = 0, mean = 0;
      std::int64_t nmv = 0;
      zks_get_stats(&c, &lo, &hi, &mean, &nmv);
      // Declared afresh for each column: a type without a name leaves the buffer alone, and a
      // shared one would show the previous column's type.
      std::string kind;
      zks_get_column_type(&c, kind);
      // A column with no cells at all also fails this test and is reported as empty.
      if (nmv < c.nvalues()) {
        out += c_format("%4li: %s - ", i, c.column_name.c_str()) + kind +
               c_format("\n      Mean: %.12g, Min: %.12g, Max: %.12g, NMV: %li", mean, lo, hi, static_cast<long>(nmv));
      } else {
        out += c_format("%4li: %s - ", i, c.column_name.c_str()) + kind + ", an empty column";
      }
      out += "\n";
    }
    // A negative decimals means that none were set.
    if (!c.extra.empty() || c.decimals >= 0 || c.locked) {
      out += "     ";
      if (!c.extra.empty()) out += c_format(" Extra: '%s'", c.extra.c_str());
      if (c.decimals >= 0) out += c_format(" Decimals: %li", static_cast<long>(c.decimals));
      if (c.locked) out += " Protected";
      out += "\n";
    }
    if (c.calculation) out += "      Calculation: " + *c.calculation + "\n";
  }
  out += "\n";
  myperror(out);
  return 1;
}

void zks_fix_decimals(sheet* s) {
  if (!s) return;
  const double missing = s->missing_value;
  for (std::size_t p = 1; p < s->columns.size(); ++p) {
    column& c = *s->columns[p];
    // Columns with another representation, such as dates, keep it along with their decimals.
    if (c.representation != kGeneralRepresentation) continue;
    c.representation = kFixedRepresentation;
    // The decimals of a factor come from its level values, since its cells hold only ordinals.
    const std::vector<double>& values = c.column_type == kFactorColumn ? c.level_values : c.cells;
    std::int64_t most = 0;
    // A text column still gets the fixed form, with 0 decimals.
    if (!holds_texts(c.column_type)) {
      for (double v : values)
        if (v > missing) most = std::max(most, decimals_needed(v));
    }
    c.decimals = std::min<std::int64_t>(most, 12);
  }
}

int zks_column_unique_items(const column* c, const LoadContext& ctx) {
  if (!c || c->column_type == kFactorColumn) return 0;
  const std::int64_t limit = ctx.defaults.unique_items_limit;
  std::int64_t distinct = 0, present = 0;
  if (holds_texts(c->column_type)) {
    std::set<std::string> seen;
    for (const cell_text& t : c->texts) {
      if (t.empty()) continue;
      ++present;
      std::string key = t.str();
      // Case is folded, so "Yes" and "yes" are one item.
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Stops at the first item beyond the limit, which also bounds the memory used on a long
      // column.
      if (seen.insert(key).second && static_cast<std::int64_t>(seen.size()) > limit) return 0;
    }
    distinct = static_cast<std::int64_t>(seen.size());
  } else {
    const double missing = missing_of(*c);
    std::vector<double> seen;
    for (double v : c->cells) {
      if (!(v > missing)) continue;
      ++present;
      // Two values are one item when their ratio is 1 within 1e-12.
      const bool known = std::any_of(seen.begin(), seen.end(), [v](double w) {
        // Zero is compared directly because it has no usable ratio; it matches only another zero.
        if (v == 0 || w == 0) return v == w;
        return std::fabs(v / w - 1) < 1e-12;
      });
      if (known) continue;
      seen.push_back(v);
      // The limit also keeps the linear search above short, as each cell is compared with at most
      // that many items.
      if (static_cast<std::int64_t>(seen.size()) > limit) return 0;
    }
    distinct = static_cast<std::int64_t>(seen.size());
  }
  const std::int64_t cells = c->nvalues();
  // Either the present cells average at least 1.5 per item, or the column has over 5 cells, at
  // least two per item counting the missing ones, and more than one item. 6 present cells with 4
  // items pass the first test (12 >= 12); 4 different values in 8 cells fail it (8 < 12) but pass
  // the second (8 >= 8).
  if (present > 1 && (2 * present >= 3 * distinct || (cells >= 2 * distinct && distinct > 1 && cells > 5))) return 1;
  return 0;
}

}  // namespace kavrel::datafiles
