// The job file and the files of a cycle.
//
// aiopenkv finds the job file named on the command line and reads its first
// line; aiopen builds the cycle's base name (alphacommon::ylabel) and opens
// the files that stay open through a cycle: the .kvr listing (7), the .kvl
// screen log (19, option L), the .kvh crash flag (97), the .tmp hold file
// (8), the .veo equation-order file (17) and the .res residual file (11).
// A file that cannot be opened ends the run after its message.
#pragma once

#include <cstdint>
#include <string>

// Finds and opens the job file on stream s (25) and reads its first logical
// line into alphacommon::line.  Returns 0; every failure ends the run.
int32_t aiopenkv(int32_t& s);

// Builds the cycle's base name from the job name and the options Y (nyfac)
// and R (redo), the cycle string and the !OUT folder, and opens the cycle's
// files.  brief: raised to 1 for a cycle that appends to an earlier one.
void aiopen(int32_t nyfac, int32_t redo, int32_t& brief);

// Opens the .rsv parameter file (16) of a run that continues an earlier one
// and keeps record r of the .kvk index of parameter files.
void aiopenrsv(int32_t r);

// Opens the export file base_name.bin on stream u (unformatted) after
// noting its name.  Returns 0, or the open status.
int32_t openbin(int32_t u, const std::string& name);

// True when name (a data file of the job) is one of the files the job
// writes under its base name (the cycle's alphacommon::ylabel up to
// facode::lenylb), reached by any path; reports names only the run's own
// report files, which are kept whatever the end of the cycle.
bool is_result_file(const std::string& name, bool reports = false);

// The Error lines of a data file that is a result file of the job, on the
// screen and (when open) in the listing: the job file, its line, the name.
void result_file_error(const std::string& job, int64_t line, const std::string& name);

// Reports a file that failed to open and ends the run.
[[noreturn]] void openfail(const std::string& text);
