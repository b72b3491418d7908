// The data-file library's own errors.
//
// The library never ends the process.  Where a routine cannot go on (an
// allocation above the limit or refused by the system, bytes that run out
// before a record ends, a file that cannot be read or written) it throws one
// of these; the load call catches them and turns them into its status.
// Nothing needs to run before; the classes hold no state but their message.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kavrel::datafiles {

// Every failure the library throws.  `reported()` tells whether the message
// has already gone to the message sink (messages.h), so that the catcher
// does not write it twice.
class Error : public std::runtime_error {
 public:
  Error(const std::string& message, bool reported)
      : std::runtime_error(message), reported_(reported) {}
  bool reported() const { return reported_; }

 private:
  bool reported_;
};

// Memory refused: a single request above the library's limit, or the system
// allocation failed.  The message is written to the sink before the throw.
class AllocationError : public Error {
 public:
  enum class Reason {
    too_large,      // a request above the 160,000,008-byte limit
    out_of_memory,  // the system refused a guarded allocation
    node_block,     // the system refused the storage of a sheet's cells, levels or rows
  };
  AllocationError(Reason reason, const std::string& message)
      : Error(message, true), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// Bytes of an input file that do not hold what the reader expects, or a file
// that cannot be read.  Not yet written to the sink: the reader or the load
// call decides how to report it.
class FormatError : public Error {
 public:
  explicit FormatError(const std::string& message) : Error(message, false) {}
};

// A result file that could not be written.  Not yet written to the sink.
class OutputError : public Error {
 public:
  explicit OutputError(const std::string& message) : Error(message, false) {}
};

}  // namespace kavrel::datafiles
