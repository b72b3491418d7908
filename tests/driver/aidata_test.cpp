// The job driver: cycles and !JOB sections, the first job line, the option
// letters, the error exit, and the re-run with a larger workspace.
#include <gtest/gtest.h>

#include "driver/aicmdl.h"
#include "driver/aidata.h"
#include "driver/options.h"
#include "foundation/blocks/all.h"
#include "foundation/messages.h"
#include "inprocess.h"

namespace {

using drivertest::contains;
using drivertest::count_of;
using drivertest::small_job;
using drivertest::stop_status;
namespace units = kv::units;

// Runs the job driver inside the test process on small job files and checks exit status, screen
// text and the reports written. Most tests write a .kv file, set any drivertest hook that makes
// set-up or analysis misbehave, call run with the command arguments, and then read the files and
// the global blocks, which keep their values after the run. Two groups go below that level:
// OptionLetters calls the decoder directly, and FirstLine calls aicmdl on a single line after
// preparing the global state itself.
class JobDriver : public drivertest::InProcessWithData {};

TEST_F(JobDriver, OneJobEndsNormally) {
  write("trial.kv", small_job());
  const auto o = run({"trial"});
  EXPECT_EQ(o.status, 0) << o.screen;
  const std::string kvr = read("trial.kvr");
  EXPECT_TRUE(contains(kvr, " Kavrel 1.0KV ["));
  EXPECT_TRUE(contains(kvr, "] Trial of five varieties\n"));
  EXPECT_TRUE(contains(kvr, " Linux (x64)"));
  EXPECT_TRUE(contains(kvr, " Folder: "));
  EXPECT_TRUE(contains(kvr, " Finished: "));
  // Neither of these files may remain in the folder once a job has ended normally.
  EXPECT_FALSE(exists("trial.kvh"));
  EXPECT_FALSE(exists("EQNORDZZ.BIN"));
  EXPECT_TRUE(contains(o.screen, " Finished: >> "));
}

TEST_F(JobDriver, SecondJobRunsWithTheFirstJobsOptions) {
  write("trial.kv", small_job("First job") + "!JOB 2\nSecond job\n yield\ntrial.dat\n");
  const auto o = run({"-B3", "trial"});
  EXPECT_EQ(o.status, 0) << o.screen;
  // The !JOB line gives neither options nor a name, so the job takes over B3 from the command line
  // and is named from the base name and its number, trial_2.
  EXPECT_TRUE(contains(o.screen, " Starting JOB 2 -!B3 trial_2 \n"));
  EXPECT_TRUE(contains(read("trial.kvr"), "] First job\n"));
  EXPECT_TRUE(contains(read("trial_2.kvr"), "] Second job\n"));
  EXPECT_EQ(count_of(o.screen, "Kavrel 1.0KV [") , 3);  // banner and two headings
  EXPECT_EQ(workin::brief, 3);
}

TEST_F(JobDriver, JobNumbersAreWrittenInDecimal) {
  std::string job = small_job("Job 1");
  // Jobs 2 to 11 are needed to reach numbers with two digits.
  for (int k = 2; k <= 11; ++k) job += "!JOB " + std::to_string(k) + "\nJob " + std::to_string(k) + "\n yield\ntrial.dat\n";
  write("trial.kv", job);
  const auto o = run({"trial"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(contains(read("trial_10.kvr"), "] Job 10\n"));
  EXPECT_TRUE(contains(read("trial_11.kvr"), "] Job 11\n"));
  // A colon follows 9 in ASCII, so adding 10 to the character 0 would produce this name for job
  // 10.
  EXPECT_FALSE(exists("trial_:.kvr"));
}

TEST_F(JobDriver, LaterJobLinesFoundInOrderWithTheirOptionsAndNames) {
  write("trial.kv", small_job("Job 1") +
                        "!JOB 3 -Y2 third\nJob 3\n yield\ntrial.dat\n"
                        "!JOB 2 -R0 other  # a comment\nJob 2\n yield\ntrial.dat\n");
  const auto o = run({"trial"});
  // Passing over job 3 is no failure, so the run still returns 0.
  EXPECT_EQ(o.status, 0) << o.screen;
  // Job 3 comes before job 2 in the file and is passed over while job 2 is looked for.
  EXPECT_TRUE(contains(o.screen, " Starting JOB 2 -R0 other \n"));
  EXPECT_TRUE(contains(read("other.kvr"), "] Job 2\n"));
  EXPECT_FALSE(exists("third.kvr"));
  // The search only moves forward: once job 2 has been found, the job 3 section lies behind it and
  // is not run.
  EXPECT_FALSE(contains(o.screen, "Starting JOB 3"));
}

TEST_F(JobDriver, TitleWithQualifierIsAnInvalidFirstLine) {
  write("trial.kv", "Title !X\n yield\n");
  const auto o = run({"-W500", "trial"});
  EXPECT_EQ(o.status, 1);
  const auto l = drivertest::lines_of(o.screen);
  size_t i = 0;
  while (i < l.size() && l[i].rfind(" Invalid first line: ", 0) != 0) ++i;
  // An assertion that ends the test is needed here, because the lines below index up to i + 3 and
  // would read past the end if the message were absent.
  ASSERT_LT(i + 3, l.size()) << o.screen;
  EXPECT_EQ(l[i], " Invalid first line: Title !X         ...");
  EXPECT_EQ(l[i + 1], " Top line qualifiers such as !WORK 2 !RENAME !ARG ...");
  EXPECT_EQ(l[i + 2], "          must appear on a line of their own above the TITLE line.");
  EXPECT_EQ(l[i + 3], "          The TITLE line may not have any qualifiers (except !DOPART $1).");
}

TEST_F(JobDriver, FirstLineQualifiersThenTitle) {
  // Options may stand in the file itself, provided they are on a line above the title. The option
  // word after !- ends at the blank, and x y are arguments.
  write("trial.kv", "!WORKSPACE 0.5 !-B2 x y\nThe real title\n yield\ntrial.dat\n");
  const auto o = run({"trial"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(contains(read("trial.kvr"), "] The real title\n"));
  EXPECT_EQ(workin::brief, 2);
  // The dash is dropped when the options are stored.
  EXPECT_EQ(alphacommon::cloption.trimmed(), "!B2");
}

TEST_F(JobDriver, FailingSetUpGivesTheErrorReportAndAFailedRun) {
  write("trial.kv", small_job());
  // The hook makes the set-up fail with fault 6, before any analysis.
  drivertest::setup_fault = 6;
  const auto o = run({"trial"});
  EXPECT_EQ(o.status, 1);
  const std::string kvr = read("trial.kvr");
  EXPECT_TRUE(contains(kvr, " ******* ******* *******  Dump of Model structures  ******* ******* *******\n"));
  EXPECT_TRUE(contains(kvr, " Fault: [6] Insufficient workspace.\n"));
  EXPECT_TRUE(contains(kvr, " Finished: "));
  EXPECT_TRUE(contains(kvr, "   Insufficient workspace.\n"));
  // The order matters to a reader of the report: the fault has to come before the closing line.
  EXPECT_LT(kvr.find("Fault: [6]"), kvr.find(" Finished: "));
  // The error exit must clear this file away just as a normal end does.
  EXPECT_FALSE(exists("trial.kvh"));
  EXPECT_TRUE(contains(o.screen, " Fault: [6] Insufficient workspace.\n"));
}

TEST_F(JobDriver, FailingAnalysisKeepsItsErrorTextAndTheNextJobRuns) {
  write("trial.kv", small_job("Job 1") + "!JOB 2\nJob 2\n yield\n");
  drivertest::work.status = 1;
  const auto o = run({"trial"});
  // A failure in one section marks the whole run as failed, although the following section is
  // still carried out and reported.
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(contains(read("trial.kvr"), "Dump of Model structures"));
  EXPECT_TRUE(contains(read("trial_2.kvr"), "] Job 2\n"));
}

TEST_F(JobDriver, HelpOptionPutsTheSummaryInTheListing) {
  write("trial.kv", small_job());
  // Asking for help is not an error: the job runs and returns 0, with the summary in its listing.
  // Without a job name the same summary goes to the screen and the status is 1.
  const auto o = run({"-?", "trial"});
  EXPECT_EQ(o.status, 0);
  const std::string kvr = read("trial.kvr");
  EXPECT_TRUE(contains(kvr, "  Usage    Kavrel   [-<options>] <basename> <arguments>\n"));
  EXPECT_TRUE(contains(kvr, "     <Cov-Term> <Cov-Dim>\n"));
}

TEST_F(JobDriver, XmlReportOfOptionX) {
  write("trial.kv", small_job());
  const auto o = run({"-X", "trial"});
  EXPECT_EQ(o.status, 0);
  const std::string xml = read("trial.xml");
  // A search that may match only at position 0 tests that the file starts with the declaration,
  // with nothing written before it.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n", 0), 0u) << xml;
  EXPECT_TRUE(contains(xml, "<KVReport>"));
  EXPECT_TRUE(contains(xml, "<FinishAt>"));
  EXPECT_TRUE(contains(xml, "<Conclusion>"));
  EXPECT_TRUE(contains(xml, "</KVReport>"));
  // The flag is global and would leave XML output switched on for later tests.
  aixml::xmlout = false;
}

TEST_F(JobDriver, NoJobNameGivesTheSummaryOnScreenAndFails) {
  const auto o = run({"-W500"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(contains(o.screen, "  Usage    Kavrel   [-<options>] <basename> <arguments>\n"));
}

TEST_F(JobDriver, ArgumentRepeatDropsOneArgumentEachTime) {
  write("job.kv", small_job());
  // Each cycle adds the first remaining argument to the base name and then drops it, so a, b and c
  // give joba, jobb and jobc and three finish lines.
  const auto o = run({"-R1", "job", "a", "b", "c"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(exists("joba.kvr"));
  EXPECT_TRUE(exists("jobb.kvr"));
  EXPECT_TRUE(exists("jobc.kvr"));
  EXPECT_EQ(count_of(o.screen, " Finished: >> "), 3);

  // With O after the digit, two arguments give a single finish line on the screen, not one per
  // argument as above.
  const auto once = run({"-R1O", "job", "x", "y"});
  EXPECT_EQ(once.status, 0);
  EXPECT_EQ(count_of(once.screen, " Finished: >> "), 1);
}

TEST_F(JobDriver, LargerWorkspaceRunsTheJobOnceMore) {
  write("trial.kv", small_job());
  drivertest::work.memory = 600;  // more than 1.1 times the 543 Mbyte held
  const auto o = run({"-W500", "trial"});
  EXPECT_EQ(o.status, 0) << o.screen;
  EXPECT_EQ(count_of(o.screen, "Increasing workspace from 0.5 to 0.6 Gbyte\n"), 1);
  // The run that asked for room and the run that replaces it each write a finish line.
  EXPECT_EQ(count_of(o.screen, " Finished: >> "), 2);
  EXPECT_EQ(facode::memory, 600);
}

// The run that asked for more workspace is thrown away: what it stored
// (here the Warnings of a log-determinant it could only approximate for
// want of room) is not written as a start-up notice of the run that
// replaces it, which has room and computes the value exactly.
int32_t approximating_then_more_room(kv::RealView, kv::IntView, kv::RealView, int64_t, kv::RealView,
                                     kv::IntView, kv::IntView, int64_t, std::span<char>, int32_t) {
  if (facode::memory < 600) {
    zkverror("Not enough workspace to calculate LogDet of GIV matrix", 2);
    zkverror("The reported Log Likelihood value will not be correct", 2);
    // The request is made by raising the global, not by a status. 600 is above 1.1 * 543 = 597.3,
    // so the driver starts again, and on that second call the test above is false and no warnings
    // are stored.
    facode::memory = 600;
  }
  return 0;
}

TEST_F(JobDriver, MessagesOfTheRunThatAskedForMoreWorkspaceAreDropped) {
  write("trial.kv", small_job());
  // The analysis is reached through this pointer, so it has to be replaced before run is called.
  kv::jobhead::aiwork = &approximating_then_more_room;
  const auto o = run({"-W500", "trial"});
  EXPECT_EQ(o.status, 0) << o.screen;
  EXPECT_EQ(count_of(o.screen, " Finished: >> "), 2);
  const std::string kvr = read("trial.kvr");
  // Finding the finish line first shows that the report was written; the two absences below would
  // also hold for an empty file.
  EXPECT_TRUE(contains(kvr, " Finished: ")) << kvr;
  EXPECT_FALSE(contains(kvr, "LogDet of GIV matrix")) << kvr;
  EXPECT_FALSE(contains(kvr, "will not be correct")) << kvr;
}

// The first workspace try fails: the allocation cannot grow any more.
class Shortfall : public drivertest::LightAllocator {
 public:
  bool workspace(int64_t words) override {
    // Only the first request is refused; later ones go to the base allocator, so the object can
    // refuse just once in its life.
    if (first_) {
      first_ = false;
      return false;
    }
    return LightAllocator::workspace(words);
  }

 private:
  bool first_ = true;
};

TEST_F(JobDriver, LargerWorkspaceThatCannotBeHadEndsTheCycleWithFault6) {
  write("trial.kv", small_job());
  Shortfall shortfall;
  // The driver receives a pointer, so the object must live at least until run returns.
  kavrel::set_allocator(&shortfall);
  drivertest::work.memory = 900;
  const auto o = run({"-W500", "trial"});
  EXPECT_EQ(o.status, 1);
  // One finish line shows that no second run was started after the refusal.
  EXPECT_EQ(count_of(o.screen, " Finished: >> "), 1);
  EXPECT_FALSE(contains(o.screen, "Increasing workspace"));
  const std::string kvr = read("trial.kvr");
  EXPECT_TRUE(contains(kvr, " Fault: [6] Insufficient workspace.\n"));
  EXPECT_TRUE(contains(kvr, " The job needs 900 Mbyte of workspace"));
}

TEST(OptionLetters, DecodingTable) {
  struct Case {
    const char* options;
    bool usetsv, usetrsv, restrt, final, debug, debug2, resan, silent;
    int32_t brief, redo, nyfac;
  };
  // The digit after C or F selects the file kind: 2 sets usetsv, 3 sets usetrsv, and F also sets
  // final. B means 1 when it has no digit or a 0, whereas R alone means 1 and R0 means 0. L or N
  // switches resan off unless a graphics letter follows, as in LI and NG. In W4D the 4 belongs to
  // W and D is still read. Lower case d and e are accepted, but y is not.
  const Case cases[] = {
      // options  tsv    msv    rsv    final  D      E      graph  silent brief redo Y
      {"!C2", true, false, true, false, false, false, true, false, 0, 0, 0},
      {"!F3", false, true, true, true, false, false, true, false, 0, 0, 0},
      {"!F2", true, false, true, true, false, false, true, false, 0, 0, 0},
      {"!B", false, false, false, false, false, false, true, false, 1, 0, 0},
      {"!B3", false, false, false, false, false, false, true, false, 3, 0, 0},
      {"!B0", false, false, false, false, false, false, true, false, 1, 0, 0},
      {"!R", false, false, false, false, false, false, true, false, 0, 1, 0},
      {"!R0", false, false, false, false, false, false, true, false, 0, 0, 0},
      {"!R2", false, false, false, false, false, false, true, false, 0, 2, 0},
      {"!L", false, false, false, false, false, false, false, false, 0, 0, 0},
      {"!LI", false, false, false, false, false, false, true, false, 0, 0, 0},
      {"!N", false, false, false, false, false, false, false, false, 0, 0, 0},
      {"!NG", false, false, false, false, false, false, true, false, 0, 0, 0},
      {"!W4D", false, false, false, false, true, false, true, false, 0, 0, 0},
      {"!de", false, false, false, false, true, true, true, false, 0, 0, 0},
      {"!O", false, false, false, false, false, false, true, true, 0, 0, 0},
      {"!Y5", false, false, false, false, false, false, true, false, 0, 0, 5},
      {"!y5", false, false, false, false, false, false, true, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // These three are cleared by hand before each row. The other fields must be reset by
    // decode_options itself: brief is 1 after !B0 and has to be 0 again for !R.
    facode::silent = false;
    worklg::usetsv = worklg::usetrsv = false;
    kv::driver::decode_options(c.options);
    EXPECT_EQ(worklg::usetsv, c.usetsv) << c.options;
    EXPECT_EQ(worklg::usetrsv, c.usetrsv) << c.options;
    EXPECT_EQ(worklg::restrt, c.restrt) << c.options;
    EXPECT_EQ(worklg::final, c.final) << c.options;
    EXPECT_EQ(facode::debug, c.debug) << c.options;
    EXPECT_EQ(worklg::debug2, c.debug2) << c.options;
    EXPECT_EQ(worklg::resan, c.resan) << c.options;
    EXPECT_EQ(facode::silent, c.silent) << c.options;
    EXPECT_EQ(workin::brief, c.brief) << c.options;
    EXPECT_EQ(workin::redo, c.redo) << c.options;
    EXPECT_EQ(workin::nyfac, c.nyfac) << c.options;
    // These two get the same values whatever letters are given.
    EXPECT_EQ(workin::ifault, -1);
    EXPECT_EQ(workin::lubdat, 14);
  }
  facode::silent = false;
}

// Calls aicmdl without the rest of the driver, so SetUp has to bring the global blocks to a fresh
// state that run would otherwise provide.
class FirstLine : public drivertest::InProcessWithData {
 protected:
  void SetUp() override {
    InProcessWithData::SetUp();
    fresh_process_state();
    facode::silent = false;
    facode::gphdrvr = -1;
  }
  // aicmdl on a first line with the option string and arguments of the run.
  void first_line(const std::string& text, const std::string& options = "!", const std::string& args = "") {
    alphacommon::line = text;
    facode::actuallineln = alphacommon::line.len_trim() + 1;
    alphacommon::binfle = options;
    alphacommon::cmdlns = args;
    kv::Text<200> a = args;
    // Set to 1 beforehand so that a 0 afterwards proves that aicmdl cleared it.
    facode::ask = 1;
    aicmdl(a);
  }
};

TEST_F(FirstLine, FormsOfTheFirstLine) {
  // The word after !- becomes the option string and the remaining words the arguments. The line is
  // blank afterwards, so no part of it is taken again as input.
  first_line("My trial !-LW2 one two", "");
  EXPECT_EQ(alphacommon::binfle.trimmed(), "!LW2");
  EXPECT_EQ(alphacommon::cmdlns.trimmed(), "one two");
  EXPECT_EQ(alphacommon::cloption.trimmed(), "!LW2");
  EXPECT_TRUE(alphacommon::line.blank());
  EXPECT_EQ(facode::ask, 0);

  // L is already among the options and is not added twice; B and its separate 2 are joined, and
  // the leading dash of the given string stays.
  first_line("Trial !L !B 2", "-L");
  EXPECT_EQ(alphacommon::binfle.trimmed(), "-LB2");

  first_line("!OUT results !B 3");
  EXPECT_EQ(alphacommon::binfle.trimmed(), "!B3");
  // The name is padded with blanks to the full 100 characters: 7 for results and 93 more.
  EXPECT_EQ(alphacommon::tline.sub(1, 100), std::string("results") + std::string(93, ' '));
  EXPECT_EQ(facode::outfolder, 1);

  // Arguments from the command line win over those after !A. Without any, the words up to the next
  // qualifier are used, p q in the next call.
  first_line("!A p q", "!", "x y");
  EXPECT_EQ(alphacommon::cmdlns.trimmed(), "x y");
  first_line("!A p q !B");
  EXPECT_EQ(alphacommon::cmdlns.trimmed(), "p q");
  EXPECT_EQ(alphacommon::binfle.trimmed(), "!B");

  // Level 2 of D is written as the two letters DE, and the lower case x is stored as a capital.
  first_line("!D 2 !x");
  EXPECT_EQ(alphacommon::binfle.trimmed(), "!DEX");

  worklg::usetsv = false;
  // The qualifier is turned into option C, and its file name goes to rsvfile, the same place that
  // !C with a name fills.
  first_line("!TSV old.tsv");
  EXPECT_EQ(alphacommon::binfle.trimmed(), "!C");
  EXPECT_TRUE(worklg::usetsv);
  EXPECT_EQ(workch::rsvfile.trimmed(), "old.tsv");

  first_line("!C prev.rsv");
  EXPECT_EQ(workch::rsvfile.trimmed(), "prev.rsv");
}

TEST_F(FirstLine, GraphicsDrivers) {
  struct Case {
    const char* line;
    int32_t driver;
  };
  // A number after a driver name can change the choice, as 5 turns 1 into 12 for !HPG. With two
  // drivers on the line, the later one counts.
  const Case cases[] = {{"!HPG", 1}, {"!HPG 5", 12}, {"!PNG", 21}, {"!BMP !PS", 2}, {"!EPS 7", 7}};
  for (const Case& c : cases) {
    // Reset for each line, so a driver left from the previous case cannot pass for a result.
    facode::gphdrvr = -1;
    first_line(c.line);
    EXPECT_EQ(facode::gphdrvr, c.driver) << c.line;
  }
}

TEST_F(FirstLine, AskPromptNeverLoopsForever) {
  // A reply with options.
  units::set_terminal_input("-B2 x y\n");
  first_line("!ASK", "");
  EXPECT_EQ(alphacommon::binfle.trimmed(), "!B2");
  EXPECT_EQ(alphacommon::cmdlns.trimmed(), "x y");
  EXPECT_TRUE(contains(units::take_memory(units::kScreen), " Option letters are: BCDEFGHILNOQRSWX. !ASK\n"));

  // End of input, and replies that never give options: a stop with a message.
  units::set_terminal_input("");
  // These calls end in a stop and do not return normally, so stop_status catches the stop and
  // hands back its status.
  EXPECT_EQ(stop_status([&] { first_line("!ASK"); }), 1);
  units::set_terminal_input("a\nb\nc\nd\ne\n");
  EXPECT_EQ(stop_status([&] { first_line("!ASK"); }), 1);
  // Five replies were waiting but at most four prompts were shown for them, so the asking is
  // bounded by a count of tries and not by the end of the input.
  EXPECT_EQ(count_of(units::take_memory(units::kScreen), " Enter option string"), 4);

  // In silent mode nobody can be asked, so !ASK must stop with a message and not wait for a reply.
  facode::silent = true;
  EXPECT_EQ(stop_status([&] { first_line("!ASK"); }), 1);
  EXPECT_TRUE(contains(units::take_memory(units::kScreen),
                       " Kavrel is in SILENT mode;\n Prompt for user input is ignored.\n"));
  facode::silent = false;
}

}  // namespace
