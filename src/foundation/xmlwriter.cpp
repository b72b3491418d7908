// The XML report writer: element stack, text, integer and real elements.
//
// Reads and writes the aixml block; writes to stream aixml::luxml (and the
// close error to the listing).  The stack text holds ";name" for each open
// element, outermost first; aixml::xmlp points just after the last name.
// Every line written holds only characters XML allows.
#include "foundation/xmlwriter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "foundation/blocks/aixml.h"
#include "foundation/ffmt.h"
#include "foundation/units.h"

namespace aixml {

namespace {

std::string indent(int32_t n) { return std::string(static_cast<size_t>(n > 0 ? n : 0), ' '); }

// Length of the UTF-8 sequence that starts at s[i] and that XML 1.0 allows,
// 0 when the bytes there are not such a sequence.
size_t allowed_char_length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = byte(i);
  if (c < 0x20) return (c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates, the two non-characters XML excludes, and
  // code points beyond Unicode.
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF ||
      cp > 0x10FFFF)
    return 0;
  return n;
}

// A line holds titles, labels and file names as the user typed them.  The
// report declares UTF-8, and XML 1.0 has no way at all to write most control
// characters (not even as character references), so every byte that is not
// part of a character XML allows is written as "?".
std::string xml_chars(std::string_view line) {
  std::string r;
  r.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    const size_t n = allowed_char_length(line, i);
    if (n == 0) {
      r += '?';
      ++i;
    } else {
      r.append(line.substr(i, n));
      i += n;
    }
  }
  return r;
}

void put_line(const std::string& line) { kv::units::write_line(luxml, xml_chars(line)); }

// Position of the last ";" before xmlp, 1 when there is none.
int32_t last_separator() {
  int32_t end = std::min(xmlp - 1, static_cast<int32_t>(kv::Text<1000>::size()));
  for (int32_t p = end; p >= 1; --p)
    if (tags[p] == ';') return p;
  return 1;
}

// The innermost stored name: what stands between the last ";" and xmlp.
std::string innermost(int32_t sep) { return std::string(kv::rtrim(tags.sub(sep + 1, xmlp - 1))); }

// Remove the innermost name, whose ";" is at sep.
void pop(int32_t sep) {
  tags.blank_range(sep, xmlp);
  xmlp = sep;
  --xmld;
}

void open_element(std::string_view name) {
  put_line(indent(xmld + 1) + "<" + std::string(name) + ">");
  std::string_view stored = kv::rtrim(name);
  tags.put(xmlp, ";");
  tags.put(xmlp + 1, stored);
  ++xmld;
  xmlp += static_cast<int32_t>(stored.size()) + 1;
}

void close_element(std::string_view name) {
  int32_t k = tags.index(name);
  if (k == 0) {
    kv::units::write_line(kv::units::kListing, "XML close error " + std::string(name));
    return;
  }
  // Innermost first, down to and including the element found at k.
  for (;;) {
    int32_t sep = last_separator();
    put_line(indent(xmld) + "</" + innermost(sep) + ">");
    pop(sep);
    if (sep <= k) break;
  }
}

void reopen_element(std::string_view name) {
  int32_t k = tags.index(name);
  if (k == 0) {
    open_element(name);
    return;
  }
  for (int32_t sep = last_separator(); sep > k; sep = last_separator()) {
    put_line(indent(xmld + 1) + "</" + innermost(sep) + ">");
    pop(sep);
  }
  const std::string n(name);
  put_line(indent(xmld >= 2 ? xmld - 1 : 0) + "</" + n + "> <" + n + ">");
}

// Text with the XML markup characters replaced by their entities.
std::string xml_escape(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      case '\'': r += "&apos;"; break;
      default: r += c;
    }
  }
  return r;
}

void text_element(std::string_view name, std::string_view value) {
  // Names, file names and error texts may hold any character: all markup
  // characters are escaped so that the report stays well-formed.  A value
  // that held a "<" keeps the blank before its closing tag.
  const bool had_lt = value.find('<') != std::string_view::npos;
  const std::string n(name);
  put_line(indent(xmld + 1) + "<" + n + ">" + xml_escape(kv::rtrim(value)) + (had_lt ? " " : "") +
           "</" + n + ">");
}

}  // namespace

void xmla(std::string_view name, const char* action) {
  if (!xmlout) return;
  const std::string_view act = kv::rtrim(action);
  if (act == "open") {
    open_element(name);
  } else if (act == "reopen") {
    reopen_element(name);
  } else if (act == "close") {
    close_element(name);
  } else {
    text_element(name, action);
  }
}

void xmla(std::string_view name, std::string_view value) {
  if (!xmlout) return;
  text_element(name, value);
}

void xmlc(std::string_view comment) {
  if (!xmlout) return;
  // "--" may not stand inside a comment, nor "-" at its end: a blank goes
  // between, so that any text leaves the report well-formed.
  std::string body;
  for (const char c : kv::rtrim(comment)) {
    if (c == '-' && !body.empty() && body.back() == '-') body += ' ';
    body += c;
  }
  if (!body.empty() && body.back() == '-') body += ' ';
  put_line(indent(xmld + 1) + "<!-- " + body + " -->");
}

void xmli(std::string_view name, int32_t value) {
  if (!xmlout) return;
  text = kv::ffmt::I0(value);
  const std::string n(name);
  put_line(indent(xmld + 1) + "<" + n + ">" + std::string(text.trimmed()) + "</" + n + ">");
}

void xmlr(std::string_view name, double value, bool fixed) {
  if (!xmlout) return;
  namespace f = kv::ffmt;
  const double a = std::fabs(value);
  std::string field;
  if (fixed) {
    field = f::F(value, 15, 3);
  } else if (a >= 1e10) {
    field = f::G(value, 16, 8);
  } else if (a >= 1e4) {
    field = f::F(value, 12, 0);
  } else if (a >= 1) {
    field = f::F(value, 12, 4);
  } else if (a >= 0.001) {
    field = f::F(value, 12, 7);
  } else {
    field = f::G(value, 16, 8);  // small values, zero and NaN
  }
  text = field;
  const std::string n(name);
  put_line(indent(xmld + 1) + "<" + n + ">" + std::string(text.trimmed()) + " </" + n + ">");
}

}  // namespace aixml
