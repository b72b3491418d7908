// The job-line reader: fixture job files are read through gtline and the
// logical lines compared with the expected ones, one fixture per group of
// behaviour (physical lines, include files, loops, parts, cycles, statements).
#include "jobparse/gtline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/blocks/alphacommon.h"
#include "foundation/blocks/facode.h"
#include "foundation/blocks/workch.h"
#include "foundation/blocks/workdp.h"
#include "foundation/blocks/workin.h"
#include "foundation/blocks/worklg.h"
#include "foundation/messages.h"
#include "foundation/runstop.h"
#include "foundation/units.h"
#include "reader_state.h"

namespace {

namespace fs = std::filesystem;
namespace units = kv::units;

// Some tests read fixtures through this path while InFolder has moved the working folder
// elsewhere, so KAVREL_SOURCE_DIR has to be an absolute path.
const fs::path kFixtures = fs::path(KAVREL_SOURCE_DIR) / "tests/jobparse/fixtures/gtline";

// A file that cannot be opened gives an empty list and no error of its own; the comparison with
// the lines read is what then fails.
std::vector<std::string> file_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs a test in another working folder and goes back after it.
struct InFolder {
  // The initializer runs before the constructor's body, so this holds the folder as it was before
  // the move.
  fs::path saved = fs::current_path();
  explicit InFolder(const fs::path& p) { fs::current_path(p); }
  // Being a destructor, this also runs when an ASSERT leaves the test early or an exception passes
  // through, so a failing test does not leave its folder to the next one.
  ~InFolder() { fs::current_path(saved); }
};

// The reader keeps its state in global blocks and streams, so a new fixture object alone does not
// separate two tests: SetUp and TearDown do. Tests that loop over cases call both by hand for each
// case, on top of the calls by GoogleTest, so both must bear being run twice in a row.
class Gtline : public ::testing::Test {
 protected:
  // Whatever a test sets for itself, such as icycle, specialchar or the !FOL folder in message,
  // must be set after this call, since a case loop runs it again and these blocks are cleared
  // here.
  void SetUp() override {
    drivertest::reset_reader_state();
    facode::job = 0;
    facode::ncycle = 0;
    facode::nfact = 0;
    workin::specialchar = 0;
    alphacommon::binfle.clear();
    alphacommon::cloption.clear();
    workch::message.clear();
    workdp::cyhld(20) = 0;
  }
  // The reader is reset before its streams are closed. The captured screen and listing text is
  // taken and thrown away before the units are detached, so that nothing of one case is left for
  // the next.
  void TearDown() override {
    gtline_reset();
    units::close(units::kJob);
    units::close(units::kData);
    screen();
    listing();
    units::detach_memory(units::kScreen);
    units::detach_memory(units::kListing);
  }

  static std::string screen() { return units::take_memory(units::kScreen); }
  static std::string listing() { return units::take_memory(units::kListing); }

  // ASSERT_EQ leaves by a plain return, which is why this helper returns void. A failed open
  // therefore ends the helper and not the test that called it.
  static void open_on(int32_t u, const fs::path& p) {
    units::OpenOptions opts;
    opts.status = units::Status::old;
    opts.readonly = true;
    ASSERT_EQ(units::open(u, p.string(), opts), 0) << p;
  }

  // Every logical line of a fixture job file, read on stream 25.
  std::vector<std::string> read_job(const std::string& name) {
    open_on(units::kJob, kFixtures / name);
    std::vector<std::string> out;
    // A variable and not the constant, because gtline takes the stream by reference and can change
    // it, as it does when an include file ends.
    int32_t s = units::kJob;
    while (gtline(s) == 0) out.push_back(std::string(alphacommon::line.trimmed()));
    stream_after = s;
    return out;
  }

  // The stream variable as gtline left it when read_job ended. Tests compare it with kJob to see
  // that reading came back from the include files to the job itself.
  int32_t stream_after = 0;
};

TEST_F(Gtline, FixtureJobsGiveTheirLogicalLines) {
  // Each fixture's lines; include files are found from the fixtures' folder.
  for (const char* name : {"physical", "include", "loops", "parts", "job"}) {
    // Gives this fixture a clean reader. The first round comes on top of GoogleTest's own SetUp,
    // which does no harm as the same values are set again.
    SetUp();
    InFolder here(kFixtures);
    workch::message = "sub/";  // the !FOL folder, where g.kv is found
    facode::icycle = 4;
    const auto got = read_job(std::string(name) + ".kv");
    const auto want = file_lines(kFixtures / (std::string(name) + ".expected"));
    EXPECT_EQ(got, want) << name;
    EXPECT_EQ(stream_after, units::kJob) << name;
    EXPECT_TRUE(worklg::stopsign) << name;
    EXPECT_FALSE(units::is_open(units::kJob)) << name;
    if (std::string(name) == "job") {
      // With icycle at 4 the reader picks the fourth value of the cycle list, here 12, and sets
      // ncycle to 5, the cycle that comes next.
      EXPECT_EQ(alphacommon::cyclestr.trimmed(), "12");
      EXPECT_EQ(facode::ncycle, 5);
      EXPECT_EQ(facode::dopart, 2);
    }
    TearDown();
  }
}

TEST_F(Gtline, PhysicalLinesKeepLengthsAndEchoNotes) {
  open_on(units::kJob, kFixtures / "physical.kv");
  int32_t s = units::kJob;
  std::vector<int32_t> lengths;
  std::vector<std::string> lines;
  while (gtline(s) == 0) {
    // Length and text are stored together, before the next gtline call overwrites both globals.
    lengths.push_back(facode::actuallineln);
    lines.push_back(std::string(alphacommon::line.trimmed()));
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "FIXED a b");
  EXPECT_EQ(lengths[1], 10);  // leading blanks removed, last non-blank plus one
  EXPECT_EQ(lines[2], "a b");
  EXPECT_EQ(lengths[2], 5);                           // the "#" position
  EXPECT_EQ(listing(), " ! note for the listing\n");  // a blank, then the whole line

  // Long records: no piece is longer than 1000 characters, no field is cut,
  // and the 120-character field that straddles position 1000 arrives whole.
  std::string joined;
  for (const auto& l : lines) {
    EXPECT_LE(l.size(), 1000u);
    // The size test picks out the pieces of the long records and leaves the short lines aside. The
    // blank added after a piece means that a field cut in two would show up as two words.
    if (l.size() > 400) joined += l + " ";
  }
  const auto recs = file_lines(kFixtures / "physical.kv");
  // Builds the 120-character field: the L, eleven times ten letters, and nine more, 1 + 110 + 9.
  const std::string longfield = "L" + [] {
    std::string t;
    for (int i = 0; i < 11; ++i) t += "abcdefghij";
    return t + "abcdefghi";
  }();
  // Checks the fixture itself first: without the field in the twelfth record, the check on the
  // joined pieces would say nothing about the reader.
  EXPECT_TRUE(contains(recs[11], " " + longfield + " "));
  EXPECT_TRUE(contains(joined, " " + longfield + " "));
  std::string records = recs[10] + " " + recs[11] + " ";
  // Splits at white space, so the comparison depends on the fields and their order and not on
  // where the reader broke the records or how many blanks it kept.
  auto words = [](const std::string& t) {
    std::vector<std::string> w;
    std::istringstream in(t);
    for (std::string x; in >> x;) w.push_back(x);
    return w;
  };
  EXPECT_EQ(words(joined), words(records));

  // After the end every call ends at once.
  EXPECT_EQ(gtline(s), 1);
  EXPECT_EQ(alphacommon::line.sub(1, 6), "!STOP ");
}

TEST_F(Gtline, ReaderProtocolRereadLeftoverQualifierAndStop) {
  open_on(units::kJob, kFixtures / "protocol.kv");
  int32_t s = units::kJob;
  ASSERT_EQ(gtline(s), 0);
  ASSERT_EQ(gtline(s), 0);
  EXPECT_EQ(alphacommon::line.trimmed(), "data.csv !SKIP 1");
  // The text has 16 characters, and actuallineln is the last non-blank position plus one.
  EXPECT_EQ(facode::actuallineln, 17);

  // With reread set, gtline hands out the present line again and clears the flag. The empty
  // listing below shows that this does not count as moving on, so the unread !SKIP brings no
  // warning yet.
  facode::reread = true;  // a caller read one line too many
  ASSERT_EQ(gtline(s), 0);
  EXPECT_EQ(alphacommon::line.trimmed(), "data.csv !SKIP 1");
  EXPECT_FALSE(facode::reread);
  EXPECT_EQ(listing(), "");

  // Now the reader does move on while !SKIP is still in the line, and so it warns. Position 10 is
  // the "!" after the eight characters of data.csv and a blank; 17 is the line length checked
  // above.
  ASSERT_EQ(gtline(s), 0);
  EXPECT_EQ(alphacommon::line.trimmed(), "next");
  const std::string warning =
      " Warning: Unrecognised qualifier at character    10 data.csv ! ... !SKIP 1         17\n";
  EXPECT_EQ(listing(), warning);
  EXPECT_TRUE(contains(screen(), warning));

  EXPECT_EQ(gtline(s), 1);
  EXPECT_TRUE(worklg::stopsign);
  EXPECT_FALSE(units::is_open(units::kJob));
  // Overwrites the !STOP left by the call before, so the check below proves that a further call at
  // the end writes it again.
  alphacommon::line = "anything";
  EXPECT_EQ(gtline(s), 1);
  EXPECT_EQ(alphacommon::line.sub(1, 6), "!STOP ");
}

TEST_F(Gtline, DataStreamTabsBecomeCommasAndHashIsReported) {
  for (int32_t special : {0, 1}) {
    SetUp();
    // Has to follow SetUp, which puts specialchar back to 0.
    workin::specialchar = special;
    open_on(units::kData, kFixtures / "data.txt");
    int32_t s = units::kData;
    ASSERT_EQ(gtline(s), 0);
    EXPECT_EQ(alphacommon::line.trimmed(), "1,2,3");
    ASSERT_EQ(gtline(s), 0);
    // With specialchar set, "#" is ordinary data and stays in the line. Without it the line is cut
    // there, and the notice count below is one higher, 2 against 1.
    EXPECT_EQ(alphacommon::line.trimmed(), special ? "4 5 # note" : "4 5");
    EXPECT_EQ(zkverrlev(2), special ? 1 : 2) << special;  // notices
    EXPECT_EQ(gtline(s), 1);
    EXPECT_FALSE(worklg::stopsign);  // only the job input has a stop state
    TearDown();
  }
}

TEST_F(Gtline, ClearingIncompleteDropsTheRestOfALongRecord) {
  const fs::path p =
      fs::temp_directory_path() / ("gtline_long_" + std::to_string(::getpid()) + ".txt");
  std::string rec;
  // At 1500 characters or more the record does not fit in one piece of 1000, so the first call
  // hands out a part and leaves incomplete true.
  for (int i = 0; rec.size() < 1500; ++i) rec += std::to_string(i) + ",";
  // The unnamed stream is destroyed at the end of this statement, which writes out and closes the
  // file before open_on opens it.
  std::ofstream(p) << rec << "\nnext,record\n";
  open_on(units::kData, p);
  int32_t s = units::kData;
  ASSERT_EQ(gtline(s), 0);
  EXPECT_TRUE(facode::incomplete);
  facode::incomplete = false;  // the data reader skips the rest of the record
  ASSERT_EQ(gtline(s), 0);
  EXPECT_EQ(alphacommon::line.trimmed(), "next,record");
  // The data stream may still be open here, as TearDown is what closes it; on POSIX an open file
  // can be removed.
  fs::remove(p);
}

TEST_F(Gtline, LongCommentRecordIsDroppedWhole) {
  const fs::path p =
      fs::temp_directory_path() / ("gtline_comment_" + std::to_string(::getpid()) + ".kv");
  // More than two pieces of 1000 characters long, with the "#" in the first one alone. A reader
  // that judged piece by piece would hand out the later pieces as job lines.
  std::string rec = "#";
  while (rec.size() < 2500) rec += " comment words";
  std::ofstream(p) << "Title\n" << rec << "\nnext line\n";
  open_on(units::kJob, p);
  int32_t s = units::kJob;
  ASSERT_EQ(gtline(s), 0);
  EXPECT_EQ(alphacommon::line.trimmed(), "Title");
  ASSERT_EQ(gtline(s), 0);
  EXPECT_EQ(alphacommon::line.trimmed(), "next line");
  fs::remove(p);
}

TEST_F(Gtline, LoopValuesFromAnAssignString) {
  // The value list names an !ASSIGN string: its text is the list.
  facode::numastrg = 1;
  alphacommon::keyastrg(1) = "LIST";
  alphacommon::astrg = "1 2 3";
  // The two entries are the first and last character of string 1 within astrg: 1 to 5 covers the
  // whole of "1 2 3".
  facode::locastrg(1, 1) = 1;
  facode::locastrg(2, 1) = 5;
  const fs::path p =
      fs::temp_directory_path() / ("gtline_assign_" + std::to_string(::getpid()) + ".kv");
  // The loop runs once for each value of the list, with $S replaced by the value, which gives z1,
  // z2 and z3.
  std::ofstream(p) << "Title\n!FOR $LIST !DO z$S\n";
  open_on(units::kJob, p);
  int32_t s = units::kJob;
  std::vector<std::string> got;
  while (gtline(s) == 0) got.push_back(std::string(alphacommon::line.trimmed()));
  EXPECT_EQ(got, (std::vector<std::string>{"Title", "z1", "z2", "z3"}));
  fs::remove(p);
}

// A failed open is reported but forgiven on the title line, where reading goes on. On a later line
// the same failure stops the run, as MissingIncludeFileStopsTheRun shows.
TEST_F(Gtline, IncludeFilesNestAndTheOuterFileGoesOn) {
  InFolder here(kFixtures);
  workch::message = "sub/";
  const auto got = read_job("include.kv");
  EXPECT_EQ(got, file_lines(kFixtures / "include.expected"));
  const std::string l = listing();
  EXPECT_TRUE(contains(l, " At Input line        2   Include 'f.kv' !S 2\n")) << l;
  // The title "Include job" names no file: it is the title all the same.
  EXPECT_TRUE(contains(l, " * ERROR * Failed to open !INCLUDE file job: No such file or directory\n")) << l;
  EXPECT_FALSE(units::is_open(units::kInclude));
}

// The lines a job hands out until the run is stopped inside the reader.
std::vector<std::string> lines_until_stop(int32_t& s, bool& stopped) {
  // Declared outside the try block so that the lines read before the stop survive the exception
  // and can be compared.
  std::vector<std::string> out;
  stopped = false;
  try {
    while (gtline(s) == 0) out.push_back(std::string(alphacommon::line.trimmed()));
  } catch (const kv::RunStop& r) {
    // A RunStop with exit code 0 leaves stopped false, so a true value means that the run ended
    // with a failure.
    stopped = r.exit_code != 0;
  }
  return out;
}

TEST_F(Gtline, MissingIncludeFileStopsTheRun) {
  // Reading on would hand the include line to a parser as a statement and
  // the job would go on without the lines it was to have.
  InFolder here(kFixtures);
  open_on(units::kJob, kFixtures / "missinc.kv");
  int32_t s = units::kJob;
  bool stopped = false;
  const auto got = lines_until_stop(s, stopped);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(got, (std::vector<std::string>{"Missing include", "before"}));
  const std::string want =
      " * ERROR * Failed to open !INCLUDE file missing_file.kv: No such file or directory\n";
  EXPECT_EQ(listing(), want);
  EXPECT_TRUE(contains(screen(), want));
}

TEST_F(Gtline, IncludeDepthIsLimited) {
  // A file that includes itself stops the run at the depth limit with a
  // message, after the lines of the sixteen levels that were opened.
  InFolder here(kFixtures);
  open_on(units::kJob, kFixtures / "selfinc.kv");
  int32_t s = units::kJob;
  bool stopped = false;
  const auto got = lines_until_stop(s, stopped);
  EXPECT_TRUE(stopped);
  // The title, then one "a" from each level opened; the seventeenth opening is the one refused.
  std::vector<std::string> want = {"Self include"};
  for (int i = 0; i < 16; ++i) want.push_back("a");
  EXPECT_EQ(got, want);
  EXPECT_TRUE(
      contains(listing(), " * ERROR * !INCLUDE files nested deeper than 16 levels: self.kv"));
}

TEST_F(Gtline, StopInsideAnIncludeEndsTheJobInput) {
  InFolder here(kFixtures);
  const auto got = read_job("stopinc.kv");
  EXPECT_EQ(got, (std::vector<std::string>{"Stop inside include", "s1"}));
  EXPECT_EQ(stream_after, units::kJob);
  EXPECT_FALSE(units::is_open(units::kJob));
  EXPECT_FALSE(units::is_open(units::kInclude));
  int32_t s = units::kInclude;  // a caller still holding the include stream
  EXPECT_EQ(gtline(s), 1);
  // gtline also puts the caller's variable back to the job stream, so the caller does not go on
  // holding the closed include stream.
  EXPECT_EQ(s, units::kJob);
}

TEST_F(Gtline, LoopRangesCountEitherWayAndMalformedOnesAreReported) {
  EXPECT_EQ(read_job("loops.kv"), file_lines(kFixtures / "loops.expected"));
  EXPECT_EQ(zkverrlev(3), 1);  // one warning
  // Keep this call between the two checks: the warning is counted while stored, and its text is
  // looked for in the listing afterwards.
  zkverror("", 7);
  EXPECT_TRUE(contains(listing(), "!FOR range is not two whole numbers, skipped: 1:b"));
  // Zero means that no loop is still in progress after the malformed range.
  EXPECT_EQ(workin::extendp, 0);
}

TEST_F(Gtline, PartsFollowDopart) {
  EXPECT_EQ(read_job("parts.kv"), file_lines(kFixtures / "parts.expected"));
  EXPECT_EQ(facode::dopart, 2);
}

TEST_F(Gtline, CycleListsGiveThePresentCycleValue) {
  struct Case {
    const char* file;
    int32_t icycle;
    const char* value;
    const char* valuej;
    int32_t ncycle;  // from 0
  };
  // While the list goes on, ncycle is icycle plus one; at its last value or past it, 0. In
  // cycle.kv cycle 4 gives 12 and ncycle 5, cycle 5 gives the last value, abc, and 0, and cycle 6
  // finds nothing and leaves the value empty. In cycle_more.kv the first entry has two parts, and
  // the second, y, goes to cyclestrj.
  const Case cases[] = {
      {"cycle.kv", 1, "5", "", 2},         {"cycle.kv", 2, "10", "", 3},
      {"cycle.kv", 3, "11", "", 4},        {"cycle.kv", 4, "12", "", 5},
      {"cycle.kv", 5, "abc", "", 0},       {"cycle.kv", 6, "", "", 0},
      {"cycle_more.kv", 1, "x", "y", 2},   {"cycle_more.kv", 2, "a_very_long_cycle_word", "", 3},
      {"cycle_more.kv", 3, "3", "", 4},    {"cycle_more.kv", 5, "1", "", 6},
      {"cycle_more.kv", 6, "tail", "", 0},
  };
  for (const auto& c : cases) {
    SetUp();
    facode::icycle = c.icycle;
    const auto got = read_job(c.file);
    const std::string title = std::string(c.file) == "cycle.kv" ? "Cycle job" : "Cycle more";
    const std::string last = std::string(c.file) == "cycle.kv" ? "line" : "rest";
    EXPECT_EQ(got, (std::vector<std::string>{title, last})) << c.file << " " << c.icycle;
    EXPECT_EQ(alphacommon::cyclestr.trimmed(), c.value) << c.file << " " << c.icycle;
    EXPECT_EQ(alphacommon::cyclestrj.trimmed(), c.valuej) << c.file << " " << c.icycle;
    EXPECT_EQ(facode::ncycle, c.ncycle) << c.file << " " << c.icycle;
    const bool warned = contains(
        listing(), "Warning: CYCLE string [a_very_long_cycle_word] truncated to 12 characters");
    // Cycle 2 of cycle_more.kv is the one case with the long word; the other cases must give no
    // such warning.
    EXPECT_EQ(warned, c.icycle == 2 && title == "Cycle more") << c.file << " " << c.icycle;
    if (c.icycle == 1) {
      EXPECT_EQ(workdp::cyhld(20), 0);
      EXPECT_EQ(alphacommon::cloption[1], 'J');
    }
    TearDown();
  }
}

TEST_F(Gtline, StatementsTraceCallAndEnd) {
  const fs::path work = fs::temp_directory_path() / ("gtline_call_" + std::to_string(::getpid()));
  fs::create_directories(work);
  {
    // The inner block ends the move before remove_all deletes the folder. The command of the !CALL
    // line really runs here, and its output file lands in this working folder.
    InFolder here(work);
    EXPECT_EQ(read_job("statements.kv"),
              (std::vector<std::string>{"Statements", "traced line", "untraced"}));
    EXPECT_EQ(alphacommon::line.trimmed(), "!STOP");
    EXPECT_TRUE(worklg::stopsign);
    const std::string scr = screen();
    EXPECT_TRUE(contains(scr, "     4 traced line    ")) << scr;  // line count, first 72 characters
    EXPECT_FALSE(contains(scr, "untraced")) << scr;
    const std::string l = listing();
    EXPECT_TRUE(contains(l, " ! note\n")) << l;
    EXPECT_TRUE(contains(l, " System call: echo called > call_out.txt\n")) << l;
    EXPECT_EQ(file_lines(work / "call_out.txt"), std::vector<std::string>{"called"});
  }
  fs::remove_all(work);
}

TEST_F(Gtline, JobLineEndsTheInputAndLeavesTheFileOpen) {
  EXPECT_EQ(read_job("jobs.kv"), std::vector<std::string>{"First job"});
  // An input ended by a !JOB line leaves that line in place instead of !STOP, so a caller can
  // still read it.
  EXPECT_EQ(alphacommon::line.trimmed(), "!JOB 2 -Q");
  EXPECT_EQ(facode::job, 1);
  // The job driver looks for the next job from here on.
  ASSERT_TRUE(units::is_open(units::kJob));
  std::string next;
  // Reads the stream directly, past gtline, to show that the reader took nothing beyond the !JOB
  // line.
  ASSERT_EQ(units::read_line(units::kJob, next), 0);
  EXPECT_EQ(next, "Second job");
}

TEST_F(Gtline, QuestionTakesTheReplyAndItsLength) {
  facode::nfact = 2;
  alphacommon::factor(1) = "yield";
  alphacommon::factor(2) = "variety";
  units::set_terminal_input("variety !f\n");
  const auto got = read_job("ask.kv");
  ASSERT_EQ(got.size(), 2u);
  // The reply stands where the question mark was. "y ~ mu " has 7 characters and the reply 10, so
  // the length checked below is 17 plus one.
  EXPECT_EQ(got[1], "y ~ mu variety !f");
  EXPECT_EQ(facode::actuallineln, 18);  // the reply's length, not the question's
  const std::string scr = screen();
  // The question lists the field names in factor, padded here to 14 columns each.
  EXPECT_TRUE(contains(scr, "  yield         variety       \n")) << scr;
  EXPECT_TRUE(contains(scr, "\n!?")) << scr;
}

TEST_F(Gtline, QuestionWithoutReplyStopsTheRun) {
  units::set_terminal_input("");
  open_on(units::kJob, kFixtures / "ask.kv");
  int32_t s = units::kJob;
  ASSERT_EQ(gtline(s), 0);
  EXPECT_THROW(gtline(s), kv::RunStop);
  EXPECT_TRUE(contains(listing(), "input has ended"));
}

TEST_F(Gtline, LineFeedInsideALineStopsTheRun) {
  // Records never hold a line feed once read; a line made from held text can.
  alphacommon::slashline = std::string("ab\ncd");
  // No file is opened in this test: with slashslash set, the reader takes its next line from
  // slashline. The line feed follows two characters, hence position 3 in the message, which shows
  // just the text before it.
  facode::slashslash = true;
  int32_t s = units::kJob;
  EXPECT_THROW(gtline(s), kv::RunStop);
  const std::string want =
      " Unexpected LineFeed character in character string\n at character   3 of line\n ab\n"
      " You probably need to convert the file from Unix ASCII to PC ASCII format\n";
  EXPECT_EQ(listing(), want);
  EXPECT_EQ(screen(), want);
}

TEST_F(Gtline, JoinedTextLongerThan200Stops) {
  const fs::path p =
      fs::temp_directory_path() / ("gtline_join_" + std::to_string(::getpid()) + ".kv");
  // The 199 letters are within the limit by themselves; it is the text joined at "//" that goes
  // over 200. The title is there so that the first call succeeds and the stop falls on the second.
  std::ofstream(p) << "Title\na // " << std::string(199, 'b') << "\n";
  open_on(units::kJob, p);
  int32_t s = units::kJob;
  ASSERT_EQ(gtline(s), 0);
  EXPECT_THROW(gtline(s), kv::RunStop);
  EXPECT_TRUE(contains(listing(), "          Joined lines limited to 200 characters.\n"));
  fs::remove(p);
}

}  // namespace
