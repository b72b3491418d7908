// The append primitive of the Excel writer and the records whose content is
// fixed or nearly so: BOF, EOF, the whole globals substream of a new
// workbook and the worksheet settings block.
//
// Before: the writer's version switches and stream limit are set.  Leaves:
// the records appended to the stream buffer.
#include <cstring>

#include "datafiles/core/loadcontext.h"
#include "datafiles/formats/xls_write/xls_bytes.h"
#include "datafiles/formats/xls_write/xls_write.h"

namespace kavrel::datafiles {
namespace {

using namespace xls_bytes;

// A text with an 8-bit length (BIFF5) or a 16-bit length and the option
// byte 0 (BIFF8).
void biff_string(const xls_writer& w, bytes& b, const std::string& s) {
  // "&A" becomes 02 26 41 in BIFF5 and 02 00 00 26 41 in BIFF8. The single length byte limits a
  // BIFF5 text to 255 characters.
  if (w.xls_ver_97) {
    u16(b, static_cast<unsigned>(s.size()));
    u8(b, 0);
  } else {
    u8(b, static_cast<unsigned>(s.size()));
  }
  chars(b, s);
}

// Writes a record whose body is a row of 16-bit values. It returns 1 on success and 0 on failure,
// as xls_record() does, so calls can be chained with && and stop at the first failure.
int simple(xls_writer& w, std::uint16_t type, std::initializer_list<unsigned> halfwords) {
  bytes b;
  for (unsigned h : halfwords) u16(b, h);
  return xls_record(w, type, b);
}

// The eight fixed number formats, in the order of their numbers 0-7.
struct fixed_format {
  // The number under which the XF records refer to the format. It is not the position in the
  // table: 42 stands before 41, and 44 before 43.
  int index;
  const char* text;
};
constexpr fixed_format kFormats[8] = {
    {5, R"("$"#,##0;\-"$"#,##0)"},
    {6, R"("$"#,##0;[Red]\-"$"#,##0)"},
    {7, R"("$"#,##0.00;\-"$"#,##0.00)"},
    {8, R"("$"#,##0.00;[Red]\-"$"#,##0.00)"},
    {42, R"(_-"$"* #,##0_-;\-"$"* #,##0_-;_-"$"* "-"_-;_-@_-)"},
    {41, R"(_-* #,##0_-;\-* #,##0_-;_-* "-"_-;_-@_-)"},
    {44, R"(_-"$"* #,##0.00_-;\-"$"* #,##0.00_-;_-"$"* "-"??_-;_-@_-)"},
    {43, R"(_-* #,##0.00_-;\-* #,##0.00_-;_-* "-"??_-;_-@_-)"},
};

// The 25 fixed XFs: style or cell, font, format, alignment word.
struct fixed_xf {
  bool style;
  // Fonts are counted as Excel counts them, leaving out number 4. Font 5 is therefore the fifth
  // one written.
  int font, format;
  unsigned align;
};
// XF records carry no number, so position is identity: entries 16 to 20 are the ones
// xls_write_style() names, and the cell formats for the decimals begin at 25. Inserting an entry
// would shift them all.
constexpr fixed_xf kXfs[25] = {
    {true, 0, 0, 0x0020},   {true, 1, 0, 0xF420},   {true, 1, 0, 0xF420},   {true, 2, 0, 0xF420},
    {true, 2, 0, 0xF420},   {true, 0, 0, 0xF420},   {true, 0, 0, 0xF420},   {true, 0, 0, 0xF420},
    {true, 0, 0, 0xF420},   {true, 0, 0, 0xF420},   {true, 0, 0, 0xF420},   {true, 0, 0, 0xF420},
    {true, 0, 0, 0xF420},   {true, 0, 0, 0xF420},   {true, 0, 0, 0xF420},   {false, 0, 0, 0x0020},
    {true, 5, 43, 0xF820},  {true, 5, 41, 0xF820},  {true, 5, 44, 0xF820},  {true, 5, 42, 0xF820},
    {true, 5, 9, 0xF820},   {false, 0, 11, 0x0420}, {false, 0, 14, 0x0420}, {false, 0, 15, 0x0420},
    {false, 0, 21, 0x0420},
};

}  // namespace

// Returns 0 on success and 1 on failure, the reverse of the record functions. xls_buf is sized
// ahead of the data, so its size is the capacity and xls_buf_pos the length written.
int writeb(xls_writer& w, const void* data, std::int64_t n) {
  if (n <= 0) return 0;
  if (n > kXlsPage * 8) return 1;
  const auto capacity = static_cast<std::int64_t>(w.xls_buf.size());
  if (w.xls_buf_pos + n > capacity) {
    // One step of 128 pages is enough, since an append is at most 8 pages. The limit is tested
    // against the grown buffer, not against the bytes in use.
    const std::int64_t grown = capacity + kXlsPage * 128;
    if (grown > w.xls_stream_limit) {
      w.ctx.message("Error: Data space required exceeds Excel capabilities!\n");
      return 1;
    }
    w.xls_buf.resize(static_cast<std::size_t>(grown), 0);
  }
  // Taken only after the resize, which may move the buffer. A null data pointer asks for n zero
  // bytes.
  auto* at = w.xls_buf.data() + w.xls_buf_pos;
  if (data) {
    std::memcpy(at, data, static_cast<std::size_t>(n));
  } else {
    std::memset(at, 0, static_cast<std::size_t>(n));
  }
  w.xls_buf_pos += n;
  return 0;
}

// An empty body appends just the four header bytes. If the body fails, the header is already in
// the buffer, so the stream is unusable from there and the callers give up on the first 0.
int xls_record(xls_writer& w, std::uint16_t type, const std::vector<std::uint8_t>& body) {
  bytes head;
  u16(head, type);
  u16(head, static_cast<unsigned>(body.size()));
  // Header and body are separate appends: a body of more than 4096 bytes
  // fails as one append would.
  if (writeb(w, head.data(), 4) != 0) return 0;
  if (writeb(w, body.data(), static_cast<std::int64_t>(body.size())) != 0) return 0;
  return 1;
}

// Each version has its own record type and length: 4 bytes for BIFF2, 6 for BIFF3 and BIFF4, 8 for
// BIFF5 and 16 for BIFF8. The BIFF2 switch is tested ahead of the BIFF3 and BIFF4 one.
int xls_write_bof(xls_writer& w, bool globals) {
  const unsigned type = globals ? 0x0005 : 0x0010;
  bytes b;
  if (w.xls_ver_2) {
    u16(b, 7);
    u16(b, type);
    return xls_record(w, 0x0009, b);
  }
  if (w.xls_ver_34) {
    u16(b, 0);
    u16(b, type);
    u16(b, 0);
    return xls_record(w, 0x0409, b);
  }
  if (w.xls_ver_97) {
    u16(b, 0x0600);
    u16(b, type);
    u16(b, 5618);
    u16(b, 1996);
    u32(b, 0xC1);
    u32(b, 6);
  } else {
    u16(b, 0x0500);
    u16(b, type);
    u16(b, 3428);
    u16(b, 1994);
  }
  return xls_record(w, 0x0809, b);
}

int xls_write_eof(xls_writer& w) { return xls_record(w, 0x000A, {}); }

// The records follow in a fixed order, and each is tested so that the first failed append ends the
// function with 0. Several exist in only one of the two versions or differ in their body.
int xls_write_global_head(xls_writer& w) {
  const bool v8 = w.xls_ver_97;
  if (!(v8 ? simple(w, 0x00E1, {1200}) : xls_record(w, 0x00E1, {}))) return 0;
  if (!simple(w, 0x00C1, {0})) return 0;
  if (!v8 && !(xls_record(w, 0x00BF, {}) && xls_record(w, 0x00C0, {}))) return 0;
  if (!xls_record(w, 0x00E2, {})) return 0;
  // WRITEACCESS: the user name padded with blanks to the record's size.
  bytes wa;
  const std::string user = "Dromax";
  if (v8) {
    u16(wa, static_cast<unsigned>(user.size()));
    u8(wa, 0);
    chars(wa, user);
    // The resize pads and fixes the length at once: 3 bytes of string header, 6 characters and 103
    // blanks make 112. In BIFF5 it is 1, 6 and 25 for 32.
    wa.resize(112, ' ');
  } else {
    u8(wa, static_cast<unsigned>(user.size()));
    chars(wa, user);
    wa.resize(32, ' ');
  }
  if (!xls_record(w, 0x005C, wa)) return 0;
  // The code page: 1200 is UTF-16, 1252 Windows Latin.
  if (!simple(w, 0x0042, {v8 ? 1200u : 1252u})) return 0;
  if (v8 && !(simple(w, 0x0161, {0}) && simple(w, 0x013D, {1}))) return 0;
  if (!simple(w, 0x009C, {14})) return 0;
  if (w.logbook) {
    // EXTERNCOUNT, EXTERNSHEET of this sheet, NAME "column_row" (BIFF5 layout).
    if (!simple(w, 0x0016, {1})) return 0;
    bytes es;
    // The length of the sheet name below, so the two must change together. The 3 after it marks a
    // reference to a sheet of this workbook.
    u8(es, 12);
    u8(es, 3);
    chars(es, "LogBook Data");
    if (!xls_record(w, 0x0017, es)) return 0;
    const std::string name = "column_row";
    bytes nm;
    u16(nm, 0);                                   // options
    u8(nm, 0);                                    // shortcut
    u8(nm, static_cast<unsigned>(name.size()));   // name length
    // The size of the formula from the 0x3B token on: 1 for the token, 2 for the index, 8 filler
    // bytes, 4 for the two sheet indexes, 4 for the rows and 2 for the columns make 21. Changing
    // any of these appends means changing this number.
    u16(nm, 21);                                  // formula size
    u16(nm, 0);                                   // reserved
    u16(nm, 0);                                   // sheet index
    u8(nm, 0);                                    // menu
    u8(nm, 0);                                    // description
    u8(nm, 0);                                    // help
    u8(nm, 0);                                    // status
    chars(nm, name);
    u8(nm, 0x3B);
    u16(nm, 0xFFFF);  // external index -1
    for (int k = 0; k < 8; ++k) u8(nm, k == 6 ? 1 : 0);
    u16(nm, 0);
    u16(nm, 0);
    // The range holds column, row, column, row, whereas the token wants both rows first, as 16-bit
    // values, and then both columns as single bytes.
    const auto& r = w.xls_logbook_range;
    u16(nm, static_cast<unsigned>(r[1]));
    u16(nm, static_cast<unsigned>(r[3]));
    u8(nm, static_cast<unsigned>(r[0]));
    u8(nm, static_cast<unsigned>(r[2]));
    if (!xls_record(w, 0x0018, nm)) return 0;
  }
  if (!(simple(w, 0x0019, {0}) && simple(w, 0x0012, {0}) && simple(w, 0x0013, {0}))) return 0;
  if (v8 && !(simple(w, 0x01AF, {0}) && simple(w, 0x01BC, {0}))) return 0;
  if (!simple(w, 0x003D, {384, 36, 10356, 5904, 0x0038, 0, 0, 1, 600})) return 0;
  if (!(simple(w, 0x0040, {0}) && simple(w, 0x008D, {0}) && simple(w, 0x0022, {0}) && simple(w, 0x000E, {1}))) {
    return 0;
  }
  if (v8 && !simple(w, 0x01B7, {0})) return 0;
  return simple(w, 0x00DA, {0});
}

// k must be 0 to 4, the size of the two tables: 1 is bold, 2 italic, 3 both, and 0 and 4 are
// plain.
int xls_write_font(xls_writer& w, int k) {
  static constexpr unsigned kOptions[5] = {0, 1, 2, 3, 0};
  static constexpr unsigned kWeight[5] = {400, 700, 400, 700, 400};
  bytes b;
  // Height in twentieths of a point, so 10 points.
  u16(b, 200);
  u16(b, kOptions[k]);
  u16(b, 0x7FFF);
  u16(b, kWeight[k]);
  u16(b, 0);  // escapement
  u8(b, 0);   // underline
  u8(b, 0);   // family
  u8(b, 0);   // character set
  u8(b, 0);
  const std::string name = "Arial";
  u8(b, static_cast<unsigned>(name.size()));
  // The length counts characters, not bytes. BIFF8 marks the name as 16-bit with the option byte 1
  // and spends two bytes on each character; BIFF5 spends one.
  if (w.xls_ver_97) {
    u8(b, 1);
    for (char c : name) u16(b, static_cast<unsigned char>(c));
  } else {
    chars(b, name);
  }
  return xls_record(w, 0x0031, b);
}

// Numbers below 8 select a fixed format; from 8 on, number - 8 is the count of decimals. Number 11
// gives "0.000", and counts above 20 are cut to 20 zeros.
int xls_write_format(xls_writer& w, int number, int index) {
  std::string text;
  if (number < 8) {
    text = kFormats[number].text;
  } else {
    const int d = number - 8;
    // Reported as success although nothing is written, because Excel already has these formats.
    if (d == 0 || d == 2) return 1;  // the built-in formats 1 and 2
    text = "0." + std::string(static_cast<std::size_t>(std::min(d, 20)), '0');
  }
  bytes b;
  u16(b, static_cast<unsigned>(index));
  biff_string(w, b, text);
  return xls_record(w, 0x041E, b);
}

int xls_write_xf(xls_writer& w, int number, int format_index) {
  // For the 25 fixed entries the format comes from the table and format_index is ignored. Beyond
  // them each XF is a plain cell format that differs only in its number format.
  fixed_xf x = number < 25 ? kXfs[number] : fixed_xf{false, 0, format_index, 0x0420};
  // 0xFFF5 marks a style XF, which has no parent; 0x0001 is a locked cell XF whose parent is XF 0.
  const unsigned type = x.style ? 0xFFF5 : 0x0001;
  bytes b;
  u16(b, static_cast<unsigned>(x.font));
  u16(b, static_cast<unsigned>(x.format));
  u16(b, type);
  // The body is 20 bytes in BIFF8 and 16 in BIFF5. BIFF8 splits the alignment word: for 0x0420 the
  // low byte 0x20 goes first and the high byte 0x04 follows rotation and indent.
  if (w.xls_ver_97) {
    u8(b, x.align & 0xFF);
    u8(b, 0);  // rotation
    u8(b, 0);  // indent
    u8(b, x.align >> 8);
    u32(b, 0);
    u32(b, 0);
    u16(b, 0x20C0);
  } else {
    u16(b, x.align);
    u16(b, 0x20C0);
    u16(b, 0);
    u32(b, 0);
  }
  return xls_record(w, 0x00E0, b);
}

// Ties a built-in style to its XF through matching table positions: comma, number 3, uses XF 16
// with format 43, and percent, number 5, uses XF 20 with format 9. Bit 0x8000 says the style is
// built in.
int xls_write_style(xls_writer& w, int k) {
  static constexpr unsigned kXf[6] = {16, 17, 18, 19, 0, 20};
  static constexpr unsigned kStyle[6] = {3, 6, 4, 7, 0, 5};
  bytes b;
  u16(b, kXf[k] | 0x8000);
  u8(b, kStyle[k]);
  u8(b, 0xFF);
  return xls_record(w, 0x0293, b);
}

// The record stores the absolute stream position of the sheet's BOF before that BOF exists, so it
// is computed: position now, this record's size and records_after. With BIFF8, the name "Data",
// position 1000 and 12 bytes after, the size is 16 and the result 1028.
int xls_write_sheet(xls_writer& w, const std::string& name, std::int64_t records_after) {
  const std::int64_t size = 4 + 4 + 2 + 1 + (w.xls_ver_97 ? 1 : 0) + static_cast<std::int64_t>(name.size());
  bytes b;
  u32(b, static_cast<std::uint32_t>(w.xls_buf_pos + size + records_after));
  u16(b, 0);
  u8(b, static_cast<unsigned>(name.size()));
  if (w.xls_ver_97) u8(b, 0);
  chars(b, name);
  return xls_record(w, 0x0085, b);
}

// Fonts, formats and XFs come before the records that refer to them. The caller gets one cell
// format for each entry of decimals, in the same order, and 0 as soon as any record fails.
int xls_write_global_sheet(xls_writer& w, const std::string& name, const std::vector<std::int32_t>& decimals) {
  if (!xls_write_bof(w, true) || !xls_write_global_head(w)) return 0;
  for (int k = 0; k < 5; ++k) {
    if (!xls_write_font(w, k)) return 0;
  }
  for (int k = 0; k < 8; ++k) {
    if (!xls_write_format(w, k, kFormats[k].index)) return 0;
  }
  // Formats of the decimals: 164 on, skipping 0 and 2 (built in).
  std::vector<int> format_of(decimals.size());
  int next = 164;
  for (std::size_t k = 0; k < decimals.size(); ++k) {
    const int d = decimals[k];
    // These two need no record of their own, so the numbers from 164 on stay without gaps.
    // Decimals of 2, 3, 0 and 4 get the formats 2, 164, 1 and 165.
    if (d == 0 || d == 2) {
      format_of[k] = d == 0 ? 1 : 2;
      continue;
    }
    format_of[k] = next;
    if (!xls_write_format(w, d + 8, next++)) return 0;
  }
  for (int k = 0; k < 25; ++k) {
    if (!xls_write_xf(w, k, 0)) return 0;
  }
  for (std::size_t k = 0; k < decimals.size(); ++k) {
    // A cell with decimals[k] must therefore use XF 25 + k. Repeated counts are not merged.
    if (!xls_write_xf(w, 25 + static_cast<int>(k), format_of[k])) return 0;
  }
  for (int k = 0; k < 6; ++k) {
    if (!xls_write_style(w, k)) return 0;
  }
  if (w.xls_ver_97 && !simple(w, 0x0160, {0})) return 0;
  // The sheet's BOF follows the globals' EOF (and COUNTRY in BIFF8).
  if (!xls_write_sheet(w, name, (w.xls_ver_97 ? 8 : 0) + 4)) return 0;
  if (w.xls_ver_97 && !simple(w, 0x008C, {1, 61})) return 0;
  return xls_write_eof(w);
}

int xls_write_sheet_head(xls_writer& w) {
  const bool v8 = w.xls_ver_97;
  if (!(simple(w, 0x000D, {1}) && simple(w, 0x000C, {100}) && simple(w, 0x000F, {1}) && simple(w, 0x0011, {0}))) {
    return 0;
  }
  bytes delta;
  // The largest change at which iterative calculation stops, stored as a double.
  f64(delta, 0.001);
  if (!xls_record(w, 0x0010, delta)) return 0;
  if (!(simple(w, 0x005F, {1}) && simple(w, 0x002A, {0}) && simple(w, 0x002B, {1}) && simple(w, 0x0082, {0}) &&
        simple(w, 0x0080, {0, 0, 0, 0}) && simple(w, 0x0225, {0, 264}))) {
    return 0;
  }
  // BIFF5 has its COUNTRY record here; in BIFF8 it is already among the globals.
  if (!v8 && !simple(w, 0x008C, {1, 64})) return 0;
  if (!simple(w, 0x0081, {0x04C1})) return 0;
  bytes header, footer;
  // Excel replaces &A with the sheet's name and &P with the page number when printing.
  biff_string(w, header, "&A");
  biff_string(w, footer, "Page &P");
  if (!(xls_record(w, 0x0014, header) && xls_record(w, 0x0015, footer))) return 0;
  if (!(simple(w, 0x0083, {0}) && simple(w, 0x0084, {0}))) return 0;
  bytes setup;
  // Eight 16-bit values, two doubles for the header and footer margins and the number of copies
  // make the 34 bytes of the SETUP record.
  for (unsigned h : {0u, 64u, 1u, 1u, 1u, 0x0004u, 0xEC60u, 0x0012u}) u16(setup, h);
  f64(setup, 0.5);
  f64(setup, 0.5);
  u16(setup, 0xFFFF);
  if (!xls_record(w, 0x00A1, setup)) return 0;
  // The default column width, in characters.
  return simple(w, 0x0055, {8});
}

}  // namespace kavrel::datafiles
