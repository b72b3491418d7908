// The files of a cycle of the run, for a cycle that fails.
//
// Every file written through the stream table is staged (units.h): made
// under a temporary name and renamed over its name when whole.  Those of a
// cycle are put in place together when it ends: all of them when it
// succeeded, only the run's reports when it failed.
//
// From begin_cycle to end_cycle every file opened for writing through the
// stream table (foundation/units.h) is noted when it is first opened.
// end_cycle(true) keeps them as they are; end_cycle(false), for a cycle
// that failed, closes any of them still open, removes each file the cycle
// made and puts back each file that was there before as it was (it is kept
// aside, linked or copied, from its first open to the end of the cycle), so
// that a failed cycle leaves nothing that looks like a result of it and an
// earlier result untouched.  A cycle during which a write fault was kept
// (units::take_write_faults) counts as failed.  Not noted: files opened
// for reading or with Status::old, and scratch files.  The run's own
// account of itself (the screen log, the listing, the XML report, the crash
// flag, the .was file) stays whatever becomes of the cycle, as it says why
// a cycle failed; only a run ended by a signal puts it back.
#pragma once

#include <string>

namespace kv::units {

// Starts noting; a cycle still under way ends as one that succeeded.
void begin_cycle();
// Ends the cycle; nothing when none is under way.
void end_cycle(bool succeeded);

// A file the cycle is about to write by other means than the stream table
// (a plot page the graphics kit draws, a copy of one): noted as a file
// opened for writing is, so that a failed cycle removes it or puts back the
// file that was there (kept aside as a copy, as the writer may write into
// it in place).
void note_written(const std::string& path);

// A file of the cycle that its stage has finished writing and that later
// runs read as input (the binary copy of the data): it stays whatever
// becomes of the cycle, and what was there before it is let go.
void settle(const std::string& path);

// For a run ended by a signal, from the signal's handler (it only removes
// and renames files, as a handler may): every temporary and scratch file
// goes, and the files of the cycle under way, the listing among them, are
// put back as they were before it or removed when it made them.  Nothing
// the run does afterwards is undone.
void undo_for_signal() noexcept;

// Removes from a folder what runs that have ended left there when they were
// killed: temporaries of files being written and copies kept aside.  A run
// still going keeps its own.
void remove_leftovers(const std::string& folder);

// While one lives, files opened for writing are not noted: what a directive
// writes as new input for jobs (a merged data file, relationship matrices,
// a template job) stays whatever becomes of the cycle, as a template job
// written from a data file does.
class NewInputs {
 public:
  NewInputs();
  ~NewInputs();
  NewInputs(const NewInputs&) = delete;
  NewInputs& operator=(const NewInputs&) = delete;
};

}  // namespace kv::units
