// Hostile and broken job files, paths and disks, run through the built
// program: each ends with a message that names what is wrong and a non-zero
// exit, never a hang, an exhausted machine or a quiet success.
#include <expat.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/harness.h"

namespace {

using kvtest::JobFolder;
using kvtest::RunLimits;
using kvtest::RunResult;

namespace fs = std::filesystem;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The start of a job: a title, two fields.
const std::string kHead = "A hostile job\n variety !A\n yield\n";

// Memory a run may take in the memory-bound cases: far below what reading
// without bound, or clearing a pool for a 256 Gbyte request, would take.
constexpr int64_t kMemoryMb = 3000;

// The user the unreadable-file case runs as when the tests run as root.
constexpr int kNobody = 65534;

struct Case {
  const char* name;
  std::function<void(JobFolder&)> setup;
  std::vector<std::string> args;
  const char* message;  // expected on the screen
  RunLimits limits;
  const char* listing = nullptr;  // expected in trial.kvr, when given
  bool fails = true;              // the run ends with a non-zero status
};

void write_job(JobFolder& job, const std::string& text) { job.write("trial.kv", text); }

// A regular file of the given size that holds no data (a hole): one line of
// NUL bytes as long as the file, at no cost on disk.
void sparse_file(JobFolder& job, const std::string& name, off_t size) {
  const std::string p = (job.path() / name).string();
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

RunLimits memory_bound(int64_t mb = kMemoryMb) {
  RunLimits l;
  l.memory_mb = mb;
  return l;
}

// The workspace cases need no more than the program's first allocation of
// a few hundred megabytes: a lower limit ends the retries sooner.
constexpr int64_t kWorkspaceMemoryMb = 1000;

RunResult run_case(JobFolder& job, const Case& c) { return job.run(c.args, "", 300, c.limits); }

void check_case(const Case& c);

TEST(HostileJobs, EachEndsWithItsMessageAndAFailure) {
  const std::string long_dir(120, 'd');
  const std::string long_word(230, 'w');
  const Case cases[] = {
      {"include of an endless device",
       [](JobFolder& j) { write_job(j, kHead + "!INCLUDE /dev/zero\n"); },
       {"trial"}, "Failed to open !INCLUDE file /dev/zero: not a regular file", memory_bound()},
      {"job file that is one line of 6 Gbyte",
       [](JobFolder& j) { sparse_file(j, "trial.kv", off_t{6} << 30); },
       {"trial"}, "holds a NUL character at position 1", memory_bound()},
      {"include of a named pipe",
       [](JobFolder& j) {
         ASSERT_EQ(::mkfifo((j.path() / "pipe.kv").c_str(), 0644), 0);
         write_job(j, kHead + "INCLUDE pipe.kv\n");
       },
       {"trial"}, "Failed to open !INCLUDE file pipe.kv: not a regular file", {}},
      {"pin run on a missing file", [](JobFolder&) {}, {"-P", "nothere"}, " Unable to open nothere.pin", {}},
      // A job file is not a .pin file: the run looks for trial.pin.
      {"pin run on a job", [](JobFolder& j) { write_job(j, kHead); }, {"-P", "trial"}, " Unable to open trial.pin", {}},
      {"job path longer than the name text",
       [&](JobFolder& j) { j.write(long_dir + "/" + long_dir + "/trial.kv", kHead); },
       {long_dir + "/" + long_dir + "/trial"}, "Error: the job name is longer than 200 characters", {}},
      {"job name that is a folder",
       [](JobFolder& j) { fs::create_directory(j.path() / "d.kv"); },
       {"d.kv"}, "Unable to read the job file d.kv: Is a directory", {}},
      {"argument longer than the argument text", [](JobFolder& j) { write_job(j, kHead); },
       {"trial", long_word, "next"}, "Error: argument 1 is longer than 200 characters", {}},
      {"relationship file name that fills the name text",
       [](JobFolder& j) {
         const std::string grm = std::string(196, 'g') + ".grm";
         j.write(grm, "1 1 1\n");
         j.write("trial.dat", "a 1\nb 2\n");
         write_job(j, kHead + grm + "\ntrial.dat\n");
       },
       // Read as the relationship file: the data-file line is the next one.
       // The job then fits to the end.
       {"trial"}, "   1 LogL=", {}, "Reading trial.dat FREE FORMAT", false},
      {"template job from a binary file",
       [](JobFolder& j) { j.write("bin.dat", std::string("ab\x01\x02 cd\n1 2\n3 4\n5 6\n7 8\n", 25)); },
       {"bin.dat"}, "bin.dat holds control characters in its first lines", {}},
      {"template job from a file with NUL bytes",
       [](JobFolder& j) { j.write("bin.dat", std::string("ab\0cd\n1 2\n", 10)); },
       {"bin.dat"}, "bin.dat: line 1 holds a NUL character at position 3", {}},
      {"!FOR list longer than its text",
       [](JobFolder& j) {
         std::string list;
         for (int i = 0; i < 60; ++i) list += "v" + std::to_string(100 + i) + " ";
         write_job(j, kHead + "!FOR " + list + "!DO x$S\n");
       },
       {"trial"}, "!FOR value list is longer than 200 characters", {}},
      {"missing include file",
       [](JobFolder& j) { write_job(j, kHead + "!INCLUDE missing.kv\n"); },
       {"trial"}, "Failed to open !INCLUDE file missing.kv: No such file or directory", {}},
      {"include file that includes itself",
       [](JobFolder& j) {
         j.write("self.kv", "!INCLUDE self.kv\n");
         write_job(j, kHead + "!INCLUDE self.kv\n");
       },
       {"trial"}, "!INCLUDE files nested deeper than", {}},
  };
  for (const Case& c : cases) check_case(c);
}

// A workspace request far beyond the machine: the allocation retries end
// with the message, the pool is not cleared page by page.  Under the
// sanitizer's limit on single allocations even the smaller rebalanced
// workspace is refused and the run ends there; under the address-space
// limit of the other builds the program starts (it bounds its threads to
// the limit before the threaded BLAS maps its buffers) and goes on with
// the workspace it could take, the failed request boxed in the listing.
TEST(HostileJobs, WorkspaceFarBeyondTheMachineEndsWithTheMessage) {
#if defined(__SANITIZE_ADDRESS__)
  const char* const screen = "Gb of workspace; 256.0 initially requested";
  const char* const listing = nullptr;
  const int64_t limit_mb = kWorkspaceMemoryMb;
#else
  const char* const screen = "Failed to acquire 250.0 Gbyte workspace";
  const char* const listing = " * An attempt to acquire  250.0 Gbyte WORKSPACE failed.";
  // The address space the run needs besides its workspace (the program,
  // its threads, their stacks, the threaded BLAS's buffers and the
  // allocator's arenas: from 0.7 to 1.6 Gbyte on one to eight threads of
  // this machine, more under load) is measured: a run of the same job with
  // the smallest workspace, 500 Mbyte, which holds about 531 Mbyte of
  // address space for its workspace and node pool, waits in a !CALL for
  // the reading.  Above that base the retries, two thirds of the pool at a
  // time from 256 Gbyte, end with a pool and a workspace that fit when the
  // limit leaves between 2.75 and 3.6 Gbyte (found on one, two and eight
  // threads); the middle of that band leaves room for a base measured a
  // few hundred Mbyte high or low.
  int64_t limit_mb = 0;
  {
    JobFolder base;
    write_job(base, "A hostile job\n!CALL sleep 1\n variety !A\n yield\ntrial.dat\n");
    const RunResult r = base.run({"-S500", "trial"});
    ASSERT_GT(r.peak_address_space_mb, 531) << r.out;
    limit_mb = r.peak_address_space_mb - 531 + 3175;
  }
#endif
  const Case cases[] = {
      {"on the command line", [](JobFolder& j) { write_job(j, kHead + "trial.dat\n"); },
       {"-S400", "trial"}, screen, memory_bound(limit_mb), listing},
      {"on the job's first line",
       [](JobFolder& j) { write_job(j, "!WORKSPACE 400\n" + kHead + "trial.dat\n"); },
       {"trial"}, screen, memory_bound(limit_mb), listing},
  };
  for (const Case& c : cases) check_case(c);
}


// examples/rail.dat (Devore 2000, the Rail data of the R package nlme) with
// its data line `line` (1: the heading) changed by `edit`.
std::string rail_data(int line, const std::function<void(std::string&)>& edit) {
  std::ifstream f(std::string(KAVREL_SOURCE_DIR) + "/examples/rail.dat");
  std::string text, l;
  for (int n = 1; std::getline(f, l); ++n) {
    if (n == line) edit(l);
    text += l + "\n";
  }
  return text;
}

// The example job of the Rail data (Rail is a "*" factor), run on the
// changed data file.
RunResult run_rail(JobFolder& job, const std::string& data) {
  job.copy_from("examples/rail.kv");
  job.write("rail.dat", data);
  return job.run({"rail"});
}

// A data line longer than a piece of the reader: the record is read whole
// and the record after it is not lost, so the fit is the fit of the 18
// records (REML by R, tests/jobs/rail/reference.txt).
TEST(HostileJobs, LongDataLinesAreReadWhole) {
  const auto ref = kvtest::reference_values("rail");
  const struct {
    const char* name;
    std::function<void(std::string&)> edit;
  } cases[] = {
      {"1,200 trailing blanks", [](std::string& l) { l += std::string(1200, ' '); }},
      {"1,500 blanks between the fields", [](std::string& l) { l.replace(l.find(' '), 1, std::string(1500, ' ')); }},
      {"items beyond the last field",
       [](std::string& l) {
         for (int i = 0; i < 400; ++i) l += " 9999";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobFolder job;
    const RunResult r = run_rail(job, rail_data(5, c.edit));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Summary of 18 records retained of 18 read")) << r.out;
    ASSERT_TRUE(r.has("rail.kvr")) << r.out;
    const std::string& kvr = r.files.at("rail.kvr");
    EXPECT_NEAR(kvtest::component_of(kvr, "Rail"), ref.at("variance Rail"), 1e-5 * ref.at("variance Rail")) << kvr;
    EXPECT_NEAR(kvtest::component_of(kvr, "Residual"), ref.at("variance Residual"),
                1e-5 * ref.at("variance Residual"))
        << kvr;
  }
}

// Level codes of a factor read as numbers ("*"): a value that is not a
// level code stops the job with the file, the line as the user counts it
// (the heading is line 1) and the value, and leaves no solutions behind.
TEST(HostileJobs, FactorValuesThatAreNotLevelCodesStopTheJob) {
  const struct {
    const char* value;
    const char* reason;
  } cases[] = {
      {"2147483647", nullptr},  // the largest code: numbered, then refused as too many equations
      {"2147483648", "is beyond the largest level code 2147483647"},
      {"4294967297", "is beyond the largest level code 2147483647"},
      {"99999999999", "is beyond the largest level code 2147483647"},
      {"-1", "is not a level code (codes are 1, 2, ...; 0 for no level)"},
      {"1.5", "is not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    JobFolder job;
    const RunResult r =
        run_rail(job, rail_data(8, [&](std::string& l) { l = std::string(c.value) + l.substr(l.find(' ')); }));
    EXPECT_GT(r.status, 0) << r.out;
    if (c.reason) {
      EXPECT_TRUE(contains(r.out, " Error: rail.dat line 8: the value " + std::string(c.value) + " of factor Rail " +
                                      c.reason + "."))
          << r.out;
    } else {
      EXPECT_TRUE(contains(r.out, "Too many equations: Rail adds 2147483647 levels")) << r.out;
    }
    EXPECT_FALSE(contains(r.out, "LogL Converged")) << r.out;
    EXPECT_FALSE(r.has("rail.sln"));
    EXPECT_FALSE(r.has("rail.yht"));
  }
}

// A variate value that is not a number stops the job with the file, the
// line as the user counts it (the heading is line 1), the value and why;
// never with advice about factor levels.
TEST(HostileJobs, VariateValuesThatAreNotNumbersStopTheJobWithTheReason) {
  const std::string digits(10000, '9');
  const struct {
    std::string value;
    std::string shown;  // as the message shows it
    const char* reason;
  } cases[] = {
      {"nan", "nan", "is not a finite number"},
      {"-inf", "-inf", "is not a finite number"},
      {"1e999", "1e999", "is beyond the range of a real number"},
      {"0x10", "0x10", "is not a decimal number"},
      {digits, std::string(60, '9') + "...", "is beyond the range of a real number"},
      {"fast", "fast", "is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 20));
    JobFolder job;
    const RunResult r = run_rail(job, rail_data(5, [&](std::string& l) { l = l.substr(0, l.find(' ')) + " " + c.value; }));
    EXPECT_GT(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, " Error: rail.dat line 5: the value " + c.shown + " of travel " + c.reason + "."))
        << r.out.substr(0, 3000);
    EXPECT_TRUE(contains(r.out, "] of record       4 [line       5]")) << r.out.substr(0, 3000);
    EXPECT_FALSE(contains(r.out, "levels")) << r.out.substr(0, 3000);
    EXPECT_FALSE(r.has("rail.sln"));
  }
}

// A data file that cannot be read: the system's reason (or what is wrong
// with the file), never a guess about field names.
TEST(HostileJobs, DataFileThatCannotBeReadGivesTheReason) {
  const struct {
    const char* name;
    std::function<void(JobFolder&)> make;
    const char* message;
  } cases[] = {
      {"empty", [](JobFolder& j) { j.write("rail.dat", ""); }, "Error reading file rail.dat: the file is empty"},
      {"a folder", [](JobFolder& j) { fs::create_directory(j.path() / "rail.dat"); },
       "Error opening file rail.dat: Is a directory"},
      {"a named pipe", [](JobFolder& j) { ASSERT_EQ(::mkfifo((j.path() / "rail.dat").c_str(), 0644), 0); },
       "Error opening file rail.dat: not a regular file"},
      {"missing", [](JobFolder&) {}, "Error opening file rail.dat: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobFolder job;
    job.copy_from("examples/rail.kv");
    c.make(job);
    const RunResult r = job.run({"rail"}, "", 60);
    EXPECT_FALSE(r.timed_out);
    EXPECT_GT(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, c.message)) << r.out;
    ASSERT_TRUE(r.has("rail.kvr")) << r.out;
    EXPECT_FALSE(contains(r.files.at("rail.kvr"), "reserved character")) << r.files.at("rail.kvr");
  }
}

// Damaged bytes in a data file: a NUL is reported at its line of that file;
// a byte-order mark before the first record is skipped as in a job file
// (the fit is then the fit of the 18 records, REML by R,
// tests/jobs/rail/reference.txt); lines ended by a lone carriage return get
// a hint; control bytes are shown escaped, never sent to the terminal.
TEST(HostileJobs, DamagedBytesInADataFileAreNamedAndShownEscaped) {
  {
    JobFolder job;
    const RunResult r = run_rail(job, rail_data(4, [](std::string& l) { l.insert(2, 1, '\0'); }));
    EXPECT_GT(r.status, 0);
    EXPECT_TRUE(contains(r.out, " * ERROR * rail.dat: line 4 holds a NUL character at position 3")) << r.out;
  }
  {
    JobFolder job;
    job.copy_from("examples/rail.kv");
    std::string kv = job.read("rail.kv");
    kv.replace(kv.find("!SKIP 1 "), 8, "");
    job.write("rail.kv", kv);
    std::string data = rail_data(0, [](std::string&) {});
    data = "\xEF\xBB\xBF" + data.substr(data.find('\n') + 1);
    job.write("rail.dat", data);
    const RunResult r = job.run({"rail"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Summary of 18 records retained of 18 read")) << r.out;
    const std::string& kvr = r.files.at("rail.kvr");
    EXPECT_TRUE(contains(kvr, "Byte-order mark at the start of rail.dat skipped")) << kvr;
    const auto ref = kvtest::reference_values("rail");
    EXPECT_NEAR(kvtest::component_of(kvr, "Rail"), ref.at("variance Rail"), 1e-5 * ref.at("variance Rail")) << kvr;
  }
  {
    JobFolder job;
    std::string data = rail_data(0, [](std::string&) {});
    for (char& ch : data)
      if (ch == '\n') ch = '\r';
    const RunResult r = run_rail(job, data);
    EXPECT_GT(r.status, 0);
    EXPECT_TRUE(contains(r.out, " Notice: rail.dat ends its lines with a carriage return alone")) << r.out;
  }
  {
    JobFolder job;
    const RunResult r = run_rail(job, rail_data(5, [](std::string& l) { l = "2 \x01\x02\x1B[31mred\x7F"; }));
    EXPECT_GT(r.status, 0);
    EXPECT_TRUE(contains(r.out, "[\\x01\\x02\\x1B[31mred\\x7F]")) << r.out;
    EXPECT_EQ(r.out.find_first_of(std::string("\x01\x02\x1B\x7F", 4)), std::string::npos) << r.out;
    ASSERT_TRUE(r.has("rail.kvr"));
    const std::string& kvr = r.files.at("rail.kvr");
    EXPECT_EQ(kvr.find_first_of(std::string("\x01\x02\x1B\x7F", 4)), std::string::npos) << kvr;
  }
}

// An output folder the user cannot write: the system's reason.
TEST(HostileJobs, ReadOnlyOutputFolderGivesTheSystemsReason) {
  JobFolder job;
  job.write("trial.kv", kHead);
  RunLimits l;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(job.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((job.path() / "trial.kv").c_str(), kNobody, kNobody), 0);
    l.user_id = kNobody;
  }
  ASSERT_EQ(::chmod(job.path().c_str(), 0555), 0);
  const RunResult r = job.run({"trial"}, "", 300, l);
  ASSERT_EQ(::chmod(job.path().c_str(), 0755), 0);
  EXPECT_GT(r.status, 0);
  EXPECT_TRUE(contains(r.out, "Unable to open file trial.kvr: Permission denied")) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "does not exist")) << r.out;
}

}  // namespace

namespace {

void check_case(const Case& c) {
  {
    SCOPED_TRACE(c.name);
    JobFolder job;
    c.setup(job);
    const RunResult r = run_case(job, c);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status > 0, c.fails) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.message)) << r.out << r.err;
    if (c.listing) {
      ASSERT_TRUE(r.has("trial.kvr")) << r.out;
      EXPECT_TRUE(contains(r.files.at("trial.kvr"), c.listing)) << r.files.at("trial.kvr");
    }
    EXPECT_FALSE(contains(r.err, "hard rss limit")) << r.err;
  }
}

// Read as a user without the permission (root reads anything): the reason
// is the permission, not the name being taken for a data file.
TEST(HostileJobs, UnreadableJobFileGivesTheSystemsReason) {
  JobFolder job;
  job.write("trial.kv", kHead);
  ASSERT_EQ(::chmod((job.path() / "trial.kv").c_str(), 0), 0);
  RunLimits l;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(job.path().c_str(), kNobody, kNobody), 0);
    l.user_id = kNobody;
  }
  const RunResult r = job.run({"trial"}, "", 300, l);
  EXPECT_GT(r.status, 0);
  EXPECT_TRUE(contains(r.out, "Unable to read the job file trial.kv: Permission denied")) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "does not recognise"));
}

TEST(HostileJobs, ByteOrderMarkIsSkippedWithANotice) {
  JobFolder job;
  job.write("trial.kv", "\xEF\xBB\xBF!WORKSPACE 0.5\n" + kHead);
  const RunResult r = job.run({"trial"});
  EXPECT_FALSE(contains(r.out, "Invalid first line")) << r.out;
  ASSERT_TRUE(r.has("trial.kvr")) << r.out;
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), "Byte-order mark at the start of trial.kv skipped"))
      << r.files.at("trial.kvr");
  EXPECT_TRUE(contains(r.files.at("trial.kvr"), "A hostile job"));
}

// A full disk: every write of a result file fails beyond the size limit.
// The run fails, says which file, and leaves no partial file behind.
TEST(HostileJobs, FullDiskFailsAndLeavesNoPartialFile) {
  {
    JobFolder job;
    job.write("trial.kv", kHead);
    RunLimits l;
    // The listing outgrows the limit; the message also goes to the error
    // stream, which is still short.
    l.file_size_bytes = 400;
    const RunResult r = job.run({"-X", "trial"}, "", 300, l);
    EXPECT_GT(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Failed to write trial.kvr: File too large; the file was removed.")) << r.err;
    EXPECT_FALSE(r.has("trial.kvr"));
  }
  {
    // A template job cut at 4096 bytes is not renamed into place.
    JobFolder job;
    std::string heading, values;
    for (int i = 0; i < 600; ++i) {
      heading += "field" + std::to_string(i) + " ";
      values += std::to_string(i) + " ";
    }
    job.write("wide.dat", heading + "\n" + values + "\n" + values + "\n" + values + "\n" + values + "\n");
    RunLimits l;
    l.file_size_bytes = 4096;
    const RunResult r = job.run({"wide.dat"}, "", 300, l);
    EXPECT_GT(r.status, 0);
    EXPECT_FALSE(r.has("wide.kv")) << r.out;
    EXPECT_TRUE(contains(r.out, "Failed to write wide.kv: File too large")) << r.out;
  }
  {
    // The report on /dev/full.
    JobFolder job;
    job.write("trial.kv", kHead);
    fs::create_symlink("/dev/full", job.path() / "trial.xml");
    const RunResult r = job.run({"-X", "trial"});
    EXPECT_GT(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Failed to write")) << r.out;
  }
}

// Every byte 0x01 to 0x1F in the title: the report still parses.
TEST(HostileJobs, ControlCharactersInTheTitleLeaveTheReportWellFormed) {
  JobFolder job;
  std::string title = "Title ";
  for (int c = 1; c < 0x20; ++c)
    if (c != '\n' && c != '\r' && c != 0x1a) title += static_cast<char>(c);
  title += " \xC3\xA9 \xFF end";
  job.write("trial.kv", title + "\n variety !A\n yield\n");
  const RunResult r = job.run({"-X", "trial"});
  ASSERT_TRUE(r.has("trial.xml")) << r.out;
  const std::string& doc = r.files.at("trial.xml");
  XML_Parser p = XML_ParserCreate(nullptr);
  const bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
  EXPECT_TRUE(ok) << XML_ErrorString(XML_GetErrorCode(p)) << " at line " << XML_GetCurrentLineNumber(p) << "\n"
                  << doc;
  XML_ParserFree(p);
}

}  // namespace
