// The sheet model of the data-file library: the table every reader fills
// and every writer and fix-up reads, its defaults, and its constructors.
//
// A sheet holds typed columns, the first of which is always the
// pseudo-column "Row" of row numbers, one row record per row, and its own
// copy of the load's defaults record.  Before a sheet is made, the load
// context (loadcontext.h) must exist: its constructor runs zks_init, and
// the load fills its defaults and ZKSMAXCOLUMNS from the options.
//
// Storage.  Columns, cells, level values, labels and row records are
// contiguous vectors, indexed from 0 as the sheet's positions are: the
// column at position k is columns[k] ("Row" is 0), the cell of row r is
// cells[r] (texts[r] for text columns), row record r is rows[r].  The
// linked lists, block tables and cursors of the classic layout were only a
// way of storing these; nothing outside the storage could tell them apart,
// so the list walks (get_column, get_row_attr, get_row_pointer) are index
// look-ups on these vectors, and the counts of what a column holds
// (nvalues, nlevel_values, nlabels, the sheet's npointers) are the sizes of
// its vectors.  The cursor indices are kept as fields (-1 when unset)
// because they are part of the record as the files and callers know it.
//
// Ownership.  create_sheet hands the new sheet to its caller; it does not
// make it the current sheet of any load.  The sheet a load goes on with is
// the one its reader returned (reader.h), so no sheet of an earlier load
// can stand in for this one's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datafiles/core/fixed_text.h"
#include "datafiles/core/memory.h"

namespace kavrel::datafiles {

struct LoadContext;

// ---- Codes --------------------------------------------------------------------

// Sheet types (sheet_type).
inline constexpr std::int32_t kVectorSheet = 1;  // columns of equal length
inline constexpr std::int32_t kMatrixSheet = 2;
inline constexpr std::int32_t kSymmetricMatrixSheet = 3;
inline constexpr std::int32_t kDiagonalMatrixSheet = 4;
inline constexpr std::int32_t kTableSheet = 5;  // n-way table, n = nclassifiers
inline constexpr std::int32_t kScalarSheet = 6;

// Column types (column_type).
inline constexpr std::int32_t kRowColumn = 0;  // the pseudo-column of row numbers
inline constexpr std::int32_t kScalarColumn = 1;
inline constexpr std::int32_t kFactorColumn = 2;  // cells hold level ordinals 1..n or missing
inline constexpr std::int32_t kTextColumn = 3;
inline constexpr std::int32_t kVariateColumn = 4;
inline constexpr std::int32_t kMatrixColumn = 5;
inline constexpr std::int32_t kDiagonalMatrixColumn = 6;
inline constexpr std::int32_t kSymmetricMatrixColumn = 7;
inline constexpr std::int32_t kTableColumn = 8;
inline constexpr std::int32_t kTableMarginColumn = 22;
inline constexpr std::int32_t kUnitsTextColumn = -3;     // row labels given as texts
inline constexpr std::int32_t kUnitsVariateColumn = -4;  // row labels given as numbers

// Representations (representation): how a number is written.
inline constexpr std::int32_t kGeneralRepresentation = 1;
inline constexpr std::int32_t kExponentRepresentation = 2;
inline constexpr std::int32_t kFixedRepresentation = 3;
inline constexpr std::int32_t kTextRepresentation = 4;
inline constexpr std::int32_t kDateRepresentation = 5;  // date_format and gregorian apply

// Text and units-text columns hold texts; every other type holds numbers.
constexpr bool holds_texts(std::int32_t column_type) {
  return column_type == kTextColumn || column_type == kUnitsTextColumn;
}

// Widths of the texts the records hold.
inline constexpr std::size_t kTextWidth = 90;   // a text cell
inline constexpr std::size_t kLabelWidth = 40;  // a factor label
inline constexpr std::size_t kNameWidth = 40;   // column, sheet and pointer names

using cell_text = fixed_text<kTextWidth>;
using label_text = fixed_text<kLabelWidth>;
using name_text = fixed_text<kNameWidth>;

// ---- Records --------------------------------------------------------------------

// The library's defaults: the load's own record (LoadContext::defaults) and
// each sheet's copy.  A value-initialised record is all zero and empty, as
// a fresh allocation is; set_default_spread_options gives the defaults.
struct defaults_record {
  std::int64_t name_counter = 0;        // last number of a default column name
  std::int16_t delete_empty_rows = 0;   // rows empty everywhere are deleted after a load
  std::int16_t labels_ignore_case = 0;  // texts differing only in case are one level
  std::int16_t strip_cell_blanks = 0;   // blanks of cell texts are reduced
  std::int16_t bracketed_names = 0;     // default names take the form stem[n]
  std::int16_t sort_levels = 0;         // levels and labels of new factors are sorted
  std::int16_t gregorian = 0;           // date base given to new columns
  std::int16_t csv_quote_texts = 0;     // the comma-separated writer quotes texts
  std::int16_t text_title_line = 0;     // the tab-separated writer begins with a title line
  std::int64_t excel_version = 0;       // version the spreadsheet writer produces
  std::int64_t date_format = 0;         // date format code given to new columns
  std::int64_t unique_items_limit = 0;  // the factor-candidate test gives up beyond it
  fixed_text<9> name_stem;
  std::array<fixed_text<22>, 14> month_names;  // 0 and 13 "***"
  std::array<fixed_text<3>, 14> month_abbreviations;
  std::array<fixed_text<15>, 9> day_names;  // 0 and 8 "***", 1 Monday .. 7 Sunday
  fixed_text<8> name_prefix;                // put before a name that needs one
};

// One row of a sheet.
struct row_attr {
  std::int64_t row_index = 0;       // 0-based
  std::int16_t row_restricted = 0;  // excluded by the restriction
  std::int16_t row_selected = 0;    // chosen for output by a caller of the library
  std::int16_t row_empty = 0;       // 1 at creation until the empty-row scan
};

// A named list of column names, as book files carry them.
struct pointer_record {
  std::int32_t kind = 0;  // 0-4
  name_text name;
  std::vector<name_text> members;
  std::int64_t nmembers() const { return static_cast<std::int64_t>(members.size()); }
};

struct sheet;

struct column {
  std::int32_t column_type = 0;
  kavrel::datafiles::sheet* sheet = nullptr;  // the owner
  name_text column_name;
  name_text heading_label;  // matrix and table columns
  name_text extra;          // a short description
  std::int32_t column_id = 0;
  std::int64_t position = 0;  // index in the sheet's columns; "Row" is 0
  std::int64_t decimals = 0;  // -1 not set
  std::int64_t width = 0;     // display width in characters
  std::int64_t max_chars = 0;
  std::int64_t cell_cursor_index = 0;
  double heading_value = 0;  // matrix and table columns: the numeric level
  double min_value = 0;      // the sheet's missing value when not set
  double max_value = 0;
  std::int32_t representation = 0;
  std::int32_t justification = 0;  // 0 default, 1 left, 2 right
  std::int16_t selected = 0;
  std::int16_t modified = 0;
  std::int16_t empty = 0;
  std::int16_t locked = 0;
  std::int16_t gregorian = 0;
  std::int32_t date_format = 0;

  // The cells: numbers for every type but text and units text, whose cells
  // are texts.  Only the vector of the column's kind is used.
  std::vector<double> cells;
  std::vector<cell_text> texts;

  std::int64_t nlevels = 0;          // factors: levels; texts: the longest text
  std::vector<double> level_values;  // factors: empty or one per level
  std::vector<label_text> labels;    // factors: empty or one per level
  std::int64_t max_label_length = 0;
  std::int32_t factor_representation = 0;  // 0 ordinal, 1 level value, 2 label
  std::uint8_t factor_text_option = 0;
  std::optional<std::string> calculation;  // as version-3 sheet files carry it
  std::int64_t source_column_number = 0;   // Instat slot number + 1

  std::int64_t nvalues() const {
    return static_cast<std::int64_t>(holds_texts(column_type) ? texts.size() : cells.size());
  }
  std::int64_t nlevel_values() const { return static_cast<std::int64_t>(level_values.size()); }
  std::int64_t nlabels() const { return static_cast<std::int64_t>(labels.size()); }
};

struct sheet {
  std::int32_t sheet_type = 0;
  std::vector<std::unique_ptr<column>> columns;  // columns[0] is "Row"
  std::int64_t column_cursor_index = 0;
  std::vector<row_attr> rows;
  std::int64_t row_attr_cursor_index = 0;
  defaults_record sheet_defaults;
  std::int32_t output_selection_mode = 0;
  std::int32_t heading_kind = 0;  // 0 none, 1 levels, 2 labels, 3 both
  std::int32_t next_column_id = 0;
  std::string description;  // lines, each ended by a NUL
  std::int64_t description_lines = 0;
  std::int64_t description_length = 0;
  name_text sheet_name;
  name_text column_factor_name;
  fixed_text<265> source_path;
  name_text margin_label;
  std::int64_t file_version = 0;
  std::int64_t ncolumns = 0;  // "Row" not counted
  std::int64_t nrows = 0;
  std::int64_t nrestricted = 0;
  std::int64_t nrow_label_columns = 0;  // "Row", units columns, factors of tables
  std::int64_t output_first_row = 0;
  std::int64_t output_last_row = 0;
  std::int64_t output_first_column = 0;
  std::int64_t output_last_column = 0;
  std::int64_t nclassifiers = 0;
  std::int16_t has_restriction = 0;
  std::int16_t sheet_flag = 0;
  std::int16_t has_margins = 0;
  std::int16_t has_column_margins = 0;
  std::int16_t locked = 0;
  double missing_value = 0;  // a number at or below it is missing
  std::int32_t source_format = 0;
  std::int64_t excel_output_version = 0;
  std::vector<pointer_record> pointers;

  std::int64_t npointers() const { return static_cast<std::int64_t>(pointers.size()); }
};

// ---- Defaults -------------------------------------------------------------------

// Writes the library's defaults into `record` (name_counter is left as it is).
void set_default_spread_options(defaults_record& record);

// Starts a load's defaults afresh: a zero record with name_counter 0, filled
// by set_default_spread_options.  (The missing value zks_missing is a
// constant of memory.h.)
void zks_init(LoadContext& ctx);

defaults_record& zks_get_global_defaults(LoadContext& ctx);
void zks_set_defaults_colno(LoadContext& ctx, std::int64_t n);

// Copies the load's record into a sheet's: name_counter, the switches but
// the two text-writer ones, excel_version, date_format, name_stem, the
// month names and, as abbreviations, their first three letters.  The day
// names, name_prefix, unique_items_limit, csv_quote_texts and
// text_title_line of `sheet_defaults` are left as they are.
void zks_set_defaults(defaults_record& sheet_defaults, const defaults_record& global);

// ---- Constructors ---------------------------------------------------------------

// A new vector sheet holding only "Row" (width 4), with a copy of the load's
// defaults; null when memory runs out.  missing_value is left 0: every
// reader sets it right after.
std::unique_ptr<sheet> create_sheet(LoadContext& ctx);

// Appends a column and returns it; null for a null sheet or when the sheet
// already holds ctx.ZKSMAXCOLUMNS columns ("Row" not counted), leaving the
// sheet unchanged.  The name is cut to 40 characters and made valid
// (make_valid_dromax_name); a null name counts as empty.
column* create_column(LoadContext& ctx, sheet* s, std::int32_t column_type, const char* name,
                      std::int64_t max_chars);

// create_column and n cells (none for n <= 0): empty texts for text types
// (width the name's length + 2, decimals 0), otherwise numbers at the
// sheet's missing value (width 6, decimals -1; a factor gets nlevels 2 and
// neither level values nor labels).  Null for a null sheet or name, or when
// create_column refuses.
column* create_column_with_memory(LoadContext& ctx, sheet* s, std::int32_t column_type, const char* name,
                                  std::int64_t n);

// One row record per row (index i, row_empty 1) and the "Row" cells 1..nrows,
// with "Row" width 4, 5 beyond 1000 rows, 6 beyond 10000; returns 1, or 0
// building nothing when the sheet has no rows.
int create_row_attr(sheet* s);

// The start of a reader that knows its row count: create_sheet with nrows
// rows at zks_missing and their row records.  Null with why set ("no sheet
// could be made", "no rows could be made") when either fails.
std::unique_ptr<sheet> create_vector_sheet(LoadContext& ctx, std::int64_t nrows, const char*& why);

// Releases one list of the column: 'Z' the level values, '[' the labels,
// any other letter the cells (and, for a text column, nlevels becomes 0).
void free_memory(column& c, char which);

// ---- Names and texts --------------------------------------------------------------

// Removes the type decorations of a column name in place: every '!', '#'
// and '$'; a ':' at the end; a ':' and the one character after it when that
// is a date letter (D, d, E, e) or a digit; any other ':' becomes '_'.
void zks_undecorate_name(char* name);
void zks_undecorate_name(std::string& name);

// Case-blind routines, ASCII only.  stricmp and strnicmp compare lower-case
// copies byte by byte (as unsigned characters, a text ending at its end or
// at a NUL): 0 when equal ignoring case, negative or positive otherwise;
// strnicmp and _strnicmp over at most n characters.
int stricmp(std::string_view a, std::string_view b);
int strnicmp(std::string_view a, std::string_view b, std::size_t n);
int _strnicmp(std::string_view a, std::string_view b, std::size_t n);
// In place; return the text (null for a null text).
char* _strlwr(char* text);
char* _strupr(char* text);
// Writes the local date of `now` (the clock's time when not given) as
// month/day/year, "%m/%d/%Y", into `buffer` of at least 19 bytes and
// returns it.
char* _strdate(char* buffer, std::time_t now);
char* _strdate(char* buffer);

}  // namespace kavrel::datafiles
