// !LAST and !HIGH: reading the (term, count) pairs, and the equation list
// that sethigh makes from them once the model is known.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/blocks/workin.h"
#include "jobparse/qualfiles.h"

namespace {

using jptest::set_line;

// The pairs live in the shared workin::eqhigh, which is cleared before and after each test because
// a list that is already filled makes a later read fail.
class LastHigh : public jptest::ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    workin::eqhigh.fill(0);
  }
  void TearDown() override {
    workin::eqhigh.fill(0);
    ParserTest::TearDown();
  }
  // Three (term, count) pairs laid end to end, with zeros in the unused places.
  std::vector<int32_t> pairs() {
    return std::vector<int32_t>(workin::eqhigh.data(), workin::eqhigh.data() + 6);
  }
};

TEST_F(LastHigh, ReadsUpToThreePairs) {
  const int32_t a = add_field("A", 10);
  const int32_t b = add_field("B", 4);
  const int32_t c = add_field("C", 3);
  // D is a real field, so the fourth pair below is left out because of the limit and not because
  // its name is unknown.
  const int32_t d = add_field("D", 2);
  (void)d;

  set_line("!LAST A 3");
  ASSERT_EQ(qualfiles::last_high(false), 0);
  EXPECT_EQ(pairs(), (std::vector<int32_t>{a, 3, 0, 0, 0, 0}));
  EXPECT_EQ(std::string(alphacommon::line.trimmed()), "_LAST A 3");

  workin::eqhigh.fill(0);
  set_line("!HIGH A 3 B 2 C 1 D 4");
  ASSERT_EQ(qualfiles::last_high(false), 0);
  EXPECT_EQ(pairs(), (std::vector<int32_t>{a, 3, b, 2, c, 1}));  // a fourth pair is not read

  // A second one on a later qualifier line fails.
  set_line("!LAST B 2");
  // The three pairs from the read above are still held, which is what makes this one fail; with
  // the list cleared, the same call returns 0 below.
  EXPECT_EQ(qualfiles::last_high(true), 1);

  workin::eqhigh.fill(0);
  // Reading must stop at the next qualifier, so neither !SKIP nor its 2 may end up in a pair.
  set_line("!LAST A 3 !SKIP 2");
  EXPECT_EQ(qualfiles::last_high(true), 0);
  EXPECT_EQ(pairs(), (std::vector<int32_t>{a, 3, 0, 0, 0, 0}));
}

TEST_F(LastHigh, InteractionBecomesAnEntry) {
  const int32_t a = add_field("A", 10);
  const int32_t b = add_field("B", 4);
  set_line("!LAST A.B 2");
  ASSERT_EQ(qualfiles::last_high(false), 0);
  // A and B are entries 1 and 2, so the interaction is added as entry 3 with 10 x 4 = 40 levels.
  const int32_t e = facode::nfact;
  EXPECT_EQ(e, 3);
  EXPECT_EQ(pairs(), (std::vector<int32_t>{e, 2, 0, 0, 0, 0}));
  EXPECT_EQ(alphacommon::factor(e).trimmed(), "A.B");
  EXPECT_EQ(facode::inter(1, e), a);
  EXPECT_EQ(facode::inter(2, e), b);
  EXPECT_EQ(facode::inter(3, e), 10);
  EXPECT_EQ(facode::inter(4, e), 4);
  EXPECT_EQ(facode::flevel(e), 40);
  EXPECT_EQ(facode::nlev(e), 0);
}

TEST_F(LastHigh, Failures) {
  add_field("A", 10);
  add_field("B", 4);
  // In turn: no term at all, only blanks, a comma between pairs, and a name that is not in the
  // table.
  for (const std::string l : {"!LAST", "!LAST      ", "!LAST A 3 , B 2", "!LAST nosuch 2"}) {
    workin::eqhigh.fill(0);
    set_line(l);
    EXPECT_EQ(qualfiles::last_high(false), 1) << l;
  }
}

// A model table: entries with their sizes, data columns (inter3) and kinds.
class SetHigh : public LastHigh {
 protected:
  // Adds one row to the factor table and returns its number. For a single term i3 is the data
  // column counted from 0, with -1 for mu; for an interaction i1 and i2 are the two entries and i3
  // and i4 their sizes.
  int32_t entry(const std::string& name, int32_t levels, int32_t nlev, int32_t i1, int32_t i2,
                int32_t i3, int32_t i4) {
    const int32_t t = ++facode::nfact;
    alphacommon::factor(t) = name;
    facode::flevel(t) = levels;
    facode::nlev(t) = nlev;
    facode::inter(1, t) = i1;
    facode::inter(2, t) = i2;
    facode::inter(3, t) = i3;
    facode::inter(4, t) = i4;
    return t;
  }
  // Runs sethigh for a single pair and returns the equations it listed, cut to the count it
  // reports. The -1 fill makes a place that was counted but not written show up as a mismatch.
  std::vector<int32_t> list(const std::vector<int32_t>& model, int32_t t, int32_t count,
                            int64_t room = 100) {
    workin::eqhigh.fill(0);
    workin::eqhigh(1) = t;
    workin::eqhigh(2) = count;
    std::vector<int32_t> terms = model;
    std::vector<int32_t> out(static_cast<size_t>(room), -1);
    const int32_t n = sethigh({.list = kv::IntView(out.data(), room),
                               .terms = kv::IntView(terms.data(), static_cast<int64_t>(terms.size())),
                               .nterms = static_cast<int32_t>(terms.size()),
                               .inter = facode::inter,
                               .names = alphacommon::factor,
                               .flevel = facode::flevel,
                               .nlev = facode::nlev,
                               .eqhigh = workin::eqhigh});
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // Equation numbers first+1 .. first+k.
  static void range(std::vector<int32_t>& v, int32_t first, int32_t k) {
    for (int32_t i = 1; i <= k; ++i) v.push_back(first + i);
  }
};

TEST_F(SetHigh, FirstLevelsInEquationOrder) {
  const int32_t mu = entry("mu", 1, 1, 1, 0, -1, 0);
  const int32_t a = entry("A", 10, 1, 10, 0, 0, 0);
  const int32_t b = entry("B", 4, 1, 4, 0, 1, 0);
  // mu takes equation 2, A equations 3 to 12.
  EXPECT_EQ(list({mu, a, b}, a, 3), (std::vector<int32_t>{3, 4, 5}));
  // With B in front, mu is equation 2, B is 3 to 6 and A starts at 7.
  EXPECT_EQ(list({mu, b, a}, a, 3), (std::vector<int32_t>{7, 8, 9}));
  EXPECT_EQ(list({mu, a, b}, a, 20), (std::vector<int32_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

  // The cap follows flevel, now 2, and not inter(1), which is still 10.
  facode::flevel(a) = 2;
  EXPECT_EQ(list({mu, a, b}, a, 3), (std::vector<int32_t>{3, 4}));
}

TEST_F(SetHigh, TermsSharingTheBase) {
  const int32_t mu = entry("mu", 1, 1, 1, 0, -1, 0);
  const int32_t a = entry("A", 10, 1, 10, 0, 0, 0);
  const int32_t b = entry("B", 4, 1, 4, 0, 1, 0);
  const int32_t ab = entry("A.B", 40, 0, a, b, 10, 4);
  const int32_t ba = entry("B.A", 40, 0, b, a, 4, 10);
  const int32_t p = entry("P", 12, 1, 12, 0, 0, 0);  // another term on A's column

  // A first: the first 3 levels of A give 3 x 4 equations of A.B.
  std::vector<int32_t> want;
  // Gives equations 3 to 14, since A.B starts right after mu.
  range(want, 2, 12);
  EXPECT_EQ(list({mu, ab}, a, 3), want);

  // A second: the first 3 of each of B's 4 blocks of 10.
  want.clear();
  // The blocks start after equations 2, 12, 22 and 32, giving 3 to 5, 13 to 15, 23 to 25 and 33 to
  // 35.
  for (int32_t blk = 0; blk < 4; ++blk) range(want, 2 + 10 * blk, 3);
  EXPECT_EQ(list({mu, ba}, a, 3), want);

  // A term on the same column at least as large as A.
  want = {3, 4, 5};
  // A fills equations 3 to 12, so the first three of P are 13 to 15.
  range(want, 12, 3);
  EXPECT_EQ(list({mu, a, p}, a, 3), want);
}

// A is in the factor table but not among the model terms, and B sits on another data column, so
// nothing matches.
TEST_F(SetHigh, TermNotInModelGivesNotice) {
  const int32_t mu = entry("mu", 1, 1, 1, 0, -1, 0);
  const int32_t a = entry("A", 10, 1, 10, 0, 0, 0);
  const int32_t b = entry("B", 4, 1, 4, 0, 1, 0);
  EXPECT_TRUE(list({mu, b}, a, 3).empty());
  EXPECT_TRUE(has_stored(2, "!LAST A: Term not found in model."));
}

TEST_F(SetHigh, ListNeverPassesItsRoom) {
  const int32_t mu = entry("mu", 1, 1, 1, 0, -1, 0);
  const int32_t a = entry("A", 10, 1, 10, 0, 0, 0);
  // Ten levels would need equations 3 to 12, but with room for four the list stops at 6 and one
  // message is stored.
  EXPECT_EQ(list({mu, a}, a, 10, 4), (std::vector<int32_t>{3, 4, 5, 6}));
  EXPECT_EQ(stored().size(), 1u);
}

}  // namespace
