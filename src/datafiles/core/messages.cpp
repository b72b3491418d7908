// Messages of the data-file library: the sink and the one-argument
// formatters.
//
// The sink starts as standard error; tests and the load call replace it.
// The formatters check the format's single conversion before handing it to
// vsnprintf, size the result exactly (no fixed buffer to overrun), and
// format under the "C" locale whatever locale the process has set.
#include "datafiles/core/messages.h"

#include <cstdio>
#include <string>
#include <utility>

#include "datafiles/core/cformat.h"

namespace kavrel::datafiles {
namespace {

MessageSink& current_sink() {
  static MessageSink sink;
  return sink;
}

void write_to_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The conversion a formatter accepts for its argument.
enum class Argument { text, integer, real };

// Finds the format's only conversion and checks that it suits the argument;
// returns the conversion's position and length, or npos when the format
// holds none, more than one, a '*' width, or one of another kind.
std::pair<std::size_t, std::size_t> single_conversion(std::string_view format, Argument kind) {
  constexpr auto none = std::pair{std::string_view::npos, std::size_t{0}};
  std::pair<std::size_t, std::size_t> found = none;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    if (found.first != std::string_view::npos) return none;  // a second conversion
    std::size_t j = i + 1;
    while (j < format.size() && std::string_view("-+ #0'").find(format[j]) != std::string_view::npos) ++j;
    while (j < format.size() && ((format[j] >= '0' && format[j] <= '9') || format[j] == '.')) ++j;
    std::size_t length_start = j;
    while (j < format.size() && std::string_view("hlLqjzt").find(format[j]) != std::string_view::npos) ++j;
    if (j >= format.size()) return none;
    const bool lengthless = (j == length_start);
    const char c = format[j];
    bool suits = false;
    switch (kind) {
      case Argument::text: suits = (c == 's' && lengthless); break;
      case Argument::integer: suits = std::string_view("diouxXc").find(c) != std::string_view::npos; break;
      case Argument::real: suits = std::string_view("fFeEgGaA").find(c) != std::string_view::npos; break;
    }
    if (!suits) return none;
    found = {i, j + 1 - i};
    i = j;
  }
  return found;
}

// The format with its conversion's length letters replaced by `length`, so
// that the argument can be passed in one known type.
std::string with_length(std::string_view format, std::pair<std::size_t, std::size_t> conv,
                        std::string_view length) {
  std::string conversion(format.substr(conv.first, conv.second));
  const char c = conversion.back();
  conversion.pop_back();
  while (!conversion.empty() && std::string_view("hlLqjzt").find(conversion.back()) != std::string_view::npos)
    conversion.pop_back();
  conversion += length;
  conversion += c;
  std::string out(format.substr(0, conv.first));
  out += conversion;
  out += format.substr(conv.first + conv.second);
  return out;
}

}  // namespace

MessageSink set_message_sink(MessageSink sink) {
  return std::exchange(current_sink(), std::move(sink));
}

void myperror(std::string_view text) {
  if (current_sink()) {
    current_sink()(text);
  } else {
    write_to_stderr(text);
  }
}

void myperror(const char* text) {
  if (text) myperror(std::string_view(text));
}

void sperror(const char* format, const char* text) {
  if (!format || !text) return;
  const auto conv = single_conversion(format, Argument::text);
  if (conv.first == std::string_view::npos) {
    myperror(format);
    return;
  }
  myperror(c_format(format, text));
}

void sperrori(const char* format, std::int64_t value) {
  if (!format) return;
  const auto conv = single_conversion(format, Argument::integer);
  if (conv.first == std::string_view::npos) {
    myperror(format);
    return;
  }
  // %c takes an int; every other integer conversion gets the full value.
  if (std::string_view(format).substr(conv.first, conv.second).back() == 'c') {
    myperror(c_format(with_length(format, conv, "").c_str(), static_cast<int>(value)));
  } else {
    myperror(c_format(with_length(format, conv, "ll").c_str(), static_cast<long long>(value)));
  }
}

void sperrord(const char* format, double value) {
  if (!format) return;
  const auto conv = single_conversion(format, Argument::real);
  if (conv.first == std::string_view::npos) {
    myperror(format);
    return;
  }
  myperror(c_format(with_length(format, conv, "").c_str(), value));
}

}  // namespace kavrel::datafiles
