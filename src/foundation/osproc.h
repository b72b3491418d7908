// Starting a user's program.
//
// The one place where the system starts another process.  A program is run
// directly from an argument vector, or as a command of the shell whose
// program word is the user's own text while every argument is quoted, so
// that no file name can change what is run; the caller waits for it and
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

// Runs the shell command "<command_word> 'arg1' 'arg2' ..." (/bin/sh -c) and
// waits for it.  The command word is the user's choice of program and is
// given to the shell as it stands (it may hold a path with ~ or $HOME); each
// argument is single-quoted, so that blanks, quotes, $, ; and the like in a
// file name reach the program unchanged.
ProgramEnd run_shell_command(const std::string& command_word, const std::vector<std::string>& args);

// s as one single-quoted word of the shell ('it'\''s' for it's).
std::string shell_quote(const std::string& s);

// One line describing how the program ended ("exit status 3",
// "ended by signal 9", "could not be started: No such file or directory").
std::string describe(const ProgramEnd& end);

}  // namespace kv::os
