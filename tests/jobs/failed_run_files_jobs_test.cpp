// A run that fails leaves no file that looks like a result of it: the files
// its cycle began (solutions, fitted values, parameter files, the equation
// order, the hold file) are removed, the crash flag goes (the run ended with
// its message; it did not crash), and what an earlier successful run left
// in the folder is there as it was.  The listing stays: it says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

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

RunLimits memory_of(int64_t mb) {
  RunLimits l;
  l.memory_mb = mb;
  return l;
}
#endif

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
#if defined(__SANITIZE_ADDRESS__)
    // Under the sanitizer's limit the program cannot take even its first
    // workspace and the run ends at its start.  (Without the sanitizer the
    // fit is made with the workspace there is and keeps its files when the
    // rest cannot be had: qualifier_effects_jobs_test.cpp.)
    {"workspace the machine cannot give",
     [](JobFolder& j) {
       std::string kv = j.read("rail.kv");
       const std::string line = "rail.dat !SKIP 1 !EXTRA 1";
       kv.replace(kv.find(line), line.size(), line + " !WORKSPACE 60");
       j.write("rail.kv", kv);
     },
     kWorkspaceMessage, memory_of(1000)},
#endif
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

namespace {

// Every file of the folder, hidden ones among them, with its contents.
std::map<std::string, std::string> contents_of(const JobFolder& job) {
  std::map<std::string, std::string> c;
  for (const std::string& n : names_in(job)) c[n] = job.read(n);
  return c;
}

// A random block term over many records: the fit takes some seconds, and
// its records overflow a scratch file of a few megabytes.
std::string block_data(int records) {
  std::string dat = "block x y\n";
  for (int i = 0; i < records; ++i) {
    const int b = 1 + (i * 7) % 50;
    const double x = (i % 89) / 10.0, y = 2.0 + 0.3 * x + (b % 13) / 4.0 + ((i * 37) % 101 - 50) / 25.0;
    dat += std::to_string(b) + ' ' + std::to_string(x) + ' ' + std::to_string(y) + '\n';
  }
  return dat;
}

RunLimits signal_after(int sig, const std::string& text) {
  RunLimits l;
  l.signal = sig;
  l.signal_after = text;
  return l;
}

RunLimits file_size_signal(int64_t bytes) {
  RunLimits l;
  l.file_size_bytes = bytes;
  l.file_size_signal = true;
  return l;
}

}  // namespace

// A run ended by a signal under way (an interrupt, a request to end, a
// file-size limit) leaves the folder exactly as it found it, the listing
// and the earlier results among it, with no hidden copy or temporary file,
// and ends by that signal (status 128 + signal in a shell).
TEST(FailedRunFiles, ARunEndedBySignalLeavesTheFolderAsItWas) {
  struct Case {
    const char* name;
    int signal;
    RunLimits limits;
  };
  const Case cases[] = {
      {"interrupt", SIGINT, signal_after(SIGINT, " 2 LogL=")},
      {"request to end", SIGTERM, signal_after(SIGTERM, " 2 LogL=")},
      {"file-size limit", SIGXFSZ, file_size_signal(int64_t{1} << 20)},
  };
  for (const Case& c : cases) {
    JobFolder job;
    job.write("big.kv", "Blocks\n block *\n x\n y\nbig.dat !SKIP 1 !MAXIT 30\ny ~ mu x !r block\nresidual units\n");
    job.write("big.dat", block_data(400));
    const RunResult good = job.run({"big"});
    ASSERT_EQ(good.status, 0) << good.out;
    ASSERT_TRUE(good.has("big.kvr") && good.has("big.sln") && good.has("big.yht")) << good.out;
    job.write("big.dat", block_data(200000));
    const std::map<std::string, std::string> before = contents_of(job);
    const RunResult r = job.run({"big"}, "", 300, c.limits);
    EXPECT_EQ(r.signal, c.signal) << c.name << ": status " << r.status << "\n" << r.out;
    const std::map<std::string, std::string> after = contents_of(job);
    for (const auto& [n, bytes] : after)
      if (!before.count(n)) ADD_FAILURE() << c.name << ": " << n << " left behind";
    for (const auto& [n, bytes] : before) {
      const auto now = after.find(n);
      EXPECT_TRUE(now != after.end() && now->second == bytes) << c.name << ": " << n << " is gone or changed";
    }
  }
}

namespace {

// A job of the set-up test: its folder made, the job's name returned.
using Fixture = std::string (*)(JobFolder&);

std::string first_job(JobFolder& job) {
  job.copy_from("examples/first.kv");
  job.copy_from("examples/first.dat");
  return "first";
}

// A relationship matrix named by the inverse the job line asks for: the
// reader inverts G.grm and saves its inverse as G.giv, which later runs read.
std::string giv_job(JobFolder& job) {
  job.write("G.grm", "1 1 1.0\n2 1 0.25\n2 2 1.0\n3 1 0.1\n3 2 0.2\n3 3 1.0\n4 4 1.0\n");
  job.write("trial.dat", "animal yield\n1 4.5\n2 5.1\n3 4.0\n4 4.7\n1 4.1\n2 5.6\n3 4.4\n4 4.9\n1 4.3\n2 5.0\n3 3.8\n"
                         "4 4.2\n");
  job.write("trial.kv", "!WORKSPACE 0.5\nAn inverse saved from its relationship matrix\n animal *\n yield\nG.giv\n"
                        "trial.dat !SKIP 1\nyield ~ mu !r giv(animal,1)\n");
  return "trial";
}

// A pedigree sorted on request (ped.txt.SRT), its A-inverse kept in the
// cache (ainverse.bin) and written as trial_A.giv and trial.aif.
std::string pedigree_job(JobFolder& job) {
  job.copy_from("tests/jobs/pedigree_line");
  job.write("ped.txt", "1 0 0\n2 0 0\n3 0 0\n4 1 2\n5 1 2\n6 3 4\n7 3 5\n8 1 6\n9 2 7\n10 8 9\n11 6 7\n12 10 11\n");
  std::string kv = job.read("trial.kv");
  kv.replace(kv.find("ped.txt !GIV 1"), 14, "ped.txt !SORT !GIV 1");
  job.write("trial.kv", kv);
  return "trial";
}

// The plot of the data the job line asks for, drawn to a file
// (dataplot_XYG_a.png under the option -HG21) before the variance header.
std::string dataplot_job(JobFolder& job) {
  job.copy_from("examples/dataplot.kv");
  job.copy_from("examples/dataplot.dat");
  return "dataplot";
}

struct SetUpFailure {
  const char* name;
  Fixture fixture;
  std::vector<std::string> options;  // before the job's name
  const char* from;  // replaced text of the job file
  const char* to;
  const char* message;  // on the screen and in the listing
  // Files a finished stage of the set-up writes as inputs of later runs:
  // they are there after the run, made or written again by it.
  std::vector<std::string> inputs;
};

}  // namespace

// A job whose set-up ends with its message, at each stage of the set-up
// (the data line's qualifiers, the model line, the data records, the
// variance header, the R and G structure lines, the constraint file), after
// relationship matrices were read and after the data were plotted to a
// file, run in a folder with and without
// the results of an earlier good run: afterwards every file is as it was
// before the run but the listing, which says why; no file is added but the
// listing and the inputs of later runs a finished stage wrote (the sorted
// pedigree, the A-inverse cache, an inverse saved beside its matrix, the
// binary copy of the data); no
// hidden copy or temporary file stays.  The pedigree's own outputs
// (trial_A.giv, trial.aif) are results of the job and go with it.
TEST(FailedRunFiles, AFailedSetUpLeavesTheFolderAsItWas) {
  const SetUpFailure cases[] = {
      {"a !SELECT value that keeps no record", first_job, {}, "!SKIP 1", "!SKIP 1 !FILTER block !SELECT abc",
       "No data records retained; analysis aborted.", {}},
      {"a model term that is no field", first_job, {}, "!r block", "!r blok",
       "Error: first.kv line 6: the model statement names blok, which is neither a field defined above it nor a "
       "model function.",
       {}},
      {"labels without !A", first_job, {}, "variety !A", "variety", "Missing/faulty !SKIP or !A needed for variety", {}},
      {"a negative count on the variance header", first_job, {}, "residual units", "1 -1 0",
       " Error: first.kv line 7: the variance header gives -1 dimensions; a count is 0 or more.", {}},
      {"a negative count on the variance header after the data were copied", first_job, {},
       "!SKIP 1\nyield ~ mu variety !r block\nresidual units", "!SKIP 1 !SAVE 1\nyield ~ mu variety !r block\n1 -1 0",
       " Error: first.kv line 7: the variance header gives -1 dimensions; a count is 0 or more.", {"kvrdata.bin"}},
      {"a residual structure that does not match the records", first_job, {}, "residual units", "residual ar1(block)",
       "RESIDUAL structure does not match records in data", {}},
      {"a G structure line with a word for a value", first_job, {}, "residual units", "0 0 1\nblock 1\n3 0 AR1 abc",
       " Error: first.kv line 9: the starting value abc is not a number.", {}},
      {"a constraint file that is not there", first_job, {}, "residual units", "residual units\nVCM nosuch.vcm",
       "VCM Gamma Constraint READ error", {}},
      {"a model term after the inverse was saved", giv_job, {}, "giv(animal,1)", "giv(animl,1)",
       "Error: trial.kv line 7: the model statement names animl, which is neither a field", {"G.giv"}},
      {"a model term after the pedigree was sorted", pedigree_job, {}, "!r animal", "!r animl",
       "Error: trial.kv line 7: the model statement names animl, which is neither a field",
       {"ped.txt.SRT", "ainverse.bin"}},
      {"a negative count on the variance header after the data were plotted", dataplot_job, {"-HG21"},
       "watertemp acidconc\n", "watertemp acidconc\n1 -1 0\n",
       " Error: dataplot.kv line 8: the variance header gives -1 dimensions; a count is 0 or more.", {}},
  };
  for (const SetUpFailure& c : cases) {
    for (const bool earlier : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (earlier ? ", after a good run" : ", in a new folder"));
      JobFolder job;
      const std::string name = c.fixture(job);
      const std::string listing = name + ".kvr";
      std::vector<std::string> args = c.options;
      args.push_back(name);
      if (earlier) {
        const RunResult good = job.run(args);
        ASSERT_EQ(good.status, 0) << good.out;
        ASSERT_TRUE(good.has(name + ".sln") && good.has(name + ".res")) << good.out;
      }
      std::string kv = job.read(name + ".kv");
      const size_t at = kv.find(c.from);
      ASSERT_NE(at, std::string::npos) << c.from;
      kv.replace(at, std::string(c.from).size(), c.to);
      job.write(name + ".kv", kv);
      const std::map<std::string, std::string> before = contents_of(job);
      const RunResult r = job.run(args, "", 120);
      EXPECT_GT(r.status, 0) << r.out;
      EXPECT_TRUE(contains(r.out, c.message)) << r.out;
      EXPECT_TRUE(contains(job.read(listing), c.message)) << job.read(listing);
      const std::map<std::string, std::string> after = contents_of(job);
      const auto input = [&c](const std::string& n) { return std::find(c.inputs.begin(), c.inputs.end(), n) != c.inputs.end(); };
      for (const auto& [n, bytes] : after)
        if (!before.count(n) && n != listing && !input(n)) ADD_FAILURE() << n << " left behind";
      for (const auto& [n, bytes] : before) {
        if (n == listing || input(n)) continue;
        const auto now = after.find(n);
        EXPECT_TRUE(now != after.end() && now->second == bytes) << n << " is gone or changed";
      }
      for (const std::string& n : c.inputs) EXPECT_TRUE(after.count(n)) << n << ", an input of later runs, is gone";
    }
  }
}
