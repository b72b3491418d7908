// The .dms sheet-file reader: one sheet file of version 0 to 3, in either
// byte order, read into a new sheet.
//
// Every number field of the file is 8 bytes (a signed integer or a double);
// a text is an integer length and that many characters.  The first integer
// is the magic, which gives the version and the byte order; a file without
// magic (version 0) begins with its sheet type.  After the header come the
// column records (the row restriction among them) and, when the header's
// options ask for it and the load has option /o, a block of cell notes.
//
// Before: a load context with its options.  Leaves: the new sheet in the
// result, or a failure naming the file and the field that is wrong.  Every
// count and length the file gives is checked against the bytes left before
// anything is allocated for it, so a short file cannot demand more memory
// than its own size allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "datafiles/core/bytes.h"
#include "datafiles/core/reader.h"
#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

struct LoadContext;

// The fields of one sheet file as the reader meets them: the cursor, the
// file's version and whether its fields are in the other byte order.
struct dms_fields {
  dms_fields(std::span<const std::byte> bytes, std::string_view file_name);

  ByteReader in;
  std::string file_name;
  std::int64_t version = 0;
  bool reverse = false;

  // An 8-byte integer; in the other byte order its 4 low bytes, which hold
  // the value, are reversed.
  std::int64_t integer(const char* item);
  double real(const char* item);
  // A text's length (negative refused) and its characters, all of which are
  // passed over; at most `keep` of them are returned.
  std::string text(const char* item, std::size_t keep);
  // The same after its length has been read.
  std::string text_of_length(std::int64_t n, const char* item, std::size_t keep);

  // The 8 bytes of the next field, named in the message when they run out.
  std::span<const std::byte> field(const char* item);
  // Throws FormatError: "<file>: <what>".
  [[noreturn]] void fail(const std::string& what) const;
};

// Reads the file into a new sheet.  The reader of file type 1 of the load.
ReadResult read_file_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx);

// The routines below return 1 when their part was read; a part that cannot
// be read throws FormatError naming the file and the field.

// Column record c (1 for the first after the header), or the restriction.
int read_column(sheet& s, std::int64_t c, dms_fields& f, LoadContext& ctx);
// The n values of a column, and through `width` the display width they
// need.
int add_column_data(column& c, std::int32_t column_type, std::int64_t n, std::int64_t& width, dms_fields& f);
// The n row flags of the restriction.
int add_file_restriction(sheet& s, std::int64_t n, dms_fields& f);

}  // namespace kavrel::datafiles
