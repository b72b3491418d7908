// Starting a user's program.
//
// The one place where the system starts another process.  A program is run
// directly from an argument vector, never through a shell, so that no text
// from a job or a file can change what is run; the caller waits for it and
// sees how it ended.
#pragma once

#include <string>
#include <vector>

namespace kv::os {

struct ProgramEnd {
  bool started = false;  // false: the program could not be started (error holds errno)
  int error = 0;
  int exit_status = -1;  // the program's exit status when it exited normally
  int signal = 0;        // the signal that ended it, 0 when it exited
  bool ok() const { return started && signal == 0 && exit_status == 0; }
};

// Runs program with the arguments args (argv[1], ...) and waits for it to
// end.  A program name without a "/" is searched for on PATH.  The program
// inherits the environment, the working folder and the standard streams.
ProgramEnd run_program(const std::string& program, const std::vector<std::string>& args);

// One line describing how the program ended ("exit status 3",
// "ended by signal 9", "could not be started: No such file or directory").
std::string describe(const ProgramEnd& end);

}  // namespace kv::os
