// Qualifier and number readers of the job line.
//
// Work on alphacommon::line (4096 characters, positions from 1) and its
// length facode::actuallineln as the job-line reader left them; blank what
// they consume.  option/option2a may append interaction entries to the factor
// table (facode, alphacommon::factor) and set facode::alphacode; inintr may
// replace the job line by its continuation line; indpv sets facode::reread
// when it meets a line that is not one of its value lines.
#include "jobparse/readers.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/currentlu.h"
#include "foundation/blocks/facode.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/runstop.h"
#include "foundation/units.h"
#include "foundation/zkvzro.h"
#include "jobparse/gtline.h"
#include "jobparse/pickds.h"

namespace {

constexpr int32_t kLineLen = kv::kJobLineLength;
// Up to this many blanks, commas and the like may stand between a
// qualifier's name and its argument.
constexpr int32_t kMaxSeparators = 13;

// Character at position i of the job line; blank outside it.
unsigned char at(int32_t i) {
  return (i >= 1 && i <= kLineLen) ? static_cast<unsigned char>(alphacommon::line[i]) : ' ';
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void blank(int32_t from, int32_t to) { alphacommon::line.blank_range(from, to); }

// Characters i..j of the job line into a text (blank when j < i).
template <int N>
void copy_sub(kv::Text<N>& to, int32_t i, int32_t j) {
  if (j < i)
    to.clear();
  else
    to = alphacommon::line.sub(i, j);
}

int32_t clamp32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int32_t times_sign(int32_t v, int32_t sign) { return clamp32(static_cast<int64_t>(v) * sign); }

int32_t line_length() {
  int32_t len = facode::actuallineln;
  return len < 0 ? 0 : (len > kLineLen ? kLineLen : len);
}

// Position of the first form of the literal within positions first..last of
// the line, else of the second form; 0 when neither occurs.
int32_t find_qualifier(std::string_view text, int32_t n, int32_t first, int32_t last) {
  if (n < 1 || first < 1 || last > kLineLen || last < first) return 0;
  std::string_view region = alphacommon::line.view().substr(static_cast<size_t>(first - 1),
                                                            static_cast<size_t>(last - first + 1));
  for (size_t f = 0; f < 2; ++f) {
    if (text.size() < (f + 1) * static_cast<size_t>(n)) break;
    auto p = region.find(text.substr(f * static_cast<size_t>(n), static_cast<size_t>(n)));
    if (p != std::string_view::npos) return first + static_cast<int32_t>(p);
  }
  return 0;
}

// What the scan after a qualifier's name met.
enum class Met { nothing, integer, quote, name };
struct ScanEnd {
  Met met;
  int32_t pos;   // the character that ended the scan
  int32_t sign;  // -1 when a "-" was passed
};

// Steps from position `from` over the rest of the qualifier's name, signs and
// separators to the start of its argument.
ScanEnd scan_to_argument(int32_t from, bool quotes_are_separators) {
  int32_t sign = 1;
  int32_t separators = 0;
  for (int32_t p = from; p <= kLineLen; ++p) {
    unsigned char c = at(p);
    if (c == '!' || c == '~') return {Met::nothing, p, sign};
    if ((c == '"' || c == '\'') && !quotes_are_separators) return {Met::quote, p, sign};
    if (c == '-') {
      sign = -1;
    } else if (c > '@') {
      // Letters straight after the qualifier's form belong to its name.
      if (separators > 0) return {Met::name, p, sign};
    } else if (is_digit(c)) {
      return {Met::integer, p, sign};
    } else if (c >= ':') {
      ++separators;
    } else if (separators < kMaxSeparators) {
      ++separators;
    } else {
      return {Met::nothing, p, sign};
    }
  }
  return {Met::nothing, kLineLen + 1, sign};
}

// Reads the digits from p; value saturates at the largest int32.  Returns the
// position after the digits.
int32_t read_digits(int32_t p, int32_t& value) {
  int64_t v = 0;
  for (; is_digit(at(p)); ++p) {
    v = v * 10 + (at(p) - '0');
    if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
  }
  value = static_cast<int32_t>(v);
  return p;
}

// Joins "A.B", "A.B.C", ... into interaction entries of the factor table.
// code is the entry of the term ending at end (positions start..end); while a
// "." follows, the next term is read and the interaction of the two appended.
// Returns false when a term is missing or not a known factor (code then holds
// the entry reached so far).
bool join_interactions(int32_t start, int32_t& code, int32_t& end, int32_t mode) {
  while (at(end + 1) == '.') {
    int32_t next = 0;
    int32_t pos = end + 2;
    if (kv::seam::pickds(next, pos, mode) != 0) return false;
    if (code < 1 || code > facode::nfact || next < 1 || next > facode::nfact) return false;
    // A full table takes no further entry.
    if (facode::nfact >= kv::kMaxFactors) return false;
    int32_t t = ++facode::nfact;
    facode::nlev(t) = 0;
    facode::flevel(t) =
        static_cast<int32_t>(static_cast<int64_t>(facode::flevel(code)) * facode::flevel(next));
    facode::inter(1, t) = code;
    facode::inter(2, t) = next;
    facode::inter(3, t) = facode::flevel(code);
    facode::inter(4, t) = facode::flevel(next);
    copy_sub(alphacommon::factor(t), start, pos);
    code = t;
    end = pos;
  }
  return true;
}

}  // namespace

namespace aioptions {

int32_t option(std::string_view text, int32_t n, int32_t deflt, const OptionArgs& args) {
  facode::alphacode = false;
  if (args.lenout != nullptr) *args.lenout = 0;

  const int32_t k = find_qualifier(text, n, 1, line_length());
  if (k == 0) return 0;
  blank(k, k + n - 1);

  const ScanEnd s = scan_to_argument(k + n, false);
  int32_t result = times_sign(deflt, s.sign);
  int32_t stop = s.pos;

  // A word argument from p: the text up to the next blank.
  auto word = [&](int32_t p) {
    int32_t e = alphacommon::line.next_blank(p);
    if (args.str != nullptr) copy_sub(*args.str, p, e - 1);
    *args.lenout = e - p;
    stop = e;
  };

  switch (s.met) {
    case Met::nothing:
      break;

    case Met::integer: {
      int32_t v = 0;
      stop = read_digits(s.pos, v);
      result = times_sign(v, s.sign);
      break;
    }

    case Met::quote: {
      const int32_t q = s.pos;
      if (args.lenout != nullptr) {
        // The text runs to the next blank; a closing quote is not part of
        // it.  A quote followed at once by a blank is an empty text.
        const int32_t e = alphacommon::line.next_blank(q + 1);
        int32_t len = e - (q + 1);
        if (len > 0 && at(e - 1) == at(q)) --len;
        if (args.str != nullptr) copy_sub(*args.str, q + 1, q + len);
        *args.lenout = len;
        result = 0;
        stop = q + len + 2;
      } else if (args.factor) {
        int32_t pos = q;
        int32_t level = kv::seam::levnum(alphacommon::line.data(), pos, *args.factor,
                                         args.intlabels, args.txtlabels, kLineLen);
        result = times_sign(level, s.sign);
        stop = pos + 1;
      } else {
        std::string msg = " Error parsing ...";
        msg += alphacommon::line.sub(k, q + 10);
        msg += "...: unexpected quote";
        kv::units::write_line(kv::units::kListing, msg);
        stop = q;  // the quoted text stays on the line
      }
      break;
    }

    case Met::name: {
      const int32_t p = s.pos;
      const std::string_view name = text.size() > 1 ? text.substr(1, 3) : std::string_view();
      const bool takes_word = name == "NAM" || name == "USE";
      const bool names_file = name == "CON" || name.substr(name.empty() ? 0 : 1, 2) == "SV";
      if (takes_word && args.lenout != nullptr) {
        word(p);
        break;
      }
      if (names_file) {
        if (args.lenout == nullptr) return deflt;
        word(p);
        break;
      }
      int32_t code = 0;
      int32_t pos = p;
      if (kv::seam::pickds(code, pos, 4) != 0) {
        if (args.lenout == nullptr) return deflt;
        word(pos);
        break;
      }
      facode::alphacode = true;
      if (code == 0 && deflt == 0) {
        std::string msg = " Warning: Failed to recognise factor ";
        msg += alphacommon::line.sub(p, pos);
        kv::units::write_line(kv::units::kListing, msg);
      }
      if (!join_interactions(p, code, pos, 4)) return code;
      result = times_sign(code, s.sign);
      stop = pos + 1;
      break;
    }
  }

  blank(k, stop - 1);
  return result;
}

std::string argument_text(std::string_view text, int32_t n) {
  const int32_t len = line_length();
  const int32_t k = find_qualifier(text, n, 1, len);
  if (k == 0) return "";
  int32_t p = k + n;
  while (p <= len && is_letter(at(p))) ++p;  // the rest of the qualifier's name
  for (int32_t sep = 0; p <= len && sep < kMaxSeparators && (at(p) == ' ' || at(p) == '=' || at(p) == ','); ++sep) ++p;
  if (p > len || at(p) == '!' || at(p) == '~' || at(p) == ' ') return "";
  int32_t e = p;
  while (e <= len && at(e) != ' ' && at(e) != '!') ++e;
  return std::string(alphacommon::line.sub(p, e - 1));
}

namespace {

// The run ends with the message, on the screen and in the listing when it
// is open (the first line of a job is read before it is).
[[noreturn]] void refuse_line(const std::string& msg) {
  kv::units::write_line(kv::units::kScreen, msg);
  if (kv::units::is_open(kv::units::kListing)) kv::units::write_line(kv::units::kListing, msg);
  stopnow();
}

}  // namespace

void refuse_value(std::string_view name, std::string_view value, std::string_view wanted) {
  std::string shown(value.substr(0, 60));
  if (value.size() > 60) shown += "...";
  refuse_line(gtline_error("the value " + shown + " of " + std::string(name) + " is not " + std::string(wanted)));
}

int32_t count_option(std::string_view text, int32_t n, int32_t bare, int32_t least, std::string_view name,
                     bool once) {
  const std::string v = argument_text(text, n);
  if (!v.empty()) {
    const std::string wanted = "a whole number of " + std::to_string(least) + " or more";
    const size_t digits = v[0] == '-' ? 1 : 0;
    if (v.size() == digits || v.find_first_not_of("0123456789", digits) != std::string::npos || v.size() > 11)
      refuse_value(name, v, wanted);
    const long long w = std::stoll(v);
    if (w < least || w > std::numeric_limits<int32_t>::max()) refuse_value(name, v, wanted);
  }
  const int32_t value = option(text, n, bare);
  // A second one would be left over and reported as unrecognised.
  if (once && find_qualifier(text, n, 1, line_length()) != 0)
    refuse_line(gtline_error(std::string(name) + " is given twice on the line"));
  return value;
}

std::string written_name(std::string_view text, int32_t n) {
  const int32_t len = line_length();
  const int32_t k = find_qualifier(text, n, 1, len);
  if (k == 0) return std::string(text.substr(0, static_cast<size_t>(std::max(n, 0))));
  int32_t e = k + n;
  while (e <= len && is_letter(at(e))) ++e;
  return kv::to_upper(alphacommon::line.sub(k, e - 1));
}

int32_t whole_option(std::string_view text, int32_t n, int32_t bare, bool names) {
  const std::string v = argument_text(text, n);
  if (!v.empty()) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const size_t first = (v[0] == '-' || v[0] == '+') ? 1 : 0;
    size_t e = first;
    while (e < v.size() && digit(v[e])) ++e;
    const bool number = e > first || (first < v.size() && v[first] == '.');
    if (number) {
      // What option() would leave on the line, unseen: ".5" of "2.5",
      // "e308" of "1e308".
      const char after = e < v.size() ? kv::upper(v[e]) : ' ';
      const char next = e + 1 < v.size() ? v[e + 1] : ' ';
      const bool fraction = after == '.' || ((after == 'E' || after == 'D') && (digit(next) || next == '+' || next == '-'));
      if (e == first || fraction) refuse_value(written_name(text, n), v, "a whole number");
      size_t lead = first;
      while (lead + 1 < e && v[lead] == '0') ++lead;
      if (e - lead > 10 || std::stoll(v.substr(lead, e - lead)) > std::numeric_limits<int32_t>::max())
        refuse_value(written_name(text, n), v, "a whole number of at most 2147483647");
    } else if (!names && is_letter(static_cast<unsigned char>(v[0]))) {
      refuse_value(written_name(text, n), v, "a whole number");
    }
  }
  return option(text, n, bare);
}

double size_option(std::string_view text, int32_t n, double bare, std::string_view name) {
  const std::string v = argument_text(text, n);
  if (!v.empty()) {
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    if (end != v.c_str() + v.size() || !std::isfinite(d) || d < 0.0 || v.find_first_of("xXpP") != std::string::npos)
      refuse_value(name, v, "a size of 0 or more");
  }
  return dpoptn(text, n, bare);
}

}  // namespace aioptions

namespace {

// One argument of option2a.
struct PlainArg {
  enum Kind { value, none, no_term, failed } kind;
  int32_t v;     // the value (failed: the interaction code reached)
  int32_t stop;  // the character that ended the scan
};

PlainArg plain_argument(int32_t from) {
  const ScanEnd s = scan_to_argument(from, true);
  switch (s.met) {
    case Met::integer: {
      int32_t v = 0;
      int32_t stop = read_digits(s.pos, v);
      return {PlainArg::value, times_sign(v, s.sign), stop};
    }
    case Met::name: {
      int32_t code = 0;
      int32_t pos = s.pos;
      if (kv::seam::pickds(code, pos, 0) != 0) return {PlainArg::no_term, 0, s.pos};
      if (!join_interactions(s.pos, code, pos, 0)) return {PlainArg::failed, code, s.pos};
      return {PlainArg::value, times_sign(code, s.sign), pos + 1};
    }
    default:
      return {PlainArg::none, 0, s.pos};
  }
}

}  // namespace

int32_t option2a(std::string_view text, int32_t n, int32_t deflt, int32_t& second) {
  second = 0;
  const int32_t len = line_length();
  const size_t first_bang = alphacommon::line.view().substr(0, static_cast<size_t>(len)).find('!');
  if (first_bang == std::string_view::npos) return 0;
  const int32_t bang = static_cast<int32_t>(first_bang) + 1;
  const int32_t k = find_qualifier(text, n, bang, len);
  if (k == 0) return 0;
  blank(k, k + n - 1);

  const PlainArg first = plain_argument(k + n);
  if (first.kind == PlainArg::no_term) return deflt;
  if (first.kind == PlainArg::failed) return first.v;
  const int32_t result = first.kind == PlainArg::value ? first.v : 0;

  // A first scan ended by the next qualifier leaves that qualifier alone.
  const unsigned char end = at(first.stop);
  if (first.kind == PlainArg::none && (end == '!' || end == '~')) {
    blank(k, first.stop - 1);
    return result;
  }

  const PlainArg two = plain_argument(first.stop + 1);
  if (two.kind == PlainArg::no_term) return result;
  if (two.kind == PlainArg::failed) {
    second = two.v;
    return result;
  }
  second = two.kind == PlainArg::value ? two.v : 0;
  blank(k, two.stop - 1);
  return result;
}

double dpoptn(std::string_view text, int32_t n, double deflt) {
  const int32_t k = find_qualifier(text, n, 1, kLineLen);
  if (k == 0) return 0.0;

  double result = deflt;
  int32_t end = kLineLen;
  for (int32_t p = k + n; p <= kLineLen; ++p) {
    unsigned char c = at(p);
    if (c == '!' || c == '~') {
      end = p - 1;
      break;
    }
    if (c >= 'A') continue;
    // Whatever stands below "A" goes to the number reader, so "=0.5" is not
    // read as a number and stays on the line.
    int32_t pos = p;
    int32_t ival = 0;
    double rval = 0.0;
    inintr(alphacommon::line, pos, ival, rval);
    if (rval != 0.0 && rval != kv::kMissing) result = rval;  // 0 counts as not given
    end = pos;
    break;
  }
  blank(k, end);
  return result;
}

void inintr(char* buf, int32_t len, int32_t& pos, int32_t& ival, double& rval) {
  auto ch = [&](int32_t i) -> unsigned char {
    return (i >= 1 && i <= len) ? static_cast<unsigned char>(buf[i - 1]) : ' ';
  };
  auto rest_blank = [&](int32_t i) {
    for (int32_t j = i < 1 ? 1 : i; j <= len; ++j)
      if (buf[j - 1] != ' ') return false;
    return true;
  };
  auto separator = [](unsigned char c) { return c == ',' || c == ' '; };
  // "*", "." or "NA" standing for a missing number: the position after its
  // separator, or 0 when none stands at p.
  auto missing_mark = [&](int32_t p) -> int32_t {
    if ((ch(p) == '*' || ch(p) == '.') && separator(ch(p + 1))) return p + 2;
    if (((ch(p) == 'N' && ch(p + 1) == 'A') || (ch(p) == 'n' && ch(p + 1) == 'a')) &&
        separator(ch(p + 2)))
      return p + 3;
    return 0;
  };

  ival = 0;
  rval = kv::kMissing;
  if (pos < 1) pos = 1;
  int32_t p = pos;
  if (ch(p) == ',') pos = ++p;
  if (int32_t m = missing_mark(p)) {
    pos = m;
    return;
  }
  if (ch(p) > '9') {
    pos = p - 1;  // no number here
    return;
  }

  // Pass separators and missing marks up to the number.
  for (;;) {
    // A comma ending the line: the list goes on on the next job line.  Only
    // the job line has a next line; in another buffer the list ends there.
    if (ch(p) == ',' && rest_blank(p + 1) && buf == alphacommon::line.data()) {
      if (kv::seam::gtline(currentlu::clu) != 0) {
        zkverror("Failed to read continuation line", errlev::kError);
        alphacommon::line = "!STOP Unexpected End of File";
        pos = 1;
        return;
      }
      std::string_view head = alphacommon::line.sub(1, 3);
      if (head == "NA," || head == "NA " || head == "na," || head == "na ") {
        pos = 3;
        return;
      }
      head = head.substr(0, 2);
      if (head == "*," || head == "* " || head == ".," || head == ". ") {
        pos = 2;
        return;
      }
      pos = p = 1;
      continue;
    }
    if (ch(p) == ',') {
      if (ch(p + 1) == 'N' && ch(p + 2) == 'A' && separator(ch(p + 3))) {
        pos = p + 3;
        return;
      }
      if ((ch(p + 1) == '*' || ch(p + 1) == '.') && separator(ch(p + 2))) {
        pos = p + 2;
        return;
      }
      if (ch(p + 1) == ',') {
        pos = p + 1;
        return;
      }
      ++p;
      continue;
    }
    if (ch(p) == ' ') {
      pos = ++p;
      if (rest_blank(p)) return;
      if (int32_t m = missing_mark(p)) {
        pos = m;
        return;
      }
      continue;
    }
    break;
  }

  // The number: sign, digits, ".", digits, exponent.
  const unsigned char c = ch(p);
  if (!(c == '+' || c == '-' || c == '.' || is_digit(c))) {
    if (c == '\t') {
      buf[p - 1] = ' ';
      pos = p;
    } else {
      pos = p - 1;
    }
    return;
  }
  int32_t i = p;
  if (c == '+' || c == '-') ++i;
  int32_t digits = 0;
  for (; is_digit(ch(i)); ++i) ++digits;
  if (ch(i) == '.')
    for (++i; is_digit(ch(i)); ++i) ++digits;
  int32_t e = i;
  if (ch(i) == 'D' || ch(i) == 'd' || ch(i) == 'E' || ch(i) == 'e') {
    int32_t j = i + 1;
    if (ch(j) == '+' || ch(j) == '-') ++j;
    if (is_digit(ch(j))) {
      while (is_digit(ch(j))) ++j;
      e = j;
    }
  }

  double v = 0.0;
  bool ok = digits > 0;
  if (ok) {
    std::string s(buf + (p - 1), static_cast<size_t>(e - p));
    for (char& x : s)
      if (x == 'D' || x == 'd') x = 'e';
    v = std::strtod(s.c_str(), nullptr);
    ok = std::isfinite(v);
  }
  if (!ok) {
    std::string msg = "Unable to parse value at ";
    for (int32_t j = p; j <= p + 10; ++j) msg += static_cast<char>(ch(j));
    zkverror(msg, errlev::kError);
    buf[p - 1] = ' ';  // so that the next call moves on
    pos = p;
    return;
  }
  ival = v >= 2147483647.0    ? std::numeric_limits<int32_t>::max()
         : v <= -2147483648.0 ? std::numeric_limits<int32_t>::min()
                              : static_cast<int32_t>(v);
  // "-0" is a missing mark.
  rval = (c == '-' && v == 0.0) ? kv::kMissing : v;

  if (e <= len && ch(e) == '\t') buf[e - 1] = ' ';
  pos = separator(ch(e)) ? e : e - 1;
}

int32_t indpv(kv::RealView values, int32_t n, int32_t& stream) {
  zkvzro(values, n);
  int32_t k = 0;
  if (n <= 0) return 0;
  kv::JobLine& line = alphacommon::line;

  for (;;) {
    if (kv::seam::gtline(stream) != 0) {
      facode::reread = true;
      return k;
    }

    // Qualifiers belong on the structure line itself; the line ends before one.
    if (int32_t i = line.index("!"); i > 0) {
      zkverror("Structure qualifiers must appear on initial structure line.", errlev::kNotice);
      std::string msg = "Ignoring: ";
      msg += line.sub(i, i + 20);
      msg += " ...";
      zkverror(msg, errlev::kNotice);
      line.blank_range(i, kLineLen);
      facode::actuallineln = i;
    }

    // Is this a value line?  "*" first ends the values; a D or E that is not
    // the exponent of a number shows a line of another statement.
    const int32_t len = line_length();
    bool leading_blanks = true;
    for (int32_t p = 1; p <= len; ++p) {
      const unsigned char c = at(p);
      if (c == '*' && leading_blanks) return k;
      if (c != ' ') leading_blanks = false;
      if (c == 'D' || c == 'E' || c == 'd' || c == 'e') {
        const unsigned char after = at(p + 1);
        const bool exponent = p > 1 && is_digit(at(p - 1)) &&
                              (after == '+' || after == ',' || after == '-' || after == '.' ||
                               after == '/' || is_digit(after));
        if (!exponent) {
          facode::reread = true;
          return k;
        }
      }
    }

    // Read the values: numbers, and repeats written c*v.
    int32_t p = 1;
    for (;;) {
      const unsigned char c = at(p);
      if (c == ' ') {
        bool rest = true;
        for (int32_t j = p; j <= kLineLen && rest; ++j) rest = at(j) == ' ';
        if (rest) break;  // next line
        ++p;
        continue;
      }
      if (c == ',') {
        ++p;
        continue;
      }
      if (c < '+' || c > '9') {
        facode::reread = true;
        return k;
      }
      int32_t pos = p;
      int32_t ival = 0;
      double rval = 0.0;
      inintr(line, pos, ival, rval);
      if (at(pos + 1) == '*') {
        int32_t vpos = pos + 2;
        int32_t vi = 0;
        double v = 0.0;
        inintr(line, vpos, vi, v);
        const int32_t count = std::min(ival, n - k);
        for (int32_t j = 0; j < count; ++j) values(++k) = v;
        p = vpos + 1;
      } else {
        values(++k) = rval;
        p = pos + 1;
      }
      if (k >= n) {
        // Values beyond the count on the same line: n + 1 tells the caller.
        const std::string_view rest = line.view().substr(static_cast<size_t>(std::clamp(p - 1, 0, kLineLen)));
        return rest.find_first_not_of(" ,") == std::string_view::npos ? k : n + 1;
      }
    }
  }
}

void upcase(char* text, int32_t n) {
  int32_t i = 1;
  while (i <= n) {
    if (text[i - 1] != '!') {
      ++i;
      continue;
    }
    int32_t j = i + 1;
    for (; j <= n && is_letter(static_cast<unsigned char>(text[j - 1])); ++j)
      text[j - 1] = kv::upper(text[j - 1]);
    // The search goes on after the character that ended the run.
    i = j + 1;
  }
}

int32_t inhere(std::string_view text) {
  const size_t lim = std::min<size_t>(text.size(), 8);
  size_t i = 0;
  bool negative = false;
  if (lim > 0 && text[0] == '-') {
    negative = true;
    i = 1;
  }
  int64_t whole = 0;
  int64_t fraction = 0;
  int32_t fraction_digits = 0;
  bool point = false;
  for (; i < lim; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!point && is_digit(c)) {
      whole = whole * 10 + (c - '0');
    } else if (!point && c == '.') {
      point = true;
    } else if (point && is_digit(c) && fraction_digits < 3) {
      fraction = fraction * 10 + (c - '0');
      ++fraction_digits;
    } else {
      break;
    }
  }
  int64_t v = whole;
  if (point) {
    for (int32_t d = fraction_digits; d < 3; ++d) fraction *= 10;
    v = whole * 1000 + fraction;
  }
  return clamp32(negative ? -v : v);
}
