// What the two Statistica readers share: how a value of a case record is
// stored in a cell, and how a variable with value labels becomes a factor
// whose labels come from the file.
#pragma once

#include <string>
#include <vector>

#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

struct LoadContext;

// A value at its variable's missing code, not a number, or below the
// sheet's missing value is missing; one above 9.99999e307 is capped there
// (and `capped` set).
double statistica_cell(double v, double missing_code, double sheet_missing, bool& capped);

// The message of the capping, once per load.
void report_statistica_capping();

struct value_label {
  double value = 0;
  std::string text;  // at most 40 characters
};

// Converts the variate to a factor with default labels; then each level
// whose value (or, without level values, its ordinal) equals a value of
// `labels` takes the first such label's text.
void apply_statistica_labels(column* c, const std::vector<value_label>& labels, LoadContext& ctx);

}  // namespace kavrel::datafiles
