// Maps in the MapInfo interchange format read into a new vector sheet: the
// .MIF file (header and graphic objects) and its .MID file (one line of
// attribute values per object) beside it.
//
// The sheet has one row per vertex of every object: the geometry columns
// the objects need (Feature, REC, PART, PNT, X, Y), then TextLabel,
// ArcAngle and RectRound when such objects occur, then the attribute
// columns, each object's values repeated on its rows.  Feature, REC, PART
// and PNT become factors; Feature is labelled with the object kinds.
//
// Before: a load context.  The .MID file comes through a CompanionOpener
// (companion.h).  Leaves: the sheet in the result, or a failure naming the
// file.  Every store of the read grows with what is read, never from counts
// the file declares.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "datafiles/core/reader.h"
#include "datafiles/formats/companion.h"

namespace kavrel::datafiles {

struct LoadContext;

// The reader of the load's table: the .MID file from the disk.
ReadResult read_mapinfo_file(std::span<const std::byte> mif, std::string_view file_name, LoadContext& ctx);
// The same with the .MID file from `companion`.
ReadResult read_mapinfo_file(std::span<const std::byte> mif, std::string_view file_name,
                             const CompanionOpener& companion, LoadContext& ctx);

// A text read line by line as the standard line reader reads a file.
struct text_lines {
  std::string_view text;
  std::size_t pos = 0;
};

// The next line that is not empty, read in pieces of at most size - 1
// characters: at most one line feed is taken off its end, then at most one
// carriage return, then at most one more line feed; a piece left empty is
// passed over.  `line` gets the text (up to a NUL byte, as a C text ends);
// returns its length, or 0 at the end of the text.  A line of blanks is not
// empty.
std::size_t mgetline(std::string& line, std::size_t size, text_lines& file);

}  // namespace kavrel::datafiles
