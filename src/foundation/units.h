// Numbered streams: the table of the run's open files.
//
// Every file of the run is reached through a stream number, as the rest of
// the system names them (6 the screen, 7 the listing, ...).  This table is the
// one place that opens, reads, writes and closes them, so that every file is
// flushed and closed on every exit path.  Three kinds of file:
//  - formatted sequential (text lines);
//  - unformatted sequential: each record framed by its 4-byte little-endian
//    byte count before and after;
//  - direct access: fixed-length records addressed by a 1-based number.
// Every file written (but the crash flag, scratch files, and a device or
// pipe named as a result file) is staged: written under a temporary name
// in the same folder and renamed over its name when whole, so that a run
// killed at any moment leaves either the earlier file or a whole new one,
// and a link of the name is replaced rather than written through.  A file
// of a cycle (foundation/cyclefiles.h) is put in place when the cycle ends;
// one opened "atomic" (a parameter file rewritten at every iteration) as
// soon as it is closed.  A staged file read before it is written shows its
// earlier contents; one closed without a write leaves the earlier file.
// Every write is checked: a file whose write or close failed (a full disk,
// a file-size limit) is removed instead of being kept or renamed into place,
// and the failure is kept for the main program to report.
// Files opened for reading must be regular files: a pipe, a device or a
// folder is refused before it is opened, so that a read can never block for
// ever or run without end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::units {

// Stream numbers.
inline constexpr int kTerminal = 5;     // read: the terminal (see set_terminal_input)
inline constexpr int kScreen = 6;
inline constexpr int kListing = 7;      // .kvr
inline constexpr int kShort = 8;        // .tmp hold file, later short-lived result files
inline constexpr int kPvc = 9;          // .pvc of ZIRADORE
inline constexpr int kVvp = 10;         // .vvp
inline constexpr int kRes = 11;         // .res
inline constexpr int kMerge = 13;       // !MERGE file
inline constexpr int kData = 14;        // the data file
inline constexpr int kDataCopy = 15;    // binary copy of the data (kvrdata.bin, kvrdata.dbl)
inline constexpr int kValues = 15;      // a !PVAL values file; the equation-order file EQNORDZZ.BIN
inline constexpr int kLabelFile = 15;   // a level-label file named by !L
inline constexpr int kRsv = 16;         // .rsv
inline constexpr int kVeo = 17;         // .veo
inline constexpr int kKvk = 18;         // .kvk
inline constexpr int kLog = 19;         // .kvl screen log
inline constexpr int kTemplateJob = 20;
inline constexpr int kTemplateData = 21;
inline constexpr int kExchange =
    21;  // .own and .gdg files of the OWN exchange (never open with a template)
inline constexpr int kCii = 22;         // .cii elements of the inverse coefficient matrix
inline constexpr int kAiv = 22;         // .aiv parameter record of the imputation passes (closed before .cii)
inline constexpr int kInclude = 23;     // !INCLUDE file
inline constexpr int kJob = 25;         // the job file
inline constexpr int kPrint = 26;       // !PRINT file of the data records (.kvp)
inline constexpr int kPvs = 27;         // .pvs
inline constexpr int kTsv = 28;         // .tsv and a written .pin
inline constexpr int kKvs = 28;         // .kvs data distribution summary
inline constexpr int kXml = 29;         // .xml
inline constexpr int kTab = 30;         // .tab of TABULATE, open from the first statement of a job to the end of its set-up
inline constexpr int kCopy = 96;        // a parameter file copied into the .rsv file
inline constexpr int kCrash = 97;       // .kvh crash flag
inline constexpr int kWas = 99;         // .was of silent mode
inline constexpr int kVpc = 81;         // values and labels written by ZIRADORE's W
inline constexpr int kVpv = 82;         // the variance matrix written by W
inline constexpr int kMergeFirst = 31;  // !MERGE directive: the first input file
inline constexpr int kMergeSecond = 32; //   the second input file
inline constexpr int kMergeNew = 33;    //   the new file
inline constexpr int kStopFile = 33;    // the iterative solver's stop file, deleted when seen
inline constexpr int kVcm = 34;         // the VCM file, read whole while stream 8 may hold set-up lines
inline constexpr int kParamTable = 38;  // .tsv, .msv and .esv parameter tables (apart from .tab on 28)
inline constexpr int kGrmMatrix = 111;  // GTDATA: the binary GRM; then the eigenvectors
inline constexpr int kGrmValues = 112;  //   the eigenvalues
inline constexpr int kGrmVectors = 113; //   the eigenvectors being written
inline constexpr int kGtInput = 115;    //   the text GRM, then the data file
inline constexpr int kGtOutput = 116;   //   the binary GRM formed, the new data file, the template
inline constexpr int kPedAif = 13;      // pedigree outputs: the .aif table (after the cache is closed)
inline constexpr int kPedXGiv = 114;    //   _B.giv
inline constexpr int kPedQGiv = 115;    //   _Q.giv
inline constexpr int kPedParents = 116; //   _Parent.ped
inline constexpr int kPedAGiv = 124;    //   _A.giv
inline constexpr int kPedSgiv = 125;    //   _A.sgiv
inline constexpr int kExportA = 313;    // coefficient-matrix exports
inline constexpr int kExportB = 314;
inline constexpr int kReloadWarnings = 77;  // the data-file load's warnings file, copied by kavreloadwarnings

// The longest record read_line hands out whole; see read_line.
inline constexpr size_t kMaxLine = size_t{1} << 20;

// Open status for a file to be read that is not a regular file.  Outside the
// range of the system's error numbers; open_reason() gives its text.
inline constexpr int kNotRegularFile = 100000;

enum class Form { formatted, unformatted, direct };
// unknown: create or overwrite; old: must exist; new_: must not exist;
// scratch: temporary, deleted at close; append: formatted, writes go on at the end.
enum class Status { unknown, old, new_, scratch, append };

struct OpenOptions {
  Form form = Form::formatted;
  Status status = Status::unknown;
  int32_t recl = 0;      // direct access: record length in bytes
  bool readonly = false; // open for reading only (an existing file)
  bool atomic = false;   // write under a temporary name, rename at a normal close
};

// Open path on stream u.  Returns 0, or a positive status when it failed
// (missing file with "old", existing file with "new_", no permission, ...).
// A stream already open is closed first.
int open(int u, const std::string& path, OpenOptions opts = {});

// The reason for an open status, for messages: "not a regular file" or the
// system's text for the error number.
std::string open_reason(int status);

// A file opened for reading that was changed (cut, written to) since it
// was opened: its records may be mixed or missing.  then and now: its size
// at the open and now.
bool changed_while_read(int u, int64_t& then, int64_t& now);

bool is_open(int u);
std::string name(int u);  // path the stream is connected to ("" when not open)
bool exists(const std::string& path);

// Formatted: write one line (a newline is added).  Stream 6 is the screen
// (standard output) unless something else is attached to it.  A write to
// another stream that is not open writes nothing and is kept as a write
// fault (take_write_faults) with the path "stream <u> (not open)" and the
// error EBADF, once per stream; only the screen log kLog (open with the
// run's L option alone) and the listing kListing drop their lines.
void write_line(int u, std::string_view text);
// Formatted: write text without ending the line (prompts); as write_line.
void write_text(int u, std::string_view text);
// Formatted: read one line without its newline.  0 read, -1 end of file,
// a positive value on error (stream not open, not formatted).  Stream 5,
// unless a file is opened on it, reads the terminal.  A line longer than
// kMaxLine is an error (EOVERFLOW): its first kMaxLine characters are in out,
// and the next read drops the rest of it, never holding it.
int read_line(int u, std::string& out);
// Formatted: read at most max characters of a line.  go_on: continue the
// line an earlier call left unfinished; otherwise the rest of such a line is
// dropped and the read starts at the next line (read_line does the same).
// more is set when the line goes on beyond the characters read and cleared
// when its end was reached.  Returns as read_line.  Memory stays bounded by
// max whatever the file holds.
int read_piece(int u, std::string& out, size_t max, bool go_on, bool& more);
// Formatted: step back one line, so that the next read returns it again.
int backspace(int u);

// Unformatted sequential records.
int write_record(int u, const void* data, size_t nbytes);
int read_record(int u, std::vector<char>& out);  // 0, -1 end of file, >0 error

// Direct access records of the stream's record length, numbered from 1.
int write_direct(int u, int64_t rec, const void* data, size_t nbytes);
int read_direct(int u, int64_t rec, void* data, size_t nbytes);

int rewind(int u);
void flush(int u);
// Close the stream; with remove the file is deleted.  An atomic file is
// renamed to its name unless removed.  Returns 0, or the error number of a
// write or of the close that failed: the file has then been removed (a
// device such as /dev/full is left as it is) and the fault is kept for
// take_write_faults.
int close(int u, bool remove = false);
// Close a stream that failed: an atomic file drops its temporary name and
// leaves any file of its own name as it was; any other file is closed.
void abandon(int u);
// Close every stream.  commit=false (a failed run) deletes atomic files that
// were not closed instead of renaming them.
void close_all(bool commit = true);

// A result file whose write or close failed.
struct WriteFault {
  std::string path;     // the name the file was opened with
  int err = 0;          // the system's error number
  bool opened = true;   // false: the file could not be opened at all
};
// A result file the run was to write could not be opened (its name is a
// folder, say): kept as a write fault, so that the run fails.
void note_unwritten(const std::string& path, int err);
// The write faults of closed files so far, oldest first; the list is cleared.
std::vector<WriteFault> take_write_faults();
// Drops the write faults of path: for a file whose writer has reported the
// failure as a warning and lets the run go on.
void forgive_write_fault(const std::string& path);

// Tests: collect what is written to stream u (typically 6) in memory instead
// of its file; take_memory returns and clears it.  detach_memory ends that.
// While attached, the stream counts as open, and formatted writes go to
// memory even when a file is opened on it.
void attach_memory(int u);
std::string take_memory(int u);
void detach_memory(int u);

// Tests and ask mode: read lines of stream 5 (the terminal) from a text
// instead of standard input.
void set_terminal_input(std::string_view text);

}  // namespace kv::units
