// Test programs run with the floating-point mode and thread set-up the
// program starts with.
#include <gtest/gtest.h>
#include <pmmintrin.h>
#include <xmmintrin.h>

#include "foundation/threads.h"

int main(int argc, char** argv) {
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
  kv::start_threads();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
