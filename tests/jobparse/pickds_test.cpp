#include "jobparse/pickds.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "fixture.h"
#include "foundation/kvconst.h"

namespace {

using jptest::set_line;

class Pickds : public jptest::ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    reset();
  }
  // The fields of a fresh job, and nothing stored or written yet.
  void reset() {
    clear_table();
    zkverror("", 0);
    screen();
    listing();
    facode::ntrt = 0;
    x = add_field("x", 1);
    row = add_field("row", 10);
    site = add_field("site", 4);
    id = add_field("id", -1);  // a pedigree factor
    facode::flevel(id) = 100;
    A = add_field("A", 3);
    B = add_field("B", 5);
  }
  int32_t x = 0, row = 0, site = 0, id = 0, A = 0, B = 0;

  struct Read {
    int32_t status;
    int32_t code;
    int32_t pos;
  };
  static Read read(const std::string& text, int32_t mode, int32_t pos = 1) {
    set_line(text);
    Read r{0, 0, pos};
    r.status = pickds(r.code, r.pos, mode);
    return r;
  }
};

// Entries that terms build: components, size, count, constant and name.
TEST_F(Pickds, BuildsTheEntryOfEachKindOfTerm) {
  struct Case {
    std::string text;
    std::array<int32_t, 4> inter;
    int32_t flevel;
    int32_t nlev;
    double faconst;
  };
  // Entry numbers of the fields, as SetUp makes them.
  const int32_t X = 1, ROW = 2, SITE = 3;
  const std::vector<Case> cases = {
      // Variance-model functions on a number and on a term.
      {"ar1(10)", {-40, 1, 0, 1}, 10, 0, 0.0},
      {"xfa2(5)", {-40, 31, 0, 2}, 7, 0, 0.0},
      {"ar1v(row)", {-40, 1, ROW, 1001}, 10, 1, 0.0},
      {"exp(x)", {-40, 10, X, 0}, 1, 1, 0.0},
      {"exp(x,2)", {-40, 10, X, 2}, 1, 1, 0.0},
      {"corgh(site)", {-40, 6, SITE, 2000}, 4, 1, 0.0},
      // Order digits after the class letter: order 1 of class h either way.
      {"corbh1(site)", {-40, 5, SITE, 2001}, 4, 1, 0.0},
      {"corb1h(site)", {-40, 5, SITE, 2001}, 4, 1, 0.0},
      {"diag(site)", {-40, 24, SITE, 0}, 4, 1, 0.0},
      {"xfa2(site)", {-40, 31, SITE, 2}, 6, 1, 0.0},
      {"ma1(row)", {-40, 2, ROW, 1}, 10, 1, 0.0},
      {"nrm(id)", {-1, -1, 3, 0}, 100, 1, 0.0},
      {"giv3(site)", {-2, 0, 2, 4}, 4, 1, 0.0},
      {"rr(site,0)", {4, 31, 2, 1}, 5, 1, 1.0},
      // Design functions.
      {"giv(x,3)", {-2, 0, 0, 4}, 1, 1, 3.0},
      {"giv(x)", {-2, 0, 0, 2}, 1, 1, 0.0},
      {"ide(x)", {-2, 0, 0, 0}, 1, 1, 0.0},
      {"g(site)", {-2, 0, 2, 2}, 4, 1, 0.0},
      {"lin(site)", {1, 0, 2, 0}, 1, 1, 0.0},
      {"con(site)", {3, 0, 2, -1}, 3, 1, 0.0},
      {"smz(site)", {3, 0, 2, -1}, 3, 1, 0.0},
      {"fac(x,3)", {-5, 0, 0, 3}, -5, 1, 3.0},
      {"fac(x,site)", {-5, 0, 0, SITE}, -5, 1, 0.0},
      {"pol(x,2,row)", {-7, ROW, 0, 2}, -7, 1, 2.0},
      {"s(x)", {-3, 0, 0, 0}, -3, 1, 0.0},
      {"at(site,3)", {-15, 4, 2, 3}, 1, 1, 3.0},
      {"at(site,North)", {-15, 4, 2, 1}, 1, 1, kv::kMissing},
      {"@(site,2)", {-15, 4, 2, 2}, 1, 1, 2.0},
      {"satv(site,2)", {-15, 4, 2, 2}, 1, 1, 2.0},
      {"ge(x,5)", {-22, 0, 0, 0}, 1, 1, 5.0 - 2e-10},
      {"gt(x,5)", {-22, 0, 0, 0}, 1, 1, 5.0},
      {"agt(x,5)", {-22, 0, 0, 0}, 1, 1, 5.0},
      {"le(x,5)", {-23, 0, 0, 0}, 1, 1, 5.0 + 2e-10},
      {"sin(x)", {-16, 0, 0, 0}, 1, 1, 1.0},
      {"pow(x,0.5)", {-30, 0, 0, 500}, 1, 1, 0.0},
      {"pow(x,0.5,3)", {-30, 0, 0, 500}, 1, 1, 3.0},
      {"pow(x,0)", {-21, 1, 0, 0}, 1, 1, 0.0},
      {"and(x,0.25)", {-12, X, 25000000, 8}, 1, 0, 0.25},
      {"and(x)", {-12, X, 1, 0}, 1, 0, 0.0},
      {"uni(site,1,3)", {-9, 0, 2, 1}, 3, 1, 1.0},
      {"qtl(x,2)", {-26, X, 0, 2}, 1, 1, 2.0},
      {"abs(x)", {-36, 0, 0, 0}, 1, 1, 0.0},
      {"snp(x)", {-38, 0, 0, 0}, 1, 1, 0.0},
      {"hs(x)", {-42, 0, 0, 0}, -42, 1, 0.0},
      {"ref(x)", {-44, 0, 0, 0}, -44, 1, 0.0},
      {"dev(site)", {-10, 0, 2, 0}, 1, 1, 0.0},
      {"xfa(site,2)", {4, 0, 2, 2}, 6, 1, 2.0},
      {"out(3)", {-28, 1, 0, 3}, 1, 0, 0.0},
      {"out(3,2)", {-28, 2, 0, 3}, 1, 0, 0.0},
      // A function of a function.
      {"at(pol(x,2),1)", {-15, -7, 0, 1}, 1, 1, 1.0},
      // Reserved names.
      {"mu", {-8, 0, -1, 0}, 1, 0, 0.0},
      {"units", {-9, 0, 0, 0}, -9, 0, 0.0},
      {"Trait", {-8, 0, -1, 0}, -8, 0, 0.0},
      {"mv", {-4, 0, 0, 0}, 0, 0, 0.0},
      {"Zero", {-39, 0, 0, 0}, 1, 0, 0.0},
      {"Zero_5", {-39, 0, 0, 0}, 5, 0, 0.0},
      {"ma1", {-6, 0, 0, 0}, -6, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    reset();
    const int32_t before = facode::nfact;
    const Read r = read(c.text + " next", pickds_mode::kBuild);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.code, facode::nfact);
    ASSERT_GT(facode::nfact, before);
    const int32_t t = r.code;
    EXPECT_EQ(facode::inter(1, t), c.inter[0]);
    EXPECT_EQ(facode::inter(2, t), c.inter[1]);
    EXPECT_EQ(facode::inter(3, t), c.inter[2]);
    EXPECT_EQ(facode::inter(4, t), c.inter[3]);
    EXPECT_EQ(facode::flevel(t), c.flevel);
    EXPECT_EQ(facode::nlev(t), c.nlev);
    EXPECT_DOUBLE_EQ(facode::faconst(t), c.faconst);
    EXPECT_EQ(facode::gmcstr(t), 1);
    // pos on the term's last character.
    EXPECT_EQ(r.pos, static_cast<int32_t>(c.text.size()));
  }
}

TEST_F(Pickds, NamesEntriesByTheirTextAndFindsThemAgain) {
  struct Case {
    std::string text;
    std::string name;  // name of the entry returned
    int32_t appended;  // entries appended
  };
  const std::vector<Case> cases = {
      {"fac(x,3)", "fac(x,3)", 1},   {"mv", "mv_estimates", 1},
      {"us(Tr)", "us(Tr)", 2},        // Tr is taken as Trait
      {"us(Trait)", "us(Trait)", 2},  // Trait is made on first use
      {"at(A.B,1)", "at(A.B,1)", 2},  // the interaction A.B first
      {"fac(x, 3)", "fac(x, 3)", 1},  // blanks inside parentheses
      {"fac(x 3)", "fac(x,3)", 1},    // the first blank becomes a comma
      {"Trait[2]", "Trait[2]", 1},    // on a Trait entry of two traits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    reset();
    if (c.text == "Trait[2]") {
      set_line("Trait");
      int32_t code = 0, pos = 1;
      ASSERT_EQ(pickds(code, pos, pickds_mode::kBuild), 0);
      facode::nlev(code) = 2;
      facode::flevel(code) = 6;
    }
    const int32_t before = facode::nfact;
    Read r = read(c.text + " ~", pickds_mode::kBuild);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(alphacommon::factor(r.code).trimmed(), c.name);
    EXPECT_EQ(facode::nfact - before, c.appended);
    EXPECT_EQ(r.pos, static_cast<int32_t>(c.text.size()));
    // Written again, the same text finds the same entry and appends nothing.
    const int32_t after = facode::nfact;
    const Read again = read(c.text + " ~", pickds_mode::kBuild);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.code, r.code);
    EXPECT_EQ(facode::nfact, after);
    EXPECT_EQ(again.pos, static_cast<int32_t>(c.text.size()));
  }
}

TEST_F(Pickds, InteractionInsideAnArgument) {
  const Read r = read("at(A.B,1)", pickds_mode::kBuild);
  ASSERT_EQ(r.status, 0);
  const int32_t ab = r.code - 1;
  EXPECT_EQ(alphacommon::factor(ab).trimmed(), "A.B");
  EXPECT_EQ(facode::inter(1, ab), A);
  EXPECT_EQ(facode::inter(2, ab), B);
  EXPECT_EQ(facode::inter(3, ab), 3);
  EXPECT_EQ(facode::inter(4, ab), 5);
  EXPECT_EQ(facode::flevel(ab), 15);
  EXPECT_EQ(facode::nlev(ab), 0);
  EXPECT_EQ(facode::inter(1, r.code), -15);

  // A.B.C inside an argument that holds a function: A joined with B.C.
  const Read d = read("us(fac(x,3).A.B)", pickds_mode::kBuild);
  ASSERT_EQ(d.status, 0);
  const int32_t abc = facode::inter(3, d.code);
  EXPECT_EQ(alphacommon::factor(abc).trimmed(), "fac(x,3).A.B");
  const int32_t bc = facode::inter(2, abc);
  EXPECT_EQ(alphacommon::factor(bc).trimmed(), "A.B");
  EXPECT_EQ(alphacommon::factor(facode::inter(1, abc)).trimmed(), "fac(x,3)");
}

TEST_F(Pickds, OuterOperatorsEndTheTerm) {
  // The caller joins the terms on either side of ".", "/" and "|".
  struct Case {
    std::string text;
    int32_t pos;
    std::string name;
    int32_t inter1;
  };
  const std::vector<Case> cases = {
      {"site.row", 4, "site", 4},
      {"site/row", 4, "site", 4},
      {"at(site,1).row", 10, "at(site,1)", -15},
      {"exp(x).row", 6, "exp(x)", -40},
      // With a separator met first, "exp(" is the design function.
      {"exp(x,2).row", 8, "exp(x,2)", -19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Read r = read(c.text, pickds_mode::kBuild);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.pos, c.pos);
    EXPECT_EQ(alphacommon::factor(r.code).trimmed(), c.name);
    EXPECT_EQ(facode::inter(1, r.code), c.inter1);
  }
}

TEST_F(Pickds, SeparatorsSignsNumbersAndModes) {
  // End of the list.
  Read r = read("   ", pickds_mode::kBuild);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.code, 0);
  r = read("  ~ x", pickds_mode::kBuild);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.pos, 3);

  // A sign; "+" is blanked.
  r = read("-fac(x,3)", pickds_mode::kBuild);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.code, -facode::nfact);
  r = read("+A", pickds_mode::kBuild);
  EXPECT_EQ(r.code, A);
  EXPECT_EQ(alphacommon::line.trimmed(), " A");

  // Integers in place of terms.
  r = read("  12 x", pickds_mode::kBuild);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.code, 12);
  EXPECT_EQ(r.pos, 4);
  r = read("1.5", pickds_mode::kBuild);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(listing(), " Unexpected value [   1.5   ]. Maybe !r is missing from the model line.\n");
  EXPECT_NE(screen().find("Unexpected value"), std::string::npos);
  r = read("!r", pickds_mode::kBuild);
  EXPECT_EQ(r.status, 1);

  // Reals with isgamm.
  facode::isgamm = true;
  r = read("0.5e-2 ", pickds_mode::kBuild);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.pos, 6);
  EXPECT_NEAR(facode::gammas(2500), 0.005, 1e-9);
  r = read("-25.5", pickds_mode::kBuild);
  EXPECT_NEAR(facode::gammas(2500), -25.5, 1e-12);
  facode::isgamm = false;

  // Modes 1 and 2 give inter3 + 1 and flevel of a found term.
  r = read("site", pickds_mode::kThird);
  EXPECT_EQ(r.code, facode::inter(3, site) + 1);
  r = read("site", pickds_mode::kSize);
  EXPECT_EQ(r.code, 4);
  // Mode 0 looks up only.
  const int32_t n = facode::nfact;
  r = read("fac(x,4)", pickds_mode::kLookup);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(facode::nfact, n);
  EXPECT_TRUE(has_stored(4, " fac(x,4) is not successfully parsed."));
}

TEST_F(Pickds, ContinuationLines) {
  jptest::pending_lines().push_back("site row");
  Read r = read("A ,", pickds_mode::kBuild, 2);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.code, site);
  EXPECT_EQ(r.pos, 4);
  // The end of the file where a line was due.
  r = read("A ,", pickds_mode::kBuild, 2);
  EXPECT_EQ(r.status, 1);
}

TEST_F(Pickds, AbbreviatedNames) {
  add_field("Replicate", 2);
  add_field("Repeat", 2);
  add_field("Variety", 20);
  add_field("mulch", 2);
  Read r = read("Rep", pickds_mode::kBuild);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(alphacommon::factor(r.code).trimmed(), "Replicate");
  const std::string warn =
      " Warning: Ambiguous model term 'Rep' is taken as 'Replicate' and not 'Repeat'\n";
  EXPECT_EQ(listing(), warn);
  EXPECT_EQ(screen(), warn);

  r = read("Var", pickds_mode::kBuild);
  EXPECT_EQ(alphacommon::factor(r.code).trimmed(), "Variety");
  // mu never abbreviates a longer name.
  r = read("mu", pickds_mode::kBuild);
  EXPECT_EQ(alphacommon::factor(r.code).trimmed(), "mu");
  EXPECT_EQ(facode::inter(1, r.code), -8);

  // A later exact name wins.
  add_field("Rep", 3);
  r = read("Rep", pickds_mode::kBuild);
  EXPECT_EQ(r.code, facode::nfact);
  EXPECT_EQ(listing(), "");
}

TEST_F(Pickds, AbbreviatedInteractionsOnTheModelLine) {
  const int32_t block = add_field("Block", 4);
  read("at(A.Block,1)", pickds_mode::kBuild);  // makes the entry A.Block
  const int32_t ab = facode::nfact - 1;
  ASSERT_EQ(alphacommon::factor(ab).trimmed(), "A.Block");
  ASSERT_EQ(facode::inter(2, ab), block);

  // Its last part abbreviates the interaction's own component.
  Read r = read("A.Bl", pickds_mode::kModel);
  EXPECT_EQ(r.code, ab);
  EXPECT_EQ(screen(), " A.Bl taken as A.Block\n");
  r = read("A.Bl", pickds_mode::kBuild);
  EXPECT_EQ(r.code, ab);
  EXPECT_EQ(screen(), "");

  // An entry named by that last part itself, ahead of the interaction,
  // means A joined with it: the caller's join.
  reset();
  add_field("Bl", 2);
  add_field("Block", 4);
  read("at(A.Block,1)", pickds_mode::kBuild);
  r = read("A.Bl", pickds_mode::kModel);
  EXPECT_EQ(r.code, A);
  EXPECT_EQ(r.pos, 1);
  // Outside the model line the abbreviation stands.
  r = read("A.Bl", pickds_mode::kBuild);
  EXPECT_EQ(alphacommon::factor(r.code).trimmed(), "A.Block");
}

TEST_F(Pickds, ParenthesesOnTheModelLine) {
  // Unbalanced parentheses are an error on the model line only.
  Read r = read("fac(x)) y", pickds_mode::kModel);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(listing(), " Error: \"fac(x))\" is not a valid/complete model term\n");
  // ... unless the whole text names an entry.
  add_field("fac(x))", 2);
  r = read("fac(x)) y", pickds_mode::kModel);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.code, facode::nfact);
  // One level left open with ")" at the end is complete.
  r = read("pol(fac(x) y", pickds_mode::kModel);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(alphacommon::factor(r.code).trimmed(), "pol(fac(x)");
  EXPECT_EQ(facode::inter(1, r.code), -7);
}

TEST_F(Pickds, TermsThatCannotBeRead) {
  struct Case {
    std::string text;
    int32_t mode;
    int32_t severity;  // stored message, 0 none
    std::string stored;
    std::string listed;  // start of the listing, "" none
  };
  add_field("AB", 6);
  facode::nlev(facode::nfact) = 0;  // an interaction-like entry
  const std::vector<Case> cases = {
      {"Zz", 4, 3, "Variable Zz not yet defined", ""},
      {"HSx", 4, 0, "", ""},
      {"Abc(x)", 4, 3, "Unrecognised function in model term Abc(x)", ""},
      {"abc(x)", 4, 3, "Unrecognised function in model term abc(x)", ""},
      {"nothing", 0, 4, " nothing is not successfully parsed.", ""},
      {"fac(x", 4, 0, "", " Error: \"fac(x\" is not a valid/complete model term"},
      {"fac()", 4, 0, "", ""},
      {"fac(x,Qq)", 4, 0, "", ""},
      {"at(A.Qq,1)", 4, 4, "You need to predefine A.Qq", ""},
      {"pol(AB,2)", 4, 4, "Failed to parse model term: pol(AB,2)", ""},
      {"Trait[2]", 4, 4, "Failed to parse model term: Trait[2]", ""},
      {"and(x,0)", 4, 4, "Failed to parse model term: and(x,0)", ""},
      {"fac(x,3)y", 4, 4, "Failed to parse model term: fac(x,3)y", ""},
      {"pol(Zz,2)", 4, 3, "Variable Zz not yet defined", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    zkverror("", 0);
    const Read r = read(c.text, c.mode);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.pos, 1);
    if (c.severity == 0)
      EXPECT_TRUE(stored().empty());
    else
      EXPECT_TRUE(has_stored(c.severity, c.stored));
    const std::string l = listing();
    if (c.listed.empty())
      EXPECT_EQ(l, "");
    else
      EXPECT_EQ(l.substr(0, c.listed.size()), c.listed);
  }
  // Both warnings for a function name in upper case.
  zkverror("", 0);
  read("Abc(x)", 4);
  EXPECT_TRUE(has_stored(3, "Model functions are all lower case!"));
  // The predefine message is followed by the not-parsed one.
  zkverror("", 0);
  read("at(A.Qq,1)", 4);
  EXPECT_TRUE(has_stored(4, " at(A.Qq,1) is not successfully parsed."));
}

TEST_F(Pickds, MessagesForTermsThatAreStillBuilt) {
  // An unknown argument of a variance model is still made an entry.
  Read r = read("us(Zz)", pickds_mode::kBuild);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has_stored(4, "Unrecognised argument in us(Zz)"));
  EXPECT_EQ(alphacommon::factor(facode::inter(3, r.code)).trimmed(), "Zz");
  // nrm() wants a pedigree factor.
  r = read("nrm(site)", pickds_mode::kBuild);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has_stored(4, "nrm() may only be used on a factor defined with  !P; not site"));
  // ma1( is a variance function now.
  r = read("ma1(row)", pickds_mode::kBuild);
  EXPECT_TRUE(has_stored(2, "Design function ma1(.) is now treated as a Variance Function"));
  // A level outside the factor's range.
  listing();
  r = read("at(site,7)", pickds_mode::kBuild);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(listing(), " Warning: Check definition for model term at(site,7)" +
                           std::string(38, ' ') + "\n         7 is outside [0,     4].\n");
  // A transformation of a term that is not a single column.
  r = read("log(A.B)", pickds_mode::kBuild);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(listing().substr(0, 50), " Warning: Check definition for model term log(A.B)");
  r = read("log(x)", pickds_mode::kBuild);
  EXPECT_EQ(listing(), "");
}

TEST_F(Pickds, MbfTermsMayBeRenamed) {
  set_line("mbf(x,2) !REN Cov2 !X");
  int32_t code = 0, pos = 1;
  ASSERT_EQ(pickds(code, pos, pickds_mode::kBuild), 0);
  EXPECT_EQ(alphacommon::factor(code).trimmed(), "Cov2");
  EXPECT_EQ(alphacommon::factor(code + 1).trimmed(), "mbf(Cov2");
  EXPECT_EQ(facode::inter(1, code), -24);
  EXPECT_EQ(alphacommon::line.trimmed(), "mbf(x,2)" + std::string(11, ' ') + "!X");
  // Without "!REN" the name is the text.
  set_line("mbf(x,3)");
  pos = 1;
  ASSERT_EQ(pickds(code, pos, pickds_mode::kBuild), 0);
  EXPECT_EQ(alphacommon::factor(code).trimmed(), "mbf(x,3)");
}

TEST_F(Pickds, LongNamesAreCut) {
  for (int len : {49, 50}) {
    SCOPED_TRACE(len);
    const std::string name =
        std::string(len == 49 ? "v" : "w") + std::string(static_cast<size_t>(len - 1), 'a');
    set_line(name);
    listing();
    int32_t code = 0, pos = 1;
    EXPECT_EQ(pickds(code, pos, pickds_mode::kBuild), 1);  // not defined
    EXPECT_EQ(listing(), " Warning: Model term name \"" + name + "\" is too long.\n");
    // The store keeps 72 characters of a message.
    const std::string msg = "Variable " + name.substr(0, 48) + " not yet defined";
    EXPECT_TRUE(has_stored(3, std::string(kv::rtrim(msg.substr(0, 72)))));
    // Once defined under its first 48 characters it is found, pos at its end.
    add_field(name.substr(0, 48), 2);
    set_line(name + " x");
    pos = 1;
    EXPECT_EQ(pickds(code, pos, pickds_mode::kBuild), 0);
    EXPECT_EQ(code, facode::nfact);
    EXPECT_EQ(pos, len);
    zkverror("", 0);
  }
}

TEST_F(Pickds, StructureKeywords) {
  struct Case {
    std::string word;
    int32_t status;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"AR1", 0, 10101},   {"AR1V", 0, 20101}, {"ar1v", 0, 20101}, {"ARV", 0, 20001},
      {"CORGH", 0, 30006}, {"EUC", 0, 10009},  {"IEUC", 0, 10014}, {"FACV", 0, 20029},
      {"US", 0, 10025},    {"NRM", 0, 10020},  {"GRM", 0, 10021},  {"CORR", 0, 5},
      {"corr", 0, 5},      {"POW", 0, 6},      {"AINV", 0, 20020}, {"DIAG", 0, 10024},
      {"WT", 0, -1},       {"GIV3", 0, 10321}, {"GV", 0, 11},      {"XFA", 0, 10031},
      {"EXP", 0, 10010},   {"EXPV", 0, 20010}, {"FA2", 0, 10226},  {"-AR1", 0, -10101},
      {"IDEN,", 0, 10000}, {"SAR~", 0, 10008}, {"ZZZ", 1, 0},      {"CHOLS", 0, 70027},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const int32_t n = facode::nfact;
    const Read r = read(c.word + " more", pickds_mode::kStructure);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.code, c.code);
    const std::string w = c.word.substr(0, c.word.find_first_of(",~"));
    EXPECT_EQ(r.pos, static_cast<int32_t>(w.size()));
    EXPECT_EQ(facode::nfact, n);
  }
}

// --------------------------------------------------------------- limits

class PickdsLimits : public Pickds {
 protected:
  // Fills the table up to `n` entries with fields of their own.
  static void fill_to(int32_t n) {
    while (facode::nfact < n) add_field("f" + std::to_string(facode::nfact + 1), 2);
  }
};

TEST_F(PickdsLimits, AFullTableTakesNoFurtherEntry) {
  const std::string aborted =
      " Job aborted: No more than 7500 factors/covariates/ModelTerms/etc\n"
      "              may be declared.\n";
  // Every way of appending: reserved names, "units" and "Trait" on first
  // use, variance-model functions, out(), design functions, interactions
  // inside arguments, component selections.
  for (const std::string text :
       {"mu", "mv", "Zero", "Zero_3", "ma1", "units", "Trait", "ar1(10)", "ar1(row)", "nrm(id)",
        "us(Qq)", "out(3)", "fac(x,3)", "at(A.B,1)", "us(fac(x,3).A)", "giv3(site)", "row[1]"}) {
    SCOPED_TRACE(text);
    fill_to(7500);
    facode::nlev(row) = 2;
    listing();
    zkverror("", 0);
    const Read r = read(text, pickds_mode::kBuild);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(facode::nfact, 7500);
    EXPECT_EQ(listing().substr(0, aborted.size()), aborted);
  }
  // With one entry left, the interaction takes it and the function is refused.
  reset();
  fill_to(7499);
  const Read r = read("at(A.B,1)", pickds_mode::kBuild);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(facode::nfact, 7500);
  EXPECT_EQ(alphacommon::factor(7500).trimmed(), "A.B");
  EXPECT_EQ(listing(), aborted);
  EXPECT_TRUE(has_stored(4, "Failed to parse model term: at(A.B,1)"));
}

TEST_F(PickdsLimits, TheArgumentStackHasSevenLevels) {
  // Six parentheses deep fits; seven do not.
  auto nested = [](int depth, const std::string& inner) {
    std::string s = inner;
    for (int i = 0; i < depth; ++i) s = "fac(" + s + ")";
    return s;
  };
  Read r = read(nested(6, "x"), pickds_mode::kBuild);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(listing(), "");
  const int32_t n = facode::nfact;
  const std::string deep = nested(7, "row");
  r = read(deep, pickds_mode::kBuild);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(facode::nfact, n);
  const std::string l = listing();
  EXPECT_EQ(l.substr(0, 17 + deep.size()), " FAILED to PARSE " + deep);

  // Interaction steps inside an argument take levels as well.
  r = read("us(fac(x).A.B.A.B.A.B.A)", pickds_mode::kBuild);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(listing().find(" FAILED to PARSE us(fac(x).A.B.A.B.A.B.A)"), std::string::npos);
  r = read("us(fac(x).A.B.A.B)", pickds_mode::kBuild);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
