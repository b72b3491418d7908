// Thread queries of the analysis.  The routines that size per-thread work by
// these queries use one slice; the OpenMP runtime's own omp_* functions are
// left to it and are never redefined here.
#pragma once

namespace kv {

inline int kv_max_threads() { return 1; }
inline int kv_thread_num() { return 1; }

// Switches nested parallelism off, once at start-up, so that threaded BLAS
// called inside a parallel loop runs on the loop's thread alone instead of
// starting threads of its own.
void start_threads();

}  // namespace kv
