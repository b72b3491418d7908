// Instat worksheets: the reader, which turns the worksheet's non-empty
// column slots into sheet columns and keeps everything else the file holds
// (title, missing codes, texts, label sets, constants) in the Instat extras
// block of the process's LibraryState; and the writer, which writes a sheet
// in the same layout.
//
// Every number of the file takes 5 bytes: an integer form (b4 = 0, b0..b3 a
// 32-bit integer) and a real form (b4 the exponent with bias 127, b0..b3
// the mantissa with its sign in the top bit of b3).  Counts of up to 50,175
// are held in two characters, texts end in a carriage return.
//
// The reader checks the header integers against the file before it uses
// them: an area or string that lies beyond the end, a negative count, more
// than three missing codes or a column longer than its area make it fail
// with a message naming the file.  The block in LibraryState is replaced
// only by a read that succeeds, so a damaged file never leaves counts that
// do not match what is stored.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datafiles/core/instat_extras.h"
#include "datafiles/core/reader.h"
#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

struct LoadContext;
class ByteReader;

// ---- The 5-byte number, the 2-character count, text lines --------------------

// The value of a 5-byte number in either form.
double instat_number(const std::uint8_t b[5]);
// The header integer of 5 bytes: b0..b3 whatever b4 holds.
std::int32_t instat_header_integer(const std::uint8_t b[5]);
// The 5 bytes of a value: missing (zks_is_missing) as `first_code`, then
// magnitudes capped at 1e35; whole numbers of 32 bits in the integer form,
// the rest in the real form (magnitudes below 2^-127 as 0).
std::array<std::uint8_t, 5> double_to_5bytes(double value, double first_code);
std::array<std::uint8_t, 5> long_to_5bytes(std::int32_t value);
// A text line: characters until a carriage return or until limit + 2 are
// taken; the text before the carriage return, else its first `limit`
// characters.  Runs past the end throw FormatError.
std::string get_uns_string(ByteReader& in, std::int64_t limit);

// ---- Reader and writer ------------------------------------------------------------

ReadResult read_instat_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx);

// Writes the sheet (its text columns may become factors, unfit factors
// variates, as the format needs) through a temporary file renamed onto
// `path`; 1 when the whole file was written, else 0 with nothing at `path`
// changed.  Leaves the description of the file written in the extras block,
// with `node` cleared.
int write_sheet_as_instat(sheet* s, const std::string& path, LoadContext& ctx);

}  // namespace kavrel::datafiles
