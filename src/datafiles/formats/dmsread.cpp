// The .dms sheet-file reader.  Before it: the file's bytes, read whole by
// the load.  After it: a new sheet with the file's columns, levels, labels,
// restriction and display settings, or a failure naming the file.
#include "datafiles/formats/dmsread.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "datafiles/core/byteorder.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/messages.h"
#include "datafiles/core/sheetedit.h"
#include "datafiles/formats/dmswriter.h"

namespace kavrel::datafiles {
namespace {

// A magic number as a writer of the other byte order leaves it: the order
// of its four low bytes reversed.
constexpr std::int64_t swapped(std::int64_t magic) {
  // The cast keeps the low 32 bits, and the result is widened from an unsigned value, so it is
  // never negative. For example 0x01020304 gives 0x04030201.
  const auto v = static_cast<std::uint32_t>(magic);
  return static_cast<std::int64_t>(((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24));
}

// Factor and text columns are left out. add_column_data uses this test to decide which columns get
// room for decimals, and factors take their width from their representation instead.
bool numeric_type(std::int32_t t) {
  return t == kScalarColumn || t == kVariateColumn || t == kMatrixColumn || t == kSymmetricMatrixColumn ||
         t == kTableMarginColumn || t == kUnitsVariateColumn || t == kDiagonalMatrixColumn || t == kTableColumn;
}

// read_column runs this on the full 64-bit field before it narrows the type to 32 bits, so an
// oversized number is refused and cannot wrap into a valid type.
bool known_type(std::int64_t t) {
  return (t >= 1 && t <= 8) || t == kTableMarginColumn || t == kUnitsTextColumn || t == kUnitsVariateColumn ||
         t == kDmsRestrictionRecord;
}

std::string type_text(std::int64_t t) { return std::to_string(t); }

// Decimals as the file may give them: negative is "not set", at most 20.
std::int64_t kept_decimals(std::int64_t d) {
  if (d < 0) return -1;
  // 19 stays 19, while 20 and anything larger become 20.
  return d > 19 ? 20 : d;
}

// Step 3 of the values: the width a number needs before its decimals.
void widen_for(double value, std::int64_t& width) {
  const double a = std::fabs(value);
  // The power of ten sets the width: 1234.5 has log10 of about 3.09, cut to 3, so it needs 6, and
  // 0.005 has about -2.3, cut to -2, so it needs 5. Zero leaves the width alone, and magnitudes
  // outside the range ask for at least 15.
  if (a > 1e-12 && a < 1e12) {
    const auto whole = static_cast<std::int64_t>(std::trunc(std::log10(a)));
    width = std::max<std::int64_t>(width, 3 + (whole < 0 ? -whole : whole));
  } else if (a != 0) {
    width = std::max<std::int64_t>(width, 15);
  }
}

void add_decimals(const column& c, std::int64_t& width) {
  // Two decimals add 3, one of them for the point. Zero decimals add nothing, and decimals that
  // are not set (-1) add a flat 4.
  if (c.decimals > 0) width += c.decimals + 1;
  if (c.decimals == -1) width += 4;
}

// The column name read as a whole decimal number, or the missing value.
// A name that begins with a digit was given the name prefix when it was
// made valid; the number is read after it.
double name_as_number(std::string_view name, std::string_view prefix, double missing) {
  if (!prefix.empty() && name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  double v = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
  // The number must use up the entire name: "2.5" gives 2.5, but "12a" stops early and gives the
  // missing value. The finite test is needed because from_chars also accepts "inf" and "nan".
  if (ec != std::errc() || end != name.data() + name.size() || !std::isfinite(v)) return missing;
  return v;
}

// The column types a column record may have, by sheet type and record.
bool type_fits(const sheet& s, std::int64_t c, std::int64_t t) {
  // The vector case lists what is refused, so it lets through any other number. It relies on
  // known_type having run first.
  const bool units = t == kUnitsTextColumn || t == kUnitsVariateColumn;
  switch (s.sheet_type) {
    case kVectorSheet:
      return t != kScalarColumn && t != kMatrixColumn && t != kDiagonalMatrixColumn &&
             t != kSymmetricMatrixColumn && t != kTableColumn;
    case kMatrixSheet:
      return t == kMatrixColumn || (c == 1 && units);
    case kSymmetricMatrixSheet:
      return t == kSymmetricMatrixColumn || (c == 1 && units);
    case kDiagonalMatrixSheet:
      return t == kDiagonalMatrixColumn || (c == 1 && units);
    case kTableSheet:
      return c == 1 ? (t == kFactorColumn || t == kTableColumn) : (t == kTableColumn || t == kTableMarginColumn);
    case kScalarSheet:
      return t == kScalarColumn;
    default:
      return false;
  }
}

bool count_fits(const sheet& s, std::int64_t c, std::int64_t n, std::int64_t t) {
  // A vector sheet may have columns shorter than its row count, and even empty ones.
  if (s.sheet_type == kVectorSheet) return n <= s.nrows;
  if (n == s.nrows) return true;
  return s.sheet_type == kSymmetricMatrixSheet && t == kSymmetricMatrixColumn &&
         n == s.nrows + s.nrow_label_columns - c;
}

// A text of 1 to 40 characters of the header.
std::string header_name(dms_fields& f, const char* item) {
  // The length is tested here because text_of_length would accept 0 and would quietly cut a longer
  // text, whereas a header name of the wrong length has to fail.
  const std::int64_t n = f.integer(item);
  if (n < 1 || n > static_cast<std::int64_t>(kNameWidth))
    f.fail(std::string(item) + " has length " + std::to_string(n) + ", not 1 to 40");
  return f.text_of_length(n, item, kNameWidth);
}

// Fields have no tags, so each one must be read in file order even when its value is dropped, or
// the later ones would be misread. The caller sets sheet_type and f.version beforehand, since they
// decide which fields exist. `options` keeps the caller's value below version 3.
void read_header(sheet& s, dms_fields& f, std::int64_t& options) {
  s.missing_value = f.real("missing value");
  if (f.version >= 2) s.sheet_flag = f.integer("sheet flag") != 0 ? 1 : 0;
  if (f.version >= 3) {
    s.locked = static_cast<std::int16_t>(f.integer("sheet lock") != 0);
    options = f.integer("header options");
    f.integer("reserved header field");
    f.text("header description", 0);  // read past, not kept
  }
  switch (s.sheet_type) {
    case kTableSheet: {
      const std::int64_t k = f.integer("classifier count");
      if (k != 1 && k != 2) f.fail("classifier count " + std::to_string(k) + " is not 1 or 2");
      s.nclassifiers = k;
      // Version 3 added the margin fields. For older files has_margins and has_column_margins stay
      // as create_sheet left them.
      if (f.version >= 3) {
        const std::int64_t m = f.integer("margins");
        if (m < 0) f.fail("margins field " + std::to_string(m) + " is negative");
        s.has_margins = m > 0 ? 1 : 0;
      }
      if (k == 2) {
        if (f.version >= 3) {
          const std::int64_t m = f.integer("column margins");
          if (m < 0) f.fail("column margins field " + std::to_string(m) + " is negative");
          s.has_column_margins = m > 0 ? 1 : 0;
        }
        s.sheet_name = header_name(f, "sheet name");
        // Tables allow kind 3, which matrices do not. With two classifiers, kind 3 tells
        // read_column that each table column record carries its own heading value.
        const std::int64_t h = f.integer("heading kind");
        if (h < 0 || h > 3) f.fail("heading kind " + std::to_string(h) + " is not 0 to 3");
        s.heading_kind = static_cast<std::int32_t>(h);
        s.column_factor_name = header_name(f, "column factor name");
      }
      break;
    }
    case kMatrixSheet:
    case kSymmetricMatrixSheet: {
      s.sheet_name = header_name(f, "sheet name");
      const std::int64_t h = f.integer("heading kind");
      if (h < 0 || h > 2) f.fail("heading kind " + std::to_string(h) + " is not 0 to 2");
      s.heading_kind = static_cast<std::int32_t>(h);
      break;
    }
    // The other sheet types have no further header fields, so the first column record follows at
    // once.
    default:
      break;
  }
}

// The cell notes: a "*M" note makes its cell missing.
void read_notes(sheet& s, dms_fields& f) {
  const std::int64_t count = f.integer("note count");
  if (count < 0) f.fail("note count " + std::to_string(count) + " is negative");
  // Each note takes at least four 8-byte fields (row, column, one skipped, text count), hence 32
  // bytes.
  f.in.check_count(static_cast<std::uint64_t>(count), 32, "cell notes");
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t row = f.integer("note row");
    const std::int64_t col = f.integer("note column");
    f.in.skip(8);
    const std::int64_t texts = f.integer("note text count");
    // A note without text ends here, so the next field already belongs to the following note.
    if (texts <= 0) continue;
    const std::string text = f.text("note text", 20);
    // The search is held to position 0, so this is a prefix test: "*M late" counts, " *M" does
    // not. The text was read in full before the test, which leaves the reader at the next note.
    if (text.rfind("*M", 0) != 0) continue;
    // A note for a column the sheet does not have is passed over and does not fail the load.
    column* c = col >= 1 ? get_column(s, col) : nullptr;
    if (!c) continue;
    // The cells must exist by now, which is why the notes are read after all column records.
    const cell_ref cell = get_row_pointer(*c, row);
    if (cell.text) *cell.text = "";
    if (cell.number) *cell.number = s.missing_value;
  }
}

}  // namespace

dms_fields::dms_fields(std::span<const std::byte> bytes, std::string_view name)
    : in(bytes, std::endian::native, std::string(name)), file_name(name) {}

void dms_fields::fail(const std::string& what) const { throw FormatError(file_name + ": " + what); }

std::span<const std::byte> dms_fields::field(const char* item) {
  // The length is tested here so that the message can name the field and the offset where it
  // began.
  if (in.remaining() < 8)
    fail(std::string(item) + " at offset " + std::to_string(in.tell()) + " runs past the end (" +
         std::to_string(in.size()) + " bytes)");
  return in.bytes(8);
}

std::int64_t dms_fields::integer(const char* item) {
  const auto b = field(item);
  std::int64_t v = 0;
  // Texts are stored without padding, so a field may begin at any offset: after a 5-character text
  // the next one is no longer aligned. Copying the bytes avoids an unaligned read.
  std::memcpy(&v, b.data(), sizeof v);
  if (reverse) zks_rev_long(&v);
  return v;
}

double dms_fields::real(const char* item) {
  const auto b = field(item);
  double v = 0;
  std::memcpy(&v, b.data(), sizeof v);
  if (reverse) zks_rev_double(&v);
  return v;
}

// Reads a length field and then that many characters. Callers that need to judge the length first
// read it themselves and call text_of_length.
std::string dms_fields::text(const char* item, std::size_t keep) { return text_of_length(integer(item), item, keep); }

// Always moves past all n characters but returns at most `keep`, cut at the first NUL. With n = 50
// and keep = 40 the reader advances 50 and the result has at most 40 characters; with keep = 0 the
// text is simply skipped.
std::string dms_fields::text_of_length(std::int64_t n, const char* item, std::size_t keep) {
  if (n < 0) fail(std::string(item) + " has negative length " + std::to_string(n));
  // The negative case has been refused above, so the cast to unsigned keeps the value.
  if (static_cast<std::uint64_t>(n) > in.remaining())
    fail(std::string(item) + " of " + std::to_string(n) + " characters at offset " + std::to_string(in.tell()) +
         " runs past the end (" + std::to_string(in.size()) + " bytes)");
  const auto chars = in.bytes(static_cast<std::size_t>(n));
  const std::size_t k = std::min<std::size_t>(keep, chars.size());
  std::string out(reinterpret_cast<const char*>(chars.data()), k);
  return out.substr(0, out.find('\0'));
}

// Works in one forward pass: magic, sheet shape, header, one record per column, then the notes.
// Damage is reported by throwing FormatError from whichever step finds it, so a returned result
// always holds a sheet.
ReadResult read_file_into_sheet(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx) {
  dms_fields f(bytes, file_name);

  // The magic: version and byte order.
  const std::int64_t magic = f.integer("magic");
  if (magic == kDmsMagicVersion1 || magic == kDmsMagicVersion2 || magic == kDmsMagicVersion3) {
    f.version = magic == kDmsMagicVersion1 ? 1 : magic == kDmsMagicVersion2 ? 2 : 3;
  } else if (magic == swapped(kDmsMagicVersion1) || magic == swapped(kDmsMagicVersion2) ||
             magic == swapped(kDmsMagicVersion3)) {
    f.reverse = true;
    f.version = magic == swapped(kDmsMagicVersion1) ? 1 : magic == swapped(kDmsMagicVersion2) ? 2 : 3;
  } else if (magic >= 1 && magic <= 6) {
    f.version = 0;
    f.in.seek(0);
  } else {
    f.fail("is not a .dms sheet file (its first field is " + std::to_string(magic) + ")");
  }

  const std::int64_t type = f.integer("sheet type");
  if (type < 1 || type > 6) f.fail("sheet type " + std::to_string(type) + " is not 1 to 6");
  std::int64_t ncols = f.integer("column count");
  if (ncols <= 0) f.fail("column count " + std::to_string(ncols) + " is not above 0");
  const std::int64_t nrows = f.integer("row count");
  if (nrows < 0) f.fail("row count " + std::to_string(nrows) + " is negative");
  // One column more than rows is allowed because the first column may hold the units.
  if (type == kSymmetricMatrixSheet && ncols != nrows && ncols != nrows + 1)
    f.fail("a symmetric matrix of " + std::to_string(nrows) + " rows cannot have " + std::to_string(ncols) +
           " columns");
  if (type == kDiagonalMatrixSheet && ncols > 2)
    f.fail("a diagonal matrix has " + std::to_string(ncols) + " columns, more than 2");
  if (type == kScalarSheet && nrows != 1) f.fail("a scalar sheet has " + std::to_string(nrows) + " rows, not 1");
  if (nrows == 0) f.fail("the sheet has no rows");
  // Every row takes at least one 8-byte field of some column record.
  f.in.check_count(static_cast<std::uint64_t>(nrows), 8, "row count");
  // The cut comes after the shape tests, which have to see the count stated in the file.
  if (ncols > ctx.ZKSMAXCOLUMNS) {
    sperrori("Warning Columns above %li NOT transfered!\n", ctx.ZKSMAXCOLUMNS);
    ncols = ctx.ZKSMAXCOLUMNS;
  }

  // The sheet is owned here until the end, so a FormatError thrown by any later step frees the
  // partly filled sheet.
  std::unique_ptr<sheet> s = create_sheet(ctx);
  if (!s) f.fail("no memory for the sheet");
  s->sheet_type = static_cast<std::int32_t>(type);
  // The row count is stored before the row attributes are created. add_file_restriction later
  // writes into those rows, and count_fits compares every record with this count.
  s->nrows = nrows;
  if (!create_row_attr(s.get())) f.fail("the sheet has no rows");
  s->file_version = f.version;
  std::int64_t options = 0;
  read_header(*s, f, options);

  // Column numbers start at 1. The records lie one after another with no index, so each call must
  // consume exactly its own record for the next to begin in the right place.
  for (std::int64_t c = 1; c <= ncols; ++c) read_column(*s, c, f, ctx);

  // Notes are read when bit 1 of the options is set and bit 0 is clear: options 2 qualifies, 3
  // does not. The load's own setting must also allow it.
  if (f.version >= 3 && (options & 2) && !(options & 1) && ctx.zks_dms_read_tmissing) read_notes(*s, f);
  return ReadResult::read(std::move(s));
}

// Reads and checks everything that describes the column before creating it, then fills in its
// levels, labels and cells. Returns 1; any fault in the record throws.
int read_column(sheet& s, std::int64_t c, dms_fields& f, LoadContext& ctx) {
  const std::string where = "column record " + std::to_string(c);
  const std::int64_t type = f.integer("column type");
  if (!known_type(type)) f.fail(where + ": column type " + type_text(type) + " is not known");
  const std::int64_t n = f.integer("value count");
  if (n < 0) f.fail(where + ": value count " + std::to_string(n) + " is negative");
  if (!type_fits(s, c, type) && !(type == kDmsRestrictionRecord && s.sheet_type == kVectorSheet))
    f.fail(where + ": column type " + type_text(type) + " does not belong in a sheet of type " +
           std::to_string(s.sheet_type));
  if (!count_fits(s, c, n, type))
    f.fail(where + ": value count " + std::to_string(n) + " does not fit a sheet of " + std::to_string(s.nrows) +
           " rows");
  // A restriction record has only flags after its count, no name or display fields, and adds no
  // column to the sheet.
  if (type == kDmsRestrictionRecord) return add_file_restriction(s, n, f);
  const auto t = static_cast<std::int32_t>(type);

  // The fields every column has.
  const std::int64_t name_length = f.integer("column name");
  // An empty name is refused, but one that is too long is cut to kNameWidth, unlike the names in
  // the header.
  if (name_length < 1) f.fail(where + ": the column name has length " + std::to_string(name_length));
  const std::string name = f.text_of_length(name_length, "column name", kNameWidth);
  std::string extra;
  if (f.version >= 3) {
    extra = f.text("column extra", kNameWidth);
    // A single space in this field stands for no text.
    if (extra == " ") extra.clear();
  }
  // These values stand for fields that older versions do not have.
  std::int64_t representation = 0, width = 0, justification = 0, date_format = 1, gregorian = 0, locked = 0;
  std::optional<std::string> calculation;
  if (f.version >= 1) {
    representation = f.integer("representation");
    if (representation == 0) representation = 1;
    if (representation < 1 || representation > 5)
      f.fail(where + ": representation " + std::to_string(representation) + " is not 1 to 5");
    width = f.integer("width");
    // Zero means the file gives no width, and the one worked out from the cells is used. Other
    // values are brought into 2 to 90, so 1 becomes 2 and 120 becomes 90.
    if (width != 0) width = std::clamp<std::int64_t>(width, 2, 90);
  }
  if (f.version >= 2) {
    justification = f.integer("justification");
    if (justification < 0 || justification > 3)
      f.fail(where + ": justification " + std::to_string(justification) + " is not 0 to 3");
  }
  if (f.version >= 3) {
    const std::int64_t date = f.integer("date field");
    // Two settings share this field: 69 is 1 * 64 + 5, giving gregorian 1 and date format 5.
    // Remainders above 40 fall back to format 1.
    gregorian = date / 64;
    date_format = date % 64;
    if (date_format < 0 || date_format > 40) date_format = 1;
    locked = f.integer("column lock");
    const std::int64_t calc = f.integer("calculation");
    if (calc < 0) f.fail(where + ": the calculation has negative length " + std::to_string(calc));
    calculation = f.text_of_length(calc, "calculation", static_cast<std::size_t>(calc));
  }
  // The column type overrules the stored representation for text and number columns. A factor is
  // settled further down, once it is known whether it has labels.
  if (holds_texts(t)) {
    representation = kTextRepresentation;
  } else if (t != kFactorColumn && representation == kTextRepresentation) {
    representation = kGeneralRepresentation;
  }
  // Format 0 passes the range test above and is replaced here, together with whatever gregorian
  // value the field held.
  if (representation == kDateRepresentation && date_format == 0) {
    date_format = 1;
    gregorian = 1;
  }

  // The part of the record that depends on the type.
  std::int64_t decimals = -1, max_chars = 25, levels = 0, nlevel_values = 0, nlabels = 0, longest = 0;
  std::int64_t factor_representation = 0;
  double heading_value = s.missing_value;
  if (t == kFactorColumn) {
    levels = f.integer("level count");
    if (levels < 0) f.fail(where + ": level count " + std::to_string(levels) + " is negative");
    nlevel_values = f.integer("level-value count");
    // Level values come for all levels or for none: with 3 levels the count is 0 or 3. The labels
    // follow the same rule.
    if (nlevel_values != 0 && nlevel_values != levels)
      f.fail(where + ": level-value count " + std::to_string(nlevel_values) + " is neither 0 nor the level count");
    nlabels = f.integer("label count");
    if (nlabels != 0 && nlabels != levels)
      f.fail(where + ": label count " + std::to_string(nlabels) + " is neither 0 nor the level count");
    if (f.version >= 2) {
      factor_representation = f.integer("factor representation");
      if (factor_representation < 0 || factor_representation > 2)
        f.fail(where + ": factor representation " + std::to_string(factor_representation) + " is not 0 to 2");
      // The order of these two steps matters: a factor shown by labels but having neither labels
      // nor level values goes from 2 to 1 and then to 0. Reversed, it would stop at 1 with no
      // values to show.
      if (factor_representation == 2 && nlabels == 0) factor_representation = 1;
      if (factor_representation == 1 && nlevel_values == 0) factor_representation = 0;
      if (factor_representation == 2) {
        representation = kTextRepresentation;
      } else if (representation == kTextRepresentation) {
        representation = kGeneralRepresentation;
      }
    } else {
      // Versions before 2 do not store the choice, so it follows from what the factor has: labels
      // first, then level values, then plain level numbers.
      factor_representation = nlabels > 0 ? 2 : nlevel_values > 0 ? 1 : 0;
    }
    // The decimals are in the record only when level values are, and the longest label only when
    // labels are.
    if (nlevel_values > 0) decimals = kept_decimals(f.integer("decimals"));
    if (nlabels > 0) {
      longest = f.integer("longest label");
      if (longest <= 0) f.fail(where + ": longest label length " + std::to_string(longest) + " is not above 0");
    }
    max_chars = nlabels > 0 ? 40 : 25;
    // Level values and labels take at least 8 bytes each (each count is
    // checked alone first, so that their sum cannot overflow).
    f.in.check_count(static_cast<std::uint64_t>(nlevel_values), 8, "factor level values");
    f.in.check_count(static_cast<std::uint64_t>(nlabels), 8, "factor labels");
    f.in.check_count(static_cast<std::uint64_t>(nlevel_values + nlabels), 8, "factor levels");
  } else if (holds_texts(t)) {
    longest = f.integer("longest text");
    if (longest < 0) f.fail(where + ": longest text length " + std::to_string(longest) + " is negative");
    max_chars = 90;
  } else {
    if (t == kDiagonalMatrixColumn) s.sheet_name = name;
    // The heading value stands before the decimals in the record, so it is read now and kept until
    // the column exists.
    if ((t == kDiagonalMatrixColumn || t == kTableColumn) && s.nclassifiers == 2 && s.heading_kind == 3) {
      heading_value = f.real("heading value");
      if (zks_is_missing(heading_value)) heading_value = s.missing_value;
    }
    decimals = kept_decimals(f.integer("decimals"));
  }

  column* col = create_column(ctx, &s, t, name.c_str(), max_chars);
  if (!col) f.fail(where + ": the column cannot be added to the sheet");
  // A representation of 0 or 1 with 0 to 9 decimals becomes fixed. With decimals unset or above 9
  // a value of 1 is kept, and 0 leaves what create_column chose.
  if (representation <= 1 && decimals >= 0 && decimals <= 9) {
    col->representation = kFixedRepresentation;
  } else if (representation > 0) {
    col->representation = static_cast<std::int32_t>(representation);
  }
  col->decimals = decimals;
  col->justification = static_cast<std::int32_t>(justification);
  col->locked = static_cast<std::int16_t>(locked);
  if (f.version >= 3) {
    col->date_format = static_cast<std::int32_t>(date_format);
    col->gregorian = static_cast<std::int16_t>(gregorian);
  }
  col->extra = extra;
  if (calculation) col->calculation = std::move(calculation);
  if (t == kTableMarginColumn) s.margin_label = col->column_name;

  if (holds_texts(t)) {
    // For a text column nlevels holds the length of its longest text, not a count of levels.
    col->nlevels = longest;
  } else if (t == kFactorColumn) {
    // The level count must be in place before add_column_data, which checks every factor cell
    // against it.
    col->nlevels = levels;
    col->max_label_length = longest;
    col->factor_representation = static_cast<std::int32_t>(factor_representation);
    for (std::int64_t i = 0; i < nlevel_values; ++i) {
      double v = f.real("level value");
      if (zks_is_missing(v)) v = s.missing_value;
      col->level_values.push_back(v);
    }
    for (std::int64_t i = 0; i < nlabels; ++i) {
      const std::int64_t len = f.integer("label");
      if (len < 0) f.fail(where + ": label " + std::to_string(i + 1) + " has negative length");
      // The length stated in the record is raised when a label turns out longer. `len` is the
      // stored length, taken before the label is cut to kLabelWidth.
      col->max_label_length = std::max(col->max_label_length, len);
      col->labels.emplace_back(f.text_of_length(len, "label", kLabelWidth));
    }
  } else if (t == kTableColumn && s.nclassifiers == 2) {
    col->heading_label = col->column_name;
    if (s.heading_kind == 1) {
      col->heading_value = name_as_number(col->column_name.view(), ctx.defaults.name_prefix.view(), s.missing_value);
    } else if (s.heading_kind == 3) {
      col->heading_value = heading_value;
    } else {
      col->heading_value = static_cast<double>(c - s.nrow_label_columns + 1);
    }
  }

  // Stays 0 when the column has no values, because add_column_data then returns before it sets a
  // width.
  std::int64_t worked = 0;
  add_column_data(*col, t, n, worked, f);
  if (t == kFactorColumn && s.sheet_type == kTableSheet && s.has_margins)
    worked = std::max<std::int64_t>(worked, static_cast<std::int64_t>(s.margin_label.size()));
  // A width given by the file wins over the one worked out from the cells.
  col->width = width != 0 ? width : worked;
  col->max_chars = max_chars;
  return 1;
}

// Fills the cells from the record and works out a display width in `width`. The column must
// already have its decimals, levels, labels and factor representation, since both the cell test
// and the width depend on them.
int add_column_data(column& c, std::int32_t column_type, std::int64_t n, std::int64_t& width, dms_fields& f) {
  if (n == 0) return 1;
  sheet& s = *c.sheet;
  const std::string where = "column " + c.column_name.str();
  if (column_type == kSymmetricMatrixColumn && n == s.nrows) {
    const std::int64_t above = c.position - s.nrow_label_columns;
    if (above > 0) {
      f.in.check_count(static_cast<std::uint64_t>(above), 8, "upper triangle");
      // The leading values of a full-length column are passed over and n shrinks to match, so the
      // loop below starts at the first value that is kept.
      f.in.skip(static_cast<std::uint64_t>(above) * 8);
      n -= above;
    }
  }
  width = 3;
  if (holds_texts(column_type)) {
    // Each text cell has at least its 8-byte length field. Testing this before the assignment
    // keeps a damaged count from asking for far more memory than the file could fill.
    f.in.check_count(static_cast<std::uint64_t>(n), 8, "text cells");
    c.texts.assign(static_cast<std::size_t>(n), cell_text{});
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t len = f.integer("text cell");
      if (len < 0) f.fail(where + ": text cell " + std::to_string(i + 1) + " has negative length");
      c.texts[static_cast<std::size_t>(i)] = f.text_of_length(len, "text cell", kTextWidth);
      width = std::max<std::int64_t>(width, static_cast<std::int64_t>(c.texts[static_cast<std::size_t>(i)].size()));
    }
  } else {
    f.in.check_count(static_cast<std::uint64_t>(n), 8, "cells");
    c.cells.assign(static_cast<std::size_t>(n), s.missing_value);
    const bool factor = column_type == kFactorColumn;
    for (std::int64_t i = 0; i < n; ++i) {
      double v = f.real("cell");
      // Missing cells are all stored as the sheet's own missing value, whatever form the file
      // used.
      if (zks_is_missing(v)) v = s.missing_value;
      // Missing cells neither have to be a level nor affect the width.
      if (v > s.missing_value) {
        // A factor cell holds a level number counted from 1, so with 3 levels the values 1, 2 and
        // 3 pass, while 2.5 and 4 fail.
        if (factor && (v != std::floor(v) || v < 1 || v > static_cast<double>(c.nlevels)))
          f.fail(where + ": cell " + std::to_string(i + 1) + " holds " + std::to_string(v) +
                 ", which is not a level of " + std::to_string(c.nlevels));
        widen_for(v, width);
      }
      c.cells[static_cast<std::size_t>(i)] = v;
    }
    if (factor) {
      // The last level of a table's factor stands for the margin and is dropped with its value and
      // label, so 4 levels become 3. This must follow the cell loop: cells of the margin row still
      // hold 4 and would fail against the reduced count.
      if (s.sheet_type == kTableSheet && s.has_margins && c.nlevels > 1) {
        --c.nlevels;
        const auto k = static_cast<std::size_t>(c.nlevels);
        if (!c.level_values.empty()) c.level_values.resize(k);
        if (!c.labels.empty()) c.labels.resize(k);
      }
      switch (c.factor_representation) {
        case 0:
          break;
        case 1:
          add_decimals(c, width);
          break;
        case 2:
          // Labels are shown in place of the numbers, so the width measured from the cells is
          // replaced, not widened.
          width = std::max<std::int64_t>(3, c.max_label_length);
          break;
        default:
          f.fail(where + ": factor representation " + std::to_string(c.factor_representation) + " is not 0 to 2");
      }
    } else if (numeric_type(column_type)) {
      add_decimals(c, width);
    }
  }
  // The heading needs room as well: a name of 8 characters makes the column at least 10 wide.
  width = std::max<std::int64_t>(width, static_cast<std::int64_t>(c.column_name.size()) + 2);
  return 1;
}

int add_file_restriction(sheet& s, std::int64_t n, dms_fields& f) {
  // The count is held to the rows that exist, so no flag is written past the end of s.rows.
  const std::int64_t rows = std::min<std::int64_t>(n, static_cast<std::int64_t>(s.rows.size()));
  std::int64_t count = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::int64_t flag = f.integer("restriction flag");
    row_attr& r = s.rows[static_cast<std::size_t>(i)];
    if (flag == 1) {
      r.row_restricted = 1;
      ++count;
    } else if (flag == 0) {
      r.row_restricted = 0;
    } else {
      f.fail("restriction: row " + std::to_string(i + 1) + " has flag " + std::to_string(flag) + ", not 0 or 1");
    }
  }
  // The flags 1, 0, 1 give a count of 2 and switch the restriction on. A record of zeros leaves
  // the sheet unrestricted.
  s.nrestricted = count;
  s.has_restriction = count > 0 ? 1 : 0;
  return 1;
}

}  // namespace kavrel::datafiles
