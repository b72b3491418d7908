// The spreadsheet cell store and the sheet made from it.
//
// zks_create_sheet_from_store runs once per read, after the reader's pass:
// it cuts the data block out of the rectangle asked for, finds the names,
// description and types rows, types and names the columns (decorations,
// comments, the column side file), fills them, reports texts read as
// numbers, orders factor levels from level lists and writes the source
// line.  It reads the store and never changes it.
#include "datafiles/formats/cellstore.h"

#include <algorithm>
#include <cstring>

#include "datafiles/core/cformat.h"
#include "datafiles/core/convert.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/messages.h"
#include "datafiles/core/names.h"
#include "datafiles/core/sheetedit.h"
#include "datafiles/core/textnum.h"

namespace kavrel::datafiles {

// ---- The grid ------------------------------------------------------------------------

void CellGrid::open(std::int64_t first_row, std::int64_t first_column, std::int64_t rows, std::int64_t columns) {
  // Opening drops the pages and texts of an earlier use, so handles from add_text do not outlive
  // it. It must run before expect_texts, which relies on cells_.
  first_row_ = first_row;
  first_column_ = first_column;
  rows_ = rows;
  columns_ = columns;
  cells_ = rows * columns;
  stored_ = 0;
  // Pages as tall as the grid (up to 4096 rows), so that a short grid does
  // not spend a page on every column.
  row_shift_ = 0;
  while (row_shift_ < kPageShift && (std::int64_t{1} << row_shift_) < rows) ++row_shift_;
  // Both page counts round up. 100 rows give a row shift of 7 (pages 128 rows tall), one page row
  // and a column shift of 5, so a page spans 32 columns; 5000 rows give a shift of 12, two page
  // rows and one column per page.
  row_pages_ = (rows + (std::int64_t{1} << row_shift_) - 1) >> row_shift_;
  const int column_shift = kPageShift - row_shift_;
  const std::int64_t column_bands = (columns + (std::int64_t{1} << column_shift) - 1) >> column_shift;
  pages_.clear();
  pages_.resize(static_cast<std::size_t>(std::max<std::int64_t>(row_pages_ * column_bands, 0)));
  texts_.clear();
  texts_.push_back('\0');  // offset 0: the empty text
}

// Reserving ahead saves texts_ from growing step by step. A caller's estimate is capped at what
// the cells could hold, each a full text and its NUL; the last 1 is for the empty text at offset
// 0.
void CellGrid::expect_texts(std::size_t text_bytes) {
  const auto cells = static_cast<std::size_t>(cells_);
  texts_.reserve(std::min(text_bytes, cells * (kCellTextWidth + 1)) + 1);
}

// A slot numbers the cells row by row within the grid, so with 10 columns slot 23 is row 2, column
// 3. A slot outside gives a null page, which kind() reports as an empty cell.
CellGrid::Place CellGrid::place_of_slot(std::int64_t slot) const {
  if (!inside(slot)) return {nullptr, 0};
  return place(slot / columns_, slot % columns_);
}

std::uint8_t CellGrid::kind(std::int64_t slot) const {
  const Place p = place_of_slot(slot);
  return p.page ? p.page->kind[p.index] : kCellEmpty;
}

double CellGrid::number(std::int64_t slot) const { return number_in(place_of_slot(slot)); }

std::string_view CellGrid::text(std::int64_t slot) const { return text_in(place_of_slot(slot)); }

// The handle is an offset, not a pointer, so it stays good when texts_ grows and moves. Texts are
// cut at kCellTextWidth and end in a NUL. The view passed in must not point into texts_ itself,
// since the insert may move that buffer.
std::uint64_t CellGrid::add_text(std::string_view t) {
  const std::uint64_t handle = texts_.size();
  t = t.substr(0, std::min(t.size(), kCellTextWidth));
  texts_.insert(texts_.end(), t.begin(), t.end());
  texts_.push_back('\0');
  return handle;
}

void CellGrid::put_text_of(std::int64_t row, std::int64_t column, std::uint64_t handle) {
  std::size_t k = 0;
  Page& page = for_write(row, column, k);
  // The old kind has to be looked at before it is overwritten: stored_ counts filled cells, so
  // writing a second time to the same cell must not raise it.
  if (page.kind[k] == kCellEmpty) ++stored_;
  page.kind[k] = kCellText;
  page.value[k] = handle;
}

void CellGrid::put_text(std::int64_t row, std::int64_t column, std::string_view t) {
  // Each call stores a new copy of the text; a caller with one text for many cells can call
  // add_text once and pass its handle to put_text_of.
  put_text_of(row, column, add_text(t));
}

// Turns a column counted from 0 into its letters: 0 gives A, 25 gives Z, 26 gives AA and 701 gives
// ZZ. The first letter adds 64 rather than 65 because its quotient starts at 1.
std::string spread_column_letters(std::int64_t c) {
  std::string out;
  if (c < 26) {
    out += static_cast<char>('A' + c);
  } else {
    out += static_cast<char>(c / 26 + 64);
    out += static_cast<char>(c % 26 + 65);
  }
  return out;
}

namespace {

// Upper bound put on numbers as they are copied into a numeric column.
constexpr double kLargest = 9.99999e307;

bool equal_ignoring_case(std::string_view a, std::string_view b) { return stricmp(a, b) == 0; }

// Control characters, DEL and characters from 128 on become blanks.
void blank_unprintable(std::string& t) {
  for (char& ch : t) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 32 || u >= 127) ch = ' ';
  }
}

// What the heading cell's comment gives a column.
struct heading_comment {
  bool factor = false;
  bool has_levels = false;
  std::string levels;  // from the first '!'
  bool has_label = false;
  std::string label;
};

// Splits a heading comment into a level list and a label. "!(low,high)", a line end and "Dose"
// give the levels "!(low,high)" and the label "Dose". The column is a factor only when '!' is the
// first character, though a list further on is still kept.
heading_comment read_heading_comment(const std::string& text, bool read_description) {
  heading_comment h;
  const std::size_t bang = text.find('!');
  h.factor = !text.empty() && text[0] == '!';
  if (bang != std::string::npos) {
    h.has_levels = true;
    h.levels = text.substr(bang);
  }
  // With a description row the label comes from that row, so the comment gives no label here and
  // the list is returned as it stands, neither cut at a line end nor blanked.
  if (read_description) return h;
  if (bang == std::string::npos) {
    h.has_label = true;
    h.label = text;
  } else {
    const std::string& l = h.levels;
    // Only a bracketed list has a known end, so only after its ')' can a line end separate a
    // label. Without one the whole rest stays in the levels and no label is set.
    const bool bracketed = l.rfind("!(", 0) == 0 || l.rfind("!t(", 0) == 0 || l.rfind("!T(", 0) == 0;
    const std::size_t close = bracketed ? l.find(')') : std::string::npos;
    const std::size_t end = close == std::string::npos ? std::string::npos : l.find_first_of("\r\n", close);
    if (end != std::string::npos) {
      std::size_t after = end + 1;
      // A carriage return with a line feed counts as one line end, so that the label does not
      // begin with the line feed.
      if (l[end] == '\r' && after < l.size() && l[after] == '\n') ++after;
      h.has_label = true;
      h.label = l.substr(after);
      // l refers to h.levels itself, so the label has to be copied out before this cut removes it.
      h.levels.resize(end);
    }
  }
  // Blanking comes after the split because it also turns line ends into blanks, and the split
  // searches for them.
  blank_unprintable(h.levels);
  blank_unprintable(h.label);
  if (h.label.size() > kLabelWidth) h.label.resize(kLabelWidth);
  return h;
}

// zks_is_missing_text without its copy for the common text: one without
// leading, trailing or doubled blanks is compared as it stands.
bool missing_text(std::string_view t, std::string_view marker) {
  // An empty text must take this way too: front() and back() may not be called on an empty view,
  // and the order of the tests sees to that.
  if (t.empty() || t.front() == ' ' || t.back() == ' ' || t.find("  ") != std::string_view::npos)
    return zks_is_missing_text(t, marker) != 0;
  return stricmp(t.substr(0, std::min(t.size(), kTextWidth)), marker) == 0;
}

// A number written as a text cell of a text column.
std::string number_as_text(double v, bool fixed_decimals) {
  // Twelve significant digits, with an exponent for large values: 1e15 becomes "1e+15", where the
  // fixed form below gives "1000000000000000".
  if (!fixed_decimals) return c_format("%.12g", v);
  std::string t = c_format("%.12f", v);
  // Trailing zeros go first, then a bare point: 2.5 is written "2.500000000000" and becomes "2.5",
  // 3 becomes "3." and then "3". Infinity and NaN have no point and are left alone.
  if (t.find('.') != std::string::npos) {
    while (!t.empty() && t.back() == '0') t.pop_back();
    if (!t.empty() && t.back() == '.') t.pop_back();
  }
  return t;
}

// The labels warning of the whole sheet.
struct labels_warning {
  std::string text;
  void add(std::int64_t r, std::int64_t col) {
    if (text.empty()) {
      text = c_format("Warning: Labels in numeric column at: R%liC%li", static_cast<long>(r), static_cast<long>(col));
    } else if (text.size() + 12 <= 199) {
      text += c_format(", R%liC%li", static_cast<long>(r), static_cast<long>(col));
    } else if (text.size() + 6 <= 199) {
      // Once another entry might pass 199 characters the list ends in "...". The look at the last
      // three characters keeps later calls from adding it again.
      if (text.size() < 3 || text.compare(text.size() - 3, 3, "...") != 0) text += "...";
    }
  }
};

}  // namespace

// Rows and columns here are worksheet positions counted from 0; messages add 1. The store is not
// only read: the switches and the logbook layout set its modes and offsets, which stay changed
// after the return. A null result means that no sheet could be made, for instance because no data
// row was left.
std::unique_ptr<sheet> zks_create_sheet_from_store(spread_store& store, std::string_view path, const CellGrid& grid,
                                                   const cell_extent& extent, int source_kind,
                                                   std::vector<comment_entry>& comments, bool base_1904,
                                                   LoadContext& ctx) {
  if (!grid.is_open()) return nullptr;
  const defaults_record& defaults = ctx.defaults;
  auto text_at = [&](std::int64_t r, std::int64_t c) { return grid.text_at(r, c); };
  auto kind_at = [&](std::int64_t r, std::int64_t c) { return grid.kind_at(r, c); };

  // 1. The data block e..g by f..h, and the names, description and types rows.
  std::int64_t e = 0, f = 0, g = 0, h = 0;
  // N, T and Y are the names, description and types rows, negative while unknown. The three start
  // values differ so that N == T cannot hold when neither row has been found.
  std::int64_t N = -1, T = -2, Y = -3;
  if (store.logbook_layout) {
    f = std::max(extent.lowest_column, store.store_first_column);
    // In this layout the store's row range holds the headings, and the data start below it. The
    // first heading row is taken for the description and the last for the names unless keywords in
    // the grid's first column say otherwise.
    e = std::max(extent.lowest_row, store.store_last_row + 1);
    g = extent.highest_row;
    h = extent.highest_column;
    store.skip_empty_rows = defaults.delete_empty_rows;
    store.names_mode = 1;
    store.read_description = 1;
    T = store.store_first_row;
    N = store.store_last_row;
    for (std::int64_t r = store.store_first_row; r <= store.store_last_row; ++r) {
      const std::int64_t s = grid.slot(r, grid.first_column());
      if (!grid.inside(s)) break;
      if (grid.kind(s) != kCellText) continue;
      const std::string_view t = grid.text(s);
      if (equal_ignoring_case(t, "variable_name")) N = r;
      else if (equal_ignoring_case(t, "variable_title")) T = r;
      else if (equal_ignoring_case(t, "variable_type")) Y = r;
    }
  } else {
    f = std::max(extent.lowest_column, store.store_first_column);
    e = std::max(extent.lowest_row, store.store_first_row);
    h = std::min(extent.highest_column, store.store_last_column);
    g = std::min(extent.highest_row, store.store_last_row);
  }
  std::int64_t rows = g - e + 1;
  const std::int64_t ncolumns = h - f + 1;
  // A cell range asked for keeps its full height even where the worksheet ends sooner. With rows 0
  // to 19 asked for and data down to row 14, rows is 20 and the last five stay missing, as the
  // filling stops at g.
  if (!ctx.cell_range.empty() && !store.skip_empty_rows) rows = store.store_last_row - e + 1;
  if (rows <= 0 || ncolumns <= 0) return nullptr;

  // 2. The start text.
  if (!ctx.zks_start_cell.empty()) {
    const std::string_view start = ctx.zks_start_cell.view();
    bool found = false;
    for (std::int64_t r = e; r <= g; ++r) {
      for (std::int64_t c = f; c <= h; ++c) {
        const std::int64_t s = grid.slot(r, c);
        if (!grid.inside(s)) break;
        // The whole cell text must match, upper and lower case included.
        if (grid.kind(s) == kCellText && grid.text(s) == start) {
          e = r;
          f = c;
          found = true;
          sperror("Starting cell contents '%s' found at column", ctx.zks_start_cell.c_str());
          sperrori(" %li, row", c + 1);
          sperrori(" %li\n", r + 1);
          break;
        }
      }
    }
    if (!found) sperror("Warning: Starting cell contents '%s' not found\n", ctx.zks_start_cell.c_str());
  }

  // 3. The end text.
  if (!ctx.zks_end_cell.empty()) {
    bool found = false;
    for (std::int64_t r = e; r <= g; ++r) {
      // Only the block's first column is searched, which the start text may have moved. The row of
      // the end text is not data, so g stops one row above it.
      const std::int64_t s = grid.slot(r, f);
      if (!grid.inside(s)) break;
      if (grid.kind(s) == kCellText && grid.text(s) == ctx.zks_end_cell.view()) {
        g = r - 1;
        found = true;
        sperror("Ending cell contents '%s' found at row ", ctx.zks_end_cell.c_str());
        sperrori("%li\n", r + 1);
        break;
      }
    }
    if (!found) sperror("Warning: Ending cell contents '%s' not found\n", ctx.zks_end_cell.c_str());
  }

  // 4-6. The switches of the load.
  if (ctx.zks_no_column_names || rows == 1) store.names_mode = 2;
  else if (ctx.zks_use_column_names) store.names_mode = 1;
  if (ctx.zks_description_row > 0) {
    if (ctx.zks_description_abs) {
      // The switch counts rows from 1. As an absolute row it names a worksheet row; otherwise it
      // is an offset from the top of the block.
      T = ctx.zks_description_row - 1;
    } else {
      store.description_offset = ctx.zks_description_row - 1;
      // Equal offsets would make one row serve as both names and description, so the names move
      // down one.
      if (store.description_offset == store.names_offset) ++store.names_offset;
    }
  }
  if (ctx.zks_names_row > 0) N = ctx.zks_names_row - 1;

  // Rows flagged empty, by worksheet row from e0 on.
  const std::int64_t e0 = e;
  // Entry 0 stands for row e0, which stays fixed while e moves on below. Rows outside the table
  // count as not flagged.
  std::vector<char> empty_row;
  auto flagged = [&](std::int64_t r) {
    const std::int64_t k = r - e0;
    return k >= 0 && k < static_cast<std::int64_t>(empty_row.size()) && empty_row[static_cast<std::size_t>(k)];
  };
  auto clear_flag = [&](std::int64_t r) {
    const std::int64_t k = r - e0;
    if (k >= 0 && k < static_cast<std::int64_t>(empty_row.size())) empty_row[static_cast<std::size_t>(k)] = 0;
  };

  if (store.skip_empty_rows) {
    // 7. Rows without a value are left out.
    if (g >= e0) empty_row.assign(static_cast<std::size_t>(g - e0 + 1), 0);
    std::int64_t count = 0, last = -1;
    bool started = false;
    // Finds the heading rows and counts the data rows in one pass. With e0 = 4, names in row 4,
    // rows 5 and 8 empty and data in 6, 7 and 9, it sets N = 4, e = 6, g = 9 and rows = 3, and
    // flags only row 8.
    for (std::int64_t r = e0; r <= g; ++r) {
      bool empty = true;
      for (std::int64_t c = f; c <= h; ++c) {
        const std::int64_t s = grid.slot(r, c);
        if (!grid.inside(s)) break;
        if (grid.kind(s) != kCellEmpty) {
          empty = false;
          break;
        }
      }
      if (empty) {
        // Empty rows above the first data row need no flag, because e moves past them.
        if (started) empty_row[static_cast<std::size_t>(r - e0)] = 1;
        continue;
      }
      // Heading rows set beforehand are not data, so they neither count nor start the block.
      if (r == N || r == T) continue;
      if (store.names_mode != 2 && N < 0 && r - e0 == store.names_offset) {
        N = r;
        continue;
      }
      if (store.read_description && T < 0 && r - e0 == store.description_offset) {
        T = r;
        continue;
      }
      if (!started) {
        started = true;
        e = r;
      }
      ++count;
      last = r;
    }
    g = last;
    rows = count;
  } else {
    // 8. Every row of the block is kept.
    if (store.names_mode != 2 && N < 0 && e + store.names_offset <= g) N = e + store.names_offset;
    if (store.read_description) {
      if (T < 0 && e + store.description_offset <= g) {
        T = e + store.description_offset;
        // left_out will skip this row, so the count must drop by one as well. The names row is
        // taken off later, once it is settled that there is one.
        --rows;
      } else if (T >= 0 && ctx.zks_description_abs && e <= T && T <= g) {
        --rows;
      }
    }
  }

  // 9-10. The names row.
  if (store.read_description && N == T) ++N;
  bool has_names = false;
  // Mode 1 takes the row as names whatever it holds, mode 2 has no names row, and in other modes
  // the cells decide: a single number in the candidate row makes it data.
  if (store.names_mode == 1) {
    if (N == -1) N = e;
    if (store.read_description && N == T) ++N;
    has_names = true;
  } else if (store.names_mode == 2) {
    N = -1;
  } else {
    std::int64_t R = N == -1 ? e : N;
    if (store.read_description && R == T) ++R;
    if (R >= grid.first_row() && R <= g) {
      bool number = false;
      for (std::int64_t c = f; c <= h; ++c) {
        const std::int64_t s = grid.slot(R, c);
        if (!grid.inside(s)) return nullptr;
        if (grid.kind(s) == kCellNumber) number = true;
      }
      if (number) {
        // When e already stands past the candidate, the row must be given back to the data: with N
        // = 4 and e = 5, e returns to 4 and rows grows by one.
        if (N >= 0 && e == N + 1) {
          clear_flag(N);
          ++rows;
          --e;
        } else if (e == N + 2 && e == T + 1) {
          // Here names, description and data follow one another. e goes back over both headings,
          // but rows grows only by one, since left_out still skips the description row while
          // read_description is set.
          clear_flag(N);
          clear_flag(T);
          ++rows;
          e -= 2;
        }
        R = -1;
      } else {
        has_names = true;
      }
      N = R;
    }
  }

  // 11-12. The sheet.
  if (!store.skip_empty_rows) {
    // With every row kept, rows still includes the names row, so it is taken off here; when empty
    // rows are skipped it was never counted. A lone row is kept as data instead of being used up
    // as names.
    if (rows == 1) {
      N = -1;
      has_names = false;
    } else if (has_names) {
      --rows;
    }
  }
  if (rows <= 0) return nullptr;
  const char* why = nullptr;
  // made owns the sheet, so a later return of nullptr frees the columns built so far with it.
  std::unique_ptr<sheet> made = create_vector_sheet(ctx, rows, why);
  if (!made) return nullptr;
  sheet& sh = *made;

  // 13. The columns.
  labels_warning labels;
  std::int64_t i = 0;
  // Counting and filling share this test. If they skipped different rows, the cells would not line
  // up with the row count the sheet was made with.
  auto left_out = [&](std::int64_t r) {
    return (store.skip_empty_rows && flagged(r)) || (store.read_description && r == T) || (has_names && r == N);
  };
  for (std::int64_t c = f; c <= h; ++c) {
    // a. Count the column.
    std::int64_t first = -1, nvalue = 0, ntext = 0;
    bool is_text = false;
    for (std::int64_t r = e; r <= g; ++r) {
      if (left_out(r)) continue;
      if (!grid.inside(grid.slot(r, c))) return nullptr;
      if (first < 0) first = r;
      const CellGrid::Cell cell = grid.cell_at(r, c);
      if (cell.kind == kCellNumber) {
        ++nvalue;
      } else if (cell.kind == kCellText) {
        ++nvalue;
        ++ntext;
        // One text other than the missing-value marker makes the whole column text. Markers still
        // count in nvalue and ntext, so 1, 2 and a marker give a numeric column, and a column of
        // markers alone is not empty.
        if (!is_text && !missing_text(cell.text, ctx.zks_xls_mv.view())) is_text = true;
      }
    }

    // b. The description label.
    std::string description;
    // The description row may lie above the data but not below g. A text gives at most 39
    // characters after the leading blank.
    if (store.read_description && T >= 0 && T <= g) {
      const std::uint8_t k = kind_at(T, c);
      if (k == kCellNumber) description = " " + c_format("%.20g", grid.number(grid.slot(T, c)));
      else if (k == kCellText) description = " " + std::string(text_at(T, c).substr(0, 39));
    }

    // c. An empty column.
    if (nvalue == 0 && !ctx.zks_keep_empty_columns) {
      if (i >= ctx.ZKSMAXCOLUMNS) break;
      continue;
    }

    // d. The name.
    ++i;
    std::string name;
    if (has_names && N >= grid.first_row() && N <= g) {
      const std::uint8_t k = kind_at(N, c);
      // A numeric heading gets the default prefix in front: with the prefix "C", 1995 becomes
      // "C1995".
      if (k == kCellNumber) name = defaults.name_prefix.str() + c_format("%.12g", grid.number(grid.slot(N, c)));
      else if (k == kCellText) name = std::string(text_at(N, c).substr(0, kNameWidth));
      else name = zks_def_column_name(0, ctx);
    } else {
      name = zks_def_column_name(0, ctx);
    }

    // e. The comment on the heading cell.
    heading_comment hc;
    if (has_names && !comments.empty()) {
      for (const comment_entry& ce : comments) {
        // Comment positions are compared directly with worksheet positions; the first comment with
        // text on the heading cell is used.
        if (ce.comment_row == N && ce.comment_column == c && !ce.comment_text.empty()) {
          hc = read_heading_comment(ce.comment_text, store.read_description);
          break;
        }
      }
    }
    bool factor = hc.factor;

    // f. The format decoration.
    std::int32_t decoration = 0, decoration_decimals = -1;
    if (has_names) {
      const std::size_t colon = name.find(':');
      if (colon != std::string::npos && colon + 1 < name.size()) {
        const char d = name[colon + 1];
        if (d >= '0' && d <= '9') {
          decoration = kFixedRepresentation;
          decoration_decimals = d - '0';
        } else if (d == 'D' || d == 'd') {
          decoration = kDateRepresentation;
        } else if (d == 'E' || d == 'e') {
          decoration = kExponentRepresentation;
        }
        // Only the colon and the one character after it go, so "Yield:2!" becomes "Yield!" with
        // two decimals, and the '!' is still there for the type step below.
        if (decoration) name.erase(colon, 2);
      }
    }

    // g. The type.
    if (has_names) {
      // A type given by the load comes before the marks in the name; 0, or a list shorter than i,
      // leaves the choice to the marks.
      const std::int32_t code = i <= ctx.zks_n_column_types() ? ctx.zks_column_type[static_cast<std::size_t>(i - 1)] : 0;
      if (code != 0) {
        if (code == 2) {
          factor = true;
          // ntext also counts missing-value markers, so a factor with any text cell is read as
          // text first and converted afterwards.
          is_text = ntext > 0;
        } else {
          is_text = code == 3;
        }
      } else {
        // '!' is looked for before '#', and '#' before '$'. The last two fix the column as numeric
        // or text and drop the comment's level list.
        if (name.find('!') != std::string::npos) {
          factor = true;
        } else if (name.find('#') != std::string::npos) {
          is_text = false;
          hc.has_levels = false;
        } else if (name.find('$') != std::string::npos) {
          is_text = true;
          hc.has_levels = false;
        }
        zks_undecorate_name(name);
      }
    }

    // h. The types row.
    if (Y >= 0) {
      const std::int64_t s = grid.slot(Y, c);
      if (!grid.inside(s)) break;
      if (grid.kind(s) == kCellText &&
          (equal_ignoring_case(grid.text(s), "factor") || equal_ignoring_case(grid.text(s), "treatment")))
        factor = true;
    }

    // i-j. The column.
    column* col = create_column(ctx, &sh, is_text ? kTextColumn : kVariateColumn, name.c_str(), is_text ? 90 : 25);
    // If a column cannot be made, the loop ends and the sheet is returned with the columns it has.
    if (!col) break;
    if (store.read_description) col->extra = description;
    else if (hc.has_label) col->extra = hc.label;

    // k. The cells.
    const auto n = static_cast<std::size_t>(rows);
    // (Texts are made in order below and the rest added empty after: each
    // of these large cells is written once.)
    if (is_text) col->texts.reserve(n);
    else col->cells.assign(n, sh.missing_value);
    col->decimals = -1;
    col->representation = is_text ? kTextRepresentation : kGeneralRepresentation;
    if (nvalue == 0) {
      col->empty = 1;
    } else {
      col->empty = 0;
      std::size_t k = 0;
      std::int64_t longest = 0;
      // first is a real row here because nvalue is above 0. The bound on k keeps the writes within
      // the sheet's rows.
      for (std::int64_t r = first; r <= g && k < n; ++r) {
        if (left_out(r)) continue;
        const CellGrid::Cell cell = grid.cell_at(r, c);
        const std::uint8_t kind = cell.kind;
        if (!is_text) {
          double v = sh.missing_value;
          if (kind == kCellNumber) {
            v = std::min(cell.number, kLargest);
            // A day number counted from 1904 is 1462 lower than the same date counted from 1900,
            // so 0 becomes 1462. Only columns marked as dates are shifted; elsewhere the number
            // may be no date.
            if (base_1904 && decoration == kDateRepresentation) v += 1462;
          } else if (kind == kCellText) {
            const std::string t(cell.text);
            if (!missing_text(t, ctx.zks_xls_mv.view())) {
              labels.add(r - grid.first_row() + 1, i);
              std::int16_t changed = 0;
              // Markers were passed over above and stay missing. If the conversion reports a
              // change, the warning names the data row counted from first and the worksheet cell,
              // such as C7 for c = 2 and r = 6.
              v = zks_spread_read_num_from_text(t.c_str(), &changed, sh.missing_value, ctx.zks_txt_to_num_mode);
              if (changed)
                zks_warn_txt_to_num(ctx, col->column_name.view(), r - first + 1,
                                    spread_column_letters(c) + std::to_string(r + 1), t, v, sh.missing_value);
            }
          }
          col->cells[k] = v;
        } else {
          cell_text& out = col->texts.emplace_back();
          std::size_t size = 0;
          if (kind == kCellNumber) {
            out = number_as_text(cell.number, ctx.zks_fixed_decimals != 0);
            size = out.size();
          } else if (kind == kCellText) {
            // A stored text holds no NUL and is at most a cell long.
            const std::string_view t = cell.text;
            // In a factor the marker is left as an empty text, so it does not reach the conversion
            // as a label; a plain text column keeps it.
            if (!(factor && equal_ignoring_case(t, ctx.zks_xls_mv.view()))) {
              out = t;
              size = std::min(t.size(), cell_text::capacity);
            }
          }
          longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(size));
        }
        ++k;
      }
      // For a text column nlevels holds the length of the longest text, not a number of levels.
      if (is_text) col->nlevels = longest;
    }
    // Adds empty texts for rows below the last one read, so that the column is as long as the
    // sheet.
    if (is_text) col->texts.resize(n);

    // l. The decoration.
    if (decoration && !is_text) {
      col->representation = decoration;
      col->decimals = decoration_decimals;
      if (decoration == kDateRepresentation) col->date_format = 2;
    }

    // m. A factor, ordered by its level list.
    if (factor) {
      if (is_text) convert_text_to_factor(col, defaults.labels_ignore_case != 0, defaults.strip_cell_blanks != 0, ctx);
      else convert_variate_to_factor(col, true, ctx);
      // The list is applied only if the conversion really left a factor.
      if (hc.has_levels && col->column_type == kFactorColumn) zks_reorder_levels_from_list(col, hc.levels, ctx);
    }
    zks_set_default_column_width(*col);

    // n. The column limit (a warning only when a column is left out).
    if (i >= ctx.ZKSMAXCOLUMNS) {
      if (c < h) sperrori("Warning Columns above %li NOT transfered!\n", ctx.ZKSMAXCOLUMNS);
      break;
    }
  }

  // 14. The logbook layout: the classifying columns and the description.
  if (store.logbook_layout) {
    // The store's column range gives the number of classifying columns, which become factors. It
    // can exceed the columns made, hence the second bound in the loop.
    const std::int64_t k = store.store_last_column - store.store_first_column + 1;
    for (std::int64_t p = 1; p <= k && p <= sh.ncolumns; ++p) {
      column* col = get_column(sh, p);
      if (!col) break;
      if (col->column_type == kVariateColumn) convert_variate_to_factor(col, true, ctx);
      else if (col->column_type == kTextColumn)
        convert_text_to_factor(col, defaults.labels_ignore_case != 0, defaults.strip_cell_blanks != 0, ctx);
      // A first column with as many levels as values repeats nothing, so it identifies the rows
      // and becomes a units column: text if it has labels, else numeric.
      if (p == 1 && col->column_type == kFactorColumn && col->nlevels == col->nvalues())
        convert_column(col, kFactorColumn, col->nlabels() > 0 ? kUnitsTextColumn : kUnitsVariateColumn,
                       defaults.labels_ignore_case != 0, defaults.strip_cell_blanks != 0, ctx);
    }
    // Rows above the headings hold a key with its value to the right. They become description
    // lines such as "Site: 12", or "Site:" when the value is empty.
    for (std::int64_t r = grid.first_row(); r < store.store_first_row; ++r) {
      const std::int64_t s = grid.slot(r, grid.first_column());
      if (grid.kind(s) != kCellText) continue;
      const std::string key(grid.text(s));
      const std::int64_t right = grid.slot(r, grid.first_column() + 1);
      std::string line;
      if (grid.kind(right) == kCellNumber) line = c_format("%s: %.12g", key.c_str(), grid.number(right));
      else if (grid.kind(right) == kCellText) line = key + ": " + std::string(grid.text(right));
      else line = key + ":";
      zks_add_line_to_description(sh, line);
    }
  }

  // 15. The source line.
  std::int64_t si = store.selected_entry;
  // Selected entries number the sheets first and then the named ranges. With 3 sheets, entry 4 is
  // range 1, and the sheet it lies on is looked up by ordinal; if none matches, the first sheet is
  // used.
  if (si >= store.nsheet_entries()) {
    si = 0;
    const std::int64_t ri = store.selected_entry - store.nsheet_entries();
    if (ri < store.nrange_entries()) {
      for (std::int64_t k = 0; k < store.nsheet_entries(); ++k)
        if (store.sheet_list[static_cast<std::size_t>(k)].sheet_ordinal ==
            store.range_list[static_cast<std::size_t>(ri)].sheet_ordinal) {
          si = k;
          break;
        }
    }
  }
  std::string source;
  const std::string p(path);
  if (source_kind == kSourceExcel) {
    const std::string sheet_name =
        si < store.nsheet_entries() ? store.sheet_list[static_cast<std::size_t>(si)].entry_name.str() : std::string();
    // e, f and g are used as the steps above left them, so the line shows the block actually read,
    // in worksheet numbering from 1.
    source = c_format("Data read from %s [%s]%s%li:%s%li", p.c_str(), sheet_name.c_str(),
                      spread_column_letters(f).c_str(), static_cast<long>(e + 1), spread_column_letters(h).c_str(),
                      static_cast<long>(g + 1));
  } else if (source_kind == 2 || source_kind == 8 || source_kind == 34) {
    source = c_format("Data read from %s - %s:%s%li..%s%li", p.c_str(), spread_column_letters(si).c_str(),
                      spread_column_letters(f).c_str(), static_cast<long>(e + 1), spread_column_letters(h).c_str(),
                      static_cast<long>(g + 1));
  }
  // Other source kinds leave the line empty, which also clears what zks_source held from an
  // earlier load.
  ctx.zks_source = source;
  sperror("%s\n", source.c_str());
  if (!labels.text.empty()) sperror("%s\n", labels.text.c_str());
  return made;
}

}  // namespace kavrel::datafiles
