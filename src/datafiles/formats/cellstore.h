// The spreadsheet cell store: a grid of cells (empty, a number or a text)
// that a spreadsheet reader fills, its descriptor (the sheets and named
// ranges of the workbook, the rectangle asked for, the layout switches),
// the comments attached to cells, and the step that turns the store into a
// vector sheet (zks_create_sheet_from_store).
//
// The grid has the size its DIMENSIONS record declares, but its storage
// follows the cells actually stored: cells live in pages of 4096 that are
// made on first use, texts in one growing block.  A small file that
// declares a huge grid therefore costs a page table and the pages its few
// cells touch.  Slot numbers are (row - first row) * columns + (column -
// first column); a page holds a tile of the grid that runs down the
// columns (4096 rows of one column when the grid is that tall), since the
// sheet step reads the grid column by column.
//
// Before: the reader has filled the grid, its extent and the comments.
// Leaves: the new sheet (with its source line in the load's zks_source),
// the text-to-number warnings of the load and the messages of the step.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "datafiles/core/fixed_text.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

struct LoadContext;

// A worksheet of the workbook.
struct sheet_entry {
  fixed_text<64> entry_name;       // upper case for workbook sheets
  std::uint32_t bof_position = 0;  // stream position of its BOF record
  std::int64_t sheet_ordinal = 0;  // index among all BOUNDSHEET records
};

// A named range: one rectangle of one sheet, 0-based and inclusive.
struct range_entry {
  fixed_text<60> entry_name;  // upper case
  std::int64_t sheet_ordinal = 0;
  std::int64_t range_first_column = 0, range_first_row = 0;
  std::int64_t range_last_column = 0, range_last_row = 0;
};

// The store's descriptor.
struct spread_store {
  std::vector<sheet_entry> sheet_list;
  std::vector<range_entry> range_list;
  std::int64_t nsheet_entries() const { return static_cast<std::int64_t>(sheet_list.size()); }
  std::int64_t nrange_entries() const { return static_cast<std::int64_t>(range_list.size()); }
  // A sheet below nsheet_entries, else range selected_entry - nsheet_entries.
  std::int64_t selected_entry = 0;
  std::int64_t description_offset = 1;  // rows counted from the block's first row
  std::int64_t names_offset = 0;
  std::int64_t store_first_column = 0, store_first_row = 0;
  std::int64_t store_last_column = 65535, store_last_row = 65535;
  std::int32_t names_mode = 0;  // 0 automatic, 1 a names row, 2 none
  std::int16_t skip_empty_rows = 0;
  std::int16_t read_description = 0;
  std::int16_t logbook_layout = 0;
};

// A comment of a cell; row and column -1 while not known.
struct comment_entry {
  std::int64_t comment_row = -1;
  std::int64_t comment_column = -1;
  std::int64_t object_id = -1;
  std::string comment_text;
};

inline constexpr std::uint8_t kCellEmpty = 0;
inline constexpr std::uint8_t kCellNumber = 1;
inline constexpr std::uint8_t kCellText = 2;

// Longest text a cell keeps.
inline constexpr std::size_t kCellTextWidth = 90;

class CellGrid {
 public:
  // An empty grid of rows x columns from (first_row, first_column).  The
  // caller has checked that the cell count is within the reader's limit.
  void open(std::int64_t first_row, std::int64_t first_column, std::int64_t rows, std::int64_t columns);
  bool is_open() const { return columns_ > 0; }
  // Room for about this many bytes of text, so that the block does not
  // grow by copying (an estimate: more may be stored).
  void expect_texts(std::size_t text_bytes);

  std::int64_t first_row() const { return first_row_; }
  std::int64_t first_column() const { return first_column_; }
  std::int64_t last_row() const { return first_row_ + rows_ - 1; }
  std::int64_t last_column() const { return first_column_ + columns_ - 1; }
  std::int64_t columns() const { return columns_; }
  std::int64_t cells() const { return cells_; }
  bool any_stored() const { return stored_ > 0; }

  // The slot of a worksheet position (possibly outside the grid).
  std::int64_t slot(std::int64_t row, std::int64_t column) const {
    return (row - first_row_) * columns_ + (column - first_column_);
  }
  bool inside(std::int64_t slot) const { return slot >= 0 && slot < cells_; }
  bool holds(std::int64_t row, std::int64_t column) const {
    return row >= first_row_ && row <= last_row() && column >= first_column_ && column <= last_column();
  }

  // Slots outside the grid read as empty.
  std::uint8_t kind(std::int64_t slot) const;
  double number(std::int64_t slot) const;
  std::string_view text(std::int64_t slot) const;
  // The same for a worksheet position: what slot(row, column) holds.
  std::uint8_t kind_at(std::int64_t row, std::int64_t column) const {
    const Place p = place_at(row, column);
    return p.page ? p.page->kind[p.index] : kCellEmpty;
  }
  double number_at(std::int64_t row, std::int64_t column) const { return number_in(place_at(row, column)); }
  std::string_view text_at(std::int64_t row, std::int64_t column) const { return text_in(place_at(row, column)); }
  // A cell's kind with its number (zks_missing unless a number) and text
  // (empty unless a text), found once.
  struct Cell {
    std::uint8_t kind = kCellEmpty;
    double number = 0;
    std::string_view text;
  };
  Cell cell_at(std::int64_t row, std::int64_t column) const {
    const Place p = place_at(row, column);
    Cell out;
    out.kind = p.page ? p.page->kind[p.index] : kCellEmpty;
    out.number = number_in(p);
    if (out.kind == kCellText) out.text = text_in(p);
    return out;
  }

  // Store into a cell of the grid (the caller checks holds()).
  void put_number(std::int64_t row, std::int64_t column, double v) {
    std::size_t k = 0;
    Page& page = for_write(row, column, k);
    if (page.kind[k] == kCellEmpty) ++stored_;
    page.kind[k] = kCellNumber;
    std::memcpy(&page.value[k], &v, sizeof v);
  }
  void put_text(std::int64_t row, std::int64_t column, std::string_view t);
  // A text kept once for many cells (a shared string): add_text stores it
  // (cut to the cell width) and gives its handle, which put_text_of puts
  // into cells.  Handles last until the grid is opened again.
  std::uint64_t add_text(std::string_view t);
  void put_text_of(std::int64_t row, std::int64_t column, std::uint64_t handle);

 private:
  static constexpr int kPageShift = 12;
  static constexpr std::int64_t kPageSize = std::int64_t{1} << kPageShift;
  struct Page {
    std::uint64_t value[kPageSize];  // a number's bits, or a text's offset in texts_
    std::uint8_t kind[kPageSize];
  };
  struct Place {
    const Page* page;  // null outside the grid or where no page is made yet
    std::size_t index;
  };
  // Which page and where in it, for a cell of the grid (0-based row and
  // column within it).
  std::size_t page_number(std::int64_t r, std::int64_t c) const {
    return static_cast<std::size_t>((c >> (kPageShift - row_shift_)) * row_pages_ + (r >> row_shift_));
  }
  std::size_t index_in_page(std::int64_t r, std::int64_t c) const {
    const std::int64_t column_mask = (std::int64_t{1} << (kPageShift - row_shift_)) - 1;
    return static_cast<std::size_t>(((c & column_mask) << row_shift_) | (r & ((std::int64_t{1} << row_shift_) - 1)));
  }
  Place place(std::int64_t r, std::int64_t c) const {
    return {pages_[page_number(r, c)].get(), index_in_page(r, c)};
  }
  // Of a slot number, or of a worksheet position.
  Place place_of_slot(std::int64_t slot) const;
  Place place_at(std::int64_t row, std::int64_t column) const {
    const std::int64_t r = row - first_row_, c = column - first_column_;
    // A column outside the grid still names a slot of another row.
    if (r < 0 || r >= rows_ || c < 0 || c >= columns_) return place_of_slot(slot(row, column));
    return place(r, c);
  }
  double number_in(const Place& p) const {
    if (!p.page || p.page->kind[p.index] != kCellNumber) return zks_missing;
    double v = 0;
    std::memcpy(&v, &p.page->value[p.index], sizeof v);
    return v;
  }
  std::string_view text_in(const Place& p) const {
    if (!p.page || p.page->kind[p.index] != kCellText) return {};
    return std::string_view(texts_.data() + p.page->value[p.index]);
  }
  // The page made when needed.
  Page& for_write(std::int64_t row, std::int64_t column, std::size_t& index) {
    const std::int64_t r = row - first_row_, c = column - first_column_;
    auto& page = pages_[page_number(r, c)];
    if (!page) {
      // Only the kinds need clearing: a value is read only where its kind
      // says one was stored.
      page.reset(new Page);
      std::memset(page->kind, kCellEmpty, sizeof page->kind);
    }
    index = index_in_page(r, c);
    return *page;
  }

  std::int64_t first_row_ = 0, first_column_ = 0, rows_ = 0, columns_ = 0, cells_ = 0, stored_ = 0;
  int row_shift_ = kPageShift;     // a page is 2^row_shift_ rows by 2^(12 - row_shift_) columns
  std::int64_t row_pages_ = 0;     // pages down one band of columns
  std::vector<std::unique_ptr<Page>> pages_;
  std::vector<char> texts_;  // each text ended by a NUL
};

// The occupied extent: the lowest and highest row and column stored.
struct cell_extent {
  std::int64_t lowest_row = 65535, lowest_column = 65535;
  std::int64_t highest_row = 0, highest_column = 0;
};

// Source kinds of the source line.
inline constexpr int kSourceExcel = 5;

// The sheet made from the store (null when nothing could be made).  Reads
// and changes the descriptor as the layout rules do; `comments` and
// `base_1904` come from the reader.
std::unique_ptr<sheet> zks_create_sheet_from_store(spread_store& store, std::string_view path, const CellGrid& grid,
                                                   const cell_extent& extent, int source_kind,
                                                   std::vector<comment_entry>& comments, bool base_1904,
                                                   LoadContext& ctx);

// Spreadsheet column letters: 0 A .. 25 Z, 26 AA, 255 IV.
std::string spread_column_letters(std::int64_t c);

// Orders a factor's levels from a level list such as "!(low, medium, high)"
// (the text from its first '!').  1 when labels or level values were set
// from the list, the reorder's result when the levels were reordered, 0
// when refused.  The text is changed.
int zks_reorder_levels_from_list(column* c, std::string& list, LoadContext& ctx);

}  // namespace kavrel::datafiles
