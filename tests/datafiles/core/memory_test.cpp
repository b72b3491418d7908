// The missing-value test, guarded allocation and the node lists.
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

TEST(MissingValue, SevenByteTestBelowTheThreshold) {
  // -1e307 with its top byte changed keeps its low 56 bits: 0xC7 still
  // leaves the value near -1.6e37 (below -1e36), 0xC0 leaves it near -3.5.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(zks_missing);
  ASSERT_EQ(bits, 0xFFAC7B1F3CAC7433ull);
  const double shares_low_bits = std::bit_cast<double>((bits & 0x00FFFFFFFFFFFFFFull) | 0xC700000000000000ull);
  const double shares_but_small = std::bit_cast<double>((bits & 0x00FFFFFFFFFFFFFFull) | 0xC000000000000000ull);
  ASSERT_LT(shares_low_bits, -1e36);
  ASSERT_GT(shares_low_bits, zks_missing);
  ASSERT_GE(shares_but_small, -1e36);

  struct Case {
    double x;
    int expected;
  };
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
    EXPECT_TRUE(e.reported());
  }
  EXPECT_EQ(messages.text(), "Error: Data too large for this version of Kavrel!\n");

  void* block = mymalloc(16);
  CapturedMessages second;
  EXPECT_THROW((void)myrealloc(block, kMaxRequest + 1), AllocationError);
  EXPECT_EQ(second.text(), "Error: Data too large for DOS version!\n");
  std::free(block);  // still ours after the refusal
}

TEST(GuardedAllocation, BlocksAreZeroFilledAndKeepTheirBytesWhenResized) {
  auto* block = static_cast<unsigned char*>(mymalloc(64));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0);
  std::memset(block, 0xAB, 64);
  block = static_cast<unsigned char*>(myrealloc(block, 4096));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0xAB);
  std::free(block);
}

// The system's allocation refused, for every request while it lives.
class FailingAllocator {
 public:
  FailingAllocator()
      : previous_(set_system_allocator({[](std::size_t) -> void* { return nullptr; },
                                        [](void*, std::size_t) -> void* { return nullptr; }})) {}
  ~FailingAllocator() { set_system_allocator(previous_); }

 private:
  SystemAllocator previous_;
};

TEST(GuardedAllocation, SystemFailureIsReportedAndThrown) {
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

    // A list whose block is refused leaves its outputs empty.
    CapturedMessages list_messages;
    node_list list;
    EXPECT_THROW(allocate_memory(3, 10, 0, list.first, list.last, list.blocks), AllocationError);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list.blocks.count(), 0);
    EXPECT_EQ(list_messages.text(), "Kavrel out of memory!\n");
  }
  std::free(block);
}

TEST(GuardedAllocation, AListRefusedPartWayFreesWhatWasBuilt) {
  // The node block is given, the chunk of text buffers refused.
  static int calls = 0;
  calls = 0;
  const SystemAllocator previous = set_system_allocator(
      {[](std::size_t size) -> void* { return ++calls == 1 ? std::calloc(1, size) : nullptr; }, nullptr});
  CapturedMessages messages;
  node_list list;
  EXPECT_THROW(allocate_memory(kLabelList, 3, 40, list.first, list.last, list.blocks), AllocationError);
  set_system_allocator(previous);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.blocks.count(), 0);
  EXPECT_EQ(messages.text(), "Kavrel out of memory!\n");
}

// Walks the list both ways and checks the links; returns the node count.
std::int64_t linked_length(const cell_node* first, const cell_node* last) {
  std::int64_t n = 0;
  const cell_node* previous = nullptr;
  for (const cell_node* node = first; node; node = node->next) {
    EXPECT_EQ(node->prev, previous);
    previous = node;
    ++n;
  }
  EXPECT_EQ(previous, last);
  return n;
}

TEST(NodeLists, NumericListsSpanBlocksAndHoldTheMissingValue) {
  node_list list;
  const std::int64_t n = kNodesPerBlock + 1;  // 6,666,665
  ASSERT_EQ(allocate_memory(4, n, 0, list.first, list.last, list.blocks), 2);
  EXPECT_EQ(list.blocks.count(), 2);
  EXPECT_EQ(linked_length(list.first, list.last), n);
  // The block boundary: node 6,666,664 of the first block and the single
  // node of the second are linked both ways.
  const cell_node* end_of_first = list.first + (kNodesPerBlock - 1);
  EXPECT_EQ(end_of_first->next, list.last);
  EXPECT_EQ(list.last->prev, end_of_first);
  EXPECT_EQ(list.last->next, nullptr);
  std::int64_t missing = 0;
  for (const cell_node* node = list.first; node; node = node->next) missing += node->value == zks_missing;
  EXPECT_EQ(missing, n);
}

TEST(NodeLists, EveryNumericKindHoldsTheMissingValue) {
  for (std::int32_t kind : {0, 1, 2, 4, 5, 6, 7, 8, 22, -4, 90}) {
    node_list list;
    ASSERT_EQ(allocate_memory(kind, 3, 0, list.first, list.last, list.blocks), 1) << kind;
    EXPECT_EQ(linked_length(list.first, list.last), 3);
    for (const cell_node* node = list.first; node; node = node->next) EXPECT_EQ(node->value, zks_missing);
  }
}

TEST(NodeLists, TextAndLabelNodesHaveTheirOwnEmptyBuffers) {
  struct Case {
    std::int32_t kind;
    std::size_t buffer;
  };
  for (const Case c : {Case{3, 91}, Case{-3, 91}, Case{91, 41}}) {
    node_list list;
    // The width argument does not change the buffer size.
    ASSERT_EQ(allocate_memory(c.kind, 5, 7, list.first, list.last, list.blocks), 2) << c.kind;  // nodes + one chunk
    ASSERT_EQ(linked_length(list.first, list.last), 5);
    const char* previous = nullptr;
    for (cell_node* node = list.first; node; node = node->next) {
      for (std::size_t k = 0; k < c.buffer; ++k) ASSERT_EQ(node->text[k], '\0');
      if (previous) {
        EXPECT_EQ(node->text - previous, static_cast<std::ptrdiff_t>(c.buffer));
      }
      previous = node->text;
      // The whole buffer is the node's own: a full text does not reach the next.
      std::memset(node->text, 'x', c.buffer - 1);
    }
    for (cell_node* node = list.first; node; node = node->next)
      EXPECT_EQ(std::strlen(node->text), c.buffer - 1);
  }
}

TEST(NodeLists, TextBuffersComeFromChunksOfAtMostTheLimit) {
  // 1,758,239 text buffers fill one chunk; one more text needs a second
  // chunk (of two buffers: the one needed and a spare).
  node_list list;
  const std::int64_t n = 1'758'240;
  ASSERT_EQ(allocate_memory(3, n, 90, list.first, list.last, list.blocks), 3);
  EXPECT_EQ(linked_length(list.first, list.last), n);
  // The first and the last text fill their buffers without touching another.
  std::memset(list.first->text, 'a', 90);
  std::memset(list.last->text, 'z', 90);
  EXPECT_EQ(std::strlen(list.first->text), 90u);
  EXPECT_EQ(std::strlen(list.last->text), 90u);
  EXPECT_EQ(list.first->next->text[0], '\0');
  EXPECT_EQ(list.last->prev->text[0], '\0');
}

TEST(NodeLists, RowRecordsAreZeroAndLinked) {
  row_attr* first = nullptr;
  row_attr* last = nullptr;
  block_list blocks;
  ASSERT_EQ(allocate_memory(kRowRecords, 4, 0, first, last, blocks), 1);
  int n = 0;
  const row_attr* previous = nullptr;
  for (const row_attr* row = first; row; row = row->next, ++n) {
    EXPECT_EQ(row->prev, previous);
    EXPECT_EQ(row->row_index, 0);
    EXPECT_EQ(row->row_restricted + row->row_selected + row->row_empty, 0);
    previous = row;
  }
  EXPECT_EQ(n, 4);
  EXPECT_EQ(previous, last);
}

TEST(NodeLists, NothingIsBuiltForAnEmptyCountOrAnUnknownKind) {
  struct Case {
    std::int32_t kind;
    std::int64_t n;
  };
  for (const Case c : {Case{4, 0}, Case{4, -3}, Case{3, 0}, Case{9, 5}, Case{93, 5}, Case{-1, 5},
                       Case{kRowRecords, 5}}) {
    node_list list;
    ASSERT_EQ(allocate_memory(4, 2, 0, list.first, list.last, list.blocks), 1);  // outputs start full
    EXPECT_EQ(allocate_memory(c.kind, c.n, 0, list.first, list.last, list.blocks), 0) << c.kind;
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list.blocks.count(), 0);
  }
  for (const Case c : {Case{kRowRecords, 0}, Case{4, 5}}) {
    row_attr* first = nullptr;
    row_attr* last = nullptr;
    block_list blocks;
    EXPECT_EQ(allocate_memory(c.kind, c.n, 0, first, last, blocks), 0);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(last, nullptr);
  }
}

TEST(NodeLists, FreeMemoryClearsTheListItsLetterNames) {
  // A text column (longest text 12) that also has level values and labels,
  // to see that each letter frees one list and resets its own counts.
  auto filled = [] {
    column_lists c;
    c.type = 3;
    c.ncells = 4;
    c.nlevels = 12;
    c.nvalues = 2;
    c.nlabels = 2;
    allocate_memory(3, 4, 90, c.cells.first, c.cells.last, c.cells.blocks);
    allocate_memory(kLevelValueList, 2, 0, c.values.first, c.values.last, c.values.blocks);
    allocate_memory(kLabelList, 2, 40, c.labels.first, c.labels.last, c.labels.blocks);
    return c;
  };
  struct Expect {
    char which;
    bool cells, values, labels;  // still held
    std::int64_t ncells, nlevels, nvalues, nlabels;
  };
  for (const Expect e : {Expect{'Z', true, false, true, 4, 12, 0, 2}, Expect{'[', true, true, false, 4, 12, 2, 0},
                         Expect{'A', false, true, true, 0, 0, 2, 2}, Expect{'\0', false, true, true, 0, 0, 2, 2}}) {
    column_lists c = filled();
    free_memory(c, e.which);
    EXPECT_EQ(c.cells.first != nullptr, e.cells) << e.which;
    EXPECT_EQ(c.cells.last != nullptr, e.cells);
    EXPECT_EQ(c.cells.blocks.count() != 0, e.cells);
    EXPECT_EQ(c.values.first != nullptr, e.values);
    EXPECT_EQ(c.values.blocks.count() != 0, e.values);
    EXPECT_EQ(c.labels.first != nullptr, e.labels);
    EXPECT_EQ(c.labels.blocks.count() != 0, e.labels);
    EXPECT_EQ(c.ncells, e.ncells);
    EXPECT_EQ(c.nlevels, e.nlevels);
    EXPECT_EQ(c.nvalues, e.nvalues);
    EXPECT_EQ(c.nlabels, e.nlabels);
  }
  // A factor's level count is not a text length: freeing its cells keeps it.
  column_lists factor;
  factor.type = 2;
  factor.nlevels = 3;
  factor.ncells = 5;
  allocate_memory(2, 5, 0, factor.cells.first, factor.cells.last, factor.cells.blocks);
  free_memory(factor, 'C');
  EXPECT_EQ(factor.ncells, 0);
  EXPECT_EQ(factor.nlevels, 3);
}

}  // namespace
}  // namespace kavrel::datafiles
