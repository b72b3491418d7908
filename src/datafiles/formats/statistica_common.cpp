// Cell values and value labels of the Statistica readers.
#include "datafiles/formats/statistica_common.h"

#include <algorithm>
#include <cmath>

#include "datafiles/core/cformat.h"
#include "datafiles/core/convert.h"
#include "datafiles/core/factors.h"
#include "datafiles/core/messages.h"

namespace kavrel::datafiles {

namespace {
// Also written out as text in report_statistica_capping; the two have to agree.
constexpr double kLargest = 9.99999e307;
}

double statistica_cell(double v, double missing_code, double sheet_missing, bool& capped) {
  // The missing code is tested before the cap, so a code above the cap becomes missing and does
  // not set `capped`. NaN needs its own test because comparisons with it are false.
  if (v == missing_code || std::isnan(v) || v < sheet_missing) return sheet_missing;
  if (v > kLargest) {
    capped = true;
    return kLargest;
  }
  return v;
}

void report_statistica_capping() {
  sperror("Numbers greater than %s have been set to this value!\n", "9.99999E+307");
}

void apply_statistica_labels(column* c, const std::vector<value_label>& labels, LoadContext& ctx) {
  if (!c || c->column_type != kVariateColumn) return;
  convert_column(c, kVariateColumn, kFactorColumn, false, false, ctx);
  // A column that could not be converted is left without labels.
  if (c->column_type != kFactorColumn) return;
  zks_fac_default_labels(c, ctx);
  for (std::int64_t b = 1; b <= c->nlabels(); ++b) {
    // Levels count from 1 but are stored from 0: level 2 has its value and label at index 1.
    const double value = c->nlevel_values() > 0 ? c->level_values[static_cast<std::size_t>(b - 1)] : static_cast<double>(b);
    for (const value_label& l : labels) {
      if (l.value != value) continue;
      c->labels[static_cast<std::size_t>(b - 1)] = l.text.substr(0, kLabelWidth);
      break;
    }
  }
  // The default labels may have been replaced by longer or shorter ones, so the maximum is taken
  // afresh.
  std::int64_t longest = 0;
  for (const label_text& t : c->labels) longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(t.size()));
  c->max_label_length = longest;
}

}  // namespace kavrel::datafiles
