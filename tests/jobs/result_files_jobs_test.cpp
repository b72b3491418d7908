// The results of an earlier run survive whatever ends a new one.  Every
// result file is made under a temporary name and renamed over the earlier
// one when whole, at the end of the cycle; so a run killed at any moment
// leaves each earlier file as it was or a whole file of the new run, a run
// ended by any signal it handles puts the folder back as it found it, a
// link among the result names is replaced rather than written through, and
// the next run clears what a killed run left.  Stop files left over from
// before the run, and job files that are links leading nowhere, are said
// as they are.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunLimits;
using kvtest::RunResult;

namespace fs = std::filesystem;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The Rail data (Devore 2000; data set Rail of the R package nlme): one
// random term, eighteen records.
void rail_job(JobFolder& job) {
  job.copy_from("examples/rail.kv");
  job.copy_from("examples/rail.dat");
}

// REML estimates of the Rail example, as lme4 gives them
// (lmer(travel ~ 1 + (1 | Rail), data = nlme::Rail); see
// tests/jobs/rail/reference.txt).
constexpr double kRailVariance = 615.3111;
constexpr double kResidualVariance = 16.16667;

void expect_rail_fit(const RunResult& r, const std::string& what) {
  EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
  ASSERT_TRUE(r.has("rail.kvr")) << what;
  const std::string& kvr = r.files.at("rail.kvr");
  EXPECT_NEAR(kvtest::component_of(kvr, "Rail"), kRailVariance, 1e-4 * kRailVariance) << what << "\n" << kvr;
  EXPECT_NEAR(kvtest::component_of(kvr, "Residual"), kResidualVariance, 1e-4 * kResidualVariance) << what;
}

// Every file of the folder, hidden ones among them, with its contents.
std::map<std::string, std::string> contents_of(const JobFolder& job) {
  std::map<std::string, std::string> c;
  for (const auto& e : fs::directory_iterator(job.path()))
    if (fs::is_regular_file(fs::symlink_status(e.path()))) c[e.path().filename().string()] = job.read(e.path().filename().string());
  return c;
}

bool hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// A run of the program in the job folder, standard output to `out` (a
// file descriptor, or -1 for nowhere).
pid_t start(const JobFolder& job, int out = -1, const char* name = "block") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(job.path().c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(null, 2);
    ::execl(KAVREL_BINARY, KAVREL_BINARY, name, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return st;
}

// A run on the job `name`, its standard output in out; the wait status.
int run_capturing(const JobFolder& job, const char* name, std::string& out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t pid = start(job, p[1], name);
  ::close(p[1]);
  char buf[4096];
  for (ssize_t k; (k = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(k));
  ::close(p[0]);
  return wait_for(pid);
}

// A link among the result names (to the data file, to a file the user
// keeps, to a file outside the folder; symbolic or hard) is replaced by the
// result: what it led to keeps every byte and the fit is made.
TEST(ResultFiles, LinksAmongTheResultNamesAreReplacedNotWrittenThrough) {
  JobFolder outside;
  outside.write("keep.txt", "a file of the user's\n");
  JobFolder job;
  rail_job(job);
  job.write("keep.txt", "another file of the user's\n");
  const std::string data = job.read("rail.dat");
  const fs::path d = job.path();
  fs::create_symlink("rail.dat", d / "rail.res");
  fs::create_symlink("rail.dat", d / "rail.kvr");
  fs::create_symlink("keep.txt", d / "rail.veo");
  fs::create_symlink("keep.txt", d / "rail.kvk");
  fs::create_symlink("rail.dat", d / "rail.xml");
  fs::create_symlink(outside.path() / "keep.txt", d / "rail.sln");
  fs::create_hard_link(d / "rail.dat", d / "rail.yht");
  const RunResult r = job.run_unchecked({"-X", "rail"});
  expect_rail_fit(r, "links");
  EXPECT_EQ(job.read("rail.dat"), data);
  EXPECT_EQ(job.read("keep.txt"), "another file of the user's\n");
  EXPECT_EQ(outside.read("keep.txt"), "a file of the user's\n");
  for (const char* n : {"rail.res", "rail.kvr", "rail.veo", "rail.kvk", "rail.xml", "rail.sln", "rail.yht"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d / n))) << n << " is still a link";
    EXPECT_NE(job.read(n), data) << n;
  }
  EXPECT_TRUE(contains(job.read("rail.sln"), "Rail")) << job.read("rail.sln");
  EXPECT_EQ(fs::hard_link_count(d / "rail.dat"), 1u);
}

// A job file that is a link leading nowhere (to a file on a share that is
// not there, or round a loop) ends the run with a message naming it; the
// link is left as it was and no template job takes its place.
TEST(ResultFiles, JobFileLinkThatLeadsNowhereIsRefusedAndKept) {
  const struct {
    const char* name;
    void (*make)(const fs::path&);
    const char* message;
  } cases[] = {
      {"dangling", [](const fs::path& d) { fs::create_symlink("/nonexistent/share/rail.kv", d / "rail.kv"); },
       " Error: the job file rail.kv is a symbolic link to /nonexistent/share/rail.kv, which cannot be opened"},
      {"loop",
       [](const fs::path& d) {
         fs::create_symlink("loop.kv", d / "rail.kv");
         fs::create_symlink("rail.kv", d / "loop.kv");
       },
       " Error: the job file rail.kv is a loop of symbolic links"},
  };
  for (const auto& c : cases) {
    JobFolder job;
    job.copy_from("examples/rail.dat");
    c.make(job.path());
    const fs::path target = fs::read_symlink(job.path() / "rail.kv");
    // (Run apart from the harness, whose look at the folder's files would
    // follow the loop.)
    std::string out;
    const int st = run_capturing(job, "rail", out);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << c.name << "\n" << out;
    EXPECT_TRUE(contains(out, c.message)) << c.name << "\n" << out;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(job.path() / "rail.kv"))) << c.name;
    EXPECT_EQ(fs::read_symlink(job.path() / "rail.kv"), target) << c.name;
    EXPECT_FALSE(contains(out, "initialize a job file")) << c.name << "\n" << out;
    EXPECT_FALSE(job.exists("rail.kvr")) << c.name;
  }
}

// Stop files left in the folder from before the run (a file from an
// earlier session; a folder, empty or not; a named pipe) do not stop it:
// the fit is made and said right, a stale file is removed with a Notice,
// and what is not a file is left alone with a Warning, and stops no later
// run either.
TEST(ResultFiles, StopFilesFromBeforeTheRunDoNotStopIt) {
  const struct {
    const char* name;
    const char* stop;
    void (*make)(const fs::path&);
    const char* message;
    bool stays;
  } cases[] = {
      {"stale ABORTKVR.NOW", "ABORTKVR.NOW", [](const fs::path& p) { std::FILE* f = std::fopen(p.c_str(), "w"); std::fclose(f); },
       " Notice: ABORTKVR.NOW was in the folder before this run started; it is removed and", false},
      {"stale FINALKVR.NOW", "FINALKVR.NOW", [](const fs::path& p) { std::FILE* f = std::fopen(p.c_str(), "w"); std::fclose(f); },
       " Notice: FINALKVR.NOW was in the folder before this run started; it is removed and", false},
      {"ABORTKVR.NOW folder", "ABORTKVR.NOW", [](const fs::path& p) { fs::create_directory(p); },
       " Warning: ABORTKVR.NOW is a folder, not a stop file", true},
      {"ABORTKVR.NOW folder not empty", "ABORTKVR.NOW",
       [](const fs::path& p) {
         fs::create_directory(p);
         std::FILE* f = std::fopen((p / "x").c_str(), "w");
         std::fclose(f);
       },
       " Warning: ABORTKVR.NOW is a folder, not a stop file", true},
      {"FINALKVR.NOW pipe", "FINALKVR.NOW", [](const fs::path& p) { ::mkfifo(p.c_str(), 0644); },
       " Warning: FINALKVR.NOW is a named pipe, not a stop file", true},
  };
  for (const auto& c : cases) {
    JobFolder job;
    rail_job(job);
    c.make(job.path() / c.stop);
    for (int run = 1; run <= (c.stays ? 2 : 1); ++run) {
      const std::string what = std::string(c.name) + ", run " + std::to_string(run);
      const RunResult r = job.run_unchecked({"rail"});
      expect_rail_fit(r, what);
      EXPECT_TRUE(contains(r.out, c.message)) << what << "\n" << r.out;
      EXPECT_FALSE(contains(r.out, "JOB ABORTED") || contains(r.out, "JOB INTERUPTED")) << what << "\n" << r.out;
      EXPECT_EQ(fs::exists(fs::symlink_status(job.path() / c.stop)), c.stays) << what;
    }
  }
}

// With no room for the results (a file-size limit: every write beyond it
// fails, as on a full disk), the earlier results, the listing among them,
// are all there as they were, and nothing hidden is left.
TEST(ResultFiles, NoRoomLeavesEveryEarlierResultAsItWas) {
  JobFolder job;
  rail_job(job);
  const RunResult good = job.run({"rail"});
  ASSERT_EQ(good.status, 0) << good.out;
  const std::map<std::string, std::string> before = contents_of(job);
  RunLimits l;
  l.file_size_bytes = 1500;
  const RunResult r = job.run_unchecked({"rail"}, "", 300, l);
  EXPECT_GT(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.err, "the file was removed.")) << r.err;
  const std::map<std::string, std::string> after = contents_of(job);
  for (const auto& [n, bytes] : before) {
    const auto now = after.find(n);
    EXPECT_TRUE(now != after.end() && now->second == bytes) << n << " is gone or changed";
  }
  for (const auto& [n, bytes] : after) EXPECT_TRUE(before.count(n)) << n << " left behind";
}

// ---------------------------------------------------------------------------
// Runs ended under way.

// A random block term over a few thousand records: a run of a fraction of a
// second that reads, iterates and writes every result file.
std::string block_data(int records, int shift) {
  std::string dat = "block x y\n";
  for (int i = 0; i < records; ++i) {
    const int b = 1 + (i * 7) % 50;
    const double x = (i % 89) / 10.0,
                 y = 2.0 + 0.3 * x + ((b + shift) % 13) / 4.0 + ((i * 37 + shift) % 101 - 50) / 25.0;
    dat += std::to_string(b) + ' ' + std::to_string(x) + ' ' + std::to_string(y) + '\n';
  }
  return dat;
}

constexpr const char* kBlockJob =
    "Blocks\n block *\n x\n y\nblock.dat !SKIP 1 !MAXIT 8 !SLN 2\ny ~ mu x !r block\nresidual units\n";

// The old results: a run on one data set.  The new run: another data set,
// so that every result differs.
void old_results(JobFolder& job) {
  job.write("block.kv", kBlockJob);
  job.write("block.dat", block_data(600, 0));
  const RunResult r = job.run_unchecked({"block"});
  ASSERT_EQ(r.status, 0) << r.out;
  job.write("block.dat", block_data(3000, 5));
}

// Puts the folder back to a snapshot.
void restore(const JobFolder& job, const std::map<std::string, std::string>& snapshot) {
  for (const auto& [n, bytes] : contents_of(job))
    if (!snapshot.count(n)) fs::remove(job.path() / n);
  for (const auto& [n, bytes] : snapshot) const_cast<JobFolder&>(job).write(n, bytes);
}

// A whole file of the new run: as `whole` line by line, but for the lines
// that two whole runs wrote differently (times, dates).
bool whole_new(const std::string& now, const std::string& whole, const std::string& again) {
  const auto a = kvtest::lines_of(now), b = kvtest::lines_of(whole), c = kvtest::lines_of(again);
  if (a.size() != b.size() || b.size() != c.size() || now.size() < whole.size() / 2) return now == whole;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k] != b[k] && b[k] == c[k]) return false;
  return true;
}

// A parameter file rewritten at every iteration (.rsv, .msv, .tsv) is put
// in place whole each time: one of an earlier iteration of the new run has
// the final one's lines, with other numbers in them.
bool whole_parameter_file(const std::string& now, const std::string& whole) {
  const auto form = [](const std::string& text) {
    std::string f;
    bool number = false;
    for (const char ch : text) {
      const bool part = std::isdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '+' ||
                        ch == 'E' || ch == 'e';
      if (part && !number) f += '#';
      number = part;
      if (!part && ch != ' ') f += ch;
    }
    return f;
  };
  return form(now) == form(whole);
}

bool rewritten_by_iteration(const std::string& name) {
  for (const char* e : {".rsv", ".msv", ".tsv"})
    if (name.ends_with(e)) return true;
  return false;
}

// The hidden files of the folder made by a run (their names hold its id).
std::set<std::string> hidden_of(const JobFolder& job, pid_t pid) {
  std::set<std::string> s;
  for (const auto& [n, bytes] : contents_of(job))
    if (hidden(n) && contains(n, "." + std::to_string(pid) + ".")) s.insert(n);
  return s;
}

struct Snapshots {
  std::map<std::string, std::string> before, whole, again;
  double seconds = 0;  // a whole run's time
};

// The folder before the new run, after a whole new run, and after another
// whole new run (for the lines of times); the folder is left as before.
Snapshots snapshots(const JobFolder& job) {
  Snapshots s;
  s.before = contents_of(job);
  const auto t0 = std::chrono::steady_clock::now();
  const int st = wait_for(start(job));
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  s.whole = contents_of(job);
  restore(job, s.before);
  wait_for(start(job));
  s.again = contents_of(job);
  restore(job, s.before);
  return s;
}

// After a run that was ended: every file that was there is as it was or a
// whole file of the new run; every other file is one of the new run's, the
// crash flag, or a hidden temporary of the run that was ended.
void expect_earlier_or_whole(const JobFolder& job, const Snapshots& s, pid_t, const std::string& what) {
  const std::map<std::string, std::string> now = contents_of(job);
  for (const auto& [n, bytes] : s.before) {
    const auto f = now.find(n);
    if (f == now.end()) {
      ADD_FAILURE() << what << ": " << n << " is gone";
    } else if (f->second != bytes && !(s.whole.count(n) && whole_new(f->second, s.whole.at(n), s.again.at(n))) &&
               !(rewritten_by_iteration(n) && s.whole.count(n) && whole_parameter_file(f->second, s.whole.at(n)))) {
      ADD_FAILURE() << what << ": " << n << " is neither the earlier file nor a whole new one (" << f->second.size()
                    << " bytes)";
    }
  }
  for (const auto& [n, bytes] : now) {
    if (s.before.count(n) || n == "block.kvh") continue;
    if (hidden(n)) {
      continue;  // see below
    } else {
      EXPECT_TRUE(s.whole.count(n) && (whole_new(bytes, s.whole.at(n), s.again.at(n)) ||
                                       (rewritten_by_iteration(n) && whole_parameter_file(bytes, s.whole.at(n)))))
          << what << ": " << n;
    }
  }
}

// A run killed (SIGKILL: nothing of it runs after) at random moments, while
// it reads, iterates and writes, thirty times in one folder: after each
// kill every earlier result is as it was or a whole new file, and the next
// run removes what the killed one left.  A whole run at the end leaves the
// new results and nothing hidden.
TEST(ResultFiles, KilledAtAnyMomentLeavesEachEarlierFileOrAWholeNewOne) {
  JobFolder job;
  old_results(job);
  const Snapshots s = snapshots(job);
  ASSERT_TRUE(s.whole.count("block_sln.csv") && s.whole.count("block.rsv") && s.whole.count("block.kvr"));
  std::mt19937 random(149);
  std::uniform_real_distribution<double> moment(0.0, 1.1 * s.seconds);
  int reached = 0;
  // Thirty kills at random moments; on a loaded machine, where few of them
  // came as far as the results, more at moments late in the run, so that
  // the writing is always among the moments covered.
  std::uniform_real_distribution<double> late(0.6 * s.seconds, 1.1 * s.seconds);
  for (int k = 0; k < 30 || (reached < 3 && k < 60); ++k) {
    const pid_t pid = start(job);
    std::this_thread::sleep_for(std::chrono::duration<double>(k < 30 ? moment(random) : late(random)));
    ::kill(pid, SIGKILL);
    wait_for(pid);
    const std::string what = "kill " + std::to_string(k);
    expect_earlier_or_whole(job, s, pid, what);
    // A run that came as far as its result files (it was making one) first
    // removed what the runs killed before it left.
    const std::set<std::string> own = hidden_of(job, pid);
    if (!own.empty()) {
      for (const auto& [n, bytes] : contents_of(job))
        EXPECT_TRUE(!hidden(n) || own.count(n)) << what << ": " << n << " of an earlier run left";
      ++reached;
    }
  }
  // (A guard that the moments cover the run, not a measure: a loaded
  // machine moves them.)
  EXPECT_GE(reached, 3) << "too few kills came as far as the results";
  const int st = wait_for(start(job));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (const auto& [n, bytes] : contents_of(job)) {
    EXPECT_FALSE(hidden(n)) << n << " left";
    EXPECT_TRUE(s.whole.count(n)) << n << " left";
  }
  for (const auto& [n, bytes] : s.whole) EXPECT_TRUE(whole_new(job.read(n), bytes, s.again.at(n))) << n;
  std::printf("[ whole run %.2f s ]\n", s.seconds);
}

// Each signal whose default ends the program, sent while the run iterates,
// ends it with that signal and leaves the folder exactly as it was, hidden
// files and all.  A pipe on standard output closed by its reader (`kavrel
// job | head`) does the same.
TEST(ResultFiles, EverySignalThatEndsTheRunPutsTheFolderBack) {
  JobFolder job;
  old_results(job);
  const std::map<std::string, std::string> before = contents_of(job);
  const int signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGPIPE, SIGALRM, SIGTERM, SIGUSR1,   SIGUSR2,
                         SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSTKFLT};
  for (const int sig : signals) {
    RunLimits l;
    l.signal = sig;
    l.signal_after = " 2 LogL=";
    const RunResult r = job.run_unchecked({"block"}, "", 300, l);
    EXPECT_EQ(r.signal, sig) << strsignal(sig) << ": status " << r.status << "\n" << r.out;
    EXPECT_EQ(contents_of(job), before) << strsignal(sig);
  }
  // The pipe: its reader goes after the first lines.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);  // the run holds only the writing end
  const pid_t pid = start(job, p[1]);
  ::close(p[1]);
  char buf[256];
  ASSERT_GT(::read(p[0], buf, sizeof buf), 0);
  ::close(p[0]);
  const int st = wait_for(pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE) << st;
  EXPECT_EQ(contents_of(job), before);
}

// A request to end just after the run said "Finished:" leaves the earlier
// results or the new ones, never some of each.
TEST(ResultFiles, EndedAsItFinishesLeavesAllEarlierOrAllNew) {
  JobFolder job;
  old_results(job);
  const std::map<std::string, std::string> before = contents_of(job);
  RunLimits l;
  l.signal = SIGTERM;
  l.signal_after = " Finished:";
  const RunResult r = job.run_unchecked({"block"}, "", 300, l);
  int changed = 0, kept = 0;
  for (const char* n : {"block_sln.csv", "block.yht", "block.vvp", "block.rsv", "block.res", "block.aov"}) {
    if (!before.count(n)) continue;
    (job.read(n) == before.at(n) ? kept : changed) += 1;
  }
  EXPECT_TRUE(changed == 0 || kept == 0) << changed << " new and " << kept << " earlier\n" << r.out;
  for (const auto& [n, bytes] : contents_of(job)) EXPECT_FALSE(hidden(n)) << n << " left";
}

}  // namespace
