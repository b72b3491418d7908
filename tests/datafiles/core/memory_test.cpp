// The missing-value test and guarded allocation.
#include "datafiles/core/memory.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "capture.h"
#include "datafiles/core/errors.h"

namespace kavrel::datafiles {
namespace {

using testing::CapturedMessages;

// Fixes which doubles count as missing and how guarded allocation behaves at its limits. A value
// is missing when it is at or below -1e307, or when it lies below -1e36 and shares the low seven
// bytes of zks_missing. mymalloc and myrealloc write a message and then throw AllocationError,
// both for a request that is too large and for a refusal by the system. CapturedMessages collects
// those messages, and FailingAllocator stands in for the system's allocator for as long as it
// lives.
TEST(MissingValue, SevenByteTestBelowTheThreshold) {
  // -1e307 with its top byte changed keeps its low 56 bits: 0xC7 still
  // leaves the value near -1.6e37 (below -1e36), 0xC0 leaves it near -3.5.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(zks_missing);
  ASSERT_EQ(bits, 0xFFAC7B1F3CAC7433ull);
  // The mask clears the top byte and the OR puts a new one in, so sign and most of the exponent
  // change while the seven bytes under test stay as they were.
  const double shares_low_bits = std::bit_cast<double>((bits & 0x00FFFFFFFFFFFFFFull) | 0xC700000000000000ull);
  const double shares_but_small = std::bit_cast<double>((bits & 0x00FFFFFFFFFFFFFFull) | 0xC000000000000000ull);
  // These checks prove that the two built values lie on the intended sides of the threshold before
  // the table relies on them.
  ASSERT_LT(shares_low_bits, -1e36);
  ASSERT_GT(shares_low_bits, zks_missing);
  ASSERT_GE(shares_but_small, -1e36);

  struct Case {
    double x;
    int expected;
  };
  // -1e37 fails on its bits and shares_but_small fails on its size, so neither condition is enough
  // alone. NaN gives 0 because an ordered comparison with NaN is false.
  const Case cases[] = {
      {-1e307, 1},
      {-1e308, 1},                                        // below the missing value
      {-std::numeric_limits<double>::infinity(), 1},
      {shares_low_bits, 1},
      {-1e30, 0},
      {-1e36, 0},                                         // at the threshold
      {-1e37, 0},                                         // below it, other bits
      {shares_but_small, 0},
      {0.0, 0},
      {1e307, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(zks_is_missing(c.x), c.expected) << c.x;
}

TEST(GuardedAllocation, LimitsAreRefusedWithTheirMessages) {
  CapturedMessages messages;
  try {
    (void)mymalloc(kMaxRequest + 1);
    FAIL() << "160,000,009 bytes were given";
  } catch (const AllocationError& e) {
    EXPECT_EQ(e.reason(), AllocationError::Reason::too_large);
    // reported() tells a caller that the message has already been written, so it need not be
    // written twice.
    EXPECT_TRUE(e.reported());
  }
  EXPECT_EQ(messages.text(), "Error: Data too large for this version of Kavrel!\n");

  void* block = mymalloc(16);
  // The second capture starts empty, so its text holds the message of myrealloc alone, which
  // differs from that of mymalloc.
  CapturedMessages second;
  EXPECT_THROW((void)myrealloc(block, kMaxRequest + 1), AllocationError);
  EXPECT_EQ(second.text(), "Error: Data too large for DOS version!\n");
  std::free(block);  // still ours after the refusal
}

TEST(GuardedAllocation, BlocksAreZeroFilledAndKeepTheirBytesWhenResized) {
  auto* block = static_cast<unsigned char*>(mymalloc(64));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0);
  std::memset(block, 0xAB, 64);
  // The result must replace the old pointer, since resizing may move the block. Only the first 64
  // bytes are compared; nothing is asked of the added ones.
  block = static_cast<unsigned char*>(myrealloc(block, 4096));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0xAB);
  std::free(block);
}

// The system's allocation refused, for every request while it lives.
class FailingAllocator {
 public:
  // set_system_allocator returns the allocator it replaces, and that is kept for the destructor to
  // put back.
  FailingAllocator()
      : previous_(set_system_allocator({[](std::size_t) -> void* { return nullptr; },
                                        [](void*, std::size_t) -> void* { return nullptr; }})) {}
  ~FailingAllocator() { set_system_allocator(previous_); }

 private:
  SystemAllocator previous_;
};

TEST(GuardedAllocation, SystemFailureIsReportedAndThrown) {
  // This block has to be obtained before the failing allocator is installed, or the test would
  // throw here.
  void* block = mymalloc(8);
  {
    FailingAllocator failing;
    CapturedMessages messages;
    try {
      (void)mymalloc(100);
      FAIL();
    } catch (const AllocationError& e) {
      EXPECT_EQ(e.reason(), AllocationError::Reason::out_of_memory);
    }
    EXPECT_THROW((void)myrealloc(block, 100), AllocationError);
    EXPECT_EQ(messages.text(),
              "Error: Not enough memory to read data!\nError: Not enough memory to read data!\n");
  }
  // The refused resize left the block valid, so it is still freed once.
  std::free(block);
}

}  // namespace
}  // namespace kavrel::datafiles
