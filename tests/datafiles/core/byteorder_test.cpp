// Byte reversal of fields written in the other byte order.
#include "datafiles/core/byteorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kavrel::datafiles {
namespace {

// Checks in-place byte reversal against bytes written out by hand. The first test looks at raw
// memory, so its expected bytes are the same on every machine. The second goes through a template
// that lays down a field in the other byte order, reverses it and copies the result into a typed
// value to compare.
TEST(ByteOrder, LongReversesOnlyTheFirstFourBytesOfAnEightByteField) {
  unsigned char field[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  zks_rev_long(field);
  const unsigned char expected[8] = {5, 6, 7, 8, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(field, expected, 8), 0);
  // The unsigned reversal undoes the signed one: 5 6 7 8 goes back to 8 7 6 5, and bytes 4 to 7
  // stay as they were.
  zks_rev_ulong(field);
  const unsigned char back[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(field, back, 8), 0);
}

// A field as a file of the other byte order holds it: the value's bytes in
// big-endian order written by hand, turned round on a big-endian machine.
template <class T, std::size_t N>
T reversed_field(const unsigned char (&big_endian)[N], void (*reverse)(void*)) {
  // The copy at the end fills the value exactly only if the array has as many bytes as the type.
  static_assert(sizeof(T) == N);
  unsigned char field[N];
  std::copy(big_endian, big_endian + N, field);
  // On a little-endian machine 01 02 is already in the other order, and reversing it to 02 01
  // gives 258.
  if (std::endian::native == std::endian::big) std::reverse(field, field + N);
  reverse(field);
  T value;
  std::memcpy(&value, field, N);
  return value;
}

TEST(ByteOrder, ReversalsTurnOtherOrderBytesIntoTheirValues) {
  const unsigned char short_258[] = {0x01, 0x02};
  const unsigned char short_minus2[] = {0xFF, 0xFE};
  const unsigned char long_258[] = {0x00, 0x00, 0x01, 0x02};
  const unsigned char long_minus2[] = {0xFF, 0xFF, 0xFF, 0xFE};
  const unsigned char float_1_5[] = {0x3F, 0xC0, 0x00, 0x00};
  const unsigned char double_minus2_25[] = {0xC0, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

  EXPECT_EQ(reversed_field<std::int16_t>(short_258, zks_rev_short), 258);
  EXPECT_EQ(reversed_field<std::int16_t>(short_minus2, zks_rev_short), -2);
  EXPECT_EQ(reversed_field<std::uint16_t>(short_258, zks_rev_ushort), 258u);
  EXPECT_EQ(reversed_field<std::uint16_t>(short_minus2, zks_rev_ushort), 65534u);
  EXPECT_EQ(reversed_field<std::int32_t>(long_258, zks_rev_long), 258);
  EXPECT_EQ(reversed_field<std::int32_t>(long_minus2, zks_rev_long), -2);
  EXPECT_EQ(reversed_field<std::uint32_t>(long_258, zks_rev_ulong), 258u);
  EXPECT_EQ(reversed_field<float>(float_1_5, zks_rev_float), 1.5f);
  EXPECT_EQ(reversed_field<double>(double_minus2_25, zks_rev_double), -2.25);
}

}  // namespace
}  // namespace kavrel::datafiles
