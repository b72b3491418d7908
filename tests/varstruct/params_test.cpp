// Appending variance parameters: a block that does not fit changes nothing.
#include <gtest/gtest.h>

#include <vector>

#include "varstruct/params.h"

namespace {

// Three of five slots are in use, so two more fit; the -9 fill shows up any write.
struct Small {
  std::vector<double> val = std::vector<double>(5, -9.0);
  std::vector<int32_t> code = std::vector<int32_t>(5, -9), type = code, group = code;
  int32_t count = 3;
  varpar::Vectors v() {
    return {kv::RealView(val.data(), 5), kv::IntView(code.data(), 5), kv::IntView(type.data(), 5),
            kv::IntView(group.data(), 5), &count};
  }
};

TEST(ParamsTest, AppendWritesOnlyWhatFits) {
  Small s;
  varpar::Block b = varpar::stage(s.v(), 3);
  EXPECT_EQ(b.value, (std::vector<double>{-9.0, -9.0, 0.0}));  // slots 4, 5 as they stand
  b.value = {1, 2, 3};
  b.code = {1, 1, 1};
  // Three values would need slots 4 to 6, so nothing is written, not even the two that fit.
  EXPECT_EQ(varpar::append(s.v(), b, 3), 0);
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.val, std::vector<double>(5, -9.0));
  // The result is the position of the first new parameter, 3 + 1 = 4; 0 means no room.
  EXPECT_EQ(varpar::append(s.v(), b, 2), 4);
  EXPECT_EQ(s.count, 5);
  EXPECT_EQ(s.val[3], 1.0);
  EXPECT_EQ(s.val[4], 2.0);
  EXPECT_EQ(varpar::append_one(s.v(), 7.0, 1, 2), 0);
}

}  // namespace
