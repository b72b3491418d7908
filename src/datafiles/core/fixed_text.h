// Texts of a bounded length, as the records of the data-file library hold
// them: column names and labels of at most 40 characters, cell texts of at
// most 90, and so on.
//
// A fixed_text<N> is N + 1 bytes in place (no allocation of its own, so a
// vector of them is one block) holding a NUL-terminated text of at most N
// characters.  Assignment cuts: at N characters, and at the first NUL, since
// the texts are C texts wherever they come from.  Nothing needs to run
// before; the type holds no state beyond its bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace kavrel::datafiles {

template <std::size_t N>
class fixed_text {
 public:
  static constexpr std::size_t capacity = N;

  fixed_text() = default;
  fixed_text(std::string_view text) { assign(text); }  // NOLINT: cuts like an assignment
  fixed_text(const char* text) { assign(text ? std::string_view(text) : std::string_view()); }

  fixed_text& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  fixed_text& operator=(const char* text) {
    assign(text ? std::string_view(text) : std::string_view());
    return *this;
  }

  std::string_view view() const { return std::string_view(text_, size()); }
  std::string str() const { return std::string(view()); }
  const char* c_str() const { return text_; }
  // The buffer itself (N + 1 bytes, NUL-terminated) for routines that edit a
  // text in place; they must leave a NUL within it.
  char* data() { return text_; }
  std::size_t size() const { return ::strnlen(text_, N); }
  bool empty() const { return text_[0] == '\0'; }

  friend bool operator==(const fixed_text& a, const fixed_text& b) { return a.view() == b.view(); }
  friend bool operator==(const fixed_text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const fixed_text& a, const char* b) { return a.view() == std::string_view(b ? b : ""); }
  friend std::ostream& operator<<(std::ostream& out, const fixed_text& t) { return out << t.view(); }

 private:
  void assign(std::string_view text) {
    const std::size_t n = std::min({text.size(), N, text.find('\0')});
    if (n > 0) std::memcpy(text_, text.data(), n);
    std::memset(text_ + n, 0, N + 1 - n);
  }

  char text_[N + 1] = {};
};

}  // namespace kavrel::datafiles
