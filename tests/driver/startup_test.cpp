// Start-up of the main program: version and clock texts, command line, ask
// mode, workspace sizing and allocation, graphics options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>

#include "driver/askmode.h"
#include "driver/clock.h"
#include "driver/jobread.h"
#include "driver/kavrel.h"
#include "foundation/blocks/all.h"
#include "foundation/version.h"
#include "inprocess.h"
#include "jobparse/wsrequest.h"

namespace {

using drivertest::contains;
using drivertest::InProcess;
using drivertest::InProcessWithData;
namespace fs = std::filesystem;

// Runs the start-up steps one by one and then whole runs inside the test process, checking texts,
// sizes and exit status. Plain tests give pure functions a table of inputs. The Allocation tests
// put a scripted allocator behind kvrdpalloc and read the sizes it leaves in the linklists and
// aiworkspace globals. The Startup tests write job files, call run() or ask_mode(), and look at
// the captured screen and the alphacommon fields. Much of this state is global and outlives a
// test, so fixtures or closing lines put it back.
TEST(Version, NumberFlagsAndBuildText) {
  int32_t v = 0;
  getversion(v);
  EXPECT_EQ(v, 100);
  bool alpha = true, beta = true;
  getalpha(alpha);
  getbeta(beta);
  EXPECT_FALSE(alpha);
  EXPECT_FALSE(beta);

  // A one-digit day is padded with a second blank, as the compiler's __DATE__ does, so the parser
  // has to accept both "Mar  7" and "Dec 31".
  const auto d = kv::version::parse_build_date("Mar  7 2025");
  EXPECT_EQ(d.day, 7);
  EXPECT_EQ(d.mm, 3);
  EXPECT_EQ(d.year, 2025);
  EXPECT_EQ(d.yy, 25);
  EXPECT_EQ(kv::version::build_text("KV", d), "KV [07 Mar 2025]");
  EXPECT_EQ(kv::version::parse_build_date("Dec 31 1999").mm, 12);
  EXPECT_EQ(kv::version::parse_build_date("Jan  1 2000").mm, 1);

  const std::string b = buildate();
  // "KV " is 3 characters and "[07 Mar 2025]" is 13, so the length is 16 whatever the build day,
  // because the day is written with two digits.
  EXPECT_EQ(b.size(), 16u);
  EXPECT_EQ(b.substr(0, 4), "KV [");
  EXPECT_EQ(b.back(), ']');
}

TEST(Clock, SeedAndDateText) {
  kv::ClockReading c{2025, 3, 7, 14, 5, 9, 250};
  // 50709.25 seconds since midnight in units of 0.864 ms, modulo 10**6.
  const auto expect = static_cast<int64_t>(50709.25 / 0.000864) % 1000000;
  // 14:05:09.250 is 50400 + 300 + 9.25 = 50709.25 seconds. Divided by 0.000864 that is 58691261
  // whole units, and the last six digits, 691261, are the seed. A million units last 864 seconds,
  // so seeds repeat after that time within a day.
  EXPECT_EQ(kv::clock_seed(c), expect);
  EXPECT_EQ(kv::date_time_text(c), "07 Mar 2025 14:05:09.250");
  kv::ClockReading midnight{2024, 12, 31, 0, 0, 0, 0};
  EXPECT_EQ(kv::clock_seed(midnight), 0);
  EXPECT_EQ(kv::date_time_text(midnight), "31 Dec 2024 00:00:00.000");
}

TEST(WorkspaceSize, OptionsAndJobValue) {
  struct Case {
    const char* options;
    double job;
    int32_t mbyte;
    char won;
  };
  // A small whole number counts as Gbyte of 1024 Mbyte, while 500 and 700 are already Mbyte. So
  // 499 becomes 510976 and is cut to the ceiling of 256000. Fractional options count 1000 to the
  // Gbyte: 1.5 gives 1500. With neither option nor job value the size is 2048. The last column
  // holds the option letter just in the rows where option and job both give a size.
  const Case cases[] = {
      {"-W4", 8.0, 4096, 'W'},  {"", 0.3, 512, 0},       {"", 700.0, 700, 0},     {"-S1", 0.0, 1024, 0},
      {"-S300000", 0, 256000, 0}, {"-W1.5", 0, 1500, 0}, {"", 0.0, 2048, 0},     {"-S.5", 0, 500, 0},
      {"-S2", 5.0, 2048, 'S'},  {"-W4S8", 0, 4096, 0},   {"", 1.0, 1024, 0},      {"", 499.0, 256000, 0},
      {"-W-3", 0, 1024, 0},
  };
  for (const Case& c : cases) {
    // Preset to a letter that no case expects, so a row expecting 0 fails if the function leaves
    // the argument untouched.
    char won = 'x';
    EXPECT_EQ(kavrel::workspace_megabytes(c.options, c.job, won), c.mbyte) << c.options << " " << c.job;
    EXPECT_EQ(won, c.won) << c.options;
  }
  // One rule for !WORKSPACE values wherever they are written.
  EXPECT_EQ(kv::workspace_request_mb(8), 8192);
  EXPECT_EQ(kv::workspace_request_mb(64), 65536);
  EXPECT_EQ(kv::workspace_request_mb(0.3), 512);
  EXPECT_EQ(kv::workspace_request_mb(500), 500);
}

TEST(StartupOptions, UpperCasingAndGraphicsDriver) {
  std::string o = "-wxpabc";
  kavrel::upcase_options(o);
  // Only the leading option letters are raised; the "abc" after them, and the "x" after the blank
  // in the next case, keep their case.
  EXPECT_EQ(o, "-WXPabc");
  o = "-ql x";
  kavrel::upcase_options(o);
  EXPECT_EQ(o, "-QL x");

  struct Case {
    const char* options;
    int32_t driver;
  };
  // A number above the range is brought down (30 gives 22), a missing number gives 0, and the
  // digits may follow a further letter, as in -GH5.
  const Case cases[] = {{"-G6", 6}, {"-G10", 10}, {"-G15", 15}, {"-G30", 22}, {"-H12", 12},
                        {"-G", 0},  {"-G0", 0},   {"-GH5", 5},  {"-g7", 7},   {"-Q", 0}};
  for (const Case& c : cases) EXPECT_EQ(kavrel::graphics_driver(c.options), c.driver) << c.options;
}

// Allocation attempts decided by the test; no memory is taken.
class ScriptedAllocator : public kavrel::Allocator {
 public:
  // Both answers default to yes; a test replaces one of them to refuse sizes. The argument is the
  // size kvrdpalloc asks for: 8000 per Mbyte for the pool, 112000 per Mbyte for the workspace.
  std::function<bool(int64_t)> pool_ok = [](int64_t) { return true; };
  std::function<bool(int64_t)> workspace_ok = [](int64_t) { return true; };
  std::vector<int64_t> pools, workspaces;
  int releases = 0;
  bool pool(int64_t n) override {
    // Recorded before the answer is given, so refused sizes are in the list too and the tests can
    // check the whole order of attempts.
    pools.push_back(n);
    return pool_ok(n);
  }
  bool workspace(int64_t n) override {
    workspaces.push_back(n);
    return workspace_ok(n);
  }
  void release() override { ++releases; }
};

class Allocation : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::units::attach_memory(kv::units::kScreen);
    kavrel::set_allocator(&a_);
    // These globals keep their values from test to test. kvrdpalloc behaves differently once
    // something is allocated, so each test must start from the same unallocated state.
    linklists::maxdp = -1;
    linklists::maxcnv = linklists::lencnv = linklists::lendp = linklists::mbyte = 0;
    aiworkspace::lenx = 0;
  }
  void TearDown() override {
    kv::units::take_memory(kv::units::kScreen);
    kv::units::detach_memory(kv::units::kScreen);
    // The allocator is held by pointer and a_ dies with the fixture, so the pointer must be
    // withdrawn here.
    kavrel::set_allocator(nullptr);
    aiworkspace::lenx = 0;
    linklists::maxdp = -1;
  }
  std::string screen() { return kv::units::take_memory(kv::units::kScreen); }
  ScriptedAllocator a_;
};

TEST_F(Allocation, FirstAllocationAtFullSize) {
  EXPECT_TRUE(kavrel::kvrdpalloc(2048));
  EXPECT_EQ(a_.pools, std::vector<int64_t>({8000LL * 2048}));
  // The workspace is first asked for with a tenth extra, as two steps of 2048 / 20 = 102 Mbyte,
  // which makes 2252.
  EXPECT_EQ(a_.workspaces, std::vector<int64_t>({112000LL * (2048 + 2 * 102)}));
  EXPECT_EQ(linklists::maxdp, linklists::lendp);
  EXPECT_EQ(linklists::maxcnv, linklists::lencnv);
  EXPECT_EQ(aiworkspace::lenx, linklists::lendp);
  // The size held is worked back from both areas, the pool counting twice: 112000 + 2 * 8000 =
  // 128000 per Mbyte. Here that gives 2226, more than the 2048 asked for, because of the extra
  // tenth.
  EXPECT_EQ(linklists::mbyte, (112000LL * 2252 + 2 * 8000LL * 2048) / 128000);
  EXPECT_TRUE(kavrel::allocation_can_grow());
  EXPECT_EQ(screen(), "");
}

TEST_F(Allocation, PoolRetriedAtTwoThirds) {
  a_.pool_ok = [](int64_t n) { return n <= 8000LL * 1000; };
  EXPECT_TRUE(kavrel::kvrdpalloc(2048));
  // 2048, then 1365, then 910 megabytes.
  EXPECT_EQ(a_.pools, std::vector<int64_t>({8000LL * 2048, 8000LL * 1365, 8000LL * 910}));
  // maxcnv keeps the size first asked for and lencnv the size obtained. The difference between
  // them goes with the refusal to grow checked at the end of this test.
  EXPECT_EQ(linklists::maxcnv, 8000LL * 2048);
  EXPECT_EQ(linklists::lencnv, 8000LL * 910);
  EXPECT_EQ(a_.workspaces, std::vector<int64_t>({112000LL * (910 + 2 * 45)}));
  const std::string s = screen();
  EXPECT_TRUE(contains(s, "Failed to acquire 2.0 Gbyte workspace\n"));
  // These messages divide by 1024: 1365 / 1024 = 1.33 is shown as 1.3.
  EXPECT_TRUE(contains(s, "Failed to acquire 1.3 Gbyte workspace\n"));
  EXPECT_FALSE(kavrel::allocation_can_grow());
}

TEST_F(Allocation, PoolThatNeverFitsEndsTheRun) {
  a_.pool_ok = [](int64_t) { return false; };
  // kvrdpalloc ends the program here instead of returning false, so the call goes through
  // stop_status, which yields the exit status.
  EXPECT_EQ(drivertest::stop_status([] { kavrel::kvrdpalloc(2048); }), 1);
  // 2048, 1365, 910, 606; 404 is not tried.
  EXPECT_EQ(a_.pools.size(), 4u);
  EXPECT_TRUE(contains(screen(), " Failed to acquire 0.4 Gb of workspace; 2.0 initially requested\n"));
}

TEST_F(Allocation, WorkspaceRetriedWithLessUntilItFits) {
  a_.workspace_ok = [](int64_t n) { return n <= 112000LL * 2000; };
  EXPECT_TRUE(kavrel::kvrdpalloc(2048));
  // Each retry asks for one step of 102 Mbyte less; 1946 is the first below the limit of 2000. The
  // pool, already obtained, keeps its full size.
  EXPECT_EQ(a_.workspaces,
            std::vector<int64_t>({112000LL * 2252, 112000LL * 2150, 112000LL * 2048, 112000LL * 1946}));
  EXPECT_EQ(linklists::lendp, 112000LL * 1946);
  EXPECT_EQ(linklists::maxdp, 112000LL * 2252);
  EXPECT_EQ(linklists::mbyte, (112000LL * 1946 + 2 * 8000LL * 2048) / 128000);
  EXPECT_EQ(aiworkspace::lenx, linklists::lendp);
  EXPECT_TRUE(contains(screen(), "Failed to acquire 2.0 Gbyte workspace\n"));
}

TEST_F(Allocation, NoWorkspaceAtAnyTryRebalancesBothAreas) {
  // Every try at 2048 fails (down to m = 212); the rebalanced sizes are then had.
  int tries = 0;
  a_.workspace_ok = [&tries](int64_t) { return ++tries > 21; };
  EXPECT_TRUE(kavrel::kvrdpalloc(2048));
  // The 21 refused tries run from 2252 down to 2252 - 20 * 102 = 212. Half of that last size plus
  // twice the pool, over 128000, gives 348 Mbyte, and both areas are then asked for at 348. The
  // full-size pool has to be released first, hence the single release.
  const int64_t half = 112000LL * 212 / 2;
  const int64_t mb = (half + 2 * 8000LL * 2048) / 128000;
  EXPECT_EQ(linklists::mbyte, mb);
  EXPECT_EQ(linklists::lendp, 112000LL * mb);
  EXPECT_EQ(linklists::lencnv, 8000LL * mb);
  EXPECT_EQ(aiworkspace::lenx, linklists::lendp);
  EXPECT_EQ(a_.workspaces.back(), 112000LL * mb);
  EXPECT_EQ(a_.pools.back(), 8000LL * mb);
  EXPECT_EQ(a_.releases, 1);
}

TEST_F(Allocation, LaterCalls) {
  ASSERT_TRUE(kavrel::kvrdpalloc(1024));
  // This is 1113, not 1024, because of the extra tenth; asking for exactly the size held must
  // count as not larger.
  const int64_t mbyte = linklists::mbyte;

  // Not larger: nothing allocated.
  a_.pools.clear();
  EXPECT_FALSE(kavrel::kvrdpalloc(static_cast<int32_t>(mbyte)));
  EXPECT_TRUE(a_.pools.empty());

  // Larger: both areas released and allocated again.
  facode::memory = 4096;
  EXPECT_TRUE(kavrel::kvrdpalloc(4096));
  EXPECT_EQ(a_.releases, 1);
  EXPECT_EQ(linklists::maxcnv, 8000LL * 4096);
  // Unlike the failure messages, this one divides by 1000: 1113 shows as 1.1 and 4096 as 4.1. The
  // 4.5 further down is the 4453 Mbyte then held.
  EXPECT_TRUE(contains(screen(), "Increasing workspace from 1.1 to 4.1 Gbyte\n"));

  // The pool has grown during the run: nothing is changed.
  linklists::lencnv += 1000;
  const int64_t lendp = linklists::lendp, lencnv = linklists::lencnv;
  facode::memory = 8192;
  EXPECT_FALSE(kavrel::allocation_can_grow());
  EXPECT_FALSE(kavrel::kvrdpalloc(8192));
  EXPECT_EQ(linklists::lendp, lendp);
  EXPECT_EQ(linklists::lencnv, lencnv);
  EXPECT_TRUE(contains(screen(), "Failed to increase workspace from 4.5 to 8.2 Gbyte\n"));
  // The fixture does not reset this global, so the test does it itself.
  facode::memory = 0;
}

class Startup : public InProcessWithData {};

TEST_F(Startup, SilentWithoutJobGivesUsageAndFails) {
  const auto o = run({"-Q"});
  EXPECT_EQ(o.status, 1);
  const auto lines = drivertest::lines_of(o.screen);
  // An assertion that stops the test, since the lines below index into the list.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1].substr(0, 7), " Kavrel");
  EXPECT_EQ(lines[2], " Kavrel run aborted because no input filename specified");
  EXPECT_EQ(lines[3], " Usage: Kavrel [-options] filename [arguments]");
  EXPECT_EQ(lines[4], "        where filename is the name of an Kavrel .kv command file");
}

TEST_F(Startup, AskModeStopsAtEndOfInput) {
  write("one.kv", "x\n");
  write("two.kv", "x\n");
  const auto o = run({});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(contains(o.screen, " Working Folder is: " + fs::current_path().string() + "\n"));
  EXPECT_TRUE(contains(o.screen, "one.kv\ntwo.kv\n"));
  EXPECT_TRUE(contains(o.screen, " Kavrel Command prompt: -[options] [path/]KV_file [arguments]\n"));
  EXPECT_TRUE(contains(o.screen, "            or CD path\n : "));
  EXPECT_TRUE(contains(o.screen, "no reply"));
  // The end of input must end the run; prompting again would loop for ever.
  EXPECT_EQ(drivertest::count_of(o.screen, "Command prompt"), 1);
}

TEST_F(Startup, AskModeRepliesSetJobOptionsAndFolder) {
  fs::create_directories(dir_ / "sub");
  // The current folder is reported with symbolic links resolved, so the expected path must be
  // resolved as well.
  const fs::path sub = fs::canonical(dir_ / "sub");

  // CD, then a reply that begins with a folder path.
  kv::units::set_terminal_input("CD sub\n" + sub.string() + "/trial -X1 y\n");
  alphacommon::ylabel.clear();
  ask_mode();
  EXPECT_EQ(fs::current_path(), sub);
  EXPECT_TRUE(alphacommon::binfle.blank());
  EXPECT_EQ(alphacommon::ylabel.trimmed(), "trial");
  // An option-like word after the job name belongs to the arguments, which is why binfle stays
  // blank.
  EXPECT_EQ(alphacommon::cmdlns.trimmed(), "-X1 y");
  const std::string s = kv::units::take_memory(kv::units::kScreen);
  EXPECT_EQ(drivertest::count_of(s, " Working Folder is: " + sub.string() + "\n"), 2);

  struct Case {
    const char* job;    // job name given on the command line
    const char* reply;
    const char* options, *name, *args;
  };
  // When a job name is already known, a reply starting with options keeps it and treats the
  // remaining words as arguments; without one, the first word after the options is the name. A
  // reply starting with a plain word replaces the name, and a blank reply keeps it and sets -m.
  const Case cases[] = {
      {"", "-W500 trial a b", "-W500", "trial", "a b"},
      {"trial", "-B2 a b", "-B2", "trial", "a b"},
      {"trial", "other a", "", "other", "a"},
      {"trial", "   ", "-m", "trial", ""},
  };
  for (const Case& c : cases) {
    alphacommon::ylabel = c.job;
    alphacommon::cmdlns.clear();
    kv::units::set_terminal_input(std::string(c.reply) + "\n");
    ask_mode();
    EXPECT_EQ(alphacommon::binfle.trimmed(), c.options) << c.reply;
    EXPECT_EQ(alphacommon::ylabel.trimmed(), c.name) << c.reply;
    EXPECT_EQ(alphacommon::cmdlns.trimmed(), c.args) << c.reply;
  }
  EXPECT_TRUE(contains(kv::units::take_memory(kv::units::kScreen),
                       " Kavrel Command prompt: -[options]  [arguments]\n           KV_file is: trial"));
}

// The field reader starts the job's transformation count afresh in the word
// that holds the workspace size at start-up: the size is taken as the
// reader finds it.
int32_t ntrval_at_fields = 0;
// Stands in for the field reader through the kv::jobhead::aidtin pointer, so it needs the same
// signature. It notes the word first and then hands over to the real reader, which would overwrite
// it.
int32_t fields_seeing_ntrval(bool& pedigree, kv::RealView x, int32_t& nan, kv::IntView ivals) {
  ntrval_at_fields = facode::ntrval;
  return ::aidtin(pedigree, x, nan, ivals);
}

TEST_F(Startup, ArgumentsWorkspaceNoticeAndSettings) {
  kv::jobhead::aidtin = &fields_seeing_ntrval;
  write("trial.kv", drivertest::small_job() );
  ::setenv("KAVRELHELP", "/somewhere/k.hlp", 1);
  const auto o = run({"trial", "a", "b", "c"});
  ::unsetenv("KAVRELHELP");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(alphacommon::cmdlns.trimmed(), "a b c");
  EXPECT_EQ(alphacommon::helpfl.trimmed(), "/somewhere/k.hlp");
  EXPECT_EQ(ntrval_at_fields, 512);
  EXPECT_EQ(facode::syscode, 4);
  EXPECT_EQ(alphacommon::sysname.trimmed(), "Linux (x64)");
  // The extensions sit in slots of three characters, "ps " among them, so the untrimmed view is
  // compared and position 60 starts the 21st slot.
  EXPECT_EQ(alphacommon::gphext.view().substr(0, 18), "pglps pl3pl4pl5bmp");
  EXPECT_EQ(alphacommon::gphext.view().substr(60, 8), "pngeps  ");

  // The option's size wins over the job's, with a notice at the head of the listing.
  write("big.kv", "!WORKSPACE 8\nBig trial\n yield\ntrial.dat\n");
  const auto b = run({"-W500", "big"});
  EXPECT_EQ(b.status, 0) << b.screen;
  // The job's own line asks for 8 Gbyte, that is 8192; finding 500 shows that the option was used.
  EXPECT_EQ(ntrval_at_fields, 500);
  EXPECT_TRUE(contains(read("big.kvr"), " Notice: WORKSPACE set by commandline W option.\n"));
  // Puts back the reader replaced at the top, so that later runs do not go through the recording
  // one.
  kv::jobhead::restore();
}

TEST_F(Startup, PinFileRunsOnceWithoutTheJobDriver) {
  const auto o = run({"-W500", "results.pin"});
  // The .pin processor runs instead of the job driver: the file is missing,
  // so it names it, shows its usage text and the run fails.
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(contains(o.screen, " Unable to open results.pin\n"));
  EXPECT_TRUE(contains(o.screen, " Program to calculate functions of variance components from Kavrel output.\n"));
  EXPECT_FALSE(contains(o.screen, "Unable to open file"));
  EXPECT_FALSE(contains(o.screen, "Finished"));
}

TEST(WorkspaceRequest, RecordedWhenLargerThanHeldAndAsked) {
  kv::units::attach_memory(kv::units::kListing);
  linklists::mbyte = 2226;
  facode::memory = 2226;
  EXPECT_FALSE(kv::record_workspace_request(2000));
  EXPECT_TRUE(kv::record_workspace_request(kv::workspace_request_mb(8)));
  EXPECT_EQ(facode::memory, 8192);
  // More than the 2226 held, but less than the 8192 already asked for, so it is not recorded and
  // adds no notice.
  EXPECT_FALSE(kv::record_workspace_request(4096));
  EXPECT_EQ(facode::memory, 8192);
  EXPECT_TRUE(kv::record_workspace_request(9000));
  const std::string l = kv::units::take_memory(kv::units::kListing);
  kv::units::detach_memory(kv::units::kListing);
  EXPECT_EQ(l,
            " Notice: WORKSPACE of 8192 Mbyte requested; 2226 Mbyte are allocated.\n"
            " Notice: WORKSPACE of 9000 Mbyte requested; 2226 Mbyte are allocated.\n");
  // A plain test has no fixture to clean up, and later runs read these globals.
  facode::memory = 0;
  linklists::mbyte = 0;
}

TEST_F(Startup, SilentWinsOverAsk) {
  write("trial.kv", drivertest::small_job());
  // Both options are given at once: the run must go straight to the named job without waiting for
  // a reply.
  const auto o = run({"-aQ", "trial"});
  EXPECT_EQ(o.status, 0) << o.screen;
  EXPECT_FALSE(contains(o.screen, "Command prompt"));
  EXPECT_TRUE(exists("trial.kvr"));
}

}  // namespace
