// The .dmw book reader: one page of a book file read into a new sheet, the
// list of a book's page names, and the short and long texts of the format
// (book_format.h).
//
// Which page is read is the load's request (LoadContext::worksheet_name):
// empty for the first page, a page number, or a name matched from its
// start.  With option /w nothing is read: the page names come back as a
// listing for the load to print.
//
// Before: a load context with its options.  Leaves: the sheet in the
// result, or a failure whose message (the book's own report, already
// written to the load's messages) names the file.  Every count and length
// the file gives is checked against the record that holds it, and the
// record against the bytes of the file, before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datafiles/core/reader.h"

namespace kavrel::datafiles {

struct LoadContext;

// A cursor over a book's bytes: reads stop at `end` (the end of the record
// being read, or of the file) and say so instead of reading on.
struct book_cursor {
  book_cursor(std::span<const std::byte> bytes, bool reverse = false);

  std::span<const std::byte> bytes;
  std::size_t pos = 0;
  std::size_t end = 0;
  bool reverse = false;

  std::size_t left() const { return end > pos ? end - pos : 0; }
  // Each false when the field runs past `end` (the cursor does not move).
  bool raw(void* out, std::size_t n);
  bool skip(std::size_t n);
  bool u8(std::uint8_t& v);
  bool i8(std::int8_t& v);
  bool i16(std::int16_t& v);
  bool u16(std::uint16_t& v);
  bool i32(std::int32_t& v);
  bool f64(double& v);
};

// A short text (a length byte and its characters): the stored length, or
// -1 when it runs past the end.  At most m characters go into `buffer`
// (when given), the rest are passed over.
int bread_stext(std::string* buffer, book_cursor& in, int m);
// A long text (an integer length and its characters): the stored length (a
// length of 0 or less read nothing more), or -1 when it runs past the end.
std::int64_t bread_ltext(std::string* buffer, book_cursor& in, std::int64_t m);

// The page names of the book in the order of its page table, each of at
// most 16 characters; none when the bytes are not a book or a page header
// cannot be read.
std::optional<std::vector<std::string>> zks_dmw_get_pagenames(std::span<const std::byte> bytes);

// Reads the page the load asks for.  The reader of file type 58.
ReadResult zks_read_book(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx);

}  // namespace kavrel::datafiles
