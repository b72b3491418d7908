// Minitab worksheets: the worksheet file of releases 10 and 11 and the
// "Worksheet" stream of releases 12 to 14 (found in a compound document by
// cfb.h), read into a new sheet.
//
// Both forms are parsed from memory.  Before: the file's or the stream's
// bytes.  Leaves: the sheet, one column per column record with values
// (variates, texts, and factors for names ending in '!'), or a failure
// naming the file.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "datafiles/core/reader.h"

namespace kavrel::datafiles {

struct LoadContext;

// Type code 7: the worksheet file of releases 10 and 11.
ReadResult read_mtw_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx);

// The "Worksheet" stream of a release 12-14 compound document; messages
// name `compound_file`.
ReadResult read_mtw_worksheet_stream(std::span<const std::byte> stream, std::string_view compound_file,
                                     LoadContext& ctx);

// Undoes the numeric packing of a name or text: release 10 and earlier
// store four characters in a 32-bit word as base-100 digits plus 32,
// release 11 stores them as the single widened to a double.  Returns the
// text unchanged when it does not look packed.
std::string zks_mtw_convert_text(std::string_view bytes, int release);

}  // namespace kavrel::datafiles
