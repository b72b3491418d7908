// Helpers of the data-file library's tests: the message sink captured into
// a text, a load whose messages are captured, and environment variables set
// for one test and restored after.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "datafiles/core/loadcontext.h"
#include "datafiles/core/messages.h"

namespace kavrel::datafiles::testing {

// Everything the library writes while this lives.
class CapturedMessages {
 public:
  CapturedMessages() {
    previous_ = set_message_sink([this](std::string_view text) { text_ += text; });
  }
  ~CapturedMessages() { set_message_sink(std::move(previous_)); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  MessageSink previous_;
};

// A load context, with its library state, whose messages are kept in
// `messages`.
struct CapturedLoad {
  LibraryState state;
  LoadContext ctx{state};
  std::string messages;
  CapturedLoad() {
    ctx.messages = [this](std::string_view text) { messages += text; };
  }
  CapturedLoad(const CapturedLoad&) = delete;
  CapturedLoad& operator=(const CapturedLoad&) = delete;
};

// Sets (or, with nullopt, unsets) a variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kavrel::datafiles::testing
