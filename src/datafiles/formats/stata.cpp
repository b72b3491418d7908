// Stata datasets read into a sheet (see stata.h).
//
// Steps: the release and byte order, the header, the descriptors (types,
// names, sort list, formats, value-label names, variable labels), the
// expansion fields, the sheet and its columns, the observations, the
// value-label tables, and last the factors of the labelled variables.
#include "datafiles/formats/stata.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "datafiles/core/bytes.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/convert.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/sheetedit.h"

namespace kavrel::datafiles {
namespace {

// Walks through a Stata dataset from front to back, so each section has to be passed over in full,
// even if unwanted, before the next can be found. The release byte is reduced to a small internal
// version, which picks the field sizes, the missing-value codes and the label-table reader. The
// descriptors become a list of variables, and those that get a column keep a pointer to it,
// through which the observations are stored. Value-label tables come after the observations, so
// factors are made at the end, when both cells and tables are known.
constexpr double kCap = 9.99999e307;
constexpr std::int32_t kMaxTable = 5'825'760;
constexpr std::int32_t kMaxLabels = 65'536;
constexpr std::size_t kLabelChars = 80;
constexpr long double kMissingRecordsLimit = 16.0L * 1024 * 1024;

enum class storage { byte, int16, int32, float32, float64, string };

// One variable in file order. col stays null for a variable that gets no column, but width must
// still be right, because it sets where the next variable starts in each record.
struct variable {
  storage kind = storage::string;
  std::size_t width = 0;
  std::string name;
  std::string value_labels;  // name of its value-label table
  std::string label;
  column* col = nullptr;
};

// values[k] goes with labels[k]. Both lists must keep the same length, since make_factor uses one
// index for the two.
struct label_table {
  std::string name;
  std::vector<double> values;
  std::vector<std::string> labels;
};

// Internal version of a release byte; 0 for one not read.
int version_of(unsigned char release) {
  switch (release) {
    case 0x67: case 0x68: return 3;
    case 0x69: case 0x6A: return 5;
    case 0x6C: return 6;
    case 0x6E: return 7;
    case 0x71: return 8;
    default: return 0;
  }
}

// Takes the text up to the first null byte, or `limit` characters when there is none: find then
// gives npos, and min keeps the full length.
std::string field_text(std::span<const std::byte> b, std::size_t limit) {
  std::string t(reinterpret_cast<const char*>(b.data()), std::min(b.size(), limit));
  t.resize(std::min(t.size(), t.find('\0')));
  return t;
}

// The value of a numeric field, or `missing` for the release's missing codes.
double numeric_value(ByteReader& f, storage kind, int version, double missing) {
  // Version 8 sets aside a range of codes at the top of each type, so bytes 101 to 127 are all
  // missing. Earlier versions have a single code for integers, and there a byte of 101 is an
  // ordinary value.
  const bool v8 = version == 8;
  switch (kind) {
    case storage::byte: {
      const std::int8_t v = f.i8();
      return (v8 ? v > 100 : v == 127) ? missing : v;
    }
    case storage::int16: {
      const std::int16_t v = f.i16();
      return (v8 ? v > 32740 : v == 32767) ? missing : v;
    }
    case storage::int32: {
      const std::int32_t v = f.i32();
      return (v8 ? v > 2147483620 : v == 2147483647) ? missing : v;
    }
    case storage::float32: {
      const float v = f.f32();
      return (v8 ? v > 1.701e38f : v >= 1.7e38f) ? missing : v;
    }
    case storage::float64: {
      const double v = f.f64();
      // Large doubles of earlier versions pass through here and are turned into missing by the
      // caller's stata_is_missing test.
      return (v8 && v > 8.988e307) ? missing : v;
    }
    case storage::string:
      break;
  }
  return missing;
}

// Value-label tables of releases 103 to 106: until the end of the file.
void old_tables(ByteReader& in, std::vector<label_table>& tables) {
  while (in.remaining() >= 12) {
    // A table is a 2-byte count, a 10-byte name, then all values at 2 bytes each and all labels at
    // 8 bytes each. Three entries take 12 + 30 = 42 bytes. A table cut short is dropped and the
    // earlier ones are kept.
    const std::int16_t n = in.i16();
    if (n < 0) return;
    label_table t;
    t.name = field_text(in.bytes(10), 10);
    const auto count = static_cast<std::size_t>(n);
    if (in.remaining() < count * 10) return;
    for (std::size_t k = 0; k < count; ++k) t.values.push_back(in.i16());
    for (std::size_t k = 0; k < count; ++k) t.labels.push_back(field_text(in.bytes(8), 8));
    tables.push_back(std::move(t));
  }
}

// Value-label tables of releases 108 to 113.  Every label's offset is
// checked against the table's text: one outside it gives an empty label.
void new_tables(ByteReader& in, std::vector<label_table>& tables, std::size_t name_field, LoadContext& ctx) {
  while (in.remaining() >= 4) {
    const std::int32_t length = in.i32();
    if (length < 1 || length > kMaxTable) {
      // A length of 0 ends the tables quietly; other lengths out of range are reported first.
      if (length != 0) ctx.message("Error: Illegal label table in Stata file!\n");
      return;
    }
    if (in.remaining() < name_field + 3 + 8) return;
    label_table t;
    // Three more bytes follow the name field and have to be read with it, or the count after them
    // would be taken from the wrong place.
    t.name = field_text(in.bytes(name_field + 3), name_field + 3);
    const std::int32_t n = in.i32();
    if (n < 1 || n > kMaxLabels) {
      ctx.message("Error: Illegal number of labels in Stata file!\n");
      return;
    }
    const std::int32_t text_length = in.i32();
    if (text_length < 0 || text_length > length) {
      ctx.message("Error: Illegal label table in Stata file!\n");
      return;
    }
    const auto count = static_cast<std::size_t>(n);
    if (in.remaining() < count * 8 + static_cast<std::size_t>(text_length)) return;
    std::vector<std::int32_t> offsets(count);
    for (std::int32_t& o : offsets) o = in.i32();
    for (std::size_t k = 0; k < count; ++k) t.values.push_back(in.i32());
    const auto text = in.bytes(static_cast<std::size_t>(text_length));
    for (std::int32_t o : offsets) {
      if (o < 0 || o >= text_length) {
        // The empty label keeps the labels in step with the values.
        t.labels.emplace_back();
      } else {
        // Offsets count from the start of the text. With "no" and "yes" each ended by a null byte,
        // offsets 0 and 3 give the two labels.
        t.labels.push_back(field_text(text.subspan(static_cast<std::size_t>(o)), kLabelChars));
      }
    }
    tables.push_back(std::move(t));
  }
}

// Gives a labelled numeric column its factor and, when its table is found,
// its labels.
void make_factor(column* c, const variable& v, const std::vector<label_table>& tables, LoadContext& ctx) {
  const std::int16_t sort = ctx.defaults.sort_levels;
  // The conversion reads this setting from the shared context, so it is changed for the one call
  // and put back before the result is looked at.
  ctx.defaults.sort_levels = 1;
  const int done = convert_variate_to_factor(c, true, ctx);
  ctx.defaults.sort_levels = sort;
  if (!done) return;
  const label_table* table = nullptr;
  for (const label_table& t : tables) {
    if (stricmp(t.name, v.value_labels) == 0) {
      table = &t;
      break;
    }
  }
  // Without a matching table the column stays a factor, and its labels are left as the conversion
  // made them.
  if (!table) return;
  c->labels.clear();
  std::int64_t longest = 0;
  for (std::int64_t k = 0; k < c->nlevels; ++k) {
    const double level = c->level_values.empty() ? static_cast<double>(k + 1) : c->level_values[static_cast<std::size_t>(k)];
    // Levels that the table does not list are labelled with their own number: levels 1, 2 and 3
    // with a table for 1 "no" and 2 "yes" become no, yes and 3.
    std::string text = c_format("%.12g", level);
    for (std::size_t e = 0; e < table->values.size(); ++e) {
      if (std::fabs(table->values[e] - level) < 1e-12) {
        text = table->labels[e].substr(0, kLabelWidth);
        break;
      }
    }
    longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(text.size()));
    c->labels.emplace_back(text);
  }
  c->max_label_length = longest;
  c->max_chars = 41;
  c->factor_representation = 2;
}

}  // namespace

int stata_is_missing(double missing, double value, double stata_max) {
  return std::isnan(value) || std::isinf(value) || value <= missing || value > stata_max;
}

ReadResult read_stata_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx) {
  const std::string name(file_name);
  ByteReader in(bytes, std::endian::little, name);
  const auto refused = [&](const char* what) { return ReadResult::failure(file_name, what); };

  // 2. Release, byte order, header.
  if (in.size() < 4) return refused("too short for a Stata dataset");
  const auto first = in.bytes(4);
  const auto* p = reinterpret_cast<const unsigned char*>(first.data());
  const int version = version_of(p[0]);
  if (version == 0) return refused(c_format("not a Stata release this library reads (first byte 0x%02X)", p[0]).c_str());
  if (p[1] != 1 && p[1] != 2) return refused("the byte order of the Stata header is neither 1 nor 2");
  if (p[2] != 1 && p[2] != 2) return refused("the file type of the Stata header is neither 1 nor 2");
  in.set_order(p[1] == 1 ? std::endian::big : std::endian::little);
  const double STATA_MAX = version == 8 ? 8.988e307 : 1.7e100;
  // Up to the dataset label the header takes 10 bytes. Version 3 ends after a 32-byte label, at
  // 42; the later ones have 18 more bytes, giving 10 + 32 + 18 = 60 and 10 + 81 + 18 = 109.
  const std::size_t header = version == 3 ? 42 : version == 5 ? 60 : 109;
  const std::size_t label_field = version <= 5 ? 32 : 81;
  const std::size_t name_field = version >= 7 ? 33 : 9;
  // One less than the field, whose last byte is left for the terminating null.
  const std::size_t name_length = version >= 7 ? 32 : 8;
  const std::size_t format_field = version == 3 ? 7 : 12;
  const std::size_t varlabel_field = version <= 5 ? 32 : 81;
  if (in.size() < header) return refused("the Stata header ends early");
  const auto* h = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::string dataset_label = field_text(bytes.subspan(10, label_field), label_field);
  if (version == 5 && (std::memchr(h + 10, 0, 32) == nullptr || h[59] != 0)) return refused("the Stata header is not valid");
  if (version >= 6 && h[108] != 0) return refused("the Stata header is not valid");
  const std::int16_t nvar = in.i16();
  const std::int32_t nobs = in.i32();
  if (nvar < 1 || nobs < 1) return refused("the Stata header declares no variables or no observations");
  in.seek(header);

  // 3. Descriptors.
  const auto nv = static_cast<std::size_t>(nvar);
  std::vector<variable> vars(nv);
  // The size of one variable's descriptors: a type byte, its name and its label table's name, the
  // format, the variable label and a 2-byte sort entry. Version 5 needs 1 + 18 + 12 + 32 + 2 = 65.
  in.check_count(nv, 1 + 2 * name_field + format_field + varlabel_field + 2, "variable descriptors");
  for (variable& v : vars) {
    const std::uint8_t t = in.u8();
    if (version == 8) {
      switch (t) {
        case 251: v.kind = storage::byte; v.width = 1; break;
        case 252: v.kind = storage::int16; v.width = 2; break;
        case 253: v.kind = storage::int32; v.width = 4; break;
        case 254: v.kind = storage::float32; v.width = 4; break;
        case 255: v.kind = storage::float64; v.width = 8; break;
        default:
          // A string of no width would make records of no bytes, which a
          // file of any length holds without end.
          if (t == 0) return refused(c_format("variable %zu has the storage type 0", static_cast<std::size_t>(&v - vars.data() + 1)).c_str());
          v.kind = storage::string;
          v.width = t;
          break;
      }
    } else {
      switch (t) {
        case 'b': v.kind = storage::byte; v.width = 1; break;
        case 'i': v.kind = storage::int16; v.width = 2; break;
        case 'l': v.kind = storage::int32; v.width = 4; break;
        case 'f': v.kind = storage::float32; v.width = 4; break;
        case 'd': v.kind = storage::float64; v.width = 8; break;
        default:
          if (t < 128) return refused(c_format("variable %zu has the storage type %u", static_cast<std::size_t>(&v - vars.data() + 1), t).c_str());
          v.kind = storage::string;
          // Type 147 is a string of 20 bytes. The test above lets through 128 and up, so the width
          // is at least 1.
          v.width = static_cast<std::size_t>(t) - 127;
      }
    }
  }
  // Descriptors are stored kind by kind, not variable by variable: all types, all names, the sort
  // list, all formats, all table names, all labels. These loops and skips must keep that order.
  for (variable& v : vars) v.name = field_text(in.bytes(name_field), name_length);
  in.skip((nv + 1) * 2);
  in.skip(nv * format_field);
  for (variable& v : vars) v.value_labels = field_text(in.bytes(name_field), name_length);
  for (variable& v : vars) v.label = field_text(in.bytes(varlabel_field), varlabel_field);

  // 4. Expansion fields.
  if (version >= 5) {
    while (true) {
      in.u8();
      // The length has 16 bits up to version 6 and 32 bits after that. A length of 0 closes the
      // list.
      const std::int64_t length = version <= 6 ? static_cast<std::int64_t>(in.u16()) : in.i32();
      if (length <= 0) break;
      in.skip(static_cast<std::uint64_t>(length));
    }
  }

  // 5. The column limit.
  std::size_t taken = nv;
  if (static_cast<std::int64_t>(nv) > ctx.ZKSMAXCOLUMNS) {
    ctx.message(c_format("Warning Columns above %li NOT transfered!\n", static_cast<long>(ctx.ZKSMAXCOLUMNS)));
    taken = static_cast<std::size_t>(std::max<std::int64_t>(ctx.ZKSMAXCOLUMNS, 0));
  }

  // A file cut short still gives a sheet of all its observations, the
  // records it lacks left missing; but the cells of records it does not
  // hold may not take more than kMissingRecordsLimit bytes, so that a
  // short file cannot make the sheet take what its header claims.  A text
  // cell takes its whole fixed width.
  std::size_t record_length = 0;
  // Sums all variables, including those above the column limit, because the file's records hold
  // them too.
  for (const variable& v : vars) record_length += v.width;
  std::size_t cell_bytes = 0;
  for (std::size_t k = 0; k < taken; ++k)
    cell_bytes += vars[k].kind == storage::string ? sizeof(cell_text) : sizeof(double);
  const auto n = static_cast<std::size_t>(nobs);
  const std::size_t present = record_length > 0 ? in.remaining() / record_length : 0;
  if (n > present) {
    // Each lacking record is charged its cells plus 32 bytes. With one numeric column that is 40
    // bytes, so 419,430 lacking records are accepted and one more is refused. Working in long
    // double keeps the product from overflowing.
    const long double want =
        static_cast<long double>(n - present) * (static_cast<long double>(cell_bytes) + 32.0L);
    if (want > kMissingRecordsLimit)
      return refused(c_format("declares %zu observations but holds %zu", n, present).c_str());
  }
  check_request_size(n * sizeof(double));

  // 6. The sheet.
  const char* why = "";
  auto s = create_vector_sheet(ctx, nobs, why);
  if (!s) return refused(why);
  s->source_format = 23;
  if (!dataset_label.empty()) zks_add_line_to_description(*s, dataset_label);

  // 7. Columns.
  for (std::size_t k = 0; k < taken; ++k) {
    variable& v = vars[k];
    const bool text = v.kind == storage::string;
    v.col = create_column_with_memory(ctx, s.get(), text ? kTextColumn : kVariateColumn, v.name.c_str(), nobs);
    // A column that cannot be made ends the loop; the sheet goes on with those made so far.
    if (!v.col) break;
    if (!v.label.empty()) v.col->extra = v.label.substr(0, kNameWidth);
  }

  // 8. Observations; a record cut short ends them, and the tables are not read.
  const bool strip = ctx.defaults.strip_cell_blanks != 0;
  bool whole = true;
  for (std::size_t r = 0; r < n; ++r) {
    if (in.remaining() < record_length) {
      // The cursor now stands inside a partial record, where no label table can be found.
      whole = false;
      break;
    }
    ByteReader rec(in.bytes(record_length), in.order());  // the fields fill the record exactly
    for (variable& v : vars) {
      if (!v.col) {
        // The bytes must still be passed over, or the next variable would be read from the wrong
        // place.
        rec.skip(v.width);
        continue;
      }
      if (v.kind == storage::string) {
        // The full width is taken from the record even when only kTextWidth characters are kept.
        std::string t = field_text(rec.bytes(v.width), kTextWidth);
        if (strip) t = zks_strip_blanks(t, kTextWidth);
        v.col->texts[r] = t;
      } else {
        double x = numeric_value(rec, v.kind, version, s->missing_value);
        // Catches what the type's own codes let through: NaN, infinities, and doubles above
        // 1.7e100 in versions before 8.
        if (stata_is_missing(s->missing_value, x, STATA_MAX)) x = s->missing_value;
        v.col->cells[r] = std::min(x, kCap);
      }
    }
  }

  // 9. Value-label tables.
  std::vector<label_table> tables;
  if (whole) {
    if (version <= 5) {
      old_tables(in, tables);
    } else {
      new_tables(in, tables, name_field, ctx);
    }
  }

  // 10-11. Factors, widths.
  for (variable& v : vars)
    if (v.col && v.kind != storage::string && !v.value_labels.empty()) make_factor(v.col, v, tables, ctx);
  // Widths are set after the factors, because make_factor changes labels and label lengths.
  for (variable& v : vars)
    if (v.col) zks_set_default_column_width(*v.col);
  return ReadResult::read(std::move(s));
}

}  // namespace kavrel::datafiles
