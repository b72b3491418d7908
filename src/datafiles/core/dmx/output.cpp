// The command script's output buffer, its texts and numbers, the FACTOR
// statement, and the writer of vector sheets (see script.h).
//
// A script is made of pieces handed one at a time to zks_add_to_buf; line
// breaks fall only between pieces, so where a step cuts its text into
// pieces decides the layout.  A value with its blank is one data piece; a
// separator named apart from what it separates is a piece of its own.
// Changes to a sheet: a factor's level-value and label lists brought to
// nlevels entries, and "<Null>" for empty labels of a long-form factor.
#include <algorithm>
#include <cstdio>
#include <string>

#include "datafiles/core/cformat.h"
#include "datafiles/core/dates.h"
#include "datafiles/core/dmx/script.h"
#include "datafiles/core/memory.h"

namespace kavrel::datafiles {
namespace {

std::string read_line(const dmx_output& out, const char* name) {
  return out.read_print() ? c_format("\nREAD %s\n", name) : c_format("\nREAD [print=*] %s\n", name);
}

}  // namespace

// ---- The buffer ------------------------------------------------------------------

void dmx_output::zks_add_to_buf(std::string_view text, int kind, bool flush) {
  const auto L = static_cast<std::int64_t>(text.size());
  if (L == 0) return;
  std::int64_t a = L + 1;
  bool cont = false;

  // A break before the piece: a statement piece that would bring the line
  // to 77 characters or more goes on after a backslash; a data piece that
  // would pass 77 begins a new line.
  if (kind == kStatementPiece || lastline_len_ + L > kScriptLineLimit) {
    // The count of a line ended by an earlier piece is set right here.  The
    // character looked at is the script's last, even when a write-out by
    // size has taken it from the buffer, so that where the write-outs fall
    // never changes the text.
    if (last_char_ == '\n') lastline_len_ = 0;
    const std::size_t nl = text.find('\n');
    a = nl == std::string_view::npos ? L + 1 : static_cast<std::int64_t>(nl) + 1;
    if (lastline_len_ + a > kScriptLineLimit) {
      if (kind == kStatementPiece) {
        buf_ += "\\\n";
        cont = true;
      } else if (L > 1 && text.front() != ':') {
        buf_ += '\n';
      }
      lastline_len_ = 0;
    }
  }

  buf_.append(text);
  last_char_ = text.back();
  if (a > L) {
    lastline_len_ += L;
  } else {
    lastline_len_ = L - static_cast<std::int64_t>(text.rfind('\n')) - 1;
  }

  if (flush || (buf_len() + 100 > kScriptBufferSize && (kind == kDataPiece || cont))) write_out(flush);
}

void dmx_output::write_out(bool flush) {
  if (flush && !buf_.empty() && buf_.back() != '\n') {
    buf_ += '\n';
    last_char_ = '\n';
  }
  // The buffer is emptied before the sink runs, so that a sink that throws
  // leaves nothing to be written twice.
  std::string block;
  block.swap(buf_);
  if (flush) lastline_len_ = 0;
  if (!block.empty()) sink_(block);
}

// ---- Texts and numbers -------------------------------------------------------------

std::string translate_out_str(std::string_view text, std::int64_t n) {
  std::string out;
  if (n <= 0) return out;
  const std::size_t limit = static_cast<std::size_t>(n);
  const std::size_t m = std::min(text.size(), limit);
  for (std::size_t taken = 0; taken < m && out.size() < limit; ++taken) {
    const char c = text[taken];
    out.push_back(static_cast<signed char>(c) < 32 ? ' ' : c);
    if (c == '"' || c == '\'' || c == '\\' || c == '`') out.push_back(c);
  }
  return out;
}

std::string write_out_number(bool date_switch, double value, double missing) {
  double v = value;
  if (date_switch) zks_date_1900_to_1600(&v, missing);
  if (v <= missing) return "*";
  if (v > 9.99999e307) return "9.99999E+307";
  if (v > 1e9 || v < -1e9) return c_format("%.12e", v);
  return c_format("%.12g", v);
}

bool dmx_date_switch(const column& c) { return c.representation == kDateRepresentation && c.gregorian == 0; }

// ---- The FACTOR statement ------------------------------------------------------------

namespace {

double missing_of(const column& c) { return c.sheet ? c.sheet->missing_value : zks_missing; }

// The nvalues clause: none in a table sheet.
void nvalues_clause(const column& c, std::int64_t n, dmx_output& out) {
  if (c.sheet && c.sheet->sheet_type == kTableSheet) return;
  out.statement(c.nvalues() == 0 ? std::string(";nvalues=*") : c_format(";nvalues=%li", static_cast<long>(n)));
}

}  // namespace

void write_factor_levels(column& c, std::int64_t n, dmx_output& out) {
  const std::int64_t N = c.nlevels;
  const std::int64_t V = c.nlevel_values();
  const std::int64_t B = c.nlabels();
  const bool dates = dmx_date_switch(c);
  const double missing = missing_of(c);

  // 1. The lists are brought to nlevels entries; what is written below
  // comes from the lists as found (copied here).
  const std::vector<double> values = c.level_values;
  const std::vector<label_text> labels_found = c.labels;
  if (V > 0 && V != N) c.level_values.resize(static_cast<std::size_t>(std::max<std::int64_t>(N, 0)), zks_missing);
  if (B > 0 && B != N) c.labels.resize(static_cast<std::size_t>(std::max<std::int64_t>(N, 0)));

  // 2. Beyond the threshold the levels and labels go into vectors of their own.
  const std::int64_t T = V > 0 && B > 0 ? 57 : B > 0 ? 88 : V > 0 ? 133 : 1'000'000;

  if (N > T) {
    // 3. The long form.
    if (V > 0) {
      out.statement("DELETE [redefine=yes] _levels_\nVARIATE [nvalues=");
      out.statement(out.read_print() ? c_format("%li] _levels_\nREAD _levels_\n", static_cast<long>(V))
                                     : c_format("%li] _levels_\nREAD [print=*] _levels_\n", static_cast<long>(V)));
      for (double v : values) out.data(write_out_number(dates, v, missing) + " ");
      out.data(":\n");
    }
    if (B > 0) {
      out.statement("DELETE [redefine=yes] _labels_\nTEXT [nvalues=");
      out.statement(out.read_print() ? c_format("%li] _labels_\nREAD _labels_\n", static_cast<long>(B))
                                     : c_format("%li] _labels_\nREAD [print=*] _labels_\n", static_cast<long>(B)));
      for (std::size_t k = 0; k < labels_found.size(); ++k) {
        std::string label = labels_found[k].str();
        if (label.empty()) {
          label = "<Null>";
          if (k < c.labels.size()) c.labels[k] = label;
        }
        out.data("'" + translate_out_str(label, 90) + "' ");
      }
      out.data(":\n");
    }
    out.statement("FACTOR [modify=yes");
    nvalues_clause(c, n, out);
    if (V > T) out.statement(";levels=!(#_levels_)");
    if (B > T) out.statement(";labels=!t(#_labels_)");
  } else {
    // 4. The short form, levels and labels inline.
    out.statement("FACTOR [modify=yes");
    nvalues_clause(c, n, out);
    if (V <= 0) {
      out.statement(c_format(";levels=%li", static_cast<long>(N)));
    } else {
      out.statement(";levels=!(");
      for (std::size_t k = 0; k < values.size(); ++k)
        out.statement(write_out_number(dates, values[k], missing) + (k + 1 < values.size() ? "," : ")"));
    }
    if (B > 0) {
      out.statement(";labels=!t(");
      for (std::size_t k = 0; k < labels_found.size(); ++k)
        out.statement("'" + translate_out_str(labels_found[k].view(), 90) + "'" +
                      (k + 1 < labels_found.size() ? "," : ")"));
    }
  }

  // 5.-7. The name and the options after it.
  out.statement(c.column_name.empty() ? c_format("] F%li", static_cast<long>(c.position))
                                      : c_format("] %s", c.column_name.c_str()));
  if (c.decimals >= 0) out.statement(c_format("; decimals=%li", static_cast<long>(c.decimals)));
  if (!c.extra.empty()) out.statement("; extra='" + translate_out_str(c.extra.view(), 90) + "'");
  if (c.representation == kDateRepresentation)
    out.statement(c_format("; drep=%li", static_cast<long>(c.date_format)));
  out.statement("\n");
}

// ---- One column ----------------------------------------------------------------------

int write_column(column& c, dmx_output& out) {
  const std::int64_t n = c.nvalues();
  const char* name = c.column_name.c_str();
  const double missing = missing_of(c);
  const std::string extra = c.extra.empty() ? std::string() : "; extra='" + translate_out_str(c.extra.view(), 90) + "'";
  bool read = false;

  switch (c.column_type) {
    case kVariateColumn:
    case kUnitsVariateColumn: {
      const std::string drep =
          c.representation == kDateRepresentation ? c_format("; drep=%li", static_cast<long>(c.date_format)) : "";
      if (n == 0) {
        out.statement("VARIATE [values=*");
        out.statement(c_format("] %s", name) + extra);
        out.statement(drep + "\n");
        break;
      }
      out.statement("VARIATE [nvalues=");
      out.statement(c_format("%li] %s", static_cast<long>(n), name));
      if (c.decimals >= 0) out.statement(c_format("; decimals=%li", static_cast<long>(c.decimals)));
      out.statement(extra);
      out.statement(drep);
      out.statement(read_line(out, name));
      const bool dates = dmx_date_switch(c);
      for (double v : c.cells) out.data(write_out_number(dates, v, missing) + " ");
      out.data(":\n");
      read = true;
      break;
    }
    case kFactorColumn:
      write_factor_levels(c, n, out);
      if (n == 0) break;
      out.statement(out.read_print() ? c_format("READ %s; frepresentation=ordinal\n", name)
                                     : c_format("READ [print=*] %s; frepresentation=ordinal\n", name));
      for (double v : c.cells) {
        // An ordinal outside 1..nlevels (the missing value, and a value
        // that is not a number) is missing.
        if (!(v >= 1 && v <= static_cast<double>(c.nlevels))) {
          out.data("* ");
        } else {
          out.data(c_format("%li ", static_cast<long>(v)));
        }
      }
      out.data(":\n");
      read = true;
      break;
    case kTextColumn:
    case kUnitsTextColumn:
      if (n == 0) {
        out.statement("TEXT [values=*");
        out.statement(c_format("] %s", name) + extra + "\n");
        break;
      }
      out.statement("TEXT [nvalues=");
      out.statement(c_format("%li] %s", static_cast<long>(n), name));
      out.statement(extra);
      out.statement(read_line(out, name));
      for (const cell_text& t : c.texts) out.data("'" + translate_out_str(t.view(), 90) + "' ");
      out.data(":\n");
      read = true;
      break;
    default:
      break;
  }
  if (read && (c.column_type == kUnitsVariateColumn || c.column_type == kUnitsTextColumn))
    out.statement(c_format("UNITS %s\n", name));
  return 1;
}

// ---- Restriction and vector sheets ---------------------------------------------------

int write_restriction(const sheet& s, dmx_output& out) {
  const bool restricted = s.has_restriction != 0 && s.nrows > 0;
  if (restricted) {
    out.statement("DELETE [redefine=yes] _rest_\n");
    out.statement("READ [print=*;setnvalues=y] _rest_\n");
    for (const row_attr& r : s.rows) out.data(r.row_restricted ? "0 " : "1 ");
    out.data(":\n");
  }
  bool named = false;
  for (const auto& c : s.columns) {
    if (c->column_type == kRowColumn) continue;
    out.statement(named ? "," : "RESTRICT ");
    out.statement(c->column_name.view());
    named = true;
  }
  if (restricted && named) out.statement("; _rest_");
  out.data("\n");
  return 1;
}

int write_vector(sheet& s, dmx_output& out) {
  if (s.columns.empty()) return 0;
  const auto last = std::min<std::int64_t>(s.ncolumns, static_cast<std::int64_t>(s.columns.size()) - 1);
  for (std::size_t p = 1; p < s.columns.size(); ++p) {
    const char* name = s.columns[p]->column_name.c_str();
    out.statement(p == 1 ? c_format("DELETE [redefine=yes] %s", name) : c_format(",%s", name));
  }
  if (s.columns.size() > 1) out.data("\n");
  for (std::int64_t p = 1; p <= last; ++p) write_column(*s.columns[static_cast<std::size_t>(p)], out);
  zks_write_instat_extra(s, out);
  write_restriction(s, out);
  return 1;
}

}  // namespace kavrel::datafiles
