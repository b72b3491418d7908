// The Excel writer: one sheet as a worksheet of a new BIFF5 or BIFF8
// workbook (inside a compound document) or as a plain BIFF2-4 worksheet
// file.
//
// Three steps, one source each: the workbook globals and fixed records
// (globals.cpp), the worksheet's records (worksheet.cpp) and the file
// around the stream (output.cpp).  The stream is built in memory, the file
// written under a temporary name in the target's folder, flushed to the
// disk and renamed onto the target, so a failed write leaves an existing
// target as it was and no temporary file behind.
//
// No load calls this writer; it is an operation of the library.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

struct LoadContext;

// Sector size of the compound document, and the stream limits.
inline constexpr std::int64_t kXlsPage = 512;
inline constexpr std::int64_t kXlsNewStreamLimit = 141'926'400;
inline constexpr std::int64_t kXlsAddStreamLimit = 7'096'320;

// The state of one write: the stream being built and its version.
struct xls_writer {
  LoadContext& ctx;
  explicit xls_writer(LoadContext& c) : ctx(c) {}

  std::vector<std::uint8_t> xls_buf;  // capacity is xls_buf.size()
  std::int64_t xls_buf_pos = 0;
  std::int64_t xls_stream_limit = kXlsNewStreamLimit;
  bool xls_ver_2 = false, xls_ver_34 = false, xls_ver_97 = false;

  // The pending RK run of the current row.
  struct rk_cell {
    std::uint16_t xf;
    std::uint32_t rk;
  };
  std::vector<rk_cell> xls_mulrk_buffer;
  std::uint16_t xls_mulrk_firstcol = 0, xls_mulrk_lastcol = 0;

  std::int64_t xls_index_pos = 0;
  std::array<std::int64_t, 4> xls_logbook_range{};  // first col, first row, last col, last row
  std::int64_t xls_logbook_nheaders = 0;
  bool logbook = false;  // the logbook layout is being written
};

// Time stored as the creation time of a new BIFF8 workbook; tests set it.
// 0 (the default) takes the clock.
inline std::time_t xls_creation_time_override = 0;

// ---- Appending and the fixed records -----------------------------------------

// Appends n bytes (n zero bytes for a null pointer); 0 on success, 1 when
// the append exceeds 4096 bytes or the stream its limit.
int writeb(xls_writer& w, const void* bytes, std::int64_t n);
// One record: header and body.  1 on success, 0 when an append failed.
int xls_record(xls_writer& w, std::uint16_t type, const std::vector<std::uint8_t>& body);

int xls_write_bof(xls_writer& w, bool globals);
int xls_write_eof(xls_writer& w);
int xls_write_global_head(xls_writer& w);
int xls_write_sheet(xls_writer& w, const std::string& name, std::int64_t records_after);
int xls_write_font(xls_writer& w, int k);
int xls_write_format(xls_writer& w, int number, int index);
int xls_write_xf(xls_writer& w, int number, int format_index);
int xls_write_style(xls_writer& w, int k);
int xls_write_global_sheet(xls_writer& w, const std::string& name, const std::vector<std::int32_t>& decimals);
int xls_write_sheet_head(xls_writer& w);

// ---- The worksheet ---------------------------------------------------------

// Writes the sheet to `path`: 1 when the file was written, 0 otherwise
// (with a message for every failure but an empty sheet).
int write_sheet_as_xls(sheet* s, const std::string& path, LoadContext& ctx);

// The RK encoding of a value: true with `rk` set when it has one.
bool xls_rk_value(double value, std::uint32_t& rk);

// The header rows of the logbook layout: names and values (values may be
// empty); returns their number.
std::int64_t zks_setup_logbook_headers(const sheet& s, std::vector<std::string>& names,
                                       std::vector<std::string>& values);

// ---- The file ------------------------------------------------------------------

// The finished stream as a compound document (BIFF5, BIFF8) or as the bare
// stream (BIFF2-4); the bytes of the whole file.  Empty with a message
// when the stream is too large.
std::vector<std::uint8_t> xls_write_new_stream(xls_writer& w, bool& ok);

// Writes the bytes to the target through a temporary file in its folder;
// 1 on success, 0 (the target unchanged, no temporary file left) otherwise.
int xls_replace_target(const std::vector<std::uint8_t>& file, const std::string& path, LoadContext& ctx);

}  // namespace kavrel::datafiles

namespace kavrel::datafiles {

// An existing workbook that a sheet is added to: the file's bytes (the copy
// being updated) and where its workbook stream lies.
struct xls_add_target {
  std::string path;
  std::vector<std::uint8_t> file;
  std::uint32_t entry = 0;          // directory entry of the workbook stream
  std::int64_t old_length = 0;
};

// Prepares adding a sheet to the workbook at `path`: reads it through the
// compound-document reader, inserts the new sheet's BOUNDSHEET (and TABID
// id) into the globals, shifts the stream positions the insertion moves,
// and leaves the grown stream in the writer with xls_buf_pos where the new
// sheet's BOF goes.  Every field read is checked against the stream; 0
// with a message naming the file when the workbook cannot take a sheet.
int xls_prepare_add(xls_writer& w, xls_add_target& t, const sheet& s);

// Writes the grown stream back into the copy of the file: its old sectors
// reused, the FAT (and mini FAT) extended as needed, DIFAT sectors written
// when the FAT passes 109 sectors.  1 on success, 0 with a message.
int xls_write_old_stream(xls_writer& w, xls_add_target& t);

}  // namespace kavrel::datafiles
