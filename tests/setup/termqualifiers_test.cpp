// Model-term variance qualifier lines among the final directives: which
// structure entry a line applies to, a term named twice getting a structure
// of its own, the scale parameter of a second term, the expanded at() form,
// !SUBSECTION, and the work area handed to TABULATE.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "final_fixture.h"

namespace {

using namespace setuptest;
using kv::setup::Step;
namespace fd = kv::setup::finaldirs;

// Each test builds factors, parameters and structure entries, passes qualifier lines through
// fd::qualifier_line, and reads the effect from the parameter codes in facode::rgmstr, the
// entries' namemode, and the listing. The tables are global and carry over from one line to the
// next, so the order of calls within a test matters.
class TermQualifiers : public FinalFixture {
 protected:
  // Puts the text where the directive reader leaves a line, with actuallineln one past the last
  // non-blank character: "MO A !GF" has 8 characters and gives 9.
  Step line(const std::string& text) {
    alphacommon::line = text;
    facode::actuallineln = alphacommon::line.len_trim() + 1;
    return fd::qualifier_line(a_);
  }
  // Stored messages have to be written out before the listing shows them, so warnings are read
  // through this and not through listing() alone.
  static std::string stored() {
    zkverror("", -7);
    return listing();
  }
};

// Both entries carry the same pair of terms and both parameters start at code 1. The first line
// must stop at e1, which leaves p2 at 1, and the identical second line must go past e1, by then at
// -2, to e2.
TEST_F(TermQualifiers, SecondIdenticalLineAppliesToTheNextEntry) {
  const int32_t a = factor("A", 3);
  const int32_t s = factor("S", 6);
  const int32_t p1 = param(0.1, 1);
  const int32_t p2 = param(0.2, 1);
  const int32_t e1 = entry(3, 1, 0, p1, s, a);
  const int32_t e2 = entry(3, 1, 0, p2, s, a);
  EXPECT_EQ(line("MO A !GF"), Step::next);
  EXPECT_EQ(facode::rgmstr(p1), 4);
  EXPECT_EQ(facode::rgmstr(p2), 1);
  EXPECT_EQ(fd::structure(a_, e1).namemode(), -2);
  EXPECT_EQ(line("MO A !GF"), Step::next);
  EXPECT_EQ(facode::rgmstr(p2), 4);
  EXPECT_EQ(fd::structure(a_, e2).namemode(), -2);
  // The line was renamed, so that the directive loop does not take it again.
  EXPECT_EQ(alphacommon::line.sub(1, 2), "Mo");
}

// The entry for C comes first and also has A as its component, so a match on A alone would change
// p1. Only the second term B leads to e2.
TEST_F(TermQualifiers, SecondTermSelectsTheComponentWithOrWithoutIn) {
  for (const char* text : {"MO A in B !GF", "MO A B !GF", "VS A IN B, !GF", "mo A , B !GF"}) {
    SCOPED_TRACE(text);
    // The tables are emptied on each pass so that numbering starts again; the closing check that
    // nfact is 3 also shows that IN was not taken for a new term.
    facode::nfact = 0;
    workin::nstruc = 0;
    workin::ngamma = 0;
    const int32_t a = factor("A", 3);
    const int32_t b = factor("B", 6);
    const int32_t c = factor("C", 6);
    const int32_t p1 = param(0.1, 1);
    const int32_t p2 = param(0.2, 1);
    entry(3, 1, 0, p1, c, a);
    const int32_t e2 = entry(3, 1, 0, p2, b, a);
    EXPECT_EQ(line(text), Step::next);
    EXPECT_EQ(facode::rgmstr(p1), 1);
    EXPECT_EQ(facode::rgmstr(p2), 4);
    EXPECT_EQ(fd::structure(a_, e2).namemode(), -2);
    EXPECT_EQ(facode::nfact, 3);
  }
}

// A is a factor without a structure, Zq is no factor at all, and C has 5 levels against 3 for A.
// None of these lines may add a factor, hence the nfact check.
TEST_F(TermQualifiers, LinesThatCannotApplyTakeTheErrorExit) {
  factor("A", 3);
  factor("B", 3);
  factor("C", 5);
  struct Case {
    const char* text;
    const char* report;  // on the listing ("" none)
  } cases[] = {
      {"MO A !GP", " Error: A is not listed as a RANDOM term in the model."},
      {"MO A Zq !GP", " Error: Zq was not found in model."},
      {"MO A C !GP", " Error: No structure vector set up for A in C\n        Cannot apply variance structure qualifiers."},
      {"MO A A !GP", " Error: No structure vector set up for A\n        Cannot apply variance structure qualifiers."},
      {"MO A", ""},  // neither qualifiers nor a second term
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Drops what an earlier case wrote, so that the report found belongs to this line. For the
    // empty report only the returned step and nfact tell anything.
    listing();
    EXPECT_EQ(line(c.text), Step::error_exit);
    EXPECT_TRUE(contains(listing(), c.report));
    EXPECT_EQ(facode::nfact, 3);
  }
}

// With no entry for A, the line creates one. The start value 0.3 moves from position q to a new
// parameter at the end, q is left as kMissing, and the line's own !GF then sets the new
// parameter's code to 4.
TEST_F(TermQualifiers, TermNamedTwiceGetsAnIdentityOfItsOwn) {
  const int32_t a = factor("A", 4);
  position(factor("mu", 1), 0.0);
  const int32_t q = position(a, 0.3, 3);
  param(0.5, 1);  // a parameter of some other structure
  const int32_t before = workin::ngamma;
  EXPECT_EQ(line("MO A A !GF"), Step::next);
  ASSERT_EQ(workin::nstruc, 1);
  const kv::StructEntry e = fd::structure(a_, 1);
  EXPECT_EQ(e.size(), 4);
  EXPECT_EQ(e.npar(), 1);
  EXPECT_EQ(e.model(), 0);
  EXPECT_EQ(e.first(), before + 1);
  EXPECT_EQ(e.sterm(), a);
  EXPECT_EQ(e.cterm(), a);
  EXPECT_EQ(workin::ngamma, before + 1);
  EXPECT_DOUBLE_EQ(facode::gammas(before + 1), 0.3);
  EXPECT_EQ(facode::rgmstr(before + 1), 4);  // the line's qualifier applied to it
  EXPECT_EQ(fd::equated(a_, before + 1), 0);
  EXPECT_EQ(facode::gammas(q), kv::kMissing);
  EXPECT_EQ(fd::factor_type(a_, q), 10001);
}

// The reserve is filled with entries of term 99, so none fits A and the append has no room. The
// failure must come before anything is moved: q keeps 0.3, not kMissing, ngamma stays, and the
// section words keep 12, 1 and 1.
TEST_F(TermQualifiers, TermNamedTwiceWithNoRoomLeftKeepsTheTables) {
  const int32_t a = factor("A", 4);
  const int32_t q = position(a, 0.3);
  for (int32_t k = 1; k <= kReserve; ++k) entry(2, 0, 0, 0, 99, 99);
  fd::section(a_, 1, 1) = 12;
  fd::section(a_, 1, 2) = 1;
  fd::section(a_, 1, 3) = 1;
  const int32_t ngamma = workin::ngamma;
  EXPECT_EQ(line("MO A A !GF"), Step::error_exit);
  EXPECT_EQ(workch::errtxt.trimmed(), "Overflow structure table");
  EXPECT_EQ(workin::nstruc, kReserve);
  EXPECT_EQ(workin::ngamma, ngamma);
  EXPECT_DOUBLE_EQ(facode::gammas(q), 0.3);
  EXPECT_EQ(fd::section(a_, 1, 1), 12);
  EXPECT_EQ(fd::section(a_, 1, 2), 1);
  EXPECT_EQ(fd::section(a_, 1, 3), 1);
}

// A and B both have 3 levels and no structure entry, so the line acts on B's own parameter. A bare
// !INI and !INI 0 both give 0.1, while leaving !INI out gives 0.
TEST_F(TermQualifiers, SecondTermOfTheSameSizeTakesCodeAndInitialValue) {
  struct Case {
    const char* text;
    int32_t code;
    double value;
  } cases[] = {
      {"MO A B !GP", 1, 0.0},  // no !INI: the value 0
      {"MO A B !GF !INI 2.5", 4, 2.5},
      {"MO A B !GU !INI", 3, 0.1},
      {"MO A B !GH", 8, 0.0},
      {"MO A B !GX !INI 0", 3, 0.1},  // another letter leaves the code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    facode::nfact = 0;
    workin::nfactp = 0;
    workin::ngamma = 0;
    factor("A", 3);
    const int32_t b = factor("B", 3);
    // The value 0 marks this position as having no parameter, so the search must go on to the next
    // position of B.
    position(b, 0.0);             // a position of B without a parameter
    const int32_t q = position(b, 0.5, 3);
    EXPECT_EQ(line(c.text), Step::next);
    EXPECT_EQ(facode::rgmstr(q), c.code);
    EXPECT_DOUBLE_EQ(facode::gammas(q), c.value);
  }
}

// The only position of B holds 0, so there is nothing to set. The line is still accepted, and the
// warning quotes it in its renamed form, "Mo".
TEST_F(TermQualifiers, SecondTermWithoutParameterIsWarnedAndPassedOver) {
  factor("A", 3);
  const int32_t b = factor("B", 3);
  const int32_t q = position(b, 0.0);
  EXPECT_EQ(line("MO A B !GP"), Step::next);
  EXPECT_EQ(facode::rgmstr(q), 1);
  EXPECT_TRUE(contains(stored(), "No variance parameter of B to set from: Mo A B !GP"));
}

// The text at(site).x stands for both at(site,1).x and at(site,2).x, so one line changes p1 and
// p2. The unchanged nfact shows that the unexpanded text is not added as a term.
TEST_F(TermQualifiers, ExpandedLineAppliesToEveryExpandedTerm) {
  factor("site", 2);
  const int32_t x = factor("x", 4);
  const int32_t f1 = factor("at(site,1).x", 4);
  const int32_t f2 = factor("at(site,2).x", 4);
  factor("at(plot,2).x", 4);
  const int32_t p1 = param(0.1, 1);
  const int32_t p2 = param(0.2, 1);
  const int32_t e1 = entry(4, 1, 0, p1, f1, x);
  const int32_t e2 = entry(4, 1, 0, p2, f2, x);
  const int32_t nfact = facode::nfact;
  EXPECT_EQ(line("MO at(site).x; x !GF"), Step::next);
  EXPECT_EQ(facode::rgmstr(p1), 4);
  EXPECT_EQ(facode::rgmstr(p2), 4);
  EXPECT_EQ(fd::structure(a_, e1).namemode(), -2);
  EXPECT_EQ(fd::structure(a_, e2).namemode(), -2);
  EXPECT_EQ(facode::nfact, nfact);
}

// The part before the semicolon may also be a plain term that exists as written; the entry is then
// found by S with A as its component.
TEST_F(TermQualifiers, ExpandedLineNamingAnExistingTerm) {
  const int32_t a = factor("A", 3);
  const int32_t s = factor("S", 6);
  const int32_t p = param(0.1, 1);
  const int32_t e = entry(3, 1, 0, p, s, a);
  EXPECT_EQ(line("MO S; A !GF"), Step::next);
  EXPECT_EQ(facode::rgmstr(p), 4);
  EXPECT_EQ(fd::structure(a_, e).namemode(), -2);
}

TEST_F(TermQualifiers, ExpandedTextMatchingNoTermIsAnError) {
  factor("site", 2);
  factor("x", 4);
  factor("at(site,1).x", 4);
  EXPECT_EQ(line("MO at(plot).x; x !GF"), Step::error_exit);
  const std::string l = stored();
  EXPECT_TRUE(contains(l, " at(plot).x is not a model term.")) << l;
  EXPECT_TRUE(contains(l, "\n Notice: Variance parameter values cannot be set in this case\n"
                          "         probably because the term has been expamded to multiple terms.\n"
                          "         Specify the terms individually, or use the TSV mechanism to set initial values.\n"
                          "         Mo at(plot).x  x !GF"))
      << l;
}

// Section 1 names entry r in its third word, which makes A's entry an R structure. G's entry is
// named by no section, so the same qualifier is refused there.
TEST_F(TermQualifiers, SubsectionCodesAnRSectionAndIsRefusedElsewhere) {
  const int32_t a = factor("A", 6);
  const int32_t g = factor("G", 3);
  const int32_t p = param(1.0, 1);
  const int32_t r = entry(6, 1, 0, p, a, a);  // the section's structure
  const int32_t ge = entry(3, 1, 0, param(0.1, 1), g, g);
  workin::nsect = 1;
  workin::nspat = 1;
  fd::section(a_, 1, 1) = 6;
  fd::section(a_, 1, 2) = p;
  fd::section(a_, 1, 3) = r;

  EXPECT_EQ(line("MO A !SUB 2"), Step::next);
  EXPECT_EQ(calls(), (std::vector<std::string>{"nestr 1"}));
  EXPECT_EQ(workin::nainv, 1);
  const kv::ExtRecord rec(kvr_constants::lcainv, 1);
  EXPECT_EQ(rec.size(), 6);
  EXPECT_EQ(rec.form(), 10);
  EXPECT_EQ(rec.first(), 2);
  EXPECT_EQ(rec.index(), 0);
  EXPECT_EQ(rec.groupsdf(), workin::kstruc + 1);
  // The print name of record k, the model code -k, stands at -k + 113.
  EXPECT_EQ(workch::smodel(112).trimmed(), "SubSection R");
  // The entry refers to its external record by the negated record number, here record 1.
  EXPECT_EQ(fd::structure(a_, r).qval(), -1);
  EXPECT_EQ(zkverrlev(4), 0);

  // On a G structure: the Error is stored, and the job stops at the error
  // count of the closing steps with fault 44.
  EXPECT_EQ(line("MO G !SUB 2"), Step::next);
  // The refused line still returns next, so the proof is in the tables: no second record, and a
  // qval that was not turned negative.
  EXPECT_EQ(workin::nainv, 1);
  EXPECT_GT(fd::structure(a_, ge).qval(), 0);
  job("");
  EXPECT_EQ(fd::closing_steps(a_), Step::error_exit);
  EXPECT_EQ(workin::ifault, 44);
  EXPECT_EQ(workch::errtxt.trimmed(), "Variance structure does not match data");
  EXPECT_TRUE(contains(listing(), "!SUBSECTION not permitted in G structures"));
}

// The entry is again the section's own, so the refusal can come only from nspat being 2. No
// external record may be reserved.
TEST_F(TermQualifiers, SubsectionOfAMultidimensionalSection) {
  const int32_t a = factor("A", 6);
  const int32_t p = param(1.0, 1);
  const int32_t r = entry(6, 1, 0, p, a, a);
  entry(2, 0, 0, 0, a, 99);
  workin::nsect = 1;
  workin::nspat = 2;
  fd::section(a_, 1, 3) = r;
  EXPECT_EQ(line("MO A !SUB 2"), Step::next);
  EXPECT_EQ(workin::nainv, 0);
  EXPECT_TRUE(contains(stored(), "!SUBSECTION not permitted in multidimension R structures"));
}

// The expected h is the larger of 2000 and mrow + 99, capped at (nk - 2000) / 64. With nk at 30000
// the cap is 28000 / 64 = 437 in whole numbers, which overrides the floor of 2000; with nk at
// 1000000 it is 15593 and does not bind.
TEST_F(TermQualifiers, TabulateWorkAreaIsBoundedByTheFreeSpace) {
  struct Case {
    int64_t nk;
    int32_t mrow;
    int64_t h;
  } cases[] = {
      {1000000, 100, 2000},        // at least 2000
      {1000000, 5000, 5099},       // the records and 99
      {30000, 100, (30000 - 2000) / 64},  // a 32nd of the free space for 2h
  };
  for (const Case& c : cases) {
    a_.nk = c.nk;
    workin::mrow = c.mrow;
    alphacommon::line = "tabulate y ~ A";
    fd::tabulate_line(a_);
    EXPECT_EQ(last_h(), c.h);
  }
}

}  // namespace
