// Result files written whole or not at all, and private scratch folders.
#include "datafiles/core/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "datafiles/core/errors.h"

namespace kavrel::datafiles {
namespace {

// The permissions a newly created file would get: mkstemp's 0600 is for
// the temporary name only, the result file is an ordinary one.
mode_t ordinary_file_mode() {
  // The mask can only be read by setting it, hence the set and the restore; a mask of 022 gives
  // 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

AtomicOutput::AtomicOutput(std::filesystem::path target) : target_(std::move(target)) {
  std::filesystem::path folder = target_.parent_path();
  if (folder.empty()) folder = ".";
  // The temporary name sits in the target's own folder because rename cannot cross file systems:
  // out/a.txt gives out/.a.txt.XXXXXX. mkostemp overwrites the X's in place, so it gets a
  // writable, NUL-terminated copy.
  std::string pattern = (folder / ("." + target_.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    throw OutputError(target_.string() + ": cannot be written: " + std::strerror(errno));
  }
  temporary_ = name.data();
  ::fchmod(fd, ordinary_file_mode());
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    // A constructor that throws runs no destructor, so the descriptor and the file are released
    // here, with errno saved before those calls can change it.
    const int err = errno;
    ::close(fd);
    ::unlink(temporary_.c_str());
    throw OutputError(target_.string() + ": cannot be written: " + std::strerror(err));
  }
}

AtomicOutput::~AtomicOutput() { discard(); }

void AtomicOutput::discard() {
  // The temporary name exists while file_ or finished_ is set; with both clear, as after a rename
  // or an earlier failure, this does nothing.
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
    ::unlink(temporary_.c_str());
  }
  if (finished_) {
    finished_ = false;
    ::unlink(temporary_.c_str());
  }
}

void AtomicOutput::fail(const char* what) {
  // Closing and unlinking in discard may change errno, so the cause is taken first.
  const int err = errno;
  discard();
  throw OutputError(target_.string() + ": " + what + ": " + std::strerror(err));
}

void AtomicOutput::write(const void* data, std::size_t n) {
  // The stream is null after finish or an earlier failure. No system call has failed at this
  // point, so errno is set to give fail a reason to print.
  if (!file_) {
    errno = EBADF;
    fail("cannot be written");
  }
  if (n > 0 && std::fwrite(data, 1, n, file_) != n) fail("cannot be written");
}

void AtomicOutput::commit() {
  finish();
  replace();
}

void AtomicOutput::finish() {
  if (!file_) {
    errno = EBADF;
    fail("cannot be written");
  }
  if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) fail("cannot be written");
  if (std::fclose(file_) != 0) {
    // fclose gives up the stream even when it fails, so file_ is cleared; discard then finds
    // nothing to do, and the file is unlinked here.
    file_ = nullptr;
    const int err = errno;
    ::unlink(temporary_.c_str());
    errno = err;
    fail("cannot be written");
  }
  file_ = nullptr;
  finished_ = true;
}

void AtomicOutput::replace() {
  if (!finished_) {
    errno = EBADF;
    fail("cannot be written");
  }
  finished_ = false;
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary_.c_str());
    throw OutputError(target_.string() + ": cannot be replaced: " + std::strerror(err));
  }
}

WholeWrite write_whole_file(const std::filesystem::path& target, const void* data, std::size_t n) {
  std::unique_ptr<AtomicOutput> file;
  try {
    file = std::make_unique<AtomicOutput>(target);
  } catch (const OutputError&) {
    return WholeWrite::not_opened;
  }
  try {
    file->write(data, n);
    file->commit();
  } catch (const OutputError&) {
    return WholeWrite::not_written;
  }
  return WholeWrite::written;
}

PrivateTempDir::PrivateTempDir() {
  std::string base;
  // The first non-empty variable decides; if no folder can be made there, the next one is not
  // tried.
  for (const char* name : {"KAVRELTEMP", "TMP", "TEMP"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      base = value;
      break;
    }
  }
  if (base.empty()) base = "/tmp";
  std::string pattern = (std::filesystem::path(base) / "kavrel-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp makes the folder with mode 0700.
  if (!::mkdtemp(name.data()))
    throw OutputError(base + ": no temporary folder can be made there: " + std::strerror(errno));
  path_ = name.data();
}

PrivateTempDir::~PrivateTempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kavrel::datafiles
