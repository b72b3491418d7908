#include "jobparse/readmd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workin.h"
#include "foundation/kvconst.h"

namespace {

using jptest::set_line;

const double r = kv::sp(0.1f);  // the initial value of a random term

class ReadModel : public jptest::ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    kv::units::attach_memory(kv::units::kShort);
    workin::infile = kv::units::kJob;
    workin::dvmdlu = kv::units::kScreen;  // lines shortened by the stripping are echoed there
    for (int32_t k = 1; k <= 40; ++k) facode::gammas(k) = -1.0;
    x = add_field("x", 1);
    A = add_field("A", 3);
    B = add_field("B", 4);
    C = add_field("C", 5);
    D = add_field("D", 2);
    site = add_field("site", 3);
    row = add_field("row", 10);
    col = add_field("col", 8);
    two = add_field("two", 1);
    for (int32_t t = 1; t <= facode::nfact; ++t) facode::gmcstr(t) = 0;
  }
  void TearDown() override {
    kv::units::detach_memory(kv::units::kShort);
    ParserTest::TearDown();
  }

  struct Read {
    int32_t status = 0;
    std::vector<std::string> names;
    std::vector<double> gammas;
    std::vector<int32_t> grp;
    std::vector<int32_t> sm;
    std::vector<int32_t> codes;
  };
  // Reads the statement on text (and the lines after it) into lists of
  // `size` slots.
  static Read read(const std::string& text, const std::vector<std::string>& more = {},
                   bool mode = false, int32_t size = kv::kMaxFactors) {
    for (const auto& l : more) jptest::pending_lines().push_back(l);
    set_line(text);
    std::vector<int32_t> terms(static_cast<size_t>(size), 0);
    std::vector<int32_t> grp(kv::kMaxFactors, 0);
    std::vector<int32_t> sm(kv::kMaxFactors, 0);
    int32_t n = -1;
    int32_t unit = kv::units::kJob;
    Read out;
    out.status = readmd(unit, kv::IntView(terms.data(), size), n, kv::IntView(grp.data(), 7500),
                        kv::IntView(sm.data(), 7500), mode, false, kv::units::kScreen);
    if (out.status != 0) return out;
    EXPECT_TRUE(alphacommon::line.blank());
    EXPECT_FALSE(facode::isgamm);
    for (int32_t k = 1; k <= n; ++k) {
      const int32_t t = terms[static_cast<size_t>(k - 1)];
      out.codes.push_back(t);
      out.names.emplace_back(alphacommon::factor(std::abs(t)).trimmed());
      if (!mode) out.gammas.push_back(facode::gammas(k));
      out.grp.push_back(grp[static_cast<size_t>(k - 1)]);
      out.sm.push_back(sm[static_cast<size_t>(k - 1)]);
    }
    return out;
  }

  int32_t x = 0, A = 0, B = 0, C = 0, D = 0, site = 0, row = 0, col = 0, two = 0;
};

using Names = std::vector<std::string>;
using Values = std::vector<double>;

// Terms and initial values of the linear model in each notation.
TEST_F(ReadModel, TermsAndInitialValues) {
  struct Case {
    std::string line;
    std::vector<std::string> more;
    Names names;
    Values gammas;
  };
  const std::vector<Case> cases = {
      {"y ~ mu A !r B C 0.5 0.3", {}, {"mu", "A", "B", "C"}, {0, 0, 0.5, 0.3}},
      {"y ~ mu A !r B C", {}, {"mu", "A", "B", "C"}, {0, 0, r, r}},
      {"y ~ mu !r A B C 0.7", {}, {"mu", "A", "B", "C"}, {0, r, r, 0.7}},
      {"y ~ mu !r A B C 0.2 0.3 0.4", {}, {"mu", "A", "B", "C"}, {0, 0.2, 0.3, 0.4}},
      {"y ~ A*B*C", {}, {"A", "B", "C", "A.B", "A.C", "B.C", "A.B.C"}, {0, 0, 0, 0, 0, 0, 0}},
      {"y ~ A/B/C", {}, {"A", "A.B", "A.B.C"}, {0, 0, 0}},
      {"y ~ mu A:B", {}, {"mu", "A.B"}, {0, 0}},
      {"y ~ mu A.(B C D)", {}, {"mu", "A.B", "A.C", "A.D"}, {0, 0, 0, 0}},
      {"y ~ mu !r at(site).row",
       {},
       {"mu", "at(site,1).row", "at(site,2).row", "at(site,3).row"},
       {0, r, r, r}},
      {"y ~ mu at(site,1:2).row C",
       {},
       {"mu", "at(site,1).row", "at(site,2).row", "C"},
       {0, 0, 0, 0}},
      {"y ~ mu A A B A", {}, {"mu", "A", "B"}, {0, 0, 0}},  // a term written again stands once
      {"y ~ mu A -B C", {}, {"mu", "A", "C"}, {0, 0, 0}},   // "-" terms are read, not kept
      {"y ~ mu A.(B -C)", {}, {"mu", "A.B"}, {0, 0}},
      {"y ~ mu ar1(row)", {}, {"mu", "ar1(row)"}, {0, r}},  // a variance model is random
      {"y ~ mu !r ar1(row).ar1(col) 0.5", {}, {"mu", "ar1(row).ar1(col)"}, {0, 0.5}},
      {"y ~ mu A !r B !f C", {}, {"mu", "A", "B", "C"}, {0, 0, r, 0}},
      {"y ~ mu A !h B", {}, {"mu", "A", "B"}, {0, 0, -78230000.0}},
      {"y ~ mu A, random=~ B", {}, {"mu", "A", "B"}, {0, 0, r}},
      {"y ~ mu A sparse=~ B", {}, {"mu", "A", "B"}, {0, 0, 0}},
      {"y ~ mu A,", {"!r B"}, {"mu", "A", "B"}, {0, 0, r}},
      {"y ~ mu A +", {"B*C"}, {"mu", "A", "B", "C", "B.C"}, {0, 0, 0, 0, 0}},
      {"y ~ mu A,", {}, {"mu", "A"}, {0, 0}},  // the job file ended: what was read stands
      {"y", {"~ mu A"}, {"mu", "A"}, {0, 0}},  // the terms start on the next line
  };
  for (const Case& c : cases) {
    zkverror("", 0);
    const Read m = read(c.line, c.more);
    EXPECT_EQ(m.status, 0) << c.line;
    EXPECT_EQ(m.names, c.names) << c.line;
    ASSERT_EQ(m.gammas.size(), c.gammas.size()) << c.line;
    for (size_t k = 0; k < c.gammas.size(); ++k)
      EXPECT_DOUBLE_EQ(m.gammas[k], c.gammas[k]) << c.line;
    EXPECT_TRUE(stored().empty()) << c.line;
    jptest::pending_lines().clear();
  }
}

// Values written inside a variance-model term leave the term plain and wait
// on the hold file for the structure set-up.
TEST_F(ReadModel, ValuesInsideTermsGoToTheHoldFile) {
  kv::units::take_memory(kv::units::kShort);
  const Read m = read("y ~ mu !r ar1(row,0.5).ar1(col,0.3) B");
  EXPECT_EQ(m.names, (Names{"mu", "ar1(row).ar1(col)", "B"}));
  EXPECT_EQ(kv::units::take_memory(kv::units::kShort),
            "MODIFY ar1(row).ar1(col);ar1(row) !IN 0.5\n"
            "MODIFY ar1(row).ar1(col);ar1(col) !IN 0.3\n");
}

// Groups, "!SM" values and the groups of a !FOWN statement.
TEST_F(ReadModel, GroupsAndSmValues) {
  struct Case {
    std::string line;
    bool mode;
    Names names;
    std::vector<int32_t> grp;
    std::vector<int32_t> sm;
  };
  const std::vector<Case> cases = {
      {"y ~ mu A str(B C) D", false, {"mu", "A", "B", "C", "D"}, {0, 0, 1, 1, 0}, {0, 0, 0, 0, 0}},
      {"y ~ mu ![ A B !] str(C D)",
       false,
       {"mu", "A", "B", "C", "D"},
       {0, 1, 1, 2, 2},
       {0, 0, 0, 0, 0}},
      {"y ~ mu A !SM 2 B C", false, {"mu", "A", "B", "C"}, {0, 0, 0, 0}, {0, 0, 2, 2}},
      {"!FOWN A B ; C", true, {"A", "B", "C"}, {0, 0, 1}, {0, 0, 0}},
      {"RESIDUAL A A B", true, {"A", "B"}, {0, 0}, {0, 0}},
      {"Residual A A B", true, {"A", "A", "B"}, {0, 0, 0}, {0, 0, 0}},  // "Re" keeps repeats
  };
  for (const Case& c : cases) {
    const Read m = read(c.line, {}, c.mode);
    EXPECT_EQ(m.status, 0) << c.line;
    EXPECT_EQ(m.names, c.names) << c.line;
    EXPECT_EQ(m.grp, c.grp) << c.line;
    EXPECT_EQ(m.sm, c.sm) << c.line;
  }
  // Terms in a group are random.
  EXPECT_EQ(read("y ~ mu A str(B C) D").gammas, (Values{0, 0, r, r, r}));
}

TEST_F(ReadModel, ConstraintLetters) {
  Read m = read("y ~ mu !r B !GU C !GP D !GF A");
  ASSERT_EQ(m.status, 0);
  EXPECT_EQ(facode::gmcstr(B), 3);
  EXPECT_EQ(facode::gmcstr(C), 1);
  EXPECT_EQ(facode::gmcstr(D), 4);
  EXPECT_EQ(facode::gmcstr(A), 0);  // no letter after it

  // After an at() expansion the letter holds for each of its terms; a later
  // term takes it alone.
  m = read("y ~ mu !r at(site).row !GU x !GF");
  ASSERT_EQ(m.names.size(), 5u);
  for (size_t k = 1; k <= 3; ++k) EXPECT_EQ(facode::gmcstr(m.codes[k]), 3) << m.names[k];
  EXPECT_EQ(facode::gmcstr(x), 4);
}

// at(f) without a level: one term per declared level of f, and a Notice when
// f has at most two.
TEST_F(ReadModel, AtTermsOverTheLevelsOfTheirFactor) {
  listing();
  Read m = read("y ~ mu at(two).row");
  EXPECT_EQ(m.names, (Names{"mu", "at(two,1).row", "at(two,2).row"}));
  EXPECT_EQ(listing(),
            "\n Notice: In expanding at(two), two is assumed to have 2 levels. If\n"
            "         more, specify the number in the variable definition for two\n");

  facode::flevel(site) = 12;  // two digits: the level field keeps its width
  m = read("y ~ mu at(site) B");
  ASSERT_EQ(m.names.size(), 14u);
  EXPECT_EQ(m.names[1], "at(site,01)");
  EXPECT_EQ(m.names[12], "at(site,12)");
  EXPECT_EQ(m.names[13], "B");
  EXPECT_EQ(listing(), "");
}

// The older conditional form: a warning, the advice, and the entry.
TEST_F(ReadModel, ConditionalTerms) {
  Read m = read("y ~ mu site|2 B");
  ASSERT_EQ(m.status, 0);
  ASSERT_EQ(m.names.size(), 3u);
  const int32_t t = m.codes[1];
  EXPECT_EQ(facode::inter(1, t), site);
  EXPECT_EQ(facode::inter(2, t), 0);
  EXPECT_EQ(facode::inter(3, t), -2);
  EXPECT_EQ(facode::flevel(t), 1);
  const std::string out = screen();
  EXPECT_NE(out.find(" Warning: site|2 B  may be invalid"), std::string::npos);
  EXPECT_NE(out.find("    Use at(site,3)      instead of  site|3"), std::string::npos);

  m = read("y ~ mu site|3.col");
  EXPECT_EQ(m.names, (Names{"mu", "si_3.col"}));
  EXPECT_EQ(facode::inter(3, m.codes[1]), -3);
}

TEST_F(ReadModel, FailuresAndMessages) {
  struct Case {
    std::string line;
    std::string listing;
  };
  const std::vector<Case> cases = {
      {"y ~ mu x9 A", " Model term \"x9\" is not valid/recognised.\n"},
      {"y ~ mu A.(B C", " Model term \"A.(B\" is not valid/recognised.\n"},
      {"y ~ mu A*B*C*D*E", " A*B*C*D*E interaction cannot be expanded: simplify\n A*B*C*D*E\n"},
      {"y ~ mu A 1.5",
       " Unexpected value [ A 1.5   ]. Maybe !r is missing from the model line.\n"
       " Model term \"1.5\" is not valid/recognised.\n"},
  };
  for (const Case& c : cases) {
    listing();
    EXPECT_EQ(read(c.line).status, 1) << c.line;
    EXPECT_EQ(listing(), c.listing) << c.line;
    EXPECT_FALSE(facode::isgamm);
  }

  // A stray ")" is reported and stepped over; one that no "(" or blank
  // explains ends the statement with what was read.
  zkverror("", 0);
  Read m = read("y ~ mu A ) B");
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.names, (Names{"mu", "A", "B"}));
  EXPECT_TRUE(has_stored(4, "Failed to parse model: ... )"));
  zkverror("", 0);
  m = read("R A [) B", {}, true);
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.names, (Names{"A"}));
  EXPECT_TRUE(has_stored(4, "Unmatched \")\" in model: ...R A [)"));
}

// A level above 999 cannot be written: the Error stops the expansion and the
// statement ends, instead of reading a wrong level.
TEST_F(ReadModel, AtLevelsAbove999) {
  const Read m = read("y ~ mu at(site,999,1000).row B");
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.names, (Names{"mu"}));
  EXPECT_TRUE(has_stored(4, "at() level 1000 is above 999"));
  EXPECT_GE(zkverrlev(4), 1);
}

// The factor table and the term list have fixed sizes; reaching them fails
// the statement instead of writing past them.
TEST_F(ReadModel, Limits) {
  while (facode::nfact < kv::kMaxFactors - 1) add_field("f" + std::to_string(facode::nfact), 2);

  // A join that needs a second entry when the table has room for one.
  listing();
  EXPECT_EQ(read("y ~ A.B.C").status, 1);
  const std::string out = listing();
  EXPECT_NE(out.find(" Job aborted: No more than 7500 factors/covariates/ModelTerms/etc"),
            std::string::npos);
  EXPECT_NE(out.find(" Model term \"A.B.C\" is not valid/recognised."), std::string::npos);

  // The 7500th entry of the factor table.
  facode::nfact = kv::kMaxFactors - 1;
  listing();
  EXPECT_EQ(read("y ~ A mu").status, 1);
  EXPECT_EQ(listing(), " Model term \"mu\" is not valid/recognised.\n");
}

TEST_F(ReadModel, ListLimits) {
  // The initial values of the linear model end before the term parser's
  // scratch cell: 2499 slots.
  std::vector<std::string> more;
  for (int i = 0; i < 6; ++i) {
    std::string l;
    for (int j = 0; j < 450; ++j) l += "A ";
    more.push_back(l + ",");
  }
  EXPECT_EQ(read("y ~ mu,", more).status, 1);
  jptest::pending_lines().clear();
  EXPECT_EQ(read("y ~ mu,", {more[0], more[1], "B"}).names, (Names{"mu", "A", "B"}));

  // A caller's short list: the terms and their scratch slot must fit.
  EXPECT_EQ(read("R A B C", {}, true, 8).names, (Names{"A", "B", "C"}));
  EXPECT_EQ(read("R A B C D", {}, true, 8).status, 1);
}

}  // namespace
