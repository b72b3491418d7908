// Drives the Excel reader with fuzzed bytes: the first byte chooses how the
// rest is given (bits 0-1: 0 a BIFF8 "Workbook" stream and 1 a BIFF5
// "Book" stream, each put into a compound document; 2 and 3 the file as it
// stands, a plain BIFF2-4 file or a compound document) and which request
// it reads (bit 2 the second sheet, bit 3 the cell range B2:D10, bit 4 the
// logbook layout, bit 5 the name listing, bit 6 no column names, bit 7
// empty rows kept).  Every run must end in a sheet with rows, a failure
// naming the file, no data (a protected workbook, no sheet matching), or a
// listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "datafiles/core/loadcontext.h"
#include "datafiles/core/messages.h"
#include "datafiles/formats/xls_read.h"
#include "formats/cfb_builder.h"
#include "reader_drive.h"

namespace kavrel::datafiles::fuzz {

inline void drive_xls(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::uint8_t mode = data[0];
  const auto rest = as_bytes(data + 1, size - 1);
  std::vector<std::byte> file;
  if ((mode & 3) < 2) {
    file = testing::build_cfb({{(mode & 3) == 0 ? "Workbook" : "Book", std::vector<std::byte>(rest.begin(), rest.end())}})
               .bytes;
  } else {
    file.assign(rest.begin(), rest.end());
  }
  const char* name = "fuzz.xls";
  MessageSink previous = set_message_sink([](std::string_view) {});
  LibraryState state;
  LoadContext ctx(state);
  ctx.messages = [](std::string_view) {};
  ctx.warnings = [](std::string_view) {};
  if (mode & 4) ctx.worksheet_name = "2";
  if (mode & 8) ctx.cell_range = "B2:D10";
  if (mode & 16) ctx.zks_logbook_in_format = 1;
  if (mode & 32) ctx.zks_name_dump = 1;
  if (mode & 64) ctx.zks_no_column_names = 1;
  if (mode & 128) ctx.defaults.delete_empty_rows = 0;
  const ReadResult r = guarded_read(name, ctx, [&] { return read_xls_into_sheet(file, name, ctx); });
  set_message_sink(std::move(previous));
  const bool named_failure = r.status == ReadStatus::failed && r.message.rfind(name, 0) == 0;
  const bool sheet = r.status == ReadStatus::sheet_read && r.sheet && r.sheet->nrows >= 1;
  const bool other = r.status == ReadStatus::no_data || r.status == ReadStatus::names_listed;
  if (!named_failure && !sheet && !other)
    throw std::logic_error(std::string("reader: neither a sheet nor a failure naming ") + name + ": " + r.message);
}

}  // namespace kavrel::datafiles::fuzz
