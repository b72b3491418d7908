// Allocation of the run's workspace; see workspace.h.
#include "foundation/workspace.h"

#include <limits>
#include <new>

#include "foundation/largepages.h"

namespace kv::workspace {

namespace {
// A workspace of a few megabytes or more starts on a large-page boundary,
// so that its first pages too can be taken 2 MB at a time; a smaller one on
// a cache line.  (Every offset keeps its alignment to the cache line.)
constexpr std::align_val_t kAlign{64};
constexpr std::align_val_t kLargeAlign{size_t{2} << 20};
std::align_val_t align_taken = kAlign;
}  // namespace

bool allocate(int64_t n) {
  release();
  if (n < 1 || n > std::numeric_limits<int64_t>::max() / 16) return false;
  const size_t bytes = static_cast<size_t>(n) * sizeof(double);
  const std::align_val_t align = bytes >= kv::kLargePageMin ? kLargeAlign : kAlign;
  // Default-initialised on purpose: see the header.
  void* p = ::operator new[](bytes, align, std::nothrow);
  if (p == nullptr) return false;
  align_taken = align;
  // The analysis fills its regions from empty as it goes: taking the
  // pages 2 MB at a time spares a fault for every 4 KB it first writes.
  kv::advise_large_pages(p, bytes);
  aiworkspace::x = static_cast<double*>(p);
  aiworkspace::lenx = n;
  return true;
}

void release() {
  if (aiworkspace::x != nullptr) ::operator delete[](aiworkspace::x, align_taken);
  aiworkspace::x = nullptr;
  aiworkspace::lenx = 0;
}

RealView real_view() { return RealView(aiworkspace::x, aiworkspace::lenx, "workspace"); }

IntView int_view() {
  return IntView(reinterpret_cast<int32_t*>(aiworkspace::x), 2 * aiworkspace::lenx,
                 "workspace (int)");
}

IntView int_overlay(RealView region) {
  return IntView(reinterpret_cast<int32_t*>(region.data()), 2 * region.size(), "workspace (int)");
}

}  // namespace kv::workspace
