// Lotus 1-2-3 worksheets built record by record for the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace kavrel::datafiles::testing {

// Builds a worksheet in memory as a run of records, each a 16-bit type, a 16-bit body length and
// the body, low byte first. The record methods go through rec and return the builder, so calls
// chain and the file keeps the order of the calls. Order, lengths and coordinates are not checked,
// which lets tests write malformed files too.
struct wk1_build {
  std::string bytes;

  wk1_build& rec(std::uint16_t type, const std::string& body) {
    put16(type);
    put16(static_cast<std::uint16_t>(body.size()));
    bytes += body;
    return *this;
  }
  static std::string u16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
  static std::string cell(int col, int row) { return std::string(1, '\x02') + u16(static_cast<std::uint16_t>(col)) + u16(static_cast<std::uint16_t>(row)); }
  static std::string f64(double v) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &v, 8);
    return s;
  }
  void put16(std::uint16_t v) { bytes += u16(v); }

  wk1_build& bof(std::uint16_t version = 0x0406) { return rec(0, u16(version)); }
  wk1_build& range(int c0, int r0, int c1, int r1) {
    return rec(6, u16(static_cast<std::uint16_t>(c0)) + u16(static_cast<std::uint16_t>(r0)) +
                      u16(static_cast<std::uint16_t>(c1)) + u16(static_cast<std::uint16_t>(r1)));
  }
  wk1_build& integer(int col, int row, std::int16_t v) { return rec(13, cell(col, row) + u16(static_cast<std::uint16_t>(v))); }
  wk1_build& number(int col, int row, double v) { return rec(14, cell(col, row) + f64(v)); }
  wk1_build& label(int col, int row, const std::string& text) { return rec(15, cell(col, row) + "'" + text + '\0'); }
  // The length 7 is given because the literal holds a zero byte, where a plain C string would end
  // after \x05.
  wk1_build& formula(int col, int row, double v) { return rec(16, cell(col, row) + f64(v) + std::string("\x05\x00\x01\x02\x03\x04\x03", 7)); }
  wk1_build& eof() { return rec(1, ""); }
};

}  // namespace kavrel::datafiles::testing
