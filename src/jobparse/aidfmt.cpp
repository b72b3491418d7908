// The !FORMAT compiler and the number-list readers of the data-file line.
//
// aidfmt turns a read format such as "(3F8.2,/,2I4)" into the field table
// the data reader cuts fixed-column records with; getintvec and getdpvec read
// "1 3 5:9" style lists after a qualifier name.  Nothing runs before them
// but the job-line reader; they leave the table or list and the blanked text.
#include "jobparse/aidfmt.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/text.h"
#include "foundation/units.h"
#include "jobparse/readers.h"

namespace {

namespace units = kv::units;
using kv::ffmt::I;

constexpr int32_t kMaxFields = 500;
constexpr int32_t kMaxRecordLength = 2048;
// The table packs the width into two decimal digits.
constexpr int32_t kMaxWidth = 99;

struct Chars {
  char* text;
  int32_t length;
  unsigned char operator()(int32_t i) const {
    return (i >= 1 && i <= length) ? static_cast<unsigned char>(text[i - 1]) : ' ';
  }
  void blank(int32_t from, int32_t to) const {
    for (int32_t i = std::max(from, 1); i <= to && i <= length; ++i) text[i - 1] = ' ';
  }
  bool blank_between(int32_t from, int32_t to) const {
    for (int32_t i = from; i <= to; ++i)
      if ((*this)(i) != ' ') return false;
    return true;
  }
};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int32_t format_error(const Chars& s, int32_t v) {
  units::write_line(units::kListing, " Error parsing !FORMAT qualifier at character" + I(v, 3));
  std::string head(s.text, static_cast<size_t>(std::min(s.length, 80)));
  units::write_line(units::kListing, " " + head);
  return 1;
}

// The unsigned integer whose digits start after position v; v is left on
// its last digit.  False when no digit follows.
bool read_int_after(const Chars& s, int32_t& v, int32_t& value) {
  if (!is_digit(s(v + 1))) return false;
  int64_t x = 0;
  while (is_digit(s(v + 1))) {
    ++v;
    x = std::min<int64_t>(x * 10 + (s(v) - '0'), 1000000000);
  }
  value = static_cast<int32_t>(x);
  return true;
}

// The real "w.d" whose digits start after position v; v is left on its last
// character.
bool read_real_after(const Chars& s, int32_t& v, double& value) {
  int32_t e = v + 1;
  int32_t digits = 0;
  while (is_digit(s(e))) ++e, ++digits;
  if (s(e) == '.') {
    ++e;
    while (is_digit(s(e))) ++e, ++digits;
  }
  if (digits == 0) return false;
  std::string t(s.text + v, static_cast<size_t>(e - v - 1));
  value = std::strtod(t.c_str(), nullptr);
  v = e - 1;
  return true;
}

}  // namespace

int32_t aidfmt(char* text, kv::IntView table, int32_t n, int32_t length) {
  const Chars s{text, length};
  int32_t open = 0;
  for (int32_t i = 1; i <= length && open == 0; ++i)
    if (s(i) == '(') open = i;
  if (open == 0 || n > kMaxFields) return format_error(s, open);
  if (n < 1) {
    s.blank(1, open);
    return 0;
  }

  // Reading state: position, start offset, records to skip, blank mode,
  // pending repeat count; the group being read and its repeats.
  int32_t v = open;
  int32_t c = 0, r = 0, b = 1, q = 0, k = 0;
  bool trace = false;
  bool in_group = false;
  int32_t group_start = open;
  int32_t group_repeat = 1;  // as written, for format reversion
  int32_t repeats_left = 1;
  // Fields described when the format was last used up: reverting again
  // without a new field would never end.
  int32_t fields_at_reversion = -1;

  // One field of width w and d decimals, max(q, 1) times.  Returns 0 to go
  // on, 1 when all n fields are described, -1 on an error.
  auto field = [&](int32_t w, int32_t d) -> int32_t {
    const int32_t times = std::max(q, 1);
    q = 0;
    for (int32_t t = 0; t < times; ++t) {
      ++k;
      table(2 * k - 1) = b + 10 * r;
      table(2 * k) = (c * 100 + w) * 100 + d;
      if (trace) {
        std::string before;
        for (int32_t i = v - 6; i <= v - 1; ++i) before += static_cast<char>(s(i));
        units::write_line(units::kLog, " " + before + " " + std::to_string(table(2 * k - 1)) +
                                           " " + std::to_string(table(2 * k)));
      }
      r = 0;
      c += w;
      if (c > kMaxRecordLength) return -1;
      if (k == n) {
        s.blank(1, v);
        return 1;
      }
    }
    return 0;
  };

  for (;;) {
    ++v;
    if (v > length) return format_error(s, v);
    const char ch = kv::upper(text[v - 1]);
    text[v - 1] = ch;
    int32_t done = 0;
    switch (ch) {
      case ' ':
        return format_error(s, v);
      case ',':
        break;
      case '/':
        c = 0;
        ++r;
        break;
      case 'D':
        trace = !trace;
        break;
      case 'B': {
        const char m = kv::upper(static_cast<char>(s(v + 1)));
        if (m == 'M') b = 1;
        else if (m == 'Z') b = 0;
        else if (m == 'N') b = 2;
        else return format_error(s, v);
        ++v;
        text[v - 1] = m;
        break;
      }
      case 'T': {
        int32_t to = 0;
        if (!read_int_after(s, v, to)) return format_error(s, v);
        c = to;
        break;
      }
      case 'X':
        c += std::max(q, 1);
        q = 0;
        break;
      case '(':
        if (in_group) return format_error(s, v);
        in_group = true;
        group_start = v;
        group_repeat = repeats_left = 1;
        break;
      case ')':
        if (in_group) {
          if (repeats_left > 1) {
            --repeats_left;
            v = group_start;
          } else {
            in_group = false;
          }
        } else {
          // The format is used up while fields remain: a new record, and
          // reading goes back to the last group.
          if (k == fields_at_reversion) return format_error(s, v);
          fields_at_reversion = k;
          c = 0;
          ++r;
          v = group_start;
          if (group_start != open) {
            in_group = true;
            repeats_left = group_repeat;
          }
        }
        break;
      case 'A':
      case 'I': {
        int32_t w = 0;
        read_int_after(s, v, w);
        if (w > kMaxWidth) return format_error(s, v);
        done = field(w, 0);
        break;
      }
      case 'F': {
        double wd = 0.0;
        if (!read_real_after(s, v, wd)) return format_error(s, v);
        const int32_t w = static_cast<int32_t>(wd);
        const int32_t d = static_cast<int32_t>(std::lround(10.0 * (wd - w)));
        if (d > w || w > kMaxWidth) return format_error(s, v);
        done = field(w, d);
        break;
      }
      default:
        if (!is_digit(static_cast<unsigned char>(ch))) return format_error(s, v);
        {
          --v;
          read_int_after(s, v, q);
          if (s(v + 1) == '(') {
            if (in_group) return format_error(s, v + 1);
            ++v;
            in_group = true;
            group_start = v;
            group_repeat = repeats_left = std::max(q, 1);
            q = 0;
          } else if (s(v + 1) == '/') {
            ++v;
            r += q;
            c = 0;
            q = 0;
          }
        }
        break;
    }
    if (done < 0) return format_error(s, v);
    if (done > 0) return 0;
  }
}

namespace {

// What follows a number of a list: blanks are passed, a ":" is blanked and
// makes the next number a range bound.  Returns the position of the next
// number, or 0 when the list ends here (closing tells whether a closing 0 is
// due; pos_end the last character examined).
int32_t next_item(const Chars& s, int32_t from, bool letters_end, bool& range, bool& closing,
                  int32_t& pos_end) {
  for (int32_t q = from;; ++q) {
    if (s(q) == '!' || s.blank_between(q, q + 10)) {
      closing = true;
      pos_end = q;
      return 0;
    }
    const unsigned char c = s(q);
    if (c == ' ') continue;
    if (c == ':') {
      s.text[q - 1] = ' ';
      range = true;
      continue;
    }
    if (letters_end && c > '9') {
      closing = false;
      pos_end = q - 1;
      return 0;
    }
    return q;
  }
}

// Blanks the "!" at pos and the letters of the name after it; pos moves to
// the first character at or below "9".
void blank_name(const Chars& s, int32_t& pos) {
  if (pos < 1) pos = 1;
  s.blank(pos, pos);
  ++pos;
  while (pos <= s.length && s(pos) > '9') {
    s.text[pos - 1] = ' ';
    ++pos;
  }
}

}  // namespace

void getintvec(char* line, int32_t& pos, kv::IntView vec, int32_t& m, int32_t length) {
  const Chars s{line, length};
  m = 0;
  blank_name(s, pos);
  bool range = false;
  for (;;) {
    // Room for the number and the closing 0.
    if (m + 2 > vec.size()) {
      if (m + 1 <= vec.size()) vec(m + 1) = 0;
      return;
    }
    const int32_t start = pos;
    int32_t ival = 0;
    double rval = 0.0;
    inintr(line, length, pos, ival, rval);
    if (pos < start) {
      // No number here (a character that begins none): the list ends before it.
      if (m >= 1) vec(m + 1) = 0;
      else vec(1) = 0;
      return;
    }
    ++m;
    vec(m) = range ? -ival : ival;
    range = false;
    if (s(pos) > '9') return;
    bool closing = false;
    int32_t end = pos;
    const int32_t next = next_item(s, pos + 1, true, range, closing, end);
    if (next == 0) {
      if (closing) vec(m + 1) = 0;
      pos = end;
      return;
    }
    pos = next;
  }
}

void getdpvec(char* line, int32_t& pos, kv::RealView vec, int32_t& m, int32_t maxm,
              int32_t length) {
  const Chars s{line, length};
  m = 0;
  maxm = static_cast<int32_t>(std::min<int64_t>(maxm, vec.size()));
  blank_name(s, pos);
  bool range = false;
  for (;;) {
    if (m >= maxm - 1) {
      if (m + 1 <= maxm) vec(m + 1) = 0.0;
      return;
    }
    const int32_t start = pos;
    int32_t ival = 0;
    double rval = 0.0;
    inintr(line, length, pos, ival, rval);
    if (pos < start) {
      vec(m + 1) = 0.0;
      return;
    }
    ++m;
    vec(m) = range ? -std::fabs(rval) : rval;
    range = false;
    bool closing = false;
    int32_t end = pos;
    const int32_t next = next_item(s, pos + 1, false, range, closing, end);
    if (next == 0) {
      vec(m + 1) = 0.0;
      pos = end;
      return;
    }
    pos = next;
  }
}
