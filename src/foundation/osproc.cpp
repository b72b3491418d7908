// Starting a user's program directly (posix_spawnp) and waiting for it.
#include "foundation/osproc.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kv::os {

ProgramEnd run_program(const std::string& program, const std::vector<std::string>& args) {
  ProgramEnd end;
  if (program.empty()) {
    end.error = ENOENT;
    return end;
  }
  std::vector<std::string> store;
  store.reserve(args.size() + 1);
  store.push_back(program);
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(store.size() + 1);
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    end.error = rc;
    return end;
  }
  end.started = true;
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    // The child cannot be waited for: treat as a failed run.
    end.error = errno;
    end.signal = -1;
    return end;
  }
  if (WIFEXITED(status)) {
    end.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  } else {
    end.signal = -1;
  }
  return end;
}

std::string describe(const ProgramEnd& end) {
  if (!end.started) return std::string("could not be started: ") + std::strerror(end.error);
  if (end.signal > 0) return "ended by signal " + std::to_string(end.signal);
  if (end.signal < 0) return "ended abnormally";
  return "exit status " + std::to_string(end.exit_status);
}

}  // namespace kv::os
