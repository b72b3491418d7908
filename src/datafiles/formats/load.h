// The load call of the data-file library: one data file read into a sheet,
// fixed up by the load's options, and written as a .dms sheet file or as
// delimited text.
//
// kavreload is the library's one entry.  Each call builds its own load
// context from its texts; from earlier calls it keeps only the counters of
// the name repair, which live for the process.  The warnings file
// "TxtToNum.ERR" and the default output "KAVRELOAD.CSV" lie in a folder of
// the process's own (mode 0700), made at the first load and removed at the
// end of the process.  The output is written under a temporary name beside
// it and renamed onto it only when complete, so a failed load leaves the old
// output as it was and no temporary file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrel::datafiles {

struct LoadContext;

// Status codes of a load.
inline constexpr int kLoadSuccess = 0;
inline constexpr int kLoadBadCall = 1;           // absent or empty input text, absent output, bad option
inline constexpr int kLoadInputUnopened = 2;     // cannot be opened, or empty
inline constexpr int kLoadUnknownType = 3;
inline constexpr int kLoadNoData = 4;
inline constexpr int kLoadReadFault = 5;
inline constexpr int kLoadWriteFault = 6;
inline constexpr int kLoadNoTempFolder = 7;
inline constexpr int kLoadSheetNotFound = 8;     // a read fault after an inexact sheet-name match
inline constexpr int kLoadNoClipboardText = 9;   // never given by this library
inline constexpr int kLoadOutputNotReplaced = 10;

// The message of status 0-9; null for any other.
const char* kavreload_message(int status);

// Does the work of one load in `ctx` (fresh, with the call's sheet name and
// range): options, detection, reading, fix-ups, writing.  Returns the status
// and, on success, the number of rows written in `rows` (when given).
int Do_Data_Load(LoadContext& ctx, std::string_view input, std::string_view output, std::int64_t* rows);

// The process's folder for the warnings file and the default output,
// made on first use; empty when it cannot be made.
std::string kavreload_folder();
// The warnings file of the loads of this process (it exists only after a
// load that had warnings).
std::string kavreload_warnings_file();

}  // namespace kavrel::datafiles

// The load call: input and output texts (each a path and its options),
// sheet name and cell range (empty for none).  Returns the status.
extern "C" int kavreload(const char* input, const char* output, const char* sheet, const char* range);
