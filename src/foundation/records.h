// Records that the analysis packs into integer words: the structure-table
// entry (16 words), the external-matrix record (5 fields), the matrix
// handle (6 words, two triples), the level-list key (4 words), the
// missing-value pattern record (6 words) and the spatial record.
//
// Several subsystems write and read these records (the variance-structure
// readers, the job set-up, the pedigree and relationship readers, the
// structure-matrix code, assembly and scores), so the words are reached only
// through the accessors below; nobody indexes them by bare numbers.  The
// accessors are thin views over the caller's storage: they own nothing.
#pragma once

#include <cstdint>

#include "foundation/kvconst.h"
#include "foundation/views.h"

namespace kv {

// ---------------------------------------------------------------------------
// Structure-table entry: one per structure component, 16 32-bit words, held
// in the integer view of the workspace from workin::kstruc on (entry k at
// kstruc + (k-1)*16 + 1).  The names are those the variance-structure
// readers give the words; several words serve other purposes at other
// stages, listed with each word.
//
//  1 size      q, the dimension (levels) of the component.  The structure
//              code works on q/2 when word 15 is 2.
//  2 npar      p, number of variance parameters (correlation parameters
//              first, then variances).  Rewritten by the structure code when
//              a model falls back to a simpler one.
//  3 model     structure code -112..15: 0 identity, 1 AR, 2 MA, 3 ARMA,
//              5 COR, 6 distance-based, 7 OWN, 8 DIAG, 9 US, 10 FA, 11 CHOL,
//              12 ANTE, 13 FACV, 14 SAR, 15 XFA; a negative code -k names
//              external-matrix record k (relationship matrix, weights).
//              Rewritten on a fall-back.
//  4 first     position in the parameter vector of the first parameter;
//              0 (below 1) when the component has none.
//  5 ncorr     number of parameters that are not class variances (read by
//              the variance-structure readers); rewritten every iteration by
//              the structure code as r, the size of the correlation part
//              (p, p-1 or p-q).
//  6 option    model option: metric of a distance model, number of factors,
//              band order, 1 by default; 1 selects the correlation form of
//              AR, MA, ARMA and SAR.  The distance set-up copies it into the
//              coordinate header (family code).
//  7 coord     where levels or coordinates come from during the set-up: a
//              data column + 1, 100*a + b for two coordinate columns, or
//              minus a covariate term; the structure code sets it to 0 when
//              it forms the component (XFA then stores there the number of
//              specific variances treated as zero).
//  8 fatype    form of the initial values: 1 for the factor-analytic forms
//              and !A (factor values), 0 a covariance matrix.
//  9 qval      value of !C, !N or !SUB; positive: the record column of a
//              grouping (nesting) field; after the set-up's close-out
//              negative: minus the number of the external-matrix record that
//              holds the component's block layout (nested or distance).
// 10 namelen   number (length) of the saved structure name of !NAM / !USE,
//              0 without.
// 11 namemode  -1 for !USE: the component repeats the nearest earlier
//              component with the same words 1, 3 and 4 (the structure code
//              copies that component's handle and log-determinant).
// 12 coordpos  real position of a distance component's coordinates (set by
//              the close-out); for a US component the count of its
//              modifications, kept between iterations; for XFA the staged-
//              mode flag.
// 13 scalep    above 0: position in the parameter vector of the one variance
//              that scales the component.
// 14 sterm     model term of the whole structure.
// 15 sfactor   singular factor (1, or 1 + the !SIN value) when read;
//              for the structure code the block divisor: 2 for a component
//              held in the doubled form (working dimension q/2), otherwise
//              set to 1.
// 16 cterm     model term (factor number) of the component; names it in
//              messages and prints.
// ---------------------------------------------------------------------------
class StructEntry {
 public:
  static constexpr int32_t kWords = 16;

  explicit StructEntry(int32_t* words) : w_(words) {}
  // Entry k (1-based) of a table of ld words per entry.
  StructEntry(IntView table, int64_t k, int32_t ld = kWords)
      : w_(&table((k - 1) * ld + 1)) {
#if defined(KV_CHECK_BOUNDS)
    (void)table((k - 1) * ld + kWords);
#endif
  }

  int32_t& size() const { return w_[0]; }
  int32_t& npar() const { return w_[1]; }
  int32_t& model() const { return w_[2]; }
  int32_t& first() const { return w_[3]; }
  int32_t& ncorr() const { return w_[4]; }
  int32_t& option() const { return w_[5]; }
  int32_t& coord() const { return w_[6]; }
  int32_t& fatype() const { return w_[7]; }
  int32_t& qval() const { return w_[8]; }
  int32_t& namelen() const { return w_[9]; }
  int32_t& namemode() const { return w_[10]; }
  int32_t& coordpos() const { return w_[11]; }
  int32_t& scalep() const { return w_[12]; }
  int32_t& sterm() const { return w_[13]; }
  int32_t& sfactor() const { return w_[14]; }
  int32_t& cterm() const { return w_[15]; }

  // Word 9 read as a block layout: the external-matrix record named by a
  // negative value, 0 when there is none.
  int32_t layout_record() const { return w_[8] < 0 ? -w_[8] : 0; }
  // Word 11 read as the repeat mark.
  bool repeats() const { return w_[10] == -1; }

  int32_t* data() const { return w_; }

 private:
  int32_t* w_;
};

// ---------------------------------------------------------------------------
// External-matrix record: kvr_constants::lcainv(1..5, k), five 64-bit fields
// per record, at most 100 records, counted by workin::nainv.  Record 1 is the
// residual-weights record of non-normal and weighted models.  Relationship
// matrix m (1 the pedigree's A-inverse; from 2 on the matrices of GIV and
// GRM files, of markers and the further pedigree inverses, in the order
// read) is record m + 1 (matrix_record), which a structure names by the
// model code -(m + 1); so workin::nainv, the last record in use, is also
// the number of the next relationship matrix.  Uses of each field by kind
// (field 2):
//
//  1 size      number of rows n (identities with genetic groups); for
//              distance and OWN records the dimension of their component;
//              for record 1 the number of data records.
//  2 form      kind: 3 pairs (weights with several thresholds), 7 sparse
//              inverse, 8 diagonal inverse (weights), 9 dense inverse; a kind
//              11..19 is kind - 10 stored after a first block of n values;
//              10 nested block layout ("Nested R", "SubSection R");
//              6000 + s coordinate set of the distance component at
//              structure entry s; 7000 + s storage of the OWN component at
//              entry s.
//  3 first     real position of the first stored value; the real word before
//              it (after the first block for kinds above 10) is the header,
//              which holds the matrix's log-determinant once known (the
//              missing value asks for it to be computed).  Record 1: real
//              position of the record weights.  Kind 10: the record column
//              of the nesting field, after the nested coding b + n or 0.
//              Distance: real position of the coordinates.  OWN: real
//              position of the matrix area.
//  4 index     kind 7: integer position where the row-offset table begins:
//              n offsets, offset r the number of elements stored before row
//              r (the first 0), then the column numbers, each row's columns
//              ascending and ending with its diagonal.  Every producer
//              stores this one layout (no closing offset), and the readers
//              (the row service, the G-inverse assembly, the sparse
//              log-determinant) read it; kind 9: the
//              header's position, non-zero when the header may carry a value
//              supplied by the user; kind 8: 0.  Record 1: the weight column.
//              Kind 10: the records before the structure's first record,
//              after the coding the integer position of the pair table.
//              Distance: integer position of the information block (header).
//              OWN: integer position of the 2-integer header.
//  5 groupsdf  number of genetic groups, which is the number of singular
//              pivots the matrix is allowed (its rank deficiency).  Record 1:
//              the number of thresholds (0 for one).  Kind 10: integer
//              position of the structure entry.  Distance: integer position
//              of the header, or of the point-block table.
// ---------------------------------------------------------------------------
class ExtRecord {
 public:
  static constexpr int32_t kFields = 5;
  static constexpr int32_t kMaxRecords = 100;
  using Table = Fixed2<int64_t, kFields, kMaxRecords>;
  // Storage kinds (field 2) that the job set-up writes.
  static constexpr int64_t kBanded = 3;    // per-unit banded residual values (thresholds)
  static constexpr int64_t kDiagonal = 8;  // diagonal inverse: record weights
  static constexpr int64_t kNested = 10;   // nested block layout

  explicit ExtRecord(int64_t* fields) : f_(fields) {}
  // Record k of the table (its five fields are contiguous: the table is
  // stored column by column).
  ExtRecord(Table& table, int64_t k) : f_(&table(1, k)) {}
  // The record of relationship matrix m, and that record itself.
  static constexpr int64_t matrix_record(int64_t m) { return m + 1; }
  static ExtRecord of_matrix(Table& table, int64_t m) { return ExtRecord(table, matrix_record(m)); }

  int64_t& size() const { return f_[0]; }
  int64_t& form() const { return f_[1]; }
  int64_t& first() const { return f_[2]; }
  int64_t& index() const { return f_[3]; }
  int64_t& groupsdf() const { return f_[4]; }

  // Storage kind with the "after a first block" offset removed, and the real
  // position of the header word.  Meaningful for the relationship kinds
  // (3, 7, 8, 9 and 13..19).
  int64_t base_form() const { return f_[1] > 10 && f_[1] < 100 ? f_[1] - 10 : f_[1]; }
  int64_t header_pos() const {
    return f_[1] > 10 && f_[1] < 100 ? f_[2] - 1 + f_[0] : f_[2] - 1;
  }
  bool is_nested() const { return base_form() == kNested; }
  bool is_distance() const { return f_[1] > 6000 && f_[1] < 7000; }
  bool is_own() const { return f_[1] > 7000 && f_[1] < 8000; }

  // Every position in a record counts from word 1 of the whole workspace,
  // where the relationship matrices read with the job lie.  The job set-up
  // writes the records of its kinds (weights, threshold pairs, nested
  // layouts after their coding, distance and OWN components) from the base
  // of its own part, which starts `words` reals (2 * words integers) higher:
  // this moves those positions to the common base.  Zero positions (none
  // stored) stay zero.
  void shift_setup_positions(int64_t words) const {
    auto shift = [](int64_t& p, int64_t by) {
      if (p > 0) p += by;
    };
    const int64_t kind = base_form();
    if (kind == kDiagonal || kind == kBanded) {
      shift(f_[2], words);
    } else if (kind == kNested || is_distance()) {
      shift(f_[2], words);
      shift(f_[3], 2 * words);
      shift(f_[4], 2 * words);
    } else if (is_own()) {
      shift(f_[2], words);
      shift(f_[3], 2 * words);
    }
  }

  int64_t* data() const { return f_; }

 private:
  int64_t* f_;
};

// ---------------------------------------------------------------------------
// Section record of the residual: three 32-bit words per section in the
// section table (from workin::ksect on, section s at ksect + 3(s-1) + 1).
//
//  1 records   number of data records of the section
//  2 var       parameter number of the section's error variance
//  3 first     structure-table entry number of the section's first component
// ---------------------------------------------------------------------------
class SectionRecord {
 public:
  static constexpr int32_t kWords = 3;

  explicit SectionRecord(int32_t* words) : w_(words) {}
  // Section s (1-based) of a table.
  SectionRecord(IntView table, int64_t s) : w_(&table((s - 1) * kWords + 1)) {
#if defined(KV_CHECK_BOUNDS)
    (void)table(s * kWords);
#endif
  }

  int32_t& records() const { return w_[0]; }
  int32_t& var() const { return w_[1]; }
  int32_t& first() const { return w_[2]; }

 private:
  int32_t* w_;
};

// ---------------------------------------------------------------------------
// Matrix handle (row handle): six 64-bit words per structure component and
// per variance parameter, written by the structure-matrix formation and read
// by the row service.  Two triples (kind, scale reference, position): words
// 1-3 describe the matrix (for a parameter the derivative dV/dtheta), words
// 4-6 its inverse (for a parameter the sandwich V^-1 dV/dtheta V^-1).
//
//  kind      -1 zero matrix; 0 scalar times the identity (or times the
//            relationship matrix named by the component's code); 2 symmetric
//            Toeplitz (first row); 3, 4, 5 band of half-bandwidth 1, 2, 3;
//            8 diagonal; 9 packed symmetric; 100 and above derivative kinds.
//  scale     above 1000: position of a vector of standard deviations (or
//            reciprocals) scaling the row; below 0: minus the position of a
//            single variance (or reciprocal); 0..1000 no scaling (derivative
//            kinds use small values as counts or row numbers).
//  position  1-based position of the first stored value; 0 nothing stored.
//
// The assembly passes words 4-6 (the inverse triple) to the row service.
// For a kind-0 component word 6 is the position of its scale value 1/sigma
// and word 3 that of sigma, which the G-inverse assembly reads as a real
// divisor.
// ---------------------------------------------------------------------------
class HandleTriple {
 public:
  explicit HandleTriple(int64_t* w) : w_(w) {}
  int64_t& kind() const { return w_[0]; }
  int64_t& scale() const { return w_[1]; }
  int64_t& position() const { return w_[2]; }
  int64_t* data() const { return w_; }

 private:
  int64_t* w_;
};

class MatrixHandle {
 public:
  static constexpr int32_t kWords = 6;

  explicit MatrixHandle(int64_t* words) : w_(words) {}
  // Handle k (1-based) of a table of six words per handle.
  MatrixHandle(Int64View table, int64_t k) : w_(&table((k - 1) * kWords + 1)) {
#if defined(KV_CHECK_BOUNDS)
    (void)table(k * kWords);
#endif
  }

  HandleTriple matrix() const { return HandleTriple(w_); }
  HandleTriple inverse() const { return HandleTriple(w_ + 3); }

  void set(int64_t kind1, int64_t scale1, int64_t pos1, int64_t kind2, int64_t scale2,
           int64_t pos2) const {
    w_[0] = kind1;
    w_[1] = scale1;
    w_[2] = pos1;
    w_[3] = kind2;
    w_[4] = scale2;
    w_[5] = pos2;
  }
  void copy_from(const MatrixHandle& o) const {
    for (int i = 0; i < kWords; ++i) w_[i] = o.w_[i];
  }
  void clear() const { set(0, 0, 0, 0, 0, 0); }

  int64_t* data() const { return w_; }

 private:
  int64_t* w_;
};

// ---------------------------------------------------------------------------
// Level-list key: one per level-label list, four 64-bit words, held in
// reord::fllkey (key k is column k).  The table has room for the largest
// number of lists and one more key, whose first word (facode::maxfll) ends
// the walk over the lists when an alphanumeric list grows.
//
//  1 first     position just before the list's first label; labels stand at
//              first+1 .. first+count.  Up to facode::maxfll: slots of the
//              alphanumeric table; above it: 32-bit positions of the integer
//              label table in the workspace.
//  2 count     number of labels (levels) in the list.
//  3 sort      before sorting: -1 keep the order of first appearance, 0 or
//              more sort; after the sort: the word just before its level map.
//  4 column    record column holding the factor's level codes.
// ---------------------------------------------------------------------------
using LevelListKeys = Fixed2<int64_t, 4, kMaxLevelLists + 1>;

class ListKey {
 public:
  static constexpr int32_t kWords = 4;

  explicit ListKey(int64_t* words) : w_(words) {}
  ListKey(LevelListKeys& keys, int64_t k) : w_(&keys(1, k)) {}

  int64_t& first() const { return w_[0]; }
  int64_t& count() const { return w_[1]; }
  int64_t& sort() const { return w_[2]; }
  int64_t& column() const { return w_[3]; }

  void set(int64_t first, int64_t count, int64_t sort, int64_t column) const {
    w_[0] = first;
    w_[1] = count;
    w_[2] = sort;
    w_[3] = column;
  }

 private:
  int64_t* w_;
};

// ---------------------------------------------------------------------------
// Missing-value pattern record: one per pattern of observed traits in a
// multi-trait residual section, six 64-bit words, held in ecode::lecode
// (record r is column r).
//
//  1 -         not used
//  2 bits      the traits present: trait t of m is bit m - t
//  3 key       structure-table column of the section's trait component
//              times kSectionShift, plus the number of units with the
//              pattern
//  4-6 inverse handle triple of the pattern's inverse trait matrix, written
//              by the US formation and read by the residual row service
// ---------------------------------------------------------------------------
class PatternRecord {
 public:
  static constexpr int32_t kWords = 6;
  static constexpr int64_t kSectionShift = 100000000;

  explicit PatternRecord(int64_t* words) : w_(words) {}

  int64_t& bits() const { return w_[1]; }
  int64_t& key() const { return w_[2]; }
  int64_t section() const { return w_[2] / kSectionShift; }
  int64_t units() const { return w_[2] % kSectionShift; }
  void set_key(int64_t section, int64_t units) const { w_[2] = section * kSectionShift + units; }
  HandleTriple inverse() const { return HandleTriple(w_ + 3); }

 private:
  int64_t* w_;
};

// ---------------------------------------------------------------------------
// Spatial record of a distance-based component: a four-word header at an
// integer position p of the analysis store, followed by one pair of words
// per point.  The set-up writes the header; the distance formation fills
// the pairs and the cache.
//
//  p       family    family code of the distance model
//  p+1     dims      number of coordinate dimensions (1 or 2)
//  p+2     cache     0 before the first formation (positive: sections are
//                    to be derived from the pairs); afterwards minus the
//                    packed size of all section blocks
//  p+3     sections  number of sections (blocks) of the layout
//  p+4+2(k-1)        point k: its block number
//  p+5+2(k-1)        point k: the first point of its block
// ---------------------------------------------------------------------------
struct SpatialRecord {
  IntView ints;
  int64_t p = 0;

  int32_t& family() const { return ints(p); }
  int32_t& dims() const { return ints(p + 1); }
  int32_t& cache() const { return ints(p + 2); }
  int32_t& sections() const { return ints(p + 3); }
  int32_t& block_of(int64_t k) const { return ints(p + 4 + 2 * (k - 1)); }
  int32_t& first_of(int64_t k) const { return ints(p + 5 + 2 * (k - 1)); }
};

}  // namespace kv
