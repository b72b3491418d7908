// A command script written into a text for the tests: every block the
// output buffer writes out is kept, and the text they make together.
#pragma once

#include <string>
#include <vector>

#include "datafiles/core/dmx/script.h"

namespace kavrel::datafiles::testing {

struct CapturedScript {
  std::string text;
  std::vector<std::string> blocks;
  dmx_output out;
  explicit CapturedScript(LoadContext& ctx)
      : out(ctx, [this](std::string_view block) {
          blocks.emplace_back(block);
          text += block;
        }) {}
};

// The lines of a text (a last line without its line end included).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t nl = text.find('\n', from);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

}  // namespace kavrel::datafiles::testing
