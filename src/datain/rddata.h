// The text data-file reader: one call turns the next line(s) of a data file
// into one record of workin::lread 8-byte reals.
//
// Before: the field definitions have set the column kinds (facode::trbase),
// the skip counts (facode::rgmstr), the list keys (reord::fllkey) and the
// record width; initfll has loaded the label table; the job set-up has
// opened the data file and set workin::csv, workin::iform (fixed columns),
// the filter and merge settings (workin::nfilc, workin::nselsl,
// workin::excfilter, qualnotes::exctext, workch::selectstrg, facode::mmatch).
// After each call: the record, the level lists grown by the labels met, the
// sort index extended in blocks of 17, workin::nselv (filter verdict),
// workin::neq (unreadable dates), reord::mvappend (records completed with
// missing values), workin::csv as the layout check left it, and
// alphacommon::line holding the cleaned line.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "foundation/views.h"

namespace rddata_detail {

// Pedigree identifiers are looked up in the identifier table of the pedigree
// reader, which lives on another floor: the job set-up hands the reader this
// interface.  Without one, an identifier field fails its record.
class IdentifierTable {
 public:
  virtual ~IdentifierTable() = default;
  // Identity number of the label that starts text (it ends at its first
  // blank); "0" and the missing forms give 0.  absent (out): true when the
  // label was not in the table or the table overflowed.
  virtual int32_t lookup(std::span<char> text, bool& absent) = 0;
  // Identities in the table; the identity at sorted-index position i; the
  // label of an identity (for the order check written after a failure).
  virtual int32_t count() const = 0;
  virtual int32_t sorted(int32_t i) const = 0;
  virtual std::string label(int32_t identity) const = 0;
};

// The reader's own hash tables over the level lists (made on first use, kept
// with the arguments between calls).
struct LabelHashes;

}  // namespace rddata_detail

// What the reader needs beside the global blocks, grouped.
struct RddataArgs {
  // in/out: level-label tables.
  std::span<char> labels;      // alphanumeric table: facode::maxfll slots of facode::lablength
  kv::IntView integers;        // integer label table (32-bit view of the workspace)
  int64_t low = 0;             // lowest position in use of the integer table (in/out)
  int64_t floor = 0;           // lowest position the integer table may reach
  int64_t reference = 0;       // top of the integer part of the sort index
  kv::IntView sortindex;       // 1..maxfll for slots; maxfll + p - floor for integer position p
  // in: pedigree identifiers (nullptr: none in this build of the set-up).
  rddata_detail::IdentifierTable* identifiers = nullptr;
  // in: the number of the record being read (1 for the first); debug lines.
  int32_t record = 1;
  bool debug = false;
  int32_t debug_stream = 0;
  // out: further lines read after the record's first field was taken.
  int32_t extra = 0;
  // out: items left on the record's last line after its last field (free
  // format and comma-separated; missing-value marks not counted), and the
  // first item of that line written with a comma between digits ("4,52"),
  // which the comma has split into two.
  int32_t surplus = 0;
  std::string comma_item;
  // out: with an error status, the fault text when the reader has stated the
  // reason itself (two labels that the label length makes one); else empty.
  std::string fault;
  // work: look-up tables of the reader, shared by copies of these arguments.
  std::shared_ptr<rddata_detail::LabelHashes> hashes;
};

// Reads one record of nread fields into record(1..nread).  unit (in/out):
// the data file's stream; the merge file's while merged fields are read.
// Returns the status: nread when the record was read (a smaller count when
// the data or merge file ended inside it, the unread fields then missing);
// 0 at the end of the data; -(500*field + column) when the item of field at
// column of the line cannot be coded.
int32_t rddata(int32_t& unit, kv::RealView record, int32_t nread, RddataArgs& a);

// A text data file read ahead: blocks of whole lines taken from the file
// apart from its stream, cut into items and their numbers read on threads,
// then handed out record by record in file order.  Only lines that the
// line-by-line reader would take as they stand (one record each, no
// comments, quotes, commas, directives or skip counts) are read ahead; at
// the first other line the stream is moved past the lines handed out and
// the line-by-line reader carries on from there.
struct ReadAhead;
struct ReadAheadClose {
  void operator()(ReadAhead* r) const;
};
using ReadAheadPtr = std::unique_ptr<ReadAhead, ReadAheadClose>;

// A reader ahead of stream unit, whose first skip lines the set-up has read
// already; nullptr when the job's layout or reading state needs the
// line-by-line reader throughout (fixed columns, CSV, merging, loops, parts,
// tracing, skip counts, dates, debug lines) or path is not a regular file
// that opens (a pipe cannot be read twice).
ReadAheadPtr rddata_read_ahead(const std::string& path, int32_t skip, int32_t unit, int32_t nread,
                               const RddataArgs& a);

// rddata through a reader ahead: the same records, statuses, messages and
// blocks left behind as rddata(unit, record, nread, a).
int32_t rddata(ReadAhead& ahead, int32_t& unit, kv::RealView record, int32_t nread, RddataArgs& a);

// Hands the rest of the file to the line-by-line reader: the stream is moved
// past the lines handed out, as if it had read them itself, so that it can
// be read on from there (as the report of an early end reads the rest).
void rddata_hand_over(ReadAhead& ahead, int32_t unit);

// Shifts the text of alphacommon::line from pos one place right, writes "*"
// at pos and raises facode::actuallineln.  false (nothing changed) when the
// line has no room left.
bool insertstar(int32_t pos);

// Day number (1 January 1900 is day 1, every fourth year a leap year) or
// seconds of a date or time item; kind -3 reads month first.  Returns false
// for an item that is not a valid date or time; the notices of the order
// chosen and of times out of range are stored.
bool read_date_item(std::string_view item, int32_t kind, double& value);
