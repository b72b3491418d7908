// The load context's start values and its message and warning routes.
//
// The warnings file is opened by the first warning of a load and stays open
// until the load closes it (or the context ends), so all warnings of one
// load land in one file.  A file that cannot be opened is reported once
// through the load's messages; the load goes on without it.
#include "datafiles/core/loadcontext.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "datafiles/core/temppath.h"

namespace kavrel::datafiles {

LoadContext::LoadContext(LibraryState& state)
    : library(state), zks_warn_file(zks_get_temp_path() + "TxtToNum.ERR") {
  zks_init(*this);
}

LoadContext::~LoadContext() { close_warnings_file(); }

void LoadContext::message(std::string_view text) {
  if (messages) {
    messages(text);
  } else {
    myperror(text);
  }
}

void LoadContext::warn(std::string_view text) {
  if (warnings) {
    warnings(text);
    return;
  }
  if (!zks_warn_out && !warn_file_refused_) {
    const int fd = ::open(zks_warn_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      zks_warn_out = ::fdopen(fd, "wb");
      if (!zks_warn_out) ::close(fd);
    }
    if (!zks_warn_out) {
      warn_file_refused_ = true;
      message("Warning: the warnings file " + zks_warn_file + " cannot be written: " +
              std::strerror(errno) + "\n");
    }
  }
  if (zks_warn_out) std::fwrite(text.data(), 1, text.size(), zks_warn_out);
}

void LoadContext::close_warnings_file() {
  if (zks_warn_out) std::fclose(zks_warn_out);
  zks_warn_out = nullptr;
}

}  // namespace kavrel::datafiles
