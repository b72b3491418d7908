// Writing result files and keeping scratch files of the data-file library.
//
// AtomicOutput writes a result file under a temporary name in the target's
// own folder and renames it onto the target only when everything was
// written and flushed, so a failed write leaves the old target untouched and
// no temporary file behind.  PrivateTempDir is a fresh folder only this
// process can enter, removed with everything in it when done.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace kavrel::datafiles {

class AtomicOutput {
 public:
  // Creates the temporary file next to `target`; throws OutputError naming
  // the target when it cannot.
  explicit AtomicOutput(std::filesystem::path target);
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;
  // Without a commit, the temporary file is removed and the target kept.
  ~AtomicOutput();

  // Throw OutputError when the bytes cannot be written.
  void write(const void* data, std::size_t n);
  void write(std::string_view text) { write(text.data(), text.size()); }

  // Flushes the file to the disk and renames it onto the target; throws
  // OutputError (and removes the temporary file) when that fails.
  void commit();
  // commit in its two steps, for callers that tell the failures apart:
  // finish flushes and closes the temporary file, replace renames it onto
  // the target (the old target stays as it was when either fails).
  void finish();
  void replace();

  // The open temporary file, for writers that write to a stream; null once
  // finished.
  std::FILE* stream() const { return file_; }

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temporary() const { return temporary_; }

 private:
  [[noreturn]] void fail(const char* what);
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::FILE* file_ = nullptr;
  bool finished_ = false;
};

// How a write of a whole file through AtomicOutput ended: written, the
// temporary file not made, or the bytes, flush or rename failing (the
// target then as it was).
enum class WholeWrite { written, not_opened, not_written };
WholeWrite write_whole_file(const std::filesystem::path& target, const void* data, std::size_t n);

class PrivateTempDir {
 public:
  // A new folder of mode 0700 under KAVRELTEMP, TMP or TEMP (the first that
  // is set and not empty), else under /tmp.  Throws OutputError when it
  // cannot be made.
  PrivateTempDir();
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir();  // removes the folder and everything in it

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kavrel::datafiles
