// The Excel reader: one worksheet, or one named range of a worksheet, of an
// Excel file (a BIFF5 or BIFF8 workbook inside a compound document, or a
// plain BIFF2, BIFF3 or BIFF4 worksheet file) into a new sheet.
//
// Two passes over the stream: the workbook globals (sheets, named ranges,
// shared strings, the date base), then the sheet pass over the chosen
// sheet's records into the cell store (cellstore.h), which becomes the
// sheet.  Every record body is read whole (at most 8,224 bytes in every
// version) before a field of it is used, and every field is bounded by what
// is left of its record, so a damaged file fails with a message naming it
// or keeps the cells read before the damage.
//
// Before: the load's options in the context (worksheet_name, cell_range,
// the /w /l /d switches, the defaults).  Leaves: the sheet, the name chosen
// in worksheet_used, the source line in zks_source; or no sheet (a
// protected workbook, no sheet matching the request); or a failure; or the
// listing of the names asked for by /w.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datafiles/core/reader.h"
#include "datafiles/formats/cellstore.h"

namespace kavrel::datafiles {

struct LoadContext;
struct XlsStream;
class BiffCursor;

// The reader of file type 5 (the streams of other programs found in a
// compound document go to their readers).
ReadResult read_xls_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx);

// An RK number: a 30-bit integer or the upper 30 bits of a double, divided
// by 100 when bit 0 is set.
double convert_rk_to_double(std::uint32_t rk);

// Parses a cell-range text such as B2:D10, B2..D10, "B2 D10", C5, A:C or
// 5:10 into the store's rectangle (parts not given keep what they hold).
void parse_cell_range(std::string_view text, spread_store& store);

// ---- Shared by the two passes --------------------------------------------------------

// Longest record body in every BIFF version.
inline constexpr std::size_t kMaxBiffRecord = 8224;

// A fault of the file that ends the read with a message (the message text
// is the library's own; the reader puts the file's name before it).
struct XlsStop {
  std::string text;
};

// What the sheet pass works with and leaves.
struct xls_sheet_pass {
  const XlsStream& stream;
  BiffCursor& in;
  LoadContext& ctx;
  const std::vector<std::string>& shared_strings;
  // Results.
  CellGrid grid;
  cell_extent extent;
  std::vector<comment_entry> comments;
  bool abandoned = false;  // password or no BOF: nothing read, no sheet
};

// Reads the sheet's records from the cursor's position (its BOF record).
// Throws XlsStop for a DIMENSIONS record that cannot be a grid.
void read_xls_sheet_records(xls_sheet_pass& pass);

// A 16-bit character as the library keeps it: its low byte, control
// characters as blanks, bytes from 128 on as '_'.
char narrow_xls_char(std::uint16_t ch);

}  // namespace kavrel::datafiles
