// Numbers read from text cells, and the text-to-number warning lines (see
// textnum.h).
//
// A comma before a later '.' is taken as a thousands separator and
// dropped, so 1,234.5 reads as 1234.5 in every mode that replaces
// characters; blanking it instead would end the number at the comma and
// silently give 1.
#include "datafiles/core/textnum.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "datafiles/core/cformat.h"
#include "datafiles/core/loadcontext.h"

namespace kavrel::datafiles {

namespace {

constexpr std::size_t kLookedAt = 90;
constexpr double kLargest = 9.99999e307;

bool in(char ch, const char* set) { return ch != '\0' && std::strchr(set, ch) != nullptr; }

// Step 2: the replacements of modes 1-4; returns how many were made.
int replace_characters(std::string& copy, int mode) {
  const bool all = mode != 2;  // mode 2 leaves the less certain ones
  int count = 0;
  for (std::size_t i = 0; i < copy.size();) {
    char& ch = copy[i];
    const bool point_follows = copy.find('.', i + 1) != std::string::npos;
    if (in(ch, "!\"#$%&'()/?[]")) {
      ch = ' ';
    } else if (ch == ',' && point_follows) {
      copy.erase(i, 1);  // a thousands separator
      ++count;
      continue;
    } else if (ch == ',' || (all && in(ch, ":;<>"))) {
      ch = point_follows ? ' ' : '.';
    } else if (ch == 'O' || ch == 'o' || (all && ch == '@')) {
      ch = '0';
    } else if (in(ch, "ILil")) {
      ch = '1';
    } else if (all && (ch == 'Z' || ch == 'z')) {
      ch = '2';
    } else if (all && (ch == 'S' || ch == 's')) {
      ch = '5';
    } else {
      ++i;
      continue;
    }
    ++count;
    ++i;
  }
  return count;
}

// Step 3 (mode 4): keeps what can belong to a number; true when anything
// was dropped.
bool compact(std::string& copy) {
  std::string kept;
  bool point = false, plus = false, minus = false, exponent = false;
  bool exp_plus = false, exp_minus = false, dropped = false;
  for (char ch : copy) {
    if (ch >= '0' && ch <= '9') {
      kept += ch;
    } else if (ch == '.' && !point) {
      point = true;
      kept += ch;
    } else if ((ch == 'e' || ch == 'E' || ch == 'd' || ch == 'D') && !exponent) {
      exponent = true;
      kept += (ch == 'E') ? 'E' : 'e';
    } else if (ch == '+' && !exponent && !plus) {
      plus = true;
      kept += ch;
    } else if (ch == '-' && !exponent && !minus) {
      minus = true;
      kept += ch;
    } else if (ch == '+' && exponent && !exp_plus) {
      exp_plus = true;
      kept += ch;
    } else if (ch == '-' && exponent && !exp_minus) {
      exp_minus = true;
      kept += ch;
    } else {
      dropped = true;
    }
  }
  copy = kept;
  return dropped;
}

}  // namespace

double zks_spread_read_num_from_text(const char* text, std::int16_t* changed, double fallback, int mode) {
  if (!text || text[0] == '\0') return fallback;
  std::string copy(text, ::strnlen(text, kLookedAt));
  bool flag = false;
  int replacements = 0;
  if (mode != 0) {
    replacements = replace_characters(copy, mode);
    flag = replacements > 0;
  }
  if (mode == 4 && compact(copy)) flag = true;

  char* end = nullptr;
  errno = 0;
  double result = c_strtod(copy.c_str(), &end);
  const bool overflow = errno == ERANGE && std::fabs(result) > 1.0;
  const std::size_t used = static_cast<std::size_t>(end - copy.c_str());
  const char after = used < copy.size() ? copy[used] : '\0';

  bool valid = used > 0 && !overflow && std::isfinite(result);
  if (mode <= 3 && copy.find('.') != copy.rfind('.')) valid = false;
  if (mode == 0 && after != '\0') valid = false;
  if ((mode == 1 || mode == 2) && after != '\0' && after != ' ') valid = false;
  if (mode == 1 && replacements > 1) valid = false;

  if (!valid) {
    result = fallback;
    flag = true;
  }
  if (result > kLargest) {
    result = kLargest;
    flag = true;
  }
  if (result < fallback) {
    result = fallback;
    flag = true;
  }
  if (changed) *changed = flag ? 1 : 0;
  return result;
}

void zks_warn_txt_to_num(LoadContext& ctx, std::string_view column_name, std::int64_t row, std::string_view cell,
                         std::string_view text, double value, double missing) {
  if (!ctx.zks_warn_heading_written) {
    ctx.zks_warn_heading_written = true;
    ctx.warn("Text to Number Conversion Warnings\n \n");
  }
  const std::string name(column_name);
  std::string line = c_format("Column %s Row %4li", name.c_str(), static_cast<long>(row));
  if (!cell.empty()) line += " (From Cell " + std::string(cell) + ")";
  line += ": ";
  line += text;
  line += value > missing ? c_format(" read as %.12g\n", value) : std::string(" read as *\n");
  ctx.warn(line);
}

}  // namespace kavrel::datafiles
