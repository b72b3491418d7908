// Drives the Excel writer's add mode with fuzzed bytes as the existing
// workbook: a small sheet is added to the file the bytes make.  A refusal
// must leave the file byte for byte as it was and no other file beside it;
// a success must leave a compound document whose workbook stream holds the
// new sheet's entry pointing at the new sheet's BOF.  Anything else throws
// std::logic_error, which the harness lets escape so the fuzzer reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "datafiles/core/files.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/messages.h"
#include "datafiles/core/sheet.h"
#include "datafiles/formats/cfb.h"
#include "datafiles/formats/xls_write/xls_write.h"

namespace kavrel::datafiles::fuzz {

inline std::vector<std::byte> xls_add_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s{std::istreambuf_iterator<char>(in), {}};
  const auto* b = reinterpret_cast<const std::byte*>(s.data());
  return {b, b + s.size()};
}

inline void drive_xls_add(const std::uint8_t* data, std::size_t size) {
  PrivateTempDir dir;
  const std::filesystem::path path = dir.path() / "fuzz.xls";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto* b = reinterpret_cast<const std::byte*>(data);
  const std::vector<std::byte> before(b, b + size);

  MessageSink previous = set_message_sink([](std::string_view) {});
  LibraryState state;
  LoadContext ctx(state);
  ctx.messages = [](std::string_view) {};
  ctx.warnings = [](std::string_view) {};
  zks_init(ctx);
  auto s = create_sheet(ctx);
  s->nrows = 3;
  create_row_attr(s.get());
  column* c = create_column_with_memory(ctx, s.get(), kVariateColumn, "x", 3);
  c->cells = {1.5, 2, 1e10};
  s->sheet_name = "Added";
  ctx.zks_add_to_excel = 1;
  const int r = write_sheet_as_xls(s.get(), path.string(), ctx);
  set_message_sink(std::move(previous));

  const auto files = std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
  if (files != 1) throw std::logic_error("xls add: a file was left beside the target");
  const std::vector<std::byte> after = xls_add_file_bytes(path);
  if (r == 0) {
    if (after != before) throw std::logic_error("xls add: a refused workbook was changed");
    return;
  }
  // The result: a compound document with the new sheet's entry at its BOF
  // (a target that was not a workbook at all is written as a new file).
  CompoundFile cf(after, "fuzz.xls");
  std::vector<std::byte> stream;
  for (const auto& e : cf.entries()) {
    if (e.name_is("Workbook") || e.name_is("Book")) {
      stream = cf.read_stream(e);
      break;
    }
  }
  auto u16 = [&](std::size_t at) {
    if (at + 2 > stream.size()) throw std::logic_error("xls add: a field lies past the written stream");
    return static_cast<std::uint32_t>(stream[at]) | (static_cast<std::uint32_t>(stream[at + 1]) << 8);
  };
  const std::string name = ctx.zks_excel_sheet_name.str();
  bool found = false;
  for (std::size_t at = 0; at + 4 <= stream.size();) {
    const std::uint32_t type = u16(at), len = u16(at + 2);
    if (type == 0x000A) break;
    if (type == 0x0085 && len >= 7 + name.size()) {
      const std::size_t nat = at + 4 + len - name.size();
      std::string n(name.size(), ' ');
      for (std::size_t k = 0; k < n.size(); ++k) n[k] = static_cast<char>(stream[nat + k]);
      if (n == name) {
        const std::size_t pos = u16(at + 4) | (u16(at + 6) << 16);
        if (u16(pos) != 0x0809) throw std::logic_error("xls add: the new sheet's entry misses its BOF");
        found = true;
      }
    }
    at += 4 + len;
  }
  if (!found) throw std::logic_error("xls add: the new sheet has no entry");
}

}  // namespace kavrel::datafiles::fuzz
