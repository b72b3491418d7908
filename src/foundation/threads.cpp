// The thread set-up of the run: nested parallelism off.
#include "foundation/threads.h"

#include <omp.h>

namespace kv {

void start_threads() { omp_set_max_active_levels(1); }

}  // namespace kv
