// Systat data files read into a new vector sheet: one column per variable
// (a variate, or a text column for a name holding "$"), one row per data
// record, with variable labels from the property block of the comments.
//
// The file is a sequence of framed blocks: a length byte L, L bytes and a
// trailing length byte; a length byte of 0x81 marks a full block of 128
// bytes continued by the next block of the same record.  Every block, full
// or last, carries its trailing byte, so a full block takes 130 bytes of
// the file and a last block of L bytes L + 2.
//
// Before: a load context.  Leaves: the sheet in the result, or a failure
// naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "datafiles/core/reader.h"

namespace kavrel::datafiles {

class ByteReader;
struct LoadContext;

ReadResult read_systat_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx);

// The number of data records from `start` on: the bytes the first record's
// blocks take in the file (until their data reach `record_length`) divide
// the rest of the file, rounding down; 0 when a length byte cannot be read
// or the rest is shorter than one record.  The cursor is left at `start`.
std::int64_t get_records(ByteReader& in, std::size_t record_length, std::size_t start);

}  // namespace kavrel::datafiles
