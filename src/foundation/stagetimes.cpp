// Wall-clock seconds of the stages of a run, for the whole-fit benchmark.
#include "foundation/stagetimes.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace kv::stages {

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The run starts when the program's static data are set up.
const double run_start = now();
double output_start = -1.0;
double seconds[count] = {};
int held = 0;

constexpr const char* kNames[count] = {"setup",  "assembly", "ordering", "factorisation", "inverse",
                                       "scores", "ai",       "ddf",      "output",        "other"};

}  // namespace

void add(Stage s, double t) {
  if (held == 0 && s >= 0 && s < count) seconds[s] += t;
}

void mark_output() { output_start = now(); }

Held::Held(Stage s) : stage_(s), start_(now()) { ++held; }

Held::~Held() {
  --held;
  add(stage_, now() - start_);
}

void write_if_asked() {
  const char* path = std::getenv("KAVREL_STAGE_TIMES");
  if (path == nullptr || *path == '\0') return;
  const double end = now();
  double s[count];
  for (int k = 0; k < count; ++k) s[k] = seconds[k];
  double inside = 0.0;
  for (int k = 0; k < count; ++k)
    if (k != setup && k != output) inside += s[k];
  // Output: from its mark to the end, less the stages inside it (the
  // denominator df of the Wald tables); set-up: the rest.
  if (output_start >= 0.0) s[output] += end - output_start - s[ddf];
  s[setup] = end - run_start - inside - s[output];
  if (FILE* f = std::fopen(path, "w")) {
    for (int k = 0; k < count; ++k) std::fprintf(f, "%s %.6f\n", kNames[k], s[k]);
    std::fclose(f);
  }
}

}  // namespace kv::stages
