// The main program: start-up, workspace and the job loop.
//
// kavrel prepares the process (floating-point mode, clock seed, date-time
// text), settles the option string, job name and arguments from the command
// line or ask mode, sizes and allocates the workspace (aiworkspace::x) and
// the equation pool (linklists::cnv), and runs the job file through the job
// driver aidata, again with a larger workspace when a job asks for one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel {

// The process arguments after the program name, as main received them.
void set_arguments(std::vector<std::string> args);
// Argument k (1-based); blank when there is none.
std::string argument(size_t k);

// The main program.  Returns at its normal end; every other end is a stop
// (kv::RunStop) that main turns into the exit status.
void kavrel();

// ---- Workspace ----

// Where kvrdpalloc obtains its two areas; tests replace it to make attempts
// fail without touching real memory.
class Allocator {
 public:
  virtual ~Allocator() = default;
  // Obtain `nodes` pool nodes (linklists::cnv); false when that failed.
  virtual bool pool(int64_t nodes) = 0;
  // Obtain `words` workspace words (aiworkspace::x); false when that failed.
  virtual bool workspace(int64_t words) = 0;
  // Give both areas back.
  virtual void release() = 0;
};
// The allocator in use; nullptr puts the system's own back.
void set_allocator(Allocator* a);

// Allocates (first call) or re-allocates the workspace at n megabytes, with
// the retries at smaller sizes; ends the run when nothing usable can be had.
// Returns true when it allocated, false when it changed nothing.
bool kvrdpalloc(int32_t n);

// Whether the allocation can still be made larger: the workspace and the
// pool are as first planned (the pool has not grown, nothing fell short).
bool allocation_can_grow();

// The workspace size in megabytes from the option string (W or S with its
// number) and the value of the job's !WORKSPACE (0 when it has none).
// option_won receives 'W' or 'S' when the option overrode the job's value.
int32_t workspace_megabytes(std::string_view options, double job_value, char& option_won);

// Upper-cases the option string as the start-up does: from the first
// character, up to the first blank, the first "P" (kept) or 60 characters.
void upcase_options(std::string& options);

// The graphics driver of the options G and H: 1 to 22, or 0 when they give
// none.
int32_t graphics_driver(std::string_view options);

}  // namespace kavrel
