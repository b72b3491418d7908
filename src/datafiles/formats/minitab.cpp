// Minitab worksheets into a sheet.  Two passes over the bytes: the first
// finds the column records and the largest number of values (the sheet's
// rows), the second makes and fills the columns.
//
// Every record is checked to lie within the bytes before anything is sized
// from it, and every record moves the reading forward, so a damaged file
// fails with a message naming it rather than looping or allocating what the
// file could not hold.
#include "datafiles/formats/minitab.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "datafiles/core/bytes.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/convert.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/sheetedit.h"
#include "datafiles/formats/reported.h"

namespace kavrel::datafiles {
namespace {

// Stands for a missing number in the worksheet; a cell equal to it takes the missing value of the
// sheet.
constexpr double kMinitabMissing = 1.23456e30;
constexpr double kLargest = 9.99999e307;
// Leading block of a release 10 or 11 worksheet: shorter bytes are refused, and the first record
// is looked for right behind it.
constexpr std::size_t kHeaderBytes = 80;
// The scan of a release 12 stream stops after this many column records unless a record of type 5
// gives another number.
constexpr std::int64_t kDefaultColumnRecords = 256;

// One column record as the first pass found it.
struct ColumnRecord {
  std::size_t at = 0;  // offset of the record
  // Can be 0, or negative in release 12; the second pass makes no column from such a record.
  std::int64_t values = 0;
};

// What the first pass hands to the second: the places of the column records and `rows`, the
// largest value count among them, to which the columns are sized. Only release 12 fills `titles`.
struct Layout {
  int release = 10;  // 10, 11 or 12
  std::vector<ColumnRecord> records;
  std::int64_t rows = 0;
  bool any_values = false;
  std::vector<std::string> titles;
};

// Copies the bytes as they are, NUL bytes included.
std::string mtw_text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

ReadResult corrupt(std::string_view name) {
  return reported_failure(name, c_format("Minitab Worksheet: %.100s is corrupt.", std::string(name).c_str()));
}

// ---- Releases 10 and 11 ------------------------------------------------------------

struct OldColumn {
  std::int32_t number = 0;
  std::int64_t words = 0;  // data size c in 4-byte words
  std::int32_t kind = 0;   // >= 0 numbers, -k texts of up to k characters
  std::int64_t text_bytes = 0;
  std::int64_t values = 0;
};

OldColumn old_column(std::int32_t number, std::int32_t words, std::int32_t kind, int release) {
  OldColumn c;
  c.number = number;
  c.words = words;
  c.kind = kind;
  if (kind >= 0) {
    // A number takes one word in release 10, a 4-byte float, and two in release 11, an 8-byte
    // double.
    c.values = release == 10 ? c.words : c.words / 2;
  } else {
    // Widened before the sign is changed, because the negative of the lowest 32-bit number does
    // not fit in 32 bits.
    const std::int64_t k = -static_cast<std::int64_t>(kind);
    // The text field is rounded up to whole words and doubled for release 11. Kind -5 gives 8
    // bytes in release 10, so 10 words hold 5 texts; in release 11 it gives 16 bytes and 2 texts.
    // As k is at least 1, the division below has a divisor of at least 1.
    c.text_bytes = ((k - 1) / 4 + 1) * 4 * (release == 11 ? 2 : 1);
    c.values = c.words / (c.text_bytes / 4);
  }
  return c;
}

// The first pass: column records of type 3 from offset 80.  A record that
// does not lie whole within the file fails the read.
std::optional<Layout> scan_old(std::span<const std::byte> bytes, int release) {
  Layout l;
  l.release = release;
  ByteReader in(bytes);
  in.seek(kHeaderBytes);
  // A record is four words (type, number, data words, kind), 8 bytes of name, then the data. A
  // first word other than 3 ends the scan without failing it.
  while (in.remaining() >= 4) {
    const std::size_t at = in.tell();
    if (in.i32() != 3) break;
    // The 20 bytes are the three words after the type and the 8 bytes of the name.
    if (in.remaining() < 20) return std::nullopt;
    const std::int32_t number = in.i32();
    const std::int32_t words = in.i32();
    const std::int32_t kind = in.i32();
    // Tested before the cast below, which would turn a negative count into a huge one.
    if (words < 0) return std::nullopt;
    const OldColumn c = old_column(number, words, kind, release);
    // The 2 stands for the two words of the name: 10 data words leave 48 bytes to pass. The sum is
    // done in 64 bits, so the largest count cannot wrap.
    const std::uint64_t rest = (static_cast<std::uint64_t>(words) + 2) * 4;
    if (rest > in.remaining()) return std::nullopt;
    in.skip(rest);
    l.records.push_back({at, c.values});
    l.rows = std::max(l.rows, c.values);
    if (c.values > 0) l.any_values = true;
  }
  return l;
}

// ---- Release 12 ---------------------------------------------------------------------

struct Record {
  std::size_t at = 0;
  std::int32_t type = 0;
  std::size_t length = 0;  // L, the 12 bytes of the head included
  // Offset of the body, counted from the start of the record and not from the end of its head.
  std::size_t body = 0;    // H
};

// The record at the reader's position, checked to lie within the bytes and
// to move the reading on; nullopt at the end of the bytes.
std::optional<Record> next_record(ByteReader& in, bool& damaged) {
  damaged = false;
  if (in.remaining() < 12) {
    // One to eleven bytes left over count as damage, none at all as the plain end.
    damaged = in.remaining() > 0;
    return std::nullopt;
  }
  Record r;
  r.at = in.tell();
  r.type = in.i32();
  const std::int32_t length = in.i32();
  const std::int32_t body = in.i32();
  // A length of at least 12 moves the caller forward, and a body offset no larger than the length
  // lets callers subtract the two as unsigned numbers without wrapping.
  if (length < 12 || body < 12 || body > length || static_cast<std::size_t>(length) > in.size() - r.at) {
    damaged = true;
    return std::nullopt;
  }
  r.length = static_cast<std::size_t>(length);
  r.body = static_cast<std::size_t>(body);
  return r;
}

// Walks the records and gathers columns and titles in `l`. Returning nothing_to_read means that
// nothing went wrong; the caller tests only for a failure. Sizes are checked here before the
// reads, because the catch in build covers only the second pass.
ReadResult scan_stream(std::span<const std::byte> bytes, std::string_view name, Layout& l) {
  l.release = 12;
  ByteReader in(bytes);
  std::int64_t limit = kDefaultColumnRecords;
  while (static_cast<std::int64_t>(l.records.size()) < limit) {
    bool damaged = false;
    const std::optional<Record> r = next_record(in, damaged);
    if (!r) {
      // Damage met after a column record has been found ends the scan, and the read goes on with
      // the records before it.
      if (damaged && l.records.empty()) return corrupt(name);
      break;
    }
    ByteReader rec(bytes.subspan(r->at, r->length));
    switch (r->type) {
      case 1: {
        if (r->length - r->body > 250) return reported_failure(name, "Minitab 12 Worksheet header too long.\n");
        const std::string body = mtw_text(bytes.subspan(r->at + r->body, r->length - r->body));
        // With 15 characters present, the 11 of the product text behind the first four are whole.
        const std::string product = body.size() >= 15 ? body.substr(4, 11) : std::string();
        if (product != "MTB12   WIN" && product != "MTB13   WIN" && product != "MTB14   WIN")
          return reported_failure(
              name, c_format("Data file %.100s is not a Minitab Worksheet.\n", std::string(name).c_str()));
        break;
      }
      case 3: {
        if (r->length < 28) return corrupt(name);
        rec.seek(16);
        const bool numeric = rec.i32() == 1;
        rec.seek(24);
        const std::int64_t n = rec.i32();
        // The values must lie within the record before the sheet is sized
        // from their count.
        if (n > 0 && static_cast<std::uint64_t>(n) * (numeric ? 8u : 4u) > r->length - r->body)
          return corrupt(name);
        l.records.push_back({r->at, n});
        l.rows = std::max(l.rows, n);
        if (n > 0) l.any_values = true;
        break;
      }
      case 5:
        if (r->body + 4 > r->length) return corrupt(name);
        rec.seek(r->body);
        // Takes effect at the next test of the loop: if that many column records have been found
        // already, the scan ends.
        limit = rec.i32();
        break;
      case 6: {
        rec.seek(r->body);
        // Up to four titles, each a length and then its characters; a record that ends sooner
        // simply gives fewer.
        for (int t = 0; t < 4 && rec.remaining() >= 4; ++t) {
          const std::int32_t n = rec.i32();
          if (n < 0 || n > 4096) return reported_failure(name, "Title string too long in Minitab file.\n");
          if (static_cast<std::size_t>(n) > rec.remaining()) return corrupt(name);
          l.titles.push_back(rec.text(static_cast<std::size_t>(n)));
        }
        break;
      }
      default:
        break;
    }
    // Moves by the whole length of the record, however much of it was read; record types without a
    // case are skipped this way.
    in.seek(r->at + r->length);
  }
  return ReadResult::nothing_to_read();
}

// ---- The second pass ------------------------------------------------------------------

struct Filled {
  // Points to a column of the sheet. Factor columns are only noted during the filling; build
  // converts them once the filling is over.
  column* col = nullptr;
  bool factor = false;
};

// The column's name: blanks stripped, "C<number>" when empty, the factor
// mark '!' taken off.
std::string column_name(std::string raw, std::size_t keep, std::int64_t number, bool& factor) {
  std::string name = zks_strip_blanks(raw, keep);
  // The replacement name is set before the mark is looked for. "AGE!" gives the name AGE with
  // `factor` true; an empty name for column 5 gives C5.
  if (name.empty() || name == " ") name = c_format("C%lu", static_cast<unsigned long>(number));
  factor = !name.empty() && name.back() == '!';
  if (factor) name.pop_back();
  return name;
}

column* make_column(LoadContext& ctx, sheet& s, bool numeric, const std::string& name, std::int64_t rows,
                    std::int64_t text_levels) {
  column* c = create_column(ctx, &s, numeric ? kVariateColumn : kTextColumn, name.c_str(), numeric ? 25 : 90);
  if (!c) return nullptr;
  if (numeric) {
    // The whole length is filled with missing values first, so a column with fewer values than the
    // sheet has rows ends in missing cells.
    c->cells.assign(static_cast<std::size_t>(rows), s.missing_value);
    c->decimals = -1;
  } else {
    c->texts.assign(static_cast<std::size_t>(rows), cell_text());
    c->decimals = 0;
    c->nlevels = text_levels;
  }
  return c;
}

// Turns the missing mark into the value the sheet uses and brings numbers above kLargest down to
// it; there is no lower bound for negative ones.
double stored(double v, double missing) {
  if (v == kMinitabMissing) return missing;
  return v > kLargest ? kLargest : v;
}

// Fills the columns; false when a read runs past the record.
bool fill_old(std::span<const std::byte> bytes, const Layout& l, sheet& s, LoadContext& ctx,
              std::vector<Filled>& made) {
  for (const ColumnRecord& cr : l.records) {
    ByteReader in(bytes);
    in.seek(cr.at);
    if (in.i32() != 3) return false;
    const std::int32_t number = in.i32();
    const std::int32_t words = in.i32();
    const std::int32_t kind = in.i32();
    const std::string raw = mtw_text(in.bytes(8));
    const std::size_t end = cr.at + 24 + static_cast<std::size_t>(words) * 4;
    // The same computation as in the first pass, so the value count is at most `l.rows` and the
    // cell index below stays within the column.
    const OldColumn oc = old_column(number, words, kind, l.release);
    if (oc.values < 1) continue;
    bool factor = false;
    const std::string name =
        column_name(l.release == 10 ? zks_mtw_convert_text(raw, 10) : raw, 8, number, factor);
    column* c = make_column(ctx, s, kind >= 0, name, l.rows, kind >= 0 ? 0 : -static_cast<std::int64_t>(kind));
    // A column that cannot be made ends the filling but not the read; the columns before it stay.
    if (!c) break;
    for (std::int64_t i = 0; i < oc.values; ++i) {
      const auto k = static_cast<std::size_t>(i);
      if (kind >= 0) {
        if (l.release == 10) {
          const float f = in.f32();
          // The mark is narrowed to a float as the stored number was; compared as doubles the two
          // would differ by the rounding. No upper limit is needed, since a finite float lies far
          // below kLargest.
          c->cells[k] = f == static_cast<float>(kMinitabMissing) ? s.missing_value : static_cast<double>(f);
        } else {
          c->cells[k] = stored(in.f64(), s.missing_value);
        }
      } else {
        std::string t = mtw_text(in.bytes(static_cast<std::size_t>(oc.text_bytes)));
        if (l.release == 11) t = zks_mtw_convert_text(t, 11);
        // Looked for after the conversion, because a packed release 11 field has zero bytes of its
        // own and would be cut too early.
        const auto nul = t.find('\0');
        if (nul != std::string::npos) t.resize(nul);
        c->texts[k] = zks_strip_blanks(t, kTextWidth);
      }
    }
    if (end > in.tell() && end <= in.size()) in.seek(end);
    made.push_back({c, factor});
  }
  return true;
}

ReadResult fill_stream(std::span<const std::byte> bytes, std::string_view name, const Layout& l, sheet& s,
                       LoadContext& ctx, std::vector<Filled>& made) {
  for (const ColumnRecord& cr : l.records) {
    ByteReader in(bytes);
    in.seek(cr.at);
    bool damaged = false;
    const std::optional<Record> r = next_record(in, damaged);
    if (!r || r->type != 3) return corrupt(name);
    // A reader over this record alone, so a wrong length in it cannot lead into the bytes of the
    // next record.
    ByteReader rec(bytes.subspan(r->at, r->length));
    // From here the number is at 12, the type of value at 16, the count at 24 and the length of
    // the name at 60; the name, the length of the description and the description follow.
    rec.seek(12);
    const std::int32_t number = rec.i32();
    const bool numeric = rec.i32() == 1;
    rec.skip(4);
    const std::int64_t n = rec.i32();
    rec.skip(32);
    const std::int32_t name_length = rec.i32();
    if (name_length < 0 || name_length > 256) return reported_failure(name, "Minitab column name to long.");
    const std::string raw = rec.text(static_cast<std::size_t>(name_length));
    const std::int32_t description_length = rec.i32();
    if (description_length < 0) return corrupt(name);
    const std::string description = rec.text(static_cast<std::size_t>(description_length)).substr(0, 40);
    // The values start at the body offset, wherever the name and description ended.
    rec.seek(r->body);
    if (n < 1) continue;
    // The values must lie within the record before the column is sized.
    if (static_cast<std::uint64_t>(n) * (numeric ? 8u : 4u) > rec.remaining()) return corrupt(name);
    bool factor = false;
    const std::string col_name = column_name(raw, 40, number, factor);
    column* c = make_column(ctx, s, numeric, col_name, l.rows, 1);
    if (!c) break;
    const std::string extra = zks_strip_blanks(description, 40);
    if (!extra.empty()) c->extra = extra;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      if (numeric) {
        c->cells[k] = stored(rec.f64(), s.missing_value);
      } else {
        const std::int32_t len = rec.i32();
        if (len < 0) return corrupt(name);
        // The text is read in full before it is shortened, which leaves the reader at the length
        // of the next value.
        std::string t = rec.text(static_cast<std::size_t>(len));
        if (t.size() > kTextWidth) t.resize(kTextWidth);
        c->texts[k] = zks_strip_blanks(t, kTextWidth);
      }
    }
    made.push_back({c, factor});
  }
  return ReadResult::nothing_to_read();
}

ReadResult build(std::span<const std::byte> bytes, std::string_view name, Layout& l, LoadContext& ctx) {
  if (l.rows < 1 || !l.any_values) return reported_failure(name, "Minitab Worksheet is empty.");
  std::unique_ptr<sheet> s = create_sheet(ctx);
  // Set before the columns are made, since make_column fills number columns with this value.
  s->missing_value = zks_missing;
  s->nrows = l.rows;
  create_row_attr(s.get());
  for (const std::string& t : l.titles)
    if (!t.empty()) zks_add_line_to_description(*s, t);

  std::vector<Filled> made;
  // Lengths inside the records can still lead a read out of bounds in the second pass; the
  // FormatError becomes the message that the file is corrupt, and the sheet begun here is given
  // up.
  try {
    if (l.release == 12) {
      ReadResult r = fill_stream(bytes, name, l, *s, ctx, made);
      if (r.status == ReadStatus::failed) return r;
    } else if (!fill_old(bytes, l, *s, ctx, made)) {
      return corrupt(name);
    }
  } catch (const FormatError&) {
    return corrupt(name);
  }
  const defaults_record& d = zks_get_global_defaults(ctx);
  for (const Filled& f : made) {
    if (!f.factor) continue;
    if (f.col->column_type == kVariateColumn) convert_variate_to_factor(f.col, true, ctx);
    else convert_text_to_factor(f.col, d.labels_ignore_case != 0, d.strip_cell_blanks != 0, ctx);
  }
  return ReadResult::read(std::move(s));
}

}  // namespace

// Unpacks texts stored as numbers. Up to release 10 a 4-byte word holds four characters; for
// release 11 an 8-byte double does. Bytes that do not look packed come back unchanged.
std::string zks_mtw_convert_text(std::string_view bytes, int release) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  if (release <= 10) {
    const bool printable = std::all_of(bytes.begin(), bytes.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 32 && u <= 126;
    });
    if (printable) return std::string(bytes);
    std::string out;
    // Each word is a number of four base-100 digits, each digit a character code less 32, the
    // first character in the highest. 33393717 splits into 33, 39, 37 and 17, which gives "AGE1";
    // the loop takes the digits from the last, so it fills `four` backwards.
    for (std::size_t w = 0; w + 4 <= bytes.size(); w += 4) {
      std::uint32_t v = byte(w) | (byte(w + 1) << 8) | (byte(w + 2) << 16) | (static_cast<std::uint32_t>(byte(w + 3)) << 24);
      char four[4];
      for (int k = 3; k >= 0; --k) {
        four[k] = static_cast<char>(v % 100 + 32);
        v /= 100;
      }
      out.append(four, 4);
    }
    return out;
  }
  const std::size_t units = bytes.size() / 8;
  // All units are tested before one is converted, so a text is either unpacked whole or returned
  // as it came.
  for (std::size_t u = 0; u < units; ++u) {
    const std::size_t b = 8 * u;
    if (byte(b) || byte(b + 1) || byte(b + 2) || byte(b + 7) <= 0x37) return std::string(bytes);
    for (std::size_t k = 4; k < 8; ++k)
      if (byte(b + k) <= 3) return std::string(bytes);
  }
  std::string out;
  for (std::size_t u = 0; u < units; ++u) {
    const std::size_t b = 8 * u;
    const std::uint32_t lo = byte(b) | (byte(b + 1) << 8) | (byte(b + 2) << 16) | (static_cast<std::uint32_t>(byte(b + 3)) << 24);
    const std::uint32_t hi =
        byte(b + 4) | (byte(b + 5) << 8) | (byte(b + 6) << 16) | (static_cast<std::uint32_t>(byte(b + 7)) << 24);
    // Turns the double back into the float it was widened from: 0x38000000 is the difference of
    // the exponent biases (896) in place, and the top three bits of `lo` are the lowest of the
    // fraction. hi 0x40886848 and lo 0x20000000 give 0x44434241, whose bytes from the lowest are
    // "ABCD".
    const std::uint32_t single = ((hi - 0x38000000u) << 3) | (lo >> 29);
    for (int k = 0; k < 4; ++k) out += static_cast<char>((single >> (8 * k)) & 0xFF);
  }
  return out;
}

ReadResult read_mtw_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx) {
  // Has to come first: the signature test takes 8 bytes and the release test reads byte 79, the
  // last of the header.
  if (bytes.size() < kHeaderBytes)
    return ReadResult::failure(file_name, "the worksheet header is cut short");
  if (mtw_text(bytes.first(8)) != "WORKSHEE")
    return reported_failure(file_name, c_format("Data file %.100s is not a Mintab Worksheet!\n",
                                                std::string(file_name).c_str()));
  // A last header byte above the character '0' means release 11, anything else release 10; this
  // decides the width of numbers and texts in both passes.
  const int release = std::to_integer<unsigned char>(bytes[79]) > '0' ? 11 : 10;
  std::optional<Layout> l = scan_old(bytes, release);
  if (!l) return corrupt(file_name);
  return build(bytes, file_name, *l, ctx);
}

// `compound_file` only names the file in messages. The scan fills `l` from the stream, and build
// reads the same stream again at the offsets found; with no column records it reports an empty
// worksheet.
ReadResult read_mtw_worksheet_stream(std::span<const std::byte> stream, std::string_view compound_file,
                                     LoadContext& ctx) {
  Layout l;
  ReadResult scanned = scan_stream(stream, compound_file, l);
  if (scanned.status == ReadStatus::failed) return scanned;
  return build(stream, compound_file, l, ctx);
}

}  // namespace kavrel::datafiles
