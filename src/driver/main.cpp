// Program entry: runs the main program and turns a stop into the exit status.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "driver/kavrel.h"
#include "foundation/cyclefiles.h"
#include "foundation/largepages.h"
#include "foundation/runstop.h"
#include "foundation/stagetimes.h"
#include "foundation/units.h"

// The bounds of the program's zero-initialised data, from the linker.
extern "C" char __bss_start[], _end[];

namespace {

// The OpenMP runtime reads its settings from the environment when it
// starts, before main, and keeps them.  Two are the program's own unless
// the user set them:
// - waits: threads that find no work sleep (OMP_WAIT_POLICY=passive)
//   instead of spinning on processors that other work, or the program's
//   own next step on fewer threads, could use;
// - under an address-space limit, the thread count: the threaded BLAS maps
//   buffers for every thread when its library starts and, under a limit
//   too small for them, retries for ever, so the count is bounded to what
//   the limit holds (a quarter of a gigabyte of address space a thread).
// When either is to be added, the program starts itself again at once with
// them; not when the user asked for one thread, as then no thread ever waits
// and the limit holds the one.  This runs before any library starts, when
// the C library's own copy of the environment is not yet set up: the new
// environment is made on the stack and handed to execve, which needs
// nothing else of the library.
constexpr uint64_t kAddressSpacePerThread = uint64_t{256} << 20;
constexpr char kThreadsVariable[] = "OMP_NUM_THREADS=";
constexpr char kWaitVariable[] = "OMP_WAIT_POLICY=";
constexpr char kPassiveWaits[] = "OMP_WAIT_POLICY=passive";

bool names(const char* entry, const char* variable) {
  for (size_t k = 0; variable[k] != '\0'; ++k)
    if (entry[k] != variable[k]) return false;
  return true;
}

// The thread count an address-space limit holds, or 0 when there is no
// limit or it holds all the processors.
uint64_t threads_under_address_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const uint64_t cpus = online > 0 ? static_cast<uint64_t>(online) : 1;
  const uint64_t fit = static_cast<uint64_t>(rl.rlim_cur) / kAddressSpacePerThread;
  const uint64_t n = fit < 1 ? 1 : (fit < cpus ? fit : cpus);
  return n >= cpus ? 0 : n;
}

void set_up_threads(int, char** argv, char** envp) {
  if (argv == nullptr || argv[0] == nullptr || envp == nullptr) return;
  size_t count = 0;
  bool has_count = false, has_waits = false, one_thread = false;
  for (; envp[count] != nullptr; ++count) {
    if (names(envp[count], kThreadsVariable)) {
      has_count = true;
      one_thread = std::strcmp(envp[count] + sizeof kThreadsVariable - 1, "1") == 0;
    }
    has_waits = has_waits || names(envp[count], kWaitVariable);
  }
  const uint64_t bound = has_count ? 0 : threads_under_address_limit();
  if (((has_waits || one_thread) && bound == 0) || count > 100000) return;
  static char setting[sizeof kThreadsVariable + 24];
  std::snprintf(setting, sizeof setting, "%s%llu", kThreadsVariable, static_cast<unsigned long long>(bound));
  char** env = static_cast<char**>(__builtin_alloca((count + 3) * sizeof(char*)));
  size_t k = 0;
  for (; k < count; ++k) env[k] = envp[k];
  if (bound > 0) env[k++] = setting;
  if (!has_waits) env[k++] = const_cast<char*>(kPassiveWaits);
  env[k] = nullptr;
  ::execve("/proc/self/exe", argv, env);
  // Not started again (no /proc): the run goes on as it is.
}

// Runs before the constructors of the shared libraries (the executable's
// pre-initialisers come first).
__attribute__((section(".preinit_array"), used)) void (*const set_up_threads_early)(int, char**, char**) =
    &set_up_threads;

// A run ended by a signal leaves the folder as it found it: no file
// half-written, no earlier result lost.  Every signal whose default is to
// end the program is handled so: an interrupt, a request to end, a hang-up,
// a quit, a closed pipe on standard output (`kavrel job | head`), a CPU or
// file-size limit, an alarm, the user signals.  The handler only removes and
// renames files; then the signal ends the program as it would have, with
// status 128 + signal.  A second signal, on another thread, waits for the
// first to end the program.  A signal the run was started with ignored
// stays ignored.
std::atomic_flag ending = ATOMIC_FLAG_INIT;

constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGPIPE, SIGALRM, SIGTERM,  SIGUSR1, SIGUSR2,
                                  SIGXCPU, SIGXFSZ,   SIGVTALRM, SIGPROF, SIGPOLL, SIGSTKFLT, SIGPWR};

extern "C" void end_by_signal(int sig) {
  if (ending.test_and_set()) {
    for (;;) ::pause();
  }
  kv::units::undo_for_signal();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Delivered once the handler returns and the signal is unblocked.
  ::raise(sig);
}

void undo_on_signals() {
  for (const int sig : kEndingSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = &end_by_signal;
    sigfillset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
  }
}

// A message of the run's end, on the screen and on the error stream.
void announce(const std::string& msg) {
  std::fputs((msg + "\n").c_str(), stdout);
  std::fflush(stdout);
  std::fputs((msg + "\n").c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // Memory a step frees is kept for the requests of later steps rather
  // than given back to the system: the first write to a fresh page costs a
  // fault and the zeroing of the page, dear on a virtual machine, and the
  // steps of an iteration free and ask again for tables of the same sizes.
  // Requests up to 32 MB come from the heap, whose top is not trimmed.
  // The heap's first gigabyte, and the blocks' tables (which every job
  // clears), are taken in large pages: a fault per 2 MB instead of one per
  // 4 KB.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  kv::heap_in_large_pages(size_t{1} << 30);
  kv::advise_large_pages(__bss_start, static_cast<size_t>(_end - __bss_start));
  undo_on_signals();
  kavrel::set_arguments(std::vector<std::string>(argv + 1, argv + argc));
  int code = 0;
  try {
    kavrel::kavrel();
  } catch (const kv::RunStop& stop) {
    code = stop.exit_code;
  } catch (const std::bad_alloc&) {
    // The workspace takes what the machine will give; a later request for
    // the program's own tables can then find nothing left.  The run ends as
    // any other failure does, with its result files not left half-made.
    const std::string msg = " * ERROR * Insufficient workspace: the machine could not give the memory the run"
                            " needs beyond its workspace; ask for less workspace or allow the run more memory.";
    kv::units::write_line(kv::units::kListing, msg);
    announce(msg);
    code = 1;
  }
  // The run ended here with its message (a crash never gets here): the
  // crash flag of the cycle goes.
  kv::units::close(kv::units::kCrash, true);
  // Every stream is flushed and closed; the result files of a failed run are
  // not made to look whole.
  kv::units::close_all(code == 0);
  // A result file that could not be written whole (a full disk, a size
  // limit) has been removed: the run failed, whatever else it did.
  // Lines written to a stream that was not open are lost the same way.
  for (const auto& f : kv::units::take_write_faults()) {
    const bool not_open = f.err == EBADF && f.path.starts_with("stream ") && f.path.ends_with(" (not open)");
    const std::string msg = not_open ? " * ERROR * Lines written to " + f.path.substr(0, f.path.size() - 11) +
                                           ", which was not open, were lost."
                            : !f.opened ? " * ERROR * Result file " + f.path + " could not be written: " +
                                              kv::units::open_reason(f.err) + "."
                                        : " * ERROR * Failed to write " + f.path + ": " +
                                              kv::units::open_reason(f.err) + "; the file was removed.";
    announce(msg);
    if (code == 0) code = 1;
  }
  kv::stages::write_if_asked();
  // A cycle the stop broke off: its files go, or are put back as they were,
  // unless the run ended well.
  kv::units::end_cycle(code == 0);
  return code;
}
