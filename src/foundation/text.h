// Fixed-length blank-padded texts and the text rules that recur.
//
// The job's texts live in fixed-length buffers (job line 4096, file names
// 200, names 48, messages 72).  kv::Text<N> is such a buffer: assignment cuts
// or pads with blanks, comparison ignores trailing blanks, and positions are
// 1-based as the parsers that blank what they consume count them.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/kvconst.h"
#include "foundation/views.h"

namespace kv {

// Trailing blanks removed.
inline std::string_view rtrim(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

// Leading and trailing blanks removed.
inline std::string_view trim(std::string_view s) {
  s = rtrim(s);
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// Length without trailing blanks.
inline int32_t len_trim(std::string_view s) { return static_cast<int32_t>(rtrim(s).size()); }

// Blank-padded comparison: trailing blanks do not matter.
inline bool same_text(std::string_view a, std::string_view b) { return rtrim(a) == rtrim(b); }

// Leading blanks moved to the end, length kept.
inline std::string adjustl(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  std::string r(s.substr(i));
  r.append(i, ' ');
  return r;
}

// True when s begins with the first n characters of key (s shorter: false).
inline bool starts_with_n(std::string_view s, std::string_view key, size_t n) {
  n = std::min(n, key.size());
  return s.size() >= n && s.substr(0, n) == key.substr(0, n);
}

// Words of a text separated by blanks.
inline std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> w;
  size_t p = 0;
  while ((p = s.find_first_not_of(' ', p)) != std::string_view::npos) {
    size_t q = s.find(' ', p);
    if (q == std::string_view::npos) q = s.size();
    w.emplace_back(s.substr(p, q - p));
    p = q;
  }
  return w;
}

// Items of a record separated by runs of any of the characters in seps.
inline std::vector<std::string> items_of(std::string_view rec, std::string_view seps) {
  std::vector<std::string> items;
  size_t p = 0;
  while ((p = rec.find_first_not_of(seps, p)) != std::string_view::npos) {
    size_t q = rec.find_first_of(seps, p);
    if (q == std::string_view::npos) q = rec.size();
    items.emplace_back(rec.substr(p, q - p));
    p = q;
  }
  return items;
}

// A real number as a free-form read takes it: blanks around it, and inside
// only a decimal number (an optional sign, digits with at most one point, an
// optional exponent E or D with an optional sign and digits), finite.
// Hexadecimal forms, infinities and NaN are not numbers here.
inline bool free_real(std::string_view text, double& v) {
  const size_t b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return false;
  std::string s(text.substr(b, text.find_last_not_of(" \t") - b + 1));
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  size_t i = 0, mantissa = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  for (; digit(i); ++i) ++mantissa;
  if (i < s.size() && s[i] == '.')
    for (++i; digit(i); ++i) ++mantissa;
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e' || s[i] == 'D' || s[i] == 'd')) {
    s[i++] = 'E';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i != s.size()) return false;
  v = std::strtod(s.c_str(), nullptr);
  return std::isfinite(v);
}

inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline std::string to_upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = upper(c);
  return r;
}

// Blank-padded text of fixed length N.
template <int N>
class Text {
 public:
  Text() { buf_.fill(' '); }
  Text(std::string_view s) { assign(s); }  // NOLINT: texts convert implicitly, as they do in the job code
  Text(const char* s) { assign(s); }       // NOLINT
  Text(const std::string& s) { assign(s); }  // NOLINT
  Text& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  Text& operator=(const char* s) { return *this = std::string_view(s); }
  Text& operator=(const std::string& s) { return *this = std::string_view(s); }
  template <int M>
  Text& operator=(const Text<M>& o) {
    return *this = o.view();
  }

  void assign(std::string_view s) {
    size_t n = std::min(s.size(), static_cast<size_t>(N));
    // Copied with the view's own copy: GCC 12 misreads a memcpy from a short
    // string's inline buffer as an over-read.
    s.copy(buf_.data(), n);
    std::fill(buf_.begin() + n, buf_.end(), ' ');
  }

  static constexpr int size() { return N; }
  char* data() { return buf_.data(); }
  const char* data() const { return buf_.data(); }
  std::string_view view() const { return std::string_view(buf_.data(), N); }
  std::string str() const { return std::string(view()); }
  std::string_view trimmed() const { return rtrim(view()); }
  int32_t len_trim() const { return kv::len_trim(view()); }
  bool blank() const { return len_trim() == 0; }

  // Character at 1-based position i.
  char& operator[](int i) {
    KV_BOUNDS("text", i, N);
    return buf_[static_cast<size_t>(i - 1)];
  }
  char operator[](int i) const {
    KV_BOUNDS("text", i, N);
    return buf_[static_cast<size_t>(i - 1)];
  }

  // Characters i to j (1-based, inclusive), clipped to the buffer.
  std::string_view sub(int i, int j) const {
    i = std::max(i, 1);
    j = std::min(j, N);
    if (j < i) return {};
    return std::string_view(buf_.data() + (i - 1), static_cast<size_t>(j - i + 1));
  }
  // Write s at 1-based position i, over what stands there, within the buffer.
  void put(int i, std::string_view s) {
    for (size_t k = 0; k < s.size(); ++k) {
      int p = i + static_cast<int>(k);
      if (p >= 1 && p <= N) buf_[static_cast<size_t>(p - 1)] = s[k];
    }
  }
  // Set characters i to j (1-based, inclusive) to s, cut or padded to that width.
  void set_sub(int i, int j, std::string_view s) {
    for (int p = i; p <= j; ++p) {
      size_t k = static_cast<size_t>(p - i);
      if (p >= 1 && p <= N) buf_[static_cast<size_t>(p - 1)] = k < s.size() ? s[k] : ' ';
    }
  }
  // Blank characters i to j (1-based, inclusive).
  void blank_range(int i, int j) { set_sub(i, j, ""); }
  // 1-based position of the first occurrence of s, 0 when absent.
  int index(std::string_view s) const {
    auto p = view().find(s);
    return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
  }
  // 1-based position of the last occurrence of s, 0 when absent.
  int rindex(std::string_view s) const {
    auto p = view().rfind(s);
    return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
  }
  // Characters i to j (1-based, inclusive, clipped to the buffer) are all blank.
  bool blank_between(int i, int j) const {
    return sub(i, j).find_first_not_of(' ') == std::string_view::npos;
  }
  // 1-based position of the first blank at or after i (N + 1 when none); a
  // position before the buffer counts as blank.
  int next_blank(int i) const {
    while (i >= 1 && i <= N && (*this)[i] != ' ') ++i;
    return i;
  }
  void clear() { buf_.fill(' '); }

  friend bool operator==(const Text& a, std::string_view b) { return same_text(a.view(), b); }
  template <int M>
  friend bool operator==(const Text& a, const Text<M>& b) {
    return same_text(a.view(), b.view());
  }

 private:
  std::array<char, N> buf_;
};

// The job-line reader's upper-casing: the letters of each qualifier name (the
// run of letters directly after every "!") within the first 350 characters.
inline void upcase_qualifier_names(char* line, int len) {
  int lim = std::min(len, 350);
  for (int i = 0; i < lim; ++i) {
    if (line[i] != '!') continue;
    int j = i + 1;
    while (j < lim && ((line[j] >= 'a' && line[j] <= 'z') || (line[j] >= 'A' && line[j] <= 'Z'))) {
      line[j] = upper(line[j]);
      ++j;
    }
  }
}

// A logical job line.
using JobLine = Text<kJobLineLength>;

}  // namespace kv
