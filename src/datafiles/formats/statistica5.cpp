// Statistica datasets of the older layout into a sheet: the header and its
// section lengths, the variable sections (names, missing codes, value-label
// counts, long names, value labels), then the case records from the first
// multiple of 512 after the header.
//
// Counts read from the file are checked against the bytes before anything
// is sized from them; the description is read at most as far as the work
// buffer of 511 characters reaches.
#include "datafiles/formats/statistica5.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "datafiles/core/bytes.h"
#include "datafiles/core/cformat.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/messages.h"
#include "datafiles/core/sheetedit.h"
#include "datafiles/formats/reported.h"
#include "datafiles/formats/statistica_common.h"

namespace kavrel::datafiles {
namespace {

constexpr std::size_t kDescriptionRoom = 511;

// Stops at one character, so a text of eight blanks comes back as a single blank and only an empty
// input gives an empty result.
std::string trailing_blanks_off(std::string t) {
  while (t.size() > 1 && t.back() == ' ') t.pop_back();
  return t;
}

}  // namespace

ReadResult read_statistica5_into_sheet(std::span<const std::byte> bytes, std::string_view file_name,
                                       LoadContext& ctx) {
  const std::string name(file_name);
  // The first 8 bytes must be there before anything else, because the signature test below indexes
  // bytes[6] and bytes[7] directly.
  if (bytes.size() < 8) return ReadResult::failure(file_name, "the file holds fewer than 8 bytes");
  ByteReader in(bytes, std::endian::little, name);
  // Only the four letters and bytes 6 and 7 are compared; bytes 4 and 5 are passed over by the
  // seek to 8.
  if (in.text(4) != "CSS " || std::to_integer<int>(bytes[6]) != 0xFF || std::to_integer<int>(bytes[7]) != 0xFF)
    return reported_failure(file_name, c_format("%.100s is not a Statistica dataset.\n", name.c_str()));
  in.seek(8);
  const std::uint32_t ncases = in.u32();
  const std::uint32_t nvars = in.u32();
  in.skip(4);
  const std::int32_t version = in.i32();
  if (version != 5 && version != 7 && version != 8)
    return reported_failure(file_name, "Sorry, Statistica dataset of unknown type\n");
  in.skip(2);
  const std::uint16_t description_length = in.u16();
  // The section lengths are 16-bit in the file but held in 64 bits, so that their sum below cannot
  // wrap.
  const std::uint64_t a = in.u16(), b = in.u16(), c = in.u16();
  // These stay 0 in a version that does not store them, so they add nothing to the header's length
  // and their sections are not read.
  std::uint64_t d = 0, e = 0, f = 0;
  if (version >= 7) {
    d = in.u16();
    e = in.u16();
  }
  if (version == 8) f = in.u16();
  const std::uint64_t g = in.u16();
  std::array<std::uint64_t, 9> nine{};
  for (auto& n : nine) n = in.u16();
  // The lengths end at byte 54, 58 or 60 for versions 5, 7 and 8, since version 7 stores two more
  // 16-bit lengths than version 5 and version 8 three more. In each case the sections begin 80
  // bytes after that point.
  const std::size_t base = version == 5 ? 134 : version == 7 ? 138 : 140;
  // The width of a case name is one of the nine numbers, at a place that depends on the version; 0
  // means that the cases carry no names.
  const std::uint64_t case_name = version == 5 ? nine[5] : version == 7 ? nine[3] : nine[2];
  // Version 5 gets 0 here, which leaves its variates without value labels.
  const std::uint64_t v_length = version == 7 ? nine[2] : version == 8 ? nine[1] : 0;
  // An empty description is read as empty; a long one is cut to the room
  // of the work buffer.
  std::string description = in.text(std::min<std::size_t>(description_length, kDescriptionRoom));

  if (ncases < 1 || nvars < 1)
    return reported_failure(file_name, c_format("Statistica dataset %.100s is empty.\n", name.c_str()));

  std::uint64_t header_end = base + a + b + c + d + e + f + g;
  for (std::uint64_t n : nine) header_end += n;
  // The case name's width belongs to each case record, not to the header, so it is taken out
  // again. It is one of the nine values just added, so the difference cannot go below zero.
  header_end -= case_name;
  // Rounds up to a multiple of 512: a header ending at 1000 puts the records at 1024, and one
  // ending at exactly 1024 leaves them there.
  const std::uint64_t records_at = (header_end + 511) / 512 * 512;
  // A case is its name followed by one 8-byte number per variable; with a name of 10 bytes and 2
  // variables that makes 26 bytes.
  const std::uint64_t record_length = case_name + 8ull * nvars;
  // A file cut short loses its last records (and says so); a header
  // counting more cases than the whole file could hold is damaged.
  if (static_cast<std::uint64_t>(ncases) * record_length > bytes.size())
    return ReadResult::failure(file_name, c_format("the header counts %lu cases of %lu bytes, more than the file holds",
                                                   static_cast<unsigned long>(ncases),
                                                   static_cast<unsigned long>(record_length)));

  std::unique_ptr<sheet> s = create_sheet(ctx);
  s->missing_value = zks_missing;
  s->nrows = ncases;
  create_row_attr(s.get());
  if (!description.empty()) zks_add_line_to_description(*s, description);

  // Sections 1 to 6.
  in.seek(base);
  const std::size_t n = nvars;
  // Each variable takes 18 bytes in the three arrays that follow: 8 for the name, 2 skipped and 8
  // for the missing code. The check has to come before the vectors are sized from n.
  in.check_count(n, 8 + 2 + 8, "the variable sections");
  std::vector<std::string> names(n);
  for (auto& v : names) v = in.text(8);
  in.skip(2ull * n);
  std::vector<double> missing_code(n);
  for (auto& v : missing_code) v = in.f64();
  std::vector<std::uint16_t> label_count(n, 0);
  // Hands at most `items` items to `take` and then skips what is left of the section, so the next
  // one starts in the right place. With length 20, size 2 and 8 items it takes 16 bytes and skips
  // 4. A section holding fewer items than expected ends the loop early, and the counts not reached
  // keep their 0.
  const auto read_items = [&](std::uint64_t length, std::size_t items, std::size_t size, auto&& take) {
    std::uint64_t used = 0;
    for (std::size_t k = 0; used < length && k < items; ++k, used += size) take(k);
    if (length > used) in.skip(length - used);
  };
  if (d > 0) {
    // Only the label counts are kept; the two sections after them are read past to move the cursor
    // on.
    read_items(d, n, 2, [&](std::size_t k) { label_count[k] = in.u16(); });
    if (e > 0) read_items(e, n, 4, [&](std::size_t) { in.skip(4); });
    if (f > 0) read_items(f, n + 1, 4, [&](std::size_t) { in.skip(4); });
  }
  std::vector<std::string> long_names(n);
  if (g > 0) {
    std::uint64_t used = 0;
    // Each entry is a variable number, a length byte and the text, so a text of 12 bytes uses 15.
    // Entries name their variable and may come in any order; if one is named twice, the later text
    // wins.
    for (std::size_t r = 0; used < g && r < n; ++r) {
      const std::uint16_t var = in.u16();
      const std::uint8_t len = in.u8();
      const std::string text = in.text(len);
      // Variable numbers count from 1. An entry outside 1 to n is dropped, but its bytes have been
      // consumed by then, so the following entry is still read correctly.
      if (var >= 1 && var <= n) long_names[var - 1] = text.substr(0, 40);
      used += len + 3u;
    }
  }
  std::vector<std::vector<value_label>> labels(n);
  std::vector<bool> labels_read(n, false);
  if (d > 0 && v_length > 0) {
    std::uint64_t used = 0;
    for (std::size_t k = 0; k < n && used < v_length; ++k) {
      // Labels carry no variable number: they lie one after another in variable order, and
      // label_count tells how many belong to each. One label takes 14 bytes: a 4-byte value, 8
      // bytes of text and 2 skipped.
      for (std::uint16_t r = 0; r < label_count[k] && used < v_length; ++r, used += 14) {
        value_label l;
        l.value = static_cast<double>(in.f32());
        l.text = trailing_blanks_off(in.text(8));
        in.skip(2);
        labels[k].push_back(std::move(l));
        labels_read[k] = true;
      }
    }
  }

  // The columns.
  const std::int64_t max_columns = ctx.ZKSMAXCOLUMNS;
  column* case_id = nullptr;
  // Case names get a column only if it leaves room for all the variables: with a limit of 100, 98
  // variables still allow it and 99 do not. Without the column the names are passed over in the
  // records.
  if (case_name > 0 && static_cast<std::int64_t>(n) < max_columns - 1) {
    case_id = create_column(ctx, s.get(), kUnitsTextColumn, "Case_ID", 90);
    if (case_id) {
      case_id->texts.assign(ncases, cell_text());
      case_id->nlevels = static_cast<std::int64_t>(case_name);
      case_id->decimals = 0;
    }
  }
  std::vector<column*> cols;
  std::size_t index = 0;
  for (; index < n; ++index) {
    std::string col_name = zks_strip_blanks(names[index], 8);
    // The index counts from 0, so an unnamed first variable becomes "C0".
    if (col_name.empty() || col_name == " ") col_name = c_format("C%lu", static_cast<unsigned long>(index));
    column* c = create_column(ctx, s.get(), kVariateColumn, col_name.c_str(), 25);
    // Creation ends at the first refusal, so cols[k] is variable k throughout, and missing_code,
    // label_count and labels can be indexed with the same k.
    if (!c) break;
    // Cases that cannot be read later keep this missing value.
    c->cells.assign(ncases, s->missing_value);
    c->decimals = -1;
    if (!long_names[index].empty()) c->extra = long_names[index];
    cols.push_back(c);
  }
  if (static_cast<std::int64_t>(index) >= max_columns)
    sperrori("Too many variables in Statistica dataset, only the first %i will be imported.\n", max_columns);

  // The case records.
  bool capped = false;
  std::uint32_t read_cases = 0;
  if (records_at <= bytes.size()) {
    for (; read_cases < ncases; ++read_cases) {
      const std::uint64_t at = records_at + static_cast<std::uint64_t>(read_cases) * record_length;
      // A record that is only partly in the file is not read at all; this also keeps the subspan
      // below within the bytes.
      if (at + record_length > bytes.size()) break;
      ByteReader rec(bytes.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(record_length)));
      if (case_id) {
        std::string t = rec.text(static_cast<std::size_t>(case_name));
        t = zks_strip_blanks(t, std::min<std::size_t>(case_name, kTextWidth));
        case_id->texts[read_cases] = t;
      }
      for (std::size_t k = 0; k < cols.size(); ++k) {
        // The position is computed from the start of the record, so it holds whether or not the
        // case name was read.
        rec.seek(case_name + 8 * k);
        cols[k]->cells[read_cases] = statistica_cell(rec.f64(), missing_code[k], s->missing_value, capped);
      }
    }
  }
  // The conversion to a factor works on the column's cells, so it has to wait until the records
  // are stored.
  for (std::size_t k = 0; k < cols.size(); ++k)
    if (label_count[k] > 0 && labels_read[k]) apply_statistica_labels(cols[k], labels[k], ctx);
  if (case_id) zks_set_default_column_width(*case_id);
  for (column* c : cols) zks_set_default_column_width(*c);
  // Truncation gives a message, not a failure: the sheet keeps its full number of rows, with the
  // unread ones missing.
  if (read_cases < ncases) myperror("Record data in Statistica file seems to be truncated!\n");
  if (capped) report_statistica_capping();
  return ReadResult::read(std::move(s));
}

}  // namespace kavrel::datafiles
