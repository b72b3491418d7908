// Progress lines of a long pedigree stage on the screen-log stream: nothing
// while the stage is short, then a line every few seconds saying how far it
// has come, so that a pedigree of millions never leaves the screen silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kv {

class StageProgress {
 public:
  // stream: where the lines go (0: nowhere); what: the stage as the line
  // names it; total: the count it runs to (0: not known); unit: what it
  // counts.  The first
  // line comes after `first` seconds, the next ones every `every` seconds.
  StageProgress(int32_t stream, std::string what, int64_t total, std::string unit, double first = 5.0,
                double every = 10.0);
  // done of total finished; reads the clock on every 64th call only.
  void at(int64_t done) {
    if (stream_ > 0 && --countdown_ <= 0) check(done);
  }
  // Lines written so far.
  int32_t lines() const { return lines_; }

 private:
  void check(int64_t done);
  int32_t stream_;
  std::string what_, unit_;
  int64_t total_;
  double next_, every_;
  std::chrono::steady_clock::time_point start_;
  int32_t countdown_ = 64, lines_ = 0;
};

}  // namespace kv
