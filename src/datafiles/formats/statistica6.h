// Statistica datasets of the newer layout, plain (type code 36) or as the
// "Contents" stream of a compound document (found by cfb.h), read into a
// new sheet: variates, text columns, a "Case_ID" column for case names,
// long names as column descriptions, and factors where value labels exist.
//
// Parsed from memory.  Before: the file's or the stream's bytes.  Leaves:
// the sheet, or a failure naming the file.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "datafiles/core/reader.h"

namespace kavrel::datafiles {

struct LoadContext;

ReadResult read_statistica6_into_sheet(std::span<const std::byte> bytes, std::string_view file_name,
                                       LoadContext& ctx);

// The "Contents" stream of a compound document; messages name
// `compound_file`.
ReadResult read_statistica6_contents_stream(std::span<const std::byte> stream, std::string_view compound_file,
                                            LoadContext& ctx);

}  // namespace kavrel::datafiles
