// The rules of the data stage that decide what is kept: the missing-response
// policy and the record filter, each as a table of cases.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/blocks/all.h"
#include "foundation/kvconst.h"
#include "setup/datarecords.h"

namespace {

namespace dr = kv::setup::datarecords;

TEST(MissingResponsePolicy, FollowsTraitsFamiliesLinksAndMv) {
  struct Case {
    const char* what;
    int32_t keep, ntrt, dist, link, dist2, link2, nhsect, mvmeth;  // inputs
    int32_t mvmeth_out, keep_out, ntr_out;                          // results (ntr 0: unchanged)
  };
  // Every case sets all eight inputs, since they are globals that keep the values of the case
  // before. With keep 0 and one trait nothing changes. A policy already in mvmeth (-1 or 12 here)
  // stays, though keep may still become 1. With keep 1 or -1 the number of traits decides whether
  // mvmeth stays 0; keep 2 gives -1 even for one trait.
  const std::vector<Case> cases = {
      {"one trait", 0, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0},
      {"binomial first trait", 0, 2, 2, 1, 1, 1, 0, 0, -2, 1, 1},
      {"threshold model", 0, 2, 9, 1, 1, 1, 0, 0, -1, 0, 1},
      {"set policy stays", 0, 2, 2, 1, 1, 1, 0, -1, -1, 1, 1},
      {"normal with log link", 0, 2, 1, 3, 1, 1, 0, 0, -2, 1, 1},
      {"mv term", 0, 2, 1, 1, 1, 1, 0, 12, 12, 1, 1},
      {"second trait binomial", 0, 2, 1, 1, 2, 1, 0, 0, -2, 1, 1},
      {"second trait link", 0, 2, 0, 1, 1, 2, 0, 0, -2, 1, 1},
      {"HSection levels", 0, 2, 1, 1, 1, 1, 3, 0, -2, 1, 1},
      {"plain normal traits", 0, 3, 1, 1, 1, 1, 0, 0, -1, 0, 0},
      {"keep 1, several traits", 1, 2, 1, 1, 1, 1, 0, 0, -2, 1, 0},
      {"keep 1, one trait", 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0},
      {"keep 2, one trait", 2, 1, 1, 1, 1, 1, 0, 0, -1, 2, 0},
      {"keep -1, one trait", -1, 1, 1, 1, 1, 1, 0, 0, 0, -1, 0},
      {"keep -1, several traits", -1, 2, 1, 1, 1, 1, 0, 0, -1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    workin::keep = c.keep;
    facode::ntrt = c.ntrt;
    workin::distbn = c.dist;
    workin::link = c.link;
    workin::dist2 = c.dist2;
    workin::link2 = c.link2;
    workin::nhsect = c.nhsect;
    workin::mvmeth = c.mvmeth;
    // Starts from 0 so that an expected 0 shows the policy left it alone.
    facode::ntr = 0;
    dr::missing_response_policy();
    EXPECT_EQ(workin::mvmeth, c.mvmeth_out);
    EXPECT_EQ(workin::keep, c.keep_out);
    EXPECT_EQ(facode::ntr, c.ntr_out);
  }
}

TEST(RecordFilter, MissingFilterFieldCountsAsZero) {
  struct Case {
    const char* what;
    int32_t exclude, select;
    double value;
    bool kept;
  };
  const double m = kv::kMissing;
  // A positive select compares whole parts, so 3.7 passes for 3. The last case is dropped by the
  // select and not by the exclusion: missing counts as 0, which is not 4, but select 0 then drops
  // a zero.
  const std::vector<Case> cases = {
      {"select 0 keeps non-zero", 0, 0, 2.0, true},
      {"select 0 drops zero", 0, 0, 0.0, false},
      {"select 0 drops missing", 0, 0, m, false},
      {"select 3 keeps 3", 0, 3, 3.7, true},
      {"select 3 drops 2", 0, 3, 2.0, false},
      {"select 3 drops missing", 0, 3, m, false},
      {"negative select keeps missing", 0, -1, m, true},
      {"exclude 4 drops 4", 4, 0, 4.0, false},
      {"exclude 4 keeps 5", 4, 0, 5.0, true},
      {"exclude 4 drops missing", 4, 0, m, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    workin::excfilter = c.exclude;
    workin::nselv = c.select;
    EXPECT_EQ(dr::filter_keeps(c.value), c.kept);
  }
}

// The order of the two calls matters. The first leaves a passing 3 behind, and the second must
// replace it with 0; if the old value stayed in aselv, the missing field would be kept.
TEST(RecordFilter, MissingFieldAfterAPassingRecordIsNotJudgedByIt) {
  workin::excfilter = 0;
  workin::nselv = 3;
  EXPECT_TRUE(dr::filter_keeps(3.0));
  EXPECT_FALSE(dr::filter_keeps(kv::kMissing));
  EXPECT_EQ(workin::aselv, 0);
}

TEST(SortKeys, AreaFollowsTheGridFactorsAndFallsBack) {
  facode::nfact = 3;
  reord::lbin = 5;
  facode::flevel(1) = 20;  // rows
  facode::flevel(2) = 30;  // columns
  facode::flevel(3) = 4;   // sections
  workin::rowfac = 1;
  workin::colfac = 2;
  workin::section = 3;
  // (2*20 + 20) * (30 + 10) * (4 + 2)
  EXPECT_EQ(dr::sort_key_length(1, 1 << 20), 14400);
  // Too long: fields + 10 x largest + 1, then fields + 2 x largest + 1, then a third.
  EXPECT_EQ(dr::sort_key_length(1000, 1400), 306);
  // The room is the second argument less the first. Here it is 100: 5 + 10 * 30 + 1 = 306 does not
  // fit, but 5 + 2 * 30 + 1 = 66 does.
  EXPECT_EQ(dr::sort_key_length(1000, 1100), 66);
  // With room for 50 even 66 is too long, which leaves a third of 1050, or 350.
  EXPECT_EQ(dr::sort_key_length(1000, 1050), 350);
  workin::rowfac = 0;
  workin::colfac = 0;
  workin::section = 0;
  // The levels are still set, but with no factor named as row, column or section they no longer
  // count.
  EXPECT_EQ(dr::sort_key_length(1, 100), 2);
}

}  // namespace
