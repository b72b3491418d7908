// Drives the compound-document reader with fuzzed bytes: every stream of
// the directory is extracted (each either comes back with exactly its
// size or fails with a message naming the file), then the load's reader of
// type 5 chooses and reads a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "datafiles/core/errors.h"
#include "datafiles/formats/cfb.h"
#include "reader_drive.h"

namespace kavrel::datafiles::fuzz {

inline void drive_cfb(const std::uint8_t* data, std::size_t size) {
  const auto file = as_bytes(data, size);
  try {
    const CompoundFile cf(file, "fuzz.cfb");
    for (const CfbEntry& e : cf.entries()) {
      if (e.size > file.size()) continue;
      try {
        if (cf.read_stream(e).size() != e.size) throw std::logic_error("a stream came back with another size");
      } catch (const FormatError& err) {
        if (std::string(err.what()).rfind("fuzz.cfb: ", 0) != 0) throw std::logic_error("unnamed failure");
      }
    }
    cf.chain_starts();
  } catch (const FormatError& err) {
    if (std::string(err.what()).rfind("fuzz.cfb: ", 0) != 0) throw std::logic_error("unnamed failure");
  }
  drive_reader(file, "fuzz.cfb", read_compound_file_into_sheet);
}

}  // namespace kavrel::datafiles::fuzz
