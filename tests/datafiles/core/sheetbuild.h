// Sheets built by hand for the tests of the data-file library: a load whose
// messages are captured, and one sheet with helpers that add filled columns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/sheet.h"

namespace kavrel::datafiles::testing {

// A sheet of `rows` rows of the given type, missing value zks_missing.
struct BuiltSheet {
  CapturedLoad load;
  std::unique_ptr<sheet> s;

  explicit BuiltSheet(std::int64_t rows, std::int32_t type = kVectorSheet) {
    s = create_sheet(load.ctx);
    s->sheet_type = type;
    s->missing_value = zks_missing;
    s->nrows = rows;
    create_row_attr(s.get());
  }

  column& numbers(const std::string& name, const std::vector<double>& values, std::int32_t type = kVariateColumn) {
    column* c = create_column_with_memory(load.ctx, s.get(), type, name.c_str(),
                                          static_cast<std::int64_t>(values.size()));
    c->cells = values;
    c->min_value = c->max_value = s->missing_value;
    return *c;
  }

  column& texts(const std::string& name, const std::vector<std::string>& values,
                std::int32_t type = kTextColumn) {
    column* c = create_column_with_memory(load.ctx, s.get(), type, name.c_str(),
                                          static_cast<std::int64_t>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) c->texts[i] = values[i];
    return *c;
  }

  // A factor of the given ordinals; labels and level values when given
  // (factor_representation 2, 1 or 0 by what is given).
  column& factor(const std::string& name, const std::vector<double>& ordinals, std::int64_t nlevels,
                 const std::vector<std::string>& labels = {}, const std::vector<double>& values = {}) {
    column& c = numbers(name, ordinals, kFactorColumn);
    c.nlevels = nlevels;
    for (const std::string& l : labels) c.labels.emplace_back(l);
    c.level_values = values;
    c.factor_representation = !labels.empty() ? 2 : !values.empty() ? 1 : 0;
    return c;
  }

  column& col(std::int64_t position) { return *s->columns[static_cast<std::size_t>(position)]; }
};

// A symmetric-matrix sheet of the n x n matrix a (row-major), stored as
// its lower triangle: the column of data index j holds rows j..n-1.
inline void add_symmetric_columns(BuiltSheet& b, const std::vector<std::vector<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t j = 0; j < n; ++j) {
    std::vector<double> cells;
    for (std::size_t i = j; i < n; ++i) cells.push_back(a[i][j]);
    b.numbers(std::to_string(j + 1), cells, kSymmetricMatrixColumn);
  }
}

}  // namespace kavrel::datafiles::testing
