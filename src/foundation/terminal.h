// The terminal, read in ask mode and at prompts.  A reply that cannot come
// (end of input) is reported as such; callers stop with a message then, and
// never ask again.
#pragma once

#include <optional>
#include <string>

namespace kv {

// One line typed at the terminal, without its newline; nullopt at end of input.
std::optional<std::string> terminal_reply();

}  // namespace kv
