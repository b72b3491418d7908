// Finding and editing what a sheet holds: columns, row records and cells by
// index, the text routines for blanks and missing texts, marking and
// deleting empty rows and columns, deleting, inserting and moving columns
// and rows, renumbering, the description lines, a column's default display
// width, and the output selection.
//
// Works on a sheet built by the constructors of sheet.h.  Every routine
// keeps the sheet's invariants: positions equal places in the column list,
// row indices run 0..nrows-1, and in a symmetric-matrix sheet the column
// with data index j (position - nrow_label_columns) holds the lower
// triangle's rows j..nrows-1, one cell each.
//
// The cursors (column_cursor_index, row_attr_cursor_index, a column's
// cell_cursor_index) record the last element found, as the callers know
// them; the look-ups are index look-ups on the sheet's vectors, and the
// steps a list walk from the nearest of cursor, start and end would take
// are reported to an optional counter for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

// ---- Look-ups ---------------------------------------------------------------------

// The column at position k ("Row" is 0), or null.
column* get_column(sheet& s, std::int64_t k);
const column* get_column(const sheet& s, std::int64_t k);
// The row record of 0-based row r, or null.
row_attr* get_row_attr(sheet& s, std::int64_t r);

// The cell of row r of a column: its number, or its text for text columns.
struct cell_ref {
  double* number = nullptr;
  cell_text* text = nullptr;
  explicit operator bool() const { return number || text; }
};
// Null for r outside 0..nvalues-1.
cell_ref get_row_pointer(column& c, std::int64_t r);

// Counts the steps of the look-ups' walks while set (tests); null stops.
void set_cursor_step_counter(std::int64_t* counter);

// The row of a symmetric-matrix column's first cell (its data index).
std::int64_t symmetric_first_row(const column& c);

// ---- Texts ------------------------------------------------------------------------

// At most n characters of the text without leading and trailing blanks and
// with each run of blanks reduced to one.
std::string zks_strip_blanks(std::string_view text, std::size_t n);
void zks_strip_blanks(std::string& text);  // in place, whole text

// 1 when the text, blanks reduced (at most 90 characters), is empty, one
// blank, or equal ignoring case to the missing marker (the load's
// zks_xls_mv); else 0.
int zks_is_missing_text(std::string_view text, std::string_view marker = "*");

// ---- Empty rows and columns ---------------------------------------------------------

// Set row_empty of every row (empty of every data column's value) and
// return the number flagged.  With `pair` on a symmetric sheet a row and
// its column stay flagged only when both are empty; the count is then the
// number of such pairs.
std::int64_t zks_mark_empty_rows(sheet& s, bool pair);
// Set empty of every data column and return the number flagged; `pair` as
// above.
std::int64_t zks_mark_empty_columns(sheet& s, bool pair);

// Deletes the empty rows (paired with their columns in a symmetric sheet)
// while more than one row is left; returns 1.
int zks_delete_empty_rows(sheet& s);

// ---- Deleting, inserting and moving ---------------------------------------------------

// Deletes row r from every column and the row records; with `with_column`
// a symmetric sheet also loses the column of that row.  0 (nothing
// changed) for a null or scalar sheet, one row or fewer, r outside the
// rows, or a column that cannot give up its cell.
int zks_delete_row(sheet* s, std::int64_t r, bool with_column);
// Deletes a column (not "Row"); with `with_row` a symmetric-matrix column
// also takes its row.  The column is destroyed; 0 when refused.
int zks_delete_column(column* c, bool with_row);
// Unlinks a column and hands it back (null for a null column).
std::unique_ptr<column> remove_column(column* c);
int remove_row_attribute(sheet& s, std::int64_t r);
// Removes cell r of a column; refused (0) for a column without cells, a
// cell that does not exist, and a scalar column.
int remove_row_item(column& c, std::int64_t r);
int delete_row_item(column& c, std::int64_t r);
// Inserts the column before position k (k <= 0 first, k > ncolumns last);
// returns it.
column* insert_column(sheet& s, std::unique_ptr<column> c, std::int64_t k);
int move_column(sheet& s, std::int64_t from, std::int64_t to);

void renumber_columns(sheet& s);
void renumber_row_attributes(sheet& s);
// Names the columns from position nrow_label_columns on "1", "2", ...
void renumber_column_headings(sheet& s);
// Sets the "Row" cells to 1..nvalues.
void renumber_rows(sheet& s);

// Sets the column's modified switch.  The sheet model keeps no sheet-wide
// modified switch and no cached fields of a column, so there is nothing
// else to set or clear; `flag` is accepted for the callers' sake.
void mark_column_as_modified(column& c, bool flag);
// Marks every column whose modified switch is set, or every column.
void mark_columns_modified(sheet& s, bool all);

// ---- Description, width, names --------------------------------------------------------

// Appends a line (an empty text adds nothing).  description holds the lines
// each ended by a NUL; description_length is its size in bytes.
void zks_add_line_to_description(sheet& s, std::string_view text);

// Computes, stores and returns the column's display width.
std::int64_t zks_set_default_column_width(column& c);

// Trims the name's blanks in place and returns the first column whose
// name matches its first 8 characters (its whole length when it holds '[').
column* get_column_from_name(sheet& s, std::string& name);

// ---- Output selection -----------------------------------------------------------------

// 0/1 per data column (positions 1..ncolumns at indices 0..ncolumns-1) and
// per row, each followed by one entry holding the number selected.
struct output_selection {
  std::vector<std::int64_t> columns;
  std::vector<std::int64_t> rows;
};
output_selection zks_set_output_selection(sheet& s, bool by_empties);
output_selection zks_set_output_restriction(sheet& s);
void zks_clear_output_selection(output_selection& selection);

}  // namespace kavrel::datafiles
