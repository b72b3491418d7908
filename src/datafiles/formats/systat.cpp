// Systat data files read into a sheet (see systat.h).
//
// Steps: the opening, the comment records (the first may open the property
// block), the variable count and names, the precision from the first data
// record's length, the record count from the file size, the columns, the
// labels of the property block, then the records.  Every byte is read
// through the bounds-checked cursor.
#include "datafiles/formats/systat.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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

constexpr std::array<unsigned char, 9> kOpening = {0x4B, 0x06, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06};
constexpr std::uint8_t kFullBlock = 0x81;
constexpr std::size_t kFullBlockData = 128;
constexpr std::uint8_t kCommentBlock = 0x48;
constexpr std::size_t kNameBytes = 12;
constexpr double kCap = 9.99999e307;
// Values at or below this are missing. A value such as -1e36 falls under it even after rounding to
// single precision.
constexpr double kSystatMissing = -9.9999e35;
constexpr std::int32_t kLabelEntry = 4;

struct variable {
  std::string name;
  bool text = false;
};

// The blocks of one record from the cursor on, until their data reach
// `want` bytes (want 0: until a last block); the data, or a note of what
// stopped it.
enum class Framing { whole, bad_marker, file_end };

// On `whole` with a nonzero `want`, `data` holds at least `want` bytes, which lets the caller copy
// fields out without further checks. A record of 200 bytes arrives as a full block of 128 and a
// block of 72. After any other result `data` may hold part of a record.
Framing read_record(ByteReader& in, std::size_t want, std::vector<unsigned char>& data) {
  data.clear();
  while (true) {
    if (in.remaining() < 1) return Framing::file_end;
    const std::uint8_t length = in.u8();
    if (length == 0) return Framing::bad_marker;
    const std::size_t n = length == kFullBlock ? kFullBlockData : length;
    // The extra byte is the trailing length byte, which must be present as well.
    if (in.remaining() < n + 1) return Framing::file_end;
    const auto block = in.bytes(n);
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    data.insert(data.end(), p, p + n);
    in.skip(1);  // the trailing length byte
    if (want > 0 ? data.size() >= want : length != kFullBlock) return Framing::whole;
  }
}

// Puts the bytes together from the highest down, so 04 00 00 00 gives 4. The caller must make sure
// that at + 4 does not pass the end of the area.
std::int32_t le_i32(const std::vector<unsigned char>& area, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | area[at + static_cast<std::size_t>(k)];
  return static_cast<std::int32_t>(v);
}

// Sends the message to the context at once and marks the failure as reported.
ReadResult said(LoadContext& ctx, std::string_view file_name, const char* message) {
  ctx.message(message);
  ReadResult r = ReadResult::failure(file_name, message);
  r.reported = true;
  return r;
}

}  // namespace

std::int64_t get_records(ByteReader& in, std::size_t record_length, std::size_t start) {
  in.seek(start);
  std::size_t data = 0, taken = 0;
  // Follows the same framing as read_record but only adds up sizes: `data` counts the contents,
  // `taken` also the two length bytes of each block. A record of 200 bytes takes 130 + 74 = 204
  // bytes, so 2040 bytes hold 10 records. This assumes that later records are split into blocks
  // like the first.
  while (data < record_length) {
    if (in.remaining() < 1) {
      in.seek(start);
      return 0;
    }
    const std::uint8_t length = in.u8();
    if (length == 0) {
      in.seek(start);
      return 0;
    }
    const std::size_t n = length == kFullBlock ? kFullBlockData : length;
    data += n;
    taken += n + 2;
    // `taken` already includes this block, so a block that runs past the end makes `rest` smaller
    // than `taken` and the result 0.
    if (in.remaining() < n + 1) break;
    in.skip(n + 1);
  }
  in.seek(start);
  const std::size_t rest = in.size() - start;
  // `taken` is 0 when record_length is 0, as with no variables; the test keeps the division from
  // having a zero divisor.
  if (taken == 0 || rest < taken) return 0;
  return static_cast<std::int64_t>(rest / taken);
}

ReadResult read_systat_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx) {
  const std::string name(file_name);
  ByteReader in(bytes, std::endian::little, name);
  const auto header_end = [&] { return ReadResult::failure(file_name, "the Systat header ends early or is not one"); };

  // 1-2. The opening.
  if (in.size() < kOpening.size() + 1) return header_end();
  const auto opening = in.bytes(kOpening.size());
  if (std::memcmp(opening.data(), kOpening.data(), kOpening.size()) != 0) return header_end();
  // From here to the variable count, `length` holds the length byte of a block whose contents have
  // not been read yet.
  std::uint8_t length = in.u8();

  // 3. Comment records; the first may open the property block.
  std::vector<unsigned char> area;  // the property area, empty when none
  std::size_t area_used = 0;
  bool first_comment = true;
  while (length == kCommentBlock) {
    // 0x48 is both the marker and the size of a comment, 72 bytes; the other two are its trailing
    // byte and the length byte of the next block.
    if (in.remaining() < kCommentBlock + 2) return header_end();
    const auto* rec = reinterpret_cast<const unsigned char*>(in.bytes(kCommentBlock).data());
    if (first_comment) {
      std::int32_t size = 0;
      std::memcpy(&size, rec + 4, 4);  // little-endian machine
      // Four zero bytes and a plausible size mark a property block; otherwise the area stays empty
      // and the comments are only passed over.
      if (rec[0] == 0 && rec[1] == 0 && rec[2] == 0 && rec[3] == 0 && size >= 1 && size <= 63'999) {
        // The 256 spare bytes make room for the first comment whatever the size, and for later
        // ones that are copied whole. A size of 100 gives 356 bytes, enough for four comments of
        // 72; a fifth brings the overflow message and is dropped. The zero fill also ends the
        // search for labels in step 10.
        area.assign(static_cast<std::size_t>(size) + 256, 0);
        std::memcpy(area.data(), rec, kCommentBlock);
        area_used = kCommentBlock;
      }
      first_comment = false;
    } else if (!area.empty()) {
      if (area_used + kCommentBlock <= area.size()) {
        std::memcpy(area.data() + area_used, rec, kCommentBlock);
        area_used += kCommentBlock;
      } else {
        ctx.message("Property overflow in Systat header.\n");
      }
    }
    in.skip(1);
    length = in.u8();
  }

  // 4-5. The variables.
  if (length != 6 || in.remaining() < 7) return header_end();
  const std::uint16_t nvariables = in.u16();
  in.skip(5);
  std::vector<variable> vars(nvariables);
  std::size_t nnumeric = 0, nstring = 0;
  std::vector<unsigned char> block;
  for (variable& v : vars) {
    if (read_record(in, 0, block) != Framing::whole) return header_end();
    std::string raw(reinterpret_cast<const char*>(block.data()), std::min(block.size(), kNameBytes));
    // find gives npos when there is no NUL, and min then leaves the length as it is.
    raw.resize(std::min(raw.size(), raw.find('\0')));
    v.name = zks_strip_blanks(raw, kNameBytes);
    const std::size_t dollar = v.name.find('$');
    v.text = dollar != std::string::npos;
    // Removes the "$" and anything after it, so "CITY$" becomes a text column named "CITY".
    if (v.text) v.name.erase(dollar);
    (v.text ? nstring : nnumeric) += 1;
  }

  // 6. The precision from the first record's data length.
  const std::size_t data_start = in.tell();
  std::size_t first_length = 0;
  // Adds up the data bytes of the first record up to its last block; the cursor is set back to
  // data_start afterwards.
  while (in.remaining() >= 1) {
    const std::uint8_t l = in.u8();
    if (l == kFullBlock) {
      first_length += kFullBlockData;
      if (in.remaining() < kFullBlockData + 1) break;
      in.skip(kFullBlockData + 1);
      continue;
    }
    first_length += l;
    break;
  }
  // A number takes 4 or 8 bytes and a text 12 in both precisions. With 10 numbers and 2 texts a
  // record holds 64 bytes in single precision and 104 in double; a first record of another length
  // is refused as a mismatch.
  const std::size_t single_length = (nnumeric + 3 * nstring) * 4;
  const bool doubles = single_length < first_length;
  const std::size_t record_length = doubles ? nnumeric * 8 + nstring * 12 : single_length;
  // Without any data record there is no length to compare: that is the
  // no-data case below.
  if (data_start < in.size() && record_length != first_length)
    return said(ctx, file_name, "Systat record size mismatch.\n");

  // 7. The record count.
  const std::int64_t nrecords = get_records(in, record_length, data_start);
  if (nvariables == 0 || nrecords == 0) return said(ctx, file_name, "Error reading Systat file: No valid data found.\n");

  // 8-9. The sheet and its columns.
  const char* why = "";
  auto s = create_vector_sheet(ctx, nrecords, why);
  if (!s) return ReadResult::failure(file_name, why);
  if (static_cast<std::int64_t>(vars.size()) > ctx.ZKSMAXCOLUMNS)
    ctx.message(c_format("Maximum number of columns (%i) exceeded.\nIgnoring extra columns.\n",
                         static_cast<int>(ctx.ZKSMAXCOLUMNS)));
  std::vector<column*> cols;
  for (const variable& v : vars) {
    column* c = create_column(ctx, s.get(), v.text ? kTextColumn : kVariateColumn, v.name.c_str(), 25);
    // Columns are created in variable order up to the first refusal, so cols[k] belongs to vars[k]
    // and cols may be the shorter list.
    if (!c) break;
    c->decimals = -1;
    if (v.text) {
      c->representation = kTextRepresentation;
      c->texts.assign(static_cast<std::size_t>(nrecords), cell_text{});
    } else {
      c->representation = kGeneralRepresentation;
      c->cells.assign(static_cast<std::size_t>(nrecords), s->missing_value);
    }
    cols.push_back(c);
  }

  // 10. Variable labels of the property block.
  for (std::size_t at = 8; !area.empty() && at + 8 <= area.size();) {
    const std::int32_t kind = le_i32(area, at);
    const std::int32_t len = le_i32(area, at + 4);
    // Unfilled space reads as length 0 and stops the walk here. The lower bound of 4 also keeps
    // the subtraction for the text's length from wrapping.
    if (kind < 0 || len < 4) break;
    if (at + 12 <= area.size()) {
      const std::int32_t index = le_i32(area, at + 8);
      if (kind == kLabelEntry && index >= 0 && index <= s->ncolumns) {
        const std::size_t from = at + 12;
        const std::size_t n = std::min<std::size_t>({static_cast<std::size_t>(len) - 4, kNameWidth, area.size() - from});
        std::string label(reinterpret_cast<const char*>(area.data() + from), n);
        // Control bytes and bytes from 0x80 up become blanks, so the label keeps its length.
        for (char& ch : label)
          if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x80) ch = ' ';
        s->columns[static_cast<std::size_t>(index)]->extra = label;
      }
    }
    at += 8 + static_cast<std::size_t>(len);
  }

  // 11. The records.
  in.seek(data_start);
  bool capped = false;
  Framing stop = Framing::whole;
  for (std::int64_t r = 0; r < nrecords; ++r) {
    stop = read_record(in, record_length, block);
    if (stop != Framing::whole) break;
    const std::size_t width = doubles ? 8 : 4;
    // A record stores all its numbers first and then all its texts, whatever the order of the
    // variables, so two positions run side by side. For A, N$, B in double precision, A is at 0, B
    // at 8 and N$ at 16.
    std::size_t numeric_at = 0, string_at = nnumeric * width;
    for (std::size_t k = 0; k < vars.size(); ++k) {
      column* c = k < cols.size() ? cols[k] : nullptr;
      if (vars[k].text) {
        if (c) {
          std::string t(reinterpret_cast<const char*>(block.data() + string_at), 12);
          t.resize(std::min(t.size(), t.find('\0')));
          while (!t.empty() && t.back() == ' ') t.pop_back();
          c->texts[static_cast<std::size_t>(r)] = t;
        }
        string_at += 12;
      } else {
        if (c) {
          double v = 0;
          if (doubles) {
            std::memcpy(&v, block.data() + numeric_at, 8);
          } else {
            float f = 0;
            std::memcpy(&f, block.data() + numeric_at, 4);
            v = f;
          }
          // Infinities count as missing here, so only finite values can reach the cap.
          if (!std::isfinite(v) || v <= kSystatMissing) {
            v = s->missing_value;
          } else if (v > kCap) {
            v = kCap;
            capped = true;
          }
          c->cells[static_cast<std::size_t>(r)] = v;
        }
        numeric_at += width;
      }
    }
  }
  // A record that cannot be read gives up the whole sheet: neither of the two failures returns the
  // rows read before it.
  if (stop == Framing::bad_marker) return said(ctx, file_name, "Error in reading Systat File: Invalid record marker.\n");

  // 12-13.
  if (capped) ctx.message(c_format("Numbers greater than %s have been set to this value!\n", "9.99999E+307"));
  if (stop == Framing::file_end) return ReadResult::failure(file_name, "a data record is cut short by the end of the file");
  return ReadResult::read(std::move(s));
}

}  // namespace kavrel::datafiles
