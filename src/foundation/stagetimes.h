// Wall-clock seconds of the stages of a run, for the whole-fit benchmark:
// written at the end of the run to the file that the environment variable
// KAVREL_STAGE_TIMES names, and to no file otherwise.
#pragma once

namespace kv::stages {

enum Stage { setup, assembly, ordering, factorisation, inverse, scores, ai, ddf, output, other, count };

// Adds seconds to a stage (dropped while a Held is alive).
void add(Stage s, double seconds);

// The results are being written from now on: the time to the end of the run
// that no other stage takes is output, the time before it set-up.
void mark_output();

// While alive, the stages inside a block go to the block's own stage: adds
// are dropped and the block's wall time goes to `s` at its end.
class Held {
 public:
  explicit Held(Stage s);
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Stage stage_;
  double start_;
};

// At the end of the run: the stages, one "name seconds" line each, to the
// file KAVREL_STAGE_TIMES names (nothing when it is not set).
void write_if_asked();

}  // namespace kv::stages
