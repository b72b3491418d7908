// Elimination order of the sparse mixed-model equations.
//
// zkveorb turns the row structure of the assembled equations (the lower
// triangle of the sparse rows, one row list per equation, as the assembly
// leaves it) into a position for every equation.  The absorption eliminates
// positions from NEQ downward, so the equation chosen first takes position NEQ.
// Positions 1..NEQD keep the dense equations; equations set aside to be
// absorbed last fill the positions from NEQD + 1 upward.
//
// The method is a count-driven minimum-degree ordering on an explicit
// adjacency copy: eliminating an equation merges its neighbours into one
// another's rows, so the copy needs node space beyond the input (the caller
// sizes it; a shortage ends the ordering early with a valid order).
//
// zkveab, zkvell and zkvedr are the steps that change the adjacency rows; they
// are declared here, with the row store, so that they can be driven one by one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/views.h"
#include "mme/eqorder_scan.h"

// The arguments of zkveorb: the input rows, the adjacency copy and its work,
// the model that fixes the first placement, the method, and the result.
struct EorbArgs {
  // The input rows.
  kv::RealView values;     // in: node values of the input rows (node n at values(n)); only
                           // compared with exact zero (right-hand side in the head,
                           // diagonal in the last node)
  kv::PairView inpairs;    // in: (column, next) of the input rows: row e starts at node
                           // e - neqd, head column 1, ascending columns, diagonal last;
                           // a head link of -1 marks a row never started
  int32_t neqd = 0;        // in: dense equations (equation 1, the response, always is)
  int32_t neq = 0;         // in: equations
  // The adjacency copy.
  kv::PairView adj;        // work: adjacency lists, capacity nodes (must not overlap inpairs)
  int64_t used = 0;        // in/out: nodes of the input on entry; adjacency nodes in use on return
  int64_t capacity = 0;    // in: nodes adj can hold
  // Work: neq pairs each, and at least neq integers.
  kv::PairView iw;         // work: counts and links of the equations
  kv::PairView isz;        // work: group sizes and memberships
  kv::PairView iflag;      // work: placed and visited marks
  kv::IntView work;        // work: scratch list of equations
  // The model, for the first placement.
  kv::IntView eqs_per_term;  // in: equations of each model term (nfactp)
  int32_t nfactp = 0;        // in: model terms
  kv::IntView tyfact;        // in: structure code of each model term (nfactp)
  kv::IntView structab;      // in: structure table, nstruc records of lstruc integers
                             // (1 order, 3 model code, 6 number of factors)
  int32_t lstruc = 0;        // in: integers per structure record
  int32_t nstruc = 0;        // in: structures
  int32_t nlast = 0;         // in: equations named to be absorbed last
  kv::IntView lastlist;      // in: those equations (nlast)
  // The method.
  int32_t method = 0;      // in: 0..6 (0: no reordering)
  kv::IntView nest;        // in: three integers: offset of a nested block, n1, n2
  int32_t nthreads = 0;    // in: threads for the merges of large eliminations (0: as many as
                           // OpenMP offers); the order does not depend on it
  bool timing = false;     // in: trace lines and checks to stream diag_unit
  int32_t diag_unit = 0;   // in: the stream of the trace lines
  // The result.
  kv::PairView ipos;       // out: ipos(1,e) position of equation e, ipos(2,p) equation at p
  int32_t status = 0;      // in/out: 0 on entry; raised when the ordering fails
};

// Orders the equations for elimination (see the top of this file).
void zkveorb(EorbArgs& a);

// The sizes from which zkveorb shares among its threads the walk of the
// input rows (nodes in all, per thread, and on average per row) and the
// look for groups (active equations per thread); tests lower them.  The
// order is the same for any.
struct EqorderShares {
  static inline int64_t walk_nodes_per_thread = int64_t{1} << 18;
  static inline int64_t walk_nodes_per_row = 32;
  static inline int32_t group_looks_per_thread = 2048;
};

// Whether the score choice may pass the stops of its last look back that
// nothing changed since (the default); tests turn it off to compare with the
// search that looks at every stop.  visits_passed gives the stops the last
// zkveorb passed so.
void set_eqorder_follow_visits(bool allowed);
int64_t eqorder_visits_passed();
// Merges of the last zkveorb whose dropped entries were found without a walk
// of the row (see EqRows::quick_drops).
int64_t eqorder_quick_drops();

// The adjacency rows of the ordering.  Each sparse equation's row is a run of
// ascending columns held contiguously in the caller's node space (merging
// streams through memory instead of chasing links).  The node space is
// accounted as one node per entry, as a linked form would use it: `used` is
// the high-water mark of nodes; released entries go onto a free chain that new
// entries are taken from first (the chain's last node is never handed out).
// So the node counts that drive the ordering's decisions do not depend on how
// the rows are stored.
class EqRows {
 public:
  // pool: pool_len integers of node space (two per node of the capacity).
  EqRows(int32_t* pool, int64_t pool_len, int32_t neqd, int32_t neq);

  int32_t neqd() const { return neqd_; }
  int32_t neq() const { return neq_; }
  int32_t size(int32_t e) const { return meta_[idx(e)].len; }
  const int32_t* cols(int32_t e) const { return pool_ + meta_[idx(e)].start; }
  int32_t col(int32_t e, int32_t k) const { return pool_[meta_[idx(e)].start + k]; }  // k from 0
  bool contains(int32_t e, int32_t c) const;
  // Entries with a column above neqd (the sparse ones).
  int32_t sparse_size(int32_t e) const;

  // Node accounting.
  int64_t used = 0;   // nodes taken so far (high-water mark)
  int64_t nfree = 0;  // released nodes on the free chain, besides its last
  void take() {
    if (nfree > 0) {
      --nfree;
    } else {
      ++used;
    }
  }
  void release(int64_t n) { nfree += n; }

  // Store a row with room for `extra` more entries, which push_back appends
  // (no node accounting: the caller counts the nodes).  False when the node
  // space is full.
  bool assign(int32_t e, const int32_t* c, int32_t n, int32_t extra = 0);
  void push_back(int32_t e, int32_t c) {
    const size_t k = idx(e);
    pool_[meta_[k].start + meta_[k].len++] = c;
    if ((state_[static_cast<size_t>(c)] & kPlaced) != 0) meta_[k].clean = std::min(meta_[k].clean, c);
  }
  // Release the whole row.
  void release_row(int32_t e);
  // Release all but the first entry.
  void keep_first(int32_t e);
  // Remove column c: returns false when the row does not hold it; a row whose
  // only entry it is keeps it.
  bool remove(int32_t e, int32_t c);
  // Merge ascending items into row e, dropping entries of placed equations
  // (iflag(1,c) = -1) met below the last item; count grows by the weights of
  // the items inserted.  False when the node space is full.
  bool merge(int32_t e, const int32_t* items, int32_t n, kv::PairView iflag, kv::PairView isz,
             int32_t& count);
  // Merge the clique items(1..n) into the rows of its sparse members
  // items(f1..n), one after the other, each row only while `n + used` stays
  // below capacity and (with f1 <= 2) its count iw(1,.) is below 10n + 1000.
  // Returns 0, or 1 when node space ran out: the rows before the stop are
  // merged, the rest untouched.  With enough work the rows are merged by
  // several threads; rows, counts and node figures are the same as one
  // thread's.
  int32_t merge_clique(const int32_t* items, int32_t f1, int32_t n, kv::PairView iflag,
                       kv::PairView isz, kv::PairView iw, int64_t capacity);

  // Placed equations: the caller marks each one with set_placed when it sets
  // iflag(1,e) = -1 and turns track_placed on; otherwise the merges read
  // iflag (a byte per equation is far cheaper to look up).
  bool track_placed = false;
  void set_placed(int32_t e) {
    uint8_t& st = state_[static_cast<size_t>(e)];
    if ((st & kPlaced) == 0) placed_log_.push_back(e);
    st |= kPlaced;
  }

  // Off: every merge walks the row (find_changes) and quick_changes looks
  // for the items one by one; tests compare the shortcuts with that plain
  // path.  Rows, counts and node figures are the same either way.
  static inline bool use_shortcuts = true;
  // Merges (one thread's) whose dropped entries quick_changes found from
  // the placements, without walking the row.
  int64_t quick_drops = 0;
  // The form of the scans of the rows (the widest this processor runs);
  // every form gives the same rows.
  static inline eqscan::Width width = eqscan::best();
  // Threads for merge_clique (1: always one).
  int32_t threads = 1;
  // Words (row entries plus clique items) of one elimination's merges from
  // which merge_clique uses several threads, one more per half of it (a
  // parallel region whose threads sleep between regions costs a tenth of a
  // millisecond or more to open, as much as 65536 to 131072 words on one
  // thread: at half this gate the crossed model of a million records, whose
  // thousand largest merges hold about 93,000 words each, merged a third
  // slower on eight threads than on one; a gate four times higher was slower
  // on the animal models); tests lower it.
  static inline int64_t parallel_words = int64_t{1} << 17;

 private:
  size_t idx(int32_t e) const { return static_cast<size_t>(e - neqd_); }
  bool reserve(int32_t e, int64_t need, bool exact = false, bool keep = true);
  void compact(bool keep_room = false);
  // Fresh places are taken from the pool's top; once the top passes this
  // mark the rows are closed up first, so that the memory written stays
  // near the size of the rows (memory written for the first time costs a
  // page fault per 4 KB, far more than moving the rows).
  int64_t soft_top_ = 0;
  bool room_for(int64_t want);  // true when it closed the rows up

  int32_t* pool_;
  int64_t pool_len_;
  int64_t top_ = 0;  // first unused slot of the pool
  int32_t neqd_, neq_;
  // Per row (by idx): its place in the pool, entries, room, and the bound
  // and log mark of its placed entries (clean and seen, see below); kept
  // together since a merge reads them all for rows met in no order.
  struct alignas(32) RowMeta {
    int64_t start = 0;
    int32_t len = 0, cap = 0;
    int32_t clean = INT32_MAX, seen = 0;
  };
  std::vector<RowMeta> meta_;
  std::vector<int32_t> scratch_;
  // merge_clique's threaded form (-1: the pool cannot take it; only the pool's
  // layout changed).
  struct Merged;
  int32_t merge_threaded(const int32_t* items, int32_t f1, int32_t n, kv::PairView iflag,
                         kv::PairView isz, kv::PairView iw, int64_t capacity,
                         const std::vector<char>& sel, int64_t words);
  std::vector<std::vector<int32_t>> tscratch_;  // a scratch row per thread

  // What a merge changes in a row (see find_changes): positions of the
  // dropped entries, numbers of the new items and the positions they go
  // before, and the positions of the members met on the way.
  struct Changes {
    std::vector<int32_t> drops, news, at, hits;
    std::vector<int32_t> vals;  // the columns of the members met
    // quick_changes: the later placements at or below the last item, and
    // their places in the row.
    std::vector<int32_t> low, lowat;
    bool quick = false;  // found by quick_changes
  };
  Changes changes_;
  std::vector<Changes> tchanges_;  // one per thread
  // Per equation: kPlaced (when track_placed) and kMember (in the clique
  // being merged).
  static constexpr uint8_t kPlaced = 1, kMember = 2;
  std::vector<uint8_t> state_;
  // Placed equations in the order set_placed met them; a row's bound
  // (RowMeta::clean) is one below which it holds no placed entry of those
  // before its mark in that log (RowMeta::seen; those after it are looked
  // up in the row).
  // With them a merge can tell that it drops nothing without walking the
  // row, and look up only the items (see quick_changes).
  std::vector<int32_t> placed_log_;
  int32_t placed_item_ = 0;  // least placed item of the marked clique (INT32_MAX: none)
  bool bounds_ok_ = true;    // every placement went through set_placed so far
  void mark_items(const int32_t* items, int32_t n);
  void unmark_items(const int32_t* items, int32_t n);
  bool merge_marked(int32_t e, const int32_t* items, int32_t n, kv::PairView iflag,
                    kv::PairView isz, int32_t& count);
  int32_t merge_row(size_t k, const int32_t* old, int32_t m, const int32_t* items, int32_t n,
                    kv::PairView iflag, kv::PairView isz, Changes& ch, int32_t* out,
                    int64_t& balance, int64_t& peak, int32_t& added, int32_t& clean) const;
  bool find_changes(const int32_t* old, int32_t m, const int32_t* items, int32_t n,
                    kv::PairView iflag, Changes& ch) const;
  // The changes of the merge into row k (find_changes, or quick_changes
  // where it can tell), and the row's bound after it in clean.
  bool changes_of(size_t k, const int32_t* old, int32_t m, const int32_t* items, int32_t n,
                  kv::PairView iflag, Changes& ch, int32_t& clean) const;
  // 1: the changes found from the items alone; 0: the row must be walked.
  int quick_changes(size_t k, const int32_t* old, int32_t m, const int32_t* items, int32_t n,
                    Changes& ch, int32_t& above) const;
  int32_t clean_after(size_t k, const int32_t* old, int32_t m, int32_t last) const;
  void settle(size_t k, int32_t clean) {
    meta_[k].clean = clean;
    meta_[k].seen = static_cast<int32_t>(placed_log_.size());
  }
  void settle_fresh(size_t k);
  static void build_row(const int32_t* old, int32_t m, const int32_t* items, const Changes& ch,
                        int32_t* out);
};

// Eliminate the equation at position curpos into position target: neighbours
// between the bounds low..high lose weight from their counts and are merged
// into one another's rows; the row of the equation is released.
// absorbed(1..nabs) returns neighbours left with rows equal to the clique,
// which the caller places next without further work.
// work(1..ncollected) returns the neighbours whose counts changed.
// Returns 0, or 1 when node space ran out or a row was out of order.
int32_t zkveab(EqRows& rows, kv::PairView isz, int64_t capacity, kv::PairView iw, kv::IntView work,
               kv::PairView ipos, kv::PairView iflag, int32_t neqd, int32_t low, int32_t high,
               int32_t target, int32_t curpos, int32_t weight, int32_t& nabs, kv::IntView absorbed,
               int32_t diag_unit, int32_t* ncollected = nullptr);

// Merge the ascending items(1..nitems) into the row of equation e; entries of
// placed equations met on the way are dropped.  count receives the weights of
// the items inserted.  The caller has checked that nitems more nodes fit.
// Returns 0.
int32_t zkvell(EqRows& rows, kv::IntView items, int32_t nitems, int32_t e, int32_t& count,
               kv::PairView iflag, kv::PairView isz);

// Set the equation at position curpos aside at position bottom (which rises by
// one) and remove it, with the given decrement of their counts, from the rows
// of the equations at positions bottom..high.
void zkvedr(EqRows& rows, kv::PairView iw, kv::PairView ipos, int32_t neqd, int32_t& bottom,
            int32_t high, int32_t curpos, int32_t decrement);
