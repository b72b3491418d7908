// The MBF matching stand-ins refuse: nothing matched, status 1, the message.
#include <gtest/gtest.h>

#include <vector>

#include "design/standins.h"
#include "support/capture.h"

namespace {

TEST(MbfStandins, RefuseWithTheirMessage) {
  for (auto fn : {&mbfzed, &sbfzed}) {
    kvtest::Capture capture;
    std::vector<int32_t> match(3, 7);
    int32_t unmatched = -1;
    EXPECT_EQ(fn({}, 1, kv::IntView(match.data(), 3), {}, 3, {}, 0, 0.0, {}, unmatched), 1);
    EXPECT_EQ(match, (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(unmatched, 3);
    EXPECT_TRUE(kvtest::stored(0, "MBF terms are not available in this build"));
  }
}

}  // namespace
