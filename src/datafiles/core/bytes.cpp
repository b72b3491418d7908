// Whole-file reads under a cap and the bounds-checked byte cursor.
#include "datafiles/core/bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "datafiles/core/byteorder.h"
#include "datafiles/core/errors.h"
#include "datafiles/core/loadcontext.h"
#include "datafiles/core/memory.h"

namespace kavrel::datafiles {
namespace {

// Closes the descriptor on every way out.
struct Descriptor {
  // A negative descriptor, from an open that failed, is never closed; any other is closed once, so
  // the struct must not be copied.
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void file_fault(const std::filesystem::path& path, const std::string& what) {
  throw FormatError(path.string() + ": " + what);
}

}  // namespace

// The type and size checks go to the open descriptor rather than the path, so they describe the
// very file that is read even if the path is replaced meanwhile. An empty file gives an empty
// vector.
std::vector<std::byte> read_whole_file(const std::filesystem::path& path, std::uint64_t cap) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) file_fault(path, std::string("cannot be opened: ") + std::strerror(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) file_fault(path, std::string("cannot be read: ") + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) file_fault(path, "is not a regular file");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > cap)
    file_fault(path, "holds " + std::to_string(size) + " bytes, more than the " + std::to_string(cap) +
                         " bytes a data file may have");

  // Read through a small buffer and appended, so that the large block is
  // written once rather than zero-filled first.
  const auto want = static_cast<std::size_t>(size);
  std::vector<std::byte> bytes;
  bytes.reserve(want);
  // The buffer holds at most 262144 bytes: a file of 600000 bytes comes in as up to 262144, 262144
  // and 75712.
  std::vector<std::byte> chunk(std::min<std::size_t>(want, std::size_t{1} << 18));
  while (bytes.size() < want) {
    // Asking for no more than is still wanted keeps a file that grows during the read within the
    // size checked against the cap.
    const ssize_t got = ::read(file.fd, chunk.data(), std::min(chunk.size(), want - bytes.size()));
    // A signal interrupted the call before any byte arrived, so it is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) file_fault(path, std::string("cannot be read: ") + std::strerror(errno));
    // This is not an error: the result is then shorter than the size first seen, and callers must
    // go by the vector's own size.
    if (got == 0) break;  // shrank while being read
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + got);
  }
  return bytes;
}

std::vector<std::byte> read_whole_file(const std::filesystem::path& path, const LoadContext& ctx) {
  return read_whole_file(path, ctx.file_size_limit);
}

// The reader only views the bytes, so the buffer must outlive it and the spans it hands out.
ByteReader::ByteReader(std::span<const std::byte> bytes, std::endian order, std::string name)
    : bytes_(bytes), order_(order), name_(name.empty() ? std::string("input") : std::move(name)) {}

void ByteReader::past_end(const std::string& item, std::uint64_t at) const {
  throw FormatError(name_ + ": " + item + " at offset " + std::to_string(at) + " runs past the end (" +
                    std::to_string(bytes_.size()) + " bytes)");
}

void ByteReader::seek(std::uint64_t offset) {
  if (offset > bytes_.size())
    throw FormatError(name_ + ": seek to offset " + std::to_string(offset) + " lies past the end (" +
                      std::to_string(bytes_.size()) + " bytes)");
  offset_ = static_cast<std::size_t>(offset);
}

// Comparing n with the bytes left, rather than offset_ + n with the size, cannot wrap for a huge
// n. The subtraction in remaining() holds because offset_ never exceeds the size.
void ByteReader::skip(std::uint64_t n) {
  if (n > remaining()) past_end("skip of " + std::to_string(n) + " bytes", offset_);
  offset_ += static_cast<std::size_t>(n);
}

std::size_t ByteReader::check_count(std::uint64_t count, std::uint64_t element_size, const char* item) {
  std::uint64_t total = 0;
  // With 10 bytes left, 3 elements of 4 bytes need 12 and are refused. The overflow test comes
  // first because a count of 2^62 with 8-byte elements would wrap to 0 and seem to fit.
  if (__builtin_mul_overflow(count, element_size, &total) || total > remaining())
    throw FormatError(name_ + ": " + item + ": " + std::to_string(count) + " elements of " +
                      std::to_string(element_size) + " bytes at offset " + std::to_string(offset_) +
                      " run past the end (" + std::to_string(bytes_.size()) + " bytes)");
  check_request_size(static_cast<std::size_t>(total));
  return static_cast<std::size_t>(total);
}

std::span<const std::byte> ByteReader::span(std::size_t n, const std::string& item) {
  if (n > remaining()) past_end(item, offset_);
  const auto out = bytes_.subspan(offset_, n);
  offset_ += n;
  return out;
}

std::span<const std::byte> ByteReader::bytes(std::size_t n) {
  return span(n, "block of " + std::to_string(n) + " bytes");
}

std::string ByteReader::text(std::size_t n) {
  const auto field = span(n, "text of " + std::to_string(n) + " bytes");
  std::string out(reinterpret_cast<const char*>(field.data()), field.size());
  // Without a NUL, find returns npos, the largest size_t, and the minimum keeps the whole field.
  // The cursor moves past all n bytes either way.
  out.resize(std::min(out.size(), out.find('\0')));
  return out;
}

// The copy works at any alignment of the cursor. Bytes 01 00 read as a 16-bit integer give 1 in
// little-endian order and 256 in big-endian order, whatever the machine.
void ByteReader::take(void* out, std::size_t n, std::endian order, const char* item) {
  if (n > remaining()) past_end(item, offset_);
  std::memcpy(out, bytes_.data() + offset_, n);
  if (order != std::endian::native) reverse_bytes(out, n);
  offset_ += n;
}

// Reversing one byte changes nothing, so the order passed for 8-bit reads has no effect.
std::int8_t ByteReader::i8() {
  std::int8_t v;
  take(&v, 1, order_, "8-bit signed integer");
  return v;
}

std::uint8_t ByteReader::u8() {
  std::uint8_t v;
  take(&v, 1, order_, "8-bit integer");
  return v;
}

// The length comes from the type itself, and v is returned only after take has filled it, since a
// short buffer throws.
#define KV_TYPED_READ(name, type, item)       \
  type ByteReader::name(std::endian order) { \
    type v;                                  \
    take(&v, sizeof v, order, item);         \
    return v;                                \
  }
KV_TYPED_READ(i16, std::int16_t, "16-bit integer")
KV_TYPED_READ(u16, std::uint16_t, "16-bit unsigned integer")
KV_TYPED_READ(i32, std::int32_t, "32-bit integer")
KV_TYPED_READ(u32, std::uint32_t, "32-bit unsigned integer")
KV_TYPED_READ(i64, std::int64_t, "64-bit integer")
KV_TYPED_READ(f32, float, "single-precision real")
KV_TYPED_READ(f64, double, "double-precision real")
#undef KV_TYPED_READ

}  // namespace kavrel::datafiles
