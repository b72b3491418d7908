// Record layouts of the builder: see biff_builder.h.
#include "biff_builder.h"

#include <cstring>

#include "cfb_builder.h"

namespace kavrel::datafiles::testing {

using Bytes = std::vector<std::byte>;

// Turns cell values, comments and sheet lists into the bytes of Excel record streams. A
// BiffRecords method composes a body, for most cells on top of cell_head, and hands it to raw,
// which frames it here, appends it to out_ and returns the writer for chaining. The order of
// records is the order of calls: the caller starts a sheet with bof and ends it with eof.
// BiffWorkbook::build then joins the globals and the finished sheet streams and fills in where
// each sheet starts. The length field has 16 bits, so a body must stay within 65535 bytes.
Bytes biff_record(std::uint16_t type, const Bytes& body) {
  Bytes out;
  append_u16(out, type);
  append_u16(out, static_cast<std::uint16_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The value sits above two flag bits: 5 gives 5 * 4 + 2 = 22, and with hundredths 23, which reads
// as 0.05. The shift is done unsigned, so negative values work too: -1 gives 0xFFFFFFFE. Only 30
// bits are left for v, and higher ones are shifted out.
std::uint32_t rk_integer(std::int32_t v, bool hundredths) {
  return (static_cast<std::uint32_t>(v) << 2) | 2u | (hundredths ? 1u : 0u);
}

BiffRecords& BiffRecords::raw(std::uint16_t type, const Bytes& body) {
  const Bytes r = biff_record(type, body);
  out_.insert(out_.end(), r.begin(), r.end());
  return *this;
}

// The start shared by the single-cell records: row, column and formatting. Version 2 has three
// attribute bytes, making 7 bytes in all; later versions have a 16-bit format index, making 6.
// Whatever a caller appends must follow directly.
Bytes BiffRecords::cell_head(std::uint16_t r, std::uint16_t c) const {
  Bytes b;
  append_u16(b, r);
  append_u16(b, c);
  if (v_ == 2) {
    append_u8(b, 0);
    append_u8(b, 0);
    append_u8(b, 0);
  } else {
    append_u16(b, v_ >= 5 ? 15 : 0);  // the default cell format
  }
  return b;
}

// A reader learns the layout from this record, so type and body change together. The bodies take 4
// bytes in version 2, 6 in 3 and 4, 8 in 5 and 16 in 8. Versions 5 and 8 share the type 0x0809 and
// are told apart by the first word, 0x0500 or 0x0600.
BiffRecords& BiffRecords::bof(std::uint16_t kind) {
  Bytes b;
  switch (v_) {
    case 2:
      append_u16(b, 2);
      append_u16(b, kind);
      return raw(0x0009, b);
    case 3:
    case 4:
      append_u16(b, 0);
      append_u16(b, kind);
      append_u16(b, 0);
      return raw(v_ == 3 ? 0x0209 : 0x0409, b);
    case 5:
      append_u16(b, 0x0500);
      append_u16(b, kind);
      append_u16(b, 0x0DBB);
      append_u16(b, 0x07CC);
      return raw(0x0809, b);
    default:
      append_u16(b, 0x0600);
      append_u16(b, kind);
      append_u16(b, 0x0DBB);
      append_u16(b, 0x07CC);
      append_u32(b, 0);
      append_u32(b, 0x0006);
      return raw(0x0809, b);
  }
}

BiffRecords& BiffRecords::eof() { return raw(0x000A, {}); }

// Row bounds have 32 bits in version 8 only; elsewhere they are cut to 16, so r1 must not exceed
// 65535 there.
BiffRecords& BiffRecords::dimensions(std::uint32_t r0, std::uint32_t r1, std::uint16_t c0, std::uint16_t c1) {
  Bytes b;
  if (v_ == 8) {
    append_u32(b, r0);
    append_u32(b, r1);
  } else {
    append_u16(b, static_cast<std::uint16_t>(r0));
    append_u16(b, static_cast<std::uint16_t>(r1));
  }
  append_u16(b, c0);
  append_u16(b, c1);
  if (v_ != 2) append_u16(b, 0);
  return raw(v_ == 2 ? 0x0000 : 0x0200, b);
}

BiffRecords& BiffRecords::number(std::uint16_t r, std::uint16_t c, double v) {
  Bytes b = cell_head(r, c);
  append_f64(b, v);
  return raw(v_ == 2 ? 0x0003 : 0x0203, b);
}

BiffRecords& BiffRecords::integer(std::uint16_t r, std::uint16_t c, std::uint16_t v) {
  Bytes b = cell_head(r, c);
  append_u16(b, v);
  return raw(0x0002, b);
}

BiffRecords& BiffRecords::rk(std::uint16_t r, std::uint16_t c, std::uint32_t value) {
  Bytes b = cell_head(r, c);
  append_u32(b, value);
  return raw(v_ == 2 ? 0x007E : 0x027E, b);
}

// One row of adjacent cells, each with its own format index and RK value. rks must hold at least
// one value, because the last column is computed from its size.
BiffRecords& BiffRecords::mulrk(std::uint16_t r, std::uint16_t c0, const std::vector<std::uint32_t>& rks) {
  Bytes b;
  append_u16(b, r);
  append_u16(b, c0);
  for (std::uint32_t v : rks) {
    append_u16(b, 15);
    append_u32(b, v);
  }
  // The last column is inclusive: three values from column 2 end at 2 + 3 - 1 = 4.
  append_u16(b, static_cast<std::uint16_t>(c0 + rks.size() - 1));
  return raw(0x00BD, b);
}

// The count is in characters, one per byte of text, whether wide or not. "AB" written wide in
// version 8 has count 2, flag 1 and 4 bytes of text. Only version 8 writes the flag that announces
// wide characters, so wide belongs to that version alone.
BiffRecords& BiffRecords::label(std::uint16_t r, std::uint16_t c, const std::string& text, bool wide) {
  Bytes b = cell_head(r, c);
  if (v_ == 2) {
    append_u8(b, static_cast<std::uint8_t>(text.size()));
  } else {
    append_u16(b, static_cast<std::uint16_t>(text.size()));
  }
  if (v_ == 8) append_u8(b, wide ? 1 : 0);
  for (char ch : text) {
    append_u8(b, static_cast<std::uint8_t>(ch));
    if (wide) append_u8(b, 0);
  }
  return raw(v_ == 2 ? 0x0004 : 0x0204, b);
}

BiffRecords& BiffRecords::rstring(std::uint16_t r, std::uint16_t c, const std::string& text) {
  Bytes b = cell_head(r, c);
  append_u16(b, static_cast<std::uint16_t>(text.size()));
  append(b, text);
  append_u8(b, 0);  // no formatting runs
  return raw(0x00D6, b);
}

BiffRecords& BiffRecords::labelsst(std::uint16_t r, std::uint16_t c, std::uint32_t index) {
  Bytes b = cell_head(r, c);
  append_u32(b, index);
  return raw(0x00FD, b);
}

BiffRecords& BiffRecords::boolerr(std::uint16_t r, std::uint16_t c, std::uint8_t value, std::uint8_t error) {
  Bytes b = cell_head(r, c);
  append_u8(b, value);
  append_u8(b, error);
  return raw(v_ == 2 ? 0x0005 : 0x0205, b);
}

namespace {

// FORMULA with an 8-byte result and the formula =1 (one integer token).
Bytes formula_body(const Bytes& head, int version, const std::array<std::uint8_t, 8>& result) {
  Bytes b = head;
  for (std::uint8_t x : result) append_u8(b, x);
  // Between the result and the tokens stand the options, one byte in version 2 and two later, and
  // from version 5 four more bytes. The 3 is the size of the token array appended below, one byte
  // of token and two of operand, and must change with it.
  if (version == 2) {
    append_u8(b, 0);
    append_u8(b, 3);
  } else if (version <= 4) {
    append_u16(b, 0);
    append_u16(b, 3);
  } else {
    append_u16(b, 0);
    append_u32(b, 0);
    append_u16(b, 3);
  }
  append_u8(b, 0x1E);
  append_u16(b, 1);
  return b;
}

std::uint16_t formula_type(int version) { return version == 2 ? 0x0006 : version == 3 ? 0x0206 : version == 4 ? 0x0406 : 0x0006; }

}  // namespace

BiffRecords& BiffRecords::formula_number(std::uint16_t r, std::uint16_t c, double v) {
  std::array<std::uint8_t, 8> res{};
  // The double is copied in the machine's own byte order, which is the file's order on a
  // little-endian machine.
  std::memcpy(res.data(), &v, 8);
  return raw(formula_type(v_), formula_body(cell_head(r, c), v_, res));
}

BiffRecords& BiffRecords::formula_bool(std::uint16_t r, std::uint16_t c, bool v) {
  // The two 0xFF bytes at the end mark the result as something other than a number. Byte 0 then
  // gives the kind, 1 for a boolean and 0 for text, and byte 2 holds the boolean.
  const std::array<std::uint8_t, 8> res{1, 0, static_cast<std::uint8_t>(v ? 1 : 0), 0, 0, 0, 0xFF, 0xFF};
  return raw(formula_type(v_), formula_body(cell_head(r, c), v_, res));
}

BiffRecords& BiffRecords::formula_text(std::uint16_t r, std::uint16_t c, const std::string& text) {
  const std::array<std::uint8_t, 8> res{0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // The result field only announces a text. The text itself is in the STRING record, which must
  // follow its formula directly.
  raw(formula_type(v_), formula_body(cell_head(r, c), v_, res));
  Bytes b;
  append_u16(b, static_cast<std::uint16_t>(text.size()));
  if (v_ == 8) append_u8(b, 0);
  append(b, text);
  return raw(0x0207, b);
}

BiffRecords& BiffRecords::comment(std::uint16_t r, std::uint16_t c, std::uint16_t id, const std::string& text) {
  // Before version 8 the text is in the NOTE itself. In version 8 the NOTE holds only the cell and
  // the object id, and the same id in the OBJ record leads to the text, so ids must differ within
  // a sheet.
  if (v_ != 8) {
    Bytes b;
    append_u16(b, r);
    append_u16(b, c);
    append_u16(b, static_cast<std::uint16_t>(text.size()));
    append(b, text);
    return raw(0x001C, b);
  }
  Bytes obj;
  append_u16(obj, 0x15);
  append_u16(obj, 0x12);
  append_u16(obj, 0x19);
  append_u16(obj, id);
  append_u16(obj, 0x4011);
  // Fills the sub-record to its declared 0x12 bytes: three 16-bit fields make 6, and these 12 make
  // 18.
  for (int k = 0; k < 12; ++k) append_u8(obj, 0);
  append_u32(obj, 0);  // ftEnd
  raw(0x005D, obj);
  Bytes txo;
  append_u16(txo, 0x0212);
  append_u16(txo, 0);
  for (int k = 0; k < 6; ++k) append_u8(txo, 0);
  append_u16(txo, static_cast<std::uint16_t>(text.size()));
  // The byte length of the formatting runs written below: two runs of 8 bytes.
  append_u16(txo, 16);
  append_u16(txo, 0);
  append_u16(txo, 0);
  raw(0x01B6, txo);
  Bytes cont;
  append_u8(cont, 0);
  append(cont, text);
  raw(0x003C, cont);
  Bytes runs;
  append_u16(runs, 0);
  append_u16(runs, 0);
  append_u32(runs, 0);
  // The second run starts just behind the last character and closes the list.
  append_u16(runs, static_cast<std::uint16_t>(text.size()));
  append_u16(runs, 0);
  append_u32(runs, 0);
  raw(0x003C, runs);
  Bytes note;
  append_u16(note, r);
  append_u16(note, c);
  append_u16(note, 0);
  append_u16(note, id);
  append_u16(note, 1);
  append_u8(note, 0);
  append(note, "K");
  append_u8(note, 0);
  return raw(0x001C, note);
}

// ---- Workbooks --------------------------------------------------------------------

namespace {

// Packs the shared strings into an SST record and as many CONTINUE records as they need, breaking
// only between strings. With three strings of 4000 characters the body grows from 8 to 4011 and
// 8014 bytes; the third would make 12017, so it opens a CONTINUE. A string is not split, so each
// must fit in 8224 bytes together with its 3-byte head.
Bytes sst_records(const std::vector<std::string>& strings) {
  Bytes out;
  Bytes body;
  // The total number of uses and the number of distinct strings are both given as the list's size.
  append_u32(body, static_cast<std::uint32_t>(strings.size()));
  append_u32(body, static_cast<std::uint32_t>(strings.size()));
  std::uint16_t type = 0x00FC;
  for (const std::string& s : strings) {
    Bytes one;
    append_u16(one, static_cast<std::uint16_t>(s.size()));
    append_u8(one, 0);
    append(one, s);
    if (body.size() + one.size() > 8224) {
      const Bytes r = biff_record(type, body);
      out.insert(out.end(), r.begin(), r.end());
      body.clear();
      type = 0x003C;
    }
    body.insert(body.end(), one.begin(), one.end());
  }
  // The loop writes a body only when the next string does not fit, so the last one is still
  // pending here.
  const Bytes r = biff_record(type, body);
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

}  // namespace

// The globals are completed first, because a sheet's position depends on their final length; the
// sheets then follow in list order.
Bytes BiffWorkbook::build() const {
  BiffRecords head(version);
  head.bof(0x0005);
  Bytes globals = head.bytes();
  globals.insert(globals.end(), extra_globals.begin(), extra_globals.end());
  Bytes b;
  append_u16(b, version == 8 ? 1200 : 1252);
  const Bytes codepage = biff_record(0x0042, b);
  globals.insert(globals.end(), codepage.begin(), codepage.end());
  b.clear();
  append_u16(b, date1904 ? 1 : 0);
  const Bytes datemode = biff_record(0x0022, b);
  globals.insert(globals.end(), datemode.begin(), datemode.end());

  // The BOUNDSHEET records, their positions filled in below.
  std::vector<std::size_t> position_at;
  for (const BiffSheet& s : sheets) {
    Bytes bs;
    append_u32(bs, 0);
    append_u16(bs, s.flags);
    append_u8(bs, static_cast<std::uint8_t>(s.name.size()));
    if (version == 8) append_u8(bs, 0);
    append(bs, s.name);
    // Taken before the record is appended. Its header has 4 bytes and the position is the first
    // field, so with 50 bytes of globals the field lies at 54 to 57.
    position_at.push_back(globals.size() + 4);
    const Bytes r = biff_record(0x0085, bs);
    globals.insert(globals.end(), r.begin(), r.end());
  }

  // Named ranges: in BIFF8 through the workbook's own SUPBOOK and one
  // EXTERNSHEET reference per sheet.
  if (!names.empty()) {
    if (version == 8) {
      Bytes sb;
      append_u16(sb, static_cast<std::uint16_t>(sheets.size()));
      append_u8(sb, 0x01);
      append_u8(sb, 0x04);
      const Bytes r = biff_record(0x01AE, sb);
      globals.insert(globals.end(), r.begin(), r.end());
      Bytes ex;
      append_u16(ex, static_cast<std::uint16_t>(sheets.size()));
      // Entry k covers just sheet k, so the index in a name's token is the sheet number itself.
      for (std::size_t k = 0; k < sheets.size(); ++k) {
        append_u16(ex, 0);
        append_u16(ex, static_cast<std::uint16_t>(k));
        append_u16(ex, static_cast<std::uint16_t>(k));
      }
      const Bytes e = biff_record(0x0017, ex);
      globals.insert(globals.end(), e.begin(), e.end());
    }
    for (const BiffName& n : names) {
      Bytes f;
      if (n.formula) {
        f = *n.formula;
      } else if (version == 8) {
        // Version 8 names the sheet through the EXTERNSHEET index and has 16-bit columns, 11 bytes
        // in all. The version 5 token below carries the first and last sheet itself and has 8-bit
        // columns, 21 bytes in all.
        append_u8(f, 0x3B);
        append_u16(f, n.sheet);
        append_u16(f, n.r0);
        append_u16(f, n.r1);
        append_u16(f, n.c0);
        append_u16(f, n.c1);
      } else {
        append_u8(f, 0x3B);
        append_u16(f, 0xFFFF);
        for (int k = 0; k < 8; ++k) append_u8(f, 0);
        append_u16(f, n.sheet);
        append_u16(f, n.sheet);
        append_u16(f, n.r0);
        append_u16(f, n.r1);
        append_u8(f, n.c0);
        append_u8(f, n.c1);
      }
      Bytes nb;
      append_u16(nb, n.options);
      append_u8(nb, 0);
      append_u8(nb, static_cast<std::uint8_t>(n.name.size()));
      append_u16(nb, static_cast<std::uint16_t>(f.size()));
      append_u16(nb, 0);
      append_u16(nb, 0);
      for (int k = 0; k < 4; ++k) append_u8(nb, 0);
      if (version == 8) append_u8(nb, 0);
      append(nb, n.name);
      nb.insert(nb.end(), f.begin(), f.end());
      const Bytes r = biff_record(0x0018, nb);
      globals.insert(globals.end(), r.begin(), r.end());
    }
  }
  if (sst_records) {
    globals.insert(globals.end(), sst_records->begin(), sst_records->end());
  } else if (version == 8 && !sst.empty()) {
    // Qualified because the member sst_records hides the function of the same name.
    const Bytes r = testing::sst_records(sst);
    globals.insert(globals.end(), r.begin(), r.end());
  }
  const Bytes end = biff_record(0x000A, {});
  globals.insert(globals.end(), end.begin(), end.end());

  Bytes out = globals;
  for (std::size_t k = 0; k < sheets.size(); ++k) {
    // The current size is where sheet k begins: with 200 bytes of globals and a first sheet of 60,
    // the positions are 200 and 260. They are written over the zero placeholders, low byte first,
    // so no offset moves.
    const auto at = static_cast<std::uint32_t>(out.size());
    for (int j = 0; j < 4; ++j) out[position_at[k] + j] = static_cast<std::byte>((at >> (8 * j)) & 0xFF);
    out.insert(out.end(), sheets[k].records.begin(), sheets[k].records.end());
  }
  return out;
}

Bytes xls_file(const Bytes& stream, int version) {
  return build_cfb({{version == 8 ? "Workbook" : "Book", stream}}).bytes;
}

}  // namespace kavrel::datafiles::testing
