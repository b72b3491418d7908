// Drives ByteReader with reads chosen by the input bytes, for the fuzzing
// harness and for the test that replays its seeds and the inputs it found.
//
// The input is read twice: as a list of operations (one byte each, some with
// an argument) and as the data the operations read.  Every operation checks
// the reader against the bytes themselves; a disagreement throws
// std::logic_error, which the harness lets escape so the fuzzer reports it.
// The list ends when the operations run out, a FormatError that ends every
// run cleanly.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include "datafiles/core/bytes.h"
#include "datafiles/core/errors.h"

namespace kavrel::datafiles::fuzz {

namespace detail {

inline void require(bool ok, const char* what) {
  if (!ok) throw std::logic_error(std::string("ByteReader: ") + what);
}

// One typed read at the data cursor, checked against the input bytes: a
// read that fits returns their value and moves on by its size; one that
// does not throws FormatError and leaves the cursor.
template <class T, class Read>
void checked_read(ByteReader& data, std::span<const std::byte> input, std::endian order, Read read) {
  const std::size_t at = data.tell();
  const bool fits = sizeof(T) <= input.size() - at;
  try {
    const T value = read();
    require(fits, "a read past the end succeeded");
    require(data.tell() == at + sizeof(T), "a read moved the cursor by the wrong amount");
    unsigned char expected[sizeof(T)];
    for (std::size_t k = 0; k < sizeof(T); ++k) {
      const std::size_t from = (order == std::endian::native) ? k : sizeof(T) - 1 - k;
      expected[k] = static_cast<unsigned char>(input[at + from]);
    }
    require(std::memcmp(&value, expected, sizeof(T)) == 0, "a read gave other bytes than the input's");
  } catch (const FormatError&) {
    require(!fits, "a read that fits failed");
    require(data.tell() == at, "a failed read moved the cursor");
  }
}

// An operation that moves the data cursor by n bytes when they fit, checked
// against the input: `run` does it and returns whether its result is right.
template <class Run>
void checked_move(ByteReader& data, std::uint64_t n, Run run) {
  const std::size_t at = data.tell();
  const bool fits = n <= data.size() - at;
  try {
    const bool right = run(at);
    require(fits, "an operation past the end succeeded");
    require(data.tell() == at + n, "an operation moved the cursor by the wrong amount");
    require(right, "an operation gave other bytes than the input's");
  } catch (const FormatError&) {
    require(!fits, "an operation that fits failed");
    require(data.tell() == at, "a failed operation moved the cursor");
  }
}

}  // namespace detail

// Runs the operations of `input`; returns the number run.
inline std::size_t drive_byte_reader(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(bytes), size);
  ByteReader ops(input, std::endian::little, "operations");
  ByteReader data(input, std::endian::little, "data");
  std::size_t done = 0;
  try {
    for (;; ++done) {
      const std::endian order = data.order();
      switch (ops.u8() % 16) {
        case 0: detail::checked_read<std::uint8_t>(data, input, std::endian::native, [&] { return data.u8(); }); break;
        case 1: detail::checked_read<std::int16_t>(data, input, order, [&] { return data.i16(); }); break;
        case 2: detail::checked_read<std::uint16_t>(data, input, order, [&] { return data.u16(); }); break;
        case 3: detail::checked_read<std::int32_t>(data, input, order, [&] { return data.i32(); }); break;
        case 4: detail::checked_read<std::uint32_t>(data, input, order, [&] { return data.u32(); }); break;
        case 5: detail::checked_read<std::int64_t>(data, input, order, [&] { return data.i64(); }); break;
        case 6: detail::checked_read<float>(data, input, order, [&] { return data.f32(); }); break;
        case 7: detail::checked_read<double>(data, input, order, [&] { return data.f64(); }); break;
        case 8: {  // a seek near the data, at most one past its end
          const std::uint64_t to = ops.u32() % (size + 2);
          const std::size_t before = data.tell();
          try {
            data.seek(to);
            detail::require(to <= size && data.tell() == to, "a seek went elsewhere");
          } catch (const FormatError&) {
            detail::require(to > size && data.tell() == before, "a seek inside failed or moved");
          }
          break;
        }
        case 9:
          data.set_order(order == std::endian::little ? std::endian::big : std::endian::little);
          break;
        case 10: {  // a seek anywhere, far past the end included
          const auto to = static_cast<std::uint64_t>(ops.i64());
          try {
            data.seek(to);
            detail::require(to <= size, "a seek past the end succeeded");
          } catch (const FormatError&) {
            detail::require(to > size, "a seek inside failed");
          }
          break;
        }
        case 11: {  // the same field in both orders: one is the other reversed
          const std::size_t at = data.tell();
          if (input.size() - at < 8) break;
          const std::int64_t little = data.i64(std::endian::little);
          data.seek(at);
          const std::int64_t big = data.i64(std::endian::big);
          detail::require(std::bit_cast<std::uint64_t>(big) ==
                              __builtin_bswap64(std::bit_cast<std::uint64_t>(little)),
                          "the two byte orders disagree");
          break;
        }
        case 12: detail::checked_read<std::int8_t>(data, input, std::endian::native, [&] { return data.i8(); }); break;
        case 13: {  // a text field: the bytes up to the first NUL
          const std::size_t n = ops.u8() % 16;
          detail::checked_move(data, n, [&](std::size_t at) {
            const std::string text = data.text(n);
            std::size_t k = 0;
            while (k < n && input[at + k] != std::byte{0}) ++k;
            return text.size() == k && std::memcmp(text.data(), input.data() + at, k) == 0;
          });
          break;
        }
        case 14: {
          const std::size_t n = ops.u8() % 32;
          detail::checked_move(data, n, [&](std::size_t) {
            data.skip(n);
            return true;
          });
          break;
        }
        case 15: {  // a count check: the size when it fits, and the cursor stays
          const std::uint64_t count = ops.u32();
          const std::uint64_t each = ops.u8() % 16;
          const unsigned __int128 total = static_cast<unsigned __int128>(count) * each;
          const std::size_t at = data.tell();
          try {
            const std::size_t got = data.check_count(count, each, "elements");
            detail::require(total <= size - at && got == total, "a count check let too much through");
          } catch (const FormatError&) {
            detail::require(total > size - at, "a count that fits was refused");
          }
          detail::require(data.tell() == at, "a count check moved the cursor");
          break;
        }
      }
    }
  } catch (const FormatError&) {
    // The operations ran out: the end of every run.
  }
  return done;
}

}  // namespace kavrel::datafiles::fuzz
