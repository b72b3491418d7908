// Guarded allocation and the missing-value test.
#include "datafiles/core/memory.h"

#include <bit>
#include <cstdlib>
#include <utility>

#include "datafiles/core/errors.h"
#include "datafiles/core/messages.h"

namespace kavrel::datafiles {
namespace {

void* system_zeroed(std::size_t size) { return std::calloc(1, size); }
void* system_resize(void* block, std::size_t size) { return std::realloc(block, size); }

SystemAllocator& allocator() {
  // Built on first use with the system routines, so no set-up call is needed before allocating.
  static SystemAllocator current{system_zeroed, system_resize};
  return current;
}

[[noreturn]] void refuse(AllocationError::Reason reason, const char* message) {
  // The message goes out before the throw, so it reaches the sink even when the caller swallows
  // the exception.
  myperror(message);
  throw AllocationError(reason, message);
}

}  // namespace

int zks_is_missing(double x) {
  // Written as a negated test so that NaN, which fails every comparison, counts as not missing.
  if (!(x < -1e36)) return 0;
  // Also catches negative infinity; only values between zks_missing and -1e36 go on to the byte
  // comparison.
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
  // Null routines are filled in before the exchange, so the installed pair can be called without a
  // test.
  if (!replacement.zeroed) replacement.zeroed = system_zeroed;
  if (!replacement.resize) replacement.resize = system_resize;
  return std::exchange(allocator(), replacement);
}

void check_request_size(std::size_t size) {
  // A request of exactly kMaxRequest bytes still passes.
  if (size > kMaxRequest)
    refuse(AllocationError::Reason::too_large, "Error: Data too large for this version of Kavrel!\n");
}

void* mymalloc(std::size_t size) {
  check_request_size(size);
  // A zero-byte request still gives a block that can be freed.
  void* block = allocator().zeroed(size == 0 ? 1 : size);
  if (!block) refuse(AllocationError::Reason::out_of_memory, "Error: Not enough memory to read data!\n");
  return block;
}

void* myrealloc(void* block, std::size_t size) {
  // Repeats the limit test instead of calling check_request_size because the message differs.
  if (size > kMaxRequest)
    refuse(AllocationError::Reason::too_large, "Error: Data too large for DOS version!\n");
  // Asking for one byte instead of zero keeps std::realloc from possibly freeing the block. The
  // result has its own variable, so block is still the caller's to free after a failure.
  void* resized = allocator().resize(block, size == 0 ? 1 : size);
  if (!resized) refuse(AllocationError::Reason::out_of_memory, "Error: Not enough memory to read data!\n");
  return resized;
}

}  // namespace kavrel::datafiles
