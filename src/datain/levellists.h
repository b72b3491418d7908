// Level-label lists: the labels behind the level codes of class factors.
//
// Alphanumeric labels lie in one character table of facode::maxfll slots of
// facode::lablength characters (slot s at byte (s-1)*lablength); integer
// labels in the 32-bit view of the workspace, from lenx-1 downwards.  Each
// list is reached through its key in reord::fllkey (kv::ListKey).  The field
// definitions create the lists and write the job's own labels to a scratch
// stream; initfll loads them once the job driver has allocated the table;
// the data reader then appends labels as new levels appear.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/records.h"
#include "foundation/views.h"

namespace levellists {

// Written in a free slot; "NA1NA1XX" marks the end of a list; a free
// position of the integer table holds kFreeInteger.
inline constexpr std::string_view kFreeSlot = "NA";
inline constexpr std::string_view kEndMark = "NA1NA1XX";
inline constexpr int32_t kFreeInteger = -29283745;

// The text of slot s (lablength characters) of the character table.
std::string_view slot(std::span<const char> labels, int32_t lablength, int64_t s);
// Puts text into slot s, blank-padded or cut to lablength characters.
void set_slot(std::span<char> labels, int32_t lablength, int64_t s, std::string_view text);

}  // namespace levellists

// Appends label to the alphanumeric list of record column `column` (the list
// is |facode::trbase(column)| mod 1000), reading and moving facode::labfll
// within facode::maxfll slots of facode::lablength characters.  When the
// list's next slot belongs to a later list, the later lists move up (and,
// with shift, the parallel 32-bit array indexed by slot moves with them).
// A quoted label of 3 or more characters loses its quotes.  Returns 0, or 1
// when the table is full (the list's count has then already been raised).
int32_t newalpha(std::string_view label, kv::LevelListKeys& keys, int32_t column, std::span<char> labels,
                 bool shift, kv::IntView parallel);

// Appends value to the integer list of record column `column` in table (the
// 32-bit view of the workspace).  low (in and out) is the lowest position in
// use of the integer table, floor the lowest it may reach.  When the list has
// no free position after its last label, it and the later lists move down.
// Returns 0, or 1 when the table is full.
int32_t newintegr(int32_t value, kv::IntView table, kv::LevelListKeys& keys, int32_t column, int64_t& low,
                  int64_t floor);

// Prepares the character table for a job (every slot "NA", the end marker
// key after list nfll), loads the job's labels that the field definitions
// wrote on stream `unit` (slot number in 8 columns, then the label), closes
// that stream, and writes the end mark after every alphanumeric list.
void initfll(std::span<char> labels, int32_t lablength, int32_t maxfll, int32_t nfll, kv::LevelListKeys& keys,
             int32_t unit);
