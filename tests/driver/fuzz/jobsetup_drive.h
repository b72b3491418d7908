// Runs a job text through a job's set-up in the process, as the program
// runs a job, from its first line through the qualifiers, the data, the
// model line and the variance-structure lines to the structure tables; the
// analysis is not run.  Shared by the fuzz target of the set-up and the
// test that replays what the fuzzer found.
//
// Needs: a folder of its own as the working folder (the text is written
// there as fz.kv; the job's data files are looked up from there).  Bounds:
// a job text of at most 64 Kbyte and a workspace of at most 500 Mbyte
// (the allocator refuses more, as a machine without it would).  Leaves:
// every stream closed and the cycle's files put back, as at the end of a
// run that failed; the workspace and the pool are held for the next run.
#pragma once

#include <cstdint>
#include <fstream>
#include <span>
#include <string_view>
#include <utility>

#include "driver/jobread.h"
#include "driver/kavrel.h"
#include "foundation/blocks/all.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/linklists.h"
#include "foundation/cyclefiles.h"
#include "foundation/runstop.h"
#include "foundation/units.h"
#include "foundation/workspace.h"
#include "jobparse/gtline.h"

namespace drivertest {

inline constexpr size_t kMaxJob = size_t{64} << 10;

class CappedAllocator final : public kavrel::Allocator {
 public:
  // What the start-up asks for with -W500 (4 M nodes, 61.6 M words) fits.
  static constexpr int64_t kMaxWords = 61'600'000;
  static constexpr int64_t kMaxNodes = 4'000'000;
  bool pool(int64_t nodes) override {
    if (nodes > kMaxNodes) return false;
    return linklists::cnv.size() == nodes || linklists::cnv.grow(nodes, 0);
  }
  bool workspace(int64_t words) override {
    if (words > kMaxWords) return false;
    if (kept_.x != nullptr && kept_.words == words) {
      aiworkspace::x = std::exchange(kept_, {}).x;
      aiworkspace::lenx = words;
      return true;
    }
    drop_kept();
    return kv::workspace::allocate(words);
  }
  // The pool stays; the workspace is kept aside for the next run.
  void release() override {
    if (aiworkspace::x == nullptr) return;
    drop_kept();
    kept_ = {aiworkspace::x, aiworkspace::lenx};
    aiworkspace::x = nullptr;
    aiworkspace::lenx = 0;
  }

 private:
  // Every run's start-up asks for the same two areas, and under
  // AddressSanitizer mapping and poisoning half a gigabyte anew took most of
  // a run's time: what the last run had is handed out again.  Only at the
  // exact size, so that a reach past an area still meets the sanitizer's
  // redzone.  A kept area holds what the last run left in it, as the
  // program's uncleared workspace and pool may hold anything.
  struct Block {
    double* x = nullptr;
    int64_t words = 0;
  };
  // Frees the kept workspace through the workspace's own release.
  void drop_kept() {
    if (kept_.x == nullptr) return;
    const Block held{aiworkspace::x, aiworkspace::lenx};
    aiworkspace::x = std::exchange(kept_, {}).x;
    kv::workspace::release();
    aiworkspace::x = held.x;
    aiworkspace::lenx = held.words;
  }
  Block kept_;
};

// Set-ups that reached the analysis.
inline int analyses = 0;

inline int32_t no_analysis(kv::RealView, kv::IntView, kv::RealView, int64_t, kv::RealView, kv::IntView,
                           kv::IntView, int64_t, std::span<char>, int32_t) {
  ++analyses;
  return 0;
}

// Runs the text as the job fz.kv; false when it is too long or could not
// be written.
inline bool run_job_text(std::string_view text) {
  namespace units = kv::units;
  if (text.size() > kMaxJob) return false;
  {
    std::ofstream f("fz.kv", std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!f) return false;
  }
  // A run of its own: nothing of the last one (a later !JOB section of its
  // file, a line it had begun) is taken up.
  kv::blocks::reset_all();
  facode::job = 0;
  gtline_reset();
  static CappedAllocator capped;
  capped.release();
  kavrel::set_allocator(&capped);
  kv::jobhead::restore();
  kv::jobhead::aiwork = &no_analysis;
  kavrel::set_arguments({"-W500", "fz"});
  units::set_terminal_input("");  // a question in the job gets no reply
  try {
    kavrel::kavrel();
  } catch (const kv::RunStop&) {
  }
  // As the program ends a run.
  units::close(units::kCrash, true);
  units::close_all(false);
  units::take_write_faults();
  units::end_cycle(false);
  kv::jobhead::restore();
  return true;
}

}  // namespace drivertest
