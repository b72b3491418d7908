// The start-up, the job file and the job driver seen from outside: the
// built program run on small jobs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::lines_of;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Where a well-formed job stops while the set-up reads no linear model yet:
// the run fails with the error report, never as a success.
// The analysis writes its thread line first: the job reached the analysis.
const char* kNoModelYet = " processor threads.";

TEST(StartupRuns, SilentWithoutJobPrintsUsageAndFails) {
  JobFolder job;
  const auto r = job.run({"-Q"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.status, 0);
  const auto l = lines_of(r.out);
  ASSERT_EQ(l.size(), 5u) << r.out;
  EXPECT_EQ(l[1].substr(0, 7), " Kavrel");
  EXPECT_EQ(l[2], " Kavrel run aborted because no input filename specified");
  EXPECT_EQ(l[3], " Usage: Kavrel [-options] filename [arguments]");
  EXPECT_EQ(l[4], "        where filename is the name of an Kavrel .kv command file");
}

TEST(StartupRuns, AskModeEndsAtEndOfInput) {
  JobFolder job;
  const auto r = job.run({}, "");
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.out, " Kavrel Command prompt: "));
  EXPECT_TRUE(contains(r.out, "no reply"));
}

TEST(StartupRuns, PinRunWithoutItsFileFails) {
  JobFolder job;
  const auto r = job.run({"-P", "t"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, " Unable to open t.pin\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " Usage   KAVREL -P <xx>[.pin] \n")) << r.out;
}

TEST(JobFileRuns, MissingJobFails) {
  JobFolder job;
  const auto r = job.run({"trial"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.out, " Unable to open file trial\n"));
}

TEST(JobFileRuns, JobFoundUnderKvcNameWritesTheListing) {
  JobFolder job;
  job.copy_from("tests/jobs/trial_kvc");
  const auto r = job.run({"trial"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(r.has("trial.kvr"));
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), kNoModelYet));
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), "] Trial found under its KVC name\n"));
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), " Finished: "));
  // The crash flag stands only while a cycle runs.
  EXPECT_FALSE(r.has("trial.kvh"));
}

TEST(JobFileRuns, HelpOptionWritesTheSummaryToTheListing) {
  JobFolder job;
  job.copy_from("tests/jobs/trial_kvc");
  const auto r = job.run({"-?", "trial"});
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.has("trial.kvr"));
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), "  Usage    Kavrel   [-<options>] <basename> <arguments>\n"));
}

// A stop with its message inside a cycle is not a crash: the crash flag
// goes, and the listing can be read.
TEST(JobFileRuns, StopInsideACycleDropsTheCrashFlagAndLeavesAReadableListing) {
  JobFolder job;
  job.copy_from("tests/jobs/long_join");
  const auto r = job.run({"trial"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.out, "Joined lines limited to"));
  EXPECT_FALSE(r.has("trial.kvh"));
  ASSERT_TRUE(r.has("trial.kvr"));
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), "] A job whose joined line is too long\n"));
}

TEST(JobDriverRuns, TwoJobsInOneFile) {
  // The first job is fitted, and the run goes on to the second.
  JobFolder job;
  job.copy_from("tests/jobs/two_jobs");
  const auto r = job.run({"trial"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Second job of two\n")) << r.out;
  ASSERT_TRUE(r.has("trial.kvr"));
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), kNoModelYet));
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), "] First job of two\n"));
}

// The words of the first line of text that begins (after blanks) with key.
std::vector<std::string> words_after(const std::string& text, const std::string& key) {
  for (const auto& l : lines_of(text)) {
    const size_t b = l.find_first_not_of(' ');
    if (b == std::string::npos || l.compare(b, key.size(), key) != 0) continue;
    std::vector<std::string> w;
    std::istringstream in(l.substr(b + key.size()));
    for (std::string x; in >> x;) w.push_back(x);
    return w;
  }
  return {};
}

// A job that fits the mean of its values: the title and the converged
// LogL in its listing, mu and its standard error in its .sln file.
struct MeanFit {
  const char* base;
  const char* title;
  double mu, se, logl;
};
void expect_mean_fit(JobFolder& job, const MeanFit& e) {
  SCOPED_TRACE(e.base);
  const std::string kvr = job.read(std::string(e.base) + ".kvr");
  EXPECT_TRUE(contains(kvr, e.title)) << kvr;
  EXPECT_TRUE(contains(kvr, "LogL Converged")) << kvr;
  const auto logl = words_after(kvr, "1 LogL=");
  ASSERT_FALSE(logl.empty()) << kvr;
  EXPECT_NEAR(std::stod(logl[0]), e.logl, 1e-5);
  const auto mu = words_after(job.read(std::string(e.base) + ".sln"), "mu");
  ASSERT_EQ(mu.size(), 3u);
  // The .sln file prints four significant digits: half the last place.
  EXPECT_NEAR(std::stod(mu[1]), e.mu, 5e-4);
  EXPECT_NEAR(std::stod(mu[2]), e.se, 5e-4);
}

TEST(JobDriverRuns, BareJobLineEndsAJobAndTheNumberedOneStartsTheNext) {
  // A job ended by "!JOB" and followed by "!JOB 2": the set-up of the first
  // job must not read on into the second, which is fitted on its own data.
  // Each job is the mean of three values: mu = the mean, its variance
  // s2/3, and the REML log-likelihood -((n-1) log s2 + log n + (n-1))/2:
  // 1,2,3 gives mu 2, se 0.5774, LogL -1.54931; 2,4,9 gives mu 5,
  // s2 13, se sqrt(13/3) = 2.0817, LogL -(2 log 13 + log 3 + 2)/2 = -4.11426.
  JobFolder job;
  job.write("t.csv", "y\n1\n2\n3\n");
  job.write("u.csv", "y\n2\n4\n9\n");
  job.write("t.kv",
            "First job\n y\nt.csv !SKIP 1\ny ~ mu\n!JOB\n"
            "!JOB 2\nSecond job\n y\nu.csv !SKIP 1\ny ~ mu\n");
  const auto r = job.run({"-Q", "t.kv"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(contains(r.out, "Extra lines on the end of the input file")) << r.out;
  EXPECT_TRUE(contains(r.out, " Starting JOB 2 -")) << r.out;
  for (const MeanFit& e : {MeanFit{"t", "] First job\n", 2.0, 0.57735, -1.549306},
                           MeanFit{"t_2", "] Second job\n", 5.0, 2.081666, -4.114256}})
    expect_mean_fit(job, e);
}

// A job starts from the blocks' start values: the second job of the file is
// fitted as if it ran alone, whatever the first one left (here a Poisson
// model with its own fields, data file and iteration limit), while it still
// gets what it inherits: its name and options from its !JOB line, the open
// job file, the random streams.  The second job is the mean of 2, 4, 9 (see
// above): mu 5, se sqrt(13/3) = 2.0817, LogL -4.11426.
TEST(JobDriverRuns, SecondJobSeesNoneOfTheFirstJobsState) {
  JobFolder job;
  job.write("p.csv", "dose count\n1 2\n2 3\n3 6\n4 9\n");
  job.write("u.csv", "y\n2\n4\n9\n");
  job.write("t.kv",
            "Counts by dose\n dose\n count\np.csv !SKIP 1 !MAXIT 30 !DDF -1\ncount !POISSON ~ mu dose\n"
            "!JOB 2\nSecond job\n y\nu.csv !SKIP 1\ny ~ mu\n");
  const auto r = job.run({"-Q", "t.kv"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " Starting JOB 2 -")) << r.out;
  EXPECT_TRUE(contains(job.read("t.kvr"), "] Counts by dose\n"));
  expect_mean_fit(job, {"t_2", "] Second job\n", 5.0, 2.081666, -4.114256});
  // Nothing of the first model reaches the second one's solutions.
  EXPECT_FALSE(contains(job.read("t_2.sln"), "dose"));
}

TEST(JobDriverRuns, QualifierOnTheTitleLineStopsTheRun) {
  JobFolder job;
  job.copy_from("tests/jobs/bad_title");
  const auto r = job.run({"-W500", "trial"}, "");
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.out, " Invalid first line: Title of a job !X"));
  EXPECT_TRUE(contains(r.out, " Top line qualifiers such as !WORK 2 !RENAME !ARG ...\n"));
  EXPECT_TRUE(contains(r.out, "must appear on a line of their own above the TITLE line.\n"));
  EXPECT_TRUE(contains(r.out, "The TITLE line may not have any qualifiers (except !DOPART $1).\n"));
  EXPECT_FALSE(r.has("trial.kvr"));
}

// In test mode !SORT 7 asks for an ordering method this build does not
// have: the run stops with the method's own message, and the Finished line
// (listing and screen) says the same instead of blaming memory.
TEST(JobDriverRuns, OrderingMethodNotInTheBuildIsTheFinishedLine) {
  JobFolder job;
  job.copy_from("examples/rail.kv");
  job.copy_from("examples/rail.dat");
  std::string kv = job.read("rail.kv");
  const std::string data = "rail.dat !SKIP 1 !EXTRA 1";
  ASSERT_NE(kv.find(data), std::string::npos);
  kv.replace(kv.find(data), data.size(), data + " !TESTMODE !SORT 7");
  job.write("rail.kv", kv);
  const auto r = job.run({"rail"});
  EXPECT_NE(r.status, 0) << r.out;
  ASSERT_TRUE(r.has("rail.kvr")) << r.out;
  const std::string kvr = r.files.at("rail.kvr");
  EXPECT_TRUE(contains(kvr, " Notice: Testing MetisNode ordering algorithm")) << kvr;
  EXPECT_TRUE(contains(kvr, "MeTis routines not available")) << kvr;
  for (const std::string& text : {kvr, r.out}) {
    std::string finished;
    for (const auto& l : lines_of(text))
      if (l.rfind(" Finished: ", 0) == 0 && finished.empty()) finished = l;
    EXPECT_TRUE(contains(finished, "   MeTis routines not available")) << finished;
    EXPECT_FALSE(contains(text, "Failed forming R scores")) << text;
  }
}

}  // namespace
