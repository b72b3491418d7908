// The .dms sheet file writer: one sheet with its typed columns, factor
// levels and labels, display settings, row restriction and, in version 3,
// its description and stored minima and maxima, as 8-byte fields.
//
// Every field is written little-endian whatever the machine: integers as
// 8-byte signed numbers, reals as IEEE doubles, texts as an integer length
// and that many bytes.  The writer takes its version (1-3) and whether
// empty columns are kept from the load context, marks the sheet's empty
// rows and columns, and stores its normalisations of column settings back
// into the sheet.  It writes to the path it is given; the load chooses a
// temporary name and renames it when the load succeeds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

struct LoadContext;

// The magic numbers of the versions.
inline constexpr std::int64_t kDmsMagicVersion1 = 53315331;
inline constexpr std::int64_t kDmsMagicVersion2 = 53325332;
inline constexpr std::int64_t kDmsMagicVersion3 = 54415441;
// The record type of the row restriction, written after the columns.
inline constexpr std::int64_t kDmsRestrictionRecord = 21;
// Flags of a version-3 header: a description block follows the columns,
// and a minimum/maximum block.
inline constexpr std::int64_t kDmsHasDescription = 8;
inline constexpr std::int64_t kDmsHasMinMax = 1024;

// Writes the sheet; 1 when every field was written and the file closed
// cleanly, else 0.  0 without creating a file for a null sheet or when no
// column would be written.
int save_sheet(sheet* s, const std::string& path, LoadContext& ctx);
// The same into the stream `open` gives (it is called only when there is
// something to write; a null stream fails); the stream is flushed and left
// open for its owner, who closes it (and renames a temporary file).
int save_sheet(sheet* s, const std::function<std::FILE*()>& open, LoadContext& ctx);

// The description block: total length, then (when above 0) the number of
// lines and each line as a text.  1 when every field was written.
int zks_save_spread_description(const sheet& s, std::FILE* file);

// The number of minimum/maximum entries the sheet's block holds.
std::int64_t zks_count_minmax(const sheet& s);
// The minimum/maximum block of `count` entries; 1 when they were all
// written (or count <= 0), else 0.
int zks_save_minmax(const sheet& s, std::int64_t count, std::FILE* file);

}  // namespace kavrel::datafiles
