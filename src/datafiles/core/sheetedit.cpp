// Sheet look-ups and edits.  See sheetedit.h for the invariants kept.
#include "datafiles/core/sheetedit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "datafiles/core/cformat.h"
#include "datafiles/core/dates.h"

namespace kavrel::datafiles {
namespace {

// The counter belongs to whoever sets it. walk_to writes through this pointer, so the integer must
// live until the pointer is reset to null.
std::int64_t* step_counter = nullptr;

// The walk of a doubly linked list of n elements to element k: from the
// cursor when it is nearer than both ends, else from the nearer end.  The
// elements are in a vector, so only the cursor moves and the steps are
// counted.  False (cursor unchanged) for k outside the list.
bool walk_to(std::int64_t n, std::int64_t& cursor, std::int64_t k) {
  if (k < 0 || k >= n) return false;
  const std::int64_t from_start = k, from_end = n - 1 - k;
  std::int64_t steps = 0;
  // A cursor of -1, as the edits below leave it, or one past the end fails the range test, and the
  // walk is measured from an end. With n = 10, cursor 4 and k = 5 the distances are 1, 5 and 4, so
  // one step is counted.
  if (cursor >= 0 && cursor < n && std::abs(k - cursor) < from_start && std::abs(k - cursor) < from_end) {
    steps = std::abs(k - cursor);
  } else {
    // For odd n the middle element is equally far from both ends: n = 5, k = 2 gives two steps
    // either way.
    steps = k < n / 2 ? from_start : from_end;
  }
  if (step_counter) *step_counter += steps;
  cursor = k;
  return true;
}

std::int64_t count(const std::vector<std::unique_ptr<column>>& v) { return static_cast<std::int64_t>(v.size()); }

bool is_units(const column& c) { return c.column_type == kUnitsTextColumn || c.column_type == kUnitsVariateColumn; }

// Whether cell i of a column shows data.
bool shows_data(const column& c, std::size_t i, double missing) {
  if (holds_texts(c.column_type)) return !c.texts[i].empty();
  // A number must exceed the missing value, so the missing value itself, anything below it and a
  // NaN count as no data.
  return c.cells[i] > missing;
}

// A column without cells counts as empty, because the loop finds nothing to show.
bool column_is_empty(const column& c, double missing) {
  const auto n = static_cast<std::size_t>(c.nvalues());
  for (std::size_t i = 0; i < n; ++i)
    if (shows_data(c, i, missing)) return false;
  return true;
}

std::int64_t mark_rows(sheet& s) {
  std::int64_t flagged = 0;
  // Each row visited has its flag overwritten, so marks from an earlier call do not linger.
  // Position 0, the "Row" column, is left out because its numbers would make each row look filled.
  for (std::int64_t r = 0; r < s.nrows && r < static_cast<std::int64_t>(s.rows.size()); ++r) {
    bool empty = true;
    for (std::size_t p = 1; p < s.columns.size() && empty; ++p) {
      const column& c = *s.columns[p];
      if (is_units(c)) continue;
      std::int64_t cell = r;
      if (c.column_type == kSymmetricMatrixColumn) {
        const std::int64_t first = symmetric_first_row(c);
        // The first row grows with the position, so the search can stop here. With one label
        // column, position 4 starts at row 3 and has nothing for row 2.
        if (first > r) break;  // this and every later column start below the row
        cell = r - first;
      }
      // A column too short to reach the row adds no data, so the row can still be empty. For a
      // symmetric column starting at row 3, row 5 is tested at cell 2.
      if (cell >= 0 && cell < c.nvalues() && shows_data(c, static_cast<std::size_t>(cell), s.missing_value))
        empty = false;
    }
    s.rows[static_cast<std::size_t>(r)].row_empty = empty ? 1 : 0;
    if (empty) ++flagged;
  }
  return flagged;
}

std::int64_t mark_columns(sheet& s) {
  std::int64_t flagged = 0;
  for (std::size_t p = 1; p < s.columns.size(); ++p) {
    column& c = *s.columns[p];
    c.empty = column_is_empty(c, s.missing_value) ? 1 : 0;
    if (c.empty) ++flagged;
  }
  return flagged;
}

// A symmetric sheet can only lose a row together with its column: both
// flags stay only where both are set.  Returns the pairs that stay.
std::int64_t pair_rows_and_columns(sheet& s) {
  // Both sets of flags must be fresh from mark_rows and mark_columns before this runs. Row r is
  // matched with the column at position r + nrow_label_columns, so with one label column row 0
  // pairs with position 1.
  std::int64_t pairs = 0;
  for (std::int64_t r = 0; r < static_cast<std::int64_t>(s.rows.size()); ++r) {
    row_attr& row = s.rows[static_cast<std::size_t>(r)];
    column* c = get_column(s, r + s.nrow_label_columns);
    const bool both = row.row_empty && c && c->empty;
    row.row_empty = both ? 1 : 0;
    if (c) c->empty = both ? 1 : 0;
    if (both) ++pairs;
  }
  // With one label column and three rows, positions 1 to 3 have been paired and clearing starts at
  // position 4.
  for (std::size_t p = static_cast<std::size_t>(s.nrow_label_columns + static_cast<std::int64_t>(s.rows.size()));
       p < s.columns.size(); ++p)
    s.columns[p]->empty = 0;  // a column without a row to pair with
  return pairs;
}

void clear_row_flags(sheet& s) {
  for (row_attr& row : s.rows) row.row_empty = 0;
}
void clear_column_flags(sheet& s) {
  for (std::size_t p = 1; p < s.columns.size(); ++p) s.columns[p]->empty = 0;
}

bool renumbers_headings(const sheet& s) {
  return s.heading_kind == 0 && (s.sheet_type == kMatrixSheet || s.sheet_type == kSymmetricMatrixSheet ||
                                 (s.sheet_type == kTableSheet && s.nclassifiers == 2));
}

// The cell a row deletion takes from a column: its index, or -1 for none.
std::int64_t cell_of_row(const column& c, std::int64_t r) {
  if (c.column_type != kSymmetricMatrixColumn) return r;
  const std::int64_t first = symmetric_first_row(c);
  // For a column starting at row 1, row 3 is its cell 2. Columns starting after row r give -1
  // because they hold no cell of it; their first row drops by one once the deleted row's column is
  // gone, which keeps them in step with the renumbered rows.
  return first < r ? r - first : -1;  // the column of row r itself goes with the column
}

bool can_remove_item(const column& c, std::int64_t r) {
  return c.nvalues() > 0 && r >= 0 && r < c.nvalues() && c.column_type != kScalarColumn;
}

}  // namespace

// ---- Look-ups ---------------------------------------------------------------------

void set_cursor_step_counter(std::int64_t* counter) { step_counter = counter; }

// The cursor moves to k even when the position check then returns null. The const overload below
// cannot move it and counts no steps.
column* get_column(sheet& s, std::int64_t k) {
  if (!walk_to(count(s.columns), s.column_cursor_index, k)) return nullptr;
  column* c = s.columns[static_cast<std::size_t>(k)].get();
  return c->position == k ? c : nullptr;
}

const column* get_column(const sheet& s, std::int64_t k) {
  if (k < 0 || k >= count(s.columns)) return nullptr;
  const column* c = s.columns[static_cast<std::size_t>(k)].get();
  return c->position == k ? c : nullptr;
}

row_attr* get_row_attr(sheet& s, std::int64_t r) {
  if (!walk_to(static_cast<std::int64_t>(s.rows.size()), s.row_attr_cursor_index, r)) return nullptr;
  return &s.rows[static_cast<std::size_t>(r)];
}

// r indexes the column's own cells. In a symmetric column it is therefore the sheet row less
// symmetric_first_row: row 5 of a column starting at row 3 is cell 2. The pointers lead into the
// column's vectors, so inserting or erasing cells can leave them dangling.
cell_ref get_row_pointer(column& c, std::int64_t r) {
  if (r == 0 && c.nvalues() > 0) {
    c.cell_cursor_index = 0;  // the first cell, without a walk
  } else if (!walk_to(c.nvalues(), c.cell_cursor_index, r)) {
    return {};
  }
  const auto i = static_cast<std::size_t>(r);
  if (holds_texts(c.column_type)) return {nullptr, &c.texts[i]};
  return {&c.cells[i], nullptr};
}

std::int64_t symmetric_first_row(const column& c) {
  // A column not attached to a sheet is treated as if "Row" were the sole label column, so
  // position 3 gives row 2.
  return c.sheet ? c.position - c.sheet->nrow_label_columns : c.position - 1;
}

// ---- Texts ------------------------------------------------------------------------

std::string zks_strip_blanks(std::string_view text, std::size_t n) {
  std::string out;
  bool blank_pending = false;
  for (char ch : text) {
    if (ch == ' ') {
      // A blank is only remembered here and gets written when another character follows. Leading
      // blanks find the output empty and trailing ones are never followed, so both vanish. Only
      // the space character counts; a tab is kept as text.
      blank_pending = !out.empty();
      continue;
    }
    if (blank_pending) out += ' ';
    blank_pending = false;
    out += ch;
  }
  // The limit applies to the reduced text, not to the input: "a   b c" with n = 3 gives "a b".
  if (out.size() > n) out.resize(n);
  return out;
}

void zks_strip_blanks(std::string& text) {
  // As above, compacting in place: the text written never overtakes the
  // text read.
  std::size_t kept = 0;
  bool blank_pending = false;
  for (const char ch : text) {
    if (ch == ' ') {
      blank_pending = kept > 0;
      continue;
    }
    // A pending blank stands for at least one blank already read and not written, so these two
    // writes end no later than the character just read. The loop holds that character as a copy.
    if (blank_pending) text[kept++] = ' ';
    blank_pending = false;
    text[kept++] = ch;
  }
  text.resize(kept);
}

int zks_is_missing_text(std::string_view text, std::string_view marker) {
  // Reducing the blanks first lets " * " match the marker "*". The marker itself is compared as
  // given.
  const std::string t = zks_strip_blanks(text, kTextWidth);
  if (t.empty() || t == " ") return 1;
  return stricmp(t, marker) == 0 ? 1 : 0;
}

// ---- Empty rows and columns ---------------------------------------------------------

std::int64_t zks_mark_empty_rows(sheet& s, bool pair) {
  const std::int64_t rows = mark_rows(s);
  // With no empty row there can be no pair, so the columns are not examined and their flags stay
  // as they were.
  if (!pair || s.sheet_type != kSymmetricMatrixSheet || rows == 0) return rows;
  if (mark_columns(s) == 0) {
    clear_row_flags(s);  // no column to go with an empty row
    return 0;
  }
  return pair_rows_and_columns(s);
}

std::int64_t zks_mark_empty_columns(sheet& s, bool pair) {
  const std::int64_t columns = mark_columns(s);
  if (!pair || s.sheet_type != kSymmetricMatrixSheet || columns == 0) return columns;
  // The row flags are recomputed here as well, so a paired call changes both sets once an empty
  // column is found.
  if (mark_rows(s) == 0) {
    clear_column_flags(s);
    return 0;
  }
  return pair_rows_and_columns(s);
}

int zks_delete_empty_rows(sheet& s) {
  zks_mark_empty_rows(s, true);
  std::int64_t r = 0;
  while (s.nrows > 1 && r < static_cast<std::int64_t>(s.rows.size())) {
    // After a deletion the next row slides into index r, so r must not advance or that row would
    // be skipped. The flags move with their records and need no new marking: with rows 1 and 2 of
    // four empty, both are deleted at r = 1. A refused deletion falls through to the increment,
    // which keeps the loop from hanging.
    if (s.rows[static_cast<std::size_t>(r)].row_empty && zks_delete_row(&s, r, true)) continue;
    ++r;
  }
  return 1;
}

// ---- Deleting, inserting and moving ---------------------------------------------------

int zks_delete_row(sheet* s, std::int64_t r, bool with_column) {
  if (!s || s->sheet_type == kScalarSheet || s->nrows <= 1 || r < 0 || r >= s->nrows || s->columns.empty())
    return 0;

  // Every column must be able to give up its cell before any does, so that a
  // refusal leaves the sheet whole.  In a symmetric sheet the columns left of
  // row r's own column hold the row's cells of the lower triangle; the
  // columns from r's own on start below it.
  for (const auto& c : s->columns) {
    const std::int64_t cell = cell_of_row(*c, r);
    if (cell >= 0 && !can_remove_item(*c, cell)) return 0;
  }
  // The column positions must still be the old ones here, since cell_of_row derives a symmetric
  // column's cell from them. That is why row r's own column is removed only after this loop.
  for (const auto& c : s->columns) {
    const std::int64_t cell = cell_of_row(*c, r);
    if (cell >= 0) remove_row_item(*c, cell);
  }
  remove_row_attribute(*s, r);

  if (with_column && s->sheet_type == kSymmetricMatrixSheet) {
    // Passing false stops zks_delete_column from calling back to delete a row, which would now be
    // the one that moved up into r.
    if (column* c = get_column(*s, r + s->nrow_label_columns)) zks_delete_column(c, false);
    if (s->heading_kind == 0) renumber_column_headings(*s);
  }
  // remove_row_attribute has already lowered nrows, so nrows - 1 is the new last row. If five rows
  // were output up to index 4, the limit becomes 3.
  s->output_first_row = std::min(s->output_first_row, s->nrows - 1);
  s->output_last_row = std::min(s->output_last_row, s->nrows - 1);
  // The "Row" column lost its cell like the others, so 1, 2, 3 without its middle row reads 1, 3
  // until it is rewritten as 1, 2.
  renumber_rows(*s);
  return 1;
}

int zks_delete_column(column* c, bool with_row) {
  if (!c || !c->sheet || c->column_type == kRowColumn) return 0;
  sheet& s = *c->sheet;
  const bool labels_rows = is_units(*c) || (c->column_type == kFactorColumn && s.sheet_type == kTableSheet);
  const std::int32_t type = c->column_type;
  const std::int64_t old_position = c->position;
  // From here `gone` owns the column and destroys it on return, so the caller's pointer is
  // dangling after a successful call.
  std::unique_ptr<column> gone = remove_column(c);
  if (!gone) return 0;
  if (labels_rows) {
    // remove_column has shifted the later positions down by one. Lowering the label count to match
    // keeps position - nrow_label_columns, and so each symmetric column's first row, unchanged.
    --s.nrow_label_columns;
    // Setting heading_kind to 0 also makes the renumbering further down replace the headings with
    // "1", "2" and so on.
    if (s.sheet_type == kSymmetricMatrixSheet) s.heading_kind = 0;
  }
  // Output columns are numbered from 1, so the limit is ncolumns itself, unlike the 0-based row
  // limits in zks_delete_row.
  s.output_last_column = std::min(s.output_last_column, s.ncolumns);
  if (with_row && type == kSymmetricMatrixColumn) {
    // The column of data index j held row j's diagonal and everything below;
    // the row goes too, taking its cells from the columns left of it.
    const std::int64_t row = old_position - s.nrow_label_columns;
    // The following column now sits at the old position and starts at this row, so cell_of_row
    // takes nothing from it. Passing false keeps that column from being deleted as well.
    if (row >= 0 && row < s.nrows) zks_delete_row(&s, row, false);
  }
  if (s.heading_kind == 0 && (s.sheet_type == kMatrixSheet || s.sheet_type == kSymmetricMatrixSheet))
    renumber_column_headings(s);
  return 1;
}

// Ownership passes to the caller. The column keeps its sheet pointer and old position, and
// nrow_label_columns is not adjusted; a caller that drops a label column for good must do that, as
// zks_delete_column does.
std::unique_ptr<column> remove_column(column* c) {
  if (!c || !c->sheet) return nullptr;
  sheet& s = *c->sheet;
  const auto at = std::find_if(s.columns.begin(), s.columns.end(), [c](const auto& p) { return p.get() == c; });
  if (at == s.columns.end()) return nullptr;
  std::unique_ptr<column> out = std::move(*at);
  s.columns.erase(at);
  // ncolumns leaves out the "Row" column, so it is one less than the list size when "Row" is
  // present.
  if (out->column_type != kRowColumn) --s.ncolumns;
  s.column_cursor_index = -1;
  renumber_columns(s);
  return out;
}

// This drops the row record and lowers nrows but touches no cells. The caller must take the row's
// cells out of the columns too, as zks_delete_row does first.
int remove_row_attribute(sheet& s, std::int64_t r) {
  if (r < 0 || r >= static_cast<std::int64_t>(s.rows.size())) return 0;
  const bool restricted = s.rows[static_cast<std::size_t>(r)].row_restricted != 0;
  s.rows.erase(s.rows.begin() + r);
  s.row_attr_cursor_index = -1;
  // When the last restricted row goes, the sheet's restriction switch goes off with it.
  if (restricted && s.nrestricted > 0 && --s.nrestricted == 0) s.has_restriction = 0;
  --s.nrows;
  renumber_row_attributes(s);
  return 1;
}

// Only this column's cells change; row records and nrows are left to the caller. Erasing shifts
// the later cells, so the cursor is forgotten.
int remove_row_item(column& c, std::int64_t r) {
  if (!can_remove_item(c, r)) return 0;
  if (holds_texts(c.column_type)) {
    c.texts.erase(c.texts.begin() + r);
  } else {
    c.cells.erase(c.cells.begin() + r);
  }
  c.cell_cursor_index = -1;
  if (c.nvalues() == 0) free_memory(c, 'c');
  return 1;
}

int delete_row_item(column& c, std::int64_t r) { return remove_row_item(c, r); }

column* insert_column(sheet& s, std::unique_ptr<column> c, std::int64_t k) {
  if (!c) return nullptr;
  column* added = c.get();
  const std::int64_t at = k <= 0 ? 0 : std::min(k, count(s.columns));
  c->sheet = &s;
  // The type is read before the move below, after which c is null. The pointer in `added` stays
  // good because moving the owner does not move the column.
  const bool counts = c->column_type != kRowColumn;
  s.columns.insert(s.columns.begin() + at, std::move(c));
  if (counts) ++s.ncolumns;
  s.column_cursor_index = -1;
  renumber_columns(s);
  return added;
}

int move_column(sheet& s, std::int64_t from, std::int64_t to) {
  if (s.locked || from < 1 || to < 1) return 0;
  column* c = get_column(s, from);
  if (!c) return 0;
  if (!is_units(*c) && from == to) return 1;
  if (c->column_type == kRowColumn) return 0;
  // A units column may only go to position 1, directly behind "Row".
  if (is_units(*c) && to != 1) return 0;
  if (s.sheet_type == kTableSheet && (from == 1 || to == 1)) return 0;
  // A column may not pass the row-labelling columns in front of it.
  for (std::int64_t k = to; k < from; ++k) {
    const column* passed = get_column(s, k);
    if (passed && (passed->column_type == kRowColumn || is_units(*passed))) return 0;
  }
  // The column is taken out before `to` is applied, so `to` is its final position. Moving A from 1
  // to 3 in Row, A, B, C gives Row, B, C and then Row, B, C, A. A target past the end is clamped
  // to the last place.
  insert_column(s, remove_column(c), to);
  if (renumbers_headings(s)) renumber_column_headings(s);
  s.column_cursor_index = -1;
  return 1;
}

void renumber_columns(sheet& s) {
  for (std::size_t p = 0; p < s.columns.size(); ++p) s.columns[p]->position = static_cast<std::int64_t>(p);
}

void renumber_row_attributes(sheet& s) {
  for (std::size_t i = 0; i < s.rows.size(); ++i) s.rows[i].row_index = static_cast<std::int64_t>(i);
}

void renumber_column_headings(sheet& s) {
  long n = 0;
  for (std::size_t p = static_cast<std::size_t>(std::max<std::int64_t>(s.nrow_label_columns, 0)); p < s.columns.size();
       ++p)
    s.columns[p]->column_name = c_format("%li", ++n);
}

void renumber_rows(sheet& s) {
  if (s.columns.empty()) return;
  column& row = *s.columns.front();
  for (std::size_t i = 0; i < row.cells.size(); ++i) row.cells[i] = static_cast<double>(i + 1);
}

void mark_column_as_modified(column& c, bool /*flag*/) { c.modified = 1; }

void mark_columns_modified(sheet& s, bool all) {
  for (auto& c : s.columns)
    if (all || c->modified) mark_column_as_modified(*c, true);
}

// ---- Description, width, names --------------------------------------------------------

void zks_add_line_to_description(sheet& s, std::string_view text) {
  // The text is cut at its first NUL, because NUL ends a stored line and one inside would split it
  // in two. Adding "ab" makes description three bytes longer.
  const std::size_t n = std::min(text.size(), text.find('\0'));
  if (n == 0) return;
  s.description.append(text.data(), n);
  s.description += '\0';
  s.description_length = static_cast<std::int64_t>(s.description.size());
  ++s.description_lines;
}

std::int64_t zks_set_default_column_width(column& c) {
  const double missing = c.sheet ? c.sheet->missing_value : zks_missing;
  const date_settings dates = date_settings_of(c);
  std::size_t longest = 0;
  auto consider = [&longest](std::size_t n) { longest = std::max(longest, n); };
  if (c.column_type == kFactorColumn) {
    if (c.factor_representation == 1) {
      consider(widest_num_width(c.level_values, missing, c.representation, c.decimals, dates));
    } else if (c.factor_representation == 2) {
      for (const label_text& l : c.labels) consider(l.size());
      c.max_label_length = static_cast<std::int64_t>(longest);
    } else {
      // This gives one more than the digits of the highest level number: 2 for 9 levels and 3 for
      // 10. With no levels the result is 1, which is not considered, and the minimum of 2 below
      // applies.
      const double digits = 1 + std::ceil(std::log10(static_cast<double>(c.nlevels) + 1));
      if (digits > 1) consider(static_cast<std::size_t>(digits));
    }
  } else if (holds_texts(c.column_type)) {
    for (const cell_text& t : c.texts) consider(t.size());
    // For a text column nlevels holds the length of its longest text, so this call updates it
    // along with the width.
    c.nlevels = static_cast<std::int64_t>(longest);
  } else {
    consider(widest_num_width(c.cells, missing, c.representation, c.decimals, dates));
  }
  const auto L = static_cast<std::int64_t>(std::max<std::size_t>(longest, 2));
  const auto name_length = static_cast<std::int64_t>(c.column_name.size());
  const std::int64_t n = std::min<std::int64_t>(name_length, 11);
  // The width leaves one character beyond the wider of data and name, with the name counting for
  // at most 11. Data 8 wide under a 5-letter name gives 9, data 3 wide gives 6, and a 20-letter
  // name over data 4 wide gives 12.
  c.width = n < L ? L + 1 : name_length > 10 ? 12 : name_length + 1;
  return c.width;
}

column* get_column_from_name(sheet& s, std::string& name) {
  const std::size_t first = name.find_first_not_of(' ');
  const std::size_t last = name.find_last_not_of(' ');
  name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
  // Without a '[' names alike in their first 8 characters are not told apart: "temperature2" finds
  // "temperature1" if that column comes first.
  const std::size_t n = name.find('[') != std::string::npos ? name.size() : 8;
  for (std::size_t p = 1; p < s.columns.size(); ++p)
    if (strnicmp(s.columns[p]->column_name.view(), name, n) == 0) return s.columns[p].get();
  return nullptr;
}

// ---- Output selection -----------------------------------------------------------------

output_selection zks_set_output_selection(sheet& s, bool by_empties) {
  output_selection out;
  const auto ncol = static_cast<std::size_t>(std::max<std::int64_t>(s.ncolumns, 0));
  const auto nrow = s.rows.size();
  out.columns.assign(ncol + 1, 0);
  out.rows.assign(nrow + 1, 0);
  auto column_at = [&s](std::size_t i) -> const column* {
    return i + 1 < s.columns.size() ? s.columns[i + 1].get() : nullptr;
  };
  // On a symmetric sheet both calls end with the same pairing, so rows and columns drop out
  // together. On other sheets each set is judged by itself.
  if (by_empties) zks_mark_empty_columns(s, true), zks_mark_empty_rows(s, true);
  for (std::size_t i = 0; i < ncol; ++i) {
    const column* c = column_at(i);
    const auto position = static_cast<std::int64_t>(i + 1);
    bool on = true;
    if (by_empties) {
      on = c && !c->empty;
    } else if (s.output_selection_mode == 1) {
      // Mode 1 limits both columns and rows, mode 2 only columns and mode 3 only rows; whatever a
      // mode does not limit stays on. With four columns and limits 2 to 3 the entries are 0, 1, 1,
      // 0 and the total is 2.
      on = position >= s.output_first_column && position <= s.output_last_column;
    } else if (s.output_selection_mode == 2) {
      on = c && c->selected;
    }
    out.columns[i] = on ? 1 : 0;
    out.columns[ncol] += out.columns[i];
  }
  for (std::size_t r = 0; r < nrow; ++r) {
    const row_attr& row = s.rows[r];
    const auto index = static_cast<std::int64_t>(r);
    bool on = true;
    if (by_empties) {
      on = !row.row_empty;
    } else if (s.output_selection_mode == 1) {
      on = index >= s.output_first_row && index <= s.output_last_row;
    } else if (s.output_selection_mode == 3) {
      on = row.row_selected != 0;
    }
    out.rows[r] = on ? 1 : 0;
    out.rows[nrow] += out.rows[r];
  }
  return out;
}

output_selection zks_set_output_restriction(sheet& s) {
  output_selection out;
  const auto ncol = static_cast<std::size_t>(std::max<std::int64_t>(s.ncolumns, 0));
  out.columns.assign(ncol + 1, 1);
  out.columns[ncol] = static_cast<std::int64_t>(ncol);
  out.rows.assign(s.rows.size() + 1, 0);
  for (std::size_t r = 0; r < s.rows.size(); ++r) out.rows[r] = s.rows[r].row_restricted ? 0 : 1;
  // The total comes from the sheet's counters, not from the loop, so it agrees with the entries
  // only while nrestricted matches the row_restricted flags.
  out.rows[s.rows.size()] = s.nrows - s.nrestricted;
  return out;
}

void zks_clear_output_selection(output_selection& selection) {
  // Swapping with an empty temporary hands the storage over to be freed, where clear() would keep
  // the capacity. The trailing totals go too, so the selection must be built again before it is
  // read.
  std::vector<std::int64_t>().swap(selection.columns);
  std::vector<std::int64_t>().swap(selection.rows);
}

}  // namespace kavrel::datafiles
