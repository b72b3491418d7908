// Drives the column side file with fuzzed bytes, for the fuzzing harness and
// for the test that replays its seeds and the inputs it found.
//
// The bytes are a side file.  It is applied to a fixed sheet of four
// columns (a variate, a text, a factor with labels, a variate), and read
// for its column types from a file of this process.  Afterwards the sheet
// must hold at most its four columns, numbered in order, each of a type a
// side file can give; the type array must hold one entry per line read at
// most.  Anything else throws std::logic_error, which the harness lets
// escape so the fuzzer reports it.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "datafiles/core/files.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"
#include "datafiles/core/messages.h"
#include "datafiles/core/sheet.h"
#include "datafiles/core/sidefile.h"

namespace kavrel::datafiles::fuzz {

inline void drive_side_file(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  MessageSink previous = set_message_sink([](std::string_view) {});
  LibraryState state;
  LoadContext ctx(state);
  ctx.messages = [](std::string_view) {};
  ctx.warnings = [](std::string_view) {};
  auto fail = [&](const char* what) {
    set_message_sink(std::move(previous));
    throw std::logic_error(std::string("side file: ") + what);
  };

  // The sheet: A variate, B text, C factor with labels, D variate; 3 rows.
  std::unique_ptr<sheet> s = create_sheet(ctx);
  s->missing_value = zks_missing;
  s->nrows = 3;
  create_row_attr(s.get());
  column* a = create_column_with_memory(ctx, s.get(), kVariateColumn, "A", 3);
  a->cells = {1.5, zks_missing, 3};
  column* b = create_column_with_memory(ctx, s.get(), kTextColumn, "B", 3);
  b->texts[0] = "x";
  b->texts[2] = "12";
  column* c = create_column_with_memory(ctx, s.get(), kFactorColumn, "C", 3);
  c->cells = {1, 2, 1};
  c->labels = {label_text("lo"), label_text("hi")};
  c->factor_representation = 2;
  column* d = create_column_with_memory(ctx, s.get(), kVariateColumn, "D", 3);
  d->cells = {40000, 40001, zks_missing};

  std::istringstream in(text);
  if (rename_columns(s.get(), &in, ctx) != 1) fail("refused an open file");
  if (s->ncolumns != static_cast<std::int64_t>(s->columns.size()) - 1 || s->ncolumns > 4) fail("column count");
  for (std::size_t p = 0; p < s->columns.size(); ++p) {
    const column& k = *s->columns[p];
    if (k.position != static_cast<std::int64_t>(p)) fail("positions");
    if (p > 0 && k.column_type != kVariateColumn && k.column_type != kTextColumn && k.column_type != kFactorColumn)
      fail("a column type a side file cannot give");
    if (k.column_name.size() > kNameWidth) fail("a name past 40 characters");
  }

  // The types before a read, from a file of this process.
  static const PrivateTempDir dir;
  const std::string input = (dir.path() / "fuzz.csv").string();
  std::ofstream(dir.path() / "fuzz.VAR", std::ios::binary) << text;
  zks_read_columns_types(input, ctx);
  std::size_t lines = 1;
  for (char ch : text) lines += ch == '\n';
  if (ctx.zks_column_type.size() > lines) fail("more types than lines");
  set_message_sink(std::move(previous));
}

}  // namespace kavrel::datafiles::fuzz
