// Reading input files of the data-file library: the whole file into memory
// under a size cap, and a bounds-checked cursor over its bytes.
//
// Every reader of the library reads through these, so none reads outside
// its buffer: a read, skip or seek past the end throws FormatError naming
// the file, the offset and the item, and leaves the cursor where it was.
// A reader about to allocate for a count it read from the file checks the
// count first (check_count), so a file cannot make it allocate more than
// the file itself could hold.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kavrel::datafiles {

struct LoadContext;

// The file's bytes.  A file larger than `cap` bytes is refused before any of
// it is read; so is a path that is not a regular file.  Failures throw
// FormatError with a message naming the file.
std::vector<std::byte> read_whole_file(const std::filesystem::path& path, std::uint64_t cap);
// The same under the load's limit (LoadContext::file_size_limit).
std::vector<std::byte> read_whole_file(const std::filesystem::path& path, const LoadContext& ctx);

class ByteReader {
 public:
  // `name` (the file's) goes into the messages; `order` is the default
  // byte order of the typed reads.
  explicit ByteReader(std::span<const std::byte> bytes, std::endian order = std::endian::little,
                      std::string name = {});

  std::endian order() const { return order_; }
  void set_order(std::endian order) { order_ = order; }

  std::size_t size() const { return bytes_.size(); }
  std::size_t tell() const { return offset_; }
  std::size_t remaining() const { return bytes_.size() - offset_; }
  // Moves to `offset`; the end itself (offset == size) is a valid place.
  void seek(std::uint64_t offset);
  // Moves on by n bytes.
  void skip(std::uint64_t n);

  // Checks, before anything is allocated for them, that `count` elements of
  // `element_size` bytes lie within the bytes left (FormatError naming the
  // item otherwise) and within one allocation of the library (the refusal
  // of mymalloc otherwise); returns their size in bytes.  Moves nothing.
  std::size_t check_count(std::uint64_t count, std::uint64_t element_size, const char* item);

  // The next n bytes as they stand.
  std::span<const std::byte> bytes(std::size_t n);
  // A text field of n bytes; the text ends at its first NUL, if any.
  std::string text(std::size_t n);

  std::int8_t i8();
  std::uint8_t u8();
  std::int16_t i16() { return i16(order_); }
  std::uint16_t u16() { return u16(order_); }
  std::int32_t i32() { return i32(order_); }
  std::uint32_t u32() { return u32(order_); }
  std::int64_t i64() { return i64(order_); }
  float f32() { return f32(order_); }
  double f64() { return f64(order_); }

  std::int16_t i16(std::endian order);
  std::uint16_t u16(std::endian order);
  std::int32_t i32(std::endian order);
  std::uint32_t u32(std::endian order);
  std::int64_t i64(std::endian order);
  float f32(std::endian order);
  double f64(std::endian order);

 private:
  // Copies n bytes at the cursor in this machine's order and moves on.
  void take(void* out, std::size_t n, std::endian order, const char* item);
  // The n bytes at the cursor, moving on; `item` names them in the message.
  std::span<const std::byte> span(std::size_t n, const std::string& item);
  [[noreturn]] void past_end(const std::string& item, std::uint64_t at) const;

  std::span<const std::byte> bytes_;
  std::size_t offset_ = 0;
  std::endian order_;
  std::string name_;
};

}  // namespace kavrel::datafiles
