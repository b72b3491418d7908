// Starting a user's program directly (posix_spawnp) or through the shell
// with quoted arguments, and waiting for it.
#include "foundation/osproc.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

// Both ways of running a program end in run_program, which spawns the child, blocks until it ends
// and sorts the result into a ProgramEnd. run_shell_command builds one command line with
// shell_quote, hands it to /bin/sh through run_program and then reinterprets the shell's exit
// status. describe turns the result into text.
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
  // The pointers refer to the strings inside store, so store must be complete before this loop and
  // outlive the spawn.
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp returns the error number itself instead of setting errno.
  const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    end.error = rc;
    return end;
  }
  end.started = true;
  int status = 0;
  pid_t w;
  // A signal handled by this process can interrupt the wait, so EINTR means wait again.
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    // The child cannot be waited for: treat as a failed run.
    end.error = errno;
    // -1 matches no real signal; it makes ok() false and describe() say "ended abnormally".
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

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char ch : s) {
    // Nothing can be escaped inside single quotes, so the quoting closes, adds an escaped quote
    // and reopens.
    if (ch == '\'') q += "'\\''";
    else q += ch;
  }
  return q + "'";
}

ProgramEnd run_shell_command(const std::string& command_word, const std::vector<std::string>& args) {
  if (command_word.empty()) {
    ProgramEnd end;
    end.error = ENOENT;
    return end;
  }
  std::string command = command_word;
  for (const auto& a : args) command += " " + shell_quote(a);
  ProgramEnd end = run_program("/bin/sh", {"-c", command});
  // The shell's own codes for a command it could not find or run.
  if (end.started && end.signal == 0 && (end.exit_status == 127 || end.exit_status == 126)) {
    end.started = false;
    end.error = end.exit_status == 127 ? ENOENT : EACCES;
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
