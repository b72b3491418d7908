// The .dmw book writer: one sheet written as a book of one section with
// one page, named "Sheet1", in the layout of book_format.h.
//
// Multi-byte fields are written in this machine's byte order; the byte-order
// mark lets a reader of the other order turn them.  The book is put
// together in memory (its page and column tables hold file offsets, filled
// in once the records after them are known) and written under a temporary
// name in the target's folder, which is renamed onto the target only when
// everything was written: a failed write leaves no partial book under the
// target's name.  The writer also stores back into the sheet the column
// settings as it normalised them (default names, widths, representations,
// level and label counts).
//
// Before: a sheet built by a reader or by hand.  No load path calls this
// writer (the load writes no books).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

struct LoadContext;

// The bytes of a book being written.
struct book_out {
  std::vector<std::byte> bytes;
  std::size_t tell() const { return bytes.size(); }
  void raw(const void* data, std::size_t n);
  void u8(std::uint8_t v) { raw(&v, 1); }
  void i16(std::int16_t v) { raw(&v, 2); }
  void u16(std::uint16_t v) { raw(&v, 2); }
  void i32(std::int32_t v) { raw(&v, 4); }
  void f64(double v) { raw(&v, 8); }
  // Overwrites the integer at `at`.
  void put_i32(std::size_t at, std::int32_t v);
};

// Writes the sheet as a book at `path`: 1 when the file was written and
// renamed onto the target, else 0 (with "Dromax Book file not saved." when
// the file cannot be created).
std::int16_t zks_save_book(sheet* s, const std::string& path, LoadContext& ctx);

// The record and text writers; 0 on success (the texts: the length written).
int bwrite_rec0(book_out& out, std::int16_t type);
int bwrite_rec(book_out& out, std::int16_t type, std::int32_t length);
// A short text: the length byte is n when n >= 0, else the text's length
// (the low 8 bits kept), then that many characters (NULs past the text).
int bwrite_stext(book_out& out, const char* text, std::int64_t n);
// A long text: an integer length (n, or the text's length), then the
// characters when it is above 0.
std::int64_t bwrite_ltext(book_out& out, const char* text, std::int64_t n);
int bwrite_spread_description(book_out& out, const sheet* s);
int bwrite_spread_pointers(book_out& out, const sheet* s);
int bwrite_minmax(book_out& out, const column* c);
int bwrite_restrictions(book_out& out, const sheet* s);

}  // namespace kavrel::datafiles
