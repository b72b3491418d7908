// Statistica datasets of the newer layout into a sheet: the counts at
// offset 171, the description, one record per variable (names, type,
// field width, value labels), the missing-value record and the case
// records, whose fields follow the variables' widths.
//
// The case records are checked to lie within the bytes before the sheet is
// sized from their count; texts wider than a cell are cut at 90 characters.
#include "datafiles/formats/statistica6.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "datafiles/core/bytes.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/messages.h"
#include "datafiles/core/sheetedit.h"
#include "datafiles/formats/reported.h"
#include "datafiles/formats/statistica_common.h"

namespace kavrel::datafiles {
namespace {

// One field of a case record together with the column it fills. The entries stand in record order,
// so offset and width together cover the record without gaps.
struct Entry {
  std::string name;
  std::string long_name;
  bool numeric = true;
  bool units = false;      // the "Case_ID" entry
  std::uint64_t width = 0;  // bytes of its field in a case record
  std::uint64_t offset = 0;
  std::vector<value_label> labels;
  // Filled from the missing-value record, and only for numeric entries that got a column.
  double missing_code = 0;
  // Stays null when no column could be created; the later loops pass over such entries.
  column* col = nullptr;
};

// Consumes the whole counted length even though at most 40 characters are kept: a length byte of
// 60 moves the cursor 61 bytes and returns 40 characters.
std::string counted_text(ByteReader& in) {
  const std::uint8_t n = in.u8();
  return in.text(n).substr(0, 40);
}

// The field has a fixed width, so the text ends at the first NUL or, if there is none, at the end
// of the field; trailing blanks stay.
std::string field_text(std::span<const std::byte> field) {
  std::string t(reinterpret_cast<const char*>(field.data()), field.size());
  const auto nul = t.find('\0');
  if (nul != std::string::npos) t.resize(nul);
  if (t.size() > kTextWidth) t.resize(kTextWidth);
  return t;
}

// The field's width selects the number's type. One-byte fields are unsigned in the missing-value
// record and signed in a case, so the byte 0xFF reads as 255 in the first and as -1 in the second.
// The default branch relies on the caller having admitted only widths 8, 4 and 1.
double field_number(std::span<const std::byte> field, bool missing_record) {
  ByteReader f(field);
  switch (field.size()) {
    case 8:
      return f.f64();
    case 4:
      return f.i32();
    default:
      return missing_record ? static_cast<double>(f.u8()) : static_cast<double>(f.i8());
  }
}

ReadResult read_statistica6(std::span<const std::byte> bytes, std::string_view shown, LoadContext& ctx) {
  const std::string name(shown);
  ByteReader in(bytes, std::endian::little, name);
  const std::uint8_t first = in.u8();
  const std::int32_t four = in.i32();
  if (first != 0 && four != 4)
    return reported_failure(shown, c_format("%.100s is not recognised as a Statistica dataset.\n", name.c_str()));
  in.seek(171);
  const std::uint32_t nvars = in.u32();
  const std::uint32_t ncases = in.u32();
  const std::uint32_t case_name = in.u32();
  if (ncases < 1 || nvars < 1)
    return reported_failure(shown, c_format("Statistica dataset %.100s is empty.\n", name.c_str()));

  std::unique_ptr<sheet> s = create_sheet(ctx);
  s->missing_value = zks_missing;
  const std::uint8_t description_length = in.u8();
  const std::string description = in.text(description_length);
  in.skip(2);

  std::vector<Entry> entries;
  // Runs along as the offset of the next field and ends as the length of a whole record. A case
  // name of 10 bytes and variables of 8, 4 and 1 bytes give offsets 10, 18 and 22 and a length of
  // 23.
  std::uint64_t record_length = case_name;
  // Case names are handled as one more text field at offset 0, so the loops below need no special
  // case for them.
  if (case_name > 0) {
    Entry e;
    e.name = "Case_ID";
    e.numeric = false;
    e.units = true;
    e.width = case_name;
    entries.push_back(e);
  }
  // Every variable record takes at least 24 bytes.
  in.check_count(nvars, 24, "the variable records");
  for (std::uint32_t v = 0; v < nvars; ++v) {
    Entry e;
    // A wrong marker only brings a message; reading goes on with the same layout.
    if (in.u8() != 1) myperror("Statistica column marker missing?\nThis file made not read correctly\n");
    e.name = counted_text(in);
    e.long_name = counted_text(in);
    const std::int32_t type = in.i32();
    const std::int32_t width = in.i32();
    const bool numeric = type == 0 || type == 2 || type == 3;
    // Type 1 is text and may have any width from 0 up. Numeric fields must have a width that
    // field_number can decode, and a negative width has to be refused before it is cast to
    // unsigned below.
    if ((type < 0 || type > 3) || (numeric && width != 8 && width != 4 && width != 1) || width < 0)
      return reported_failure(shown, "Numeric Column length in Statistica is incorrect\n");
    e.numeric = numeric;
    e.width = static_cast<std::uint64_t>(width);
    e.offset = record_length;
    record_length += e.width;
    in.skip(1 + 8);
    const std::uint32_t nlabels = in.u32();
    // The list grows as labels are read and is not sized from the count in the file.
    for (std::uint32_t k = 0; k < nlabels; ++k) {
      value_label l;
      l.value = in.f64();
      l.text = counted_text(in);
      // A second counted text follows each label; its length byte is read and its characters are
      // skipped.
      in.skip(in.u8());
      e.labels.push_back(std::move(l));
    }
    entries.push_back(std::move(e));
  }

  // The missing-value record and the case records must be in the file
  // before the sheet is sized from the count of cases.
  const std::uint64_t need = (static_cast<std::uint64_t>(ncases) + 1) * record_length;
  // With a length of 0 the bytes needed would also be 0, and the size test below would accept
  // whatever count of cases the header gives.
  if (record_length == 0)
    return ReadResult::failure(shown, "the case records hold no bytes: every field has width 0");
  if (need > in.remaining())
    return ReadResult::failure(shown, c_format("the case records are cut short (%lu cases of %lu bytes counted)",
                                               static_cast<unsigned long>(ncases),
                                               static_cast<unsigned long>(record_length)));
  s->nrows = ncases;
  create_row_attr(s.get());
  if (!description.empty()) zks_add_line_to_description(*s, description);

  std::size_t index = 0;
  for (; index < entries.size(); ++index) {
    Entry& e = entries[index];
    std::string col_name = zks_strip_blanks(e.name, 40);
    // The index runs over the entries, so an unnamed first variable is "C1" when a "Case_ID" entry
    // precedes it and "C0" otherwise.
    if (col_name.empty() || col_name == " ") col_name = c_format("C%lu", static_cast<unsigned long>(index));
    const std::int32_t type = e.units ? kUnitsTextColumn : e.numeric ? kVariateColumn : kTextColumn;
    column* c = create_column(ctx, s.get(), type, col_name.c_str(), e.numeric ? 25 : 90);
    // Entries from here on keep a null col but stay in the list.
    if (!c) break;
    if (e.numeric) {
      c->cells.assign(ncases, s->missing_value);
      c->decimals = -1;
    } else {
      c->texts.assign(ncases, cell_text());
      c->nlevels = static_cast<std::int64_t>(std::min<std::uint64_t>(e.width, kTextWidth));
      c->decimals = 0;
    }
    if (!e.long_name.empty()) c->extra = e.long_name;
    e.col = c;
  }
  if (static_cast<std::int64_t>(index) >= ctx.ZKSMAXCOLUMNS)
    sperrori("Too many variables in Statistica dataset, only the first %i will be imported.\n", ctx.ZKSMAXCOLUMNS);

  // Each call moves the cursor on by one record. The missing-value record comes first in the file,
  // so it must be taken before the loop over the cases.
  const auto record = [&]() { return in.bytes(static_cast<std::size_t>(record_length)); };
  const std::span<const std::byte> missing = record();
  for (Entry& e : entries)
    if (e.col && e.numeric) e.missing_code = field_number(missing.subspan(e.offset, e.width), true);

  bool capped = false;
  for (std::uint32_t r = 0; r < ncases; ++r) {
    const std::span<const std::byte> rec = record();
    for (const Entry& e : entries) {
      if (!e.col) continue;
      // Stays inside the record, because record_length is the sum of the widths that the offsets
      // were built from.
      const auto field = rec.subspan(e.offset, e.width);
      if (e.numeric)
        e.col->cells[r] = statistica_cell(field_number(field, false), e.missing_code, s->missing_value, capped);
      else
        e.col->texts[r] = field_text(field);
    }
  }
  // Runs after the cells are filled, since the levels come from them. Labels on a text variable
  // have no effect: apply_statistica_labels accepts variates only.
  for (const Entry& e : entries)
    if (e.col && !e.labels.empty()) apply_statistica_labels(e.col, e.labels, ctx);
  for (const Entry& e : entries)
    if (e.col) zks_set_default_column_width(*e.col);
  if (capped) report_statistica_capping();
  return ReadResult::read(std::move(s));
}

}  // namespace

ReadResult read_statistica6_into_sheet(std::span<const std::byte> bytes, std::string_view file_name,
                                       LoadContext& ctx) {
  return read_statistica6(bytes, file_name, ctx);
}

ReadResult read_statistica6_contents_stream(std::span<const std::byte> stream, std::string_view compound_file,
                                            LoadContext& ctx) {
  return read_statistica6(stream, compound_file, ctx);
}

}  // namespace kavrel::datafiles
