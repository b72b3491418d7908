// Table sheets in a command script (see script.h): the FACTOR statements
// of the classifying factors and the TABLE statements that read the body.
//
// A table sheet holds, after "Row", its classifying factors and then its
// body columns, one per level of the last classifier (the column factor,
// which has no column of its own: its levels and labels come from the body
// columns' headings).  Tables without a factor column get a made-up
// factor, _tfc_k (one-way) or _tf1_k (two-way), numbered by the counters of
// the LibraryState.  The n-way writer makes three names of the sheet valid
// in place; nothing else of the sheet changes but what
// write_factor_levels changes.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "datafiles/core/cformat.h"
#include "datafiles/core/dmx/script.h"
#include "datafiles/core/names.h"

namespace kavrel::datafiles {
namespace {

long as_long(std::int64_t v) { return static_cast<long>(v); }

std::string read_line(const dmx_output& out, const std::string& name) {
  return out.read_print() ? c_format("\nREAD %s\n", name.c_str()) : c_format("\nREAD [print=*] %s\n", name.c_str());
}

bool is_factor_or_body(const column& c) {
  return c.column_type == kFactorColumn || c.column_type == kTableColumn;
}

// The table body row by row, from the body columns given; a column whose
// cells have run out ends the row there.
void table_body(const sheet& s, const std::vector<const column*>& body, dmx_output& out) {
  if (body.empty()) return;
  const bool dates = dmx_date_switch(*body.front());
  for (std::int64_t r = 0; r < s.nrows; ++r) {
    for (const column* c : body) {
      if (r >= c->nvalues() || holds_texts(c->column_type)) break;
      out.data(write_out_number(dates, c->cells[static_cast<std::size_t>(r)], s.missing_value) + " ");
    }
  }
  out.data(":\n");
}

// The column factor of a two- or n-way table: its levels (when the
// headings give levels) and labels (when they give labels), inline or,
// beyond the threshold, in the vectors _levels_ and _labels_.
// K is the number of levels; the lists hold the headings of the body
// columns there are (K of them in a sound sheet).
void column_factor(const sheet& s, std::int64_t K, const std::vector<std::string>& levels,
                   const std::vector<std::string>& labels, bool has_levels, bool has_labels, dmx_output& out) {
  const std::int64_t V = has_levels ? K : 0;
  const std::int64_t B = has_labels ? K : 0;
  const std::int64_t T = V > 0 && B > 0 ? 57 : B > 0 ? 88 : V > 0 ? 133 : 1'000'000;

  if (K > T && V > 0) {
    out.statement("DELETE [redefine=yes] _levels_\nVARIATE [nvalues=");
    out.statement(out.read_print() ? c_format("%li] _levels_\nREAD _levels_\n", as_long(V))
                                   : c_format("%li] _levels_\nREAD [print=*] _levels_\n", as_long(V)));
    for (const std::string& l : levels) out.data(l + " ");
    out.data(":\n");
  }
  if (K > T && B > 0) {
    out.statement("DELETE [redefine=yes] _labels_\nTEXT [nvalues=");
    out.statement(out.read_print() ? c_format("%li] _labels_\nREAD _labels_\n", as_long(B))
                                   : c_format("%li] _labels_\nREAD [print=*] _labels_\n", as_long(B)));
    for (const std::string& l : labels) out.data("'" + l + "' ");
    out.data(":\n");
  }
  out.statement("FACTOR [modify=yes");
  if (V > T) {
    out.statement(";levels=!(#_levels_)");
  } else if (V <= 0) {
    out.statement(c_format(";levels=%li", as_long(K)));
  } else {
    out.statement(";levels=!(");
    for (std::size_t k = 0; k < levels.size(); ++k) out.statement(levels[k] + (k + 1 < levels.size() ? "," : ")"));
  }
  if (B > T) {
    out.statement(";labels=!t(#_labels_)");
  } else if (B > 0) {
    out.statement(";labels=!t(");
    for (std::size_t k = 0; k < labels.size(); ++k)
      out.statement("'" + labels[k] + "'" + (k + 1 < labels.size() ? "," : ")"));
  }
  out.statement(c_format("] %s\n", s.column_factor_name.c_str()));
}

// The options of a TABLE statement from its first body column; the extra
// translated, as every text between quotes is.
void table_options(const column& c, const sheet& s, bool limits, dmx_output& out) {
  if (c.decimals >= 0) out.statement(c_format("; decimals=%li", as_long(c.decimals)));
  if (!c.extra.empty()) out.statement("; extra='" + translate_out_str(c.extra.view(), 90) + "'");
  if (limits && c.min_value > s.missing_value) out.statement(c_format("; min=%.12g", c.min_value));
  if (limits && c.max_value > s.missing_value) out.statement(c_format("; max=%.12g", c.max_value));
  if (c.representation == kDateRepresentation) out.statement(c_format("; drep=%li", as_long(c.date_format)));
}

// Whether strtod reads the whole text as a number.
bool reads_as_number(const std::string& text) {
  if (text.empty()) return false;
  char* end = nullptr;
  c_strtod(text.c_str(), &end);
  return end && *end == '\0';
}

}  // namespace

int write_table(sheet& s, dmx_output& out) {
  int result = 0;
  if (s.nclassifiers == 1) {
    const auto last = std::min<std::int64_t>(s.ncolumns, static_cast<std::int64_t>(s.columns.size()) - 1);
    result = 1;
    for (std::int64_t p = 1; p <= last && result == 1; ++p)
      result = write_1d_table(s, *s.columns[static_cast<std::size_t>(p)], p == 1, out);
  } else if (s.nclassifiers == 2) {
    result = write_2d_table(s, out);
  } else {
    result = write_nway_table(s, out);
  }
  out.data("\n", true);
  return result;
}

int write_1d_table(sheet& s, column& c, bool first, dmx_output& out) {
  std::int64_t& counter = out.ctx.library.n_def_fac_oneway;

  // 1. The classifying factor, from the first column: its own FACTOR
  // statement, or a made-up factor of nrows levels.
  if (first) {
    if (c.column_type == kFactorColumn) {
      write_factor_levels(c, 0, out);
    } else {
      out.statement("FACTOR [modify=yes;");
      out.statement(c_format("levels=%li] %s%li\n", as_long(s.nrows), "_tfc_", as_long(counter)));
      ++counter;
    }
  }
  // 2.-3.
  if (c.column_type == kFactorColumn) return 1;
  if (c.column_type != kTableColumn) return 0;

  // 4. The class: the factor column, or the factor made up for the first column.
  const column* head = s.columns.size() > 1 ? s.columns[1].get() : nullptr;
  const std::string klass = head && head->column_type == kFactorColumn
                                ? head->column_name.str()
                                : c_format("%s%li", "_tfc_", as_long(counter - 1));

  // 5. The statement.
  const std::string name = c.column_name.str();
  out.statement(c_format("DELETE [redefine=yes] %s\nTABLE [", name.c_str()));
  out.statement(c_format("class=%s;margins=no] %s", klass.c_str(), name.c_str()));
  if (c.decimals >= 0) out.statement(c_format(" ; decimals=%li", as_long(c.decimals)));
  if (!c.extra.empty()) out.statement("; extra='" + translate_out_str(c.extra.view(), 90) + "'");
  if (c.representation == kDateRepresentation) out.statement(c_format("; drep=%li", as_long(c.date_format)));
  out.statement(read_line(out, name));

  // 6. Its values.
  const bool dates = dmx_date_switch(c);
  for (double v : c.cells) out.data(write_out_number(dates, v, s.missing_value) + " ");
  out.data(":\n");
  return 1;
}

int write_2d_table(sheet& s, dmx_output& out) {
  // 1. The first factor or body column.
  std::size_t at = 1;
  while (at < s.columns.size() && !is_factor_or_body(*s.columns[at])) ++at;
  if (at >= s.columns.size()) return 0;
  std::int64_t K = s.ncolumns - 1;

  // 2. The row factor, or a made-up one of nrows levels.
  std::string klass;
  std::size_t first_body = at;
  column& found = *s.columns[at];
  if (found.column_type == kFactorColumn) {
    if (found.modified) write_factor_levels(found, 0, out);
    first_body = at + 1;
    klass = found.column_name.str();
  } else {
    std::int64_t& counter = out.ctx.library.n_def_fac_twoway;
    klass = c_format("%s%li", "_tf1_", as_long(counter));
    ++counter;
    out.statement(c_format("FACTOR [modify=yes;levels=%li] %s\n", as_long(s.nrows), klass.c_str()));
    K += 1;
  }
  std::vector<const column*> body;
  for (std::size_t p = first_body; p < s.columns.size() && static_cast<std::int64_t>(body.size()) < K; ++p)
    body.push_back(s.columns[p].get());

  // 3. The column factor from the headings of the body columns.
  const bool has_levels = s.heading_kind == 1 || s.heading_kind == 3;
  const bool has_labels = s.heading_kind == 2 || s.heading_kind == 3;
  std::vector<std::string> levels, labels;
  for (const column* c : body) {
    levels.push_back(s.heading_kind == 3 ? write_out_number(false, c->heading_value, s.missing_value)
                                         : c->column_name.str());
    const name_text& l = s.heading_kind == 3 && !c->heading_label.empty() ? c->heading_label : c->column_name;
    labels.push_back(translate_out_str(l.view(), 90));
  }
  column_factor(s, K, levels, labels, has_levels, has_labels, out);

  // 4.-5. The table.
  const std::string name = s.sheet_name.str();
  out.statement(c_format("DELETE [redefine=yes] %s\nTABLE [", name.c_str()));
  out.statement(c_format("class=%s,%s;margins=no] %s", klass.c_str(), s.column_factor_name.c_str(), name.c_str()));
  if (!body.empty()) table_options(*body.front(), s, false, out);
  out.statement(read_line(out, name));

  // 6.-7. The body.
  table_body(s, body, out);
  return 1;
}

int write_nway_table(sheet& s, dmx_output& out) {
  // 1. The first factor or body column.
  std::size_t at = 1;
  while (at < s.columns.size() && !is_factor_or_body(*s.columns[at])) ++at;
  if (at >= s.columns.size()) return 0;
  column& found = *s.columns[at];

  // 2. Three names made valid in place.
  make_valid_dromax_name(s.sheet_name, out.ctx);
  make_valid_dromax_name(found.column_name, out.ctx);
  make_valid_dromax_name(s.column_factor_name, out.ctx);

  // 3.-4. The body columns (the margin column included) and the levels of
  // the column factor.
  const std::int64_t K0 = s.ncolumns - (s.nclassifiers - 1);
  const std::int64_t K = s.has_margins ? K0 - 1 : K0;
  if (found.column_type != kFactorColumn) return 0;
  const std::string name = s.sheet_name.str();

  // 5.-6. The table's DELETE, then the classifying factors that were
  // changed; the body columns follow the last factor.
  out.statement(c_format("DELETE [redefine=yes] %s\n", name.c_str()));
  std::vector<column*> factors;
  for (std::size_t p = at; p < s.columns.size(); ++p) {
    column& c = *s.columns[p];
    if (c.column_type != kFactorColumn) continue;
    factors.push_back(&c);
    if (c.modified) write_factor_levels(c, 0, out);
  }
  std::size_t first_body = at;
  for (std::size_t p = at; p < s.columns.size(); ++p)
    if (s.columns[p]->column_type == kFactorColumn) first_body = p + 1;
  std::vector<const column*> body;
  for (std::size_t p = first_body; p < s.columns.size() && static_cast<std::int64_t>(body.size()) < K0; ++p)
    body.push_back(s.columns[p].get());

  // 7. The column factor: K levels, from the body columns before the margin.
  const bool has_levels = s.heading_kind == 1 || s.heading_kind == 3;
  const bool has_labels = s.heading_kind == 2 || s.heading_kind == 3;
  std::vector<std::string> levels, labels;
  for (std::size_t k = 0; k < body.size() && static_cast<std::int64_t>(k) < K; ++k) {
    const column* c = body[k];
    const std::string n = c->column_name.str();
    levels.push_back(s.heading_kind != 3 && reads_as_number(n)
                         ? n
                         : write_out_number(false, c->heading_value, s.missing_value));
    const name_text& l = s.heading_kind == 3 && !c->heading_label.empty() ? c->heading_label : c->column_name;
    labels.push_back(translate_out_str(l.view(), 200));
  }
  column_factor(s, K, levels, labels, has_levels, has_labels, out);

  // 8.-9. The table.
  out.statement("TABLE [class=");
  for (std::size_t k = 0; k < factors.size(); ++k)
    out.statement(k == 0 ? factors[k]->column_name.str() : c_format(",%s", factors[k]->column_name.c_str()));
  out.statement(c_format(s.has_margins ? ",%s;margins=yes] %s" : ",%s;margins=no] %s", s.column_factor_name.c_str(),
                         name.c_str()));
  if (!body.empty()) table_options(*body.front(), s, true, out);
  out.statement(read_line(out, name));

  // 10.-11. The body, margin column included.
  table_body(s, body, out);
  return 1;
}

}  // namespace kavrel::datafiles
