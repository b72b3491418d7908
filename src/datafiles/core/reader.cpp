// Results of readers, and the guard that turns the library's errors into
// failed results.
#include "datafiles/core/reader.h"

#include <new>
#include <stdexcept>
#include <utility>

#include "datafiles/core/errors.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/messages.h"

namespace kavrel::datafiles {
namespace {

// The library's messages routed to the load's for as long as it lives.
class LoadMessages {
 public:
  // An empty load sink leaves the current one in place, because installing it would switch the
  // library back to standard error.
  explicit LoadMessages(LoadContext& ctx) : routed_(static_cast<bool>(ctx.messages)) {
    if (routed_) previous_ = set_message_sink(ctx.messages);
  }
  // A copy would put the previous sink back twice, the second time possibly over a newer one.
  LoadMessages(const LoadMessages&) = delete;
  LoadMessages& operator=(const LoadMessages&) = delete;
  ~LoadMessages() {
    if (routed_) set_message_sink(std::move(previous_));
  }

 private:
  bool routed_;
  MessageSink previous_;
};

constexpr std::string_view kSheetStorageRefused = "Kavrel out of memory!\n";

}  // namespace

ReadResult ReadResult::read(std::unique_ptr<kavrel::datafiles::sheet> s) {
  if (!s) return nothing_to_read();
  ReadResult r;
  r.status = ReadStatus::sheet_read;
  r.sheet = std::move(s);
  return r;
}

ReadResult ReadResult::nothing_to_read() {
  ReadResult r;
  r.status = ReadStatus::no_data;
  return r;
}

ReadResult ReadResult::failure(std::string_view file_name, std::string_view what) {
  ReadResult r;
  r.status = ReadStatus::failed;
  while (!what.empty() && what.back() == '\n') what.remove_suffix(1);
  // Line ends at the tail are stripped first, so "a.dat" with "bad header\n" becomes "a.dat: bad
  // header".
  r.message = std::string(file_name) + ": " + std::string(what);
  return r;
}

ReadResult ReadResult::listing(std::vector<std::string> names) {
  ReadResult r;
  r.status = ReadStatus::names_listed;
  r.names = std::move(names);
  return r;
}

ReadResult guarded_read(std::string_view file_name, LoadContext& ctx, const std::function<ReadResult()>& body) {
  // Declared outside the try block, so the routing still holds while the handlers run and ends
  // when the function returns.
  LoadMessages route(ctx);
  try {
    return body();
  } catch (const AllocationError& e) {
    ReadResult r = ReadResult::failure(file_name, e.what());
    r.reported = true;
    return r;
  } catch (const Error& e) {
    const std::string_view what = e.what();
    ReadResult r;
    // The colon test keeps file "data" from matching a message that begins "database:". The first
    // comparison also proves that the text is at least as long as the name, without which the
    // second substr could throw.
    if (what.substr(0, file_name.size()) == file_name && what.substr(file_name.size(), 1) == ":") {
      r.message = std::string(what);
    } else {
      r = ReadResult::failure(file_name, what);
    }
    r.status = ReadStatus::failed;
    r.reported = e.reported();
    return r;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // The system refused the storage of the sheet.
  ctx.message(kSheetStorageRefused);
  // Both storage handlers fall through to here. The result names the file, which the text sent to
  // the messages does not, and is marked reported because that text has already gone out.
  ReadResult r = ReadResult::failure(file_name, "not enough memory to hold the data");
  r.reported = true;
  return r;
}

}  // namespace kavrel::datafiles
