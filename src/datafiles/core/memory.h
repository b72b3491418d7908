// Memory of the data-file library: guarded allocation of single blocks and
// the numeric missing value with its test.
//
// Nothing needs to run before.  Allocation past the library's limit, or
// refused by the system, writes the library's message to the message sink
// and throws AllocationError: the library never ends the process.  A
// sheet's cells, levels, labels and rows are vectors of the sheet model
// (sheet.h), not blocks of this allocator.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Refuses a single request above kMaxRequest as mymalloc does: its message to
// the sink and AllocationError.  Readers check a block they are about to
// read against it before allocating (ByteReader::check_count).
void check_request_size(std::size_t size);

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

}  // namespace kavrel::datafiles
