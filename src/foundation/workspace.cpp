// Allocation of the run's workspace; see workspace.h.
#include "foundation/workspace.h"

#include <limits>
#include <new>

#include "foundation/largepages.h"

namespace kv::workspace {

namespace {
constexpr std::align_val_t kAlign{64};
}

bool allocate(int64_t n) {
  release();
  if (n < 1 || n > std::numeric_limits<int64_t>::max() / 16) return false;
  // Default-initialised on purpose: see the header.
  void* p = ::operator new[](static_cast<size_t>(n) * sizeof(double), kAlign, std::nothrow);
  if (p == nullptr) return false;
  // The analysis fills its regions from empty as it goes: taking the
  // pages 2 MB at a time spares a fault for every 4 KB it first writes.
  kv::advise_large_pages(p, static_cast<size_t>(n) * sizeof(double));
  aiworkspace::x = static_cast<double*>(p);
  aiworkspace::lenx = n;
  return true;
}

void release() {
  if (aiworkspace::x != nullptr) ::operator delete[](aiworkspace::x, kAlign);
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
