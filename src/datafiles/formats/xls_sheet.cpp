// The sheet pass of the Excel reader: the chosen sheet's records, from its
// BOF to its EOF, into the cell store.  DIMENSIONS sizes the grid (the store
// grows only with the cells actually read); the cell records store numbers
// and texts; OBJ, TXO and NOTE give the comments.  A damaged record ends the
// pass and the cells stored so far make the sheet.
//
// Before: the workbook globals (shared strings) and the cursor at the
// sheet's BOF.  Leaves: the grid, its occupied extent and the comments.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "datafiles/core/cformat.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/messages.h"
#include "datafiles/core/sheetedit.h"
#include "datafiles/formats/cfb.h"
#include "datafiles/formats/xls_read.h"

namespace kavrel::datafiles {

// Only the low byte decides: 0x0141 becomes 0x41, an 'A', and 0x00E9 becomes '_'. Byte 127 passes
// through unchanged.
char narrow_xls_char(std::uint16_t ch) {
  const auto b = static_cast<unsigned char>(ch & 0xFF);
  if (b < 32) return ' ';
  if (b >= 128) return '_';
  return static_cast<char>(b);
}

// Bit 1 chooses the integer form and bit 0 the division. 0x0000C0E7 has both set: shifted right by
// two it is 12345, and the division makes it 123.45. 0x3FF00000 has neither and is the upper half
// of the double 1.0.
double convert_rk_to_double(std::uint32_t rk) {
  double v = 0;
  if (rk & 2u) {
    // The cast to a signed type comes before the shift so that the sign is kept: 0xFFFFFFFE gives
    // -1, not a large positive number.
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    // The two flag bits are cleared first, since they would otherwise become part of the mantissa;
    // the lower 32 bits of the double are zero.
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  if (rk & 1u) v /= 100;
  return v;
}

namespace {

// A record's body, where it lies in the stream.
using Body = std::span<const std::uint8_t>;

// The grid's index may take at most this many bytes (16 per cell).
constexpr std::int64_t kMaxGridIndexBytes = 480'000'000;

// Little-endian, so the bytes 34 12 give 0x1234. None of these three readers checks the length:
// the caller must know that the whole field lies inside the body.
std::uint16_t u16(Body b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(Body b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
double f64(Body b, std::size_t at) {
  double v = 0;
  // A copy rather than a pointer cast, because a field in a record can start at any address,
  // aligned or not.
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// run() takes records one at a time from next_record() and hands each cell to number(), text() or
// shared_text(), which store it and widen the extent. Comments go through txo() and note(). A body
// is a view into the stream, not a copy.
class SheetPass {
 public:
  explicit SheetPass(xls_sheet_pass& p)
      : p_(p), ver_2_(p.stream.ver_2), ver_34_(p.stream.ver_34), ver_97_(p.stream.ver_97) {}

  void run();

 private:
  bool next_record(std::uint16_t& type, Body& body);
  void open_grid(std::int64_t first_row, std::int64_t last_row, std::int64_t first_column, std::int64_t last_column);
  void dimensions(Body b);
  bool ensure_grid();
  void touch(std::int64_t row, std::int64_t column);
  void number(std::int64_t row, std::int64_t column, double v);
  void text(std::int64_t row, std::int64_t column, std::string t, bool counts_for_extent);
  void shared_text(std::int64_t row, std::int64_t column, std::uint32_t index);
  std::string chars(Body b, std::size_t at, std::size_t n, bool wide) const;
  void txo(Body b);
  void note(Body b);

  xls_sheet_pass& p_;
  const bool ver_2_, ver_34_, ver_97_;
  // Set by any step that finds a damaged record. It ends the loop in run() without an exception,
  // which is how the cells stored before the damage survive.
  bool fault_ = false;
  bool cells_stored_ = false;
  // The id from the last OBJ record that announced a comment, kept until the TXO record with its
  // text takes it. -1 means none, and matches no NOTE, whose ids are 16-bit and unsigned.
  std::int64_t pending_object_ = -1;
  // The cell of the latest FORMULA record, because the STRING record carrying a formula's text
  // result names no cell of its own. -1 means no formula is waiting.
  std::int64_t formula_row_ = -1, formula_column_ = -1;
  // The grid's handle of each shared string once a cell has used it: 0 not
  // yet, kNoText when nothing is left of it after stripping.
  static constexpr std::uint64_t kNoText = ~std::uint64_t{0};
  std::vector<std::uint64_t> shared_handles_;
};

// Returns false both at the end of the stream and on damage; only a length over the limit also
// sets fault_. On true the cursor stands at the next record's header.
bool SheetPass::next_record(std::uint16_t& type, Body& body) {
  const auto* head = reinterpret_cast<const std::uint8_t*>(p_.in.take(4));
  if (!head) return false;
  type = static_cast<std::uint16_t>(head[0] | (head[1] << 8));
  const std::size_t len = static_cast<std::size_t>(head[2] | (head[3] << 8));
  // The old versions put their version into the high bits of the type. The mask removes it, so
  // 0x0209 and 0x0409 both become 0x0009 and 0x0203 becomes 0x0003.
  if (ver_34_) type &= 0x09FF;
  if (len > kMaxBiffRecord) {
    fault_ = true;
    return false;
  }
  // A record without a body is valid, EOF for one, so it yields an empty view and true.
  if (len == 0) {
    body = {};
    return true;
  }
  const std::byte* at = p_.in.take(static_cast<std::int64_t>(len));
  if (!at) return false;
  body = Body(reinterpret_cast<const std::uint8_t*>(at), len);
  return true;
}

// Both ends of each range are inclusive. A later call opens the grid anew, so everything tied to
// its previous state is reset here as well: the shared string handles and the extent.
void SheetPass::open_grid(std::int64_t first_row, std::int64_t last_row, std::int64_t first_column,
                          std::int64_t last_column) {
  const std::int64_t rows = last_row - first_row + 1, columns = last_column - first_column + 1;
  const std::int64_t cells = rows * columns;
  // The limit is reached just below 30 million cells. A full BIFF8 sheet of 65,536 rows by 256
  // columns has 16,777,216 cells, about 268 MB of index, and passes. The test comes before the
  // grid is opened, so a nonsensical size allocates nothing.
  if ((cells + 8) * 16 > kMaxGridIndexBytes) throw XlsStop{"Error: Too much data in Excel file for Kavrel to handle!\n"};
  p_.grid.open(first_row, first_column, rows, columns);
  shared_handles_.assign(p_.shared_strings.size(), 0);
  // What the rest of the stream can hold: a text cell takes at least 10
  // bytes (LABELSST), and its text is mostly short.
  const std::size_t left = p_.stream.data().size() - std::min(p_.stream.data().size(), p_.in.tell());
  p_.grid.expect_texts(left / 10 * 16);
  p_.extent = cell_extent{};
  cells_stored_ = false;
}

// The record gives the first row and column and, for each, the one after the last: rows 0 and 10
// mean rows 0 to 9. BIFF8 has 32-bit rows, which moves the column fields from offset 4 to 8. The
// caller has checked the length.
void SheetPass::dimensions(Body b) {
  std::int64_t first_row = 0, end_row = 0, first_column = 0, end_column = 0;
  if (ver_97_) {
    first_row = u32(b, 0);
    end_row = u32(b, 4);
    first_column = u16(b, 8);
    end_column = u16(b, 10);
  } else {
    first_row = u16(b, 0);
    end_row = u16(b, 2);
    first_column = u16(b, 4);
    end_column = u16(b, 6);
  }
  // A BIFF2 file with no end row is still read, with a grid of 16,384 rows by 256 columns in place
  // of the stated size.
  if (ver_2_ && end_row == 0) {
    myperror("Attempting to read corrupt Excel file (Dimension record is illegal)\n.");
    end_row = 16384;
    end_column = 256;
  }
  if (first_row >= end_row || first_column >= end_column) {
    // Equal rows mean an empty sheet, as do reversed rows with equal columns. Other reversed or
    // empty ranges, such as valid rows with equal columns, are reported as an invalid record.
    if (first_row == end_row || (first_row > end_row && first_column == end_column))
      throw XlsStop{"Error: Excel Sheet is empty!\n"};
    throw XlsStop{"Error: Invalid Excel file Dimension record!\n"};
  }
  std::int64_t last_row = end_row - 1, last_column = end_column - 1;
  // A range of a single cell is not taken literally. For row 0 and column 0 the grid becomes rows
  // 0 to 1000 and columns 0 to 255, so that cells outside the stated one still find room.
  if (first_row == last_row && first_column == last_column) {
    last_column = std::max<std::int64_t>(255, first_column);
    last_row = std::max<std::int64_t>(last_row, 1000);
  }
  open_grid(first_row, last_row, first_column, last_column);
}

// A cell before any DIMENSIONS record opens the default grid.
bool SheetPass::ensure_grid() {
  // 32,768 rows by 256 columns, about 134 MB of index and so well under the limit. The constant
  // true result lets the callers chain this call after their length check.
  if (!p_.grid.is_open()) open_grid(0, 32767, 0, 255);
  return true;
}

// Widens the extent without storing anything, so a cell can count as occupied while it holds no
// value. Cells outside the grid never widen it.
void SheetPass::touch(std::int64_t row, std::int64_t column) {
  if (!p_.grid.holds(row, column)) return;
  cell_extent& x = p_.extent;
  x.lowest_row = std::min(x.lowest_row, row);
  x.highest_row = std::max(x.highest_row, row);
  x.lowest_column = std::min(x.lowest_column, column);
  x.highest_column = std::max(x.highest_column, column);
}

void SheetPass::number(std::int64_t row, std::int64_t column, double v) {
  // NaN, infinities and values at or below the missing-value mark are dropped, leaving the cell as
  // it was and the extent unchanged.
  if (!std::isfinite(v) || v <= zks_missing) return;
  if (!p_.grid.holds(row, column)) return;
  p_.grid.put_number(row, column, v);
  cells_stored_ = true;
  touch(row, column);
}

void SheetPass::text(std::int64_t row, std::int64_t column, std::string t, bool counts_for_extent) {
  // The cut comes before the stripping, so blanks at the start use up part of the width.
  if (t.size() > kCellTextWidth) t.resize(kCellTextWidth);
  if (p_.ctx.defaults.strip_cell_blanks) zks_strip_blanks(t);
  // A text that is empty, or is so after stripping, stores nothing. With counts_for_extent set it
  // still widens the extent, so a cell of blanks can keep its row and column in the sheet.
  if (t.empty()) {
    if (counts_for_extent) touch(row, column);
    return;
  }
  if (!p_.grid.holds(row, column)) return;
  p_.grid.put_text(row, column, t);
  cells_stored_ = true;
  touch(row, column);
}

// As text() does with a shared string's text, which is made ready and
// stored once for all the cells that show it.
void SheetPass::shared_text(std::int64_t row, std::int64_t column, std::uint32_t index) {
  std::uint64_t& handle = shared_handles_[index];
  if (handle == 0) {
    std::string t = p_.shared_strings[index];
    if (t.size() > kCellTextWidth) t.resize(kCellTextWidth);
    if (p_.ctx.defaults.strip_cell_blanks) zks_strip_blanks(t);
    handle = t.empty() ? kNoText : p_.grid.add_text(t);
  }
  if (handle == kNoText || !p_.grid.holds(row, column)) return;
  p_.grid.put_text_of(row, column, handle);
  cells_stored_ = true;
  touch(row, column);
}

// n characters from `at` (16-bit ones when `wide`), bounded by the body.
std::string SheetPass::chars(Body b, std::size_t at, std::size_t n, bool wide) const {
  std::string out;
  if (at >= b.size()) return out;
  const std::size_t room = b.size() - at;
  if (wide) {
    n = std::min(n, room / 2);
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) out += narrow_xls_char(u16(b, at + 2 * k));
  } else {
    n = std::min(n, room);
    out.assign(reinterpret_cast<const char*>(b.data() + at), n);
  }
  return out;
}

// The TXO body holds only the character count; the text is in the CONTINUE record right behind it.
// That record is consumed here, so run() never meets it.
void SheetPass::txo(Body b) {
  if (b.size() != 18) {
    fault_ = true;
    return;
  }
  std::size_t n = u16(b, 10);
  if (n == 0) return;
  std::uint16_t type = 0;
  Body c;
  if (!next_record(type, c) || type != 0x003C) {
    myperror("Error in XLS file - Missing Excel 97 Text Object continuation record.\n");
    fault_ = true;
    return;
  }
  if (c.empty()) {
    fault_ = true;
    return;
  }
  const bool wide = (c[0] & 1) != 0;
  // For 8-bit text the body must be the option byte plus n characters. If it is not, a message is
  // given and the text becomes whatever follows the option byte. Wide text needs no such step, as
  // chars() bounds it.
  if (!wide && c.size() != n + 1) {
    myperror("Error in XLS file - Bad Excel 97 Text Object continuation record.\n");
    n = c.size() - 1;
  }
  comment_entry e;
  e.comment_text = chars(c, 1, n, wide);
  e.object_id = pending_object_;
  // Cleared so that a later text without an OBJ record of its own cannot claim the same id.
  pending_object_ = -1;
  p_.comments.push_back(std::move(e));
}

void SheetPass::note(Body b) {
  if (ver_34_) return;
  // In BIFF8 the text came earlier, through txo(), and this record only places it: the entry with
  // the same object id gets the row and column. So a NOTE before any text is a fault, while an
  // unknown id is reported and the pass goes on.
  if (ver_97_) {
    if (b.size() < 8) {
      fault_ = true;
      return;
    }
    const std::int64_t row = u16(b, 0), column = u16(b, 2), id = u16(b, 6);
    if (p_.comments.empty()) {
      myperror("Bad Comment Order in Excel 97 file!\n");
      fault_ = true;
      return;
    }
    for (comment_entry& e : p_.comments)
      if (e.object_id == id) {
        e.comment_row = row;
        e.comment_column = column;
        return;
      }
    myperror("Bad Comment in Excel 97 file\nAssociated Drawing object not found!\n");
    return;
  }
  if (b.size() < 6) {
    fault_ = true;
    return;
  }
  const std::int64_t row = u16(b, 0), column = u16(b, 2);
  const std::size_t n = u16(b, 4);
  // Row 0xFFFF with column 0 marks the continuation of a long note, not a cell; that part of the
  // text is dropped.
  if (row == 0xFFFF && column == 0) return;
  if (b.size() != n + 6) {
    fault_ = true;
    return;
  }
  if (n == 0) return;
  comment_entry e;
  e.comment_row = row;
  e.comment_column = column;
  e.comment_text = chars(b, 6, n, false);
  p_.comments.push_back(std::move(e));
}

// Length checks use need(): when it fails, fault_ is set, the case is left by its break and the
// loop ends. The grid is opened only by DIMENSIONS or by the first cell record.
void SheetPass::run() {
  std::uint16_t type = 0;
  Body b;
  const std::uint16_t bof = ver_34_ ? 0x0009 : 0x0809;
  int depth = 0;
  // Row and column take four bytes; then BIFF2 has three attribute bytes and the later versions a
  // two-byte XF index.
  const std::size_t attr = ver_2_ ? 7 : 6;  // where a cell's value begins
  // 1-3. The first record must be the sheet's BOF (BIFF3's 0x0209 too).
  if (!next_record(type, b) || (type != bof && !(ver_34_ && type == 0x0209))) {
    p_.abandoned = true;
    return;
  }
  // 4-8. The records up to EOF.
  while (!fault_ && next_record(type, b)) {
    if (type == bof || (ver_34_ && type == 0x0209)) {
      // A BOF inside the sheet starts an embedded substream, a chart for example, whose records
      // must not be taken for the sheet's cells. Everything is skipped until its EOF brings depth
      // back to 0; only an EOF at depth 0 ends the sheet.
      ++depth;
      continue;
    }
    if (depth > 0) {
      if (type == 0x000A) --depth;
      continue;
    }
    const std::size_t len = b.size();
    auto need = [&](std::size_t minimum) {
      if (len >= minimum) return true;
      fault_ = true;
      return false;
    };
    auto cell_row = [&] { return static_cast<std::int64_t>(u16(b, 0)); };
    auto cell_column = [&] { return static_cast<std::int64_t>(u16(b, 2)); };
    switch (type) {
      case 0x000A:
        return;
      case 0x0000:
      case 0x0200:
        if (!need(ver_97_ ? 12 : 8)) break;
        dimensions(b);
        break;
      case 0x0002:
        if (!need(9) || !ensure_grid()) break;
        number(cell_row(), cell_column(), u16(b, 7));
        break;
      case 0x0003:
      case 0x0203:
        if (!need(ver_2_ ? 15 : 14) || !ensure_grid()) break;
        number(cell_row(), cell_column(), f64(b, attr));
        break;
      case 0x0004:
      case 0x0204: {
        if (!need(8) || !ensure_grid()) break;
        // The text runs to the end of the body whatever its length says.
        const std::size_t stored = ver_2_ ? b[7] : u16(b, 6);
        std::size_t at = 8;
        bool wide = false;
        if (ver_97_) {
          if (!need(9)) break;
          wide = (b[8] & 1) != 0;
          at = 9;
        }
        // Wide text is limited by the stated length as well as by the body. In a body of 19 bytes,
        // 10 follow the option byte, which makes at most 5 characters.
        const std::size_t n = wide ? std::min(stored, (len - at) / 2) : len - at;
        text(cell_row(), cell_column(), chars(b, at, n, wide), stored != 0);
        break;
      }
      case 0x0005:
      case 0x0205:
        if (!need(ver_2_ ? 9 : 8) || !ensure_grid()) break;
        // The second byte tells a boolean (0) from an error code. Errors such as #N/A store
        // nothing, so the cell stays empty.
        if (b[attr + 1] == 0) number(cell_row(), cell_column(), b[attr]);
        break;
      case 0x0006:
      case 0x0206: {
        if (!need(ver_2_ ? 15 : 14) || !ensure_grid()) break;
        formula_row_ = cell_row();
        formula_column_ = cell_column();
        const double v = f64(b, attr);
        // A result that is not a number has 0xFFFF in its top two bytes, which reads as NaN and
        // fails the test. The first byte then tells the kind: 1 is a boolean with its value two
        // bytes on. For a text nothing is stored yet.
        if (std::isfinite(v) && v > zks_missing) number(formula_row_, formula_column_, v);
        else if (b[attr] == 1) number(formula_row_, formula_column_, b[attr + 2] == 1 ? 1.0 : 0.0);
        break;
      }
      case 0x0207: {
        if (!need(2) || !ensure_grid()) break;
        const std::size_t stored = u16(b, 0);
        std::size_t at = 2;
        bool wide = false;
        if (ver_97_) {
          if (!need(3)) break;
          wide = (b[2] & 1) != 0;
          at = 3;
        }
        const std::size_t n = std::min(stored, wide ? (len - at) / 2 : len - at);
        if (formula_row_ >= 0) text(formula_row_, formula_column_, chars(b, at, n, wide), stored != 0);
        // One formula takes one text: a second STRING record without a new formula finds -1 and is
        // ignored.
        formula_row_ = formula_column_ = -1;
        break;
      }
      case 0x007E:
      case 0x027E:
        if (!need(ver_2_ ? 11 : 10) || !ensure_grid()) break;
        number(cell_row(), cell_column(), convert_rk_to_double(u32(b, attr)));
        break;
      case 0x00BD: {
        if (!need(12) || !ensure_grid()) break;
        const std::int64_t row = cell_row(), first = cell_column();
        // The body is row, first column, n groups of six bytes (XF index and RK number) and the
        // last column, so 6n + 6 bytes. A length of 24 gives 3 cells.
        const std::size_t n = len / 6 - 1;
        touch(row, first);
        for (std::size_t k = 0; k < n; ++k)
          number(row, first + static_cast<std::int64_t>(k), convert_rk_to_double(u32(b, 4 + 6 * k + 2)));
        break;
      }
      case 0x00D6: {
        if (!need(8) || !ensure_grid()) break;
        // Formatting runs follow the text here, so the stated length has to bound it, unlike in a
        // LABEL record.
        const std::size_t n = std::min<std::size_t>(u16(b, 6), len - 8);
        text(cell_row(), cell_column(), chars(b, 8, n, false), false);
        break;
      }
      case 0x00FD: {
        if (!need(10) || !ensure_grid()) break;
        const std::uint32_t index = u32(b, 6);
        // An index past the table means that the stream or the table is damaged, so the pass ends.
        // This check is also what keeps shared_text() inside its vectors.
        if (index >= p_.shared_strings.size()) {
          fault_ = true;
          break;
        }
        shared_text(cell_row(), cell_column(), index);
        break;
      }
      case 0x005D:
        // OBJ: the id of a comment's object.
        if (len >= 8 && u16(b, 0) == 0x15 && u16(b, 4) == 0x19) pending_object_ = u16(b, 6);
        break;
      case 0x01B6:
        if (ver_97_) txo(b);
        break;
      case 0x001C:
        note(b);
        break;
      case 0x0013:
      case 0x002F:
        // A password field of two or four zero bytes means no protection and the pass continues.
        // Any other content makes the caller drop the sheet, including cells already stored.
        if (!(len == 2 && u16(b, 0) == 0) && !(len == 4 && u32(b, 0) == 0)) {
          p_.abandoned = true;
          return;
        }
        break;
      default:
        // Unknown types are skipped, but one this high is taken as a sign that the cursor no
        // longer stands on a record header.
        if (type >= 0x7FFF) fault_ = true;
        break;
    }
  }
}

}  // namespace

// Damage inside records ends this call normally. Only the size and range tests behind a DIMENSIONS
// record throw.
void read_xls_sheet_records(xls_sheet_pass& pass) {
  SheetPass(pass).run();
}

}  // namespace kavrel::datafiles
