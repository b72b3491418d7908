// MSTAT data sets read into a sheet (see mstat.h).
//
// The header is read through the bounds-checked cursor, the records through
// one span of the data file each.  A field is read only when it lies whole
// within its record.  Records whose status byte is not "*" are left out,
// and the sheet's rows are built once, at the end, for the records kept, so
// the row records, "Row" and every column agree on the count.
#include "datafiles/formats/mstat.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "datafiles/core/bytes.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/sheetedit.h"

namespace kavrel::datafiles {
namespace {

constexpr std::size_t kFixedHeader = 142;
constexpr std::size_t kDescriptorSize = 71;
constexpr std::size_t kTextField = 65;

constexpr const char* kVersions[] = {"3.00/EM", "3.00/EV", "4.00/EM", "4.00/EV"};

struct variable {
  column* col = nullptr;
  bool text = false;
  std::size_t size = 0;        // bytes of its field in a record
  std::int64_t initial = 0;    // display width before the texts are seen
  std::size_t longest = 0;     // longest text
};

std::string trailing_blanks_off(std::string t) {
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

}  // namespace

std::string mstat_data_path(std::string_view header_path) {
  std::string p(header_path.substr(0, std::min<std::size_t>(header_path.size(), 256)));
  const std::size_t slash = p.rfind('/');
  const std::size_t dot = p.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.erase(dot);
  return p + ".dat";
}

double mstat_number(const unsigned char field[4], double missing) {
  if (field[0] == ' ' && field[1] == ' ' && field[2] == ' ' && field[3] == ' ') return missing;
  // An exponent byte of 0 is the format's zero whatever the mantissa (four
  // zero bytes among them); one of 1 stands for less than the smallest
  // normal single.  Shifted as below they would wrap round to the largest
  // exponent.  00 00 00 80 is 0.5, not a signed zero: the bytes are not an
  // IEEE single until converted.
  if (field[3] <= 1) return 0.0;
  unsigned char ieee[4] = {field[0], field[1], 0, 0};
  ieee[3] = static_cast<unsigned char>(((field[3] >> 1) - 1) | (field[2] & 0x80));
  ieee[2] = static_cast<unsigned char>(((field[3] & 1) << 7) | (field[2] & 0x7F));
  const std::uint32_t bits = static_cast<std::uint32_t>(ieee[0]) | (static_cast<std::uint32_t>(ieee[1]) << 8) |
                             (static_cast<std::uint32_t>(ieee[2]) << 16) | (static_cast<std::uint32_t>(ieee[3]) << 24);
  float f = 0;
  std::memcpy(&f, &bits, sizeof f);
  const double v = f;
  if (!std::isfinite(v) || v < missing) return missing;
  return v;
}

ReadResult read_mstat_into_sheet(std::span<const std::byte> header, std::string_view file_name, LoadContext& ctx) {
  return read_mstat_into_sheet(header, file_name, companion_from_disk(ctx), ctx);
}

ReadResult read_mstat_into_sheet(std::span<const std::byte> header, std::string_view file_name,
                                 const CompanionOpener& companion, LoadContext& ctx) {
  const std::string name(file_name);
  ByteReader in(header, std::endian::little, name);
  if (header.size() < kFixedHeader) return ReadResult::failure(file_name, "shorter than an MSTAT header");

  // 1-3. Counts, the column limit and the version.
  const std::uint16_t record_length = in.u16();
  const std::uint16_t nrecords = in.u16();
  std::uint16_t nvariables = in.u16();
  if (record_length == 0 || nrecords == 0 || nvariables == 0)
    return ReadResult::failure(file_name, "the MSTAT header holds a count of 0");
  std::int64_t taken = nvariables;
  if (taken > ctx.ZKSMAXCOLUMNS) {
    ctx.message(c_format("Warning Columns above %li NOT transfered!\n", static_cast<long>(ctx.ZKSMAXCOLUMNS)));
    taken = std::max<std::int64_t>(ctx.ZKSMAXCOLUMNS, 0);
  }
  const std::string version = in.text(kTextField);
  if (std::none_of(std::begin(kVersions), std::end(kVersions),
                   [&](const char* v) { return version.compare(0, 7, v) == 0; }))
    return ReadResult::failure(file_name, "not an MSTAT header (version \"" + version.substr(0, 7) + "\")");

  // 4-5. The sheet and its description.
  auto s = create_sheet(ctx);
  if (!s) return ReadResult::failure(file_name, "no sheet could be made");
  s->sheet_type = kVectorSheet;
  s->source_format = 1;
  s->missing_value = zks_missing;
  zks_add_line_to_description(*s, in.text(kTextField));
  in.skip(6);

  // 6. The descriptors of the variables taken.
  in.check_count(static_cast<std::uint64_t>(taken), kDescriptorSize, "variable descriptors");
  std::vector<variable> vars(static_cast<std::size_t>(taken));
  for (variable& v : vars) {
    const std::string var_name = in.text(kTextField);
    const std::int16_t kind = in.i16();
    const std::int16_t width = std::clamp<std::int16_t>(in.i16(), 3, 25);
    const std::int16_t decimals = std::clamp<std::int16_t>(in.i16(), -1, 12);
    if (kind == 4) {
      v.size = 4;
      v.col = create_column(ctx, s.get(), kVariateColumn, var_name.c_str(), 25);
    } else if (kind < 0) {
      v.text = true;
      v.size = static_cast<std::size_t>(-static_cast<int>(kind));
      v.col = create_column(ctx, s.get(), kTextColumn, var_name.c_str(), 90);
    } else {
      return ReadResult::failure(file_name, c_format("variable %li has kind %d, neither a number nor a text",
                                                     static_cast<long>(&v - vars.data() + 1), kind));
    }
    if (!v.col) return ReadResult::failure(file_name, "the sheet refused a column");
    v.initial = std::max<std::int64_t>(decimals + width + 2, static_cast<std::int64_t>(v.col->column_name.size()) + 1);
    if (v.text) {
      v.col->representation = kTextRepresentation;
      v.col->decimals = -1;
    } else {
      v.col->representation = kFixedRepresentation;
      v.col->decimals = decimals + 1;
    }
  }

  // 7. The data file: N records of L + 1 bytes.
  const std::string data_path = mstat_data_path(file_name);
  const auto data = companion(data_path);
  if (!data) return ReadResult::failure(file_name, "its data file " + data_path + " was not found");
  const std::size_t stride = static_cast<std::size_t>(record_length) + 1;
  if (data->size() / stride < nrecords)
    return ReadResult::failure(
        file_name, c_format("its data file %s holds fewer than %u records of %zu bytes", data_path.c_str(),
                            static_cast<unsigned>(nrecords), stride));

  // 8. The records in use.  Their count is known before any cell is made,
  // so rows, "Row" and the columns are built once with it.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data->data());
  std::int64_t in_use = 0;
  for (std::size_t r = 0; r < nrecords; ++r) in_use += bytes[r * stride] == '*' ? 1 : 0;
  s->nrows = in_use;
  if (in_use == 0) return ReadResult::nothing_to_read();
  if (!create_row_attr(s.get())) return ReadResult::failure(file_name, "no rows could be made");
  for (variable& v : vars) {
    if (v.text) {
      v.col->texts.assign(static_cast<std::size_t>(in_use), cell_text{});
    } else {
      v.col->cells.assign(static_cast<std::size_t>(in_use), s->missing_value);
    }
  }
  const bool strip = ctx.defaults.strip_cell_blanks != 0;
  std::size_t row = 0;
  for (std::size_t r = 0; r < nrecords; ++r) {
    const unsigned char* record = bytes + r * stride;
    if (record[0] != '*') continue;
    std::size_t pos = 1;
    for (variable& v : vars) {
      // A field crossing the record's end is not read, nor any after it.
      if (pos + v.size > stride) break;
      const unsigned char* field = record + pos;
      pos += v.size;
      if (v.text) {
        std::string t(reinterpret_cast<const char*>(field), std::min<std::size_t>(v.size, kTextWidth));
        t.resize(std::min(t.size(), t.find('\0')));
        t = strip ? zks_strip_blanks(t, kTextWidth) : trailing_blanks_off(std::move(t));
        v.longest = std::max(v.longest, t.size());
        v.col->texts[row] = t;
      } else {
        v.col->cells[row] = mstat_number(field, s->missing_value);
      }
    }
    ++row;
  }

  // 9. Widths.
  for (variable& v : vars) {
    if (v.text) {
      v.col->nlevels = std::max<std::int64_t>(v.initial, static_cast<std::int64_t>(v.longest));
      v.col->width = std::clamp<std::int64_t>(v.col->nlevels, 3, 90);
    } else {
      v.col->width = std::clamp<std::int64_t>(v.initial, 3, 18);
    }
  }
  return ReadResult::read(std::move(s));
}

}  // namespace kavrel::datafiles
