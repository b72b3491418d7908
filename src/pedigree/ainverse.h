// The inverse relationship matrix (A-inverse) of an ordered pedigree, with
// the inbreeding of every individual, and its log-determinant.
//
// Before: the pedigree reader has coded the identities and ordered the
// records so that parents come before their offspring.  The kernels build
// the A-inverse in a row-list store (zkvain for the plain pedigree, zkvaig
// for genetic groups and the variants, both adding one individual's
// contributions through zkvllin); zkvaip turns the store into compressed
// rows.  reduceai absorbs the identities that are not kept.
//
// Pedigree records: three 32-bit words per identity, in identity order:
// mark, parent1 (sire), parent2 (dam); a parent of 0 or less is unknown.
//
// Row-list store: node k is the pair (column, next) in words 2k-1, 2k of the
// node array and its value in element k of the value array.  Nodes 1 to n
// are the row heads; further nodes are taken from n + 1 upwards.  A row is
// linked by next (0 ends it) in ascending column order and ends with its
// diagonal; only the lower triangle is held.  The capacity is the number of
// nodes the store holds (never more than its arrays hold): a node is taken
// only after a check that it exists, so a full store is reported and
// nothing is written past it.
//
// Compressed rows: n row offsets (the elements before the row), then the
// column numbers of every element, row after row, ascending, the diagonal
// last; the values in a separate array in the same order.
#pragma once

#include <cstdint>

#include "foundation/views.h"

namespace kv {

// Words of one pedigree record.
inline int32_t& ped_mark(IntView ped, int64_t k) { return ped(3 * k - 2); }
inline int32_t& ped_parent1(IntView ped, int64_t k) { return ped(3 * k - 1); }
inline int32_t& ped_parent2(IntView ped, int64_t k) { return ped(3 * k); }

// The row-list store as the kernels share it.
struct RowListStore {
  IntView node;       // 2 words per node: column, next
  RealView value;     // one value per node
  int64_t capacity;   // nodes the store holds
  // Optional (extent n, or empty): the node of each row's diagonal, kept by
  // the kernels so that additions to a diagonal need no walk along the
  // row (rows of much-used parents grow long).
  IntView diagonal = {};
  int64_t nodes() const;  // capacity bounded by the arrays
  int32_t& col(int64_t k) const { return node(2 * k - 1); }
  int32_t& next(int64_t k) const { return node(2 * k); }
};

// Mendelian sampling variances at or below this (single precision 1e-5)
// mean relationships that do not fit together; zkvain then uses 0.01.
inline constexpr double kAinvSmallVariance = static_cast<double>(1e-5f);
inline constexpr double kAinvReplacedVariance = 0.01;
// zkvaig: floor of d in the inverse and the log-determinant; cap of F.
inline constexpr double kAigSmallVariance = 5e-6;
inline constexpr double kAigMaxInbreeding = static_cast<double>(0.99999f);
// zkvaig computes d and F on threads, handing identities out by generation
// level, for at least kAigThreadedFrom identities (below groups) averaging
// at least kAigLevelWidth per level; with fewer, threads mostly wait for
// the parents of the identities they hold.
inline constexpr int32_t kAigThreadedFrom = 20000;
inline constexpr int64_t kAigLevelWidth = 64;
// Pedigree errors after which zkvain stops.
inline constexpr int32_t kAinvMaxOrderErrors = 10;

// Options of zkvaig (all off by default: the plain pedigree).
struct AigOptions {
  double pself = 0.0;  // selfing rate of individuals with only their sire known
  int32_t mgs = 0;     // 1: the dam field holds the maternal grandsire
  int32_t ibl = 0;     // 1: a pedigree of inbred lines
  double dib = 0.0;    // F of individuals with one unknown parent, and of inbred lines
  int32_t xlink = 0;   // > 0: X-linked inheritance (sex codes needed)
  int32_t fgen = 0;    // > 0: base inbreeding per identity in AigArrays::fgen
  double p = 0.0;      // variant parameter
  int32_t meth = 0;    // printed in the debug line only
  double v = 0.0;      // group value: > 0 the group diagonal; <= 0 empty-group treatment
  bool debug = false;  // one line on the log stream
  int32_t progress = 0;  // > 0: the stream of progress lines when the pass runs long
};

// Per-identity arrays of zkvaig (extent n unless stated).
struct AigArrays {
  RealView fgen;    // in: FGEN values (inbred lines: working space); groups set to 1 when v <= 0
  RealView diag;    // out: 1 + F
  RealView f0;      // out: F, extent n + 1, element k + 1 holds F(k); F(0) = -1, groups -1
  RealView r;       // work: ancestor coefficients (left at zero)
  RealView d;       // out: Mendelian sampling variances
  IntView link;     // work: the ancestor list (a heap of up to n identities)
  IntView stack1;   // work: inbred-lines tracing, pair ends (room for the depth traced)
  IntView stack2;   // work: inbred-lines tracing, pair ends
  RealView stackc;  // work: inbred-lines tracing, pair coefficients
  IntView sex;      // in (X-linkage): 1 male, 2 female
};

}  // namespace kv

// The size from which zkvaig goes on threads; tests lower it to take the
// threaded pass on small pedigrees, and read how often zkvaig took it.
// Production code never changes the size.
namespace kv::seam {
inline int32_t aig_threaded_from = kv::kAigThreadedFrom;
inline int64_t aig_threaded_passes = 0;
}  // namespace kv::seam

// Builds the A-inverse of the first `process` identities in the store.
//  in      n, ped (3n words), process (normally n), errstream (> 0: the
//          stream of "Pedigree ERROR" lines)
//  in/out  store; nused (out: the nodes in use)
//  work    work: two values per identity (diagonal of A, current column)
//  out     logdet (log|A|)
//  in/out  status: +1 per pedigree error (stops after the tenth); set to the
//          nodes in use when the store is full (the pass stops there)
// A parent that does not precede its offspring is counted as an error and
// taken as unknown by the second pass.
void zkvain(const kv::RowListStore& store, int32_t n, int64_t& nused, kv::RealView work,
            kv::IntView ped, int32_t process, int32_t errstream, double& logdet, int32_t& status);

// Adds value to element (max(row, col), min(row, col)).  Returns false, with
// nothing changed, when a new node is needed and the store is full.
bool zkvaia(const kv::RowListStore& store, int32_t row, int32_t col, double value, int64_t& nused);

// The contributions of individual j with parents s and d (parent1, parent2),
// weights w1, w2 and a = 1/d_j.  A parent numbered above j is reported and
// dropped (set to 0).  Returns false when the store was full (the row is
// then incomplete).
bool zkvllin(const kv::RowListStore& store, int64_t& nused, int32_t j, int32_t& s, int32_t& d,
             double w1, double w2, double a, int32_t mgs);

// The A-inverse with genetic groups 1..g and the variants of AigOptions.
//  in/out  store, nused (out), logdet (out), g (out: groups keeping a degree
//          of freedom), arrays (see AigArrays)
//  in      n, options, ped
//  out     status: 0 all processed, else the identity at which it stopped
// With more than one thread, a large pedigree has its d and F computed on
// threads, handed out by generation level, before the contributions are added
// in identity order: the results are the same, bit for bit, on any number
// of threads (inside a parallel region it stays on the calling one).
void zkvaig(const kv::RowListStore& store, int32_t n, int64_t& nused, double& logdet,
            const kv::AigOptions& options, kv::IntView ped, int32_t& g, const kv::AigArrays& arrays,
            int32_t& status);

// Compressed rows from the store.
//  out     values (choice 1 or 3), rows: n offsets then columns (choice 2 or 3)
//  work    wval (elements), wint (n + elements)
//  in      n, choice; v (n) and b: w_i = v_i - b, or 0 below 1e-9
//  out     w (n, may be empty when v is)
// Returns the number of elements.
int64_t zkvaip(kv::RealView values, kv::IntView rows, const kv::RowListStore& store,
               kv::RealView wval, kv::IntView wint, int32_t n, int32_t choice, kv::RealView v,
               kv::RealView w, double b);

// Absorbs from compressed rows of n identities every identity whose mark is
// not 1, leaving the inverse of A among the kept ones (rows 1..m).
//  in      ped (marks; left unchanged)
//  in/out  values, rows (n offsets then columns; rows 1..m on return), nnz
//          (elements in, elements written out), n (m on return), logdet
//  out     new_of (n): new number of each identity; old_of (n): the identity
//          given each new number
// Returns 0; 1 when the pool could not grow (warning written, nothing
// changed); 2 when a pivot is zero or negative, 3 when the reduced rows do
// not fit in the arrays (error stored, nothing changed but the numbering).
int32_t reduceai(kv::IntView ped, kv::RealView values, int64_t& nnz, kv::IntView rows, int32_t& n,
                 double& logdet, kv::IntView new_of, kv::IntView old_of);
