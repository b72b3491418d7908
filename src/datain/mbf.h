// Covariate tables kept in side files keyed by a data field (the mbf(, mdz(
// and mdf( terms), family maps (the fam( term), and the matching of stored
// records to table rows.
//
// getmbf and getfam run while the data-file line is read, before any record
// (the data-file unit is still free); each reads its file on the given
// stream, closes it, and on success leaves the table or the codes in the area
// passed in.  A failed read leaves the area's contents unused and returns 1.
// mbfzed and sbfzed run in the model-term set-up after every record is
// stored: they fetch the records through the record store and give each the
// table row of its key.
#pragma once

#include <cstdint>

#include "foundation/text.h"
#include "foundation/views.h"

// Reads an MBF file named on line (the qualifier and the term already blanked
// by the caller) and the qualifiers !SKIP, !KEY, !NOKEY, !FAC, !F, !RF,
// !SPARSE and !RECODE, blanking what it reads.
//  values/ivalues: the table area from its first word (reals / the same
//                  memory as 32-bit integers);
//  room:           the free words from there, divided by 4;
//  name:           the term's name, for the listing;
//  inter:          the term's four inter entries: entry 1 becomes -34 after a
//                  sparse read, -35 with !FAC; entry 4 is k (set when it was
//                  below 1, 1 with !FAC);
//  ncz, nux (out): covariate columns (levels for !FAC) and rows;
//  work:           scratch (one binary record);
//  brief:          workin::brief (0 lists the table's size);
//  stream:         the stream to read the file on.
// Dense table: keys (ascending, unique) in values(1..n), then covariate j of
// row r at values(j*n + r).  Sparse table: see sparse_layout below.
// Returns 0, or 1 when the file cannot be read whole (messages written).
int32_t getmbf(kv::RealView values, kv::IntView ivalues, int64_t room, const kv::Text<48>& name,
               kv::IntView inter, kv::JobLine& line, int32_t& ncz, int32_t& nux, kv::RealView work,
               int32_t brief, int32_t stream, double missing);

// Reads a family file: !SKIP n on line gives the lines to pass; the file name
// is the first text in columns 12 to 99 (up to three blanks) and is copied
// over the line's first 100 characters.  Each read takes max(1, inter(4))
// numbers, over as many lines as it needs; the last, truncated, is the next
// code in codes(1, 2, ...).  nux (out): the number of codes; ncz (out): the
// largest code.  Returns 0, or 1 when there is no name, the file cannot be
// opened, a line cannot be read, or the codes do not fit in codes.
int32_t getfam(kv::IntView codes, kv::IntView inter, kv::JobLine& line, int32_t& ncz, int32_t& nux,
               int32_t stream);

// Matching of the nrec stored records to the nrows sorted keys, by the value
// of record field key_field (tolerance 1e-7).  Records are visited from the
// last to the first: match(i) belongs to stored record nrec + 1 - i and holds
// its row, or 0 (a missing key, or no match for mbfzed).  buffer receives
// each fetched record (reord::lbin values); x/xi are the workspace views the
// record store reads.  unmatched (out): records without an exact match.
// mbfzed lists the first 49 unmatched records it meets; sbfzed lists every
// one and gives it the nearer neighbouring row.
void mbfzed(kv::RealView buffer, int32_t key_field, kv::IntView match, kv::IntView xi, int32_t nrec,
            kv::RealView keys, int32_t nrows, double missing, kv::RealView x, int32_t& unmatched);
void sbfzed(kv::RealView buffer, int32_t key_field, kv::IntView match, kv::IntView xi, int32_t nrec,
            kv::RealView keys, int32_t nrows, double missing, kv::RealView x, int32_t& unmatched);

// Where the parts of a sparse table with n rows and c cells stand, relative
// to the table's first word (word 1): keys in words 1..n, the header word
// n + 1 holding header() as a real, cell values in words n + 2 .. n + 1 + c;
// in the 32-bit view (positions 2w - 1 and 2w in word w) the row bounds at
// header() + 1 .. header() + n + 1 (the cells of row r are the words after
// bound r up to bound r + 1) and the column of the cell in word w at
// header() + w.
struct SparseLayout {
  int64_t n = 0, cells = 0;
  int64_t header() const { return 2 * n + 2 * cells + 2; }
  int64_t bound(int64_t r) const { return header() + r; }
  int64_t column(int64_t w) const { return header() + w; }
  // Words the table takes: the caller's top moves past this.
  int64_t words() const { return 1 + 3 * header() / 4; }
};
