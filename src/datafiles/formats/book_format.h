// The layout of a .dmw book file, shared by the book reader and writer:
// the magic, the record numbers, the length every known record must have,
// the packing of factor ordinals by level count and the bits of a row
// restriction.
//
// A book is the magic, a byte-order mark (16-bit 1) and a section count,
// then records to the end of the file: a 16-bit type, a 32-bit body length
// and the body.  Multi-byte fields are in the writer's byte order; the mark
// tells a reader of the other order to reverse them.  Nothing needs to run
// before; everything here is a constant or a pure function.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kavrel::datafiles::book {

inline constexpr std::array<unsigned char, 8> kMagic = {'D', 'M', 'W', 0x01, 'D', 'B', 'B', 0x00};
inline constexpr std::uint16_t kByteOrderMark = 1;
// Magic, mark and section count.
inline constexpr std::int64_t kFileHeaderSize = 12;
// Record type and length.
inline constexpr std::int64_t kRecordHeaderSize = 6;

// Record types.
enum Record : std::int16_t {
  kSectionHeader = 1,
  kSectionEnd = 2,
  kPageTable = 3,
  kPageHeader = 16,
  kPageEnd = 17,
  kColumnTable = 18,
  kSheetName = 19,
  kTableLayout = 20,
  kColumnFactor = 21,
  kMarginLabel = 22,
  kDescription = 24,
  kPointer = 26,
  kRestriction = 34,
  kColumnHeader = 64,
  kColumnEnd = 65,
  kDecimals = 66,
  kNumericValues = 81,
  kTextValues = 82,
  kFactorOrdinals = 96,
  kFactorLevelValues = 97,
  kFactorLabels = 98,
  kColumnExtra = 113,
  kValueLimits = 114,
  kFactorTextOption = 118,
  kHeadingValue = 119,
  kNotesBegin = 128,
  kNotesEnd = 129,
  kCellNote = 130,
};

// Page names and the other short texts of a page header keep this many
// characters.
inline constexpr std::size_t kPageNameWidth = 16;

// The fixed part of a page header: sheet type, column and row counts,
// missing value, sheet flag, locked, two reserved bytes and the name's
// length byte.
inline constexpr std::int64_t kPageHeaderFixed = 1 + 4 + 4 + 8 + 1 + 1 + 2 + 1;
// The fixed part of a column header: type, value count, the name's length
// byte and seven single-byte fields.
inline constexpr std::int64_t kColumnHeaderFixed = 1 + 4 + 1 + 7;

// ---- Factor ordinals (record 96) -----------------------------------------------

// How the ordinals of a factor of k levels are stored.
enum class OrdinalWidth { nibble, byte, half, word };

constexpr OrdinalWidth ordinal_width(std::int64_t levels) {
  if (levels <= 14) return OrdinalWidth::nibble;
  if (levels <= 254) return OrdinalWidth::byte;
  if (levels <= 65534) return OrdinalWidth::half;
  return OrdinalWidth::word;
}

// Bytes the n ordinals take.
constexpr std::int64_t ordinal_bytes(std::int64_t n, std::int64_t levels) {
  switch (ordinal_width(levels)) {
    case OrdinalWidth::nibble:
      return n <= 0 ? 0 : (n + 1) / 2;
    case OrdinalWidth::byte:
      return n;
    case OrdinalWidth::half:
      return 2 * n;
    case OrdinalWidth::word:
      return 4 * n;
  }
  return 0;
}

// The length record 96 has: the two counts, the representation byte and
// the ordinals.  With 4-bit ordinals the length counts one ordinal byte
// more than is written when there are no values ((n - 1) div 2 + 10,
// division truncating toward zero).
constexpr std::int64_t ordinal_record_length(std::int64_t n, std::int64_t levels) {
  if (ordinal_width(levels) == OrdinalWidth::nibble) return (n - 1) / 2 + 10;
  return 9 + ordinal_bytes(n, levels);
}

// ---- Restriction bits (record 34) ---------------------------------------------

// Bytes of the bits of `rows` rows: (rows - 1) div 8 + 1, so one for none.
constexpr std::int64_t restriction_bytes(std::int64_t rows) { return (rows - 1) / 8 + 1; }
// Row i is bit (i mod 8) of byte (i div 8), bit 0 the least significant.
constexpr std::int64_t restriction_byte(std::int64_t row) { return row / 8; }
constexpr unsigned restriction_bit(std::int64_t row) { return 1u << (row % 8); }

}  // namespace kavrel::datafiles::book
