/*
 * Tests the readers that take numbers, names and texts off the current job line, along with the
 * small helpers for upper case, scaled numbers and clearing. A test puts text on the shared line
 * with set_line, calls a reader, then checks both the result and what is left, because the option
 * readers blank what they have used. The line reader, the term parser and the label lookup are
 * reached through replaceable function pointers, which the fixture points at simple fakes and
 * restores afterwards. Continuation lines come from the queue pending_lines, which must be filled
 * before the call that needs them. Line, factor table and messages are global, so the fixture
 * resets what the tests depend on.
 */
#include "jobparse/readers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/currentlu.h"
#include "foundation/blocks/facode.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "foundation/zkvzro.h"
#include "jobparse/gtline.h"
#include "jobparse/levnum.h"
#include "jobparse/pickds.h"

namespace {

// Job lines the fake line reader hands out, in order.
std::deque<std::string> pending_lines;

// The length is set one past the last character that is not blank, so "!SKIP 3" gets 8. option
// searches only within this length, so a test that assigns the line directly would leave it stale.
void set_line(const std::string& s) {
  alphacommon::line = s;
  facode::actuallineln = alphacommon::line.len_trim() + 1;
}

int32_t fake_gtline(int32_t& /*stream*/) {
  // Status 1 stands for the end of the input and leaves the current line as it was.
  if (pending_lines.empty()) return 1;
  // The text is copied to the job line before the pop, which destroys the string that front()
  // refers to.
  set_line(pending_lines.front());
  pending_lines.pop_front();
  return 0;
}

// Looks up the name at pos among the factor names: enough of a term parser
// for the qualifier readers.
int32_t fake_pickds(int32_t& code, int32_t& pos, int32_t /*mode*/) {
  // The code is 0 unless a name is found, and pos moves only on success. It is then left on the
  // last character of the name, not after it: "Site" at position 6 leaves 9.
  code = 0;
  int32_t e = pos;
  // A "." is no name character, so "Site.Variety" is looked up one name at a time and the caller
  // joins the parts.
  auto name_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  while (e <= 4096 && name_char(alphacommon::line[e])) ++e;
  if (e == pos) return 1;
  std::string_view name = alphacommon::line.sub(pos, e - 1);
  for (int32_t t = 1; t <= facode::nfact; ++t) {
    if (alphacommon::factor(t) == name) {
      code = t;
      pos = e - 1;
      return 0;
    }
  }
  return 1;
}

// Level "number" of a quoted label: its length, and the position left on the
// closing quote.
int32_t fake_levnum(const char* text, int32_t& pos, int32_t /*factor*/,
                    levlabels::IntLabels /*intlabels*/, levlabels::TextLabels /*txtlabels*/,
                    int32_t /*textlen*/) {
  // Positions count from 1 but text is indexed from 0, so text[pos - 1] is the opening quote. The
  // scan stops only at the matching quote, which the label must therefore have. For 'abcd' at 6
  // the closing quote is at 11 and the level is 11 - 6 - 1 = 4.
  int32_t e = pos + 1;
  while (text[e - 1] != text[pos - 1]) ++e;
  int32_t level = e - pos - 1;
  pos = e;
  return level;
}

class Readers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The readers call through these pointers, so the fakes must be in place before any reader
    // runs.
    kv::seam::gtline = &fake_gtline;
    kv::seam::pickds = &fake_pickds;
    kv::seam::levnum = &fake_levnum;
    pending_lines.clear();
    // Two factors are enough: Site is term 1 with 3 levels and Variety is term 2 with 4, so their
    // interaction has 12. Entries that a test adds above 2 are dropped again by this count.
    facode::nfact = 2;
    alphacommon::factor(1) = "Site";
    facode::flevel(1) = 3;
    alphacommon::factor(2) = "Variety";
    facode::flevel(2) = 4;
    facode::reread = false;
    currentlu::clu = 25;
    zkverror("", 0);
    kv::units::attach_memory(kv::units::kListing);
  }
  void TearDown() override {
    // The pointers are global and would otherwise keep the fakes for later tests in the same
    // program. The level lookup goes back to levnum_on_line, not to a function named like the
    // pointer.
    kv::seam::gtline = &::gtline;
    kv::seam::pickds = &::pickds;
    kv::seam::levnum = &kv::seam::levnum_on_line;
    kv::units::detach_memory(kv::units::kListing);
    zkverror("", 0);
  }
};

// Used text is replaced by blanks, not removed, so expected remainders are built with the exact
// number of leading blanks.
std::string blanks(int n) { return std::string(static_cast<size_t>(n), ' '); }

// ---------------------------------------------------------------- option

struct OptionCase {
  std::string line;
  // The upper-case and the lower-case spelling stand one after the other, each n characters long:
  // "!SKI!ski" with n = 4.
  std::string literal;
  int32_t n;
  int32_t deflt;
  int32_t result;
  std::string left;        // the line afterwards
  bool with_text = false;  // str and lenout given
  std::string text = "";
  // Counts the text as written, even when str is too short: thirty letters give 30, while str
  // keeps the first 24.
  int32_t lenout = 0;
  // Tells a result that is a term number from a plain number, since both may be 1.
  bool alphacode = false;
};

TEST_F(Readers, OptionTable) {
  // A qualifier that is not on the line gives 0, while one without a value gives the default: "x
  // !READ 4" yields 0 although the default is 1. "!SKIP 2.5" stops at the point and leaves ".5".
  // The blank in "!SP !sp " keeps that literal from matching "!SPA".
  const std::vector<OptionCase> cases = {
      {"!SKIP 3", "!SKI!ski", 4, 0, 3, ""},
      {"!SKIP -2", "!SKI!ski", 4, 0, -2, ""},
      {"!SKIP2", "!SKI!ski", 4, 0, 2, ""},
      {"!skip 3 x", "!SKI!ski", 4, 0, 3, blanks(8) + "x"},
      {"!SKIP 2.5", "!SKI!ski", 4, 0, 2, blanks(7) + ".5"},
      {"!SKIP" + blanks(13) + "3", "!SKI!ski", 4, 1, 3, ""},
      // The fourteenth separator ends the scan; the number stays.
      {"!SKIP" + blanks(14) + "3", "!SKI!ski", 4, 1, 1, blanks(19) + "3"},
      {"!SKIP !CSV", "!SKI!ski", 4, 1, 1, blanks(6) + "!CSV"},
      {"!SKIP", "!SKI!ski", 4, 1, 1, ""},
      {"x !READ 4", "!SKI!ski", 4, 1, 0, "x !READ 4"},
      {"!SP 1 !SPA 2", "!SPA!spa", 4, 0, 2, "!SP 1"},
      {"!SPA 2 !SP 1", "!SP !sp ", 4, 0, 1, "!SPA 2"},
      // Text arguments.
      {"!NAME abc x", "!NAM!nam", 4, 5, 5, blanks(10) + "x", true, "abc", 3},
      {"!USE 'a b'", "!USE!use", 4, 5, 0, blanks(8) + "b'", true, "a", 1},
      {"!NAM 'abc'", "!NAM!nam", 4, 5, 0, "", true, "abc", 3},
      {"!NAM 'abc", "!NAM!nam", 4, 5, 0, "", true, "abc", 3},
      // A quote followed at once by a blank is an empty text, not length -1.
      {"!NAM ' x", "!NAM!nam", 4, 5, 0, blanks(7) + "x", true, "", 0},
      {"!NAM '' x", "!NAM!nam", 4, 5, 0, blanks(8) + "x", true, "", 0},
      {"!NAM " + std::string(30, 'w'), "!NAM!nam", 4, 5, 5, "", true, std::string(24, 'w'), 30},
      // Without a text argument a file name stays on the line.
      {"!CSV name", "!CSV!csv", 4, 4, 4, blanks(5) + "name"},
      {"!CONTINUE run.rsv", "!CON!con", 4, 1, 1, "", true, "run.rsv", 7},
      // Factor arguments.
      {"!GRP Site", "!GRP!grp", 4, 0, 1, "", false, "", 0, true},
      {"!GRP -Variety", "!GRP!grp", 4, 0, -2, "", false, "", 0, true},
      {"!GRP Nothing", "!GRP!grp", 4, 3, 3, blanks(5) + "Nothing"},
      {"!NAM Nothing", "!NAM!nam", 4, 3, 3, "", true, "Nothing", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " / " + c.literal);
    set_line(c.line);
    // Start values that no case expects, so a str or lenout that option leaves unset shows up as a
    // failure.
    kv::Text<24> str = "junk";
    int32_t lenout = -99;
    aioptions::OptionArgs args;
    if (c.with_text) {
      args.str = &str;
      args.lenout = &lenout;
    }
    EXPECT_EQ(aioptions::option(c.literal, c.n, c.deflt, args), c.result);
    // The line is padded with blanks, so both sides are trimmed at the right; blanks on the left
    // still count.
    EXPECT_EQ(alphacommon::line.trimmed(), kv::rtrim(c.left));
    EXPECT_EQ(facode::alphacode, c.alphacode);
    if (c.with_text) {
      EXPECT_EQ(lenout, c.lenout);
      EXPECT_EQ(str.trimmed(), c.text);
      // Slicing the text by its length stays inside it.
      ASSERT_GE(lenout, 0);
    }
  }
}

TEST_F(Readers, OptionFindsOnlyWithinTheLineLengthAndEachWrittenQualifierOnce) {
  set_line("!SKIP 1 !SKIP 2");
  EXPECT_EQ(aioptions::option("!SKI!ski", 4, 0), 1);
  EXPECT_EQ(aioptions::option("!SKI!ski", 4, 0), 2);
  // The first two calls blanked their qualifiers, so nothing is left to find. This is also why a
  // repeated call does not return the first value again.
  EXPECT_EQ(aioptions::option("!SKI!ski", 4, 0), 0);

  set_line("abc !SKIP 4");
  facode::actuallineln = 5;  // the qualifier lies past the line's length
  // The qualifier starts at 5 and runs past the length, so it is not found and the result is 0,
  // not the default 7. The line must stay unchanged, as the last check here shows for both
  // lengths.
  EXPECT_EQ(aioptions::option("!SKI!ski", 4, 7), 0);
  facode::actuallineln = -3;
  EXPECT_EQ(aioptions::option("!SKI!ski", 4, 7), 0);
  EXPECT_EQ(alphacommon::line.trimmed(), "abc !SKIP 4");
}

TEST_F(Readers, OptionAppendsInteractionsToTheFactorTable) {
  set_line("!GRP Site.Variety x");
  // The result is the number of the new entry, 3, which follows the two factors. Its level count
  // is the product 3 * 4 = 12, and inter(1) and inter(2) hold the numbers of the two terms.
  EXPECT_EQ(aioptions::option("!GRP!grp", 4, 0), 3);
  EXPECT_TRUE(facode::alphacode);
  EXPECT_EQ(facode::nfact, 3);
  EXPECT_EQ(facode::flevel(3), 12);
  EXPECT_EQ(facode::nlev(3), 0);
  EXPECT_EQ(facode::inter(1, 3), 1);
  EXPECT_EQ(facode::inter(2, 3), 2);
  EXPECT_EQ(facode::inter(3, 3), 3);
  EXPECT_EQ(facode::inter(4, 3), 4);
  EXPECT_EQ(alphacommon::factor(3).trimmed(), "Site.Variety");
  EXPECT_EQ(alphacommon::line.trimmed(), blanks(18) + "x");

  // Three terms make two entries; an unknown second term leaves the rest.
  set_line("!GRP -Site.Variety.Site");
  // The joins are made in pairs, adding entries 4 and 5, and the result is the last one with the
  // minus sign of the argument. Its level count is 3 * 4 * 3 = 36.
  EXPECT_EQ(aioptions::option("!GRP!grp", 4, 0), -5);
  EXPECT_EQ(alphacommon::factor(5).trimmed(), "Site.Variety.Site");
  EXPECT_EQ(facode::flevel(5), 36);
  set_line("!GRP Site.Nothing");
  // Only the first term is known, so its number 1 is returned, no entry is added and the whole
  // argument stays on the line.
  EXPECT_EQ(aioptions::option("!GRP!grp", 4, 0), 1);
  EXPECT_EQ(facode::nfact, 5);
  EXPECT_EQ(alphacommon::line.trimmed(), blanks(5) + "Site.Nothing");

  // A full table takes no further entry.
  facode::nfact = kv::kMaxFactors;
  set_line("!GRP Site.Variety");
  // With no room for the join the result falls back to Site, and the count must not pass
  // kMaxFactors. The entries between 2 and the limit are unset, but both names are found before
  // them.
  EXPECT_EQ(aioptions::option("!GRP!grp", 4, 0), 1);
  EXPECT_EQ(facode::nfact, kv::kMaxFactors);
}

TEST_F(Readers, OptionWritesQuoteAndFactorProblemsToTheListing) {
  set_line("!SKIP 'abc' 3");
  // Neither a text nor a factor argument is given, so a quote cannot be read: the default comes
  // back and the text stays. The message shows the line from two characters before the quote.
  EXPECT_EQ(aioptions::option("!SKI!ski", 4, 7), 7);
  EXPECT_EQ(alphacommon::line.trimmed(), blanks(6) + "'abc' 3");
  EXPECT_EQ(kv::units::take_memory(kv::units::kListing),
            " Error parsing ...    P 'abc' 3    ...: unexpected quote\n");

  // A quoted label of a factor: its level number, quotes and label blanked.
  set_line("!LEV 'abcd' x");
  aioptions::OptionArgs args;
  // Naming a factor turns the quoted text into a level label. The fake lookup returns the length
  // of the label, hence 4.
  args.factor = 1;
  EXPECT_EQ(aioptions::option("!LEV!lev", 4, 0, args), 4);
  EXPECT_EQ(alphacommon::line.trimmed(), blanks(12) + "x");
  EXPECT_EQ(kv::units::take_memory(kv::units::kListing), "");
}

// ---------------------------------------------------------------- option2a

struct Option2Case {
  std::string line;
  int32_t first;
  int32_t second;
  std::string left;
};

TEST_F(Readers, Option2aTable) {
  // A second value that is not written gives 0. Values may be numbers or term names, and a comma
  // separates them as well as a blank does.
  const std::vector<Option2Case> cases = {
      {"!TOL 3 4", 3, 4, ""},
      {"!TOL -3,5 x", -3, 5, blanks(10) + "x"},
      {"!TOL 6", 6, 0, ""},
      {"!TOL", 0, 0, ""},  // no value: 0, not the default
      {"!TOL Site, Variety", 1, 2, ""},
      {"x !TOL 3 4", 3, 4, "x"},
      {"!XYZ 3 4", 0, 0, "!XYZ 3 4"},
      // The next qualifier is left alone.
      {"!TOL !SKIP 4", 0, 0, blanks(5) + "!SKIP 4"},
      {"!TOL 3 !SKIP 4", 3, 0, blanks(7) + "!SKIP 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    set_line(c.line);
    // The start value shows that second is set in every case, even when the qualifier is not on
    // the line.
    int32_t second = -99;
    EXPECT_EQ(option2a("!TOL!tol", 4, 2, second), c.first);
    EXPECT_EQ(second, c.second);
    EXPECT_EQ(alphacommon::line.trimmed(), kv::rtrim(c.left));
  }

  // A name that is no term gives the default at once.
  set_line("!TOL Nothing");
  int32_t second = -99;
  // Unlike a missing value, which gives 0, an unknown name gives the default 2.
  EXPECT_EQ(option2a("!TOL!tol", 4, 2, second), 2);
  EXPECT_EQ(second, 0);
}

// ---------------------------------------------------------------- dpoptn

struct DpCase {
  std::string line;
  double result;
  std::string left;
};

TEST_F(Readers, DpoptnTable) {
  const double d = 0.316;
  // A written 0, NA and a missing value all give the default, so a caller cannot tell them apart;
  // only a missing qualifier gives 0. The separator after the number is blanked too: "!STEP 0.5,1"
  // leaves the 1 behind ten blanks.
  const std::vector<DpCase> cases = {
      {"!STEP 0.5", 0.5, ""},
      {"!STEP=0.5", d, blanks(5) + "=0.5"},
      {"!STEP 0", d, ""},
      {"!STEP", d, ""},
      {"!STEP !MAXIT 3", d, blanks(6) + "!MAXIT 3"},
      {"!STEP 0.5,1", 0.5, blanks(10) + "1"},
      {"!step 1e-3 x", 1e-3, blanks(11) + "x"},
      {"!STEP -2.5", -2.5, ""},
      {"!STEP NA", d, ""},
      {"x !MAXIT 3", 0.0, "x !MAXIT 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    set_line(c.line);
    EXPECT_EQ(dpoptn("!STE!ste", 4, d), c.result);
    EXPECT_EQ(alphacommon::line.trimmed(), kv::rtrim(c.left));
  }

  // Found anywhere on the line, whatever its length says.
  set_line("abc !STEP 2");
  facode::actuallineln = 2;
  // option finds nothing in the same situation, because it respects the length.
  EXPECT_EQ(dpoptn("!STE!ste", 4, d), 2.0);
}

// ---------------------------------------------------------------- inintr

struct InintrCase {
  std::string line;
  int32_t pos;
  int32_t ival;
  double rval;
  // After a number this is the separator behind it, or the last character of the number if
  // something else follows. "  42, 7" gives 5, the comma, while "-7.9)" gives 4, the 9.
  int32_t pos_after;
  std::string left;
};

TEST_F(Readers, InintrTable) {
  const double m = kv::kMissing;
  // A missing value has rval kMissing and ival 0; -0 counts as missing, like NA and a lone "*". In
  // "3*0.1" the first read stops at the 3, so the caller can see the "*" and treat it as a repeat
  // count. ival drops the fraction, -7.9 giving -7, and stays at the largest 32-bit integer for
  // 99999999999, while rval keeps the full number.
  const std::vector<InintrCase> cases = {
      {"1.5d3", 1, 1500, 1500.0, 6, "1.5d3"},
      {"-0", 1, 0, m, 3, "-0"},
      {"-0.0e2 x", 1, 0, m, 7, "-0.0e2 x"},
      {"NA", 1, 0, m, 4, "NA"},
      {"na,4", 1, 0, m, 4, "na,4"},
      {"3*0.1", 1, 3, 3.0, 1, "3*0.1"},
      {"3*0.1", 3, 0, 0.1, 6, "3*0.1"},
      {"  42, 7", 1, 42, 42.0, 5, "  42, 7"},
      {", 42", 0, 42, 42.0, 5, ", 42"},
      {"-7.9)", 1, -7, -7.9, 4, "-7.9)"},
      {".25", 1, 0, 0.25, 4, ".25"},
      {"5.", 1, 5, 5.0, 3, "5."},
      {"2e", 1, 2, 2.0, 1, "2e"},
      {"+3E+2", 1, 300, 300.0, 6, "+3E+2"},
      {"abc", 1, 0, m, 0, "abc"},
      {"x 5", 2, 5, 5.0, 4, "x 5"},
      {" ,,2", 1, 0, m, 3, " ,,2"},
      {"1,,2", 2, 2, 2.0, 5, "1,,2"},
      {"1,NA,2", 2, 0, m, 6, "1,NA,2"},
      {" ,NA,2", 1, 0, m, 5, " ,NA,2"},
      {"1 * 2", 2, 0, m, 5, "1 * 2"},
      {"1 ,*,2", 2, 0, m, 5, "1 ,*,2"},
      {"1   ", 2, 0, m, 3, "1"},
      {"\t5", 1, 0, m, 1, " 5"},
      {"7\t", 1, 7, 7.0, 2, "7"},
      {"-x", 1, 0, m, 1, " x"},
      {"99999999999", 1, 2147483647, 99999999999.0, 12, "99999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " at " + std::to_string(c.pos));
    set_line(c.line);
    int32_t pos = c.pos;
    int32_t ival = -1;
    double rval = -1.0;
    inintr(alphacommon::line, pos, ival, rval);
    EXPECT_EQ(ival, c.ival);
    EXPECT_EQ(rval, c.rval);
    EXPECT_EQ(pos, c.pos_after);
    // Most reads leave the line alone, but a tab or a sign without digits is replaced by a blank.
    EXPECT_EQ(alphacommon::line.trimmed(), kv::rtrim(c.left));
  }
}

TEST_F(Readers, InintrReportsWhatItCannotRead) {
  set_line("+. 3");
  int32_t pos = 1, ival = 0;
  double rval = 0.0;
  inintr(alphacommon::line, pos, ival, rval);
  EXPECT_EQ(rval, kv::kMissing);
  EXPECT_EQ(pos, 1);
  // A malformed number is stored as a message of level 3, whereas an ordinary missing value such
  // as NA is not.
  EXPECT_EQ(zkverrlev(3), 1);
  // The offending character is gone, so reading again moves on.
  inintr(alphacommon::line, pos, ival, rval);
  // The position is passed on from call to call, so these two reads continue from where the failed
  // one stopped.
  inintr(alphacommon::line, pos, ival, rval);
  EXPECT_EQ(rval, 3.0);
}

TEST_F(Readers, InintrContinuesOnTheNextJobLine) {
  // A comma that ends the line, met while passing separators.
  set_line("1 2 ,");
  pending_lines = {"  9 10"};
  int32_t pos = 4, ival = 0;
  double rval = 0.0;
  // The read starts on the blank at 4 and meets the final comma at 5, so the next line is fetched.
  // The 9 stands at 3 there, and the position returned, 4, belongs to the new line.
  inintr(alphacommon::line, pos, ival, rval);
  EXPECT_EQ(rval, 9.0);
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(alphacommon::line.trimmed(), "  9 10");

  set_line("1 ,");
  pending_lines = {"NA 4"};
  pos = 2;
  inintr(alphacommon::line, pos, ival, rval);
  EXPECT_EQ(rval, kv::kMissing);
  EXPECT_EQ(pos, 3);

  // The input ends: the job line becomes the end of the job.
  set_line("1 ,");
  pos = 2;
  // The queue is empty, so the fake reports the end of the input. The position returns to 1, where
  // the !STOP now begins.
  inintr(alphacommon::line, pos, ival, rval);
  EXPECT_EQ(rval, kv::kMissing);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(alphacommon::line.trimmed(), "!STOP Unexpected End of File");
  EXPECT_EQ(zkverrlev(3), 1);

  // Another buffer has no next line: its list ends at the comma.
  kv::Text<4096> other = "1 ,";
  set_line("job line");
  pending_lines = {"7"};
  pos = 2;
  inintr(other, pos, ival, rval);
  EXPECT_EQ(rval, kv::kMissing);
  EXPECT_EQ(alphacommon::line.trimmed(), "job line");
  // The waiting line is still queued, so no line was fetched for a buffer other than the job line.
  EXPECT_EQ(pending_lines.size(), 1u);
}

// ---------------------------------------------------------------- indpv

struct IndpvCase {
  std::vector<std::string> lines;
  int32_t n;
  std::vector<double> values;
  bool reread;
  std::string current;  // the job line afterwards
};

TEST_F(Readers, IndpvTable) {
  // Repeats beyond n are dropped: with n = 5, "3*0.2" adds only two values. A "*" standing alone
  // ends the list. A line holding a word is refused as a whole, even the numbers before it, and is
  // kept for the next reader through reread. Values not supplied become 0.
  const std::vector<IndpvCase> cases = {
      {{"2*0.5 0.1 3*0.2"}, 5, {0.5, 0.5, 0.1, 0.2, 0.2}, false, "2*0.5 0.1 3*0.2"},
      {{"0.1 0.2", "0.3 0.4"}, 3, {0.1, 0.2, 0.3}, false, "0.3 0.4"},
      {{"0.1,1e-2", "  * end"}, 3, {0.1, 0.01, 0.0}, false, "  * end"},
      {{"0.1", "US 3"}, 3, {0.1, 0.0, 0.0}, true, "US 3"},
      {{"diag 0.3"}, 2, {0.0, 0.0}, true, "diag 0.3"},
      {{"0.3 0 EXP"}, 3, {0.0, 0.0, 0.0}, true, "0.3 0 EXP"},
      {{"-1.5e+1 2"}, 2, {-15.0, 2.0}, false, "-1.5e+1 2"},
      {{"0.5"}, 2, {0.5, 0.0}, true, "0.5"},
      {{}, 2, {0.0, 0.0}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? std::string("(none)") : c.lines.front());
    pending_lines.assign(c.lines.begin(), c.lines.end());
    set_line("");
    facode::reread = false;
    // One slot more than n, all set to -5, shows both that unread values are cleared to 0 and that
    // nothing is written past the end.
    std::vector<double> v(static_cast<size_t>(c.n) + 1, -5.0);
    int32_t stream = 25;
    indpv(kv::RealView(v.data(), c.n), c.n, stream);
    for (int32_t i = 0; i < c.n; ++i)
      EXPECT_EQ(v[static_cast<size_t>(i)], c.values[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(v[static_cast<size_t>(c.n)], -5.0);  // nothing past n
    EXPECT_EQ(facode::reread, c.reread);
    EXPECT_EQ(alphacommon::line.trimmed(), c.current);
  }
}

TEST_F(Readers, IndpvIgnoresQualifiersOnValueLines) {
  pending_lines = {"0.5 !GP 7", "0.7"};
  std::vector<double> v(2);
  int32_t stream = 25;
  indpv(kv::RealView(v.data(), 2), 2, stream);
  EXPECT_EQ(v[0], 0.5);
  // The 7 belongs to the ignored qualifier, so the second value has to come from the next line.
  EXPECT_EQ(v[1], 0.7);
  EXPECT_FALSE(facode::reread);
  EXPECT_EQ(zkverrlev(1), 2);  // two notices, nothing worse
  EXPECT_EQ(zkverrlev(3), 0);
}

// ---------------------------------------------------------------- upcase, inhere, zkvzro

TEST_F(Readers, UpcaseTable) {
  // Only the letters straight after a "!" change, and only up to position n; a digit ends the run,
  // as in "!a1b". The "!" that ends a run does not start another, so "!a!b" becomes "!A!b", and
  // quotes give no protection.
  const std::vector<std::tuple<std::string, int32_t, std::string>> cases = {
      {"!a!b", 4, "!A!b"},       {"x !gamma 3 !b", 13, "x !GAMMA 3 !B"},
      {"!abcdef", 4, "!ABCdef"}, {"!!a", 3, "!!a"},
      {"!a1b !c", 7, "!A1b !C"}, {"'!x' !y", 7, "'!X' !Y"},
  };
  for (const auto& [in, n, out] : cases) {
    SCOPED_TRACE(in);
    kv::Text<20> t = in;
    upcase(t, n);
    EXPECT_EQ(t.trimmed(), out);
  }
}

TEST_F(Readers, InhereTable) {
  // A number with a point is scaled by 1000 and cut after three decimals, so 12.3456 gives 12345;
  // without a point it stays as it is. Reading ends at a second point or a letter, and 12345678901
  // is cut to eight digits.
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"2", 2},           {"1.5", 1500},
      {"0.25", 250},      {"-1.5", -1500},
      {"12.3456", 12345}, {"12345678901", 12345678},
      {"3x", 3},          {"", 0},
      {".5", 500},        {"-7", -7},
      {"1.2.3", 1200},    {"99999.99", 99999990},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(inhere(in), out);
  }
}

TEST(Zkvzro, ClearsTheFirstNValuesOnly) {
  std::vector<double> v = {1, 2, 3, 4};
  zkvzro(kv::RealView(v.data(), 4), 3);
  EXPECT_EQ(v, (std::vector<double>{0, 0, 0, 4}));
  v = {1, 2};
  // A negative count must clear nothing.
  zkvzro(kv::RealView(v.data(), 2), -1);
  EXPECT_EQ(v, (std::vector<double>{1, 2}));
}

}  // namespace
