// Matrix and scalar sheets in a command script (see script.h): the
// rectangular, symmetric and diagonal matrix writers with their row
// headings (_rows_ or _trows_) and column headings (_cols_ or _tcols_), and
// the scalar writer.
//
// Each writer ends with a piece that writes the buffer out.  The only
// change to a sheet is the diagonal writer's: the sheet takes the name of
// its last column.  A refused structure (result 0) writes nothing.
#include <algorithm>
#include <string>

#include "datafiles/core/cformat.h"
#include "datafiles/core/dmx/script.h"

namespace kavrel::datafiles {
namespace {

long as_long(std::int64_t v) { return static_cast<long>(v); }

std::string read_line(const dmx_output& out, const std::string& name) {
  return out.read_print() ? c_format("\nREAD %s\n", name.c_str()) : c_format("\nREAD [print=*] %s\n", name.c_str());
}

// The options of a structure taken from its data column.  The extra is
// written translated, as every other text between quotes is.
void structure_options(const column& m, dmx_output& out) {
  if (m.decimals >= 0) out.statement(c_format("; decimals=%li", as_long(m.decimals)));
  if (!m.extra.empty()) out.statement("; extra='" + translate_out_str(m.extra.view(), 90) + "'");
  if (m.representation == kDateRepresentation) out.statement(c_format("; drep=%li", as_long(m.date_format)));
}

// The last index of the sheet's columns (the count after "Row").
std::int64_t last_position(const sheet& s) { return static_cast<std::int64_t>(s.columns.size()) - 1; }

column* first_of_type(sheet& s, std::int32_t type) {
  for (auto& c : s.columns)
    if (c->column_type == type) return c.get();
  return nullptr;
}

// The row headings: writes the vector of the first units column among
// positions 1..search (0 for all columns) and returns the text that names
// the rows in the matrix statement; `all_cells` writes the column's nvalues
// cells, else R.
std::string row_headings(sheet& s, std::int64_t R, std::int64_t search, bool all_cells, dmx_output& out) {
  const column* u = nullptr;
  for (std::size_t p = search > 0 ? 1 : 0; p < s.columns.size(); ++p) {
    if (search > 0 && static_cast<std::int64_t>(p) > search) break;
    const std::int32_t t = s.columns[p]->column_type;
    if (t == kUnitsVariateColumn || t == kUnitsTextColumn) {
      u = s.columns[p].get();
      break;
    }
  }
  if (!u) return c_format("%li", as_long(R));

  const std::int64_t n = all_cells ? u->nvalues() : std::min(R, u->nvalues());
  const std::string extra =
      u->extra.empty() ? std::string() : "; extra='" + translate_out_str(u->extra.view(), 90) + "'";
  if (u->column_type == kUnitsVariateColumn) {
    out.statement("DELETE [redefine=yes] _rows_\n");
    out.statement("VARIATE [nvalues=");
    out.statement(c_format("%li] _rows_", as_long(R)));
    out.statement(extra);
    if (u->representation == kDateRepresentation) out.statement(c_format("; drep=%li", as_long(u->date_format)));
    out.statement(read_line(out, "_rows_"));
    const bool dates = dmx_date_switch(*u);
    for (std::int64_t r = 0; r < n; ++r)
      out.data(write_out_number(dates, u->cells[static_cast<std::size_t>(r)], s.missing_value) + " ");
    out.data(":\n");
    return "!(#_rows_)";
  }
  out.statement("DELETE [redefine=yes] _trows_\n");
  out.statement("TEXT [nvalues=");
  out.statement(c_format("%li] _trows_", as_long(R)));
  out.statement(extra);
  out.statement(read_line(out, "_trows_"));
  for (std::int64_t r = 0; r < n; ++r)
    out.data("'" + translate_out_str(u->texts[static_cast<std::size_t>(r)].view(), 90) + "' ");
  out.data(":\n");
  return "!t(#_trows_)";
}

}  // namespace

int write_matrix(sheet* s, dmx_output& out) {
  // 1. Nothing to write without columns; nor without a data column when
  // the matrix has rows and columns.
  if (!s || s->columns.empty()) return 0;
  const std::string name = s->sheet_name.str();
  const std::int64_t R = s->nrows;
  const std::int64_t C = s->ncolumns - s->nrow_label_columns + 1;
  column* m = first_of_type(*s, kMatrixColumn);
  if (R != 0 && C != 0 && !m) return 0;

  // 2.-3. The empty matrix.
  out.statement(c_format("DELETE [redefine=yes] %s\n", name.c_str()));
  if (R == 0 || C == 0) {
    out.statement(c_format("MATRIX %s\n", name.c_str()), true);
    return 1;
  }

  // 5. The column headings (levels and labels together are given by count).
  std::string columns = c_format("%li", as_long(C));
  const auto from = static_cast<std::size_t>(m->position);
  if (s->heading_kind == 1 || s->heading_kind == 2) {
    const bool numbers = s->heading_kind == 1;
    const char* v = numbers ? "_cols_" : "_tcols_";
    out.statement(c_format("DELETE [redefine=yes] %s\n", v));
    out.statement(numbers ? "VARIATE [nvalues=" : "TEXT [nvalues=");
    out.statement(out.read_print() ? c_format("%li] %s\nREAD %s\n", as_long(C), v, v)
                                   : c_format("%li] %s\nREAD [print=*] %s\n", as_long(C), v, v));
    for (std::size_t p = from; p < s->columns.size(); ++p) {
      const name_text& h = s->columns[p]->column_name;
      out.data(numbers ? c_format("%.40s ", h.c_str()) : "'" + translate_out_str(h.view(), 90) + "' ");
    }
    out.data(":\n");
    columns = numbers ? "!(#_cols_)" : "!t(#_tcols_)";
  }

  // 6. The row headings, among the columns that head the rows.
  const std::string rows = row_headings(*s, R, std::max<std::int64_t>(s->nrow_label_columns + 1, 1), true, out);

  // 7. The statement.
  out.statement(c_format("MATRIX [rows=%s;columns=%s] %s", rows.c_str(), columns.c_str(), name.c_str()));
  structure_options(*m, out);
  out.statement(read_line(out, name));

  // 8. The values row by row; a column whose cells have run out ends the row.
  const bool dates = dmx_date_switch(*m);
  for (std::int64_t r = 0; r < R; ++r) {
    for (std::size_t p = from; p < s->columns.size(); ++p) {
      const column& c = *s->columns[p];
      if (r >= c.nvalues() || holds_texts(c.column_type)) break;
      out.data(write_out_number(dates, c.cells[static_cast<std::size_t>(r)], s->missing_value) + " ");
    }
  }
  out.data(":\n", true);
  return 1;
}

int write_symmetricmatrix(sheet& s, dmx_output& out) {
  const std::int64_t R = s.nrows;
  const std::int64_t C = s.ncolumns - s.nrow_label_columns + 1;
  if (R < 1 || C < 1) return 0;
  column* m = first_of_type(s, kSymmetricMatrixColumn);
  if (!m) return 0;
  const std::string name = s.sheet_name.str();

  out.statement(c_format("DELETE [redefine=yes] %s\n", name.c_str()));
  const std::string rows = row_headings(s, R, 0, false, out);
  out.statement(c_format("SYMMETRICMATRIX [rows=%s] %s", rows.c_str(), name.c_str()));
  structure_options(*m, out);
  out.statement(read_line(out, name));

  // The lower triangle row by row: column j holds the elements of rows
  // j, j+1, ... of matrix column j, its first cell on the diagonal.
  const bool dates = dmx_date_switch(*m);
  const auto from = static_cast<std::size_t>(m->position);
  for (std::int64_t r = 0; r < R; ++r) {
    for (std::int64_t j = 0; j <= r; ++j) {
      const std::size_t p = from + static_cast<std::size_t>(j);
      if (p >= s.columns.size()) break;
      const column& c = *s.columns[p];
      if (r - j >= c.nvalues() || holds_texts(c.column_type)) break;
      out.data(write_out_number(dates, c.cells[static_cast<std::size_t>(r - j)], s.missing_value) + " ");
    }
  }
  out.data(":\n", true);
  return 1;
}

int write_diagonalmatrix(sheet& s, dmx_output& out) {
  if (s.columns.size() < 2) return 0;
  column& d = *s.columns.back();
  const std::string name = d.column_name.str();
  s.sheet_name = name;
  const std::int64_t R = s.nrows;
  const std::int64_t C = s.ncolumns - s.nrow_label_columns + 1;
  if (R <= 0 || C <= 0) return 0;

  out.statement(c_format("DELETE [redefine=yes] %s\n", name.c_str()));
  const std::string rows = row_headings(s, R, 0, false, out);
  out.statement(c_format("DIAGONALMATRIX [rows=%s] %s", rows.c_str(), name.c_str()));
  structure_options(d, out);
  out.statement(read_line(out, name));
  const bool dates = dmx_date_switch(d);
  if (!holds_texts(d.column_type)) {
    const std::int64_t n = std::min(R, d.nvalues());
    for (std::int64_t r = 0; r < n; ++r)
      out.data(write_out_number(dates, d.cells[static_cast<std::size_t>(r)], s.missing_value) + " ");
  }
  out.data(":\n", true);
  return 1;
}

int write_scalars(sheet& s, dmx_output& out) {
  if (s.ncolumns <= 0) return 0;
  const std::int64_t last = std::min(s.ncolumns, last_position(s));
  for (std::int64_t p = 0; p <= last; ++p) {
    const column& c = *s.columns[static_cast<std::size_t>(p)];
    if (c.column_type != kScalarColumn) continue;
    const char* name = c.column_name.c_str();
    out.statement(c_format("DELETE [redefine=yes] %s\nSCALAR %s; ", name, name));
    // A scalar without a cell is written as missing.
    out.statement(write_out_number(dmx_date_switch(c), c.cells.empty() ? s.missing_value : c.cells.front(),
                                   s.missing_value));
    structure_options(c, out);
    out.data("\n");
  }
  out.data("\n", true);
  return 1;
}

}  // namespace kavrel::datafiles
