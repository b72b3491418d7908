// Drives the .dmw book reader and its page lister with fuzzed bytes, for
// the fuzzing harness and for the test that replays its seeds and the
// inputs it found.
//
// The first byte chooses the run: bit 0, option /o (cell notes); bit 1, the
// page request "2"; bit 2, the request "sheet" (bits 1 and 2 together: the
// listing of option /w).  The rest is the book.  The page lister runs on it
// first, then the reader.  Every read must end in a sheet, a listing or a
// failure naming the file; anything else throws std::logic_error, which the
// harness lets escape so the fuzzer reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "datafiles/core/loadcontext.h"
#include "datafiles/core/messages.h"
#include "datafiles/formats/bookread.h"

namespace kavrel::datafiles::fuzz {

inline void drive_dmw_reader(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::uint8_t switches = data[0];
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  const auto names = zks_dmw_get_pagenames(file);
  if (names) {
    for (const std::string& n : *names)
      if (n.size() > 16) throw std::logic_error("dmw page lister: a page name of more than 16 characters");
  }
  MessageSink previous = set_message_sink([](std::string_view) {});
  LibraryState state;
  LoadContext ctx(state);
  ctx.messages = [](std::string_view) {};
  ctx.warnings = [](std::string_view) {};
  ctx.zks_dms_read_tmissing = (switches & 1) ? 1 : 0;
  if ((switches & 6) == 6) {
    ctx.zks_name_dump = 1;
  } else if (switches & 2) {
    ctx.worksheet_name = "2";
  } else if (switches & 4) {
    ctx.worksheet_name = "sheet";
  }
  const std::string name = "fuzz.dmw";
  const ReadResult r = guarded_read(name, ctx, [&] { return zks_read_book(file, name, ctx); });
  set_message_sink(std::move(previous));
  const bool named_failure = r.status == ReadStatus::failed && r.message.rfind(name, 0) == 0;
  const bool sheet = r.status == ReadStatus::sheet_read && r.sheet;
  const bool listing = r.status == ReadStatus::names_listed && names && r.names == *names;
  if (!named_failure && !sheet && !listing)
    throw std::logic_error("dmw reader: neither a sheet, a listing nor a failure naming the file");
}

}  // namespace kavrel::datafiles::fuzz
