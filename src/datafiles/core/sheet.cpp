// The sheet model's defaults, constructors, name undecoration and the
// library's case-blind text routines.
//
// The constructors read the load context (its defaults record and
// ZKSMAXCOLUMNS) and change only the sheet they are given.  They report
// nothing: a refusal is a null result.  Memory that the system refuses
// surfaces as std::bad_alloc, which the reader's guard (reader.h) turns
// into the library's out-of-memory failure.
#include "datafiles/core/sheet.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "datafiles/core/loadcontext.h"
#include "datafiles/core/names.h"

namespace kavrel::datafiles {
namespace {

// The fixed tables of month and day names.
constexpr const char* default_month_name[14] = {"***",     "January",  "February", "March",  "April",
                                                "May",     "June",     "July",     "August", "September",
                                                "October", "November", "December", "***"};
constexpr const char* default_day_name[9] = {"***",    "Monday",   "Tuesday", "Wednesday", "Thursday",
                                             "Friday", "Saturday", "Sunday",  "***"};

// Plain range tests keep the result independent of the locale, and bytes outside A to Z pass
// through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Drops n characters at p, moving the rest of the text up.
void drop(char* p, std::size_t n) { std::memmove(p, p + n, std::strlen(p + n) + 1); }

template <class T>
void release(std::vector<T>& v) {
  // Swapping with an empty temporary gives the storage back, whereas clear() would keep the
  // capacity.
  std::vector<T>().swap(v);
}

}  // namespace

// ---- Defaults -------------------------------------------------------------------

void set_default_spread_options(defaults_record& record) {
  record.delete_empty_rows = 1;
  record.labels_ignore_case = 1;
  record.strip_cell_blanks = 1;
  record.bracketed_names = 0;
  record.sort_levels = 1;
  record.gregorian = 0;
  record.csv_quote_texts = 1;
  record.text_title_line = 1;
  record.excel_version = 5;
  record.date_format = 1;
  record.unique_items_limit = 50;
  // With bracketed_names 0 and a fresh counter, the first default name is "C1"; with
  // bracketed_names set it is "C[1]".
  record.name_stem = "C";
  for (std::size_t i = 0; i < 14; ++i) {
    record.month_names[i] = default_month_name[i];
    record.month_abbreviations[i] = default_month_name[i];  // the first three letters
  }
  for (std::size_t i = 0; i < 9; ++i) record.day_names[i] = default_day_name[i];
  record.name_prefix = "%";
}

void zks_init(LoadContext& ctx) {
  // The whole record is replaced first, since set_default_spread_options does not touch
  // name_counter and would otherwise carry over the old count.
  ctx.defaults = defaults_record{};
  ctx.defaults.name_counter = 0;
  set_default_spread_options(ctx.defaults);
}

defaults_record& zks_get_global_defaults(LoadContext& ctx) { return ctx.defaults; }

// The counter is raised before it is used, so setting 7 makes the next default name number 8.
void zks_set_defaults_colno(LoadContext& ctx, std::int64_t n) { ctx.defaults.name_counter = n; }

void zks_set_defaults(defaults_record& sheet_defaults, const defaults_record& global) {
  // This is a snapshot: zks_def_column_name counts on the load's record, so the sheet's copy does
  // not follow later default names.
  sheet_defaults.name_counter = global.name_counter;
  sheet_defaults.delete_empty_rows = global.delete_empty_rows;
  sheet_defaults.labels_ignore_case = global.labels_ignore_case;
  sheet_defaults.strip_cell_blanks = global.strip_cell_blanks;
  sheet_defaults.bracketed_names = global.bracketed_names;
  sheet_defaults.sort_levels = global.sort_levels;
  sheet_defaults.gregorian = global.gregorian;
  sheet_defaults.excel_version = global.excel_version;
  sheet_defaults.date_format = global.date_format;
  sheet_defaults.name_stem = global.name_stem.view();
  for (std::size_t i = 0; i < 14; ++i) {
    sheet_defaults.month_names[i] = global.month_names[i];
    // Taken from the full month name, so abbreviations set separately in the load's record are not
    // carried over.
    sheet_defaults.month_abbreviations[i] = global.month_names[i].view();  // cut to three
  }
}

// ---- Constructors ---------------------------------------------------------------

std::unique_ptr<sheet> create_sheet(LoadContext& ctx) {
  try {
    auto s = std::make_unique<sheet>();
    // Must come before any column is created, because create_column reads date_format and
    // gregorian from the sheet's copy.
    zks_set_defaults(s->sheet_defaults, ctx.defaults);
    s->next_column_id = 0;
    s->sheet_type = kVectorSheet;
    s->source_format = 1;
    s->column_cursor_index = -1;
    s->row_attr_cursor_index = -1;
    s->margin_label = "Margin";
    // "Row" is not counted in ncolumns, but the limit is tested for it too: with ZKSMAXCOLUMNS at
    // 0 or below the sheet comes back with no columns at all, and create_row_attr later returns 0
    // for it.
    if (column* row = create_column(ctx, s.get(), kRowColumn, "Row", 25)) row->width = 4;
    return s;
  } catch (const std::bad_alloc&) {
    // The partly built sheet has already been freed by its unique_ptr when control arrives here.
    return nullptr;
  }
}

column* create_column(LoadContext& ctx, sheet* s, std::int32_t column_type, const char* name,
                      std::int64_t max_chars) {
  if (!s || s->ncolumns >= ctx.ZKSMAXCOLUMNS) return nullptr;

  // Owned locally until it is appended, so an exception on the way frees it. Default-name counters
  // in the load context may have moved by then.
  auto c = std::make_unique<column>();
  c->sheet = s;
  c->column_type = column_type;
  c->max_chars = max_chars;
  c->selected = 0;
  c->modified = 0;
  c->locked = 0;
  c->empty = 1;
  c->decimals = -1;
  c->cell_cursor_index = -1;
  c->representation = kGeneralRepresentation;
  c->date_format = static_cast<std::int32_t>(s->sheet_defaults.date_format);
  c->gregorian = s->sheet_defaults.gregorian;
  c->heading_value = 0;
  // Both limits copy the missing value as it is now. Changing the sheet's missing_value later does
  // not update existing columns, so it should be set before data columns are added.
  c->min_value = s->missing_value;
  c->max_value = s->missing_value;
  // The null test is needed because a string_view must not be built from a null pointer.
  c->column_name = name ? std::string_view(name) : std::string_view();  // cut to 40
  make_valid_dromax_name(c->column_name, ctx);

  // Appended before the sheet's counts change, so that memory refused here
  // leaves the sheet as it was.
  c->position = static_cast<std::int64_t>(s->columns.size());
  s->columns.push_back(std::move(c));
  // The vector holds pointers to columns, so the address returned stays valid when later columns
  // make the vector grow.
  column* added = s->columns.back().get();
  added->column_id = s->next_column_id++;
  switch (column_type) {
    case kRowColumn:
      added->representation = kFixedRepresentation;
      added->decimals = 0;
      ++s->nrow_label_columns;
      break;
    case kFactorColumn:
      // The sheet type is read at this moment, so a table's sheet_type has to be set before its
      // factors are created or they are missing from the row label count.
      if (s->sheet_type == kTableSheet) ++s->nrow_label_columns;
      break;
    case kTextColumn:
      added->representation = kTextRepresentation;
      break;
    case kUnitsTextColumn:
      added->representation = kTextRepresentation;
      ++s->nrow_label_columns;
      break;
    case kUnitsVariateColumn:
      ++s->nrow_label_columns;
      break;
    default:
      break;
  }
  if (column_type != kRowColumn) ++s->ncolumns;
  return added;
}

column* create_column_with_memory(LoadContext& ctx, sheet* s, std::int32_t column_type, const char* name,
                                  std::int64_t n) {
  if (!s || !name) return nullptr;
  const auto count = static_cast<std::size_t>(n > 0 ? n : 0);
  if (holds_texts(column_type)) {
    column* c = create_column(ctx, s, column_type, name, 90);
    if (!c) return nullptr;
    // A non-positive n has become a count of 0, giving a column without cells rather than a
    // failure.
    c->texts.assign(count, cell_text{});
    c->decimals = 0;
    // For a text column nlevels holds the length of the longest text, which is 0 while every cell
    // is empty.
    c->nlevels = 0;
    // Measured on the name as passed, before it is cut or repaired: "Yield" gives 7.
    c->width = static_cast<std::int64_t>(std::strlen(name)) + 2;
    return c;
  }
  column* c = create_column(ctx, s, column_type, name, 25);
  if (!c) return nullptr;
  c->cells.assign(count, s->missing_value);
  if (column_type == kFactorColumn) {
    c->nlevels = 2;
    c->level_values.clear();
    c->labels.clear();
  }
  c->decimals = -1;
  c->width = 6;
  return c;
}

int create_row_attr(sheet* s) {
  // The test for columns protects front(), which is undefined on an empty vector.
  if (!s || s->nrows <= 0 || s->columns.empty()) return 0;
  const auto n = static_cast<std::size_t>(s->nrows);
  column& row = *s->columns.front();
  // Built aside, so that memory refused part-way leaves the sheet as it was.
  std::vector<row_attr> rows(n);
  std::vector<double> numbers(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i].row_index = static_cast<std::int64_t>(i);
    rows[i].row_restricted = 0;
    rows[i].row_selected = 0;
    rows[i].row_empty = 1;
    // "Row" counts from 1 while row_index counts from 0, so the record with index 0 belongs to the
    // row shown as 1.
    numbers[i] = static_cast<double>(i + 1);
  }
  // Moving the vectors allocates nothing, so once both are built the sheet receives the pair
  // together.
  s->rows = std::move(rows);
  row.cells = std::move(numbers);
  row.position = 0;
  row.decimals = 0;
  // The limits are exclusive: 1000 rows keep width 4, 1001 get 5, 10000 still 5, and 10001 get 6.
  row.width = s->nrows > 10000 ? 6 : s->nrows > 1000 ? 5 : 4;
  return 1;
}

std::unique_ptr<sheet> create_vector_sheet(LoadContext& ctx, std::int64_t nrows, const char*& why) {
  auto s = create_sheet(ctx);
  if (!s) {
    why = "no sheet could be made";
    return nullptr;
  }
  s->sheet_type = kVectorSheet;
  s->nrows = nrows;
  // Set before the caller adds data columns, which take their missing cells and limits from it.
  s->missing_value = zks_missing;
  // This is where a zero or negative nrows is refused; the sheet is then freed on return and why
  // gives the reason.
  if (!create_row_attr(s.get())) {
    why = "no rows could be made";
    return nullptr;
  }
  return s;
}

void free_memory(column& c, char which) {
  if (which == 'Z') {
    // Only the list goes: nlevels keeps its value, so a factor may have levels without level
    // values.
    release(c.level_values);
  } else if (which == '[') {
    release(c.labels);
  } else {
    release(c.cells);
    release(c.texts);
    if (holds_texts(c.column_type)) c.nlevels = 0;
  }
}

// ---- Names and texts --------------------------------------------------------------

void zks_undecorate_name(char* name) {
  if (!name || !*name) return;
  // The colon comes last because its treatment depends on what follows it. "x:!" first loses the
  // '!' and then its final colon, giving "x"; handled the other way round, the colon would have
  // become '_'.
  for (const char decoration : {'!', '#', '$', ':'}) {
    // The search restarts at the front after each change. Every branch removes or overwrites the
    // character found, so the loop ends.
    while (char* p = std::strchr(name, decoration)) {
      if (decoration != ':') {
        drop(p, 1);
      } else if (p[1] == '\0') {
        *p = '\0';
      } else if (std::strchr("DdEe0123456789", p[1])) {
        // The colon and its type letter go together: "dose:Db" becomes "doseb".
        drop(p, 2);
      } else {
        *p = '_';
      }
    }
  }
}

void zks_undecorate_name(std::string& name) {
  zks_undecorate_name(name.data());
  // The other overload shortens the text inside the string's own buffer without changing its size,
  // so the size is set again from the first NUL. Anything after a NUL already in the name is lost
  // as well.
  name.resize(std::strlen(name.c_str()));
}

int strnicmp(std::string_view a, std::string_view b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // Positions past the end read as NUL, so a shorter text sorts before a longer one that begins
    // with it: "ab" against "ABC" compares 0 with 'c' and gives -1. The unsigned cast puts bytes
    // above 127 after the ASCII ones.
    const auto ca = static_cast<unsigned char>(ascii_lower(i < a.size() ? a[i] : '\0'));
    const auto cb = static_cast<unsigned char>(ascii_lower(i < b.size() ? b[i] : '\0'));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == '\0') return 0;
  }
  return 0;
}

int stricmp(std::string_view a, std::string_view b) {
  // The limit reaches one position past the longer text, so neither text is cut short by it.
  return strnicmp(a, b, std::max(a.size(), b.size()) + 1);
}

int _strnicmp(std::string_view a, std::string_view b, std::size_t n) { return strnicmp(a, b, n); }

char* _strlwr(char* text) {
  if (text)
    for (char* p = text; *p; ++p) *p = ascii_lower(*p);
  return text;
}

char* _strupr(char* text) {
  if (text)
    for (char* p = text; *p; ++p) *p = ascii_upper(*p);
  return text;
}

char* _strdate(char* buffer, std::time_t now) {
  if (!buffer) return buffer;
  std::tm local{};
  // The date needs 11 bytes with its NUL for a four-digit year. When strftime returns 0 the
  // buffer's contents are unspecified, so a failure of either call leaves an empty text.
  if (!::localtime_r(&now, &local) || std::strftime(buffer, 19, "%m/%d/%Y", &local) == 0) buffer[0] = '\0';
  return buffer;
}

char* _strdate(char* buffer) { return _strdate(buffer, std::time(nullptr)); }

}  // namespace kavrel::datafiles
