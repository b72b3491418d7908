/*
 * Checks how distribution and link codes, term lists and !FOWN statements are read and stored. The
 * direct tests put text on the shared line, call gethglm and look at what it left in workin,
 * facode and the line. The !FOWN tests go through read_qualifiers instead, because where their
 * store lands depends on the workspace reserved before it.
 */
#include "jobparse/hglm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/blocks/smllcm.h"
#include "jobparse/aidlqual.h"

namespace {

using jptest::set_line;

class Hglm : public jptest::QualifierTest {
 protected:
  void SetUp() override {
    QualifierTest::SetUp();
    A = add_field("A", 3);
    B = add_field("B", 4);
    C = add_field("C", 2);
    workin::hdist = workin::hlink = -1;
    for (int32_t k = 1; k <= 10; ++k) workin::hg(k) = 0;
  }
  // The last test swaps term_list_reader for a stub; without this reset, later tests would parse
  // with it.
  void TearDown() override {
    hglm::term_list_reader = &readmd;
    QualifierTest::TearDown();
  }
  static int32_t read(const std::string& text, int32_t pos = 1) {
    set_line(text);
    return gethglm(pos);
  }
  // A message stored with this beginning, at any severity.
  static bool stored_starting(const std::string& head) {
    for (const auto& m : stored())
      if (m.text.rfind(head, 0) == 0) return true;
    return false;
  }
  int32_t run(std::vector<std::string> after) {
    after.push_back("y ~ mu");
    return read_qualifiers("trial.csv", after);
  }

  int32_t A = 0, B = 0, C = 0;
};

TEST_F(Hglm, DistributionAndLinkCodes) {
  struct Case {
    std::string text;
    int32_t hdist, hlink;
  };
  const std::vector<Case> cases = {
      {"!HDIST G", 3, -1},     {"!HDIST IG", 4, -1},   {"!HDIST 2", 2, -1},
      {"!HDIST=N", 1, -1},     {"!HD b", 2, -1},       {"!HLINK ID", -1, 1},
      {"!HLINK INV", -1, 7},   {"!HLINK LOGIT", -1, 2}, {"!HLINK LOG", -1, 5},
      {"!HLINK logit", -1, 2}, {"!HLINK  id", -1, 1},
  };
  for (const auto& c : cases) {
    // Both codes go back to -1 so that the one a case does not name must still be -1 afterwards.
    workin::hdist = workin::hlink = -1;
    EXPECT_EQ(read(c.text + " rest"), 0) << c.text;
    EXPECT_EQ(workin::hdist, c.hdist) << c.text;
    EXPECT_EQ(workin::hlink, c.hlink) << c.text;
    // The qualifier and its argument are taken off the line.
    EXPECT_EQ(kv::trim(alphacommon::line.view()), "rest") << c.text;
  }
  EXPECT_TRUE(stored().empty());
}

// A number is stored even when it draws the message, while an unknown letter leaves -1; both reads
// still return 0.
TEST_F(Hglm, InvalidArgumentsAreReported) {
  EXPECT_EQ(read("!HDIST 5"), 0);
  EXPECT_EQ(workin::hdist, 5);
  EXPECT_TRUE(stored_starting("Invalid !HDIST argument 5      Expected N B G IG"));
  EXPECT_EQ(read("!HLINK B"), 0);
  EXPECT_EQ(workin::hlink, -1);
  EXPECT_TRUE(stored_starting("Invalid !HLINK argument B      Expected ID LOGIT LOG INV"));
}

TEST_F(Hglm, TermLists) {
  EXPECT_EQ(read("!HG A B"), 0);
  EXPECT_EQ(workin::nhsect, 2);
  EXPECT_EQ(workin::hg(1), A);
  EXPECT_EQ(workin::hg(2), B);
  // The qualifier is not found again.
  EXPECT_EQ(alphacommon::line.trimmed(), "_HG A B");

  // Two factors joined by ":" are one interaction entry.
  workin::nhsect = 0;
  const int32_t before = facode::nfact;
  EXPECT_EQ(read("!HG A:B C"), 0);
  ASSERT_EQ(workin::nhsect, 2);
  const int32_t e = workin::hg(1);
  EXPECT_EQ(e, before + 1);
  EXPECT_EQ(facode::nfact, before + 1);
  EXPECT_EQ(alphacommon::factor(e).trimmed(), "A:B");
  EXPECT_EQ(facode::inter(1, e), A);
  EXPECT_EQ(facode::inter(2, e), B);
  // Elements 3 and 4 hold the sizes of the two factors, and the entry's level count is their
  // product, 3 x 4 = 12.
  EXPECT_EQ(facode::inter(3, e), 3);
  EXPECT_EQ(facode::inter(4, e), 4);
  EXPECT_EQ(facode::flevel(e), 12);
  EXPECT_EQ(facode::nlev(e), 0);
  EXPECT_EQ(workin::hg(2), C);

  // A tenth term fails.
  workin::nhsect = 0;
  // Repeated names count as separate terms, so three factors are enough to reach the limit of
  // nine.
  EXPECT_EQ(read("!HG A B C A B C A B C"), 0);
  workin::nhsect = 0;
  EXPECT_EQ(read("!HG A B C A B C A B C A"), 1);
}

TEST_F(Hglm, FirstTermThatIsNoModelTermIsAConstantColumn) {
  reord::lbin = 6;
  EXPECT_EQ(read("!HG 1.5x B"), 0);
  ASSERT_EQ(workin::nhsect, 2);
  const int32_t e = workin::hg(1);
  EXPECT_EQ(alphacommon::factor(e).trimmed(), "1.5x");
  EXPECT_EQ(reord::lbin, 7);
  EXPECT_EQ(facode::inter(3, e), 6);
  EXPECT_EQ(facode::flevel(e), 1);
  EXPECT_EQ(facode::nlev(e), 1);
  EXPECT_EQ(smllcm::dvec(8), 1.0);  // column 7 counted from 0
  EXPECT_EQ(workin::hg(2), B);
  reord::lbin = 0;
}

TEST_F(Hglm, FownStatementsShareOneStore) {
  ASSERT_EQ(run({"!FOWN A B ; C", "!FOWN B"}), 0);
  // The store starts after the !GINDEX block reserved at entry (words 11..52).
  EXPECT_EQ(workin::fown, 53);
  EXPECT_EQ(x()(52), kUntouched);
  // The first element is the length of the whole store, itself included. Each statement then gives
  // its term count and its terms, negative after ";": 1 + (1 + 3) + (1 + 1) = 7. Two integers
  // share a word, so word 53 starts at integer 2 * 53 - 1 = 105.
  const std::vector<int32_t> expected = {7, 3, A, B, -C, 1, B};
  for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(ix()(105 + k), expected[k]) << k;
  EXPECT_EQ(workdp::kyxz, 56);  // seven elements: words 53 to 56
  EXPECT_EQ(workin::typeiii, 1);
}

TEST_F(Hglm, FirstFownStatement) {
  ASSERT_EQ(run({"!FOWN A B ; C"}), 0);
  const std::vector<int32_t> expected = {5, 3, A, B, -C};
  for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(ix()(105 + k), expected[k]) << k;
  EXPECT_EQ(workdp::kyxz, 55);
  // A new run starts the store at word 53 again. A bare statement leaves length 2 and a term count
  // of 0.
  ASSERT_EQ(run({"!FOWN"}), 0);
  EXPECT_EQ(ix()(105), 2);
  EXPECT_EQ(ix()(106), 0);
}

TEST_F(Hglm, FownAfterAnotherBlockTakesTheWordsAfterIt) {
  ASSERT_EQ(run({"!ZERO 1 4", "!FOWN A"}), 0);
  // The !ZERO chain: head at 53 and 54, its entry -1, 4 in words 55 and 56.
  EXPECT_EQ(x()(56), 4.0);
  EXPECT_EQ(workin::fown, 57);
  // Word 57 starts at integer 2 * 57 - 1 = 113, and three elements round up to two words, 57 and
  // 58.
  EXPECT_EQ(ix()(113), 3);
  EXPECT_EQ(ix()(114), 1);
  EXPECT_EQ(ix()(115), A);
  EXPECT_EQ(workdp::kyxz, 58);
}

TEST_F(Hglm, FownAfterOtherWorkspaceUseIsIgnored) {
  // The !ZERO entry takes the words after the store, so the second statement cannot extend it; the
  // run still returns 0.
  ASSERT_EQ(run({"!FOWN A", "!ZERO 1 4", "!FOWN B"}), 0);
  EXPECT_EQ(ix()(105), 3);  // the first statement only
  const std::string l = listing();
  EXPECT_NE(l.find(" Warning: The !FOWN statement: !FOWN B\n" + std::string(10, ' ') +
                   "is ignored because it is not with earlier !FOWN statements."),
            std::string::npos)
      << l;
}

TEST_F(Hglm, UnreadableFownStatement) {
  // The stub fails on whatever text it gets. The run still returns 0, and the workspace end stays
  // at 52, so nothing is reserved.
  hglm::term_list_reader = [](int32_t&, kv::IntView, int32_t&, kv::IntView, kv::IntView, bool,
                              bool, int32_t) { return 1; };
  ASSERT_EQ(run({"!FOWN A B"}), 0);
  EXPECT_NE(listing().find(" Error: Failed to parse !FOWN directive. !FOWN A B"),
            std::string::npos);
  EXPECT_EQ(workdp::kyxz, 52);
}

}  // namespace
