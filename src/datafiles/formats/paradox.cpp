// Paradox tables read into a sheet (see paradox.h).
//
// Steps: the header, the version guess from the words at offset 88, the
// descriptors and names (a version-3 guess that does not fit is read again
// as version 4), the columns, the records block by block, and the widths.
// Every byte is read through the bounds-checked cursor.
#include "datafiles/formats/paradox.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "datafiles/core/bytes.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/sheetedit.h"

namespace kavrel::datafiles {
namespace {

// Reads a Paradox table into a sheet, record by record and field by field. read_pdx_into_sheet
// builds a list of field entries, gives each readable one a column, and from then on reaches the
// column through the pointer in its entry. The block chain supplies the records; each is copied
// into a scratch buffer, where decode turns numeric fields into doubles and empty ones into the
// sheet's missing value. The code tests and value_bytes decide beforehand which types get that
// far, so they must agree with the switch in decode. Widths come last, because they depend on the
// widest value seen.
constexpr double kCap = 9.99999e307;
constexpr double kMsPerDay = 86'400'000.0;
constexpr double kDaysTo1900 = 693'594;          // day count of 31 December 1899
// Used in place of kDaysTo1900 for columns with the gregorian flag, where the same stored day
// comes out 109,512 higher.
constexpr double kDaysToGregorianBase = 584'082;
constexpr std::size_t kBcdBytes = 17;
constexpr std::size_t kBlockHeader = 6;

// One field of the record, in stored order. A field that gets no column stays in the list with col
// null, because its size is still needed to find the fields after it.
struct field {
  std::uint8_t code = 0;
  std::size_t size = 0;
  std::string name;
  column* col = nullptr;
  std::int64_t widest = 0;
};

bool skipped_code(int code) { return (code >= 12 && code <= 16) || code == 24; }
bool text_code(int code) { return code == 1; }
// A code added here also needs its size in value_bytes and a case in decode, which otherwise gives
// nothing but missing values for it.
bool number_code(int code) {
  return code == 2 || code == 3 || code == 4 || code == 5 || code == 6 || code == 9 || (code >= 20 && code <= 23);
}

int table_version(std::uint16_t a, std::uint16_t b) {
  // Words that differ or exceed 271 are taken for the first two descriptors of a version-3 table,
  // which start at this same offset. A text field of 20 bytes, stored as 01 14 in hex, reads as
  // 5121 and so gives 3.
  if (a != b || a > 271) return 3;
  if (a >= 261 && a <= 265) return 4;
  if (a == 266 || a == 267) return 5;
  if (a == 268) return 7;
  return 8;
}

bool fits_version_3(int code, std::size_t size) {
  switch (code) {
    case 1: case 12: case 13: return true;
    case 2: return size == 4;
    case 3: return size == 2;
    case 5: case 6: return size == 8;
    default: return false;
  }
}

// The bytes a value of a numeric code is decoded from.
std::size_t value_bytes(int code) {
  switch (code) {
    case 9: return 1;
    case 3: return 2;
    case 2: case 4: case 20: case 22: return 4;
    case 5: case 6: case 21: return 8;
    case 23: return kBcdBytes;
    default: return 0;
  }
}

bool refused_code(int code) { return code == 0 || code == 7 || code == 8 || code == 10 || code == 11 || code == 18 || code == 19 || code > 24; }

std::uint64_t big_endian(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) v = (v << 8) | p[k];
  return v;
}

bool all_zero(const unsigned char* p, std::size_t n) {
  return std::all_of(p, p + n, [](unsigned char b) { return b == 0; });
}

// The sign-bit integers of codes 3, 4 and 22: top bit set, the rest; all
// zero, missing; otherwise a negative number stored with its top bit clear.
double sign_bit_integer(const unsigned char* p, std::size_t n, double missing) {
  const std::uint64_t v = big_endian(p, n);
  const std::uint64_t top = std::uint64_t{1} << (8 * n - 1);
  if (v & top) return static_cast<double>(v & ~top);
  if (v == 0) return missing;
  // Setting the top bit again makes a two's complement number, and the cast to a type of the same
  // width gives it its sign: 7F FB becomes FFFB, which is -5. A stored 80 00 was already returned
  // as a true 0.
  if (n == 2) return static_cast<std::int16_t>(static_cast<std::uint16_t>(v | top));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v | top));
}

// The doubles of codes 5, 6 and 21.
double sign_bit_double(const unsigned char* p, double missing) {
  std::uint64_t v = big_endian(p, 8);
  const std::uint64_t top = std::uint64_t{1} << 63;
  if (v & top) {
    v &= ~top;
  } else if (v == 0) {
    return missing;
  } else {
    // Negative doubles are stored with every bit inverted: -1.0 is held as 40 0F followed by six
    // FF bytes.
    v = ~v;
  }
  double d = 0;
  std::memcpy(&d, &v, 8);
  return std::isnan(d) ? missing : d;
}

// p is writable because pdx_convert_bcd inverts the digits of a negative value in place, so the
// caller must pass its own copy of the record. The comparisons rely on `missing` lying below the
// valid values.
double decode(field& f, unsigned char* p, double missing) {
  switch (f.code) {
    case 2: {
      const std::uint64_t v = big_endian(p, 4);
      if (!(v & 0x80000000u)) return missing;
      return static_cast<double>(v & 0x7FFFFFFFu) - (f.col->gregorian ? kDaysToGregorianBase : kDaysTo1900);
    }
    case 3: return sign_bit_integer(p, 2, missing);
    case 4: case 22: return sign_bit_integer(p, 4, missing);
    case 5: case 6: return sign_bit_double(p, missing);
    case 9: return p[0] == 0x80 ? 0.0 : p[0] == 0x81 ? 1.0 : missing;
    case 20: {
      const double v = sign_bit_integer(p, 4, missing);
      // Milliseconds become a fraction of a day, so 43,200,000 gives 0.5. Missing is passed on
      // undivided, or it would become another number that later tests take for a value.
      return v > missing ? v / kMsPerDay : missing;
    }
    case 21: {
      if (!(p[0] & 0x80)) return missing;
      const double v = sign_bit_double(p, missing);
      if (!(v > missing)) return missing;
      return v / kMsPerDay - (f.col->gregorian ? kDaysToGregorianBase : kDaysTo1900);
    }
    case 23: return pdx_convert_bcd(p, missing);
    default: return missing;
  }
}

std::int64_t number_width(double v, double missing) {
  if (!(v > missing)) return 1;
  const double a = std::fabs(v);
  if (a == 0) return 3;
  // Estimates the width from the power of ten: 1234.5 has a log10 of about 3.09 and gives 6, 0.005
  // has about -2.3 and gives 5. Room for decimals is added by the caller.
  if (a > 1e-12 && a < 1e12) return static_cast<std::int64_t>(std::fabs(std::trunc(std::log10(a)))) + 3;
  return 15;
}

}  // namespace

double pdx_convert_bcd(unsigned char field[17], double fallback) {
  // Without this test an empty field would read as 0.
  if (all_zero(field, kBcdBytes)) return fallback;
  std::string text = "+";
  if (field[0] >= 0x40 && field[0] <= 0x7F) {
    text = "-";
    for (std::size_t k = 1; k < kBcdBytes; ++k) field[k] = static_cast<unsigned char>(~field[k]);
  }
  // The digit that the point is written before. With 2 decimal places it is 31, which leaves
  // digits 31 and 32 behind the point; with none it is 33, which is never reached, so no point is
  // written.
  const int point = 33 - (field[0] & 0x3F);
  int position = 1;
  for (std::size_t k = 1; k < kBcdBytes; ++k) {
    for (const int digit : {field[k] >> 4, field[k] & 0x0F}) {
      if (position == point) text += '.';
      // A half-byte above 9 gives a character past '9', such as ':' for 10. The conversion stops
      // there, and the test on end then returns the fallback.
      text += static_cast<char>('0' + digit);
      ++position;
    }
  }
  errno = 0;
  char* end = nullptr;
  const double v = c_strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0') {
    errno = 0;
    return fallback;
  }
  return v;
}

ReadResult read_pdx_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx) {
  const std::string name(file_name);
  ByteReader in(bytes, std::endian::little, name);
  const bool strip = ctx.defaults.strip_cell_blanks != 0;

  // 2. The header.
  if (in.size() < 34) return ReadResult::failure(file_name, "shorter than a Paradox table header");
  const std::uint16_t record_size = in.u16();
  const std::uint16_t header_size = in.u16();
  in.skip(1);
  const std::size_t block_size = static_cast<std::size_t>(in.u8()) * 1024;
  const std::uint32_t nrecords = in.u32();
  in.skip(2);
  const std::uint16_t nblocks = in.u16();
  const std::uint16_t first_block = in.u16();
  in.seek(33);
  const std::uint8_t nfields = in.u8();
  if (nrecords == 0 || nblocks == 0 || nfields == 0)
    return ReadResult::failure(file_name, "the Paradox table holds no records, blocks or fields");
  if (record_size == 0) return ReadResult::failure(file_name, "the Paradox table gives a record size of 0");
  if (block_size == 0) return ReadResult::failure(file_name, "the Paradox table gives a block size of 0");
  // Records lie in the file: a count the file cannot hold is not a table.
  if (nrecords > in.size() / record_size)
    return ReadResult::failure(file_name, c_format("the Paradox table declares %lu records of %u bytes, more than its %zu bytes hold",
                                                   static_cast<unsigned long>(nrecords), static_cast<unsigned>(record_size), in.size()));

  // 3. The column limit.
  std::size_t kept = nfields;
  // Fields above the limit are not read or checked at all. They come last in the record, so the
  // kept ones can be located without them.
  if (static_cast<std::int64_t>(kept) > ctx.ZKSMAXCOLUMNS) {
    ctx.message(c_format("Warning Columns above %li NOT transfered!\n", static_cast<long>(ctx.ZKSMAXCOLUMNS)));
    kept = static_cast<std::size_t>(std::max<std::int64_t>(ctx.ZKSMAXCOLUMNS, 0));
  }

  // 4. The sheet.
  const char* why = "";
  auto s = create_vector_sheet(ctx, nrecords, why);
  if (!s) return ReadResult::failure(file_name, why);

  // 5-7. Version, descriptors and names; a version-3 guess that does not
  // fit is read again as version 4.
  if (in.size() < 92) return ReadResult::failure(file_name, "the Paradox header ends before its version words");
  in.seek(88);
  const std::uint16_t w1 = in.u16();
  const std::uint16_t w2 = in.u16();
  int version = table_version(w1, w2);
  std::vector<field> fields(kept);
  // Runs at most twice: only a version-3 guess asks for another pass, and it sets version to 4 as
  // it does so.
  for (bool again = true; again;) {
    again = false;
    in.seek(version == 3 ? 88 : 120);
    for (field& f : fields) {
      if (in.remaining() < 2) return ReadResult::failure(file_name, "the Paradox field descriptors end early");
      f.code = in.u8();
      f.size = in.u8();
      if (version == 3 && !fits_version_3(f.code, f.size)) {
        version = 4;
        again = true;
        break;
      }
      if (version != 3 && refused_code(f.code))
        return ReadResult::failure(file_name, c_format("a Paradox field has the type code %d, which is not read", f.code));
      if (f.code == 23) f.size = kBcdBytes;
    }
    if (again) continue;
    // Counts with nfields, not kept, because the file also describes the fields above the column
    // limit. Version 4 with 10 fields has its names at 203 + 60 = 263.
    const std::size_t names_at = (version == 3 ? 171 : version <= 6 ? 203 : 385) + 6 * std::size_t{nfields};
    if (names_at > in.size()) return ReadResult::failure(file_name, "the Paradox field names lie beyond the end of the file");
    in.seek(names_at);
    for (field& f : fields) {
      f.name.clear();
      for (int k = 0; k < 50; ++k) {
        // Names must end inside the header; in a version-3 pass, running past it shows that the
        // guess was wrong.
        if (in.tell() >= header_size) {
          if (version != 3) return ReadResult::failure(file_name, "the Paradox field names do not fit in the header");
          version = 4;
          again = true;
          break;
        }
        if (in.remaining() < 1) return ReadResult::failure(file_name, "the Paradox field names end early");
        const char ch = static_cast<char>(in.u8());
        if (ch == '\0') break;
        // Characters beyond kNameWidth are read but dropped, so that the cursor still arrives at
        // the next name.
        if (f.name.size() < kNameWidth) f.name += ch;
      }
      if (again) break;
    }
  }

  // A field longer than the record, or shorter than the value its type
  // decodes, would be read beyond the record.
  for (const field& f : fields) {
    if (f.size > record_size)
      return ReadResult::failure(file_name, c_format("a Paradox field of %zu bytes is longer than the record of %u bytes",
                                                     f.size, static_cast<unsigned>(record_size)));
    if (!skipped_code(f.code) && f.size < value_bytes(f.code))
      return ReadResult::failure(file_name, c_format("a Paradox field of type code %d has %zu bytes, fewer than its values take",
                                                     f.code, f.size));
  }

  // 8. The columns.
  std::size_t read_fields = fields.size();
  for (std::size_t k = 0; k < fields.size(); ++k) {
    field& f = fields[k];
    if (skipped_code(f.code)) continue;
    const bool text = text_code(f.code);
    if (!text && !number_code(f.code))
      return ReadResult::failure(file_name, c_format("a Paradox field has the type code %d, which is not read", f.code));
    const std::size_t cell = text ? sizeof(cell_text) : sizeof(double);
    check_request_size(static_cast<std::size_t>(nrecords) * cell);
    f.col = create_column(ctx, s.get(), text ? kTextColumn : kVariateColumn, f.name.c_str(), text ? 90 : 25);
    // When no further column can be made, this field and those after it are left out, and the
    // earlier columns are still filled.
    if (!f.col) {
      read_fields = k;
      break;
    }
    f.col->decimals = -1;
    if (text) {
      f.col->representation = kTextRepresentation;
      f.col->texts.assign(nrecords, cell_text{});
    } else {
      f.col->representation = kGeneralRepresentation;
      // Filling each row beforehand lets the record loop stop early: rows it does not reach stay
      // missing, or empty in a text column.
      f.col->cells.assign(nrecords, s->missing_value);
    }
  }

  // 9. The records, block by block along the chain.
  std::set<std::uint32_t> seen;
  std::uint32_t block = first_block;
  std::size_t left_in_block = 0, at = 0;
  std::vector<unsigned char> record(record_size);
  for (std::uint32_t r = 0; r < nrecords; ++r) {
    if (left_in_block == 0) {
      if (block == 0) break;
      if (!seen.insert(block).second) {
        ctx.message(c_format("%s: the chain of data blocks returns to block %u; the rows after that are left missing\n",
                             name.c_str(), static_cast<unsigned>(block)));
        break;
      }
      // Blocks are numbered from 1 and follow the header: with a 2048-byte header and 4096-byte
      // blocks, block 3 starts at 10,240.
      const std::uint64_t start = header_size + std::uint64_t{block - 1} * block_size;
      if (start + kBlockHeader > in.size()) {
        ctx.message(c_format("%s: data block %u lies beyond the end of the file; the rows after that are left missing\n",
                             name.c_str(), static_cast<unsigned>(block)));
        break;
      }
      in.seek(start);
      block = in.u16();
      in.skip(2);
      // The word gives the distance from the first record to the start of the last: 300 with
      // records of 100 bytes means 4 records.
      left_in_block = in.u16() / record_size + 1;
      at = in.tell();
    }
    if (at + record_size > in.size()) break;
    in.seek(at);
    const auto rec = in.bytes(record_size);
    std::memcpy(record.data(), rec.data(), record_size);
    at += record_size;
    --left_in_block;
    std::size_t pos = 0;
    for (std::size_t k = 0; k < read_fields; ++k) {
      field& f = fields[k];
      // Each field fits the record by itself, but their sum may not. Fields that run over keep the
      // cells they were filled with.
      if (pos + f.size > record_size) break;
      unsigned char* p = record.data() + pos;
      // Moves on before the column test, since a field without a column still takes up its bytes.
      pos += f.size;
      if (!f.col) continue;
      if (f.col->column_type == kTextColumn) {
        std::string t(reinterpret_cast<const char*>(p), std::min(f.size, kTextWidth));
        t.resize(std::min(t.size(), t.find('\0')));
        if (strip) t = zks_strip_blanks(t, kTextWidth);
        f.widest = std::max<std::int64_t>(f.widest, static_cast<std::int64_t>(t.size()));
        f.col->texts[r] = t;
      } else {
        double v = decode(f, p, s->missing_value);
        if (v > kCap) v = kCap;
        if (!(v > s->missing_value)) v = s->missing_value;
        f.widest = std::max(f.widest, number_width(v, s->missing_value));
        f.col->cells[r] = v;
      }
    }
  }

  // 11. The columns settled by their field type, and their widths.
  for (field& f : fields) {
    if (!f.col) continue;
    column& c = *f.col;
    // Codes 6 and 23 have no case and keep the general form from column creation, with decimals
    // still at -1.
    switch (f.code) {
      case 5: c.representation = kFixedRepresentation; c.decimals = 2; break;
      case 2: c.representation = kDateRepresentation; c.date_format = 2; break;
      case 20: c.representation = kDateRepresentation; c.date_format = 36; break;
      case 21: c.representation = kDateRepresentation; c.date_format = 35; break;
      case 3: case 4: case 9: case 22: c.representation = kFixedRepresentation; c.decimals = 0; break;
      default: break;
    }
    std::int64_t w = f.widest;
    if (c.column_type == kTextColumn) {
      c.nlevels = f.widest;
    } else {
      // Adds room for the point and the decimals. A code 5 column whose widest value is 12.5 gets
      // 4 + 3 = 7; general and date columns also get 3 more.
      w += c.decimals == -1 ? 3 : c.decimals + 1;
    }
    w = std::max<std::int64_t>(w, static_cast<std::int64_t>(c.column_name.size()) + 1);
    c.width = std::clamp<std::int64_t>(w, 3, 90);
  }
  return ReadResult::read(std::move(s));
}

}  // namespace kavrel::datafiles
