// The name replacement of ZIRADORE statements (see recode.h).  Runs before
// every statement is evaluated; leaves the statement with numbers only.
#include "report/ziradore/recode.h"

#include <algorithm>
#include <string_view>

#include "foundation/ffmt.h"
#include "foundation/text.h"

namespace ziradore {

namespace f = kv::ffmt;

namespace {

constexpr size_t kField = 10;  // a replaced field is at least this wide when it has to widen

bool terminator(char c) { return c == ':' || c == '+' || c == '*' || c == '[' || c == '-' || c == ' '; }

// Characters at or above ";" that a statement's own form uses: the summing
// braces of F and P, the "=" of C.  Read as a name they would make these
// forms fail, so in their statements they are passed over and end a name: a
// component label holding one of them cannot be named there (numbers still
// reach it).  Anywhere else they start a name as any other character does.
struct Syntax {
  char code = ' ';  // column 1 of the statement

  bool at(const std::string& line, size_t p) const {
    const char c = line[p];
    if (c == '{' || c == '}') return code == 'F' || code == 'P';
    return c == '=' && code == 'C';
  }
};

std::string_view label_of(Session& s, int32_t k) { return s.label(k).view(); }

bool contains(std::string_view label, std::string_view name) {
  return label.find(name) != std::string_view::npos;
}

// The label up to its first blank.
std::string_view first_word(std::string_view label) { return label.substr(0, label.find(' ')); }

void not_found(Session& s, std::string_view name) {
  const std::string a = " ERROR: Failed to locate model term which matches " + std::string(name);
  const std::string b = f::X(7) + "Use the names as given here; some may be truncated.";
  for (const std::string& line : {a, b}) {
    s.to_pvc(line);
    s.to_screen(line);
  }
}

// Steps 7 and 8 of the lookup: the component a name denotes, 0 when none.
int32_t component_of(Session& s, std::string_view name) {
  for (int32_t t = 1; t <= s.n; ++t) {
    if (!contains(label_of(s, t), name)) continue;
    for (int32_t u = t; u <= s.n; ++u)
      if (first_word(label_of(s, u)) == name) return u;
    return t;
  }
  const size_t semi = name.find(';', 1);
  if (semi == std::string_view::npos) return 0;
  const std::string_view A = name.substr(0, semi), B = name.substr(semi + 1);
  for (int32_t t = 1; t <= s.n; ++t) {
    const std::string_view l = label_of(s, t);
    const size_t own = l.find(';');
    if (!contains(l, A) || own == std::string_view::npos) continue;
    if (B.empty() || l.substr(own + 1).find(B) != std::string_view::npos) return t;
  }
  return 0;
}

// The first K vector whose label holds name, from vector `from` on; 0 when none.
int32_t kvector_of(const KStore& k, std::string_view name, int32_t from) {
  for (int32_t i = from; i <= k.nk; ++i)
    if (contains(k.labels[static_cast<size_t>(i - 1)].view(), name)) return i;
  return 0;
}

int32_t last_consecutive(const KStore& k, std::string_view name, int32_t i) {
  while (i < k.nk && contains(k.labels[static_cast<size_t>(i)].view(), name)) ++i;
  return i;
}

// A name's end: before the first terminator or statement character; a "/"
// inside the name becomes a blank and ends it.
size_t name_end(std::string& line, size_t p, const Syntax& syntax) {
  size_t q = p;
  while (q < line.size() && !terminator(line[q]) && !syntax.at(line, q)) {
    if (line[q] == '/') {
      line[q] = ' ';
      break;
    }
    ++q;
  }
  return q;
}

// Reads an integer of the subscript at q; false when none stands there.
bool subscript_number(const std::string& line, size_t& q, int32_t& x) {
  while (q < line.size() && line[q] == ' ') ++q;
  size_t r = q;
  if (r < line.size() && (line[r] == '+' || line[r] == '-')) ++r;
  const size_t digits = r;
  while (r < line.size() && line[r] >= '0' && line[r] <= '9') ++r;
  if (r == digits) return false;
  x = std::stoi(line.substr(q, r - q));
  q = r;
  while (q < line.size() && line[q] == ' ') ++q;
  return true;
}

// Writes text over the field [from, to) of line: a field too narrow widens
// to kField characters (or the text's length when that is longer), a field
// wider than kField narrows so that one blank follows the text.  Returns the
// column after the field.
size_t replace_field(std::string& line, size_t from, size_t to, const std::string& text, bool range) {
  size_t width = to - from;
  if ((range && width < kField) || text.size() > width) {
    const size_t wide = std::max(kField, text.size());
    line.insert(to, wide - width, ' ');
    width = wide;
  } else if (width > kField) {
    const size_t keep = text.size() + 1;
    line.erase(from + keep, width - keep);
    width = keep;
  }
  line.replace(from, width, text + std::string(width - text.size(), ' '));
  return from + width;
}

}  // namespace

int32_t recode(Session& s, std::string& line, std::string& asread) {
  // 1-4. Column 1 upper case, the copy as read, commas, the scan's start.
  if (!line.empty() && line[0] >= 'a') line[0] = static_cast<char>(line[0] - 32);
  asread = line;
  for (char& c : line)
    if (c == ',') c = ' ';
  const bool mstatement = !line.empty() && line[0] == 'M';
  const bool xstatement = !line.empty() && line[0] == 'X';
  const Syntax syntax{line.empty() ? ' ' : line[0]};
  size_t p = line.find(' ', 3);
  const auto text_end = [&] { return kv::rtrim(line).size(); };

  while (p != std::string::npos && p < text_end()) {
    // 5. Blanks, digits and punctuation below ";" are passed over, and so
    // are the statement's own characters; "/" makes a ratio.
    if (line[p] < ';' || syntax.at(line, p)) {
      if (line[p] == '/') {
        line[p] = ' ';
        line[0] = 'H';
      }
      ++p;
      continue;
    }
    // 6. A name.
    size_t q = name_end(line, p, syntax);
    std::string name = line.substr(p, q - p);
    const char c = q < line.size() ? line[q] : ' ';

    // 7-10. Components, then K vectors, then "units" as Resid.
    int32_t t = component_of(s, name);
    if (t == 0 && !(mstatement && kvector_of(s.kstore, name, 1) > 0) && name == "units") {
      line.replace(p, 5, "Resid");
      name = "Resid";
      t = component_of(s, name);
    }
    if (t == 0 && mstatement && s.kstore.nk > 0) {
      if (const int32_t i = kvector_of(s.kstore, name, 1); i > 0) {
        int32_t u = last_consecutive(s.kstore, name, i);
        size_t end = q;
        size_t r = q;
        while (r < line.size() && line[r] == ' ') ++r;
        if (r < line.size() && line[r] == ':') {
          size_t b = r + 1;
          while (b < line.size() && line[b] == ' ') ++b;
          if (b < line.size() && line[b] >= ';') {
            const size_t be = name_end(line, b, syntax);
            const std::string second = line.substr(b, be - b);
            end = be;
            if (const int32_t j = kvector_of(s.kstore, second, i + 1); j > 0) {
              u = last_consecutive(s.kstore, second, j);
            } else {
              s.to_pvc(" ERROR: Failed to locate Kvector term which matches " + second);
              u = s.kstore.nk;
            }
          }
        }
        const std::string text = u > i ? f::I0(i) + ":" + f::I0(u) : f::I0(i);
        p = replace_field(line, p, end, text, u > i);
        continue;
      }
    }
    if (t == 0) {
      not_found(s, name);
      return 1;
    }

    // 12-14. What the name stands for, by the character after it.
    int32_t u = t;
    size_t end = q;
    if (c == ':' || (c == '*' && xstatement)) {
      // the single number t
    } else if (c == '[') {
      size_t r = q + 1;
      int32_t a = 0, b = 0;
      bool ok = subscript_number(line, r, a);
      b = a;
      if (ok && r < line.size() && line[r] == ':') {
        ++r;
        ok = subscript_number(line, r, b);
      }
      ok = ok && r < line.size() && (line[r] == ']' || line[r] == '}');
      if (ok) {
        u = t + b - 1;
        t = t + a - 1;
        ok = t >= 1 && u >= t && u <= s.n;
      }
      if (!ok) {
        not_found(s, name);
        return 1;
      }
      end = r + 1;
    } else {
      // The prefix range: every following label that agrees with label t up
      // to the end of the name's occurrence (and the blank after it).
      const std::string_view lt = label_of(s, t);
      size_t w = lt.find(name) + name.size();
      if (w < lt.size() && lt[w] == ' ') ++w;
      while (u < s.n && label_of(s, u + 1).substr(0, w) == lt.substr(0, w)) ++u;
    }
    const std::string text = u > t ? f::I0(t) + ":" + f::I0(u) : f::I0(t);
    p = replace_field(line, p, end, text, u > t);
  }
  return 0;
}

}  // namespace ziradore
