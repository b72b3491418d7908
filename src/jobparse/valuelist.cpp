// Reading a list of values from the job line, or from a file it names.
//
// One pass over the line, one character at a time, with the state of the
// list: its count, an open "{" group, a pending range (":" read, its end
// awaited), the step of ranges (1.0 at first, carried from one range to the
// next) and whether steps come from the values before them.
#include "jobparse/valuelist.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/ffmt.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "jobparse/readers.h"

namespace {

namespace units = kv::units;

constexpr int32_t kLineLen = kv::kJobLineLength;
constexpr int32_t kFileStream = units::kShort;

char at(int32_t i) { return (i >= 1 && i <= kLineLen) ? alphacommon::line[i] : ' '; }

bool rest_blank(int32_t from) {
  for (int32_t i = std::max(from, 1); i <= kLineLen; ++i)
    if (at(i) != ' ') return false;
  return true;
}

// "..." works as ":".
void dots() {
  kv::JobLine& line = alphacommon::line;
  for (int32_t i = line.index("..."); i > 0; i = line.index("...")) line.put(i, "  :");
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

struct List {
  int32_t instream;
  int32_t msgstream;
  kv::RealView values;
  int32_t maxn;
  int32_t& count;
  bool stepflag;
  int32_t factor;
  levlabels::IntLabels il;
  levlabels::TextLabels al;

  int32_t group = 0;  // first value of the open "{" group, 0 when none
  bool range = false;
  double step = 1.0;

  double& last() { return values(count); }

  bool append(double v) {
    if (count >= maxn) return false;
    values(++count) = v;
    return true;
  }

  // Expands the pending range from the last value to e; p is the reading
  // position, for the messages.
  bool expand(double e, int32_t p) {
    range = false;
    const double v = last();
    double s = step;
    if (e == v || s == 0.0) return false;
    if (s / (e - v) < 0.0) {
      if (count == 1) {
        s = -s;
      } else {
        const double old = s;
        s = e > v ? 1.0 : -1.0;
        if (count < 50) {
          units::write_line(units::kListing, " Warning: List step size changed from" +
                                                 kv::ffmt::F(old, 8, 2) + kv::ffmt::F(v, 8, 2) +
                                                 kv::ffmt::F(e, 8, 2));
          units::write_line(units::kListing,
                            std::string(10, ' ') + "Parsing: " +
                                std::string(alphacommon::line.sub(std::max(1, p - 20), p)));
        }
      }
    }
    step = s;
    if ((e - v) / s > maxn - count) return false;
    if (s != 1.0) {
      std::string note = "Expanded ... " + std::string(alphacommon::line.sub(p - 10, p)) +
                         " with STEP of" + kv::ffmt::G(s, 12, 4);
      zkverror(note.substr(0, 56), errlev::kNotice);
    }
    for (int64_t k = 1;; ++k) {
      const double x = v + static_cast<double>(k) * s;
      if (!append(x)) return false;
      if ((e - x) / s <= 0.99) break;
    }
    return true;
  }

  // A value read from the list: appended, or the end of a pending range.
  bool take(double v, int32_t p) { return range ? expand(v, p) : append(v); }

  // The number or quoted label at q (one blank may come first), for "*" and
  // "/"; p is left on its last character.
  bool operand(int32_t q, double& v, int32_t& p) {
    if (at(q) == ' ') ++q;
    if (is_quote(at(q)) && factor > 0) {
      p = q;
      const int32_t lv = levnum(alphacommon::line.data(), p, factor, il, al, kLineLen);
      v = lv;
      return lv >= 0;
    }
    int32_t ival = 0;
    p = q;
    inintr(alphacommon::line, p, ival, v);
    if (p < q) p = q;
    return true;
  }

  int32_t next_line(int32_t& p) {
    int32_t stream = instream;
    if (kv::seam::gtline(stream) != 0) return 1;
    dots();
    p = 1;
    return 0;
  }

  int32_t secondary_file(int32_t& pos, int32_t open, int32_t close);
  int32_t read(int32_t& pos);
};

// Values of a quoted file name: every value of each record, or the value
// in one column (",n" after the name).
int32_t List::secondary_file(int32_t& pos, int32_t open, int32_t close) {
  const std::string name(alphacommon::line.sub(open + 1, close - 1));
  int32_t column = 0;
  if (at(close + 1) == ',' && at(close + 2) == '*') {
    alphacommon::line.blank_range(close + 1, close + 2);
  } else if (at(close + 1) == ',') {
    int32_t p = close + 1;
    int32_t ival = 0;
    double rval = 0.0;
    inintr(alphacommon::line, p, ival, rval);
    if (rval != kv::kMissing && ival > 0) {
      column = ival;
      alphacommon::line.blank_range(close + 1, p);
    }
  }

  units::OpenOptions opts;
  opts.status = units::Status::old;
  opts.readonly = true;
  if (units::open(kFileStream, name, opts) != 0) {
    zkverror("Failed to open " + name, errlev::kWarning);
    return -1;  // the list goes on after the closing quote
  }

  std::string rec;
  bool full = false;
  while (!full && units::read_line(kFileStream, rec) == 0) {
    if (auto h = rec.find('#'); h != std::string::npos) rec.erase(h);
    for (char& c : rec)
      if (c == ',' || c == '\t') c = ' ';
    if (kv::trim(rec).empty()) continue;
    rec.push_back(' ');
    const int32_t len = static_cast<int32_t>(rec.size());
    char* buf = rec.data();
    auto ch = [&](int32_t i) { return (i >= 1 && i <= len) ? buf[i - 1] : ' '; };
    auto skip_blanks = [&](int32_t p) {
      while (p <= len && ch(p) == ' ') ++p;
      return p;
    };
    auto skip_field = [&](int32_t p) {
      while (p <= len && ch(p) != ' ') ++p;
      return p;
    };
    auto add = [&](double v) {
      if (count >= maxn) {
        zkverror("Exhaused space for levels list:" + name.substr(0, 50), errlev::kWarning);
        full = true;
        return false;
      }
      values(++count) = v;
      return true;
    };

    if (column > 0) {
      int32_t p = skip_blanks(1);
      for (int32_t f = 1; f < column && p <= len; ++f) p = skip_blanks(skip_field(p));
      if (p > len) continue;
      int32_t ival = 0;
      double rval = 0.0;
      inintr(buf, len, p, ival, rval);
      add(rval);
      continue;
    }
    if (factor > 0 && rec.find_first_of("'\"") != std::string::npos) {
      for (int32_t p = 1; p <= len && !full; ++p) {
        if (!is_quote(ch(p))) continue;
        int32_t q = p;
        const int32_t lv = levnum(buf, q, factor, il, al, len);
        if (lv >= 1) add(lv);
        p = std::max(p, q);
      }
      continue;
    }
    for (int32_t p = skip_blanks(1); p <= len && !full; p = skip_blanks(p)) {
      int32_t q = p;
      int32_t ival = 0;
      double rval = 0.0;
      inintr(buf, len, q, ival, rval);
      if (rval == kv::kMissing) {
        zkverror("Ignoring non-numeric value: " +
                     std::string(rec.substr(static_cast<size_t>(p - 1), 11)), errlev::kWarning);
        zkverror("in secondary input file: " + name, errlev::kWarning);
        p = skip_field(p);
        continue;
      }
      add(rval);
      p = std::max(q + 1, skip_field(p));
    }
  }
  units::close(kFileStream);
  alphacommon::line.blank_range(pos, close);
  pos = close;
  return 0;
}

int32_t List::read(int32_t& pos) {
  count = 0;
  kv::JobLine& line = alphacommon::line;

  // 1. A caller's "FORCE" mark after the line: the list must be read whole.
  bool force = false;
  const int32_t a = facode::actuallineln;
  if (a >= 1 && line.sub(a, a + 4) == "FORCE") {
    line.blank_range(a, a + 4);
    force = true;
    if (rest_blank(pos)) {
      if (next_line(pos) != 0) return 1;
    }
  }
  // 2-3. "..." becomes the range colon; a blank rest ends the list, else the
  // blanks before the next value are skipped.
  dots();
  if (pos < 1) pos = 1;
  if (rest_blank(pos)) return 0;
  int32_t p = pos;
  while (at(p) == ' ') ++p;

  // 4. A quoted first item with its closing quote names a file.
  if (is_quote(at(p))) {
    const int32_t close = line.sub(p + 1, kLineLen).find(at(p)) == std::string_view::npos
                              ? 0
                              : p + 1 + static_cast<int32_t>(line.sub(p + 1, kLineLen).find(at(p)));
    if (close > 0) {
      const int32_t r = secondary_file(pos, p, close);
      if (r >= 0) return r;
      p = close + 1;
    }
  }

  for (;;) {
    if (p > kLineLen) {
      pos = kLineLen;
      break;
    }
    const char c = at(p);
    if (c == ' ') {
      if (rest_blank(p)) {
        if (at(p - 1) == ',' || (force && count < maxn)) {
          if (next_line(p) != 0) return 1;
          continue;
        }
        pos = p;
        break;
      }
      ++p;
      continue;
    }
    if (c == ',') {
      if (rest_blank(p + 1)) {
        if (next_line(p) != 0) return 1;
      } else {
        ++p;
      }
      continue;
    }
    if (c == '!') {
      pos = p - 1;
      break;
    }
    if (c == '[' || c == ']' || c == '(' || c == ')') {
      units::write_line(
          msgstream, std::string(" Warning: Illegal character '") + c + "' in vector is ignored. ");
      units::write_line(msgstream,
                        std::string(10, ' ') + "Context: " + std::string(line.sub(p - 10, p + 10)));
      ++p;
      continue;
    }
    if (c == '{') {
      group = count + 1;
      ++p;
      continue;
    }
    if (c == '}') {
      // The group is scaled: "} / d" or "} * m".
      if (group == 0) return 1;
      int32_t q = p + 1;
      while (q <= kLineLen && at(q) == ' ') ++q;
      const char op = at(q);
      if (op != '/' && op != '*') return 1;
      int32_t r = q + 1;
      int32_t ival = 0;
      double d = 0.0;
      inintr(line, r, ival, d);
      if (d == kv::kMissing || (op == '/' && d == 0.0)) return 1;
      for (int32_t k = group; k <= count; ++k)
        values(k) = op == '/' ? values(k) / d : values(k) * d;
      group = 0;
      p = std::max(r, q) + 1;
      continue;
    }
    if (is_quote(c) && factor > 0) {
      int32_t q = p;
      const int32_t lv = levnum(line.data(), q, factor, il, al, kLineLen);
      if (lv < 1) return 1;
      if (!take(lv, q)) return 1;
      p = std::max(q, p) + 1;
      continue;
    }
    if (c == ':') {
      if (count == 0) return 1;
      range = true;
      if (count == 1)
        step = 1.0;
      else if (stepflag || factor > 0)
        step = values(count) - values(count - 1);
      ++p;
      continue;
    }
    if (c == '*') {
      // "n * v": the last value becomes a count of copies of v.
      if (count == 0) return 1;
      double v = 0.0;
      int32_t q = p;
      if (!operand(p + 1, v, q)) return 1;
      const double nv = last();
      const int64_t n =
          nv > 2.0e9 ? INT32_MAX : (nv < -2.0e9 ? INT32_MIN : static_cast<int64_t>(nv));
      const int64_t room = maxn - count + 1;
      if (n < 1 || n > room) {
        units::write_line(units::kListing,
                          " Error: Repeated values in list should be Count * Value; ..." +
                              std::string(line.sub(std::max(2, p - 9), p + 9)) +
                              "... seems wrong.");
      }
      if (n > room) return 1;
      --count;
      for (int64_t k = 0; k < n; ++k) values(++count) = v;
      p = q + 1;
      continue;
    }
    if (c == '/') {
      if (count == 0) return 1;
      double v = 0.0;
      int32_t q = p;
      if (!operand(p + 1, v, q)) return 1;
      if (v == 0.0 || v == kv::kMissing) return 1;
      last() /= v;
      p = q + 1;
      continue;
    }
    if (c >= '+' && c <= '9') {
      int32_t q = p;
      int32_t ival = 0;
      double v = 0.0;
      inintr(line, q, ival, v);
      if (q < p) q = p;
      if (line.sub(p, q).find('.') != std::string_view::npos) stepflag = true;
      if (!take(v, q)) return 1;
      // The separator after the number is read as an item of its own: a
      // blank may end the list there, a comma may continue it.
      p = (q > p && (at(q) == ' ' || at(q) == ',')) ? q : q + 1;
      continue;
    }
    if (static_cast<unsigned char>(c) >= '@') {
      pos = p - 1;
      break;
    }
    ++p;
  }

  // 7. A group still open.
  if (group != 0) {
    units::write_line(msgstream,
                      " Warning: Invalid syntax on predict statement weight/values list");
    units::write_line(msgstream, std::string(10, ' ') + "Valid syntax example is {10 12 : 20} / 3");
    return 1;
  }
  return 0;
}

}  // namespace

int32_t zkvpvc(int32_t instream, int32_t msgstream, int32_t& pos, kv::RealView values, int32_t maxn,
               int32_t& count, bool stepflag) {
  return zkvpvclit(instream, msgstream, pos, values, maxn, count, stepflag, 0, {}, {});
}

int32_t zkvpvclit(int32_t instream, int32_t msgstream, int32_t& pos, kv::RealView values,
                  int32_t maxn, int32_t& count, bool stepflag, int32_t factor,
                  levlabels::IntLabels intlabels, levlabels::TextLabels alphalabels) {
  List list{
      instream,   msgstream, values, std::min<int32_t>(maxn, static_cast<int32_t>(values.size())),
      count,      stepflag,  factor, intlabels,
      alphalabels};
  return list.read(pos);
}
