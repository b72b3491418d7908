// The delimited-text writer.  Before it: a sheet (vector, table, matrix or
// symmetric matrix).  After it: the file; the sheet's text columns carry
// their longest text length in nlevels.
//
// One pass over the columns finds the slot widths; then every row advances
// each column by one cell.
#include "datafiles/formats/textwriter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "datafiles/core/cformat.h"
#include "datafiles/core/dates.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/sheetedit.h"

namespace kavrel::datafiles {
namespace {

// The form of the output (table of modes in textwriter.h).
struct text_form {
  char separator = ' ';  // ',' or '\t'; ' ' for plain aligned columns
  bool quote = false;    // texts in apostrophes
  bool title = false;
  bool aligned = true;
};

// The tests go in order of priority: tab mode is settled before the csv switch is looked at, so
// that switch has no effect on it. Every mode other than kTabMode takes one of the later branches.
// Members a branch leaves alone keep their defaults, so only the plain form can have a title and
// only the comma form can quote.
text_form form_of(int mode, const LoadContext& ctx) {
  text_form f;
  if (mode == kTabMode) {
    f.separator = '\t';
    f.aligned = false;
  } else if (ctx.zks_csv_text_format) {
    f.separator = ',';
    f.quote = ctx.defaults.csv_quote_texts != 0;
    f.aligned = !ctx.zks_pack_csv;
  } else {
    f.title = ctx.defaults.text_title_line != 0;
  }
  return f;
}

// Factor, text and symmetric matrix columns are left out because data_cell treats them separately.
// A type missing here as well gets empty cells there.
bool is_numeric_type(std::int32_t t) {
  return t == kScalarColumn || t == kVariateColumn || t == kMatrixColumn || t == kDiagonalMatrixColumn ||
         t == kTableColumn || t == kTableMarginColumn || t == kUnitsVariateColumn;
}

bool is_date(const column& c) { return c.representation == kDateRepresentation; }

// Step 6: the text of a number.
std::string number_text(const column& c, double v, double missing, const LoadContext& ctx) {
  // Full precision bypasses the column's representation and decimals, so the missing value must be
  // tested here instead of in write_num. Dates still go through write_num, or they would come out
  // as bare numbers.
  if (ctx.zks_full_text_precision && c.representation != kDateRepresentation) {
    if (v <= missing) return "*";
    return c_format("%.15g", v);
  }
  return write_num(v, missing, c.representation, c.decimals, date_settings_of(c));
}

// A text as the quote mode writes it: in apostrophes, or one blank for an
// empty text.
std::string quoted(std::string_view text) {
  if (text.empty()) return " ";
  return "'" + double_quote(text, text.size()) + "'";
}

// Counts each apostrophe twice, as double_quote writes it, but not the enclosing pair, which
// content_width adds. For it's this gives 5, and the written field takes 7 places. Control
// characters are counted although double_quote drops them, so the result is an upper bound.
std::size_t quoted_length(std::string_view text) {
  return text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\''));
}

// One cell's text and whether it is aligned like a number.
struct cell_text_out {
  std::string text;
  // Decides the default alignment in the data lines: a number goes right unless justification is
  // 1, a text goes left unless it is 2.
  bool number = true;
};

// Turns a stored level number into what the column shows: the level's value for representation 1,
// its label for 2, otherwise the number itself without decimals.
cell_text_out factor_cell(const sheet& s, const column& c, double k, const text_form& form, const LoadContext& ctx) {
  const bool labels = c.factor_representation == 2;
  // Anything below 0.99 counts as missing. Values from 0.99 up to 1 pass this test, but the cases
  // for values and labels refuse them again with k < 1.
  if (k < 0.99) return {labels ? std::string(" ") : std::string("*"), !labels};
  const auto level = static_cast<std::int64_t>(std::llround(k));
  // Must come before the switch: a margin cell's level lies past the real levels and would fail
  // the range tests there. With 3 levels, level 4 takes the margin label. It is flagged as text
  // even when the other cells are numbers.
  if (s.sheet_type == kTableSheet && s.has_margins && level > c.nlevels) return {s.margin_label.str(), false};
  switch (c.factor_representation) {
    case 1:
      if (k < 1 || level > c.nlevel_values()) return {"*", true};
      return {number_text(c, c.level_values[static_cast<std::size_t>(level - 1)], s.missing_value, ctx), true};
    case 2: {
      if (k < 1 || level > c.nlabels()) return {" ", false};
      const std::string_view label = c.labels[static_cast<std::size_t>(level - 1)].view();
      if (label.empty()) return {" ", false};
      return {form.quote ? quoted(label) : std::string(label), false};
    }
    default:
      return {write_num(k, s.missing_value, kFixedRepresentation, 0), true};
  }
}

// A row past the column's last value gives an empty text and no error, so columns shorter than the
// sheet leave blank fields.
cell_text_out data_cell(const sheet& s, const column& c, std::int64_t row, const text_form& form,
                        const LoadContext& ctx) {
  if (c.column_type == kFactorColumn) {
    if (row >= c.nvalues()) return {"", true};
    return factor_cell(s, c, c.cells[static_cast<std::size_t>(row)], form, ctx);
  }
  if (holds_texts(c.column_type)) {
    if (row >= c.nvalues()) return {"", false};
    const std::string_view t = c.texts[static_cast<std::size_t>(row)].view();
    return {form.quote ? quoted(t) : std::string(t), false};
  }
  std::int64_t cell = row;
  if (c.column_type == kSymmetricMatrixColumn) {
    // With a first row of 2, sheet row 5 reads cell 3, while row 1 gives -1 and is left empty by
    // the range test below.
    cell = row - symmetric_first_row(c);  // the lower triangle with its diagonal
  } else if (!is_numeric_type(c.column_type)) {
    return {"", true};
  }
  if (cell < 0 || cell >= c.nvalues()) return {"", true};
  return {number_text(c, c.cells[static_cast<std::size_t>(cell)], s.missing_value, ctx), true};
}

// Step 3: the widest text of a column.
std::size_t content_width(const sheet& s, column& c, const text_form& form, const LoadContext& ctx) {
  // At least one place, so that a column without content still gets a slot.
  std::size_t w = 1;
  // Measures with the same number_text that data_cell uses for values, so that width and output
  // agree.
  auto scan = [&](const std::vector<double>& values) {
    for (double v : values) w = std::max(w, number_text(c, v, s.missing_value, ctx).size());
  };
  if (holds_texts(c.column_type)) {
    std::size_t longest = 0;
    for (const cell_text& t : c.texts) longest = std::max(longest, form.quote ? quoted_length(t.view()) : t.size());
    // The stored length includes doubled apostrophes in quote mode but not the enclosing pair,
    // which only the slot width counts.
    c.nlevels = static_cast<std::int64_t>(longest);
    w = std::max(w, longest + (form.quote ? 2 : 0));
  } else if (c.column_type == kFactorColumn) {
    // The margin label can be wider than every label or level value, and it would be cut in the
    // data lines if it were not measured.
    if (s.sheet_type == kTableSheet && s.has_margins) w = std::max(w, s.margin_label.size());
    if (c.factor_representation == 2) {
      std::size_t longest = 0;
      for (const label_text& l : c.labels) longest = std::max(longest, form.quote ? quoted_length(l.view()) : l.size());
      w = std::max(w, longest + (form.quote ? 2 : 0));
    } else if (c.factor_representation == 1) {
      scan(c.level_values);
    } else {
      scan(c.cells);
    }
  } else {
    scan(c.cells);
  }
  return w;
}

// The date mark comes first, so a factor of dates named Day becomes Day:D! in the names line.
std::string decorated_name(const column& c, const LoadContext& ctx) {
  std::string name = c.column_name.str();
  if (ctx.zks_plain_names) return name;
  if (is_date(c)) name += ":D";
  if (c.column_type == kFactorColumn) name += '!';
  return name;
}

// Whether a name shorter than its slot is put at the slot's end.
bool name_right_aligned(const column& c) {
  // With justification 0 a factor's name follows its content: labels go left, level values and
  // numbers go right. The data lines decide for each cell instead, so a margin label goes left
  // even under a name placed right.
  if (c.column_type == kFactorColumn)
    return (c.justification == 0 && c.factor_representation != 2) || c.justification == 2;
  if (holds_texts(c.column_type)) return c.justification == 2;
  return c.justification != 1;
}

// Places text into the line at `at`, growing the line as needed.
void put(std::string& line, std::size_t at, std::string_view text) {
  // Only grows the line and then overwrites in place, so text already put further right never
  // shifts.
  if (line.size() < at + text.size()) line.resize(at + text.size(), ' ');
  line.replace(at, text.size(), text);
}

std::string title_line(const std::string& path, const LoadContext& ctx, std::time_t now) {
  std::string name = path;
  // These targets have no file name of their own to show, so the title names the input file
  // instead. The two clipboard names match as prefixes, the others as whole names.
  const bool elsewhere = path == "-" || strnicmp(path, "clipboard", 9) == 0 || strnicmp(path, "$Clip$", 6) == 0 ||
                         stricmp(path, "$Std_In$") == 0;
  if (elsewhere) {
    name = ctx.zks_in_file.str();
  } else if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".$$$") == 0) {
    // The temporary suffix is cut before .txt is added, so out.$$$ is shown as out.txt.
    name.resize(name.size() - 4);
  }
  std::tm local{};
  char clock[16] = "";
  // If the local time cannot be had, the clock stays an empty string and the title is still
  // written.
  if (::localtime_r(&now, &local)) std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  char date[20] = "";
  _strdate(date, now);
  return "\"" + name + ".txt (Created by Kavrel: " + clock + " " + date + ")\"";
}

}  // namespace

std::string double_quote(std::string_view text, std::size_t limit) {
  std::string out;
  // The limit counts characters read, including dropped ones, not characters written. With limit
  // 2, a'b gives a'' and the result can be up to twice the limit.
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const char ch = text[i];
    if (static_cast<unsigned char>(ch) < 32) continue;
    out += ch;
    if (ch == '\'') out += '\'';
  }
  return out;
}

int zks_write_line(std::string_view text, std::size_t limit, bool split_at_comma, std::FILE* file) {
  if (text.empty()) return 1;
  std::FILE* out = file ? file : stdout;
  const char* end = file ? "\r\n" : "\n";
  const std::size_t end_length = file ? 2 : 1;
  bool ok = true;
  auto write = [&](std::string_view piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) ok = false;
    if (std::fwrite(end, 1, end_length, out) != end_length) ok = false;
  };
  // A limit of zero would cut pieces of no length and never finish, so it stands for the default.
  if (limit == 0) limit = kTextLineLimit;
  while (ok && text.size() > limit) {
    // Only the first limit characters are searched, and the separator stays with the piece it
    // ends. With limit 5 at commas, ab,cdefg becomes ab, and cdefg. Without a separator the cut
    // falls at the limit, so each round removes at least one character.
    const std::size_t split = text.substr(0, limit).find_last_of(split_at_comma ? ',' : ' ');
    const std::size_t n = split == std::string_view::npos ? limit : split + 1;
    write(text.substr(0, n));
    text.remove_prefix(n);
  }
  if (ok && !text.empty()) write(text);
  return ok ? 1 : 0;
}

int write_sheet_as_text(sheet* s, const std::string& path, int mode, LoadContext& ctx) {
  return write_sheet_as_text(s, path, mode, ctx, std::time(nullptr));
}

int write_sheet_as_text(sheet* s, const std::string& path, int mode, LoadContext& ctx, std::time_t now) {
  // Tested before the file is opened, so a sheet with nothing to write does not create or empty a
  // file. Columns count from 1 here, so fewer than two entries means no data.
  if (!s || s->nrows <= 0 || s->ncolumns <= 0 || s->columns.size() < 2) return 0;
  const bool to_stdout = stricmp(path, "-") == 0;
  std::FILE* file = nullptr;
  if (!to_stdout) {
    // Binary mode keeps the "\r\n" of zks_write_line from being translated again.
    file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
  }
  int ok = write_sheet_as_text(s, file, path, mode, ctx, now);
  // Buffered data may reach the disk only at the close, so a failed close turns success into
  // failure.
  if (file && std::fclose(file) != 0) ok = 0;
  return ok;
}

int write_sheet_as_text(sheet* s, std::FILE* file, const std::string& path, int mode, LoadContext& ctx,
                        std::time_t now) {
  if (!s || s->nrows <= 0 || s->ncolumns <= 0 || s->columns.size() < 2) return 0;

  // 1. The form.
  const text_form form = form_of(mode, ctx);
  const bool split_at_comma = form.separator == ',';
  bool ok = true;
  // After the first failed line ok stays false and later calls write nothing.
  auto line_out = [&](const std::string& line) {
    if (ok) ok = zks_write_line(line, kTextLineLimit, split_at_comma, file) == 1;
  };

  // 2. The title line.
  if (form.title) line_out(title_line(path, ctx, now));

  // 3. Slot widths of the data columns.
  std::vector<column*> columns;
  std::vector<std::size_t> slots;
  for (std::size_t p = 1; p < s->columns.size(); ++p) {
    column& c = *s->columns[p];
    columns.push_back(&c);
    // The extra place holds the separator. Names are not measured, so a long one can overrun its
    // slot in the names line.
    slots.push_back(content_width(*s, c, form, ctx) + 1);
  }

  // 4. The names line.
  if (!ctx.zks_no_names_in_txt) {
    std::string line;
    // Packed forms take the bare column names, without the date and factor marks.
    if (!form.aligned) {
      for (const column* c : columns) {
        line += c->column_name.view();
        line += form.separator;
      }
      line.pop_back();
    } else {
      const bool comma = form.separator == ',';
      // e is the end of the current slot as the data lines will have it, l the first place free
      // after the last name, and p the larger of the two. When p lies past the previous slot's
      // end, an earlier name has overrun.
      std::size_t e = 0, p = 0, l = 0;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::size_t slot = slots[i];
        e += slot;
        const std::string name = decorated_name(*columns[i], ctx);
        // A slot holds its text in all places but one: the last, which takes
        // the comma, or in blank-padded lines the first.
        const std::size_t area_end = comma ? e - 1 : e;
        const std::size_t area_start = comma ? e - slot : e - slot + 1;
        std::size_t start = 0;
        // A name that is too long, or that follows an overrun, is moved as near its slot's end as
        // l allows. In blank-padded lines with two slots of 4, Weight starts at 0 and leaves l at
        // 7, so Ht starts at 7 instead of 6.
        if (e < p + slot || name.size() >= area_end - area_start) {
          start = std::max(area_end > name.size() ? area_end - name.size() : 0, l);
        } else if (name_right_aligned(*columns[i])) {
          start = area_end - name.size();
        } else {
          start = std::max(area_start, l);
        }
        put(line, start, name);
        std::size_t end = start + name.size();
        // The comma directly follows the name here, while the data lines put it in the slot's last
        // place.
        if (comma) put(line, end++, ",");
        l = end + (comma ? 0 : 1);
        p = std::max(e, l);
      }
      if (comma) {
        line.pop_back();
      } else {
        // Pads to the full width of the slots, matching the length of the data lines.
        line.resize(std::max(line.size(), e), ' ');
      }
    }
    line_out(line);
  }

  // 5. The data lines.
  for (std::int64_t r = 0; r < s->nrows && ok; ++r) {
    std::string line;
    std::size_t e = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const column& c = *columns[i];
      cell_text_out cell = data_cell(*s, c, r, form, ctx);
      if (!form.aligned) {
        line += cell.text;
        line += form.separator;
        continue;
      }
      const std::size_t slot = slots[i];
      const std::size_t start = e;
      e += slot;
      line.resize(e, ' ');
      // Keeps the text off the separator's place, and keeps the subtraction for right alignment
      // from going below the slot's start.
      if (cell.text.size() > slot - 1) cell.text.resize(slot - 1);
      const bool right = cell.number ? c.justification != 1 : c.justification == 2;
      const bool comma = form.separator == ',';
      const std::size_t area_end = comma ? e - 1 : e;
      // In a first slot of 6, a right-aligned 12 takes places 3 and 4 with the comma at 5; in
      // blank-padded lines it takes 4 and 5.
      put(line, right ? area_end - cell.text.size() : comma ? start : start + 1, cell.text);
      if (form.separator == ',') line[e - 1] = ',';
    }
    if (form.separator != ' ' && !line.empty()) line.pop_back();
    line_out(line);
  }

  // 7. Flush (the stream's owner closes it).
  if (std::fflush(file ? file : stdout) != 0) ok = false;
  return ok ? 1 : 0;
}

}  // namespace kavrel::datafiles
