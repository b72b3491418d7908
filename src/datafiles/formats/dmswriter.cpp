// The .dms writer.  Before it: a sheet built by a reader (or by hand).
// After it: the file, and the sheet with its empty rows and columns marked
// and its column settings normalised as written.
#include "datafiles/formats/dmswriter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <vector>

#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/names.h"
#include "datafiles/core/sheetedit.h"

namespace kavrel::datafiles {
namespace {

// Writes the fields of the file and remembers whether every write worked;
// after a failure nothing more is written.
class field_writer {
 public:
  // The stream is borrowed: nothing here closes it, so several writers can follow one another on
  // the same FILE, as the description and min/max blocks do after the columns.
  explicit field_writer(std::FILE* file) : file_(file) {}
  bool ok() const { return ok_; }

  void integer(std::int64_t v) { bytes(std::bit_cast<std::uint64_t>(v)); }
  void real(double v) { bytes(std::bit_cast<std::uint64_t>(v)); }
  void text(std::string_view t) {
    integer(static_cast<std::int64_t>(t.size()));
    raw(t.data(), t.size());
  }

 private:
  void bytes(std::uint64_t v) {
    std::array<unsigned char, 8> b{};
    // Shifting picks bytes by value, so the file is little-endian on a big-endian machine too: 258
    // (0x102) goes out as 2, 1 and six zeros.
    for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    raw(b.data(), b.size());
  }
  void raw(const void* data, std::size_t n) {
    // Once a write comes up short, ok_ stays false and later calls do nothing, so callers may
    // write a run of fields and test ok() once at the end. An empty text writes just its length.
    if (ok_ && n > 0 && std::fwrite(data, 1, n, file_) != n) ok_ = false;
  }

  std::FILE* file_;
  bool ok_ = true;
};

bool is_text_type(std::int32_t t) { return holds_texts(t); }
bool is_factor_or_text(const column& c) { return c.column_type == kFactorColumn || is_text_type(c.column_type); }
// One bound above the missing value is enough; the other may still be missing, and file_real then
// writes it as the library's missing value.
bool has_minmax(const column& c, double missing) { return c.min_value > missing || c.max_value > missing; }

bool two_way_table(const sheet& s) { return s.sheet_type == kTableSheet && s.nclassifiers == 2; }
// Sheets whose minimum/maximum block covers every data column.
bool minmax_by_column(const sheet& s) {
  return s.sheet_type == kVectorSheet || s.sheet_type == kScalarSheet ||
         (s.sheet_type == kTableSheet && s.nclassifiers == 1);
}

// A real as the file holds it: the library's missing value for anything
// missing in the sheet.
double file_real(double v, double sheet_missing) {
  return (zks_is_missing(v) || v <= sheet_missing) ? zks_missing : v;
}

// Anything but 1 or 2 gets the version 3 magic, which relies on save_sheet having clamped the
// version to 1-3.
std::int64_t magic_of(std::int64_t version) {
  return version == 1 ? kDmsMagicVersion1 : version == 2 ? kDmsMagicVersion2 : kDmsMagicVersion3;
}

// Step 3: the column settings as the file may hold them, stored back.
void normalise(column& c) {
  if (is_text_type(c.column_type)) {
    c.representation = kTextRepresentation;
  } else if (c.representation <= 0 || c.representation > kDateRepresentation) {
    c.representation = kGeneralRepresentation;
  }
  // Limits of the sheet and of version 3: a width of 0 becomes 2 and 200 becomes 90. The tighter
  // limits of versions 1 and 2 are applied in write_column to the written number alone, so the
  // sheet keeps its wider setting.
  c.width = std::clamp<std::int64_t>(c.width, 2, 90);
  if (c.justification > 3) c.justification = 0;
  c.decimals = std::clamp<std::int64_t>(c.decimals, -1, 18);
  if (c.column_type == kFactorColumn) {
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(c.nlevels, 0));
    // An absent list stays absent, while one that is present is brought to nlevels entries, since
    // write_factor_body announces the counts and then writes the lists whole. With nlevels 4 and 3
    // labels, a fourth, empty label is added.
    if (!c.level_values.empty()) c.level_values.resize(n, zks_missing);
    if (!c.labels.empty()) c.labels.resize(n);
    std::int64_t longest = 0;
    for (const label_text& l : c.labels) longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(l.size()));
    c.max_label_length = longest;
  } else if (is_text_type(c.column_type)) {
    std::int64_t longest = 0;
    for (const cell_text& t : c.texts) longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(t.size()));
    // For a text column nlevels carries the length of its longest text, not a number of levels;
    // write_column puts it in front of the texts.
    c.nlevels = longest;
  }
}

// The cells of a column that are written: all of them, or those whose row
// stays when empty rows are dropped.
std::vector<std::size_t> written_cells(const sheet& s, const column& c, bool drop) {
  std::vector<std::size_t> out;
  const auto n = static_cast<std::size_t>(c.nvalues());
  // Cell i of a symmetric matrix column does not belong to row i, because the column starts lower
  // down. With a first row of 2, cell 0 is checked against the empty mark of row 2.
  const std::int64_t first_row = c.column_type == kSymmetricMatrixColumn ? symmetric_first_row(c) : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t row = first_row + static_cast<std::int64_t>(i);
    // A cell whose row lies outside s.rows has no mark to consult and is kept.
    if (drop && row >= 0 && row < static_cast<std::int64_t>(s.rows.size()) &&
        s.rows[static_cast<std::size_t>(row)].row_empty)
      continue;
    out.push_back(i);
  }
  return out;
}

// Step 4: the name a column is written under.
std::string written_name(const sheet& s, column& c, LoadContext& ctx) {
  // In a two-way table with heading kind 2 or 3 the heading label takes the place of the column
  // name; the sheet's own column_name is left as it is.
  if (two_way_table(s) && (s.heading_kind == 2 || s.heading_kind == 3) && c.column_type == kTableColumn &&
      !c.heading_label.empty())
    return c.heading_label.str();
  // A made-up name is stored in the sheet, so a later save writes the same one.
  if (c.column_name.empty()) make_valid_dromax_name(c.column_name, ctx);
  return c.column_name.str();
}

void write_factor_body(field_writer& out, const sheet& s, const column& c, const std::vector<std::size_t>& cells,
                       std::int64_t version) {
  // A table with margins has one level more than the factor itself. With 3 levels the counts
  // become 4, and the lists end with the value 4 and the label "Margin". A list that is absent
  // keeps the count 0 and gets no margin entry.
  const std::int64_t m = (s.sheet_type == kTableSheet && s.has_margins) ? 1 : 0;
  const std::int64_t nvalues = c.nlevel_values(), nlabels = c.nlabels();
  out.integer(c.nlevels + m);
  out.integer(nvalues > 0 ? nvalues + m : 0);
  out.integer(nlabels > 0 ? nlabels + m : 0);
  if (version >= 2) out.integer(c.factor_representation);
  if (nvalues > 0) out.integer(c.decimals);
  if (nlabels > 0) out.integer(c.max_label_length);
  if (nvalues > 0) {
    for (double v : c.level_values) out.real(file_real(v, s.missing_value));
    if (m) out.real(static_cast<double>(c.nlevels + 1));
  }
  if (nlabels > 0) {
    for (const label_text& l : c.labels) out.text(l.view());
    if (m) out.text("Margin");
  }
  for (std::size_t i : cells) {
    const double k = c.cells[i];
    // Factor cells hold level numbers from 1 up, so anything below 0.5, such as 0 or a large
    // negative missing value, is written as missing.
    out.real(k < 0.5 ? zks_missing : k);
  }
}

void write_column(field_writer& out, const sheet& s, column& c, const std::vector<std::size_t>& cells,
                  std::int64_t version, LoadContext& ctx) {
  // This has to come first: the fields below, the list sizes and the longest text or label are
  // taken from the settings it stores.
  normalise(c);
  out.integer(c.column_type);
  // The bodies below loop over these same cells, so the announced count and the values written
  // agree even when empty rows are dropped.
  out.integer(static_cast<std::int64_t>(cells.size()));
  out.text(written_name(s, c, ctx));
  if (version >= 3) out.text(c.extra.view());
  // The date representation is written from version 3 on; older versions get the general one, and
  // the sheet itself is not changed.
  out.integer(version < 3 && c.representation == kDateRepresentation ? kGeneralRepresentation : c.representation);
  // A width of 90 is written as 40 in version 1, 60 in version 2 and 90 in version 3.
  out.integer(version == 1 ? std::min<std::int64_t>(c.width, 40)
                           : version == 2 ? std::min<std::int64_t>(c.width, 60) : c.width);
  if (version >= 2) out.integer(version == 2 && c.justification == 3 ? 0 : c.justification);
  if (version >= 3) {
    // Two settings share one integer: gregorian 1 with date format 5 gives 69.
    out.integer(static_cast<std::int64_t>(c.gregorian) * 64 + c.date_format);
    std::int64_t locked = c.locked;
    // The option sits above the lock value in steps of 256: locked 1 with option 2 gives 513.
    if (is_factor_or_text(c) && c.factor_text_option > 0) locked += std::int64_t{c.factor_text_option} * 256;
    out.integer(locked);
    out.integer(0);  // no calculation text
  }

  switch (c.column_type) {
    case kFactorColumn:
      write_factor_body(out, s, c, cells, version);
      return;
    case kTextColumn:
    case kUnitsTextColumn:
      out.integer(c.nlevels);
      for (std::size_t i : cells) out.text(c.texts[i].view());
      return;
    case kTableColumn:
      // The heading value comes before the decimals, and only for table columns of such a sheet;
      // after it the body is that of any numeric column.
      if (two_way_table(s) && s.heading_kind == 3) out.real(c.heading_value);
      [[fallthrough]];
    case kScalarColumn:
    case kVariateColumn:
    case kMatrixColumn:
    case kDiagonalMatrixColumn:
    case kSymmetricMatrixColumn:
    case kTableMarginColumn:
    case kUnitsVariateColumn:
      out.integer(c.decimals);
      for (std::size_t i : cells) out.real(file_real(c.cells[i], s.missing_value));
      return;
    default:
      return;  // no body
  }
}

void write_header(field_writer& out, sheet& s, std::int64_t version, std::int64_t records, std::int64_t rows,
                  std::int64_t minmax_count, LoadContext& ctx) {
  out.integer(magic_of(version));
  out.integer(s.sheet_type);
  out.integer(records);
  out.integer(rows);
  // The file declares the library's missing value rather than the sheet's own, which is why
  // file_real translates the reals.
  out.real(zks_missing);
  if (version >= 2) out.integer(s.sheet_flag);
  if (version >= 3) {
    out.integer(s.locked);
    // These bits announce the blocks save_sheet appends after the columns, so both must test the
    // same conditions. A sheet with a description and minima gives 8 + 1024 = 1032.
    std::int64_t flags = 0;
    if (!s.description.empty()) flags += kDmsHasDescription;
    if (minmax_count > 0) flags += kDmsHasMinMax;
    out.integer(flags);
    out.integer(0);  // reserved
    out.integer(0);  // no block to skip
  }
  if (s.sheet_type == kMatrixSheet || s.sheet_type == kSymmetricMatrixSheet) {
    if (s.sheet_name.empty()) make_valid_dromax_name(s.sheet_name, ctx);
    out.text(s.sheet_name.view());
    out.integer(s.heading_kind);
  } else if (s.sheet_type == kTableSheet) {
    out.integer(s.nclassifiers);
    if (version >= 3) out.integer(s.has_margins);
    if (s.nclassifiers == 2) {
      if (version >= 3) out.integer(s.has_column_margins);
      out.text(s.sheet_name.view());
      out.integer(s.heading_kind);
      out.text(s.column_factor_name.view());
    }
  }
}

}  // namespace

int save_sheet(sheet* s, const std::string& path, LoadContext& ctx) {
  if (!s) return 0;
  std::FILE* file = nullptr;
  // The lambda keeps the stream it opened, so it can be closed below even when the save failed. It
  // stays null when nothing was to be written.
  const int ok = save_sheet(s, [&]() { return file = std::fopen(path.c_str(), "wb"); }, ctx);
  if (file && std::fclose(file) != 0) return 0;
  return ok;
}

int save_sheet(sheet* s, const std::function<std::FILE*()>& open, LoadContext& ctx) {
  if (!s) return 0;
  const std::int64_t version = std::clamp<std::int64_t>(ctx.zks_version, 1, 3);

  // 1. Empty columns and rows, dropped unless kept.
  bool drop = !ctx.zks_keep_empty_columns && s->sheet_type != kSymmetricMatrixSheet;
  std::int64_t empty_columns = 0, empty_rows = 0;
  // Marking sets the empty flags that skipped, written_cells and the restriction loop read, so it
  // has to come before any counting. The option to keep empty columns keeps empty rows as well.
  if (drop) {
    empty_columns = zks_mark_empty_columns(*s, false);
    empty_rows = zks_mark_empty_rows(*s, false);
    drop = empty_columns > 0 || empty_rows > 0;
  }
  auto skipped = [&](const column& c) { return c.column_type == kRowColumn || (drop && c.empty); };
  std::int64_t columns = 0;
  for (const auto& c : s->columns)
    if (!skipped(*c)) ++columns;
  const std::int64_t rows = s->nrows - (drop ? empty_rows : 0);
  // Checked before open() is called, so a sheet with nothing to write leaves no file behind.
  if (columns == 0) return 0;

  // 2. The header.
  std::FILE* file = open();
  if (!file) return 0;
  field_writer out(file);
  // Counted before the header, which must already say whether the block follows.
  const std::int64_t minmax_count = version >= 3 ? zks_count_minmax(*s) : 0;
  // The restriction counts as one more record: 5 columns and a restriction are announced as 6.
  write_header(out, *s, version, columns + (s->has_restriction ? 1 : 0), rows, minmax_count, ctx);

  // 3-5. The column records.
  for (const auto& c : s->columns) {
    if (!out.ok()) break;
    if (skipped(*c)) continue;
    write_column(out, *s, *c, written_cells(*s, *c, drop), version, ctx);
  }

  // 6. Restriction, description, minima and maxima.
  if (out.ok() && s->has_restriction) {
    out.integer(kDmsRestrictionRecord);
    out.integer(rows);
    // Drops the same rows as the header's row count did, so that the flags match the announced
    // number.
    for (const row_attr& r : s->rows)
      if (!(drop && r.row_empty)) out.integer(r.row_restricted ? 1 : 0);
  }
  bool ok = out.ok();
  // The helper makes its own field_writer on the same stream, so the block lands directly after
  // the records, but its failures show only in its return value.
  if (ok && version >= 3 && !s->description.empty()) ok = zks_save_spread_description(*s, file) == 1;
  if (ok && version >= 3 && minmax_count > 0) ok = zks_save_minmax(*s, minmax_count, file) == 1;

  // 7. Flush (the opener's owner closes the file).
  if (std::fflush(file) != 0) ok = false;
  return ok ? 1 : 0;
}

int zks_save_spread_description(const sheet& s, std::FILE* file) {
  field_writer out(file);
  const bool has_lines = !s.description.empty() && s.description_lines > 0;
  const std::int64_t total = has_lines ? static_cast<std::int64_t>(s.description.size()) : 0;
  out.integer(total);
  if (total > 0) {
    out.integer(s.description_lines);
    std::size_t at = 0;
    for (std::int64_t i = 0; i < s.description_lines && at < s.description.size(); ++i) {
      const std::size_t end = std::min(s.description.find('\0', at), s.description.size());
      out.text(std::string_view(s.description).substr(at, end - at));
      at = end + 1;
    }
  }
  return out.ok() ? 1 : 0;
}

std::int64_t zks_count_minmax(const sheet& s) {
  const double missing = s.missing_value;
  if (minmax_by_column(s)) {
    std::int64_t n = 0;
    // Position 0 is passed over here and in zks_save_minmax; data columns count from 1.
    for (std::size_t p = 1; p < s.columns.size(); ++p) {
      const column& c = *s.columns[p];
      if (!is_factor_or_text(c) && has_minmax(c, missing)) ++n;
    }
    return n;
  }
  // Other sheets have at most two entries: the first column if it holds units, and the column at
  // nrow_label_columns, which stands for the body.
  const column* first = get_column(s, 1);
  const column* body = get_column(s, s.nrow_label_columns);
  if (!first || !body) return 0;
  std::int64_t n = 0;
  if (first->column_type == kUnitsVariateColumn && has_minmax(*first, missing)) ++n;
  if (has_minmax(*body, missing)) ++n;
  return n;
}

int zks_save_minmax(const sheet& s, std::int64_t count, std::FILE* file) {
  if (count <= 0) return 1;
  field_writer out(file);
  out.integer(count);
  std::int64_t written = 0;
  for (std::size_t p = 1; p < s.columns.size() && written < count && out.ok(); ++p) {
    const column& c = *s.columns[p];
    const auto number = static_cast<std::int64_t>(p);
    if (!is_factor_or_text(c) && has_minmax(c, s.missing_value)) {
      // The entry names its column by position in the sheet, counted from 1.
      out.integer(number);
      out.real(file_real(c.min_value, s.missing_value));
      out.real(file_real(c.max_value, s.missing_value));
      ++written;
    }
    if (!minmax_by_column(s) && number >= s.nrow_label_columns) break;
  }
  // The count is already in the file, so writing fewer entries than announced is a failure too.
  return out.ok() && written == count ? 1 : 0;
}

}  // namespace kavrel::datafiles
