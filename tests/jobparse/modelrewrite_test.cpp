#include "jobparse/modelrewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/blocks/facode.h"
#include "foundation/kvconst.h"

namespace {

using jptest::set_line;
using modelrewrite::Outcome;

class ModelRewrite : public jptest::ParserTest {
 protected:
  struct Rewritten {
    Outcome outcome;
    std::string text;
    int32_t anchor;
    int32_t pos;
  };
  static Rewritten rewrite(std::string text, bool mode = false, int32_t anchor = 1) {
    const modelrewrite::Result r = modelrewrite::rewrite(text, anchor, mode, false, 6);
    return {r.outcome, text, anchor, r.pos};
  }
  // Blank runs as one blank, no blanks at the ends: the terms as the reader
  // sees them.
  static std::string squeeze(const std::string& s) {
    std::string r;
    for (char c : s) {
      if (c == ' ' && (r.empty() || r.back() == ' ')) continue;
      r += c;
    }
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r;
  }
};

// Every notation the model line accepts becomes the plain term list.
TEST_F(ModelRewrite, NotationsBecomePlainTerms) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"A+B + C", "A B C"},
      {"A B +", "A B ,"},                // continues like a trailing comma
      {"A:B C:D", "A.B C.D"},            // ":" between names is "."
      {"at(site,1:3)", "at(site,1:3)"},  // a range stays
      {"at(site,c(1,3)).row", "at(site,1,3).row"},
      {"A,B C,D", "A B C,D"},            // only the first joining comma
      {"fac(x,3),B C", "fac(x,3) B C"},  // a comma before ")" is an argument's
      {"A/B", "A A.B"},
      {"A/B/C", "A A.B A.B.C"},
      {"A*B", "A B A.B"},
      {"A*B*C", "A B C A.B A.C B.C A.B.C"},
      {"A*B*C*D", "A B C D A.B A.C A.D B.C B.D C.D A.B.C A.B.D A.C.D B.C.D A.B.C.D"},
      {"A*B X*2", "A B A.B X*2"},  // "*" before a digit stops the expansion
      {"X*2 A*B", "X*2 A*B"},
      {"y  mu A, random=~ B C", "y mu A, !R B C"},
      {"fixed = y ~ mu A, random=~B", "mu A, !R B"},
      {"y  mu A sparse=~B", "y mu A !F B"},
      {"y  mu A hglm=~B", "y mu A !H B"},
      {"y  A !HDIST=G B", "y A !HDIST=G B"},  // a qualifier's "=" is its own
      {"y  A ~ B", "y A B"},
      {"A.(B C D)", "A.B A.C A.D"},
      {"A.(B,-C fac(x,3))", "A.B -A.C A.fac(x,3)"},
      {"at(site).(A B) D", "at(site).A at(site).B D"},
      {"A.(B.(C D))", "A.B.C A.B.D"},
      {"!r str(A B us(2)) C", "!r ![ A B us(2) !] C"},
      {"!r link(A B)", "!r ![ A B !]"},
      {"str(A ~B us(2)), C", "![ A B us(2) !] , C"},
  };
  for (const Case& c : cases) {
    const Rewritten r = rewrite(c.in);
    EXPECT_EQ(r.outcome, Outcome::go_on) << c.in;
    EXPECT_EQ(squeeze(r.text), c.out) << c.in;
  }
}

// The reader's position stays on its character when text before it changes
// length.
TEST_F(ModelRewrite, AnchorFollowsTheText) {
  // "fixed = y ~ mu": the reader starts at the "~", already a blank.
  Rewritten r = rewrite("fixed = y   mu A", false, 11);
  EXPECT_EQ(r.text.substr(static_cast<size_t>(r.anchor)), " mu A");
  r = rewrite("y/z   A/B", false, 5);  // nesting before and after the anchor
  EXPECT_EQ(squeeze(r.text.substr(static_cast<size_t>(r.anchor))), "A A.B");
}

TEST_F(ModelRewrite, FailuresAndTheirMessages) {
  // Five factors: screen and listing, and the reader stops at once.
  Rewritten r = rewrite("mu A*B*C*D*E");
  EXPECT_EQ(r.outcome, Outcome::stop);
  const std::string expected = " A*B*C*D*E interaction cannot be expanded: simplify\n A*B*C*D*E\n";
  EXPECT_EQ(listing(), expected);
  EXPECT_EQ(screen(), expected);

  // An expansion that would pass the inline limit.
  r = rewrite(std::string(2000, ' ') + "Alpha*Beta*Gamma");
  EXPECT_EQ(r.outcome, Outcome::stop);
  EXPECT_TRUE(has_stored(4, "Interaction Alpha*Beta*Gamma to big to expand inline"));
  EXPECT_TRUE(has_stored(4, "Shorten terms or put it on a shorter line."));

  // "=" left after the R-style parts ends the statement.
  zkverror("", 0);
  r = rewrite("y  A, random = ~B");
  EXPECT_EQ(r.outcome, Outcome::go_on);  // blanks around the first "=" are allowed
  for (const std::string later : {"y  A random=~B x = 3", "fixed = y ~ mu A, random = ~B"}) {
    zkverror("", 0);
    r = rewrite(later);
    EXPECT_EQ(r.outcome, Outcome::end) << later;
    EXPECT_TRUE(has_stored(4, "Unexpected \"=\" in model specification")) << later;
  }

  // rcov in the linear model: an error, and the line is a residual line.
  zkverror("", 0);
  r = rewrite("y  A rcov=~ units");
  EXPECT_EQ(r.outcome, Outcome::end);
  EXPECT_TRUE(has_stored(4, "The rcov directive may not be included in the linear model"));
  EXPECT_EQ(squeeze(r.text), "RESIDUAL units");
  r = rewrite("rcov = ~ ar1(row).ar1(col)", true, 5);
  EXPECT_EQ(r.outcome, Outcome::go_on);
  EXPECT_EQ(squeeze(r.text), "RESIDUAL ar1(row).ar1(col)");
  EXPECT_EQ(r.anchor, 9);

  // Bracketed lists that cannot be expanded fail at their prefix.
  struct Bad {
    std::string text;
    int32_t pos;
  };
  for (const Bad& bad :
       {Bad{"mu A.(B C", 4}, Bad{"mu A.()", 4}, Bad{"mu A.(, ", 4}, Bad{"mu at(x)).(B C)", 1}}) {
    r = rewrite(bad.text);
    EXPECT_EQ(r.outcome, Outcome::fail) << bad.text;
    EXPECT_EQ(r.pos, bad.pos) << bad.text;
  }

  // A group without its ")" fails; one whose ")" touches the next term
  // fails with the advice on the listing and the screen.
  listing();
  screen();
  r = rewrite("mu str(A us(2)");
  EXPECT_EQ(r.outcome, Outcome::fail);
  r = rewrite("mu str(A us(2))B");
  EXPECT_EQ(r.outcome, Outcome::fail);
  const std::string lst = listing();
  EXPECT_NE(lst.find(" Failed to parse   str(..) at character"), std::string::npos);
  EXPECT_NE(lst.find(std::string(20, ' ') + "A space is required after the closing parenthesis."),
            std::string::npos);
  EXPECT_NE(screen().find("A space is required"), std::string::npos);
}

// ---------------------------------------------------------------- dtslsh

class TermJoin : public jptest::ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    A = add_field("A", 3);
    B = add_field("B", 4);
    C = add_field("C", 5);
    site = add_field("site", 3);
    col = add_field("col", 10);
    terms.assign(40, 0);
    grp.assign(40, 0);
  }
  int32_t join(const std::string& text, std::vector<int32_t> list, int32_t dots,
               bool slash = false) {
    set_line(text);
    nterms = static_cast<int32_t>(list.size());
    for (size_t i = 0; i < list.size(); ++i) terms[i] = list[i];
    bool dotflag = dots > 0;
    int32_t d = dots;
    const int32_t status =
        dtslsh(tv(), nterms, dotflag, slash, d, static_cast<int32_t>(text.size()),
               kv::IntView(grp.data(), 40), true);
    EXPECT_FALSE(dotflag);
    EXPECT_FALSE(slash);
    EXPECT_EQ(d, 0);
    return status;
  }
  kv::IntView tv() { return kv::IntView(terms.data(), 40); }
  static std::string name(int32_t t) {
    return std::string(alphacommon::factor(std::abs(t)).trimmed());
  }

  int32_t A = 0, B = 0, C = 0, site = 0, col = 0;
  std::vector<int32_t> terms, grp;
  int32_t nterms = 0;
};

TEST_F(TermJoin, DotsBuildOneEntryPerJoin) {
  // A.B.C read as three terms: B.C first, then A.B.C from A and B.C.
  EXPECT_EQ(join("mu A.B.C", {1, A, B, C}, 2), 0);
  ASSERT_EQ(nterms, 2);
  const int32_t abc = terms[1];
  EXPECT_EQ(name(abc), "A.B.C");
  const int32_t bc = facode::inter(2, abc);
  EXPECT_EQ(name(bc), "B.C");
  EXPECT_EQ(facode::inter(1, abc), A);
  EXPECT_EQ(facode::flevel(abc), 60);
  EXPECT_EQ(facode::inter(1, bc), B);
  EXPECT_EQ(facode::inter(2, bc), C);
  EXPECT_EQ(facode::inter(3, bc), 4);
  EXPECT_EQ(facode::inter(4, bc), 5);
  EXPECT_EQ(facode::nlev(abc), 0);
  EXPECT_EQ(facode::gmcstr(abc), 1);

  // A leading "-" stays with the joined term, whatever the parts between.
  EXPECT_EQ(join("-A.B.C", {-A, B, C}, 2), 0);
  ASSERT_EQ(nterms, 1);
  EXPECT_LT(terms[0], 0);
  EXPECT_EQ(name(terms[0]), "A.B.C");
}

TEST_F(TermJoin, ConditionalTermsGiveOneEntryPerLevel) {
  // site/col by the older form: every level of site.
  grp[0] = 2;
  EXPECT_EQ(join("site_col", {site, col}, 0, true), 0);
  ASSERT_EQ(nterms, 3);
  for (int32_t k = 1; k <= 3; ++k) {
    const int32_t t = terms[static_cast<size_t>(k - 1)];
    EXPECT_EQ(name(t), "si_" + std::to_string(k) + ".col");
    EXPECT_EQ(facode::inter(1, t), site);
    EXPECT_EQ(facode::inter(2, t), col);
    EXPECT_EQ(facode::inter(3, t), -k);
    EXPECT_EQ(facode::inter(4, t), 10);
    EXPECT_EQ(facode::flevel(t), 10);
    EXPECT_EQ(grp[static_cast<size_t>(k - 1)], 2);
  }

  // site|12.col: the one level written, named with two digits.
  facode::flevel(site) = 20;
  terms[5] = 12;  // where the reader leaves the level: slot nterms + 5 before col was read
  set_line("site|12/col");
  nterms = 2;
  terms[0] = site;
  terms[1] = col;
  bool dot = false, slash = true;
  int32_t dots = 0;
  EXPECT_EQ(dtslsh(tv(), nterms, dot, slash, dots, 11, kv::IntView(grp.data(), 40), true), 0);
  ASSERT_EQ(nterms, 1);
  EXPECT_EQ(name(terms[0]), "si12.col");
  EXPECT_EQ(facode::inter(3, terms[0]), -12);
}

// A full factor table stops the join with the table's own message.
TEST_F(TermJoin, FullTableIsRefused) {
  while (facode::nfact < kv::kMaxFactors) add_field("f" + std::to_string(facode::nfact), 2);
  EXPECT_EQ(join("A.B", {A, B}, 1), 1);
  EXPECT_EQ(facode::nfact, kv::kMaxFactors);
  EXPECT_NE(listing().find(" Job aborted: No more than 7500"), std::string::npos);
}

}  // namespace
