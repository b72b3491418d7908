// The job-file directives that the job-line reader executes while it reads:
// include files, one-line loops, parts of a job file, cycle lists and shell
// commands.  Each works on alphacommon::line as gtline holds it; none of
// these lines is handed out to gtline's caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace directives {

// ---- Include files ----
// Include files nest: each level keeps its file open at its place, so the
// file that held an include line goes on where it stopped.  The reader's
// callers see stream 23 for whichever level is being read.
inline constexpr int kMaxIncludeDepth = 16;

bool include_active();
// Stream-table number of the include file being read.
int32_t include_unit();
// The stream that the outermost include file returns to.
int32_t include_base();

// An include line in alphacommon::line.  true: the file is open and stream is
// 23; false: the line is to be read as an ordinary line (no file name, or
// no file could be opened, with a message in the listing).
bool open_include(int32_t& stream);
// The include file being read has ended: close it; stream returns to the
// stream that held its include line.
void end_include(int32_t& stream);
// The input has ended inside include files: close them all; stream returns
// to the stream that held the outermost include line.
void end_all_includes(int32_t& stream);
// Close every include file (a new cycle).
void reset_includes();

// ---- One-line loops ----
// A "!FOR values !DO body" line in alphacommon::line: sets up the loop in
// workin::extendp, workch::extenda and workch::extendc.
void start_loop();
// The next line of the active loop into out.  false: the entry at the loop's
// position was a malformed range, reported and skipped (no line).
bool loop_line(std::string& out);

// ---- Parts ----
// A !PART or !PATH line: sets facode::part (and facode::dopart from 0 to 1).
void select_part(bool trace);

// ---- Cycle lists ----
// A !CYCLE line: sets the present cycle's strings and facode::ncycle.
// nextline reads a continuation line (0 read, 1 end of input).
void read_cycle_list(const std::function<int32_t()>& nextline);

// ---- Shell commands ----
// A !CALL line: runs the text from position 7 as a shell command.
void run_call();

}  // namespace directives
