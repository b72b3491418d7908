// Column type conversions (see convert.h).  Every conversion builds the new
// cells aside and installs them only once nothing can refuse any more, so a
// refusal leaves the column unchanged.
#include "datafiles/core/convert.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "datafiles/core/cformat.h"
#include "datafiles/core/dates.h"
#include "datafiles/core/factors.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/sheetedit.h"
#include "datafiles/core/textnum.h"

namespace kavrel::datafiles {

namespace {

// The ceiling validate_cell puts on an entered number: 1e308 is stored as 9.99999e307.
constexpr double kLargest = 9.99999e307;

// A column outside a sheet falls back on the library's own missing value. The conversions count a
// cell as present only when it is greater than this value, so a NaN counts as missing too.
double missing_of(const column& c) { return c.sheet ? c.sheet->missing_value : zks_missing; }

// A null column matches no type, so this test is also the null check of the conversions that start
// with it.
bool is_type(const column* c, std::int32_t type) { return c && c->column_type == type; }

// Installs numbers as the column's cells (texts released).
void install_numbers(column& c, std::vector<double> cells) {
  // The column type is left alone here; each caller sets it together with the fields that depend
  // on it.
  c.texts.clear();
  c.texts.shrink_to_fit();
  c.cells = std::move(cells);
  c.cell_cursor_index = -1;
}

void install_texts(column& c, std::vector<cell_text> texts) {
  c.cells.clear();
  c.cells.shrink_to_fit();
  // In a text column nlevels holds the length of the longest text, so "ab" and "abcd" give 4. It
  // is measured before the move empties the vector.
  std::int64_t longest = 0;
  for (const cell_text& t : texts) longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(t.size()));
  c.texts = std::move(texts);
  c.cell_cursor_index = -1;
  c.column_type = kTextColumn;
  c.representation = kTextRepresentation;
  c.max_chars = 91;
  c.nlevels = longest;
  mark_column_as_modified(c, true);
}

// Level values and labels are indexed by level number, so this must wait until the cells have been
// translated through them.
void drop_factor_lists(column& c) {
  c.level_values.clear();
  c.labels.clear();
  c.max_label_length = 0;
}

// Turns a column into a label column of its sheet, which may have at most two. The present type is
// not checked against from_type, so the caller must pass the true one.
int to_units(column* c, std::int32_t from_type, std::int32_t units_type, std::int32_t representation) {
  if (!c || !c->sheet || c->sheet->nrow_label_columns >= 2) return 0;
  sheet& s = *c->sheet;
  c->column_type = units_type;
  // A text column already at position 1 stays there; a variate goes through move_column even from
  // that position. The units type is set before the move, so a refused move has to put the old one
  // back.
  const bool stays = from_type == kTextColumn && c->position == 1;
  if (!stays && !move_column(s, c->position, 1)) {
    c->column_type = from_type;
    return 0;
  }
  c->representation = representation;
  ++s.nrow_label_columns;
  return 1;
}

// Only the type and the sheet's count of label columns change; the column keeps its position,
// cells and representation.
int from_units(column* c, std::int32_t units_type, std::int32_t type) {
  if (!is_type(c, units_type) || !c->sheet) return 0;
  c->column_type = type;
  --c->sheet->nrow_label_columns;
  return 1;
}

}  // namespace

int convert_text_to_variate(column* c, LoadContext& ctx) {
  if (!is_type(c, kTextColumn)) return 0;
  const std::int64_t n = c->nvalues();
  if (n <= 0) return 0;
  const double missing = missing_of(*c);
  // Starting from missing values lets empty texts be skipped in the loop.
  std::vector<double> cells(static_cast<std::size_t>(n), missing);
  for (std::int64_t i = 0; i < n; ++i) {
    const cell_text& t = c->texts[static_cast<std::size_t>(i)];
    if (t.empty()) continue;
    std::int16_t changed = 0;
    const double v = zks_spread_read_num_from_text(t.c_str(), &changed, missing, ctx.zks_txt_to_num_mode);
    cells[static_cast<std::size_t>(i)] = v;
    // Rows are counted from 1 in the warning, while i starts at 0.
    if (changed) zks_warn_txt_to_num(ctx, c->column_name.view(), i + 1, "", t.view(), v, missing);
  }
  install_numbers(*c, std::move(cells));
  c->column_type = kVariateColumn;
  c->nlevels = 0;
  c->max_chars = 25;
  c->representation = kGeneralRepresentation;
  c->decimals = -1;
  return 1;
}

int convert_variate_to_text(column* c) {
  if (!is_type(c, kVariateColumn) || c->nvalues() <= 0) return 0;
  const double missing = missing_of(*c);
  // The date settings, like the representation and decimals used in the loop, must be read before
  // install_texts overwrites the column's representation.
  const date_settings dates = date_settings_of(*c);
  std::vector<cell_text> texts(c->cells.size());
  for (std::size_t i = 0; i < c->cells.size(); ++i) {
    const double v = c->cells[i];
    // A missing cell keeps the empty text it was created with.
    if (v > missing) texts[i] = write_num(v, missing, c->representation, c->decimals, dates);
  }
  install_texts(*c, std::move(texts));
  return 1;
}

int convert_factor_to_text(column* c) {
  if (!is_type(c, kFactorColumn) || c->nvalues() <= 0) return 0;
  const double missing = missing_of(*c);
  const date_settings dates = date_settings_of(*c);
  std::vector<cell_text> texts(c->cells.size());
  for (std::size_t i = 0; i < c->cells.size(); ++i) {
    const double v = c->cells[i];
    if (!(v > missing)) continue;
    // The level: the smallest whole number not below the cell; a cell
    // beyond every list names no level.
    const double k = std::ceil(v);
    // The range is tested on the double, before k is cast to an index. With three labels a cell of
    // 1.2 takes the second, while 3.5 rounds up to 4 and names none.
    const bool listed_value = k >= 1 && k <= static_cast<double>(c->nlevel_values());
    const bool listed_label = k >= 1 && k <= static_cast<double>(c->nlabels());
    // Representation 1 writes the level value, or "*" when none is listed; 2 writes the label, or
    // leaves the text empty; anything else writes the cell's number.
    switch (c->factor_representation) {
      case 1:
        texts[i] = listed_value ? write_num(c->level_values[static_cast<std::size_t>(k) - 1], missing,
                                            c->representation, c->decimals, dates)
                                : std::string("*");
        break;
      case 2:
        if (listed_label) texts[i] = c->labels[static_cast<std::size_t>(k) - 1].view();
        break;
      default:
        texts[i] = write_num(v, missing, c->representation, c->decimals, dates);
        break;
    }
  }
  drop_factor_lists(*c);
  install_texts(*c, std::move(texts));
  return 1;
}

// Without level values the cells keep their level numbers. With them, the cells are rewritten in
// place, which is possible because nothing can refuse after the type check.
int convert_factor_to_variate(column* c, bool use_level_values) {
  if (!is_type(c, kFactorColumn)) return 0;
  mark_column_as_modified(*c, true);
  const double missing = missing_of(*c);
  if (use_level_values && c->nlevel_values() > 0) {
    for (double& v : c->cells) {
      // With level values 10, 20 and 30, a cell of 2.7 is cut to level 2 and becomes 20, and 3.5
      // becomes 30. Cells of 4 or more, and those below 1, stay as they are.
      if (!(v > missing) || v >= static_cast<double>(c->nlevel_values() + 1)) continue;
      const auto k = static_cast<std::int64_t>(v);
      if (k >= 1) v = c->level_values[static_cast<std::size_t>(k - 1)];
    }
  }
  drop_factor_lists(*c);
  c->column_type = kVariateColumn;
  c->max_chars = 25;
  c->nlevels = 0;
  c->factor_representation = 0;
  // A factor made from texts carries the text representation, which is replaced now that the
  // column holds plain numbers.
  if (c->representation == kTextRepresentation) c->representation = kGeneralRepresentation;
  return 1;
}

// With distinct set, each different value becomes a level; otherwise the cells are themselves
// rounded to level numbers. Cells 5, 2, 5 give levels 2 and 5 and cells 2, 1, 2 when sorted, or
// cells 1, 2, 1 in order of appearance.
int convert_variate_to_factor(column* c, bool distinct, LoadContext& ctx) {
  if (!is_type(c, kVariateColumn)) return 0;
  const double missing = missing_of(*c);
  std::vector<double> cells(c->cells);
  std::vector<double> values;  // the level values, when any
  std::int64_t nlevels = 0;
  if (distinct) {
    std::unordered_map<double, std::int64_t> seen;  // value -> place of first appearance
    for (double v : cells) {
      if (!(v > missing) || seen.count(v)) continue;
      if (static_cast<std::int64_t>(values.size()) >= kMaxFactorItems) return 0;
      seen.emplace(v, static_cast<std::int64_t>(values.size()));
      values.push_back(v);
    }
    if (values.empty()) {
      // A column with no present value still becomes a factor here, with two levels and no values;
      // the rounding branch refuses such a column instead.
      nlevels = 2;
    } else {
      if (ctx.defaults.sort_levels && values.size() >= 2) {
        std::sort(values.begin(), values.end(), [](double a, double b) { return double_compare(a, b) < 0; });
        // Sorting moved the values, so the map must be pointed at their new places before the
        // cells are translated through it.
        for (std::size_t k = 0; k < values.size(); ++k) seen[values[k]] = static_cast<std::int64_t>(k);
      }
      for (double& v : cells) v = v > missing ? static_cast<double>(seen[v] + 1) : missing;
      nlevels = static_cast<std::int64_t>(values.size());
      // Level values that are exactly 1, 2, 3 and so on say no more than the level numbers, so the
      // list is dropped. Values 1 and 3 are kept.
      bool ordinals = true;
      for (std::size_t k = 0; k < values.size() && ordinals; ++k) ordinals = values[k] == static_cast<double>(k + 1);
      if (ordinals) values.clear();
    }
  } else {
    bool any = false;
    // Present cells are rounded with halves going up and raised to at least 1: 2.5 becomes 3 and
    // 0.2 becomes 1. The highest level sets the count, so cells 1 and 4 make four levels.
    for (double& v : cells) {
      if (!(v > missing)) {
        v = missing;
        continue;
      }
      // A level beyond what a factor can hold refuses the conversion rather
      // than making a factor of that many levels.
      const double ordinal = std::max(1.0, std::floor(v + 0.5));
      if (ordinal > static_cast<double>(kMaxFactorItems)) return 0;
      v = ordinal;
      nlevels = std::max(nlevels, static_cast<std::int64_t>(ordinal));
      any = true;
    }
    if (!any) return 0;
  }
  install_numbers(*c, std::move(cells));
  c->labels.clear();
  c->max_label_length = 0;
  c->level_values = std::move(values);
  c->factor_representation = c->level_values.empty() ? 0 : 1;
  c->nlevels = nlevels;
  c->column_type = kFactorColumn;
  c->max_chars = 41;
  mark_column_as_modified(*c, true);
  return 1;
}

// Each distinct text becomes a label. Items are first numbered by appearance, then order and
// level_of translate those numbers into levels, so the texts need only one pass.
int convert_text_to_factor(column* c, bool ignore_case, bool strip_blanks, LoadContext& ctx) {
  if (!is_type(c, kTextColumn) || c->nvalues() <= 0) return 0;
  const double missing = missing_of(*c);
  // Normalised texts, and the distinct ones in order of first appearance.
  std::vector<std::string> normal(c->texts.size());
  std::vector<std::string> items;
  std::map<std::string, std::int64_t> place;  // key (lower case when case is ignored) -> item
  std::vector<std::int64_t> item_of(c->texts.size(), -1);
  for (std::size_t i = 0; i < c->texts.size(); ++i) {
    std::string t = strip_blanks ? zks_strip_blanks(c->texts[i].view(), kTextWidth) : c->texts[i].str();
    // The cut comes before the comparison, so texts that differ only beyond the label width share
    // one level.
    t = t.substr(0, std::min(t.size(), kLabelWidth));
    // The item stays -1, which leaves the cell missing below.
    if (t.empty()) continue;
    // The key only finds the item; the label keeps the spelling seen first. Ignoring case, "Red"
    // followed by "RED" gives the single label "Red".
    std::string key = t;
    if (ignore_case) std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) {
      return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    });
    auto found = place.find(key);
    if (found == place.end()) {
      if (static_cast<std::int64_t>(items.size()) >= kMaxFactorItems) return 0;
      found = place.emplace(key, static_cast<std::int64_t>(items.size())).first;
      items.push_back(t);
    }
    item_of[i] = found->second;
  }
  // Sorting gives each item its level.
  std::vector<std::int64_t> order(items.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::int64_t>(k);
  if (ctx.defaults.sort_levels && items.size() >= 2) {
    // A stable sort leaves items that compare equal in their order of appearance.
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
      const std::string& x = items[static_cast<std::size_t>(a)];
      const std::string& y = items[static_cast<std::size_t>(b)];
      return (ignore_case ? string_compare_ignoring_case(x, y) : string_compare(x, y)) < 0;
    });
  }
  // This is the inverse of order. Items "b", "a" sort to order 1, 0, so level_of is 2, 1 and cells
  // holding "b" become 2.
  std::vector<std::int64_t> level_of(items.size());
  for (std::size_t k = 0; k < order.size(); ++k) level_of[static_cast<std::size_t>(order[k])] = static_cast<std::int64_t>(k + 1);
  std::vector<double> cells(c->texts.size(), missing);
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (item_of[i] >= 0) cells[i] = static_cast<double>(level_of[static_cast<std::size_t>(item_of[i])]);

  install_numbers(*c, std::move(cells));
  c->column_type = kFactorColumn;
  c->decimals = -1;
  c->max_chars = 41;
  c->level_values.clear();
  c->labels.clear();
  c->max_label_length = 0;
  mark_column_as_modified(*c, true);
  // With only empty texts the result is a factor of two levels without labels, shown as numbers.
  if (items.empty()) {
    c->nlevels = 2;
    c->factor_representation = 0;
    c->representation = kGeneralRepresentation;
    return 1;
  }
  // Labels are added in level order, so the label of level k stands at index k - 1, as
  // convert_factor_to_text expects.
  for (std::int64_t k : order) {
    c->labels.emplace_back(items[static_cast<std::size_t>(k)]);
    c->max_label_length = std::max<std::int64_t>(c->max_label_length, static_cast<std::int64_t>(c->labels.back().size()));
  }
  c->nlevels = static_cast<std::int64_t>(items.size());
  c->factor_representation = 2;
  c->representation = kTextRepresentation;
  // This step is given the column itself, so it comes after the cells, labels and level count are
  // all in place.
  if (ctx.defaults.sort_levels) zks_fac_order_by_calendar(c, ctx);
  return 1;
}

int convert_variate_to_units(column* c) { return to_units(c, kVariateColumn, kUnitsVariateColumn, kGeneralRepresentation); }
int convert_text_to_units(column* c) { return to_units(c, kTextColumn, kUnitsTextColumn, kTextRepresentation); }
int convert_units_to_variate(column* c) { return from_units(c, kUnitsVariateColumn, kVariateColumn); }
int convert_units_to_text(column* c) { return from_units(c, kUnitsTextColumn, kTextColumn); }

// The branch is chosen by the caller's present type, not by the column's own. Two-step conversions
// go on only if the first step succeeded, and a refused second step does not undo the first: a
// text column whose move to the label columns fails remains a variate.
void convert_column(column* c, std::int32_t present, std::int32_t wanted, bool ignore_case, bool strip_blanks,
                    LoadContext& ctx) {
  if (!c || !c->sheet || c->sheet->locked || c->locked || present == wanted) return;
  mark_column_as_modified(*c, true);
  // This is the same limit as in to_units, tested early so that a column is not converted to a
  // variate or text when no label column can be added.
  const bool units_free = c->sheet->nrow_label_columns <= 1;
  switch (present) {
    case kScalarColumn:
    case kVariateColumn:
    case kMatrixColumn:
    case kTableColumn:
      // These four types share numeric cells. Relabelling the column as a variate lets the
      // converters' type checks pass, and is the whole conversion when a variate is wanted.
      c->column_type = kVariateColumn;
      if (wanted == kFactorColumn) {
        convert_variate_to_factor(c, true, ctx);
      } else if (wanted == kTextColumn) {
        convert_variate_to_text(c);
      } else if (wanted == kMatrixColumn || wanted == kTableColumn) {
        c->column_type = wanted;
      } else if (wanted == kUnitsVariateColumn && units_free) {
        convert_variate_to_units(c);
      }
      return;
    case kFactorColumn:
      if (wanted == kTextColumn) {
        convert_factor_to_text(c);
      } else if (wanted == kVariateColumn) {
        convert_factor_to_variate(c, c->factor_representation != 0 && c->nlevel_values() > 0);
      } else if (wanted == kUnitsVariateColumn && units_free) {
        // Passing false keeps the level numbers as labels, even when the factor has level values.
        if (convert_factor_to_variate(c, false)) convert_variate_to_units(c);
      } else if (wanted == kUnitsTextColumn && units_free) {
        if (convert_factor_to_text(c)) convert_text_to_units(c);
      }
      return;
    case kTextColumn:
      if (wanted == kFactorColumn) {
        convert_text_to_factor(c, ignore_case, strip_blanks, ctx);
      } else if (wanted == kVariateColumn) {
        convert_text_to_variate(c, ctx);
      } else if (wanted == kUnitsVariateColumn && units_free) {
        if (convert_text_to_variate(c, ctx)) convert_variate_to_units(c);
      } else if (wanted == kUnitsTextColumn && units_free) {
        convert_text_to_units(c);
      }
      return;
    case kUnitsVariateColumn:
      if (wanted == kTextColumn) {
        if (convert_units_to_variate(c)) convert_variate_to_text(c);
      } else if (wanted == kVariateColumn) {
        convert_units_to_variate(c);
      } else if (wanted == kFactorColumn) {
        if (convert_units_to_variate(c)) convert_variate_to_factor(c, true, ctx);
      }
      return;
    case kUnitsTextColumn:
      if (wanted == kTextColumn) {
        convert_units_to_text(c);
      } else if (wanted == kVariateColumn) {
        if (convert_units_to_text(c)) convert_text_to_variate(c, ctx);
      } else if (wanted == kFactorColumn) {
        if (convert_units_to_text(c)) convert_text_to_factor(c, ignore_case, strip_blanks, ctx);
      }
      return;
    default:
      return;
  }
}

// Rows count from 0 and must lie within both the sheet and the column's own values. A return of 1
// means the cell was set, though unreadable text in a numeric column sets it to missing.
int validate_cell(column* c, std::int64_t row, const char* text) {
  if (!text || !c || !c->sheet || c->sheet->nrows <= 0 || row < 0 || row >= c->sheet->nrows || row >= c->nvalues())
    return 0;
  const auto r = static_cast<std::size_t>(row);
  if (holds_texts(c->column_type)) {
    c->texts[r] = text;
    // The longest length is only ever raised here; replacing the longest text by a shorter one
    // leaves it as it was.
    c->nlevels = std::max<std::int64_t>(c->nlevels, static_cast<std::int64_t>(std::strlen(text)));
    return 1;
  }
  const double missing = c->sheet->missing_value;
  double v = missing;
  if (text[0] != '\0' && text[0] != '*') {
    char* end = nullptr;
    // Cleared so that the ERANGE test below reflects this read alone.
    errno = 0;
    const double read = c_strtod(text, &end);
    // Text after the number is ignored, so "12abc" stores 12. Overflow such as "1e400", infinities
    // and NaN give missing, while a range error with a tiny result keeps that result.
    if (end != text && !(errno == ERANGE && std::fabs(read) > 1.0) && std::isfinite(read)) v = std::min(read, kLargest);
  }
  c->cells[r] = v;
  return 1;
}

}  // namespace kavrel::datafiles
