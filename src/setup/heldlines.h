// Job lines held over from one step of the set-up to a later one.
//
// A line that a step has read but not consumed stays in alphacommon::line
// with a "Z" at character 1999 (the pending mark); the next step takes it
// instead of reading and clears the mark.  Lines that must wait for the
// variance header or the final directives (TABULATE and MODIFY lines, and
// directives read ahead) are set aside on the hold file, stream 8, and
// replayed from its start.  Reads and writes alphacommon::line and stream 8
// only.
#pragma once

#include <string_view>

namespace kv::setup::held {

inline constexpr int kPendingPos = 1999;

// The line in the buffer was read but not consumed.
void mark_pending();
bool pending();
// A step takes the pending line.
void clear_pending();

// The hold file is open (the job driver opens it for each job).
bool hold_open();
// Appends a line to the hold file.
void set_aside(std::string_view text);
// Ends what was set aside and puts the hold file back to its start, so that
// the lines can be read from it (through the job-line reader).  False when
// the hold file is not open.
bool begin_replay();

}  // namespace kv::setup::held
