// The column side file and the column range.
//
// A side file is plain text: a first line holding the number of columns (a
// line that does not begin with a positive number is a column line
// itself), then one line per column.  A column line is a name with marks:
// '!' factor, '#' variate, '$' text (the first found in that order counts),
// ":D" or ":d" a date; a leading '*' drops the column; an empty name keeps
// the column's own.
#include "datafiles/core/sidefile.h"

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "datafiles/core/convert.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/files.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/messages.h"
#include "datafiles/core/names.h"
#include "datafiles/core/sheetedit.h"

namespace kavrel::datafiles {
namespace {

// The leading number of a line, as atol reads it; 0 when there is none.
std::int64_t leading_number(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  std::int64_t n = 0;
  for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
    if (n > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return negative ? -1 : kAllColumns;
    n = n * 10 + (line[i] - '0');
  }
  return negative ? -n : n;
}

// Reads one line without its line end, cut to kSideFileLine characters,
// blanks reduced; false at the end of the file.
bool side_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kSideFileLine) line.resize(kSideFileLine);
  zks_strip_blanks(line);
  return true;
}

// Reads the count line, and goes back to the start when it is a column line.
void skip_count_line(std::istream& in) {
  std::string first;
  if (!side_line(in, first)) return;
  if (leading_number(first) <= 0) {
    in.clear();
    in.seekg(0);
  }
}

std::int32_t mark_of(std::string_view line) {
  if (line.find('!') != std::string_view::npos) return kFactorColumn;
  if (line.find('#') != std::string_view::npos) return kVariateColumn;
  if (line.find('$') != std::string_view::npos) return kTextColumn;
  return 0;
}

bool date_mark(std::string_view line) {
  return line.find(":D") != std::string_view::npos || line.find(":d") != std::string_view::npos;
}

// Sheets whose columns are the body of one matrix or table: the side file
// names the sheet, not its columns.
bool matrix_like(const sheet& s) {
  return s.sheet_type == kMatrixSheet || s.sheet_type == kSymmetricMatrixSheet ||
         s.sheet_type == kDiagonalMatrixSheet || (s.sheet_type == kTableSheet && s.nclassifiers > 1);
}

void retype(column& c, std::int32_t mark, LoadContext& ctx) {
  const std::int32_t t = c.column_type;
  if (mark == kFactorColumn) {
    if (t == kVariateColumn) convert_variate_to_factor(&c, true, ctx);
    if (t == kTextColumn) convert_text_to_factor(&c, true, ctx.defaults.strip_cell_blanks != 0, ctx);
  } else if (mark == kVariateColumn) {
    if (t == kTextColumn) convert_text_to_variate(&c, ctx);
    if (t == kFactorColumn) convert_factor_to_variate(&c, true);
  } else if (mark == kTextColumn) {
    if (t == kVariateColumn) convert_variate_to_text(&c);
    if (t == kFactorColumn) convert_factor_to_text(&c);
  }
}

}  // namespace

std::string replace_extension(std::string_view path, std::string_view extension) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  std::string out(path);
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) out.resize(dot);
  return out + std::string(extension);
}

void zks_read_columns_types(std::string_view input_path, LoadContext& ctx) {
  ctx.zks_column_type.clear();
  if (input_path.empty()) return;
  std::ifstream in(replace_extension(input_path, ".VAR"), std::ios::binary);
  if (!in) return;

  // 1. The count: a first line without a positive number is a column line,
  // and then at most 16000 lines are read.
  std::string line;
  std::int64_t n = 0;
  if (side_line(in, line)) n = leading_number(line);
  if (n <= 0) {
    in.clear();
    in.seekg(0);
    n = 16000;
  }

  // 2. One entry per line read; the array grows with the lines, never with
  // the count (a first line of 10^9 costs nothing until lines come).
  std::vector<std::int32_t> types;
  bool marked = false;
  while (static_cast<std::int64_t>(types.size()) < n && side_line(in, line)) {
    const std::int32_t m = line.empty() ? 0 : mark_of(line);
    marked = marked || m != 0;
    types.push_back(m);
  }
  if (marked) ctx.zks_column_type = std::move(types);
}

int rename_columns(sheet* s, std::istream* side, LoadContext& ctx) {
  if (!s || !side || !*side) return 0;
  std::istream& in = *side;
  skip_count_line(in);
  std::string line;

  if (matrix_like(*s)) {
    while (side_line(in, line)) {
      if (line.empty()) continue;
      zks_undecorate_name(line);
      if (line.empty() || line[0] == '*') break;
      name_text name(std::string_view{line});
      make_valid_dromax_name(name, ctx);
      s->sheet_name = name;
      break;
    }
    return 1;
  }

  std::size_t p = 1;  // the data column the next line is for
  while (p < s->columns.size() && side_line(in, line)) {
    if (line.empty()) continue;  // the same column takes the next line
    column& c = *s->columns[p];
    if (line[0] == '*') {
      remove_column(&c);  // the next line goes to the column after it
      continue;
    }
    retype(c, mark_of(line), ctx);
    if (date_mark(line) && !holds_texts(c.column_type)) {
      c.representation = kDateRepresentation;
      c.date_format = 2;
      // Spreadsheet days count from the spreadsheet's own base.
      c.gregorian = ctx.zks_source.empty() ? 1 : 0;
    }
    zks_undecorate_name(line);
    if (!line.empty()) {
      name_text name(std::string_view{line});
      make_valid_dromax_name(name, ctx);
      c.column_name = name;
    }
    ++p;
  }
  return 1;
}

int write_columns(const sheet* s, const std::string& path) {
  if (!s) return 0;
  std::string text;
  if (matrix_like(*s)) {
    text = "1\n" + s->sheet_name.str() + "\n";
  } else {
    text = std::to_string(s->ncolumns) + "\n";
    for (std::size_t p = 1; p < s->columns.size(); ++p) text += s->columns[p]->column_name.str() + "\n";
  }
  try {
    AtomicOutput out(path);
    out.write(text);
    out.commit();
  } catch (const Error& e) {
    myperror(std::string("Warning: the column file ") + e.what() + "\n");
    return 0;
  }
  return 1;
}

int limit_columns(sheet* s, std::int64_t first, std::int64_t last) {
  if (!s) return 0;
  if (last < first) {
    myperror("Error: First column to be kept must be <= Last column!\n");
    return 0;
  }
  const auto present = static_cast<std::int64_t>(s->columns.size()) - 1;  // "Row" not counted
  if (last <= present) {
    s->columns.resize(static_cast<std::size_t>(last + 1));
    s->ncolumns = last;
  } else if (last != kAllColumns) {
    sperrori("Note: Data contains fewer columns than the specified last column %li\n", last);
  }
  if (first > 0 && first > static_cast<std::int64_t>(s->columns.size()) - 1) {
    myperror("Error: Data contains fewer columns than first column to be kept!\n");
    return 0;
  }
  if (first <= 1) return 1;
  s->columns.erase(s->columns.begin() + 1, s->columns.begin() + first);
  s->ncolumns = s->ncolumns + 1 - first;
  s->column_cursor_index = -1;
  renumber_columns(*s);
  return 1;
}

int all_columns_numeric(const sheet* s, bool skip_first) {
  if (!s) return 0;
  for (std::size_t p = 1; p < s->columns.size(); ++p) {
    if (skip_first && p == 1) continue;
    if (s->columns[p]->column_type == kTextColumn) return 0;
  }
  return 1;
}

int convert_vector_to_matrix(sheet* s, std::string_view name) {
  if (!s || s->sheet_type != kVectorSheet || !all_columns_numeric(s, true)) return 0;
  s->heading_kind = 2;
  for (std::size_t p = 1; p < s->columns.size(); ++p) {
    column& c = *s->columns[p];
    if (p == 1 && c.column_type == kTextColumn) {
      convert_text_to_units(&c);
    } else if (c.column_type == kFactorColumn) {
      convert_factor_to_variate(&c, c.factor_representation == 1);
      c.column_type = kMatrixColumn;
    } else if (c.column_type == kVariateColumn) {
      c.column_type = kMatrixColumn;
    }
    c.calculation.reset();
  }
  s->sheet_type = kMatrixSheet;
  s->sheet_name = name.substr(0, kNameWidth);
  return 1;
}

}  // namespace kavrel::datafiles
