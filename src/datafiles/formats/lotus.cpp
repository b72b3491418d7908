// Lotus 1-2-3 worksheets read into a sheet (see lotus.h).
//
// Steps: the records into the cell table, then the used rectangle, the
// names row, and one column after another with its decorations, cells,
// conversion warnings and width.
#include "datafiles/formats/lotus.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "datafiles/core/bytes.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/convert.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/names.h"
#include "datafiles/core/sheetedit.h"
#include "datafiles/core/textnum.h"

namespace kavrel::datafiles {
namespace {

constexpr std::uint16_t kBof = 0, kEof = 1, kRange = 6, kInteger = 13, kNumber = 14, kLabel = 15, kFormula = 16;
constexpr std::uint16_t kMaxRecord = 512;
// Compared with 16 bytes for each cell of the RANGE plus one more, so a rectangle of 9,999,999
// cells still passes and one of 10,000,000 is refused.
constexpr double kTableLimit = 160'000'000.0;
constexpr double kCap = 9.99999e307;
constexpr std::size_t kCellText = 91;

struct cell {
  bool number = false;  // else a text
  double value = 0;
  std::string text;
};

using cell_table = std::map<std::pair<std::int64_t, std::int64_t>, cell>;  // (column, row)

// Unlike the plain failures, this one is said at once; `reported` keeps the load from saying the
// same message again.
ReadResult said(LoadContext& ctx, std::string_view file_name, const std::string& message) {
  ctx.message(message);
  ReadResult r = ReadResult::failure(file_name, message);
  r.reported = true;
  return r;
}

struct decoration {
  bool factor = false, variate = false, text = false;
  std::int32_t representation = 0;  // 0 none
  std::int64_t decimals = -1;
  bool date = false;
};

// Takes the decoration off the end of a name.
decoration undecorate(std::string& name) {
  decoration d;
  const std::size_t n = name.size();
  // The colon forms are tried first and exclude the one-character marks. "Price:2" becomes "Price"
  // with 2 decimals, and "Price:" loses only its colon. An unknown letter after the colon is
  // removed too but sets nothing.
  if (n >= 1 && (name[n - 1] == ':' || (n >= 2 && name[n - 2] == ':'))) {
    const char ch = name[n - 1] == ':' ? '\0' : name[n - 1];
    name.erase(name[n - 1] == ':' ? n - 1 : n - 2);
    if (ch >= '0' && ch <= '9') {
      d.representation = kFixedRepresentation;
      d.decimals = ch - '0';
    } else if (ch == 'D' || ch == 'd') {
      d.representation = kDateRepresentation;
      d.date = true;
    } else if (ch == 'E' || ch == 'e') {
      d.representation = kExponentRepresentation;
    }
    return d;
  }
  if (n >= 1) {
    const char ch = name[n - 1];
    d.factor = ch == '!';
    d.variate = ch == '#';
    d.text = ch == '$';
    if (d.factor || d.variate || d.text) name.pop_back();
  }
  return d;
}

}  // namespace

std::string lotus_cell_reference(std::int64_t column, std::int64_t row) {
  std::string ref;
  // Columns 0 to 25 take one letter and 26 to 701 take two. Column 27, row 0: 27 / 26 - 1 = 0
  // gives "A", 27 % 26 = 1 gives "B", so "AB1".
  if (column < 26) {
    ref += static_cast<char>('A' + column);
  } else {
    ref += static_cast<char>('A' + column / 26 - 1);
    ref += static_cast<char>('A' + column % 26);
  }
  return ref + std::to_string(row + 1);
}

ReadResult read_wk1_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx) {
  const std::string name(file_name);
  ByteReader in(bytes, std::endian::little, name);
  const auto bad = [&](const std::string& what) { return ReadResult::failure(file_name, what); };
  const defaults_record& d = zks_get_global_defaults(ctx);

  // Reading the records.
  cell_table cells;
  bool have_range = false;
  std::int64_t table_rows = 0, table_cols = 0;
  std::int64_t min_row = std::numeric_limits<std::int64_t>::max(), max_row = -1;
  std::int64_t min_col = std::numeric_limits<std::int64_t>::max(), max_col = -1;
  bool first = true;
  // The closing record is not required: running out of bytes for a type or a length also ends the
  // reading, and the cells collected so far are used.
  while (in.remaining() >= 2) {
    const std::uint16_t type = in.u16();
    if (first && type != kBof) return bad("the first record is not the opening record of a Lotus worksheet");
    if (!first && type == kEof) break;
    if (in.remaining() < 2) break;
    const std::uint16_t length = in.u16();
    if (length > kMaxRecord) return bad(c_format("a record of type %u is %u bytes long, more than 512", type, length));
    if (type > 255) return bad(c_format("a record has the type %u, above 255", type));
    if (length > in.remaining())
      return bad(c_format("a record of type %u and %u bytes runs past the end of the file", type, length));
    // The body has a reader of its own, so `in` already stands at the next record however much of
    // this one is used, and skipped records need no further step.
    ByteReader body(in.bytes(length), std::endian::little, name);
    first = false;
    if (type == kBof) {
      if (length >= 2) {
        const std::uint16_t version = body.u16();
        if (version < 0x0404 || version > 0x0406) return bad(c_format("the worksheet version 0x%04X is not read", version));
      }
      continue;
    }
    if (type == kRange) {
      const std::int64_t c0 = body.u16(), r0 = body.u16(), c1 = body.u16(), r1 = body.u16();
      // Both ends belong to the range, so rows 0 to 7 make 8. Reversed ends give zero or less,
      // which the size check takes as no cells and which makes any later cell record fail.
      table_rows = r1 - r0 + 1;
      table_cols = c1 - c0 + 1;
      const double need = (static_cast<double>(std::max<std::int64_t>(table_rows, 0)) *
                               static_cast<double>(std::max<std::int64_t>(table_cols, 0)) + 1.0) * 16.0;
      if (need > kTableLimit) return said(ctx, file_name, "Error: Too much data in Lotus file for Kavrel to handle!\n");
      have_range = true;
      continue;
    }
    if (type != kInteger && type != kNumber && type != kLabel && type != kFormula) continue;
    // Format, column, row and value take 1 + 2 + 2 + 8 = 13 bytes; a shorter formula record is
    // passed over, not treated as an error.
    if (type == kFormula && length <= 12) continue;
    if (!have_range) return bad("a cell record comes before the RANGE record");
    body.u8();  // format
    const std::int64_t col = body.u16(), row = body.u16();
    if (row >= table_rows || col >= table_cols)
      return bad(c_format("the cell %s lies outside the worksheet's range", lotus_cell_reference(col, row).c_str()));
    cell c;
    bool keep = true;
    if (type == kInteger) {
      c.number = true;
      c.value = body.i16();
    } else if (type == kNumber || type == kFormula) {
      c.number = true;
      c.value = body.f64();
      // NaN, infinities and values not above `zks_missing` stay out of the table, so the lookup
      // finds no cell there and a variate column gets its missing value.
      keep = std::isfinite(c.value) && c.value > zks_missing;
    } else {
      if (length <= 6) return bad(c_format("the text cell %s holds no text byte", lotus_cell_reference(col, row).c_str()));
      body.u8();  // prefix
      // The six bytes ahead of the text are format, column, row and prefix, and the last byte of
      // the record is left off: a length of 12 gives 5 characters. The check above keeps this
      // subtraction from going below zero.
      std::string t = body.text(static_cast<std::size_t>(length - 6) - 1);
      if (d.strip_cell_blanks) t = zks_strip_blanks(t, t.size());
      c.text = t.substr(0, kCellText);
    }
    // A second record for the same cell replaces the first, unless its number was dropped. The
    // bounds below grow for dropped cells as well, so these still count towards the used
    // rectangle.
    if (keep) cells[{col, row}] = std::move(c);
    min_row = std::min(min_row, row);
    max_row = std::max(max_row, row);
    min_col = std::min(min_col, col);
    max_col = std::max(max_col, col);
  }
  if (first) return bad("not a Lotus worksheet: it holds no record");

  // Building the sheet: the used rectangle and the names row.
  if (max_row < 0 || max_col < 0) return bad("the worksheet holds no cell");
  std::int64_t rows = max_row - min_row + 1;
  bool names_row = true;
  // Only a stored number in the top row rules out names; gaps and dropped numbers do not. With
  // cells in rows 2 to 10 and no number in row 2, 8 data rows remain, starting at row 3.
  for (auto it = cells.begin(); it != cells.end(); ++it)
    if (it->first.second == min_row && it->second.number) names_row = false;
  if (names_row) --rows;
  if (rows <= 0) return bad("the worksheet holds column names but no data");
  const std::int64_t first_data = names_row ? min_row + 1 : min_row;
  const char* why = "";
  auto s = create_vector_sheet(ctx, rows, why);
  if (!s) return bad(why);
  const double missing = s->missing_value;
  const std::string marker = ctx.zks_xls_mv.str();

  std::int64_t created = 0;
  for (std::int64_t col = min_col; col <= max_col; ++col) {
    const auto at = [&](std::int64_t row) -> const cell* {
      const auto it = cells.find({col, row});
      return it == cells.end() ? nullptr : &it->second;
    };
    // Scan.
    bool data = false, text = false;
    std::string col_name;
    for (std::int64_t row = min_row; row <= max_row; ++row) {
      const cell* c = at(row);
      if (names_row && row == min_row) {
        if (c && !c->number) col_name = c->text.substr(0, kNameWidth);
        continue;
      }
      if (!c) continue;
      if (c->number) {
        data = true;
      } else {
        // A missing marker counts as data but leaves the column numeric. One other text is enough
        // to make it a text column, unless the name's "#" overrules that below.
        data = true;
        if (!zks_is_missing_text(c->text, marker)) text = true;
      }
    }
    // A column with a name but no data cell is dropped and does not count towards the column
    // limit.
    if (!data) continue;
    decoration dec;
    if (names_row && !col_name.empty()) {
      dec = undecorate(col_name);
    }
    // The name can be empty even after a names row, as when it was only "#"; the decoration still
    // applies to the default name.
    if (col_name.empty()) col_name = zks_def_column_name(0, ctx);
    col_name = col_name.substr(0, kNameWidth);
    if (dec.variate) text = false;
    if (dec.text) text = true;

    column* c = create_column(ctx, s.get(), text ? kTextColumn : kVariateColumn, col_name.c_str(), text ? 90 : 25);
    if (!c) break;
    ++created;
    c->decimals = -1;
    c->representation = text ? kTextRepresentation : kGeneralRepresentation;
    if (text) {
      c->texts.assign(static_cast<std::size_t>(rows), cell_text{});
    } else {
      c->cells.assign(static_cast<std::size_t>(rows), missing);
    }
    const std::string shown = c->column_name.str();

    // Cells.
    std::int64_t width = 1;
    std::size_t longest = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::int64_t row = first_data + r;
      const cell* x = at(row);
      const auto ri = static_cast<std::size_t>(r);
      if (!text) {
        double v = missing;
        if (x && x->number) {
          // Only the upper end needs a cap, as the record loop has already dropped values at or
          // below `zks_missing`.
          v = std::min(x->value, kCap);
        } else if (x && !zks_is_missing_text(x->text, marker)) {
          std::int16_t changed = 0;
          v = zks_spread_read_num_from_text(x->text.c_str(), &changed, missing, ctx.zks_txt_to_num_mode);
          if (changed) zks_warn_txt_to_num(ctx, shown, r + 1, lotus_cell_reference(col, row), x->text, v, missing);
        }
        c->cells[ri] = v;
        const double a = std::fabs(v);
        if (v > missing && a > 1e-12 && a < 1e12) {
          // 1234.5 gives 3 + 3.09, cut to 6. Nothing below 1e12 gives more than 15, so the plain
          // assignment in the other branch cannot narrow the column.
          width = std::max<std::int64_t>(width, static_cast<std::int64_t>(3 + std::log10(a)));
        } else if (v > missing && a != 0) {
          width = 15;
        }
      } else {
        std::string t;
        if (x && x->number) {
          t = c_format("%.12g", x->value);
        } else if (x && !(dec.factor && stricmp(x->text, marker) == 0)) {
          t = x->text.substr(0, kTextWidth);
        }
        longest = std::max(longest, t.size());
        c->texts[ri] = t;
      }
    }

    // Width.
    if (text) {
      width = static_cast<std::int64_t>(longest);
      c->nlevels = width;
    } else {
      width += 3;
    }
    // With a number width of 6 + 3 = 9 and the name "Yield" (5 + 1 = 6), m is 9 and the column
    // becomes 10 wide; the result is at least 3 and at most 14, or 90 for texts.
    const std::int64_t m = std::max<std::int64_t>(width, static_cast<std::int64_t>(c->column_name.size()) + 1);
    c->width = std::min<std::int64_t>(m > 2 ? m + 1 : 3, text ? 90 : 14);

    // Decorations.
    if (!text && dec.representation != 0) {
      c->representation = dec.representation;
      c->decimals = dec.decimals;
      if (dec.date) c->date_format = 2;
    }
    // This has to follow the cell loop, because the conversions work on the filled column.
    if (dec.factor) {
      if (text) {
        convert_text_to_factor(c, d.labels_ignore_case != 0, d.strip_cell_blanks != 0, ctx);
      } else {
        convert_variate_to_factor(c, true, ctx);
      }
    }
    // The warning only when a column with data is left behind.
    const auto more = [&] {
      for (const auto& [at, x] : cells)
        if (at.first > col && at.second >= first_data) return true;
      return false;
    };
    // Tested after a column is complete, so the sheet keeps exactly the limit. When no data lies
    // further right the loop runs on, and the remaining columns are skipped as empty.
    if (created >= ctx.ZKSMAXCOLUMNS && more()) {
      ctx.message(c_format("Warning Columns above %li NOT transfered!\n", static_cast<long>(ctx.ZKSMAXCOLUMNS)));
      break;
    }
  }
  return ReadResult::read(std::move(s));
}

}  // namespace kavrel::datafiles
