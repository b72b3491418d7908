// Level number of a level label: the label is found in the factor's level
// list (alphanumeric labels may be abbreviated; the first level in list
// order wins), then taken through the list's sort map when it has one.
#include "jobparse/levnum.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/reord.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/units.h"
#include "jobparse/readers.h"

namespace {

namespace units = kv::units;

// The text from its start to four characters past pos, as the messages show it.
std::string context(const char* text, int32_t pos, int32_t textlen) {
  int32_t n = pos + 4;
  if (n > textlen) n = textlen;
  if (n < 0) n = 0;
  return " " + std::string(text, static_cast<size_t>(n)) + " ...";
}

int32_t only_numbers(const char* text, int32_t pos, int32_t textlen) {
  units::write_line(units::kListing, "Error in list at position" + kv::ffmt::I(pos, 4) +
                                         " (Only numbers are allowed!)");
  units::write_line(units::kListing, context(text, pos, textlen));
  return -1;
}

int32_t not_a_level(const char* text, int32_t pos, int32_t textlen, std::string_view label,
                    int32_t factor) {
  units::write_line(units::kListing, "Error in list: " + std::string(label) +
                                         " is not recognised as a level of " +
                                         std::string(alphacommon::factor(factor).trimmed()));
  units::write_line(units::kListing, context(text, pos, textlen));
  return -1;
}

// Level list of a factor: the list of its record column (0: none).  Codes
// -1 to -999 of a column (identifiers, dates) carry no list.
int32_t level_list(int32_t factor) {
  const int32_t col = facode::inter(3, factor) + 1;
  if (col < 1 || col > static_cast<int32_t>(facode::trbase.size())) return 0;
  const int32_t code = facode::trbase(col);
  const int32_t list = code > 0 ? code % 1000 : (code <= -1000 ? (-code) % 1000 : 0);
  return list <= reord::nfll ? list : 0;
}

// The integer label of a slot (a free or missing slot reads as -29283745).
int32_t int_label(const levlabels::IntLabels& il, int64_t slot) {
  return (slot >= 1 && slot <= il.size()) ? il(slot) : -29283745;
}

// Entry k of a sort map: the low word of 64-bit word (map + k).
int64_t sort_entry(const levlabels::IntLabels& il, int64_t map, int64_t k) {
  const int64_t w = 2 * (map + k) - 1;
  return (w >= 1 && w <= il.size()) ? il(w) : -1;
}

bool parse_integer(std::string_view s, int64_t& v) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    if (v > 4000000000LL) return false;
  }
  if (neg) v = -v;
  return true;
}

}  // namespace

int32_t levnum(char* text, int32_t& pos, int32_t factor, levlabels::IntLabels intlabels,
               levlabels::TextLabels alphalabels, int32_t textlen) {
  auto ch = [&](int32_t i) { return (i >= 1 && i <= textlen) ? text[i - 1] : ' '; };

  // 1. After a blank, a level number written as digits is the level itself.
  if (ch(pos) == ' ') {
    while (pos <= textlen && (ch(pos) == ' ' || ch(pos) == ',')) {
      if (ch(pos) == ',') text[pos - 1] = ' ';
      ++pos;
    }
    if (ch(pos) >= '1' && ch(pos) <= '9') {
      int32_t ival = 0;
      double rval = 0.0;
      inintr(text, textlen, pos, ival, rval);
      if (ch(pos) < '0' || ch(pos) > '9') --pos;  // onto the last digit
      return ival;
    }
  }

  // 2. A label needs a factor with levels.
  if (factor < 1 || factor > facode::nfact || facode::inter(1, factor) == -8)
    return only_numbers(text, pos, textlen);

  // 3. The label: up to the next blank, or between quotes; a final ")" is
  // not part of it.
  int32_t blank = pos;
  while (blank <= textlen && ch(blank) != ' ') ++blank;
  int32_t ls = pos;
  int32_t le = blank - 1;
  const char q = ch(pos);
  if (q == '\'' || q == '"') {
    ls = pos + 1;
    for (int32_t i = pos + 1; i < blank; ++i) {
      if (ch(i) == q) {
        le = i - 1;
        text[i - 1] = ' ';
        break;
      }
    }
  }
  if (le >= ls && ch(le) == ')') --le;
  const std::string label =
      le >= ls ? std::string(text + (ls - 1), static_cast<size_t>(le - ls + 1)) : "";

  // 4. The label among the levels of the factor's list.
  const int32_t list = level_list(factor);
  if (list == 0 || label.empty()) return not_a_level(text, pos, textlen, label, factor);
  const kv::ListKey key(reord::fllkey, list);
  const int64_t first = key.first();
  const int64_t map = key.sort();
  const int32_t levels = facode::flevel(factor);
  int32_t found = 0;
  if (first > facode::maxfll) {
    int64_t v = 0;
    if (!parse_integer(label, v)) return only_numbers(text, pos, textlen);
    for (int32_t j = 1; j <= levels && found == 0; ++j)
      if (int_label(intlabels, first + j) == v) found = j;
  } else {
    const int64_t width = facode::lablength;
    if (width > 0 && static_cast<int64_t>(label.size()) <= width) {
      for (int32_t j = 1; j <= levels && found == 0; ++j) {
        const int64_t at = (first + j - 1) * width;
        if (at < 0 || at + width > static_cast<int64_t>(alphalabels.size())) break;
        const std::string_view stored(alphalabels.data() + at, static_cast<size_t>(width));
        if (stored.substr(0, label.size()) == label) found = j;
      }
    }
    if (found > 0 && ch(le + 1) != ')')
      for (int32_t i = ls; i <= le; ++i) text[i - 1] = ' ';
  }
  if (found == 0) return not_a_level(text, pos, textlen, label, factor);

  // 5. Through the sort map: the level whose entry is that list position.
  int32_t level = found;
  if (map > 0) {
    level = 0;
    for (int32_t j = 1; j <= levels && level == 0; ++j)
      if (sort_entry(intlabels, map, j) == found) level = j;
    if (level == 0) return only_numbers(text, pos, textlen);
  }

  // 6. The position moves past the level text.
  pos = le;
  return level;
}
