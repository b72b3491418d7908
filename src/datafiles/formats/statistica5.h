// Statistica datasets of the older layout (versions 5, 7 and 8; type code
// 35) read into a new sheet: one variate per variable, a "Case_ID" column
// when the cases carry names, long names as column descriptions, and
// factors with labels for variables with value labels.
//
// Parsed from memory.  Before: the file's bytes.  Leaves: the sheet, or a
// failure naming the file.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "datafiles/core/reader.h"

namespace kavrel::datafiles {

struct LoadContext;

ReadResult read_statistica5_into_sheet(std::span<const std::byte> bytes, std::string_view file_name,
                                       LoadContext& ctx);

}  // namespace kavrel::datafiles
