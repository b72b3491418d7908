// Book files composed field by field for the tests of the book reader and
// writer, in this machine's byte order or the other one, and a routine that
// turns a whole book into the other byte order record by record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "datafiles/core/memory.h"
#include "datafiles/formats/book_format.h"

namespace kavrel::datafiles::testing {

// Composes a book file in memory, one field at a time, in either byte order. The field writers go
// through put, which reverses a field's bytes for the other order, while raw and stext append
// characters as they stand. The record helpers compute the lengths from their arguments, and tell
// with patch fills in offsets that are known only later. The function other_byte_order gets a
// foreign book in another way, by walking a finished one and flipping its fields in place.
struct Book {
  bool other = false;  // written in the other byte order
  std::string bytes;

  // p must point at one single field, since the whole range is reversed: the integer 4, stored as
  // 04 00 00 00 here, becomes 00 00 00 04.
  Book& put(const void* p, std::size_t n) {
    std::string b(static_cast<const char*>(p), n);
    if (other) std::reverse(b.begin(), b.end());
    bytes += b;
    return *this;
  }
  Book& u8(std::uint8_t v) { return put(&v, 1); }
  Book& i16(std::int16_t v) { return put(&v, 2); }
  Book& u16(std::uint16_t v) { return put(&v, 2); }
  Book& i32(std::int32_t v) { return put(&v, 4); }
  Book& f64(double v) { return put(&v, 8); }
  Book& raw(std::string_view s) {
    bytes += s;
    return *this;
  }
  // The length has one byte, so s may hold at most 255 characters.
  Book& stext(std::string_view s) {
    u8(static_cast<std::uint8_t>(s.size()));
    return raw(s);
  }
  std::int32_t tell() const { return static_cast<std::int32_t>(bytes.size()); }
  // Overwrites the integer at `at`.
  void patch(std::int32_t at, std::int32_t v) {
    // A scratch book with the same setting puts the 4 bytes in the right order.
    Book b{other, {}};
    b.i32(v);
    bytes.replace(static_cast<std::size_t>(at), 4, b.bytes);
  }

  Book& file_header(std::uint16_t sections = 1) {
    raw(std::string(reinterpret_cast<const char*>(book::kMagic.data()), book::kMagic.size()));
    return u16(1).u16(sections);
  }
  // The length counts the body only, without these 6 bytes of type and length.
  Book& rec(std::int16_t type, std::int32_t length) { return i16(type).i32(length); }
  Book& page_header(std::uint8_t sheet_type, std::int32_t columns, std::int32_t rows, std::string_view name) {
    // 22 is 1 + 4 + 4 + 8 for the first four fields, four single bytes and the name's length byte;
    // a page "P" gives 23.
    rec(book::kPageHeader, 22 + static_cast<std::int32_t>(name.size()));
    return u8(sheet_type).i32(columns).i32(rows).f64(zks_missing).u8(0).u8(0).u8(0).u8(0).stext(name);
  }
  Book& column(std::int8_t type, std::int32_t n, std::string_view name, std::uint8_t width = 8) {
    // 13 is the type, the count, the name's length byte and the seven bytes that end the record.
    rec(book::kColumnHeader, 13 + static_cast<std::int32_t>(name.size()));
    u8(static_cast<std::uint8_t>(type)).i32(n).stext(name);
    return u8(1).u8(width).u8(0).u8(0).u8(0).u8(0).u8(0);
  }
  Book& values(const std::vector<double>& v) {
    rec(book::kNumericValues, 4 + 8 * static_cast<std::int32_t>(v.size())).i32(static_cast<std::int32_t>(v.size()));
    for (double x : v) f64(x);
    return *this;
  }
  Book& texts(const std::vector<std::string>& v, std::uint8_t longest) {
    // 5 covers the count and the longest byte, and each text adds its length byte: "a" and "bc"
    // give 5 + 2 + 3 = 10.
    std::int32_t length = 5;
    for (const std::string& t : v) length += 1 + static_cast<std::int32_t>(t.size());
    rec(book::kTextValues, length).i32(static_cast<std::int32_t>(v.size())).u8(longest);
    for (const std::string& t : v) stext(t);
    return *this;
  }
  std::span<const std::byte> span() const {
    return {reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()};
  }
};

// The same book with every multi-byte field in the other byte order.
inline std::string other_byte_order(std::string b) {
  std::size_t at = 0;
  auto flip = [&](std::size_t n) {
    std::reverse(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  };
  // Reads a field without moving on. It must run before flip turns that field round, because the
  // source is in this machine's order.
  auto native = [&](std::size_t n) {
    std::int64_t v = 0;
    std::memcpy(&v, b.data() + at, n);
    if (n == 2) v = static_cast<std::int16_t>(v);
    if (n == 4) v = static_cast<std::int32_t>(v);
    return v;
  };
  auto stext = [&] { at += 1 + static_cast<unsigned char>(b[at]); };
  at = 8;
  flip(2);
  flip(2);
  while (at + 6 <= b.size()) {
    const auto type = static_cast<std::int16_t>(native(2));
    flip(2);
    const auto length = native(4);
    flip(4);
    const std::size_t end = at + static_cast<std::size_t>(length);
    switch (type) {
      case 1: flip(4); flip(4); break;
      case 3: case 18: while (at < end) flip(4); break;
      case 16: at += 1; flip(4); flip(4); flip(8); at += 4; stext(); break;
      case 24: { const auto lines = native(4); flip(4); if (lines > 0) flip(4); break; }
      // Only kind 0 carries a member list, and its texts have no byte order, so they are just
      // stepped over.
      case 26: { const auto kind = static_cast<unsigned char>(b[at]); at += 1; stext();
        if (kind == 0) { const auto m = native(4); flip(4); for (std::int64_t i = 0; i < m; ++i) stext(); } break; }
      case 34: stext(); flip(4); break;
      case 64: at += 1; flip(4); break;
      case 81: { const auto n = native(4); flip(4); for (std::int64_t i = 0; i < n; ++i) flip(8); break; }
      case 82: flip(4); break;
      case 96: { const auto n = native(4); flip(4); const auto k = native(4); flip(4); at += 1;
        const auto w = book::ordinal_width(k);
        // Ordinals packed in one byte or less have no byte order and stay as they are.
        for (std::int64_t i = 0; i < n; ++i) {
          if (w == book::OrdinalWidth::half) flip(2);
          if (w == book::OrdinalWidth::word) flip(4);
        }
        break; }
      case 97: { const auto k = native(4); flip(4); at += 1; for (std::int64_t i = 0; i < k; ++i) flip(8); break; }
      case 98: flip(4); break;
      case 114: flip(8); flip(8); break;
      case 119: flip(8); break;
      default: break;
    }
    // Goes by the record's length, so unknown types and fields left unflipped do not shift the
    // next header.
    at = end;
  }
  return b;
}

}  // namespace kavrel::datafiles::testing
