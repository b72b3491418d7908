// Coded data turned back into the user's terms: the level-label file (.vll)
// that carries the labels of the class factors from a run on a text data
// file to later runs on binary data; the print line of one record (.kvp);
// the listing line of an alphanumeric level list; and the names of model
// terms for the iteration and structure reports.
//
// Before: the level lists are complete (the data have been read), the
// factor names in alphacommon::factor, the job's base name in
// alphacommon::basename.  After: the file written or the lists read back.
//
// The identifier table belongs to the pedigree reader, which sits above
// this folder; its labels come through the IdentityText the caller passes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/records.h"
#include "foundation/views.h"

// The label of identity i as the identifier table forms it (trailing blanks
// removed; integer identifiers in their 12 columns).
using IdentityText = std::function<std::string(int32_t identity)>;

// The level-label file's name: alphacommon::basename up to its ".kv"
// extension (or its end), then ".vll".
std::string vll_name();

// in   identity: labels of the identifier lists (write mode only);
//      reference: the integer table's reference position, saved beside
//      each list so that integer lists can be moved on reading back;
//      maxfll, lablength: the alphanumeric table's size;
//      mode: 0 writes the file, any other value reads it back.
// in/out inttab (the 32-bit view of the workspace), labels, reord::fllkey.
// A file that cannot be found or opened, or whose lists do not fit the
// tables, leaves the lists as they are after a note on the listing; a write
// that fails gives a warning, and the run goes on in every case.
void savevll(const IdentityText& identity, kv::IntView inttab, int64_t reference, std::span<char> labels,
             int32_t maxfll, int32_t lablength, int32_t mode);

// Writes fields first..last of record (element f = field f) to the print
// file on unit, comma-separated, level codes replaced by labels.  A line
// passing 4076 characters continues on the next line after a notice.
void aidprt(int unit, int32_t first, int32_t last, kv::RealView record, const IdentityText& identity,
            kv::IntView inttab, std::span<const char> labels, double missing, int32_t pedalf);

// The text of a numeric field in the print file: single precision, about
// seven significant digits, trailing zeros (and point) dropped unless the
// exponent form is used.
std::string print_number(double v);

// One listing line for the alphanumeric list k of the field `name` of
// `size` levels.
void dispfll(std::string_view name, int32_t k, std::span<const char> labels, int32_t lablength, int32_t maxfll,
             kv::LevelListKeys& keys, int32_t size);

// The 24-character name of model term n: n < 0 the field or factor -n,
// 1..workin::nfactp the term in equation order, otherwise "ModelTerm?".
std::string modelterm(int32_t n);
