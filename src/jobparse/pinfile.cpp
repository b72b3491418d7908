// The ZIRADORE section: the .pin file named on the line, or written from the
// lines that follow it.
#include "jobparse/pinfile.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/messages.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"

namespace {

namespace units = kv::units;
auto& line = alphacommon::line;

// A record of the section is blank when it holds nothing but blanks (and the
// carriage return of a file with two-character line ends).
std::string_view trimmed_record(std::string_view rec) {
  size_t n = rec.size();
  while (n > 0 && (rec[n - 1] == ' ' || rec[n - 1] == '\r')) --n;
  return rec.substr(0, n);
}

// The name written after the keyword, or "" when none follows it.
std::string name_after_keyword(int32_t k) {
  if (kv::trim(line.sub(k, k + 20)).empty()) return {};
  int32_t p = k;
  while (p <= line.size() && line[p] == ' ') ++p;
  const char c = line[p];
  const std::string_view rest = line.view().substr(static_cast<size_t>(p));
  if (c == '"' || c == '\'') {
    const size_t q = rest.find(c);
    return std::string(q == std::string_view::npos ? kv::rtrim(rest) : rest.substr(0, q));
  }
  if (c == '!') return std::string(alphacommon::ylabel.trimmed());
  const std::string_view from(line.view().substr(static_cast<size_t>(p - 1)));
  return std::string(from.substr(0, std::min(from.find(' '), from.size())));
}

}  // namespace

int32_t defpinfile(int32_t& stream) {
  // 1. A "!" from position 3 on asks for the section to be copied.
  const bool define = line.view().find('!', 2) != std::string_view::npos;
  const int32_t k = std::max(line.index(" "), 1);

  // 2-3. The file's name.
  std::string name = name_after_keyword(k);
  bool copy = define;
  if (name.empty()) {
    if (!define) zkverror("Assuming ZIRADORE !DEFINE; ZIRADORE commands follow.", errlev::kNotice);
    name = std::string(alphacommon::basename.trimmed()) + " ";
    if (const size_t ext = name.rfind(".kv "); ext != std::string::npos)
      name.replace(ext, 4, ".pin ");
    name = std::string(kv::rtrim(name));
    copy = true;
  }

  // 4. The extension.
  alphacommon::pinfile = name;
  const std::string_view padded = alphacommon::pinfile.view();
  if (padded.find(".pin ") == std::string_view::npos &&
      padded.find(".PIN ") == std::string_view::npos)
    alphacommon::pinfile = std::string(alphacommon::pinfile.trimmed()) + ".pin";
  const std::string path(alphacommon::pinfile.trimmed());

  // 5. Copy the section, whole records up to a blank one, into the file.
  if (copy) {
    units::OpenOptions opts;
    opts.atomic = true;
    if (units::open(units::kTsv, path, opts) != 0) return 1;
    std::string rec;
    while (gtline_read_record(stream, rec) == 0) {
      const std::string_view text = trimmed_record(rec);
      if (text.empty()) break;
      units::write_line(units::kTsv, text);
    }
    units::close(units::kTsv);
    return 0;
  }

  // 6. A named file must exist.
  if (!units::exists(path)) {
    units::write_line(units::kListing, " Warning: File " + path + " was not found.");
    alphacommon::pinfile.clear();
  }
  return 0;
}
