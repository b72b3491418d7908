// Memory of the data-file library: guarded allocation, the node lists that
// hold a sheet's cells, level values, labels and row records, and the
// numeric missing value with its test.
//
// Nothing needs to run before.  A list is built by allocate_memory into a
// block list that owns every block of it; free_memory (or the block list's
// end) releases them all at once.  Allocation past the library's limit, or
// refused by the system, writes the library's message to the message sink
// and throws AllocationError: the library never ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavrel::datafiles {

// ---- The numeric missing value -------------------------------------------

inline constexpr double zks_missing = -1e307;

// 1 when x is below -1e36 and either at or below zks_missing or equal to it
// in the first seven bytes in memory (values that went through another
// program's conversion keep those); else 0.
int zks_is_missing(double x);

// ---- Guarded allocation ---------------------------------------------------

// The largest single request mymalloc and myrealloc accept.
inline constexpr std::size_t kMaxRequest = 160'000'008;

// A zero-filled block of `size` bytes, to be released with std::free.
// Above kMaxRequest: "Error: Data too large for this version of Kavrel!";
// refused by the system: "Error: Not enough memory to read data!".
void* mymalloc(std::size_t size);

// The block resized to `size` bytes (new bytes not cleared).  Above
// kMaxRequest: "Error: Data too large for DOS version!"; refused: the
// message of mymalloc.  On a throw the old block is left as it was.
void* myrealloc(void* block, std::size_t size);

// The system's allocation routines, replaceable so that tests can make them
// fail.  `zeroed` returns `size` zero-filled bytes, `resize` works as
// std::realloc; both return null on failure.
struct SystemAllocator {
  void* (*zeroed)(std::size_t size);
  void* (*resize)(void* block, std::size_t size);
};
// Installs `allocator` (a null routine in it restores the system's) and
// returns the one it replaces.
SystemAllocator set_system_allocator(SystemAllocator allocator);

// ---- Node lists -------------------------------------------------------------

// One node of a cell, level-value or label list.  Numeric lists use
// `value`; text and label lists use `text`, the node's own buffer.  The
// list's kind tells which member is in use.  24 bytes: the block limit
// below keeps a block of nodes within kMaxRequest.
struct cell_node {
  cell_node* next;
  cell_node* prev;
  union {
    double value;
    char* text;
  };
};
static_assert(sizeof(cell_node) == 24);

// One row record of a sheet; allocate_memory only links it and leaves the
// rest zero.
struct row_attr {
  row_attr* next;
  row_attr* prev;
  std::int64_t row_index;       // 0-based
  std::int16_t row_restricted;  // excluded by the restriction
  std::int16_t row_selected;    // chosen for output by a caller
  std::int16_t row_empty;
};

// The blocks of one list (node blocks and the chunks its text buffers are
// cut from), owned: they are freed together by clear() or at the end.
class block_list {
 public:
  block_list() = default;
  block_list(const block_list&) = delete;
  block_list& operator=(const block_list&) = delete;
  block_list(block_list&& other) noexcept;
  block_list& operator=(block_list&& other) noexcept;
  ~block_list() { clear(); }

  std::int64_t count() const { return static_cast<std::int64_t>(blocks_.size()); }
  void add(void* block);  // takes ownership; a failure frees the block and throws
  void clear();

 private:
  std::vector<void*> blocks_;
};

// A list with its ends and its blocks, as a column holds each of its lists.
struct node_list {
  cell_node* first = nullptr;
  cell_node* last = nullptr;
  block_list blocks;
};

// What a column holds of its lists, and the counts free_memory resets.  The
// sheet model's column keeps one of these.
struct column_lists {
  std::int32_t type = 0;      // column type code; 3 and -3 hold texts
  std::int64_t ncells = 0;    // cells in `cells`
  std::int64_t nlevels = 0;   // factors: levels; texts: the longest text
  std::int64_t nvalues = 0;   // factors: level values in `values` (0 or nlevels)
  std::int64_t nlabels = 0;   // factors: labels in `labels` (0 or nlevels)
  node_list cells;
  node_list values;
  node_list labels;
};

// List kinds beyond the column type codes.
inline constexpr std::int32_t kLevelValueList = 90;
inline constexpr std::int32_t kLabelList = 91;
inline constexpr std::int32_t kRowRecords = 92;

// Text buffers: texts of 90 characters and labels of 40, each with its NUL.
inline constexpr std::int64_t kTextWidth = 90;
inline constexpr std::int64_t kLabelWidth = 40;
// Nodes per block (records per block for row records).
inline constexpr std::int64_t kNodesPerBlock = 6'666'664;
inline constexpr std::int64_t kRowsPerBlock = 3'999'998;

// Builds a doubly linked list of n nodes of the kind: numeric cell types
// (0, 1, 2, 4-8, 22, -4) and level values (90) hold zks_missing; text cells
// (3, -3) and labels (91) each point to their own zero-filled buffer of 91
// or 41 bytes.  `width` is not used: buffers always have those sizes.  The
// outputs are replaced (blocks they held are freed); returns the number of
// blocks.  n <= 0, or a kind not listed (row records included), gives 0 and
// empty outputs.
std::int64_t allocate_memory(std::int32_t kind, std::int64_t n, std::int64_t width,
                             cell_node*& first, cell_node*& last, block_list& blocks);
// The same for row records (kind 92, zero-filled); any other kind gives 0.
std::int64_t allocate_memory(std::int32_t kind, std::int64_t n, std::int64_t width,
                             row_attr*& first, row_attr*& last, block_list& blocks);

// Frees one list of the column: 'Z' the level values (nvalues 0), '[' the
// labels (nlabels 0), any other letter the cells (ncells 0, and nlevels 0
// for a text column).  The list's ends become null.
void free_memory(column_lists& column, char which);

}  // namespace kavrel::datafiles
