// Progress lines of long pedigree stages: a stage that ends within its first
// delay writes nothing; a longer one writes a line saying how far it has
// come, on its own stream only, and no more than one per interval.
#include "pedigree/progress.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/units.h"
#include "support/capture.h"

namespace {

namespace units = kv::units;

TEST(StageProgress, ShortStagesAreSilentLongOnesSayHowFarTheyAre) {
  kvtest::Capture capture{units::kScreen, units::kListing};
  struct Case {
    const char* what;
    int32_t stream;
    int64_t total;
    double first;  // seconds before the first line
    const char* screen;
  };
  const Case cases[] = {
      {"Forming the A-inverse", units::kScreen, 1000000, 5.0, ""},
      {"Forming the A-inverse", units::kScreen, 1000, 0.0, " Forming the A-inverse: 64 of 1000 identities after 0 s\n"},
      {"Reading the pedigree file", units::kScreen, 0, 0.0, " Reading the pedigree file: 64 identities after 0 s\n"},
      {"Forming the A-inverse", 0, 1000, 0.0, ""},
  };
  for (const Case& c : cases) {
    kv::StageProgress p(c.stream, c.what, c.total, "identities", c.first, 3600.0);
    for (int64_t i = 1; i <= 1000; ++i) p.at(i);
    EXPECT_EQ(capture.take(units::kScreen), c.screen) << c.what << " " << c.first;
    EXPECT_EQ(capture.take(units::kListing), "") << c.what;
  }
}

}  // namespace
