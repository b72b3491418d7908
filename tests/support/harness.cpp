// The job harness: fork and exec of the built program in a temporary folder.
#include "support/harness.h"

#include "support/jobchecks.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kvtest {

namespace fs = std::filesystem;

namespace {

// mkdtemp writes the unique ending over the six X in place, so the template must be a writable
// string, and that same string is the folder's name afterwards.
fs::path make_temp(const char* prefix) {
  std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + templ);
  return fs::path(templ);
}

// A file that cannot be opened reads as an empty string, so a test that must tell a missing file
// from an empty one needs JobFolder::exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// With KVTEST_KEEP_RESULTS set to a folder, every run's files are copied to
// <folder>/<suite>.<test>/<run number>/, so that two builds' result files can
// be compared file by file (a change meant to leave every result as it was).
void keep_results(const RunResult& r) {
  const char* keep = std::getenv("KVTEST_KEEP_RESULTS");
  if (keep == nullptr || *keep == '\0') return;
  static int runs = 0;
  static std::string last_test;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test =
      info == nullptr ? std::string("outside") : std::string(info->test_suite_name()) + "." + info->name();
  // The count restarts when another test begins, so two runs within one test go to the folders 1
  // and 2.
  if (test != last_test) runs = 0, last_test = test;
  const fs::path to = fs::path(keep) / test / std::to_string(++runs);
  fs::create_directories(to);
  for (const auto& [name, bytes] : r.files) {
    fs::create_directories((to / name).parent_path());
    std::ofstream(to / name, std::ios::binary) << bytes;
  }
  std::ofstream(to / "_stdout", std::ios::binary) << r.out;
  std::ofstream(to / "_status") << r.status << '\n';
}

}  // namespace

JobFolder::JobFolder() : dir_(make_temp("kavrel-job-")), scratch_(make_temp("kavrel-io-")) {}

JobFolder::~JobFolder() {
  // The overloads with an error code do not throw on a failed removal, which in a destructor would
  // end the test program.
  std::error_code ec;
  fs::remove_all(dir_, ec);
  fs::remove_all(scratch_, ec);
}

void JobFolder::copy_from(const fs::path& source) {
  const fs::path from = source.is_absolute() ? source : fs::path(KAVREL_SOURCE_DIR) / source;
  fs::copy(from, dir_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

void JobFolder::write(const std::string& name, const std::string& text) {
  const fs::path p = dir_ / name;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string JobFolder::read(const std::string& name) const { return slurp(dir_ / name); }

bool JobFolder::exists(const std::string& name) const { return fs::exists(dir_ / name); }

namespace {

// 64 Mbyte, or 67108864 bytes. A file of exactly this size is still collected.
constexpr uintmax_t kMaxCollected = uintmax_t{64} << 20;

// In the child: the limits of the run (see RunLimits).
void apply_limits(const RunLimits& limits) {
  if (limits.memory_mb > 0) {
#if defined(__SANITIZE_ADDRESS__)
    // A request above the limit fails at once, as under the address-space
    // limit, instead of the sanitizer mapping and poisoning it first.
    const std::string mb = std::to_string(limits.memory_mb);
    // The program receives this through the environment, which execv hands on. Any ASAN_OPTIONS
    // set by the caller is replaced, not extended.
    std::string opts = "detect_leaks=0:allocator_may_return_null=1:hard_rss_limit_mb=" + mb +
                       ":max_allocation_size_mb=" + mb;
    ::setenv("ASAN_OPTIONS", opts.c_str(), 1);
#else
    // The shift turns Mbyte into bytes: 512 becomes 536870912. The soft and hard limits are equal,
    // so an unprivileged program cannot raise its own.
    const rlim_t bytes = static_cast<rlim_t>(limits.memory_mb) << 20;
    const struct rlimit rl = {bytes, bytes};
    ::setrlimit(RLIMIT_AS, &rl);
#endif
  }
  // Here 0 is a real limit, under which no file can grow, and only a negative value means none.
  // For memory and stack 0 means none. An ignored signal stays ignored across execv.
  if (limits.file_size_bytes >= 0) {
    // The write fails with EFBIG instead of the signal ending the program.
    ::signal(SIGXFSZ, limits.file_size_signal ? SIG_DFL : SIG_IGN);
    const rlim_t bytes = static_cast<rlim_t>(limits.file_size_bytes);
    const struct rlimit rl = {bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &rl);
  }
  if (limits.stack_kb > 0) {
    const rlim_t bytes = static_cast<rlim_t>(limits.stack_kb) << 10;
    const struct rlimit rl = {bytes, bytes};
    ::setrlimit(RLIMIT_STACK, &rl);
  }
  if (limits.signal != 0 || limits.file_size_signal) {
    // A signal whose default is a core dump leaves no core in the job folder.
    const struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
  }
  // The group has to change first, because after setuid the process lacks the right to change it.
  // If either call fails the child stops with 125 and does not run the program as root.
  if (limits.user_id >= 0 && ::geteuid() == 0) {
    if (::setgid(static_cast<gid_t>(limits.user_id)) != 0 || ::setuid(static_cast<uid_t>(limits.user_id)) != 0)
      ::_exit(125);
  }
}

// The files of the folder (none over kMaxCollected), by relative path.
std::map<std::string, std::string> folder_files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // A test's own huge input (a sparse file of gigabytes) is not read back.
    if (!e.is_regular_file() || e.file_size() > kMaxCollected) continue;
    files[fs::relative(e.path(), dir).string()] = slurp(e.path());
  }
  return files;
}

// VmPeak of a running process in Mbyte; 0 when it cannot be read.
int64_t peak_address_space_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // A line such as "VmPeak:   204800 kB" gives 200: stoll skips the blanks and stops at the unit,
  // and the division turns kbyte into Mbyte.
  while (std::getline(status, line))
    if (line.rfind("VmPeak:", 0) == 0) return std::stoll(line.substr(7)) / 1024;
  return 0;
}

}  // namespace

RunResult JobFolder::run(const std::vector<std::string>& args, const std::string& input,
                         int timeout_seconds, const RunLimits& limits) const {
  // The contents are taken before the start, since the run may overwrite its own inputs and the
  // job checks are given the folder as it was.
  const FolderFiles before = folder_files(dir_);
  RunResult r = run_unchecked(args, input, timeout_seconds, limits);
  // Only a run that ended with status 0 goes through the job checks. A test that expects a failure
  // gets its result back unchecked.
  if (r.status != 0) return r;
  const JobRun run{dir_, args, input, timeout_seconds, limits, order_reason_};
  // Without a known fault the failures of the checks count against the test. With one they are
  // collected in `found` and only printed, so the test can pass, and a note tells when the mark is
  // out of date.
  if (known_fault_.empty()) {
    check_job_run(run, before, r);
    return r;
  }
  ::testing::TestPartResultArray found;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &found);
    check_job_run(run, before, r);
  }
  if (found.size() == 0) {
    std::cout << "[   NOTE   ] known fault no longer seen by the job checks, the mark can go: " << known_fault_ << "\n";
  } else {
    std::cout << "[   NOTE   ] known fault (" << known_fault_ << "): " << found.size()
              << " failures of the job checks, the first:\n"
              << found.GetTestPartResult(0).message() << "\n";
  }
  return r;
}

RunResult JobFolder::run_unchecked(const std::vector<std::string>& args, const std::string& input,
                                   int timeout_seconds, const RunLimits& limits) const {
  // The standard streams live outside the job folder, so they do not turn up among the files
  // collected from it.
  const fs::path in_file = scratch_ / "stdin";
  const fs::path out_file = scratch_ / "stdout";
  const fs::path err_file = scratch_ / "stderr";
  {
    std::ofstream in(in_file, std::ios::binary);
    in << input;
  }

  // A run as another user starts a copy of the program that the user may
  // read and run: the build folder need not be open to every user.
  std::string binary = KAVREL_BINARY;
  if (limits.user_id >= 0 && ::geteuid() == 0) {
    const fs::path copy = scratch_ / "kavrel";
    fs::copy_file(KAVREL_BINARY, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // mkdtemp opens the folder to its owner alone. The other user needs the execute bit on it to
    // reach the copy inside, and gets no right to list it.
    fs::permissions(scratch_, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    binary = copy.string();
  }
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers go into the strings of argv_s, which must be complete by now: adding another
  // string could move them. execv needs the closing null pointer.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child: the job folder, the prepared standard streams, the program.
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    const int fi = ::open(in_file.c_str(), O_RDONLY);
    const int fo = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int fe = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child reports its own failures as exit codes that appear in r.status: 126 for the folder
    // or the streams, 127 when the program could not be started, 125 from the change of user.
    if (fi < 0 || fo < 0 || fe < 0) ::_exit(126);
    ::dup2(fi, 0);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    // The limits come after the streams are open, because the change of user inside would take
    // away the right to open these files for writing.
    apply_limits(limits);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }

  RunResult r;
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  // With no signal asked for this starts as true, which also spares reading the output file again
  // at every turn of the loop.
  bool signalled = limits.signal == 0;
  for (;;) {
    // The peak is read before waitpid, since the process entry disappears once the child is
    // reaped. A failed reading counts as 0, and the maximum keeps the earlier value.
    r.peak_address_space_mb = std::max(r.peak_address_space_mb, peak_address_space_mb(pid));
    const pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) break;
    // The signal goes out once, when the awaited text has reached the output file. Text still held
    // in the program's own buffer is not seen.
    if (!signalled && slurp(out_file).find(limits.signal_after) != std::string::npos) {
      ::kill(pid, limits.signal);
      signalled = true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // A guard against a program that never ends, not a measure of speed.
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After a timeout neither field is set, so the harness's own SIGKILL is not mistaken for a
  // signal that ended the program.
  if (!r.timed_out && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (!r.timed_out && WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  r.out = slurp(out_file);
  r.err = slurp(err_file);
  // Files and streams are collected however the run ended, so a test can look at what a killed or
  // failed program left behind.
  r.files = folder_files(dir_);
  keep_results(r);
  return r;
}

// A closing newline adds no empty last line, but empty lines inside are kept: "a\n\nb\n" gives
// three entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Each record is a 4-byte length, that many bytes and the same length again. A payload of 8 bytes
// fills 16 in the file and comes back as two integers.
std::vector<std::vector<int32_t>> framed_records(const std::string& bytes) {
  std::vector<std::vector<int32_t>> recs;
  size_t p = 0;
  while (p + 4 <= bytes.size()) {
    uint32_t n = 0;
    std::memcpy(&n, bytes.data() + p, 4);
    // The complement can never equal n, so a record cut off before its closing length fails the
    // comparison without a read past the end.
    uint32_t tail = ~n;
    if (p + 8 + size_t{n} <= bytes.size()) std::memcpy(&tail, bytes.data() + p + 4 + n, 4);
    EXPECT_EQ(tail, n) << "the record at byte " << p << " is not framed";
    if (tail != n) break;
    // Only whole integers are returned: a length of 10 gives two, and the last two bytes are left
    // out although p moves past them.
    std::vector<int32_t> r(n / 4);
    if (!r.empty()) std::memcpy(r.data(), bytes.data() + p + 4, r.size() * 4);
    recs.push_back(std::move(r));
    p += 8 + n;
  }
  // Bytes left at the end, be it one to three of them or everything after a badly framed record,
  // fail here.
  EXPECT_EQ(p, bytes.size());
  return recs;
}

std::map<std::string, double> reference_values(const std::string& example) {
  std::ifstream in(std::string(KAVREL_SOURCE_DIR) + "/tests/jobs/" + example + "/reference.txt");
  std::map<std::string, double> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    // The key is all that stands before the first " = ", and a repeated key keeps its last value.
    // stod throws when the text after it does not begin with a number.
    out[line.substr(0, eq)] = std::stod(line.substr(eq + 3));
  }
  return out;
}

double component_of(const std::string& kvr, const std::string& label) {
  std::istringstream in(kvr);
  std::string line;
  while (std::getline(in, line)) {
    // The label starts in the second column, and the value takes 14 characters from offset 49, so
    // a line under 63 characters cannot hold it.
    if (line.size() < 63 || line.compare(1, label.size(), label) != 0) continue;
    // The character after the label decides whether the name ends there: a search for "gen" passes
    // over "geno", "gen.env" and "gen:1".
    const char next = line[1 + label.size()];
    if (std::isalnum(static_cast<unsigned char>(next)) || next == '.' || next == ':') continue;
    return std::stod(line.substr(49, 14));
  }
  // NAN compares unequal to everything, so an equality or tolerance check on a label that was not
  // found fails.
  return NAN;
}

std::map<std::pair<std::string, std::string>, std::pair<double, double>> solution_table(const std::string& csv) {
  const auto trim = [](std::string s) {
    // A cell of blanks only becomes empty in this step. The next one then finds nothing, and npos
    // + 1 wraps to 0, which is a valid position in an empty string.
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  };
  std::map<std::pair<std::string, std::string>, std::pair<double, double>> out;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string cell; std::getline(ls, cell, ',');) f.push_back(cell);
    // Rows with fewer than four cells are skipped, and cells after the fourth are ignored. The
    // first two, trimmed, form the key, so a repeated pair keeps its last row.
    if (f.size() >= 4) out[{trim(f[0]), trim(f[1])}] = {std::stod(f[2]), std::stod(f[3])};
  }
  return out;
}

}  // namespace kvtest
