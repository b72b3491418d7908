// The .dmw book writer.  Before it: a sheet.  After it: the book at the
// target path (or the target untouched), and the sheet's column settings
// normalised as written.
#include "datafiles/formats/bookwrite.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "datafiles/core/cformat.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/files.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/messages.h"
#include "datafiles/formats/book_format.h"

namespace kavrel::datafiles {
namespace {

using namespace book;

// Whatever the missing test accepts goes out as the single value zks_missing, the same value the
// page header records as the missing one.
double file_value(double v) { return zks_is_missing(v) ? zks_missing : v; }

// Column types that write_values stores as plain doubles. A type that is neither here, nor a text
// type, nor a factor gets a header but no value record.
bool numeric_column(std::int32_t t) {
  return t == kScalarColumn || t == kVariateColumn || t == kMatrixColumn || t == kDiagonalMatrixColumn ||
         t == kSymmetricMatrixColumn || t == kTableColumn || t == kTableMarginColumn || t == kUnitsVariateColumn;
}

// Narrows without a range check, so counts and offsets have to fit 32 bits before they come here.
std::int32_t as_i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

// A record whose length is only known once its body is written: the header
// goes first and its length is filled in at the end.
class open_record {
 public:
  // The header goes out with length 0 and body_ remembers the offset just after it, so nothing may
  // be written between the header and that reading.
  open_record(book_out& out, std::int16_t type) : out_(out) {
    bwrite_rec(out, type, 0);
    body_ = out.tell();
  }
  // The length field is the four bytes just before the body. With a header at offset 100, the type
  // takes 100 and 101, the length 102 to 105, and body_ is 106, so the patch lands at 102. No
  // destructor does this: without a call to close() the length stays 0.
  void close() { out_.put_i32(body_ - 4, as_i32(static_cast<std::int64_t>(out_.tell() - body_))); }

 private:
  book_out& out_;
  std::size_t body_ = 0;
};

void write_ordinals(book_out& out, const sheet& s, const column& c, std::int64_t n) {
  const std::int64_t k = c.nlevels;
  // The margin of a table counts as one ordinal beyond the factor's own levels, so the cap rises
  // by one when the sheet has margins.
  const std::int64_t top = k + ((s.sheet_type == kTableSheet && s.has_margins) ? 1 : 0);
  // This length is computed ahead from n and k rather than patched, so it must agree with the
  // bytes the switch below writes for the chosen width.
  bwrite_rec(out, kFactorOrdinals, as_i32(ordinal_record_length(n, k)));
  out.i32(as_i32(n));
  out.i32(as_i32(k));
  out.u8(static_cast<std::uint8_t>(c.factor_representation));
  // Turns a cell into a whole ordinal: below 1 gives 0, fractions are cut off, and anything from
  // the cap up gives the cap. With a cap of 4, 0.5 becomes 0, 2.7 becomes 2 and 9 becomes 4.
  auto ordinal = [&](std::int64_t i) -> std::int64_t {
    const double x = i < c.nvalues() ? c.cells[static_cast<std::size_t>(i)] : zks_missing;
    if (x < 1) return 0;
    if (x < static_cast<double>(top)) return static_cast<std::int64_t>(x);
    return top;
  };
  switch (ordinal_width(k)) {
    case OrdinalWidth::nibble:
      // Two rows share a byte, the earlier one in the low four bits. Ordinals 3, 1, 2 become 0x13
      // and 0x02; with an odd count the last high half stays 0.
      for (std::int64_t i = 0; i < n; i += 2) {
        std::uint8_t b = static_cast<std::uint8_t>(ordinal(i) & 0x0F);
        if (i + 1 < n) b = static_cast<std::uint8_t>(b | ((ordinal(i + 1) & 0x0F) << 4));
        out.u8(b);
      }
      break;
    case OrdinalWidth::byte:
      for (std::int64_t i = 0; i < n; ++i) out.u8(static_cast<std::uint8_t>(ordinal(i)));
      break;
    case OrdinalWidth::half:
      for (std::int64_t i = 0; i < n; ++i) out.u16(static_cast<std::uint16_t>(ordinal(i)));
      break;
    case OrdinalWidth::word:
      for (std::int64_t i = 0; i < n; ++i) out.i32(as_i32(ordinal(i)));
      break;
  }
}

void write_decimals(book_out& out, column& c) {
  // A negative count means no setting, and then no record is written. Otherwise the cap of 18 is
  // stored back into the column as well as written.
  if (c.decimals < 0) return;
  c.decimals = std::min<std::int64_t>(c.decimals, 18);
  bwrite_rec(out, kDecimals, 1);
  out.u8(static_cast<std::uint8_t>(c.decimals));
}

void write_values(book_out& out, sheet& s, column& c, std::int64_t n) {
  const std::int32_t t = c.column_type;
  if (numeric_column(t)) {
    if (t == kTableColumn && s.nclassifiers > 1 && s.heading_kind == 3) {
      bwrite_rec(out, kHeadingValue, 8);
      out.f64(c.heading_value);
    }
    write_decimals(out, c);
    std::int64_t count = n;
    // A symmetric matrix column has its own length, which replaces n. With 4 rows and one label
    // column, position 1 holds 4 values and position 4 holds 1.
    if (t == kSymmetricMatrixColumn) count = as_i32(s.nrows + s.nrow_label_columns - c.position);
    count = std::max<std::int64_t>(count, 0);
    // Four bytes for the count and eight for each double: 3 values make a body of 28 bytes. Rows
    // past the column's own cells are filled with zks_missing so that the count holds.
    bwrite_rec(out, kNumericValues, as_i32(4 + 8 * count));
    out.i32(as_i32(count));
    for (std::int64_t i = 0; i < count; ++i)
      out.f64(i < c.nvalues() ? file_value(c.cells[static_cast<std::size_t>(i)]) : zks_missing);
  } else if (holds_texts(t)) {
    std::int64_t longest = 0;
    for (std::int64_t i = 0; i < n; ++i)
      longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(c.texts[static_cast<std::size_t>(i)].size()));
    // For a text column nlevels holds the longest text among the n written, and it is updated in
    // the sheet here.
    c.nlevels = longest;
    open_record rec(out, kTextValues);
    out.i32(as_i32(n));
    out.u8(static_cast<std::uint8_t>(longest));
    for (std::int64_t i = 0; i < n; ++i) bwrite_stext(out, c.texts[static_cast<std::size_t>(i)].c_str(), -1);
    rec.close();
  } else if (t == kFactorColumn) {
    const std::int64_t k = c.nlevels;
    write_ordinals(out, s, c, n);
    write_decimals(out, c);
    if (c.nlevel_values() > 0) {
      // The list is cut or padded with zks_missing to match the level count, in the sheet itself.
      // This must come before the record length is worked out, since that length uses the new
      // size.
      if (c.nlevel_values() != k) c.level_values.resize(static_cast<std::size_t>(std::max<std::int64_t>(k, 0)), zks_missing);
      bwrite_rec(out, kFactorLevelValues, as_i32(5 + 8 * c.nlevel_values()));
      out.i32(as_i32(c.nlevel_values()));
      out.u8(1);
      for (double v : c.level_values) out.f64(v);
    }
    if (c.nlabels() > 0) {
      // Labels are brought to the level count too, with empty ones added where short, before the
      // longest is measured and the count written.
      if (c.nlabels() != k) c.labels.resize(static_cast<std::size_t>(std::max<std::int64_t>(k, 0)));
      std::int64_t longest = 0;
      for (const label_text& l : c.labels) longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(l.size()));
      c.max_label_length = longest;
      open_record rec(out, kFactorLabels);
      out.i32(as_i32(c.nlabels()));
      out.u8(static_cast<std::uint8_t>(longest));
      for (const label_text& l : c.labels) bwrite_stext(out, l.c_str(), -1);
      rec.close();
    }
  }
}

// Writes one column as a run of records from its header to kColumnEnd. The index i counts from 0
// and serves only to make a default name; settings corrected on the way stay corrected in the
// sheet.
void write_column(book_out& out, sheet& s, column& c, std::int64_t i) {
  // a. The name it is written under.
  std::string name;
  if (s.sheet_type == kTableSheet && s.nclassifiers > 1 && (s.heading_kind == 2 || s.heading_kind == 3) &&
      c.column_type == kTableColumn && !c.heading_label.empty()) {
    name = c.heading_label.str();
  } else {
    // An unnamed column gets a name from its place, counted from 1, so index 0 becomes C1. The
    // name is kept in the column.
    if (c.column_name.empty()) c.column_name = c_format("C%li", static_cast<long>(i + 1));
    name = c.column_name.str();
  }
  // b. The header, with the settings normalised and kept.
  const std::int64_t n = std::min<std::int64_t>(s.nrows, c.nvalues());
  if (holds_texts(c.column_type)) {
    c.representation = kTextRepresentation;
  } else if (c.representation == 0 || c.representation > 5) {
    c.representation = kGeneralRepresentation;
  }
  c.width = std::clamp<std::int64_t>(c.width, 2, 90);
  if (c.justification > 3) c.justification = 0;
  open_record header(out, kColumnHeader);
  out.u8(static_cast<std::uint8_t>(static_cast<std::int8_t>(c.column_type)));
  out.i32(as_i32(n));
  bwrite_stext(out, name.c_str(), -1);
  out.u8(static_cast<std::uint8_t>(c.representation));
  out.u8(static_cast<std::uint8_t>(c.width));
  out.u8(static_cast<std::uint8_t>(c.justification));
  out.u8(static_cast<std::uint8_t>(c.date_format));
  out.u8(static_cast<std::uint8_t>(c.gregorian));
  out.u8(static_cast<std::uint8_t>(c.locked));
  out.u8(0);
  header.close();
  // c, d. Extra and option.
  if (!c.extra.empty()) {
    open_record rec(out, kColumnExtra);
    bwrite_stext(out, c.extra.c_str(), -1);
    rec.close();
  }
  if ((c.column_type == kFactorColumn || holds_texts(c.column_type)) && c.factor_text_option > 0) {
    bwrite_rec(out, kFactorTextOption, 1);
    out.u8(c.factor_text_option);
  }
  // e, f.
  write_values(out, s, c, n);
  bwrite_minmax(out, &c);
  bwrite_rec0(out, kColumnEnd);
}

}  // namespace

// Appending may move the storage, so later patches rely on offsets and not on pointers into the
// bytes.
void book_out::raw(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::byte*>(data);
  bytes.insert(bytes.end(), p, p + n);
}

// Overwrites four bytes already written, in the machine's own byte order. The offset must have at
// least four bytes after it, which is why placeholders are written first.
void book_out::put_i32(std::size_t at, std::int32_t v) { std::memcpy(bytes.data() + at, &v, 4); }

int bwrite_rec0(book_out& out, std::int16_t type) { return bwrite_rec(out, type, 0); }

// The length counts the body only, without the type and the length field itself. The caller must
// then write exactly that many bytes, or patch the length afterwards.
int bwrite_rec(book_out& out, std::int16_t type, std::int32_t length) {
  out.i16(type);
  out.i32(length);
  return 0;
}

// A negative n takes the text up to its terminator; otherwise n sets the length and a shorter text
// is padded with zero bytes. "ab" with n of 4 writes 4, a, b, 0, 0. The loop runs on the stored
// byte, so length and characters agree. A null text writes a lone 0.
int bwrite_stext(book_out& out, const char* text, std::int64_t n) {
  const std::size_t have = text ? std::strlen(text) : 0;
  const auto length = static_cast<std::uint8_t>((text ? (n >= 0 ? n : static_cast<std::int64_t>(have)) : 0) & 0xFF);
  out.u8(length);
  for (std::size_t i = 0; i < length; ++i) {
    const char ch = i < have ? text[i] : '\0';
    out.raw(&ch, 1);
  }
  return length;
}

std::int64_t bwrite_ltext(book_out& out, const char* text, std::int64_t n) {
  const std::size_t have = text ? std::strlen(text) : 0;
  const std::int64_t length = text ? (n >= 0 ? n : static_cast<std::int64_t>(have)) : 0;
  out.i32(as_i32(length));
  for (std::int64_t i = 0; i < length; ++i) {
    const char ch = static_cast<std::size_t>(i) < have ? text[i] : '\0';
    out.raw(&ch, 1);
  }
  return length;
}

int bwrite_spread_description(book_out& out, const sheet* s) {
  if (!s) return 1;
  const bool text = s->description_lines > 0 && !s->description.empty();
  // Without text the body is just the line count, 4 bytes. With text a length and the characters
  // follow, so 10 characters make 18 bytes.
  const std::int64_t length = text ? s->description_length : 0;
  bwrite_rec(out, kDescription, as_i32(text ? 8 + length : 4));
  out.i32(as_i32(s->description_lines));
  if (text) {
    out.i32(as_i32(length));
    for (std::int64_t i = 0; i < length; ++i) {
      const char ch = static_cast<std::size_t>(i) < s->description.size() ? s->description[static_cast<std::size_t>(i)] : '\0';
      out.raw(&ch, 1);
    }
  }
  return 0;
}

int bwrite_spread_pointers(book_out& out, const sheet* s) {
  if (!s) return 1;
  for (const pointer_record& p : s->pointers) {
    open_record rec(out, kPointer);
    out.u8(static_cast<std::uint8_t>(p.kind));
    bwrite_stext(out, p.name.c_str(), -1);
    // Only kind 0 carries a member list; for other kinds the record ends after the name.
    if (p.kind == 0) {
      out.i32(as_i32(p.nmembers()));
      for (const name_text& m : p.members) bwrite_stext(out, m.c_str(), -1);
    }
    rec.close();
  }
  return 0;
}

int bwrite_minmax(book_out& out, const column* c) {
  if (!c || !c->sheet) return 1;
  const sheet& s = *c->sheet;
  if (c->column_type == kFactorColumn || holds_texts(c->column_type)) return 0;
  // On these sheets position does not matter; on others only columns placed before
  // nrow_label_columns get limits.
  const bool every = s.sheet_type == kVectorSheet || s.sheet_type == kScalarSheet ||
                     (s.sheet_type == kTableSheet && s.nclassifiers <= 1);
  if (!every && c->position >= s.nrow_label_columns) return 0;
  // At least one limit must lie above the sheet's missing value, otherwise the record is left out
  // and the call still returns 0.
  if (!(c->min_value > s.missing_value || c->max_value > s.missing_value)) return 0;
  bwrite_rec(out, kValueLimits, 16);
  out.f64(file_value(c->min_value));
  out.f64(file_value(c->max_value));
  return 0;
}

int bwrite_restrictions(book_out& out, const sheet* s) {
  if (!s) return 1;
  if (!s->has_restriction) return 0;
  const std::int64_t rows = s->nrows;
  const std::int64_t nbytes = restriction_bytes(rows);
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(std::max<std::int64_t>(nbytes, 0)), 0);
  // Sets one bit for each restricted row. Rows counted by nrows but absent from the row list keep
  // a 0 bit, as the buffer starts cleared.
  for (std::int64_t r = 0; r < rows && r < static_cast<std::int64_t>(s->rows.size()); ++r)
    if (s->rows[static_cast<std::size_t>(r)].row_restricted)
      bits[static_cast<std::size_t>(restriction_byte(r))] |= static_cast<std::uint8_t>(restriction_bit(r));
  // The 5 is one length byte for the empty text plus four bytes for the row count; the bits
  // follow.
  bwrite_rec(out, kRestriction, as_i32(5 + nbytes));
  bwrite_stext(out, "", 0);
  out.i32(as_i32(rows));
  out.raw(bits.data(), bits.size());
  return 0;
}

// Builds the whole book in memory, patches its forward offsets, and only then touches the target.
// Returns 1 only when the file was written in full. The sheet is changed by write_column even if
// the write then fails.
std::int16_t zks_save_book(sheet* s, const std::string& path, LoadContext& ctx) {
  (void)ctx;
  if (!s) {
    myperror("Internal Spreadsheet Error: Null BOOK in Save book.");
    return 0;
  }
  if (path.empty()) {
    myperror("Internal Spreadsheet Error: Null BOOK in Save book.");
    myperror("Dromax Book file not saved.");
    return 0;
  }

  book_out out;
  // 3. File header.
  out.raw(kMagic.data(), kMagic.size());
  out.u16(kByteOrderMark);
  out.u16(1);
  // 4, 5. Section header and page table, their offsets filled in below.
  bwrite_rec(out, kSectionHeader, 8);
  out.i32(1);
  const std::size_t end_offset_at = out.tell();
  out.i32(0);
  bwrite_rec(out, kPageTable, 4);
  const std::size_t page_table_at = out.tell();
  out.i32(0);
  // 6. Page header.
  const std::size_t page_at = out.tell();
  // The 6 stands for the characters of "Sheet1" below; a different name needs a different length
  // here.
  bwrite_rec(out, kPageHeader, as_i32(kPageHeaderFixed + 6));
  out.u8(static_cast<std::uint8_t>(s->sheet_type));
  out.i32(as_i32(s->ncolumns));
  out.i32(as_i32(s->nrows));
  out.f64(zks_missing);
  out.u8(static_cast<std::uint8_t>(s->sheet_flag));
  out.u8(static_cast<std::uint8_t>(s->locked));
  out.u8(0);
  out.u8(0);
  bwrite_stext(out, "Sheet1", -1);
  // 7. Column table.
  const std::int64_t ncolumns = std::max<std::int64_t>(s->ncolumns, 0);
  bwrite_rec(out, kColumnTable, as_i32(4 * ncolumns));
  const std::size_t column_table_at = out.tell();
  // Slots start at 0 and are filled as columns are written. A slot with no column written for it
  // keeps 0.
  for (std::int64_t i = 0; i < ncolumns; ++i) out.i32(0);
  // 8. The sheet's own records.
  if (s->sheet_type == kTableSheet) {
    bwrite_rec(out, kTableLayout, 3);
    out.u8(static_cast<std::uint8_t>(s->nclassifiers));
    out.u8(static_cast<std::uint8_t>(s->has_margins));
    out.u8(static_cast<std::uint8_t>(s->has_column_margins));
    if (!s->column_factor_name.empty()) {
      open_record rec(out, kColumnFactor);
      out.u8(1);
      out.u8(0);
      bwrite_stext(out, s->column_factor_name.c_str(), -1);
      rec.close();
    }
    if (s->has_margins && !s->margin_label.empty()) {
      open_record rec(out, kMarginLabel);
      bwrite_stext(out, s->margin_label.c_str(), -1);
      rec.close();
    }
  }
  if (s->sheet_type == kTableSheet || s->sheet_type == kMatrixSheet || s->sheet_type == kSymmetricMatrixSheet) {
    open_record rec(out, kSheetName);
    bwrite_stext(out, s->sheet_name.c_str(), -1);
    out.u8(static_cast<std::uint8_t>(s->heading_kind));
    rec.close();
  }
  // 9, 10. The columns and their offsets.
  std::int64_t i = 0;
  // Entry 0 of the column list is passed over, so slot i belongs to entry i + 1. A skipped row
  // column still uses up its slot, which keeps later offsets in their places.
  for (std::size_t p = 1; p < s->columns.size() && i < ncolumns; ++p, ++i) {
    column& c = *s->columns[p];
    if (c.column_type == kRowColumn) continue;
    // The offset must be noted before write_column runs, while the end of the buffer is still
    // where the column's header will start.
    out.put_i32(column_table_at + 4 * static_cast<std::size_t>(i), as_i32(static_cast<std::int64_t>(out.tell())));
    write_column(out, *s, c, i);
  }
  // 11. Description, pointers, restriction, page end.
  if (!s->description.empty()) bwrite_spread_description(out, s);
  if (!s->pointers.empty()) bwrite_spread_pointers(out, s);
  if (s->has_restriction) bwrite_restrictions(out, s);
  bwrite_rec0(out, kPageEnd);
  // 12. Section end, and the offsets that point forward.
  bwrite_rec0(out, kSectionEnd);
  out.put_i32(page_table_at, as_i32(static_cast<std::int64_t>(page_at)));
  // Taken after the section end record, so this offset equals the size of the finished book.
  out.put_i32(end_offset_at, as_i32(static_cast<std::int64_t>(out.tell())));

  // 13. The file, whole or not at all: a file that cannot be created is
  // reported, a write that fails part-way is not (nothing is left of it).
  const WholeWrite done = write_whole_file(path, out.bytes.data(), out.bytes.size());
  if (done == WholeWrite::not_opened) myperror("Dromax Book file not saved.");
  return done == WholeWrite::written ? 1 : 0;
}

}  // namespace kavrel::datafiles
