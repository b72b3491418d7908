// Helpers of the format readers' tests: a reader run as the load runs it
// (messages captured, the library's errors turned into failed results), a
// companion opener over texts held by the test, and the values a column
// shows (a factor's level values in place of its ordinals).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/capture.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/reader.h"
#include "datafiles/formats/companion.h"

namespace kavrel::datafiles::testing {

inline std::span<const std::byte> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Files by exact name (letter case counts).
inline CompanionOpener files(std::map<std::string, std::string> by_name) {
  return [by_name](const std::string& path) -> std::optional<std::vector<std::byte>> {
    const auto it = by_name.find(path);
    if (it == by_name.end()) return std::nullopt;
    const auto b = as_bytes(it->second);
    return std::vector<std::byte>(b.begin(), b.end());
  };
}

// Runs `body` as the load runs a reader.
inline ReadResult run(CapturedLoad& load, const std::string& name, const std::function<ReadResult()>& body) {
  return guarded_read(name, load.ctx, body);
}

inline const column* find_column(const sheet& s, const std::string& name) {
  for (const auto& c : s.columns)
    if (c->column_name == name) return c.get();
  return nullptr;
}

inline std::vector<std::string> column_names(const sheet& s) {
  std::vector<std::string> out;
  for (std::size_t k = 1; k < s.columns.size(); ++k) out.push_back(s.columns[k]->column_name.str());
  return out;
}

// A column's numbers; a factor's cells as their level values (the ordinal
// where it has none); missing as zks_missing.
inline std::vector<double> values(const column& c) {
  std::vector<double> out;
  for (double v : c.cells) {
    if (c.column_type == kFactorColumn && v > zks_missing && !c.level_values.empty()) {
      out.push_back(c.level_values[static_cast<std::size_t>(v) - 1]);
    } else {
      out.push_back(v);
    }
  }
  return out;
}

inline std::vector<std::string> texts(const column& c) {
  std::vector<std::string> out;
  for (const auto& t : c.texts) out.push_back(t.str());
  return out;
}

// A reader's result with its captured messages; v and t give a column's
// values and texts by name ({-999} and {"<none>"} when there is no such
// column, so a missing column fails the comparison instead of the test).
struct ReaderRun {
  CapturedLoad load;
  ReadResult result;
  const sheet& s() const { return *result.sheet; }
  std::vector<double> v(const std::string& name) const {
    const column* c = find_column(s(), name);
    return c ? values(*c) : std::vector<double>{-999};
  }
  std::vector<std::string> t(const std::string& name) const {
    const column* c = find_column(s(), name);
    return c ? texts(*c) : std::vector<std::string>{"<none>"};
  }
};

// Little-endian integers appended to a byte text.
inline void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
}
// A text field of n bytes, padded with zeros.
inline void put_text(std::string& s, const std::string& t, std::size_t n) {
  std::string f = t.substr(0, n);
  f.resize(n, '\0');
  s += f;
}
inline std::string hex(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

}  // namespace kavrel::datafiles::testing
