// !ASSIGN strings and $ references: jobs read through the job-line reader,
// and dollarstr on single lines for the reference rules and their limits.
#include "jobparse/assign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/runstop.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/kvconst.h"
#include "foundation/messages.h"
#include "foundation/units.h"
#include "jobparse/gtline.h"
#include "reader_state.h"
#include "support/capture.h"

namespace {

namespace fs = std::filesystem;
namespace units = kv::units;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Texts of the stored messages with their severity (3 Warning, 4 Error).
class Assign : public ::testing::Test {
 protected:
  void SetUp() override {
    drivertest::reset_reader_state();
    alphacommon::astrg.clear();
    alphacommon::cmdlns.clear();
    alphacommon::betasln.clear();
    facode::turnpt.fill(0.0);
  }
  void TearDown() override {
    SetUp();
    units::close(units::kJob);
    units::detach_memory(units::kScreen);
    units::detach_memory(units::kListing);
    if (!job_path.empty()) fs::remove(job_path);
  }

  static std::string listing() { return units::take_memory(units::kListing); }

  // The logical lines of a job file with the given text.
  std::vector<std::string> read_job(const std::string& text) {
    job_path = fs::temp_directory_path() / ("assign_" + std::to_string(::getpid()) + ".kv");
    std::ofstream(job_path) << text;
    units::OpenOptions opts;
    opts.status = units::Status::old;
    opts.readonly = true;
    EXPECT_EQ(units::open(units::kJob, job_path.string(), opts), 0);
    std::vector<std::string> out;
    int32_t s = units::kJob;
    while (gtline(s) == 0) out.push_back(std::string(alphacommon::line.trimmed()));
    return out;
  }

  // dollarstr on one line; the line comes back trimmed.
  static std::string substituted(const std::string& text) {
    alphacommon::line = text;
    facode::actuallineln = alphacommon::line.len_trim() + 1;
    dollarstr();
    return std::string(alphacommon::line.trimmed());
  }

  // Stores a string as the job reader would, from an !ASSIGN line.
  static void assign(const std::string& text) {
    alphacommon::line = text;
    facode::actuallineln = alphacommon::line.len_trim() + 1;
    gtline_setastrg();
  }

  static std::string text_of(const std::string& name) {
    for (int32_t i = 1; i <= facode::numastrg; ++i)
      if (alphacommon::keyastrg(i) == kv::Text<8>(name))
        return std::string(alphacommon::astrg.sub(facode::locastrg(1, i), facode::locastrg(2, i)));
    return "<none>";
  }

  fs::path job_path;
};

TEST_F(Assign, JobStringsAreStoredAndSubstituted) {
  const auto got = read_job(
      "Title\n"
      "!ASSIGN MOD y ~ mu rep\n"
      "$MOD\n"
      "$MOD !f x\n"
      "!ASSIGN A x\n"
      "!ASSIGN A z\n"
      "a is $A\n"
      "!ASSIGN AB one\n"
      "!ASSIGN ABC two\n"
      "$ABC $AB $AB1\n"
      "!ASSIGN TERMS !<\n"
      "a b\n"
      "c !>\n"
      "[$TERMS]\n"
      "!ASSIGN T !< p q !>\n"
      "<$T>\n"
      "!ASSIGN LONGNAME12 long\n"
      "$LONGNAME\n"
      "!ASSIGN NEST ($MOD)\n"
      "$NEST\n");
  EXPECT_EQ(got, (std::vector<std::string>{"Title", "y ~ mu rep", "y ~ mu rep !F x", "a is z",
                                           "two one one1", "[ a b c    ]", "<p q>", "long",
                                           "(y ~ mu rep)"}));
  EXPECT_EQ(text_of("TERMS"), " a b c    ");
  EXPECT_EQ(text_of("LONGNAME"), "long");

  const std::string l = listing();
  EXPECT_TRUE(contains(l, " !ASSIGN MOD      y ~ mu rep\n")) << l;
  EXPECT_TRUE(contains(l, " NB !ASSIGN A redefined!\n")) << l;
  EXPECT_TRUE(contains(l,
                       " Warning: !ASSIGN string names are restricted to 8 characters\n"
                       "          Use \"LONGNAME\" rather than \"LONGNAME12\"\n"))
      << l;
  EXPECT_TRUE(kvtest::stored_messages().empty());
}

TEST_F(Assign, ALongerNameStaysAheadOfEveryNameThatBeginsIt) {
  // "AB" then "A" then "ABC": "$AB" must still find "AB", not "A" and a "B".
  assign("!ASSIGN AB one");
  assign("!ASSIGN A single");
  assign("!ASSIGN ABC two");
  EXPECT_EQ(substituted("$AB $A $ABC"), "one single two");
  // Redefining either keeps the order and the count.
  assign("!ASSIGN A again");
  EXPECT_EQ(facode::numastrg, 3);
  EXPECT_EQ(substituted("$AB $A $ABC"), "one again two");
}

TEST_F(Assign, AssignLinesWithoutNameOrTextAreIgnored) {
  for (const char* text : {"!ASSIGN", "!ASSIGN NAME"}) {
    SetUp();
    assign(text);
    EXPECT_EQ(facode::numastrg, 0) << text;
    EXPECT_TRUE(kvtest::stored_containing(4, "Too many: Ignoring !ASSIGN")) << text;
  }
  // An extended text that never closes: nothing is stored, the name neither.
  SetUp();
  const auto got = read_job("Title\n!ASSIGN OPEN !<\na b\n");
  EXPECT_EQ(got, std::vector<std::string>{"Title"});
  EXPECT_EQ(facode::numastrg, 0);
  EXPECT_TRUE(contains(listing(),
                       " Error in Extended !ASSIGN tag !< ... !>\n Failed to detect closing !>\n"));
}

TEST_F(Assign, ReferenceRules) {
  alphacommon::cmdlns = "3 wet";
  alphacommon::cyclestr = "c";
  alphacommon::cyclestrj = "d e";
  alphacommon::betasln = "  1.2345";
  facode::turnpt(1, 1) = 12.5;
  facode::turnpt(1, 2) = kv::kMissing;
  facode::turnpt(1, 3) = -3.25;
  facode::turnpt(1, 4) = 123456.0;
  facode::turnpt(1, 7) = 2.0;
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"$1", "3"},
      {"x$2y", "xwety"},
      {"$0 and $1", "3 and 3"},
      {"$I $J $i", "c d c"},
      {"$K", "00"},  // no third cycle value
      {"b=$Beta t=$tau", "b=1.2345 t=1.2345"},
      {"$TPA|$TPB|$tpc", "12.5000 |-0.0|-3.2500"},
      {"$TPD", "********"},
      {"$TP7", "2.0000"},
      {"$TP0", "00P0"},  // no turning point 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substituted(c.in), c.out) << c.in;
    EXPECT_EQ(facode::actuallineln, alphacommon::line.len_trim() + 1) << c.in;
  }
}

TEST_F(Assign, CycleValuesOfTheSecondCycle) {
  facode::icycle = 2;
  EXPECT_EQ(read_job("Title\n!CYCLE a;b c;d\nI=$I J=$J\n"),
            (std::vector<std::string>{"Title", "I=c J=d"}));
}

TEST_F(Assign, UnmatchedReferenceIsAlwaysReportedOutsideSkippedParts) {
  struct Case {
    int32_t part, dopart;
    bool strings;
    const char* args;
    const char* in;
    bool listed, stored_assign, stored_subst;
  };
  const Case cases[] = {
      {0, 0, false, "3 wet", "a $Q b", true, false, true},    // no parts: reported all the same
      {0, 0, true, "3 wet", "a $Q b", true, true, true},      // strings exist: both messages
      {2, 2, false, "3 wet", "a $Q b", true, false, true},    // the chosen part
      {1, 2, false, "3 wet", "a $Q b", false, false, false},  // a part that is not read
      {1, 2, false, "3 wet", "a $3 b", false, false, false},  // a missing argument in a part not read
      {0, 0, false, "", "!DOPART $1 ", true, false, false},   // no first word: in the listing only
  };
  for (const auto& c : cases) {
    SetUp();
    facode::part = c.part;
    facode::dopart = c.dopart;
    alphacommon::cmdlns = c.args;
    if (c.strings) assign("!ASSIGN ZZ zz");
    listing();
    const std::string out = substituted(c.in);
    EXPECT_EQ(out.find('$'), std::string::npos) << c.in;
    EXPECT_TRUE(contains(out, "00")) << c.in;
    const std::string l = listing();
    EXPECT_EQ(contains(l, " Warning: failed to match $ string in line "), c.listed) << c.in << l;
    EXPECT_EQ(contains(l, "\n          \"00\" inserted\n"), c.listed) << c.in << l;
    EXPECT_EQ(kvtest::stored_containing(3, "No !ASSIGN string $Q b  ... found"), c.stored_assign) << c.in;
    EXPECT_EQ(kvtest::stored_containing(3, "No substitution string $Q b  ... found"), c.stored_subst) << c.in;
    EXPECT_EQ(zkverrlev(3), (c.stored_assign ? 1 : 0) + (c.stored_subst ? 1 : 0)) << c.in;
  }
}

// A command-line argument that was not given ends the run where the line is
// read (an !IF test and !DOPART keep "00"); "00" in its place would change
// the job without a word.
TEST_F(Assign, MissingArgumentEndsTheRunOutsideIfAndDopart) {
  alphacommon::cmdlns = "3 wet";
  EXPECT_THROW(substituted("!MAXIT $3"), kv::RunStop);
  SetUp();
  alphacommon::cmdlns = "";
  EXPECT_EQ(kv::trim(substituted("!IF $1 == 2 !MAXIT 3")), "!IF 00 == 2 !MAXIT 3");
}

TEST_F(Assign, SubstitutionNeverPassesTheLineLength) {
  // Two references to a 3000-character text cannot both fit in 4096.
  const std::string big(3000, 'q');
  assign("!ASSIGN BIG " + big);
  const std::string out = substituted("$BIG $BIG end");
  EXPECT_LE(out.size(), 4096u);
  EXPECT_EQ(out.find('$'), std::string::npos);
  EXPECT_EQ(out, big + " 00IG end");
  EXPECT_EQ(facode::actuallineln, static_cast<int32_t>(out.size()) + 1);
  EXPECT_TRUE(kvtest::stored_containing(4, "Line over 4096 characters after $ substitution of $BIG"));
  EXPECT_TRUE(contains(listing(),
                       " Error: $ substitution would make the line longer than 4096 characters"));

  // A reference at the very end of a full line.
  SetUp();
  alphacommon::cmdlns = "longword";
  const std::string full = std::string(4094, 'x') + "$1";
  EXPECT_EQ(substituted(full), std::string(4094, 'x') + "00");
}

TEST_F(Assign, StoreAndWorkTextLimitsAreKept) {
  // 5000 characters in all: the third text of 2000 does not fit.
  const std::string t(2000, 'a');
  assign("!ASSIGN S1 " + t);
  assign("!ASSIGN S2 " + t);
  assign("!ASSIGN S3 " + t);
  EXPECT_EQ(facode::numastrg, 2);
  EXPECT_EQ(text_of("S2"), t);
  EXPECT_TRUE(kvtest::stored_containing(4, "No room for !ASSIGN string S3"));
  // Redefinitions take room too; what fits is still stored.
  assign("!ASSIGN S1 " + std::string(1000, 'b'));
  EXPECT_EQ(text_of("S1"), std::string(1000, 'b'));
  assign("!ASSIGN S1 b");
  EXPECT_EQ(text_of("S1"), std::string(1000, 'b'));

  // An extended text over 4096 characters is refused, and its lines are not
  // read as job lines.
  SetUp();
  std::string job = "Title\n!ASSIGN HUGE !<\n";
  for (int i = 0; i < 50; ++i) job += std::string(99, 'h') + "\n";
  job += "h !>\nafter\n";
  EXPECT_EQ(read_job(job), (std::vector<std::string>{"Title", "after"}));
  EXPECT_EQ(facode::numastrg, 0);
  EXPECT_TRUE(kvtest::stored_containing(4, "!ASSIGN text of HUGE longer than 4096 characters"));
}

TEST_F(Assign, SelfReferringStringsStop) {
  // The extended form keeps its "$" (its lines are not substituted), so a
  // string can name itself, or two strings each other.
  const auto got = read_job(
      "Title\n"
      "!ASSIGN A !<\n"
      "x$A !>\n"
      "!ASSIGN P !<\n"
      "$Q !>\n"
      "!ASSIGN Q !<\n"
      "$P !>\n"
      "!ASSIGN R !<\n"
      "r $P !>\n"
      "!ASSIGN OK !<\n"
      "fine !>\n"
      "grow $A\n"
      "loop $P $R $OK\n"
      "last\n");
  EXPECT_EQ(got, (std::vector<std::string>{"Title", "grow 00", "loop 00 00  fine", "last"}));
  EXPECT_TRUE(kvtest::stored_containing(4, "Recursive $ reference $A"));
  EXPECT_TRUE(kvtest::stored_containing(4, "Recursive $ reference $P"));
  EXPECT_TRUE(kvtest::stored_containing(4, "Recursive $ reference $R"));
  EXPECT_TRUE(contains(
      listing(), " Error: Recursive $ reference $A: the !ASSIGN string leads back to itself"));
}

TEST_F(Assign, SubstitutionsPerLineAreCapped) {
  // A reference that forms only together with what follows it in the line:
  // "$F" gives "$EF", whose "$E" gives "$" before the "F": "$F" again.
  facode::numastrg = 2;
  alphacommon::keyastrg(1) = "E";
  alphacommon::keyastrg(2) = "F";
  alphacommon::astrg = "$$EF";
  facode::locastrg(1, 1) = 1;
  facode::locastrg(2, 1) = 1;
  facode::locastrg(1, 2) = 2;
  facode::locastrg(2, 2) = 4;
  EXPECT_EQ(substituted("x $F y $1"), "x 00 y 00");
  EXPECT_TRUE(kvtest::stored_containing(4, "Recursive $ reference $F"));
  EXPECT_TRUE(contains(listing(), "more than 1000 substitutions in one line"));
}

}  // namespace
