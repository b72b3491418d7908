// The shape every reader of the data-file library has, and what it returns.
//
// A reader takes the bytes of one input file (read whole by the load under
// its size limit, bytes.h), the file's name for its messages, and the load
// context:
//
//   ReadResult read_X(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx);
//
// It builds its sheet with create_sheet and hands it back in the result; it
// never leaves it anywhere else, so the load goes on with this reader's
// sheet or with none.  A reader that cannot go on returns a failure whose
// message names the file and what is wrong; nothing ends the process.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datafiles/core/sheet.h"

namespace kavrel::datafiles {

struct LoadContext;

enum class ReadStatus {
  sheet_read,    // `sheet` holds the new sheet
  no_data,       // the reader succeeded but found nothing to read
  failed,        // `message` names the file and what is wrong
  names_listed,  // asked to list the file's sheet or page names: `names`
};

struct ReadResult {
  ReadStatus status = ReadStatus::failed;
  std::unique_ptr<kavrel::datafiles::sheet> sheet;
  std::string message;
  bool reported = false;           // the message has already gone to the load's messages
  std::vector<std::string> names;  // in the file's order

  // The reader's sheet; a null sheet means no data.
  static ReadResult read(std::unique_ptr<kavrel::datafiles::sheet> s);
  static ReadResult nothing_to_read();
  // "file_name: what".
  static ReadResult failure(std::string_view file_name, std::string_view what);
  static ReadResult listing(std::vector<std::string> names);
};

using Reader = ReadResult (*)(std::span<const std::byte> bytes, std::string_view file_name, LoadContext& ctx);

// Runs a reader's body and turns what the library throws into a failed
// result: a format error (its message names the file; the name is put in
// front when it does not), memory refused by the library's allocation
// (already reported), and memory refused by the system for a sheet's
// storage (reported here, as the library's out-of-memory message).  While
// the body runs, the library's messages go to the load's messages.
ReadResult guarded_read(std::string_view file_name, LoadContext& ctx, const std::function<ReadResult()>& body);

}  // namespace kavrel::datafiles
