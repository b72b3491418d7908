// A ceiling on every single allocation of the test program while a
// test asks for one: a request above it throws std::bad_alloc, as a
// system out of memory would.  The tests of damaged files run under a
// ceiling of 1 MB, far below what their counts and lengths ask for, to
// show that no reader allocates by what a file claims before checking it.
#pragma once

#include <cstddef>

namespace kavrel::datafiles::testing {

// The ceiling in bytes; 0 for none.
void set_allocation_ceiling(std::size_t bytes);

// Sets the ceiling while it lives.
class AllocationCeiling {
 public:
  explicit AllocationCeiling(std::size_t bytes) { set_allocation_ceiling(bytes); }
  ~AllocationCeiling() { set_allocation_ceiling(0); }
  AllocationCeiling(const AllocationCeiling&) = delete;
  AllocationCeiling& operator=(const AllocationCeiling&) = delete;
};

}  // namespace kavrel::datafiles::testing
