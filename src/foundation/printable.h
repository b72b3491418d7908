// Text from files shown in messages (see printable).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace kv {

// Text from a file as it may be shown on a screen or in a listing: control
// bytes other than tab, and DEL, appear as \xHH, so that damaged or binary
// input cannot drive the terminal; at most max characters of the text are
// shown, a cut text ending in "...".
inline std::string printable(std::string_view s, size_t max = 200) {
  static const char hex[] = "0123456789ABCDEF";
  std::string r;
  const size_t n = std::min(s.size(), max);
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != 0x09) || c == 0x7F) {
      r += "\\x";
      r += hex[c >> 4];
      r += hex[c & 15];
    } else {
      r += static_cast<char>(c);
    }
  }
  if (n < s.size()) r += "...";
  return r;
}

}  // namespace kv
