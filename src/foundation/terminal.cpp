// The terminal: replies typed in ask mode and at prompts, read as stream 5
// of the stream table (standard input, or a text set for a test).
#include "foundation/terminal.h"

#include "foundation/units.h"

namespace kv {

std::optional<std::string> terminal_reply() {
  units::flush(units::kScreen);  // the prompt must be seen before we wait
  std::string line;
  if (units::read_line(units::kTerminal, line) != 0) return std::nullopt;
  return line;
}

}  // namespace kv
