// A whole command script (see script.h): default names, the output, the
// header comment and source title, the structure of the sheet's type, the
// pointer to all columns and the closing statement.
//
// A script written to a file goes through AtomicOutput, so that the target
// is replaced only by a complete script; a script to standard output is
// written as it comes.  Changes to the sheet: the default names given here
// stay, and the writers called change it as they say.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "datafiles/core/cformat.h"
#include "datafiles/core/dmx/script.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/files.h"
#include "datafiles/core/names.h"

namespace kavrel::datafiles {
namespace {

// The header comment.  A double quote of the path is doubled, so that the
// path cannot end the comment and put statements of its own into the script.
std::string header_comment(std::string_view path) {
  std::string p;
  for (char c : path) {
    p.push_back(c);
    if (c == '"') p.push_back(c);
  }
  return "\"Data taken from File: " + p + "\"\n\n";
}

// The closing statement.  A host program's stem of temporary files marks a
// script that the program reading it may delete; an empty stem marks none.
std::string closing(const std::string& path, const LoadContext& ctx) {
  if (ctx.library.zks_end_break) return "ENDBREAK\n\n";
  const std::string_view stem = ctx.GTEMPFILE.view();
  if (!stem.empty() && path.find(stem) != std::string::npos) return "RETURN [CLOSE=yes;DELETE=yes]\n\n";
  if (!ctx.library.zks_no_return) return "RETURN [CLOSE=yes]\n\n";
  return "\n";
}

}  // namespace

int write_sheet_to(sheet& s, const std::string& path, dmx_output& out) {
  LoadContext& ctx = out.ctx;

  // 4.-5. Header and source title.
  if (!s.source_path.empty()) out.statement(header_comment(s.source_path.view()));
  if (!ctx.zks_source.empty()) {
    out.data("DELETE [Redefine=yes] _stitle_ : TEXT _stitle_ : READ [print=*] _stitle_\n");
    out.data("'" + translate_out_str(ctx.zks_source.view(), 180) + "'");
    out.data(":\nPRINT [IPrint=*] _stitle_; Just=Left\n");
  }

  // 6. The structure.
  int result = 0;
  switch (s.sheet_type) {
    case kVectorSheet:
      result = write_vector(s, out);
      break;
    case kMatrixSheet:
      result = write_matrix(&s, out);
      break;
    case kSymmetricMatrixSheet:
      result = write_symmetricmatrix(s, out);
      break;
    case kDiagonalMatrixSheet:
      result = write_diagonalmatrix(s, out);
      break;
    case kTableSheet:
      result = write_table(s, out);
      break;
    case kScalarSheet:
      result = write_scalars(s, out);
      break;
    default:
      break;
  }

  // 7. The pointer to all columns.
  if (!ctx.pointer.empty()) {
    const char* p = ctx.pointer.c_str();
    out.statement(c_format("DELETE [redefine=yes] %s\n", p));
    out.statement(c_format("POINTER %s; !p(", p));
    for (std::size_t k = 1; k < s.columns.size(); ++k) {
      if (k > 1) out.statement(",");
      out.statement(s.columns[k]->column_name.view());
    }
    out.statement(")\n\n");
  }

  // 8. The closing statement writes everything out.
  out.statement(closing(path, ctx), true);
  return result;
}

int write_sheet(sheet* s, const std::string& path, LoadContext& ctx) {
  if (!s) return 0;

  // 2. Default names: of the columns of vectors, diagonal matrices,
  // scalars and one-way tables, else of the sheet.
  const bool by_column = s->sheet_type == kVectorSheet || s->sheet_type == kDiagonalMatrixSheet ||
                         s->sheet_type == kScalarSheet || (s->sheet_type == kTableSheet && s->nclassifiers == 1);
  if (by_column) {
    for (std::size_t k = 1; k < s->columns.size(); ++k)
      if (s->columns[k]->column_name.empty()) s->columns[k]->column_name = zks_def_column_name(0, ctx);
  } else if (s->sheet_name.empty()) {
    s->sheet_name = zks_def_column_name(0, ctx);
  }

  // 3. The output: standard output for "-", else a file replaced whole.
  if (stricmp(path, "-") == 0) {
    dmx_output out(ctx, [](std::string_view block) {
      std::fwrite(block.data(), 1, block.size(), stdout);
      std::fflush(stdout);
    });
    return write_sheet_to(*s, path, out);
  }
  if (path.empty()) return 0;
  std::unique_ptr<AtomicOutput> file;
  try {
    file = std::make_unique<AtomicOutput>(std::filesystem::path(path));
  } catch (const OutputError&) {
    return 0;
  }
  try {
    dmx_output out(ctx, [&file](std::string_view block) { file->write(block); });
    const int result = write_sheet_to(*s, path, out);
    file->commit();
    return result;
  } catch (const OutputError&) {
    // Nothing of the script is left: the temporary file goes with `file`.
    return 0;
  }
}

}  // namespace kavrel::datafiles
