// Paradox tables (".db") read into a new vector sheet: one column per field
// of a type the sheet can hold, one row per record, the records taken from
// the chain of data blocks.
//
// Before: a load context.  Leaves: the sheet in the result, or a failure
// naming the file.  A record size of 0, a field longer than the record and
// a numeric field shorter than the value its type decodes are refused; the block chain is followed with a record of the blocks
// seen, so a chain that returns to a block, or points past the file, ends
// the reading there with a message and keeps the rows read.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "datafiles/core/reader.h"

namespace kavrel::datafiles {

struct LoadContext;

ReadResult read_pdx_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx);

// A packed-decimal field of 17 bytes as a double: byte 0 the sign (0x40 to
// 0x7F negative, whose digit bytes are stored inverted; they are inverted
// back in `field`) and in its low six bits the decimal places; 32 digits
// in bytes 1-16.  `fallback` for the empty value (all zero) or digits that
// do not read as a number.
double pdx_convert_bcd(unsigned char field[17], double fallback);

}  // namespace kavrel::datafiles
