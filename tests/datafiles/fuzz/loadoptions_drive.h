// Drives the option parser of the load call with fuzzed texts, for the
// fuzzing harness and for the test that replays its seeds and the inputs it
// found.
//
// The bytes up to the first NUL are the input text, the rest the output
// text.  Each side is parsed into a fresh load context.  An accepted text
// must leave a path without trailing blanks, switches within their ranges,
// and a path that, given again with the same options, parses the same;
// a refused one must say why.  Anything else throws std::logic_error, which
// the harness lets escape so the fuzzer reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "datafiles/core/loadcontext.h"
#include "datafiles/core/loadoptions.h"
#include "datafiles/core/messages.h"

namespace kavrel::datafiles::fuzz {

inline void drive_load_options(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = bytes.find('\0');
  const std::string input = bytes.substr(0, nul);
  const std::string output = nul == std::string::npos ? std::string() : bytes.substr(nul + 1);
  MessageSink previous = set_message_sink([](std::string_view) {});
  auto fail = [&](const std::string& what) {
    set_message_sink(std::move(previous));
    throw std::logic_error("load options: " + what);
  };
  for (const bool output_side : {false, true}) {
    const std::string& text = output_side ? output : input;
    LibraryState state;
    LoadContext ctx(state);
    ctx.messages = [](std::string_view) {};
    LoadOptions o;
    std::string error;
    const bool ok = output_side ? parse_output_text(text, ctx, o, error) : parse_input_text(text, ctx, o, error);
    if (!ok) {
      if (error.empty()) fail("a refusal without a message");
      continue;
    }
    const std::string& path = output_side ? o.output_path : o.input_path;
    if (!path.empty() && path.back() == ' ') fail("a path ending in a blank");
    if (ctx.zks_txt_to_num_mode < 0 || ctx.zks_txt_to_num_mode > 4) fail("text-to-number mode");
    if (ctx.zks_version < 1 || ctx.zks_version > 3) fail("version");
    if (o.first_column < 0 || o.last_column < 0) fail("column range");
    if (ctx.library.zks_instat_nmv < 0 || ctx.library.zks_instat_nmv > 3) fail("missing codes");
    (void)output_type_of(path, o.rdata_text);
    // The path alone is read back as the same path.
    if (!path.empty()) {
      const SplitText again = split_options(path, output_side);
      if (again.path != path || !again.options.empty()) fail("the path does not read back as itself");
    }
  }
  set_message_sink(std::move(previous));
}

}  // namespace kavrel::datafiles::fuzz
