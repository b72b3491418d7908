// Little-endian appends to a record's content, for the three sources of the
// Excel writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kavrel::datafiles::xls_bytes {

using bytes = std::vector<std::uint8_t>;

inline void u8(bytes& b, unsigned v) { b.push_back(static_cast<std::uint8_t>(v)); }
inline void u16(bytes& b, unsigned v) {
  u8(b, v & 0xFF);
  u8(b, (v >> 8) & 0xFF);
}
inline void u32(bytes& b, std::uint32_t v) {
  u16(b, v & 0xFFFF);
  u16(b, v >> 16);
}
inline void f64(bytes& b, double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, 8);
  u32(b, static_cast<std::uint32_t>(u));
  u32(b, static_cast<std::uint32_t>(u >> 32));
}
// Byte by byte: the texts are short, and GCC 12 takes a range insert that
// follows single appends for a write past the end.
inline void chars(bytes& b, const std::string& s) {
  for (const char c : s) u8(b, static_cast<unsigned char>(c));
}

}  // namespace kavrel::datafiles::xls_bytes
