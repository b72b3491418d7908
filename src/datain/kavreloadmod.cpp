// The data-file load call as the program calls it, through the stream table.
#include "datain/kavreloadmod.h"

#include <string>

#include "datafiles/formats/load.h"
#include "foundation/units.h"

namespace kavreloadmod {
namespace {

// Counts back over blanks alone, so a trailing tab stays; a text that is all blanks gives an empty
// string.
std::string trimmed(std::string_view text) {
  std::size_t n = text.size();
  while (n > 0 && text[n - 1] == ' ') --n;
  return std::string(text.substr(0, n));
}

// Lines of the warnings file longer than this are cut.
constexpr std::size_t kWarningLine = 255;

}  // namespace

int kavreloader(std::string_view input, std::string_view output, std::string_view sheet, std::string_view range) {
  // The copies are named locals because the c_str() pointers handed to the load must stay valid
  // until it returns, and a string_view need not end in a zero byte.
  const std::string in = trimmed(input), out = trimmed(output), name = trimmed(sheet), cells = trimmed(range);
  return kavreload(in.c_str(), out.c_str(), name.c_str(), cells.c_str());
}

void kavreloadwarnings(int unit) {
  const std::string path = kavrel::datafiles::kavreload_warnings_file();
  if (path.empty() || !kv::units::exists(path)) return;
  kv::units::OpenOptions opts;
  opts.status = kv::units::Status::old;
  opts.readonly = true;
  // A failed open returns before the close below, so the file is not deleted and its warnings are
  // not copied.
  if (kv::units::open(kv::units::kReloadWarnings, path, opts) != 0) return;
  std::string line;
  bool more = false;
  while (kv::units::read_piece(kv::units::kReloadWarnings, line, kWarningLine, false, more) == 0)
    kv::units::write_line(unit, trimmed(line));
  // Passing true deletes the file, so its warnings are not copied a second time.
  kv::units::close(kv::units::kReloadWarnings, true);
}

void kavreloaderror(int status) {
  if (const char* message = kavrel::datafiles::kavreload_message(status))
    kv::units::write_line(kv::units::kScreen, message);
}

}  // namespace kavreloadmod
