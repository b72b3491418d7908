// write_sheet_as_xls: the sheet's cells as the records of one worksheet,
// after the workbook globals of a new BIFF5/BIFF8 workbook; then the file.
//
// Before: a sheet with rows and columns.  Leaves: the file written whole,
// or the target untouched and the result 0 with a message.  The version
// chosen stays in the library state for the next write.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>

#include "datafiles/core/cformat.h"
#include "datafiles/core/dates.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/formats/xls_write/xls_bytes.h"
#include "datafiles/formats/xls_write/xls_write.h"

namespace kavrel::datafiles {
namespace {

using namespace xls_bytes;

// The first row (0) and the row past the last, 32-bit in BIFF8 and 16-bit
// before.
void row_span(const xls_writer& w, bytes& b, std::int64_t rows) {
  // BIFF8 widens the two row numbers to 32 bits, so this pair takes 8 bytes there and 4 before.
  // DIMENSIONS and INDEX both use it, and the room xls_setup_index keeps allows for the 4 extra
  // bytes.
  if (w.xls_ver_97) {
    u32(b, 0);
    u32(b, static_cast<std::uint32_t>(rows));
  } else {
    u16(b, 0);
    u16(b, static_cast<unsigned>(rows));
  }
}

// Row and column of a cell record, then its XF (BIFF2: three attribute
// bytes in its place).
void cell_head(const xls_writer& w, bytes& b, std::int64_t row, std::int64_t col, unsigned xf) {
  u16(b, static_cast<unsigned>(row));
  u16(b, static_cast<unsigned>(col));
  if (w.xls_ver_2) {
    u8(b, 0);
    u8(b, 0);
    u8(b, 0);
  } else {
    u16(b, xf);
  }
}

// True when v is a whole number from 0 up to 2^29 - 1, which still fits after the shift past the
// two flag bits of an RK value. The range test is written negated so that a NaN is refused too.
bool whole_below_2_29(double v, std::uint32_t& n) {
  if (!(v >= 0 && v < 536870912.0) || v != std::floor(v)) return false;
  n = static_cast<std::uint32_t>(v);
  return true;
}

// Takes the double apart by its bits: it qualifies when the low 32 bits and the two lowest bits of
// the high word are zero, so that nothing is lost by keeping the high word and using those two
// bits as flags. 1.0 gives 0x3FF00000.
bool high_word_only(double v, std::uint32_t& high) {
  std::uint64_t u;
  std::memcpy(&u, &v, 8);
  if ((u & 0xFFFFFFFFu) != 0 || ((u >> 32) & 3u) != 0) return false;
  high = static_cast<std::uint32_t>(u >> 32);
  return true;
}

// The writer's record routines; each 1 on success, 0 when an append failed.

int xls_write_mulrk(xls_writer& w, std::int64_t row) {
  // The buffer holds no row number, so the caller must write a run out before it moves to another
  // row.
  if (w.xls_mulrk_buffer.empty()) {
    w.ctx.message("Internal Spreadsheet Error: Write XLS MulRK record called with invalid info.\n");
    return 0;
  }
  bytes b;
  int ok;
  // A run of one cell becomes a plain RK record. Longer runs become one MULRK: row, first column,
  // an XF and RK pair per cell, last column. Columns 3 to 5 make a body of 2 + 2 + 3 * 6 + 2 = 24
  // bytes.
  if (w.xls_mulrk_buffer.size() == 1) {
    cell_head(w, b, row, w.xls_mulrk_lastcol, w.xls_mulrk_buffer[0].xf);
    u32(b, w.xls_mulrk_buffer[0].rk);
    ok = xls_record(w, 0x027E, b);
  } else {
    u16(b, static_cast<unsigned>(row));
    u16(b, w.xls_mulrk_firstcol);
    for (const auto& c : w.xls_mulrk_buffer) {
      u16(b, c.xf);
      u32(b, c.rk);
    }
    u16(b, w.xls_mulrk_lastcol);
    ok = xls_record(w, 0x00BD, b);
  }
  w.xls_mulrk_buffer.clear();
  return ok;
}

// Ends the pending run, if there is one. Labels, blanks and NUMBER records go straight to the
// stream, so a data row calls this before them to keep its cells in column order.
int flush_run(xls_writer& w, std::int64_t row) { return w.xls_mulrk_buffer.empty() ? 1 : xls_write_mulrk(w, row); }

int xls_write_blank(xls_writer& w, std::int64_t row, std::int64_t col) {
  bytes b;
  cell_head(w, b, row, col, 0);
  return xls_record(w, w.xls_ver_34 ? 0x0001 : 0x0201, b);
}

// An empty text becomes a blank cell. The pending run is not touched here; in data rows the caller
// flushes it first.
int xls_write_label(xls_writer& w, std::int64_t row, std::int64_t col, std::string_view text) {
  if (text.empty()) return xls_write_blank(w, row, col);
  const bool lf = text.find('\n') != std::string_view::npos;
  bytes b;
  // A line feed in the text selects XF 21 instead of 0. BIFF2 cells carry no XF, so there it makes
  // no difference.
  cell_head(w, b, row, col, lf && !w.xls_ver_2 ? 21 : 0);
  if (w.xls_ver_2) {
    // BIFF2 has a one-byte length, hence the cut at 255 bytes.
    text = text.substr(0, 255);
    u8(b, static_cast<unsigned>(text.size()));
  } else {
    u16(b, static_cast<unsigned>(text.size()));
    // BIFF8 strings have an option byte after the length; 0 announces one byte per character,
    // which is how the text is appended below.
    if (w.xls_ver_97) u8(b, 0);
  }
  b.insert(b.end(), text.begin(), text.end());
  return xls_record(w, w.xls_ver_34 ? 0x0004 : 0x0204, b);
}

// The full 8-byte double, for values that have no RK form and for BIFF2.
int write_number_record(xls_writer& w, std::int64_t row, std::int64_t col, unsigned xf, double value) {
  bytes b;
  cell_head(w, b, row, col, xf);
  f64(b, value);
  return xls_record(w, w.xls_ver_34 ? 0x0003 : 0x0203, b);
}

// Writes a number in the shortest form the version allows. In BIFF5 and BIFF8 an RK value is only
// queued here: it reaches the stream when a gap, another kind of cell or the end of the row
// flushes the run, so a result of 1 does not mean that the cell is written yet.
int xls_write_number(xls_writer& w, std::int64_t row, std::int64_t col, unsigned xf, double value) {
  std::uint32_t rk;
  if (w.xls_ver_2 || !xls_rk_value(value, rk)) {
    if (!flush_run(w, row)) return 0;
    return write_number_record(w, row, col, xf, value);
  }
  if (w.xls_ver_34) {  // one RK record per cell, no runs
    bytes b;
    cell_head(w, b, row, col, xf);
    u32(b, rk);
    return xls_record(w, 0x007E, b);
  }
  // A run covers adjacent columns only: a gap (a missing cell written as
  // nothing) ends it.
  if (!w.xls_mulrk_buffer.empty() && col != w.xls_mulrk_lastcol + 1 && !xls_write_mulrk(w, row)) return 0;
  // With cells in columns 2, 3, 4 and 6, column 6 has just forced out the run 2 to 4, and a new
  // run starts with 6 as its first column.
  if (w.xls_mulrk_buffer.empty()) w.xls_mulrk_firstcol = static_cast<std::uint16_t>(col);
  w.xls_mulrk_buffer.push_back({static_cast<std::uint16_t>(xf), rk});
  w.xls_mulrk_lastcol = static_cast<std::uint16_t>(col);
  return 1;
}

// Only BIFF5 gets a NOTE record; the other versions return 1 with nothing written. An empty text
// counts as a failure, so callers test for it first.
int xls_write_note95(xls_writer& w, std::int64_t row, std::int64_t col, const std::string& text) {
  if (text.empty()) return 0;
  if (w.xls_ver_97 || w.xls_ver_34) return 1;
  bytes b;
  u16(b, static_cast<unsigned>(row));
  u16(b, static_cast<unsigned>(col));
  u16(b, static_cast<unsigned>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  return xls_record(w, 0x001C, b);
}

// Both spans run from 0 to one past the last, so rows and cols must already include the heading
// rows and the logbook's extra column.
int xls_write_dimensions(xls_writer& w, std::int64_t rows, std::int64_t cols) {
  bytes b;
  row_span(w, b, rows);
  u16(b, 0);
  u16(b, static_cast<unsigned>(cols));
  if (!w.xls_ver_2) u16(b, 0);
  return xls_record(w, 0x0200, b);
}

int xls_write_col_info(xls_writer& w, std::int64_t col, std::int64_t width, unsigned xf) {
  bytes b;
  u16(b, static_cast<unsigned>(col));
  u16(b, static_cast<unsigned>(col));
  // Widths are in 1/256 of a character, with one character added: width 10 gives 2816. The clamp
  // keeps the result in 16 bits, as width 255 would give 65536 and becomes 65535.
  u16(b, static_cast<unsigned>(std::clamp<std::int64_t>((width + 1) * 256, 0, 0xFFFF)));
  u16(b, xf);
  u16(b, 0);
  u16(b, 0);
  return xls_record(w, 0x007D, b);
}

// The body is always 16 bytes, 20 with the record header. The DBCELL offsets in write_worksheet
// count on that size.
int xls_write_row(xls_writer& w, std::int64_t row, std::int64_t cols) {
  bytes b;
  u16(b, static_cast<unsigned>(row));
  u16(b, 0);
  u16(b, static_cast<unsigned>(cols));
  u16(b, row == 0 ? 0x0108 : 0x8108);
  u16(b, 0);
  u16(b, 0);
  u16(b, row == 0 ? 0x0140 : 0);
  u16(b, 0);
  return xls_record(w, 0x0208, b);
}

int xls_write_dbcell(xls_writer& w, std::uint32_t back, const std::vector<std::uint16_t>& offsets) {
  bytes b;
  u32(b, back);
  for (auto o : offsets) u16(b, o);
  return xls_record(w, 0x00D7, b);
}

// Keeps room for the INDEX record, which stands before the rows but lists DBCELL positions known
// only after them. xls_write_index fills it in later. For 100 rows in BIFF5 the room is (99 / 32 +
// 5) * 4 = 32 bytes: 16 fixed and 4 for each of 4 blocks.
int xls_setup_index(xls_writer& w, std::int64_t rows) {
  w.xls_index_pos = w.xls_buf_pos;
  std::int64_t n = ((rows - 1) / 32 + 5) * 4 + (w.xls_ver_97 ? 4 : 0);
  // Past about 32,600 rows the room is longer than one append may be.
  while (n > 0) {
    const std::int64_t part = std::min<std::int64_t>(n, 4096);
    if (writeb(w, nullptr, part) != 0) return 0;
    n -= part;
  }
  return 1;
}

// Overwrites the room kept by xls_setup_index, so that function must have run with the same row
// count, and dbcells must hold one entry per block of 32 rows.
int xls_write_index(xls_writer& w, const std::vector<std::uint32_t>& dbcells, std::int64_t defcolwidth,
                    std::int64_t rows) {
  bytes b;
  // The record header is built by hand because the record goes into the middle of the buffer,
  // where xls_record, which appends, cannot put it. The length leaves out these 4 header bytes.
  u16(b, 0x020B);
  u16(b, static_cast<unsigned>((w.xls_ver_97 ? 16 : 12) + 4 * dbcells.size()));
  u32(b, 0);
  row_span(w, b, rows);
  u32(b, static_cast<std::uint32_t>(defcolwidth));
  for (auto p : dbcells) u32(b, p);
  // The room kept holds ceil(rows / 32) entries exactly.
  std::memcpy(w.xls_buf.data() + w.xls_index_pos, b.data(), b.size());
  return 1;
}

// Writes WINDOW2, PANE and one SELECTION for each pane listed below. `frozen` is the number of
// heading rows that stay in view.
int xls_write_selection(xls_writer& w, std::int64_t nrow_label_columns, bool adding, std::int64_t frozen) {
  const unsigned N = static_cast<unsigned>(frozen);
  bytes win;
  u16(win, adding ? 0x01BE : 0x07BE);
  u16(win, 0);
  u16(win, 0);
  if (w.xls_ver_97) {
    u16(win, 64);
    u16(win, 0);
    u16(win, 0);
    u16(win, 0);
    u32(win, 0);
  } else {
    u32(win, 0);
  }
  if (!xls_record(w, 0x023E, win)) return 0;
  bytes pane;
  // With one label column only the heading rows are frozen: no vertical split, and the lower left
  // pane (2) is active. Otherwise the first column is frozen as well and the lower right pane (0)
  // is active.
  if (nrow_label_columns == 1) {
    for (unsigned h : {0u, N, N, 0u}) u16(pane, h);
    u8(pane, 2);
  } else {
    for (unsigned h : {1u, N, N, 1u}) u16(pane, h);
    u8(pane, 0);
  }
  u8(pane, 0);
  if (!xls_record(w, 0x0041, pane)) return 0;
  auto selection = [&](unsigned p, unsigned row, unsigned col, unsigned r1, unsigned r2, unsigned c1, unsigned c2) {
    bytes b;
    u8(b, p);
    u16(b, row);
    u16(b, col);
    u16(b, 0);
    u16(b, 1);
    u16(b, r1);
    u16(b, r2);
    u8(b, c1);
    u8(b, c2);
    return xls_record(w, 0x001D, b);
  };
  // The two right-hand panes get a selection only when there is more than one label column, since
  // without a vertical split they do not exist.
  if (nrow_label_columns > 1) {
    if (!selection(0, N, 1, N, N, 1, 1) || !selection(1, 0, 1, 1, 1, 1, 1)) return 0;
  }
  if (!(adding ? selection(3, 1, 0, 1, 1, 0, 0) : selection(3, 0, 0, 0, 0, 0, 0))) return 0;
  return selection(2, N, 0, N, N, 0, 0);
}

// One bit per column, set for the columns past the sheet's last. With 10 columns the first byte is
// 0, the second 0xFC (columns 8 and 9 clear) and the rest 0xFF. The map covers 128 columns, or 256
// once the sheet has 128 or more.
int xls_write_gcolwidth(xls_writer& w, std::int64_t cols) {
  const int nbytes = cols < 128 ? 16 : 32;
  bytes b;
  u16(b, cols < 128 ? 8 : 16);
  for (int k = 0; k < nbytes; ++k) {
    unsigned byte = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (k * 8 + bit >= cols) byte |= 1u << bit;
    }
    u8(b, byte);
  }
  return xls_record(w, 0x00AB, b);
}

// Exactly 12 characters: longer names are cut, shorter ones filled up with blanks.
std::string padded_name(std::string_view name) {
  std::string n(name.substr(0, 12));
  n.resize(12, ' ');
  return n;
}

// The note of a column (BIFF5): its labels or level values, and its extra text.
std::string column_note(const column& c) {
  // Level values 1 and 2.5 give "!(1,2.5)"; labels are listed the same way after "!T(". Labels win
  // when a factor has both, and a column with neither returns its extra text alone.
  const std::string extra = c.extra.str();
  std::string list;
  if (c.column_type == kFactorColumn && c.nlabels() > 0) {
    list = "!T(";
    for (std::int64_t k = 0; k < c.nlabels(); ++k) list += (k ? "," : "") + c.labels[static_cast<std::size_t>(k)].str();
    list += ")";
  } else if (c.column_type == kFactorColumn && c.nlevel_values() > 0) {
    list = "!(";
    for (std::int64_t k = 0; k < c.nlevel_values(); ++k) {
      list += (k ? "," : "") + c_format("%.12g", c.level_values[static_cast<std::size_t>(k)]);
    }
    list += ")";
  } else {
    return extra;
  }
  // A list over 959 characters drops the whole note, extra text included. From 920 to 959 the list
  // is kept without the extra text.
  if (list.size() > 959) return {};
  if (!extra.empty() && list.size() <= 919) list += "\n" + extra;
  return list;
}

// The types whose cells are written directly as numbers. Factor and text columns have branches of
// their own in write_worksheet, and a type that fits none of the three writes no cell.
bool is_numeric_type(std::int32_t t) {
  return t == 1 || t == 4 || t == 5 || t == 6 || t == 7 || t == 8 || t == 22 || t == -4;
}

// The heading block of the logbook layout.
struct logbook_layout {
  std::vector<std::string> names, values;  // the header rows
  std::int64_t nfactors = 1;               // F': leading factor columns marked "factor"
};

// The worksheet substream in its record order; 0 at the first failing record,
// `late_ok` lowered by the steps after the rows.
int write_worksheet(xls_writer& w, const sheet& s, const std::vector<column*>& cols,
                    const std::vector<unsigned>& xf, bool names_row, bool adding, const logbook_layout* lb,
                    int& late_ok) {
  const auto C = static_cast<std::int64_t>(cols.size());
  const std::int64_t R = s.nrows;
  // Heading rows: H header rows, four variable rows and the names row in
  // the logbook layout (whose data start in column 1), else the names row.
  const std::int64_t H = lb ? static_cast<std::int64_t>(lb->names.size()) : 0;
  // With 9 header rows the variable rows are 9 to 12, the names row is 13 and the data start at
  // row 14.
  const std::int64_t heading = lb ? H + 5 : names_row ? 1 : 0;
  const std::int64_t names_at = lb ? H + 4 : names_row ? 0 : -1;
  const std::int64_t fc = lb ? 1 : 0;
  const std::int64_t C1 = C + fc;
  const std::int64_t T = R + heading;
  const bool v58 = !w.xls_ver_34;
  if (!xls_write_bof(w, false)) return 0;
  // INDEX comes right after BOF, so its room has to be taken before anything else is appended.
  if (!w.xls_ver_2 && !xls_setup_index(w, T)) return 0;
  std::int64_t defcolwidth = 0;
  if (v58) {
    if (!xls_write_sheet_head(w)) return 0;
    // The position six bytes before the end of the sheet head, kept for the INDEX record. It
    // depends on the length of what xls_write_sheet_head puts last.
    defcolwidth = w.xls_buf_pos - 6;
  }
  if (!w.xls_ver_2) {
    if (lb && !xls_write_col_info(w, 0, 20, 0)) return 0;
    for (std::int64_t t = 0; t < C; ++t) {
      if (!xls_write_col_info(w, fc + t, cols[static_cast<std::size_t>(t)]->width, xf[static_cast<std::size_t>(t)])) {
        return 0;
      }
    }
  }
  if (!xls_write_dimensions(w, T, C1)) return 0;
  // Columns visited in the first data row (all but in a symmetric matrix).
  const std::int64_t first_row_columns =
      s.sheet_type == kSymmetricMatrixSheet ? std::min(C, s.nrow_label_columns) : C;

  // Rows in blocks of 32, each block's ROW records, its cells and DBCELL.
  std::vector<std::uint32_t> dbcells;
  // The next unread value of each column. A symmetric matrix stores no values for the rows a
  // column skips, so the sheet row cannot serve as the index into the cells.
  std::vector<std::size_t> cursor(static_cast<std::size_t>(C), 0);
  std::int64_t block_first_row_pos = 0;
  std::vector<std::int64_t> cell_starts;
  for (std::int64_t p = 0; p < T; ++p) {
    // All ROW records of a block come before its first cell, so the positions of the cells are
    // collected separately, row by row, in cell_starts.
    if (p % 32 == 0 && !w.xls_ver_2) {
      block_first_row_pos = w.xls_buf_pos;
      cell_starts.clear();
      for (std::int64_t q = p; q < std::min(p + 32, T); ++q) {
        if (!xls_write_row(w, q, C1)) return 0;
      }
    }
    cell_starts.push_back(w.xls_buf_pos);
    if (lb && p < H) {
      const auto k = static_cast<std::size_t>(p);
      if (!xls_write_label(w, p, 0, lb->names[k])) return 0;
      if (!lb->values[k].empty() && !xls_write_label(w, p, 1, lb->values[k])) return 0;
    } else if (lb && p < H + 4) {
      static const char* const kVariableRows[4] = {"variable_type", "variable_title", "units", "date"};
      if (!xls_write_label(w, p, 0, kVariableRows[p - H])) return 0;
      // Only the type and title rows are filled per column; "units" and "date" get their name in
      // column 0 and nothing more.
      for (std::int64_t t = 0; t < first_row_columns && p < H + 2; ++t) {
        const column& c = *cols[static_cast<std::size_t>(t)];
        if (p == H) {
          // Column types of 0 and below get an empty text, which is written as a blank cell.
          // Factors past the first nfactors columns are marked "treatment".
          const char* kind = c.column_type <= 0                ? ""
                             : c.column_type == kFactorColumn ? (t < lb->nfactors ? "factor" : "treatment")
                                                              : "measurement";
          if (!xls_write_label(w, p, fc + t, kind)) return 0;
        } else if (!xls_write_label(w, p, fc + t, c.extra.view())) {
          return 0;
        }
      }
    } else if (p == names_at) {
      if (lb && !xls_write_label(w, p, 0, "variable_name")) return 0;
      for (std::int64_t t = 0; t < C; ++t) {
        const column& c = *cols[static_cast<std::size_t>(t)];
        // The cut to 40 bytes comes before the suffixes, so these survive on long names. Outside
        // the logbook layout, and unless plain names are asked for, a factor column "Plot" with 2
        // fixed decimals is headed "Plot:2!".
        std::string name = c.column_name.str().substr(0, 40);
        if (!w.logbook && !w.ctx.zks_plain_names) {
          if (c.representation == kDateRepresentation) {
            name += ":D";
          } else if (c.representation == kFixedRepresentation && c.decimals >= 0 && c.decimals <= 9) {
            name += c_format(":%li", static_cast<long>(c.decimals));
          }
          if (c.column_type == kFactorColumn) name += "!";
        }
        if (!xls_write_label(w, p, fc + t, name)) return 0;
      }
    } else {
      const std::int64_t r = p - heading;
      std::int64_t visited = C;
      // A symmetric matrix shows its lower triangle. With one label column, data row 0 visits
      // column 0 only, row 1 visits columns 0 and 1, and column 2 takes its first value in row 2.
      if (s.sheet_type == kSymmetricMatrixSheet) visited = std::min(C, s.nrow_label_columns + r);
      for (std::int64_t t = 0; t < visited; ++t) {
        const column& c = *cols[static_cast<std::size_t>(t)];
        std::size_t& k = cursor[static_cast<std::size_t>(t)];
        bool has_cell = k < static_cast<std::size_t>(c.nvalues());
        if (s.sheet_type == kSymmetricMatrixSheet && r < std::max<std::int64_t>(t - s.nrow_label_columns + 1, 0)) {
          has_cell = false;
        }
        bool written = false;
        const unsigned cxf = xf[static_cast<std::size_t>(t)];
        if (has_cell) {
          // The cursor moves on for a missing value as well; otherwise the later rows of the
          // column would shift up.
          const std::size_t at = k++;
          if (is_numeric_type(c.column_type)) {
            double v = c.cells[at];
            // Only values above missing_value count as present. v is a copy, so the change of date
            // base below does not reach the sheet.
            if (v > s.missing_value) {
              if (c.representation == kDateRepresentation && c.gregorian) zks_date_1600_to_1900(&v, s.missing_value);
              if (!xls_write_number(w, p, fc + t, cxf, v)) return 0;
              written = true;
            }
          } else if (c.column_type == kFactorColumn) {
            const double v = c.cells[at];
            if (v > s.missing_value) {
              if (v > static_cast<double>(c.nlevels)) {
                // In a table the ordinal one past the last level stands for the margin and is
                // written as the margin label. Other ordinals above nlevels go out as plain
                // numbers.
                if (v == static_cast<double>(c.nlevels + 1) && s.sheet_type == kTableSheet) {
                  if (!flush_run(w, p) || !xls_write_label(w, p, fc + t, s.margin_label.view())) return 0;
                } else if (!xls_write_number(w, p, fc + t, cxf, v)) {
                  return 0;
                }
                written = true;
              } else {
                const auto ord = static_cast<std::size_t>(v);
                // The ordinal counts from 1. Representation 0 writes the ordinal itself, 1 its
                // level value and 2 its label.
                if (c.factor_representation == 0) {
                  if (!xls_write_number(w, p, fc + t, cxf, v)) return 0;
                  written = true;
                } else if (c.factor_representation == 1) {
                  // An ordinal without a level value falls back to the ordinal.
                  double lv = ord >= 1 && ord <= c.level_values.size() ? c.level_values[ord - 1] : v;
                  if (c.representation == kDateRepresentation && c.gregorian) zks_date_1600_to_1900(&lv, s.missing_value);
                  if (!xls_write_number(w, p, fc + t, cxf, lv)) return 0;
                  written = true;
                } else if (c.factor_representation == 2) {
                  if (ord >= 1 && ord <= c.labels.size()) {
                    if (!flush_run(w, p) || !xls_write_label(w, p, fc + t, c.labels[ord - 1].view())) return 0;
                  }
                  // Set even when the ordinal has no label, so no blank takes its place at the
                  // edge of the row.
                  written = true;
                } else {
                  written = true;
                }
              }
            }
          } else if (holds_texts(c.column_type)) {
            const std::string_view text = c.texts[at].view();
            if (!text.empty()) {
              if (!flush_run(w, p) || !xls_write_label(w, p, fc + t, text)) return 0;
              written = true;
            }
          } else {
            written = true;  // other types write nothing
          }
        }
        // The first and the last visited column always get some cell when a value is missing or a
        // text empty; missing cells between them leave a gap.
        if (!written && (t == 0 || t == visited - 1)) {
          if (!flush_run(w, p) || !xls_write_blank(w, p, fc + t)) return 0;
        }
      }
      // The run has to end with its row, as xls_write_mulrk would put leftover cells into the next
      // one.
      if (!flush_run(w, p)) return 0;
    }
    if (!w.xls_ver_2 && (p % 32 == 31 || p == T - 1)) {
      const std::int64_t here = w.xls_buf_pos;
      std::vector<std::uint16_t> offsets;
      // The first offset is measured from the end of the block's first ROW record, each later one
      // from the row before. For two rows with the block at 1000, cells starting at 1040 and 1100
      // give the offsets 20 and 60.
      std::int64_t prev = block_first_row_pos + 20;
      for (std::int64_t start : cell_starts) {
        offsets.push_back(static_cast<std::uint16_t>(start - prev));
        prev = start;
      }
      if (!xls_write_dbcell(w, static_cast<std::uint32_t>(here - block_first_row_pos), offsets)) return 0;
      // The position of the DBCELL record itself, taken before it was appended; this becomes the
      // block's entry in INDEX.
      dbcells.push_back(static_cast<std::uint32_t>(here));
    }
  }

  // Notes (BIFF5), window records and GCW, the BIFF8 fill, INDEX and EOF.
  if (v58 && !w.xls_ver_97 && !lb) {
    // The notes hang on row 0. A failure from here on only lowers late_ok and the remaining
    // records are still tried; the caller must check it, because the result is 1 all the same.
    for (std::int64_t t = 0; t < C; ++t) {
      const std::string note = column_note(*cols[static_cast<std::size_t>(t)]);
      if (!note.empty() && !xls_write_note95(w, 0, t, note)) late_ok = 0;
    }
  }
  if (v58) {
    // Element 3 of the range is the names row counted from 0, so adding 1 gives the number of
    // heading rows: 14 with 9 header rows.
    const std::int64_t frozen = lb ? w.xls_logbook_range[3] + 1 : 1;
    if (!xls_write_selection(w, s.nrow_label_columns, adding, frozen)) late_ok = 0;
    if (!xls_write_gcolwidth(w, C1)) late_ok = 0;
  }
  if (w.xls_ver_97 && w.xls_buf_pos + 4 < 4096) {
    // Zero bytes up to 4096 before EOF (the stream stays out of the mini
    // stream), a multiple of 4 so that a reader walking them as records
    // meets EOF at a record boundary.
    const std::int64_t fill = (4096 - 4 - w.xls_buf_pos + 3) / 4 * 4;
    if (writeb(w, nullptr, fill) != 0) late_ok = 0;
  }
  // Possible only now that every DBCELL position is known. BIFF2 kept no room for it.
  if (!w.xls_ver_2) xls_write_index(w, dbcells, defcolwidth, T);
  if (!xls_write_eof(w)) late_ok = 0;
  return 1;
}

}  // namespace

// Tries four forms in turn; the low two bits of rk tell them apart: bit 0 means "divide by 100",
// bit 1 "whole number". 1.0 is stored as its high word; 1000001 does not fit there and becomes
// 1000001 * 4 + 2 = 4000006. False means the value needs a full NUMBER record.
bool xls_rk_value(double value, std::uint32_t& rk) {
  std::uint32_t n;
  if (high_word_only(value, n)) {
    rk = n;
    return true;
  }
  if (whole_below_2_29(value, n)) {
    rk = n * 4 + 2;
    return true;
  }
  // Values with two decimals often fit once multiplied by 100: 0.1 becomes 10, stored as
  // 0x40240000 + 1. 250000.25 fits neither high word, but 25000025 is whole and gives 25000025 * 4
  // + 3 = 100000103.
  const double h = 100 * value;
  if (high_word_only(h, n)) {
    rk = n + 1;
    return true;
  }
  if (whole_below_2_29(h, n)) {
    rk = n * 4 + 3;
    return true;
  }
  return false;
}

// Reads "key: value" lines, separated by zero bytes, from the sheet's description. The eight
// required entries come first in fixed order, present even when empty; unknown keys follow as they
// appear. The result is the number of header rows.
std::int64_t zks_setup_logbook_headers(const sheet& s, std::vector<std::string>& names,
                                       std::vector<std::string>& values) {
  static const char* const kRequired[8] = {"study", "study_title", "study_pinvestigator", "site",
                                           "file",  "file_author", "sheet",               "date"};
  names.assign(std::begin(kRequired), std::end(kRequired));
  values.assign(8, std::string());
  // Keys that fill a required entry only while it is empty.
  static const std::pair<const char*, std::size_t> kAliases[5] = {
      {"study_name", 0}, {"site_name", 3}, {"file_name", 4}, {"sheet_name", 6}, {"instance_time", 7}};
  std::size_t at = 0;
  for (std::int64_t line = 0; line < s.description_lines && at < s.description.size(); ++line) {
    std::size_t end = s.description.find('\0', at);
    // The last line may lack its closing zero byte.
    if (end == std::string::npos) end = s.description.size();
    const std::string text = s.description.substr(at, end - at);
    at = end + 1;
    if (text.empty()) continue;
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
      // The first line without a colon serves as the study title if none is set yet; further such
      // lines are dropped.
      if (values[1].empty()) values[1] = text;
      continue;
    }
    const std::string key = text.substr(0, colon);
    std::string value = text.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    bool done = false;
    for (std::size_t k = 0; k < 8 && !done; ++k) {
      if (stricmp(key, kRequired[k]) == 0) {
        // A required key overwrites what is there, so of two such lines the later one wins, and it
        // also replaces a value that came in through an alias.
        values[k] = value;
        done = true;
      }
    }
    for (const auto& [alias, k] : kAliases) {
      if (!done && stricmp(key, alias) == 0) {
        if (values[k].empty()) values[k] = value;
        done = true;
      }
    }
    if (!done) {
      names.push_back(key);
      values.push_back(value);
    }
  }
  return static_cast<std::int64_t>(names.size());
}

int write_sheet_as_xls(sheet* s, const std::string& path, LoadContext& ctx) {
  // 1. Nothing to write.
  if (!s || s->nrows <= 0 || s->ncolumns <= 0 || s->columns.size() < 2) return 0;
  // 2. Row limits.
  if (s->nrows + 2 > 65535) {
    ctx.message("Too many rows (> 65535) for output to an Excel 97/2000 file.\n");
    return 0;
  }
  if (s->nrows + 2 > 16383) {
    ctx.message("Too many rows (> 16384) for a Excel 5/95 file, writing as Excel 97 instead.\n");
    // Changes the caller's sheet: the version stays 7 after this write. This applies from 16382
    // rows on.
    s->excel_output_version = 7;
  }
  // A worksheet holds 256 columns; more would be cut off or wrap round.
  if (s->ncolumns > 256) {
    ctx.message(c_format("Write XLS File %.100s:\nan Excel worksheet holds at most 256 columns, the sheet has %li.\n",
                         path.c_str(), static_cast<long>(s->ncolumns)));
    return 0;
  }
  const bool names_row = !ctx.zks_no_names_in_txt;
  // 5. The version.
  xls_writer w(ctx);
  LibraryState& lib = ctx.library;
  bool v2 = lib.xls_out_ver_2, v34 = lib.xls_out_ver_34, v97 = lib.xls_ver_97;
  // Picks the version flags; v2 goes together with v34. Case 0 asks the global defaults, and a
  // version not listed keeps the flags left in the library state.
  switch (s->excel_output_version) {
    case 0: {
      const std::int64_t ev = zks_get_global_defaults(ctx).excel_version;
      v2 = ev == 2;
      v34 = ev == 2 || ev == 4;
      break;
    }
    case 2: v2 = true; v34 = true; v97 = false; break;
    case 3:
    case 4: v2 = false; v34 = true; v97 = false; break;
    case 5: v2 = false; v34 = false; v97 = false; break;
    case 7: v2 = false; v34 = false; v97 = true; break;
    default: break;
  }
  if (v34) v97 = false;
  lib.xls_out_ver_2 = v2;
  lib.xls_out_ver_34 = v34;
  lib.xls_ver_97 = v97;
  w.xls_ver_2 = v2;
  w.xls_ver_34 = v34;
  w.xls_ver_97 = v97;

  // 6. Adding: a missing target is written as a new file; an existing
  // workbook decides the version.
  xls_add_target target;
  target.path = path;
  bool adding = false;
  if (ctx.zks_add_to_excel) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      if (!xls_prepare_add(w, target, *s)) return 0;
      adding = true;
      // The existing workbook's version replaces the one chosen above, here and in the writer, but
      // not in the library state stored before. The row limit is therefore tested only after this.
      v97 = w.xls_ver_97;
      v2 = v34 = false;
    } else {
      ctx.zks_add_to_excel = 0;
    }
  }

  // 7. BIFF5 and older hold 16383 rows.
  if (!v97 && s->nrows > 16383) {
    ctx.message("Spreadsheet has more rows than a Excel file of this version can handle (16383).\n");
    return 0;
  }
  if (!adding) {
    // Only a new workbook starts from a fresh buffer; when adding, it stays as xls_prepare_add
    // left it.
    w.xls_buf.assign(static_cast<std::size_t>(128 * kXlsPage), 0);
    w.xls_stream_limit = kXlsNewStreamLimit;
  }

  std::vector<column*> cols;
  // Element 0 of the sheet's columns is skipped; the data columns start at 1. The pointers are
  // borrowed from the sheet, which must outlive the write.
  for (std::size_t k = 1; k < s->columns.size() && static_cast<std::int64_t>(cols.size()) < s->ncolumns; ++k) {
    cols.push_back(s->columns[k].get());
  }
  // 3. The logbook layout: factor and units columns first, in their order,
  // then the others (the sheet's own order is not touched), and the
  // heading block.
  std::unique_ptr<logbook_layout> lb;
  if (ctx.zks_logbook_out_format) {
    // The partition has to be stable, as the columns must keep their relative order within both
    // groups.
    std::stable_partition(cols.begin(), cols.end(),
                          [](const column* c) { return c->column_type == kFactorColumn || c->column_type < 0; });
    const auto F = std::max<std::int64_t>(
        1, std::count_if(cols.begin(), cols.end(),
                         [](const column* c) { return c->column_type == kFactorColumn || c->column_type < 0; }));
    lb = std::make_unique<logbook_layout>();
    lb->nfactors = std::min(F, ctx.zks_logbook_nfactors);
    const std::int64_t H = zks_setup_logbook_headers(*s, lb->names, lb->values);
    for (std::int64_t k = 0; k < H; ++k) {
      const auto i = static_cast<std::size_t>(k);
      // The file path and a fixed sheet name fill these two entries only when the description gave
      // no value.
      if (lb->names[i] == "file" && lb->values[i].empty()) lb->values[i] = path;
      if (lb->names[i] == "sheet" && lb->values[i].empty()) lb->values[i] = "LogBook Data";
    }
    w.logbook = true;
    w.xls_logbook_nheaders = H;
    // write_worksheet takes the frozen heading rows from the last element, so the range must be
    // set before it is called.
    w.xls_logbook_range = {1, H, lb->nfactors, H + 4};
  }
  // 8. Column XFs, decimals, the worksheet name and the globals.
  std::vector<unsigned> xf(cols.size(), 0);
  std::vector<std::int32_t> decimals;
  // Other versions and added sheets keep XF 0 for all columns.
  if (!v34 && !adding) {
    for (std::size_t t = 0; t < cols.size(); ++t) {
      const column& c = *cols[t];
      if (c.representation == kFixedRepresentation && c.decimals >= 0) {
        const auto d = static_cast<std::int32_t>(c.decimals);
        // Each distinct number of decimals gets one XF from 25 on, so columns with 2, 0 and 2
        // decimals get 25, 26 and 25. The list goes to xls_write_global_sheet, whose formats have
        // to follow the same order.
        auto it = std::find(decimals.begin(), decimals.end(), d);
        if (it == decimals.end()) {
          decimals.push_back(d);
          it = decimals.end() - 1;
        }
        xf[t] = 25 + static_cast<unsigned>(it - decimals.begin());
      } else if (c.representation == kExponentRepresentation) {
        xf[t] = 21;
      } else if (c.representation == kDateRepresentation) {
        const auto f = c.date_format;
        xf[t] = f < 21 ? 23 : f <= 26 ? 22 : (f >= 36 && f <= 39) ? 24 : 23;
      }
    }
    std::string name;
    if (lb) {
      name = "LogBook Data";
    } else if (!ctx.zks_excel_sheet_name.view().empty()) {
      name = padded_name(ctx.zks_excel_sheet_name.view());
    } else {
      name = padded_name(s->sheet_name.view().empty() ? std::string_view("Dromax Data") : s->sheet_name.view());
      // The name is kept in the context, so a later write with the same context finds it and uses
      // it instead of its own sheet's name.
      ctx.zks_excel_sheet_name = name;
    }
    if (!xls_write_global_sheet(w, name, decimals)) return 0;
  }
  // 9. The worksheet.
  int late_ok = 1;
  if (!write_worksheet(w, *s, cols, xf, names_row, adding, lb.get(), late_ok)) return 0;
  // 10, 12. The file, whole or not at all.
  if (late_ok == 0) return 0;
  if (adding) {
    // When adding, the finished file is left in target.file and the target on disk is replaced
    // only after that step has succeeded.
    if (!xls_write_old_stream(w, target)) return 0;
    if (!xls_replace_target(target.file, path, ctx)) return 0;
    ctx.message(c_format("Adding sheet [%s] to ", ctx.zks_excel_sheet_name.c_str()) + c_format("%s\n", path.c_str()));
    return 1;
  }
  bool ok = true;
  std::vector<std::uint8_t> file = xls_write_new_stream(w, ok);
  if (!ok) return 0;
  return xls_replace_target(file, path, ctx);
}

}  // namespace kavrel::datafiles
