/*
 * Reports progress of a long stage by elapsed steady-clock time, so changes to the system time do
 * not disturb it.
 */
#include "pedigree/progress.h"

#include <utility>

#include "foundation/ffmt.h"
#include "foundation/units.h"

kv::StageProgress::StageProgress(int32_t stream, std::string what, int64_t total, std::string unit, double first,
                                 double every)
    : stream_(stream),
      what_(std::move(what)),
      unit_(std::move(unit)),
      total_(total),
      next_(first),
      every_(every),
      start_(std::chrono::steady_clock::now()) {}

void kv::StageProgress::check(int64_t done) {
  // Reset ahead of the early return, so both paths restart the count.
  countdown_ = 64;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (s < next_) return;
  // Counted from now, not the missed due time: due at 30, every 10, checked at 47 gives 57, one
  // line instead of a burst.
  next_ = s + every_;
  ++lines_;
  const std::string of = total_ > 0 ? " of " + ffmt::I0(total_) : std::string();
  units::write_line(stream_, " " + what_ + ": " + ffmt::I0(done) + of + " " + unit_ + " after " +
                                 ffmt::I0(static_cast<int64_t>(s)) + " s");
}
