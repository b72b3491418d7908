// The job-line reader: every statement of a job reaches the system here.
//
// gtline hands out the next logical line of a stream in alphacommon::line,
// with its length plus one in facode::actuallineln.  On the way it hides
// what is not a statement: blank and comment lines, long records, tabs and
// carriage returns, "//" joins, include files, one-line loops, parts of the
// job file, cycle lists, !ASSIGN strings and $ references, !IF and !CALC,
// shell commands, the ZIRADORE section and the end statements.
//
// Before the first call of a cycle the job driver resets the reading state
// in the blocks and calls gtline_reset().
//
// A record longer than 1000 characters is handed out in pieces, with
// facode::incomplete set while more of it follows.  A caller that wants the
// rest of such a record dropped clears facode::incomplete; it must not read
// the stream itself, because the reader has already taken the whole record.
#pragma once

#include <cstdint>
#include <string>

// Characters of a record handed out at a time.
inline constexpr int32_t kGtlinePiece = 1000;

// Next logical line of stream (job file 25, or any other text stream).
// Returns 0 with the line, or 1 when the input has ended (end of file,
// !STOP, !END, !JOB).  stream is read and written: while an include file is
// read it holds 23, and it gets the outer stream back when that file ends.
int32_t gtline(int32_t& stream);

// The physical-line layer of the call under way (blank lines, long records,
// tabs, "#" and "//" handled; no statements executed): 0 a line, 1 the end.
// For the extended !ASSIGN reader, which collects its lines through it.
int32_t gtline_nextline();

// One whole record of stream as it stands in the file, with none of the
// line processing (the ZIRADORE copy reads its section through this, so that
// the reader keeps its place in nested include files).  0 read, -1 end of
// file, a positive value on a read error.
int gtline_read_record(int32_t stream, std::string& rec);

// For messages: the file and the line the last record read came from,
// as "trial.kv line 9" (counted in that file, an included one too); ""
// before the first read.
std::string gtline_place();

// The message of a job line that cannot stand: " Error: <place>: <what>."
// (" Error: <what>." without a place); by default the place of the last
// record read.
std::string gtline_error(const std::string& what, const std::string& place = gtline_place());

// true when the piece of a long record just handed out ends inside a field
// it could not keep whole (one longer than half a piece): the next piece of
// the record, read by the next call, begins with the rest of that field.
bool gtline_piece_splits_field();

// true while !TRACE ON echoes every line handed out to the screen.
bool gtline_tracing();

// Forget what the reader keeps of its own between calls: open include files
// (closed), the rest of a long record, the trace switch.  Called by the job
// driver at the start of each cycle, beside its resets of the blocks.
void gtline_reset();

// The parsers reach the job-line reader only through this pointer, so that
// their tests can hand them lines of their own; by default it is gtline.
namespace kv::seam {
using GtlineFn = int32_t (*)(int32_t& stream);
inline GtlineFn gtline = &::gtline;
}  // namespace kv::seam
