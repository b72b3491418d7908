// The pattern of the residual cross-products in the equation area, kept
// from one assembly to the next so that no row is walked to add a value.
//
// The residual sections (zkvxxs) add the same elements to the same sparse
// rows in the same order in every iteration: which elements there are
// depends on the design rows and on the structure of R, not on the
// parameters.  The first assembly records, for every element it adds, the
// node that receives it; the later ones lay the recorded rows out again
// and add each value at its node.
//
// Recording finds an element through a hash table on (row, column) and,
// after the last section, leaves the area exactly as the sorted insertion
// (zkvlld, zkvlli) leaves it: the same nodes, numbered as that insertion
// numbers them, holding the same sums formed in the same order.  What runs
// after the sections (the denominator-df copy, the G-inverse, the ordering,
// a Lagrangian pre-pass that reads the nodes by number) therefore sees the
// same area either way.
//
// Replaying checks every element against the row and column recorded at
// its place in the sequence.  When they differ (a term left out, a record
// whose weight became zero, an inverse element that became exactly zero or
// stopped being so) the replay reports it and the caller assembles again,
// recording.
//
// Used by the caller of the sections: begin() on the cleared area, the
// sections with XxsArgs::pattern set, then end().  The G-inverse is added
// after end() in the usual way.
#pragma once

#include <cstdint>
#include <vector>

#include "mme/eqarea.h"

class AsmPattern {
 public:
  // Before the first section, on the area as eqarea_clear left it: lays the
  // recorded rows out when a pattern is kept that the area can hold without
  // passing the assembly's node limit (LX at most MAXLX / 3); records
  // otherwise.  LX stays at the heads while replaying.  With threads >= 2
  // and enough elements the replay runs in lanes (see Lane).
  void begin(EqArea& a, int32_t threads = 1);
  bool replaying() const { return mode_ == Mode::replay || mode_ == Mode::lanes; }
  // A replay has differed from the recording (the rest of it is refused).
  bool failed() const { return failed_; }

  // Sparse row of equation e > NEQD is about to take elements: the sorted
  // insertion gives a row that has not been started its diagonal node here.
  // False when a replay differs from the recording.
  bool start(EqArea& a, int32_t e) {
    const int32_t r = e - a.neqd;
    if (mode_ == Mode::lanes) return lane_start(a, e);
    if (mode_ == Mode::replay) {
      if (started_[size_t(r)] != 0) return true;
      started_[size_t(r)] = 1;
      return next(r, e);
    }
    if (a.pairs(2, r) != -1) return true;
    const int32_t n = take_node(a);
    a.nodes(n) = 0.0;
    a.pairs(2, r) = n;  // started; the links are laid by end()
    insert(key(r, e), n);
    log_.push_back(n);
    return true;
  }

  // Value v into row e > NEQD (started), column 1 <= c <= e.  False when a
  // replay differs from the recording.
  bool add(EqArea& a, int32_t e, int32_t c, double v) {
    const int32_t r = e - a.neqd;
    if (mode_ == Mode::lanes) return lane_add(a, e, c, v);
    if (mode_ == Mode::replay) {
      if (cursor_ >= log_.size()) return fail();
      // The nodes lie where the insertion numbered them: ask for the ones
      // a few elements ahead while this one is added.
      if (cursor_ + kAhead < log_.size()) {
        const int32_t ahead = log_[cursor_ + kAhead];
        __builtin_prefetch(&keyof_[size_t(ahead)]);
        __builtin_prefetch(&a.nodes(ahead), 1);
      }
      const int32_t n = log_[cursor_++];
      if (keyof_[size_t(n)] != key(r, c)) return fail();
      a.nodes(n) += v;
      return true;
    }
    int32_t n = r;  // column 1: the right-hand side, in the head
    if (c != 1) {
      const uint64_t k = key(r, c);
      n = find(k);
      if (n == 0) {
        // A new element is stored, not added (the insertion's own rule).
        n = take_node(a);
        a.nodes(n) = v;
        insert(k, n);
        log_.push_back(n);
        return true;
      }
    }
    a.nodes(n) += v;
    log_.push_back(n);
    return true;
  }

  // After the last section.  Recording: the rows linked in the insertion's
  // node numbering and kept.  Replaying: true when every recorded element
  // came, LX then set as the recording left it.  False when the replay
  // differed: the pattern is dropped, and the area must be cleared and
  // assembled again (begin() then records).
  bool end(EqArea& a);

  // Node of the diagonal of sparse row r (head r) as the sections left it,
  // 0 for a row they did not start; valid after end() returned true.
  int32_t diagonal(int64_t r) const { return r < int64_t(diag_.size()) ? diag_[size_t(r)] : 0; }

  // The replay in lanes.  The sparse rows are split into ranges holding
  // about equal numbers of elements, one lane each; a lane takes only the
  // elements of its own rows, in the recorded order, so every node receives
  // its values in the order of the whole replay whichever lanes run at the
  // same time (the sums are the same to the last bit).  A lane follows the
  // place in the whole sequence of every element, the other lanes' ones
  // counted, and checks each of its own against the place and the (row,
  // column) recorded: the lanes together check all that the whole replay
  // checks.  A section that runs the lanes in parallel opens them, gives
  // every lane its own scan of the section's records through the lane's
  // start() and add(), and closes them; any other section goes on through
  // start() and add() above, the lanes taken in turn.
  struct alignas(64) Lane {  // one cache line each: the lanes run on different threads
    int32_t lo = 1, hi = 0;         // the heads of its rows
    size_t first = 0, last = 0;     // its elements in lnode_ and lplace_
    size_t cursor = 0;              // its next element
    uint64_t at = 0;                // place in the whole sequence
    std::vector<uint8_t> started;   // rows started in this assembly (all rows)
    bool failed = false;
  };
  int32_t lanes() const { return mode_ == Mode::lanes ? int32_t(lanes_.size()) : 0; }
  Lane& lane(int32_t l) { return lanes_[size_t(l)]; }
  void open_lanes();
  void close_lanes();
  bool start(Lane& l, EqArea& a, int32_t e) {
    const int32_t r = e - a.neqd;
    if (l.started[size_t(r)] != 0) return true;
    l.started[size_t(r)] = 1;
    const uint64_t at = l.at++;
    if (r < l.lo || r > l.hi) return true;
    return take(l, at, key(r, e)) != 0 || lane_fail(l);
  }
  bool add(Lane& l, EqArea& a, int32_t e, int32_t c, double v) {
    const int32_t r = e - a.neqd;
    const uint64_t at = l.at++;
    if (r < l.lo || r > l.hi) return true;
    const int32_t n = take(l, at, key(r, c));
    if (n == 0) return lane_fail(l);
    a.nodes(n) += v;
    return true;
  }
  // Row e > NEQD is another lane's: its start, if it starts here, and its
  // m elements are only counted.
  static bool owns(const Lane& l, int32_t r) { return r >= l.lo && r <= l.hi; }
  static void pass(Lane& l, int32_t r, int32_t m) {
    if (l.started[size_t(r)] == 0) {
      l.started[size_t(r)] = 1;
      ++l.at;
    }
    l.at += uint64_t(m);
  }
  // Elements from which a replay runs in lanes (one lane per thread): every
  // lane scans all the records, which pays only when the elements are many
  // (about 400,000 records of a crossed model); tests lower it.
  static inline int64_t lane_elements = int64_t{1} << 22;

  // Drops the pattern (the model changed: terms left out or put back).
  void forget();

  // Elements recorded per assembly and nodes of the pattern (0: none kept).
  int64_t elements() const { return lnode_.empty() ? int64_t(log_.size()) : int64_t(lnode_.size()); }
  int64_t nodes() const { return lx_; }
  // Bytes kept between assemblies.
  int64_t bytes() const {
    return int64_t(log_.size() * sizeof(int32_t) + pairs_.size() * sizeof(int32_t) +
                   keyof_.size() * sizeof(uint64_t) + lnode_.size() * sizeof(int32_t) +
                   lplace_.size() * sizeof(uint32_t));
  }

 private:
  enum class Mode { none, record, replay, lanes };
  static constexpr size_t kAhead = 16;

  static uint64_t key(int32_t r, int32_t c) {
    return (uint64_t(uint32_t(r)) << 32) | uint32_t(c);
  }
  int32_t take_node(EqArea& a) { return static_cast<int32_t>(++a.lx); }
  bool fail() {
    failed_ = true;
    cursor_ = log_.size();
    return false;
  }
  bool next(int32_t r, int32_t c) {
    if (cursor_ >= log_.size()) return fail();
    return keyof_[size_t(log_[cursor_++])] == key(r, c) || fail();
  }

  // Open addressing on (row, column) keys; the node of each element while
  // recording (the node the element was created in, before end() renumbers).
  int32_t find(uint64_t k) const {
    size_t s = slot(k);
    while (keys_[s] != 0) {
      if (keys_[s] == k) return vals_[s];
      s = (s + 1) & mask_;
    }
    return 0;
  }
  void insert(uint64_t k, int32_t n);
  size_t slot(uint64_t k) const { return size_t((k * 0x9E3779B97F4A7C15ull) >> shift_); }
  void grow();
  void link(EqArea& a);

  // The lanes: split the log into n lanes (the log moves into lnode_ and
  // lplace_), or put it back whole.
  void split(int32_t n);
  void unsplit();
  // Lane l's next element when it is the one at place `at` with key k: its
  // node, else 0.
  int32_t take(Lane& l, uint64_t at, uint64_t k) const {
    if (l.cursor >= l.last || lplace_[l.cursor] != at) return 0;
    if (l.cursor + kAhead < l.last) {
      const int32_t ahead = lnode_[l.cursor + kAhead];
      __builtin_prefetch(&keyof_[size_t(ahead)]);
      __builtin_prefetch(nodes_data_ + (ahead - 1), 1);
    }
    const int32_t n = lnode_[l.cursor];
    if (keyof_[size_t(n)] != k) return 0;
    ++l.cursor;
    return n;
  }
  static bool lane_fail(Lane& l) {
    l.failed = true;
    l.cursor = l.last;
    return false;
  }
  // start() and add() of a section that does not run the lanes itself.
  bool lane_start(EqArea& a, int32_t e);
  bool lane_add(EqArea& a, int32_t e, int32_t c, double v);

  Mode mode_ = Mode::none;
  bool failed_ = false;
  int32_t neq_ = 0, neqd_ = 0;
  int64_t lx_ = 0;                // LX after the sections (0: no pattern kept)
  std::vector<int32_t> log_;      // node of every element, in the order added
  std::vector<int32_t> pairs_;    // (column, next) of nodes 1..lx_, heads first
  std::vector<uint64_t> keyof_;   // (row, column) of nodes 0..lx_, as the table's keys
  std::vector<uint8_t> started_;  // replay: rows started in this assembly
  std::vector<int32_t> diag_;     // diagonal node of each head (0: not started)
  size_t cursor_ = 0;             // replay: the next element of log_
  // Lanes: the elements grouped by lane, each lane's in the recorded order,
  // with their places in the whole sequence; the lane of each head; the
  // place reached and the rows started by the sections that did not run
  // the lanes themselves.
  std::vector<Lane> lanes_;
  std::vector<int32_t> lnode_;
  std::vector<uint32_t> lplace_;
  std::vector<int32_t> owner_;
  uint64_t at_ = 0;
  const double* nodes_data_ = nullptr;  // &a.nodes(1), for the prefetch
  // Recording only.
  std::vector<uint64_t> keys_;
  std::vector<int32_t> vals_;
  size_t mask_ = 0, count_ = 0;
  int shift_ = 64;
};
