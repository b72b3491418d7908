// The load's opener of a two-file format's second file (see companion.h).
#include "datafiles/formats/companion.h"

#include <filesystem>
#include <system_error>

#include "datafiles/core/bytes.h"
#include "datafiles/core/loadcontext.h"

namespace kavrel::datafiles {

CompanionOpener companion_from_disk(const LoadContext& ctx) {
  const std::uint64_t cap = ctx.file_size_limit;
  return [cap](const std::string& path) -> std::optional<std::vector<std::byte>> {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return read_whole_file(path, cap);
  };
}

}  // namespace kavrel::datafiles
