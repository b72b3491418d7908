// The Instat extras in a command script (see script.h): the title, the
// missing codes, texts, label sets and constants of the last Instat
// worksheet read, each group with its pointer, and the pointer X to the
// sheet's columns by their Instat column numbers.
//
// Reads the extras block of the LibraryState, written by the Instat reader
// only after a read that succeeded; counts that run past what the block
// holds are taken as empty entries.  Changes the block as later scripts
// see it: trailing blanks of the labels written are cut off in their
// slots, and constants equal to a missing code are replaced (instat_missing).
#include <algorithm>
#include <cstdio>
#include <string>

#include "datafiles/core/cformat.h"
#include "datafiles/core/dmx/script.h"
#include "datafiles/core/instat_extras.h"

namespace kavrel::datafiles {
namespace {

long as_long(std::int64_t v) { return static_cast<long>(v); }

// "POINTER <g>; !p(<g>1,<g>2,...)\n", the separators pieces of their own.
void group_pointer(char g, std::int64_t n, dmx_output& out) {
  out.statement(c_format("POINTER %c; !p(", g));
  for (std::int64_t i = 1; i <= n; ++i) {
    if (i > 1) out.statement(",");
    out.statement(c_format("%c%li", g, as_long(i)));
  }
  out.statement(")\n");
}

// "DELETE [redefine=yes] <g>,<g>1,<g>2,...\n".
void group_delete(char g, std::int64_t n, dmx_output& out) {
  out.statement(c_format("DELETE [redefine=yes] %c", g));
  for (std::int64_t i = 1; i <= n; ++i) out.statement(c_format(",%c%li", g, as_long(i)));
  out.statement("\n");
}

// Cuts the trailing blanks of a label slot (its second to eighth
// characters; the first is always kept) in place and returns the label.
std::string trimmed_label(instat_extras_block& b, std::int64_t set, std::int64_t k) {
  const std::int64_t at = b.label_offset(set, k);
  if (at < 0) return {};
  for (std::int64_t j = 7; j >= 1; --j) {
    const auto p = static_cast<std::size_t>(at + j);
    if (p >= b.label.size()) continue;
    if (b.label[p] != ' ') break;
    b.label[p] = '\0';
  }
  return b.label_at(set, k);
}

}  // namespace

void zks_write_instat_extra(const sheet& s, dmx_output& out) {
  if (!out.ctx.library.instat_extras || !out.ctx.library.instat_extras->node) return;
  instat_extras_block& b = *out.ctx.library.instat_extras;

  // 1. The title.
  out.statement("DELETE [redefine=yes] Title\nTEXT Title; '");
  out.statement(translate_out_str(b.title, 160));
  out.statement("'\n");

  // 2. The missing codes: the pointer M before its scalars.
  const std::int64_t nmv = std::min<std::int64_t>(b.nmv, 3);
  if (nmv > 0) {
    group_delete('M', nmv, out);
    group_pointer('M', nmv, out);
    for (std::int64_t i = 1; i <= nmv; ++i) {
      const auto k = static_cast<std::size_t>(i - 1);
      switch (b.opts.action[k]) {
        case 0:
          out.statement(c_format("SCALAR M%li\n", as_long(i)));
          break;
        case 1:
          out.statement(c_format("SCALAR M%li; %g\n", as_long(i), b.m[k]));
          break;
        default:
          out.statement(c_format("SCALAR M%li; %g\n", as_long(i), b.opts.replacement[k]));
          break;
      }
    }
  }

  // 3. The texts, when one of them is not empty.
  const std::int64_t ntexts = b.ap[0][0];
  const auto text_at = [&b](std::int64_t i) -> std::string {
    return i >= 1 && i <= static_cast<std::int64_t>(b.str.size()) ? b.str[static_cast<std::size_t>(i - 1)]
                                                                    : std::string();
  };
  bool any_text = false;
  for (std::int64_t i = 1; i <= ntexts; ++i) any_text = any_text || !text_at(i).empty();
  if (any_text) {
    group_delete('S', ntexts, out);
    for (std::int64_t i = 1; i <= ntexts; ++i) {
      const std::string t = text_at(i);
      if (t.empty()) {
        out.statement(c_format("TEXT S%li\n", as_long(i)));
      } else {
        out.statement(c_format("TEXT S%li; '%.80s'\n", as_long(i), translate_out_str(t, 100).c_str()));
      }
    }
    group_pointer('S', ntexts, out);
  }

  // 4. The label sets.
  const std::int64_t nsets = b.ap[1][0];
  if (nsets > 0) {
    group_delete('L', nsets, out);
    for (std::int64_t i = 1; i <= nsets; ++i) {
      const std::int64_t count =
          i <= static_cast<std::int64_t>(b.l_length.size()) ? b.l_length[static_cast<std::size_t>(i - 1)] : 0;
      if (count < 1) {
        out.statement(c_format("TEXT L%li\n", as_long(i)));
        continue;
      }
      out.statement(c_format("TEXT L%li; !t(", as_long(i)));
      for (std::int64_t k = 0; k < count; ++k) {
        if (k > 0) out.statement(",");
        out.statement("'" + translate_out_str(trimmed_label(b, i - 1, k), 16) + "'");
      }
      out.statement(")\n");
    }
    group_pointer('L', nsets, out);
  }

  // 5. The constants: only those below field 4 of their area carry a value.
  const std::int64_t ncon = b.ap[2][0];
  if (ncon > 0) {
    group_delete('K', ncon, out);
    for (std::int64_t i = 1; i <= ncon; ++i) {
      const auto k = static_cast<std::size_t>(i - 1);
      bool missing = true;
      if (k < b.con.size()) missing = instat_missing(b, b.con[k], s.missing_value) != 0;
      if (missing || i - 1 >= b.ap[2][4]) {
        out.statement(c_format("SCALAR K%li\n", as_long(i)));
      } else {
        out.statement(c_format("SCALAR K%li; %.10g\n", as_long(i), b.con[k]));
      }
    }
    group_pointer('K', ncon, out);
  }

  // 6. The pointer to the columns, by their Instat column numbers; the
  // last piece writes the buffer out.
  const auto last = std::min<std::int64_t>(s.ncolumns, static_cast<std::int64_t>(s.columns.size()) - 1);
  out.statement("DELETE [redefine=yes] X\nPOINTER [SUFFIXES=!(");
  for (std::int64_t p = 1; p <= last; ++p) {
    if (p > 1) out.statement(",");
    out.statement(c_format("%li", as_long(s.columns[static_cast<std::size_t>(p)]->source_column_number)));
  }
  out.statement(")] X; !p(");
  for (std::int64_t p = 1; p <= last; ++p) {
    if (p > 1) out.statement(",");
    out.statement(s.columns[static_cast<std::size_t>(p)]->column_name.view());
  }
  out.data(")\n", true);
}

}  // namespace kavrel::datafiles
