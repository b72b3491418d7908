// A run that fails leaves no file that looks like a result of it: the files
// its cycle began (solutions, fitted values, parameter files, the equation
// order, the hold file) are removed, the crash flag goes (the run ended with
// its message; it did not crash), and what an earlier successful run left
// in the folder is there as it was.  The listing stays: it says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunLimits;
using kvtest::RunResult;

namespace fs = std::filesystem;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The example job of the Rail data (Devore 2000; data set Rail of the R
// package nlme): one random term, eighteen records.
void rail_job(JobFolder& job) {
  job.copy_from("examples/rail.kv");
  job.copy_from("examples/rail.dat");
}

RunResult run_rail(const JobFolder& job, const RunLimits& limits = {}) { return job.run({"rail"}, "", 300, limits); }

// The files of the folder now, by name.
std::set<std::string> names_in(const JobFolder& job) {
  std::set<std::string> n;
  for (const auto& e : fs::directory_iterator(job.path())) n.insert(e.path().filename().string());
  return n;
}

struct Failure {
  const char* name;
  std::function<void(JobFolder&)> spoil;  // turns the good job into one that fails
  const char* message;                    // on the screen (or the error stream)
  RunLimits limits;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kWorkspaceMessage = "Gb of workspace; 2.0 initially requested";
#else
constexpr const char* kWorkspaceMessage = "Insufficient workspace";
#endif

// A run with a data-line request of 300 Gbyte goes on with what it holds,
// then asks for the rest; a limit on its memory refuses it.
RunLimits memory_of(int64_t mb) {
  RunLimits l;
  l.memory_mb = mb;
  return l;
}

RunLimits file_size_of(int64_t bytes) {
  RunLimits l;
  l.file_size_bytes = bytes;
  return l;
}

// Writes `line` into the job after the line `after`.
void add_line(JobFolder& j, const std::string& after, const std::string& line) {
  std::string kv = j.read("rail.kv");
  const size_t at = kv.find(after);
  ASSERT_NE(at, std::string::npos) << after;
  kv.insert(at + after.size(), "\n" + line);
  j.write("rail.kv", kv);
}

const Failure kFailures[] = {
    {"data file missing", [](JobFolder& j) { fs::remove(j.path() / "rail.dat"); }, "rail.dat", {}},
    // A stop in the middle of reading the job, with its message.
    {"include file missing", [](JobFolder& j) { add_line(j, "\n travel", "!INCLUDE missing.kv"); },
     "Failed to open !INCLUDE file missing.kv", {}},
    {"result files beyond the size limit", [](JobFolder&) {}, "the file was removed.", file_size_of(1500)},
    // The fit is made with the workspace there is, then fails for want of
    // the rest: every result file had been written.  Under the sanitizer's
    // limit the program cannot take even its first workspace and the run
    // ends at its start.
    {"workspace the machine cannot give",
     [](JobFolder& j) {
       std::string kv = j.read("rail.kv");
       const std::string line = "rail.dat !SKIP 1 !EXTRA 1";
       kv.replace(kv.find(line), line.size(), line + " !WORKSPACE 300");
       j.write("rail.kv", kv);
     },
     kWorkspaceMessage, memory_of(1000)},
};

void expect_message(const Failure& f, const RunResult& r) {
  EXPECT_GT(r.status, 0) << f.name << "\n" << r.out;
  EXPECT_TRUE(contains(r.out + r.err, f.message)) << f.name << "\n" << r.out << r.err;
}

// In a folder of its own, a failing run leaves its inputs and its listing.
TEST(FailedRunFiles, AFailingRunLeavesNoResultFile) {
  for (const Failure& f : kFailures) {
    JobFolder job;
    rail_job(job);
    f.spoil(job);
    std::set<std::string> kept = names_in(job);
    kept.insert("rail.kvr");
    const RunResult r = run_rail(job, f.limits);
    expect_message(f, r);
    for (const std::string& n : names_in(job)) EXPECT_TRUE(kept.count(n)) << f.name << ": " << n << " left behind";
  }
}

// After a good run, a failing run in the same folder changes no file of
// the good run but the listing, and adds none.
TEST(FailedRunFiles, AFailingRunLeavesAnEarlierResultAsItWas) {
  for (const Failure& f : kFailures) {
    JobFolder job;
    rail_job(job);
    const RunResult good = run_rail(job);
    ASSERT_EQ(good.status, 0) << good.out;
    ASSERT_TRUE(good.has("rail.sln") && good.has("rail.rsv")) << good.out;
    f.spoil(job);
    const std::set<std::string> inputs = names_in(job);
    const RunResult r = run_rail(job, f.limits);
    expect_message(f, r);
    for (const std::string& n : names_in(job)) {
      if (n == "rail.kvr" || good.files.count(n) || inputs.count(n)) continue;
      ADD_FAILURE() << f.name << ": " << n << " left behind";
    }
    for (const auto& [n, bytes] : good.files) {
      if (n == "rail.kvr" || !inputs.count(n) || n.ends_with(".kv") || n.ends_with(".dat")) continue;
      const auto now = r.files.find(n);
      EXPECT_TRUE(now != r.files.end() && now->second == bytes) << f.name << ": the earlier " << n << " is gone or changed";
    }
  }
}

}  // namespace
