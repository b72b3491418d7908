// Guarded allocation, node lists and the missing-value test.
//
// Lists of millions of nodes are built from a few large zero-filled blocks
// rather than one allocation per node, and text buffers are cut from chunks
// of at most 160,000,000 bytes.  Every block goes into the list's block list
// as soon as it is allocated, so a failure part-way frees what was built.
#include "datafiles/core/memory.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>
#include <utility>

#include "datafiles/core/errors.h"
#include "datafiles/core/messages.h"

namespace kavrel::datafiles {
namespace {

void* system_zeroed(std::size_t size) { return std::calloc(1, size); }
void* system_resize(void* block, std::size_t size) { return std::realloc(block, size); }

SystemAllocator& allocator() {
  static SystemAllocator current{system_zeroed, system_resize};
  return current;
}

[[noreturn]] void refuse(AllocationError::Reason reason, const char* message) {
  myperror(message);
  throw AllocationError(reason, message);
}

constexpr const char* kNodeBlockFailed = "Kavrel out of memory!\n";

// A zero-filled block of `count` items of `size` bytes for a node list.
void* node_block(std::int64_t count, std::size_t size) {
  void* block = allocator().zeroed(static_cast<std::size_t>(count) * size);
  if (!block) refuse(AllocationError::Reason::node_block, kNodeBlockFailed);
  return block;
}

bool numeric_kind(std::int32_t kind) {
  switch (kind) {
    case 0: case 1: case 2: case 4: case 5: case 6: case 7: case 8: case 22: case -4:
    case kLevelValueList:
      return true;
    default:
      return false;
  }
}

// Buffer width (without the NUL) of a text kind, 0 for any other kind.
std::int64_t text_width(std::int32_t kind) {
  if (kind == 3 || kind == -3) return kTextWidth;
  if (kind == kLabelList) return kLabelWidth;
  return 0;
}

// Gives the `count` nodes from `node` on their own zero-filled buffers of
// w + 1 bytes, cut from chunks that each go into the block list.
void give_buffers(cell_node* node, std::int64_t count, std::int64_t w, block_list& blocks) {
  const std::int64_t per_chunk = 160'000'000 / (w + 1) - 2;
  while (count > 0) {
    // Never more than the block still needs, plus one spare.
    const std::int64_t in_chunk = std::min(per_chunk, count + 1);
    auto* chunk = static_cast<char*>(node_block(in_chunk, static_cast<std::size_t>(w + 1)));
    blocks.add(chunk);
    const std::int64_t used = std::min(in_chunk, count);
    for (std::int64_t i = 0; i < used; ++i, node = node->next) node->text = chunk + i * (w + 1);
    count -= used;
  }
}

// Builds n linked records of type Node in blocks of at most `per_block`
// (each block one larger, as a spare), appending the blocks to `blocks`.
template <class Node, class Fill>
void build_list(std::int64_t n, std::int64_t per_block, Node*& first, Node*& last,
                block_list& blocks, Fill fill_block) {
  Node* previous = nullptr;
  for (std::int64_t remaining = n; remaining > 0;) {
    const std::int64_t count = std::min(remaining, per_block);
    auto* block = static_cast<Node*>(node_block(count + 1, sizeof(Node)));
    blocks.add(block);
    for (std::int64_t i = 0; i < count; ++i) {
      Node* node = block + i;
      node->prev = (i == 0) ? previous : node - 1;
      node->next = (i + 1 < count) ? node + 1 : nullptr;
    }
    if (previous) previous->next = block;
    if (!first) first = block;
    previous = block + (count - 1);
    fill_block(block, count);
    remaining -= count;
  }
  last = previous;
}

}  // namespace

int zks_is_missing(double x) {
  if (!(x < -1e36)) return 0;
  if (x <= zks_missing) return 1;
  // The first seven bytes in memory: the low 56 bits on a little-endian
  // machine, the high 56 on a big-endian one.
  constexpr std::uint64_t seven = (std::endian::native == std::endian::little)
                                      ? 0x00FF'FFFF'FFFF'FFFFull
                                      : 0xFFFF'FFFF'FFFF'FF00ull;
  return (std::bit_cast<std::uint64_t>(x) & seven) ==
                 (std::bit_cast<std::uint64_t>(zks_missing) & seven)
             ? 1
             : 0;
}

SystemAllocator set_system_allocator(SystemAllocator replacement) {
  if (!replacement.zeroed) replacement.zeroed = system_zeroed;
  if (!replacement.resize) replacement.resize = system_resize;
  return std::exchange(allocator(), replacement);
}

void* mymalloc(std::size_t size) {
  if (size > kMaxRequest)
    refuse(AllocationError::Reason::too_large, "Error: Data too large for this version of Kavrel!\n");
  // A zero-byte request still gives a block that can be freed.
  void* block = allocator().zeroed(size == 0 ? 1 : size);
  if (!block) refuse(AllocationError::Reason::out_of_memory, "Error: Not enough memory to read data!\n");
  return block;
}

void* myrealloc(void* block, std::size_t size) {
  if (size > kMaxRequest)
    refuse(AllocationError::Reason::too_large, "Error: Data too large for DOS version!\n");
  void* resized = allocator().resize(block, size == 0 ? 1 : size);
  if (!resized) refuse(AllocationError::Reason::out_of_memory, "Error: Not enough memory to read data!\n");
  return resized;
}

block_list::block_list(block_list&& other) noexcept : blocks_(std::move(other.blocks_)) {
  other.blocks_.clear();
}

block_list& block_list::operator=(block_list&& other) noexcept {
  if (this != &other) {
    clear();
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
  }
  return *this;
}

void block_list::add(void* block) {
  try {
    blocks_.push_back(block);
  } catch (const std::bad_alloc&) {
    std::free(block);
    refuse(AllocationError::Reason::node_block, kNodeBlockFailed);
  }
}

void block_list::clear() {
  for (void* block : blocks_) std::free(block);
  blocks_.clear();
}

std::int64_t allocate_memory(std::int32_t kind, std::int64_t n, std::int64_t /*width*/,
                             cell_node*& first, cell_node*& last, block_list& blocks) {
  first = nullptr;
  last = nullptr;
  blocks.clear();
  const bool numeric = numeric_kind(kind);
  const std::int64_t w = text_width(kind);
  if (n <= 0 || (!numeric && w == 0)) return 0;

  // Built aside, so that a failure leaves the outputs empty and frees it all.
  block_list built;
  cell_node* head = nullptr;
  cell_node* tail = nullptr;
  build_list(n, kNodesPerBlock, head, tail, built, [&](cell_node* block, std::int64_t count) {
    if (numeric) {
      for (std::int64_t i = 0; i < count; ++i) block[i].value = zks_missing;
    } else {
      give_buffers(block, count, w, built);
    }
  });
  first = head;
  last = tail;
  blocks = std::move(built);
  return blocks.count();
}

std::int64_t allocate_memory(std::int32_t kind, std::int64_t n, std::int64_t /*width*/,
                             row_attr*& first, row_attr*& last, block_list& blocks) {
  first = nullptr;
  last = nullptr;
  blocks.clear();
  if (n <= 0 || kind != kRowRecords) return 0;
  block_list built;
  row_attr* head = nullptr;
  row_attr* tail = nullptr;
  build_list(n, kRowsPerBlock, head, tail, built, [](row_attr*, std::int64_t) {});
  first = head;
  last = tail;
  blocks = std::move(built);
  return blocks.count();
}

void free_memory(column_lists& column, char which) {
  node_list* list = &column.cells;
  if (which == 'Z') {
    list = &column.values;
    column.nvalues = 0;
  } else if (which == '[') {
    list = &column.labels;
    column.nlabels = 0;
  } else {
    column.ncells = 0;
    if (column.type == 3 || column.type == -3) column.nlevels = 0;
  }
  list->blocks.clear();
  list->first = nullptr;
  list->last = nullptr;
}

}  // namespace kavrel::datafiles
