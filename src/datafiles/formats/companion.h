// The second file of a two-file format (the attribute lines of a map, the
// records of a data set described by a header file), reached through one
// small interface so that a reader never opens files of its own.
//
// The load passes the opener that reads the named file beside the input
// from the disk (under the load's size limit); tests and fuzz harnesses
// pass one that hands out bytes they hold.  Nothing needs to run before;
// an opener keeps no state of the reader's.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::datafiles {

struct LoadContext;

// The bytes of the file at `path` (the reader builds the path from the
// input's), or nullopt when there is no such file.  A file that exists but
// cannot be read throws FormatError naming it.
using CompanionOpener = std::function<std::optional<std::vector<std::byte>>(const std::string& path)>;

// The opener of the load: the file at that path on the disk, read whole
// under ctx.file_size_limit; nullopt when no regular file has that name
// (letter case counts, as the file system tells it).
CompanionOpener companion_from_disk(const LoadContext& ctx);

}  // namespace kavrel::datafiles
