// Runs the built program on a job in a fresh temporary folder.
//
//   kvtest::JobFolder job;                       // empty temporary folder
//   job.copy_from("tests/jobs/first");           // or job.write("trial.kv", "...")
//   kvtest::RunResult r = job.run({"-Q", "trial"});
//   EXPECT_EQ(r.status, 0);
//   EXPECT_THAT(job.read("trial.kvr"), ...);
//
// The folder and everything in it is removed when the JobFolder goes.
#pragma once

#include <filesystem>
#include <cstdint>
#include <map>
#include <utility>
#include <string>
#include <vector>

namespace kvtest {

// Limits set in the child before the program starts.
struct RunLimits {
  // Memory: an address-space limit (setrlimit); in a sanitizer build, whose
  // shadow memory needs the whole address space, a resident-memory limit of
  // the sanitizer instead, with failed allocations returning null as they do
  // under the address-space limit.  0: none.
  int64_t memory_mb = 0;
  // Largest file the program may write (setrlimit; a write beyond it fails as
  // on a full disk).  -1: none.
  int64_t file_size_bytes = -1;
  // Run as this user id when the tests run as root (so that permissions
  // count); -1: as the tests run.
  int user_id = -1;
  // A signal sent to the run once its standard output holds signal_after,
  // as a user ends a run under way; 0: none.
  int signal = 0;
  std::string signal_after;
  // The file-size limit's signal ends the run, as under a shell's limit,
  // instead of the write failing.
  bool file_size_signal = false;
  // The stack of the program's main thread (setrlimit), in Kbyte; 0: as
  // the tests run.
  int64_t stack_kb = 0;
};

struct RunResult {
  int status = -1;   // exit status; -1 when the program did not end by itself
  int signal = 0;    // the signal that ended the program, 0 when it exited
  bool timed_out = false;
  std::string out;   // standard output
  std::string err;   // standard error
  // Every file of the folder after the run, by path relative to the folder
  // (files over 64 Mbyte, such as a test's own sparse input, are left out).
  std::map<std::string, std::string> files;
  // The largest address space the program was seen to hold (VmPeak, read
  // while the run went on), in Mbyte; 0 when it ended before a reading.
  int64_t peak_address_space_mb = 0;

  bool has(const std::string& name) const { return files.count(name) > 0; }
};

class JobFolder {
 public:
  JobFolder();
  ~JobFolder();
  JobFolder(const JobFolder&) = delete;
  JobFolder& operator=(const JobFolder&) = delete;

  const std::filesystem::path& path() const { return dir_; }

  // Copies the files of a folder (relative paths are taken from the source
  // tree) into the job folder.
  void copy_from(const std::filesystem::path& source);
  // Writes a file of the job folder (folders are made as needed).
  void write(const std::string& name, const std::string& text);
  // A file of the job folder; empty when there is none.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

  // Runs KAVREL_BINARY in the folder with the arguments and standard input.
  // A run that has not ended after timeout_seconds is killed.  A run that
  // ends with status 0 is checked as support/jobchecks.h describes.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                int timeout_seconds = 300, const RunLimits& limits = {}) const;
  // The same run without those checks (the checks' own run of the job).
  RunResult run_unchecked(const std::vector<std::string>& args, const std::string& input = "",
                          int timeout_seconds = 300, const RunLimits& limits = {}) const;

  // The job's results depend on the order of its data records by design
  // (the reason, one line): runs in this folder leave out the record-order
  // check.
  void order_dependent(const std::string& reason) { order_reason_ = reason; }
  // A fault of the program, being mended, that the checks of runs in this
  // folder find: their failures are printed as a note instead (and a note
  // says when they are no longer seen, so that the mark can go).
  void known_fault(const std::string& fault) { known_fault_ = fault; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path scratch_;  // standard streams of a run, outside the job folder
  std::string order_reason_;
  std::string known_fault_;
};

// Lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// The records of an unformatted file (each a 4-byte length, the bytes, the
// length again) as 32-bit integers; a frame that does not close is a test
// failure, and the records before it are returned.
std::vector<std::vector<int32_t>> framed_records(const std::string& bytes);

// The recorded values of tests/jobs/<example>/reference.txt: "key = value"
// lines; "#" lines (the R commands that made them) and others are skipped.
std::map<std::string, double> reference_values(const std::string& example);

// The variance component (the Sigma column, columns 50-63) of the first row
// of the results listing whose label starts at column 2 with `label` (a
// longer name with the same start does not count); NaN when there is none.
double component_of(const std::string& kvr, const std::string& label);

// The comma-form solutions (<job>_sln.csv of !SLN 2): (term, level) ->
// (effect, standard error), names without their blanks.
std::map<std::pair<std::string, std::string>, std::pair<double, double>> solution_table(const std::string& csv);

}  // namespace kvtest
