// A reader's failure whose message is the library's own text, written to
// the library's messages as it stands and carried in the result so that
// the load does not write it twice.
#pragma once

#include <string>
#include <string_view>

#include "datafiles/core/messages.h"
#include "datafiles/core/reader.h"

namespace kavrel::datafiles {

inline ReadResult reported_failure(std::string_view file_name, const std::string& text) {
  myperror(text);
  ReadResult r = ReadResult::failure(file_name, text);
  r.reported = true;
  return r;
}

}  // namespace kavrel::datafiles
