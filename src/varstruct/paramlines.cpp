// Letter tables, free-form items and the data-line reader of the parameter
// files (see paramlines.h).  Keeps no state.
#include "varstruct/paramlines.h"

#include <charconv>

#include "foundation/text.h"
#include "foundation/units.h"

namespace paramlines {

char type_letter(int32_t t) {
  return t >= 1 && t <= static_cast<int32_t>(kTypeLetters.size()) ? kTypeLetters[static_cast<size_t>(t - 1)]
                                                                  : '?';
}

char code_letter(int32_t c) {
  // C++ remainders keep the sign, so 10 is added before the second modulo to keep the index from
  // going negative; 14 gives 4, the letter F.
  const int32_t d = ((c % 10) + 10) % 10;
  return d < static_cast<int32_t>(kCodeLetters.size()) ? kCodeLetters[static_cast<size_t>(d)] : ' ';
}

int32_t letter_code(char c) {
  const size_t p = kCodeLetters.find(c);
  // The letter "a" sits at position 0, so it returns 0 just as an unknown letter does.
  return p == std::string_view::npos || p == 0 ? 0 : static_cast<int32_t>(p);
}

std::vector<std::string> free_items(std::string_view line) {
  std::vector<std::string> items;
  size_t p = 0;
  const size_t n = line.size();
  while (p < n) {
    while (p < n && (line[p] == ' ' || line[p] == ',')) ++p;
    if (p >= n) break;
    if (line[p] == '"') {
      const size_t q = line.find('"', p + 1);
      // An unclosed quote takes the rest of the line as its item; p then passes n and the loop
      // ends.
      const size_t end = q == std::string_view::npos ? n : q;
      items.emplace_back(line.substr(p + 1, end - p - 1));
      p = end + 1;
    } else {
      size_t q = p;
      while (q < n && line[q] != ' ' && line[q] != ',') ++q;
      // Runs of separators make no empty items: "a,,b" gives two, while a quoted "" does give an
      // empty one.
      items.emplace_back(line.substr(p, q - p));
      p = q;
    }
  }
  return items;
}

int next_data_line(int u, std::string& line) {
  for (;;) {
    const int st = kv::units::read_line(u, line);
    if (st != 0) return st;
    for (char& c : line)
      if (c == '\t') c = ',';
    const std::string_view t = kv::trim(line);
    // The empty test comes first so that line[0] exists; a "#" after leading blanks does not skip
    // the line.
    if (t.empty() || line[0] == '#') continue;
    return 0;
  }
}

bool int_item(std::string_view s, int32_t& v) {
  s = kv::trim(s);
  // from_chars accepts a minus sign but no plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // "12x" fails here with v already set to 12, so use v only on true.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace paramlines
